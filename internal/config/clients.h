// clients.json: the IRC nickname used for XDCC downloads.
#pragma once

#include <string>

namespace loomcrest::config {

struct ClientsConfig {
  std::string IRCNick;
};

// Reads <user config dir>/loomcrest/clients.json (errors ignored), then lets
// a non-empty IRC_NICK replace the nickname. A nickname holding CR, LF or NUL
// is refused (logged, left empty). Never fails.
ClientsConfig LoadClientsConfig();

}  // namespace loomcrest::config
