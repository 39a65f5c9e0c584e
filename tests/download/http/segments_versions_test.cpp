// A file replaced on the server while it is fetched: every connection of a
// split stops once one of them meets the new version, a range answer of
// another version is never joined to the old bytes, and a file too large for
// its folder is refused before any space is taken.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/log.h"
#include "internal/download/errors.h"
#include "internal/download/http/download.h"
#include "internal/download/partfile.h"
#include "tests/download/http/http_servers.h"
#include "tests/download/http/segments_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace loomcrest::download {
namespace {

namespace fs = std::filesystem;
using loomcrest::testing::FakeHTTP;
using loomcrest::testing::LogCapture;
using loomcrest::testing::RandomBytes;
using loomcrest::testing::ReadFile;
using loomcrest::testing::SeenRequest;
using loomcrest::testing::WriteFile;

// How the connection that meets the new version hears of it.
enum class told {
  ifRange200,    // If-Range honoured: the whole new file with 200
  otherETag206,  // If-Range ignored: the range asked for, of the new file
};

// Serves v1 (ETag "v1") until the changed_at-th ranged request arrives; that
// one and every later request get v2 (ETag "v2", same size). Answers of v1
// are held (the plain GET after 1 MiB, ranges after 256 KiB) until the
// change, then trickle at about 2 MiB/s, at most 2 MiB more each: the bytes
// they send after the change are what a connection that is not stopped keeps
// fetching.
class ChangingServer {
 public:
  ChangingServer(std::string v1, std::string v2, int changed_at, told how)
      : v1_(std::move(v1)), v2_(std::move(v2)), changed_at_(changed_at), how_(how) {
    srv_.Handle("/f.bin", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
  }
  ~ChangingServer() {
    std::lock_guard lock(mu_);
    changed_ = true;  // lets held answers end
    cv_.notify_all();
  }
  ChangingServer(const ChangingServer&) = delete;
  ChangingServer& operator=(const ChangingServer&) = delete;

  std::string URL() const { return srv_.URL("/f.bin"); }
  std::vector<SeenRequest> Requests() { return srv_.Requests(); }

  // Waits (real time, bounded) until every answer of v1 has ended.
  bool WaitOldEnded() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return old_running_ == 0; });
  }
  int64_t SentAfterChange() {
    std::lock_guard lock(mu_);
    return sent_after_;
  }
  // From the change to the end of the last answer of v1.
  SteadyClock::duration OldEndedAfter() {
    std::lock_guard lock(mu_);
    return last_old_end_ - changed_when_;
  }
  bool Changed() {
    std::lock_guard lock(mu_);
    return changed_;
  }

 private:
  static constexpr size_t kTrickle = 4096;  // every 2 ms
  static constexpr int64_t kMaxAfter = 2 * MiB;

  void serve(const httplib::Request& req, httplib::Response& res) {
    const std::string range = req.has_header("Range") ? req.get_header_value("Range") : "";
    bool old = false;
    {
      std::lock_guard lock(mu_);
      if (!changed_ && !range.empty() && ++ranged_ == changed_at_) {
        changed_ = true;
        changed_when_ = SteadyClock::now();
        cv_.notify_all();
      }
      old = !changed_;
      old_running_ += old ? 1 : 0;
    }
    const std::string& body = old ? v1_ : v2_;
    const auto size = static_cast<int64_t>(body.size());
    res.set_header("ETag", old ? "\"v1\"" : "\"v2\"");
    int64_t a = 0;
    int64_t b = size - 1;
    if (!range.empty() && (old || how_ == told::otherETag206)) {
      std::tie(a, b) = ParseRange(range);
      b = b < 0 || b >= size ? size - 1 : b;
      res.status = 206;
      res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", a, b, size));
    }
    auto piece = std::make_shared<std::string>(body.substr(static_cast<size_t>(a), static_cast<size_t>(b - a + 1)));
    if (!old) {
      res.set_content_provider(piece->size(), "application/octet-stream",
                               [piece](size_t offset, size_t length, httplib::DataSink& sink) {
                                 return sink.write(piece->data() + offset, std::min(length, size_t{1} << 16));
                               });
      return;
    }
    const size_t hold_at = range.empty() ? static_cast<size_t>(MiB) : size_t{256} << 10;
    res.set_content_provider(
        piece->size(), "application/octet-stream",
        [this, piece, hold_at](size_t offset, size_t length, httplib::DataSink& sink) {
          return oldChunk(*piece, offset, length, hold_at, sink);
        },
        [this](bool /*success*/) {
          std::lock_guard lock(mu_);
          --old_running_;
          last_old_end_ = SteadyClock::now();
          cv_.notify_all();
        });
  }

  bool oldChunk(const std::string& piece, size_t offset, size_t length, size_t hold_at, httplib::DataSink& sink) {
    if (offset < hold_at) {
      return sink.write(piece.data() + offset, std::min({length, hold_at - offset, size_t{1} << 16}));
    }
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(5), [this] { return changed_; });
      if (sent_after_ >= kMaxAfter) {
        return false;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const size_t n = std::min(length, kTrickle);
    if (!sink.write(piece.data() + offset, n)) {
      return false;
    }
    std::lock_guard lock(mu_);
    sent_after_ += static_cast<int64_t>(n);
    return true;
  }

  std::string v1_;
  std::string v2_;
  int changed_at_;
  told how_;
  std::mutex mu_;
  std::condition_variable cv_;
  int ranged_ = 0;
  bool changed_ = false;
  SteadyClock::time_point changed_when_{};
  SteadyClock::time_point last_old_end_{};
  int old_running_ = 0;
  int64_t sent_after_ = 0;
  FakeHTTP srv_;  // its handlers end before the members above go
};

struct ChangeCase {
  const char* name;
  int changed_at;  // the ranged request that meets v2: the split's 2nd, 3rd or 4th connection
  told how;
  int64_t limit_bps;
};

class SplitChangeTest : public SegmentsTest, public ::testing::WithParamInterface<ChangeCase> {};

// Once one connection of a split learns that the file changed, every other
// connection ends at once (the first one, which answers the plain GET,
// included) and the download starts over with the new file. A connection
// left running keeps fetching the old file: 2 MiB more (the server's cap)
// at the trickle's pace, where a stopped one takes a few KiB.
TEST_P(SplitChangeTest, EveryConnectionEndsAndTheNewFileIsFetched) {
  const ChangeCase& c = GetParam();
  const std::string v1 = RandomBytes(24 * MiB, 11);
  const std::string v2 = RandomBytes(24 * MiB, 12);
  ChangingServer srv(v1, v2, c.changed_at, c.how);
  auto out = DownloadToFile(core::Background(), ClientWith(4), srv.URL(), dest_, 0, LimitTo(c.limit_bps), nullptr);
  ASSERT_FALSE(out.err) << out.err;
  EXPECT_TRUE(srv.Changed());
  ASSERT_TRUE(srv.WaitOldEnded());
  const int64_t after = srv.SentAfterChange();
  std::printf(
      "[ measured ] old answers ended %lld ms after the change, %lld bytes sent meanwhile\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(srv.OldEndedAfter()).count()),
      static_cast<long long>(after));
  EXPECT_LT(after, MiB) << "a connection fetched on after the split restarted";
  EXPECT_TRUE(ReadFile(dest_) == v2) << "the file is the new version, whole";
  EXPECT_FALSE(fs::exists(part()));
}

INSTANTIATE_TEST_SUITE_P(Changes, SplitChangeTest,
                         ::testing::Values(ChangeCase{"SecondConnection200", 1, told::ifRange200, 0},
                                           ChangeCase{"ThirdConnection200", 2, told::ifRange200, 0},
                                           ChangeCase{"FourthConnection200", 3, told::ifRange200, 0},
                                           ChangeCase{"SecondConnection206", 1, told::otherETag206, 0},
                                           ChangeCase{"ThirdConnection206", 2, told::otherETag206, 0},
                                           ChangeCase{"FourthConnection206", 3, told::otherETag206, 0},
                                           ChangeCase{"SecondConnection200Limited", 1, told::ifRange200, 64 * MiB}),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

// A server that honours Range but ignores If-Range, with the file replaced by
// another of the same size: every range answer names the new version's
// validator.
struct ReplacedCase {
  const char* name;
  bool split;  // the partial file was fetched over several connections
  bool etag;   // the validator is an ETag, else a Last-Modified date
};

class ReplacedFileTest : public SegmentsTest, public ::testing::WithParamInterface<ReplacedCase> {};

// A resume never joins a range of the new file to the bytes of the old one:
// the download starts over from zero and ends with the new file, whole.
TEST_P(ReplacedFileTest, ResumeStartsOverInsteadOfSplicing) {
  const ReplacedCase& c = GetParam();
  const int64_t size = 20 * MiB;
  const int64_t have = 5 * MiB;
  const std::string v1 = RandomBytes(static_cast<size_t>(size), 21);
  const std::string v2 = RandomBytes(static_cast<size_t>(size), 22);
  const char* old_date = "Mon, 01 Jan 2024 00:00:00 GMT";
  const char* new_date = "Tue, 02 Jan 2024 00:00:00 GMT";
  FakeHTTP srv;
  srv.Handle("/f.bin", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_header(c.etag ? "ETag" : "Last-Modified", c.etag ? "\"v2\"" : new_date);
    int64_t a = 0;
    int64_t b = size - 1;
    if (req.has_header("Range")) {
      std::tie(a, b) = ParseRange(req.get_header_value("Range"));
      b = b < 0 || b >= size ? size - 1 : b;
      res.status = 206;
      res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", a, b, size));
    }
    res.set_content(v2.substr(static_cast<size_t>(a), static_cast<size_t>(b - a + 1)), "application/octet-stream");
  });
  partMeta m;
  m.URL = srv.URL("/f.bin");
  (c.etag ? m.ETag : m.LastModified) = c.etag ? "\"v1\"" : old_date;
  if (c.split) {
    std::string part_bytes(static_cast<size_t>(size), '\0');
    part_bytes.replace(0, static_cast<size_t>(have), v1, 0, static_cast<size_t>(have));
    WriteFile(part(), part_bytes);
    m.ExpectedSize = size;
    m.Ranges = std::vector<byteSpan>{{0, have}};
  } else {
    WriteFile(part(), v1.substr(0, static_cast<size_t>(have)));
  }
  ASSERT_FALSE(WritePartMeta(meta(), m));
  auto out = DownloadToFile(core::Background(), ClientWith(4), srv.URL("/f.bin"), dest_, 0, nullptr, nullptr);
  ASSERT_FALSE(out.err) << out.err;
  EXPECT_TRUE(ReadFile(dest_) == v2) << "the file is the new version, whole";
  const auto seen = srv.Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_FALSE(seen[0].range.empty()) << "the first request resumes";
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const SeenRequest& r) { return r.range.empty(); }))
      << "the new file is fetched from its start";
}

INSTANTIATE_TEST_SUITE_P(Validators, ReplacedFileTest,
                         ::testing::Values(ReplacedCase{"SingleStreamETag", false, true},
                                           ReplacedCase{"SingleStreamLastModified", false, false},
                                           ReplacedCase{"SplitETag", true, true},
                                           ReplacedCase{"SplitLastModified", true, false}),
                         [](const ::testing::TestParamInfo<ReplacedCase>& info) {
                           return std::string(info.param.name);
                         });

// A file larger than the free space of its folder ends the download with
// insufficient_space before anything is allocated, and leaves no partial
// file; the log names what was needed and what was free.
TEST_F(SegmentsTest, FileLargerThanTheFreeSpaceIsInsufficientSpace) {
  const std::string body = RandomBytes(20 * MiB, 31);
  FakeHTTP srv;
  srv.Handle("/f.bin", [&](const httplib::Request& /*req*/, httplib::Response& res) {
    res.set_header("ETag", "\"v1\"");
    res.set_content(body, "application/octet-stream");
  });
  HTTPClientOptions opts;
  opts.Connections = 4;
  std::vector<std::string> asked;
  opts.FreeSpace = [&](const std::string& dir) -> core::Result<int64_t> {
    asked.push_back(dir);
    return 3 * MiB;
  };
  auto logs = std::make_shared<LogCapture>();
  const auto sinks = core::LogSinks();
  core::SetLogSinks({logs});
  auto out = DownloadToFile(core::Background(), std::make_shared<HTTPClient>(opts), srv.URL("/f.bin"), dest_, 0,
                            nullptr, nullptr);
  core::SetLogSinks(sinks);
  EXPECT_EQ(out.err, ErrInsufficientSpace);
  EXPECT_EQ(out.err.Message(), "insufficient_space");
  EXPECT_THAT(asked, ::testing::ElementsAre((tmp_ / "dl").string()));
  EXPECT_THAT(logs->StartingWith("HTTP download "),
              ::testing::ElementsAre(fmt::format(
                  R"(HTTP download "file.bin": insufficient_space needs {} bytes, {} free)", 20 * MiB, 3 * MiB)));
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(meta()));
  EXPECT_FALSE(fs::exists(dest_));
}

}  // namespace
}  // namespace loomcrest::download
