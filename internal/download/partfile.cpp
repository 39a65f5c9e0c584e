#include "internal/download/partfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "internal/core/format.h"
#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/core/path.h"

namespace loomcrest::download {

const core::Error ErrPartLocked = core::NewError("part_locked");
const core::Error ErrDestinationExists = core::NewError("destination_exists");

namespace {

// A sidecar only makes a resume possible: one lost to a power cut is read as
// missing and the download starts over, so it is not worth two syncs per job.
constexpr core::Durability kMetaDurability = core::Durability::kCacheOnly;

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether path names the file open at fd (not a replacement, not gone).
bool pathIsFd(const std::string& path, int fd) {
  struct stat by_path {};
  struct stat by_fd {};
  return ::lstat(path.c_str(), &by_path) == 0 && ::fstat(fd, &by_fd) == 0 && sameFile(by_path, by_fd);
}

// Opens path without following a link and without blocking on a FIFO;
// anything but a regular file is refused.
core::Result<core::UniqueFd> openRegular(const std::string& path, int flags) {
  core::UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!fd.Valid()) {
    if (errno == ELOOP) {
      return core::Fail(core::NewError(fmt::format("open {}: a symbolic link, not followed", path)));
    }
    return core::Fail(core::SysError("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    return core::Fail(core::SysError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return core::Fail(core::NewError(fmt::format("open {}: not a regular file", path)));
  }
  ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// 0 when locked, EWOULDBLOCK while another description holds it, else errno.
int tryLock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      return 0;
    }
    if (errno != EINTR) {
      return errno == EAGAIN ? EWOULDBLOCK : errno;
    }
  }
}

// Takes the lock on fd, polling on clock until `wait` has passed.
core::Error lockWaiting(const core::ContextPtr& ctx, const std::shared_ptr<core::Clock>& clock, int fd,
                        const std::string& path, core::Duration wait) {
  const core::SteadyPoint deadline = clock->Steady() + wait;
  for (;;) {
    int err = tryLock(fd);
    if (err == 0) {
      return {};
    }
    if (err != EWOULDBLOCK) {
      return core::SysError("lock", path, err);
    }
    core::Duration left = deadline - clock->Steady();
    if (left <= core::Duration::zero()) {
      return ErrPartLocked;
    }
    if (core::Error cancelled = clock->Sleep(ctx, std::min(left, kPartLockPoll))) {
      return cancelled;
    }
  }
}

// Percent-encodes everything but unreserved characters (RFC 3986).
std::string escapeSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Renames from to to unless to exists. Where the file system has no
// RENAME_NOREPLACE, a hard link (which fails on an existing name) and an
// unlink do the same.
core::Error renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return {};
    }
    err = errno;
  }
  struct stat st {};
  if (err != EEXIST || ::lstat(to.c_str(), &st) != 0) {
    return core::SysError("rename", from, err);
  }
  if (S_ISREG(st.st_mode)) {
    core::Logf("not replacing {}: it appeared while the download ran", to);
    return ErrDestinationExists;
  }
  // A link or other non-file in D's place is replaced, never followed; a
  // folder makes the rename fail as it always did.
  return ::rename(from.c_str(), to.c_str()) == 0 ? core::Error() : core::SysError("rename", from, errno);
}

}  // namespace

std::string PartPath(std::string_view dest) { return std::string(dest) + std::string(kPartSuffix); }
std::string MetaPath(std::string_view dest) { return std::string(dest) + std::string(kMetaSuffix); }

bool IsPartialFileName(std::string_view name) {
  std::string lower = core::ToLowerASCII(name);
  return lower.ends_with(kPartSuffix) || lower.ends_with(kMetaSuffix);
}

bool IsFinishedDownload(const std::string& dest) {
  struct stat st {};
  return ::lstat(dest.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string EncodePartMeta(const partMeta& m) {
  core::json::OJson j = core::json::OJson::object();
  j["url"] = m.URL;
  if (m.ExpectedSize != 0) {
    j["expected_size"] = m.ExpectedSize;
  }
  if (!m.ETag.empty()) {
    j["etag"] = m.ETag;
  }
  if (!m.LastModified.empty()) {
    j["last_modified"] = m.LastModified;
  }
  if (!m.CreatedAt.empty()) {
    j["created_at"] = m.CreatedAt;
  }
  if (m.Ranges) {
    core::json::OJson spans = core::json::OJson::array();
    for (const byteSpan& s : *m.Ranges) {
      spans.push_back({s.first, s.end});
    }
    j["ranges"] = std::move(spans);
  }
  return core::json::Encode(j);
}

namespace {

// "ranges": pairs of non-negative integers with first < end; anything else
// fails, as a sidecar that cannot say what is on disk must not be trusted.
core::Error decodeRanges(const core::json::Json& v, std::vector<byteSpan>& out) {
  core::Error bad = core::NewError("part meta: malformed \"ranges\"");
  if (!v.is_array()) {
    return bad;
  }
  for (const auto& pair : v) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer() || !pair[1].is_number_integer()) {
      return bad;
    }
    byteSpan s{pair[0].get<int64_t>(), pair[1].get<int64_t>()};
    if (s.first < 0 || s.end <= s.first) {
      return bad;
    }
    out.push_back(s);
  }
  return {};
}

}  // namespace

core::Result<partMeta> DecodePartMeta(std::string_view text) {
  auto j = core::json::Decode(text);
  if (!j) {
    return core::Fail(j.error());
  }
  partMeta m;
  core::json::ObjectReader r(*j, "part meta");
  r.Str("url", m.URL)
      .Int("expected_size", m.ExpectedSize)
      .Str("etag", m.ETag)
      .Str("last_modified", m.LastModified)
      .Str("created_at", m.CreatedAt);
  if (r.Err()) {
    return core::Fail(r.Err());
  }
  if (const core::json::Json* ranges = r.Find("ranges"); ranges != nullptr && !ranges->is_null()) {
    m.Ranges.emplace();
    if (core::Error err = decodeRanges(*ranges, *m.Ranges)) {
      return core::Fail(err);
    }
  }
  return m;
}

core::Result<partMeta> ReadPartMeta(const std::string& meta_path) {
  auto text = core::ReadRegularFile(meta_path);
  if (!text) {
    return core::Fail(text.error());
  }
  return DecodePartMeta(*text);
}

core::Error WritePartMeta(const std::string& meta_path, const partMeta& m) {
  return core::WriteFileAtomic(meta_path, EncodePartMeta(m), 0644, kMetaDurability);
}

std::string xdccPartMeta::URL() const {
  return fmt::format("{}://{}/{}/{}/{}", TLS ? "ircs" : "irc", core::JoinHostPort(Host, Port), escapeSegment(Channel),
                     escapeSegment(Bot), Pack);
}

std::string EncodeXDCCPartMeta(const xdccPartMeta& m) {
  core::json::OJson j = core::json::OJson::object();
  j["url"] = m.URL();
  j["host"] = m.Host;
  j["port"] = m.Port;
  j["tls"] = m.TLS;
  j["channel"] = m.Channel;
  j["bot"] = m.Bot;
  j["pack"] = m.Pack;
  j["offered_name"] = m.OfferedName;
  j["offered_size"] = m.OfferedSize;
  if (!m.CreatedAt.empty()) {
    j["created_at"] = m.CreatedAt;
  }
  return core::json::Encode(j);
}

core::Result<xdccPartMeta> ReadXDCCPartMeta(const std::string& meta_path) {
  auto text = core::ReadRegularFile(meta_path);
  if (!text) {
    return core::Fail(text.error());
  }
  auto j = core::json::Decode(*text);
  if (!j) {
    return core::Fail(j.error());
  }
  xdccPartMeta m;
  core::json::ObjectReader r(*j, "xdcc part meta");
  r.Str("host", m.Host)
      .Int("port", m.Port)
      .Bool("tls", m.TLS)
      .Str("channel", m.Channel)
      .Str("bot", m.Bot)
      .Int("pack", m.Pack)
      .Str("offered_name", m.OfferedName)
      .Int("offered_size", m.OfferedSize)
      .Str("created_at", m.CreatedAt);
  if (r.Err()) {
    return core::Fail(r.Err());
  }
  return m;
}

bool SidecarUsable(const std::string& meta_path) {
  auto m = ReadPartMeta(meta_path);
  return m && !core::IsBlank(m->URL);
}

// ---------------------------------------------------------------------------
// PartFile

PartFile::PartFile(std::string dest, core::UniqueFd fd)
    : dest_(std::move(dest)), part_(PartPath(dest_)), meta_(MetaPath(dest_)), fd_(std::move(fd)) {}

core::Result<std::unique_ptr<PartFile>> PartFile::Open(const core::ContextPtr& ctx,
                                                       const std::shared_ptr<core::Clock>& clock,
                                                       const std::string& dest, core::Duration wait) {
  const std::string part = PartPath(dest);
  for (;;) {
    auto fd = openRegular(part, O_RDWR | O_CREAT);
    if (!fd) {
      return core::Fail(fd.error());
    }
    if (core::Error err = lockWaiting(ctx, clock, fd->Get(), part, wait)) {
      return core::Fail(err);
    }
    // The holder may have renamed or deleted the file while we waited: then
    // the lock guards a file no longer called D.part, and we start over.
    if (pathIsFd(part, fd->Get())) {
      return std::unique_ptr<PartFile>(new PartFile(dest, std::move(*fd)));
    }
  }
}

bool PartFile::StillOurs() const { return pathIsFd(part_, fd_.Get()); }

core::Result<int64_t> PartFile::Size() const {
  struct stat st {};
  if (::fstat(fd_.Get(), &st) != 0) {
    return core::Fail(core::SysError("stat", part_, errno));
  }
  return static_cast<int64_t>(st.st_size);
}

core::Error PartFile::SeekEnd() {
  if (::lseek(fd_.Get(), 0, SEEK_END) < 0) {
    return core::SysError("seek", part_, errno);
  }
  return {};
}

core::Error PartFile::Reset() {
  if (::ftruncate(fd_.Get(), 0) != 0) {
    return core::SysError("truncate", part_, errno);
  }
  if (::lseek(fd_.Get(), 0, SEEK_SET) < 0) {
    return core::SysError("seek", part_, errno);
  }
  ::unlink(meta_.c_str());
  return {};
}

core::Error PartFile::Write(std::span<const char> data) {
  return core::WriteAll(fd_.Get(), std::string_view(data.data(), data.size()), part_);
}

core::Error PartFile::WriteAt(int64_t offset, std::span<const char> data) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd_.Get(), data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return core::SysError("write", part_, errno);
    }
    data = data.subspan(static_cast<size_t>(n));
    offset += n;
  }
  return {};
}

core::Result<size_t> PartFile::ReadAt(int64_t offset, std::span<char> buf) const {
  for (;;) {
    ssize_t n = ::pread(fd_.Get(), buf.data(), buf.size(), offset);
    if (n >= 0) {
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) {
      return core::Fail(core::SysError("read", part_, errno));
    }
  }
}

core::Error PartFile::Allocate(int64_t size) {
  int err = ::posix_fallocate(fd_.Get(), 0, size);
  if (err == EOPNOTSUPP || err == EINVAL) {
    // No reservation on this file system: a sparse file of that size will do.
    err = ::ftruncate(fd_.Get(), size) == 0 ? 0 : errno;
  }
  if (err != 0) {
    return core::SysError("allocate", part_, err);
  }
  return {};
}

void PartFile::StartWriteback(int64_t offset, int64_t length) {
#ifdef __linux__
  ::sync_file_range(fd_.Get(), offset, length, SYNC_FILE_RANGE_WRITE);
#else
  (void)offset;
  (void)length;
#endif
}

core::Error PartFile::SyncData() {
  if (::fdatasync(fd_.Get()) != 0) {
    return core::SysError("fsync", part_, errno);
  }
  return {};
}

core::Error PartFile::WriteMeta(std::string_view json) {
  return core::WriteFileAtomic(meta_, json, 0644, kMetaDurability);
}

core::Error PartFile::Commit() {
  if (::fsync(fd_.Get()) != 0) {
    return core::SysError("fsync", part_, errno);
  }
  if (!StillOurs()) {
    return core::NewError(fmt::format("rename {}: the partial file was replaced or deleted", part_));
  }
  if (IsFinishedDownload(dest_)) {
    core::Logf("not replacing {}: it appeared while the download ran", dest_);
    return ErrDestinationExists;
  }
  // The sidecar goes before the rename, so that no directory sync (this one
  // or another transfer's) makes D durable beside a sidecar whose name is
  // durable but whose unsynced content is not: an empty file the start-up
  // clean-up cannot tell as ours. A cut between the two leaves D.part
  // without its sidecar, which the next attempt fetches again.
  ::unlink(meta_.c_str());
  if (core::Error err = renameNoReplace(part_, dest_)) {
    return err;
  }
  core::SyncDir(core::path::Dir(dest_));
  return {};
}

void PartFile::DropIfEmpty() {
  auto size = Size();
  if (size && *size == 0 && StillOurs()) {
    ::unlink(part_.c_str());
  }
}

void RemovePartial(const core::ContextPtr& ctx, const std::shared_ptr<core::Clock>& clock, const std::string& dest) {
  const std::string part = PartPath(dest);
  auto fd = openRegular(part, O_RDONLY);
  if (fd) {
    // Whatever the wait ends with, the files go: a late writer notices at
    // its commit that D.part is no longer its file.
    (void)lockWaiting(ctx, clock, fd->Get(), part, kPartLockWait);
    if (pathIsFd(part, fd->Get())) {
      ::unlink(part.c_str());
    }
  }
  ::unlink(MetaPath(dest).c_str());
}

std::optional<core::UniqueFd> LockIdlePart(const std::string& part_path) {
  auto fd = openRegular(part_path, O_RDONLY);
  if (!fd || tryLock(fd->Get()) != 0 || !pathIsFd(part_path, fd->Get())) {
    return std::nullopt;
  }
  return std::move(*fd);
}

}  // namespace loomcrest::download
