// The CTCP DCC SEND offer an XDCC bot sends in answer to a pack request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace loomcrest::download {

struct dccOffer {
  std::string Filename;     // as written in the offer, not trimmed
  std::vector<uint8_t> IP;  // 4 bytes in network order; empty when the offer maps no IPv4 address
  int64_t Port = 0;         // as offered; its range is checked when connecting
  int64_t Size = 0;         // 0 when the size field is not a decimal number; never negative

  // Dotted IPv4 text of IP, or "" when there is none.
  [[nodiscard]] std::string IPText() const;
};

// Reads the DCC SEND offer out of one received IRC line. A negative size
// makes the offer malformed ("bad_size").
core::Result<dccOffer> parseDCCSendLine(std::string_view line);

// Reads a DCC address: a decimal unsigned 32-bit integer (first octet most
// significant) or a dotted IPv4 address.
core::Result<std::vector<uint8_t>> parseDCCIP(std::string_view text);

}  // namespace loomcrest::download
