/*
 * Merges half-open byte spans by sorting and sweeping once, and derives the gaps from the merged
 * list.
 */
#include "internal/download/http/spans.h"

#include <algorithm>

namespace loomcrest::download {

std::vector<byteSpan> mergeSpans(std::vector<byteSpan> spans) {
  std::sort(spans.begin(), spans.end(), [](const byteSpan& a, const byteSpan& b) { return a.first < b.first; });
  std::vector<byteSpan> out;
  for (const byteSpan& s : spans) {
    if (s.end <= s.first) {
      continue;
    }
    // Touching spans join as well: [0, 5) and [5, 8) give [0, 8).
    if (!out.empty() && s.first <= out.back().end) {
      out.back().end = std::max(out.back().end, s.end);
    } else {
      out.push_back(s);
    }
  }
  return out;
}

std::vector<byteSpan> gapsIn(const std::vector<byteSpan>& spans, int64_t total) {
  std::vector<byteSpan> gaps;
  int64_t at = 0;
  for (const byteSpan& s : mergeSpans(spans)) {
    if (s.first >= total) {
      break;
    }
    if (s.first > at) {
      gaps.push_back({at, s.first});
    }
    // For [2, 4) and [6, 12) with total 10, the gaps are [0, 2) and [4, 6).
    at = std::max(at, s.end);
  }
  if (at < total) {
    gaps.push_back({at, total});
  }
  return gaps;
}

}  // namespace loomcrest::download
