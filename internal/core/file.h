// The small file-system layer shared by the packages that keep files of their
// own: an owned descriptor, complete writes, folder creation, atomic replace.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/core/error.h"

namespace loomcrest::core {

// Owns a file descriptor and closes it on destruction. Movable, not copyable.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { (void)Close(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  [[nodiscard]] int Get() const { return fd_; }
  [[nodiscard]] bool Valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int Release();
  // Closes now; 0 or -1 with errno set, like close(2). Closing twice is a no-op.
  int Close();

 private:
  int fd_ = -1;
};

// "<op> <path>: <reason of errno err>"; the errno stays readable through
// As<SysErrorNode>.
Error SysError(std::string_view op, const std::string& path, int err);

class SysErrorNode final : public ErrorNode {
 public:
  SysErrorNode(std::string message, int err) : message_(std::move(message)), errno_(err) {}
  [[nodiscard]] std::string Message() const override { return message_; }
  [[nodiscard]] int Errno() const { return errno_; }

 private:
  std::string message_;
  int errno_;
};

// Whether err's chain holds a SysError of a full file system or an exhausted
// disk quota (ENOSPC, EDQUOT).
bool IsNoSpace(const Error& err);

// The bytes an unprivileged user may still write on the file system of path.
Result<int64_t> FreeBytes(const std::string& path);

// The whole content of the file at path; errors read "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> ReadWholeFile(const std::string& path);
// Like ReadWholeFile, but only for a regular file that is not a symbolic link.
Result<std::string> ReadRegularFile(const std::string& path);

// Writes all of data, retrying short writes; errors read "write <path>: <reason>".
Error WriteAll(int fd, std::string_view data, const std::string& path);

// Creates dir and its missing parents with permission 0755 (before the
// umask); an existing directory is fine. Errors read "mkdir <dir>: <cause>".
Error MkdirAll(const std::string& dir);

// How far WriteFileAtomic waits for the new content to reach the disk.
enum class Durability {
  kSynced,     // fsync of the file before the rename and of the folder after it
  kCacheOnly,  // no syncs: a killed process leaves the old or the new file, a power cut may leave neither
};

// Replaces path with data: a temporary file in the same folder, rename (which
// replaces a symbolic link at path, never its target), with the syncs that
// durability asks for. mode sets the permissions; without it an existing
// file's permissions carry over and a new file gets 0600.
Error WriteFileAtomic(const std::string& path, std::string_view data, std::optional<mode_t> mode = std::nullopt,
                      Durability durability = Durability::kSynced);

// Makes a rename or unlink inside dir durable; failures are ignored.
void SyncDir(const std::string& dir);

}  // namespace loomcrest::core
