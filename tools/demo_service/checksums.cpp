/*
 * Compares the digest in a job's result with the one its payload asked for and turns the outcome
 * into a JSON value; the reported status itself is not looked at here.
 */
#include "tools/demo_service/checksums.h"

#include <string>

#include "internal/core/format.h"

namespace loomcrest::demo {

OJson CheckJson(ChecksumCheck c) {
  switch (c) {
    case ChecksumCheck::kMatch:
      return "match";
    case ChecksumCheck::kMismatch:
      return "mismatch";
    case ChecksumCheck::kNone:
      break;
  }
  return nullptr;
}

ChecksumCheck CheckReported(const OJson& payload, const OJson& result) {
  const OJson* expected = nullptr;
  // Reading a missing key through a const JSON value is undefined in nlohmann::json, so the key is
  // tested at each level before it is read.
  if (payload.is_object() && payload.contains("download") && payload["download"].is_object() &&
      payload["download"].contains("instruction") && payload["download"]["instruction"].is_object()) {
    const OJson& ins = payload["download"]["instruction"];
    if (ins.contains("sha256") && ins["sha256"].is_string()) {
      expected = &ins["sha256"];
    }
  }
  if (!result.is_object() || !result.contains("data") || !result["data"].is_object() ||
      !result["data"].contains("sha256")) {
    return ChecksumCheck::kNone;
  }
  std::string want = expected != nullptr ? core::TrimSpace(expected->get<std::string>()) : "";
  if (want.empty()) {
    return ChecksumCheck::kNone;
  }
  // The wanted text was trimmed and case is ignored, so a wanted " AB12 " matches a reported
  // "ab12". A reported value that is not a string counts as a mismatch, not as missing.
  const OJson& got = result["data"]["sha256"];
  return got.is_string() && core::EqualFold(got.get<std::string>(), want) ? ChecksumCheck::kMatch
                                                                          : ChecksumCheck::kMismatch;
}

}  // namespace loomcrest::demo
