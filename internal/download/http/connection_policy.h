// When a split download adds a connection (package-internal).
//
// A download starts on one connection. Once its connections have all been
// receiving for a probe window, their total rate is compared with the rate
// before the last addition: a clear gain doubles the connections (up to the
// most allowed); too small a gain, seen in two windows in a row, retires the
// ones added last and ends the adding. While the bandwidth limit holds the download back nothing is added;
// a refusal from the server and too little left to share end the adding.
// Plain logic on the samples it is given: no clock, no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/core/clock.h"

namespace loomcrest::download {

// How long all connections receive together before their rate counts: at
// least kConnectionProbe and kProbeBytes a connection, at most kProbeMost. A
// capped server sends in bursts (nginx: a second's worth, at most 2 MiB, at
// a time): a window holds two of them.
inline constexpr core::Duration kConnectionProbe = std::chrono::milliseconds(80);
inline constexpr int64_t kProbeBytes = int64_t{4} << 20;
inline constexpr core::Duration kProbeMost = std::chrono::seconds(3);
// How often the rate is looked at while connections may still be added.
inline constexpr core::Duration kConnectionTick = std::chrono::milliseconds(20);
// The part of the linear gain a doubling must bring to be kept: n -> 2n
// connections must raise the rate by a quarter. Low, because a wrong "no"
// costs far more (a capped download stays on few connections) than a wrong
// "yes" (a connection that does not pay).
inline constexpr double kConnectionGain = 0.25;
// Connections that waited for the bandwidth limit this share of the window
// are held back by it, not by the server.
inline constexpr double kLimitHeld = 0.25;

struct policySample {
  core::SteadyPoint now{};
  int64_t received = 0;   // bytes over all connections so far
  int live = 0;           // connections receiving a body
  int64_t left = 0;       // bytes no connection has claimed yet
  core::Duration waited;  // summed time the connections waited for the limit
};

enum class policyStep { hold, add, retire };

struct policyDecision {
  policyStep step = policyStep::hold;
  int count = 0;  // connections to add or retire
  friend bool operator==(const policyDecision&, const policyDecision&) = default;
};

class connectionPolicy {
 public:
  // most: the most connections a download may use (at least 1).
  explicit connectionPolicy(int most);

  policyDecision Next(const policySample& s);
  // The server refused a connection: no more are added.
  void Refused();

  // The connections the download should have now.
  [[nodiscard]] int Target() const { return target_; }
  // Whether connections may still be added or retired.
  [[nodiscard]] bool Deciding() const { return !done_; }
  // Why adding ended short of the most; "" while it goes on or when all were used.
  [[nodiscard]] const std::string& Why() const { return why_; }

 private:
  policyDecision grow(int64_t left);
  policyDecision end(std::string why);

  int most_;
  int target_ = 1;
  int base_n_ = 0;        // connections when base_rate_ was measured; 0: none yet
  double base_rate_ = 0;  // bytes per second with base_n_ connections
  bool done_ = false;
  bool doubt_ = false;  // the last window's gain was too small
  std::string why_;
  std::optional<policySample> window_;  // where the current probe window began
};

}  // namespace loomcrest::download
