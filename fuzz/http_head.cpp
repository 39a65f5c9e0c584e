// The HTTP engine's decisions on a response's head: the status, Content-Range
// and Content-Length against the partial file's size and the size and
// validators in its sidecar. Input: a few binary fields, then the sidecar's
// text and the header values separated by line feeds.
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/download/http/http_range.h"
#include "internal/download/partfile.h"

namespace {

using namespace loomcrest;
using namespace loomcrest::download;
using fuzz::Check;

// Copies at most what is left and keeps the rest zero, so short inputs still give a value: with
// two bytes left, an int64_t gets those two and six zero bytes.
template <class T>
T Take(std::string_view& in) {
  T v{};
  std::memcpy(&v, in.data(), std::min(sizeof v, in.size()));
  in.remove_prefix(std::min(sizeof v, in.size()));
  return v;
}

std::string_view Line(std::string_view& in) {
  size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  // Without a line feed the rest is the line; nl + 1 would wrap to 0 there and remove nothing.
  in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  return line;
}

bool HeaderSafe(std::string_view v) {
  for (char c : v) {
    // The cast keeps bytes from 0x80 up out of this test where char is signed and they would be
    // negative.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return false;
    }
  }
  return true;
}

void CheckDecision(int64_t from, int status, const responseHead& head, int64_t length, int64_t expected) {
  const headDecision d = decideHead(from, status, head, length, expected);
  const contentRange cr = rangeOf(head);
  switch (d.verdict) {
    case headVerdict::append:
      Check(status >= 200 && status <= 299, "appended a body that is not 2xx");
      Check(d.declared == -1 || d.declared >= from, "declared size below the partial size");
      if (from > 0) {
        // A 200 carries the file from its first byte, so appending it would repeat the part
        // already held.
        Check(status != 200, "appended a whole file to a partial one");
        if (status == 206) {
          Check(cr.ok && cr.first == from, "appended a range that does not start at the partial size");
          Check(cr.total < 0 || expected <= 0 || cr.total == expected, "appended a range of another size");
        }
      }
      if (status == 206) {
        // The last position is inclusive: a range 0-99 needs a declared size of at least 100, and
        // an undeclared -1 fails.
        Check(cr.ok && d.declared > cr.last, "declared size does not hold the range");
      }
      break;
    case headVerdict::complete:
      // With 1000 bytes held, a 416 that gives no range but a total of 1000 means nothing is left
      // to fetch.
      Check(status == 416 && from > 0 && cr.ok && cr.first < 0 && cr.total == from, "complete without a 416 naming it");
      break;
    case headVerdict::restart:
      Check(from > 0, "restart of a request from zero");
      break;
    case headVerdict::notFound:
      Check(status == 404, "404 verdict for another status");
      break;
    case headVerdict::badStatus:
      Check(status < 200 || status > 299, "2xx refused as a status");
      break;
    case headVerdict::badRange:
      break;
  }
  if (cr.ok) {
    Check(cr.first <= cr.last && (cr.total < 0 || cr.last < cr.total), "range accepted that does not fit");
  }
}

}  // namespace

// Fields are taken in a fixed order, so changing the order or a width changes what saved inputs
// mean.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::Text(data, size);
  // Small statuses and sizes are likelier to meet the interesting cases.
  const int status = 100 + static_cast<int>(Take<uint16_t>(in) % 500);
  int64_t from = Take<int64_t>(in);
  // Negative sizes fold into 0 to 65535, so -1 becomes 65535; the others stay as they are.
  from = from < 0 ? from & 0xffff : from;
  const int64_t length = Take<int64_t>(in);
  const uint8_t flags = Take<uint8_t>(in);

  partMeta meta;
  if (auto decoded = DecodePartMeta(Line(in))) {
    meta = *decoded;
  }
  responseHead head;
  head.etag = std::string(Line(in));
  head.last_modified = std::string(Line(in));
  head.has_content_range = (flags & 1) != 0;
  head.content_range = std::string(Line(in));

  CheckDecision(from, status, head, length < 0 ? -1 : length, meta.ExpectedSize);

  takeValidators(head, meta);
  Check(HeaderSafe(ifRangeFor(meta, from)), "If-Range value unfit for a header");
  // If-Range makes a Range request conditional, so a request from zero has nothing to guard with
  // it.
  Check(from > 0 || ifRangeFor(meta, from).empty(), "If-Range on a request from zero");
  return 0;
}
