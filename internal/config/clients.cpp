#include "internal/config/clients.h"

#include <fstream>
#include <sstream>

#include "internal/config/config.h"
#include "internal/config/env.h"
#include "internal/core/json.h"

namespace loomcrest::config {

ClientsConfig LoadClientsConfig() {
  ClientsConfig cc;
  std::ifstream in(DefaultClientsConfigPath(), std::ios::binary);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    if (auto doc = core::json::Decode(ss.str())) {
      std::string nick = cc.IRCNick;
      core::json::ObjectReader r(*doc);
      r.Str("irc_nick", nick);
      if (r.Err().IsNil()) {
        cc.IRCNick = nick;
      }
    }
  }
  cc.IRCNick = GetEnv("IRC_NICK", cc.IRCNick);
  return cc;
}

}  // namespace loomcrest::config
