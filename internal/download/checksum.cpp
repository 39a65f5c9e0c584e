/*
 * Checks a downloaded file against an expected SHA-256, a CRC-32 or both. fileHasher takes bytes
 * through Update as they arrive, or through HashFrom when they are already in the part file, and
 * Verify then compares the results. checkBeforeCommit wraps Verify and discards the partial data
 * on a mismatch. ParseSha256 and PackNameCRC32 obtain expected values from text and from a file
 * name.
 */
#include "internal/download/checksum.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "internal/core/format.h"
#include "internal/core/log.h"
#include "internal/core/path.h"
#include "internal/download/partfile.h"

namespace loomcrest::download {

namespace {

constexpr size_t kReadChunk = size_t{1} << 20;

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool allHex(std::string_view s) { return std::all_of(s.begin(), s.end(), isHex); }

std::string crcText(uint32_t v) { return fmt::format("{:08x}", v); }

}  // namespace

ChecksumMismatchError::ChecksumMismatchError(std::string expected, std::string actual)
    : Expected(std::move(expected)), Actual(std::move(actual)) {}

std::string ChecksumMismatchError::Message() const {
  return fmt::format("checksum_mismatch: expected={} actual={}", core::Quote(Expected), core::Quote(Actual));
}

std::shared_ptr<const core::ErrorNode> ChecksumMismatchError::Cause() const { return ErrChecksumMismatch.Shared(); }

std::optional<std::string> ParseSha256(std::string_view text) {
  std::string s = core::TrimSpace(text);
  if (s.size() != 64 || !allHex(s)) {
    return std::nullopt;
  }
  return core::ToLowerASCII(s);
}

std::optional<uint32_t> PackNameCRC32(std::string_view name) {
  std::string_view stem = name;
  // The extension is what follows the last dot after the bracket, if any.
  if (size_t dot = stem.rfind('.'); dot != std::string_view::npos && stem.find(']', dot) == std::string_view::npos) {
    stem = stem.substr(0, dot);
  }
  constexpr size_t kTag = 10;  // "[" + 8 digits + "]"
  // The length test must come first: back() and the index below need at least ten characters.
  if (stem.size() < kTag || stem.back() != ']' || stem[stem.size() - kTag] != '[') {
    return std::nullopt;
  }
  std::string_view digits = stem.substr(stem.size() - kTag + 1, 8);
  if (!allHex(digits)) {
    return std::nullopt;
  }
  uint32_t v = 0;
  for (char c : digits) {
    // Setting bit 0x20 folds upper case to lower, so 'A' and 'a' both give 10; the digits "1A"
    // build up as 1, then 1 * 16 + 10 = 26.
    const uint32_t d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    v = (v << 4) | d;
  }
  return v;
}

fileHasher::fileHasher(FileCheck check) : check_(std::move(check)), sha_(nullptr, EVP_MD_CTX_free) {
  // Without an expected SHA-256 the context stays null, which is how the other methods know to
  // skip that digest.
  if (!check_.Sha256.empty()) {
    sha_.reset(EVP_MD_CTX_new());
  }
  Reset();
}

fileHasher::~fileHasher() = default;

void fileHasher::Reset() {
  if (sha_) {
    EVP_DigestInit_ex(sha_.get(), EVP_sha256(), nullptr);
  }
  crc_ = crc32(0L, Z_NULL, 0);
}

void fileHasher::Update(std::span<const char> data) {
  if (sha_) {
    EVP_DigestUpdate(sha_.get(), data.data(), data.size());
  }
  if (check_.CRC32) {
    // zlib takes at most 4 GiB per call.
    while (!data.empty()) {
      const size_t n = std::min<size_t>(data.size(), size_t{1} << 30);
      crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(n));
      data = data.subspan(n);
    }
  }
}

// Drops earlier state, then hashes the part file from its start. A negative n reads to the end of
// the file; a positive n demands exactly that many bytes, so a 60-byte file with n = 100 is an
// error.
core::Error fileHasher::HashFrom(const PartFile& part, int64_t n) {
  Reset();
  if (!Active() || n == 0) {
    return {};
  }
  std::vector<char> buf(kReadChunk);
  int64_t at = 0;
  while (n < 0 || at < n) {
    const size_t want = n < 0 ? buf.size() : static_cast<size_t>(std::min<int64_t>(n - at, kReadChunk));
    auto got = part.ReadAt(at, std::span<char>(buf.data(), want));
    if (!got) {
      return got.error();
    }
    if (*got == 0) {
      if (n < 0) {
        return {};
      }
      return core::Errorf("read {}: {} bytes, not {}", part.Part(), at, n);
    }
    Update(std::span<const char>(buf.data(), *got));
    at += static_cast<int64_t>(*got);
  }
  return {};
}

core::Result<std::string> fileHasher::Verify() {
  std::string sha;
  if (sha_) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    // Finalizing ends the digest, so Reset has to run before the hasher can be used again.
    EVP_DigestFinal_ex(sha_.get(), md.data(), &len);
    for (unsigned int i = 0; i < len; ++i) {
      sha += fmt::format("{:02x}", md.at(i));
    }
    // This is an exact text comparison with lower-case hex, the form ParseSha256 returns.
    if (sha != check_.Sha256) {
      return core::Fail(core::MakeError<ChecksumMismatchError>(check_.Sha256, sha));
    }
  }
  if (check_.CRC32 && static_cast<uint32_t>(crc_) != *check_.CRC32) {
    return core::Fail(
        core::MakeError<ChecksumMismatchError>(crcText(*check_.CRC32), crcText(static_cast<uint32_t>(crc_))));
  }
  // Empty when only a CRC-32 was checked, so an empty result is still a success.
  return sha;
}

core::Result<std::string> checkBeforeCommit(fileHasher& hasher, PartFile& part) {
  auto sha = hasher.Verify();
  if (sha) {
    return sha;
  }
  // Verify fails only with ChecksumMismatchError, which is why the pointer is used without a test;
  // another error kind there would need one here.
  const auto* bad = core::As<ChecksumMismatchError>(sha.error());
  core::Logf("checksum mismatch {}: expected {}, got {}; partial file removed",
             core::Quote(core::path::Base(part.Dest())), bad->Expected, bad->Actual);
  (void)part.Reset();
  part.DropIfEmpty();
  return sha;
}

}  // namespace loomcrest::download
