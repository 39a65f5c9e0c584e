// powercut_fs keeps exactly what was synced: each case starts from a durable
// file "a" ("old") and folder "d", does its steps on the mount, cuts, and
// looks at what is left.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "tests/powercut/mount.h"
#include "tests/support/temp_dir.h"

namespace loomcrest::powercut {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDir = "<dir>";

std::string Why() { return std::generic_category().message(errno); }

// Writes data at offset 0; trunc empties the file first. Creates the file.
void Put(const fs::path& p, const std::string& data, bool sync, int extra_flags = O_TRUNC) {
  // extra_flags replaces the default O_TRUNC rather than adding to it. With 0 or O_SYNC the old
  // bytes stay and are overwritten in place, so callers pass data of the same length ("NEW" over
  // "old") to get exact content.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | extra_flags, 0644);
  // A failed ASSERT returns from this helper only; the calling steps go on.
  ASSERT_GE(fd, 0) << p << ": " << Why();
  EXPECT_EQ(::pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size())) << p;
  if (sync) {
    EXPECT_EQ(::fsync(fd), 0) << p << ": " << Why();
  }
  EXPECT_EQ(::close(fd), 0);
}

// An fsync on a directory descriptor arrives as fsyncdir and makes the name changes waiting in
// that directory durable, not the content of its files.
void SyncDir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << dir << ": " << Why();
  EXPECT_EQ(::fsync(fd), 0) << dir << ": " << Why();
  ::close(fd);
}

// A file's content, kDir for a folder, nullopt when nothing is there.
std::optional<std::string> Look(const fs::path& p) {
  std::error_code ec;
  // The overload with ec reports a missing path as a status instead of throwing, so an absent name
  // can be an expected result.
  if (fs::is_directory(fs::symlink_status(p, ec))) return kDir;
  if (!fs::exists(fs::symlink_status(p, ec))) return std::nullopt;
  return testing::ReadFile(p);
}

using State = std::map<std::string, std::optional<std::string>>;

// The helpers are public because the steps of a case are lambdas outside the class that get the
// fixture by reference; WorksAfterACut calls CutAndExpect that way.
class PowercutFsTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The skip returns from SetUp with mount_ still null; TearDown then resets an empty pointer,
    // which does nothing.
    if (std::optional<std::string> why = MissingFuse()) GTEST_SKIP() << "powercut_fs cannot mount: " << *why;
    // Written straight into the state folder before powercut_fs starts, because the content it
    // finds in live/ at start counts as durable.
    testing::WriteFile(tmp_ / "state/live/a", "old");
    fs::create_directories(tmp_ / "state/live/d");
    mount_ = std::make_unique<Mount>(tmp_.path());
    ASSERT_TRUE(mount_->Mounted()) << mount_->Log();
  }
  void TearDown() override { mount_.reset(); }

  // Cuts (with the command) and compares the named paths with want.
  void CutAndExpect(const std::string& command, const State& want) {
    ASSERT_TRUE(mount_->Command(command)) << mount_->Log();
    // Only the paths named in want are checked; a name that must be gone has to be listed with
    // nullopt.
    for (const auto& [rel, content] : want) EXPECT_EQ(Look(M(rel)), content) << rel;
  }
  fs::path M(const std::string& rel) const { return *mount_ / rel; }

 protected:
  // Declared before mount_, so it is destroyed after it and the folder outlives the mount.
  testing::TempDir tmp_;
  std::unique_ptr<Mount> mount_;
};

// Steps runs on a fresh mount; After is what the cut that follows must leave.
struct fsCase {
  std::string Name;
  std::function<void(PowercutFsTest&, const Mount&)> Steps;
  State After;
};

void PrintTo(const fsCase& c, std::ostream* os) { *os << c.Name; }

// Adds the parameter to the fixture through the interface class, so that PowercutFsTest itself
// still serves the plain TEST_F cases below.
class PowercutCaseTest : public PowercutFsTest, public ::testing::WithParamInterface<fsCase> {};

TEST_P(PowercutCaseTest, KeepsWhatWasSynced) {
  GetParam().Steps(*this, *mount_);
  // Before the cut, the mount shows every change.
  CutAndExpect("cut", GetParam().After);
}

const fs::path& Root(const Mount& m) { return m.Root(); }

// Several cases differ from a neighbour by a single sync, so the pair shows what that sync is
// responsible for.
const std::vector<fsCase> kCases = {
    {"WriteWithoutSyncLost", [](auto&, const Mount& m) { Put(m / "a", "new", false); }, {{"a", "old"}}},
    {"WriteFsyncKept", [](auto&, const Mount& m) { Put(m / "a", "newer", true); }, {{"a", "newer"}}},
    {"OsyncWriteKept", [](auto&, const Mount& m) { Put(m / "a", "NEW", false, O_SYNC); }, {{"a", "NEW"}}},
    {"NewFileFsyncWithoutDirSyncLost", [](auto&, const Mount& m) { Put(m / "b", "x", true); }, {{"b", std::nullopt}}},
    {"CreateFsyncDirSyncKept",
     [](auto&, const Mount& m) {
       Put(m / "b", "x", true);
       SyncDir(Root(m));
     },
     {{"b", "x"}}},
    {"CreateDirSyncWithoutFsyncEmpty",
     [](auto&, const Mount& m) {
       // The directory sync keeps the name, but the write is still only in the log, so the file
       // comes back with no bytes.
       Put(m / "b", "x", false);
       SyncDir(Root(m));
     },
     {{"b", ""}}},
    {"RenameWithoutDirSyncLost",
     [](auto&, const Mount& m) { fs::rename(m / "a", m / "c"); },
     {{"a", "old"}, {"c", std::nullopt}}},
    {"RenameDirSyncKept",
     [](auto&, const Mount& m) {
       fs::rename(m / "a", m / "c");
       SyncDir(Root(m));
     },
     {{"a", std::nullopt}, {"c", "old"}}},
    {"RenameAcrossDirsNeedsBoth",
     [](auto&, const Mount& m) {
       fs::rename(m / "a", m / "d/a");
       // Makes only the new name durable. The removal of "a" waits for an fsync of the root, so
       // after the cut both names show the old content.
       SyncDir(m / "d");
     },
     {{"a", "old"}, {"d/a", "old"}}},
    {"RenameAcrossDirsBothSyncedKept",
     [](auto&, const Mount& m) {
       fs::rename(m / "a", m / "d/a");
       SyncDir(m / "d");
       SyncDir(Root(m));
     },
     {{"a", std::nullopt}, {"d/a", "old"}}},
    {"UnlinkWithoutDirSyncUndone", [](auto&, const Mount& m) { fs::remove(m / "a"); }, {{"a", "old"}}},
    {"UnlinkDirSyncKept",
     [](auto&, const Mount& m) {
       fs::remove(m / "a");
       SyncDir(Root(m));
     },
     {{"a", std::nullopt}}},
    {"TruncateWithoutFsyncUndone", [](auto&, const Mount& m) { fs::resize_file(m / "a", 1); }, {{"a", "old"}}},
    {"OverwriteAfterFsyncBackToSynced",
     [](auto&, const Mount& m) {
       Put(m / "a", "v1", true);
       // Flags 0 leave out the truncate, so this is one unsynced write over the two bytes of "v1".
       Put(m / "a", "v2", false, 0);
     },
     {{"a", "v1"}}},
    {"MkdirWithoutParentSyncLost",
     [](auto&, const Mount& m) {
       fs::create_directory(m / "e");
       // Both the file and its folder are synced here, but the name "e" in the root is not, so
       // nothing below it can be reached after the cut.
       Put(m / "e/f", "x", true);
       SyncDir(m / "e");
     },
     {{"e", std::nullopt}}},
    {"MkdirParentSyncKept",
     [](auto&, const Mount& m) {
       fs::create_directory(m / "e");
       SyncDir(Root(m));
     },
     {{"e", kDir}, {"d", kDir}}},
    {"RenameOfFileWithPendingDataKeepsSyncedData",
     [](auto&, const Mount& m) {
       Put(m / "a", "v1", false);
       fs::rename(m / "a", m / "c");
       SyncDir(Root(m));
       // The write was logged under the name "a". An fsync through "c" still covers it, because
       // the log refers to the file by id; a read-only descriptor is enough.
       int fd = ::open((m / "c").c_str(), O_RDONLY);
       ::fsync(fd);
       ::close(fd);
     },
     {{"a", std::nullopt}, {"c", "v1"}}},
    {"AtomicReplaceSyncedIsNew",
     [](auto&, const Mount& m) {
       Put(m / "a.tmp", "new", true);
       fs::rename(m / "a.tmp", m / "a");
       SyncDir(Root(m));
     },
     {{"a", "new"}, {"a.tmp", std::nullopt}}},
    {"AtomicReplaceWithoutFileSyncLeavesEmptyFile",
     [](auto&, const Mount& m) {
       Put(m / "a.tmp", "new", false);
       // The rename becomes durable without the data: the old content has lost its name, and the
       // new file is empty.
       fs::rename(m / "a.tmp", m / "a");
       SyncDir(Root(m));
     },
     {{"a", ""}, {"a.tmp", std::nullopt}}},
    {"AtomicReplaceWithoutDirSyncIsOld",
     [](auto&, const Mount& m) {
       Put(m / "a.tmp", "new", true);
       fs::rename(m / "a.tmp", m / "a");
     },
     {{"a", "old"}, {"a.tmp", std::nullopt}}},
    {"WorksAfterACut",
     [](PowercutFsTest& t, const Mount& m) {
       Put(m / "b", "x", true);
       SyncDir(Root(m));
       t.CutAndExpect("cut", {{"b", "x"}});
       // The cut rebuilt the tree with new ids, so this second round shows that content and names
       // are still tracked under them.
       Put(m / "b", "y", true);
       fs::rename(m / "d", m / "d2");
       SyncDir(Root(m));
     },
     {{"b", "y"}, {"d", std::nullopt}, {"d2", kDir}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, PowercutCaseTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.Name; });

TEST_F(PowercutFsTest, HandlesFromBeforeACutFail) {
  int fd = ::open(M("a").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(mount_->Command("cut"));
  // The descriptor is still open for the kernel, but the cut closed the file behind it, so the
  // call reaches powercut_fs and gets EIO.
  EXPECT_EQ(::pwrite(fd, "x", 1, 0), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(::fsync(fd), -1);
  ::close(fd);
  EXPECT_EQ(Look(M("a")), "old");
}

TEST_F(PowercutFsTest, ControlFileIsHiddenAndRejectsUnknownCommands) {
  EXPECT_FALSE(fs::exists(tmp_ / "state/live/.powercut"));
  std::set<std::string> names;
  // The control file can be opened by name, yet it must not turn up in a listing.
  for (const auto& e : fs::directory_iterator(mount_->Root())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"a", "d"}));
  // One is an unknown word, the other lacks its seed; both fail the write before anything is cut.
  EXPECT_FALSE(mount_->Command("reboot"));
  EXPECT_FALSE(mount_->Command("cut prefix"));
  EXPECT_EQ(::unlink(M(".powercut").c_str()), -1);
}

// Three ordered operations, none synced. A prefix cut keeps the first K of
// them for some K; which K follows from the seed, and every one is a prefix.
TEST_F(PowercutFsTest, PrefixCutKeepsAPrefixInOrder) {
  // Indexed by the number of operations kept: 0 is none, 1 the write, 2 also the mkdir, 3 also the
  // rename.
  const std::vector<State> after_prefix = {
      {{"a", "old"}, {"e", std::nullopt}, {"c", std::nullopt}},
      {{"a", "new"}, {"e", std::nullopt}, {"c", std::nullopt}},
      {{"a", "new"}, {"e", kDir}, {"c", std::nullopt}},
      {{"a", std::nullopt}, {"e", kDir}, {"c", "new"}},
  };
  std::set<size_t> kept_seen;
  for (int seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    Put(M("a"), "old", true);  // back to the start, all durable
    fs::remove_all(M("e"));
    fs::remove_all(M("c"));
    // Makes the create of "a" and the removals durable, so that the log holds only the three
    // operations that follow.
    SyncDir(mount_->Root());
    // Flags 0 matter here: O_TRUNC would log a truncate of the three old bytes as a fourth
    // operation, and the check for "of 3" would fail.
    Put(M("a"), "new", false, 0);
    fs::create_directory(M("e"));
    fs::rename(M("a"), M("c"));
    ASSERT_TRUE(mount_->Command("cut prefix " + std::to_string(seed)));
    std::string status = mount_->Status();
    size_t at = status.find("kept ");
    ASSERT_NE(at, std::string::npos) << status;
    // Skips the five characters of "kept "; stoul stops at the next space, so "kept 2 of 3" gives
    // 2.
    size_t kept = std::stoul(status.substr(at + 5));
    ASSERT_NE(status.find("of 3"), std::string::npos) << status;
    // Has to hold before kept is used as an index into the four states.
    ASSERT_LE(kept, 3U);
    for (const auto& [rel, content] : after_prefix[kept]) EXPECT_EQ(Look(M(rel)), content) << rel << " kept " << kept;
    kept_seen.insert(kept);
  }
  // The seeds reach partial prefixes, not only none or all.
  EXPECT_TRUE(kept_seen.count(1) + kept_seen.count(2) > 0) << ::testing::PrintToString(kept_seen);
}

// The replace pattern cut after each of its steps, with both models: the
// target is always the old or the new content, never empty or cut short.
TEST_F(PowercutFsTest, AtomicReplaceSurvivesACutAtEveryStep) {
  const std::vector<std::function<void()>> steps = {
      [&] { Put(M("a.tmp"), std::string(3000, 'n'), false); },
      [&] {
        int fd = ::open(M("a.tmp").c_str(), O_RDONLY);
        ::fsync(fd);
        ::close(fd);
      },
      [&] { fs::rename(M("a.tmp"), M("a")); },
      [&] { SyncDir(mount_->Root()); },
  };
  // Old and new differ in both length and letter, so a mixed, empty or shortened file equals
  // neither.
  const std::string old(2000, 'o');
  // Runs from 0 (no step) to 4 (all steps), each with four commands, which makes 20 cuts.
  for (size_t done = 0; done <= steps.size(); ++done) {
    for (const std::string command : {"cut", "cut prefix 3", "cut prefix 11", "cut prefix 20"}) {
      SCOPED_TRACE(command + " after " + std::to_string(done) + " steps");
      Put(M("a"), old, true);
      // Also makes the removal of a.tmp from the round before durable, so each round starts with
      // an empty log.
      SyncDir(mount_->Root());
      for (size_t i = 0; i < done; ++i) steps[i]();
      ASSERT_TRUE(mount_->Command(command));
      std::optional<std::string> got = Look(M("a"));
      ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(*got == old || *got == std::string(3000, 'n')) << got->size() << " bytes";
      // After the directory sync the replace is complete, so the old content is no longer an
      // accepted result, whichever command made the cut.
      if (done == steps.size()) {
        EXPECT_EQ(got->size(), 3000U);
      }
      // A prefix cut can leave a.tmp behind; when it is absent, remove just returns false.
      fs::remove(M("a.tmp"));
    }
  }
}

}  // namespace
}  // namespace loomcrest::powercut
