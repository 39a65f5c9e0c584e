// The local status page: serves the compiled-in page, the Snapshot JSON with
// the page's rendered lines on /api/status, the worker's metrics on /metrics
// and the actions POST /api/start, /api/stop, /api/test and /api/repair, on a
// thread of its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/app/control.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/observe/metrics.h"
#include "internal/observe/state.h"
#include "internal/webui/security.h"

namespace httplib {
class Server;
}

namespace loomcrest::webui {

struct ServerOptions {
  std::string listen_addr = "127.0.0.1:23324";  // port 0: any free port
  // Required for a listen address outside loopback. Secret.
  std::string password;
  // The page token; a random one when empty.
  std::string token;
  // Longest wait for the planning service in /api/test.
  core::Duration test_timeout = std::chrono::seconds(15);
  // Served on /metrics in the Prometheus text format; no /metrics when null.
  std::shared_ptr<const observe::Metrics> metrics;
};

class Server {
 public:
  // Checks the listen address, binds and starts serving.
  static core::Result<std::unique_ptr<Server>> Start(app::ServiceControlPtr control, ServerOptions options);
  // Stops and joins the serving thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Refuses new requests, ends running ones and joins; idempotent.
  void Stop();

  [[nodiscard]] int Port() const { return policy_.listen.port; }
  // "http://<listen host>:<port>/" (loopback for a wildcard address).
  [[nodiscard]] std::string URL() const;
  [[nodiscard]] const std::string& Token() const { return policy_.token; }

 private:
  Server(app::ServiceControlPtr control, ServerOptions options, Policy policy);
  void InstallRoutes();
  void InstallReads();

  app::ServiceControlPtr control_;
  ServerOptions options_;
  Policy policy_;
  std::string page_;  // index.html with token and pairing page filled in
  core::ContextPtr ctx_;
  std::function<void()> cancel_;
  std::unique_ptr<httplib::Server> srv_;
  std::jthread thread_;
};

// The body of /api/status: the Snapshot JSON and, under "view", the lines
// the page shows (remaining times counted from now).
std::string StatusBody(const observe::Snapshot& s, core::TimePoint now);

// The page with the token and its texts filled in (HTML-escaped).
std::string RenderPage(std::string_view token);

}  // namespace loomcrest::webui
