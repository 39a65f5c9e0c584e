// The status page's handlers over HTTP, with a fake ServiceControl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>

#include "internal/api/client.h"
#include "internal/core/json.h"
#include "internal/webui/assets.h"
#include "internal/webui/server.h"
#include "tests/webui/fake_control.h"

namespace loomcrest::webui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the page's handlers on a real loopback server and checks what a browser would get: status
// JSON, action results, page and assets. The fixture starts one server per test, reads through its
// client directly and sends actions through Post, which adds the headers the security rules ask
// for. Tests steer the answers by setting fields of the shared fake control and read its call list
// afterwards. The tests outside the fixture cover rendering, starting and stopping; they start
// servers of their own where they need one, as address, password or control differ.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.listen_addr = "127.0.0.1:0";
    auto s = Server::Start(control_, o);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
    // The client can only be made after the start, since the port is not known before.
    http_ = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
  }

  // The token is taken from the running server and the origin is built from its port, so the
  // request passes as one from the page itself. The default body is an empty object because a body
  // that is not JSON is refused.
  httplib::Result Post(const std::string& path, const std::string& body = "{}") {
    httplib::Headers h = {{"Origin", fmt::format("http://127.0.0.1:{}", server_->Port())},
                          {std::string(kTokenHeader), server_->Token()}};
    return http_->Post(path.c_str(), h, body, "application/json");
  }

  std::shared_ptr<testing::FakeControl> control_ = std::make_shared<testing::FakeControl>();
  std::unique_ptr<Server> server_;
  std::unique_ptr<httplib::Client> http_;
};

// The Snapshot JSON byte for byte, then the rendered lines under "view".
TEST_F(ServerTest, StatusIsTheSnapshotJSONAndTheViewLines) {
  observe::Snapshot s;
  s.Running = true;
  s.Connected = true;
  s.ServerURL = "https://svc.example";
  s.ClientName = "Büro <1>";
  s.ClientID = "cid";
  s.LastPoll = "2024-05-01T12:00:00+02:00";
  s.Paired = true;
  s.Logs = std::vector<std::string>{"2024/05/01 12:00:00 a", "b"};
  // These values lead to the texts checked below: 250 of 1000 bytes is 25%, 1536.5 divided by 1024
  // rounds to 1.5 KB/s, and 75 seconds is 1 min 15 s.
  s.ActiveDownload = observe::DownloadSnapshot{"film.mkv", 250, 1000, 1536.5, 75};
  control_->snapshot = s;
  auto res = http_->Get("/api/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  // Drops the closing brace of the encoded snapshot and continues with the view, so {"a":1} would
  // become {"a":1,"view":{. The result is the exact prefix the answer must have.
  auto snapshotThenView = [](const observe::Snapshot& snap) {
    std::string json = observe::EncodeSnapshot(snap);
    return json.substr(0, json.size() - 1) + ",\"view\":{";
  };
  // The raw text is compared because decoding would hide changes in key order, escaping or number
  // format.
  EXPECT_TRUE(res->body.starts_with(snapshotThenView(s))) << res->body;
  auto body = core::json::Decode(res->body);
  ASSERT_TRUE(body.has_value());
  const auto& view = (*body)["view"];
  EXPECT_EQ(view["title"], "Büro <1>");
  EXPECT_EQ(view["status"], "Download · film.mkv · 25% · 1.5 KB/s · ETA 1 min 15 s");
  EXPECT_EQ(view["file"], "film.mkv");
  EXPECT_EQ(view["percent"], "25%");
  EXPECT_EQ(view["rate"], "1.5 KB/s · noch 1 min 15 s");
  EXPECT_EQ(view["progress"], 250);
  EXPECT_EQ(view["start_label"], "Start");

  // The same server now answers from an empty snapshot, so nothing of the former download may
  // linger in the JSON or the view.
  control_->snapshot = observe::Snapshot{};
  res = http_->Get("/api/status");
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->body.starts_with(snapshotThenView(observe::Snapshot{}))) << res->body;
  // Absent values take three forms here: logs is null, the single download has no key at all, and
  // the list of downloads is an empty array.
  EXPECT_THAT(res->body, HasSubstr("\"logs\":null"));
  EXPECT_THAT(res->body, Not(HasSubstr("\"active_download\"")));
  EXPECT_THAT(res->body, HasSubstr("\"active_downloads\":[]"));
  body = core::json::Decode(res->body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["view"]["status"], "Nicht gekoppelt");
  EXPECT_EQ((*body)["view"]["pairing_code"], "—");
  EXPECT_EQ((*body)["view"]["pairing_link"], "https://loomcrest.example/clients/new");
  // Progress is null rather than 0, which keeps "no download" apart from a download that has just
  // begun.
  EXPECT_TRUE((*body)["view"]["progress"].is_null());
}

// One action: the path to post to, the name FakeControl records for it, and the status, result and
// German message expected back.
struct ActionCase {
  std::string path;
  std::string call;
  int status;
  std::string result;
  std::string message;
};

TEST_F(ServerTest, ActionsCallTheServiceAndAnswerWithAResult) {
  const std::vector<ActionCase> cases = {
      {"/api/start", "start", 200, "ok", "Client wurde gestartet."},
      {"/api/stop", "stop", 200, "ok", "Client wurde pausiert."},
      {"/api/repair", "repair", 200, "ok", "Neues Pairing wurde gestartet."},
      {"/api/test", "test", 200, "ok", "Verbindung in Ordnung: Server erreichbar, Client autorisiert."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    size_t before = control_->Calls().size();
    auto res = Post(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    auto body = core::json::Decode(res->body);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ((*body)["result"], c.result);
    EXPECT_EQ((*body)["message"], c.message);
    // Exactly one new call is required. The ASSERT also makes sure that the list is not empty when
    // back() is read.
    ASSERT_EQ(control_->Calls().size(), before + 1);
    EXPECT_EQ(control_->Calls().back(), c.call);
  }
}

TEST_F(ServerTest, FailuresCarryTheErrorText) {
  control_->repair_err = core::NewError("open /cfg/client.json: permission denied");
  auto res = Post("/api/repair");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  auto body = core::json::Decode(res->body);
  EXPECT_EQ((*body)["result"], "error");
  // The text of the service's error must arrive unchanged, not replaced by a general message.
  EXPECT_EQ((*body)["error"], "open /cfg/client.json: permission denied");

  struct TestCase {
    app::TestResult result;
    std::string message;
  };
  std::vector<TestCase> tests(2);
  // A server that answers but rejects the client is told apart from one that cannot be reached:
  // both give 502, but reachable and the message differ.
  tests[0].result = {true, false, api::NewRevokedError(403)};
  tests[0].message = "Server erreichbar, Client nicht autorisiert: ";
  tests[1].result = {false, false, core::NewError("connect: connection refused")};
  tests[1].message = "Verbindungstest fehlgeschlagen: connect: connection refused";
  for (const auto& t : tests) {
    control_->test = t.result;
    res = Post("/api/test");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 502);
    body = core::json::Decode(res->body);
    EXPECT_EQ((*body)["result"], "error");
    EXPECT_EQ((*body)["reachable"], t.result.reachable);
    EXPECT_EQ((*body)["authorized"], false);
    EXPECT_EQ((*body)["error"], t.result.err.Message());
    // Only the start is compared, as the first message goes on after the colon with text that is
    // not spelled out here.
    EXPECT_THAT((*body)["message"].get<std::string>(), ::testing::StartsWith(t.message));
  }
}

TEST_F(ServerTest, PageIsGermanSelfContainedAndCarriesTheToken) {
  auto page = http_->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(page->body, HasSubstr("<html lang=\"de\">"));
  // The page hands its token to its own script in a content attribute, and the script must send it
  // back with each action.
  EXPECT_THAT(page->body, HasSubstr(fmt::format("content=\"{}\"", server_->Token())));
  for (const char* text : {"Start", "Pause", "Verbindung testen", "Neu koppeln", "Pairing-Seite öffnen",
                           "Diesen Code auf der Pairing-Seite eingeben:", "Log anzeigen"}) {
    EXPECT_THAT(page->body, HasSubstr(text));
  }
  auto js = http_->Get("/app.js");
  auto css = http_->Get("/style.css");
  ASSERT_TRUE(js && css);
  // The served files must be the embedded ones, byte for byte.
  EXPECT_EQ(js->body, assets::app_js);
  EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(css->body, assets::style_css);
  EXPECT_THAT(js->body, HasSubstr("POLL_MS = 2000"));
  // Nothing is loaded from elsewhere: only the page's own two files.
  for (const std::string* body : {&page->body, &js->body, &css->body}) {
    EXPECT_THAT(*body, Not(HasSubstr("src=\"http")));
    EXPECT_THAT(*body, Not(HasSubstr("href=\"http")));
    EXPECT_THAT(*body, Not(HasSubstr("@import")));
    EXPECT_THAT(*body, Not(HasSubstr("url(")));
    EXPECT_THAT(*body, Not(HasSubstr("//cdn")));
  }
  EXPECT_THAT(page->body, HasSubstr("<script src=\"/app.js\" defer></script>"));
  // The page's policy of default-src 'self' blocks inline scripts and styles in the browser, so
  // any put into the page would silently have no effect.
  EXPECT_THAT(page->body, Not(HasSubstr("<script>")));
  EXPECT_THAT(page->body, Not(HasSubstr("style=")));
}

TEST(RenderPageTest, FillsInEscapedTokenAndTexts) {
  // Unescaped, this token would close the attribute and the tag and open a script element.
  std::string page = RenderPage(R"(t"><script>)");
  EXPECT_THAT(page, HasSubstr("content=\"t&quot;&gt;&lt;script&gt;\""));
  // Leftover double braces would mean a placeholder that was not filled in.
  EXPECT_THAT(page, Not(HasSubstr("{{")));
  EXPECT_THAT(page, HasSubstr("<title>loomcrest-client</title>"));
  EXPECT_THAT(page, HasSubstr("<button id=\"test\" type=\"button\" disabled>Verbindung testen</button>"));
  EXPECT_THAT(page, HasSubstr("<p id=\"pair-code\" class=\"code\">—</p>"));
  EXPECT_THAT(page, HasSubstr("<p class=\"idle\">Nichts zu tun - warte auf Aufträge.</p>"));
  EXPECT_THAT(page, HasSubstr("<footer id=\"status\">Verbindung wird aufgebaut</footer>"));
  // The line breaks of the confirmation text must survive inside the attribute.
  EXPECT_THAT(page, HasSubstr("content=\"Client neu koppeln?\n\nDer Client wird vom aktuellen Konto getrennt"));
}

TEST(ServerStartTest, ListenAddressOutsideLoopbackNeedsAPassword) {
  auto control = std::make_shared<testing::FakeControl>();
  // An empty host, as in ":0", means every interface, so it needs a password just like the two
  // written-out wildcards.
  for (const char* addr : {"0.0.0.0:0", ":0", "[::]:0"}) {
    SCOPED_TRACE(addr);
    ServerOptions o;
    o.listen_addr = addr;
    auto refused = Server::Start(control, o);
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().Message(), HasSubstr("outside loopback; set a page password"));
  }
  ServerOptions bad;
  // Loopback alone is not enough: an address without a port is refused too.
  bad.listen_addr = "127.0.0.1";
  ASSERT_FALSE(Server::Start(control, bad).has_value());

  ServerOptions o;
  o.listen_addr = "0.0.0.0:0";
  o.password = "pw";
  auto s = Server::Start(control, o);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  // A wildcard is an address to listen on, not one to open, so the URL names loopback with the
  // port actually bound.
  EXPECT_EQ((*s)->URL(), fmt::format("http://127.0.0.1:{}/", (*s)->Port()));
  EXPECT_EQ((*s)->Token().size(), 32U);
}

// Start returns once the accept loop runs, so a Stop right after it always
// ends the loop and the server answers as soon as Start returns.
TEST(ServerStartTest, StartReturnsWithTheLoopRunning) {
  auto control = std::make_shared<testing::FakeControl>();
  ServerOptions o;
  o.listen_addr = "127.0.0.1:0";
  // A gap between Start returning and the loop running would show only now and then, hence the
  // repeated rounds.
  for (int i = 0; i < 20; ++i) {
    auto s = Server::Start(control, o);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    // Only the first round sends a request; in the others Stop follows Start at once, which is the
    // tightest case.
    if (i == 0) {
      httplib::Client http("127.0.0.1", (*s)->Port());
      auto res = http.Get("/style.css");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
    }
    auto begin = std::chrono::steady_clock::now();
    (*s)->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  }
}

// A control whose connection test waits for its context, as a request to a
// silent service would.
class BlockingControl final : public testing::FakeControl {
 public:
  // Signals that the handler has arrived, then blocks until the context ends, and reports the
  // context's error as the result. Unlike the base class it records no call.
  app::TestResult TestConnection(const core::ContextPtr& ctx) override {
    entered_cancel();
    ctx->Wait();
    return {false, false, ctx->Err()};
  }
  // A cancellable context serves as a one-time event: cancelling it wakes whoever waits on
  // entered. The pair must stay declared first, because members are initialised in order and the
  // next two are copied from it.
  std::pair<core::ContextPtr, std::function<void()>> entered_pair = core::WithCancel(core::Background());
  core::ContextPtr entered = entered_pair.first;
  std::function<void()> entered_cancel = entered_pair.second;
};

TEST(ServerStopTest, StopEndsARunningConnectionTestPromptly) {
  auto control = std::make_shared<BlockingControl>();
  ServerOptions o;
  o.listen_addr = "127.0.0.1:0";
  auto s = Server::Start(control, o);
  ASSERT_TRUE(s.has_value());
  Server& server = **s;
  // The request blocks inside the handler, so it needs its own thread. The jthread is declared
  // after the server and joins when destroyed, so the server outlives the reference the thread
  // uses.
  std::jthread request([&] {
    httplib::Client http("127.0.0.1", server.Port());
    // Sec-Fetch-Site with same-origin stands in for the Origin header, which this request leaves
    // out.
    httplib::Headers h = {{"Sec-Fetch-Site", "same-origin"}, {std::string(kTokenHeader), server.Token()}};
    (void)http.Post("/api/test", h, "{}", "application/json");
  });
  // Stopping before the handler is inside the connection test would prove nothing. The ten seconds
  // are only an upper limit; the wait ends as soon as the handler signals.
  ASSERT_TRUE(control->entered->WaitFor(std::chrono::seconds(10)));
  auto begin = std::chrono::steady_clock::now();
  server.Stop();
  // The blocked test ends only when its context does, so a quick return shows that Stop cancels
  // that context instead of waiting for the service.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace loomcrest::webui
