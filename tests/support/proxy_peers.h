// Real proxies on loopback for tests, started as child processes and stopped
// by pid: dante (SOCKS5, optionally with a user and password) and tinyproxy
// (HTTP CONNECT, optionally with basic authentication).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace loomcrest::testing {

struct ProxyPeerOptions {
  enum class Kind { kDante, kTinyproxy };
  Kind kind = Kind::kDante;
  // A user the proxy requires; empty: no authentication.
  std::string user;
  std::string password;
  // Refuse every connection the client asks for (dante: a block rule;
  // tinyproxy: CONNECT allowed to port 1 only).
  bool refuse = false;
};

class ProxyPeer {
 public:
  explicit ProxyPeer(ProxyPeerOptions options);
  ~ProxyPeer();
  ProxyPeer(const ProxyPeer&) = delete;
  ProxyPeer& operator=(const ProxyPeer&) = delete;

  // "" when running, else why the proxy could not start (a missing tool skips).
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] int Port() const { return port_; }
  // scheme://[user:password@]127.0.0.1:port with the given credentials.
  [[nodiscard]] std::string URL(const std::string& user, const std::string& password,
                                const std::string& scheme = "") const;
  // With the configured credentials.
  [[nodiscard]] std::string URL() const;
  // The proxy's own log so far.
  [[nodiscard]] std::string Log() const;
  // Connections the proxy made to port (0: any port) on loopback so far, by its log.
  [[nodiscard]] int ConnectionsTo(int port) const;

 private:
  std::string startDante();
  std::string startTinyproxy();

  ProxyPeerOptions options_;
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string error_;
};

// Starts argv with stdin from /dev/null and stdout and stderr appended to
// log; the pid or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

}  // namespace loomcrest::testing
