/*
 * Puts the planner and the demo files behind an HTTP server with a client API, HTML pages and an
 * admin API. A request first passes the Host check, then its route decodes the input, calls
 * planner_ or files_, and sends the result as JSON, a page or a redirect. The exchange is then
 * copied into log_, guarded by log_mu_, and the planner is notified so that waiters wake. Start
 * has to run before jobs are added, because their base URL contains the port it binds.
 */
#include "tools/demo_service/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

#include <fmt/format.h>

#include "internal/core/format.h"
#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/core/timefmt.h"
#include "internal/webui/security.h"
#include "tools/demo_service/job_input.h"
#include "tools/demo_service/pages.h"
#include "tools/demo_service/task_pool.h"

namespace loomcrest::demo {

using nlohmann::json;

namespace {

constexpr std::string_view kApi = "/api/client/v1";

void SendJson(httplib::Response& res, const Reply& r) {
  res.status = r.status;
  res.set_content(core::json::Encode(r.body) + "\n", "application/json");
}

void SendHtml(httplib::Response& res, int status, const std::string& html) {
  res.status = status;
  res.set_content(html, "text/html; charset=utf-8");
}

// A body that is not JSON decodes to a discarded value, which handlers refuse.
json ParseBody(const httplib::Request& req) { return json::parse(req.body, nullptr, false); }

// Form posts and admin calls from another origin (a page the user happens to
// visit) are refused; the browser names the origin of such requests.
bool ForeignOrigin(const httplib::Request& req) {
  // Requests without an Origin header pass, which lets command-line tools and the demo client call
  // these endpoints.
  if (!req.has_header("Origin")) {
    return false;
  }
  std::string origin = req.get_header_value("Origin");
  return origin != "http://" + req.get_header_value("Host");
}

// The client id named in an Authorization header; the token is never kept.
std::string ClientIDOf(const httplib::Request& req) {
  // For "Client abc:xyz" the result is "abc". The id is what the request claims, not what was
  // authenticated, so refused requests show up under it as well.
  std::string auth = req.get_header_value("Authorization");
  constexpr std::string_view kScheme = "Client ";
  if (!std::string_view(auth).starts_with(kScheme)) {
    return "";
  }
  std::string rest = auth.substr(kScheme.size());
  return rest.substr(0, rest.find(':'));
}

// An empty body becomes null and JSON is stored as a redacted structure. Other text is kept as a
// string: a body of 2500 bytes is cut to its first 2000 plus an ellipsis.
OJson BodyForLog(const std::string& body) {
  if (body.empty()) {
    return nullptr;
  }
  OJson v = OJson::parse(body, nullptr, false);
  if (v.is_discarded()) {
    return body.size() > 2000 ? body.substr(0, 2000) + "…" : body;
  }
  return Redact(v);
}

}  // namespace

// Rebuilds the value recursively, so a client_token at any depth, also inside arrays, is replaced
// whatever its type. The input is left untouched, which matters because the real response still
// has to carry the token.
OJson Redact(const OJson& v) {
  if (v.is_object()) {
    OJson out = OJson::object();
    for (const auto& [k, item] : v.items()) {
      out[k] = k == "client_token" ? OJson("[redacted]") : Redact(item);
    }
    return out;
  }
  if (v.is_array()) {
    OJson out = OJson::array();
    for (const auto& item : v) {
      out.push_back(Redact(item));
    }
    return out;
  }
  return v;
}

// Both parameters are moved into members, so the later initializers read clock_ and options_
// instead. Those two must therefore be declared before planner_ and files_ in the class.
DemoServer::DemoServer(std::shared_ptr<core::Clock> clock, PlannerOptions planner_options, ServerOptions options)
    : clock_(std::move(clock)),
      options_(std::move(options)),
      planner_(clock_, planner_options),
      files_(options_.files_dir) {
  // One context serves all file transfers; cancelling it in Stop interrupts their sleeps together.
  std::tie(ctx_, cancel_) = core::WithCancel(core::Background());
  // Accepted sockets inherit TCP_NODELAY: without it a reply written in two
  // parts waits for the client's delayed ACK (about 40 ms per kept-alive request).
  srv_.set_socket_options([](int sock) {
    // Setting this callback replaces httplib's default one, so address reuse has to be requested
    // here too. Without it, a restart on the same port could fail while old connections linger.
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
  // Routes are in place before Start binds the socket, so no request can meet a half-filled
  // routing table.
  InstallRoutes();
}

// A std::jthread joins in its destructor, but the accept loop does not watch its stop token. Stop
// ends the loop explicitly, before the members that the handlers use are destroyed.
DemoServer::~DemoServer() { Stop(); }

core::Error DemoServer::Start() {
  // Port 0 asks the system for a free port, and port_ keeps the one actually bound. Both branches
  // yield a value of zero or less on failure, so one test covers them.
  if (options_.port == 0) {
    port_ = srv_.bind_to_any_port(options_.host);
  } else {
    port_ = srv_.bind_to_port(options_.host, options_.port) ? options_.port : -1;
  }
  if (port_ <= 0) {
    return core::NewError(fmt::format("cannot listen on {}:{}", options_.host, options_.port));
  }
  thread_ = std::jthread([this] {
    srv_.listen_after_bind();
    MarkListening();  // also when the loop never ran, so Start cannot hang
  });
  // stop() is a no-op until the accept loop runs, so Start returns only then.
  listening_.wait(false);
  return {};
}

// May run twice, from the task queue factory and after the loop ends, which is harmless. The store
// must precede the notification, because a woken waiter checks the value again and would otherwise
// go back to sleep.
void DemoServer::MarkListening() {
  listening_.store(true);
  listening_.notify_all();
}

// Cancelling comes first, so that transfers sleeping between writes give up before the join waits
// for the server thread. A second call is harmless, as the thread is no longer joinable by then.
void DemoServer::Stop() {
  cancel_();  // ends throttled transfers
  srv_.stop();
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::string DemoServer::BaseURL() const {
  std::string host = options_.host == "0.0.0.0" ? "127.0.0.1" : options_.host;
  return fmt::format("http://{}:{}", host, port_);
}

// Files are loaded before jobs because preparing a job consults the file store. Both lists are
// optional. Loading stops at the first error, and the entries added before it stay in place.
core::Error DemoServer::LoadJobs(const json& doc) {
  if (!doc.is_object()) {
    return core::NewError("job file must hold a JSON object with \"files\" and \"jobs\"");
  }
  if (auto it = doc.find("files"); it != doc.end()) {
    if (!it->is_array()) {
      return core::NewError("\"files\" must be a list");
    }
    for (const auto& f : *it) {
      if (core::Error err = files_.Add(f)) {
        return err;
      }
    }
  }
  if (auto it = doc.find("jobs"); it != doc.end()) {
    if (!it->is_array()) {
      return core::NewError("\"jobs\" must be a list");
    }
    for (const auto& j : *it) {
      Reply r = AddJob(j);
      if (r.status >= 300) {
        return core::NewError(fmt::format("job rejected: {}", r.body.value("message", "")));
      }
    }
  }
  return {};
}

// The job file and the admin endpoint both come through here, so jobs from either source are
// prepared against the same base URL and file store.
Reply DemoServer::AddJob(const json& job) { return planner_.AddJob(PrepareJob(job, BaseURL(), files_)); }

// The bound is inclusive: a poller that has seen entry 5 asks for 6 next. The result is a copy, so
// the caller can encode it without holding log_mu_.
OJson DemoServer::Requests(uint64_t since) {
  std::lock_guard lock(log_mu_);
  OJson out = OJson::array();
  for (const auto& e : log_) {
    if (e["seq"].get<uint64_t>() >= since) {
      out.push_back(e);
    }
  }
  return out;
}

void DemoServer::Record(const OJson& entry) {
  {
    std::lock_guard lock(log_mu_);
    // The number is assigned under the same lock as the append below, so entries in log_ stand in
    // ascending seq order.
    OJson full{{"seq", next_seq_++}, {"at", core::FormatRFC3339Nano(core::Time::UTC(clock_->Now()))}};
    // Merging lets keys of the entry overwrite those already set, so callers must not pass "seq"
    // or "at" themselves.
    full.update(entry);
    if (options_.log_requests) {
      std::string extra;
      OJson body = full.value("request", OJson());
      // Only completion reports carry a result object; their status and error are added to the log
      // line, for example " FAILED timeout".
      if (body.is_object() && body.contains("result") && body["result"].is_object()) {
        extra = fmt::format(" {} {}", body["result"].value("status", ""), body["result"].value("error", ""));
      }
      core::Logf("{} {} -> {}{}", full.value("method", ""), full.value("path", ""), full.value("status", 0), extra);
    }
    log_.push_back(std::move(full));
  }
  // Called after log_mu_ is released, so the log lock is never held while the planner's lock is
  // taken. Anyone woken by it already finds the new entry through Requests.
  planner_.Notify();
}

void DemoServer::RecordExchange(const httplib::Request& req, const httplib::Response& res) {
  // Polling the records and demo file transfers are not recorded here.
  if (req.path == "/admin/api/requests" || req.path == "/admin/api/state" || req.path.starts_with("/files/")) {
    return;
  }
  OJson response = nullptr;
  // Only JSON responses are stored; for pages and redirects the entry holds null.
  if (res.get_header_value("Content-Type").starts_with("application/json")) {
    response = BodyForLog(res.body);
  }
  // The query is whatever follows the first question mark, so "/a?x=1" gives "x=1"; without a
  // question mark it is null.
  Record(
      OJson{{"method", req.method},
            {"path", req.path},
            {"query", req.target.find('?') == std::string::npos ? OJson(nullptr)
                                                                : OJson(req.target.substr(req.target.find('?') + 1))},
            {"client_id", ClientIDOf(req)},
            {"status", res.status},
            {"request", BodyForLog(req.body)},
            {"response", response}});
}

// Authentication comes before the body is parsed, so a caller without valid credentials gets 403
// even when its JSON is broken. The callback runs before this method returns, so it may capture
// the caller's locals by reference.
void DemoServer::Authed(const httplib::Request& req, httplib::Response& res,
                        const std::function<Reply(const std::string&, const json&)>& fn) {
  Reply refusal;
  auto id = planner_.Authenticate(req.get_header_value("Authorization"), &refusal);
  if (!id) {
    SendJson(res, refusal);
    return;
  }
  // A GET gets an empty object in place of its body. A POST with an empty body fails to parse and
  // is answered with 400, so a client with nothing to say still has to send {}.
  json body = req.method == "GET" ? json::object() : ParseBody(req);
  if (body.is_discarded()) {
    SendJson(res, ErrorReply(400, "invalid_json", "request body is not JSON"));
    return;
  }
  SendJson(res, fn(*id, body));
}

void DemoServer::ServeFile(const httplib::Request& req, httplib::Response& res) {
  std::string name = req.matches[1];
  auto f = files_.Find(name);
  std::string range_header = req.get_header_value("Range");
  if (!f) {
    SendJson(res, ErrorReply(404, "file_not_found", "no such demo file"));
  } else {
    // Ranges are answered here; httplib's own range handling is switched off
    // for this request (the Request object is ours to change).
    const_cast<httplib::Request&>(req).ranges.clear();
    // The provider below holds this shared pointer, which keeps the bytes alive until the transfer
    // ends even if the store drops the file.
    std::shared_ptr<const std::string> content = f->content;
    uint64_t size = content->size();
    res.set_header("Accept-Ranges", "bytes");
    // The tag comes from the content hash, so it changes with the content. The fixed Last-Modified
    // date below cannot show such a change.
    res.set_header("ETag", fmt::format("\"{}\"", f->sha256.substr(0, 16)));
    res.set_header("Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT");
    ByteRange r;
    // Without a usable range the whole file is sent with status 200.
    RangeKind kind = range_header.empty() ? RangeKind::kNone : ParseRange(range_header, size, &r);
    if (kind == RangeKind::kUnsatisfiable) {
      res.status = 416;
      // A 416 names the full size, so the client can correct its range.
      res.set_header("Content-Range", fmt::format("bytes */{}", size));
    } else {
      uint64_t begin = 0;
      uint64_t len = size;
      res.status = 200;
      if (kind == RangeKind::kRange) {
        res.status = 206;
        begin = r.first;
        // Both ends are inclusive: for bytes 100-199 of a 1000-byte file the length is 100 and the
        // header reads "bytes 100-199/1000".
        len = r.last - r.first + 1;
        res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", r.first, r.last, size));
      }
      // A HEAD request or an empty file has no bytes to stream, so the length is announced without
      // a content provider.
      if (len == 0 || req.method == "HEAD") {
        res.set_header("Content-Length", std::to_string(len));
      } else {
        // The provider runs after this method has returned, so it gets its own copies instead of
        // references to locals.
        auto clock = clock_;
        auto ctx = ctx_;
        res.set_content_provider(
            len, "application/octet-stream",
            [f, content, begin, clock, ctx](size_t offset, size_t length, httplib::DataSink& sink) {
              // Read anew for each chunk, so a changed rate takes effect in the middle of a
              // transfer. Zero or less means no throttling.
              int64_t rate = f->rate_bytes_per_sec.load();
              size_t n = std::min<size_t>(length, 64 * 1024);
              if (rate > 0) {
                // About ten writes per second keep the pace smooth.
                n = std::min<size_t>(n, static_cast<size_t>(std::max<int64_t>(rate / 10, 1024)));
              }
              // offset counts from the start of the selected range, so begin is added: for bytes
              // 100-199 the first write starts at byte 100.
              if (!sink.write(content->data() + begin + offset, n)) {
                return false;
              }
              if (rate > 0) {
                // The pause is the time the chunk should take at this rate: 5120 bytes at 51200
                // per second gives 100 ms. With chunks of at most 64 KiB, the product stays far
                // within 64 bits.
                auto wait = std::chrono::nanoseconds(static_cast<int64_t>(n) * 1'000'000'000 / rate);
                // Sleep reports an error once Stop cancels the context, and returning false then
                // aborts the transfer.
                if (clock->Sleep(ctx, wait)) {
                  return false;
                }
              }
              return true;
            });
      }
    }
  }
  // The body is streamed after this handler returns, so the entry marks the start of a transfer,
  // not its completion. Missing files and refused ranges are recorded too.
  Record(OJson{{"method", req.method},
               {"path", req.path},
               {"range", range_header.empty() ? OJson(nullptr) : OJson(range_header)},
               {"status", res.status}});
}

void DemoServer::InstallRoutes() {
  // httplib makes its task queue inside the accept loop, once it counts as
  // running: that is the moment Start waits for.
  srv_.new_task_queue = [this] {
    MarkListening();
    // httplib takes ownership of the returned queue and deletes it when the accept loop ends.
    return new GrowingTaskPool(kMaxRequestThreads);
  };
  // As many requests per connection as nginx allows by default (httplib: 5).
  srv_.set_keep_alive_max_count(1000);
  srv_.set_keep_alive_timeout(kKeepAliveIdleSeconds);
  srv_.set_logger([this](const httplib::Request& req, const httplib::Response& res) { RecordExchange(req, res); });
  // A page that rebinds its own name to this address passes the Origin checks
  // below; the Host header still names it, so only our own names pass.
  srv_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Built for each request because routes are installed before Start, when the port is not yet
    // known.
    webui::Policy own{{core::ToLowerASCII(options_.host), port_}, "", ""};
    // Running before routing makes this check cover all routes, including file downloads.
    // Returning Handled keeps a refused request from reaching its handler.
    if (auto refusal = webui::CheckHost(own, req.get_header_value("Host"))) {
      SendJson(res, ErrorReply(refusal->status, "host_not_allowed", refusal->error));
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  InstallClientRoutes();
  InstallPageRoutes();
  InstallAdminAPI();
}

void DemoServer::InstallClientRoutes() {
  // --- pairing ---
  srv_.Post(std::string(kApi) + "/register/start", [this](const httplib::Request& req, httplib::Response& res) {
    // The two pairing routes bypass Authed, since a client has no credentials until its pairing is
    // approved.
    json body = ParseBody(req);
    SendJson(res, body.is_discarded() ? ErrorReply(400, "invalid_json", "request body is not JSON")
                                      : planner_.RegisterStart(body));
  });
  srv_.Post(std::string(kApi) + "/register/poll", [this](const httplib::Request& req, httplib::Response& res) {
    json body = ParseBody(req);
    SendJson(res, body.is_discarded() ? ErrorReply(400, "invalid_json", "request body is not JSON")
                                      : planner_.RegisterPoll(body));
  });

  // --- authenticated client endpoints ---
  srv_.Get(std::string(kApi) + "/config", [this](const httplib::Request& req, httplib::Response& res) {
    Authed(req, res, [this](const std::string& id, const json&) { return planner_.GetConfig(id); });
  });
  srv_.Post(std::string(kApi) + "/jobs/lease", [this](const httplib::Request& req, httplib::Response& res) {
    Authed(req, res, [this](const std::string& id, const json& b) { return planner_.Lease(id, b); });
  });
  srv_.Post(std::string(kApi) + "/dedupe/claim", [this](const httplib::Request& req, httplib::Response& res) {
    Authed(req, res, [this](const std::string& id, const json& b) { return planner_.DedupeClaim(id, b); });
  });
  srv_.Post(
      std::string(kApi) + R"(/jobs/([^/]+)/heartbeat)", [this](const httplib::Request& req, httplib::Response& res) {
        std::string job = req.matches[1];
        // Capturing job by reference is fine here because Authed calls the function before it
        // returns.
        Authed(req, res, [this, &job](const std::string& id, const json& b) { return planner_.Heartbeat(id, job, b); });
      });
  srv_.Post(
      std::string(kApi) + R"(/jobs/([^/]+)/complete)", [this](const httplib::Request& req, httplib::Response& res) {
        std::string job = req.matches[1];
        Authed(req, res, [this, &job](const std::string& id, const json& b) { return planner_.Complete(id, job, b); });
      });
}

void DemoServer::InstallPageRoutes() {
  // --- demo files ---
  srv_.Get(R"(/files/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) { ServeFile(req, res); });

  // --- pairing page ---
  srv_.Get("/clients/new", [this](const httplib::Request& req, httplib::Response& res) {
    std::string code = core::TrimSpace(req.get_param_value("pairing_code"));
    // An empty code skips the lookup, so opening the page without a code shows no pairing.
    SendHtml(res, 200, PairingPage(code, code.empty() ? std::nullopt : planner_.FindPairing(code), ""));
  });
  srv_.Post("/clients/new", [this](const httplib::Request& req, httplib::Response& res) {
    if (ForeignOrigin(req)) {
      SendHtml(res, 403, PairingPage("", std::nullopt, "Refused: the form was sent from another site."));
      return;
    }
    std::string code = core::TrimSpace(req.get_param_value("pairing_code"));
    // Anything other than "approve" counts as a rejection, so a missing or misspelled decision
    // never lets a client in.
    bool approve = req.get_param_value("decision") == "approve";
    Reply r = planner_.DecidePairing(code, approve);
    std::string msg = r.status == 200 ? (approve ? "Approved. The client receives its credentials at its next poll."
                                                 : "Rejected. The client will request a new code.")
                                      : r.body.value("message", std::string("failed"));
    // The pairing is looked up again after the decision, so the page shows its new state and not
    // the one the form was based on.
    SendHtml(res, r.status, PairingPage(code, planner_.FindPairing(code), msg));
  });

  // --- admin ---
  srv_.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/admin", 303); });
  srv_.Get("/admin", [this](const httplib::Request&, httplib::Response& res) {
    SendHtml(res, 200, AdminPage(planner_.Snapshot(), files_.List(), BaseURL()));
  });
  srv_.Post("/admin/action", [this](const httplib::Request& req, httplib::Response& res) {
    if (ForeignOrigin(req)) {
      SendJson(res, ErrorReply(403, "foreign_origin", "request from another site refused"));
      return;
    }
    std::string action = req.get_param_value("action");
    // Stays in place when no branch below matches, so an unknown action is answered with 400.
    Reply r = ErrorReply(400, "unknown_action", "unknown action");
    if (action == "approve" || action == "reject") {
      r = planner_.DecidePairing(req.get_param_value("pairing_code"), action == "approve");
    } else if (action == "cancel") {
      r = planner_.CancelJob(req.get_param_value("job_id"));
    } else if (action == "requeue") {
      r = planner_.RequeueJob(req.get_param_value("job_id"));
    } else if (action == "revoke") {
      r = planner_.RevokeClient(req.get_param_value("client_id"));
    }
    if (r.status >= 300) {
      SendJson(res, r);
      return;
    }
    // The 303 makes the browser fetch the page with GET, so a reload does not send the action
    // again.
    res.set_redirect("/admin", 303);
  });
}

void DemoServer::InstallAdminAPI() {
  srv_.Get("/admin/api/state", [this](const httplib::Request&, httplib::Response& res) {
    OJson snap = planner_.Snapshot();
    // The planner knows neither the files nor the address, so both are added to its snapshot here.
    snap["files"] = files_.List();
    snap["base_url"] = BaseURL();
    SendJson(res, Reply{200, snap});
  });
  srv_.Get("/admin/api/requests", [this](const httplib::Request& req, httplib::Response& res) {
    uint64_t since = 0;
    if (req.has_param("since")) {
      // Text that is not a number parses as 0, which returns the whole log, the same as leaving
      // out the parameter.
      since = std::strtoull(req.get_param_value("since").c_str(), nullptr, 10);
    }
    SendJson(res, Reply{200, OJson{{"requests", Requests(since)}}});
  });
  // Wraps each admin POST in the same steps: origin check, JSON decoding, then the action. The
  // function is moved into the route handler, so it outlives this local helper.
  auto admin_post = [this](const std::string& pattern, std::function<Reply(const httplib::Request&, const json&)> fn) {
    srv_.Post(pattern, [fn = std::move(fn)](const httplib::Request& req, httplib::Response& res) {
      if (ForeignOrigin(req)) {
        SendJson(res, ErrorReply(403, "foreign_origin", "request from another site refused"));
        return;
      }
      // Unlike in Authed, an empty body counts as {}, so cancel, requeue and revoke can be posted
      // without one.
      json body = req.body.empty() ? json::object() : ParseBody(req);
      if (body.is_discarded()) {
        SendJson(res, ErrorReply(400, "invalid_json", "request body is not JSON"));
        return;
      }
      SendJson(res, fn(req, body));
    });
  };
  admin_post("/admin/api/jobs", [this](const httplib::Request&, const json& b) { return AddJob(b); });
  admin_post(R"(/admin/api/jobs/([^/]+)/cancel)",
             [this](const httplib::Request& req, const json&) { return planner_.CancelJob(req.matches[1]); });
  admin_post(R"(/admin/api/jobs/([^/]+)/requeue)",
             [this](const httplib::Request& req, const json&) { return planner_.RequeueJob(req.matches[1]); });
  admin_post(R"(/admin/api/clients/([^/]+)/revoke)",
             [this](const httplib::Request& req, const json&) { return planner_.RevokeClient(req.matches[1]); });
  // A body of null is valid JSON and is passed on, which removes the client's settings. An empty
  // body becomes {} and names no keys to change.
  admin_post(R"(/admin/api/clients/([^/]+)/settings)", [this](const httplib::Request& req, const json& b) {
    return planner_.SetClientSettings(req.matches[1], b);
  });
  admin_post("/admin/api/pairings/approve", [this](const httplib::Request&, const json& b) {
    return planner_.DecidePairing(b.value("pairing_code", ""), true);
  });
  admin_post("/admin/api/pairings/reject", [this](const httplib::Request&, const json& b) {
    return planner_.DecidePairing(b.value("pairing_code", ""), false);
  });
  admin_post("/admin/api/files", [this](const httplib::Request&, const json& b) {
    if (core::Error err = files_.Add(b)) {
      return ErrorReply(400, "invalid_file", err.Message());
    }
    return Reply{201, OJson{{"files", files_.List()}}};
  });
  admin_post(R"(/admin/api/files/([^/]+)/rate)", [this](const httplib::Request& req, const json& b) {
    // contains is false for anything but an object, so other JSON values are refused here too,
    // before the lookup by key. A fraction such as 1.5 or a quoted "10" is refused as well.
    if (!b.contains("rate_kib_per_sec") || !b["rate_kib_per_sec"].is_number_integer()) {
      return ErrorReply(400, "invalid_request", "rate_kib_per_sec must be an integer");
    }
    if (core::Error err = files_.SetRate(std::string(req.matches[1]), b["rate_kib_per_sec"].get<int64_t>())) {
      return ErrorReply(404, "file_not_found", err.Message());
    }
    return Reply{200, OJson{{"files", files_.List()}}};
  });
}

}  // namespace loomcrest::demo
