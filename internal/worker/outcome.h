// Every way a leased job can end, as one table: the status, error code and
// data the service is told, the state the view shows and whether the partial
// files stay. The worker decides which row applies; this file decides what
// each row says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/download/instruction.h"
#include "internal/observe/observer.h"
#include "internal/worker/stop_mode.h"

namespace loomcrest::worker {

// Outcome statuses reported to the service.
inline constexpr std::string_view kStatusSuccess = "SUCCESS";
inline constexpr std::string_view kStatusFailed = "FAILED";
inline constexpr std::string_view kStatusRetryable = "RETRYABLE_ERROR";
inline constexpr std::string_view kStatusNotFoundYet = "NOT_FOUND_YET";
inline constexpr std::string_view kStatusCanceled = "CANCELED";

enum class Ending {
  kMissingDownload,        // the payload has no download
  kInvalidInstruction,     // the instruction was rejected
  kClaimFailed,            // the de-duplication claim request failed
  kClaimInProgress,        // claim answered "IN_PROGRESS"
  kClaimAlreadySucceeded,  // claim answered "ALREADY_SUCCEEDED"
  kClaimUnknownStatus,     // claim answered another status
  kDestinationExists,      // something is at the destination already
  kDownloaded,             // the engine finished
  kCanceledByService,      // a heartbeat answered that the job was cancelled
  kAttemptNotFound,        // a heartbeat answered 404 attempt_not_found
  kAttemptNotOpen,         // a heartbeat answered 409 attempt_not_open
  kPaused,                 // the run stopped with StopMode::kPause
  kShutdown,               // the run stopped with any other mode
  kFilenameMismatch,       // the XDCC bot offered another file
  kHTTP404,                // the HTTP source answered 404
  kChecksumMismatch,       // the file failed its check twice
  kDownloadFailed,         // any other engine error
};

// Data keys a row sends; their values come from OutcomeFacts.
enum DataKey : uint32_t {
  kDataReason = 1U << 0,
  kDataDedupeKey = 1U << 1,
  kDataFilePath = 1U << 2,
  kDataBytes = 1U << 3,
  kDataQualitySelected = 1U << 4,
  kDataQuality = 1U << 5,
  kDataWebsiteURL = 1U << 6,
  kDataCandidateID = 1U << 7,
  kDataProvider = 1U << 8,
  kDataExpected = 1U << 9,
  kDataOffered = 1U << 10,
  kDataURL = 1U << 11,
  kDataChecksum = 1U << 12,  // "expected" and "actual" checksums
  kDataSha256 = 1U << 13,    // only when the download hashed the file
};

struct OutcomeRow {
  Ending ending;
  std::string_view status;                      // "": the service has settled the attempt, nothing is sent
  std::string_view error;                       // the code, or the text put before OutcomeFacts::Detail
  bool with_detail;                             // the error ends with OutcomeFacts::Detail
  uint32_t data;                                // DataKey bits
  std::string_view reason;                      // value of "reason" when kDataReason is set
  std::optional<observe::DownloadState> state;  // for the view; none: no download began
  bool keep_partials;                           // false: the partial files are deleted
  bool after_stop;                              // made after the run was stopped: one attempt on a context of its own
};

// The row of an ending.
const OutcomeRow& RowOf(Ending ending);

// What a job knows when it ends; each row picks what it sends.
struct OutcomeFacts {
  std::string Detail;  // error text after the row's error
  std::string DedupeKey;
  std::string FilePath;
  int64_t Bytes = 0;
  const download::ParsedInstruction* Instruction = nullptr;  // quality, website, candidate, provider, URL
  std::string Offered;                                       // the XDCC bot's file name
  std::string Sha256;                                        // the finished file's, when it was hashed
  std::string ChecksumExpected;                              // a failed check's values
  std::string ChecksumActual;
  // An earlier result's data, merged in last ("ALREADY_SUCCEEDED").
  core::json::Json Earlier = core::json::Json::object();
};

// A completion to send: status, error text ("" = none) and data.
struct Report {
  std::string Status;
  std::string Error;
  core::json::Json Data = core::json::Json::object();
};

// The completion for ending with facts.
Report ReportOf(Ending ending, const OutcomeFacts& facts);

// The ending of a claim answered with status; nullopt for "CLAIMED" (the job
// goes on). Statuses compare exactly, letter case included.
std::optional<Ending> ClaimEnding(std::string_view status);

// The ending of an engine error. stopped: the run was cancelled; mode: its
// stop mode.
Ending EngineEnding(const core::Error& err, bool stopped, StopMode mode);

}  // namespace loomcrest::worker
