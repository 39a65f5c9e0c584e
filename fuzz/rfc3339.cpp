// RFC 3339 texts as the service sends them; a parsed time written back must
// read as the same instant.
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "internal/core/timefmt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace loomcrest;
  auto t = core::ParseRFC3339(fuzz::Text(data, size));
  if (!t) {
    return 0;
  }
  auto back = core::ParseRFC3339(core::FormatRFC3339Nano(*t));
  fuzz::Check(back && back->Point() == t->Point(), "written time does not read back");
  (void)core::FormatRFC3339(t->InUTC());
  return 0;
}
