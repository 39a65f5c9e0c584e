// A received IRC line as the DCC SEND offer parser reads it.
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "internal/download/xdcc/dcc_offer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace loomcrest;
  auto text = fuzz::Text(data, size);
  if (auto offer = download::parseDCCSendLine(text)) {
    fuzz::Check(offer->IP.empty() || offer->IP.size() == 4, "address neither empty nor 4 bytes");
    (void)offer->IPText();
  }
  (void)download::parseDCCIP(text);
  return 0;
}
