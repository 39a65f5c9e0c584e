/*
 * Turns the command line into the options of the planner and the server. The flags are bound to
 * variables first, then parsed, and the values that need another type are converted last. Whenever
 * parsing ends with an exit code, the caller gets that code and a text in place of finished
 * options.
 */
#include "tools/demo_service/flags.h"

#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "internal/config/flags.h"

namespace loomcrest::demo {
namespace {

// Fractions are cut off: 1500 ms gives 1.
int64_t Seconds(core::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

}  // namespace

ParsedFlags ParseFlags(const std::vector<std::string>& args) {
  ParsedFlags out;
  PlannerOptions& po = out.options.planner;
  ServerOptions& so = out.options.server;
  // A reference into out, like po and so, so flags bound to its fields write straight into the
  // result.
  RuntimeSettings& rs = po.settings;
  // These three are held as integers while parsing because their options have other types: an int
  // for the port and durations for the rest. They start from the defaults in the options, since
  // they are copied back whether or not a flag was given.
  int64_t port = so.port;
  int64_t code_ttl = Seconds(po.code_ttl);
  int64_t lease = Seconds(po.lease);

  config::FlagSet flags("loomcrest-demo-service");
  flags.String("host", &so.host, "listen address");
  flags.Int("port", &port, "listen port (0: any free port)");
  flags.String("port-file", &out.options.port_file, "write the chosen port to this file once listening");
  flags.String("jobs", &out.options.jobs_path, R"(job file: {"files": [...], "jobs": [...]})");
  flags.String("files-dir", &so.files_dir, R"(folder of the files named by "path" (default: the job file's folder))");
  flags.Bool("auto-approve", &po.auto_approve, "approve every pairing code at its first poll");
  flags.Int("code-ttl", &code_ttl, "validity of a pairing code in seconds");
  flags.Int("poll-after", &po.poll_after_seconds, "poll hint given while pairing, in seconds");
  flags.Int("lease", &lease, "lease granted at lease time, in seconds");
  flags.Int("retries", &po.retries, "times a job reported RETRYABLE_ERROR is queued again");
  flags.Int("idle-retry", &po.idle_retry_after_seconds, "retry hint of an empty lease answer, in seconds");
  flags.Int("poll-interval", &rs.poll_interval_sec, "runtime setting poll_interval_sec");
  flags.Int("heartbeat-interval", &rs.heartbeat_interval_sec, "runtime setting heartbeat_interval_sec");
  flags.Int("heartbeat-extend", &rs.heartbeat_extend_sec, "runtime setting heartbeat_extend_sec");
  flags.Int("dedupe-ttl", &rs.dedupe_claim_ttl_sec, "runtime setting dedupe_claim_ttl_sec");
  flags.Int("bandwidth-kib", &rs.bandwidth_limit_kib_per_sec, "runtime setting bandwidth_limit_kib_per_sec");
  flags.Int("max-parallel-downloads", &rs.max_parallel_downloads, "runtime setting max_parallel_downloads");
  flags.Bool("log-requests", &so.log_requests, "log one line per request to standard error");

  config::FlagSet::Outcome parsed = flags.Parse(args);
  // The program takes no positional arguments, so the first one left over is reported with the
  // usage and exit code 2. A code already set by Parse takes precedence.
  if (!parsed.exit_code && !parsed.rest.empty()) {
    parsed.exit_code = 2;
    parsed.output = fmt::format("unexpected argument \"{}\"\n{}", parsed.rest.front(), flags.Usage());
  }
  // Tests whether a code is present, not whether it is nonzero: a code of 0 also returns here.
  if (parsed.exit_code) {
    out.exit_code = parsed.exit_code;
    out.output = std::move(parsed.output);
    return out;
  }
  // Reached only when the program is to run; on the early return these three options keep their
  // defaults.
  so.port = static_cast<int>(port);
  po.code_ttl = std::chrono::seconds(code_ttl);
  po.lease = std::chrono::seconds(lease);
  return out;
}

}  // namespace loomcrest::demo
