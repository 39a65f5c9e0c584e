// Loopback HTTP servers for the download tests: a real nginx started as a
// child process, and an in-process fake for answers nginx will not give.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace loomcrest::testing {

// nginx serving Root() on 127.0.0.1:Port(). Each request is logged as
// "uri|status|range|if_range" (absent headers empty). server_conf goes into
// the server block ("limit_rate 4m;", say).
class NginxServer {
 public:
  explicit NginxServer(const std::string& server_conf = "");
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  [[nodiscard]] bool ok() const { return pid_ > 0; }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] std::filesystem::path Root() const { return dir_.path() / "www"; }
  [[nodiscard]] std::string URL(const std::string& path) const;
  [[nodiscard]] std::vector<std::string> AccessLog() const;
  // Body bytes sent for each request logged so far (an aborted one too).
  [[nodiscard]] int64_t BodyBytesSent() const;

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string error_;
};

struct SeenRequest {
  std::string path;
  std::string range;     // "" when absent
  std::string if_range;  // "" when absent
  int client_port = 0;   // tells the client's connections apart
};

// cpp-httplib on 127.0.0.1 with an ephemeral port. Handlers see the raw
// request: automatic range handling is switched off, so a handler answers
// ranges (or ignores them) itself. Unless keep_alive, every answer closes its
// connection: a connection kept idle by a client would hold up the server's
// shutdown for its keep-alive timeout.
class FakeHTTP {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  explicit FakeHTTP(bool keep_alive = false);
  ~FakeHTTP();
  FakeHTTP(const FakeHTTP&) = delete;
  FakeHTTP& operator=(const FakeHTTP&) = delete;

  void Handle(const std::string& path, Handler h);
  [[nodiscard]] std::string URL(const std::string& path) const;
  [[nodiscard]] int Port() const { return port_; }
  [[nodiscard]] std::vector<SeenRequest> Requests();
  [[nodiscard]] size_t RequestCount();

  // For handlers that must hang: blocks until Release() or destruction.
  void Hang();
  void Release();
  // Blocks (real time, bounded) until n handlers hang.
  bool WaitHanging(size_t n);

 private:
  std::unique_ptr<httplib::Server> svr_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  size_t hanging_ = 0;
  std::vector<SeenRequest> seen_;
  std::jthread thread_;
};

// Forwards the first connection it accepts to 127.0.0.1:target_port, then
// closes its listener: every further connection is refused.
class OneConnectionGate {
 public:
  explicit OneConnectionGate(int target_port);
  ~OneConnectionGate();
  OneConnectionGate(const OneConnectionGate&) = delete;
  OneConnectionGate& operator=(const OneConnectionGate&) = delete;

  [[nodiscard]] std::string URL(const std::string& path) const;

 private:
  void run(int target_port);

  int listener_ = -1;  // closed by the thread once it accepted
  int port_ = 0;
  int stop_[2] = {-1, -1};  // a pipe; written to end the thread
  std::jthread thread_;
};

// Deterministic pseudo-random bytes.
std::string RandomBytes(size_t n, unsigned seed);

}  // namespace loomcrest::testing
