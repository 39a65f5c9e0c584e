// The worker's metrics: what each report changes, the exposition's form, and
// reports from several downloads at once.
#include "internal/observe/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace loomcrest::observe {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The sample lines of an exposition (no comments), in order.
std::vector<std::string> Samples(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Drops the HELP and TYPE lines, which begin with '#'.
    if (!line.empty() && line[0] != '#') {
      out.push_back(line);
    }
  }
  return out;
}

TEST(MetricsTest, FreshRecordShowsZerosPairedAndVersion) {
  Metrics m(std::make_shared<core::FakeClock>());
  // ElementsAre fixes the order as well as the values. The downloads_ended family has no sample
  // here, because its status labels appear only with a reported outcome, while both protocols are
  // listed from the start.
  EXPECT_THAT(Samples(m.Render(true, "1.2.3")),
              ::testing::ElementsAre("loomcrest_received_bytes_total{protocol=\"http\"} 0",
                                     "loomcrest_received_bytes_total{protocol=\"xdcc\"} 0",
                                     "loomcrest_downloads_running 0", "loomcrest_download_speed_bytes_per_second 0",
                                     "loomcrest_leases_total 0", "loomcrest_leases_empty_total 0",
                                     "loomcrest_heartbeat_failures_total 0", "loomcrest_report_failures_total 0",
                                     "loomcrest_last_service_success_timestamp_seconds 0.000", "loomcrest_paired 1",
                                     "loomcrest_build_info{version=\"1.2.3\"} 1"));
  // The line feeds on both sides pin the whole sample line, so a longer value starting with 0
  // would not match.
  EXPECT_THAT(m.Render(false, "1.2.3"), HasSubstr("\nloomcrest_paired 0\n"));
}

TEST(MetricsTest, ReportsMoveTheirSeries) {
  auto clock = std::make_shared<core::FakeClock>();
  Metrics m(clock);
  m.JobLeased("job-1", "download");
  m.JobLeased("job-2", "download");
  m.LeaseEmpty();
  m.DownloadStarted("job-1", "secret-film.mkv");
  m.DownloadStarted("job-2", "other.bin");
  // The speed gauge sums the running downloads. Once job-2 ends further down, only 1500.4 is left
  // of 1500.4 + 500, and it is rendered as the whole number 1500.
  m.DownloadProgress("job-1", "secret-film.mkv", 100, 1000, 1500.4, core::Duration::zero());
  m.DownloadProgress("job-2", "other.bin", 100, 1000, 500.0, core::Duration::zero());
  m.BytesReceived("http", 700);
  m.BytesReceived("xdcc", 300);
  m.BytesReceived("http", 24);
  // A failed call raises the failure counter of its own kind: one heartbeat and two reports give 1
  // and 2 below.
  m.ServiceCallEnded(ServiceCall::kHeartbeat, false);
  m.ServiceCallEnded(ServiceCall::kReport, false);
  m.ServiceCallEnded(ServiceCall::kReport, false);
  m.OutcomeReported("SUCCESS");
  m.OutcomeReported("FAILED");
  m.OutcomeReported("SUCCESS");
  m.DownloadEnded("job-2", "other.bin");
  // Moves the clock between the failed calls and the successful one, so the timestamp shows the
  // moment of success. The odd half second also exercises the decimals.
  clock->Advance(std::chrono::milliseconds(1500));
  m.ServiceCallEnded(ServiceCall::kHeartbeat, true);

  const std::string text = m.Render(true, "0.1.0");
  // The clock stands still after the successful call, so reading it now gives the same instant the
  // metrics recorded.
  const double answered = std::chrono::duration<double>(clock->Now().time_since_epoch()).count();
  struct {
    std::string line;
  } want[] = {
      {"loomcrest_downloads_ended_total{status=\"FAILED\"} 1"},
      {"loomcrest_downloads_ended_total{status=\"SUCCESS\"} 2"},
      {"loomcrest_received_bytes_total{protocol=\"http\"} 724"},
      {"loomcrest_received_bytes_total{protocol=\"xdcc\"} 300"},
      {"loomcrest_downloads_running 1"},
      {"loomcrest_download_speed_bytes_per_second 1500"},
      {"loomcrest_leases_total 2"},
      {"loomcrest_leases_empty_total 1"},
      {"loomcrest_heartbeat_failures_total 1"},
      {"loomcrest_report_failures_total 2"},
      {fmt::format("loomcrest_last_service_success_timestamp_seconds {:.3f}", answered)},
  };
  const std::vector<std::string> samples = Samples(text);
  for (const auto& w : want) {
    EXPECT_THAT(samples, ::testing::Contains(w.line));
  }
  // File names and job ids only key the running downloads; they never appear.
  for (const char* hidden : {"secret-film", "other.bin", "job-1"}) {
    EXPECT_THAT(text, Not(HasSubstr(hidden)));
  }
  m.DownloadEnded("job-1", "secret-film.mkv");
  EXPECT_THAT(Samples(m.Render(true, "0.1.0")), ::testing::Contains("loomcrest_downloads_running 0"));
  EXPECT_THAT(Samples(m.Render(true, "0.1.0")), ::testing::Contains("loomcrest_download_speed_bytes_per_second 0"));
}

TEST(MetricsTest, EveryFamilyHasHelpAndTypeAndLabelValuesAreEscaped) {
  Metrics m(std::make_shared<core::FakeClock>());
  // Holds the three characters that need escaping in a label value: the quote, the backslash and
  // the line feed. An unescaped line feed would split the sample into two lines.
  m.OutcomeReported("a\"b\\c\nd");
  const std::string text = m.Render(false, "v\"1");
  EXPECT_THAT(text, HasSubstr("loomcrest_downloads_ended_total{status=\"a\\\"b\\\\c\\nd\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("loomcrest_build_info{version=\"v\\\"1\"} 1\n"));
  std::istringstream in(text);
  std::string line, help;
  // Walks the text as a sequence of families: a HELP line, its TYPE line directly after it, then
  // samples that carry the same name.
  while (std::getline(in, line)) {
    if (line.starts_with("# HELP ")) {
      // The name runs from position 7, just past "# HELP ", to the next space. For
      // loomcrest_paired that space is at 23, which gives 23 - 7 = 16 characters.
      help = line.substr(7, line.find(' ', 7) - 7);
      std::string type;
      ASSERT_TRUE(std::getline(in, type));
      EXPECT_TRUE(type.starts_with("# TYPE " + help + " ")) << type;
    } else if (!line.starts_with("#")) {
      // A prefix check, since labels or a value follow the name on a sample line.
      EXPECT_TRUE(line.starts_with(help)) << line << " outside its family " << help;
    }
  }
}

// Several jobs at once count as that many running downloads, with their
// speeds summed, even when they fetch files of the same name.
TEST(MetricsTest, RunningDownloadsAreKeyedByJob) {
  Metrics m(std::make_shared<core::FakeClock>());
  for (const char* job : {"j1", "j2", "j3"}) {
    m.DownloadStarted(job, "same.bin");
    m.DownloadProgress(job, "same.bin", 1, 10, 100.0, core::Duration::zero());
  }
  std::vector<std::string> samples = Samples(m.Render(true, "0"));
  EXPECT_THAT(samples, ::testing::Contains("loomcrest_downloads_running 3"));
  EXPECT_THAT(samples, ::testing::Contains("loomcrest_download_speed_bytes_per_second 300"));
  // Removes 100 of the 300. If the late report below brought j2 back, the sum would be 1100
  // instead of 200.
  m.DownloadEnded("j2", "same.bin");
  m.DownloadProgress("j2", "same.bin", 2, 10, 900.0, core::Duration::zero());  // after its end: ignored
  samples = Samples(m.Render(true, "0"));
  EXPECT_THAT(samples, ::testing::Contains("loomcrest_downloads_running 2"));
  EXPECT_THAT(samples, ::testing::Contains("loomcrest_download_speed_bytes_per_second 200"));
}

// Downloads on their own threads report at once while scrapes render.
TEST(MetricsTest, ConcurrentReportsAreAllCounted) {
  Metrics m(std::make_shared<core::FakeClock>());
  // Must stay even: the check below takes kThreads / 2 as the number of threads reporting "http".
  // With 5 threads, t = 0, 2 and 4 would make three, but 5 / 2 is 2.
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  {
    // The jthreads join when this vector leaves the inner block, so the final Render sees the
    // finished counts.
    std::vector<std::jthread> threads;
    threads.reserve(kThreads + 1);
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it while the thread runs.
      threads.emplace_back([&m, t] {
        const std::string name = "d" + std::to_string(t);
        m.DownloadStarted(name, "same.bin");
        for (int i = 0; i < kRounds; ++i) {
          m.BytesReceived(t % 2 == 0 ? "http" : "xdcc", 1);
          m.DownloadProgress(name, "same.bin", i, kRounds, 10.0, core::Duration::zero());
          m.OutcomeReported("SUCCESS");
        }
        m.DownloadEnded(name, "same.bin");
      });
    }
    threads.emplace_back([&m] {
      // The text is thrown away; rendering here only has to overlap the reports.
      for (int i = 0; i < 200; ++i) (void)m.Render(true, "0");
    });
  }
  const std::vector<std::string> samples = Samples(m.Render(true, "0"));
  // 4 threads with 2000 rounds give 8000 outcomes, and the two "http" threads give 4000 bytes. A
  // lost update would make either number smaller.
  EXPECT_THAT(samples, ::testing::Contains(fmt::format("loomcrest_downloads_ended_total{{status=\"SUCCESS\"}} {}",
                                                       kThreads * kRounds)));
  EXPECT_THAT(samples, ::testing::Contains(fmt::format("loomcrest_received_bytes_total{{protocol=\"http\"}} {}",
                                                       kThreads / 2 * kRounds)));
  EXPECT_THAT(samples, ::testing::Contains("loomcrest_downloads_running 0"));
}

}  // namespace
}  // namespace loomcrest::observe
