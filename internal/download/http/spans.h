// Sets of byte spans of a file (package-internal).
#pragma once

#include <cstdint>
#include <vector>

#include "internal/download/partfile.h"

namespace loomcrest::download {

// Sorted, merged union of spans; empty spans are dropped.
std::vector<byteSpan> mergeSpans(std::vector<byteSpan> spans);
// The parts of [0, total) that spans do not cover.
std::vector<byteSpan> gapsIn(const std::vector<byteSpan>& spans, int64_t total);

}  // namespace loomcrest::download
