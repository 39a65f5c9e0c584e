// A real IRC test bed: ngircd (plain and TLS with a test CA) and the XDCC bot
// iroffer, in a network namespace of the calling thread with only loopback up,
// so the bot's DCC listener (bound to every address) is reachable only here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/download/xdcc/xdcc_test_peer.h"
#include "tests/support/temp_dir.h"

namespace loomcrest::testing {

class XDCCTestBed {
 public:
  static constexpr int kPlainPort = 6667;
  static constexpr int kTLSPort = 6697;
  static constexpr const char* kBot = "XBot";
  static constexpr const char* kChannel = "#xdcc";

  // Makes the bed's folder (readable by the bot, which drops root for nobody).
  XDCCTestBed();
  // Stops the peers by pid.
  ~XDCCTestBed();
  XDCCTestBed(const XDCCTestBed&) = delete;
  XDCCTestBed& operator=(const XDCCTestBed&) = delete;

  // The folder for the packs, the certificates (ca.pem, server.pem) and the peers' logs.
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }

  // Moves this thread (and the threads and processes it starts later) into a
  // private network namespace, starts the peers and adds files (names in
  // dir(), made readable for the bot) as packs 1..n. The bot sends at most
  // `slots` packs at once and queues further requests. Returns "" or why the
  // bed cannot run here.
  std::string Start(const std::vector<std::string>& files, int slots = 20);
  void Stop();

  // Asks the bot (as its admin) whether its queue is empty; nullopt when it
  // does not answer.
  std::optional<bool> QueueEmpty();

 private:
  TempDir dir_;
  int ngircd_ = -1;
  int iroffer_ = -1;
  std::unique_ptr<PeerConn> admin_;
  std::string password_;
};

// Bytes received by the loopback device of the calling thread's network
// namespace so far (in the bed's namespace: the peers' and the client's
// traffic, headers included); -1 when unreadable.
int64_t LoopbackBytes();

}  // namespace loomcrest::testing
