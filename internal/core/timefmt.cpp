/*
 * Turns instants into RFC 3339 text and back, and converts between Time and the clock's TimePoint.
 * The seconds and nanoseconds of a Time count in UTC; the offset changes only the wall clock
 * shown, so Format adds it and ParseRFC3339 takes it off again. The unset time has a text of its
 * own, which both directions know.
 */
#include "internal/core/timefmt.h"

#include <cctype>
#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace loomcrest::core {
namespace {

std::string Format(const Time& t, bool nanos) {
  using namespace std::chrono;
  // An unset Time holds 0 seconds, so without this branch it would print as 1970-01-01.
  if (t.IsZero()) {
    return "0001-01-01T00:00:00Z";
  }
  const sys_seconds local = t.WholeSeconds() + seconds(t.OffsetSeconds());
  // Floor rather than truncation keeps the time of day non-negative before 1970: -1 s gives
  // 1969-12-31 and 23:59:59.
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{local - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (nanos && t.Nanos() != 0) {
    std::string f = fmt::format("{:09}", t.Nanos());
    // Nanos are not 0 here, so the loop stops at a digit: 5000000 becomes "005000000", then "005".
    while (f.back() == '0') {
      f.pop_back();
    }
    out += "." + f;
  }
  int off = t.OffsetSeconds();
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    int a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", sign, a / 3600, (a / 60) % 60);
  }
  return out;
}

// Takes exactly n decimal digits, no sign or space. out may hold a partial number after a false.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) {
    return false;
  }
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') {
      return false;
    }
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

namespace {

int LocalOffset(std::chrono::sys_seconds secs) {
  const std::time_t t = secs.time_since_epoch().count();
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) {
    return 0;
  }
  return static_cast<int>(tm.tm_gmtoff);
}

}  // namespace

Time Time::FromPoint(TimePoint tp, int offset) {
  using namespace std::chrono;
  // Floor keeps the nanoseconds in [0, 1e9) before 1970 too: -0.25 s is stored as -1 s plus
  // 750000000 ns.
  const auto secs = floor<seconds>(tp);
  return Time(secs, static_cast<int32_t>((tp - secs).count()), offset);
}

Time Time::Local(TimePoint tp) {
  Time t = FromPoint(tp, 0);
  // Looked up for this very instant, so summer time follows the date.
  t.offset_ = LocalOffset(t.secs_);
  return t;
}

Time Time::InLocal() const { return set_ ? Time(secs_, nanos_, LocalOffset(secs_)) : Time(); }

TimePoint Time::Point() const {
  using namespace std::chrono;
  // One second inside the int64 nanosecond range, 9223372035, so adding nanos_ below cannot
  // overflow.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  const int64_t s = secs_.time_since_epoch().count();
  if (s > kMax) {
    return TimePoint::max();
  }
  if (s < -kMax) {
    return TimePoint::min();
  }
  return TimePoint(seconds(s)) + nanoseconds(nanos_);
}

std::string FormatRFC3339Nano(const Time& t) { return Format(t, true); }
std::string FormatRFC3339(const Time& t) { return Format(t, false); }

Result<Time> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&] { return Fail(fmt::format("parsing time \"{}\": not RFC 3339", s)); };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  // The length test stands before the direct indexing; the shortest valid text, ending in "Z", has
  // 20 characters.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos])) != 0) {
      // ".25" adds 200000000 and 50000000. After nine digits scale is 0, so further digits are
      // accepted but add nothing.
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) {
      return bad();
    }
  }
  if (pos >= s.size()) {
    return bad();
  }
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh = 0, om = 0;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) {
    return bad();
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) {
    return bad();
  }
  // Reads the zero time's text back as unset, so that IsZero survives a round trip.
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && se == 0 && nanos == 0 && offset == 0) {
    return Time();
  }
  // 12:00 at +02:00 is stored as 10:00 UTC.
  const sys_seconds secs = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} - seconds{offset};
  return Time::FromParts(secs, static_cast<int32_t>(nanos), offset);
}

}  // namespace loomcrest::core
