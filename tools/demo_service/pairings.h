// Pairing codes. A code is pending until it is approved, rejected or outlives
// its validity (expired); an approved code hands the client its credentials at
// one poll and is then delivered. Not locked: the planner holds its lock
// around every call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/core/clock.h"
#include "tools/demo_service/wire.h"

namespace loomcrest::demo {

enum class PairingState { kPending, kApproved, kRejected, kExpired, kDelivered };

// "pending", "approved", "rejected", "expired", "delivered".
std::string_view StateText(PairingState s);

// What the pairing page shows about a code.
struct PairingInfo {
  std::string code;
  std::string client_name;
  std::string platform;
  std::string arch;
  std::string version;
  PairingState state = PairingState::kPending;  // never kDelivered: that shows as kApproved
  std::string expires_at;
};

struct Pairing {
  std::string id;
  std::string code;
  Device device;
  core::TimePoint expires;
  PairingState state = PairingState::kPending;
  std::string client_id;
  std::string token;  // held only until the poll that delivers it
};

class Pairings {
 public:
  // changed is called on every change of state.
  explicit Pairings(std::function<void()> changed) : changed_(std::move(changed)) {}

  // A new pending code; the register/start answer.
  Reply Start(const Device& device, core::TimePoint expires, int64_t poll_after_seconds);
  Pairing* Find(const std::string& id);
  // The pairing with this code, typed in any case, with or without its dash;
  // a pending one is preferred.
  Pairing* FindByCode(std::string_view code);

  // A pending code past its validity expires.
  void Expire(Pairing& p, core::TimePoint now);
  // pending -> rejected.
  Reply Reject(Pairing& p);
  // pending -> approved, holding the new client's credentials for one poll.
  Reply Approve(Pairing& p, std::string client_id, std::string token);
  // The register/poll answer; an approved code is delivered here.
  Reply Poll(Pairing& p, int64_t poll_after_seconds);

  static PairingInfo Info(const Pairing& p, core::TimePoint now);
  OJson Json(core::TimePoint now) const;

 private:
  std::function<void()> changed_;
  std::map<std::string, std::unique_ptr<Pairing>> by_id_;
};

}  // namespace loomcrest::demo
