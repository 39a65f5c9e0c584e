/*
 * Serves the status page, its JSON and its actions over HTTP from a background thread.
 * Server::Start checks the address and password rule, builds the Policy, constructs the Server
 * with its routes, binds, and returns once the accept loop runs. Requests meet the host and
 * password checks before routing, and an action also has to pass CheckAction and carry a JSON
 * body. Handlers reach control_, options_ and policy_ through the Server, so Stop, which the
 * destructor calls, joins the thread before those members go away.
 */
#include "internal/webui/server.h"

#include <openssl/rand.h>

#include <future>
#include <memory>
#include <mutex>

#include <httplib.h>

#include <fmt/format.h>

#include "internal/core/format.h"
#include "internal/core/json.h"
#include "internal/core/version.h"
#include "internal/texts/words.h"
#include "internal/view/lines.h"
#include "internal/webui/assets.h"

namespace loomcrest::webui {
namespace {

using core::json::OJson;

// A connection test holds its thread until it ends, so status requests need others to run on.
constexpr size_t kThreads = 4;

// A promise kept by whichever of several callers comes first.
struct onceSignal {
  std::once_flag once;
  std::promise<void> promise;
  void Set() {
    // A second set_value on a promise throws, and both the thread pool factory and the end of the
    // accept loop call Set.
    std::call_once(once, [this] { promise.set_value(); });
  }
};
constexpr size_t kMaxBody = 64 * 1024;
// Matched as a regular expression. Keep the names in step with the action() calls in
// InstallRoutes, or a new action lacks its 405 answer for other methods.
constexpr std::string_view kActionPaths = R"(/api/(start|stop|test|repair))";

std::string NewPageToken() {
  unsigned char b[16];
  // The empty string stands for failure; Start turns it into an error.
  if (RAND_bytes(b, sizeof b) != 1) {
    return "";
  }
  std::string out;
  for (unsigned char c : b) {
    // Two digits per byte, so 0x0a gives "0a" and the token is 32 characters long.
    out += fmt::format("{:02x}", c);
  }
  return out;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains the placeholder is
  // not expanded again. from must not be empty, or the loop would not end.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

void SendJSON(httplib::Response& res, int status, const OJson& body) {
  res.status = status;
  res.set_content(core::json::Encode(body), "application/json");
}

void Refuse(httplib::Response& res, const Refusal& r) {
  if (r.status == 401) {
    // This header is what makes a browser ask for the password.
    res.set_header("WWW-Authenticate", R"(Basic realm="loomcrest", charset="UTF-8")");
  }
  SendJSON(res, r.status, OJson{{"result", "error"}, {"error", r.error}});
}

struct Answer {
  int status = 200;
  OJson body;
};

Answer Done(const core::Error& err, std::string_view message) {
  // On failure the success message is dropped and the error text fills both fields.
  if (err) {
    return {500, OJson{{"result", "error"}, {"message", err.Message()}, {"error", err.Message()}}};
  }
  return {200, OJson{{"result", "ok"}, {"message", message}}};
}

Answer TestAnswer(const app::TestResult& r) {
  OJson body{{"result", r.authorized ? "ok" : "error"}, {"reachable", r.reachable}, {"authorized", r.authorized}};
  if (r.authorized) {
    body["message"] = texts::kTestPassed;
    return {200, body};
  }
  // A failed test may come without an error, so the text falls back to a fixed one.
  std::string error = r.err ? r.err.Message() : "unknown error";
  // The two failures differ in wording only: reached but not authorized, or not reached. Both are
  // sent as 502.
  body["message"] = r.reachable ? fmt::format(texts::kTestUnauthorized, error) : fmt::format(texts::kTestFailed, error);
  body["error"] = error;
  return {502, body};
}

OJson ToJSON(const view::DownloadLines& d) {
  return OJson{{"file", d.file},
               {"percent", d.percent},
               {"amount", d.amount},
               {"rate", d.rate},
               {"progress", d.progress ? OJson(*d.progress) : OJson(nullptr)}};
}

OJson ToJSON(const view::RecentLine& r) {
  return OJson{{"state", r.state}, {"file", r.file},     {"amount", r.amount},
               {"ended", r.ended}, {"reason", r.reason}, {"text", r.text}};
}

OJson ToJSON(const view::PageLines& p) {
  // Made as an array up front, so that a page without downloads sends an empty list.
  OJson downloads = OJson::array();
  for (const view::DownloadLines& d : p.downloads) {
    downloads.push_back(ToJSON(d));
  }
  OJson recent = OJson::array();
  for (const view::RecentLine& r : p.recent) {
    recent.push_back(ToJSON(r));
  }
  return OJson{{"title", p.title},
               {"status", p.status},
               {"start_label", p.start_label},
               {"pairing_code", p.pairing_code},
               {"pairing_expiry", p.pairing_expiry},
               {"pairing_link", p.pairing_link},
               {"file", p.file},
               {"percent", p.percent},
               {"rate", p.rate},
               {"progress", p.progress ? OJson(*p.progress) : OJson(nullptr)},
               {"downloads", std::move(downloads)},
               {"recent", std::move(recent)},
               {"proxy", p.proxy}};
}

}  // namespace

std::string StatusBody(const observe::Snapshot& s, core::TimePoint now) {
  OJson body = observe::ToJSON(s);
  // The display lines are added under "view", beside the fields of the snapshot, and both are made
  // from the same s.
  body["view"] = ToJSON(view::pageLines(s, now));
  return core::json::Encode(body);
}

std::string RenderPage(std::string_view token) {
  // Needs a name of its own: fills holds string_views, and a temporary would be gone before the
  // loop reads it.
  const std::string repair_question = fmt::format("{}\n\n{}", texts::kRePairTitle, texts::kRePairMessage);
  const std::pair<std::string_view, std::string_view> fills[] = {
      {"{{TOKEN}}", token},
      {"{{REPAIR_QUESTION}}", repair_question},
      {"{{UNREACHABLE}}", texts::kProgramUnreachable},
      {"{{TITLE}}", texts::kDefaultTitle},
      {"{{START}}", texts::kStartLabel},
      {"{{PAUSE}}", texts::kPauseLabel},
      {"{{TEST}}", texts::kTestLabel},
      {"{{REPAIR}}", texts::kRePairLabel},
      {"{{OFFLINE}}", texts::kPageOffline},
      {"{{PAIRING_TITLE}}", texts::kPairingCardTitle},
      {"{{PAIRING_HINT}}", texts::kPairingCardHint},
      {"{{DASH}}", texts::kEmDash},
      {"{{OPEN_PAIRING_PAGE}}", texts::kOpenPairingPageLabel},
      {"{{IDLE}}", texts::kIdleMessage},
      {"{{SHOW_LOG}}", texts::kShowLogLabel},
      {"{{RECENT_TITLE}}", texts::kRecentTitle},
      {"{{PROXY_ROW}}", texts::kProxyRow},
      {"{{CONNECTING}}", texts::kConnecting},
  };
  std::string page(assets::index_html);
  for (const auto& [placeholder, text] : fills) {
    // Replacements run over the whole page in list order, so text put in earlier is searched again
    // for later placeholders. Escaping happens here for the token and texts alike.
    ReplaceAll(page, placeholder, core::HtmlEscape(text));
  }
  return page;
}

core::Result<std::unique_ptr<Server>> Server::Start(app::ServiceControlPtr control, ServerOptions options) {
  std::string addr = core::TrimSpace(options.listen_addr);
  if (addr.starts_with(':')) {
    addr = "0.0.0.0" + addr;  // ":port" listens on every interface
  }
  auto listen = ParseAuthority(addr, -1);
  if (!listen) {
    return core::Fail(core::Errorf("status page: bad listen address {}", core::Quote(options.listen_addr)));
  }
  // IsLoopbackHost does not resolve names, so a DNS name other than localhost needs a password
  // even if it points to 127.0.0.1.
  if (!IsLoopbackHost(listen->host) && options.password.empty()) {
    return core::Fail(
        core::Errorf("status page: listen address {} is outside loopback; set a page password (-webui-password or "
                     "LOOMCREST_WEBUI_PASSWORD)",
                     core::Quote(options.listen_addr)));
  }
  Policy policy{*listen, options.token.empty() ? NewPageToken() : options.token, options.password};
  // An empty token must not get through: a request without the token header would then compare
  // equal to it in CheckAction.
  if (policy.token.empty()) {
    return core::Fail("status page: no random source for the page token");
  }
  std::unique_ptr<Server> s(new Server(std::move(control), std::move(options), std::move(policy)));
  // Port 0 asks the system for a free port. Both ways of binding end in the bound port or -1, so
  // one test covers them. On failure s is destroyed, and Stop finds no thread to join.
  int port =
      s->policy_.listen.port == 0
          ? s->srv_->bind_to_any_port(s->policy_.listen.host)
          : (s->srv_->bind_to_port(s->policy_.listen.host, s->policy_.listen.port) ? s->policy_.listen.port : -1);
  if (port <= 0) {
    return core::Fail(core::Errorf("status page: cannot listen on {}", core::Quote(s->options_.listen_addr)));
  }
  // Has to happen before the thread starts: CheckHost compares the Host port with this value, and
  // handler threads read policy_ without a lock.
  s->policy_.listen.port = port;
  // stop() does nothing until the accept loop runs, so Start returns only
  // then: the loop asks for its thread pool once it runs.
  auto running = std::make_shared<onceSignal>();
  // The server keeps this function after Start has returned, so the signal is shared and not a
  // local. httplib takes ownership of the pool.
  s->srv_->new_task_queue = [running] {
    running->Set();
    return new httplib::ThreadPool(kThreads);
  };
  std::future<void> started = running->promise.get_future();
  s->thread_ = std::jthread([srv = s->srv_.get(), running] {
    // Blocks until stop() is called. The raw srv pointer holds because Stop joins this thread
    // before srv_ is destroyed.
    srv->listen_after_bind();
    running->Set();  // a loop that ended at once must not leave Start waiting
  });
  started.wait();
  return s;
}

// Runs before the bind, so policy_.listen.port may still be 0 here; handlers read it at request
// time. The page is rendered once, which ties it to the token given now.
Server::Server(app::ServiceControlPtr control, ServerOptions options, Policy policy)
    : control_(std::move(control)),
      options_(std::move(options)),
      policy_(std::move(policy)),
      page_(RenderPage(policy_.token)),
      srv_(std::make_unique<httplib::Server>()) {
  std::tie(ctx_, cancel_) = core::WithCancel(core::Background());
  InstallRoutes();
}

// The page, its files, the status JSON and the metrics.
void Server::InstallReads() {
  auto asset = [this](const std::string& path, std::string_view body, const char* type) {
    // body is a view and is not copied: it points into page_ or the compiled-in assets, so page_
    // must not change while the server runs.
    srv_->Get(path, [body, type](const httplib::Request&, httplib::Response& res) {
      res.set_content(body.data(), body.size(), type);
    });
  };
  asset("/", page_, "text/html; charset=utf-8");
  asset("/app.js", assets::app_js, "text/javascript; charset=utf-8");
  asset("/style.css", assets::style_css, "text/css; charset=utf-8");
  srv_->Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(StatusBody(control_->Snapshot(), core::RealClock()->Now()), "application/json");
  });
  // Without metrics the route is not installed at all.
  if (options_.metrics) {
    srv_->Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
      const std::string text = options_.metrics->Render(control_->Snapshot().Paired, core::kVersion);
      res.set_content(text, std::string(observe::kMetricsContentType));
    });
  }
}

void Server::InstallRoutes() {
  srv_->set_payload_max_length(kMaxBody);
  // Headers and body go out in separate writes; without this, Nagle and the
  // browser's delayed ACK hold every answer back some 40 ms.
  srv_->set_tcp_nodelay(true);
  // "default-src 'self'" keeps inline scripts and styles from running, so page code belongs in
  // app.js and style.css. "no-store" keeps the page with its token out of caches.
  srv_->set_default_headers({{"X-Frame-Options", "DENY"},
                             {"Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'; base-uri 'none'"},
                             {"X-Content-Type-Options", "nosniff"},
                             {"Cache-Control", "no-store"}});
  // Host comes first, so a request under a foreign name gets 403 and no password prompt. A missing
  // header reads as empty text, which CheckHost refuses.
  srv_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    auto refusal = CheckHost(policy_, req.get_header_value("Host"));
    if (!refusal) {
      refusal = CheckPassword(policy_, req.get_header_value("Authorization"));
    }
    if (!refusal) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    Refuse(res, *refusal);
    return httplib::Server::HandlerResponse::Handled;
  });

  InstallReads();

  auto action = [this](std::string_view name, std::function<Answer()> fn) {
    srv_->Post(fmt::format("/api/{}", name),
               [this, fn = std::move(fn)](const httplib::Request& req, httplib::Response& res) {
                 // Named strings, because ActionHeaders holds views that would dangle if they
                 // pointed to temporaries.
                 const std::string host = req.get_header_value("Host");
                 const std::string origin = req.get_header_value("Origin");
                 const std::string fetch_site = req.get_header_value("Sec-Fetch-Site");
                 const std::string content_type = req.get_header_value("Content-Type");
                 const std::string token = req.get_header_value(std::string(kTokenHeader));
                 ActionHeaders h{host, std::nullopt, fetch_site, content_type, token};
                 // Tells a missing Origin from an empty one: the empty one is refused, the missing
                 // one falls back to Sec-Fetch-Site.
                 if (req.has_header("Origin")) {
                   h.origin = origin;
                 }
                 if (auto refusal = CheckAction(policy_, h)) {
                   Refuse(res, *refusal);
                   return;
                 }
                 // The body has to parse, but its content is not used; the path alone picks the
                 // action.
                 if (core::json::Decode(req.body).has_value() == false) {
                   Refuse(res, Refusal{400, "request body is not JSON"});
                   return;
                 }
                 Answer a = fn();
                 SendJSON(res, a.status, a.body);
               });
  };
  action("start", [this] { return Done(control_->Start(), texts::kClientStarted); });
  action("stop", [this] { return Done(control_->Stop(), texts::kClientPaused); });
  action("repair", [this] { return Done(control_->StartRePair(), texts::kRePairStarted); });
  action("test", [this] {
    // Derived from ctx_, so the test ends at its timeout or when Stop cancels, whichever is first.
    auto [ctx, cancel] = core::WithTimeout(ctx_, core::RealClock(), options_.test_timeout);
    Answer a = TestAnswer(control_->TestConnection(ctx));
    cancel();
    return a;
  });

  // Actions change state: any other method is refused.
  auto not_allowed = [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Allow", "POST");
    SendJSON(res, 405, OJson{{"result", "error"}, {"error", "method not allowed"}});
  };
  std::string pattern(kActionPaths);
  srv_->Get(pattern, not_allowed);
  srv_->Put(pattern, not_allowed);
  srv_->Patch(pattern, not_allowed);
  srv_->Delete(pattern, not_allowed);
  // Refusing OPTIONS also means that a CORS preflight for an action gets no approval.
  srv_->Options(pattern, not_allowed);
}

Server::~Server() { Stop(); }

void Server::Stop() {
  // Must come before the join, or a handler still waiting on a test could hold Stop up until
  // test_timeout.
  cancel_();  // ends a running connection test
  srv_->stop();
  // False if Start failed before the thread was made, or when the destructor runs after an
  // explicit Stop.
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::string Server::URL() const {
  const std::string& h = policy_.listen.host;
  return fmt::format("http://{}/", core::JoinHostPort(IsWildcardHost(h) ? "127.0.0.1" : h, policy_.listen.port));
}

}  // namespace loomcrest::webui
