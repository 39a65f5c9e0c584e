#include "internal/view/lines.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "internal/config/config.h"
#include "internal/core/format.h"
#include "internal/texts/format.h"
#include "internal/texts/words.h"
#include "internal/view/url.h"

namespace loomcrest::view {

std::string title(const observe::Snapshot& s) {
  std::string name = core::TrimSpace(s.ClientName);
  return name.empty() ? std::string(texts::kDefaultTitle) : name;
}

std::string buildStatusLine(const observe::Snapshot& s) {
  if (!s.Paired) {
    std::string status = core::TrimSpace(s.PairingStatus);
    return status.empty() ? std::string(texts::kNotPaired) : status;
  }
  if (s.ActiveDownloads.size() > 1) {
    double speed = 0;
    for (const observe::JobDownload& d : s.ActiveDownloads) speed += std::max(d.Download.SpeedBps, 0.0);
    std::string line = fmt::format(texts::kDownloadsSummary, s.ActiveDownloads.size());
    if (std::string sum = texts::formatSpeed(speed); !sum.empty()) line += fmt::format("{}{}", texts::kSeparator, sum);
    return line;
  }
  if (s.ActiveDownload) {
    const auto& d = *s.ActiveDownload;
    std::vector<std::string> parts;
    if (d.Total > 0 || d.Downloaded > 0) {
      parts.emplace_back(texts::kDownloading);
    } else {
      parts.emplace_back(s.QueuePlace ? observe::QueuePlaceWord(*s.QueuePlace)
                                      : std::string(texts::kConnectingDownload));
    }
    if (std::string target = core::TrimSpace(d.Target); !target.empty()) parts.push_back(std::move(target));
    if (std::string pct = texts::formatPercent(d.Downloaded, d.Total); !pct.empty()) parts.push_back(std::move(pct));
    if (std::string speed = texts::formatSpeed(d.SpeedBps); !speed.empty()) parts.push_back(std::move(speed));
    if (std::string eta = texts::formatDurationSeconds(d.ETASeconds); !eta.empty()) {
      parts.push_back(fmt::format(texts::kETA, eta));
    }
    return fmt::format("{}", fmt::join(parts, texts::kSeparator));
  }
  if (!core::IsBlank(s.LastError)) {
    return fmt::format(texts::kErrorLine, texts::kSeparator, core::TrimSpace(s.LastError));
  }
  if (s.Connected) return std::string(texts::kConnected);
  if (s.Running) return std::string(texts::kConnecting);
  return std::string(texts::kReady);
}

std::string settingsPairingStatus(const observe::Snapshot& s) {
  if (!s.Paired) return core::IsBlank(s.PairingStatus) ? std::string(texts::kNotPaired) : s.PairingStatus;
  return std::string(s.Connected ? texts::kPairedConnected : texts::kPaired);
}

std::string_view startLabel(const observe::Snapshot& s) {
  const bool idle = s.Paired && !s.ActiveDownload && !s.Running;
  return idle && !core::IsBlank(s.LastError) ? texts::kResumeLabel : texts::kStartLabel;
}

std::string trayToolTip(const observe::Snapshot& s, std::string_view title) {
  if (s.ActiveDownloads.size() < 2 && !s.QueuePlace) return std::string(title);
  return fmt::format("{}\n{}", title, buildStatusLine(s));
}

std::string_view trayIconKey(const observe::Snapshot& s) {
  if (!s.Paired) return "pending";
  if (s.ActiveDownload || s.Connected) return "okay";
  if (s.Running && !core::IsBlank(s.LastError)) return "fail";
  return "pending";
}

std::string buildPairingURL(std::string_view pairing_url, std::string_view pairing_code) {
  std::string raw = core::TrimSpace(pairing_url);
  if (raw.empty()) raw = fmt::format("{}{}", config::kDefaultServerBaseURL, kPairingPagePath);
  auto u = parseURL(raw);
  if (!u) return raw;
  if (std::string code = core::TrimSpace(pairing_code); !code.empty()) {
    QueryValues values = parseQuery(u->raw_query);
    values["pairing_code"] = {code};
    u->raw_query = encodeQuery(values);
    u->has_query = true;
  }
  return u->String();
}

std::string pairingLink(std::string_view pairing_url, std::string_view pairing_code) {
  std::string address = buildPairingURL(pairing_url, pairing_code);
  auto u = parseURL(address);
  return u && u->IsWeb() ? address : std::string();
}

DownloadLines downloadLines(const observe::DownloadSnapshot& d) {
  DownloadLines p;
  p.file = core::TrimSpace(d.Target);
  p.percent = texts::formatPercent(d.Downloaded, d.Total);
  p.amount = texts::formatAmount(d.Downloaded, d.Total);
  if (d.Total > 0) {
    double fraction = std::clamp(static_cast<double>(d.Downloaded) / static_cast<double>(d.Total), 0.0, 1.0);
    p.progress = static_cast<int>(std::lround(fraction * 1000));
  }
  std::vector<std::string> rate;
  if (std::string speed = texts::formatSpeed(d.SpeedBps); !speed.empty()) rate.push_back(std::move(speed));
  if (std::string eta = texts::formatDurationSeconds(d.ETASeconds); !eta.empty()) {
    rate.push_back(fmt::format(texts::kLeft, eta));
  }
  p.rate = fmt::format("{}", fmt::join(rate, texts::kSeparator));
  p.facts = p.rate.empty() ? p.amount : fmt::format("{}{}{}", p.amount, texts::kSeparator, p.rate);
  return p;
}

RecentLine recentLine(const observe::RecentDownload& d) {
  RecentLine r;
  r.state = std::string(observe::DownloadStateWord(d.State));
  r.file = core::TrimSpace(d.Target);
  const bool whole = d.State == observe::DownloadState::kDone || d.Total <= 0 || d.Downloaded >= d.Total;
  r.amount = whole ? texts::formatBytes(d.Downloaded) : texts::formatAmount(d.Downloaded, d.Total);
  r.ended = texts::formatClock(d.EndedAt);
  if (d.State == observe::DownloadState::kFailed) r.reason = texts::failureReason(d.Error);
  std::vector<std::string_view> parts;
  for (const std::string* part : {&r.state, &r.file, &r.amount, &r.ended, &r.reason}) {
    if (!part->empty()) parts.emplace_back(*part);
  }
  r.text = fmt::format("{}", fmt::join(parts, texts::kSeparator));
  return r;
}

std::vector<RecentLine> recentLines(const observe::Snapshot& s) {
  std::vector<RecentLine> lines;
  lines.reserve(s.RecentDownloads.size());
  for (const observe::RecentDownload& d : s.RecentDownloads) lines.push_back(recentLine(d));
  return lines;
}

PageLines pageLines(const observe::Snapshot& s, core::TimePoint now) {
  PageLines p;
  p.title = title(s);
  p.status = buildStatusLine(s);
  p.start_label = std::string(startLabel(s));
  p.pairing_code = texts::orDash(s.PairingCode);
  p.pairing_expiry = texts::pairingExpiryLine(texts::formatTimestamp(s.PairingExpiry),
                                              texts::formatRemainingTimestamp(s.PairingExpiry, now));
  p.pairing_link = pairingLink(s.PairingURL, s.PairingCode);
  if (s.ActiveDownload) {
    DownloadLines d = downloadLines(*s.ActiveDownload);
    p.file = d.file;
    p.percent = d.percent;
    p.rate = d.rate;
    p.progress = d.progress;
  }
  for (const observe::JobDownload& d : s.ActiveDownloads) p.downloads.push_back(downloadLines(d.Download));
  p.recent = recentLines(s);
  p.proxy = proxyLine(s.Proxy);
  return p;
}

std::string proxyLine(const observe::ProxyInfo& p) {
  std::string line = p.URL.empty() ? std::string(texts::kProxyNone) : p.URL;
  if (!p.URL.empty() && p.FromEnvironment) {
    line = fmt::format(fmt::runtime(texts::kProxyFromEnvironment), line);
  }
  if (p.Only) {
    line = fmt::format(fmt::runtime(texts::kProxyOnly), line);
  }
  return line;
}

}  // namespace loomcrest::view
