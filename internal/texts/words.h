// Every German text the window and the status page show, in one table.
// Texts with "{}" are {fmt} formats; fill them with fmt::format.
#pragma once

#include <string_view>

namespace loomcrest::texts {

// Title of window and page when the client has no name.
inline constexpr std::string_view kDefaultTitle = "loomcrest-client";
// Separator of the status line's parts: blank, middle dot, blank.
inline constexpr std::string_view kSeparator = " \u00b7 ";
inline constexpr std::string_view kEmDash = "\u2014";

// The status line.
inline constexpr std::string_view kNotPaired = "Nicht gekoppelt";
inline constexpr std::string_view kDownloading = "Download";
// Several downloads at once: their number and summed speed.
inline constexpr std::string_view kDownloadsSummary = "{} Downloads";
inline constexpr std::string_view kConnectingDownload = "Verbinden";
inline constexpr std::string_view kPercent = "{:.0f}%";
inline constexpr std::string_view kSpeed = "{}/s";
inline constexpr std::string_view kETA = "ETA {}";
inline constexpr std::string_view kErrorLine = "Fehler{}{}";
inline constexpr std::string_view kConnected = "Verbunden";
inline constexpr std::string_view kConnecting = "Verbindung wird aufgebaut";
inline constexpr std::string_view kReady = "Bereit";

// Pairing status (the State sets the first three itself).
inline constexpr std::string_view kPairingWaiting = "Warte auf Bestätigung";
inline constexpr std::string_view kPaired = "Gekoppelt";
inline constexpr std::string_view kPairingFailed = "Pairing fehlgeschlagen";
inline constexpr std::string_view kPairingExpired = "Code abgelaufen, neuer Code wird erstellt";
inline constexpr std::string_view kPairingRejected = "Pairing abgelehnt, neuer Code wird erstellt";
inline constexpr std::string_view kPairedConnected = "Gekoppelt und verbunden";

// Words of a download's state.
inline constexpr std::string_view kDownloadRunning = "läuft";
inline constexpr std::string_view kDownloadDone = "fertig";
inline constexpr std::string_view kDownloadPaused = "pausiert";
inline constexpr std::string_view kDownloadCancelled = "abgebrochen";
inline constexpr std::string_view kDownloadFailed = "fehlgeschlagen";
// A running download that waits in its source's queue (an XDCC bot's).
inline constexpr std::string_view kDownloadQueued = "In Warteschlange";
inline constexpr std::string_view kDownloadQueuedAt = "In Warteschlange (Position {})";

// Bytes so far of a known total: "12.3 MB von 64.0 MB".
inline constexpr std::string_view kAmountOfTotal = "{} von {}";

// The list of downloads that ended in this run.
inline constexpr std::string_view kRecentTitle = "Zuletzt beendet";

// Why a download failed, by its error code: the first row whose code starts
// the failure's code wins; {} takes the rest of the code after ": ". A code
// no row knows is shown as it is.
struct FailureReason {
  std::string_view Code;
  std::string_view Text;
};
inline constexpr FailureReason kFailureReasons[] = {
    {"http_404", "Datei auf dem Server nicht gefunden"},
    {"disk_full", "Festplatte voll"},
    {"checksum_mismatch", "Prüfsumme falsch"},
    {"xdcc_refused: ", "Bot hat abgelehnt: {}"},
    {"xdcc_refused", "Bot hat abgelehnt"},
    {"xdcc_queue_timeout", "Bot hat nicht rechtzeitig gesendet"},
    {"xdcc_filename_mismatch", "Bot bietet eine andere Datei an"},
    {"http_stalled", "Server antwortet nicht"},
    {"dcc_stalled", "Server antwortet nicht"},
    {"irc_handshake_timeout", "Server antwortet nicht"},
    {"http_incomplete", "Übertragung unvollständig"},
    {"dcc_incomplete", "Übertragung unvollständig"},
    {"proxy_unreachable", "Proxy nicht erreichbar"},
    {"proxy_auth_failed", "Proxy lehnt die Anmeldung ab"},
    {"proxy_refused", "Proxy verweigert die Verbindung"},
    {"proxy_required", "Nur über Proxy erlaubt, hier nicht möglich"},
};

// Remaining time and validity of the pairing code.
inline constexpr std::string_view kExpired = "abgelaufen";
inline constexpr std::string_view kLeftSeconds = "noch {} s";
inline constexpr std::string_view kLeftMinutes = "noch {} min";
inline constexpr std::string_view kLeftHours = "noch {} h";
inline constexpr std::string_view kLeftHoursMinutes = "noch {} h {} min";
// The page's rate line puts "noch" before a duration.
inline constexpr std::string_view kLeft = "noch {}";
inline constexpr std::string_view kValidUntil = "Gültig bis {}";
inline constexpr std::string_view kValidUntilLeft = "Gültig bis {} ({})";
inline constexpr std::string_view kValidityPending = "Gültigkeit wird ermittelt \u2026";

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
inline constexpr std::string_view kPairingPageOpened = "Pairing-Seite geöffnet.";
inline constexpr std::string_view kPairingPageOpenFailed = "Pairing-Seite konnte nicht geöffnet werden.";
inline constexpr std::string_view kPairingPageNotWeb =
    "Pairing-Seite nicht geöffnet: Nur http- und https-Adressen werden im Browser geöffnet.";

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
// The proxy in use: the URL without its password.
inline constexpr std::string_view kProxyRow = "Proxy";
inline constexpr std::string_view kProxyNone = "keiner";
inline constexpr std::string_view kProxyFromEnvironment = "{} (aus der Umgebung)";
inline constexpr std::string_view kProxyOnly = "{} · nur über Proxy";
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
inline constexpr std::string_view kDownloadFinishedTitle = "Download abgeschlossen";
inline constexpr std::string_view kDownloadFailedTitle = "Download fehlgeschlagen";
inline constexpr std::string_view kFailedWithCode = "{}\nFehlercode: {}";

// The status page: its extra button, the connection test and the texts while
// the program does not answer.
inline constexpr std::string_view kTestLabel = "Verbindung testen";
inline constexpr std::string_view kPageOffline =
    "Das loomcrest-Programm ist nicht erreichbar. Die Seite versucht es alle 2 Sekunden erneut.";
inline constexpr std::string_view kNotPairedError = "nicht gekoppelt";
inline constexpr std::string_view kTestPassed = "Verbindung in Ordnung: Server erreichbar, Client autorisiert.";
inline constexpr std::string_view kTestUnauthorized = "Server erreichbar, Client nicht autorisiert: {}";
inline constexpr std::string_view kTestFailed = "Verbindungstest fehlgeschlagen: {}";
inline constexpr std::string_view kProgramUnreachable = "Keine Verbindung zum Programm";

}  // namespace loomcrest::texts
