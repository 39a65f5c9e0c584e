#include "internal/texts/format.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "internal/core/format.h"
#include "internal/core/timefmt.h"
#include "internal/texts/words.h"

namespace loomcrest::texts {

std::string formatRemainingTimestamp(std::string_view text, core::TimePoint now) {
  std::string trimmed = core::TrimSpace(text);
  if (trimmed.empty()) return "";
  auto t = core::ParseRFC3339(trimmed);
  if (!t) return "";
  using namespace std::chrono;
  // Point() saturates for years outside about 1678-2262: compare before subtracting.
  const core::TimePoint at = t->Point();
  if (at <= now) return std::string(kExpired);
  const auto d = at - now;
  if (d < 60s) return fmt::format(kLeftSeconds, duration_cast<seconds>(d).count());
  if (d < 1h) return fmt::format(kLeftMinutes, duration_cast<minutes>(d).count());
  int64_t h = duration_cast<hours>(d).count();
  int64_t m = duration_cast<minutes>(d).count() % 60;
  return m != 0 ? fmt::format(kLeftHoursMinutes, h, m) : fmt::format(kLeftHours, h);
}

std::string formatRemainingTimestamp(std::string_view text) {
  return formatRemainingTimestamp(text, core::RealClock()->Now());
}

std::string formatTimestamp(std::string_view text) {
  std::string trimmed = core::TrimSpace(text);
  if (trimmed.empty()) return "";
  auto t = core::ParseRFC3339(trimmed);
  if (!t) return trimmed;
  using namespace std::chrono;
  core::Time local = t->InLocal();
  auto wall = local.WholeSeconds() + seconds(local.OffsetSeconds());
  auto day = floor<days>(wall);
  year_month_day ymd{day};
  hh_mm_ss hms{wall - day};
  return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}:{:02}", static_cast<unsigned>(ymd.day()),
                     static_cast<unsigned>(ymd.month()), static_cast<int>(ymd.year()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

std::string formatClock(std::string_view text) {
  auto t = core::ParseRFC3339(core::TrimSpace(text));
  if (!t) return "";
  using namespace std::chrono;
  core::Time local = t->InLocal();
  auto wall = local.WholeSeconds() + seconds(local.OffsetSeconds());
  hh_mm_ss hms{wall - floor<days>(wall)};
  return fmt::format("{:02}:{:02}", hms.hours().count(), hms.minutes().count());
}

std::string formatAmount(int64_t done, int64_t total) {
  if (total <= 0) return formatBytes(done);
  return fmt::format(kAmountOfTotal, formatBytes(done), formatBytes(total));
}

std::string failureReason(std::string_view code) {
  std::string c = core::TrimSpace(code);
  for (const FailureReason& row : kFailureReasons) {
    if (c.starts_with(row.Code)) return fmt::format(fmt::runtime(row.Text), c.substr(row.Code.size()));
  }
  return c;
}

std::string pairingExpiryLine(std::string_view until, std::string_view remaining) {
  if (until.empty()) return std::string(kValidityPending);
  if (remaining.empty()) return fmt::format(kValidUntil, until);
  return fmt::format(kValidUntilLeft, until, remaining);
}

std::string formatBytes(int64_t n) {
  static constexpr std::string_view kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  if (n <= 0) return "0 B";
  double v = static_cast<double>(n);
  size_t i = 0;
  while (v >= 1024 && i < 4) {
    v /= 1024;
    ++i;
  }
  if (i == 0) return fmt::format("{} {}", n, kUnits[0]);
  return fmt::format("{:.1f} {}", v, kUnits[i]);
}

std::string formatDurationSeconds(int64_t s) {
  if (s <= 0) return "";
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) {
    int64_t m = s / 60;
    int64_t r = s % 60;
    return r == 0 ? fmt::format("{} min", m) : fmt::format("{} min {} s", m, r);
  }
  int64_t h = s / 3600;
  int64_t m = (s / 60) % 60;
  return m == 0 ? fmt::format("{} h", h) : fmt::format("{} h {} min", h, m);
}

std::string formatPercent(int64_t done, int64_t total) {
  if (total <= 0) return "";
  double pct = std::clamp(static_cast<double>(done) / static_cast<double>(total) * 100.0, 0.0, 100.0);
  return fmt::format(kPercent, pct);
}

std::string formatSpeed(double bytes_per_second) {
  if (!(bytes_per_second > 0)) return "";
  return fmt::format(kSpeed, formatBytes(static_cast<int64_t>(bytes_per_second)));
}

std::string orDash(std::string_view s) {
  std::string trimmed = core::TrimSpace(s);
  return trimmed.empty() ? std::string(kEmDash) : trimmed;
}

}  // namespace loomcrest::texts
