/*
 * Parses Content-Range strictly on a trimmed, lower-cased copy, reporting failure through ok.
 */
#include "internal/download/http_range.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "internal/core/format.h"

namespace loomcrest::download {

namespace {

bool parseCount(std::string_view s, int64_t& out) {
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // from_chars accepts a minus sign and stops at the first non-digit, hence the checks on out and
  // ptr.
  return !s.empty() && ec == std::errc{} && ptr == s.data() + s.size() && out >= 0;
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
    // first may already be set, so a fresh value is returned.
    return contentRange{};
  }
  // last is inclusive: "0-99/100" passes, "0-100/100" does not.
  cr.ok = cr.last >= cr.first && (cr.total < 0 || cr.last < cr.total);
  return cr;
}

contentRange rangeOf(const responseHead& head) {
  return head.has_content_range ? parseContentRange(head.content_range) : contentRange{};
}

}  // namespace loomcrest::download
