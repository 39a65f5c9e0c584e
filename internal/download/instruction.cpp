#include "internal/download/instruction.h"

namespace loomcrest::download {

const core::Error ErrInvalidOutputPath = core::NewError("invalid output path");

core::Result<ParsedInstruction> ParseDownloadInstruction(const std::optional<std::string>&,
                                                         const api::DownloadInstruction&) {
  return core::Fail("not implemented");
}
core::Result<IRCXDCCPlan> BuildIRCXDCCPlan(const std::optional<std::string>&, const api::DownloadInstruction&) {
  return core::Fail("not implemented");
}
core::Result<int64_t> parseRequiredPackage(const core::json::Json&) { return core::Fail("not implemented"); }
core::Result<int64_t> parseRequiredPackage(const DecimalNumber&) { return core::Fail("not implemented"); }
core::Result<int64_t> parseRequiredPackage(int64_t) { return core::Fail("not implemented"); }
core::Result<int64_t> parseRequiredPackage(int32_t) { return core::Fail("not implemented"); }
std::string RelativeOutputPath(const InstructionOutput&) { return {}; }
core::Result<IRCAddress> resolveIRCAddress(std::string_view, int64_t, bool, std::string_view) {
  return core::Fail("not implemented");
}
core::Result<IRCAddress> parseNetwork(std::string_view) { return core::Fail("not implemented"); }

}  // namespace loomcrest::download
