// The page's security rules as tables: Host, Origin, method, content type,
// token and password, sent over HTTP to a running page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>

#include "internal/webui/security.h"
#include "internal/webui/server.h"
#include "tests/webui/fake_control.h"

namespace loomcrest::webui {
namespace {

using ::testing::HasSubstr;

// Checks which requests the page lets through, by sending them over real HTTP and by calling the
// parsing helpers directly. Each table row is a Case that begins as a valid same-origin POST and
// changes only the fields it is about. Send turns the row into headers and body, filling in the
// port and token of the server that StartServer has stored, so a server must be started first. The
// tests then compare the status, and in the tables for requests and passwords also the page
// headers. The shared fake control shows whether a request reached the service.
constexpr const char* kSame = "<same>";   // the page's own value
constexpr const char* kAbsent = nullptr;  // header not sent

// The defaults describe a request that passes every rule, so a row that sets only its name expects
// 200, and a refusal can be put down to the fields the row changes. Rows use designated
// initializers, which must follow the order of the fields here.
struct Case {
  std::string name;
  std::string method = "POST";
  std::string path = "/api/start";
  const char* host = kSame;  // "{}" is replaced by the port
  const char* origin = kSame;
  const char* fetch_site = kAbsent;
  const char* content_type = "application/json";
  const char* token = kSame;
  std::string body = "{}";
  int want_status = 200;
};

std::string WithPort(const char* v, int port) {
  std::string s = v;
  if (size_t pos = s.find("{}"); pos != std::string::npos) {
    s.replace(pos, 2, std::to_string(port));
  }
  return s;
}

class SecurityTest : public ::testing::Test {
 protected:
  // ASSERT macros return from the function without a value, so the helper must be void and leaves
  // the server in server_ for Send to use.
  void StartServer(const std::string& addr, const std::string& password = "") {
    ServerOptions o;
    o.listen_addr = addr;
    o.password = password;
    auto s = Server::Start(control_, o);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
  }

  httplib::Result Send(const Case& c, const httplib::Headers& extra = {}) {
    int port = server_->Port();
    // The connection goes to loopback whatever the row puts in Host, which is just what a rebound
    // DNS name looks like to the server.
    httplib::Client http("127.0.0.1", port);
    httplib::Headers h = extra;
    // The markers are compared as pointers, not as text. Unlike the origin, the host has no absent
    // form: kAbsent here would pass null to WithPort.
    h.emplace("Host", c.host == kSame ? fmt::format("127.0.0.1:{}", port) : WithPort(c.host, port));
    if (c.origin != kAbsent) {
      h.emplace("Origin", c.origin == kSame ? fmt::format("http://127.0.0.1:{}", port) : WithPort(c.origin, port));
    }
    if (c.fetch_site != kAbsent) {
      h.emplace("Sec-Fetch-Site", c.fetch_site);
    }
    if (c.token != kAbsent) {
      h.emplace(std::string(kTokenHeader), c.token == kSame ? server_->Token() : c.token);
    }
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.headers = h;
    // A GET row sends neither body nor content type, so the JSON defaults of Case have no effect
    // on it.
    if (c.method != "GET") {
      req.body = c.body;
      if (c.content_type != kAbsent) {
        req.headers.emplace("Content-Type", c.content_type);
      }
    }
    // The method is data in the row, so a whole Request is built and sent instead of calling Get
    // or Post. The result is empty when no response came back, hence the ASSERT on it in the
    // callers.
    return http.send(req);
  }

  static void ExpectPageHeaders(const httplib::Response& r) {
    EXPECT_EQ(r.get_header_value("X-Frame-Options"), "DENY");
    std::string csp = r.get_header_value("Content-Security-Policy");
    EXPECT_THAT(csp, HasSubstr("default-src 'self'"));
    EXPECT_THAT(csp, HasSubstr("frame-ancestors 'none'"));
    EXPECT_EQ(r.get_header_value("X-Content-Type-Options"), "nosniff");
    // No CORS header may appear at all, because one could let a script from another site read the
    // answer. The check goes by prefix, so it covers the whole family.
    for (const auto& [name, value] : r.headers) {
      EXPECT_FALSE(name.starts_with("Access-Control-")) << name << ": " << value;
    }
  }

  std::shared_ptr<testing::FakeControl> control_ = std::make_shared<testing::FakeControl>();
  std::unique_ptr<Server> server_;
};

TEST_F(SecurityTest, RequestTable) {
  StartServer("127.0.0.1:0");
  const std::vector<Case> cases = {
      {.name = "same origin"},
      {.name = "localhost host and origin", .host = "localhost:{}", .origin = "http://localhost:{}"},
      {.name = "IPv6 loopback host", .host = "[::1]:{}", .origin = "http://[::1]:{}"},
      {.name = "origin with upper-case scheme and host", .origin = "HTTP://127.0.0.1:{}"},
      {.name = "no origin, same-origin fetch", .origin = kAbsent, .fetch_site = "same-origin"},
      {.name = "json with charset", .content_type = "application/json; charset=utf-8"},
      {.name = "status read", .method = "GET", .path = "/api/status", .origin = kAbsent},
      {.name = "page", .method = "GET", .path = "/", .origin = kAbsent},
      // DNS rebinding: a foreign name resolving to loopback.
      {.name = "foreign host", .host = "evil.example:{}", .origin = "http://evil.example:{}", .want_status = 403},
      {.name = "foreign host reads status",
       .method = "GET",
       .path = "/api/status",
       .host = "evil.example:{}",
       .origin = kAbsent,
       .want_status = 403},
      {.name = "foreign host reads page", .method = "GET", .path = "/", .host = "evil.example:{}", .want_status = 403},
      {.name = "loopback-looking name", .host = "127.0.0.1.evil.example:{}", .want_status = 403},
      {.name = "host without port", .host = "127.0.0.1", .want_status = 403},
      {.name = "host with another port", .host = "127.0.0.1:1", .want_status = 403},
      {.name = "host with user info", .host = "x@127.0.0.1:{}", .want_status = 403},
      // Cross-site requests.
      {.name = "foreign origin", .origin = "http://evil.example", .want_status = 403},
      {.name = "loopback-looking origin", .origin = "http://127.0.0.1.evil.example:{}", .want_status = 403},
      {.name = "origin with other scheme", .origin = "https://127.0.0.1:{}", .want_status = 403},
      {.name = "origin with other port", .origin = "http://127.0.0.1:1", .want_status = 403},
      {.name = "origin of another loopback name", .origin = "http://localhost:{}", .want_status = 403},
      {.name = "opaque origin", .origin = "null", .want_status = 403},
      {.name = "no origin, no fetch metadata", .origin = kAbsent, .want_status = 403},
      {.name = "no origin, cross-site fetch", .origin = kAbsent, .fetch_site = "cross-site", .want_status = 403},
      {.name = "no origin, same-site fetch", .origin = kAbsent, .fetch_site = "same-site", .want_status = 403},
      // What a plain HTML form or a simple fetch can send.
      {.name = "form post", .content_type = "application/x-www-form-urlencoded", .want_status = 415},
      {.name = "text post", .content_type = "text/plain", .want_status = 415},
      {.name = "no content type", .content_type = kAbsent, .want_status = 415},
      {.name = "token missing", .token = kAbsent, .want_status = 403},
      {.name = "token wrong", .token = "0123456789abcdef0123456789abcdef", .want_status = 403},
      {.name = "body not JSON", .body = "start", .want_status = 400},
      {.name = "action by GET", .method = "GET", .want_status = 405},
      {.name = "action by PUT", .method = "PUT", .want_status = 405},
      {.name = "action by DELETE", .method = "DELETE", .want_status = 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one control whose list keeps growing, so the count is taken anew before each
    // request.
    size_t calls = control_->Calls().size();
    auto res = Send(c);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.want_status) << res->body;
    // Refusals must carry the protective headers as well as successes.
    ExpectPageHeaders(*res);
    // Only an accepted POST may reach the service. The row "same origin" raises the count by one,
    // while "token wrong" and the status read leave it as it was.
    bool acted = c.method == "POST" && c.want_status == 200;
    EXPECT_EQ(control_->Calls().size(), calls + (acted ? 1 : 0));
  }
}

TEST_F(SecurityTest, PasswordTable) {
  StartServer("127.0.0.1:0", "s3cret pass");
  struct PwCase {
    std::string name;
    const char* authorization;
    int want_status;
  };
  // Only the part after the colon counts as the password, so the password given as user name
  // fails. The lower-case "basic" row shows that the scheme is matched without regard to case.
  const std::vector<PwCase> cases = {
      {"none", kAbsent, 401},
      {"right password, any user", "Basic dXNlcjpzM2NyZXQgcGFzcw==", 200},  // user:s3cret pass
      {"right password, empty user", "basic OnMzY3JldCBwYXNz", 200},        // :s3cret pass
      {"wrong password", "Basic dXNlcjpzM2NyZXQ=", 401},                    // user:s3cret
      {"password as user name", "Basic czNjcmV0IHBhc3M6", 401},             // s3cret pass:
      {"not base64", "Basic %%%%", 401},
      {"other scheme", "Bearer s3cret pass", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers extra;
    if (c.authorization != kAbsent) {
      extra.emplace("Authorization", c.authorization);
    }
    for (const char* path : {"/", "/api/status"}) {
      // Host is the page's own and a read needs no Origin, so the password alone decides the
      // status.
      auto res = Send(Case{.name = path, .method = "GET", .path = path, .origin = kAbsent}, extra);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, c.want_status);
      ExpectPageHeaders(*res);
      if (c.want_status == 401) {
        // Without this header a browser would not ask the user for a password.
        EXPECT_THAT(res->get_header_value("WWW-Authenticate"), HasSubstr("Basic realm="));
        EXPECT_THAT(res->body, ::testing::Not(HasSubstr("<html")));
      }
    }
  }
}

TEST_F(SecurityTest, WildcardAddressAcceptsLiteralAddressesButNoNames) {
  // The password is needed for the server to start at all, as an address outside loopback is
  // refused without one.
  StartServer("0.0.0.0:0", "pw");
  // A literal address involves no name lookup, so it cannot be a foreign name pointed at this
  // machine. Names other than loopback ones get no such pass.
  const std::vector<Case> cases = {
      {.name = "LAN address", .host = "192.0.2.7:{}", .origin = "http://192.0.2.7:{}"},
      {.name = "loopback", .host = "127.0.0.1:{}"},
      {.name = "name", .host = "nas.example:{}", .origin = "http://nas.example:{}", .want_status = 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Send(c, {{"Authorization", "Basic dTpwdw=="}});  // u:pw
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.want_status);
  }
}

TEST(SecurityParseTest, AuthoritiesOriginsAndAddresses) {
  // The second argument is the port to assume when the text has none, and -1 makes the port
  // compulsory. So "example.org" yields port 80 with a default of 80, but is refused in the list
  // below. Host names come back in lower case, and IPv6 addresses without their brackets.
  EXPECT_EQ(ParseAuthority("LocalHost:80", -1), (HostPort{"localhost", 80}));
  EXPECT_EQ(ParseAuthority("[::1]:8080", -1), (HostPort{"::1", 8080}));
  EXPECT_EQ(ParseAuthority("example.org", 80), (HostPort{"example.org", 80}));
  for (const char* bad : {"example.org", ":80", "a:b", "a:70000", "[::1", "[zz]:1", "a/b:1", "u@h:1", "h:1:2"}) {
    EXPECT_FALSE(ParseAuthority(bad, -1).has_value()) << bad;
  }
  EXPECT_EQ(ParseOrigin("http://127.0.0.1"), (HostPort{"127.0.0.1", 80}));
  // An origin is scheme, host and optional port only, so even a trailing slash makes it invalid.
  for (const char* bad : {"null", "https://127.0.0.1", "http://127.0.0.1/", "http://", "file://x"}) {
    EXPECT_FALSE(ParseOrigin(bad).has_value()) << bad;
  }
  for (const char* lo : {"localhost", "127.0.0.1", "127.3.2.1", "::1"}) {
    EXPECT_TRUE(IsLoopbackHost(lo)) << lo;
  }
  // The wildcard addresses are not loopback, and short or dotted spellings such as "127.1" and
  // "localhost." are refused, not normalised.
  for (const char* not_lo : {"127.0.0.1.evil.example", "0.0.0.0", "::", "192.168.1.2", "127.1", "localhost."}) {
    EXPECT_FALSE(IsLoopbackHost(not_lo)) << not_lo;
  }
  // inet_pton reads up to a NUL; a text holding one is no address.
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length of the literal; made from a plain char pointer, the view
  // would end at the NUL and the test would miss the rest. In "\0x" the escape stops before the x,
  // which is not an octal digit.
  for (std::string_view nul : {"[::1\0x]:80"sv, "[::\0]:80"sv}) {
    EXPECT_FALSE(ParseAuthority(nul, -1).has_value());
  }
  EXPECT_FALSE(IsIPLiteral("::1\0evil"sv));
  EXPECT_FALSE(IsLoopbackHost("127.0.0.1\0.evil"sv));
  EXPECT_FALSE(IsWildcardHost("0.0.0.0\0x"sv));
  EXPECT_EQ(DecodeBase64("dXNlcjpwdw=="), "user:pw");
  // With one padding sign missing the text has 11 characters, which is not a multiple of four, and
  // it is refused rather than repaired.
  EXPECT_FALSE(DecodeBase64("dXNlcjpwdw=").has_value());
}

}  // namespace
}  // namespace loomcrest::webui
