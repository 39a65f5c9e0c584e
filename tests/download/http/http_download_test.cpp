/*
 * Runs whole downloads through DownloadToFile and checks what they leave behind: the finished
 * file, or the partial file and the JSON sidecar that let a later attempt resume. One fixture
 * supplies paths and seeded leftovers; two more build on it, with nginx for real range handling
 * and an in-process fake for answers a proper server would not give. Since DownloadToFile blocks,
 * tests that cancel or stall it use a second thread, which waits for a known state before it acts.
 * The servers' request records show whether an attempt resumed or started from zero.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/download/http/download.h"
#include "internal/download/http/write_behind.h"
#include "tests/download/http/http_servers.h"
#include "tests/support/fake_service.h"
#include "tests/support/temp_dir.h"

namespace loomcrest::download {
namespace {

namespace fs = std::filesystem;
using loomcrest::testing::FakeHTTP;
using loomcrest::testing::NginxServer;
using loomcrest::testing::RandomBytes;
using loomcrest::testing::ReadFile;
using loomcrest::testing::Sha256File;
using loomcrest::testing::WriteFile;

// Gives a client whose waiting runs on the given clock, so that with a FakeClock the test decides
// when time passes.
HTTPClientPtr ClientOn(std::shared_ptr<core::Clock> clock) {
  HTTPClientOptions opts;
  opts.Clock = std::move(clock);
  return std::make_shared<HTTPClient>(opts);
}

// Polls (real time, bounded) until pred holds.
template <class Pred>
bool Eventually(Pred pred) {
  // 1000 rounds of 5 ms make the limit about five seconds or a little more.
  for (int i = 0; i < 1000; ++i) {
    if (pred()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One more look after the last sleep, so a condition that came true during it still counts.
  return pred();
}

// Gives each test its own destination path and the names of the two files kept beside it during a
// download. Tests set up an earlier attempt with Seed and look at the outcome with ReadMeta.
class DownloadTest : public loomcrest::testing::IsolatedHomeTest {
 protected:
  void SetUp() override {
    IsolatedHomeTest::SetUp();
    // A proxy named in the environment could stand between the client and the local servers and
    // change what they see. The variables are honoured in both letter cases, so both are cleared.
    env_.Unset("http_proxy");
    env_.Unset("HTTP_PROXY");
    env_.Unset("https_proxy");
    env_.Unset("HTTPS_PROXY");
    env_.Unset("ALL_PROXY");
    env_.Unset("all_proxy");
    // Two folders deep below tmp_, and SetUp creates neither: a download has to make them itself.
    dest_ = (tmp_ / "dl" / "sub" / "file.bin").string();
  }
  std::string part() const { return dest_ + ".part"; }
  std::string meta() const { return dest_ + ".part.meta.json"; }
  partMeta ReadMeta() const {
    auto m = ReadPartMeta(meta());
    // ASSERT_TRUE cannot be used in a function that returns a value. On a read error the failure
    // is recorded and an empty partMeta returned, so the caller goes on without touching a missing
    // value.
    EXPECT_TRUE(m) << m.error();
    return m.value_or(partMeta{});
  }
  // Puts the leftovers of an earlier attempt in place. With an empty meta_json no sidecar is
  // written, but one that is already there stays; a test that needs none must remove it first.
  void Seed(const std::string& part_content, const std::string& meta_json) {
    WriteFile(part(), part_content);
    if (!meta_json.empty()) {
      WriteFile(meta(), meta_json);
    }
  }

  std::string dest_;
};

TEST_F(DownloadTest, RejectsArgumentsWithoutTouchingDisk) {
  struct Case {
    std::string url;
    std::string dest;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"  ", "x", "empty_url"},
      {"http://127.0.0.1:1/x", " \t", "empty_dest_path"},
      {"file:///etc/passwd", "x", "unsupported_url_scheme"},
      {"ftp://127.0.0.1/x", "x", "unsupported_url_scheme"},
      {"dict://127.0.0.1/x", "x", "unsupported_url_scheme"},
      {"127.0.0.1/x", "x", "unsupported_url_scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // "x" stands for a path inside a folder that does not exist yet. If a rejected call had begun
    // to prepare the destination, that folder would show up in the last check of the loop.
    std::string dest = c.dest == "x" ? (tmp_ / "new" / "x").string() : c.dest;
    auto out = DownloadToFile(core::Background(), nullptr, c.url, dest, 0, nullptr, nullptr);
    EXPECT_EQ(out.err.Message(), c.want);
    EXPECT_FALSE(out.result);
    EXPECT_FALSE(out.progress);
    EXPECT_FALSE(fs::exists(tmp_ / "new"));
  }
}

TEST_F(DownloadTest, SidecarEncoding) {
  partMeta m{"http://h/a?b=<&>", 0, "\"e\"", "", "2024-10-01T09:59:58Z", std::nullopt};
  EXPECT_EQ(EncodePartMeta(m),
            R"({"url":"http://h/a?b=\u003c\u0026\u003e","etag":"\"e\"","created_at":"2024-10-01T09:59:58Z"})");
  // Reading is more lenient than writing: the key matches in another letter case, an unknown key
  // is skipped and null counts as empty. The blanks around the URL survive decoding, so trimming
  // is left to whoever compares it.
  auto back = DecodePartMeta(R"({"URL":" u ","expected_size":7,"other":[1],"etag":null})");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->URL, " u ");
  EXPECT_EQ(back->ExpectedSize, 7);
  EXPECT_EQ(back->ETag, "");
  EXPECT_FALSE(DecodePartMeta("not json"));
}

// ---- against nginx ----

class NginxDownloadTest : public DownloadTest {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
  // server. The expected hash is taken from the served file itself, independently of the download
  // code.
  void SetUp() override {
    DownloadTest::SetUp();
    ASSERT_TRUE(nginx_.ok()) << nginx_.error();
    content_ = RandomBytes(3 * 1024 * 1024 + 1234, 7);
    WriteFile(nginx_.Root() / "data.bin", content_);
    want_hash_ = Sha256File(nginx_.Root() / "data.bin");
  }
  NginxServer nginx_;
  std::string content_;
  std::string want_hash_;
};

TEST_F(NginxDownloadTest, FreshDownloadAndRedirect) {
  // Both paths must end in the same content, so the second one covers following a redirect.
  for (const char* path : {"/data.bin", "/moved"}) {
    SCOPED_TRACE(path);
    // Without this the second round could pass on the file left by the first.
    fs::remove(dest_);
    auto progress = NewProgress(0);
    // URL and destination are padded with blanks on purpose; the result must name the trimmed
    // path.
    auto out = DownloadToFile(core::Background(), nullptr, " " + nginx_.URL(path) + " ", " " + dest_ + " ",
                              static_cast<int64_t>(content_.size()), nullptr, progress);
    ASSERT_FALSE(out.err) << out.err;
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.result->FilePath, dest_);
    EXPECT_EQ(out.result->Bytes, static_cast<int64_t>(content_.size()));
    EXPECT_EQ(out.progress, progress);
    EXPECT_EQ(progress->Downloaded.load(), static_cast<int64_t>(content_.size()));
    EXPECT_EQ(progress->Expected.load(), static_cast<int64_t>(content_.size()));
    EXPECT_EQ(Sha256File(dest_), want_hash_);
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(meta()));
  }
  struct stat st {};
  ASSERT_EQ(::stat(fs::path(dest_).parent_path().c_str(), &st), 0);
  // The mask can only be read by setting it, so it is set to 0 and put back at once. A mask of 022
  // leaves the folder at 0755, one of 077 gives 0700.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
}

TEST_F(NginxDownloadTest, NotFoundKeepsSidecar) {
  auto out = DownloadToFile(core::Background(), nullptr, nginx_.URL("/missing.bin"), dest_, 0, nullptr, nullptr);
  EXPECT_EQ(out.err.Message(), "http_404");
  // No progress record is handed out for a refused request, while the sidecar is on disk even
  // though no body came.
  EXPECT_FALSE(out.progress);
  EXPECT_FALSE(fs::exists(dest_));
  EXPECT_EQ(ReadMeta().URL, nginx_.URL("/missing.bin"));
}

TEST_F(NginxDownloadTest, ResumesFromPartialFile) {
  const std::string url = nginx_.URL("/data.bin");
  // The stored URL has a blank on either side. It must still count as the same URL, or the log
  // would show a plain 200 instead of a range from 1000.
  Seed(content_.substr(0, 1000), R"({"url":" )" + url + R"( "})");
  auto out = DownloadToFile(core::Background(), nullptr, url, dest_, 0, nullptr, nullptr);
  ASSERT_FALSE(out.err) << out.err;
  EXPECT_EQ(out.result->Bytes, static_cast<int64_t>(content_.size()));
  EXPECT_EQ(Sha256File(dest_), want_hash_);
  auto log = nginx_.AccessLog();
  ASSERT_EQ(log.size(), 1u);
  // A log line holds path, status, Range and If-Range. The last is empty because the seeded
  // sidecar has neither entity tag nor date.
  EXPECT_EQ(log[0], "/data.bin|206|bytes=1000-|");
}

TEST_F(NginxDownloadTest, CompletePartialFileAnswered416) {
  const std::string url = nginx_.URL("/data.bin");
  // With the whole file already in the partial file, the range starts just past the last byte,
  // which nginx answers with 416 and the real total.
  Seed(content_, R"({"url":")" + url + R"("})");
  auto passed = NewProgress(0);
  // The caller's expected size of 5 is wrong on purpose. The download still succeeds, because the
  // total in the 416 matches the partial file; the 5 just shows up in the new progress record.
  auto out = DownloadToFile(core::Background(), nullptr, url, dest_, 5, nullptr, passed);
  ASSERT_FALSE(out.err) << out.err;
  EXPECT_EQ(out.result->Bytes, static_cast<int64_t>(content_.size()));
  ASSERT_TRUE(out.progress);
  EXPECT_NE(out.progress, passed);  // a new record; the passed one is left alone
  EXPECT_EQ(out.progress->Downloaded.load(), static_cast<int64_t>(content_.size()));
  EXPECT_EQ(out.progress->Expected.load(), 5);
  EXPECT_EQ(passed->Downloaded.load(), 0);
  EXPECT_EQ(Sha256File(dest_), want_hash_);
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(meta()));
  EXPECT_EQ(nginx_.AccessLog().at(0), "/data.bin|416|bytes=" + std::to_string(content_.size()) + "-|");
}

// Cancel while paced by a budget (on a clock that never moves: its first
// slice of 1000 bytes passes, the next never does), then resume: the stored entity tag goes out as If-Range. When the
// file changed on the server in between, the new version is fetched whole.
TEST_F(NginxDownloadTest, CancelThenResumeWithIfRange) {
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "changed on server" : "unchanged");
    fs::remove(dest_);
    auto clock = std::make_shared<core::FakeClock>();
    auto client = ClientOn(clock);
    auto [ctx, cancel] = core::WithCancel(core::Background());
    const std::string url = nginx_.URL("/data.bin");
    auto progress = NewProgress(0);
    // Both waits are needed. The first sees 1000 bytes counted, the second sees the transfer
    // blocked on the clock; a cancel before that could meet it in another state, and the exact
    // size checked below would not be certain.
    std::jthread canceller([&, cancel = cancel] {
      Eventually([&] { return progress->Downloaded.load() >= 1000; });
      clock->WaitForWaiters(1);
      cancel();
    });
    auto out = DownloadToFile(ctx, client, url, dest_, 0, std::make_shared<BandwidthBudget>(clock, 100'000), progress);
    canceller.join();
    ASSERT_TRUE(core::Is(out.err, core::ErrCanceled)) << out.err;
    EXPECT_EQ(out.progress, progress);
    // Exactly the first slice: bytes that were received before the cancel must reach the disk and
    // not be lost in a buffer.
    EXPECT_EQ(fs::file_size(part()), 1000u);
    // Read now, because the successful resume removes the sidecar and its entity tag is needed for
    // the log check.
    partMeta m = ReadMeta();
    EXPECT_EQ(m.URL, url);
    EXPECT_FALSE(m.ETag.empty());
    EXPECT_FALSE(m.LastModified.empty());
    EXPECT_EQ(m.CreatedAt, "2024-10-01T10:00:00Z") << "FakeClock start changed?";

    std::string want = want_hash_;
    if (changed) {
      // Ten bytes longer than the first version, so the size in the result also tells which
      // version was fetched.
      std::string v2 = RandomBytes(content_.size() + 10, 99);
      WriteFile(nginx_.Root() / "data.bin", v2);
      // Make sure the modification time (and so the entity tag) differs.
      fs::last_write_time(nginx_.Root() / "data.bin",
                          fs::last_write_time(nginx_.Root() / "data.bin") + std::chrono::hours(1));
      want = Sha256File(nginx_.Root() / "data.bin");
    }
    // The clock still stands, but without a budget nothing has to wait for it.
    auto out2 = DownloadToFile(core::Background(), client, url, dest_, 0, nullptr, nullptr);
    ASSERT_FALSE(out2.err) << out2.err;
    EXPECT_EQ(Sha256File(dest_), want);
    // The server lives through both rounds and its log keeps growing, so lines are picked from the
    // end and the size is only checked for a minimum.
    auto log = nginx_.AccessLog();
    ASSERT_GE(log.size(), changed ? 2u : 1u);
    // A changed file answers the conditional range with 200: the attempt
    // starts again from zero without Range.
    std::string ranged = changed ? log[log.size() - 2] : log.back();
    EXPECT_EQ(ranged, std::string("/data.bin|") + (changed ? "200" : "206") + "|bytes=1000-|" + m.ETag);
    if (changed) {
      EXPECT_EQ(log.back(), "/data.bin|200||");
    }
    if (changed) {
      EXPECT_EQ(out2.result->Bytes, static_cast<int64_t>(content_.size() + 10));
      // restore for the next round
      WriteFile(nginx_.Root() / "data.bin", content_);
    }
  }
}

// Pause and Start in quick succession, as the worker does them: the old
// run's transfer is cancelled and the new one starts before the old one has
// ended (and flushed its buffer). One writer per partial file keeps every
// resume at the true end of the file.
TEST_F(NginxDownloadTest, PauseThenStartTwentyTimes) {
  const std::string big = RandomBytes(16 * 1024 * 1024, 11);
  WriteFile(nginx_.Root() / "big.bin", big);
  const std::string want = Sha256File(nginx_.Root() / "big.bin");
  const std::string url = nginx_.URL("/big.bin");
  // The pauses differ from run to run; the seed is printed and traced so that a failing order can
  // be tried again.
  const unsigned seed = std::random_device{}();
  std::cout << "PauseThenStartTwentyTimes seed=" << seed << "\n";
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pause_after_ms(0, 40);

  constexpr int kRuns = 20;
  // Sized before the threads start, so the vector does not move while they write, each to its own
  // slot. Being declared before runs, it also outlives the threads if the test returns early.
  std::vector<DownloadOutcome> outs(kRuns);
  std::vector<std::jthread> runs;
  for (int i = 0; i < kRuns; ++i) {
    auto [ctx, cancel] = core::WithCancel(core::Background());
    // i and ctx are copied, since both change or vanish with the next turn of the loop while the
    // thread is still running.
    runs.emplace_back([&, i, ctx = ctx] {
      // At 256 KiB per second the 16 MiB would take about a minute, while a run is cancelled after
      // some 40 ms. So no run can finish by itself, and each must report the cancel.
      outs[i] = DownloadToFile(ctx, nullptr, url, dest_, static_cast<int64_t>(big.size()),
                               std::make_shared<BandwidthBudget>(core::RealClock(), 256 * 1024), nullptr);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_after_ms(rng)));
    cancel();  // Pause; the next iteration is the Start, without waiting
  }
  // Starts while cancelled runs may still be ending, and has no budget. It has to wait for its
  // turn at the partial file and then finish what they left.
  auto last =
      DownloadToFile(core::Background(), nullptr, url, dest_, static_cast<int64_t>(big.size()), nullptr, nullptr);
  // Destroying a jthread joins it. This must come before outs is read, because the runs write
  // their results there.
  runs.clear();
  for (int i = 0; i < kRuns; ++i) {
    EXPECT_TRUE(core::Is(outs[i].err, core::ErrCanceled)) << "run " << i << ": " << outs[i].err;
  }
  ASSERT_FALSE(last.err) << last.err;
  EXPECT_EQ(last.result->Bytes, static_cast<int64_t>(big.size()));
  EXPECT_EQ(Sha256File(dest_), want);
  EXPECT_FALSE(fs::exists(part()));
  // Every resume asked for the bytes after the previous one's end: offsets never go back.
  int64_t prev = 0;
  for (const auto& line : nginx_.AccessLog()) {
    auto k = line.find("bytes=");
    // The number starts after the six characters of "bytes=", and stoll stops at the dash:
    // "bytes=1000-" gives 1000. A request without Range counts as 0, so a restart after some
    // progress would fail the check.
    int64_t from = k == std::string::npos ? 0 : std::stoll(line.substr(k + 6));
    EXPECT_GE(from, prev) << line;
    prev = from;
  }
}

// ---- against the in-process fake ----

class FakeDownloadTest : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    body_ = RandomBytes(2000, 3);
  }
  // A resource of 2000 bytes; a Range request gets range_status with
  // content_range (none when empty) and the bytes from 1000.
  void ServeRanges(FakeHTTP& fake, int range_status, const std::string& content_range, const std::string& etag = "") {
    // The strings are captured by value because the handler is called long after ServeRanges has
    // returned.
    fake.Handle("/f", [this, range_status, content_range, etag](const httplib::Request& req, httplib::Response& res) {
      if (!etag.empty()) {
        res.set_header("ETag", etag);
      }
      if (req.has_header("Range")) {
        res.status = range_status;
        if (!content_range.empty()) {
          res.set_header("Content-Range", content_range);
        }
        // A 206 carries the second half and a 200 the whole body. Other statuses, such as 416, go
        // out with their headers alone.
        if (range_status == 206) {
          res.set_content(body_.substr(1000), "application/octet-stream");
        } else if (range_status == 200) {
          res.set_content(body_, "application/octet-stream");
        }
        return;
      }
      res.status = 200;
      res.set_content(body_, "application/octet-stream");
    });
  }
  // A resource that hangs before its head, or (in_body) after 500 bytes of
  // the body.
  void ServeHanging(FakeHTTP& fake, const std::string& path, bool in_body) {
    fake.Handle(path, [&fake, this, in_body](const httplib::Request&, httplib::Response& res) {
      if (!in_body) {
        fake.Hang();
        return;
      }
      // The head declares 2000 bytes, but the first call sends 500. The provider is then called
      // again with offset 500 and hangs there, so the client has a part of the body and waits for
      // the rest.
      res.set_content_provider(body_.size(), "application/octet-stream",
                               [&fake, this](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) {
                                   sink.write(body_.data(), 500);
                                   return true;
                                 }
                                 // Blocks the handler's thread until the test calls Release;
                                 // returning false then ends the response unfinished.
                                 fake.Hang();
                                 return false;
                               });
    });
  }
  // extra is put into the JSON as it stands, so it must begin with a comma, as in
  // ,"expected_size":2000.
  std::string MetaFor(const FakeHTTP& fake, const std::string& extra = "") {
    return R"({"url":")" + fake.URL("/f") + "\"" + extra + "}";
  }

  std::string body_;
};

TEST_F(FakeDownloadTest, ResumeAnswers) {
  struct Case {
    const char* name;
    int range_status;
    std::string content_range;
    bool restarted;  // a second request without Range followed
  };
  const std::vector<Case> cases = {
      {"200 to a range restarts", 200, "", true},
      {"wrong Content-Range restarts", 206, "bytes 0-1999/2000", true},
      {"Content-Range in other letter case appends", 206, "Bytes 1000-1999/2000", false},
      {"unknown total appends", 206, "bytes 1000-1999/*", false},
      {"206 without Content-Range restarts", 206, "", true},
      {"total other than the sidecar's restarts", 206, "bytes 1000-1999/3000", true},
      {"malformed Content-Range restarts", 206, "bytes 1000-/2000", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so its list of requests starts empty and can be counted exactly.
    FakeHTTP fake;
    ServeRanges(fake, c.range_status, c.content_range);
    fs::remove(dest_);
    // The kept half is the true first half, so appending and restarting both end in body_. The
    // number of requests tells the two apart.
    Seed(body_.substr(0, 1000), MetaFor(fake, R"(,"expected_size":2000)"));
    auto progress = NewProgress(0);
    auto out = DownloadToFile(core::Background(), nullptr, fake.URL("/f"), dest_, 2000, nullptr, progress);
    ASSERT_FALSE(out.err) << out.err;
    EXPECT_EQ(ReadFile(dest_), body_);
    EXPECT_EQ(out.result->Bytes, 2000);
    // 2000 after a restart as well: the 1000 kept bytes must be taken out of the count when they
    // are thrown away, or it would end at 3000.
    EXPECT_EQ(progress->Downloaded.load(), 2000);
    auto reqs = fake.Requests();
    ASSERT_EQ(reqs.size(), c.restarted ? 2u : 1u);
    EXPECT_EQ(reqs[0].range, "bytes=1000-");
    EXPECT_EQ(reqs[0].if_range, "");  // no validator stored
    if (c.restarted) {
      EXPECT_EQ(reqs[1].range, "");
    }
  }
}

// Which partial files lead to a Range request. An XDCC sidecar, or one
// reached through a symbolic link, is never trusted.
TEST_F(FakeDownloadTest, ResumeDecision) {
  struct Case {
    const char* name;
    size_t part_size;
    std::string meta;  // "{url}" stands for the served URL; empty: no sidecar
    bool meta_as_link;
    std::string want_range;
  };
  const std::vector<Case> cases = {
      {"matching sidecar", 1000, R"({"url":"{url}"})", false, "bytes=1000-"},
      {"no sidecar", 1000, "", false, ""},
      {"other url", 1000, R"({"url":"http://other/f"})", false, ""},
      {"empty partial file", 0, R"({"url":"{url}"})", false, ""},
      {"xdcc sidecar", 1000, R"({"url":"irc://127.0.0.1:6667/%23c/bot/1","offered_size":2000})", false, ""},
      {"sidecar is a link", 1000, R"({"url":"{url}"})", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHTTP fake;
    // The fake would grant a range in each of these cases, so a missing Range header is the
    // client's own decision.
    ServeRanges(fake, 206, "bytes 1000-1999/2000");
    fs::remove(dest_);
    fs::remove(meta());
    std::string meta_json = c.meta;
    // The port is known only once the fake runs, so the URL is filled in here; 5 is the length of
    // "{url}".
    if (auto k = meta_json.find("{url}"); k != std::string::npos) {
      meta_json.replace(k, 5, fake.URL("/f"));
    }
    // The kept bytes are 'x' and not the true content. The finished file therefore shows whether
    // they were used: 1000 times 'x' and the second half after a resume, body_ otherwise.
    Seed(std::string(c.part_size, 'x'), c.meta_as_link ? "" : meta_json);
    if (c.meta_as_link) {
      // The sidecar behind the link has the right content, so the link itself is the one reason
      // left to refuse it.
      WriteFile(tmp_ / "elsewhere.json", meta_json);
      fs::create_symlink(tmp_ / "elsewhere.json", meta());
    }
    auto out = DownloadToFile(core::Background(), nullptr, fake.URL("/f"), dest_, 0, nullptr, nullptr);
    ASSERT_FALSE(out.err) << out.err;
    EXPECT_EQ(fake.Requests().at(0).range, c.want_range);
    EXPECT_EQ(ReadFile(dest_), c.want_range.empty() ? body_ : std::string(1000, 'x') + body_.substr(1000));
  }
}

// A 416 to a resume means "complete" only when it names the partial size as
// the total; otherwise the partial file goes and the download starts again.
TEST_F(FakeDownloadTest, RangeNotSatisfiable) {
  struct Case {
    const char* name;
    std::string content_range;  // of the 416; empty: none
    bool complete;
  };
  const std::vector<Case> cases = {
      {"total equals the partial size", "bytes */1000", true},
      {"other letter case", "Bytes */1000", true},
      {"larger total", "bytes */200777", false},
      {"smaller total", "bytes */999", false},
      {"no Content-Range", "", false},
      {"not the unsatisfied form", "bytes 0-999/1000", false},
      {"garbage", "bytes */x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHTTP fake;
    ServeRanges(fake, 416, c.content_range);
    fs::remove(dest_);
    // Again 'x' and not the served content: a 416 that counts as complete must keep these bytes, a
    // restart must replace them. Sizes are compared here, not contents.
    Seed(std::string(1000, 'x'), MetaFor(fake));
    auto out = DownloadToFile(core::Background(), nullptr, fake.URL("/f"), dest_, 0, nullptr, nullptr);
    ASSERT_FALSE(out.err) << out.err;
    EXPECT_EQ(ReadFile(dest_), c.complete ? std::string(1000, 'x') : body_);
    EXPECT_EQ(out.result->Bytes, c.complete ? 1000 : 2000);
    auto reqs = fake.Requests();
    // A refusal costs one more request, from zero; a complete partial file is moved into place
    // after the 416 alone.
    ASSERT_EQ(reqs.size(), c.complete ? 1u : 2u);
    if (!c.complete) {
      EXPECT_EQ(reqs[1].range, "");
    }
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(meta()));
  }
}

// The file must reach the size the server declared: a 206 that covers less
// than the rest, or a body cut short, fails retryably and keeps the bytes.
TEST_F(FakeDownloadTest, ShortBodyIsNoSuccess) {
  struct Case {
    const char* name;
    int status;
    std::string content_range;
    size_t body_from, body_to;  // the slice of body_ sent
    size_t want_part;
  };
  // In the first case 1000 kept and 500 received bytes make 1500 of 2000. In the second the
  // response is whole in itself, but 2000 bytes fall short of the declared 2500.
  const std::vector<Case> cases = {
      {"206 covering less than the rest", 206, "bytes 1000-1499/2000", 1000, 1500, 1500},
      {"206 with a total beyond its last byte", 206, "bytes 1000-1999/2500", 1000, 2000, 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHTTP fake;
    fake.Handle("/f", [this, c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_header("Content-Range", c.content_range);
      res.set_content(body_.substr(c.body_from, c.body_to - c.body_from), "application/octet-stream");
    });
    fs::remove(dest_);
    Seed(body_.substr(0, 1000), MetaFor(fake));
    auto out = DownloadToFile(core::Background(), nullptr, fake.URL("/f"), dest_, 0, nullptr, nullptr);
    EXPECT_EQ(out.err, ErrHTTPIncomplete) << out.err;
    EXPECT_FALSE(out.result);
    EXPECT_FALSE(fs::exists(dest_));
    // The new bytes stay behind the kept ones, so the next attempt can go on from 1500 or 2000
    // instead of 1000.
    EXPECT_EQ(ReadFile(part()), body_.substr(0, c.want_part));
    EXPECT_TRUE(fs::exists(meta()));
  }
}

// A stored strong entity tag goes out as If-Range and is kept even when a
// response carries another; a weak one is replaced by the stored date.
TEST_F(FakeDownloadTest, ValidatorsInSidecar) {
  struct Case {
    std::string stored;
    std::string want_if_range;
  };
  // If-Range needs a strong comparison, which a W/ tag cannot give, so the second case falls back
  // to the date. With nothing stored the header is left out.
  const std::vector<Case> cases = {
      {R"(,"etag":"\"old\"","last_modified":"Mon, 01 Jan 2024 00:00:00 GMT")", "\"old\""},
      {R"(,"etag":"W/\"weak\"","last_modified":"Mon, 01 Jan 2024 00:00:00 GMT")", "Mon, 01 Jan 2024 00:00:00 GMT"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    FakeHTTP fake;
    // A 503 that carries new validators: the kept bytes belong to the old version, so stored
    // validators must not be overwritten by these.
    fake.Handle("/f", [](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_header("ETag", "\"new\"");
      res.set_header("Last-Modified", "Tue, 02 Jan 2024 00:00:00 GMT");
    });
    Seed(std::string(1000, 'x'), MetaFor(fake, c.stored));
    auto out = DownloadToFile(core::Background(), nullptr, fake.URL("/f"), dest_, 0, nullptr, nullptr);
    EXPECT_EQ(out.err.Message(), "http_503");
    EXPECT_FALSE(out.progress);
    EXPECT_EQ(fake.Requests().at(0).if_range, c.want_if_range);
    partMeta m = ReadMeta();
    // A stored tag stays as it was, even a weak one that was not sent. Only the sidecar without
    // validators takes those of the response, although its status is an error.
    EXPECT_EQ(m.ETag, c.stored.empty()                            ? "\"new\""
                      : c.stored.find("old") != std::string::npos ? "\"old\""
                                                                  : "W/\"weak\"");
    EXPECT_EQ(m.LastModified, c.stored.empty() ? "Tue, 02 Jan 2024 00:00:00 GMT" : "Mon, 01 Jan 2024 00:00:00 GMT");
    EXPECT_EQ(fs::file_size(part()), 1000u);  // kept for a later attempt
  }
}

TEST_F(FakeDownloadTest, StatusAnswers) {
  struct Case {
    const char* name;
    int status;
    bool resume;
    std::string want_err;  // empty: success
    std::string want_content;
  };
  const std::vector<Case> cases = {
      {"bare 416 to a resume restarts, and the fresh request fails", 416, true, "http_416", ""},
      {"416 without resume fails", 416, false, "http_416", ""},
      {"204 gives an empty file", 204, false, "", ""},
      {"503", 503, false, "http_503", ""},
      {"3xx without Location", 300, false, "http_300", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHTTP fake;
    int status = c.status;
    fake.Handle("/f", [status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      // A 204 has no body by definition. The others send text, so that an error page written to
      // the partial file would be noticed.
      if (status != 204) {
        res.set_content("body that must not land in the file", "text/plain");
      }
    });
    // A failed case leaves its sidecar behind, and leftovers could turn the next fresh request
    // into a resume.
    fs::remove(dest_);
    fs::remove(part());
    fs::remove(meta());
    if (c.resume) {
      Seed(std::string(1000, 'x'), MetaFor(fake));
    }
    auto out = DownloadToFile(core::Background(), nullptr, fake.URL("/f"), dest_, 0, nullptr, nullptr);
    EXPECT_EQ(out.err.Message(), c.want_err);
    if (c.want_err.empty()) {
      ASSERT_TRUE(out.result);
      EXPECT_EQ(ReadFile(dest_), c.want_content);
      EXPECT_EQ(out.result->Bytes, static_cast<int64_t>(c.want_content.size()));
      EXPECT_FALSE(fs::exists(meta()));
    } else {
      // In the first case the 1000 seeded bytes are gone as well: the bare 416 drops them, and the
      // second request fails before it brings new ones.
      EXPECT_FALSE(fs::exists(dest_));
      EXPECT_TRUE(fs::exists(meta()));
      EXPECT_FALSE(fs::exists(part())) << "an empty partial file is not left behind";
    }
  }
}

TEST_F(FakeDownloadTest, RestartWritesNewSidecar) {
  auto clock = std::make_shared<core::FakeClock>();
  auto client = ClientOn(clock);
  FakeHTTP fake;
  // The range is answered with 200, which forces a restart, and the restart itself fails. That way
  // the new sidecar is still on disk to be looked at; a success would have removed it.
  fake.Handle("/f", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Range")) {
      res.status = 200;  // ignores the range
      res.set_content(body_, "application/octet-stream");
    } else {
      res.status = 503;
    }
  });
  Seed(std::string(1000, 'x'), MetaFor(fake, R"(,"created_at":"2020-01-01T00:00:00Z")"));
  auto out = DownloadToFile(core::Background(), client, fake.URL("/f"), dest_, 0, nullptr, nullptr);
  EXPECT_EQ(out.err.Message(), "http_503");
  EXPECT_EQ(fake.RequestCount(), 2u);
  EXPECT_FALSE(fs::exists(part()));
  // The start of the FakeClock and not the 2020 date from the seed, so the sidecar was written
  // anew for the restart.
  EXPECT_EQ(ReadMeta().CreatedAt, "2024-10-01T10:00:00Z");
}

TEST_F(FakeDownloadTest, BodyCutKeepsPartial) {
  FakeHTTP fake;
  fake.Handle("/f", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body_.size(), "application/octet-stream",
                             [this](size_t offset, size_t length, httplib::DataSink& sink) {
                               if (offset >= 700) {
                                 return false;  // drop the connection mid-body
                               }
                               // Cuts the piece at 700: for offset 0 and length 2000 it sends
                               // min(2000, 700) bytes. The next call comes with offset 700 and
                               // drops the connection.
                               sink.write(body_.data() + offset, std::min<size_t>(length, 700 - offset));
                               return true;
                             });
  });
  auto out = DownloadToFile(core::Background(), nullptr, fake.URL("/f"), dest_, 2000, nullptr, nullptr);
  EXPECT_EQ(out.err, ErrHTTPIncomplete) << out.err;
  ASSERT_TRUE(out.progress);
  // The progress count and the partial file must agree at the point of the cut, as the resume
  // starts from the file's size.
  EXPECT_EQ(out.progress->Downloaded.load(), 700);
  EXPECT_EQ(ReadFile(part()), body_.substr(0, 700));
  EXPECT_EQ(ReadMeta().ExpectedSize, 2000);
  EXPECT_FALSE(fs::exists(dest_));

  // The next attempt resumes at 700.
  FakeHTTP fake2;
  fake2.Handle("/f", [this](const httplib::Request& req, httplib::Response& res) {
    EXPECT_EQ(req.get_header_value("Range"), "bytes=700-");
    res.status = 206;
    res.set_header("Content-Range", "bytes 700-1999/2000");
    res.set_content(body_.substr(700), "application/octet-stream");
  });
  // Same URL text: move the sidecar over to the new port's URL.
  partMeta m = ReadMeta();
  m.URL = fake2.URL("/f");
  // WritePartMeta returns an error value, so false means that the sidecar was written.
  ASSERT_FALSE(WritePartMeta(meta(), m));
  auto out2 = DownloadToFile(core::Background(), nullptr, fake2.URL("/f"), dest_, 2000, nullptr, nullptr);
  ASSERT_FALSE(out2.err) << out2.err;
  EXPECT_EQ(out2.result->Bytes, 2000);
  EXPECT_EQ(ReadFile(dest_), body_);
}

// A small body arrives whole with its head; when it cannot be moved into
// place, D.part still gets the sidecar that lets the next attempt resume.
TEST_F(FakeDownloadTest, FailedMoveIntoPlaceKeepsAResumablePart) {
  FakeHTTP fake;
  fake.Handle("/f", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Range")) {
      res.status = 416;  // the part already holds it all
      res.set_header("Content-Range", "bytes */2000");
      return;
    }
    res.set_content(body_, "application/octet-stream");
  });
  // The folder takes the place of the destination file. The body arrives without trouble and only
  // the last step, the rename, can go wrong.
  fs::create_directories(fs::path(dest_) / "occupied");  // rename onto a non-empty folder fails
  auto out = DownloadToFile(core::Background(), nullptr, fake.URL("/f"), dest_, 0, nullptr, nullptr);
  ASSERT_TRUE(out.err);
  EXPECT_NE(out.err.Message().find("rename"), std::string::npos) << out.err;
  EXPECT_EQ(ReadFile(part()), body_);
  EXPECT_EQ(ReadMeta().URL, fake.URL("/f"));
  EXPECT_EQ(ReadMeta().ExpectedSize, 2000);

  // Clears the way for the second attempt, which asks for the range at 2000, gets the 416 with
  // that same total and just has to repeat the move.
  fs::remove_all(dest_);
  auto again = DownloadToFile(core::Background(), nullptr, fake.URL("/f"), dest_, 0, nullptr, nullptr);
  ASSERT_FALSE(again.err) << again.err;
  ASSERT_EQ(fake.RequestCount(), 2u);
  EXPECT_EQ(fake.Requests().back().range, "bytes=2000-");
  EXPECT_EQ(ReadFile(dest_), body_);
  EXPECT_FALSE(fs::exists(meta()));
}

TEST_F(FakeDownloadTest, RedirectToOtherSchemeRefused) {
  FakeHTTP fake;
  fake.Handle("/f", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    // The scheme of a redirect target has to pass the same test as the caller's URL, or an http
    // address could lead to a local file.
    res.set_header("Location", "file:///etc/passwd");
  });
  auto out = DownloadToFile(core::Background(), nullptr, fake.URL("/f"), dest_, 0, nullptr, nullptr);
  EXPECT_EQ(out.err.Message(), "unsupported_url_scheme");
  EXPECT_TRUE(core::Is(out.err, ErrUnsupportedURLScheme));
  EXPECT_FALSE(fs::exists(dest_));
  EXPECT_FALSE(fs::exists(part()));
}

// A server that stops sending: after the stall limit on the client's clock
// the transfer ends with http_stalled, while waiting for the head or the body.
TEST_F(FakeDownloadTest, StallEndsTransfer) {
  for (bool in_body : {false, true}) {
    SCOPED_TRACE(in_body ? "body" : "head");
    FakeHTTP fake;
    ServeHanging(fake, "/f", in_body);
    auto clock = std::make_shared<core::FakeClock>();
    auto client = ClientOn(clock);
    auto progress = NewProgress(0);
    // The partial file must be gone, or the transfer could begin with a range and the count of 500
    // below would not hold.
    fs::remove(part());
    std::atomic<bool> finished{false};
    std::jthread advancer([&] {
      // Time may only move once the server hangs, and for the body once the 500 bytes are counted.
      // Otherwise the limit could run out before the transfer got that far.
      fake.WaitHanging(1);
      if (in_body) {
        Eventually([&] { return progress->Downloaded.load() == 500; });
      }
      // Advances again and again rather than once, because a jump made before the client starts to
      // wait would be lost on it. The test also need not know how long the limit is.
      while (!finished.load()) {
        clock->Advance(std::chrono::seconds(30));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    auto out = DownloadToFile(core::Background(), client, fake.URL("/f"), dest_, 0, nullptr, progress);
    // Must come before the join: the advancer loops until it sees this flag.
    finished = true;
    advancer.join();
    EXPECT_EQ(out.err.Message(), "http_stalled");
    EXPECT_TRUE(core::Is(out.err, ErrHTTPStalled));
    // The record comes back only when a body had begun; a stall before the head gives none.
    EXPECT_EQ(out.progress != nullptr, in_body);
    if (in_body) {
      EXPECT_EQ(ReadFile(part()), body_.substr(0, 500));
    }
    EXPECT_TRUE(fs::exists(meta()));
    // The handler is still blocked in Hang; this lets it end before the fake goes away at the end
    // of the round.
    fake.Release();
  }
}

// Cancellation ends a transfer blocked on the head or the body.
TEST_F(FakeDownloadTest, CancelWhileBlocked) {
  for (bool in_body : {false, true}) {
    SCOPED_TRACE(in_body ? "body" : "head");
    FakeHTTP fake;
    ServeHanging(fake, "/f", in_body);
    auto [ctx, cancel] = core::WithCancel(core::Background());
    auto progress = NewProgress(0);
    fs::remove(part());
    std::jthread canceller([&, cancel = cancel] {
      // Cancels only when the handler hangs, so the client is really waiting for the head or the
      // rest of the body. For the body the 500 bytes must be counted first, as the partial file is
      // compared exactly.
      fake.WaitHanging(1);
      if (in_body) {
        Eventually([&] { return progress->Downloaded.load() == 500; });
      }
      cancel();
    });
    auto out = DownloadToFile(ctx, nullptr, fake.URL("/f"), dest_, 0, nullptr, progress);
    canceller.join();
    EXPECT_TRUE(core::Is(out.err, core::ErrCanceled)) << out.err;
    EXPECT_EQ(out.progress != nullptr, in_body);
    if (in_body) {
      EXPECT_EQ(ReadFile(part()), body_.substr(0, 500));
    }
    fake.Release();
  }
}

// Downloads through one client keep their connection for the next download
// from the same server; a cancelled transfer closes its connection, so the
// next download starts on a fresh one and gets only its own bytes.
TEST_F(FakeDownloadTest, ConnectionsAreKeptBetweenDownloadsButNotAfterACancel) {
  FakeHTTP fake(/*keep_alive=*/true);
  // The status for ranges does not matter here: each fetch has a destination of its own, so none
  // finds a partial file to resume.
  ServeRanges(fake, 200, "");
  ServeHanging(fake, "/hang", true);
  auto client = std::make_shared<HTTPClient>();
  auto fetch = [&](const core::ContextPtr& ctx, const std::string& path, const std::string& name) {
    return DownloadToFile(ctx, client, fake.URL(path), (tmp_ / name).string(), 0, nullptr, nullptr);
  };
  ASSERT_FALSE(fetch(core::Background(), "/f", "a").err);
  ASSERT_FALSE(fetch(core::Background(), "/f", "b").err);

  auto [ctx, cancel] = core::WithCancel(core::Background());
  // Without a second thread nothing would end the fetch of /hang, which blocks the test's own
  // thread.
  std::jthread canceller([&fake, cancel = cancel] {
    fake.WaitHanging(1);
    cancel();
  });
  EXPECT_TRUE(core::Is(fetch(ctx, "/hang", "c").err, core::ErrCanceled));
  canceller.join();
  ASSERT_FALSE(fetch(core::Background(), "/f", "d").err);
  EXPECT_EQ(ReadFile((tmp_ / "d").string()), body_);

  const auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 4u);
  // The client's port tells connections apart. The second download and the hanging one reuse the
  // first connection; the one after the cancel must come from another port, or it could read what
  // is left of the cancelled body.
  EXPECT_EQ(seen[1].client_port, seen[0].client_port);
  EXPECT_EQ(seen[2].client_port, seen[0].client_port);
  EXPECT_NE(seen[3].client_port, seen[0].client_port);
  // Released only now, so the download of "d" ran while the old handler was still blocked.
  fake.Release();
}

// Downloads trust what the API client trusts: the CA option, else
// SSL_CERT_FILE; an unknown certificate is refused.
// The sync thread starts only past kSyncEvery bytes of this transfer, runs
// beside the writes, and Stop ends it with every byte in place.
TEST_F(DownloadTest, WriteBehindSyncsAlongAndStopsCleanly) {
  const int64_t mib = 1 << 20;
  const std::string chunk(static_cast<size_t>(mib), 'x');
  // The second round begins as a resume at 3 MiB. The threshold counts from there and not from
  // zero, so the total grows by the same 3 MiB.
  for (int64_t from : {int64_t{0}, 3 * mib}) {
    SCOPED_TRACE(from);
    fs::create_directories(fs::path(dest_).parent_path());
    fs::remove(part());
    auto p = PartFile::Open(core::Background(), core::RealClock(), dest_);
    ASSERT_TRUE(p) << p.error();
    // Goes 8 MiB past the threshold, so that writes go on after the point where the thread may
    // start.
    const int64_t total = from + writeBehind::kSyncEvery + 8 * mib;
    {
      writeBehind behind(**p, from);
      for (int64_t end = mib; end <= total; end += mib) {
        ASSERT_FALSE((*p)->Write(chunk));
        // Called after the write and with the end offset of the file, so the helper is told only
        // about bytes that were already handed over.
        behind.Written(end);
      }
      // Stop returns an error value; false means that neither the thread nor its syncs reported a
      // failure.
      EXPECT_FALSE(behind.Stop());
      EXPECT_FALSE(behind.Stop()) << "a second Stop finds the thread gone";
    }
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(part())), total);
  }
}

TEST_F(DownloadTest, TrustsTheSameRootsAsTheAPI) {
  loomcrest::testing::FakeService svc(loomcrest::testing::FakeServiceOptions{.path_prefix = "", .tls = true});
  svc.SetHandler("/file.bin", [](const loomcrest::testing::RecordedRequest&) {
    // The Json helper is used just to build the reply; the body is plain text, so the content type
    // is replaced.
    auto r = loomcrest::testing::FakeReply::Json(200, "payload");
    r.content_type = "application/octet-stream";
    return r;
  });
  struct Case {
    const char* name;
    bool env;
    bool option;
    bool ok;
  };
  const Case cases[] = {
      {"untrusted", false, false, false},
      {"SSL_CERT_FILE", true, false, true},
      {"CA option", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This variable can name a folder of further roots, which could change the outcome of a case.
    env_.Unset("SSL_CERT_DIR");
    // The environment is settled before the client is built, and unset in the other cases so that
    // a value from the case before, or from the machine, does not carry over.
    if (c.env) {
      env_.Set("SSL_CERT_FILE", svc.CAFile());
    } else {
      env_.Unset("SSL_CERT_FILE");
    }
    HTTPClientOptions opts;
    if (c.option) {
      opts.CAFile = svc.CAFile();
    }
    // Removes the file of the case before, so "payload" must have come from this download.
    fs::remove(dest_);
    auto out = DownloadToFile(core::Background(), std::make_shared<HTTPClient>(opts), svc.BaseURL() + "/file.bin",
                              dest_, 0, nullptr, nullptr);
    // !out.err is true on success, so one line covers the refused certificate and the two accepted
    // ones.
    EXPECT_EQ(!out.err, c.ok) << out.err;
    if (c.ok) {
      EXPECT_EQ(ReadFile(dest_), "payload");
    }
  }
}

}  // namespace
}  // namespace loomcrest::download
