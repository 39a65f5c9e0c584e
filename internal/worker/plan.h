// A leased job turned, once, into everything its download needs: the
// validated instruction, the de-duplication key, the destination and the
// name shown for it. Every later step reads the plan; none re-checks it.
#pragma once

#include <expected>
#include <string>

#include "internal/api/client.h"
#include "internal/download/instruction.h"
#include "internal/worker/outcome.h"

namespace loomcrest::worker {

// The job and lease attempt a report or heartbeat is about.
struct Attempt {
  std::string JobID;
  std::string AttemptID;
};

struct JobPlan {
  Attempt Job;
  download::ParsedInstruction Instruction;  // validated; IRC set for mode "xdcc"
  std::string Key;                          // de-duplication key; may be empty
  std::string Dest;                         // destination path, inside the download folder
  std::string Display;                      // the download's path relative to the folder

  [[nodiscard]] bool XDCC() const { return Instruction.IRC.has_value(); }
};

// Why a job could not be planned: kMissingDownload, or kInvalidInstruction
// with the rejection message in Detail.
struct PlanFailure {
  Ending Kind;
  std::string Detail;
};

// Validates the job's instruction and forms its key, destination and display
// name under download_dir.
std::expected<JobPlan, PlanFailure> PlanJob(const api::LeasedJob& job, const std::string& download_dir);

}  // namespace loomcrest::worker
