#include "internal/core/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "internal/core/format.h"

namespace loomcrest::core {

const Error ErrProxyUnreachable = NewError("proxy_unreachable");
const Error ErrProxyAuthFailed = NewError("proxy_auth_failed");
const Error ErrProxyRefused = NewError("proxy_refused");
const Error ErrProxyRequired = NewError("proxy_required");

Error ProxyError(const Error& kind, std::string_view detail) {
  return WrapError(fmt::format("{}: {}", kind.Message(), RedactProxyURL(detail)), kind);
}

Error ProxyKind(const Error& err) {
  for (const Error& kind : {ErrProxyUnreachable, ErrProxyAuthFailed, ErrProxyRefused, ErrProxyRequired}) {
    if (Is(err, kind)) {
      return kind;
    }
  }
  return {};
}

namespace {

constexpr std::array<std::string_view, 4> kSchemes = {"http", "https", "socks5", "socks5h"};

std::optional<int> ParsePort(std::string_view s) {
  int port = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || port < 1 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

// Splits "host[:port]" (host maybe "[v6]") into p.
Error ParseHostPort(std::string_view hp, ProxyURL& p) {
  std::string_view port;
  if (hp.starts_with('[')) {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) {
      return NewError("unclosed [ in the host");
    }
    p.Host = std::string(hp.substr(0, close + 1));
    std::string_view rest = hp.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) {
      return NewError("text after the host");
    }
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    size_t colon = hp.rfind(':');
    p.Host = std::string(hp.substr(0, colon));
    port = colon == std::string_view::npos ? std::string_view() : hp.substr(colon + 1);
    if (colon != std::string_view::npos && port.empty()) {
      return NewError("empty port");
    }
  }
  if (p.Host.empty() || p.Host == "[]") {
    return NewError("no host");
  }
  if (p.Host.find_first_of(" \t/?#@") != std::string::npos) {
    return NewError("bad character in the host");
  }
  if (!port.empty()) {
    auto n = ParsePort(port);
    if (!n) {
      return NewError("bad port");
    }
    p.Port = *n;
  }
  return {};
}

bool IsIPv4(const std::string& s) {
  in_addr a{};
  return ::inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool IsIPv6(const std::string& s) {
  in6_addr a{};
  return s.find(':') != std::string::npos && ::inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

// The first bits of two addresses of len bytes agree.
bool PrefixEqual(const unsigned char* a, const unsigned char* b, unsigned bits) {
  size_t whole = bits / 8;
  if (std::memcmp(a, b, whole) != 0) {
    return false;
  }
  unsigned rest = bits % 8;
  if (rest == 0) {
    return true;
  }
  auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

// An IP entry ("10.0.0.0/8", "::1", "192.168.1.2") against an address host.
bool CIDRMatch(const std::string& host, std::string_view entry, int family) {
  std::string net(entry);
  unsigned bits = 0;
  if (size_t slash = net.find('/'); slash != std::string::npos) {
    bits = static_cast<unsigned>(std::atoi(net.c_str() + slash + 1));
    net.resize(slash);
  }
  const unsigned max = family == AF_INET ? 32 : 128;
  if (bits == 0) {
    bits = max;  // libcurl reads a missing or zero prefix as the whole address
  }
  if (bits > max) {
    return false;
  }
  std::array<unsigned char, 16> a{};
  std::array<unsigned char, 16> b{};
  if (::inet_pton(family, host.c_str(), a.data()) != 1 || ::inet_pton(family, net.c_str(), b.data()) != 1) {
    return false;
  }
  return PrefixEqual(a.data(), b.data(), bits);
}

bool NameMatch(std::string_view name, std::string_view entry) {
  if (entry.starts_with('.')) {
    entry.remove_prefix(1);
  }
  if (entry.ends_with('.')) {
    entry.remove_suffix(1);
  }
  if (entry.empty() || entry.size() > name.size()) {
    return false;
  }
  if (entry.size() == name.size()) {
    return EqualFold(entry, name);
  }
  return name[name.size() - entry.size() - 1] == '.' && EqualFold(name.substr(name.size() - entry.size()), entry);
}

}  // namespace

Result<ProxyURL> ParseProxyURL(std::string_view text) {
  const std::string shown = RedactProxyURL(text);
  auto fail = [&](std::string_view why) {
    return Fail(
        fmt::format("proxy {}: {} (use http://, https://, socks5:// or socks5h://host:port)", Quote(shown), why));
  };
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) {
    return fail("no scheme");
  }
  ProxyURL p;
  p.Text = std::string(text);
  p.Scheme = ToLowerASCII(text.substr(0, sep));
  bool known = false;
  for (std::string_view s : kSchemes) {
    known = known || s == p.Scheme;
  }
  if (!known) {
    return fail(fmt::format("scheme {} is not supported", Quote(p.Scheme)));
  }
  std::string_view rest = text.substr(sep + 3);
  if (rest.ends_with('/')) {
    rest.remove_suffix(1);
  }
  if (rest.find_first_of("/?#") != std::string_view::npos) {
    return fail("a proxy URL has no path");
  }
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view cred = rest.substr(0, at);
    size_t colon = cred.find(':');
    p.User = std::string(cred.substr(0, colon));
    p.Password = colon == std::string_view::npos ? std::string() : std::string(cred.substr(colon + 1));
    rest = rest.substr(at + 1);
  }
  if (Error err = ParseHostPort(rest, p)) {
    return fail(err.Message());
  }
  return p;
}

std::string RedactProxyURL(std::string_view text) {
  std::string out(text);
  for (size_t at = out.find('@'); at != std::string::npos; at = out.find('@', at + 1)) {
    // The user part runs from the token's start (or "://") to the "@".
    size_t start = out.find_last_of(" \t\"'(<,;=", at);
    start = start == std::string::npos ? 0 : start + 1;
    if (size_t sep = out.find("://", start); sep != std::string::npos && sep < at) {
      start = sep + 3;
    }
    size_t colon = out.find(':', start);
    if (colon != std::string::npos && colon < at && out.compare(colon + 1, at - colon - 1, "***") != 0) {
      out.replace(colon + 1, at - colon - 1, "***");
      at = colon + 4;
    }
  }
  return out;
}

EnvFunc ProcessEnv() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): nothing sets the environment after start
    if (v == nullptr || *v == '\0') {
      return std::nullopt;
    }
    return std::string(v);
  };
}

bool NoProxyMatches(std::string_view host, std::string_view no_proxy) {
  if (no_proxy.empty()) {
    return false;
  }
  if (no_proxy == "*") {
    return true;
  }
  std::string name(host);
  if (name.starts_with('[') && name.ends_with(']')) {
    name = name.substr(1, name.size() - 2);
  }
  while (name.ends_with('.')) {
    name.pop_back();
  }
  const int family = IsIPv4(name) ? AF_INET : (IsIPv6(name) ? AF_INET6 : 0);
  size_t i = 0;
  while (i < no_proxy.size()) {
    i = no_proxy.find_first_not_of(", \t", i);
    if (i == std::string_view::npos) {
      break;
    }
    size_t end = no_proxy.find_first_of(", \t", i);
    std::string_view entry = no_proxy.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    i = end == std::string_view::npos ? no_proxy.size() : end;
    if (family == 0 ? NameMatch(name, entry) : CIDRMatch(name, entry, family)) {
      return true;
    }
  }
  return false;
}

std::string EnvProxyFor(std::string_view scheme, std::string_view host, const EnvFunc& env) {
  std::optional<std::string> no_proxy = env("no_proxy");
  if (!no_proxy) {
    no_proxy = env("NO_PROXY");
  }
  if (no_proxy && NoProxyMatches(host, *no_proxy)) {
    return {};
  }
  const std::string lower = ToLowerASCII(scheme) + "_proxy";
  std::optional<std::string> v = env(lower.c_str());
  if (!v && lower != "http_proxy") {
    // HTTP_PROXY is never read: a CGI program gets it from a request header.
    std::string upper = lower;
    for (char& c : upper) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    v = env(upper.c_str());
  }
  if (!v) {
    v = env("all_proxy");
  }
  if (!v) {
    v = env("ALL_PROXY");
  }
  return v.value_or(std::string());
}

Result<std::string> ProxyRoute(const ProxyPolicy& policy, std::string_view scheme, std::string_view host) {
  std::string via;
  if (policy.Setting) {
    std::optional<std::string> no_proxy = policy.Env("no_proxy");
    if (!no_proxy) {
      no_proxy = policy.Env("NO_PROXY");
    }
    if (!no_proxy || !NoProxyMatches(host, *no_proxy)) {
      via = policy.Setting->Text;
    }
  } else {
    via = EnvProxyFor(scheme, host, policy.Env);
  }
  if (via.empty() && policy.Only) {
    return Fail(ProxyError(ErrProxyRequired,
                           policy.Setting
                               ? fmt::format("NO_PROXY names {}; proxy only forbids a direct connection", host)
                               : fmt::format("no proxy for {}; proxy only forbids a direct connection", host)));
  }
  return via;
}

std::string ProxyDisplay(const ProxyPolicy& policy) {
  return policy.Setting ? RedactProxyURL(policy.Setting->Text) : std::string();
}

}  // namespace loomcrest::core
