/*
 * Turns values into text for messages and markup, and trims or folds text for comparison. Quote
 * and TrimSpace walk their input with DecodeRune, whose length of 0 marks bad UTF-8: Quote then
 * escapes one byte, while TrimSpace stops and keeps the rest. Durations are split with integer
 * arithmetic, so no digit is lost to rounding. The functions share no state and return new
 * strings.
 */
#include "internal/core/format.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace loomcrest::core {
namespace {

// Decodes one UTF-8 rune at s[i]; returns its length, or 0 when invalid.
size_t DecodeRune(std::string_view s, size_t i, char32_t& r) {
  // i must be below s.size(). When 0 is returned r may hold half-built bits, so callers test the
  // length first.
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    r = b0;
    return 1;
  }
  size_t n = 0;
  char32_t min = 0;
  // The lead byte gives the length and the top bits, and min is the smallest value that needs that
  // length. E2 82 AC starts with 2, becomes 0x82 and ends as 0x20AC with length 3.
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    r = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    r = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    r = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) {
    return 0;
  }
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      return 0;
    }
    r = (r << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past the Unicode range. C0 AF decodes to 0x2F,
  // below its min of 0x80, so it is invalid.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    return 0;
  }
  return n;
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Works by exclusion: a code point not ruled out here counts as printable, even an unassigned one.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) {
    return false;
  }
  if (r >= 0x80 && r < 0xA0) {
    return false;
  }
  // Format and separator characters that Go escapes.
  return !(r == 0xAD || r == 0x2028 || r == 0x2029 || (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
           (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0xE000 && r <= 0xF8FF));
}

// Formats v/10^prec with trailing zeros of the fraction removed.
std::string Fraction(uint64_t v, int prec) {
  uint64_t div = 1;
  for (int i = 0; i < prec; ++i) {
    div *= 10;
  }
  std::string out = std::to_string(v / div);
  uint64_t frac = v % div;
  if (frac != 0) {
    // The padding keeps leading zeros of the fraction. For v 1050 and prec 3 the remainder 50
    // becomes "050", then "05", giving "1.05".
    std::string f = fmt::format("{:0{}}", frac, prec);
    while (!f.empty() && f.back() == '0') {
      f.pop_back();
    }
    out += "." + f;
  }
  return out;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = DecodeRune(s, i, r);
    // Only one byte is consumed, so decoding picks up again at the next one and valid text after a
    // bad byte survives.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintable(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
          }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) {
    return "0s";
  }
  bool neg = ns < 0;
  // The smallest int64 has no positive counterpart, so 1 is added before negating and given back
  // in unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = Fraction(u, 3) + "µs";
    } else {
      out = Fraction(u, 6) + "ms";
    }
  } else {
    // 90.5 s splits into h 0, m 1, s 30 and frac 500000000, giving "1m30.5s". Once hours are
    // shown, zero minutes stay: 3600 s is "1h0m0s".
    uint64_t secs = u / 1'000'000'000ULL;
    uint64_t frac = u % 1'000'000'000ULL;
    uint64_t h = secs / 3600;
    uint64_t m = (secs / 60) % 60;
    uint64_t s = secs % 60;
    std::string sec = Fraction(s * 1'000'000'000ULL + frac, 9) + "s";
    if (h > 0) {
      out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec;
    } else if (m > 0) {
      out = std::to_string(m) + "m" + sec;
    } else {
      out = sec;
    }
  }
  return neg ? "-" + out : out;
}

std::string TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    char32_t r = 0;
    size_t n = DecodeRune(s, start, r);
    if (n == 0 || !IsUnicodeSpace(r)) {
      break;
    }
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back over one rune.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) {
      --k;
    }
    char32_t r = 0;
    size_t n = DecodeRune(s, k, r);
    // The rune must end exactly at end. With a space followed by a stray 0x80, the step back lands
    // on the space, whose length 1 falls short of end, so the bad byte is kept.
    if (n == 0 || k + n != end || !IsUnicodeSpace(r)) {
      break;
    }
    end = k;
  }
  return std::string(s.substr(start, end - start));
}

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

// Ignores the locale and leaves bytes from 0x80 up alone, so UTF-8 text stays intact.
std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLowerASCII(a) == ToLowerASCII(b);
}

// Each input byte is looked at once, so the & of an inserted reference is not escaped again.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string JoinHostPort(std::string_view host, int64_t port) {
  // The host must come without brackets, as they are added here: "::1" and 6667 give "[::1]:6667".
  if (host.find(':') != std::string_view::npos) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

}  // namespace loomcrest::core
