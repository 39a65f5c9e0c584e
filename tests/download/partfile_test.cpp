#include "internal/download/partfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "tests/support/temp_dir.h"

namespace loomcrest::download {
namespace {

namespace fs = std::filesystem;
using loomcrest::testing::ReadFile;
using loomcrest::testing::WriteFile;
using namespace std::chrono_literals;

class PartFileTest : public ::testing::Test {
 protected:
  std::unique_ptr<PartFile> MustOpen() {
    auto p = PartFile::Open(core::Background(), clock_, dest_);
    EXPECT_TRUE(p) << p.error();
    return p ? std::move(*p) : nullptr;
  }
  // Opens on another thread, so the test can act while it waits for the lock.
  std::future<core::Result<std::unique_ptr<PartFile>>> OpenAsync(const core::ContextPtr& ctx = core::Background()) {
    return std::async(std::launch::async, [this, ctx] { return PartFile::Open(ctx, clock_, dest_); });
  }

  loomcrest::testing::TempDir tmp_;
  std::string dest_ = (tmp_ / "file.mkv").string();
  std::shared_ptr<core::FakeClock> clock_ = std::make_shared<core::FakeClock>();
};

// A second transfer of the same file waits for the first, however that one ends.
TEST_F(PartFileTest, SecondWriterWaitsForTheLock) {
  enum class End { timeout, release, commit, cancel };
  for (End end : {End::timeout, End::release, End::commit, End::cancel}) {
    SCOPED_TRACE(static_cast<int>(end));
    fs::remove(dest_);
    fs::remove(PartPath(dest_));
    auto holder = MustOpen();
    ASSERT_TRUE(holder);
    ASSERT_FALSE(holder->Write(std::string_view("first")));
    auto [ctx, cancel] = core::WithCancel(core::Background());
    auto waiter = OpenAsync(ctx);
    ASSERT_TRUE(clock_->WaitForWaiters(1));
    // The wait is measured on the monotonic clock: setting the system time
    // forward does not end it early.
    clock_->StepWall(24h);
    clock_->Advance(9900ms);  // polls, still held
    ASSERT_TRUE(clock_->WaitForWaiters(1));
    EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);
    switch (end) {
      case End::timeout:
        clock_->Advance(100ms);
        break;
      case End::release:
        holder.reset();
        clock_->Advance(50ms);
        break;
      case End::commit:
        ASSERT_FALSE(holder->Commit());
        holder.reset();
        clock_->Advance(50ms);
        break;
      case End::cancel:
        cancel();
        break;
    }
    auto got = waiter.get();
    if (end == End::timeout) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), ErrPartLocked);
    } else if (end == End::cancel) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(core::Is(got.error(), core::ErrCanceled)) << got.error();
    } else {
      ASSERT_TRUE(got) << got.error();
      // After a commit the finished file is not reopened as a partial one.
      EXPECT_EQ(*(*got)->Size(), end == End::commit ? 0 : 5);
    }
    if (end == End::commit) {
      EXPECT_EQ(ReadFile(dest_), "first");
    }
  }
}

// D.part, the sidecar and D are never reached through a symbolic link, and a
// FIFO in place of D.part does not block.
TEST_F(PartFileTest, LinksAndSpecialFilesAreNotFollowed) {
  const fs::path outside = tmp_ / "outside.txt";
  WriteFile(outside, "precious");
  fs::create_symlink(outside, PartPath(dest_));
  auto p = PartFile::Open(core::Background(), clock_, dest_);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().Message().find("symbolic link"), std::string::npos) << p.error();
  fs::remove(PartPath(dest_));

  ASSERT_EQ(::mkfifo(PartPath(dest_).c_str(), 0600), 0);
  p = PartFile::Open(core::Background(), clock_, dest_);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().Message().find("not a regular file"), std::string::npos) << p.error();
  fs::remove(PartPath(dest_));

  WriteFile(outside, R"({"url":"http://h/f"})");
  fs::create_symlink(outside, MetaPath(dest_));
  EXPECT_FALSE(ReadPartMeta(MetaPath(dest_)));
  EXPECT_FALSE(SidecarUsable(MetaPath(dest_)));
  auto part = MustOpen();
  ASSERT_FALSE(part->WriteMeta(R"({"url":"http://h/new"})"));
  EXPECT_EQ(ReadFile(outside), R"({"url":"http://h/f"})");
  EXPECT_FALSE(fs::is_symlink(MetaPath(dest_)));
  struct stat st {};
  ASSERT_EQ(::stat(MetaPath(dest_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The commit replaces a link at D itself, never what it points to.
  WriteFile(outside, "precious");
  fs::create_symlink(outside, dest_);
  ASSERT_FALSE(part->Write(std::string_view("data")));
  ASSERT_FALSE(part->Commit());
  EXPECT_EQ(ReadFile(outside), "precious");
  EXPECT_FALSE(fs::is_symlink(dest_));
  EXPECT_EQ(ReadFile(dest_), "data");
  EXPECT_FALSE(fs::exists(MetaPath(dest_)));
}

// A file that appeared at D while the transfer ran is never replaced; the
// transfer's bytes stay in D.part.
TEST_F(PartFileTest, CommitKeepsAFinishedFile) {
  auto part = MustOpen();
  ASSERT_FALSE(part->Write(std::string_view("second")));
  WriteFile(dest_, "first");
  EXPECT_EQ(part->Commit(), ErrDestinationExists);
  EXPECT_EQ(ReadFile(dest_), "first");
  EXPECT_EQ(ReadFile(PartPath(dest_)), "second");
}

TEST(PartFileNames, FinishedDownloadsAndReservedNames) {
  loomcrest::testing::TempDir tmp;
  WriteFile(tmp / "file", "x");
  fs::create_directory(tmp / "dir");
  fs::create_symlink(tmp / "file", tmp / "link");
  EXPECT_TRUE(IsFinishedDownload((tmp / "file").string()));
  EXPECT_FALSE(IsFinishedDownload((tmp / "dir").string()));
  EXPECT_FALSE(IsFinishedDownload((tmp / "link").string()));
  EXPECT_FALSE(IsFinishedDownload((tmp / "missing").string()));

  for (const char* name : {"a.part", "a.PART", "a.mkv.part.meta.json", "A.Part.Meta.Json"}) {
    EXPECT_TRUE(IsPartialFileName(name)) << name;
  }
  for (const char* name : {"a.mkv", "a.partial", "part", "a.meta.json", "a.part.json"}) {
    EXPECT_FALSE(IsPartialFileName(name)) << name;
  }
}

// The XDCC sidecar: a usable "url" of its own scheme (never an HTTP URL) and
// the offer's details for a later resume.
TEST(XDCCSidecar, NamesServerBotPackAndOffer) {
  xdccPartMeta m;
  m.Host = "irc.example.net";
  m.Port = 6697;
  m.TLS = true;
  m.Channel = "#chan";
  m.Bot = "Bot|01";
  m.Pack = 7;
  m.OfferedName = "my file.mkv";
  m.OfferedSize = 1048576;
  m.CreatedAt = "2024-10-01T10:00:00Z";
  EXPECT_EQ(EncodeXDCCPartMeta(m),
            R"({"url":"ircs://irc.example.net:6697/%23chan/Bot%7C01/7","host":"irc.example.net","port":6697,)"
            R"("tls":true,"channel":"#chan","bot":"Bot|01","pack":7,"offered_name":"my file.mkv",)"
            R"("offered_size":1048576,"created_at":"2024-10-01T10:00:00Z"})");
  m.Host = "::1";
  m.TLS = false;
  EXPECT_EQ(m.URL(), "irc://[::1]:6697/%23chan/Bot%7C01/7");
}

TEST(Sidecar, Usable) {
  loomcrest::testing::TempDir tmp;
  struct Case {
    const char* content;  // nullptr: no file
    bool usable;
  };
  const std::vector<Case> cases = {
      {R"({"url":"http://h/f"})", true},
      {R"({"url":"irc://h:1/c/b/1","pack":1})", true},
      {R"({"url":"  "})", false},
      {R"({"etag":"x"})", false},
      {"{url", false},
      {"[1]", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content == nullptr ? "<none>" : c.content);
    fs::remove(tmp / "m");
    if (c.content != nullptr) {
      WriteFile(tmp / "m", c.content);
    }
    EXPECT_EQ(SidecarUsable((tmp / "m").string()), c.usable);
  }
}

// The worker's deletion after a service cancel waits for the transfer to let go.
TEST_F(PartFileTest, RemovePartialWaitsForTheWriter) {
  auto holder = MustOpen();
  ASSERT_FALSE(holder->WriteMeta(R"({"url":"http://h/f"})"));
  EXPECT_FALSE(LockIdlePart(PartPath(dest_)));
  auto removed = std::async(std::launch::async, [this] { RemovePartial(core::Background(), clock_, dest_); });
  ASSERT_TRUE(clock_->WaitForWaiters(1));
  EXPECT_TRUE(fs::exists(PartPath(dest_)));
  holder.reset();
  clock_->Advance(50ms);
  removed.get();
  EXPECT_FALSE(fs::exists(PartPath(dest_)));
  EXPECT_FALSE(fs::exists(MetaPath(dest_)));
}

}  // namespace
}  // namespace loomcrest::download
