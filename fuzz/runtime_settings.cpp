// The service's settings answer, converted into the runtime settings the
// worker reads, as the settings refresh does.
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "internal/api/client.h"
#include "internal/runtime/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace loomcrest;
  auto body = api::DecodeBody(fuzz::Text(data, size));
  if (!body) {
    return 0;
  }
  api::RuntimeSettings s;
  if (api::ReadJSON(*body, &s)) {
    return 0;
  }
  const api::RuntimeSettings cfg = runtime::WithDefaults(s);
  fuzz::Check(runtime::HeartbeatInterval(cfg) > core::Duration::zero(), "heartbeat interval not positive");
  fuzz::Check(runtime::BandwidthLimitBytesPerSec(cfg) >= 0, "negative bandwidth limit");
  fuzz::Check(runtime::WithDefaults(cfg) == cfg, "settings change when their defaults are applied again");
  return 0;
}
