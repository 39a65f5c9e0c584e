// The HTTP engine's decisions on a response's head, against the partial
// file's size and its sidecar.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "internal/download/http/http_range.h"

namespace loomcrest::download {
namespace {

// Checks, table by table, what the engine concludes from a response head without any network
// traffic. The first test passes an offset, status, head, body length and expected size to
// decideHead and compares the verdict. The second sends validators through takeValidators into a
// partMeta, then reads back through ifRangeFor what a later request would carry.
responseHead WithRange(std::string value) {
  responseHead h;
  h.content_range = std::move(value);
  h.has_content_range = true;
  return h;
}

TEST(HTTPHeadTest, ResumeRestartCompleteOrRefuse) {
  // The last row starts at offset 5, so adding a body of this length would not fit in int64_t; the
  // row wants badRange, not a wrapped sum.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* what;
    int64_t from;
    int status;
    responseHead head;
    // -1 when the response gives no length.
    int64_t length;
    int64_t expected;
    headVerdict verdict;
    // Size of the whole file, not of this body: resuming at 400 with 600 bytes to come declares
    // 1000. Compared for append only, so -1 in the other rows is filler.
    int64_t declared;
  };
  // A 416 naming the expected size is complete only if the offset has reached it: 1000 of 1000
  // completes, 900 of 1000 restarts.
  const std::vector<Case> cases = {
      {"whole file", 0, 200, {}, 1000, 0, headVerdict::append, 1000},
      {"whole file, no length", 0, 200, {}, -1, 0, headVerdict::append, -1},
      {"range from zero", 0, 206, WithRange("bytes 0-99/*"), 100, 0, headVerdict::append, 100},
      {"range not from zero", 0, 206, WithRange("bytes 100-199/1000"), 100, 0, headVerdict::badRange, -1},
      {"206 without a range", 0, 206, {}, 100, 0, headVerdict::badRange, -1},
      {"resume", 400, 206, WithRange("bytes 400-999/1000"), 600, 1000, headVerdict::append, 1000},
      {"resume at another offset", 400, 206, WithRange("bytes 0-999/1000"), 1000, 1000, headVerdict::restart, -1},
      {"resume of another size", 400, 206, WithRange("bytes 400-1999/2000"), 1600, 1000, headVerdict::restart, -1},
      {"resume answered whole", 400, 200, {}, 1000, 1000, headVerdict::restart, -1},
      {"already complete", 1000, 416, WithRange("bytes */1000"), 0, 1000, headVerdict::complete, -1},
      {"416 of another size", 900, 416, WithRange("bytes */1000"), 0, 1000, headVerdict::restart, -1},
      {"not found", 400, 404, {}, 10, 1000, headVerdict::notFound, -1},
      {"server error", 400, 503, {}, 10, 1000, headVerdict::badStatus, -1},
      {"range end without room for a size", 0, 206, WithRange("bytes 0-9223372036854775807/*"), -1, 0,
       headVerdict::badRange, -1},
      {"length beyond any size", 5, 204, {}, kMax, 0, headVerdict::badRange, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    headDecision d = decideHead(c.from, c.status, c.head, c.length, c.expected);
    EXPECT_EQ(d.verdict, c.verdict);
    if (c.verdict == headVerdict::append) {
      EXPECT_EQ(d.declared, c.declared);
    }
  }
}

// Validators go back to the server in If-Range, so one that cannot be sent
// in a header is not kept.
TEST(HTTPHeadTest, ValidatorsKeptAndSentBack) {
  struct Case {
    const char* what;
    std::string etag;
    std::string last_modified;
    std::string if_range;
  };
  // If-Range needs a strong validator, so a weak tag gives way to the date.
  const std::vector<Case> cases = {
      {"strong tag", "\"abc\"", "Mon, 01 Jan 2024 00:00:00 GMT", "\"abc\""},
      {"weak tag: the date", "W/\"abc\"", "Mon, 01 Jan 2024 00:00:00 GMT", "Mon, 01 Jan 2024 00:00:00 GMT"},
      {"tag with a carriage return", "\"a\rb\"", "", ""},
      {"date with a line feed", "", "Mon\nX-Evil: 1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    responseHead head;
    head.etag = c.etag;
    head.last_modified = c.last_modified;
    partMeta meta;
    takeValidators(head, meta);
    EXPECT_EQ(ifRangeFor(meta, 10), c.if_range);
    // At offset zero there is nothing to resume, so even a usable validator is not sent.
    EXPECT_EQ(ifRangeFor(meta, 0), "");
  }
  // Overwriting a stored tag would let If-Range match the newer file and join its tail to old
  // bytes.
  partMeta kept;
  kept.ETag = "\"old\"";
  responseHead newer;
  newer.etag = "\"new\"";
  takeValidators(newer, kept);
  EXPECT_EQ(kept.ETag, "\"old\"");  // the sidecar's tag names the bytes already on disk
}

}  // namespace
}  // namespace loomcrest::download
