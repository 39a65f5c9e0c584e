// Validation of a leased job's download instruction, the display name of a
// download and the IRC server address of an XDCC job.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/client.h"
#include "internal/core/error.h"
#include "internal/core/json.h"

namespace loomcrest::download {

// Output naming under the client's download folder; every text trimmed.
struct InstructionOutput {
  std::string Dir;               // sub-directory; empty means the folder itself
  std::string FilenameVideo;     // never empty in a parsed instruction
  std::string FilenameSubtitle;  // carried along, never used
};

// Validated XDCC parameters.
struct IRCInstruction {
  std::string Host;  // may be empty when Network is given
  int64_t Port = 0;  // > 0 whenever Host is non-empty
  bool TLS = false;
  std::string Channel;                            // never empty
  std::string Bot;                                // never empty
  int64_t Package = 0;                            // always > 0
  std::string Filename;                           // the file name the bot must offer
  std::string Network;                            // legacy "host:port" form, used only when Host is empty
  std::vector<std::string> PrerequisiteChannels;  // join order; ends with Channel
  bool VerifyCRC32 = false;                       // check the CRC32 the offered pack name carries
};

struct IRCXDCCPlan {
  IRCInstruction IRC;
  InstructionOutput Output;
};

struct ParsedInstruction {
  std::string Mode;  // "single" or "xdcc"
  std::string VideoURL;
  int64_t ExpectedSize = 0;  // 0 or less: not given
  InstructionOutput Output;
  std::optional<IRCInstruction> IRC;  // only for "xdcc"
  std::string DedupeKey;
  std::string Provider;
  std::string CandidateID;
  std::string WebsiteURL;
  api::QualityInfo Quality;
  std::string Sha256;  // the file's SHA-256 in lower-case hex; empty: not given
};

// Returned when the output naming would leave the download folder or names no file.
extern const core::Error ErrInvalidOutputPath;  // "invalid output path"

core::Result<ParsedInstruction> ParseDownloadInstruction(const std::optional<std::string>& download_path,
                                                         const api::DownloadInstruction& in);
core::Result<IRCXDCCPlan> BuildIRCXDCCPlan(const std::optional<std::string>& download_path,
                                           const api::DownloadInstruction& in);

// A pack value as the JSON reader produced it: null, a number or a text.
core::Result<int64_t> parseRequiredPackage(const core::json::Json& value);
// A decimal-number token (not trimmed).
struct DecimalNumber {
  std::string Text;
};
core::Result<int64_t> parseRequiredPackage(const DecimalNumber& value);
core::Result<int64_t> parseRequiredPackage(int64_t value);
core::Result<int64_t> parseRequiredPackage(int32_t value);

// The download's path relative to the download folder (its display name).
std::string RelativeOutputPath(const InstructionOutput& out);

struct IRCAddress {
  std::string Host;
  int64_t Port = 0;
  bool TLS = false;
};
core::Result<IRCAddress> resolveIRCAddress(std::string_view host, int64_t port, bool tls, std::string_view network);
core::Result<IRCAddress> parseNetwork(std::string_view network);

}  // namespace loomcrest::download
