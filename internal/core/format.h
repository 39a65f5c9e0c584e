// Text helpers shared by every package: %q quoting, duration texts, trimming.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/clock.h"

namespace loomcrest::core {

// Double-quoted with Go-style escapes (the %q of the log formats).
std::string Quote(std::string_view s);
// A duration as text such as "1.5s", "512.3ms", "1m30s", "0s" (the %v form).
std::string FormatDuration(Duration d);
// Leading and trailing white space removed (ASCII and Unicode spaces).
std::string TrimSpace(std::string_view s);
bool IsBlank(std::string_view s);
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
// Case-insensitive comparison (ASCII letters; other bytes must match exactly).
bool EqualFold(std::string_view a, std::string_view b);
// &, <, >, " and ' as HTML character references.
std::string HtmlEscape(std::string_view s);
// "host:port", or "[host]:port" when the host holds a colon (an IPv6 address).
std::string JoinHostPort(std::string_view host, int64_t port);

}  // namespace loomcrest::core
