/*
 * Keeps the paired clients in memory and answers for their credentials and settings. Add issues an
 * id and a token; later requests pass their header through ParseAuthorization and the outcome to
 * Authenticate, which compares digests, so the token itself is not stored. Config and SetSettings
 * read and change the optional settings, and SetSettings is the one that calls changed_. Revoked
 * clients stay in by_id_, so they are still listed.
 */
#include "tools/demo_service/clients.h"

#include <openssl/crypto.h>

#include "tools/demo_service/ids.h"

namespace loomcrest::demo {
namespace {

OJson SettingsJson(const Client& c) {
  if (!c.settings) {
    return nullptr;
  }
  const RuntimeSettings& s = *c.settings;
  return OJson{{"client_name", c.device.client_name},
               {"poll_interval_sec", s.poll_interval_sec},
               {"max_parallel_downloads", s.max_parallel_downloads},
               {"bandwidth_limit_kib_per_sec", s.bandwidth_limit_kib_per_sec},
               {"heartbeat_interval_sec", s.heartbeat_interval_sec},
               {"heartbeat_extend_sec", s.heartbeat_extend_sec},
               {"dedupe_claim_ttl_sec", s.dedupe_claim_ttl_sec}};
}

}  // namespace

std::optional<Credentials> ParseAuthorization(std::string_view authorization) {
  constexpr std::string_view kScheme = "Client ";
  // The scheme is matched exactly, including case and the single space.
  if (!authorization.starts_with(kScheme)) {
    return std::nullopt;
  }
  std::string_view rest = authorization.substr(kScheme.size());
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  // Only the first colon separates, so "Client ab:c:d" gives the id "ab" and the token "c:d". An
  // empty id or token is not refused here; Authenticate decides.
  return Credentials{std::string(rest.substr(0, colon)), Sha256Hex(rest.substr(colon + 1))};
}

std::pair<std::string, std::string> Clients::Add(const Device& device, const RuntimeSettings& settings,
                                                 std::string paired_at) {
  auto c = std::make_unique<Client>();
  c->id = NewUUID();
  std::string token = NewToken();
  c->token_sha256 = Sha256Hex(token);
  c->device = device;
  c->paired_at = std::move(paired_at);
  c->settings = settings;
  // The id is copied out before c is moved into the map. The returned token is the caller's one
  // chance to see it, as only its hash stays behind.
  std::string id = c->id;
  by_id_[id] = std::move(c);
  return {id, token};
}

Client* Clients::Find(const std::string& id) {
  auto it = by_id_.find(id);
  // The pointer stays usable while this object lives: clients are held by unique_ptr and never
  // erased.
  return it == by_id_.end() ? nullptr : it->second.get();
}

std::optional<std::string> Clients::Authenticate(const Credentials& creds, const std::string& now_text) {
  Client* c = Find(creds.client_id);
  if (c == nullptr) {
    return std::nullopt;
  }
  const std::string& hash = creds.token_sha256;
  // The comparison takes the same time wherever the digests differ. It reads hash.size() bytes
  // from both sides, so creds must carry a full 64-digit digest, as ParseAuthorization makes it.
  if (CRYPTO_memcmp(hash.data(), c->token_sha256.data(), hash.size()) != 0 || !c->revoked_at.empty()) {
    return std::nullopt;
  }
  // Reached only after both checks, so a failed or revoked login leaves last_seen as it was.
  c->last_seen = now_text;
  return c->id;
}

Reply Clients::Config(const std::string& id) {
  Client* c = Find(id);
  if (c == nullptr || !c->settings) {
    return ErrorReply(404, "config_not_found", "no settings for this client");
  }
  return Reply{200, SettingsJson(*c)};
}

Reply Clients::SetSettings(const std::string& id, const nlohmann::json& body, const RuntimeSettings& defaults) {
  Client* c = Find(id);
  if (c == nullptr) {
    return ErrorReply(404, "client_not_found", "unknown client");
  }
  if (body.is_null()) {
    // Config answers 404 from here on. The client's name belongs to the device, not to the
    // settings, and survives.
    c->settings.reset();
    changed_();
    return Reply{200, OJson{{"client_id", c->id}, {"settings", nullptr}}};
  }
  if (!body.is_object()) {
    return BadRequest("settings must be a JSON object or null");
  }
  // The values are read into copies and stored only once all of them are accepted, so a bad value
  // late in the body leaves the client unchanged.
  RuntimeSettings s = c->settings.value_or(defaults);
  std::string name = c->device.client_name;
  if (!ReadStr(body, "client_name", name) || !ReadInt(body, "poll_interval_sec", s.poll_interval_sec) ||
      !ReadInt(body, "max_parallel_downloads", s.max_parallel_downloads) ||
      !ReadInt(body, "bandwidth_limit_kib_per_sec", s.bandwidth_limit_kib_per_sec) ||
      !ReadInt(body, "heartbeat_interval_sec", s.heartbeat_interval_sec) ||
      !ReadInt(body, "heartbeat_extend_sec", s.heartbeat_extend_sec) ||
      !ReadInt(body, "dedupe_claim_ttl_sec", s.dedupe_claim_ttl_sec)) {
    return BadRequest("settings values must be integers (client_name a text)");
  }
  c->device.client_name = name;
  c->settings = s;
  changed_();
  return Reply{200, OJson{{"client_id", c->id}, {"settings", SettingsJson(*c)}}};
}

void Clients::Revoke(Client& c, const std::string& now_text) {
  // A second revocation keeps the time of the first.
  if (c.revoked_at.empty()) {
    c.revoked_at = now_text;
  }
}

OJson Clients::Json() const {
  OJson out = OJson::array();
  for (const auto& [id, c] : by_id_) {
    out.push_back(OJson{{"client_id", c->id},
                        {"client_name", c->device.client_name},
                        {"platform", c->device.platform},
                        {"arch", c->device.arch},
                        {"version", c->device.version},
                        {"paired_at", c->paired_at},
                        {"revoked_at", TextOrNull(c->revoked_at)},
                        {"last_seen", c->last_seen},
                        {"settings", SettingsJson(*c)}});
  }
  return out;
}

}  // namespace loomcrest::demo
