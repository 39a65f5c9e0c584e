/*
 * Turns the way a job ended into the completion the service is told. ClaimEnding and EngineEnding
 * classify a claim's answer or an engine's error as an Ending; RowOf looks up its row in a
 * constant table, and ReportOf combines that row with the job's facts into status, error text and
 * JSON data. The functions keep no state between calls, so what differs from one ending to another
 * sits in the table, while the facts supply the values.
 */
#include "internal/worker/outcome.h"

#include <array>

#include "internal/core/format.h"
#include "internal/download/errors.h"

namespace loomcrest::worker {

using core::json::Json;

namespace {

constexpr uint32_t kKeyOnly = kDataDedupeKey;
constexpr uint32_t kKeyReason = kDataDedupeKey | kDataReason;
// The kDataSha256 bit only permits the key: DataOf still leaves "sha256" out when the fact is
// empty.
constexpr uint32_t kFinished = kDataFilePath | kDataBytes | kDataDedupeKey | kDataQualitySelected | kDataQuality |
                               kDataWebsiteURL | kDataCandidateID | kDataProvider | kDataSha256;

using observe::DownloadState;
constexpr std::optional<DownloadState> kNoDownload = std::nullopt;
constexpr DownloadState kDone = DownloadState::kDone;
constexpr DownloadState kPaused = DownloadState::kPaused;
constexpr DownloadState kCancelled = DownloadState::kCancelled;
constexpr DownloadState kFailed = DownloadState::kFailed;

// Rows in the order of Ending. Columns: ending, status, error, with_detail,
// data, reason, state, keep_partials, after_stop.
constexpr std::array<OutcomeRow, 17> kRows = {{
    {Ending::kMissingDownload, kStatusFailed, "missing payload.download", false, 0, "", kNoDownload, true, false},
    {Ending::kInvalidInstruction, kStatusFailed, "", true, 0, "", kNoDownload, true, false},
    {Ending::kClaimFailed, kStatusRetryable, "dedupe_claim_failed: ", true, 0, "", kNoDownload, true, false},
    {Ending::kClaimInProgress, kStatusNotFoundYet, "dedupe_in_progress", false, kKeyOnly, "", kNoDownload, true, false},
    {Ending::kClaimAlreadySucceeded, kStatusSuccess, "", false, kKeyReason, "DEDUPED", kNoDownload, true, false},
    {Ending::kClaimUnknownStatus, kStatusRetryable, "unknown_dedupe_status: ", true, 0, "", kNoDownload, true, false},
    {Ending::kDestinationExists, kStatusSuccess, "", false, kKeyReason | kDataFilePath, "EXISTS", kNoDownload, true,
     false},
    {Ending::kDownloaded, kStatusSuccess, "", false, kFinished, "", kDone, true, false},
    {Ending::kCanceledByService, kStatusCanceled, "job_canceled", false, kKeyReason, "CANCELED_BY_SERVER", kCancelled,
     false, false},
    {Ending::kAttemptNotFound, "", "attempt_not_found", false, 0, "", kCancelled, true, false},
    {Ending::kAttemptNotOpen, "", "attempt_not_open", false, 0, "", kCancelled, true, false},
    {Ending::kPaused, kStatusRetryable, "client_paused", false, kKeyReason, "CLIENT_PAUSED", kPaused, true, true},
    {Ending::kShutdown, kStatusRetryable, "client_shutdown", false, kKeyReason, "CLIENT_SHUTDOWN", kCancelled, true,
     true},
    {Ending::kFilenameMismatch, kStatusNotFoundYet, "filename_mismatch", false,
     kDataExpected | kDataOffered | kDataDedupeKey, "", kFailed, true, false},
    {Ending::kHTTP404, kStatusRetryable, "http_404", false, kDataURL | kDataDedupeKey, "", kFailed, true, false},
    {Ending::kChecksumMismatch, kStatusRetryable, "checksum_mismatch", false, kDataChecksum | kDataDedupeKey, "",
     kFailed, false, false},
    {Ending::kDownloadFailed, kStatusRetryable, "", true, kKeyOnly, "", kFailed, true, false},
}};

// RowOf uses the enum value as an index, so a misplaced row would report another ending's status.
// A row left out is caught too: the zero-filled last element has ending 0 where 16 is expected. A
// new Ending also needs a larger array size, because the loop sees only the rows that exist.
constexpr bool RowsInOrder() {
  for (size_t i = 0; i < kRows.size(); ++i) {
    if (static_cast<size_t>(kRows[i].ending) != i) {
      return false;
    }
  }
  return true;
}
static_assert(RowsInOrder(), "kRows must follow the order of Ending");

// A text of the instruction, or "" without one.
std::string InstructionText(const OutcomeFacts& f, std::string download::ParsedInstruction::*field) {
  return f.Instruction != nullptr ? f.Instruction->*field : std::string();
}

// A key whose bit is set is sent even when its value is empty, so without an instruction its texts
// go out as "". Only "sha256" is dropped when empty.
Json DataOf(const OutcomeRow& row, const OutcomeFacts& f) {
  Json data = Json::object();
  const auto has = [&](DataKey k) { return (row.data & k) != 0; };
  const download::ParsedInstruction* in = f.Instruction;
  const std::string selected = in != nullptr ? in->Quality.Selected : std::string();
  const std::string requested = in != nullptr ? in->Quality.Requested : std::string();
  if (has(kDataReason)) {
    data["reason"] = row.reason;
  }
  if (has(kDataDedupeKey)) {
    data["dedupe_key"] = f.DedupeKey;
  }
  if (has(kDataFilePath)) {
    data["file_path"] = f.FilePath;
  }
  if (has(kDataBytes)) {
    data["bytes"] = f.Bytes;
  }
  if (has(kDataQualitySelected)) {
    data["quality_selected"] = selected;
  }
  if (has(kDataQuality)) {
    data["quality"] = Json{{"requested", requested}, {"selected", selected}};
  }
  if (has(kDataWebsiteURL)) {
    data["website_url"] = InstructionText(f, &download::ParsedInstruction::WebsiteURL);
  }
  if (has(kDataCandidateID)) {
    data["candidate_id"] = InstructionText(f, &download::ParsedInstruction::CandidateID);
  }
  if (has(kDataProvider)) {
    data["provider"] = InstructionText(f, &download::ParsedInstruction::Provider);
  }
  if (has(kDataExpected)) {
    data["expected"] = in != nullptr && in->IRC ? in->IRC->Filename : std::string();
  }
  if (has(kDataOffered)) {
    data["offered"] = f.Offered;
  }
  // Writes the same "expected" key as kDataExpected above, so a row should set only one of the two
  // bits; with both, the checksum would replace the file name.
  if (has(kDataChecksum)) {
    data["expected"] = f.ChecksumExpected;
    data["actual"] = f.ChecksumActual;
  }
  if (has(kDataSha256) && !f.Sha256.empty()) {
    data["sha256"] = f.Sha256;
  }
  if (has(kDataURL)) {
    data["url"] = InstructionText(f, &download::ParsedInstruction::VideoURL);
  }
  // No DataKey bit guards this merge: it runs for whichever row has facts with a filled Earlier.
  // Coming last, it wins over the keys set above, so an earlier "reason" replaces "DEDUPED". The
  // default empty object adds nothing, and a value that isn't an object is skipped.
  if (f.Earlier.is_object()) {
    for (const auto& [k, v] : f.Earlier.items()) {
      data[k] = v;
    }
  }
  return data;
}

}  // namespace

// The reference points into the constant table and stays valid for the whole run. An ending beyond
// the table makes at() throw instead of reading past it.
const OutcomeRow& RowOf(Ending ending) { return kRows.at(static_cast<size_t>(ending)); }

Report ReportOf(Ending ending, const OutcomeFacts& facts) {
  const OutcomeRow& row = RowOf(ending);
  Report r;
  r.Status = std::string(row.status);
  r.Error = std::string(row.error);
  // With the detail "timeout", kClaimFailed gives "dedupe_claim_failed: timeout", while
  // kDownloadFailed, whose own text is empty, gives just "timeout".
  if (row.with_detail) {
    r.Error += facts.Detail;
  }
  r.Data = DataOf(row, facts);
  return r;
}

std::optional<Ending> ClaimEnding(std::string_view status) {
  if (status == "CLAIMED") {
    return std::nullopt;
  }
  if (status == "IN_PROGRESS") {
    return Ending::kClaimInProgress;
  }
  if (status == "ALREADY_SUCCEEDED") {
    return Ending::kClaimAlreadySucceeded;
  }
  // An empty answer or "claimed" in lower case lands here as well; the row makes it retryable.
  return Ending::kClaimUnknownStatus;
}

// Expects a failed run, as no branch stands for success. The stop test must stay first: a checksum
// mismatch seen during a stop then ends as kPaused or kShutdown, whose rows keep the partial
// files, whereas the kChecksumMismatch row has them deleted.
Ending EngineEnding(const core::Error& err, bool stopped, StopMode mode) {
  // A stop of the run: the engine reports the cancellation, or (XDCC waits)
  // its own timeout code for a wait that the cancellation cut short.
  if (core::Is(err, core::ErrCanceled) || stopped) {
    return mode == StopMode::kPause ? Ending::kPaused : Ending::kShutdown;
  }
  if (core::Is(err, download::ErrXDCCFilenameMismatch)) {
    return Ending::kFilenameMismatch;
  }
  if (core::Is(err, download::ErrHTTP404)) {
    return Ending::kHTTP404;
  }
  if (core::Is(err, download::ErrChecksumMismatch)) {
    return Ending::kChecksumMismatch;
  }
  // This row has no code of its own, so the caller must put the error text into Detail or the
  // report's error stays empty.
  return Ending::kDownloadFailed;
}

}  // namespace loomcrest::worker
