// Device pairing. Service::Start runs the flow on its own thread when the
// Config holds no credentials: Service::Impl::pairAndMaybeRun asks for a code
// (register/start), polls it until it is approved, rejected or expired
// (pollCode), stores the credentials and runs the worker (finishApproval).
// Those steps are declared in service_impl.h and defined in pairing.cpp with
// the helpers below.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/clock.h"
#include "internal/observe/state.h"

namespace loomcrest::app {

// Wait before the first poll when the service suggests none.
inline constexpr core::Duration kDefaultPairingPoll = std::chrono::seconds(3);

// The service's suggestion when positive, otherwise current.
core::Duration pairingPollInterval(int64_t poll_after_seconds, core::Duration current);

// The pairing page: base URL without trailing "/" plus "/clients/new".
std::string pairingPageURL(std::string_view base_url);

// Maps a processor architecture name to the service's vocabulary.
std::string normalizeArch(std::string_view name);
// The build's operating system ("darwin", "linux", ...).
std::string buildPlatform();
// The build's architecture before normalizeArch.
std::string buildArch();

}  // namespace loomcrest::app
