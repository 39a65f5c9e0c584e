#include "internal/core/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace loomcrest::core {
namespace {

EnvFunc EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end() || it->second.empty()) {
      return std::nullopt;
    }
    return it->second;
  };
}

TEST(ProxyURLTest, AcceptsTheFourSchemesAndRefusesTheRestWithoutThePassword) {
  struct Case {
    std::string text;
    std::string scheme;  // "" = refused
    std::string host;
    int port;
    std::string user;
    std::string password;
  };
  const Case cases[] = {
      {"http://proxy.lan:3128", "http", "proxy.lan", 3128, "", ""},
      {"HTTPS://proxy.lan:443/", "https", "proxy.lan", 443, "", ""},
      {"socks5://ann:s3cret@127.0.0.1:1080", "socks5", "127.0.0.1", 1080, "ann", "s3cret"},
      {"socks5h://[::1]:1080", "socks5h", "[::1]", 1080, "", ""},
      {"socks5h://vpn", "socks5h", "vpn", 0, "", ""},
      {"proxy.lan:3128", "", "", 0, "", ""},
      {"socks4://ann:s3cret@proxy:1080", "", "", 0, "", ""},
      {"ftp://proxy:21", "", "", 0, "", ""},
      {"http://ann:s3cret@:3128", "", "", 0, "", ""},
      {"http://proxy:0", "", "", 0, "", ""},
      {"http://proxy:70000", "", "", 0, "", ""},
      {"http://ann:s3cret@proxy:3128/path", "", "", 0, "", ""},
      {"http://[::1:3128", "", "", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseProxyURL(c.text);
    if (c.scheme.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message().find("s3cret"), std::string::npos) << got.error();
      EXPECT_NE(got.error().Message().find("socks5://"), std::string::npos) << "says what is accepted";
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->Scheme, c.scheme);
    EXPECT_EQ(got->Host, c.host);
    EXPECT_EQ(got->Port, c.port);
    EXPECT_EQ(got->User, c.user);
    EXPECT_EQ(got->Password, c.password);
    EXPECT_EQ(got->Text, c.text);
  }
}

TEST(ProxyURLTest, RedactsEveryPasswordInAText) {
  const std::pair<std::string, std::string> cases[] = {
      {"socks5://ann:s3cret@host:1080", "socks5://ann:***@host:1080"},
      {"http://ann@host:3128", "http://ann@host:3128"},
      {"http://host:3128", "http://host:3128"},
      {"ann:p@ss:w@rd@host:1", "ann:***@host:1"},
      {"via http://a:b@h:1 and socks5h://c:d@i:2.", "via http://a:***@h:1 and socks5h://c:***@i:2."},
      {"proxy \"http://a:x/y@h:1\"", "proxy \"http://a:***@h:1\""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(RedactProxyURL(in), want) << in;
  }
}

TEST(NoProxyTest, MatchesAsLibcurlDoes) {
  struct Case {
    std::string host;
    std::string list;
    bool match;
  };
  const Case cases[] = {
      {"irc.example.org", "", false},
      {"irc.example.org", "*", true},
      {"irc.example.org", "example.org", true},
      {"irc.example.org", ".example.org", true},
      {"example.org", ".example.org", true},
      {"irc.example.org", "ample.org", false},
      {"IRC.Example.ORG", "example.org", true},
      {"irc.example.org.", "irc.example.org", true},
      {"irc.example.org", "other.net, example.org", true},
      {"irc.example.org", "other.net example.org", true},
      {"irc.example.org", "*, other.net", false},  // "*" counts only alone
      {"10.1.2.3", "10.0.0.0/8", true},
      {"11.1.2.3", "10.0.0.0/8", false},
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.30", "10.1.2.3", false},
      {"[::1]", "::1", true},
      {"fd00::5", "fd00::/8", true},
      {"fe80::5", "fd00::/8", false},
      {"127.0.0.1", "localhost", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.host, c.list), c.match) << c.host << " in " << c.list;
  }
}

// Which variable libcurl takes for which kind of URL (the README's table).
TEST(EnvProxyTest, TheVariableThatAppliesPerScheme) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string scheme;
    std::string host;
    std::string want;
  };
  const Case cases[] = {
      {{}, "http", "h", ""},
      {{{"http_proxy", "http://a:1"}}, "http", "h", "http://a:1"},
      {{{"HTTP_PROXY", "http://a:1"}}, "http", "h", ""},  // never read upper case
      {{{"HTTPS_PROXY", "http://b:2"}}, "https", "h", "http://b:2"},
      {{{"https_proxy", "http://b:2"}, {"HTTPS_PROXY", "http://c:3"}}, "https", "h", "http://b:2"},
      {{{"https_proxy", "http://b:2"}}, "http", "h", ""},
      {{{"ALL_PROXY", "socks5h://d:4"}}, "http", "h", "socks5h://d:4"},
      {{{"all_proxy", "socks5h://d:4"}, {"ALL_PROXY", "socks5h://e:5"}}, "https", "h", "socks5h://d:4"},
      {{{"http_proxy", "http://a:1"}, {"ALL_PROXY", "socks5h://d:4"}}, "http", "h", "http://a:1"},
      {{{"ALL_PROXY", "socks5h://d:4"}, {"NO_PROXY", "h"}}, "https", "h", ""},
      {{{"ALL_PROXY", "socks5h://d:4"}, {"no_proxy", "x"}, {"NO_PROXY", "h"}}, "https", "h", "socks5h://d:4"},
      {{{"ALL_PROXY", "socks5h://d:4"}, {"NO_PROXY", "*"}}, "http", "h", ""},
  };
  for (const Case& c : cases) {
    std::string vars;
    for (const auto& [k, v] : c.env) {
      vars.append(k).append("=").append(v).append(" ");
    }
    EXPECT_EQ(EnvProxyFor(c.scheme, c.host, EnvOf(c.env)), c.want) << vars << c.scheme << "://" << c.host;
  }
}

TEST(ProxyRouteTest, SettingNoProxyAndProxyOnly) {
  ProxyPolicy set;
  set.Setting = *ParseProxyURL("socks5://ann:pw@p:1080");
  set.Env = EnvOf({{"NO_PROXY", "lan.home"}, {"https_proxy", "http://env:1"}});
  EXPECT_EQ(ProxyRoute(set, "https", "irc.net").value(), "socks5://ann:pw@p:1080") << "the setting wins over variables";
  EXPECT_EQ(ProxyRoute(set, "http", "nas.lan.home").value(), "") << "NO_PROXY still applies";
  set.Only = true;
  auto refused = ProxyRoute(set, "http", "nas.lan.home");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), ErrProxyRequired));
  EXPECT_TRUE(refused.error().Message().starts_with("proxy_required: "));

  ProxyPolicy env_only;
  env_only.Only = true;
  env_only.Env = EnvOf({{"https_proxy", "http://env:1"}});
  EXPECT_EQ(ProxyRoute(env_only, "https", "irc.net").value(), "http://env:1");
  auto none = ProxyRoute(env_only, "http", "irc.net");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(ProxyKind(none.error()), ErrProxyRequired);

  ProxyPolicy plain;
  plain.Env = EnvOf({});
  EXPECT_EQ(ProxyRoute(plain, "http", "irc.net").value(), "");
}

TEST(ProxyErrorTest, CodeLeadsAndTheKindIsFound) {
  Error e = ProxyError(ErrProxyAuthFailed, "via socks5://ann:pw@p:1: rejected");
  EXPECT_EQ(e.Message(), "proxy_auth_failed: via socks5://ann:***@p:1: rejected");
  EXPECT_EQ(ProxyKind(WrapError("dial: x", e)), ErrProxyAuthFailed);
  EXPECT_FALSE(ProxyKind(NewError("proxy_auth_failed")));
}

}  // namespace
}  // namespace loomcrest::core
