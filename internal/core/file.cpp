/*
 * Wraps POSIX file calls so that descriptors close themselves and failures can come back as errors
 * holding the operation, path and errno. The two readers differ in how they open and then share
 * one read loop, while the atomic writer fills a temporary file with WriteAll and renames it into
 * place. Where clean-up follows a failure, errno is captured first, since close and unlink may
 * overwrite it.
 */
#include "internal/core/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "internal/core/path.h"

namespace loomcrest::core {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    (void)Close();
    fd_ = other.Release();
  }
  return *this;
}

int UniqueFd::Release() { return std::exchange(fd_, -1); }

int UniqueFd::Close() {
  if (fd_ < 0) {
    return 0;
  }
  // The field is cleared before close runs, so even a failed close is not repeated; by then the
  // number may belong to another file.
  return ::close(std::exchange(fd_, -1));
}

Error SysError(std::string_view op, const std::string& path, int err) {
  return MakeError<SysErrorNode>(fmt::format("{} {}: {}", op, path, std::generic_category().message(err)), err);
}

bool IsNoSpace(const Error& err) {
  // Wrapped errors count too, but only the first SysErrorNode in the chain is looked at.
  const auto* sys = As<SysErrorNode>(err);
  return sys != nullptr && (sys->Errno() == ENOSPC || sys->Errno() == EDQUOT);
}

Result<int64_t> FreeBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    return Fail(SysError("statvfs", path, errno));
  }
  // f_bavail counts in units of f_frsize: 1000 blocks of 4096 bytes give 4096000.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

namespace {

Result<std::string> readFd(const UniqueFd& fd, const std::string& path) {
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) {
      return data;
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    return Fail(SysError("open", path, errno));
  }
  return readFd(fd, path);
}

Result<std::string> ReadRegularFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO planted under this name must not block.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) {
    return Fail(SysError("open", path, errno));
  }
  // Tests the open descriptor, not the path, so the file checked is the file read even if the name
  // changes meanwhile.
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    return Fail(SysError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return Fail(NewError(fmt::format("open {}: not a regular file", path)));
  }
  return readFd(fd, path);
}

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return SysError("write", path, errno);
    }
    // A short write of 4 bytes out of 10 leaves 6 for the next round.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error MkdirAll(const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/") {
    return {};
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : NewError(fmt::format("mkdir {}: not a directory", dir));
  }
  // Parents come first: with neither present, "a/b" creates "a" in the inner call and then itself.
  if (Error err = MkdirAll(path::Dir(dir)); err) {
    return err;
  }
  // Another process may create the folder after the stat above, so EEXIST is accepted.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return SysError("mkdir", dir, errno);
  }
  return {};
}

Error WriteFileAtomic(const std::string& path, std::string_view data, std::optional<mode_t> mode,
                      Durability durability) {
  const bool synced = durability == Durability::kSynced;
  // It must share the target's folder because rename cannot cross file systems. mkostemp writes
  // the chosen name back into tmpl, which the clean-up relies on.
  std::string tmpl = path::Join({path::Dir(path), "." + path::Base(path) + ".tmp-XXXXXX"});
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));  // created with 0600
  if (!fd.Valid()) {
    return SysError("open", tmpl, errno);
  }
  auto fail = [&](std::string_view op, int err) {
    (void)fd.Close();
    ::unlink(tmpl.c_str());
    return SysError(op, path, err);
  };
  struct stat st {};
  if (mode) {
    if (::fchmod(fd.Get(), *mode) != 0) {
      return fail("chmod", errno);
    }
  } else if (::stat(path.c_str(), &st) == 0 && ::fchmod(fd.Get(), st.st_mode & 07777) != 0) {
    return fail("chmod", errno);
  }
  if (Error err = WriteAll(fd.Get(), data, path)) {
    (void)fd.Close();
    ::unlink(tmpl.c_str());
    return err;
  }
  if (synced && ::fsync(fd.Get()) != 0) {
    return fail("sync", errno);
  }
  // Some file systems report a failed write only at close, so this is checked before the old file
  // is replaced.
  if (fd.Close() != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return SysError("close", path, e);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return SysError("rename", path, e);
  }
  if (synced) {
    SyncDir(path::Dir(path));
  }
  return {};
}

void SyncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Valid()) {
    ::fsync(fd.Get());
  }
}

}  // namespace loomcrest::core
