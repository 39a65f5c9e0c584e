// Bytes from an IRC server, split into lines as the exchange reads them,
// then looked at as the exchange does (PING, welcome, DCC SEND offer).
#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "internal/core/format.h"
#include "internal/download/xdcc/dcc_offer.h"
#include "internal/download/xdcc/irc_line.h"

namespace {

using namespace loomcrest;
using fuzz::Check;

constexpr size_t kMaxLine = 512;

void Look(const std::string& raw) {
  std::string line = core::TrimSpace(raw);
  if (line.starts_with("PING ")) {
    (void)line.substr(5);
    return;
  }
  (void)line.find(" 001 ");
  if (line.find("DCC SEND") != std::string::npos) {
    (void)download::parseDCCSendLine(line);
  }
}

}  // namespace

// The first byte sets the size of the chunks the bytes arrive in.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const size_t chunk = data[0] % 64 + 1;
  const std::string_view input = fuzz::Text(data + 1, size - 1);
  download::ircLineBuffer buf;
  std::string lines;  // every line returned, in order
  for (size_t off = 0; off < input.size(); off += chunk) {
    buf.Append(input.substr(off, chunk));
    for (;;) {
      auto line = buf.Next(kMaxLine);
      if (!line) {
        return 0;  // too long: the exchange ends here
      }
      if (!*line) {
        break;
      }
      const std::string& l = **line;
      Check(l.size() <= kMaxLine, "line longer than the bound");
      Check(!l.empty() && l.back() == '\n' && std::count(l.begin(), l.end(), '\n') == 1,
            "line not ended by its only line feed");
      lines += l;
      Look(l);
    }
  }
  Check(input.starts_with(lines), "lines are not the received bytes in order");
  return 0;
}
