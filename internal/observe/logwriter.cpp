#include "internal/observe/logwriter.h"

namespace loomcrest::observe {

size_t LogWriter::WriteBytes(std::string_view bytes) {
  if (!state_) {
    return bytes.size();
  }
  // Every piece between line feeds is one line; AppendLog drops the blank ones.
  std::string_view rest = bytes;
  for (;;) {
    size_t nl = rest.find('\n');
    state_->AppendLog(rest.substr(0, nl));
    if (nl == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(nl + 1);
  }
  return bytes.size();
}

}  // namespace loomcrest::observe
