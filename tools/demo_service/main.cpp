// loomcrest-demo-service: a small planning service for development, demos and
// the end-to-end tests. Single process, state in memory, jobs from a JSON file.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "internal/core/log.h"
#include "tools/demo_service/server.h"

namespace {

using loomcrest::demo::DemoServer;
using loomcrest::demo::PlannerOptions;
using loomcrest::demo::ServerOptions;

constexpr const char* kUsage = R"(usage: loomcrest-demo-service [flags]

  --host ADDR               listen address (default 127.0.0.1)
  --port N                  listen port (default 0: any free port)
  --port-file PATH          write the chosen port to PATH once listening
  --jobs PATH               job file: {"files": [...], "jobs": [...]}
  --files-dir DIR           folder of the files named by "path" (default: the job file's folder)
  --auto-approve            approve every pairing code at its first poll
  --code-ttl SEC            validity of a pairing code (default 600)
  --poll-after SEC          poll hint given while pairing (default 2)
  --lease SEC               lease granted at lease time (default 120)
  --idle-retry SEC          retry hint of an empty lease answer (default 5)
  --poll-interval SEC       runtime setting poll_interval_sec (default 5)
  --heartbeat-interval SEC  runtime setting heartbeat_interval_sec (default 5)
  --heartbeat-extend SEC    runtime setting heartbeat_extend_sec (default 60)
  --dedupe-ttl SEC          runtime setting dedupe_claim_ttl_sec (default 600)
  --bandwidth-kib N         runtime setting bandwidth_limit_kib_per_sec (default 0)
  --log-requests            log one line per request to standard error
)";

[[noreturn]] void Usage(const std::string& problem) {
  if (!problem.empty()) {
    std::cerr << "loomcrest-demo-service: " << problem << "\n";
  }
  std::cerr << kUsage;
  std::exit(problem.empty() ? 0 : 2);  // NOLINT(concurrency-mt-unsafe): flags are read before any thread starts
}

int64_t ToInt(const std::string& flag, const std::string& v) {
  try {
    size_t used = 0;
    int64_t n = std::stoll(v, &used);
    if (used == v.size()) {
      return n;
    }
  } catch (const std::exception&) {
  }
  Usage(fmt::format("flag --{} needs an integer, got \"{}\"", flag, v));
}

}  // namespace

// An exception ends the demo tool with the runtime's message.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  PlannerOptions po;
  ServerOptions so;
  std::string jobs_path;
  std::string port_file;

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help" || arg == "-help") {
      Usage("");
    }
    if (!arg.starts_with("-")) {
      Usage(fmt::format("unexpected argument \"{}\"", arg));
    }
    std::string name = arg.substr(arg.starts_with("--") ? 2 : 1);
    std::string value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto need = [&]() -> std::string {
      if (has_value) {
        return value;
      }
      if (i + 1 >= argc) {
        Usage(fmt::format("flag --{} needs a value", name));
      }
      return argv[++i];
    };
    if (name == "auto-approve") {
      po.auto_approve = true;
    } else if (name == "log-requests") {
      so.log_requests = true;
    } else if (name == "host") {
      so.host = need();
    } else if (name == "port") {
      so.port = static_cast<int>(ToInt(name, need()));
    } else if (name == "port-file") {
      port_file = need();
    } else if (name == "jobs") {
      jobs_path = need();
    } else if (name == "files-dir") {
      so.files_dir = need();
    } else if (name == "code-ttl") {
      po.code_ttl = std::chrono::seconds(ToInt(name, need()));
    } else if (name == "poll-after") {
      po.poll_after_seconds = ToInt(name, need());
    } else if (name == "lease") {
      po.lease = std::chrono::seconds(ToInt(name, need()));
    } else if (name == "idle-retry") {
      po.idle_retry_after_seconds = ToInt(name, need());
    } else if (name == "poll-interval") {
      po.settings.poll_interval_sec = ToInt(name, need());
    } else if (name == "heartbeat-interval") {
      po.settings.heartbeat_interval_sec = ToInt(name, need());
    } else if (name == "heartbeat-extend") {
      po.settings.heartbeat_extend_sec = ToInt(name, need());
    } else if (name == "dedupe-ttl") {
      po.settings.dedupe_claim_ttl_sec = ToInt(name, need());
    } else if (name == "bandwidth-kib") {
      po.settings.bandwidth_limit_kib_per_sec = ToInt(name, need());
    } else {
      Usage(fmt::format("unknown flag -{}", name));
    }
  }

  // Signals are taken by sigwait below, not by a handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  if (so.files_dir.empty() && !jobs_path.empty()) {
    so.files_dir = std::filesystem::absolute(jobs_path).parent_path().string();
  }
  DemoServer server(loomcrest::core::RealClock(), po, so);
  if (loomcrest::core::Error err = server.Start()) {
    loomcrest::core::FatalLine(err.Message());
  }
  if (!jobs_path.empty()) {
    std::ifstream in(jobs_path);
    if (!in) {
      loomcrest::core::Fatalf("cannot read job file {}", jobs_path);
    }
    std::stringstream buf;
    buf << in.rdbuf();
    auto doc = nlohmann::json::parse(buf.str(), nullptr, false);
    if (doc.is_discarded()) {
      loomcrest::core::Fatalf("job file {} is not JSON", jobs_path);
    }
    if (loomcrest::core::Error err = server.LoadJobs(doc)) {
      loomcrest::core::Fatalf("job file {}: {}", jobs_path, err.Message());
    }
  }
  if (!port_file.empty()) {
    // Written last, so a reader of the port file finds the jobs loaded.
    std::string tmp = port_file + ".tmp";
    std::ofstream(tmp) << server.Port() << "\n";
    std::rename(tmp.c_str(), port_file.c_str());
  }
  loomcrest::core::Logf("demo service listening on {} (pairing page {}/clients/new, admin page {}/admin)",
                        server.BaseURL(), server.BaseURL(), server.BaseURL());

  int sig = 0;
  sigwait(&stop_signals, &sig);
  loomcrest::core::Logf("demo service stopping (signal {})", sig);
  server.Stop();
  return 0;
}
