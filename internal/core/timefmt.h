// Points in time with a zone offset, and their RFC 3339 texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/core/clock.h"
#include "internal/core/error.h"

namespace loomcrest::core {

// An instant plus the zone offset it is shown in. Default-constructed is the
// zero time (shown as 0001-01-01T00:00:00Z).
class Time {
 public:
  Time() = default;
  static Time UTC(TimePoint tp) { return Time(tp, 0); }
  // tp shown in the computer's local zone.
  static Time Local(TimePoint tp);
  static Time WithOffset(TimePoint tp, int offset_seconds) { return Time(tp, offset_seconds); }

  [[nodiscard]] bool IsZero() const { return !set_; }
  [[nodiscard]] TimePoint Point() const { return tp_; }
  [[nodiscard]] int OffsetSeconds() const { return offset_; }
  [[nodiscard]] Time InUTC() const { return set_ ? UTC(tp_) : Time(); }
  [[nodiscard]] Time InLocal() const { return set_ ? Local(tp_) : Time(); }

  friend bool operator==(const Time& a, const Time& b) { return a.set_ == b.set_ && a.tp_ == b.tp_; }

 private:
  Time(TimePoint tp, int offset) : tp_(tp), offset_(offset), set_(true) {}
  TimePoint tp_{};
  int offset_ = 0;
  bool set_ = false;
};

// RFC 3339 with nanoseconds; trailing zeros of the fraction (and a zero fraction) cut.
std::string FormatRFC3339Nano(const Time& t);
// RFC 3339 to the second.
std::string FormatRFC3339(const Time& t);
// Parses RFC 3339 with optional fractional seconds and "Z" or ±hh:mm.
Result<Time> ParseRFC3339(std::string_view s);

}  // namespace loomcrest::core
