// What an XDCC bot tells us about a pack request before its offer: the bot
// queued it (maybe naming our place), refused it, or said something else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace loomcrest::download {

enum class botReplyKind { other, queued, refused };

struct botReply {
  botReplyKind Kind = botReplyKind::other;
  int64_t Position = 0;  // queued: our place in the bot's queue; 0 when not told
};

// Classifies the text of a notice or private message from the bot.
botReply classifyBotReply(std::string_view text);

// The text of a NOTICE or PRIVMSG line sent by `from` (nick, any letter case)
// to a nick rather than a channel; nullopt for any other line and for CTCP.
std::optional<std::string_view> privateTextFrom(std::string_view line, std::string_view from);

// The bot's text fit for an error code or a log line: IRC formatting (colour
// numbers included) and other control characters removed, trimmed, cut to at
// most 200 characters.
std::string cleanBotText(std::string_view text);

}  // namespace loomcrest::download
