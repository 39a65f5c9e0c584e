#include "internal/config/clients.h"

namespace loomcrest::config {
ClientsConfig LoadClientsConfig() { return {}; }
}  // namespace loomcrest::config
