// Answers of the service: every record the client reads, and a leased job's
// instruction through validation to the destination path the worker forms.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/api/client.h"
#include "internal/core/format.h"
#include "internal/core/path.h"
#include "internal/download/instruction.h"

namespace {

using namespace loomcrest;
using namespace std::string_view_literals;
using fuzz::Check;

// The result is dropped because a refused body is a valid outcome; only reading it without a crash
// is tested.
template <class T>
void Read(const api::Json& j) {
  T rec;
  (void)api::ReadJSON(j, &rec);
}

// The worker joins its download folder, the output dir and the file name.
void CheckDestination(const download::ParsedInstruction& p) {
  std::string dir = "/downloads";
  if (std::string sub = core::TrimSpace(p.Output.Dir); !sub.empty()) {
    dir = core::path::Join({dir, sub});
  }
  const std::string dest = core::path::Join({dir, core::TrimSpace(p.Output.FilenameVideo)});
  // The trailing slash makes the bare folder fail, and also a sibling such as /downloads-old/a.
  Check(dest.starts_with("/downloads/"), "destination outside the download folder");
  (void)download::RelativeOutputPath(p.Output);
}

// The sv suffix keeps the NUL in the set; a plain literal would end before it.
bool LineSafe(std::string_view s) { return s.find_first_of("\r\n\0"sv) == std::string_view::npos; }

// CR or LF in a name would end the IRC command it is placed in and start another.
void CheckIRC(const download::IRCInstruction& irc) {
  Check(irc.Package > 0, "pack not positive");
  Check(LineSafe(irc.Channel) && LineSafe(irc.Bot), "line break in channel or bot");
  for (const auto& ch : irc.PrerequisiteChannels) {
    Check(LineSafe(ch), "line break in a prerequisite channel");
  }
  (void)download::resolveIRCAddress(irc.Host, irc.Port, irc.TLS, irc.Network);
}

}  // namespace

// One decoded body is read as each record type in turn, then as a lease, whose instruction goes on
// to the path and IRC checks only if it parses.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto body = api::DecodeBody(fuzz::Text(data, size));
  if (!body) {
    return 0;
  }
  Read<api::APIErrorResponse>(*body);
  Read<api::DedupeClaimResponse>(*body);
  Read<api::HeartbeatResponse>(*body);
  Read<api::RegisterStartResponse>(*body);
  Read<api::RegisterPollResponse>(*body);
  Read<api::EmptyResponse>(*body);

  api::LeaseResponse lease;
  // ReadJSON yields an error on failure, so true means refused; the two tests after it guard the
  // dereferences below.
  if (api::ReadJSON(*body, &lease) || !lease.Job || !lease.Job->Payload.Download) {
    return 0;
  }
  const api::DownloadPayload& dl = *lease.Job->Payload.Download;
  auto parsed = download::ParseDownloadInstruction(dl.DownloadPath, dl.Instruction);
  if (!parsed) {
    return 0;
  }
  CheckDestination(*parsed);
  if (parsed->IRC) {
    CheckIRC(*parsed->IRC);
  }
  return 0;
}
