// Downloads over several connections: answers that must end a connection,
// resume by recorded ranges, speed against a server that caps each
// connection, pause and kill in mid-transfer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/download/bandwidth.h"
#include "internal/download/http/download.h"
#include "internal/download/http/segments.h"
#include "tests/download/http/http_servers.h"
#include "tests/download/http/segments_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace loomcrest::download {
namespace {

namespace fs = std::filesystem;
using loomcrest::testing::FakeHTTP;
using loomcrest::testing::LogCapture;
using loomcrest::testing::OneConnectionGate;
using loomcrest::testing::RandomBytes;
using loomcrest::testing::ReadFile;
using loomcrest::testing::SeenRequest;
using loomcrest::testing::WriteFile;
using Clock = std::chrono::steady_clock;

// How the fake server answers a request with a Range header.
enum class ranged {
  correct,
  whole200,     // ignores the range
  wrongRange,   // 206 whose Content-Range is one byte off
  cutFirst,     // the first ranged answer stops half-way
  cutEvery,     // every ranged answer stops half-way
  busy503,      // refuses every ranged request
  busy429,      // the same with 429 Too Many Requests
  refuseMore,   // accepts one connection only; every further one is refused
  noValidator,  // no ETag or Last-Modified at all
};

// A file served with its validator; ranged requests answered per mode.
class RangeServer {
 public:
  RangeServer(std::string body, ranged mode) : body_(std::move(body)), mode_(mode) {
    srv_.Handle("/f.bin", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    if (mode_ == ranged::refuseMore) {
      gate_.emplace(srv_.Port());
    }
  }
  std::string URL() const { return gate_ ? gate_->URL("/f.bin") : srv_.URL("/f.bin"); }
  std::vector<SeenRequest> Requests() { return srv_.Requests(); }
  void Replace(std::string body, std::string etag) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
    etag_ = std::move(etag);
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    std::string body;
    std::string etag;
    {
      std::lock_guard lock(mu_);
      body = body_;
      etag = etag_;
    }
    if (mode_ != ranged::noValidator) {
      res.set_header("ETag", etag);
    }
    const std::string range = req.has_header("Range") ? req.get_header_value("Range") : "";
    const std::string if_range = req.has_header("If-Range") ? req.get_header_value("If-Range") : "";
    if (!range.empty()) {
      std::lock_guard lock(mu_);
      ranged_seen_ = true;
      cv_.notify_all();
    }
    if (range.empty() || mode_ == ranged::whole200 || (!if_range.empty() && if_range != etag)) {
      // Held after its first MiB until a range is asked for, and paced, so
      // that another connection takes over a part of it.
      auto whole = std::make_shared<std::string>(std::move(body));
      const bool pace = mode_ != ranged::noValidator;
      const bool hold = pace && mode_ != ranged::refuseMore;
      res.set_content_provider(whole->size(), "application/octet-stream",
                               [this, whole, hold, pace](size_t offset, size_t length, httplib::DataSink& sink) {
                                 if (hold && offset >= static_cast<size_t>(MiB)) {
                                   std::unique_lock lock(mu_);
                                   cv_.wait_for(lock, std::chrono::seconds(5), [this] { return ranged_seen_; });
                                 }
                                 if (pace) {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                 }
                                 sink.write(whole->data() + offset, std::min(length, size_t{1} << 16));
                                 return true;
                               });
      return;
    }
    if (mode_ == ranged::busy503 || mode_ == ranged::busy429) {
      res.status = mode_ == ranged::busy503 ? 503 : 429;
      return;
    }
    auto [a, b] = ParseRange(range);
    const auto size = static_cast<int64_t>(body.size());
    if (a >= size) {
      res.status = 416;
      res.set_header("Content-Range", fmt::format("bytes */{}", size));
      return;
    }
    b = b < 0 || b >= size ? size - 1 : b;
    const int64_t shown = mode_ == ranged::wrongRange ? a + 1 : a;
    res.status = 206;
    res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", shown, b, size));
    const bool cut = mode_ == ranged::cutEvery || (mode_ == ranged::cutFirst && cuts_.fetch_add(1) == 0);
    auto piece = std::make_shared<std::string>(body.substr(static_cast<size_t>(a), static_cast<size_t>(b - a + 1)));
    const size_t send = cut ? piece->size() / 2 : piece->size();
    res.set_content_provider(piece->size(), "application/octet-stream",
                             [piece, send](size_t offset, size_t length, httplib::DataSink& sink) {
                               if (offset >= send) {
                                 return false;  // the connection drops mid-body
                               }
                               size_t n = std::min({length, send - offset, size_t{1} << 16});
                               sink.write(piece->data() + offset, n);
                               return true;
                             });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool ranged_seen_ = false;
  std::string body_;
  std::string etag_ = "\"v1\"";
  ranged mode_;
  std::atomic<int> cuts_{0};
  FakeHTTP srv_;  // its handlers end before the members above go
  std::optional<OneConnectionGate> gate_;
};

TEST(SpansTest, MergeAndGaps) {
  EXPECT_EQ(mergeSpans({{5, 10}, {0, 3}, {3, 4}, {9, 12}, {20, 20}}), (std::vector<byteSpan>{{0, 4}, {5, 12}}));
  EXPECT_EQ(gapsIn({{5, 10}, {0, 3}}, 12), (std::vector<byteSpan>{{3, 5}, {10, 12}}));
  EXPECT_EQ(gapsIn({}, 7), (std::vector<byteSpan>{{0, 7}}));
  EXPECT_TRUE(gapsIn({{0, 7}}, 7).empty());
}

TEST(PartMetaRangesTest, RoundTripAndRejectsMalformed) {
  partMeta m;
  m.URL = "http://x/f";
  m.Ranges = std::vector<byteSpan>{{0, 10}, {20, 30}};
  const std::string text = EncodePartMeta(m);
  EXPECT_EQ(text, R"({"url":"http://x/f","ranges":[[0,10],[20,30]]})");
  auto back = DecodePartMeta(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->Ranges, m.Ranges);
  // A sidecar without the key is one of a single-stream download.
  EXPECT_FALSE(DecodePartMeta(R"({"url":"u"})")->Ranges.has_value());
  for (const char* bad : {R"({"url":"u","ranges":[[5,5]]})", R"({"url":"u","ranges":[[-1,5]]})",
                          R"({"url":"u","ranges":[[1]]})", R"({"url":"u","ranges":"0-5"})"}) {
    EXPECT_FALSE(DecodePartMeta(bad)) << bad;
  }
}

struct AnswerCase {
  const char* name;
  ranged mode;
  bool ok;
  size_t min_ranged;  // ranged requests the download must make
  size_t max_ranged;
  const char* log = nullptr;  // in the download's one line about its connections
};

class SegmentAnswersTest : public SegmentsTest, public ::testing::WithParamInterface<AnswerCase> {};

// Whatever the answers to range requests, a download either ends with the
// whole file or fails keeping its partial file; it never renames a file with
// a gap.
TEST_P(SegmentAnswersTest, WholeFileOrKeptPartial) {
  const AnswerCase& c = GetParam();
  const std::string body = RandomBytes(20 * MiB, 7);
  RangeServer srv(body, c.mode);
  auto logs = std::make_shared<LogCapture>();
  const auto sinks = core::LogSinks();
  core::SetLogSinks({logs});
  auto progress = NewProgress(0);
  auto out = DownloadToFile(core::Background(), ClientWith(4), srv.URL(), dest_, 0, nullptr, progress);
  core::SetLogSinks(sinks);
  const auto lines = logs->StartingWith("HTTP download ");
  ASSERT_EQ(lines.size(), 1U) << ::testing::PrintToString(logs->Lines());
  if (c.log != nullptr) {
    EXPECT_THAT(lines[0], ::testing::HasSubstr(c.log));
  }
  size_t ranged_requests = 0;
  for (const SeenRequest& r : srv.Requests()) {
    ranged_requests += r.range.empty() ? 0 : 1;
  }
  EXPECT_GE(ranged_requests, c.min_ranged);
  EXPECT_LE(ranged_requests, c.max_ranged);
  if (c.ok) {
    ASSERT_FALSE(out.err) << out.err;
    EXPECT_EQ(out.result->Bytes, static_cast<int64_t>(body.size()));
    EXPECT_GE(progress->Received.load(), out.result->Bytes) << "every connection counts what it received";
    EXPECT_TRUE(ReadFile(dest_) == body);
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(meta()));
    return;
  }
  EXPECT_TRUE(out.err);
  EXPECT_FALSE(fs::exists(dest_));
  auto m = ReadPartMeta(meta());
  ASSERT_TRUE(m && m->Ranges) << "the sidecar records the ranges on disk";
  EXPECT_FALSE(gapsIn(*m->Ranges, static_cast<int64_t>(body.size())).empty());
  // Every recorded byte is the server's.
  const std::string got = ReadFile(part());
  for (const byteSpan& s : *m->Ranges) {
    EXPECT_TRUE(got.compare(s.first, s.end - s.first, body, s.first, s.end - s.first) == 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SegmentAnswersTest,
    ::testing::Values(AnswerCase{"Correct", ranged::correct, true, 1, 64},
                      AnswerCase{"RangeAnsweredWith200", ranged::whole200, true, 1, 1,
                                 "1 of 4 connections; fewer because the server ignores ranges"},
                      AnswerCase{"WrongContentRange", ranged::wrongRange, true, 1, 1,
                                 "1 of 4 connections; fewer because a connection ended on a wrong Content-Range"},
                      AnswerCase{"CutMidRangeOnce", ranged::cutFirst, true, 2, 64},
                      AnswerCase{"CutMidRangeAlways", ranged::cutEvery, false, 1, 64},
                      AnswerCase{"Busy503OnSecondConnection", ranged::busy503, true, 1, 1,
                                 "1 of 4 connections; fewer because the server refused another connection "
                                 "(http_503)"},
                      AnswerCase{"Busy429OnSecondConnection", ranged::busy429, true, 1, 1,
                                 "1 of 4 connections; fewer because the server refused another connection "
                                 "(http_429)"},
                      AnswerCase{"SecondConnectionRefused", ranged::refuseMore, true, 0, 0,
                                 "1 of 4 connections; fewer because the server refused another connection "
                                 "(could not connect)"},
                      AnswerCase{"NoValidator", ranged::noValidator, true, 0, 0,
                                 "1 of 4 connections; fewer because the server names no validator"}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// A paused download resumes by its recorded ranges with If-Range. When the
// file changed meanwhile (another ETag, or the same ETag with another total
// in the Content-Range or a 416) it starts over from zero and keeps no byte
// of the old file.
TEST_F(SegmentsTest, ResumesRecordedRangesAndRestartsWhenTheFileChanged) {
  struct Case {
    const char* name;
    int64_t size;  // of the file on the server at the second run
    unsigned seed;
    const char* etag;
  };
  const Case cases[] = {
      {"same", 20 * MiB, 1, "\"v1\""},
      {"changed ETag", 20 * MiB, 2, "\"v2\""},
      {"longer, same ETag", 24 * MiB, 3, "\"v1\""},
      {"shorter, same ETag", 512 << 10, 4, "\"v1\""},  // every range asked for lies beyond its end
  };
  const std::string v1 = RandomBytes(20 * MiB, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dest_);
    RangeServer srv(v1, ranged::correct);
    auto first = RunCancelledAt(ClientWith(4), srv.URL(), 6 * MiB, LimitTo(8 * MiB));
    ASSERT_TRUE(first.err);
    auto m = ReadPartMeta(meta());
    ASSERT_TRUE(m && m->Ranges);
    EXPECT_EQ(fs::file_size(part()), v1.size()) << "allocated to its full size";
    const std::vector<byteSpan> recorded = *m->Ranges;
    const size_t before = srv.Requests().size();
    const bool changed = c.seed != 1;
    const std::string v2 = changed ? RandomBytes(static_cast<size_t>(c.size), c.seed) : v1;
    srv.Replace(v2, c.etag);
    auto second = DownloadToFile(core::Background(), ClientWith(4), srv.URL(), dest_, 0, nullptr, nullptr);
    ASSERT_FALSE(second.err) << second.err;
    EXPECT_TRUE(ReadFile(dest_) == v2);
    const auto seen = srv.Requests();
    ASSERT_GT(seen.size(), before);
    EXPECT_EQ(seen[before].if_range, "\"v1\"");
    bool from_zero = false;
    for (size_t i = before; i < seen.size(); ++i) {
      auto [a, b] = ParseRange(seen[i].range);
      from_zero = from_zero || seen[i].range.empty();
      if (!changed) {
        ASSERT_GE(a, 0) << "a resume asks only for ranges";
        for (const byteSpan& s : recorded) {
          EXPECT_TRUE(b < s.first || a >= s.end) << "bytes " << a << "-" << b << " were recorded already";
        }
      }
    }
    EXPECT_EQ(from_zero, changed) << "a changed file is fetched again from its start";
  }
}

// The bandwidth limit covers all connections of a download together: 20 MiB
// at 8 MiB/s take about 2.5 s, surely more than 1.45 s.
TEST_F(SegmentsTest, LimitCoversAllConnections) {
  const std::string body = RandomBytes(20 * MiB, 4);
  RangeServer srv(body, ranged::correct);
  const auto t0 = std::chrono::steady_clock::now();
  auto out = DownloadToFile(core::Background(), ClientWith(4), srv.URL(), dest_, 0, LimitTo(8 * MiB), nullptr);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_FALSE(out.err) << out.err;
  EXPECT_TRUE(ReadFile(dest_) == body);
  size_t ranged_requests = 0;
  for (const SeenRequest& r : srv.Requests()) {
    ranged_requests += r.range.empty() ? 0 : 1;
  }
  EXPECT_GE(ranged_requests, 1U);
  EXPECT_GE(secs, 1.45);
}

// The budget paces every connection: with its clock held, several
// connections wait on it; lifted, the download completes.
TEST_F(SegmentsTest, BudgetPacesAllConnections) {
  const std::string body = RandomBytes(20 * MiB, 5);
  RangeServer srv(body, ranged::correct);
  auto clock = std::make_shared<core::FakeClock>();
  auto budget = std::make_shared<BandwidthBudget>(clock, 1 * MiB);
  auto [ctx, cancel] = core::WithCancel(core::Background());
  DownloadOutcome out;
  std::atomic<bool> done{false};
  std::jthread run([&] {
    out = DownloadToFile(ctx, ClientWith(4), srv.URL(), dest_, 0, budget, nullptr);
    done = true;
  });
  EXPECT_TRUE(clock->WaitForWaiters(2));
  EXPECT_FALSE(done);
  budget->SetLimit(0);
  for (int i = 0; i < 500 && !done; ++i) {
    clock->Advance(kBudgetRecheck);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  cancel();  // ends a download that did not follow the budget
  run.join();
  ASSERT_FALSE(out.err) << out.err;
  EXPECT_TRUE(ReadFile(dest_) == body);
}

// A split download whose full-size allocation fails (here past the file size
// limit; a full disk fails the same way) ends at once and leaves neither
// D.part nor its sidecar behind: nothing of the file was fetched, and a
// reservation the file system kept in part would hold the space.
TEST_F(SegmentsTest, FailedAllocationLeavesNoPartialFile) {
  const std::string body = RandomBytes(20 * MiB, 6);
  RangeServer srv(body, ranged::correct);
  auto limited = [&] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{static_cast<rlim_t>(8 * MiB), static_cast<rlim_t>(8 * MiB)};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto out = DownloadToFile(core::Background(), ClientWith(4), srv.URL(), dest_, 0, nullptr, nullptr);
    const bool failed = out.err && out.err.Message().starts_with("allocate ");
    std::_Exit(failed && !fs::exists(part()) && !fs::exists(meta()) ? 0 : 1);
  };
  EXPECT_EXIT(limited(), ::testing::ExitedWithCode(0), "");
}

// A partial file of the single-stream engine (no ranges in its sidecar)
// resumes as it always did: one request from its size.
TEST_F(SegmentsTest, SingleStreamPartialResumesFromItsSize) {
  const std::string body = RandomBytes(20 * MiB, 3);
  RangeServer srv(body, ranged::correct);
  WriteFile(part(), body.substr(0, 5 * MiB));
  WriteFile(meta(), fmt::format(R"({{"url":"{}","etag":"\"v1\""}})", srv.URL()));
  auto out = DownloadToFile(core::Background(), ClientWith(4), srv.URL(), dest_, 0, nullptr, nullptr);
  ASSERT_FALSE(out.err) << out.err;
  EXPECT_TRUE(ReadFile(dest_) == body);
  const auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].range, fmt::format("bytes={}-", 5 * MiB));
}

}  // namespace
}  // namespace loomcrest::download
