/*
 * Builds the revocation error and recognizes it by type, so the check does not depend on the
 * message text.
 */
#include "internal/api/errors.h"

namespace loomcrest::api {

std::string RevokedError::Message() const { return Msg.empty() ? "client revoked or missing" : Msg; }

core::Error NewRevokedError(int status, std::string msg) {
  return core::MakeError<RevokedError>(status, std::move(msg));
}

bool IsRevoked(const core::Error& err) { return core::As<RevokedError>(err) != nullptr; }

}  // namespace loomcrest::api
