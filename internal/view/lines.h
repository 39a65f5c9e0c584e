// What a Snapshot looks like as German text, for the window and the status
// page alike. Pure functions: no state, no locks, no widgets.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.h"
#include "internal/observe/state.h"

namespace loomcrest::view {

// Pairing page path on the service.
inline constexpr std::string_view kPairingPagePath = "/clients/new";

// The client's trimmed name, or "loomcrest-client" when it is blank.
std::string title(const observe::Snapshot& s);
// The status bar's line for a snapshot; with several downloads their number
// and summed speed ("3 Downloads · 12.4 MB/s").
std::string buildStatusLine(const observe::Snapshot& s);
// The "Status" row of the settings dialog.
std::string settingsPairingStatus(const observe::Snapshot& s);
// The start button: "Resume" after an error while nothing runs, else "Start".
std::string_view startLabel(const observe::Snapshot& s);
// The tray icon's tooltip: title alone, and below it the status line while
// several downloads run or the download waits in a bot's queue.
std::string trayToolTip(const observe::Snapshot& s, std::string_view title);
// Key of the tray picture for a snapshot: "okay", "pending" or "fail".
std::string_view trayIconKey(const observe::Snapshot& s);

// The pairing page with "pairing_code" set to the trimmed code. An empty URL
// means the default service's pairing page; a URL that does not parse comes
// back trimmed and otherwise unchanged.
std::string buildPairingURL(std::string_view pairing_url, std::string_view pairing_code);
// buildPairingURL when it is an http or https address the browser may open;
// "" otherwise.
std::string pairingLink(std::string_view pairing_url, std::string_view pairing_code);

// The texts of one running download on the status page.
struct DownloadLines {
  std::string file;             // the trimmed target
  std::string percent;          // "25%"; "" without a total
  std::string amount;           // "12.3 MB von 64.0 MB"; the bytes alone without a total
  std::string rate;             // "1.5 KB/s · noch 1 min 15 s"
  std::string facts;            // amount and rate in one line, for the window's rows
  std::optional<int> progress;  // per mille of the total; none without a total
};

// The texts of one running download (the window's rows use them too).
DownloadLines downloadLines(const observe::DownloadSnapshot& d);

// One ended download of the recent list.
struct RecentLine {
  std::string state;   // "fertig", "fehlgeschlagen", ...
  std::string file;    // the trimmed target
  std::string amount;  // the size reached; "… von …" when it ended short of a known total
  std::string ended;   // "14:03"
  std::string reason;  // a failure's plain reason; "" otherwise
  std::string text;    // the non-empty ones joined with the separator
};
RecentLine recentLine(const observe::RecentDownload& d);
// The recent list, newest first.
std::vector<RecentLine> recentLines(const observe::Snapshot& s);

// The texts of the status page for one snapshot; the page only shows them.
struct PageLines {
  std::string title;
  std::string status;           // buildStatusLine
  std::string start_label;      // startLabel
  std::string pairing_code;     // the trimmed code, or an em dash
  std::string pairing_expiry;   // "Gültig bis …"
  std::string pairing_link;     // pairingLink; "" for none
  std::string file;             // the running download's trimmed target
  std::string percent;          // "25%"; "" without a total
  std::string rate;             // "1.5 KB/s · noch 1 min 15 s"
  std::optional<int> progress;  // per mille of the total; none without a total
  // Every running download in start order (the first is the one above).
  std::vector<DownloadLines> downloads;
  std::vector<RecentLine> recent;  // recentLines
  std::string proxy;               // proxyLine
};
PageLines pageLines(const observe::Snapshot& s, core::TimePoint now);

// "socks5://ann:***@vpn:1080", "… (aus der Umgebung)", "… · nur über Proxy",
// "keiner" when connections go direct.
std::string proxyLine(const observe::ProxyInfo& p);

}  // namespace loomcrest::view
