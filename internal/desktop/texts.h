// The German status texts and formatters of the desktop window. Pure
// functions: no state, no locks, no widgets; callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/clock.h"
#include "internal/desktop/download_events.h"
#include "internal/observe/state.h"

namespace loomcrest::desktop {

// Separator of the status line's parts: blank, middle dot, blank.
inline constexpr std::string_view kStatusSeparator = " \u00b7 ";
inline constexpr std::string_view kEmDash = "\u2014";
// Pairing page path on the service.
inline constexpr std::string_view kPairingPagePath = "/clients/new";

// Action texts of "Pairing-Seite öffnen".
inline constexpr std::string_view kPairingPageOpened = "Pairing-Seite geöffnet.";
inline constexpr std::string_view kPairingPageOpenFailed = "Pairing-Seite konnte nicht geöffnet werden.";
inline constexpr std::string_view kPairingPageNotWeb =
    "Pairing-Seite nicht geöffnet: Nur http- und https-Adressen werden im Browser geöffnet.";

// The status bar's line for a snapshot.
std::string buildStatusLine(const observe::Snapshot& s);
// The "Status" row of the settings dialog.
std::string settingsPairingStatus(const observe::Snapshot& s);
// The pairing page with "pairing_code" set to the trimmed code. An empty URL
// means the default service's pairing page; a URL that does not parse comes
// back trimmed and otherwise unchanged.
std::string buildPairingURL(std::string_view pairing_url, std::string_view pairing_code);
// "noch 3 min" style remaining time until an RFC 3339 time, "abgelaufen"
// once it passed, "" when the text does not parse.
std::string formatRemainingTimestamp(std::string_view text, core::TimePoint now);
std::string formatRemainingTimestamp(std::string_view text);
// An RFC 3339 time as local "dd.mm.yyyy hh:mm:ss"; other texts come back trimmed.
std::string formatTimestamp(std::string_view text);
// "1023 B", "1.5 KB", ... up to TB, factor 1024.
std::string formatBytes(int64_t n);
// "59 s", "1 min 1 s", "25 h 1 min"; "" for 0 or less.
std::string formatDurationSeconds(int64_t s);
// The trimmed text, or an em dash when it is blank.
std::string orDash(std::string_view s);

// Key of the tray picture for a snapshot: "okay", "pending" or "fail".
std::string_view trayIconKey(const observe::Snapshot& s);

// Header buttons and tray menu entries.
inline constexpr std::string_view kStartLabel = "Start";
inline constexpr std::string_view kResumeLabel = "Resume";
inline constexpr std::string_view kPauseLabel = "Pause";
inline constexpr std::string_view kSettingsLabel = "Einstellungen";
inline constexpr std::string_view kRePairLabel = "Neu koppeln";
inline constexpr std::string_view kOpenWindowLabel = "Fenster öffnen";
inline constexpr std::string_view kQuitLabel = "Beenden";

// The pairing card.
inline constexpr std::string_view kPairingCardTitle = "Client koppeln";
inline constexpr std::string_view kPairingCardHint = "Diesen Code auf der Pairing-Seite eingeben:";
inline constexpr std::string_view kCopyCodeLabel = "Code kopieren";
inline constexpr std::string_view kOpenPairingPageLabel = "Pairing-Seite öffnen";
// The code's validity line from formatTimestamp and formatRemainingTimestamp
// of its expiry: "Gültig bis <a> (<b>)", "Gültig bis <a>" without b, and
// "Gültigkeit wird ermittelt …" without a.
std::string pairingExpiryLine(std::string_view until, std::string_view remaining);

// The idle view.
inline constexpr std::string_view kIdleMessage = "Nichts zu tun - warte auf Aufträge.";
inline constexpr std::string_view kShowLogLabel = "Log anzeigen";

// Action texts in the status bar.
inline constexpr std::string_view kClientStarted = "Client wurde gestartet.";
inline constexpr std::string_view kClientPaused = "Client wurde pausiert.";
inline constexpr std::string_view kRePairStarted = "Neues Pairing wurde gestartet.";
inline constexpr std::string_view kNoPairingCode = "Aktuell ist kein Kopplungscode verfügbar.";
inline constexpr std::string_view kPairingCodeCopied = "Pairing-Code kopiert.";
inline constexpr std::string_view kSettingsSaved = "Einstellungen gespeichert.";

// The re-pairing confirmation.
inline constexpr std::string_view kRePairTitle = "Client neu koppeln?";
inline constexpr std::string_view kRePairMessage =
    "Der Client wird vom aktuellen Konto getrennt und muss anschließend erneut gekoppelt werden.\n"
    "\n"
    "Lokale Einstellungen wie der Download-Ordner bleiben erhalten.\n"
    "Die Verbindung zum Server wird zurückgesetzt.\n"
    "\n"
    "Möchtest du fortfahren?";

// The settings dialog.
inline constexpr std::string_view kClientNameRow = "Client-Name";
inline constexpr std::string_view kServerRow = "Server";
inline constexpr std::string_view kStatusRow = "Status";
inline constexpr std::string_view kDownloadFolderRow = "Download-Ordner";
inline constexpr std::string_view kFolderPlaceholder = "Download-Basisordner";
inline constexpr std::string_view kChooseFolderLabel = "Ordner wählen";
inline constexpr std::string_view kDownloadFolderHint =
    "Änderungen am Download-Ordner werden gespeichert und bei laufendem Client direkt übernommen.";
inline constexpr std::string_view kCancelLabel = "Abbrechen";
inline constexpr std::string_view kSaveLabel = "Speichern";

// Settings switches, the download folder action and the notifications.
inline constexpr std::string_view kAutostartLabel = "Beim Anmelden starten";
inline constexpr std::string_view kNotificationsLabel = "Benachrichtigungen";
inline constexpr std::string_view kOpenDownloadFolder = "Download-Ordner öffnen";
inline constexpr std::string_view kDownloadFolderOpened = "Download-Ordner geöffnet.";
inline constexpr std::string_view kDownloadFolderFailed = "Download-Ordner konnte nicht geöffnet werden.";

struct NotificationText {
  std::string title;
  std::string body;
};
// "Download abgeschlossen" with the file name; "Download fehlgeschlagen" with
// the file name and the error code.
NotificationText notificationText(const DownloadEvent& ev);

}  // namespace loomcrest::desktop
