#include "internal/config/config.h"

namespace loomcrest::config {
core::Result<std::string> UserConfigDir() { return core::Fail("not implemented"); }
}  // namespace loomcrest::config
