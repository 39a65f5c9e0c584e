/*
 * Turns the head of an HTTP answer into one decision: copy the body, start over, stop as complete,
 * or fail. decideHead parses the Content-Range first, lets judgeResume settle requests that
 * continue a partial file, and only then weighs the plain status and length. The validators tie
 * one run to the next: takeValidators stores them in the metadata, ifRangeFor picks the one to
 * send back, and otherVersion compares them with a new answer.
 */
#include "internal/download/http/http_range.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

#include "internal/core/format.h"

namespace loomcrest::download {

namespace {

bool parseCount(std::string_view s, int64_t& out) {
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // from_chars stops at the first character that is no digit, so ptr must reach the end: 12x
  // fails. It also accepts a minus sign, hence the check of out.
  return !s.empty() && ec == std::errc{} && ptr == s.data() + s.size() && out >= 0;
}

bool headerSafe(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Called for from >= 1 only. Here append means no objection: decideHead goes on with its own
// checks, so a 500 leaves as append and becomes badStatus there.
headVerdict judgeResume(int64_t from, int status, const contentRange& cr, int64_t expected) {
  if (status == 200) {
    return headVerdict::restart;
  }
  if (status == 206) {
    if (!cr.ok || cr.first != from) {
      return headVerdict::restart;
    }
    bool total_differs = cr.total >= 0 && expected > 0 && cr.total != expected;
    return total_differs ? headVerdict::restart : headVerdict::append;
  }
  if (status == 416) {
    return cr.ok && cr.first < 0 && cr.total == from ? headVerdict::complete : headVerdict::restart;
  }
  return headVerdict::append;
}

}  // namespace

contentRange parseContentRange(std::string_view value) {
  std::string v = core::ToLowerASCII(core::TrimSpace(value));
  contentRange cr;
  if (!v.starts_with("bytes ")) {
    return cr;
  }
  std::string_view rest = std::string_view(v).substr(6);
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    return cr;
  }
  std::string_view span = rest.substr(0, slash);
  std::string_view total = rest.substr(slash + 1);
  if (total != "*" && !parseCount(total, cr.total)) {
    return cr;
  }
  if (span == "*") {
    cr.ok = cr.total >= 0;
    return cr;
  }
  size_t dash = span.find('-');
  if (dash == std::string_view::npos || !parseCount(span.substr(0, dash), cr.first) ||
      !parseCount(span.substr(dash + 1), cr.last)) {
    // A fresh value, so that a first already parsed does not leak out of a malformed header.
    return contentRange{};
  }
  // The end must leave room for the size last + 1.
  cr.ok = cr.last >= cr.first && cr.last < std::numeric_limits<int64_t>::max() && (cr.total < 0 || cr.last < cr.total);
  return cr;
}

contentRange rangeOf(const responseHead& head) {
  return head.has_content_range ? parseContentRange(head.content_range) : contentRange{};
}

headDecision decideHead(int64_t from, int status, const responseHead& head, int64_t content_length, int64_t expected) {
  if (status == 404) {
    return {headVerdict::notFound};
  }
  const contentRange cr = rangeOf(head);
  if (from >= 1) {
    if (headVerdict v = judgeResume(from, status, cr, expected); v != headVerdict::append) {
      return {v};
    }
  }
  if (status < 200 || status > 299) {
    return {headVerdict::badStatus};
  }
  if (status == 206 && cr.ok) {
    if (from == 0 && cr.first != 0) {
      return {headVerdict::badRange};  // a part of the file, but not its start
    }
    return {headVerdict::append, cr.total >= 0 ? cr.total : cr.last + 1};
  }
  if (status == 206 && from == 0) {
    return {headVerdict::badRange};
  }
  if (content_length < 0) {
    return {headVerdict::append, -1};
  }
  // Compared by subtraction because from + content_length could overflow.
  if (content_length > std::numeric_limits<int64_t>::max() - from) {
    return {headVerdict::badRange};
  }
  return {headVerdict::append, from + content_length};
}

bool otherVersion(const responseHead& head, std::string_view etag, std::string_view last_modified) {
  auto differs = [](std::string_view got, std::string_view recorded) {
    return !got.empty() && !recorded.empty() && got != recorded;
  };
  return differs(head.etag, etag) || differs(head.last_modified, last_modified);
}

void takeValidators(const responseHead& head, partMeta& meta) {
  if (!head.etag.empty() && meta.ETag.empty() && headerSafe(head.etag)) {
    meta.ETag = head.etag;
  }
  if (!head.last_modified.empty() && meta.LastModified.empty() && headerSafe(head.last_modified)) {
    meta.LastModified = head.last_modified;
  }
}

std::string ifRangeFor(const partMeta& meta, int64_t from) {
  if (from < 1) {
    return {};
  }
  // If-Range needs a strong tag, so one with W/ is passed over for the date. A strong tag unfit
  // for a header gives an empty string, not the date.
  const std::string& v = !meta.ETag.empty() && !meta.ETag.starts_with("W/") ? meta.ETag : meta.LastModified;
  return headerSafe(v) ? v : std::string();
}

}  // namespace loomcrest::download
