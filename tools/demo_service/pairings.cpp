/*
 * Holds the pairings by id and takes each from its code to the handover of credentials. Start
 * creates one, the admin's side finds it by code and calls Approve or Reject, and the client polls
 * by id until Poll gives out the token. Time is not watched here: the stored state turns to
 * expired only when Expire is called, while Info and Json work out the shown state from the time
 * they are given.
 */
#include "tools/demo_service/pairings.h"

#include <array>
#include <cctype>

#include "internal/core/format.h"
#include "tools/demo_service/ids.h"

namespace loomcrest::demo {
namespace {

// Makes typed and stored codes comparable: " ab-cd 12 " becomes "ABCD12". The cast to unsigned
// char is needed because toupper is undefined for negative values.
std::string NormalizeCode(std::string_view code) {
  std::string out;
  for (char c : core::TrimSpace(code)) {
    if (c != '-' && c != ' ') {
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

// The state a view shows: a pending code past its validity is expired there
// before any request expires it.
PairingState ShownState(const Pairing& p, core::TimePoint now) {
  return p.state == PairingState::kPending && now >= p.expires ? PairingState::kExpired : p.state;
}

}  // namespace

std::string_view StateText(PairingState s) {
  static constexpr std::array<std::string_view, 5> kTexts = {"pending", "approved", "rejected", "expired", "delivered"};
  return kTexts.at(static_cast<size_t>(s));
}

Reply Pairings::Start(const Device& device, core::TimePoint expires, int64_t poll_after_seconds) {
  auto p = std::make_unique<Pairing>();
  p->id = NewUUID();
  p->code = NewPairingCode();
  p->device = device;
  p->expires = expires;
  // The answer copies the fields before p is moved into the map, where it is null afterwards.
  Reply r{200, OJson{{"pairing_id", p->id},
                     {"pairing_code", p->code},
                     {"expires_at", TimeText(p->expires)},
                     {"poll_after_seconds", poll_after_seconds}}};
  by_id_[p->id] = std::move(p);
  changed_();
  return r;
}

Pairing* Pairings::Find(const std::string& id) {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second.get();
}

Pairing* Pairings::FindByCode(std::string_view code) {
  std::string want = NormalizeCode(code);
  Pairing* found = nullptr;
  for (auto& [id, p] : by_id_) {
    // The first match is kept unless a later one is pending, so an old finished pairing with the
    // same code can't hide a live one. An empty input matches nothing.
    if (!want.empty() && NormalizeCode(p->code) == want && (found == nullptr || p->state == PairingState::kPending)) {
      found = p.get();
    }
  }
  return found;
}

void Pairings::Expire(Pairing& p, core::TimePoint now) {
  if (p.state == PairingState::kPending && now >= p.expires) {
    p.state = PairingState::kExpired;
    changed_();
  }
}

// Sets the state whatever it was, as Approve does, so the caller must make sure the pairing is
// still pending, calling Expire first.
Reply Pairings::Reject(Pairing& p) {
  p.state = PairingState::kRejected;
  changed_();
  return Reply{200, OJson{{"pairing_code", p.code}, {"state", StateText(p.state)}}};
}

Reply Pairings::Approve(Pairing& p, std::string client_id, std::string token) {
  p.state = PairingState::kApproved;
  p.client_id = std::move(client_id);
  p.token = std::move(token);
  changed_();
  // The answer names the client but leaves out the token, which only Poll gives out.
  return Reply{200, OJson{{"pairing_code", p.code}, {"state", StateText(p.state)}, {"client_id", p.client_id}}};
}

// Doesn't look at the clock: without a call to Expire before it, an outdated code would still
// answer PENDING.
Reply Pairings::Poll(Pairing& p, int64_t poll_after_seconds) {
  OJson out = OJson::object();
  if (p.state == PairingState::kApproved) {
    out["status"] = "APPROVED";
    out["poll_after_seconds"] = poll_after_seconds;
    out["client_id"] = p.client_id;
    // Has to be copied before the token is cleared below. A second poll finds kDelivered and gets
    // EXPIRED without credentials.
    out["client_token"] = p.token;
    // The token leaves the service once; only its hash stays.
    p.token.clear();
    p.state = PairingState::kDelivered;
    changed_();
    return Reply{200, out};
  }
  if (p.state == PairingState::kPending) {
    out["status"] = "PENDING";
  } else if (p.state == PairingState::kRejected) {
    out["status"] = "REJECTED";
  } else {
    out["status"] = "EXPIRED";  // expired, or credentials already handed out
  }
  out["poll_after_seconds"] = poll_after_seconds;
  return Reply{200, out};
}

PairingInfo Pairings::Info(const Pairing& p, core::TimePoint now) {
  PairingState state = p.state == PairingState::kDelivered ? PairingState::kApproved : ShownState(p, now);
  // Filled by position, and nearly all fields are strings, so a swapped pair would compile; keep
  // the order of PairingInfo.
  return PairingInfo{p.code, p.device.client_name, p.device.platform, p.device.arch, p.device.version,
                     state,  TimeText(p.expires)};
}

OJson Pairings::Json(core::TimePoint now) const {
  OJson out = OJson::array();
  for (const auto& [id, p] : by_id_) {
    // Shows "delivered" as it is, unlike Info, and leaves the token out.
    out.push_back(OJson{{"pairing_id", p->id},
                        {"pairing_code", p->code},
                        {"client_name", p->device.client_name},
                        {"platform", p->device.platform},
                        {"arch", p->device.arch},
                        {"version", p->device.version},
                        {"state", StateText(ShownState(*p, now))},
                        {"expires_at", TimeText(p->expires)},
                        {"client_id", p->client_id}});
  }
  return out;
}

}  // namespace loomcrest::demo
