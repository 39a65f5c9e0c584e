/*
 * Runs CleanupPartialsTTL on real directory trees and checks which partial files, sidecars and
 * unfinished sidecar writes it deletes and what it logs. Each test builds a tree below root_ with
 * Put, which dates files relative to the fake clock, then passes that same clock to the cleanup,
 * so ages do not depend on the time of day. A capturing log sink replaces the installed ones for
 * the length of a test, and Summary picks the cleanup's lines out of it. The cleanup's result is
 * true only on an error, hence the ASSERT_FALSE around the calls.
 */
#include "internal/worker/cleanup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/format.h"
#include "internal/core/log.h"
#include "internal/download/partfile.h"
#include "tests/support/temp_dir.h"

namespace loomcrest::worker {
namespace {

namespace fs = std::filesystem;
using loomcrest::testing::WriteFile;
using std::chrono::hours;

class CaptureSink final : public core::LogSink {
 public:
  // The text is copied, since a string_view does not keep the caller's buffer alive.
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  // Returns a copy made under the lock, so a caller can walk it while further lines arrive.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class CleanupTest : public loomcrest::testing::IsolatedHomeTest {
 protected:
  // The base class goes first because root_ is built from its tmp_. The sinks in place are saved
  // before they are replaced, so that TearDown can put them back.
  void SetUp() override {
    IsolatedHomeTest::SetUp();
    saved_ = core::LogSinks();
    core::SetLogSinks({sink_});
    root_ = tmp_ / "downloads";
    fs::create_directories(root_);
  }
  void TearDown() override { core::SetLogSinks(saved_); }

  // A file whose modification time is `age` before the clock's now.
  void Put(const std::string& rel, const std::string& content, core::Duration age = hours(24)) {
    fs::path p = root_ / rel;
    WriteFile(p, content);
    core::TimePoint t = clock_->Now() - age;
    // Rounded down to whole seconds, so a file is never younger than the age asked for, only up to
    // a second older.
    auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch());
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = secs.count();
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    // Set after the write, which would otherwise leave the real current time on the file.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }
  // Cuts each captured line from "cleanup: " on, which drops the prefix the logger puts before it,
  // and leaves off the line's last character. Lines without that text are ignored, but every
  // cleanup line counts, including those about skipped directories.
  std::vector<std::string> Summary() {
    std::vector<std::string> out;
    for (const auto& l : sink_->Lines()) {
      auto k = l.find("cleanup: ");
      if (k != std::string::npos) {
        out.push_back(l.substr(k, l.size() - k - 1));
      }
    }
    return out;
  }
  // Builds the expected line for the given counts, in the form the other overload returns, so the
  // two can be compared directly.
  std::string Summary(int part, int meta, int orphan) {
    return "cleanup: removed part=" + std::to_string(part) + " meta=" + std::to_string(meta) +
           " orphan_meta=" + std::to_string(orphan) + " under " + core::Quote(root_.string());
  }

  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::vector<std::shared_ptr<core::LogSink>> saved_;
  std::shared_ptr<core::FakeClock> clock_ = std::make_shared<core::FakeClock>();
  fs::path root_;
};

constexpr const char* kGoodMeta = R"({"url":"http://h/f","etag":"\"x\""})";
constexpr const char* kXDCCMeta =
    R"({"url":"irc://irc.example.net:6667/%23chan/Bot/7","bot":"Bot","pack":7,"offered_name":"e1.mkv"})";

// A root that does not exist or is blank is not an error: there is nothing to do and nothing is
// logged.
TEST_F(CleanupTest, MissingOrBlankRoot) {
  EXPECT_FALSE(CleanupPartialsTTL((tmp_ / "nope").string(), core::Duration::zero(), clock_));
  EXPECT_FALSE(CleanupPartialsTTL("  ", core::Duration::zero(), clock_));
  EXPECT_TRUE(sink_->Lines().empty());
}

// Each row is one partial file, with or without a sidecar, next to a finished file that must
// survive. The zero duration passed below selects the default time to live rather than "delete at
// once": a file of 24 hours stays and one of 8 days goes.
TEST_F(CleanupTest, Rules) {
  struct Case {
    const char* name;
    core::Duration age;
    const char* meta;  // nullptr: no sidecar
    bool part_kept;
    bool meta_kept;
    std::string summary;  // empty: no summary line
  };
  // Only a partial file with a usable sidecar is provably this program's;
  // anything else is left alone, whatever its age.
  const std::vector<Case> cases = {
      {"young with sidecar", hours(24), kGoodMeta, true, true, ""},
      {"8 days old", hours(24 * 8), kGoodMeta, false, false, "1 1 0"},
      {"8 days old with an XDCC sidecar", hours(24 * 8), kXDCCMeta, false, false, "1 1 0"},
      {"young with an XDCC sidecar", hours(24), kXDCCMeta, true, true, ""},
      {"blank url", hours(24 * 30), R"({"url":"  "})", true, true, ""},
      {"url missing", hours(24 * 30), R"({"etag":"x"})", true, true, ""},
      {"not json", hours(24 * 30), "{url", true, true, ""},
      {"not an object", hours(24 * 30), "[1]", true, true, ""},
      {"no sidecar", hours(24 * 30), nullptr, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts with an empty tree and a new sink; otherwise files and log lines of the
    // previous row would count in this one. Assigning sink_ matters as much as installing it,
    // because Summary reads from sink_.
    fs::remove_all(root_);
    fs::create_directories(root_);
    core::SetLogSinks({sink_ = std::make_shared<CaptureSink>()});
    Put("show/e1.mkv.part", "data", c.age);
    if (c.meta != nullptr) {
      Put("show/e1.mkv.part.meta.json", c.meta, hours(24 * 30));  // a sidecar's own age does not matter
    }
    Put("show/e1.mkv", "other file", hours(24 * 30));
    // The blanks around the path check that the root is trimmed before use.
    ASSERT_FALSE(CleanupPartialsTTL(" " + root_.string() + " ", core::Duration::zero(), clock_));
    EXPECT_EQ(fs::exists(root_ / "show/e1.mkv.part"), c.part_kept);
    // For the row without a sidecar this is false simply because none was written.
    EXPECT_EQ(fs::exists(root_ / "show/e1.mkv.part.meta.json"), c.meta_kept);
    EXPECT_TRUE(fs::exists(root_ / "show/e1.mkv"));
    std::vector<std::string> want;
    if (!c.summary.empty()) {
      // Reads the digits at positions 0, 2 and 4, so "1 1 0" becomes part=1, meta=1, orphan=0.
      // Each count must be a single digit.
      int p = c.summary[0] - '0', m = c.summary[2] - '0', o = c.summary[4] - '0';
      want.push_back(Summary(p, m, o));
    }
    EXPECT_EQ(Summary(), want);
  }
}

// What a browser, a user or another program left in the download folder
// survives: names in other letter cases, partial files without a usable
// sidecar, sidecars that are not usable, links.
TEST_F(CleanupTest, OrphansNestingAndCase) {
  Put("a.part.meta.json", kGoodMeta);          // orphan
  Put("deep/er/b.part.meta.json", kGoodMeta);  // orphan, nested
  Put("deep/er/c.part", "x", hours(24 * 9));   // old, nested
  Put("deep/er/c.part.meta.json", kGoodMeta);
  Put("deep/d.PART", "x", hours(24 * 30));             // another program's, upper case
  Put("Browser/movie.mkv.part", "x", hours(24 * 30));  // a browser's download in progress
  Put("notes.PART", "x", hours(24 * 30));
  Put("notes.PART.meta.json", kGoodMeta, hours(24 * 30));                    // not the name this program writes
  Put("E.PART.META.JSON", kGoodMeta);                                        // upper-case sidecar: never an orphan
  Put("Show/E01.mkv.part.meta.json", R"({"title":"E01"})", hours(24 * 30));  // someone else's JSON
  Put("keep.part", "x", hours(1));
  Put("keep.part.meta.json", kGoodMeta);
  Put("notes.txt", "x", hours(24 * 100));
  Put("target.bin", "x", hours(24 * 30));
  fs::create_symlink(root_ / "target.bin", root_ / "link.part");  // links are never the program's files
  Put("link.part.meta.json", kGoodMeta);
  fs::create_directories(root_ / "dir.part");  // a directory is not a partial file
  // With seven days to live, c.part at 9 days is expired and keep.part at one hour is not.
  ASSERT_FALSE(CleanupPartialsTTL(root_.string(), hours(24 * 7), clock_));
  for (const char* gone :
       {"a.part.meta.json", "deep/er/b.part.meta.json", "deep/er/c.part", "deep/er/c.part.meta.json"}) {
    EXPECT_FALSE(fs::exists(root_ / gone)) << gone;
  }
  for (const char* kept : {"deep/d.PART", "Browser/movie.mkv.part", "notes.PART", "notes.PART.meta.json",
                           "E.PART.META.JSON", "Show/E01.mkv.part.meta.json", "keep.part", "keep.part.meta.json",
                           "notes.txt", "target.bin", "link.part.meta.json", "dir.part"}) {
    EXPECT_TRUE(fs::exists(root_ / kept)) << kept;
  }
  EXPECT_TRUE(fs::is_symlink(root_ / "link.part"));
  // c.part and its sidecar give part=1 and meta=1; the sidecars of a and b, which have no partial
  // file, give orphan_meta=2. The sidecar of link.part is not counted, as something of that name
  // still exists.
  EXPECT_EQ(Summary(), std::vector<std::string>{Summary(1, 1, 2)});
}

// A partial file that a transfer holds (a run still ending) is not deleted.
TEST_F(CleanupTest, LockedPartialFileStays) {
  Put("busy.mkv.part.meta.json", kGoodMeta);
  auto holder = download::PartFile::Open(core::Background(), clock_, (root_ / "busy.mkv").string());
  ASSERT_TRUE(holder) << holder.error();
  // Written after Open so that the file is 8 days old while it is held. By age and sidecar it
  // would be deleted, which leaves the hold as the only reason to keep it.
  Put("busy.mkv.part", "", hours(24 * 8));
  ASSERT_FALSE(CleanupPartialsTTL(root_.string(), hours(24 * 7), clock_));
  EXPECT_TRUE(fs::exists(root_ / "busy.mkv.part"));
  EXPECT_TRUE(fs::exists(root_ / "busy.mkv.part.meta.json"));
  // Lets go of the file; the same call now deletes it.
  holder->reset();
  ASSERT_FALSE(CleanupPartialsTTL(root_.string(), hours(24 * 7), clock_));
  EXPECT_FALSE(fs::exists(root_ / "busy.mkv.part"));
}

// A sidecar write cut short by a kill leaves ".NAME.part.meta.json.tmp-XXXXXX"
// beside it. It goes, whatever its age, unless a transfer holds NAME.part (and
// so may be writing it now); names that only look alike stay.
TEST_F(CleanupTest, UnfinishedSidecarWrites) {
  Put("show/.e1.mkv.part.meta.json.tmp-a1B2c3", R"({"url":"ht)", hours(1));  // beside its partial file
  Put("show/e1.mkv.part", "x", hours(1));
  Put("show/e1.mkv.part.meta.json", kGoodMeta);
  Put(".gone.mkv.part.meta.json.tmp-Zz9Yy8", "", hours(0));  // its partial file is gone
  Put(".busy.mkv.part.meta.json.tmp-q1w2e3", "{", hours(24 * 30));
  auto holder = download::PartFile::Open(core::Background(), clock_, (root_ / "busy.mkv").string());
  ASSERT_TRUE(holder) << holder.error();
  // Each name misses the pattern in one respect: an ending that is too short, one with a hyphen or
  // a dot in its six characters, no leading dot, upper case, no name before ".part", or no
  // ".meta.json".
  for (const char* other : {".x.part.meta.json.tmp-abc", ".x.part.meta.json.tmp-abc-12", "x.part.meta.json.tmp-abc123",
                            ".x.PART.META.JSON.tmp-abc123", ".part.meta.json.tmp-abc123", ".x.part.tmp-abc123",
                            ".x.part.meta.json.tmp-ab.123"}) {
    Put(other, "x", hours(24 * 30));
  }
  fs::create_symlink(root_ / "show/e1.mkv", root_ / ".l.part.meta.json.tmp-abc123");
  ASSERT_FALSE(CleanupPartialsTTL(root_.string(), hours(24 * 7), clock_));
  EXPECT_FALSE(fs::exists(root_ / "show/.e1.mkv.part.meta.json.tmp-a1B2c3"));
  EXPECT_FALSE(fs::exists(root_ / ".gone.mkv.part.meta.json.tmp-Zz9Yy8"));
  EXPECT_TRUE(fs::exists(root_ / ".busy.mkv.part.meta.json.tmp-q1w2e3")) << "its transfer may be writing it";
  for (const char* kept :
       {"show/e1.mkv.part", "show/e1.mkv.part.meta.json", ".x.part.meta.json.tmp-abc", ".x.part.meta.json.tmp-abc-12",
        "x.part.meta.json.tmp-abc123", ".x.PART.META.JSON.tmp-abc123", ".part.meta.json.tmp-abc123",
        ".x.part.tmp-abc123", ".x.part.meta.json.tmp-ab.123"}) {
    EXPECT_TRUE(fs::exists(root_ / kept)) << kept;
  }
  EXPECT_TRUE(fs::is_symlink(root_ / ".l.part.meta.json.tmp-abc123"));
  // The two are the writes for e1.mkv and gone.mkv. They get a line of their own, and no line with
  // part, meta and orphan counts appears, since none of those files was removed.
  EXPECT_EQ(Summary(), std::vector<std::string>{"cleanup: removed 2 unfinished sidecar writes under " +
                                                core::Quote(root_.string())});
  holder->reset();
  ASSERT_FALSE(CleanupPartialsTTL(root_.string(), hours(24 * 7), clock_));
  EXPECT_FALSE(fs::exists(root_ / ".busy.mkv.part.meta.json.tmp-q1w2e3"));
}

// The same file of 3 hours outlives a limit of 4 hours and falls to one of 2, so the duration
// passed in is what decides.
TEST_F(CleanupTest, TimeToLive) {
  Put("x.part", "x", hours(3));
  Put("x.part.meta.json", kGoodMeta);
  ASSERT_FALSE(CleanupPartialsTTL(root_.string(), hours(4), clock_));
  EXPECT_TRUE(fs::exists(root_ / "x.part"));
  ASSERT_FALSE(CleanupPartialsTTL(root_.string(), hours(2), clock_));
  EXPECT_FALSE(fs::exists(root_ / "x.part"));
}

TEST_F(CleanupTest, SymlinksNotFollowed) {
  fs::path outside = tmp_ / "outside";
  // The ".." leads out of root_ to the directory the link points at. The sidecar makes the file
  // one the cleanup would otherwise remove.
  Put("../outside/o.part", "x", hours(24 * 8));  // would be deleted if the link were followed
  Put("../outside/o.part.meta.json", kGoodMeta);
  fs::create_directory_symlink(outside, root_ / "link");
  ASSERT_FALSE(CleanupPartialsTTL(root_.string(), core::Duration::zero(), clock_));
  EXPECT_TRUE(fs::exists(outside / "o.part"));
}

TEST_F(CleanupTest, UnreadableDirectoryIsSkipped) {
  // Permission bits do not stop root, so the directory would be read and its file deleted.
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root reads every directory";
  }
  Put("locked/x.part", "x", hours(24 * 8));
  Put("locked/x.part.meta.json", kGoodMeta);
  Put("open/y.part", "x", hours(24 * 8));
  Put("open/y.part.meta.json", kGoodMeta);
  fs::permissions(root_ / "locked", fs::perms::none);
  ASSERT_FALSE(CleanupPartialsTTL(root_.string(), core::Duration::zero(), clock_));
  // Restored before the checks, because exists cannot look inside a directory without search
  // permission.
  fs::permissions(root_ / "locked", fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(root_ / "locked/x.part"));
  EXPECT_FALSE(fs::exists(root_ / "open/y.part"));
  auto lines = Summary();
  // One line for the skipped directory, then the summary for the removal in "open". The reason
  // after the path comes from the system and is not compared.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("cleanup: skip " + core::Quote((root_ / "locked").string()) + ": ")) << lines[0];
}

}  // namespace
}  // namespace loomcrest::worker
