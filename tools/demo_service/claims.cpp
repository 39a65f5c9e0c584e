/*
 * Hands out time-limited claims on keys and remembers the result of the job that succeeded with
 * one. Take creates, renews or takes over a claim, Extend moves its expiry and Settle ends it; the
 * last two know only the job, so they go through keys_of_job_ and ActiveOfJob. No timer acts on
 * expiry: an overdue claim stays active until it is settled or Take gives its key to another job.
 */
#include "tools/demo_service/claims.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace loomcrest::demo {

std::string_view StateText(ClaimState s) {
  static constexpr std::array<std::string_view, 3> kTexts = {"active", "succeeded", "released"};
  return kTexts.at(static_cast<size_t>(s));
}

Reply Claims::Take(const std::string& key, const Claimer& by, core::Duration ttl, core::TimePoint now) {
  auto& slot = by_key_[key];
  if (slot && slot->state == ClaimState::kSucceeded) {
    return Reply{200, OJson{{"status", "ALREADY_SUCCEEDED"},
                            {"claim_id", slot->id},
                            {"result_job_id", slot->job_id},
                            {"result", slot->result}}};
  }
  // With a claim that expires at second 700, another job is refused at 699 and takes over at 700.
  // The holder itself is not refused: it gets a new claim id and a fresh ttl.
  if (slot && slot->state == ClaimState::kActive && now < slot->expires && slot->job_id != by.job_id) {
    return Reply{
        200, OJson{{"status", "IN_PROGRESS"}, {"claim_id", slot->id}, {"lease_expires_at", TimeText(slot->expires)}}};
  }
  // The lookup above left a null pointer for a new key. It must be filled before returning,
  // because Json and ActiveOfJob dereference the entries unchecked.
  if (!slot) {
    slot = std::make_unique<Claim>();
    slot->key = key;
  }
  slot->id = fmt::format("claim-{}", next_claim_++);
  slot->job_id = by.job_id;
  slot->attempt_id = by.attempt_id;
  slot->client_id = by.client_id;
  slot->state = ClaimState::kActive;
  slot->expires = now + ttl;
  keys_of_job_[by.job_id].insert(key);
  changed_();
  return Reply{200,
               OJson{{"status", "CLAIMED"}, {"claim_id", slot->id}, {"lease_expires_at", TimeText(slot->expires)}}};
}

Claim* Claims::ActiveOfJob(const std::string& job_id) {
  auto keys = keys_of_job_.find(job_id);
  if (keys == keys_of_job_.end()) {
    return nullptr;
  }
  for (const std::string& key : keys->second) {
    Claim* c = by_key_.at(key).get();
    // After a takeover the earlier job's set still names the key, so the job id has to match too.
    if (c->job_id == job_id && c->state == ClaimState::kActive) {
      return c;
    }
  }
  return nullptr;
}

void Claims::Extend(const std::string& job_id, core::TimePoint until) {
  if (Claim* c = ActiveOfJob(job_id); c != nullptr) {
    // A heartbeat cannot shorten a claim: an expiry at second 700 stays for an until of 160 and
    // moves for one of 760.
    c->expires = std::max(c->expires, until);
  }
}

void Claims::Settle(const std::string& job_id, std::string_view status, const OJson& result) {
  Claim* c = ActiveOfJob(job_id);
  if (c == nullptr) {
    return;
  }
  // ActiveOfJob has just found the job in this map, so the iterator needs no end check. Dropping
  // an emptied set keeps settled jobs from piling up.
  if (auto keys = keys_of_job_.find(job_id); keys->second.erase(c->key) == 1 && keys->second.empty()) {
    keys_of_job_.erase(keys);
  }
  if (status != "SUCCESS") {
    c->state = ClaimState::kReleased;
    return;
  }
  c->state = ClaimState::kSucceeded;
  OJson earlier{{"status", status}};
  if (result.contains("data")) {
    earlier["data"] = result["data"];
  }
  c->result = earlier;
}

OJson Claims::Json() const {
  OJson out = OJson::array();
  for (const auto& [key, c] : by_key_) {
    out.push_back(OJson{{"dedupe_key", c->key},
                        {"claim_id", c->id},
                        {"state", StateText(c->state)},
                        {"job_id", c->job_id},
                        {"attempt_id", c->attempt_id},
                        {"client_id", c->client_id},
                        {"expires_at", TimeText(c->expires)},
                        {"result", c->result}});
  }
  return out;
}

}  // namespace loomcrest::demo
