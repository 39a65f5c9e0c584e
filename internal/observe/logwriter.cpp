#include "internal/observe/logwriter.h"

namespace loomcrest::observe {
size_t LogWriter::WriteBytes(std::string_view bytes) { return bytes.size(); }
}  // namespace loomcrest::observe
