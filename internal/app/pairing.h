// Device pairing: pieces of the flow that run on the pairing thread.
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

}  // namespace loomcrest::app
