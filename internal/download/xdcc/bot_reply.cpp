#include "internal/download/xdcc/bot_reply.h"

#include <array>
#include <charconv>

#include "internal/core/format.h"
#include "internal/download/xdcc/irc_session.h"

namespace loomcrest::download {
namespace {

struct replyRule {
  std::string_view phrase;  // lower case, found anywhere in the lowered text
  botReplyKind kind;
};

// First match wins, so refusals come before the queue phrases a refusal may
// quote ("All Slots Full, Denied, You already have that item queued").
constexpr std::array kReplyRules = {
    replyRule{"denied", botReplyKind::refused},
    replyRule{"invalid pack", botReplyKind::refused},
    replyRule{"you already requested", botReplyKind::refused},
    replyRule{"is full", botReplyKind::refused},
    replyRule{"removed from queue", botReplyKind::refused},
    replyRule{"removed you from the queue", botReplyKind::refused},
    replyRule{"transfer limit", botReplyKind::refused},
    replyRule{"try again", botReplyKind::refused},
    replyRule{"added you to the", botReplyKind::queued},
    replyRule{"you have been queued", botReplyKind::queued},
    replyRule{"queue position", botReplyKind::queued},
};

constexpr size_t kMaxBotText = 200;

// The number after "position" (blanks, "#" or ":" between); 0 when none.
int64_t queuePosition(std::string_view lowered) {
  constexpr std::string_view kWord = "position";
  size_t at = lowered.find(kWord);
  if (at == std::string_view::npos) {
    return 0;
  }
  std::string_view rest = lowered.substr(at + kWord.size());
  rest.remove_prefix(std::min(rest.find_first_not_of(" #:"), rest.size()));
  int64_t n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  return ec == std::errc() && n > 0 ? n : 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Skips the colour numbers after a mIRC colour code: up to two digits, then
// optionally "," and up to two more.
size_t skipColour(std::string_view s, size_t i) {
  auto digits = [&](size_t j) {
    for (int n = 0; n < 2 && j < s.size() && isDigit(s[j]); ++n) {
      ++j;
    }
    return j;
  };
  size_t j = digits(i);
  if (j > i && j + 1 < s.size() && s[j] == ',' && isDigit(s[j + 1])) {
    j = digits(j + 1);
  }
  return j;
}

}  // namespace

botReply classifyBotReply(std::string_view text) {
  const std::string lowered = core::ToLowerASCII(cleanBotText(text));
  for (const replyRule& rule : kReplyRules) {
    if (lowered.find(rule.phrase) == std::string::npos) {
      continue;
    }
    botReply reply{.Kind = rule.kind};
    if (rule.kind == botReplyKind::queued) {
      reply.Position = queuePosition(lowered);
    }
    return reply;
  }
  return {};
}

std::optional<std::string_view> privateTextFrom(std::string_view line, std::string_view from) {
  if (!core::EqualFold(ircLineSender(line), from)) {
    return std::nullopt;
  }
  // ":prefix COMMAND target :text"
  size_t cmd = line.find(' ');
  if (cmd == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest = line.substr(cmd + 1);
  size_t target = rest.find(' ');
  if (target == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view command = rest.substr(0, target);
  if (!core::EqualFold(command, "NOTICE") && !core::EqualFold(command, "PRIVMSG")) {
    return std::nullopt;
  }
  rest = rest.substr(target + 1);
  if (rest.empty() || std::string_view("#&+!").find(rest.front()) != std::string_view::npos) {
    return std::nullopt;  // said in a channel, not to us
  }
  size_t colon = rest.find(" :");
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view text = rest.substr(colon + 2);
  if (text.find('\x01') != std::string_view::npos) {
    return std::nullopt;  // CTCP: offers and accepts are read elsewhere
  }
  return text;
}

std::string cleanBotText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    ++i;
    if (c == 0x03) {
      i = skipColour(text, i);
    } else if (c >= 0x20 && c != 0x7f) {
      out.push_back(static_cast<char>(c));
    }
  }
  out = core::TrimSpace(out);
  // Count characters, not bytes: a cut never splits a UTF-8 sequence.
  size_t chars = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if ((static_cast<unsigned char>(out[i]) & 0xC0) != 0x80 && ++chars > kMaxBotText) {
      out.resize(i);
      break;
    }
  }
  return core::TrimSpace(out);
}

}  // namespace loomcrest::download
