// What a finished download must hash to, and the hashing of its bytes in the
// order they reach the partial file.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/download/errors.h"

namespace loomcrest::download {

class PartFile;

// The checks a download asks for; an empty one hashes nothing.
struct FileCheck {
  std::string Sha256;             // 64 lower-case hex digits; empty: not asked
  std::optional<uint32_t> CRC32;  // from an XDCC pack name; none: not asked
  [[nodiscard]] bool Empty() const { return Sha256.empty() && !CRC32; }
};

// "checksum_mismatch: expected=%q actual=%q"; unwraps to ErrChecksumMismatch.
// Expected and Actual are lower-case hex of the same kind (SHA-256 or CRC32).
class ChecksumMismatchError final : public core::ErrorNode {
 public:
  ChecksumMismatchError(std::string expected, std::string actual);
  [[nodiscard]] std::string Message() const override;
  [[nodiscard]] std::shared_ptr<const ErrorNode> Cause() const override;

  std::string Expected;
  std::string Actual;
};

// The SHA-256 of an instruction: 64 hex digits in any case, blanks around
// allowed; returns it in lower case, or nullopt when it is no such text.
std::optional<std::string> ParseSha256(std::string_view text);

// The CRC32 an XDCC pack name carries by convention: 8 hex digits in square
// brackets right before the extension ("Name [1A2B3C4D].mkv"), or at the
// end of a name without one. nullopt when the name carries none.
std::optional<uint32_t> PackNameCRC32(std::string_view name);

// Hashes a file's bytes in order. Inactive (every call a no-op) for an empty
// check, so a download without one does no hashing work at all.
class fileHasher {
 public:
  explicit fileHasher(FileCheck check);
  ~fileHasher();
  fileHasher(const fileHasher&) = delete;
  fileHasher& operator=(const fileHasher&) = delete;

  [[nodiscard]] bool Active() const { return !check_.Empty(); }
  // Starts over at byte 0.
  void Reset();
  void Update(std::span<const char> data);
  // Starts over and hashes the first n bytes of part (n < 0: all of them) in
  // one sequential read.
  core::Error HashFrom(const PartFile& part, int64_t n = -1);
  // Compares what was hashed with the check: ChecksumMismatchError when it
  // differs, else the SHA-256 in lower-case hex ("" when none was asked).
  core::Result<std::string> Verify();

 private:
  FileCheck check_;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha_;
  unsigned long crc_ = 0;  // NOLINT(google-runtime-int): zlib's type
};

// Verifies hasher against part's bytes before the commit. On a mismatch the
// partial file and its sidecar are removed, so the next fetch starts from
// zero, and one log line names both values. Returns the SHA-256 as Verify.
core::Result<std::string> checkBeforeCommit(fileHasher& hasher, PartFile& part);

}  // namespace loomcrest::download
