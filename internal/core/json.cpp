/*
 * Writes and reads JSON through the nlohmann library, with output that can be embedded in HTML and
 * input limited in nesting. Decoding passes the parser's events through BoundedBuilder, which
 * counts depth before handing them to the library's document builder. ObjectReader then copies
 * fields of a decoded object into the caller's variables. Its first error sticks, and later reads
 * leave their outputs alone, so a chain of reads needs one check at the end. It points into the
 * document, which must outlive it.
 */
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

// The library's own document builder, stopped at an array or object that
// opens deeper than kMaxDepth.
class BoundedBuilder {
 public:
  // With false the library's builder does not throw on errors. Parsing stops when a callback here
  // returns false, and error() holds the reason.
  explicit BoundedBuilder(Json& out) : dom_(out, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool key(Json::string_t& v) { return dom_.key(v); }
  // The depth test runs first, so a container beyond the limit is never built.
  bool start_object(std::size_t n) { return Deeper() && dom_.start_object(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return Deeper() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t /*pos*/, const std::string& /*token*/, const Exception& ex) {
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at ..." without the tag.
    if (auto pos = what.find("] "); pos != std::string::npos) {
      what = what.substr(pos + 2);
    }
    error_ = "json: " + what;
    return false;
  }

  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  // Counts open arrays and objects together, and the end callbacks count down again, so siblings
  // do not add up: [[],[]] peaks at 2.
  bool Deeper() {
    if (++depth_ > kMaxDepth) {
      error_ = fmt::format("json: nesting deeper than {} levels", kMaxDepth);
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int depth_ = 0;
  std::string error_;
};

Result<Json> ParseBounded(std::string_view text, bool whole) {
  Json out;
  BoundedBuilder builder(out);
  // whole decides whether anything but white space may follow the first value. On failure the
  // partly built out is dropped.
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, whole);
  if (!ok) {
    return Fail(builder.error().empty() ? std::string("json: invalid input") : builder.error());
  }
  return out;
}

}  // namespace

std::string Encode(const OJson& v) {
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default one would throw.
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
  auto v = ParseBounded(text, true);
  if (!v) {
    // The message is just "invalid JSON"; the position and reason stay in the cause, reached with
    // Unwrap.
    return Fail(WrapError("invalid JSON", v.error()));
  }
  return v;
}

// Text after the first value is ignored, so {"a":1} x still yields the object.
Result<Json> DecodeFirst(std::string_view text) { return ParseBounded(text, false); }

// A JSON null behaves like an empty object: obj_ stays null, lookups find nothing and no error is
// set.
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
  // An exact key wins; only then is case ignored. With "ID" and "id" present, asking for "Id"
  // gives "ID", the first in key order.
  for (auto i = obj_->begin(); i != obj_->end(); ++i) {
    if (EqualFold(i.key(), key)) {
      return &*i;
    }
  }
  return nullptr;
}

// Null means that there is nothing to read: an earlier error, a missing key, a JSON null or a
// wrong type, and only the last sets an error. Callers then leave out untouched, so a value set
// beforehand serves as the default.
const Json* ObjectReader::Get(std::string_view key, Json::value_t want, const char* want_name) {
  if (!err_.IsNil()) {
    return nullptr;
  }
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) {
    return nullptr;
  }
  bool ok = v->type() == want;
  // The parser stores 5 as unsigned and -5 as signed, so comparing types exactly would refuse one
  // of them. A float field takes whole numbers too, but an integer field does not take 3.0.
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
    // 9223372036854775808 is one past INT64_MAX yet fits uint64, and would turn negative in the
    // conversion.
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
  const Json* v = Find(key);
  core::Time t;
  // Time leaves t alone when the key is missing or null, so presence is tested first. An error
  // from an earlier field also keeps out unchanged, and out is never reset to empty.
  if (v != nullptr && !v->is_null() && Time(key, t).Err().IsNil()) {
    out = t;
  }
  return *this;
}

ObjectReader& ObjectReader::Map(std::string_view key, Json& out) {
  if (const Json* v = Get(key, Json::value_t::object, "map")) {
    // A full copy, independent of the document, whereas Object returns a pointer into it.
    out = *v;
  }
  return *this;
}

const Json* ObjectReader::Object(std::string_view key) { return Get(key, Json::value_t::object, "object"); }

}  // namespace loomcrest::core::json
