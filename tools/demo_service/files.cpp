/*
 * Holds the named files in memory, each with its digest and send rate, and works out which bytes a
 * Range header asks for. Add checks a spec, reads or generates the whole content and only then
 * publishes the entry under mu_. Find hands out shared pointers, so a file that a later Add
 * replaces stays alive for those still using it. The content is constant and the rate atomic,
 * which lets SetRate change an entry outside the lock.
 */
#include "tools/demo_service/files.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/core/format.h"
#include "tools/demo_service/planner.h"

namespace loomcrest::demo {

namespace {

// Slashes are not in the allowed set and "." and ".." are refused, so a name is always a single
// path segment.
bool ValidName(std::string_view n) {
  if (n.empty() || n.size() > 200 || n == "." || n == "..") {
    return false;
  }
  for (char c : n) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) {
      return false;
    }
  }
  return true;
}

std::optional<uint64_t> ParseU64(std::string_view s) {
  if (s.empty()) {
    return std::nullopt;
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Requires the whole text to be digits: "12x" stops early, "-1" does not parse and a value
  // beyond 64 bits reports an error.
  if (ec != std::errc() || p != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

}  // namespace

std::string GenerateContent(std::string_view name, size_t size) {
  // splitmix64 seeded with an FNV-1a hash of the name.
  uint64_t state = 1469598103934665603ULL;
  for (unsigned char c : name) {
    state = (state ^ c) * 1099511628211ULL;
  }
  std::string out(size, '\0');
  // Each step yields eight bytes, lowest first, so the content does not depend on the machine's
  // byte order. A size of 10 takes two steps, the second giving two bytes. As the seed comes from
  // the name alone, a shorter file is a prefix of a longer one of the same name.
  for (size_t i = 0; i < size; i += 8) {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    for (size_t k = 0; k < 8 && i + k < size; ++k) {
      out[i + k] = static_cast<char>((z >> (8 * k)) & 0xff);
    }
  }
  return out;
}

core::Error DemoFiles::Add(const nlohmann::json& spec) {
  if (!spec.is_object() || !spec.contains("name") || !spec["name"].is_string()) {
    return core::NewError("file entry needs a \"name\" text");
  }
  auto f = std::make_shared<DemoFile>();
  f->name = spec["name"].get<std::string>();
  if (!ValidName(f->name)) {
    return core::NewError(
        fmt::format("file name {} may hold only letters, digits, '-', '_' and '.'", core::Quote(f->name)));
  }
  if (spec.contains("path")) {
    if (!spec["path"].is_string()) {
      return core::NewError("file \"path\" must be a text");
    }
    auto content = ReadInRoot(spec["path"].get<std::string>());
    if (!content) {
      return content.error();
    }
    f->content = std::make_shared<const std::string>(std::move(*content));
  } else {
    if (!spec.contains("size") || !spec["size"].is_number_integer() || spec["size"].get<int64_t>() < 0) {
      return core::NewError(fmt::format("file {} needs a \"size\" (bytes) or a \"path\"", core::Quote(f->name)));
    }
    f->content = std::make_shared<const std::string>(GenerateContent(f->name, spec["size"].get<size_t>()));
  }
  int64_t rate = 0;
  if (spec.contains("rate_kib_per_sec")) {
    if (!spec["rate_kib_per_sec"].is_number_integer()) {
      return core::NewError("\"rate_kib_per_sec\" must be an integer");
    }
    rate = spec["rate_kib_per_sec"].get<int64_t>();
  }
  // Zero and negative rates both mean unthrottled; 64 KiB per second is stored as 65536.
  f->rate_bytes_per_sec = rate > 0 ? rate * 1024 : 0;
  f->sha256 = Sha256Hex(*f->content);
  // Reading, generating and hashing are done by now, so a large file does not hold up Find. An
  // entry of the same name is replaced.
  std::lock_guard lock(mu_);
  files_[f->name] = f;
  return {};
}

core::Result<std::string> DemoFiles::ReadInRoot(const std::string& rel) const {
  namespace fs = std::filesystem;
  if (root_.empty()) {
    return core::Fail("file paths are off: start the demo service with --files-dir");
  }
  std::error_code ec;
  fs::path root = fs::canonical(root_, ec);
  fs::path full = fs::weakly_canonical(root / rel, ec);
  // Canonical paths resolve "..", and symbolic links that lead out of the folder.
  auto [r, f] = std::mismatch(root.begin(), root.end(), full.begin(), full.end());
  if (ec || fs::path(rel).is_absolute() || r != root.end() || f == full.end()) {
    return core::Fail(fmt::format("file path {} is not inside the demo folder", core::Quote(rel)));
  }
  std::ifstream in(full, std::ios::binary);
  if (!in) {
    return core::Fail(fmt::format("cannot read {}", core::Quote(rel)));
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

std::shared_ptr<DemoFile> DemoFiles::Find(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = files_.find(name);
  return it == files_.end() ? nullptr : it->second;
}

core::Error DemoFiles::SetRate(std::string_view name, int64_t kib_per_sec) {
  auto f = Find(name);
  if (!f) {
    return core::NewError("unknown file");
  }
  // Find has released the lock by now; the atomic store is seen by whoever already holds this
  // file.
  f->rate_bytes_per_sec = kib_per_sec > 0 ? kib_per_sec * 1024 : 0;
  return {};
}

nlohmann::ordered_json DemoFiles::List() {
  std::lock_guard lock(mu_);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (auto& [name, f] : files_) {
    out[name] = {
        {"size", f->content->size()}, {"sha256", f->sha256}, {"rate_kib_per_sec", f->rate_bytes_per_sec.load() / 1024}};
  }
  return out;
}

RangeKind ParseRange(std::string_view header, uint64_t size, ByteRange* out) {
  std::string h = core::TrimSpace(header);
  constexpr std::string_view kUnit = "bytes=";
  if (h.size() <= kUnit.size() || !core::EqualFold(std::string_view(h).substr(0, kUnit.size()), kUnit)) {
    return RangeKind::kNone;
  }
  // A view into h, which therefore has to stay alive until the parsing is done.
  std::string_view spec = std::string_view(h).substr(kUnit.size());
  if (spec.find(',') != std::string_view::npos) {
    return RangeKind::kNone;  // several ranges: answer with the whole file
  }
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) {
    return RangeKind::kNone;
  }
  std::string_view a = spec.substr(0, dash);
  std::string_view b = spec.substr(dash + 1);
  if (a.empty()) {  // suffix range: the last b bytes
    auto n = ParseU64(b);
    if (!n) {
      return RangeKind::kNone;
    }
    if (*n == 0 || size == 0) {
      return RangeKind::kUnsatisfiable;
    }
    // For a size of 100, "-30" gives 70 to 99, and "-500" gives the whole file, 0 to 99.
    out->first = *n >= size ? 0 : size - *n;
    out->last = size - 1;
    return RangeKind::kRange;
  }
  auto first = ParseU64(a);
  // An open end becomes the largest number and is cut to the size below: for 100 bytes, both "90-"
  // and "90-500" give 90 to 99.
  std::optional<uint64_t> last = b.empty() ? std::optional<uint64_t>(UINT64_MAX) : ParseU64(b);
  if (!first || !last || *last < *first) {
    return RangeKind::kNone;
  }
  // This also catches an empty file, so size - 1 below cannot wrap around. For 100 bytes, "100-"
  // ends here.
  if (*first >= size) {
    return RangeKind::kUnsatisfiable;
  }
  out->first = *first;
  out->last = std::min(*last, size - 1);
  return RangeKind::kRange;
}

}  // namespace loomcrest::demo
