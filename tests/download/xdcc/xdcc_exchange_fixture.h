// The test plays the IRC server (and, where needed, the bot's DCC side) on
// loopback while DownloadXDCCToFile runs on another thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/log.h"
#include "internal/download/http/download.h"
#include "internal/download/progress.h"
#include "internal/download/xdcc/xdcc.h"
#include "tests/download/xdcc/xdcc_test_peer.h"
#include "tests/support/temp_dir.h"

namespace loomcrest::download {

namespace fs = std::filesystem;
using loomcrest::testing::DCCOfferLine;
using loomcrest::testing::Listener;
using loomcrest::testing::PeerConn;
using loomcrest::testing::ReadFile;
using loomcrest::testing::TempDir;
using namespace std::chrono_literals;

// The download thread writes while the test thread reads, hence the mutex; Lines returns a copy
// that can be inspected without holding it.
class CaptureSink final : public core::LogSink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    // Every line must carry the full 20-character prefix: substr throws std::out_of_range on
    // anything shorter.
    lines_.emplace_back(line.substr(20));  // without the date-time prefix
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Change opts_ before Start, because the download thread reads opts_, ctx_ and dest_ through this
// object. Each Start is paired with at most one Finish, which takes the outcome out of result_.
class XDCCExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(irc_.ok());
    ASSERT_TRUE(dcc_.ok());
    std::tie(ctx_, cancel_) = core::WithCancel(core::Background());
    saved_sinks_ = core::LogSinks();
    core::SetLogSinks({log_});
    opts_.Nick = "tester";
    opts_.Host = "127.0.0.1";
    opts_.Port = irc_.port();
    opts_.Channel = "#chan";
    opts_.Bot = "Bot";
    opts_.Package = 7;
    opts_.Filename = "file.mkv";
  }
  void TearDown() override {
    // Cancel before waiting, or a test that gave up halfway would wait for an exchange nobody
    // stops. After Finish the future is no longer valid and the wait is skipped. The old sinks
    // return last, so the thread's final lines still reach log_.
    cancel_();
    if (result_.valid()) {
      result_.wait();
    }
    core::SetLogSinks(saved_sinks_);
  }

  void Start(const ProgressPtr& progress = nullptr) {
    result_ = std::async(std::launch::async, [this, progress] {
      return DownloadXDCCToFile(ctx_, dest_.string(), nullptr, progress, opts_);
    });
  }
  DownloadOutcome Finish() {
    // On a hang the cancellation lets get() return, so the test fails with a message instead of
    // blocking the whole run.
    if (result_.wait_for(10s) != std::future_status::ready) {
      cancel_();
      ADD_FAILURE() << "exchange did not end";
    }
    return result_.get();
  }

  // Accepts the client and reads NICK and USER.
  std::unique_ptr<PeerConn> AcceptClient(const std::string& nick = "tester") {
    auto c = irc_.Accept();
    if (!c) {
      ADD_FAILURE() << "no IRC connection";
      return nullptr;
    }
    EXPECT_EQ(c->ReadLine(), "NICK " + nick);
    EXPECT_EQ(c->ReadLine(), "USER " + nick + " 0 * :loomcrest");
    return c;
  }
  // Accepts, registers and reads the JOIN and the request.
  std::unique_ptr<PeerConn> Registered() {
    // The expected lines are built from SetUp's nick, channel, bot and pack; a test that changes
    // those has to use AcceptClient and read the rest itself. The result may be null, with the
    // failure already recorded, so callers assert on it.
    auto c = AcceptClient();
    if (c) {
      c->SendLine(":irc.test 001 tester :Welcome");
      EXPECT_EQ(c->ReadLine(), "JOIN #chan");
      EXPECT_EQ(c->ReadLine(), "PRIVMSG Bot :XDCC SEND 7");
    }
    return c;
  }

  // Must stay ahead of dest_, whose initializer uses it. The parent folders named there are not
  // created here; that is left to the download.
  TempDir tmp_;
  fs::path dest_ = tmp_ / "shows" / "s01" / "file.mkv";
  Listener irc_;
  Listener dcc_;
  XDCCOptions opts_;
  core::ContextPtr ctx_;
  std::function<void()> cancel_;
  std::shared_ptr<CaptureSink> log_ = std::make_shared<CaptureSink>();
  std::vector<std::shared_ptr<core::LogSink>> saved_sinks_;
  std::future<DownloadOutcome> result_;
};

}  // namespace loomcrest::download
