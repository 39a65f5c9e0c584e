// The command line of the demo service program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/demo_service/flags.h"

namespace loomcrest::demo {
namespace {

using std::chrono::seconds;

TEST(DemoFlagsTest, DefaultsAndBothSpellings) {
  ParsedFlags none = ParseFlags({});
  // An unset exit_code means the program should go on and run; a set one means it should print
  // output and end.
  ASSERT_FALSE(none.exit_code);
  EXPECT_EQ(none.options.server.host, "127.0.0.1");
  EXPECT_EQ(none.options.server.port, 0);
  EXPECT_EQ(none.options.planner.code_ttl, seconds(600));
  EXPECT_EQ(none.options.planner.lease, seconds(120));
  EXPECT_FALSE(none.options.planner.auto_approve);
  EXPECT_EQ(none.options.planner.settings.dedupe_claim_ttl_sec, 600);
  EXPECT_EQ(none.options.planner.settings.max_parallel_downloads, 1);
  EXPECT_EQ(none.options.planner.retries, 0);

  // Mixes the accepted forms: one dash or two, and the value after an equals sign or as the next
  // argument. The two switches take no value, so --log-requests right after --auto-approve is read
  // as a flag of its own. Where the defaults are checked above, the values here differ from them,
  // so an ignored flag shows.
  ParsedFlags p = ParseFlags({"--port",
                              "8080",
                              "-lease=30",
                              "--code-ttl",
                              "90",
                              "--auto-approve",
                              "--log-requests",
                              "--jobs",
                              "jobs.json",
                              "--port-file=port",
                              "--poll-after",
                              "1",
                              "--idle-retry",
                              "3",
                              "--heartbeat-interval",
                              "2",
                              "--heartbeat-extend",
                              "40",
                              "--dedupe-ttl",
                              "50",
                              "--poll-interval",
                              "7",
                              "--bandwidth-kib",
                              "512",
                              "--max-parallel-downloads",
                              "3",
                              "--files-dir",
                              "files",
                              "--retries",
                              "3"});
  // Stops here on a refusal, with the parser's message, instead of reporting a mismatch for the
  // options below.
  ASSERT_FALSE(p.exit_code) << p.output;
  const PlannerOptions& po = p.options.planner;
  EXPECT_EQ(p.options.server.port, 8080);
  // lease and code_ttl are durations, while the other times are plain numbers of seconds.
  EXPECT_EQ(po.lease, seconds(30));
  EXPECT_EQ(po.code_ttl, seconds(90));
  EXPECT_TRUE(po.auto_approve);
  EXPECT_TRUE(p.options.server.log_requests);
  EXPECT_EQ(p.options.jobs_path, "jobs.json");
  EXPECT_EQ(p.options.port_file, "port");
  EXPECT_EQ(p.options.server.files_dir, "files");
  EXPECT_EQ(po.poll_after_seconds, 1);
  EXPECT_EQ(po.idle_retry_after_seconds, 3);
  EXPECT_EQ(po.settings.heartbeat_interval_sec, 2);
  EXPECT_EQ(po.settings.heartbeat_extend_sec, 40);
  EXPECT_EQ(po.settings.dedupe_claim_ttl_sec, 50);
  EXPECT_EQ(po.settings.poll_interval_sec, 7);
  EXPECT_EQ(po.settings.bandwidth_limit_kib_per_sec, 512);
  EXPECT_EQ(po.settings.max_parallel_downloads, 3);
  EXPECT_EQ(po.retries, 3);
}

TEST(DemoFlagsTest, HelpAndRefusalsEndWithUsage) {
  struct Case {
    std::vector<std::string> args;
    // 0 for help that was asked for, 2 for a command line that was refused.
    int exit_code;
    // How the output must begin; the empty string of the help cases matches any output.
    std::string says;
  };
  // Messages name a flag with one dash even when it was typed with two. In the last case the
  // switch does not take the next word as its value, so "extra" is left over and refused.
  const std::vector<Case> cases = {
      {{"--help"}, 0, ""},
      {{"-h"}, 0, ""},
      {{"--port", "eighty"}, 2, "invalid value \"eighty\" for flag -port"},
      {{"--lease"}, 2, "flag needs an argument: -lease"},
      {{"--nope"}, 2, "flag provided but not defined: -nope"},
      {{"--auto-approve", "extra"}, 2, "unexpected argument \"extra\""},
  };
  for (const auto& c : cases) {
    // Needs at least one argument in each case.
    SCOPED_TRACE(c.args.front());
    ParsedFlags p = ParseFlags(c.args);
    // Must stop the test when unset, since the next line dereferences the optional.
    ASSERT_TRUE(p.exit_code);
    EXPECT_EQ(*p.exit_code, c.exit_code);
    EXPECT_TRUE(p.output.starts_with(c.says)) << p.output;
    // The usage text follows the error message too, so it is searched for and not expected at the
    // start.
    EXPECT_NE(p.output.find("Usage of loomcrest-demo-service:\n"), std::string::npos);
    EXPECT_NE(p.output.find("  -heartbeat-extend int\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace loomcrest::demo
