// The rules that keep the status page local: the Host check against DNS
// rebinding, the same-origin and token checks of state-changing requests,
// and the page password. Pure functions over header values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace loomcrest::webui {

// A parsed "host:port" or "[v6]:port"; host lower case, IPv6 without brackets.
struct HostPort {
  std::string host;
  int port = 0;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// Parses an authority. Without a port, default_port is used, or the text is
// refused when default_port is negative. Userinfo, paths and empty hosts are refused.
std::optional<HostPort> ParseAuthority(std::string_view text, int default_port);
// An "http://host[:port]" origin as a browser sends it; anything else is nullopt.
std::optional<HostPort> ParseOrigin(std::string_view origin);

// "localhost", 127.0.0.0/8 or ::1.
bool IsLoopbackHost(std::string_view host);
// A literal IPv4 or IPv6 address (no DNS name).
bool IsIPLiteral(std::string_view host);
// 0.0.0.0 or :: (every interface).
bool IsWildcardHost(std::string_view host);

// The media type of a Content-Type value: lower case, without parameters.
std::string MediaType(std::string_view content_type);

// Length-independent comparison of secrets.
bool SecretEqual(std::string_view a, std::string_view b);

// Decodes standard base64; nullopt on a malformed text.
std::optional<std::string> DecodeBase64(std::string_view in);

inline constexpr std::string_view kTokenHeader = "X-Loomcrest-Token";

struct Policy {
  HostPort listen;       // the bound address, with the real port
  std::string token;     // per-process token the page carries
  std::string password;  // empty: no password
};

// Why a request is refused: the HTTP status and a short English text.
struct Refusal {
  int status = 0;
  std::string error;
};

// Every request: Host must name the listen address, or localhost, 127.0.0.1
// or [::1], with the listen port. With a wildcard listen address any literal
// IP address passes too (a rebinding page can only reach us by a name).
std::optional<Refusal> CheckHost(const Policy& p, std::string_view host_header);
// Every request when a password is set: HTTP Basic with that password (any user name).
std::optional<Refusal> CheckPassword(const Policy& p, std::string_view authorization);

// The headers of a state-changing request that matter.
struct ActionHeaders {
  std::string_view host;
  std::optional<std::string_view> origin;
  std::string_view sec_fetch_site;
  std::string_view content_type;
  std::string_view token;
};
// POST bodies must be JSON, from the same origin (Origin equal to Host, or no
// Origin and Sec-Fetch-Site "same-origin"), carrying the page token.
std::optional<Refusal> CheckAction(const Policy& p, const ActionHeaders& h);

}  // namespace loomcrest::webui
