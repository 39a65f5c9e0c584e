/*
 * Provides the loopback servers that download tests talk to: a real nginx run as a child process,
 * an in-process HTTP server with scripted handlers, and a gate that relays a single TCP connection
 * to another port. Each picks a free port while being constructed and builds its URLs from it. The
 * in-process server logs requests and parks handlers under one mutex and condition variable, so a
 * test can wait until requests hang and then let them go. Destructors first wake or signal
 * whatever still runs, then wait for it to end.
 */
#include "tests/download/http_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <httplib.h>

extern char** environ;

namespace loomcrest::testing {
namespace {

// Binds to port 0 so that the kernel picks a port, reads the number back and closes the socket
// again. The port is therefore free but not reserved, and another process can grab it before nginx
// listens. Returns 0 when binding fails.
int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
               ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(s);
  return bound ? ntohs(a.sin_port) : 0;
}

// A socket connected to 127.0.0.1:port, or -1.
int Connect(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    s = -1;
  }
  return s;
}

// Serves as the readiness probe for nginx: a completed connect is enough, and no request is sent,
// so the access logs gain no line from it.
bool CanConnect(int port) {
  int s = Connect(port);
  if (s >= 0) {
    ::close(s);
  }
  return s >= 0;
}

// Loops because send may accept only part of the data. MSG_NOSIGNAL turns a peer that has closed
// into an error return; without it, SIGPIPE would end the test process.
bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, data, n, MSG_NOSIGNAL);
    if (k <= 0) {
      return false;
    }
    data += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// An absent header becomes an empty string, which is how the request log shows a plain GET without
// Range.
std::string Header(const httplib::Request& req, const char* name) {
  return req.has_header(name) ? req.get_header_value(name) : std::string();
}

}  // namespace

// The same seed gives the same bytes on each run, since the standard fixes the output of
// mt19937_64. Every draw fills up to eight bytes, lowest first: for n = 10 the second draw
// supplies only two.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    for (size_t k = 0; k < 8 && i + k < n; ++k) {
      out[i + k] = static_cast<char>(v >> (8 * k));
    }
  }
  return out;
}

// ---- nginx ----

NginxServer::NginxServer(const std::string& server_conf) {
  const auto prefix = dir_.path();
  std::filesystem::create_directories(prefix / "www");
  std::filesystem::create_directories(prefix / "tmp");
  // Each attempt takes a new port and rewrites the configuration, as the previous port may have
  // been taken in between. A pid_ that is no longer negative marks success and ends the loop.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = FreePort();
    // Doubled braces are literal ones for fmt. With master and daemon mode off, nginx stays the
    // very process that was spawned, so its pid is the one to signal and wait for. Two logs are
    // written per request, one for the request line fields and one holding just a number, so that
    // the byte count can be summed without parsing.
    std::string conf = fmt::format(
        "{user}"
        "master_process off;\n"
        "daemon off;\n"
        "pid {p}/nginx.pid;\n"
        "error_log {p}/error.log;\n"
        "events {{ worker_connections 64; }}\n"
        "http {{\n"
        "  log_format t escape=none '$uri|$status|$http_range|$http_if_range';\n"
        "  log_format b escape=none '$body_bytes_sent';\n"
        "  access_log {p}/access.log t;\n"
        "  access_log {p}/bytes.log b;\n"
        "  client_body_temp_path {p}/tmp;\n"
        "  sendfile on;\n"
        "  server {{\n"
        "    listen 127.0.0.1:{port};\n"
        "    root {p}/www;\n"
        "    location = /moved {{ return 302 /data.bin; }}\n"
        "    {extra}\n"
        "  }}\n"
        "}}\n",
        fmt::arg("user", ::geteuid() == 0 ? "user root;\n" : ""), fmt::arg("p", prefix.string()),
        fmt::arg("port", port_), fmt::arg("extra", server_conf));
    WriteFile(prefix / "nginx.conf", conf);
    std::string conf_path = (prefix / "nginx.conf").string();
    std::string prefix_arg = prefix.string() + "/";
    std::string err_arg = (prefix / "error.log").string();
    std::vector<std::string> args = {"/usr/sbin/nginx", "-c", conf_path, "-p", prefix_arg, "-e", err_arg};
    // The pointers refer to the strings in args, which must stay unchanged until the spawn;
    // posix_spawn needs the closing null pointer.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      error_ = "cannot start nginx";
      return;
    }
    // Polls for about five seconds, 500 times with 10 ms between, and sets pid_ only once the port
    // accepts connections.
    for (int i = 0; i < 500; ++i) {
      if (CanConnect(port_)) {
        pid_ = pid;
        break;
      }
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        break;  // exited (port taken?): try another port
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ < 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      error_ = "nginx did not start: " + ReadFile(prefix / "error.log");
    }
  }
}

NginxServer::~NginxServer() {
  // Without a started server pid_ is negative, and kill with -1 would signal every process it may
  // reach. Waiting after SIGTERM reaps the child before the members, the directory included, are
  // destroyed.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string NginxServer::URL(const std::string& path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

// Returns lines of the form uri|status|range|if-range in the order logged. nginx logs a request
// when it finishes, so one still being answered is absent.
std::vector<std::string> NginxServer::AccessLog() const {
  std::vector<std::string> lines;
  std::ifstream in(dir_.path() / "access.log");
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Sums response bodies without their headers, including what was sent of answers cut short.
int64_t NginxServer::BodyBytesSent() const {
  int64_t total = 0;
  std::ifstream in(dir_.path() / "bytes.log");
  for (std::string line; std::getline(in, line);) {
    total += std::stoll(line);
  }
  return total;
}

// ---- fake ----

FakeHTTP::FakeHTTP(bool keep_alive) : svr_(std::make_unique<httplib::Server>()) {
  // Four workers bound how many connections are served at once, and a handler parked in Hang
  // occupies one of them until Release.
  svr_->new_task_queue = [] { return new httplib::ThreadPool(4); };
  if (!keep_alive) {
    // One request per connection: the server closes it after the answer, so each request arrives
    // on a new one.
    svr_->set_keep_alive_max_count(1);
  }
  // Binding happens before the thread starts, so port_ is set by the time URL can be called.
  port_ = svr_->bind_to_any_port("127.0.0.1");
  thread_ = std::jthread([this] { svr_->listen_after_bind(); });
  while (!svr_->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeHTTP::~FakeHTTP() {
  // Must come before stop and join: a handler still waiting in Hang would keep its worker busy,
  // and the join would not return.
  Release();
  svr_->stop();
  thread_.join();
}

void FakeHTTP::Handle(const std::string& path, Handler h) {
  svr_->Get(path, [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
    {
      // The request is logged before the handler runs, so Requests also shows those still hanging.
      // The lock ends with this block because the handler may itself call Hang, which takes the
      // same mutex.
      std::lock_guard lock(mu_);
      seen_.push_back({req.path, Header(req, "Range"), Header(req, "If-Range"), req.remote_port});
    }
    // The handler decides about ranges; keep the library from applying them.
    const_cast<httplib::Request&>(req).ranges.clear();
    h(req, res);
  });
}

std::string FakeHTTP::URL(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

std::vector<SeenRequest> FakeHTTP::Requests() {
  std::lock_guard lock(mu_);
  return seen_;
}

size_t FakeHTTP::RequestCount() {
  std::lock_guard lock(mu_);
  return seen_.size();
}

// Announces itself before waiting, which is what wakes WaitHanging. released_ is never reset here,
// so after Release later calls return at once.
void FakeHTTP::Hang() {
  std::unique_lock lock(mu_);
  ++hanging_;
  cv_.notify_all();
  cv_.wait(lock, [this] { return released_; });
  --hanging_;
}

void FakeHTTP::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

// Counts handlers parked at this moment, not those that ever were, so call it before Release.
// False means that ten seconds passed without reaching n.
bool FakeHTTP::WaitHanging(size_t n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return hanging_ >= n; });
}

// ---- gate ----

OneConnectionGate::OneConnectionGate(int target_port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 8) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
    throw std::runtime_error("gate: cannot listen");
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::jthread([this, target_port] { run(target_port); });
}

OneConnectionGate::~OneConnectionGate() {
  (void)!::write(stop_[1], "x", 1);
  // The byte in the pipe wakes either poll in run. Joining comes before closing because run still
  // uses these descriptors and may itself set listener_ to -1.
  thread_.join();
  for (int fd : {listener_, stop_[0], stop_[1]}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

std::string OneConnectionGate::URL(const std::string& path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

// Waits for the first client or the stop pipe, then relays in both directions until one side
// closes, fails or the gate is destroyed.
void OneConnectionGate::run(int target_port) {
  pollfd wait[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
  if (::poll(wait, 2, -1) <= 0 || wait[1].revents != 0) {
    return;
  }
  const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener_);  // from here on a connection finds nobody listening
  listener_ = -1;
  // If the target can't be reached this is -1, the relay loop is skipped and the client is simply
  // closed.
  const int server = Connect(target_port);
  pollfd f[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_[0], POLLIN, 0}};
  std::vector<char> buf(size_t{1} << 16);
  bool open = client >= 0 && server >= 0;
  while (open && ::poll(f, 3, -1) > 0 && f[2].revents == 0) {
    for (int i = 0; i < 2 && open; ++i) {
      if (f[i].revents != 0) {
        const ssize_t n = ::recv(f[i].fd, buf.data(), buf.size(), 0);
        // Index 1 - i is the opposite side: bytes from the client (0) go to the server (1) and
        // back. A recv of 0 means that the peer has finished sending, and it ends both directions.
        open = n > 0 && SendAll(f[1 - i].fd, buf.data(), static_cast<size_t>(n));
      }
    }
  }
  for (int fd : {client, server}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

}  // namespace loomcrest::testing
