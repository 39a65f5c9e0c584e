/*
 * Settles the IRC nickname in three steps: the JSON file, then the environment over it, then one
 * check on whichever value won.
 */
#include "internal/config/clients.h"

#include <fstream>
#include <sstream>

#include "internal/config/config.h"
#include "internal/config/env.h"
#include "internal/core/format.h"
#include "internal/core/json.h"
#include "internal/core/log.h"

namespace loomcrest::config {

using namespace std::string_view_literals;

ClientsConfig LoadClientsConfig() {
  ClientsConfig cc;
  std::ifstream in(DefaultClientsConfigPath(), std::ios::binary);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    if (auto doc = core::json::Decode(ss.str())) {
      // Decoded into a copy and adopted only when the reader reports no error, so a bad entry
      // leaves the field as it was.
      std::string nick = cc.IRCNick;
      core::json::ObjectReader r(*doc);
      r.Str("irc_nick", nick);
      if (r.Err().IsNil()) {
        cc.IRCNick = nick;
      }
    }
  }
  // Applied before the check below, so a nickname from the environment is checked too.
  cc.IRCNick = GetEnv("IRC_NICK", cc.IRCNick);
  // The nick goes into IRC lines: a line break or NUL would end them early.
  if (cc.IRCNick.find_first_of("\r\n\0"sv) != std::string::npos) {
    core::Logf("ignoring irc_nick {}: it holds a line break or NUL", core::Quote(cc.IRCNick));
    cc.IRCNick.clear();
  }
  return cc;
}

}  // namespace loomcrest::config
