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
  api::RuntimeConfigResponse s;
  if (api::ReadJSON(*body, &s)) {
    return 0;
  }
  const runtime::Config cfg = runtime::FromService(s);
  fuzz::Check(runtime::HeartbeatInterval(cfg) > core::Duration::zero(), "heartbeat interval not positive");
  fuzz::Check(runtime::BandwidthLimitBytesPerSec(cfg) >= 0, "negative bandwidth limit");
  (void)core::json::Encode(runtime::ToJSON(cfg));
  return 0;
}
