// Paired clients: their credentials (only the token's hash is kept), their
// runtime settings and their revocation. Not locked: the planner holds its
// lock around every call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "tools/demo_service/wire.h"

namespace loomcrest::demo {

// The settings a client gets from GET /api/client/v1/config.
struct RuntimeSettings {
  int64_t poll_interval_sec = 5;
  int64_t max_parallel_downloads = 1;
  int64_t bandwidth_limit_kib_per_sec = 0;
  int64_t heartbeat_interval_sec = 5;
  int64_t heartbeat_extend_sec = 60;
  int64_t dedupe_claim_ttl_sec = 600;
};

struct Client {
  std::string id;
  std::string token_sha256;
  Device device;
  std::string paired_at;
  std::string revoked_at;  // empty while the client may work
  std::string last_seen;
  std::optional<RuntimeSettings> settings;  // none: the config endpoint answers 404
};

// The client id and the token's hash from "Client <id>:<token>".
struct Credentials {
  std::string client_id;
  std::string token_sha256;
};
std::optional<Credentials> ParseAuthorization(std::string_view authorization);

class Clients {
 public:
  // changed is called on every change of settings.
  explicit Clients(std::function<void()> changed) : changed_(std::move(changed)) {}

  // A new client for an approved device; returns its id and its token.
  std::pair<std::string, std::string> Add(const Device& device, const RuntimeSettings& settings, std::string paired_at);
  Client* Find(const std::string& id);
  // The id of the client these credentials belong to, unless it was revoked; marks it seen.
  std::optional<std::string> Authenticate(const Credentials& creds, const std::string& now_text);

  Reply Config(const std::string& id);
  // Merges the given keys into the client's settings (from defaults when it
  // has none); a null body removes them.
  Reply SetSettings(const std::string& id, const nlohmann::json& body, const RuntimeSettings& defaults);
  // Marks the client revoked, once.
  static void Revoke(Client& c, const std::string& now_text);

  OJson Json() const;

 private:
  std::function<void()> changed_;
  std::map<std::string, std::unique_ptr<Client>> by_id_;
};

}  // namespace loomcrest::demo
