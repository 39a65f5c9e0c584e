// loomcrest-demo-service: a small planning service for development, demos and
// the end-to-end tests. Single process, state in memory, jobs from a JSON file.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/core/log.h"
#include "internal/core/version_flag.h"
#include "tools/demo_service/flags.h"
#include "tools/demo_service/server.h"

namespace {

using loomcrest::demo::DemoServer;

void LoadJobFile(DemoServer& server, const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    loomcrest::core::Fatalf("cannot read job file {}", path);
  }
  std::stringstream buf;
  buf << in.rdbuf();
  auto doc = nlohmann::json::parse(buf.str(), nullptr, false);
  if (doc.is_discarded()) {
    loomcrest::core::Fatalf("job file {} is not JSON", path);
  }
  if (loomcrest::core::Error err = server.LoadJobs(doc)) {
    loomcrest::core::Fatalf("job file {}: {}", path, err.Message());
  }
}

// Written through a temporary name, so a reader never sees half a port.
void WritePortFile(const std::string& path, int port) {
  std::string tmp = path + ".tmp";
  std::ofstream(tmp) << port << "\n";
  std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

// An exception ends the demo tool with the runtime's message.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  if (loomcrest::core::VersionRequested(argc, argv)) {
    loomcrest::core::PrintVersion(stdout, "loomcrest-demo-service");
    return 0;
  }
  loomcrest::demo::ParsedFlags parsed = loomcrest::demo::ParseFlags(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.exit_code) {
    std::fputs(parsed.output.c_str(), stderr);
    return *parsed.exit_code;
  }
  loomcrest::demo::ProgramOptions& opts = parsed.options;

  // Signals are taken by sigwait below, not by a handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  if (opts.server.files_dir.empty() && !opts.jobs_path.empty()) {
    opts.server.files_dir = std::filesystem::absolute(opts.jobs_path).parent_path().string();
  }
  DemoServer server(loomcrest::core::RealClock(), opts.planner, opts.server);
  if (loomcrest::core::Error err = server.Start()) {
    loomcrest::core::FatalLine(err.Message());
  }
  if (!opts.jobs_path.empty()) {
    LoadJobFile(server, opts.jobs_path);
  }
  if (!opts.port_file.empty()) {
    // Written last, so a reader of the port file finds the jobs loaded.
    WritePortFile(opts.port_file, server.Port());
  }
  loomcrest::core::Logf("demo service listening on {} (pairing page {}/clients/new, admin page {}/admin)",
                        server.BaseURL(), server.BaseURL(), server.BaseURL());

  int sig = 0;
  sigwait(&stop_signals, &sig);
  loomcrest::core::Logf("demo service stopping (signal {})", sig);
  server.Stop();
  return 0;
}
