/*
 * Turns a leased job's instruction into checked, trimmed values, stopping at the first error.
 * ParseDownloadInstruction checks the output naming through buildOutput, then branches on the
 * mode: "single" needs a video URL, while "xdcc" goes through BuildIRCXDCCPlan, which can also be
 * called by itself. The pack number may come as JSON, text or integer, and its overloads agree
 * that it must be positive. Server addresses are worked out separately: resolveIRCAddress prefers
 * an explicit host and otherwise leaves the legacy network text to parseNetwork.
 */
#include "internal/download/instruction.h"

#include <charconv>
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

#include "internal/core/format.h"
#include "internal/core/path.h"
#include "internal/download/checksum.h"
#include "internal/download/partfile.h"

namespace loomcrest::download {

const core::Error ErrInvalidOutputPath = core::NewError("invalid output path");

namespace {

using core::TrimSpace;
using namespace std::string_view_literals;

// Base-10 signed 64-bit integer: optional sign, then digits only.
std::optional<int64_t> parseInt64(std::string_view s) {
  // from_chars takes a minus sign but no plus, so one plus is dropped here. The second check keeps
  // "+-5" from being read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
      return std::nullopt;
    }
  }
  if (s.empty()) {
    return std::nullopt;
  }
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // ec reports overflow, and ptr short of the end means trailing text, as in "12x".
  if (ec != std::errc() || ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

// Output naming from the instruction (and the download path standing in for
// an empty dir). The destination must stay under the download folder: the
// joined, cleaned path may not climb out of it, and the file name must name a file.
core::Result<InstructionOutput> buildOutput(const std::optional<std::string>& download_path,
                                            const api::DownloadInstruction& in) {
  InstructionOutput out;
  if (in.Output) {
    out.Dir = TrimSpace(in.Output->Dir);
    out.FilenameVideo = TrimSpace(in.Output->FilenameVideo);
    out.FilenameSubtitle = TrimSpace(in.Output->FilenameSubtitle);
  }
  if (out.Dir.empty() && download_path) {
    out.Dir = TrimSpace(*download_path);
  }
  if (out.FilenameVideo.empty()) {
    return core::Fail("missing output.filename_video");
  }
  std::string file = core::path::Clean(out.FilenameVideo);
  // Names of the partial-file convention are reserved: such a download would
  // look like another one's partial file or sidecar.
  if (file == "." || file == ".." || file == "/" || IsPartialFileName(file)) {
    return core::Fail(ErrInvalidOutputPath);
  }
  // A leading separator only joins under the folder, so judge the path as relative.
  std::string joined = out.Dir + "/" + out.FilenameVideo;
  size_t lead = joined.find_first_not_of('/');
  std::string rel =
      core::path::Clean(lead == std::string::npos ? std::string_view() : std::string_view(joined).substr(lead));
  // Dir "a" with file "../x" cleans to "x" and stays inside the folder; with "../../x" it becomes
  // "../x" and is refused.
  if (rel == "." || rel == ".." || rel.starts_with("../")) {
    return core::Fail(ErrInvalidOutputPath);
  }
  return out;
}

// host:port with an optional bracketed IPv6 host; nullopt when it does not split.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
  std::string_view host;
  size_t colon = 0;
  if (!hp.empty() && hp.front() == '[') {
    // "[::1]:6667" gives host "::1" and port "6667"; a closing bracket without a colon right after
    // it does not split.
    size_t end = hp.find(']');
    if (end == std::string_view::npos || end + 1 >= hp.size() || hp[end + 1] != ':') {
      return std::nullopt;
    }
    host = hp.substr(1, end - 1);
    colon = end + 1;
    if (host.find('[') != std::string_view::npos || hp.substr(colon).find(']') != std::string_view::npos) {
      return std::nullopt;
    }
  } else {
    colon = hp.rfind(':');
    if (colon == std::string_view::npos) {
      return std::nullopt;
    }
    host = hp.substr(0, colon);
    // A bare "::1" splits at its last colon and leaves ":" as the host, so it is refused here
    // rather than taken as host and port.
    if (host.find_first_of(":[]") != std::string_view::npos) {
      return std::nullopt;
    }
  }
  // The port text may be empty or not a number; parseNetwork checks it.
  return std::pair{std::string(host), std::string(hp.substr(colon + 1))};
}

// A channel or bot name goes into an IRC line as one parameter: no line
// break, NUL, white space or list separator.
bool validIRCName(std::string_view name) { return name.find_first_of("\r\n\0 \t\v\f,"sv) == std::string_view::npos; }

// The instruction's "sha256": absent, null or blank gives "" (not asked).
core::Result<std::string> parseSha256Field(const core::json::Json& value) {
  if (value.is_null()) {
    return std::string();
  }
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (TrimSpace(text).empty()) {
      return std::string();
    }
    if (auto sha = ParseSha256(text)) {
      return *sha;
    }
  }
  return core::Fail("invalid instruction.sha256");
}

// "verify_crc32": absent or null is false; anything but true or false is invalid.
core::Result<bool> parseVerifyCRC32(const core::json::Json& value) {
  if (value.is_null()) {
    return false;
  }
  if (value.is_boolean()) {
    return value.get<bool>();
  }
  return core::Fail("invalid irc.verify_crc32");
}

}  // namespace

// The checks run in a fixed order, so an instruction with several faults reports the first one.
// The mode is tested again because a caller may come here without ParseDownloadInstruction.
core::Result<IRCXDCCPlan> BuildIRCXDCCPlan(const std::optional<std::string>& download_path,
                                           const api::DownloadInstruction& in) {
  if (TrimSpace(in.Mode) != "xdcc") {
    return core::Fail("instruction.mode is not xdcc");
  }
  if (!in.IRC) {
    return core::Fail("missing instruction.irc");
  }
  auto out = buildOutput(download_path, in);
  if (!out) {
    return core::Fail(out.error());
  }
  const api::IRCXDCCInfo& src = *in.IRC;
  IRCXDCCPlan plan;
  IRCInstruction& irc = plan.IRC;
  irc.Host = TrimSpace(src.Host);
  irc.Network = TrimSpace(src.Network);
  irc.Channel = TrimSpace(src.Channel);
  irc.Bot = TrimSpace(src.Bot);
  std::string filename = TrimSpace(src.Filename);
  irc.Port = src.Port;
  irc.TLS = src.TLS;
  if (irc.Channel.empty()) {
    return core::Fail("missing irc.channel");
  }
  if (!validIRCName(irc.Channel)) {
    return core::Fail("invalid irc.channel");
  }
  if (irc.Bot.empty()) {
    return core::Fail("missing irc.bot");
  }
  if (!validIRCName(irc.Bot)) {
    return core::Fail("invalid irc.bot");
  }
  auto pack = parseRequiredPackage(src.Package);
  if (!pack) {
    return core::Fail(pack.error());
  }
  irc.Package = *pack;
  // A host needs its own port. A network value is only tested for presence here; its port is read
  // later, in parseNetwork.
  if (!irc.Host.empty()) {
    if (irc.Port <= 0) {
      return core::Fail("missing irc.port");
    }
  } else if (irc.Network.empty()) {
    return core::Fail("missing irc.host and no legacy network fallback");
  }
  // Holds lower-cased names, so "#A" and "#a" count as one channel; the list keeps the first
  // spelling and the given order.
  std::unordered_set<std::string> seen;
  for (const auto& raw : src.PrerequisiteChannels) {
    std::string ch = TrimSpace(raw);
    if (ch.empty()) {
      continue;
    }
    if (!validIRCName(ch)) {
      return core::Fail("invalid irc.prerequisite_channels");
    }
    if (!seen.insert(core::ToLowerASCII(ch)).second) {
      continue;
    }
    irc.PrerequisiteChannels.push_back(std::move(ch));
  }
  // Channel is appended unless the list already has it in any letter case; in that case it keeps
  // its earlier place.
  if (!seen.contains(core::ToLowerASCII(irc.Channel))) {
    irc.PrerequisiteChannels.push_back(irc.Channel);
  }
  auto verify = parseVerifyCRC32(src.VerifyCRC32);
  if (!verify) {
    return core::Fail(verify.error());
  }
  irc.VerifyCRC32 = *verify;
  // Without a name of its own, the pack is expected under the output's video name. This must read
  // out before the next line moves from it.
  irc.Filename = filename.empty() ? out->FilenameVideo : filename;
  plan.Output = std::move(*out);
  return plan;
}

core::Result<ParsedInstruction> ParseDownloadInstruction(const std::optional<std::string>& download_path,
                                                         const api::DownloadInstruction& in) {
  ParsedInstruction p;
  p.Mode = TrimSpace(in.Mode);
  if (p.Mode.empty()) {
    p.Mode = "single";
  }
  // Runs before the mode is judged, so a bad output path is reported even when the mode is
  // unsupported too.
  auto out = buildOutput(download_path, in);
  if (!out) {
    return core::Fail(out.error());
  }
  p.Output = std::move(*out);
  p.VideoURL = TrimSpace(in.VideoURL);
  p.DedupeKey = TrimSpace(in.DedupeKey);
  p.Provider = TrimSpace(in.Provider);
  p.CandidateID = TrimSpace(in.CandidateID);
  p.WebsiteURL = TrimSpace(in.WebsiteURL);
  p.ExpectedSize = in.ExpectedSize;
  p.Quality = in.Quality;
  if (p.Mode == "xdcc") {
    // This builds the output a second time from the same input and replaces the one stored above.
    auto plan = BuildIRCXDCCPlan(download_path, in);
    if (!plan) {
      return core::Fail(plan.error());
    }
    p.IRC = std::move(plan->IRC);
    p.Output = std::move(plan->Output);
  } else if (p.Mode == "single") {
    if (p.VideoURL.empty()) {
      return core::Fail("missing instruction.video_url");
    }
  } else {
    return core::Fail(fmt::format("unsupported instruction.mode: {}", p.Mode));
  }
  // Applies to both modes; a blank value leaves Sha256 empty, while a malformed one fails the
  // whole instruction.
  auto sha = parseSha256Field(in.Sha256);
  if (!sha) {
    return core::Fail(sha.error());
  }
  p.Sha256 = std::move(*sha);
  return p;
}

core::Result<int64_t> parseRequiredPackage(const core::json::Json& value) {
  using VT = core::json::Json::value_t;
  switch (value.type()) {
    case VT::null:
      return core::Fail("missing irc.package");
    case VT::string: {
      std::string s = TrimSpace(value.get_ref<const std::string&>());
      if (s.empty()) {
        return core::Fail("missing irc.package");
      }
      // Text must be a whole decimal number: "+5" passes, but "5.0" does not, although the JSON
      // number 5.0 is accepted below.
      return parseRequiredPackage(DecimalNumber{s});
    }
    case VT::number_integer:
    case VT::number_unsigned:
    case VT::number_float: {
      // The wire reads every number as a 64-bit float.
      double f = value.get<double>();
      // 2^63 is the first value that no longer converts to int64.
      if (!(f > 0) || f >= 9223372036854775808.0) {
        return core::Fail("invalid irc.package");
      }
      // The range check has to come first, since converting an out-of-range double is undefined. A
      // fraction is caught by converting back: 2.5 becomes 2, which differs.
      auto n = static_cast<int64_t>(f);
      if (static_cast<double>(n) != f) {
        return core::Fail("invalid irc.package");
      }
      return n;
    }
    default:
      return core::Fail("invalid irc.package");
  }
}

core::Result<int64_t> parseRequiredPackage(const DecimalNumber& value) {
  // A leading or trailing space makes this fail; the JSON overload trims its text before calling.
  auto n = parseInt64(value.Text);
  if (!n || *n <= 0) {
    return core::Fail("invalid irc.package");
  }
  return *n;
}

core::Result<int64_t> parseRequiredPackage(int64_t value) {
  // Zero and negative values are reported as missing here, whereas the text and JSON number forms
  // call them invalid.
  if (value <= 0) {
    return core::Fail("missing irc.package");
  }
  return value;
}

// The cast selects the int64_t overload; without it the function would call itself.
core::Result<int64_t> parseRequiredPackage(int32_t value) { return parseRequiredPackage(static_cast<int64_t>(value)); }

std::string RelativeOutputPath(const InstructionOutput& out) {
  std::string dir = TrimSpace(out.Dir);
  std::string file = TrimSpace(out.FilenameVideo);
  // Without a directory the file name is returned as it stands, not cleaned.
  if (dir.empty()) {
    return file;
  }
  return core::path::Clean(dir + "/" + file);
}

core::Result<IRCAddress> resolveIRCAddress(std::string_view host, int64_t port, bool tls, std::string_view network) {
  // A host wins over network. When network is used instead, the port and tls arguments are
  // ignored, because parseNetwork takes both from the text.
  if (!host.empty()) {
    if (port <= 0) {
      return core::Fail("missing irc.port");
    }
    return IRCAddress{std::string(host), port, tls};
  }
  if (!network.empty()) {
    return parseNetwork(network);
  }
  return core::Fail("missing irc.host and no legacy network fallback");
}

core::Result<IRCAddress> parseNetwork(std::string_view network) {
  std::string rest = TrimSpace(network);
  if (rest.empty()) {
    return core::Fail("empty_network");
  }
  std::string lower = core::ToLowerASCII(rest);
  IRCAddress addr{"", 6667, false};
  if (lower.starts_with("ircs://")) {
    rest.erase(0, 7);
    addr.Port = 6697;
    addr.TLS = true;
  } else if (lower.starts_with("irc://")) {
    rest.erase(0, 6);
  }
  // Must go before the split, or the slash would end up in the port text and make it invalid.
  if (!rest.empty() && rest.back() == '/') {
    rest.pop_back();
  }
  auto split = splitHostPort(rest);
  if (!split) {
    addr.Host = rest;
    return addr;
  }
  auto port = parseInt64(split->second);
  // "host:" ends here too, as its port text is empty; the default applies only when nothing was
  // split off.
  if (!port) {
    return core::Fail("invalid_port");
  }
  addr.Host = split->first;
  addr.Port = *port;
  return addr;
}

}  // namespace loomcrest::download
