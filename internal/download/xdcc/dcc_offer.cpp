/*
 * Translates between IRC lines carrying DCC messages and plain structs. Both line parsers cut out
 * the text between the 0x01 marks, check its prefix, split the fields and read the numbers,
 * returning an error at the first step that rejects the line. A send line gives an offer,
 * dccResumeMessage turns that offer into a request to continue, and the accept parser reads the
 * answer.
 */
#include "internal/download/xdcc/dcc_offer.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "internal/core/format.h"

namespace loomcrest::download {
namespace {

bool IsSpaceASCII(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Runs of blanks give no empty fields. The results are views into s, whose text must outlive them.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpaceASCII(s[i])) {
      ++i;
    }
    size_t start = i;
    while (i < s.size() && !IsSpaceASCII(s[i])) {
      ++i;
    }
    if (i > start) {
      out.push_back(s.substr(start, i - start));
    }
  }
  return out;
}

core::Error NumError(std::string_view fn, std::string_view s, std::errc ec) {
  return core::NewError(fmt::format("strconv.{}: parsing {}: {}", fn, core::Quote(s),
                                    ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
}

// Whole-text decimal parse; an optional sign only when allow_sign.
template <class T>
std::errc ParseDecimal(std::string_view s, bool allow_sign, T& out) {
  if (s.empty()) {
    return std::errc::invalid_argument;
  }
  bool neg = false;
  if (allow_sign && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] < '0' || s[0] > '9') {
    return std::errc::invalid_argument;
  }
  // Parse the magnitude unsigned so that the minimum value of T still fits.
  uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  // from_chars moves ptr past all the digits even on overflow, so digits followed by junk count as
  // bad syntax whatever their size.
  if (ec == std::errc::invalid_argument || ptr != s.data() + s.size()) {
    return std::errc::invalid_argument;
  }
  if (ec == std::errc::result_out_of_range) {
    return ec;
  }
  if constexpr (std::is_signed_v<T>) {
    // The negative side reaches one further: for int64_t, 9223372036854775808 fits only with a
    // minus. 0 - mag wraps in unsigned arithmetic, and the cast then gives the negative value
    // without signed overflow.
    auto max = static_cast<uint64_t>(std::numeric_limits<T>::max());
    if (neg ? mag > max + 1 : mag > max) {
      return std::errc::result_out_of_range;
    }
    out = neg ? static_cast<T>(0 - mag) : static_cast<T>(mag);
  } else {
    if (mag > std::numeric_limits<T>::max()) {
      return std::errc::result_out_of_range;
    }
    out = static_cast<T>(mag);
  }
  return {};
}

// The CTCP message between the first and the last 0x01 of line, trimmed.
core::Result<std::string> ctcpMessage(std::string_view line) {
  size_t first = line.find('\x01');
  size_t last = line.rfind('\x01');
  // A single mark makes first equal last, so an unclosed message is refused like a missing one.
  if (first == std::string_view::npos || first >= last) {
    return core::Fail("no_ctcp");
  }
  return core::TrimSpace(line.substr(first + 1, last - first - 1));
}

}  // namespace

std::string dccOffer::IPText() const {
  if (IP.size() != 4) {
    return {};
  }
  return fmt::format("{}.{}.{}.{}", IP[0], IP[1], IP[2], IP[3]);
}

// Gives four bytes, or an empty vector for an IPv6 address with no IPv4 form. That empty vector is
// a success here; IPText then returns "" and dialSender refuses the offer.
core::Result<std::vector<uint8_t>> parseDCCIP(std::string_view text) {
  std::string s = core::TrimSpace(text);
  if (s.empty()) {
    return core::Fail("empty_ip");
  }
  if (std::count(s.begin(), s.end(), '.') == 3) {
    in_addr v4{};
    if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
      const auto* b = reinterpret_cast<const uint8_t*>(&v4.s_addr);
      return std::vector<uint8_t>(b, b + 4);
    }
    in6_addr v6{};
    if (s.find(':') == std::string::npos || inet_pton(AF_INET6, s.c_str(), &v6) != 1) {
      return core::Fail("bad_ip");
    }
    const uint8_t* b = v6.s6_addr;
    bool mapped = std::all_of(b, b + 10, [](uint8_t x) { return x == 0; }) && b[10] == 0xff && b[11] == 0xff;
    if (!mapped) {
      return std::vector<uint8_t>{};  // an IPv6 address with no IPv4 form
    }
    return std::vector<uint8_t>(b + 12, b + 16);
  }
  // Otherwise the text must be one 32-bit number, highest byte first: 3232235777 is 0xC0A80101,
  // giving 192.168.1.1.
  uint32_t n = 0;
  if (auto ec = ParseDecimal(s, false, n); ec != std::errc{}) {
    return core::Fail(NumError("ParseUint", s, ec));
  }
  return std::vector<uint8_t>{static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                              static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

core::Result<dccOffer> parseDCCSendLine(std::string_view line) {
  auto msg = ctcpMessage(line);
  if (!msg) {
    return core::Fail(msg.error());
  }
  constexpr std::string_view kPrefix = "DCC SEND";
  if (msg->size() < kPrefix.size() || !msg->starts_with(kPrefix)) {
    return core::Fail("not_dcc_send");
  }
  std::string rest = core::TrimSpace(std::string_view(*msg).substr(kPrefix.size()));
  if (rest.empty()) {
    return core::Fail("dcc_send_empty");
  }

  dccOffer offer;
  std::string remainder;
  // Quotes let a name contain blanks; without them it ends at the first blank. Quoted is kept so
  // that dccResumeMessage sends the name back in the same form.
  if (rest[0] == '"') {
    size_t close = rest.find('"', 1);
    if (close == std::string::npos) {
      return core::Fail("bad_quote");
    }
    offer.Filename = rest.substr(1, close - 1);
    offer.Quoted = true;
    remainder = core::TrimSpace(std::string_view(rest).substr(close + 1));
  } else {
    size_t blank = rest.find(' ');
    if (blank == std::string::npos) {
      return core::Fail("bad_dcc");
    }
    offer.Filename = rest.substr(0, blank);
    remainder = core::TrimSpace(std::string_view(rest).substr(blank + 1));
  }

  auto fields = Fields(remainder);
  if (fields.size() < 3) {
    return core::Fail("bad_fields");
  }
  auto ip = parseDCCIP(fields[0]);
  if (!ip) {
    return core::Fail(ip.error());
  }
  offer.IP = std::move(*ip);
  if (auto ec = ParseDecimal(fields[1], true, offer.Port); ec != std::errc{}) {
    return core::Fail(NumError("Atoi", fields[1], ec));
  }
  // A size that cannot be read becomes 0, which lifts the length checks in dccReceive; a readable
  // negative one fails the whole line.
  if (ParseDecimal(fields[2], true, offer.Size) != std::errc{}) {
    offer.Size = 0;
  } else if (offer.Size < 0) {
    return core::Fail("bad_size");
  }
  return offer;
}

core::Result<dccAccept> parseDCCAcceptLine(std::string_view line) {
  auto msg = ctcpMessage(line);
  if (!msg) {
    return core::Fail(msg.error());
  }
  constexpr std::string_view kPrefix = "DCC ACCEPT ";
  if (!msg->starts_with(kPrefix)) {
    return core::Fail("not_dcc_accept");
  }
  std::string_view rest = std::string_view(*msg).substr(kPrefix.size());
  auto fields = Fields(rest);
  if (fields.size() < 3) {
    return core::Fail("bad_fields");
  }
  dccAccept accept;
  // Taken from the end, so an unquoted name may hold blanks: "my file.bin 5000 1024" gives port
  // 5000 and position 1024.
  const std::string_view port = fields[fields.size() - 2];
  const std::string_view position = fields.back();
  if (ParseDecimal(port, false, accept.Port) != std::errc{} ||
      ParseDecimal(position, false, accept.Position) != std::errc{}) {
    return core::Fail("bad_accept");
  }
  // port is a view into rest, so the pointer difference is its offset, and the name is all that
  // stands before it.
  accept.Filename = core::TrimSpace(rest.substr(0, static_cast<size_t>(port.data() - rest.data())));
  // The length check keeps a lone quote, which is both first and last, from counting as a pair.
  if (accept.Filename.size() >= 2 && accept.Filename.front() == '"' && accept.Filename.back() == '"') {
    accept.Filename = accept.Filename.substr(1, accept.Filename.size() - 2);
  }
  return accept;
}

std::string dccResumeMessage(const dccOffer& offer, int64_t position) {
  const std::string name = offer.Quoted ? "\"" + offer.Filename + "\"" : offer.Filename;
  // The literal is split after the 0x01 escape because the D and C that follow are hex digits and
  // would be read as part of it.
  return fmt::format(
      "\x01"
      "DCC RESUME {} {} {}\x01",
      name, offer.Port, position);
}

}  // namespace loomcrest::download
