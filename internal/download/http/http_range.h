// What the HTTP engine makes of a response's head (package-internal): its
// Content-Range, the resume decision against the partial file's sidecar, and
// the validators kept for the next resume.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/download/partfile.h"

namespace loomcrest::download {

// The final response's validators and range, first value of each header.
struct responseHead {
  std::string etag;
  std::string last_modified;
  std::string content_range;
  bool has_content_range = false;
};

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

enum class headVerdict {
  append,     // copy the body to D.part at `from`
  restart,    // drop D.part and ask again from zero
  complete,   // D.part already holds the whole file
  notFound,   // 404
  badStatus,  // any other status outside 2xx
  badRange,   // a range that is not the one asked for, or a size beyond any file
};

struct headDecision {
  headVerdict verdict = headVerdict::badStatus;
  // With append: the size the file must reach, or -1 when the head does not say.
  int64_t declared = -1;
};

// from: bytes already in D.part (0 for a request of the whole file);
// content_length: -1 when the head gave none; expected: the sidecar's size, 0
// when unknown. Appends only to a 206 that starts at `from` and whose total
// agrees with the sidecar; calls the file complete only on a 416 that names
// `from` as the total.
headDecision decideHead(int64_t from, int status, const responseHead& head, int64_t content_length, int64_t expected);

// Whether the head names another version than the recorded validators: an
// ETag or Last-Modified that differs from a recorded one. A value the head
// leaves out, or one not recorded, tells nothing.
bool otherVersion(const responseHead& head, std::string_view etag, std::string_view last_modified);

// Keeps the head's validators where meta has none yet; a value with control
// characters is not kept, as it could not be sent back in a header.
void takeValidators(const responseHead& head, partMeta& meta);

// The If-Range value for a request from `from`: a strong entity tag, else the
// stored date; empty for a request from zero or a value unfit for a header.
std::string ifRangeFor(const partMeta& meta, int64_t from);

}  // namespace loomcrest::download
