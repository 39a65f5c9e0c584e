/*
 * Plays the remote end of IRC and DCC connections for the tests. A Listener accepts connections
 * and hands each one over as a PeerConn, which owns the descriptor. Line, block and word reads
 * share one buffer: Fill appends whatever a single receive brings, and the readers take from the
 * front, leaving the surplus for the next call. WaitClosed reads the socket directly and throws
 * the data away, so use it once no more content is wanted.
 */
#include "tests/download/xdcc/xdcc_test_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace loomcrest::testing {

PeerConn::~PeerConn() { Close(); }

void PeerConn::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Resetting the descriptor lets the destructor run after an explicit Close without closing a
    // number that the process may have reused meanwhile.
    fd_ = -1;
  }
}

// Does one poll and one receive, so it may add less than the caller needs; callers loop. False
// covers a closed descriptor, a timeout, an error and the end of the stream alike.
bool PeerConn::Fill(std::chrono::milliseconds timeout) {
  if (fd_ < 0) {
    return false;
  }
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
    return false;
  }
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) {
    return false;
  }
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> PeerConn::ReadLine(std::chrono::milliseconds timeout) {
  // One deadline covers all the fills, so a peer that trickles bytes cannot stretch the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t pos = buf_.find('\n');
    if (pos != std::string::npos) {
      std::string line = buf_.substr(0, pos);
      buf_.erase(0, pos + 1);
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // On failure an incomplete line stays in the buffer, where a later call can still finish it.
    if (left <= 0ms || !Fill(left)) {
      return std::nullopt;
    }
  }
}

std::optional<std::string> PeerConn::ReadExact(size_t n, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buf_.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms || !Fill(left)) {
      return std::nullopt;
    }
  }
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

std::optional<uint32_t> PeerConn::ReadWord(std::chrono::milliseconds timeout) {
  auto b = ReadExact(4, timeout);
  if (!b) {
    return std::nullopt;
  }
  // Going through unsigned char prevents sign extension: where char is signed, a last byte of 0xFB
  // would otherwise set all the higher bits. The bytes 00 01 11 70 give 70000.
  auto u = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>((*b)[i])); };
  return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

bool PeerConn::AwaitWord(uint32_t want, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // With no time left, words already in the buffer are still examined, and the first read that
    // needs the socket ends the loop.
    auto w = ReadWord(left > 0ms ? left : 0ms);
    if (!w) {
      return false;
    }
    if (*w == want) {
      return true;
    }
  }
}

bool PeerConn::Send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; the default SIGPIPE
    // would end the test process. A send may also take only part of the data, so the loop drops
    // what went out and repeats.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool PeerConn::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return false;
    }
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      return true;
    }
  }
}

Listener::Listener(const std::string& ip) {
  bool v6 = ip.find(':') != std::string::npos;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    return;
  }
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays zero, so the kernel picks a free one at bind, and getsockname reads it back
  // below.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    len = sizeof(sockaddr_in);
  }
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd_, 8) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    ::close(fd_);
    // Marks the listener as failed, which ok() reports; port() stays 0.
    fd_ = -1;
    return;
  }
  port_ = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
             : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

Listener::~Listener() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::unique_ptr<PeerConn> Listener::Accept(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
    return nullptr;
  }
  int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) {
    return nullptr;
  }
  return std::make_unique<PeerConn>(c);
}

bool Listener::HasPending() {
  // A zero timeout makes this a pure check: the connection stays queued for a later Accept.
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

std::string DCCOfferLine(std::string_view from, std::string_view to, std::string_view name, int port, int64_t size) {
  return fmt::format(
      ":{}!bot@host PRIVMSG {} :\x01"
      "DCC SEND {} 2130706433 {} {}\x01",
      from, to, name, port, size);
}

}  // namespace loomcrest::testing
