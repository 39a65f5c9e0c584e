// powercut_fs: a FUSE file system for power-cut tests (a test tool, not part
// of the programs). It passes everything through to STATE/live and keeps,
// beside it, what a power cut would leave (see cut_state.h for the model).
//
//   powercut_fs STATE MOUNTPOINT [-f] [fuse options]
//
// The control file /.powercut at the mount root (never listed, not
// removable) takes one command per write; the write returns once it is done:
//   cut               drop everything not yet durable
//   cut prefix SEED   first keep a prefix of it, of a length drawn from SEED
// Reading it gives "pending N" and, after a cut, "kept K of N". A control
// file needs no second channel and orders the cut after every operation the
// kernel handed over before it (the file system runs single-threaded).
#define FUSE_USE_VERSION 35
#include <fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/powercut/cut_state.h"

namespace {

using loomcrest::powercut::CutState;
using loomcrest::powercut::Entry;

constexpr std::string_view kControl = "/.powercut";
constexpr uint64_t kControlHandle = UINT64_MAX;

// An open file. A cut closes Fd (-1) and later calls on it fail with EIO.
struct handle {
  int Fd = -1;
  uint64_t Id = 0;
  bool Sync = false;  // opened with O_SYNC or O_DSYNC
};

std::unique_ptr<CutState> g_state;
std::map<uint64_t, handle> g_handles;
uint64_t g_next_handle = 1;
std::string g_last_cut;

bool IsControl(const char* path, const fuse_file_info* fi) {
  return (fi != nullptr && fi->fh == kControlHandle) || (path != nullptr && path == kControl);
}

// The open file behind fi; nullptr for a directory or a call by path.
handle* Find(const fuse_file_info* fi) {
  if (fi == nullptr) return nullptr;
  auto it = g_handles.find(fi->fh);
  return it == g_handles.end() ? nullptr : &it->second;
}

std::optional<Entry> EntryOf(const char* path) {
  struct stat st {};
  std::optional<uint64_t> id = path != nullptr ? g_state->IdOf(path) : std::nullopt;
  if (!id || ::lstat(g_state->Live(path).c_str(), &st) != 0) return std::nullopt;
  return Entry{*id, S_ISDIR(st.st_mode), static_cast<mode_t>(st.st_mode & 07777)};
}

// The file id for a call by handle or by path; 0 with err set when neither.
uint64_t FileId(const char* path, const fuse_file_info* fi, int& err) {
  if (handle* h = Find(fi)) {
    if (h->Fd < 0) err = -EIO;
    return h->Fd < 0 ? 0 : h->Id;
  }
  std::optional<uint64_t> id = path != nullptr ? g_state->IdOf(path) : std::nullopt;
  if (!id) err = -ENOENT;
  return id.value_or(0);
}

int AddHandle(fuse_file_info* fi, int fd, uint64_t id) {
  bool sync = (fi->flags & (O_SYNC | O_DSYNC)) != 0;
  fi->fh = g_next_handle++;
  fi->direct_io = 1;  // every read and write reaches us; nothing waits in the page cache
  g_handles[fi->fh] = handle{fd, id, sync};
  return 0;
}

std::string ControlText() { return "pending " + std::to_string(g_state->Pending()) + "\n" + g_last_cut; }

int Control(std::string_view command) {
  while (!command.empty() && std::isspace(static_cast<unsigned char>(command.back())) != 0) command.remove_suffix(1);
  std::optional<uint64_t> seed;
  std::istringstream in{std::string(command)};
  std::string word;
  std::string model;
  in >> word >> model;
  if (word != "cut") return -EINVAL;
  if (model == "prefix") {
    uint64_t s = 0;
    if (!(in >> s)) return -EINVAL;
    seed = s;
  } else if (!model.empty()) {
    return -EINVAL;
  }
  for (auto& [fh, h] : g_handles) {
    if (h.Fd >= 0) ::close(h.Fd);
    h.Fd = -1;
  }
  try {
    size_t pending = g_state->Pending();
    size_t kept = g_state->Cut(seed);
    g_last_cut = "kept " + std::to_string(kept) + " of " + std::to_string(pending) + "\n";
  } catch (const std::exception& e) {
    std::fprintf(stderr, "powercut_fs: cut failed: %s\n", e.what());
    return -EIO;
  }
  return 0;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (IsControl(path, fi)) {
    *st = {};
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    return 0;
  }
  if (handle* h = Find(fi)) return h->Fd < 0 ? -EIO : (::fstat(h->Fd, st) == 0 ? 0 : -errno);
  if (path == nullptr) return -EIO;
  return ::lstat(g_state->Live(path).c_str(), st) == 0 ? 0 : -errno;
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t /*offset*/, fuse_file_info* /*fi*/,
            fuse_readdir_flags /*flags*/) {
  if (path == nullptr) return -EIO;
  DIR* dir = ::opendir(g_state->Live(path).c_str());
  if (dir == nullptr) return -errno;
  while (const dirent* e = ::readdir(dir)) {
    if (fill(buf, e->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  ::closedir(dir);
  return 0;
}

// Records a file or directory just created at path.
uint64_t Link(const char* path) {
  uint64_t id = g_state->Created(path);
  g_state->Linked(path, EntryOf(path).value_or(Entry{id}));
  return id;
}

int MkDir(const char* path, mode_t mode) {
  if (IsControl(path, nullptr)) return -EEXIST;
  if (::mkdir(g_state->Live(path).c_str(), mode) != 0) return -errno;
  Link(path);
  return 0;
}

int Remove(const char* path, bool dir) {
  if (IsControl(path, nullptr)) return -EPERM;
  std::optional<Entry> e = EntryOf(path);
  if (!e) return -ENOENT;
  std::string live = g_state->Live(path).string();
  if ((dir ? ::rmdir(live.c_str()) : ::unlink(live.c_str())) != 0) return -errno;
  g_state->Unlinked(path, *e);
  return 0;
}

int Unlink(const char* path) { return Remove(path, false); }
int RmDir(const char* path) { return Remove(path, true); }

int Rename(const char* from, const char* to, unsigned int flags) {
  if (IsControl(from, nullptr) || IsControl(to, nullptr)) return -EPERM;
  if ((flags & ~RENAME_NOREPLACE) != 0) return -EINVAL;  // no RENAME_EXCHANGE or whiteouts
  std::optional<Entry> e = EntryOf(from);
  if (!e) return -ENOENT;
  if (::renameat2(AT_FDCWD, g_state->Live(from).c_str(), AT_FDCWD, g_state->Live(to).c_str(), flags) != 0) {
    return -errno;
  }
  g_state->Renamed(from, to, *e);
  return 0;
}

int ChMod(const char* path, mode_t mode, fuse_file_info* fi) {
  if (IsControl(path, fi)) return -EPERM;
  handle* h = Find(fi);
  if (h != nullptr && h->Fd < 0) return -EIO;
  std::optional<Entry> e = h != nullptr ? std::optional<Entry>(Entry{h->Id}) : EntryOf(path);
  if (!e) return -ENOENT;
  int rc = h != nullptr ? ::fchmod(h->Fd, mode) : ::chmod(g_state->Live(path).c_str(), mode);
  if (rc != 0) return -errno;
  if (!e->Dir) g_state->Chmodded(e->Id, mode & 07777);
  return 0;
}

int ChOwn(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  if (handle* h = Find(fi)) return h->Fd < 0 ? -EIO : (::fchown(h->Fd, uid, gid) == 0 ? 0 : -errno);
  if (path == nullptr) return -EIO;
  return ::lchown(g_state->Live(path).c_str(), uid, gid) == 0 ? 0 : -errno;
}

int Truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (IsControl(path, fi)) return 0;
  int err = 0;
  uint64_t id = FileId(path, fi, err);
  if (err != 0) return err;
  handle* h = Find(fi);
  int rc = h != nullptr ? ::ftruncate(h->Fd, size) : ::truncate(g_state->Live(path).c_str(), size);
  if (rc != 0) return -errno;
  g_state->Truncated(id, size);
  return 0;
}

int Open(const char* path, fuse_file_info* fi) {
  if (IsControl(path, nullptr)) {
    fi->fh = kControlHandle;
    fi->direct_io = 1;
    return 0;
  }
  // Offsets come from the kernel, so the log records where bytes really went.
  int flags = fi->flags & ~(O_APPEND | O_TRUNC | O_CREAT | O_EXCL);
  int fd = ::open(g_state->Live(path).c_str(), flags | O_CLOEXEC);
  if (fd < 0) return -errno;
  std::optional<uint64_t> id = g_state->IdOf(path);
  if (!id) {
    ::close(fd);
    return -EIO;
  }
  struct stat st {};
  if ((fi->flags & O_TRUNC) != 0 && ::fstat(fd, &st) == 0 && st.st_size != 0) {
    if (::ftruncate(fd, 0) != 0) {
      int err = errno;
      ::close(fd);
      return -err;
    }
    g_state->Truncated(*id, 0);
  }
  return AddHandle(fi, fd, *id);
}

int Create(const char* path, mode_t mode, fuse_file_info* fi) {
  if (IsControl(path, nullptr)) return Open(path, fi);
  int flags = (fi->flags & ~(O_APPEND | O_TRUNC)) | O_CREAT | O_EXCL | O_CLOEXEC;
  int fd = ::open(g_state->Live(path).c_str(), flags, mode);
  if (fd < 0 && errno == EEXIST && (fi->flags & O_EXCL) == 0) return Open(path, fi);
  if (fd < 0) return -errno;
  return AddHandle(fi, fd, Link(path));
}

int Read(const char* /*path*/, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  if (fi->fh == kControlHandle) {
    std::string text = ControlText();
    if (static_cast<size_t>(offset) >= text.size()) return 0;
    return static_cast<int>(text.copy(buf, size, offset));
  }
  handle* h = Find(fi);
  if (h == nullptr || h->Fd < 0) return -EIO;
  ssize_t n = ::pread(h->Fd, buf, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int Write(const char* /*path*/, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  if (fi->fh == kControlHandle) {
    int rc = Control(std::string_view(buf, size));
    return rc != 0 ? rc : static_cast<int>(size);
  }
  handle* h = Find(fi);
  if (h == nullptr || h->Fd < 0) return -EIO;
  ssize_t n = ::pwrite(h->Fd, buf, size, offset);
  if (n < 0) return -errno;
  if (!g_state->Wrote(h->Id, offset, buf, n)) return -EIO;
  if (h->Sync) g_state->SyncFile(h->Id);
  return static_cast<int>(n);
}

int StatFs(const char* /*path*/, struct statvfs* st) {
  return ::statvfs(g_state->Live("/").c_str(), st) == 0 ? 0 : -errno;
}

int Release(const char* /*path*/, fuse_file_info* fi) {
  if (handle* h = Find(fi)) {
    if (h->Fd >= 0) ::close(h->Fd);
    g_handles.erase(fi->fh);
  }
  return 0;
}

int FSync(const char* /*path*/, int /*datasync*/, fuse_file_info* fi) {
  if (fi->fh == kControlHandle) return 0;
  handle* h = Find(fi);
  if (h == nullptr || h->Fd < 0) return -EIO;
  g_state->SyncFile(h->Id);
  return 0;
}

int FSyncDir(const char* path, int /*datasync*/, fuse_file_info* /*fi*/) {
  std::optional<uint64_t> id = path != nullptr ? g_state->IdOf(path) : std::nullopt;
  if (!id) return -EIO;
  g_state->SyncDir(*id);
  return 0;
}

// Only plain allocation; it may grow the file, which counts as a truncate.
int FAllocate(const char* /*path*/, int mode, off_t offset, off_t length, fuse_file_info* fi) {
  handle* h = Find(fi);
  if (mode != 0) return -EOPNOTSUPP;
  if (h == nullptr || h->Fd < 0) return -EIO;
  struct stat before {};
  struct stat after {};
  if (::fstat(h->Fd, &before) != 0) return -errno;
  if (int err = ::posix_fallocate(h->Fd, offset, length); err != 0) return -err;
  if (::fstat(h->Fd, &after) != 0) return -errno;
  if (after.st_size > before.st_size) g_state->Truncated(h->Id, after.st_size);
  return 0;
}

int UTimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
  if (IsControl(path, fi)) return 0;
  if (handle* h = Find(fi)) return h->Fd < 0 ? -EIO : (::futimens(h->Fd, tv) == 0 ? 0 : -errno);
  if (path == nullptr) return -EIO;
  return ::utimensat(AT_FDCWD, g_state->Live(path).c_str(), tv, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

void* Init(fuse_conn_info* /*conn*/, fuse_config* cfg) {
  // Nothing cached in the kernel: after a cut every name and size is asked again.
  cfg->entry_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->kernel_cache = 0;
  cfg->direct_io = 1;
  // An unlinked open file is gone at once, not renamed to .fuse_hidden*,
  // which would be a name change of its own; calls on it get no path.
  cfg->hard_remove = 1;
  cfg->use_ino = 1;
  return nullptr;
}

// Errors in the model (a full disk under the state folder) fail the one call.
template <auto Op, class... Args>
int Guard(Args... args) {
  try {
    return Op(args...);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "powercut_fs: %s\n", e.what());
    return -EIO;
  }
}

fuse_operations Operations() {
  fuse_operations ops{};
  ops.getattr = Guard<GetAttr>;
  ops.mkdir = Guard<MkDir>;
  ops.unlink = Guard<Unlink>;
  ops.rmdir = Guard<RmDir>;
  ops.rename = Guard<Rename>;
  ops.chmod = Guard<ChMod>;
  ops.chown = Guard<ChOwn>;
  ops.truncate = Guard<Truncate>;
  ops.open = Guard<Open>;
  ops.read = Guard<Read>;
  ops.write = Guard<Write>;
  ops.statfs = Guard<StatFs>;
  ops.release = Guard<Release>;
  ops.fsync = Guard<FSync>;
  ops.readdir = Guard<ReadDir>;
  ops.fsyncdir = Guard<FSyncDir>;
  ops.init = Init;
  ops.create = Guard<Create>;
  ops.utimens = Guard<UTimens>;
  ops.fallocate = Guard<FAllocate>;
  return ops;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s STATE MOUNTPOINT [-f] [fuse options]\n", argv[0]);
    return 2;
  }
  ::umask(0);  // modes arrive with the caller's umask applied already
  try {
    g_state = std::make_unique<CutState>(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "powercut_fs: %s\n", e.what());
    return 1;
  }
  // One thread: operations and cuts happen in one order.
  std::vector<char*> args{argv[0]};
  args.insert(args.end(), argv + 2, argv + argc);
  std::string single = "-s";
  args.push_back(single.data());
  fuse_operations ops = Operations();
  int rc = fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
  g_state.reset();
  return rc;
}
