// Random identifiers and credentials from the system's secure random source.
#pragma once

#include <string>
#include <string_view>

namespace loomcrest::demo {

// A version 4 UUID.
std::string NewUUID();
// 64 hex digits.
std::string NewToken();
// "XXXX-XXXX" from letters and digits that cannot be mistaken for each other.
std::string NewPairingCode();
// Hex SHA-256.
std::string Sha256Hex(std::string_view data);

}  // namespace loomcrest::demo
