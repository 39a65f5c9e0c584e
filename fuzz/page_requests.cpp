// The status page's request checks over hostile header values: Host, Origin,
// Sec-Fetch-Site, Content-Type, the page token and Authorization. The input is
// those values separated by line feeds; a first byte picks the listen address.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/core/format.h"
#include "internal/webui/security.h"

namespace {

using namespace loomcrest;
using fuzz::Check;

// The token is 32 characters long, and CheckActionRule compares a passing token with it exactly.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kPassword = "s3cret";

// Line i of the input, empty when missing.
std::string_view Field(std::string_view in, int i) {
  // Each turn drops one line with its line feed. With "a\nb\nc" and i = 1 the view becomes "b\nc",
  // and the return below cuts it to "b"; on the last line find gives npos, which takes the rest.
  for (; i > 0; --i) {
    size_t nl = in.find('\n');
    if (nl == std::string_view::npos) {
      return {};
    }
    in.remove_prefix(nl + 1);
  }
  return in.substr(0, in.find('\n'));
}

// What a Host header that passes may hold: a name or address and a port.
bool PlainAuthority(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    // The cast is needed because isalnum is undefined for negative values, which a plain char may
    // hold for bytes above 127.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("-._:[]").find(c) != std::string_view::npos;
  });
}

// A true result from CheckHost is a refusal, so the rules below look only at values it let
// through; a refusal is not itself examined.
void CheckHostRule(const webui::Policy& p, std::string_view host) {
  if (webui::CheckHost(p, host)) {
    return;
  }
  Check(PlainAuthority(host), "Host with other characters than a name and a port passed");
  auto hp = webui::ParseAuthority(host, 80);
  Check(hp && hp->port == p.listen.port, "Host with another port passed");
  // These hosts may pass with whatever listen address; a different one needs a wildcard listen
  // address and must be an IP literal.
  bool own = hp->host == p.listen.host || hp->host == "localhost" || hp->host == "127.0.0.1" || hp->host == "::1";
  Check(own || (webui::IsWildcardHost(p.listen.host) && webui::IsIPLiteral(hp->host)), "foreign Host passed");
  // A second test that does not rest on IsIPLiteral: "box.lan" would fail it at the "o", which is
  // no hex digit.
  Check(own || hp->host.find_first_not_of("0123456789abcdef:.") == std::string::npos, "DNS name passed as address");
}

void CheckPasswordRule(const webui::Policy& p, std::string_view authorization) {
  if (webui::CheckPassword(p, authorization)) {
    return;
  }
  std::string auth = core::TrimSpace(authorization);
  Check(core::ToLowerASCII(auth.substr(0, 6)) == "basic ", "password passed without Basic");
  // substr(6) stays in range because the comparison above needs six characters. TrimSpace has
  // already cut a bare "Basic " to five, so that cannot match.
  auto decoded = webui::DecodeBase64(core::TrimSpace(std::string_view(auth).substr(6)));
  Check(decoded && decoded->ends_with(std::string(":") + std::string(kPassword)), "wrong password passed");
}

void CheckActionRule(const webui::Policy& p, const webui::ActionHeaders& h) {
  if (webui::CheckAction(p, h)) {
    return;
  }
  // Token and JSON type are required with or without an Origin header; only the proof of the
  // page's origin differs below.
  Check(h.token == kToken, "action without the page token passed");
  Check(webui::MediaType(h.content_type) == "application/json", "action that is not JSON passed");
  if (h.origin) {
    auto origin = webui::ParseOrigin(*h.origin);
    auto host = webui::ParseAuthority(h.host, 80);
    Check(origin && host && *origin == *host, "action from another origin passed");
  } else {
    Check(h.sec_fetch_site == "same-origin", "action without Origin passed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  static const std::array<webui::HostPort, 4> kListen = {webui::HostPort{"127.0.0.1", 8080},
                                                         webui::HostPort{"0.0.0.0", 8080}, webui::HostPort{"::", 80},
                                                         webui::HostPort{"box.lan", 8080}};
  const webui::Policy p{kListen[data[0] % kListen.size()], std::string(kToken), std::string(kPassword)};
  std::string_view in = fuzz::Text(data + 1, size - 1);

  std::string_view host = Field(in, 0);
  CheckHostRule(p, host);
  CheckPasswordRule(p, Field(in, 5));
  webui::ActionHeaders h{host, std::nullopt, Field(in, 2), Field(in, 3), Field(in, 4)};
  // An empty line stands for no Origin header.
  if (std::string_view origin = Field(in, 1); !origin.empty()) {
    h.origin = origin;
  }
  CheckActionRule(p, h);
  return 0;
}
