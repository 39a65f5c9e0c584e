// The revocation error: the service no longer knows or accepts this client.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/core/error.h"

namespace loomcrest::api {

// The revocation code the service sends with 403.
inline constexpr std::string_view kRevokedCode = "CLIENT_REVOKED_OR_MISSING";

// The service no longer knows or accepts this client. Find it by type
// (IsRevoked / core::As<RevokedError>), never by text.
class RevokedError final : public core::ErrorNode {
 public:
  RevokedError(int status, std::string msg) : Status(status), Msg(std::move(msg)) {}
  [[nodiscard]] std::string Message() const override;  // Msg, or "client revoked or missing"
  int Status = 0;
  std::string Msg;
};
core::Error NewRevokedError(int status, std::string msg = std::string(kRevokedCode));
// True when err or any error it wraps is a RevokedError.
bool IsRevoked(const core::Error& err);

}  // namespace loomcrest::api
