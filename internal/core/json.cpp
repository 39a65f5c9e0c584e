#include "internal/core/json.h"

#include <fmt/format.h>

#include "internal/core/format.h"

namespace loomcrest::core::json {
namespace {

std::string HtmlSafe(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

const char* TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    default:
      return "null";
  }
}

}  // namespace

std::string Encode(const OJson& v) {
  return HtmlSafe(v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

std::string EncodeIndent(const OJson& v) {
  return HtmlSafe(v.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace));
}

OJson FromMap(const Json& m) {
  // Json iterates in key order, so the ordered copy keeps byte order.
  return OJson::parse(m.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

Result<Json> Decode(std::string_view text) {
  Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded()) {
    return Fail("invalid JSON");
  }
  return v;
}

ObjectReader::ObjectReader(const Json& obj, std::string context) : context_(std::move(context)) {
  if (obj.is_object()) {
    obj_ = &obj;
  } else if (!obj.is_null()) {
    err_ = NewError(
        fmt::format("json: cannot read {} into object{}", TypeName(obj), context_.empty() ? "" : " " + context_));
  }
}

const Json* ObjectReader::Find(std::string_view key) const {
  if (obj_ == nullptr) {
    return nullptr;
  }
  auto it = obj_->find(std::string(key));
  if (it != obj_->end()) {
    return &*it;
  }
  for (auto i = obj_->begin(); i != obj_->end(); ++i) {
    if (EqualFold(i.key(), key)) {
      return &*i;
    }
  }
  return nullptr;
}

const Json* ObjectReader::Get(std::string_view key, Json::value_t want, const char* want_name) {
  if (!err_.IsNil()) {
    return nullptr;
  }
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) {
    return nullptr;
  }
  bool ok = v->type() == want;
  if (want == Json::value_t::number_integer) {
    ok = v->is_number_integer();
  } else if (want == Json::value_t::number_float) {
    ok = v->is_number();
  }
  if (!ok) {
    err_ = NewError(fmt::format("json: cannot read {} into field {}{} of type {}", TypeName(*v),
                                context_.empty() ? "" : context_ + ".", key, want_name));
    return nullptr;
  }
  return v;
}

ObjectReader& ObjectReader::Str(std::string_view key, std::string& out) {
  if (const Json* v = Get(key, Json::value_t::string, "string")) {
    out = v->get<std::string>();
  }
  return *this;
}

ObjectReader& ObjectReader::Int(std::string_view key, int64_t& out) {
  if (const Json* v = Get(key, Json::value_t::number_integer, "int64")) {
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      SetErr(NewError(fmt::format("json: value of field {} overflows int64", key)));
    } else {
      out = v->get<int64_t>();
    }
  }
  return *this;
}

ObjectReader& ObjectReader::Float(std::string_view key, double& out) {
  if (const Json* v = Get(key, Json::value_t::number_float, "float64")) {
    out = v->get<double>();
  }
  return *this;
}

ObjectReader& ObjectReader::Bool(std::string_view key, bool& out) {
  if (const Json* v = Get(key, Json::value_t::boolean, "bool")) {
    out = v->get<bool>();
  }
  return *this;
}

ObjectReader& ObjectReader::Time(std::string_view key, core::Time& out) {
  if (const Json* v = Get(key, Json::value_t::string, "time")) {
    auto t = ParseRFC3339(v->get<std::string>());
    if (!t) {
      SetErr(t.error());
    } else {
      out = *t;
    }
  }
  return *this;
}

ObjectReader& ObjectReader::OptTime(std::string_view key, std::optional<core::Time>& out) {
  if (const Json* v = Get(key, Json::value_t::string, "time")) {
    auto t = ParseRFC3339(v->get<std::string>());
    if (!t) {
      SetErr(t.error());
    } else {
      out = *t;
    }
  }
  return *this;
}

ObjectReader& ObjectReader::Map(std::string_view key, Json& out) {
  if (const Json* v = Get(key, Json::value_t::object, "map")) {
    out = *v;
  }
  return *this;
}

const Json* ObjectReader::Object(std::string_view key) { return Get(key, Json::value_t::object, "object"); }

}  // namespace loomcrest::core::json
