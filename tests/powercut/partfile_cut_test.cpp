// A partial file through power cuts on powercut_fs: what Commit made durable
// stays, and what a cut leaves behind is resumable or removed by the start-up
// clean-up, never an orphan.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/download/partfile.h"
#include "internal/worker/cleanup.h"
#include "tests/powercut/mount.h"
#include "tests/support/temp_dir.h"

namespace loomcrest::powercut {
namespace {

namespace fs = std::filesystem;

struct cutCase {
  std::string Name;
  std::string Command;  // "cut" or "cut prefix SEED"
  bool Commit = true;   // cut after Commit returned, else after the sidecar was written
};

void PrintTo(const cutCase& c, std::ostream* os) { *os << c.Name; }

class PartFileCutTest : public ::testing::TestWithParam<cutCase> {
 protected:
  void SetUp() override {
    if (std::optional<std::string> why = MissingFuse()) GTEST_SKIP() << "powercut_fs cannot mount: " << *why;
    fs::create_directories(tmp_ / "state/live/dl");
    mount_ = std::make_unique<Mount>(tmp_.path());
    ASSERT_TRUE(mount_->Mounted()) << mount_->Log();
  }
  void TearDown() override { mount_.reset(); }

  testing::TempDir tmp_;
  std::unique_ptr<Mount> mount_;
  std::shared_ptr<core::FakeClock> clock_ = std::make_shared<core::FakeClock>();
};

TEST_P(PartFileCutTest, LeavesNoOrphan) {
  const fs::path dir = *mount_ / "dl";
  const std::string dest = (dir / "f.bin").string();
  {
    auto part = download::PartFile::Open(core::Background(), clock_, dest);
    ASSERT_TRUE(part) << part.error();
    ASSERT_FALSE((*part)->Write(std::string_view("data")));
    ASSERT_FALSE((*part)->WriteMeta(R"({"url":"http://h/f"})"));
    if (GetParam().Commit) {
      ASSERT_FALSE((*part)->Commit());
    }
  }
  ASSERT_TRUE(mount_->Command(GetParam().Command)) << mount_->Log();
  ASSERT_FALSE(worker::CleanupPartialsTTL(dir.string(), std::chrono::hours(1), clock_));

  const bool part = fs::exists(download::PartPath(dest));
  const bool meta = fs::exists(download::MetaPath(dest));
  if (GetParam().Commit) {
    // A committed file is durable: the service may have been told SUCCESS.
    EXPECT_EQ(testing::ReadFile(fs::path(dest)), "data");
    EXPECT_FALSE(part);
  }
  // A sidecar without its partial file is either removed by the clean-up or
  // (empty, unreadable) left for ever.
  EXPECT_FALSE(meta && !part) << "orphan sidecar: \"" << testing::ReadFile(download::MetaPath(dest)) << "\"";
}

INSTANTIATE_TEST_SUITE_P(Cuts, PartFileCutTest,
                         ::testing::ValuesIn(std::vector<cutCase>{
                             {"AfterCommit", "cut"},
                             {"AfterCommitPrefix1", "cut prefix 1"},
                             {"AfterCommitPrefix2", "cut prefix 2"},
                             {"AfterCommitPrefix3", "cut prefix 3"},
                             {"BeforeCommit", "cut", false},
                             {"BeforeCommitPrefix1", "cut prefix 1", false},
                             {"BeforeCommitPrefix2", "cut prefix 2", false},
                             {"BeforeCommitPrefix3", "cut prefix 3", false},
                         }),
                         [](const auto& info) { return info.param.Name; });

}  // namespace
}  // namespace loomcrest::powercut
