// Formatters of values into the German texts of words.h. Pure functions: no
// state, no locks, no widgets; callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/clock.h"

namespace loomcrest::texts {

// "noch 3 min" style remaining time until an RFC 3339 time, "abgelaufen"
// once it passed, "" when the text does not parse.
std::string formatRemainingTimestamp(std::string_view text, core::TimePoint now);
std::string formatRemainingTimestamp(std::string_view text);
// An RFC 3339 time as local "dd.mm.yyyy hh:mm:ss"; other texts come back trimmed.
std::string formatTimestamp(std::string_view text);
// The code's validity line from formatTimestamp and formatRemainingTimestamp
// of its expiry: "Gültig bis <a> (<b>)", "Gültig bis <a>" without b, and
// "Gültigkeit wird ermittelt …" without a.
std::string pairingExpiryLine(std::string_view until, std::string_view remaining);
// "1023 B", "1.5 KB", ... up to TB, factor 1024.
std::string formatBytes(int64_t n);
// "12.3 MB von 64.0 MB" with a total above 0, else formatBytes(done).
std::string formatAmount(int64_t done, int64_t total);
// An RFC 3339 time as local "hh:mm"; "" when the text does not parse.
std::string formatClock(std::string_view text);
// The plain German reason for a failure's code (kFailureReasons); an
// unknown code comes back trimmed.
std::string failureReason(std::string_view code);
// "59 s", "1 min 1 s", "25 h 1 min"; "" for 0 or less.
std::string formatDurationSeconds(int64_t s);
// "25%": done of total, clamped to 0..100, rounded half to even; "" when
// total is 0 or less.
std::string formatPercent(int64_t done, int64_t total);
// "1.5 KB/s": the speed cut to whole bytes; "" for 0 or less.
std::string formatSpeed(double bytes_per_second);
// The trimmed text, or an em dash when it is blank.
std::string orDash(std::string_view s);

}  // namespace loomcrest::texts
