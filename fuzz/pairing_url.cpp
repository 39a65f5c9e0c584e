// The pairing page address named by the service and the pairing code, as the
// window builds the link it opens. Input: address, a line feed, the code.
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/view/lines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = loomcrest::fuzz::Text(data, size);
  size_t nl = text.find('\n');
  std::string_view url = text.substr(0, nl);
  std::string_view code = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  (void)loomcrest::view::buildPairingURL(url, code);
  return 0;
}
