// Time from a cancelled context (what Pause does) to the engine having
// returned with D.part holding every counted byte and the sidecar written,
// over N trials per scenario:
//   http_full   nginx sending a large body at full speed
//   http_stall  a server that sends 64 KiB of the body and then nothing
//   irc_offer   the IRC exchange waiting for the bot's offer
//   dcc_full    a DCC sender pushing at full speed
//   parallel_full     four HTTP downloads from nginx at full speed, one run's
//                     context (until the last of the four has returned)
//   parallel_limited  the same four sharing one bandwidth budget of 32 MiB/s,
//                     so that each waits in the budget between its reads
// Prints per scenario: "pause <name> trials=<n> flushed=<k> p50_ms=.. p99_ms=.. max_ms=..";
// a parallel trial counts as flushed when all four downloads are.
//   pause_bench [--trials 50] [--only name,...]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/log.h"
#include "internal/download/bandwidth.h"
#include "internal/download/http/download.h"
#include "internal/download/partfile.h"
#include "internal/download/xdcc/xdcc.h"
#include "tests/download/http/http_servers.h"
#include "tests/download/xdcc/xdcc_test_peer.h"
#include "tests/support/temp_dir.h"

using namespace loomcrest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kStallBytes = 64 * 1024;

struct Trial {
  double ms = 0;
  bool flushed = false;
};

// Waits (bounded) until pred holds.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto end = steady::now() + limit;
  while (steady::now() < end) {
    if (pred()) {
      return true;
    }
    std::this_thread::sleep_for(200us);
  }
  return false;
}

int64_t FileSize(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? -1 : static_cast<int64_t>(n);
}

// Cancels, waits for the engine and checks what it left on disk.
Trial Stop(const std::function<void()>& cancel, std::future<download::DownloadOutcome>& engine,
           const download::ProgressPtr& progress, const std::string& dest) {
  auto t0 = steady::now();
  cancel();
  engine.wait();
  Trial t;
  t.ms = std::chrono::duration<double, std::milli>(steady::now() - t0).count();
  auto out = engine.get();
  const int64_t counted = progress->Downloaded.load();
  t.flushed = out.err && FileSize(download::PartPath(dest)) == counted && fs::exists(download::MetaPath(dest));
  return t;
}

void Clean(const std::string& dest) {
  ::unlink(download::PartPath(dest).c_str());
  ::unlink(download::MetaPath(dest).c_str());
}

Trial HTTPFull(const loomcrest::testing::NginxServer& nginx, const std::string& dest) {
  auto [ctx, cancel] = core::WithCancel(core::Background());
  auto progress = download::NewProgress(0);
  auto engine = std::async(std::launch::async, [&, ctx = ctx] {
    return download::DownloadToFile(ctx, nullptr, nginx.URL("/big.bin"), dest, 0, nullptr, progress);
  });
  WaitFor([&] { return progress->Downloaded.load() >= 4 * kMiB; });
  Trial t = Stop(cancel, engine, progress, dest);
  Clean(dest);
  return t;
}

// Answers one GET with a large declared body, sends kStallBytes of it and
// then nothing until the client goes away.
Trial HTTPStall(const std::string& dest) {
  loomcrest::testing::Listener server;
  std::jthread peer([&] {
    auto c = server.Accept();
    if (!c) {
      return;
    }
    while (auto line = c->ReadLine()) {
      if (line->empty()) {
        break;
      }
    }
    c->Send("HTTP/1.1 200 OK\r\nContent-Length: 104857600\r\n\r\n");
    c->Send(std::string(kStallBytes, 'x'));
    c->WaitClosed(20s);
  });
  auto [ctx, cancel] = core::WithCancel(core::Background());
  auto progress = download::NewProgress(0);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/stall";
  auto engine = std::async(std::launch::async, [&, ctx = ctx] {
    return download::DownloadToFile(ctx, nullptr, url, dest, 0, nullptr, progress);
  });
  WaitFor([&] { return progress->Downloaded.load() >= kStallBytes; });
  std::this_thread::sleep_for(20ms);  // the engine is now blocked waiting for more
  Trial t = Stop(cancel, engine, progress, dest);
  Clean(dest);
  return t;
}

// Four downloads of one run, paced by one budget (bytes_per_sec <= 0:
// unlimited, as a run without a limit); cancels the run once each has
// received min_bytes and times until the last engine has returned.
Trial HTTPParallel(const loomcrest::testing::NginxServer& nginx, const std::string& dest, int64_t bytes_per_sec,
                   int64_t min_bytes) {
  constexpr size_t kRunning = 4;
  auto [ctx, cancel] = core::WithCancel(core::Background());
  auto budget = std::make_shared<download::BandwidthBudget>(core::RealClock(), bytes_per_sec);
  std::array<std::string, kRunning> dests;
  std::array<download::ProgressPtr, kRunning> progress;
  std::array<std::future<download::DownloadOutcome>, kRunning> engines;
  for (size_t i = 0; i < kRunning; ++i) {
    dests[i] = dest + "." + std::to_string(i);
    progress[i] = download::NewProgress(0);
    engines[i] = std::async(std::launch::async, [&, i, ctx = ctx] {
      return download::DownloadToFile(ctx, nullptr, nginx.URL("/big.bin"), dests[i], 0, budget, progress[i]);
    });
  }
  WaitFor(
      [&] { return std::ranges::all_of(progress, [&](const auto& p) { return p->Downloaded.load() >= min_bytes; }); });
  auto t0 = steady::now();
  cancel();
  for (auto& e : engines) {
    e.wait();
  }
  Trial t;
  t.ms = std::chrono::duration<double, std::milli>(steady::now() - t0).count();
  t.flushed = true;
  for (size_t i = 0; i < kRunning; ++i) {
    auto out = engines[i].get();
    t.flushed = t.flushed && out.err && FileSize(download::PartPath(dests[i])) == progress[i]->Downloaded.load() &&
                fs::exists(download::MetaPath(dests[i]));
    Clean(dests[i]);
  }
  return t;
}

download::XDCCOptions IRCOptions(int port) {
  download::XDCCOptions o;
  o.Nick = "tester";
  o.Host = "127.0.0.1";
  o.Port = port;
  o.Channel = "#chan";
  o.Bot = "Bot";
  o.Package = 7;
  o.Filename = "file.mkv";
  return o;
}

// Registers the client and reads its JOIN and request; false on a deviation.
bool Register(loomcrest::testing::PeerConn& c) {
  if (!c.ReadLine() || !c.ReadLine()) {  // NICK, USER
    return false;
  }
  c.SendLine(":irc.test 001 tester :Welcome");
  return c.ReadLine() == "JOIN #chan" && c.ReadLine() == "PRIVMSG Bot :XDCC SEND 7";
}

// dcc: after the request, offer a 1 GiB file and push it at full speed.
Trial XDCC(const std::string& dest, bool dcc) {
  loomcrest::testing::Listener irc;
  loomcrest::testing::Listener sender_listener;
  std::atomic<bool> ready{false};
  auto [ctx, cancel] = core::WithCancel(core::Background());
  auto progress = download::NewProgress(0);
  std::jthread peer([&] {
    auto c = irc.Accept();
    if (!c || !Register(*c)) {
      return;
    }
    if (!dcc) {
      ready = true;
      c->WaitClosed(20s);
      return;
    }
    c->SendLine(loomcrest::testing::DCCOfferLine("Bot", "tester", "file.mkv", sender_listener.port(), 1024 * kMiB));
    auto s = sender_listener.Accept();
    if (!s) {
      return;
    }
    const std::string block(kMiB, 'd');
    while (s->Send(block)) {
    }
  });
  auto engine = std::async(std::launch::async, [&, ctx = ctx] {
    return download::DownloadXDCCToFile(ctx, dest, nullptr, progress, IRCOptions(irc.port()));
  });
  if (dcc) {
    WaitFor([&] { return progress->Downloaded.load() >= 4 * kMiB; });
  } else {
    WaitFor([&] { return ready.load(); });
    std::this_thread::sleep_for(20ms);  // the request is out; the engine waits for the offer
  }
  Trial t = Stop(cancel, engine, progress, dest);
  if (!dcc) {
    // Nothing was received: there is no partial file to check.
    t.flushed = FileSize(download::PartPath(dest)) <= 0;
  }
  Clean(dest);
  return t;
}

void Report(const char* name, const std::vector<Trial>& trials) {
  std::vector<double> ms;
  int flushed = 0;
  for (const auto& t : trials) {
    ms.push_back(t.ms);
    flushed += t.flushed ? 1 : 0;
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
  };
  std::printf("pause %s trials=%zu flushed=%d p50_ms=%.2f p99_ms=%.2f max_ms=%.2f\n", name, ms.size(), flushed, at(0.5),
              at(0.99), ms.back());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int trials = 50;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--trials") == 0 && i + 1 < argc) {
      trials = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: %s [--trials N] [--only NAME,...]\n(names: http_full, http_stall, irc_offer, dcc_full, "
                   "parallel_full, parallel_limited)\n",
                   argv[0]);
      return 2;
    }
  }
  core::SetLogSinks({});
  loomcrest::testing::TempDir dir;
  const std::string dest = (dir.path() / "out.bin").string();
  loomcrest::testing::NginxServer nginx;
  if (!nginx.ok()) {
    std::fprintf(stderr, "nginx: %s\n", nginx.error().c_str());
    return 1;
  }
  {
    // Sparse: nginx serves it at full speed without touching the disk.
    int fd = ::open((nginx.Root() / "big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, 4096 * kMiB) != 0) {
      std::perror("big.bin");
      return 1;
    }
    ::close(fd);
  }
  struct Scenario {
    const char* name;
    std::function<Trial()> run;
  };
  const Scenario scenarios[] = {
      {"http_full", [&] { return HTTPFull(nginx, dest); }},
      {"http_stall", [&] { return HTTPStall(dest); }},
      {"irc_offer", [&] { return XDCC(dest, false); }},
      {"dcc_full", [&] { return XDCC(dest, true); }},
      {"parallel_full", [&] { return HTTPParallel(nginx, dest, 0, 4 * kMiB); }},
      {"parallel_limited", [&] { return HTTPParallel(nginx, dest, 32 * kMiB, kMiB); }},
  };
  for (const auto& s : scenarios) {
    if (!only.empty() && ("," + only + ",").find("," + std::string(s.name) + ",") == std::string::npos) {
      continue;
    }
    std::vector<Trial> runs;
    runs.reserve(static_cast<size_t>(trials));
    for (int i = 0; i < trials; ++i) {
      runs.push_back(s.run());
    }
    Report(s.name, runs);
  }
  return 0;
}
