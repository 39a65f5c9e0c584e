// powercut_fs mounted for a test: started by pid on a folder of the test's
// own, unmounted and stopped by the destructor, never left behind.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tests/e2e/process.h"

namespace loomcrest::powercut {

// Why these tests cannot run here (no /dev/fuse, no fusermount3), or nullopt.
std::optional<std::string> MissingFuse();

class Mount {
 public:
  // Mounts STATE at dir/mnt; what dir/state/live holds already is durable.
  explicit Mount(const std::filesystem::path& dir);
  ~Mount();
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  [[nodiscard]] bool Mounted() const { return mounted_; }
  [[nodiscard]] const std::filesystem::path& Root() const { return root_; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& rel) const { return root_ / rel; }
  // Sends a control command ("cut", "cut prefix 7"); false when it failed.
  bool Command(const std::string& command);
  // The control file's text ("pending N", "kept K of N").
  [[nodiscard]] std::string Status() const;
  [[nodiscard]] std::string Log() const { return process_ ? process_->Log() : std::string(); }

 private:
  std::filesystem::path root_;
  std::unique_ptr<e2e::Process> process_;
  bool mounted_ = false;
};

}  // namespace loomcrest::powercut
