#include "internal/worker/plan.h"

#include "internal/core/format.h"
#include "internal/core/path.h"

namespace loomcrest::worker {

namespace {

// True when the cleaned path `dest` lies below the cleaned folder `dir`.
bool InsideDir(const std::string& dir, const std::string& dest) {
  const std::string d = core::path::Clean(dir);
  const std::string p = core::path::Clean(dest);
  if (p == d) {
    return false;
  }
  if (d == ".") {
    return !core::path::IsAbs(p) && p != ".." && !p.starts_with("../");
  }
  const std::string prefix = d == "/" ? d : d + "/";
  return p.starts_with(prefix);
}

}  // namespace

std::expected<JobPlan, PlanFailure> PlanJob(const api::LeasedJob& job, const std::string& download_dir) {
  const auto& payload = job.Payload;
  if (!payload.Download) {
    return std::unexpected(PlanFailure{Ending::kMissingDownload, {}});
  }
  auto parsed = download::ParseDownloadInstruction(payload.Download->DownloadPath, payload.Download->Instruction);
  if (!parsed) {
    return std::unexpected(PlanFailure{Ending::kInvalidInstruction, parsed.error().Message()});
  }
  JobPlan plan;
  plan.Job = Attempt{job.JobID, job.Lease.AttemptID};
  plan.Instruction = std::move(*parsed);
  const download::ParsedInstruction& in = plan.Instruction;

  plan.Key = core::TrimSpace(in.DedupeKey);
  if (plan.Key.empty() && payload.Dedupe) {
    plan.Key = core::TrimSpace(payload.Dedupe->DedupeKey);
  }
  std::string out_dir = download_dir;
  if (std::string sub = core::TrimSpace(in.Output.Dir); !sub.empty()) {
    out_dir = core::path::Join({download_dir, sub});
  }
  plan.Dest = core::path::Join({out_dir, core::TrimSpace(in.Output.FilenameVideo)});
  plan.Display = download::RelativeOutputPath(in.Output);
  // The parser already refuses names that climb out; this keeps the rule
  // even for a download folder that is itself relative or unusual.
  if (!InsideDir(download_dir, plan.Dest)) {
    return std::unexpected(PlanFailure{Ending::kInvalidInstruction, download::ErrInvalidOutputPath.Message()});
  }
  return plan;
}

}  // namespace loomcrest::worker
