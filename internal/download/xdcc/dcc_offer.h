// The CTCP DCC SEND offer an XDCC bot sends in answer to a pack request, and
// the DCC RESUME/ACCEPT exchange that continues a transfer from a position.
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
  bool Quoted = false;      // the name stood in double quotes

  // Dotted IPv4 text of IP, or "" when there is none.
  [[nodiscard]] std::string IPText() const;
};

// Reads the DCC SEND offer out of one received IRC line. A negative size
// makes the offer malformed ("bad_size").
core::Result<dccOffer> parseDCCSendLine(std::string_view line);

// The bot's answer to DCC RESUME: it sends from Position on.
struct dccAccept {
  std::string Filename;  // quotes removed; bots echo it in varying forms, so it is not compared
  int64_t Port = 0;
  int64_t Position = 0;
};

// Reads a CTCP "DCC ACCEPT <name> <port> <position>" out of one received IRC
// line. The last two fields are port and position, so a name with blanks
// reads whether quoted or not.
core::Result<dccAccept> parseDCCAcceptLine(std::string_view line);

// The CTCP message (with its 0x01 delimiters) asking the sender of offer to
// start at position; the name in the form the offer gave it.
std::string dccResumeMessage(const dccOffer& offer, int64_t position);

// Reads a DCC address: a decimal unsigned 32-bit integer (first octet most
// significant) or a dotted IPv4 address.
core::Result<std::vector<uint8_t>> parseDCCIP(std::string_view text);

}  // namespace loomcrest::download
