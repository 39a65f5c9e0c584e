// The partial-file convention shared by the HTTP engine, the DCC transfer and
// the start-up clean-up: for a destination D, D + ".part" holds the bytes so
// far and D + ".part.meta.json" (the sidecar) says where they come from.
// Engines write D.part only through a PartFile, which holds an exclusive
// advisory lock on it, so two transfers never write the same partial file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/file.h"

namespace loomcrest::download {

// "part_locked": another transfer held D.part for the whole wait.
extern const core::Error ErrPartLocked;

// "destination_exists": a file appeared under D while the download ran; a
// commit never replaces it.
extern const core::Error ErrDestinationExists;

// How long an engine waits for another transfer to release D.part, and how
// often it looks again.
inline constexpr core::Duration kPartLockWait = std::chrono::seconds(10);
inline constexpr core::Duration kPartLockPoll = std::chrono::milliseconds(50);

inline constexpr std::string_view kPartSuffix = ".part";
inline constexpr std::string_view kMetaSuffix = ".part.meta.json";

std::string PartPath(std::string_view dest);  // dest + kPartSuffix
std::string MetaPath(std::string_view dest);  // dest + kMetaSuffix

// A name the convention reserves: ending in ".part" or ".part.meta.json",
// in any letter case (a folder may not tell the cases apart).
bool IsPartialFileName(std::string_view name);

// A finished download at dest: a regular file, not a symbolic link or a folder.
bool IsFinishedDownload(const std::string& dest);

// Bytes [first, end) of a file.
struct byteSpan {
  int64_t first = 0;
  int64_t end = 0;
  bool operator==(const byteSpan&) const = default;
};

// The HTTP sidecar. Written as compact JSON with keys in this order; empty
// fields (and an ExpectedSize of 0) are left out.
struct partMeta {
  std::string URL;           // "url"
  int64_t ExpectedSize = 0;  // "expected_size": the size the file is expected to reach
  std::string ETag;          // "etag"
  std::string LastModified;  // "last_modified"
  std::string CreatedAt;     // "created_at", UTC RFC 3339 with seconds
  // "ranges": [[first, end], ...], the spans of D.part known to be on disk.
  // Present only for a file fetched over several connections, which is
  // allocated to its full size and so is never resumed by its size.
  std::optional<std::vector<byteSpan>> Ranges;
};

std::string EncodePartMeta(const partMeta& m);
// Unknown keys are ignored, missing keys leave fields empty.
core::Result<partMeta> DecodePartMeta(std::string_view text);
// Reads the sidecar at meta_path; a symbolic link or non-regular file fails.
core::Result<partMeta> ReadPartMeta(const std::string& meta_path);
// Replaces the sidecar atomically, permissions 0644.
core::Error WritePartMeta(const std::string& meta_path, const partMeta& m);

// The sidecar of a DCC transfer. Its "url" reads
// irc[s]://host:port/channel/bot/pack (segments percent-encoded), so it never
// equals the URL of an HTTP download; the other keys name the offer.
struct xdccPartMeta {
  std::string Host;
  int64_t Port = 0;
  bool TLS = false;
  std::string Channel;
  std::string Bot;
  int64_t Pack = 0;
  std::string OfferedName;
  int64_t OfferedSize = 0;
  std::string CreatedAt;

  [[nodiscard]] std::string URL() const;
};
std::string EncodeXDCCPartMeta(const xdccPartMeta& m);
// Reads the XDCC sidecar at meta_path (not following a link); an HTTP sidecar
// reads with the XDCC fields empty.
core::Result<xdccPartMeta> ReadXDCCPartMeta(const std::string& meta_path);

// Readable without following a link, JSON, and a non-blank "url": the mark of
// a partial file this program wrote.
bool SidecarUsable(const std::string& meta_path);

// D.part opened for reading and writing under the exclusive lock, which is
// held until the PartFile goes away. Never follows a symbolic link.
class PartFile {
 public:
  // Opens dest.part, creating it when missing, and takes the lock. While
  // another transfer holds it, looks again every kPartLockPoll on clock for
  // up to `wait`, then fails with ErrPartLocked; ends early with ctx's error.
  static core::Result<std::unique_ptr<PartFile>> Open(const core::ContextPtr& ctx,
                                                      const std::shared_ptr<core::Clock>& clock,
                                                      const std::string& dest, core::Duration wait = kPartLockWait);

  [[nodiscard]] const std::string& Dest() const { return dest_; }
  [[nodiscard]] const std::string& Part() const { return part_; }
  [[nodiscard]] const std::string& Meta() const { return meta_; }

  core::Result<int64_t> Size() const;
  // Positions writes at the end of the bytes present.
  core::Error SeekEnd();
  // Drops every byte and deletes the sidecar.
  core::Error Reset();
  core::Error Write(std::span<const char> data);
  // Writes data at offset, leaving the file position alone; safe beside
  // other WriteAt calls on other threads.
  core::Error WriteAt(int64_t offset, std::span<const char> data);
  // Reads up to buf's size at offset (0 at the end), leaving the file position alone.
  core::Result<size_t> ReadAt(int64_t offset, std::span<char> buf) const;
  // Gives D.part its final size, reserving the blocks where the file system
  // can (so writes at any offset do not run out of space half-way).
  core::Error Allocate(int64_t size);
  // Starts writeback of [offset, offset+length) without waiting for it (Linux;
  // elsewhere a no-op), so that the fsync in Commit finds little left.
  void StartWriteback(int64_t offset, int64_t length);
  // fdatasync of D.part; safe beside Write on another thread.
  core::Error SyncData();
  core::Error WriteMeta(std::string_view json);
  // fsync, then the sidecar is deleted, D.part becomes dest and the folder
  // is synced. An existing file at dest stays (ErrDestinationExists, the
  // sidecar kept); a link there is replaced.
  core::Error Commit();
  // Deletes an empty D.part this transfer leaves behind (the sidecar stays).
  void DropIfEmpty();

  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() = default;

 private:
  PartFile(std::string dest, core::UniqueFd fd);
  // Whether D.part is still the file this PartFile has open.
  [[nodiscard]] bool StillOurs() const;

  std::string dest_;
  std::string part_;
  std::string meta_;
  core::UniqueFd fd_;
};

// Deletes dest.part and its sidecar after waiting (as PartFile::Open) for a
// transfer that still holds the lock; after the wait they are deleted anyway.
void RemovePartial(const core::ContextPtr& ctx, const std::shared_ptr<core::Clock>& clock, const std::string& dest);

// The partial file at part_path opened and locked without waiting, for a
// caller that deletes it; nullopt when a transfer holds it or it is not a
// regular file.
std::optional<core::UniqueFd> LockIdlePart(const std::string& part_path);

}  // namespace loomcrest::download
