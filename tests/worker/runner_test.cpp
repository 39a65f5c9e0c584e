// The poll loop, the job outcomes decided before a download, and completion
// reports with retry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/file.h"
#include "internal/download/errors.h"
#include "internal/runtime/config_manager.h"
#include "tests/worker/worker_fixture.h"

// Table rows name only the fields they need.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace loomcrest::worker::wtest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs a Runner against a fake service, a fake clock and a download folder, and checks what
// becomes visible outside: requests, reports, observer events, log lines and waits. The answers to
// lease, claim, file and completion are scripted before the run starts. A run then ends by a
// cancel, from the test or from the lease handler, and returns ErrCanceled, or it ends by itself
// with ErrClientRevoked. Where the test cancels, it first waits until the run has reached the
// moment in question. Two small helpers, for the bandwidth limit and for the ending of an engine
// error, are tested without a run.
class RunnerTest : public WorkerTest {};

// ---------------------------------------------------------------------------
// Settings and small helpers

// Local settings, out-of-range ones replaced by their defaults, reach the
// claim and the idle wait while the service sends none.
TEST_F(RunnerTest, LocalSettingsReachTheClaimAndTheIdleWait) {
  struct Case {
    api::RuntimeSettings local;
    int64_t want_ttl;
    core::Duration want_wait;
  };
  // The first number of a row is the poll interval and the last one the claim's lifetime, both in
  // seconds. Row one passes 5 and 99 through, row two replaces 0 and -1 by 60 and 1800, and row
  // three cuts 90000 down to 86400, which is 24 h.
  const Case cases[] = {
      {{"", 5, 1, 0, 7, 30, 99}, 99, 5s},
      {{"", 0, 0, -1, 0, 0, -1}, 1800, 60s},
      {{"", 90000, 1, 0, 20, 600, 90000}, 86400, 24h},
  };
  for (const auto& c : cases) {
    svc_.ClearRequests();
    // Sleeps() collects over a clock's whole life, so each row needs a new one. It has to be in
    // place before Options() is called.
    clock_ = std::make_shared<core::FakeClock>();
    svc_.Enqueue(kLeasePath, 200, LeaseBody(HTTPJob("j1", URL("/files/video.mp4"))));
    // IN_PROGRESS ends the job right after its claim, so the row needs neither a file nor a
    // download.
    svc_.Enqueue(kClaimPath, 200, R"({"status":"IN_PROGRESS"})");
    RunnerOptions o = Options();
    o.RuntimeConfig = runtime::NewConfigManager(api_, c.local);
    Runner r(o);
    auto run = StartRun(r);
    // The second lease has to be seen first. A waiter alone could also be the poll loop waiting
    // for j1 to end, and cancelling then would miss the idle wait.
    ASSERT_TRUE(Eventually([&] { return svc_.RequestsTo(kLeasePath).size() == 2; }));
    ASSERT_TRUE(clock_->WaitForWaiters(1));  // the idle wait after the second lease
    run.cancel();
    EXPECT_EQ(run.Wait(), core::ErrCanceled);
    auto claims = svc_.RequestsTo(kClaimPath);
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(Json::parse(claims[0].body).at("ttl_seconds"), c.want_ttl);
    // The poll loop waits while j1 runs, then the idle wait after the next lease.
    ASSERT_FALSE(clock_->Sleeps().empty());
    EXPECT_EQ(clock_->Sleeps().back(), c.want_wait);
  }
}

TEST_F(RunnerTest, BandwidthLimitFromServerSettings) {
  struct Case {
    int64_t kib;
    int64_t want;
  };
  // The service speaks in KiB and the result is in bytes: 512 * 1024 = 524288. A negative value
  // becomes 0.
  for (const Case& c : {Case{512, 524288}, Case{-5, 0}, Case{0, 0}}) {
    svc_.Enqueue(kConfigPath, 200, Json{{"bandwidth_limit_kib_per_sec", c.kib}}.dump());
    auto mgr = runtime::NewConfigManager(api_, runtime::DefaultSettings());
    // Refresh returns an error, so false means that the settings were fetched.
    ASSERT_FALSE(mgr->Refresh(core::Background()));
    EXPECT_EQ(runtime::BandwidthLimitBytesPerSec(mgr->Current()), c.want) << c.kib;
  }
}

TEST(EngineEndingTest, StopsFollowTheStopModeAndOtherErrorsTheirKind) {
  struct Case {
    const char* name;
    core::Error err;
    bool stopped;
    StopMode mode;
    Ending want;
  };
  const core::Error other = core::NewError("connection reset");
  // With stopped true the mode decides, even over another error: "connection reset" in a pause is
  // kPaused. With stopped false the mode is ignored and the same error is kDownloadFailed,
  // although the mode still says kPause. A cancellation without a mode or without a stop counts as
  // a shutdown.
  const Case cases[] = {
      {"PauseCancels", core::ErrCanceled, true, StopMode::kPause, Ending::kPaused},
      {"ShutdownCancels", core::ErrCanceled, true, StopMode::kShutdown, Ending::kShutdown},
      {"CancelWithoutMode", core::ErrCanceled, true, StopMode::kNone, Ending::kShutdown},
      {"EngineCancelledAlone", core::ErrCanceled, false, StopMode::kNone, Ending::kShutdown},
      // A wait cut short by the stop ends with the engine's own error.
      {"PausedWaitOwnError", other, true, StopMode::kPause, Ending::kPaused},
      {"MismatchKeepsItsRow", download::ErrXDCCFilenameMismatch, false, StopMode::kNone, Ending::kFilenameMismatch},
      {"NotFoundKeepsItsRow", download::ErrHTTP404, false, StopMode::kPause, Ending::kHTTP404},
      {"OtherFails", other, false, StopMode::kPause, Ending::kDownloadFailed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EngineEnding(c.err, c.stopped, c.mode), c.want) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Outcomes decided by the poll loop, and simple downloads, through one leased job

struct OutcomeCase {
  std::string name;
  std::function<void(Json& job)> edit;  // changes to the standard HTTP job
  std::optional<FakeReply> claim;       // answer to the claim, when sent
  std::optional<std::string> file;      // served at /files/video.mp4 (else 404)
  bool dest_exists = false;             // video.mp4 is already in the folder
  // Rows whose job is refused before the claim, or has no dedupe key, set this to 0.
  size_t want_claims = 1;
  std::string want_status;
  std::string want_error;                                  // "*" prefix match when it ends with '*'
  std::function<Json(const std::string& dest)> want_data;  // null: no "data" key
};

class OutcomeTest : public RunnerTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(OutcomeTest, ReportsStatusErrorAndData) {
  const OutcomeCase& c = GetParam();
  Json job = HTTPJob("j1", URL("/files/video.mp4"));
  if (c.edit) {
    c.edit(job);
  }
  // Without a scripted answer the service's standard one applies, which lets the job go on to its
  // download.
  if (c.claim) {
    svc_.Enqueue(kClaimPath, *c.claim);
  }
  if (c.file) {
    ServeFile("/files/video.mp4", *c.file);
  }
  if (c.dest_exists) {
    loomcrest::testing::WriteFile(Dest("video.mp4"), "old");
  }
  // The run ends by its cancellation whatever became of the job: a failed job is reported and does
  // not end the poll loop.
  EXPECT_EQ(RunJob(Options(), job), core::ErrCanceled);

  EXPECT_EQ(svc_.RequestsTo(kClaimPath).size(), c.want_claims);
  auto done = Completions("j1");
  ASSERT_EQ(done.size(), 1u);
  const Json& res = done[0];
  EXPECT_EQ(res.at("status"), c.want_status);
  // The empty case has to come first, because back() on an empty string is undefined.
  if (c.want_error.empty()) {
    EXPECT_FALSE(res.contains("error")) << res.dump();
  } else if (c.want_error.back() == '*') {
    // The star is cut off before the comparison, so only the text up to the status is fixed and
    // the rest of the message may vary.
    EXPECT_THAT(res.at("error").get<std::string>(), StartsWith(c.want_error.substr(0, c.want_error.size() - 1)));
  } else {
    EXPECT_EQ(res.at("error"), c.want_error);
  }
  if (c.want_data) {
    ASSERT_TRUE(res.contains("data")) << res.dump();
    // The whole object is compared, so a surplus key fails the row just as a lacking one does.
    EXPECT_EQ(res.at("data"), c.want_data(Dest("video.mp4"))) << res.dump();
  } else {
    EXPECT_FALSE(res.contains("data")) << res.dump();
  }
}

// Fields a row leaves out keep the defaults of OutcomeCase, and those it names must stand in the
// order of their declaration, as C++20 demands of designated initialisers. The names become test
// names, so each has to be unique and made of letters and digits.
const OutcomeCase kOutcomeCases[] = {
    {.name = "NoDownloadPayload",
     .edit = [](Json& j) { j["payload"].erase("download"); },
     .want_claims = 0,
     .want_status = "FAILED",
     .want_error = "missing payload.download"},
    {.name = "InstructionWithoutFilename",
     .edit = [](Json& j) { j["payload"]["download"]["instruction"]["output"]["filename_video"] = " "; },
     .want_claims = 0,
     .want_status = "FAILED",
     .want_error = "missing output.filename_video"},
    {.name = "InstructionEscapingTheFolder",
     .edit = [](Json& j) { j["payload"]["download"]["instruction"]["output"]["dir"] = "../.."; },
     .want_claims = 0,
     .want_status = "FAILED",
     .want_error = "invalid output path"},
    {.name = "XdccChannelCarryingACommand",
     .edit =
         [](Json& j) {
           // A reference, so that the edits land in the job itself; a copy would be dropped at the
           // end of the lambda.
           auto& in = j["payload"]["download"]["instruction"];
           in["mode"] = "xdcc";
           // CR LF ends a line in IRC, so the text behind it would reach the server as a command
           // of its own. The job is refused before it is claimed.
           in["irc"] = {{"host", "127.0.0.1"},
                        {"port", 6667},
                        {"channel", "#gamma\r\nPRIVMSG Victim :injected line"},
                        {"bot", "Bot"},
                        {"package", 5}};
         },
     .want_claims = 0,
     .want_status = "FAILED",
     .want_error = "invalid irc.channel"},
    {.name = "ClaimRequestFailed",
     .claim = FakeReply::Json(500, R"({"error":"boom"})"),
     .want_status = "RETRYABLE_ERROR",
     .want_error = "dedupe_claim_failed: POST /api/client/v1/dedupe/claim failed: status=500*"},
    {.name = "ClaimInProgress",
     .claim = FakeReply::Json(200, R"({"status":"IN_PROGRESS"})"),
     .want_status = "NOT_FOUND_YET",
     .want_error = "dedupe_in_progress",
     .want_data =
         [](const std::string&) {
           // The job's dedupe key is reported even though nothing was fetched.
           return Json{{"dedupe_key", "dedupe-j1"}};
         }},
    {.name = "ClaimAlreadySucceededMergesEarlierData",
     .claim = FakeReply::Json(
         200, R"({"status":"ALREADY_SUCCEEDED","result":{"status":"SUCCESS","data":{"reason":"X","bytes":5}}})"),
     .want_status = "SUCCESS",
     .want_data =
         [](const std::string&) {
           // The data of the earlier result is kept and the key added to it. The reason stays "X"
           // and is not overwritten by DEDUPED.
           return Json{{"reason", "X"}, {"dedupe_key", "dedupe-j1"}, {"bytes", 5}};
         }},
    {.name = "ClaimAlreadySucceededWithoutResult",
     .claim = FakeReply::Json(200, R"({"status":"ALREADY_SUCCEEDED"})"),
     .want_status = "SUCCESS",
     .want_data =
         [](const std::string&) {
           // DEDUPED fills in only here, where the claim's answer brings no earlier data.
           return Json{{"reason", "DEDUPED"}, {"dedupe_key", "dedupe-j1"}};
         }},
    {.name = "ClaimStatusInLowerCase",
     .claim = FakeReply::Json(200, R"({"status":"claimed"})"),
     .want_status = "RETRYABLE_ERROR",
     .want_error = "unknown_dedupe_status: claimed"},
    {.name = "NoKeyAndDestinationExists",
     .edit = [](Json& j) { j["payload"]["download"]["instruction"]["dedupe_key"] = "  "; },
     .dest_exists = true,
     .want_claims = 0,
     .want_status = "SUCCESS",
     .want_data =
         [](const std::string& dest) {
           // The key of two blanks counts as none: no claim is sent, and the report carries an
           // empty string instead of the blanks.
           return Json{{"reason", "EXISTS"}, {"file_path", dest}, {"dedupe_key", ""}};
         }},
    {.name = "ClaimedAndDestinationExists",
     .dest_exists = true,
     .want_status = "SUCCESS",
     .want_data =
         [](const std::string& dest) {
           // With a key the claim goes out even though the file is already there, so want_claims
           // stays at 1.
           return Json{{"reason", "EXISTS"}, {"file_path", dest}, {"dedupe_key", "dedupe-j1"}};
         }},
    {.name = "DownloadFinished",
     .edit =
         [](Json& j) {
           auto& in = j["payload"]["download"]["instruction"];
           in["quality"] = {{"selected", "1080p"}, {"requested", "best"}};
         },
     .file = std::string(3000, 'x'),
     .want_status = "SUCCESS",
     .want_data =
         [](const std::string& dest) {
           // The chosen quality is reported twice, as quality_selected and inside the quality
           // object. The bytes are the size of the file served.
           return Json{{"file_path", dest},
                       {"bytes", 3000},
                       {"dedupe_key", "dedupe-j1"},
                       {"quality_selected", "1080p"},
                       {"quality", {{"requested", "best"}, {"selected", "1080p"}}},
                       {"website_url", "https://example.invalid/page"},
                       {"candidate_id", "cand-j1"},
                       {"provider", "fake"}};
         }},
    {.name = "OtherDownloadError",
     .edit = [](Json& j) { j["payload"]["download"]["instruction"]["video_url"] = "ftp://example.invalid/x"; },
     .want_status = "RETRYABLE_ERROR",
     .want_error = "unsupported_url_scheme",
     .want_data =
         [](const std::string&) {
           // The URL scheme is judged after the claim, unlike the output path and the checksum, so
           // this job costs one claim and ends as retryable.
           return Json{{"dedupe_key", "dedupe-j1"}};
         }},
    {.name = "ChecksumMatchesAndIsReported",
     .edit =
         [](Json& j) {
           // Given in capitals on purpose for the row: the comparison ignores case, and the report
           // below has the digest in small letters.
           j["payload"]["download"]["instruction"]["sha256"] =
               "E1630F843370F402870799E14ABBF2B06AF2D23B0153658E1211DFFABC61AD8F";
         },
     .file = std::string(3000, 'x'),
     .want_status = "SUCCESS",
     .want_data =
         [](const std::string& dest) {
           // Compared with a job that asks for no checksum, only the sha256 key is added. The job
           // names no quality here, and its fields are still sent as empty strings.
           return Json{{"file_path", dest},
                       {"bytes", 3000},
                       {"dedupe_key", "dedupe-j1"},
                       {"quality_selected", ""},
                       {"quality", {{"requested", ""}, {"selected", ""}}},
                       {"website_url", "https://example.invalid/page"},
                       {"candidate_id", "cand-j1"},
                       {"provider", "fake"},
                       {"sha256", "e1630f843370f402870799e14abbf2b06af2d23b0153658e1211dffabc61ad8f"}};
         }},
    {.name = "ChecksumMismatchTwice",
     .edit = [](Json& j) { j["payload"]["download"]["instruction"]["sha256"] = std::string(64, '0'); },
     .file = std::string(3000, 'x'),
     .want_status = "RETRYABLE_ERROR",
     .want_error = "checksum_mismatch",
     .want_data =
         [](const std::string&) {
           // The digest under "actual" is that of 3000 times 'x', the same one the matching row
           // above expects.
           return Json{{"expected", std::string(64, '0')},
                       {"actual", "e1630f843370f402870799e14abbf2b06af2d23b0153658e1211dffabc61ad8f"},
                       {"dedupe_key", "dedupe-j1"}};
         }},
    {.name = "InvalidChecksum",
     .edit = [](Json& j) { j["payload"]["download"]["instruction"]["sha256"] = "e1630f84"; },
     .want_claims = 0,
     .want_status = "FAILED",
     .want_error = "invalid instruction.sha256"},
    {.name = "DestinationExistsIsNotHashed",
     .edit = [](Json& j) { j["payload"]["download"]["instruction"]["sha256"] = std::string(64, '0'); },
     .dest_exists = true,
     .want_status = "SUCCESS",
     .want_data =
         [](const std::string& dest) {
           // The file on disk holds "old", which does not have the all-zero digest asked for, and
           // the job still ends in SUCCESS: an existing file is taken as it is.
           return Json{{"reason", "EXISTS"}, {"file_path", dest}, {"dedupe_key", "dedupe-j1"}};
         }},
};

INSTANTIATE_TEST_SUITE_P(Table, OutcomeTest, ::testing::ValuesIn(kOutcomeCases),
                         [](const auto& info) { return info.param.name; });

TEST_F(RunnerTest, Http404ReportsTheVideoURL) {
  // No file is served under this path, so the request for it ends in a 404.
  ASSERT_EQ(RunJob(Options(), HTTPJob("j1", URL("/missing.mp4"))), core::ErrCanceled);
  auto done = Completions("j1");
  ASSERT_EQ(done.size(), 1u);
  // The report names the URL that was not found next to the key, so the service can tell which
  // source failed.
  EXPECT_EQ(done[0].at("data"), (Json{{"url", URL("/missing.mp4")}, {"dedupe_key", "dedupe-j1"}}));
  // No DownloadFinished and no JobCleared of its own: the next lease clears the job.
  EXPECT_THAT(obs_->Events(), ElementsAre("Poll(true)", "JobLeased(j1,download)", "DownloadStarted(video.mp4)",
                                          "Error(http_404)", "Poll(true)", "JobCleared"));
}

TEST_F(RunnerTest, ClaimCarriesKeyTTLQualityAndMeta) {
  Json job = HTTPJob("j1", URL("/files/video.mp4"));
  auto& in = job["payload"]["download"]["instruction"];
  // A blank key in the instruction does not count. The one under payload.dedupe is used instead,
  // and " k " goes out trimmed as "k".
  in["dedupe_key"] = " ";
  in["provider"] = "";
  in["quality"] = {{"selected", "720p"}};
  job["payload"]["dedupe"] = {{"dedupe_key", " k "}};
  svc_.Enqueue(kClaimPath, 200, R"({"status":"IN_PROGRESS"})");
  ASSERT_EQ(RunJob(Options(), job), core::ErrCanceled);
  auto claims = svc_.RequestsTo(kClaimPath);
  ASSERT_EQ(claims.size(), 1u);
  // The empty provider is still sent in meta, and quality holds just the field the job gave,
  // without an empty "requested".
  EXPECT_EQ(Json::parse(claims[0].body),
            (Json{{"client_id", "client-1"},
                  {"job_id", "j1"},
                  {"attempt_id", "attempt-j1"},
                  {"dedupe_key", "k"},
                  {"ttl_seconds", 1800},
                  {"quality", {{"selected", "720p"}}},
                  {"meta",
                   {{"provider", ""}, {"candidate_id", "cand-j1"}, {"website_url", "https://example.invalid/page"}}}}));
  EXPECT_EQ(logs_->StartingWith("download in progress elsewhere: "),
            std::vector<std::string>{R"(download in progress elsewhere: "video.mp4")"});
}

// ---------------------------------------------------------------------------
// The poll loop

TEST_F(RunnerTest, LeaseFailuresBackOffAndSuccessResets) {
  // Five failures, an empty answer, one more failure, then the run is stopped.
  int calls = 0;
  AsyncRun* run_ptr = nullptr;
  // The handler runs on a thread of the service and may be called before StartRun has returned
  // here. It takes the same lock, so it cannot reach run_ptr before the block below has set it.
  std::mutex mu;
  svc_.SetHandler(kLeasePath, [&](const RecordedRequest&) {
    std::lock_guard lock(mu);
    ++calls;
    // The empty answer counts as a success and resets the back-off: the seventh call fails and
    // waits 500 ms again, not 16 s.
    if (calls == 6) {
      return FakeReply::Json(200, NoJobBody(0));
    }
    if (calls == 8) {
      run_ptr->cancel();
    }
    return FakeReply::Json(500, R"({"error":"down"})");
  });
  clock_->SetAutoAdvance(true);
  Runner r(Options());
  AsyncRun run;
  {
    std::lock_guard lock(mu);
    run = StartRun(r);
    run_ptr = &run;
  }
  EXPECT_EQ(run.Wait(), core::ErrCanceled);
  // Five doubling waits, the idle wait of 2 s after the empty answer, then the first step of the
  // back-off again. The cancelled eighth request adds no wait.
  EXPECT_EQ(clock_->Sleeps(), (std::vector<core::Duration>{500ms, 1s, 2s, 4s, 8s, 2s, 500ms}));
  auto lease_logs = logs_->StartingWith("lease error: ");
  // Calls 1 to 5 and 7 are sure to be logged. Whether the eighth, cancelled while it was answered,
  // leaves a line is not fixed here.
  ASSERT_GE(lease_logs.size(), 6u);
  EXPECT_EQ(lease_logs[0],
            "lease error: POST /api/client/v1/jobs/lease failed: status=500 body={down <nil>} (sleep 500ms)");
  EXPECT_THAT(lease_logs[4], ::testing::EndsWith("(sleep 8s)"));
  auto ev = obs_->Events();
  ASSERT_GE(ev.size(), 14u);
  // A failed lease leaves two events, Poll(false) and its error, so five failures fill places 0 to
  // 9. The empty answer follows at 10 and 11, and the seventh call starts at 12.
  EXPECT_EQ(ev[0], "Poll(false)");
  EXPECT_THAT(ev[1], StartsWith("Error(POST /api/client/v1/jobs/lease failed: status=500"));
  EXPECT_EQ(ev[10], "Poll(true)");
  EXPECT_EQ(ev[11], "JobCleared");
  EXPECT_EQ(ev[12], "Poll(false)");
}

// An engine whose download of job jN ends as outcomes[N-1] says: a write
// that found the disk full, or a finished file.
class OutcomeEngine final : public DownloadEngine {
 public:
  explicit OutcomeEngine(std::vector<bool> full) : full_(std::move(full)) {}
  download::DownloadOutcome Download(const core::ContextPtr& /*ctx*/, const JobPlan& plan,
                                     const download::BandwidthBudgetPtr& /*budget*/,
                                     const download::ProgressPtr& progress) override {
    // "j3" gives index 2. A job beyond the end of the list finishes its file.
    const size_t n = std::stoul(plan.Job.JobID.substr(1)) - 1;
    if (n < full_.size() && full_[n]) {
      // The same error a real write gives on a full disk: the runner has to recognise ENOSPC to
      // hold its leases, and the report carries the system's text for it.
      return {std::nullopt, progress, core::SysError("write", plan.Dest + ".part", ENOSPC)};
    }
    loomcrest::testing::WriteFile(plan.Dest, "abc");
    return {download::Result{plan.Dest, 3}, progress, {}};
  }

 private:
  std::vector<bool> full_;
};

// A download that found the disk full holds the next lease until 16 MiB more
// are free (looked at every 2 s) or the hold has passed: 30 s, doubling while
// the disk stays full, back to 30 s after a download finished.
TEST_F(RunnerTest, FullDiskHoldsLeasesUntilSpaceIsFreed) {
  // j1 full, space freed after two looks; j2 full, nothing freed: the 60 s
  // hold runs out; j3 finishes; j4 full: a 30 s hold again.
  const std::vector<bool> full = {true, true, false, true};
  // Counted in the handler and read by the test after the run.
  std::atomic<int> leases{0};
  std::mutex mu;
  AsyncRun* run_ptr = nullptr;
  svc_.SetHandler(kLeasePath, [&](const RecordedRequest&) {
    std::lock_guard lock(mu);
    const int n = ++leases;
    // Every job gets a file name of its own. With a shared one, a job after the finished j3 would
    // find its destination there and never reach the engine.
    if (n <= 4) {
      return FakeReply::Json(200,
                             LeaseBody(HTTPJob("j" + std::to_string(n), URL("/v.mp4"), fmt::format("v{}.mp4", n))));
    }
    // The fifth request ends the run while it is being answered, so no further hold or idle wait
    // can add to the sleeps counted below.
    run_ptr->cancel();
    return FakeReply::Json(200, NoJobBody(7));
  });
  std::atomic<int> looks{0};
  RunnerOptions o = Options();
  o.Engine = std::make_shared<OutcomeEngine>(full);
  o.FreeSpace = [&](const std::string& dir) -> core::Result<int64_t> {
    EXPECT_EQ(dir, dir_.str());
    // The first hold looks three times (at its start and after 2 s and 4 s);
    // the third look finds 16 MiB freed.
    return ++looks >= 3 ? int64_t{16} << 20 : 0;
  };
  clock_->SetAutoAdvance(true);
  Runner r(o);
  AsyncRun run;
  {
    std::lock_guard lock(mu);
    run = StartRun(r);
    run_ptr = &run;
  }
  EXPECT_EQ(run.Wait(), core::ErrCanceled);
  EXPECT_EQ(leases.load(), 5);
  // The looks of the three holds: 2 + 30 + 15 (the samples and the poll
  // loop's waits while a job runs are left out).
  EXPECT_EQ(std::ranges::count(clock_->Sleeps(), core::Duration(kSpacePoll)), 47);
  for (const std::string job : {"j1", "j2", "j4"}) {
    auto done = Completions(job);
    ASSERT_EQ(done.size(), 1u) << job;
    EXPECT_EQ(done[0].at("status"), "RETRYABLE_ERROR");
    EXPECT_THAT(done[0].at("error").get<std::string>(), ::testing::EndsWith("No space left on device"));
  }
  // This success resets the doubling, so the hold after j4 is announced with 30 s and not with 2
  // minutes.
  EXPECT_EQ(Completions("j3").at(0).at("status"), "SUCCESS");
  EXPECT_THAT(logs_->StartingWith("download folder full: "),
              ElementsAre("download folder full: next lease once 16 MiB more are free, at the latest in 30s",
                          "download folder full: next lease once 16 MiB more are free, at the latest in 1m0s",
                          "download folder full: next lease once 16 MiB more are free, at the latest in 30s"));
  // Only the first hold ends because space was freed; the other two end by time and do not log
  // this line.
  EXPECT_THAT(logs_->StartingWith("download folder has space again"), ::testing::SizeIs(1));
}

// An engine that finds every file too large for the folder.
class TooLargeEngine final : public DownloadEngine {
 public:
  download::DownloadOutcome Download(const core::ContextPtr& /*ctx*/, const JobPlan& /*plan*/,
                                     const download::BandwidthBudgetPtr& /*budget*/,
                                     const download::ProgressPtr& progress) override {
    // Fails without having written anything, unlike the full-disk error above, which comes from a
    // write.
    return {std::nullopt, progress, download::ErrInsufficientSpace};
  }
};

// One folder and the number of 2 s waits its hold must take; 0 means that the next lease follows
// without a hold.
struct SpaceCase {
  const char* name;
  int64_t free;  // the folder's free bytes; < 0: they cannot be read
  size_t hold_looks;
};

class InsufficientSpaceTest : public WorkerTest, public ::testing::WithParamInterface<SpaceCase> {};

// A file too large for the folder ends its own job, retryable, with the code
// insufficient_space; the next lease follows at once unless the folder
// itself is below the hold's 16 MiB, when the full-disk hold applies.
TEST_P(InsufficientSpaceTest, HoldsLeasesOnlyWhenTheFolderIsFull) {
  const SpaceCase& c = GetParam();
  std::atomic<int> leases{0};
  std::mutex mu;
  AsyncRun* run_ptr = nullptr;
  svc_.SetHandler(kLeasePath, [&](const RecordedRequest&) {
    std::lock_guard lock(mu);
    // The one job is handed out first, and the second lease request stops the run. Reaching it
    // shows that the hold, if there was one, has ended.
    if (++leases == 1) {
      return FakeReply::Json(200, LeaseBody(HTTPJob("j1", URL("/v.mp4"), "v1.mp4")));
    }
    run_ptr->cancel();
    return FakeReply::Json(200, NoJobBody(7));
  });
  RunnerOptions o = Options();
  o.Engine = std::make_shared<TooLargeEngine>();
  o.FreeSpace = [&](const std::string&) -> core::Result<int64_t> {
    // A failed reading is an error of its own and must not be taken for 0 free bytes, which would
    // start a hold.
    if (c.free < 0) {
      return core::Fail(core::NewError("statvfs failed"));
    }
    return c.free;
  };
  clock_->SetAutoAdvance(true);
  Runner r(o);
  AsyncRun run;
  {
    std::lock_guard lock(mu);
    run = StartRun(r);
    run_ptr = &run;
  }
  EXPECT_EQ(run.Wait(), core::ErrCanceled);
  auto done = Completions("j1");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].at("status"), "RETRYABLE_ERROR");
  EXPECT_EQ(done[0].at("error"), "insufficient_space");
  const auto sleeps = clock_->Sleeps();
  // The waits of a hold are told apart by their length. The lease answer's hint of 7 s cannot be
  // mistaken for one.
  EXPECT_EQ(static_cast<size_t>(std::count(sleeps.begin(), sleeps.end(), 2s)), c.hold_looks);
  EXPECT_THAT(logs_->StartingWith("download folder full: "), ::testing::SizeIs(c.hold_looks > 0 ? 1 : 0));
}

// 1 GiB is well above the 16 MiB limit, and a folder whose space cannot be read is treated as
// having room, so neither holds. 1 MiB is below it and never grows, so the hold lasts its full 30
// s: 15 waits of 2 s.
INSTANTIATE_TEST_SUITE_P(Folders, InsufficientSpaceTest,
                         ::testing::Values(SpaceCase{"FolderWithRoom", int64_t{1} << 30, 0},
                                           SpaceCase{"FreeSpaceUnknown", -1, 0},
                                           SpaceCase{"FolderBelowHold", int64_t{1} << 20, 15}),
                         [](const ::testing::TestParamInfo<SpaceCase>& info) { return std::string(info.param.name); });

TEST_F(RunnerTest, IdleWaitFollowsRetryHintThenPollInterval) {
  struct Case {
    std::string name;
    int64_t retry_after;
    std::optional<std::string> settings;  // the service's settings; none: the fixture's stay
    core::Duration want;
  };
  // The order of precedence: the hint of the lease answer, then the service's settings, then the
  // local ones. A hint of 0 counts as none. A poll interval of 0 from the service becomes the
  // default of 60 s and does not fall back to the local 2 s.
  const Case cases[] = {
      {"RetryHint", 7, std::nullopt, 7s},
      {"RetryHintBeatsSettings", 7, R"({"poll_interval_sec":15})", 7s},
      {"SettingsPollInterval", 0, R"({"poll_interval_sec":15})", 15s},
      {"SettingsDefault", 0, R"({"poll_interval_sec":0})", 60s},
      {"NoServiceSettings", 0, std::nullopt, 2s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loomcrest::testing::FakeService svc;
    auto api = api::Client::New(svc.BaseURL(), "client-1", "token-1");
    svc.Enqueue(kLeasePath, 200, NoJobBody(c.retry_after));
    auto clock = std::make_shared<core::FakeClock>();
    RunnerOptions o = Options();
    o.API = api;
    o.Clock = clock;
    // Without settings in the row the request gets a 404, which leaves the local settings in
    // force.
    svc.SetHandler(kConfigPath, [s = c.settings](const RecordedRequest&) {
      return s ? FakeReply::Json(200, *s) : FakeReply::Json(404, R"({"error":"not_found"})");
    });
    o.RuntimeConfig = runtime::NewConfigManager(api, LocalSettings());
    Runner r(o);
    auto run = StartRun(r);
    // The clock does not advance by itself, so the run stands in its first idle wait and Sleeps()
    // holds exactly that one.
    ASSERT_TRUE(clock->WaitForWaiters(1));
    run.cancel();
    EXPECT_EQ(run.Wait(), core::ErrCanceled);
    EXPECT_EQ(clock->Sleeps(), std::vector<core::Duration>{c.want});
  }
}

TEST_F(RunnerTest, RevocationEndsTheRun) {
  struct Case {
    std::string name;
    std::function<void(FakeService&, const std::string& file_url)> script;
    std::vector<std::string> want_first_events;
    size_t want_completions;
  };
  // The scripts below capture this by reference, so it has to outlive the loop that calls them.
  const std::string revoked = R"({"error":"CLIENT_REVOKED_OR_MISSING"})";
  const Case cases[] = {
      {"OnLease", [](FakeService& s, const std::string&) { s.SetRevoked(true); }, {"Poll(false)", "Error("}, 0},
      {"OnClaim",
       [&](FakeService& s, const std::string& url) {
         // The claim is the first request to meet the revocation, so the job has been announced to
         // the observer but no download has started.
         s.Enqueue(kLeasePath, 200, LeaseBody(HTTPJob("j1", url)));
         s.Enqueue(kClaimPath, 403, revoked);
       },
       {"Poll(true)", "JobLeased(j1,download)"},
       0},
      {"OnComplete",
       [&](FakeService& s, const std::string& url) {
         Json job = HTTPJob("j1", url);
         // Without its download part the job fails before any claim, which makes the completion
         // report the first request to be refused.
         job["payload"].erase("download");
         s.Enqueue(kLeasePath, 200, LeaseBody(job));
         s.Enqueue(CompletePath("j1"), 403, revoked);
       },
       {"Poll(true)", "JobLeased(j1,download)"},
       1},
      {"OnHeartbeat",
       [&](FakeService& s, const std::string& url) {
         s.Enqueue(kLeasePath, 200, LeaseBody(HTTPJob("j1", url)));
         s.SetHandler("/files/video.mp4", [](const RecordedRequest&) {
           FakeReply r = FakeReply::Json(200, std::string(10000, 'v'));
           // The body stops after 100 of its 10000 bytes. The download stays open, so the
           // revocation has to arrive by the heartbeat and break it off.
           r.hang_after_body_bytes = 100;
           return r;
         });
         s.Enqueue(HeartbeatPath("j1"), 403, revoked);
       },
       {"Poll(true)", "JobLeased(j1,download)", "DownloadStarted(video.mp4)"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loomcrest::testing::FakeService svc;
    c.script(svc, svc.BaseURL() + "/files/video.mp4");
    auto obs = std::make_shared<RecordingObserver>();
    auto clock = std::make_shared<core::FakeClock>();
    // Lets the time up to the first heartbeat pass without the test moving the clock.
    clock->SetAutoAdvance(true);
    RunnerOptions o = Options();
    o.API = api::Client::New(svc.BaseURL(), "client-1", "token-1");
    o.Observer = obs;
    o.Clock = clock;
    Runner r(o);
    auto run = StartRun(r);
    // Nobody cancels the run before this line: it has to end by itself, with the revocation as its
    // error.
    EXPECT_EQ(run.Wait(), ErrClientRevoked);
    auto ev = obs->Events();
    ASSERT_GE(ev.size(), c.want_first_events.size());
    for (size_t i = 0; i < c.want_first_events.size(); ++i) {
      // Prefixes only, since "Error(" is followed by a message the table does not fix.
      EXPECT_THAT(ev[i], StartsWith(c.want_first_events[i]));
    }
    for (const auto& e : ev) {
      EXPECT_THAT(e, ::testing::Not(StartsWith("DownloadFinished")));
    }
    // After a revocation no report is sent. The one in OnComplete is the refused request itself,
    // which is not repeated.
    EXPECT_EQ(svc.RequestsTo(CompletePath("j1")).size(), c.want_completions);
    EXPECT_EQ(svc.RequestsTo(kLeasePath).size(), 1u);
    if (c.name == "OnLease") {
      EXPECT_TRUE(clock->Sleeps().empty());  // no back-off after a revocation
    }
    run.cancel();
  }
}

TEST_F(RunnerTest, SettingsRefreshEveryThirtySecondsAndBackOffWhileFailing) {
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing" : "working");
    loomcrest::testing::FakeService svc;
    auto api = api::Client::New(svc.BaseURL(), "client-1", "token-1");
    if (failing) {
      svc.SetHandler(kConfigPath, [](const RecordedRequest&) { return FakeReply::Json(500, "{}"); });
    }
    // Passes at 0, 7, 14, 21, 28, 35 s; the sixth lease stops the run.
    std::atomic<int> leases{0};
    std::function<void()> cancel;
    std::mutex mu;
    svc.SetHandler(kLeasePath, [&](const RecordedRequest&) {
      // Only the sixth call takes the lock. It needs cancel, which the test sets under the same
      // lock once StartRun has returned.
      if (++leases == 6) {
        std::lock_guard lock(mu);
        cancel();
      }
      return FakeReply::Json(200, NoJobBody(7));
    });
    auto logs = std::make_shared<LogCapture>();
    core::SetLogSinks({logs});
    auto clock = std::make_shared<core::FakeClock>();
    clock->SetAutoAdvance(true);
    RunnerOptions o = Options();
    o.API = api;
    o.Clock = clock;
    // A new manager per pass, so that the time of the last refresh and the back-off start afresh.
    o.RuntimeConfig = runtime::NewConfigManager(api, runtime::DefaultSettings());
    Runner r(o);
    AsyncRun run;
    {
      std::lock_guard lock(mu);
      run = StartRun(r);
      cancel = run.cancel;
    }
    EXPECT_EQ(run.Wait(), core::ErrCanceled);
    EXPECT_EQ(leases.load(), 6);
    // At 0 and 35 s either way: a failure at 0 s waits 30 s, the next one 60 s.
    EXPECT_EQ(svc.RequestsTo(kConfigPath).size(), 2u);
    // Both requests fail in the failing pass, yet only one line is logged.
    EXPECT_EQ(logs->StartingWith("runtime config refresh failed: ").size(), failing ? 1u : 0u);
  }
}

// A stop at any moment of a job's life ends it with exactly one report: the
// stop report, or the result the job already had, sent once more after the stop.
TEST_F(RunnerTest, AStopAtAnyMomentSendsOneReport) {
  // The three points at which the stop arrives: before the job has a result, and twice with a
  // result whose first report has failed.
  enum class Moment { kClaimInFlight, kSuccessReportRetry, kExistsReportRetry };
  struct Case {
    const char* name;
    Moment moment;
    size_t requests;  // completions sent
    Json want;        // the last one's result
  } cases[] = {
      {"claim in flight",
       Moment::kClaimInFlight,
       1,
       {{"status", "RETRYABLE_ERROR"},
        {"error", "client_paused"},
        {"data", {{"dedupe_key", "dedupe-j1"}, {"reason", "CLIENT_PAUSED"}}}}},
      {"SUCCESS waiting for its retry", Moment::kSuccessReportRetry, 2, {{"status", "SUCCESS"}}},
      {"EXISTS waiting for its retry", Moment::kExistsReportRetry, 2, {{"status", "SUCCESS"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loomcrest::testing::FakeService svc;
    // The rows share one folder. A file left by an earlier row would turn the download of the next
    // into an EXISTS result.
    std::filesystem::remove(Dest("video.mp4"));
    svc.SetHandler("/files/video.mp4", [](const RecordedRequest&) {
      FakeReply r;
      r.body = "content";
      r.content_type = "application/octet-stream";
      return r;
    });
    // The queued lease is used up first; the handler set below answers the requests after it.
    svc.Enqueue(kLeasePath, 200, LeaseBody(HTTPJob("j1", svc.BaseURL() + "/files/video.mp4")));
    svc.SetHandler(kLeasePath, [](const RecordedRequest&) { return FakeReply::Json(200, NoJobBody(7)); });
    if (c.moment == Moment::kClaimInFlight) {
      // The claim gets no answer, so the job is still without a result when the stop comes and
      // only the stop report can be sent.
      svc.Enqueue(kClaimPath, FakeReply::Hang());
    } else {
      // The first report fails, which puts the finished result into its retry wait. The clock
      // stands still, so a second request can only be caused by the stop.
      svc.Enqueue(CompletePath("j1"), 500, R"({"error":"down"})");
    }
    if (c.moment == Moment::kExistsReportRetry) {
      loomcrest::testing::WriteFile(Dest("video.mp4"), "earlier");
    }
    auto clock = std::make_shared<core::FakeClock>();
    RunnerOptions o = Options();
    o.API = api::Client::New(svc.BaseURL(), "client-1", "token-1");
    o.Clock = clock;
    auto stop = std::make_shared<StopRequest>();
    o.Stop = stop;
    Runner r(o);
    auto run = StartRun(r);
    if (c.moment == Moment::kClaimInFlight) {
      ASSERT_TRUE(Eventually([&] { return svc.RequestsTo(kClaimPath).size() == 1; }));
    } else {
      ASSERT_TRUE(Eventually([&] { return svc.RequestsTo(CompletePath("j1")).size() == 1; }));
      ASSERT_TRUE(clock->WaitForWaiters(2));  // the loop and the report's wait before its retry
    }
    // The mode has to be set before the cancel. A run that saw the cancellation first would find
    // no mode and end the job as a shutdown instead of a pause.
    stop->Set(StopMode::kPause);
    run.cancel();
    EXPECT_EQ(run.Wait(), core::ErrCanceled);
    const auto sent = svc.RequestsTo(CompletePath("j1"));
    ASSERT_EQ(sent.size(), c.requests);
    const Json got = ResultOf(sent.back());
    // Only the keys named in the row are compared, so the SUCCESS rows need not list the data of
    // their result.
    for (const auto& [k, v] : c.want.items()) {
      EXPECT_EQ(got.at(k), v) << k;
    }
    svc.ReleaseHanging();
  }
}

TEST_F(RunnerTest, WorksAnHTTPJobEndToEnd) {
  const std::string content(200000, 'a');
  ServeFile("/files/video.mp4", content);
  svc_.Enqueue(kLeasePath, 200, LeaseBody(HTTPJob("j1", URL("/files/video.mp4"))));
  svc_.Enqueue(kLeasePath, 200, NoJobBody(7));
  // A stale partial file of another download (8 days old on the run's clock,
  // with its sidecar) is cleaned up at the start.
  loomcrest::testing::WriteFile(Dest("stale.mkv.part"), "x");
  loomcrest::testing::WriteFile(Dest("stale.mkv.part.meta.json"), R"({"url":"http://h/stale.mkv"})");
  // Set after the content, because writing would renew the time. The age is measured on the run's
  // fake clock, so the time is derived from clock_->Now() and converted to the file system's
  // clock.
  std::filesystem::last_write_time(Dest("stale.mkv.part"), std::filesystem::file_time_type::clock::from_sys(
                                                               clock_->Now() - std::chrono::hours(24 * 8)));
  Runner r(Options());
  auto run = StartRun(r);
  // The second lease is requested only after j1 has been reported, and the waiter after it is the
  // idle wait, so the cancel cannot touch the job.
  ASSERT_TRUE(Eventually([&] { return svc_.RequestsTo(kLeasePath).size() == 2; }));
  ASSERT_TRUE(clock_->WaitForWaiters(1));
  run.cancel();
  EXPECT_EQ(run.Wait(), core::ErrCanceled);

  EXPECT_FALSE(std::filesystem::exists(Dest("stale.mkv.part")));
  EXPECT_FALSE(std::filesystem::exists(Dest("stale.mkv.part.meta.json")));
  EXPECT_EQ(loomcrest::testing::ReadFile(Dest("video.mp4")), content);
  auto done = Completions("j1");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].at("status"), "SUCCESS");
  EXPECT_EQ(done[0].at("data").at("bytes"), 200000);
  // The first JobCleared belongs to the finished job, the second to the empty lease after it.
  EXPECT_THAT(obs_->Events(),
              ElementsAre("Poll(true)", "JobLeased(j1,download)", "DownloadStarted(video.mp4)",
                          "DownloadFinished(video.mp4,fertig)", "JobCleared", "Poll(true)", "JobCleared"));
  auto lines = logs_->Lines();
  EXPECT_THAT(lines, ::testing::Contains(R"(leased job="j1" type="download" attempt="attempt-j1")"));
  EXPECT_THAT(lines, ::testing::Contains(R"(download start: "video.mp4")"));
  EXPECT_THAT(lines, ::testing::Contains(R"(download finished: "video.mp4")"));
  // Requests in order: settings, lease, claim, the file, completion, lease.
  std::vector<std::string> paths;
  for (const auto& req : svc_.Requests()) {
    paths.push_back(req.path);
  }
  // The exact list also shows what is not sent: no second fetch of the file, no heartbeat, and no
  // new settings request, as the clock has not moved.
  EXPECT_THAT(paths,
              ElementsAre(kConfigPath, kLeasePath, kClaimPath, "/files/video.mp4", CompletePath("j1"), kLeasePath));
}

TEST_F(RunnerTest, ChecksumMismatchFetchesOnceMoreAndLeavesNothing) {
  ServeFile("/files/video.mp4", std::string(3000, 'x'));
  Json job = HTTPJob("j1", URL("/files/video.mp4"));
  job["payload"]["download"]["instruction"]["sha256"] = std::string(64, 'a');
  ASSERT_EQ(RunJob(Options(), job), core::ErrCanceled);

  // The mismatch is answered with one more full fetch. When that has the wrong digest too, the job
  // is reported and not tried a third time.
  EXPECT_EQ(svc_.RequestsTo("/files/video.mp4").size(), 2u);
  // Neither the file nor its partial file and sidecar may stay. A leftover video.mp4 would make a
  // later attempt report EXISTS for wrong bytes.
  for (const char* name : {"video.mp4", "video.mp4.part", "video.mp4.part.meta.json"}) {
    EXPECT_FALSE(std::filesystem::exists(Dest(name))) << name;
  }
  auto done = Completions("j1");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].at("error"), "checksum_mismatch");
  const std::string both = "expected=\"" + std::string(64, 'a') +
                           "\" actual=\"e1630f843370f402870799e14abbf2b06af2d23b0153658e1211dffabc61ad8f\"";
  EXPECT_THAT(logs_->Lines(), ::testing::Contains(HasSubstr("fetching once more")));
  // The log has to name both digests, in the same form as the report's "expected" and "actual".
  EXPECT_THAT(logs_->Lines(), ::testing::Contains(HasSubstr(both)));
}

TEST_F(RunnerTest, ReportWithoutChecksumIsUnchangedOnTheWire) {
  ServeFile("/files/video.mp4", std::string(3000, 'x'));
  ASSERT_EQ(RunJob(Options(), HTTPJob("j1", URL("/files/video.mp4"))), core::ErrCanceled);
  auto reqs = svc_.RequestsTo(CompletePath("j1"));
  ASSERT_EQ(reqs.size(), 1u);
  // Held as a JSON value so that dump() quotes and escapes the path just as the body does.
  const Json file_path = Dest("video.mp4");
  // Compared as text and not as parsed JSON, so that a change in key order or an added empty
  // sha256 field would fail. The keys inside "result" are in alphabetical order, while client_id
  // stands before attempt_id at the top.
  EXPECT_EQ(reqs[0].body,
            R"({"client_id":"client-1","attempt_id":"attempt-j1","result":{"status":"SUCCESS","data":{"bytes":3000,)"
            R"("candidate_id":"cand-j1","dedupe_key":"dedupe-j1","file_path":)" +
                file_path.dump() +
                R"(,"provider":"fake","quality":{"requested":"","selected":""},"quality_selected":"",)"
                R"("website_url":"https://example.invalid/page"}}})"
                "\n");
}

}  // namespace
}  // namespace loomcrest::worker::wtest
