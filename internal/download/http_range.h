// Content-Range values as the HTTP engine checks them (package-internal).
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/download/http_transfer.h"

namespace loomcrest::download {

// A Content-Range value: "bytes first-last/total" or "bytes */total", where
// total may be "*" (-1). first and last are -1 in the "*/total" form; ok is
// false for a missing or malformed value.
struct contentRange {
  bool ok = false;
  int64_t first = -1;
  int64_t last = -1;
  int64_t total = -1;
};

contentRange parseContentRange(std::string_view value);

// The response's Content-Range; not ok when it has none.
contentRange rangeOf(const responseHead& head);

}  // namespace loomcrest::download
