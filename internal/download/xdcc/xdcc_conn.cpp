/*
 * Gives asio's asynchronous sockets blocking calls that end with a context, over plain TCP or TLS.
 * Dial gets a connected socket from a proxy tunnel or from Resolve and Connect, then runs the TLS
 * handshake if asked. Reads and writes go through Do, which starts one operation and lets Run
 * drive the io_context until its handler marks the shared OpState done. The calls share that one
 * io_context and restart it, so they must not overlap. Queued words have no thread of their own
 * and advance only while some call runs the io_context.
 */
#include "internal/download/xdcc/xdcc_conn.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "internal/core/curl_proxy.h"
#include "internal/core/format.h"
#include "internal/download/xdcc/connect_race.h"
#include "internal/download/xdcc/irc_line.h"

namespace loomcrest::download {

const core::Error ErrConnEOF = core::NewError("EOF");
const core::Error ErrIRCLineInvalid = core::NewError("irc_line_invalid");

namespace {

using asio::ip::tcp;

// Completion of one operation. Shared with the handler so that a handler left
// behind by a cancelled operation never points into a finished stack frame.
struct OpState {
  bool done = false;
  asio::error_code ec;
  size_t n = 0;
};

// A TLS peer that drops the connection without a close_notify shows up as stream_truncated;
// callers see the same ErrConnEOF as for an ordinary close.
bool IsEOF(const asio::error_code& ec) { return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated; }

}  // namespace

struct netConn::Impl {
  // Declared first and so destroyed last: the sockets and the resolver below need it while they
  // are torn down.
  asio::io_context io{1};
  tcp::socket sock{io};
  tcp::resolver resolver{io};
  std::optional<asio::ssl::context> ssl_ctx;
  // Empty on a plain connection. Handshake moves sock into it, and from then on reads and writes
  // must go through the stream.
  std::optional<asio::ssl::stream<tcp::socket>> tls;

  // Bytes read past the returned line wait here for the next ReadLine. ReadSome does not look
  // here, so mixing the two on one connection would skip them.
  ircLineBuffer lines;
  std::array<char, 4096> chunk{};

  // Background word writes (DCC acknowledgements).
  std::array<unsigned char, 4> word_buf{};
  // The latest word waiting to go out. It is kept apart from word_buf because the buffer of a
  // write in flight must not change.
  std::array<unsigned char, 4> next_word{};
  bool word_queued = false;
  bool word_writing = false;
  bool word_failed = false;

  tcp::socket& Socket() { return tls ? tls->next_layer() : sock; }

  void CloseSocket() {
    asio::error_code ignored;
    Socket().close(ignored);
  }

  // Runs the io_context until st completes or ctx ends; on ctx's end the
  // socket is closed (with keep_open: the operation is only cancelled) and
  // ctx's error returned.
  core::Error Run(const core::ContextPtr& ctx, const std::shared_ptr<OpState>& st, bool keep_open = false) {
    // run_one blocks while nothing happens, so the end of ctx has to stop the io_context to wake
    // the loop below.
    auto reg = ctx->OnCancel([this] { io.stop(); });
    // Completion is tested before ctx, so an operation that finished just as ctx ended still
    // counts as done.
    while (!st->done) {
      if (ctx->Done()) {
        if (keep_open) {
          CancelPending(st);
        } else {
          CloseSocket();
        }
        resolver.cancel();
        return ctx->Err();
      }
      // This may run the handler of a queued word instead of the awaited one, hence the loop on
      // st->done.
      io.run_one();
    }
    return {};
  }

  // Aborts the pending operation and runs its handler, so the connection
  // stays usable for later lines.
  void CancelPending(const std::shared_ptr<OpState>& st) {
    // Waiting for the aborted handler matters: a later read uses the same chunk buffer and must
    // not start while this one is pending.
    asio::error_code ignored;
    Socket().cancel(ignored);
    io.restart();
    while (!st->done) {
      // Zero means the io_context was stopped again before the handler ran; without the restart
      // each further run_one would return at once.
      if (io.run_one() == 0) {
        io.restart();
      }
    }
  }

  auto Handler(const std::shared_ptr<OpState>& st) {
    return [st](const asio::error_code& ec, size_t n) {
      st->done = true;
      st->ec = ec;
      st->n = n;
    };
  }

  // Runs one read or write to its end and returns the byte count. start receives the completion
  // handler and must pass it to exactly one operation, since Run waits for that handler.
  template <class Op>
  core::Result<size_t> Do(const core::ContextPtr& ctx, Op&& start, bool keep_open = false) {
    // With ctx already over nothing is started, so the socket stays open even without keep_open.
    if (ctx->Done()) {
      return core::Fail(ctx->Err());
    }
    // A stopped io_context, or one that ran out of work in the previous call, runs no handlers
    // until it is restarted.
    io.restart();
    auto st = std::make_shared<OpState>();
    start(Handler(st));
    if (auto err = Run(ctx, st, keep_open)) {
      return core::Fail(err);
    }
    if (st->ec) {
      if (IsEOF(st->ec)) {
        return core::Fail(ErrConnEOF);
      }
      return core::Fail(core::NewError(st->ec.message()));
    }
    return st->n;
  }

  core::Error LoadRoots() {
    asio::error_code ec;
    ssl_ctx.emplace(asio::ssl::context::tls_client);
    ssl_ctx->set_default_verify_paths(ec);
    if (ec) {
      return core::Errorf("tls: load trusted roots: {}", ec.message());
    }
    return {};
  }

  // The addresses of host: an IP literal as it stands, a name looked up.
  core::Result<std::vector<tcp::endpoint>> Resolve(const core::ContextPtr& ctx, const std::string& host, int64_t port,
                                                   const std::string& addr) {
    std::vector<tcp::endpoint> endpoints;
    asio::error_code ec;
    // Parsing doubles as the test for a literal: an error means host is a name and goes to the
    // resolver.
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
      endpoints.emplace_back(ip, static_cast<uint16_t>(port));
      return endpoints;
    }
    io.restart();
    auto st = std::make_shared<OpState>();
    // Shared for the same reason as st: after a cancelled lookup the handler may still run and
    // store its results when this frame is gone.
    auto results = std::make_shared<tcp::resolver::results_type>();
    resolver.async_resolve(host, std::to_string(port),
                           [st, results](const asio::error_code& e, const tcp::resolver::results_type& r) {
                             st->done = true;
                             st->ec = e;
                             *results = r;
                           });
    if (auto err = Run(ctx, st)) {
      return core::Fail(core::Errorf("dial tcp {}: {}", addr, err));
    }
    if (st->ec) {
      return core::Fail(core::Errorf("dial tcp: lookup {}: {}", host, st->ec.message()));
    }
    for (const auto& r : *results) {
      endpoints.push_back(r.endpoint());
    }
    return endpoints;
  }

  // Races the addresses, alternating families (connectRace); the first
  // connection becomes sock, the other attempts are closed.
  core::Error Connect(const core::ContextPtr& ctx, const std::vector<tcp::endpoint>& endpoints, const std::string& addr,
                      const std::shared_ptr<core::Clock>& clock) {
    io.restart();
    std::vector<int> families;
    families.reserve(endpoints.size());
    for (const auto& ep : endpoints) {
      families.push_back(ep.protocol().family());
    }
    // Index i means the same attempt in order and socks, and it is the index the race uses; it is
    // not an index into endpoints.
    struct Attempts {
      std::vector<tcp::endpoint> order;
      std::vector<tcp::socket> socks;
      asio::error_code last;  // the latest failure, for the error text
    };
    auto at = std::make_shared<Attempts>();
    // All sockets are made before the race begins, so the vector does not grow and move them while
    // connects are pending.
    for (size_t k : interleaveByFamily(families)) {
      at->order.push_back(endpoints[k]);
      at->socks.emplace_back(io);
    }
    auto st = std::make_shared<OpState>();
    // Weak, because the race owns the hooks and the hooks hold self; a strong pointer would close
    // a cycle and keep the race alive.
    auto self = std::make_shared<std::weak_ptr<connectRace>>();
    connectRace::Hooks hooks;
    hooks.start = [at, st, self](size_t i) {
      at->socks[i].async_connect(at->order[i], [at, st, self, i](const asio::error_code& ec) {
        auto race = self->lock();
        // Closing a losing attempt still runs its handler with an error. That must neither count
        // as a result nor replace the last real failure.
        if (!race || race->Done()) {
          return;
        }
        if (ec) {
          at->last = ec;
        }
        race->Result(i, !ec);
        st->done = race->Done();
      });
    };
    hooks.cancel = [at](size_t i) {
      asio::error_code ignored;
      at->socks[i].close(ignored);
    };
    // The timer's thread may post just as this call returns: the gate closes first.
    struct PostGate {
      std::mutex mu;
      asio::io_context* io = nullptr;
    };
    auto gate = std::make_shared<PostGate>();
    gate->io = &io;
    hooks.post = [gate](std::function<void()> fn) {
      std::lock_guard lock(gate->mu);
      if (gate->io != nullptr) {
        asio::post(*gate->io, std::move(fn));
      }
    };
    auto race = connectRace::Make(at->order.size(), clock, std::move(hooks));
    *self = race;
    race->Begin();
    // If the race is already over after Begin, no handler is left to set done, and Run would wait
    // for one until ctx ends.
    st->done = race->Done();
    core::Error err = Run(ctx, st);
    // On cancellation Run closes only sock, which is not connected yet; the attempts have sockets
    // of their own, closed through the cancel hook.
    race->Abort();
    {
      // Taking the lock waits for a post in progress; later ones find null and leave the
      // io_context alone, which may be gone by then.
      std::lock_guard lock(gate->mu);
      gate->io = nullptr;
    }
    if (err) {
      return core::Errorf("dial tcp {}: {}", addr, err);
    }
    if (!race->Winner()) {
      return core::Errorf("dial tcp {}: {}", addr, at->last ? at->last.message() : "no address");
    }
    sock = std::move(at->socks[*race->Winner()]);
    // Small request lines must leave at once (a TLS server otherwise waits ~40 ms per line).
    asio::error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    return {};
  }

  // Takes over a socket connected through a proxy's tunnel.
  core::Error Adopt(core::UniqueFd fd) {
    // asio needs the address family to adopt a descriptor, and the socket's own local address
    // tells it. On failure fd still owns the descriptor and closes it.
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
      return core::Errorf("tunnel socket: {}", std::generic_category().message(errno));
    }
    asio::error_code ec;
    sock.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd.Get(), ec);
    if (ec) {
      return core::Errorf("tunnel socket: {}", ec.message());
    }
    (void)fd.Release();  // the socket owns it now
    sock.set_option(tcp::no_delay(true), ec);
    return {};
  }

  // The TLS handshake on the connected socket: SNI for a name, chain and
  // host-name verification.
  core::Error Handshake(const core::ContextPtr& ctx, const std::string& host, const std::string& addr) {
    // From here Socket() yields the stream's inner socket, so a cancelled handshake closes the
    // right one.
    tls.emplace(std::move(sock), *ssl_ctx);
    asio::error_code ip_ec;
    asio::ip::make_address(host, ip_ec);
    // ip_ec is set when host is not an IP literal; server name indication carries names only, so a
    // literal is left out.
    if (ip_ec && SSL_set_tlsext_host_name(tls->native_handle(), host.c_str()) != 1) {
      return core::Errorf("tls: set server name {}", host);
    }
    // Both settings must precede the handshake, which does the checking. Without verify_peer an
    // OpenSSL client carries on despite a bad certificate.
    tls->set_verify_mode(asio::ssl::verify_peer);
    tls->set_verify_callback(asio::ssl::host_name_verification(host));

    io.restart();
    auto st = std::make_shared<OpState>();
    tls->async_handshake(asio::ssl::stream_base::client, [st](const asio::error_code& e) {
      st->done = true;
      st->ec = e;
    });
    if (auto err = Run(ctx, st)) {
      return core::Errorf("tls handshake with {}: {}", addr, err);
    }
    if (st->ec) {
      return core::Errorf("tls handshake with {}: {}", addr, st->ec.message());
    }
    return {};
  }

  // Sends next_word, and its handler calls this again if a newer word came in meanwhile. Words
  // queued during one write replace each other: with A in flight, B and then C queued, C follows A
  // and B is never sent.
  void StartWordWrite() {
    word_buf = next_word;
    word_queued = false;
    word_writing = true;
    asio::async_write(Socket(), asio::buffer(word_buf), [this](const asio::error_code& ec, size_t /*n*/) {
      word_writing = false;
      if (ec) {
        // Failure is remembered rather than returned, as no caller waits for this write; QueueWord
        // then ignores further words.
        word_failed = true;
        return;
      }
      if (word_queued) {
        StartWordWrite();
      }
    });
  }
};

netConn::netConn(core::ProxyPolicyPtr proxy, std::shared_ptr<core::Clock> clock)
    : impl_(std::make_unique<Impl>()), proxy_(std::move(proxy)), clock_(clock ? std::move(clock) : core::RealClock()) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
netConn::~netConn() = default;

core::Error netConn::Dial(const core::ContextPtr& ctx, const std::string& host, int64_t port, bool tls) {
  auto& m = *impl_;
  const std::string addr = core::JoinHostPort(host, port);
  // Checked before Resolve narrows the port to 16 bits, where 70000 would turn into 4464.
  if (port < 1 || port > 65535) {
    return core::Errorf("dial tcp {}: invalid port", addr);
  }
  if (ctx->Done()) {
    return core::Errorf("dial tcp {}: {}", addr, ctx->Err());
  }
  if (tls) {
    // Loaded before dialling so that the handshake follows the connect at once.
    if (auto err = m.LoadRoots()) {
      return err;
    }
  }
  if (proxy_) {
    auto via = core::ProxyRoute(*proxy_, tls ? "https" : "http", host);
    if (!via) {
      return via.error();
    }
    if (!via->empty()) {
      // The tunnel is given host as it stands, so a name is not looked up here. An empty route
      // falls through to the direct connection below.
      auto fd = core::CurlTunnel(ctx, *via, host, port);
      if (!fd) {
        return fd.error();
      }
      if (auto err = m.Adopt(std::move(*fd))) {
        return err;
      }
      return tls ? m.Handshake(ctx, host, addr) : core::Error();
    }
  }
  auto endpoints = m.Resolve(ctx, host, port, addr);
  if (!endpoints) {
    return endpoints.error();
  }
  if (auto err = m.Connect(ctx, *endpoints, addr, clock_)) {
    return err;
  }
  return tls ? m.Handshake(ctx, host, addr) : core::Error();
}

core::Error netConn::DialAddresses(const core::ContextPtr& ctx, const std::vector<std::string>& ips, int64_t port) {
  std::vector<tcp::endpoint> endpoints;
  for (const std::string& ip : ips) {
    asio::error_code ec;
    auto a = asio::ip::make_address(ip, ec);
    // One bad address fails the whole call before any connection is tried.
    if (ec) {
      return core::Errorf("dial tcp {}: not an IP address", core::JoinHostPort(ip, port));
    }
    endpoints.emplace_back(a, static_cast<uint16_t>(port));
  }
  return impl_->Connect(ctx, endpoints, ips.empty() ? "" : core::JoinHostPort(ips.front(), port), clock_);
}

core::Result<std::string> netConn::ReadLine(const core::ContextPtr& ctx, size_t max_line) {
  auto& m = *impl_;
  for (;;) {
    // Buffered bytes come first: if one chunk brought two lines, the second is returned without
    // touching the socket, which might otherwise block although a line is there.
    auto line = m.lines.Next(max_line);
    if (!line) {
      return core::Fail(line.error());
    }
    if (*line) {
      return std::move(**line);
    }
    auto n = m.Do(
        ctx,
        [&](auto handler) {
          if (m.tls) {
            m.tls->async_read_some(asio::buffer(m.chunk), std::move(handler));
          } else {
            m.sock.async_read_some(asio::buffer(m.chunk), std::move(handler));
          }
        },
        /*keep_open=*/true);
    // At EOF an unfinished last line is not handed out; the caller gets only the error.
    if (!n) {
      return core::Fail(n.error());
    }
    m.lines.Append(std::string_view(m.chunk.data(), *n));
  }
}

// Unlike ReadLine this closes the socket when ctx ends during the read, so the connection cannot
// be used afterwards.
core::Result<size_t> netConn::ReadSome(const core::ContextPtr& ctx, std::span<char> buf) {
  auto& m = *impl_;
  return m.Do(ctx, [&](auto handler) {
    if (m.tls) {
      m.tls->async_read_some(asio::buffer(buf.data(), buf.size()), std::move(handler));
    } else {
      m.sock.async_read_some(asio::buffer(buf.data(), buf.size()), std::move(handler));
    }
  });
}

core::Error netConn::WriteAll(const core::ContextPtr& ctx, std::string_view data) {
  auto& m = *impl_;
  // No keep_open here: a cancelled write may have sent part of data, and anything written after it
  // would join the fragment.
  auto n = m.Do(ctx, [&](auto handler) {
    if (m.tls) {
      asio::async_write(*m.tls, asio::buffer(data.data(), data.size()), std::move(handler));
    } else {
      asio::async_write(m.sock, asio::buffer(data.data(), data.size()), std::move(handler));
    }
  });
  return n ? core::Error() : n.error();
}

core::Error netConn::WriteLine(const core::ContextPtr& ctx, std::string_view line) {
  using namespace std::string_view_literals;
  // A line break inside the text would reach the server as a second command. The sv suffix keeps
  // the NUL in the set; a plain C string would end before it.
  if (line.find_first_of("\r\n\0"sv) != std::string_view::npos) {
    return ErrIRCLineInvalid;
  }
  std::string data(line);
  data += "\r\n";
  return WriteAll(ctx, data);
}

void netConn::QueueWord(std::array<unsigned char, 4> word) {
  auto& m = *impl_;
  if (m.word_failed) {
    return;
  }
  m.next_word = word;
  m.word_queued = true;
  // During a write the word only waits in next_word; the write's handler picks it up.
  if (!m.word_writing) {
    m.StartWordWrite();
  }
}

void netConn::FlushQueued(const core::ContextPtr& ctx) {
  auto& m = *impl_;
  if (!m.word_writing || ctx->Done()) {
    return;
  }
  m.io.restart();
  auto reg = ctx->OnCancel([&m] { m.io.stop(); });
  // The handler starts the next queued word before it returns, so word_writing stays true until
  // the last one is out or a write fails.
  while (m.word_writing && !ctx->Done()) {
    m.io.run_one();
  }
}

void netConn::ShutdownSend() {
  // Only the sending side ends; the peer sees the end of the stream while ReadLine can still
  // receive.
  asio::error_code ignored;
  impl_->Socket().shutdown(tcp::socket::shutdown_send, ignored);
}

void netConn::Close() { impl_->CloseSocket(); }

}  // namespace loomcrest::download
