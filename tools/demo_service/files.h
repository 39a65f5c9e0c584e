// Files the demo service serves itself under /files/<name>: generated
// deterministic content (or a file read at start), optionally throttled, with
// single byte ranges.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/core/error.h"

namespace loomcrest::demo {

struct DemoFile {
  std::string name;
  std::shared_ptr<const std::string> content;
  std::string sha256;
  // Bytes per second sent at most; 0 means unthrottled. Changeable at run time.
  std::atomic<int64_t> rate_bytes_per_sec{0};
};

// The generated content of a file: the same name and size always give the same bytes.
std::string GenerateContent(std::string_view name, size_t size);

class DemoFiles {
 public:
  // "path" entries are read only from inside root (relative to it); with an
  // empty root they are refused.
  explicit DemoFiles(std::string root = "") : root_(std::move(root)) {}

  // {"name": "...", "size": N | "path": "...", "rate_kib_per_sec": R}
  core::Error Add(const nlohmann::json& spec);
  std::shared_ptr<DemoFile> Find(std::string_view name);
  core::Error SetRate(std::string_view name, int64_t kib_per_sec);
  // name → {size, sha256, rate_kib_per_sec}
  nlohmann::ordered_json List();

 private:
  // The content of a file named relative to root_, refused outside it.
  core::Result<std::string> ReadInRoot(const std::string& rel) const;

  const std::string root_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<DemoFile>, std::less<>> files_;
};

// A satisfiable single range [first, last] of a resource of size `size`.
struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;
};

enum class RangeKind { kNone, kRange, kUnsatisfiable };

// Parses a Range header value for a resource of the given size. Anything but
// one well-formed "bytes=" range is ignored (kNone), as servers may.
RangeKind ParseRange(std::string_view header, uint64_t size, ByteRange* out);

}  // namespace loomcrest::demo
