// Tells a supervising service manager that the program is up: "READY=1" as
// one datagram to the socket named by NOTIFY_SOCKET (the notify protocol of
// systemd, which keeps it stable for programs that do not link libsystemd).
// Does nothing when NOTIFY_SOCKET is unset.
#pragma once

namespace loomcrest::core {

void NotifyReady();

}  // namespace loomcrest::core
