#include "internal/observe/state.h"

namespace loomcrest::observe {
core::json::OJson ToJSON(const DownloadSnapshot& /*d*/) { return {}; }
core::json::OJson ToJSON(const Snapshot& /*s*/) { return {}; }
std::string EncodeSnapshot(const Snapshot& /*s*/) { return "{}"; }
std::string FormatTime(const core::Time& /*t*/) { return ""; }
State::State(std::string_view, std::string_view, std::string_view, int64_t) {}
void State::DownloadFinished(std::string_view, std::string_view) {}
void State::DownloadProgress(std::string_view, int64_t, int64_t, double, core::Duration) {}
void State::DownloadStarted(std::string_view) {}
void State::Error(const core::Error&) {}
void State::JobCleared() {}
void State::JobLeased(std::string_view, std::string_view) {}
void State::Poll(bool, const core::Time&, const core::Error&) {}
void State::SetClientName(std::string_view) {}
void State::SetIdentity(std::string_view, std::string_view) {}
void State::SetRunning(bool) {}
void State::SetConnected(bool) {}
void State::SetPaired(bool) {}
void State::StartPairing(std::string_view, std::string_view, const core::Time&) {}
void State::PairingPending(std::string_view) {}
void State::PairingApproved(std::string_view) {}
void State::PairingFailed(const core::Error&) {}
void State::AppendLog(std::string_view) {}
observe::Snapshot State::Snapshot() const { return {}; }
std::shared_ptr<State> NewState(std::string_view server_url, std::string_view client_id, std::string_view client_name,
                                int64_t max_logs) {
  return std::make_shared<State>(server_url, client_id, client_name, max_logs);
}
}  // namespace loomcrest::observe
