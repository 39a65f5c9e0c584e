#include "internal/worker/cleanup.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/core/file.h"
#include "internal/core/format.h"
#include "internal/core/log.h"
#include "internal/core/path.h"
#include "internal/download/partfile.h"

namespace loomcrest::worker {
namespace {

core::TimePoint modTime(const struct stat& st) {
  return core::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// The destination whose sidecar a temporary file was written for:
// core::WriteFileAtomic writes D.part.meta.json through
// ".<name of D>.part.meta.json.tmp-XXXXXX" beside it, left behind only when
// the process died mid-write. Empty for any other name.
std::string tempSidecarDest(const std::string& path, std::string_view name) {
  constexpr std::string_view kTmp = ".tmp-";
  constexpr size_t kRandom = 6;  // the XXXXXX of mkstemp, letters and digits
  if (name.size() <= 1 + download::kMetaSuffix.size() + kTmp.size() + kRandom || name[0] != '.') {
    return {};
  }
  const std::string_view random = name.substr(name.size() - kRandom);
  if (!std::all_of(random.begin(), random.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })) {
    return {};
  }
  std::string_view stem = name.substr(1, name.size() - 1 - kRandom);
  if (!stem.ends_with(kTmp)) {
    return {};
  }
  stem.remove_suffix(kTmp.size());
  if (!stem.ends_with(download::kMetaSuffix)) {
    return {};
  }
  stem.remove_suffix(download::kMetaSuffix.size());
  return core::path::Join({core::path::Dir(path), std::string(stem)});
}

struct sweep {
  core::TimePoint now;
  core::Duration ttl;
  int parts = 0;
  int metas = 0;
  int orphans = 0;
  int temps = 0;

  void entry(const std::string& path, const std::string& name, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) {
      return;
    }
    if (const std::string dest = tempSidecarDest(path, name); !dest.empty()) {
      tempSidecar(path, dest);
      return;
    }
    if (name.ends_with(download::kMetaSuffix)) {
      std::string part = download::PartPath(path.substr(0, path.size() - download::kMetaSuffix.size()));
      struct stat pst {};
      if (::lstat(part.c_str(), &pst) != 0 && errno == ENOENT && download::SidecarUsable(path) &&
          ::unlink(path.c_str()) == 0) {
        ++orphans;
      }
      return;
    }
    if (!name.ends_with(download::kPartSuffix)) {
      return;
    }
    std::string meta = download::MetaPath(path.substr(0, path.size() - download::kPartSuffix.size()));
    if (now - modTime(st) <= ttl || !download::SidecarUsable(meta)) {
      return;
    }
    // Held while deleting, so a transfer that starts meanwhile waits for it.
    auto locked = download::LockIdlePart(path);
    if (!locked) {
      return;
    }
    ::unlink(path.c_str());
    ++parts;
    if (::unlink(meta.c_str()) == 0) {
      ++metas;
    }
  }

  // A sidecar write that never finished, whatever its age. A transfer writes
  // its sidecar while it holds D.part's lock, so one that holds it may be
  // writing this file now; without D.part nobody can.
  void tempSidecar(const std::string& path, const std::string& dest) {
    const std::string part = download::PartPath(dest);
    struct stat pst {};
    std::optional<core::UniqueFd> locked;
    if (::lstat(part.c_str(), &pst) == 0) {
      locked = download::LockIdlePart(part);
      if (!locked) {
        return;
      }
    } else if (errno != ENOENT) {
      return;
    }
    if (::unlink(path.c_str()) == 0) {
      ++temps;
    }
  }

  // Entries in lexical order, depth first, symbolic links not followed.
  void walk(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      core::Logf("cleanup: skip {}: {}", core::Quote(dir), core::SysError("open", dir, errno));
      return;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") {
        names.emplace_back(n);
      }
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::string path = core::path::Join({dir, name});
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
          continue;  // deleted along with its partial file
        }
        core::Logf("cleanup: info fail {}: {}", core::Quote(path), core::SysError("lstat", path, errno));
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        walk(path);
      } else {
        entry(path, name, st);
      }
    }
  }
};

}  // namespace

core::Error CleanupPartialsTTL(std::string_view root_in, core::Duration ttl,
                               const std::shared_ptr<core::Clock>& clock) {
  std::string root = core::TrimSpace(root_in);
  if (root.empty()) {
    return {};
  }
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return {};
    }
    return core::SysError("stat", root, errno);
  }
  sweep s{clock->Now(), ttl > core::Duration::zero() ? ttl : kPartialTTL};
  if (S_ISDIR(st.st_mode)) {
    s.walk(root);
  } else if (::lstat(root.c_str(), &st) == 0) {
    s.entry(root, core::path::Base(root), st);
  }
  if (s.parts > 0 || s.metas > 0 || s.orphans > 0) {
    core::Logf("cleanup: removed part={} meta={} orphan_meta={} under {}", s.parts, s.metas, s.orphans,
               core::Quote(root));
  }
  if (s.temps > 0) {
    core::Logf("cleanup: removed {} unfinished sidecar writes under {}", s.temps, core::Quote(root));
  }
  return {};
}

}  // namespace loomcrest::worker
