// A download over several connections, each writing its own span of D.part
// (package-internal).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/download/http/download.h"
#include "internal/download/http/http_transfer.h"
#include "internal/download/http/span_plan.h"
#include "internal/download/http/spans.h"
#include "internal/download/partfile.h"
#include "internal/download/progress.h"

namespace loomcrest::download {

// A file at least this large is worth more than one connection.
inline constexpr int64_t kSegmentedMinSize = int64_t{16} << 20;
// How often the spans on disk are synced and recorded in the sidecar.
inline constexpr core::Duration kRecordEvery = std::chrono::milliseconds(50);

struct segmentedJob {
  int64_t total = 0;
  int connections = 1;         // the most; all at once unless adaptive
  bool adaptive = false;       // start on one and add while they raise the rate
  std::vector<byteSpan> done;  // recorded in the sidecar and on disk
  std::string if_range;        // the validator every range request carries
  std::string etag;            // to tell a changed file from a refused range
  std::string last_modified;
  // An answer to a plain GET whose body starts at byte 0, or null.
  std::unique_ptr<httpTransfer> first;
  BandwidthBudgetPtr budget;  // null: unlimited
  std::string name;           // for the log
};

struct segmentedEnd {
  core::Error err;
  bool restart = false;  // the file changed on the server: start from zero
};

// Fetches the gaps of job.done into part, which is allocated to job.total.
// record(spans) writes the sidecar; it is called from this thread only, each
// time with every span that is synced to disk. On success every byte of the
// file is on disk and recorded; the caller commits.
segmentedEnd fetchSegmented(const core::ContextPtr& ctx, const HTTPClient& client, const std::string& url,
                            PartFile& part, segmentedJob job, const ProgressPtr& progress,
                            const std::function<void(const std::vector<byteSpan>&)>& record);

}  // namespace loomcrest::download
