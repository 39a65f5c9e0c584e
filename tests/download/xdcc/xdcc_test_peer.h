// Scripted loopback peers for the IRC exchange and DCC transfer tests: plain
// blocking sockets, every wait bounded in real time so a broken client fails
// the test instead of hanging it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace loomcrest::testing {

using namespace std::chrono_literals;

class PeerConn {
 public:
  explicit PeerConn(int fd) : fd_(fd) {}
  ~PeerConn();
  PeerConn(const PeerConn&) = delete;
  PeerConn& operator=(const PeerConn&) = delete;

  // One line without its CR LF; nullopt on end of stream, error or timeout.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = 5s);
  // Exactly n bytes; nullopt on end of stream, error or timeout.
  std::optional<std::string> ReadExact(size_t n, std::chrono::milliseconds timeout = 5s);
  // A 4-byte big-endian word (a DCC acknowledgement).
  std::optional<uint32_t> ReadWord(std::chrono::milliseconds timeout = 5s);
  // Reads words until one equals want; false when another ends the stream first.
  bool AwaitWord(uint32_t want, std::chrono::milliseconds timeout = 5s);
  bool Send(std::string_view data);
  bool SendLine(std::string_view line) { return Send(std::string(line) + "\r\n"); }
  // True when the other side closed (or reset) the connection within timeout.
  bool WaitClosed(std::chrono::milliseconds timeout = 5s);
  void Close();

 private:
  bool Fill(std::chrono::milliseconds timeout);
  int fd_;
  std::string buf_;
};

class Listener {
 public:
  // Listens on ip (IPv4 or IPv6 literal) at an ephemeral port.
  explicit Listener(const std::string& ip = "127.0.0.1");
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  [[nodiscard]] bool ok() const { return fd_ >= 0; }
  [[nodiscard]] int port() const { return port_; }
  // One connection within timeout, or null.
  std::unique_ptr<PeerConn> Accept(std::chrono::milliseconds timeout = 5s);
  // True when a connection is waiting to be accepted right now.
  bool HasPending();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The CTCP DCC SEND offer line a bot sends for a file on 127.0.0.1:port.
std::string DCCOfferLine(std::string_view from, std::string_view to, std::string_view name, int port, int64_t size);

}  // namespace loomcrest::testing
