/*
 * Splits URL text into scheme, head, query and fragment, joins them back, and reads and writes
 * form-encoded query strings. parseURL cuts pieces off in a fixed order, fragment, scheme, query,
 * and then checks what is left as authority and path. The checking helpers return a reason as
 * text, or nullopt for good input, and the first reason found becomes the parse error. Pieces are
 * stored still escaped; decoding happens in parseQuery, which takes a raw query string.
 */
#include "internal/view/url.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "internal/core/format.h"

namespace loomcrest::view {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have passed c through IsHex first: whatever is not a digit or a to f is taken as
// A to F.
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The first malformed "%" escape in s, if any.
std::optional<std::string> BadEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // An escape needs two more characters, so "a%2" fails at i = 1 and gives back "%2", while
    // "%zz" comes back whole.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      return std::string(s.substr(i, std::min<size_t>(3, s.size() - i)));
    }
    i += 2;
  }
  return std::nullopt;
}

bool HostCharAllowed(char c) {
  // Bytes from 0x80 up pass, which lets UTF-8 host names through. The set below holds ":", "[" and
  // "]" because CheckAuthority tests the host with its port and brackets still on.
  if (static_cast<unsigned char>(c) >= 0x80 || IsAlpha(c) || IsDigit(c)) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), IsDigit);
}

bool ValidUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return IsAlpha(c) || IsDigit(c) || std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
  });
}

// Checks the authority part (userinfo@host:port); returns the reason it is bad.
std::optional<std::string> CheckAuthority(std::string_view authority) {
  std::string_view host = authority;
  // The last "@" ends the userinfo: "a@b@c" gives userinfo "a@b" and host "c".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (!ValidUserinfo(userinfo)) return "net/url: invalid userinfo";
    if (auto bad = BadEscape(userinfo)) return fmt::format("invalid URL escape {}", core::Quote(*bad));
    host = authority.substr(at + 1);
  }
  // With brackets the port is looked for after the "]". Otherwise the last colon of "[::1]" would
  // yield the port ":1]".
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return fmt::format("invalid port {} after host", core::Quote(port));
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) return fmt::format("invalid port {} after host", core::Quote(port));
  }
  if (auto bad = BadEscape(host)) return fmt::format("invalid URL escape {}", core::Quote(*bad));
  for (char c : host) {
    if (!HostCharAllowed(c)) return fmt::format("invalid character {} in host name", core::Quote(std::string(1, c)));
  }
  return std::nullopt;
}

std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, which is "/".
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  out += head;
  // The flag keeps a bare "?" in the text, while an empty fragment loses its "#".
  if (has_query) out += "?" + raw_query;
  if (has_fragment && !fragment.empty()) out += "#" + fragment;
  return out;
}

core::Result<URL> parseURL(std::string_view text) {
  auto fail = [&](std::string_view reason) {
    return core::Fail(fmt::format("parse {}: {}", core::Quote(text), reason));
  };
  // The cast matters where char is signed: UTF-8 bytes would be negative there and count as
  // control characters.
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return fail("net/url: invalid control character in URL");
  }
  URL u;
  std::string_view rest = text;
  // Cut first, so that a "?" or ":" behind the "#" stays part of the fragment.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    u.has_fragment = true;
    rest = rest.substr(0, hash);
    if (auto bad = BadEscape(u.fragment)) return fail(fmt::format("invalid URL escape {}", core::Quote(*bad)));
  }
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = core::ToLowerASCII(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  u.head = std::string(rest);
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) return u;  // opaque, e.g. mailto:x
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) return fail("first path segment in URL cannot contain colon");
  }
  std::string_view path = rest;
  if (rest.starts_with("//") && !rest.starts_with("///")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    path = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (auto reason = CheckAuthority(authority)) return fail(*reason);
  }
  if (auto bad = BadEscape(path)) return fail(fmt::format("invalid URL escape {}", core::Quote(*bad)));
  return u;
}

QueryValues parseQuery(std::string_view raw) {
  QueryValues values;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    // A name without "=" gets an empty value, and a later "=" belongs to the value: "a=b=c" gives
    // "b=c".
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    values[*key].push_back(*value);
  }
  return values;
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (IsAlpha(c) || IsDigit(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      // Unsigned, since a negative char shifted right would index outside kHex. Byte 0xC3 becomes
      // "%C3".
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string encodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    for (const auto& value : list) {
      // Works as a separator test because a written pair adds at least "=" to out.
      if (!out.empty()) out += '&';
      out += queryEscape(key) + "=" + queryEscape(value);
    }
  }
  return out;
}

}  // namespace loomcrest::view
