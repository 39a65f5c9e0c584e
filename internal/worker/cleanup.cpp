#include "internal/worker/cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "internal/core/format.h"
#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/core/path.h"

namespace loomcrest::worker {
namespace {

constexpr std::string_view kMetaSuffix = ".meta.json";

core::Error errnoError(std::string_view op, const std::string& path, int err) {
  return core::NewError(fmt::format("{} {}: {}", op, path, std::generic_category().message(err)));
}

bool readAll(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char buf[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

// Readable, JSON, and a non-blank "url".
bool sidecarUsable(const std::string& meta_path) {
  std::string text;
  if (!readAll(meta_path, text)) {
    return false;
  }
  auto j = core::json::Decode(text);
  if (!j) {
    return false;
  }
  partMeta m;
  core::json::ObjectReader r(*j);
  r.Str("url", m.URL);
  return !r.Err() && !core::IsBlank(m.URL);
}

core::TimePoint modTime(const struct stat& st) {
  return core::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

struct sweep {
  core::TimePoint now;
  core::Duration ttl;
  int parts = 0;
  int metas = 0;
  int orphans = 0;

  void entry(const std::string& path, const std::string& name, const struct stat& st) {
    std::string lower = core::ToLowerASCII(name);
    if (lower.ends_with(".part.meta.json")) {
      std::string part = path.ends_with(kMetaSuffix) ? path.substr(0, path.size() - kMetaSuffix.size()) : path;
      struct stat pst {};
      if (::stat(part.c_str(), &pst) != 0 && errno == ENOENT && ::unlink(path.c_str()) == 0) {
        ++orphans;
      }
      return;
    }
    if (!lower.ends_with(".part")) {
      return;
    }
    core::Duration age = now - modTime(st);
    std::string meta = path + std::string(kMetaSuffix);
    if (age > ttl || !sidecarUsable(meta)) {
      ::unlink(path.c_str());
      ++parts;
      if (::unlink(meta.c_str()) == 0) {
        ++metas;
      }
    }
  }

  // Entries in lexical order, depth first, symbolic links not followed.
  void walk(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      core::Logf("cleanup: skip {}: {}", dir, errnoError("open", dir, errno));
      return;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {  // NOLINT(concurrency-mt-unsafe): d is this call's own stream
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
        core::Logf("cleanup: info fail {}: {}", path, errnoError("lstat", path, errno));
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
    return errnoError("stat", root, errno);
  }
  sweep s{clock->Now(), ttl > core::Duration::zero() ? ttl : kPartialTTL};
  if (S_ISDIR(st.st_mode)) {
    s.walk(root);
  } else if (::lstat(root.c_str(), &st) == 0) {
    s.entry(root, core::path::Base(root), st);
  }
  if (s.parts > 0 || s.metas > 0 || s.orphans > 0) {
    core::Logf("cleanup: removed part={} meta={} orphan_meta={} under {}", s.parts, s.metas, s.orphans, root);
  }
  return {};
}

}  // namespace loomcrest::worker
