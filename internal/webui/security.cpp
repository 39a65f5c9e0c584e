/*
 * Decides from header values whether a request to the status page may go on. CheckHost,
 * CheckPassword and CheckAction return nullopt to let it pass, or a Refusal with the status to
 * send. ParseAuthority turns both Host and Origin into a HostPort, so that they can be compared
 * after case and default port are evened out. Nothing is kept between calls; the listen address,
 * token and password come in with the Policy.
 */
#include "internal/webui/security.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "internal/core/format.h"

namespace loomcrest::webui {
namespace {

std::optional<int> ParsePort(std::string_view s) {
  int port = 0;
  if (s.empty() || s.size() > 5) {
    return std::nullopt;
  }
  // from_chars stops at the first character that is not part of a number and reports no error, so
  // the comparison with end is what refuses "80x".
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  if (ec != std::errc() || end != s.data() + s.size() || port > 65535) {
    return std::nullopt;
  }
  return port;
}

bool ValidHostChar(char c) {
  // isalnum is undefined for negative values, hence the cast. Leaving out "@" and "/" is what
  // keeps userinfo and paths out of ParseAuthority.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

Refusal Forbidden(std::string error) { return {403, std::move(error)}; }

// inet_pton reads up to the first NUL, so a text holding one would be judged
// by its prefix alone.
bool HasNUL(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

std::optional<HostPort> ParseAuthority(std::string_view text, int default_port) {
  std::string_view host;
  std::string_view rest;
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    // "[::1]:8080" has close = 4, which gives host "::1" and rest ":8080".
    host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
    in6_addr a6{};
    if (HasNUL(host) || inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1) {
      return std::nullopt;
    }
  } else {
    size_t colon = text.find(':');
    host = text.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    if (!std::all_of(host.begin(), host.end(), ValidHostChar)) {
      return std::nullopt;
    }
  }
  // Catches ":8080", and also an IPv6 address without brackets such as "::1", whose first colon
  // leaves nothing before it.
  if (host.empty()) {
    return std::nullopt;
  }
  HostPort hp{core::ToLowerASCII(host), default_port};
  if (rest.empty()) {
    return default_port < 0 ? std::nullopt : std::optional<HostPort>(hp);
  }
  // Reached with text stuck to the bracket, as in "[::1]80".
  if (!rest.starts_with(':')) {
    return std::nullopt;
  }
  // A colon with nothing after it is refused; default_port does not step in for "host:".
  auto port = ParsePort(rest.substr(1));
  if (!port) {
    return std::nullopt;
  }
  hp.port = *port;
  return hp;
}

std::optional<HostPort> ParseOrigin(std::string_view origin) {
  constexpr std::string_view kScheme = "http://";
  // Asks for at least one character after the scheme. "null" and https origins end here.
  if (origin.size() <= kScheme.size() || core::ToLowerASCII(origin.substr(0, kScheme.size())) != kScheme) {
    return std::nullopt;
  }
  return ParseAuthority(origin.substr(kScheme.size()), 80);
}

bool IsIPLiteral(std::string_view host) {
  if (HasNUL(host)) {
    return false;
  }
  std::string h(host);
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

bool IsLoopbackHost(std::string_view host) {
  if (HasNUL(host)) {
    return false;
  }
  std::string h = core::ToLowerASCII(host);
  if (h == "localhost") {
    return true;
  }
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) {
    return (ntohl(a4.s_addr) >> 24) == 127;
  }
  in6_addr a6{};
  return inet_pton(AF_INET6, h.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

bool IsWildcardHost(std::string_view host) {
  if (HasNUL(host)) {
    return false;
  }
  std::string h(host);
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) {
    return a4.s_addr == INADDR_ANY;
  }
  in6_addr a6{};
  return inet_pton(AF_INET6, h.c_str(), &a6) == 1 && IN6_IS_ADDR_UNSPECIFIED(&a6);
}

std::string MediaType(std::string_view content_type) {
  return core::ToLowerASCII(core::TrimSpace(content_type.substr(0, content_type.find(';'))));
}

bool SecretEqual(std::string_view a, std::string_view b) {
  // The sizes must match first, because CRYPTO_memcmp reads a.size() bytes from both sides. Its
  // time does not depend on where the bytes differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> DecodeBase64(std::string_view in) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (in.size() % 4 != 0) {
    return std::nullopt;
  }
  // Padding is taken off the end here, so a "=" further in is not in the alphabet and fails the
  // text. Empty input has no padding and decodes to an empty string.
  size_t pad = in.ends_with("==") ? 2 : in.ends_with('=') ? 1 : 0;
  std::string out;
  uint32_t acc = 0;
  for (size_t i = 0; i < in.size() - pad; ++i) {
    size_t v = kAlphabet.find(in[i]);
    if (v == std::string_view::npos) {
      return std::nullopt;
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    // Four characters of 6 bits make 24 bits, which is three bytes.
    if (i % 4 == 3) {
      out.push_back(static_cast<char>((acc >> 16) & 0xff));
      out.push_back(static_cast<char>((acc >> 8) & 0xff));
      out.push_back(static_cast<char>(acc & 0xff));
      acc = 0;
    }
  }
  // The last group is short and its spare low bits are dropped. "QQ==" leaves acc = 16 * 64 + 16 =
  // 1040, and 1040 >> 4 = 65, "A". Three characters hold 18 bits, hence the shifts by 10 and 2.
  if (pad == 1) {
    out.push_back(static_cast<char>((acc >> 10) & 0xff));
    out.push_back(static_cast<char>((acc >> 2) & 0xff));
  } else if (pad == 2) {
    out.push_back(static_cast<char>((acc >> 4) & 0xff));
  }
  return out;
}

std::optional<Refusal> CheckHost(const Policy& p, std::string_view host_header) {
  // Browsers leave out port 80 in Host, so it is the default here.
  auto h = ParseAuthority(host_header, 80);
  if (!h || h->port != p.listen.port) {
    return Forbidden("host not allowed");
  }
  if (h->host == p.listen.host || h->host == "localhost" || h->host == "127.0.0.1" || h->host == "::1") {
    return std::nullopt;
  }
  if (IsWildcardHost(p.listen.host) && IsIPLiteral(h->host)) {
    return std::nullopt;
  }
  return Forbidden("host not allowed");
}

std::optional<Refusal> CheckPassword(const Policy& p, std::string_view authorization) {
  if (p.password.empty()) {
    return std::nullopt;
  }
  constexpr std::string_view kBasic = "basic ";
  std::string auth = core::TrimSpace(authorization);
  if (auth.size() > kBasic.size() && core::ToLowerASCII(std::string_view(auth).substr(0, kBasic.size())) == kBasic) {
    auto decoded = DecodeBase64(core::TrimSpace(std::string_view(auth).substr(kBasic.size())));
    // The first colon ends the user name, so a password may hold colons: "me:a:b" is checked as
    // "a:b".
    if (decoded && decoded->find(':') != std::string::npos &&
        SecretEqual(std::string_view(*decoded).substr(decoded->find(':') + 1), p.password)) {
      return std::nullopt;
    }
  }
  return Refusal{401, "password required"};
}

std::optional<Refusal> CheckAction(const Policy& p, const ActionHeaders& h) {
  // An HTML form cannot send this type, and a script on another origin needs a CORS preflight for
  // it.
  if (MediaType(h.content_type) != "application/json") {
    return Refusal{415, "content type must be application/json"};
  }
  // An Origin that is present must parse and match, port included; Sec-Fetch-Site is not consulted
  // then. With neither header the request is refused.
  if (h.origin) {
    auto origin = ParseOrigin(*h.origin);
    auto host = ParseAuthority(h.host, 80);
    if (!origin || !host || *origin != *host) {
      return Forbidden("cross-origin request refused");
    }
  } else if (h.sec_fetch_site != "same-origin") {
    return Forbidden("cross-origin request refused");
  }
  if (!SecretEqual(h.token, p.token)) {
    return Forbidden("page token missing or wrong");
  }
  return std::nullopt;
}

}  // namespace loomcrest::webui
