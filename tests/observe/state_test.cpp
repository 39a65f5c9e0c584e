// State operations, Snapshot copies and their JSON form.
#include <time.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <latch>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/core/file.h"
#include "internal/observe/observer.h"
#include "internal/observe/state.h"
#include "tests/support/temp_dir.h"

namespace loomcrest::observe {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Feeds a State the events a worker reports and checks what its Snapshot, and the JSON made from
// it, then show. A Snapshot is a copy of one moment, so a test takes a new one after a step to see
// the effect. Jobs are told apart by id, and the order of calls matters: the download that started
// first supplies the single active record and the current job. Other tests cover time formatting
// under a set zone, the observer that ignores its calls, failure codes, and threads that write
// while others read.
core::Time At(std::string_view s) { return core::ParseRFC3339(s).value(); }

// Unpaired, because the client id is empty, and with room for 200 log lines.
State Fresh() { return State("https://svc.example", "", "loomcrest", 200); }

TEST(StateTest, NewState) {
  // Only the name is trimmed. Whether the state counts as paired depends on the id not being
  // blank: " id-1 " pairs, while " \t" further down does not.
  State s("https://svc.example ", " id-1 ", "  Mein PC \n", 200);
  Snapshot snap = s.Snapshot();
  EXPECT_EQ(snap.ServerURL, "https://svc.example ") << "untrimmed";
  EXPECT_EQ(snap.ClientID, " id-1 ") << "untrimmed";
  EXPECT_EQ(snap.ClientName, "Mein PC");
  EXPECT_TRUE(snap.Paired);
  EXPECT_FALSE(State("u", " \t", "n", 1).Snapshot().Paired);
}

TEST(StateTest, LogCapacity) {
  for (int64_t size : {0, -5}) {
    State s("u", "", "n", size);
    for (int i = 1; i <= 101; ++i) {
      s.AppendLog("line " + std::to_string(i));
    }
    auto logs = s.Snapshot().Logs.value();
    ASSERT_EQ(logs.size(), 100u) << size;
    EXPECT_EQ(logs.front(), "line 2");
  }
  State s = Fresh();
  for (int i = 1; i <= 201; ++i) {
    s.AppendLog("line " + std::to_string(i));
  }
  auto logs = s.Snapshot().Logs.value();
  ASSERT_EQ(logs.size(), 200u);
  EXPECT_EQ(logs.front(), "line 2");
  EXPECT_EQ(logs.back(), "line 201");
  for (int i = 202; i <= 450; ++i) {
    s.AppendLog("line " + std::to_string(i));
  }
  logs = s.Snapshot().Logs.value();
  for (size_t i = 0; i < logs.size(); ++i) {
    ASSERT_EQ(logs[i], "line " + std::to_string(251 + i)) << "oldest first, order kept around the ring";
  }
}

TEST(StateTest, AppendLogTrimsAndDropsBlank) {
  State s = Fresh();
  s.AppendLog("  word \n");
  // Lines that are blank after trimming take no room in the log.
  s.AppendLog("   ");
  s.AppendLog("");
  s.AppendLog("\u00a0x\u3000");  // Unicode white space counts too
  EXPECT_THAT(s.Snapshot().Logs.value(), ElementsAre("word", "x"));
}

TEST(StateTest, IdentityAndName) {
  State s = Fresh();
  // A blank name is ignored and keeps the old one.
  s.SetClientName("  ");
  EXPECT_EQ(s.Snapshot().ClientName, "loomcrest");
  s.SetClientName(" Neu ");
  EXPECT_EQ(s.Snapshot().ClientName, "Neu");
  // A blank URL likewise leaves the old URL in place, and a blank id does not pair the client.
  s.SetIdentity(" ", "");
  EXPECT_EQ(s.Snapshot().ServerURL, "https://svc.example");
  EXPECT_FALSE(s.Snapshot().Paired);
  s.SetIdentity("https://other ", " id ");
  EXPECT_EQ(s.Snapshot().ServerURL, "https://other ");
  EXPECT_EQ(s.Snapshot().ClientID, " id ");
  EXPECT_TRUE(s.Snapshot().Paired);
}

TEST(StateTest, RunningAndPairedClearTheJob) {
  State s = Fresh();
  s.SetRunning(true);
  s.SetConnected(true);
  s.JobLeased("j1", "http");
  s.DownloadStarted("j1", "file.bin");
  // Stopping drops the job and its download but leaves the connection flag alone, since a stopped
  // worker says nothing about the service.
  s.SetRunning(false);
  Snapshot snap = s.Snapshot();
  EXPECT_FALSE(snap.Running);
  EXPECT_TRUE(snap.Connected);
  EXPECT_EQ(snap.CurrentJob, "");
  EXPECT_FALSE(snap.ActiveDownload);
  EXPECT_EQ(snap.LastDownload, "") << "stopped, not ended";

  s.SetIdentity("", "id");
  s.DownloadStarted("j1", "other.bin");
  // Unpairing goes further than stopping: it also clears the connection flag and the client id.
  s.SetPaired(false);
  snap = s.Snapshot();
  EXPECT_FALSE(snap.Paired || snap.Connected);
  EXPECT_EQ(snap.ClientID, "");
  EXPECT_FALSE(snap.ActiveDownload);
  // The flag can be set without handing over an id.
  s.SetPaired(true);
  EXPECT_TRUE(s.Snapshot().Paired);
}

TEST(StateTest, PairingFlow) {
  State s("u", "old-id", "n", 10);
  s.SetRunning(true);
  s.SetConnected(true);
  s.JobLeased("j", "t");
  s.DownloadStarted("j1", "f");
  core::Time expiry = At("2026-01-01T10:00:00Z");
  // A new pairing discards the old identity, the running state and the current download in one
  // call. The code and the URL are stored trimmed.
  s.StartPairing(" ABCD-1234 ", " https://svc/clients/new ", expiry);
  Snapshot snap = s.Snapshot();
  EXPECT_FALSE(snap.Paired || snap.Running || snap.Connected);
  EXPECT_EQ(snap.ClientID, "");
  EXPECT_EQ(snap.CurrentJob, "");
  EXPECT_FALSE(snap.ActiveDownload);
  EXPECT_TRUE(snap.PairingActive);
  EXPECT_EQ(snap.PairingStatus, "Warte auf Bestätigung");
  EXPECT_EQ(snap.PairingCode, "ABCD-1234");
  EXPECT_EQ(snap.PairingURL, "https://svc/clients/new");
  EXPECT_EQ(snap.PairingExpiry, FormatTime(expiry));

  // The message is kept with its spaces; only a blank one falls back to the standard text.
  s.PairingPending(" noch nicht ");
  EXPECT_EQ(s.Snapshot().PairingStatus, " noch nicht ");
  s.PairingPending(" \t");
  EXPECT_EQ(s.Snapshot().PairingStatus, "Warte auf Bestätigung");

  // The id is trimmed here, whereas SetIdentity stores it as given.
  s.PairingApproved(" new-id ");
  snap = s.Snapshot();
  EXPECT_TRUE(snap.Paired);
  EXPECT_FALSE(snap.PairingActive);
  EXPECT_EQ(snap.ClientID, "new-id");
  EXPECT_EQ(snap.PairingStatus, "Gekoppelt");
  EXPECT_EQ(snap.PairingCode, "");
  EXPECT_EQ(snap.PairingExpiry, "");
  EXPECT_EQ(snap.PairingURL, "https://svc/clients/new") << "the URL stays";
}

TEST(StateTest, PairingFailed) {
  State s = Fresh();
  s.Error(core::NewError("earlier"));
  s.StartPairing("C", "U", At("2026-01-01T10:00:00Z"));
  // An empty error gives the standard status text and leaves the earlier LastError in place; a
  // real one, as below, fills both fields.
  s.PairingFailed(core::Error());
  Snapshot snap = s.Snapshot();
  EXPECT_FALSE(snap.Paired || snap.PairingActive);
  EXPECT_EQ(snap.PairingStatus, "Pairing fehlgeschlagen");
  EXPECT_EQ(snap.LastError, "earlier");
  EXPECT_EQ(snap.PairingCode, "C") << "code, URL and expiry stay";
  EXPECT_NE(snap.PairingExpiry, "");

  s.PairingFailed(core::Errorf("register: {}", core::NewError("http 500")));
  snap = s.Snapshot();
  EXPECT_EQ(snap.PairingStatus, "register: http 500");
  EXPECT_EQ(snap.LastError, "register: http 500");
}

TEST(StateTest, PollAndErrorNeverClearLastError) {
  State s = Fresh();
  core::Time t = At("2026-01-01T10:00:00Z");
  s.Poll(false, t, core::NewError("connection refused"));
  Snapshot snap = s.Snapshot();
  EXPECT_FALSE(snap.Connected);
  EXPECT_EQ(snap.LastError, "connection refused");
  EXPECT_EQ(snap.LastPoll, FormatTime(t));
  // A successful poll updates the connection flag and the poll time, but the old error stays
  // readable until another replaces it.
  s.Poll(true, At("2026-01-01T10:00:05Z"), core::Error());
  snap = s.Snapshot();
  EXPECT_TRUE(snap.Connected);
  EXPECT_EQ(snap.LastError, "connection refused");
  EXPECT_EQ(snap.LastPoll, FormatTime(At("2026-01-01T10:00:05Z")));
  s.Error(core::Error());
  EXPECT_EQ(s.Snapshot().LastError, "connection refused");
  s.Error(core::NewError("disk full"));
  EXPECT_EQ(s.Snapshot().LastError, "disk full");
}

TEST(StateTest, JobLeasedAndCleared) {
  State s = Fresh();
  // The text is the id followed by the type in parentheses, and the parentheses stay even when the
  // type is empty.
  s.JobLeased("job-7", "");
  EXPECT_EQ(s.Snapshot().CurrentJob, "job-7 ()");
  s.JobEnded("job-7");
  EXPECT_EQ(s.Snapshot().CurrentJob, "job-7 ()") << "an ended job shows until the next lease";
  s.JobLeased("job-8", "xdcc");
  EXPECT_EQ(s.Snapshot().CurrentJob, "job-8 (xdcc)");
  s.JobEnded("job-8");
  s.JobLeased("", "");
  // With an empty id as well, no leading space is left.
  EXPECT_EQ(s.Snapshot().CurrentJob, "()");
  s.DownloadStarted("j1", "f");
  // An empty id clears the whole view: the download of j1 goes too, although the call does not
  // name that job.
  s.JobCleared("");
  EXPECT_EQ(s.Snapshot().CurrentJob, "");
  EXPECT_FALSE(s.Snapshot().ActiveDownload);
  EXPECT_EQ(s.Snapshot().LastDownloadState, std::nullopt) << "a started download has not ended";
}

TEST(StateTest, DownloadLifecycle) {
  State s = Fresh();
  // A blank target must not show up as a name anywhere.
  s.DownloadStarted("j1", "   ");
  EXPECT_EQ(s.Snapshot().LastDownload, "");
  s.DownloadStarted("j1", " a.mkv ");
  Snapshot snap = s.Snapshot();
  EXPECT_EQ(snap.LastDownload, "") << "names the last download that ended";
  EXPECT_EQ(snap.LastDownloadState, std::nullopt);
  EXPECT_EQ(snap.ActiveDownload, (DownloadSnapshot{.Target = "a.mkv"}));

  // The ETA is kept in whole seconds, and 1500 ms rounds to 2.
  s.DownloadProgress("j1", "a.mkv", 10, 100, 2.5, 1500ms);
  EXPECT_EQ(s.Snapshot().ActiveDownload,
            (DownloadSnapshot{.Target = "a.mkv", .Downloaded = 10, .Total = 100, .SpeedBps = 2.5, .ETASeconds = 2}));

  s.DownloadProgress("j1", "b.mkv", 5, 0, 1, 0s);  // another target replaces the record
  snap = s.Snapshot();
  // The new record starts from its own numbers: nothing of the 100 bytes total or the 2 seconds of
  // a.mkv carries over. Replacing a record does not count as an end, so LastDownload stays empty.
  EXPECT_EQ(snap.ActiveDownload, (DownloadSnapshot{.Target = "b.mkv", .Downloaded = 5, .SpeedBps = 1}));
  EXPECT_EQ(snap.LastDownload, "");
  s.DownloadProgress("j1", " ", 99, 99, 9, 9s);
  EXPECT_EQ(s.Snapshot().ActiveDownload->Downloaded, 5) << "a blank target changes nothing";

  s.DownloadFinished("j1", "  ", DownloadState::kDone);
  snap = s.Snapshot();
  EXPECT_EQ(snap.LastDownload, "b.mkv") << "a blank target: the record's";
  EXPECT_EQ(snap.LastDownloadState, DownloadState::kDone);
  EXPECT_FALSE(snap.ActiveDownload);

  // The record is already gone, yet the report still counts: its trimmed target and its state
  // become the last download.
  s.DownloadFinished("j1", " b.mkv ", DownloadState::kCancelled);
  EXPECT_EQ(s.Snapshot().LastDownload, "b.mkv");
  EXPECT_EQ(s.Snapshot().LastDownloadState, DownloadState::kCancelled);
}

// Three jobs at once: each keeps its own record, the list follows the start
// order, and the single record and current job name the longest-running one
// (the first to start, not the first leased).
TEST(StateTest, SeveralDownloadsAtOnce) {
  State s = Fresh();
  for (const char* id : {"j1", "j2", "j3"}) {
    s.JobLeased(id, "download");
  }
  // Started in the order j2, j1, j3 although leased as j1, j2, j3, so a view that followed the
  // leases would be caught.
  s.DownloadStarted("j2", "b.mkv");
  s.DownloadStarted("j1", "a.mkv");
  s.DownloadStarted("j3", "c.mkv");
  // The numbers agree with each other: 90 bytes left at 5 per second make 18 seconds.
  s.DownloadProgress("j1", "a.mkv", 10, 100, 5, 18s);
  s.DownloadProgress("j3", "c.mkv", 7, 0, 1, 0s);
  Snapshot snap = s.Snapshot();
  EXPECT_EQ(snap.CurrentJob, "j2 (download)");
  EXPECT_THAT(
      snap.ActiveDownloads,
      ElementsAre(
          JobDownload{"j2", {.Target = "b.mkv"}},
          JobDownload{"j1", {.Target = "a.mkv", .Downloaded = 10, .Total = 100, .SpeedBps = 5, .ETASeconds = 18}},
          JobDownload{"j3", {.Target = "c.mkv", .Downloaded = 7, .SpeedBps = 1}}));
  EXPECT_EQ(snap.ActiveDownload, (DownloadSnapshot{.Target = "b.mkv"}));

  // j2 finishes; j3 fails while j1 still runs, so its record goes at once.
  s.DownloadFinished("j2", "b.mkv", DownloadState::kDone);
  s.JobCleared("j2");
  // j2 has already been cleared, so its end has nothing left to remove and must not disturb the
  // others.
  s.JobEnded("j2");
  // j3 ends without a finish or failure report. Its record disappears, but the last download below
  // remains b.mkv.
  s.JobEnded("j3");
  snap = s.Snapshot();
  EXPECT_EQ(snap.CurrentJob, "j1 (download)");
  ASSERT_EQ(snap.ActiveDownloads.size(), 1u);
  EXPECT_EQ(snap.ActiveDownloads[0].JobID, "j1");
  EXPECT_EQ(snap.ActiveDownload->Target, "a.mkv");
  EXPECT_EQ(snap.LastDownload, "b.mkv");
  EXPECT_EQ(snap.LastDownloadState, DownloadState::kDone);

  // The last one to end stays in view until the next lease.
  s.JobEnded("j1");
  EXPECT_EQ(s.Snapshot().ActiveDownloads.size(), 1u);
  // The next lease, not the end of j1, is what empties the list.
  s.JobLeased("j4", "download");
  snap = s.Snapshot();
  EXPECT_EQ(snap.CurrentJob, "j4 (download)");
  EXPECT_TRUE(snap.ActiveDownloads.empty());
  EXPECT_FALSE(snap.ActiveDownload);
}

TEST(StateTest, QueuedDownloadShowsItsPlace) {
  State s = Fresh();
  s.DownloadStarted("j1", "a.mkv");
  struct Step {
    const char* target;
    int64_t place;
    // The queue place expected after the step; no value means the download is not waiting. Zero is
    // different: it waits at an unknown place.
    std::optional<int64_t> want;
  };
  const Step steps[] = {
      {"a.mkv", 3, 3},
      {" a.mkv ", 1, 1},
      {"a.mkv", 0, 0},
      {"other.mkv", 2, 0},          // not the running download: ignored
      {"a.mkv", -1, std::nullopt},  // the offer came
  };
  // The steps share one State, so a step that must be ignored is expected to show the value of the
  // step before it: place 2 for "other.mkv" leaves 0.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.place);
    s.DownloadQueued("j1", step.target, step.place);
    EXPECT_EQ(s.Snapshot().QueuePlace, step.want);
    // Queue reports do not touch the byte counts of the record.
    EXPECT_EQ(s.Snapshot().ActiveDownload, (DownloadSnapshot{.Target = "a.mkv"}));
  }
  s.DownloadQueued("j1", "a.mkv", 4);
  EXPECT_EQ(QueuePlaceWord(*s.Snapshot().QueuePlace), "In Warteschlange (Position 4)");
  EXPECT_EQ(QueuePlaceWord(0), "In Warteschlange");
  // The end of a download removes its place together with its record, so a stale position cannot
  // outlive it.
  s.DownloadFinished("j1", "a.mkv", DownloadState::kPaused);
  EXPECT_EQ(DownloadStatusWord(s.Snapshot()), "pausiert");
  EXPECT_FALSE(s.Snapshot().QueuePlace);
  EXPECT_FALSE(s.Snapshot().ActiveDownload);
}

// With several jobs the queue place belongs to its job's download: the
// longest-running one's place is the snapshot's.
TEST(StateTest, QueuePlaceBelongsToItsJob) {
  State s = Fresh();
  s.DownloadStarted("j1", "a.mkv");
  s.DownloadQueued("j2", "a.mkv", 5);  // another job: ignored
  EXPECT_FALSE(s.Snapshot().QueuePlace);
  s.DownloadQueued("j1", "a.mkv", 2);
  s.DownloadStarted("j2", "b.mkv");
  s.DownloadQueued("j2", "b.mkv", 7);
  Snapshot snap = s.Snapshot();
  // j2 waits at 7, but that stays hidden while j1, which started first, is active.
  EXPECT_EQ(snap.QueuePlace, 2);

  // a.mkv ends: b.mkv is the longest-running download and brings its place.
  s.DownloadFinished("j1", "a.mkv", DownloadState::kDone);
  EXPECT_EQ(s.Snapshot().QueuePlace, 7);
  // From here the reports for j2 show directly, because its download has become the first one.
  s.DownloadQueued("j2", "b.mkv", 6);
  snap = s.Snapshot();
  EXPECT_EQ(snap.ActiveDownload->Target, "b.mkv");
  EXPECT_EQ(snap.QueuePlace, 6);
  EXPECT_EQ(DownloadStatusWord(snap), "fertig");  // the last download that ended is a.mkv
  EXPECT_EQ(snap.LastDownload, "a.mkv");
}

TEST(StateTest, ProgressBeforeStartLeavesLastDownload) {
  State s = Fresh();
  // Progress alone creates the record, with the target trimmed, for a job that reported no start.
  s.DownloadProgress("j1", " x ", 1, 2, 3, 1s);
  Snapshot snap = s.Snapshot();
  EXPECT_EQ(snap.ActiveDownload->Target, "x");
  EXPECT_EQ(snap.LastDownload, "");
  EXPECT_EQ(snap.LastDownloadState, std::nullopt);
}

struct EtaCase {
  core::Duration eta;
  int64_t want;
};
class EtaTest : public ::testing::TestWithParam<EtaCase> {};
// Halves go up, so 499 ms gives 0 and 500 ms gives 1; a negative ETA becomes 0.
TEST_P(EtaTest, RoundsToNearestSecondHalvesUp) {
  State s = Fresh();
  s.DownloadProgress("j1", "t", 0, 0, 0, GetParam().eta);
  EXPECT_EQ(s.Snapshot().ActiveDownload->ETASeconds, GetParam().want);
}
// The last case is the largest duration, 9223372036.85 seconds, expected as 9223372037. Adding
// half a second to the raw count before dividing would overflow there.
INSTANTIATE_TEST_SUITE_P(Cases, EtaTest,
                         ::testing::Values(EtaCase{1500ms, 2}, EtaCase{1400ms, 1}, EtaCase{0s, 0}, EtaCase{-3s, 0},
                                           EtaCase{499ms, 0}, EtaCase{500ms, 1}, EtaCase{1h, 3600},
                                           EtaCase{core::Duration(std::numeric_limits<int64_t>::max()), 9223372037}));

TEST(StateTest, SnapshotIsAnIndependentCopy) {
  State s = Fresh();
  s.AppendLog("one");
  s.DownloadStarted("j1", "f");
  Snapshot snap = s.Snapshot();
  // Changes made after the copy must not reach it, neither in the log nor in the nested download
  // record.
  s.AppendLog("two");
  s.DownloadProgress("j1", "f", 50, 100, 1, 1s);
  EXPECT_THAT(snap.Logs.value(), ElementsAre("one"));
  EXPECT_EQ(snap.ActiveDownload->Downloaded, 0);
}

TEST(SnapshotJSONTest, FreshState) {
  State s("https://svc.example", "", "loomcrest", 200);
  // The whole string is compared, which fixes the order of the keys too. An empty log is null,
  // while the two download lists are empty arrays; active_download, the queue place and the proxy
  // are left out when they have no value.
  EXPECT_EQ(EncodeSnapshot(s.Snapshot()),
            R"({"running":false,"connected":false,"server_url":"https://svc.example","client_name":"loomcrest",)"
            R"("client_id":"","last_poll":"","current_job":"","last_download":"","last_download_status":"",)"
            R"("last_error":"","paired":false,"pairing_active":false,"pairing_status":"","pairing_code":"",)"
            R"("pairing_url":"","pairing_expiry":"","logs":null,"active_downloads":[],"recent_downloads":[]})");
}

// The status JSON carries the word of each state, as the page always read it.
TEST(SnapshotJSONTest, DownloadStateWords) {
  const std::pair<DownloadState, const char*> cases[] = {
      {DownloadState::kRunning, ""},
      {DownloadState::kDone, "fertig"},
      {DownloadState::kPaused, "pausiert"},
      {DownloadState::kCancelled, "abgebrochen"},
      {DownloadState::kFailed, "fehlgeschlagen"},
  };
  for (const auto& [state, word] : cases) {
    State s = Fresh();
    s.DownloadStarted("j1", "a.mkv");
    // A running download has not ended, so the status stays empty; the word for kRunning is
    // checked separately after the loop.
    if (state != DownloadState::kRunning) {
      s.DownloadFinished("j1", "a.mkv", state);
    }
    EXPECT_EQ(ToJSON(s.Snapshot())["last_download_status"], word);
    if (state != DownloadState::kRunning) {
      EXPECT_EQ(DownloadStateWord(state), word);
    }
  }
  EXPECT_EQ(DownloadStateWord(DownloadState::kRunning), "läuft");
}

TEST(SnapshotJSONTest, FullSnapshot) {
  // Filled by hand to reach fields and combinations that do not depend on a sequence of State
  // calls, such as a last download that is still running.
  Snapshot snap{
      .Running = true,
      .Connected = true,
      .ServerURL = "https://a&b",
      .ClientName = "<PC>",
      .ClientID = "id",
      .LastPoll = "2026-01-01T10:00:00Z",
      .CurrentJob = "j (http)",
      .LastDownload = "f",
      .LastDownloadState = DownloadState::kRunning,
      .LastError = "e",
      .Paired = true,
      .PairingActive = false,
      .PairingStatus = "Gekoppelt",
      .PairingCode = "",
      .PairingURL = "u",
      .PairingExpiry = "",
      .Logs = std::vector<std::string>{"a \"q\"", "b"},
      .ActiveDownload = DownloadSnapshot{"f", 10, 0, 0, 3},
      .QueuePlace = std::nullopt,
      .ActiveDownloads = {{"j", DownloadSnapshot{"f", 10, 0, 0, 3}}, {"k", DownloadSnapshot{"g", 1, 2, 0.5, 0}}},
      .RecentDownloads = {{2, "h", DownloadState::kFailed, 5, 9, "2026-01-01T10:00:01Z", "http_404"}},
      .Proxy = {"http://u:***@p:3128", true, false}};
  EXPECT_EQ(
      EncodeSnapshot(snap),
      R"x({"running":true,"connected":true,"server_url":"https://a\u0026b","client_name":"\u003cPC\u003e",)x"
      R"x("client_id":"id","last_poll":"2026-01-01T10:00:00Z","current_job":"j (http)","last_download":"f",)x"
      R"x("last_download_status":"läuft","last_error":"e","paired":true,"pairing_active":false,)x"
      R"x("pairing_status":"Gekoppelt","pairing_code":"","pairing_url":"u","pairing_expiry":"",)x"
      R"x("logs":["a \"q\"","b"],)x"
      R"x("active_download":{"target":"f","downloaded":10,"total":0,"speed_bps":0,"eta_seconds":3},)x"
      R"x("active_downloads":[{"job_id":"j","target":"f","downloaded":10,"total":0,"speed_bps":0,"eta_seconds":3},)x"
      R"x({"job_id":"k","target":"g","downloaded":1,"total":2,"speed_bps":0.5,"eta_seconds":0}],)x"
      R"x("recent_downloads":[{"seq":2,"target":"h","state":"fehlgeschlagen","downloaded":5,"total":9,)x"
      R"x("ended_at":"2026-01-01T10:00:01Z","error":"http_404"}],)x"
      R"x("proxy":{"url":"http://u:***@p:3128","from_environment":true,"only":false}})x");
  // A fraction is written as it is, while whole speeds such as the 0 above carry no decimal point.
  EXPECT_EQ(core::json::Encode(ToJSON(DownloadSnapshot{"f", 1, 2, 1234.5, 4})),
            R"x({"target":"f","downloaded":1,"total":2,"speed_bps":1234.5,"eta_seconds":4})x");
}

// Sets TZ for the test's duration (tzset makes localtime_r see it).
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    env_.emplace();
    env_->Set("TZ", tz);
    ::tzset();
  }
  ~ScopedTZ() {
    env_.reset();  // restores TZ before tzset reads it again
    ::tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  // Optional so that the destructor can drop it early. A plain member would be destroyed only
  // after the destructor body, and tzset would still read the test's zone.
  std::optional<loomcrest::testing::ScopedEnv> env_;
};

TEST(FormatTimeTest, LocalZoneToTheSecond) {
  // An unset time gives an empty text instead of a date.
  EXPECT_EQ(FormatTime(core::Time()), "");
  // The fraction is cut off, not rounded: .999 still shows second 30.
  core::Time t = At("2026-07-01T10:20:30.999+00:00");
  {
    ScopedTZ tz("UTC0");
    // A zero offset is written as Z, other offsets as hours and minutes.
    EXPECT_EQ(FormatTime(t), "2026-07-01T10:20:30Z");
  }
  {
    ScopedTZ tz("XYZ-5:30");  // POSIX sign: east of Greenwich
    // 10:20:30 plus 5:30 makes 15:50:30.
    EXPECT_EQ(FormatTime(t), "2026-07-01T15:50:30+05:30");
  }
  {
    ScopedTZ tz("ABC3");
    // Three hours west of 01:00 is 22:00 on the day before, so the date and the month change as
    // well.
    EXPECT_EQ(FormatTime(At("2026-07-01T01:00:00Z")), "2026-06-30T22:00:00-03:00");
  }
}

TEST(ObserverTest, NopObserverDoesNothing) {
  NopObserver nop;
  // Called through the base type, as a worker would, so the calls go through the interface.
  Observer& o = nop;
  o.DownloadStarted("j1", "x");
  o.DownloadProgress("j1", "x", 1, 2, 3, 1s);
  o.DownloadFinished("j1", "x", DownloadState::kDone);
  o.Error(core::NewError("e"));
  o.JobLeased("j", "t");
  o.JobCleared("");
  o.JobEnded("j");
  o.Poll(true, core::Time(), core::Error());
  SUCCEED();
}

// Writers on several threads, snapshots on others, like the worker and the UI refresh.
TEST(StateConcurrencyTest, WritersAndReaders) {
  auto state = NewState("u", "", "n", 50);
  std::atomic<bool> stop{false};
  // The count is the four writers plus the two readers. If it were larger than the number of
  // threads, they would all block here forever.
  std::latch start(6);  // all threads begin together, so reads overlap writes
  std::vector<std::thread> writers;
  writers.reserve(4);
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      Observer& o = *state;
      start.arrive_and_wait();
      for (int i = 0; i < 2000; ++i) {
        std::string target = "t" + std::to_string(w);
        // Each writer has its own job id and target, so the writers share the state but not a
        // download record.
        o.DownloadStarted(target, target);
        o.DownloadProgress(target, target, i, 2000, 1.5, std::chrono::seconds(i));
        o.Poll(i % 2 == 0, core::Time::UTC(core::TimePoint(std::chrono::seconds(i))), core::Error());
        state->AppendLog("w" + std::to_string(w) + " " + std::to_string(i));
        o.JobLeased("j", "t");
        if (i % 100 == 0) {
          // Starting a pairing clears the downloads of all jobs, so a writer's finish may find its
          // record already gone. That is why the readers check only bounds, not exact values.
          state->StartPairing("c", "u", core::Time());
          state->PairingApproved("id");
        }
        o.DownloadFinished(target, target, DownloadState::kDone);
      }
    });
  }
  std::vector<std::thread> readers;
  readers.reserve(2);
  std::atomic<int> snapshots{0};
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      start.arrive_and_wait();
      // The body runs before stop is tested, so each reader takes at least one snapshot even if
      // the writers are done first.
      do {
        Snapshot snap = state->Snapshot();
        ASSERT_LE(snap.Logs.value_or(std::vector<std::string>{}).size(), 50u);
        if (snap.ActiveDownload) {
          ASSERT_LE(snap.ActiveDownload->Downloaded, 2000);
        }
        (void)EncodeSnapshot(snap);
        snapshots.fetch_add(1);
      } while (!stop.load());
    });
  }
  // The writers are joined before stop is set, which keeps the readers going until the last write.
  for (auto& t : writers) {
    t.join();
  }
  stop = true;
  for (auto& t : readers) {
    t.join();
  }
  Snapshot last = state->Snapshot();
  // 8000 lines went in, far more than the 50 that fit.
  EXPECT_EQ(last.Logs->size(), 50u);
  // Each writer's last call finishes its own download, so no record can remain.
  EXPECT_FALSE(last.ActiveDownload);
  EXPECT_GT(snapshots.load(), 0);
}

}  // namespace
}  // namespace loomcrest::observe

namespace loomcrest::observe {
namespace {

// current_job, active_download and the first of active_downloads name the
// same job: the longest-running download's, ties in lease order; the last
// download is the last one that ended.
TEST(StateTest, OneJobNamedConsistently) {
  struct Case {
    const char* name;
    std::function<void(State&)> events;
    const char* current_job;
    const char* active;  // target of active_download and active_downloads[0]; "" for none
    const char* last_download;
    const char* last_status;
  };
  // Gives the cases the same lease order p0, p1, p2, against which their start orders differ.
  const auto lease3 = [](State& s) {
    for (const char* id : {"p0", "p1", "p2"}) s.JobLeased(id, "download");
  };
  const std::vector<Case> cases = {
      {"leased, nothing started: the first leased", lease3, "p0 (download)", "", "", ""},
      {"started in other order than leased",
       [&](State& s) {
         lease3(s);
         // p2 was leased last but starts first, so it is the one to be named.
         s.DownloadStarted("p2", "c");
         s.DownloadStarted("p0", "a");
         s.DownloadStarted("p1", "b");
       },
       "p2 (download)", "c", "", ""},
      {"progress before start counts as the start",
       [&](State& s) {
         lease3(s);
         // This report creates the record of p1, which puts it ahead of p0 although p0 is the
         // first to report a start.
         s.DownloadProgress("p1", "b", 1, 2, 1, 1s);
         s.DownloadStarted("p0", "a");
       },
       "p1 (download)", "b", "", ""},
      {"the longest-running ends: the next takes its place",
       [&](State& s) {
         lease3(s);
         s.DownloadStarted("p2", "c");
         s.DownloadStarted("p0", "a");
         s.DownloadStarted("p1", "b");
         s.DownloadFinished("p2", "c", DownloadState::kDone);
         // With the finished job cleared, p0 comes next because it started before p1.
         s.JobCleared("p2");
       },
       "p0 (download)", "a", "c", "fertig"},
      {"a failure stays the last download while the others run",
       [&](State& s) {
         lease3(s);
         s.DownloadStarted("p0", "a");
         s.DownloadStarted("p1", "b");
         s.DownloadFinished("p0", "a", DownloadState::kDone);
         s.JobCleared("p0");
         s.DownloadFailed("p1", "b", core::NewError("http_404"));
         // p0 and p1 are gone, leaving p2, which is leased but has not started. The job is
         // therefore named without an active download.
         s.JobEnded("p1");
       },
       "p2 (download)", "", "b", "fehlgeschlagen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State s = Fresh();
    c.events(s);
    const Snapshot snap = s.Snapshot();
    const core::json::OJson j = ToJSON(snap);
    EXPECT_EQ(j["current_job"], c.current_job);
    // Without a download the key has to be missing altogether, not present with an empty target.
    if (*c.active != '\0') {
      EXPECT_EQ(j["active_download"]["target"], c.active);
      EXPECT_EQ(j["active_downloads"][0]["target"], c.active);
      // The ids in these cases are two characters long, so the first two of "p2 (download)" are
      // the job id.
      EXPECT_EQ(j["current_job"].get<std::string>().substr(0, 2),
                j["active_downloads"][0]["job_id"].get<std::string>());
    } else {
      EXPECT_FALSE(j.contains("active_download"));
    }
    EXPECT_EQ(j["last_download"], c.last_download);
    EXPECT_EQ(j["last_download_status"], c.last_status);
  }
}

// The recent list: newest first, at most 20, with the state, the size the
// download reached, its end time and a failure's code.
TEST(StateTest, RecentDownloads) {
  // A clock that moves only by Advance makes the end times below exact.
  auto clock = std::make_shared<core::FakeClock>(At("2026-03-01T12:00:00Z").Point());
  State s("https://svc.example", "", "loomcrest", 200, clock);
  s.JobLeased("j1", "download");
  s.DownloadStarted("j1", "a.mkv");
  s.DownloadProgress("j1", "a.mkv", 64, 64, 1, 0s);
  s.DownloadFinished("j1", "a.mkv", DownloadState::kDone);
  // Puts the end of b.mkv at 12:01:30, apart from that of a.mkv at 12:00:00.
  clock->Advance(90s);
  s.DownloadStarted("j2", "b.mkv");
  s.DownloadProgress("j2", "b.mkv", 10, 0, 1, 0s);
  s.DownloadFailed("j2", " b.mkv ", core::NewError("http_stalled"));
  s.DownloadStarted("j3", "c.mkv");
  // The error carries ENOSPC, and the list shows the code for it instead of the message with its
  // path.
  s.DownloadFailed("j3", "c.mkv", core::SysError("write", "/dl/c.mkv.part", ENOSPC));
  s.DownloadStarted("j4", "d.mkv");
  s.DownloadFinished("j4", "d.mkv", DownloadState::kPaused);

  Snapshot snap = s.Snapshot();
  ASSERT_EQ(snap.RecentDownloads.size(), 4u);
  // Newest first, so the four entries are d, c, b, a and index 2 is b.mkv. Its Seq is 2 because
  // the numbers count from 1 in the order of ending.
  const RecentDownload& b = snap.RecentDownloads[2];
  EXPECT_EQ(b, (RecentDownload{2, "b.mkv", DownloadState::kFailed, 10, 0, FormatTime(At("2026-03-01T12:01:30Z")),
                               "http_stalled"}));
  EXPECT_EQ(snap.RecentDownloads[3],
            (RecentDownload{1, "a.mkv", DownloadState::kDone, 64, 64, FormatTime(At("2026-03-01T12:00:00Z")), ""}));
  EXPECT_EQ(snap.RecentDownloads[1].Error, "disk_full");
  EXPECT_EQ(snap.RecentDownloads[0].State, DownloadState::kPaused);
  EXPECT_TRUE(snap.ActiveDownload) << "a failed download stays in view until its job is cleared";

  for (int i = 0; i < 25; ++i) {
    // No start came before these, so a finish report alone is enough for an entry.
    s.DownloadFinished("k", fmt::format("f{}", i), DownloadState::kCancelled);
  }
  snap = s.Snapshot();
  ASSERT_EQ(snap.RecentDownloads.size(), kRecentDownloads);
  // 4 + 25 = 29 downloads have ended and 20 are kept: f24 down to f5, with a, b, c, d and f0 to f4
  // dropped. Seq goes on counting past the dropped ones, up to 29.
  EXPECT_EQ(snap.RecentDownloads.front().Target, "f24");
  EXPECT_EQ(snap.RecentDownloads.back().Target, "f5");
  EXPECT_EQ(snap.RecentDownloads.front().Seq, 29u);
}

TEST(StateTest, FailureCodes) {
  EXPECT_EQ(FailureCode({}), "");
  EXPECT_EQ(FailureCode(core::NewError("http_404")), "http_404");
  // The cause is found through the wrapping error, and an exceeded quota gets the same code as a
  // full disk.
  EXPECT_EQ(FailureCode(core::WrapError("copy", core::SysError("write", "/x", EDQUOT))), "disk_full");
  // A system error without a code of its own keeps its full text.
  EXPECT_EQ(FailureCode(core::SysError("open", "/x", EACCES)), "open /x: Permission denied");
}

}  // namespace
}  // namespace loomcrest::observe
