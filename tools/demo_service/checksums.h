// The check of the sha256 a SUCCESS reports against the one its job asked for.
#pragma once

#include "tools/demo_service/wire.h"

namespace loomcrest::demo {

enum class ChecksumCheck { kNone, kMatch, kMismatch };

// "match", "mismatch"; null for kNone.
OJson CheckJson(ChecksumCheck c);

// The reported "sha256" of a SUCCESS's data against the one the job's
// instruction asked for. kNone when either is missing.
ChecksumCheck CheckReported(const OJson& payload, const OJson& result);

}  // namespace loomcrest::demo
