// What the parts of the demo service share at their edge: the answer record,
// the service's error body, the reading of request fields and time texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/core/clock.h"

namespace loomcrest::demo {

using OJson = nlohmann::ordered_json;

// One answer: HTTP status and JSON body.
struct Reply {
  int status = 200;
  OJson body = OJson::object();
};

// The service's error body: {"error": code, "message": text}.
Reply ErrorReply(int status, std::string_view code, std::string_view message);
// 400 "invalid_request".
Reply BadRequest(std::string_view message);

// Read an optional field into out; false when it is present with another type.
bool ReadStr(const nlohmann::json& body, const char* key, std::string& out);
bool ReadInt(const nlohmann::json& body, const char* key, int64_t& out);

// RFC 3339 in UTC.
std::string TimeText(core::TimePoint t);
// A text, or null when it is empty.
OJson TextOrNull(const std::string& s);

// What a device says about itself when it asks for a pairing code.
struct Device {
  std::string client_name;
  std::string platform;
  std::string arch;
  std::string version;
};

}  // namespace loomcrest::demo
