// The partial-file sidecar as it is read back from disk.
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "internal/download/partfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)loomcrest::download::DecodePartMeta(loomcrest::fuzz::Text(data, size));
  return 0;
}
