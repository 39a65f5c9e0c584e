// JSON on nlohmann/json with the wire rules every record follows.
// Writing: records use OJson (keys in declared order), free-form maps use Json
// (keys in byte order); <, > and & are written as \u003c, \u003e, \u0026.
// Reading: unknown keys are ignored, keys match without regard to letter case,
// missing or null keys leave the zero value, a present value of the wrong type fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/core/error.h"
#include "internal/core/timefmt.h"

namespace loomcrest::core::json {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Compact text, HTML-safe escaping; no trailing line feed.
std::string Encode(const OJson& v);
// Two-space indentation, HTML-safe escaping; no trailing line feed.
std::string EncodeIndent(const OJson& v);
// A map (sorted keys) as an ordered value keeping that order.
OJson FromMap(const Json& m);

// Arrays and objects may nest this deep in a decoded document; deeper input
// is refused while parsing, before any recursive copy or dump could see it.
inline constexpr int kMaxDepth = 64;

// Decodes text holding exactly one JSON value (white space around it allowed).
Result<Json> Decode(std::string_view text);
// Decodes the one JSON value at the start of text; bytes after it are not
// read. Errors read "json: <reason>".
Result<Json> DecodeFirst(std::string_view text);

// Reads the fields of one JSON object; the first failure sticks and later
// reads become no-ops. Check Err() at the end.
class ObjectReader {
 public:
  // A null object reads as empty; any other non-object fails. obj must outlive the reader.
  explicit ObjectReader(const Json& obj, std::string context = "");

  ObjectReader& Str(std::string_view key, std::string& out);
  ObjectReader& Int(std::string_view key, int64_t& out);
  ObjectReader& Float(std::string_view key, double& out);
  ObjectReader& Bool(std::string_view key, bool& out);
  // RFC 3339 text; null or missing leaves out untouched.
  ObjectReader& Time(std::string_view key, core::Time& out);
  // As Time, into an optional that stays empty when the key is missing or null.
  ObjectReader& OptTime(std::string_view key, std::optional<core::Time>& out);
  // A JSON object of any values (out stays empty when missing or null).
  ObjectReader& Map(std::string_view key, Json& out);
  // The nested object under key, or nullptr when missing or null (fails on a non-object).
  const Json* Object(std::string_view key);
  // The raw value under key (case-insensitive), or nullptr.
  [[nodiscard]] const Json* Find(std::string_view key) const;

  [[nodiscard]] const Error& Err() const { return err_; }
  void SetErr(Error e) {
    if (err_.IsNil()) {
      err_ = std::move(e);
    }
  }

 private:
  const Json* Get(std::string_view key, Json::value_t want, const char* want_name);
  const Json* obj_ = nullptr;
  std::string context_;
  Error err_;
};

}  // namespace loomcrest::core::json
