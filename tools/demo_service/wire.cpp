/*
 * Builds error answers and reads optional request fields, so that a wrongly typed value can be
 * told from an absent one.
 */
#include "tools/demo_service/wire.h"

#include "internal/core/timefmt.h"

namespace loomcrest::demo {

using nlohmann::json;

Reply ErrorReply(int status, std::string_view code, std::string_view message) {
  return Reply{status, OJson{{"error", code}, {"message", message}}};
}

Reply BadRequest(std::string_view message) { return ErrorReply(400, "invalid_request", message); }

bool ReadStr(const json& body, const char* key, std::string& out) {
  auto it = body.find(key);
  // Missing and null both leave out untouched, so a default the caller put there survives.
  if (it == body.end() || it->is_null()) {
    return true;
  }
  if (!it->is_string()) {
    return false;
  }
  out = it->get<std::string>();
  return true;
}

bool ReadInt(const json& body, const char* key, int64_t& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) {
    return true;
  }
  // 3.0 is parsed as floating point and refused, as is the string "3"; out keeps its value then
  // too.
  if (!it->is_number_integer()) {
    return false;
  }
  out = it->get<int64_t>();
  return true;
}

std::string TimeText(core::TimePoint t) { return core::FormatRFC3339(core::Time::UTC(t)); }

OJson TextOrNull(const std::string& s) { return s.empty() ? OJson(nullptr) : OJson(s); }

}  // namespace loomcrest::demo
