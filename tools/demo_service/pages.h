// The two HTML pages of the demo service: the pairing page and the admin page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/core/format.h"
#include "tools/demo_service/planner.h"

namespace loomcrest::demo {

using core::HtmlEscape;

// The pairing page for the code from the query (may be empty or unknown);
// message is shown above the form after a decision.
std::string PairingPage(std::string_view code, const std::optional<PairingInfo>& info, std::string_view message);

// The admin page: pairings, clients, jobs, claims and files, with buttons
// that post to /admin/action.
std::string AdminPage(const OJson& snapshot, const OJson& files, std::string_view base_url);

}  // namespace loomcrest::demo
