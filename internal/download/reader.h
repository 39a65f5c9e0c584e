// A pull-style byte source shared by the HTTP body, the DCC socket and the
// wrappers that count and pace bytes.
#pragma once

#include <cstddef>
#include <span>

#include "internal/core/error.h"

namespace loomcrest::download {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at most buf.size() bytes. Returns the count read; 0 for a non-empty
  // buffer means end of data. A failure (including a cancellation) is an error.
  virtual core::Result<size_t> Read(std::span<char> buf) = 0;
};

}  // namespace loomcrest::download
