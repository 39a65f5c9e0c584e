/*
 * Checks how a CRC32 is read from a file name and how a download's hashes are computed and
 * compared. A fileHasher takes the wanted values at construction, gets bytes through Update or
 * from a partial file through HashFrom, and Verify then gives the SHA-256 or a mismatch error. The
 * last test carries this on to checkBeforeCommit, where a mismatch removes the partial file and
 * its sidecar.
 */
#include "internal/download/checksum.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/download/partfile.h"
#include "tests/support/temp_dir.h"

namespace loomcrest::download {
namespace {

namespace fs = std::filesystem;

// SHA-256 and CRC32 of "123456789".
constexpr const char* kSha = "15e2b0d3c33891ebb0f1ef609ec419420c20e320ce94c65fbc8c3312448eb225";
constexpr uint32_t kCRC = 0xcbf43926;

TEST(PackNameCRC32, Names) {
  struct Case {
    const char* name;
    // Zero is a real checksum, as in "[00000000]", so a name without one must give nullopt and not
    // 0.
    std::optional<uint32_t> want;
  };
  const std::vector<Case> cases = {
      {"Name [1A2B3C4D].mkv", 0x1a2b3c4d},
      {"[Group] Show - 01 [abcdef01].mkv", 0xabcdef01},
      {"Show [00000000]", 0},
      {"Show.v2 [DEADBEEF].tar.gz", std::nullopt},  // not right before the extension
      {"Show [1A2B3C4].mkv", std::nullopt},         // 7 digits
      {"Show [1A2B3C4DE].mkv", std::nullopt},       // 9 digits
      {"Show [1A2B3C4G].mkv", std::nullopt},
      {"Show (1A2B3C4D).mkv", std::nullopt},
      {"Show [1A2B3C4D] x.mkv", std::nullopt},
      {"[1A2B3C4D] Show.mkv", std::nullopt},
      {"Show.mkv", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PackNameCRC32(c.name), c.want) << c.name;
  }
}

TEST(FileHasher, VerifiesWhatWasHashed) {
  struct Case {
    const char* name;
    FileCheck check;
    std::string data;
    // Stays empty for a CRC32-only check, since Verify then succeeds without a SHA-256 to report.
    std::string want_sha;  // on success
    std::string want_err;  // "" for success
  };
  const std::vector<Case> cases = {
      {"sha256 match", {kSha, std::nullopt}, "123456789", kSha, ""},
      {"crc32 match", {"", kCRC}, "123456789", "", ""},
      {"both match", {kSha, kCRC}, "123456789", kSha, ""},
      {"sha256 mismatch",
       {kSha, std::nullopt},
       "123456780",
       "",
       "checksum_mismatch: expected=\"15e2b0d3c33891ebb0f1ef609ec419420c20e320ce94c65fbc8c3312448eb225\" "
       "actual=\"42dd0a7fdcb47aad0f6bd98da39c42ba60c00dc0e01fcba36195c23b7f19143d\""},
      {"crc32 mismatch", {"", kCRC}, "123456780", "", "checksum_mismatch: expected=\"cbf43926\" actual=\"b2288182\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fileHasher h(c.check);
    EXPECT_TRUE(h.Active());
    // In two pieces: the hash runs on over Update calls.
    h.Update(std::span<const char>(c.data.data(), 4));
    h.Update(std::span<const char>(c.data.data() + 4, c.data.size() - 4));
    auto got = h.Verify();
    if (c.want_err.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.want_sha);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want_err);
      EXPECT_TRUE(core::Is(got.error(), ErrChecksumMismatch));
    }
  }
  // With neither value wanted there is nothing to compare, so the hasher reports itself inactive.
  EXPECT_FALSE(fileHasher(FileCheck{}).Active());
}

TEST(FileHasher, HashesPartialFilePrefixAndMismatchRemovesIt) {
  loomcrest::testing::TempDir tmp;
  const std::string dest = (tmp / "f.bin").string();
  auto part = PartFile::Open(core::Background(), std::make_shared<core::FakeClock>(), dest);
  ASSERT_TRUE(part) << part.error();
  const std::string data = "123456789";
  ASSERT_FALSE((*part)->Write(std::span<const char>(data.data(), data.size())));

  // A resume hashes the kept prefix, then the bytes that follow.
  fileHasher h(FileCheck{kSha, kCRC});
  // HashFrom reads "12345" back from the partial file and Update adds "6789"; counting a byte
  // twice or skipping one would change both hashes.
  ASSERT_FALSE(h.HashFrom(**part, 5));
  h.Update(std::span<const char>(data.data() + 5, 4));
  EXPECT_EQ(h.Verify().value_or(""), kSha);

  // The whole file in one read; a prefix longer than the file is an error.
  ASSERT_FALSE(h.HashFrom(**part));
  // The same hasher gives the right hash again after an earlier Verify, so HashFrom starts over
  // instead of adding to the old state.
  EXPECT_EQ(h.Verify().value_or(""), kSha);
  EXPECT_TRUE(h.HashFrom(**part, 10));

  // The sidecar has to exist here, or the check below that it is gone would prove nothing.
  ASSERT_FALSE((*part)->WriteMeta("{}"));
  // One above the true value, cbf43927 against cbf43926, with no SHA-256 wanted: the CRC32 alone
  // must cause the refusal.
  fileHasher wrong(FileCheck{"", kCRC + 1});
  ASSERT_FALSE(wrong.HashFrom(**part));
  auto got = checkBeforeCommit(wrong, **part);
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), ErrChecksumMismatch));
  EXPECT_FALSE(fs::exists(dest + ".part"));
  EXPECT_FALSE(fs::exists(dest + ".part.meta.json"));
  EXPECT_FALSE(fs::exists(dest));
}

}  // namespace
}  // namespace loomcrest::download
