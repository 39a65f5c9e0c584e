/*
 * Turns client snapshots, timestamps, sizes and download events into the German texts and icon
 * keys the desktop shows. Apart from the formatRemainingTimestamp overload that reads the real
 * clock, the results follow from the arguments and, for formatTimestamp, the local time zone. An
 * empty string from the duration and time formatters means there is nothing to show, and callers
 * such as buildStatusLine and pairingExpiryLine then leave that part out.
 */
#include "internal/desktop/texts.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "internal/config/config.h"
#include "internal/core/format.h"
#include "internal/core/timefmt.h"
#include "internal/desktop/url.h"

namespace loomcrest::desktop {

// The order of the tests is the priority: missing pairing hides everything else, an active
// download hides the last error, and an error hides the connection state. A download might read
// "Download · a.mkv · 42% · 1.5 MB/s · ETA 2 min", with unknown parts omitted.
std::string buildStatusLine(const observe::Snapshot& s) {
  if (!s.Paired) {
    std::string status = core::TrimSpace(s.PairingStatus);
    return status.empty() ? "Nicht gekoppelt" : status;
  }
  if (s.ActiveDownload) {
    const auto& d = *s.ActiveDownload;
    std::vector<std::string> parts;
    const bool queued = s.LastDownloadStatus.starts_with(observe::kDownloadQueued);
    // A known size or a first byte counts as downloading; before that a queued status is shown as
    // it stands, and otherwise the client is still connecting.
    parts.emplace_back(d.Total > 0 || d.Downloaded > 0 ? "Download" : queued ? s.LastDownloadStatus : "Verbinden");
    if (std::string target = core::TrimSpace(d.Target); !target.empty()) parts.push_back(std::move(target));
    if (d.Total > 0) {
      // Total is above 0 here, so the division is defined; the clamp shows 100% when more bytes
      // arrived than announced, such as 120 of 100.
      double pct = std::clamp(static_cast<double>(d.Downloaded) / static_cast<double>(d.Total) * 100.0, 0.0, 100.0);
      parts.push_back(fmt::format("{:.0f}%", pct));
    }
    if (d.SpeedBps > 0) parts.push_back(formatBytes(static_cast<int64_t>(d.SpeedBps)) + "/s");
    if (std::string eta = formatDurationSeconds(d.ETASeconds); !eta.empty()) parts.push_back("ETA " + eta);
    return fmt::format("{}", fmt::join(parts, kStatusSeparator));
  }
  if (!core::IsBlank(s.LastError)) return fmt::format("Fehler{}{}", kStatusSeparator, core::TrimSpace(s.LastError));
  if (s.Connected) return "Verbunden";
  if (s.Running) return "Verbindung wird aufgebaut";
  return "Bereit";
}

std::string pairingExpiryLine(std::string_view until, std::string_view remaining) {
  if (until.empty()) return "Gültigkeit wird ermittelt \u2026";
  if (remaining.empty()) return fmt::format("Gültig bis {}", until);
  return fmt::format("Gültig bis {} ({})", until, remaining);
}

std::string settingsPairingStatus(const observe::Snapshot& s) {
  if (!s.Paired) return core::IsBlank(s.PairingStatus) ? "Nicht gekoppelt" : s.PairingStatus;
  return s.Connected ? "Gekoppelt und verbunden" : "Gekoppelt";
}

std::string buildPairingURL(std::string_view pairing_url, std::string_view pairing_code) {
  std::string raw = core::TrimSpace(pairing_url);
  if (raw.empty()) raw = fmt::format("{}{}", config::kDefaultServerBaseURL, kPairingPagePath);
  auto u = parseURL(raw);
  if (!u) return raw;
  if (std::string code = core::TrimSpace(pairing_code); !code.empty()) {
    QueryValues values = parseQuery(u->raw_query);
    // Assigning replaces a pairing_code already in the query, while the other parameters are kept.
    values["pairing_code"] = {code};
    u->raw_query = encodeQuery(values);
    u->has_query = true;
  }
  return u->String();
}

std::string formatRemainingTimestamp(std::string_view text, core::TimePoint now) {
  std::string trimmed = core::TrimSpace(text);
  if (trimmed.empty()) return "";
  auto t = core::ParseRFC3339(trimmed);
  if (!t) return "";
  using namespace std::chrono;
  // Point() saturates for years outside about 1678-2262: compare before subtracting.
  const core::TimePoint at = t->Point();
  // The exact moment of expiry already counts as expired.
  if (at <= now) return "abgelaufen";
  const auto d = at - now;
  // Units are cut, not rounded: 119 s left gives "noch 1 min", and 5400 s gives "noch 1 h 30 min".
  if (d < 60s) return fmt::format("noch {} s", duration_cast<seconds>(d).count());
  if (d < 1h) return fmt::format("noch {} min", duration_cast<minutes>(d).count());
  int64_t h = duration_cast<hours>(d).count();
  int64_t m = duration_cast<minutes>(d).count() % 60;
  return m != 0 ? fmt::format("noch {} h {} min", h, m) : fmt::format("noch {} h", h);
}

std::string formatRemainingTimestamp(std::string_view text) {
  return formatRemainingTimestamp(text, core::RealClock()->Now());
}

std::string formatTimestamp(std::string_view text) {
  std::string trimmed = core::TrimSpace(text);
  if (trimmed.empty()) return "";
  auto t = core::ParseRFC3339(trimmed);
  // Unparsable text is still shown to the user here, whereas formatRemainingTimestamp drops it.
  if (!t) return trimmed;
  using namespace std::chrono;
  core::Time local = t->InLocal();
  // Adding the offset before splitting off the day gives the local date: 23:30 UTC at +3600 s
  // becomes 00:30 on the next day.
  auto wall = local.WholeSeconds() + seconds(local.OffsetSeconds());
  auto day = floor<days>(wall);
  year_month_day ymd{day};
  hh_mm_ss hms{wall - day};
  return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}:{:02}", static_cast<unsigned>(ymd.day()),
                     static_cast<unsigned>(ymd.month()), static_cast<int>(ymd.year()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

std::string formatBytes(int64_t n) {
  static constexpr std::string_view kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  if (n <= 0) return "0 B";
  double v = static_cast<double>(n);
  size_t i = 0;
  // Stops at index 4, the last unit, so larger values stay in TB: 1536 gives "1.5 KB", and 2048 TB
  // stays "2048.0 TB".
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
  // Seconds are dropped from one hour on: 3659 gives "1 h" and 3660 gives "1 h 1 min".
  int64_t m = (s / 60) % 60;
  return m == 0 ? fmt::format("{} h", h) : fmt::format("{} h {} min", h, m);
}

std::string orDash(std::string_view s) {
  std::string trimmed = core::TrimSpace(s);
  return trimmed.empty() ? std::string(kEmDash) : trimmed;
}

std::string_view trayIconKey(const observe::Snapshot& s) {
  if (!s.Paired) return "pending";
  if (s.ActiveDownload || s.Connected) return "okay";
  // An error shows as "fail" only while the client runs; once stopped, an old error falls back to
  // "pending".
  if (s.Running && !core::IsBlank(s.LastError)) return "fail";
  return "pending";
}

NotificationText notificationText(const DownloadEvent& ev) {
  if (ev.kind == DownloadEvent::Kind::finished) return {"Download abgeschlossen", ev.target};
  if (core::IsBlank(ev.code)) return {"Download fehlgeschlagen", ev.target};
  return {"Download fehlgeschlagen", fmt::format("{}\nFehlercode: {}", ev.target, core::TrimSpace(ev.code))};
}

}  // namespace loomcrest::desktop
