// The outbound proxy: one setting for every connection the program makes,
// the standard proxy variables as libcurl reads them, the route of one
// connection, and the errors a proxy causes. The setting may hold a password:
// only Redacted forms reach logs, errors and views.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace loomcrest::core {

// The proxy could not be reached (down, wrong address, name not found).
extern const Error ErrProxyUnreachable;  // "proxy_unreachable"
// The proxy asked for credentials or rejected the ones given (HTTP 407, SOCKS5 authentication).
extern const Error ErrProxyAuthFailed;  // "proxy_auth_failed"
// The proxy answered but would not connect to the target (CONNECT denied, SOCKS failure replies).
extern const Error ErrProxyRefused;  // "proxy_refused"
// "Proxy only" is set and this connection cannot go through a proxy.
extern const Error ErrProxyRequired;  // "proxy_required"

// "<kind's code>: <detail>", with kind reachable through core::Is.
Error ProxyError(const Error& kind, std::string_view detail);
// The proxy error in err's chain (one of the four above), or nil.
Error ProxyKind(const Error& err);

// A checked proxy URL: scheme://[user[:password]@]host[:port][/].
struct ProxyURL {
  std::string Scheme;  // "http", "https", "socks5" or "socks5h", lower case
  std::string Host;    // an IPv6 literal keeps its brackets
  int Port = 0;        // 0: libcurl's default for the scheme
  std::string User;
  std::string Password;  // secret
  std::string Text;      // as given; holds the password
};

// Parses a proxy setting. A value without a scheme, with another scheme, without
// a host, with a bad port or with a path is refused; the error never holds the password.
Result<ProxyURL> ParseProxyURL(std::string_view text);

// text with the password of any "scheme://user:password@" (or "user:password@"
// at the start) replaced by "***": "socks5://ann:***@host:1080".
std::string RedactProxyURL(std::string_view text);

// Reads an environment variable; nullopt when unset or empty.
using EnvFunc = std::function<std::optional<std::string>(const char* name)>;
EnvFunc ProcessEnv();

// True when a NO_PROXY list names host, by libcurl's rules: "*" alone matches
// every host; entries are separated by commas or blanks; a name matches itself
// and its subdomains (a leading dot is ignored); an IP entry matches exactly or,
// with "/bits", as a CIDR block.
bool NoProxyMatches(std::string_view host, std::string_view no_proxy);

// The proxy libcurl takes from the environment for a URL of scheme to host:
// no_proxy (then NO_PROXY) excludes the host; else <scheme>_proxy, its upper-case
// form except for HTTP_PROXY (which libcurl never reads), then all_proxy and
// ALL_PROXY. "" when none applies.
std::string EnvProxyFor(std::string_view scheme, std::string_view host, const EnvFunc& env);

// Where the proxy of every connection comes from.
struct ProxyPolicy {
  std::optional<ProxyURL> Setting;  // none: the environment decides, as libcurl does
  bool Only = false;                // never a direct connection
  EnvFunc Env = ProcessEnv();
};
using ProxyPolicyPtr = std::shared_ptr<const ProxyPolicy>;

// The proxy URL (with credentials) of one connection to host for a URL
// scheme ("http", "https"), "" for a direct one. The setting applies unless
// NO_PROXY names the host (as libcurl treats an explicit proxy); without a
// setting, EnvProxyFor. With Only, a direct route is ErrProxyRequired.
Result<std::string> ProxyRoute(const ProxyPolicy& policy, std::string_view scheme, std::string_view host);

// The setting as the window, page and log show it (password redacted); ""
// when there is none.
std::string ProxyDisplay(const ProxyPolicy& policy);

}  // namespace loomcrest::core
