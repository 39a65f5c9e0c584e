// Points in time with a zone offset, and their RFC 3339 texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/clock.h"
#include "internal/core/error.h"

namespace loomcrest::core {

// An instant plus the zone offset it is shown in, held as whole seconds and
// nanoseconds so that every year 0000-9999 fits. Default-constructed is the
// zero time (shown as 0001-01-01T00:00:00Z).
class Time {
 public:
  using Seconds = std::chrono::sys_seconds;

  Time() = default;
  static Time UTC(TimePoint tp) { return FromPoint(tp, 0); }
  // tp shown in the computer's local zone.
  static Time Local(TimePoint tp);
  static Time WithOffset(TimePoint tp, int offset_seconds) { return FromPoint(tp, offset_seconds); }
  // nanos in [0, 1e9).
  static Time FromParts(Seconds secs, int32_t nanos, int offset_seconds) { return Time(secs, nanos, offset_seconds); }

  [[nodiscard]] bool IsZero() const { return !set_; }
  // The instant as a TimePoint; saturates outside about 1678-2262.
  [[nodiscard]] TimePoint Point() const;
  [[nodiscard]] Seconds WholeSeconds() const { return secs_; }
  [[nodiscard]] int32_t Nanos() const { return nanos_; }
  [[nodiscard]] int OffsetSeconds() const { return offset_; }
  [[nodiscard]] Time InUTC() const { return set_ ? Time(secs_, nanos_, 0) : Time(); }
  [[nodiscard]] Time InLocal() const;

  friend bool operator==(const Time& a, const Time& b) {
    return a.set_ == b.set_ && a.secs_ == b.secs_ && a.nanos_ == b.nanos_;
  }

 private:
  Time(Seconds secs, int32_t nanos, int offset) : secs_(secs), nanos_(nanos), offset_(offset), set_(true) {}
  static Time FromPoint(TimePoint tp, int offset);
  Seconds secs_{};
  int32_t nanos_ = 0;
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
