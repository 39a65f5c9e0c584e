// The demo planning service over HTTP: the client API under /api/client/v1/,
// the pairing page /clients/new, demo files under /files/, and the admin page
// and JSON endpoints under /admin. Every request is recorded (without
// credentials) and readable through GET /admin/api/requests.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "tools/demo_service/files.h"
#include "tools/demo_service/planner.h"

namespace loomcrest::demo {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  bool log_requests = false;
  // The only folder whose files the files API may serve ("path" entries).
  std::string files_dir;
};

class DemoServer {
 public:
  DemoServer(std::shared_ptr<core::Clock> clock, PlannerOptions planner_options, ServerOptions options);
  ~DemoServer();
  DemoServer(const DemoServer&) = delete;
  DemoServer& operator=(const DemoServer&) = delete;

  // Binds and starts serving on a thread of its own.
  core::Error Start();
  // Stops serving and ends throttled transfers; idempotent.
  void Stop();

  [[nodiscard]] int Port() const { return port_; }
  // "http://127.0.0.1:<port>".
  [[nodiscard]] std::string BaseURL() const;

  Planner& planner() { return planner_; }
  DemoFiles& files() { return files_; }

  // {"files": [...], "jobs": [...]}; "{{base_url}}" in any text of a job is
  // replaced by BaseURL(), so call it after Start.
  core::Error LoadJobs(const nlohmann::json& doc);
  Reply AddJob(const nlohmann::json& job);

  // Recorded requests with sequence number >= since.
  OJson Requests(uint64_t since);

 private:
  void InstallRoutes();
  // The client API under /api/client/v1/.
  void InstallClientRoutes();
  // Demo files, the pairing page and the admin page with its form actions.
  void InstallPageRoutes();
  // The admin JSON endpoints under /admin/api/.
  void InstallAdminAPI();
  // The accept loop runs (or will never run); Start may return.
  void MarkListening();
  void Record(const OJson& entry);
  void RecordExchange(const httplib::Request& req, const httplib::Response& res);
  void ServeFile(const httplib::Request& req, httplib::Response& res);
  // Runs an authenticated client endpoint.
  void Authed(const httplib::Request& req, httplib::Response& res,
              const std::function<Reply(const std::string& client_id, const nlohmann::json& body)>& fn);

  std::shared_ptr<core::Clock> clock_;
  ServerOptions options_;
  Planner planner_;
  DemoFiles files_;
  httplib::Server srv_;
  int port_ = 0;
  core::ContextPtr ctx_;
  std::function<void()> cancel_;
  std::atomic<bool> listening_{false};
  std::jthread thread_;

  std::mutex log_mu_;
  uint64_t next_seq_ = 1;
  OJson log_ = OJson::array();
};

// A copy of v with the value of every "client_token" key replaced.
OJson Redact(const OJson& v);

}  // namespace loomcrest::demo
