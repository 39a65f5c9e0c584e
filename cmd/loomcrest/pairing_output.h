// What the headless program prints on standard output while it pairs: each
// new pairing code with the pairing page, or (-print-code-only) the code alone.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "internal/observe/state.h"

namespace loomcrest::headless {

// The pairing page with "pairing_code" added to its query; an empty page
// means the default service's pairing page.
std::string PairingPageURL(std::string_view pairing_url, std::string_view code);

class PairingOutput {
 public:
  PairingOutput(std::FILE* out, bool code_only) : out_(out), code_only_(code_only) {}
  // Prints what changed since the last snapshot.
  void Update(const observe::Snapshot& s);

 private:
  std::FILE* out_;
  bool code_only_;
  std::string last_code_;
  bool announced_ = false;  // a code was printed and approval not yet reported
};

}  // namespace loomcrest::headless
