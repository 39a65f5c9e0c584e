// A busy bot through the scripted IRC peer: what its notices mean for the
// wait for the offer, on the fake clock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/download/errors.h"
#include "internal/download/xdcc/bot_reply.h"
#include "tests/download/xdcc/xdcc_exchange_fixture.h"

namespace loomcrest::download {
namespace {

// Checks how texts from a bot are classified, cleaned and told apart from other senders' lines,
// and then how they change the wait for a DCC offer. One table of notices feeds both the
// classifier test and a full exchange, so a new row must hold in both. The exchange tests start a
// download, play the bot on a scripted connection and move a fake clock. That clock must move only
// once the client is known to have read the notice and to be waiting on a timer; the short 50 ms
// waits are real time.
enum class Meaning { other, queued, refused };

struct NoticeCase {
  const char* text;
  Meaning meaning;
  // Compared for each row, not just the queued ones, so the default 0 is also what refused and
  // other texts must give. "You have been queued for pack 7" expects 0 as well: the pack number
  // must not be taken for a place.
  int64_t place = 0;  // queued: the place the text names
};

// iroffer's own texts (provoked against the Debian package) first, then forms of other bots.
const NoticeCase kNotices[] = {
    {"** All Slots Full, Added you to the main queue in position 1. To Remove youself at a later time type \"/msg "
     "Bot xdcc remove\".",
     Meaning::queued, 1},
    {"** You can only have 1 transfer at a time, Added you to the main queue in position 3. To Remove youself at a "
     "later time type \"/msg Bot xdcc remove\".",
     Meaning::queued, 3},
    {"** You can only have 1 transfer at a time, Denied, You already have 1 items queued, Try Again Later",
     Meaning::refused},
    {"** All Slots Full, Denied, You already have that item queued.", Meaning::refused},
    {"** You already requested that pack", Meaning::refused},
    {"** Invalid Pack Number, Try Again", Meaning::refused},
    {"** XDCC SEND denied, you must be on a known channel to request a pack", Meaning::refused},
    {"** All Slots Full, Main queue of size 10 is Full, Try Again Later", Meaning::refused},
    {"** Removed From Queue: Owner Requested Remove", Meaning::refused},
    {"** Sorry, I have exceeded my transfer limit for today.  Try again tomorrow.", Meaning::refused},
    {"** Sending you pack #7 (\"file.mkv\"), which is 6B (resume supported)", Meaning::other},
    {"** You have a DCC pending, Set your client to receive the transfer. (150 seconds remaining until timeout)",
     Meaning::other},
    {"You have been queued for pack 7", Meaning::queued, 0},
    {"\x02Queue position\x02: #12 of 40", Meaning::queued, 12},
    {"hello there, enjoy the show", Meaning::other},
};

class XDCCQueueTest : public XDCCExchangeTest {
 protected:
  void SetUp() override {
    XDCCExchangeTest::SetUp();
    // Set after the base set-up, so nothing done there to the options can replace the fake clock.
    opts_.Clock = clock_;
  }

  // Sends line to the client and returns once the client has read it.
  static void Deliver(PeerConn& c, const std::string& line) {
    c.SendLine(line);
    // Lines on one connection are read in order, so the PONG shows that the client is past the
    // notice. Without it, a test could look at QueuePosition or advance the clock too early.
    c.SendLine("PING :sync");
    EXPECT_EQ(c.ReadLine(), "PONG :sync");
  }

  // Expects the client to take the request back and then to close.
  static void ExpectRemove(PeerConn& c) {
    EXPECT_EQ(c.ReadLine(), "PRIVMSG Bot :XDCC REMOVE");
    c.Close();
  }

  // New for each test, as gtest builds a fixture object per test, but shared by the rounds of a
  // loop inside one. Steps are therefore relative spans, not absolute times.
  std::shared_ptr<core::FakeClock> clock_ = std::make_shared<core::FakeClock>();
};

TEST(BotReplyTest, TextsAreClassified) {
  for (const auto& c : kNotices) {
    SCOPED_TRACE(c.text);
    const botReply r = classifyBotReply(c.text);
    // Two different enums are compared by number, so their enumerators must keep matching values:
    // other 0, queued 1, refused 2.
    EXPECT_EQ(static_cast<int>(r.Kind), static_cast<int>(c.meaning));
    EXPECT_EQ(r.Position, c.place);
  }
}

TEST(BotReplyTest, TextIsCleanedAndCut) {
  // The literals are split after \x03 because a hex escape swallows all hex digits that follow;
  // unsplit, "\x0304" would be a single escape instead of a colour code and its digits.
  EXPECT_EQ(cleanBotText("\x02** \x03"
                         "04,01Invalid\x03 Pack\x0f Number\x1f\x16, \x03"
                         "12Try\x03 Again\x07\r "),
            "** Invalid Pack Number, Try Again");
  EXPECT_EQ(cleanBotText("\x03"
                         "12,345 left"),
            "5 left");  // colours take at most two digits each
  EXPECT_EQ(cleanBotText(std::string(250, 'x')), std::string(200, 'x'));
  std::string umlauts;
  for (int i = 0; i < 150; ++i) {
    umlauts += "\xc3\xbc";  // two bytes, one character
  }
  // The limit of 200 counts characters, not bytes: 150 umlauts are 300 bytes and stay whole.
  EXPECT_EQ(cleanBotText(umlauts), umlauts);
  // 300 characters are cut to 200, which is 400 bytes: the first 300 bytes plus 100 more, or 50
  // umlauts. The cut must not split a character.
  EXPECT_EQ(cleanBotText(umlauts + umlauts), umlauts + umlauts.substr(0, 100));
}

TEST(BotReplyTest, OnlyPrivateTextOfTheBotCounts) {
  struct Case {
    const char* line;
    const char* text;  // nullptr: not the bot's private text
  };
  // The sender's nick matches in any case, and a target of tester_ is accepted like tester, since
  // the function is told only the bot's nick. In the last row the bot's name stands in the text
  // alone, which does not make it the sender.
  const Case cases[] = {
      {":Bot!b@h NOTICE tester :** Invalid Pack Number", "** Invalid Pack Number"},
      {":bOT!b@h PRIVMSG tester_ :queued", "queued"},
      {":Other!o@h NOTICE tester :** Invalid Pack Number", nullptr},
      {":Bot!b@h PRIVMSG #chan :** Invalid Pack Number", nullptr},
      {":Bot!b@h PRIVMSG tester :\x01VERSION\x01", nullptr},
      {":Bot!b@h JOIN :#chan", nullptr},
      {":irc.test NOTICE tester :Bot denied", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto text = privateTextFrom(c.line, "Bot");
    if (c.text == nullptr) {
      EXPECT_FALSE(text.has_value());
    } else {
      ASSERT_TRUE(text.has_value());
      EXPECT_EQ(*text, c.text);
    }
  }
}

// Each text from the bot and from another nick: only the bot's queue notice
// outlasts the 45 s, only its refusal ends the wait at once.
TEST_F(XDCCQueueTest, NoticesDecideTheWait) {
  for (const auto& c : kNotices) {
    for (const char* from : {"Bot", "Other"}) {
      SCOPED_TRACE(std::string(from) + ": " + c.text);
      // A queued round ends by cancelling its context, so each round needs a fresh one.
      std::tie(ctx_, cancel_) = core::WithCancel(core::Background());
      auto progress = NewProgress(0, clock_);
      Start(progress);
      auto conn = Registered();
      ASSERT_TRUE(conn);
      const Meaning meaning = std::string(from) == "Bot" ? c.meaning : Meaning::other;
      conn->SendLine(fmt::format(":{}!x@h NOTICE tester :{}", from, c.text));
      if (meaning == Meaning::refused) {
        auto out = Finish();
        EXPECT_EQ(out.err.Message(), "xdcc_refused: " + cleanBotText(c.text));
        EXPECT_TRUE(core::Is(out.err, ErrXDCCRefused));
        EXPECT_EQ(out.progress, progress);
        EXPECT_TRUE(conn->WaitClosed());
        continue;
      }
      conn->SendLine("PING :sync");
      EXPECT_EQ(conn->ReadLine(), "PONG :sync");
      // A timer set only after the advance would count from the new time and never run out, as the
      // clock moves no further.
      ASSERT_TRUE(clock_->WaitForWaiters(1));
      clock_->Advance(45s);
      if (meaning == Meaning::other) {
        EXPECT_EQ(Finish().err.Message(), "xdcc_offer_timeout");
        EXPECT_TRUE(conn->WaitClosed()) << "nothing more was sent";
        continue;
      }
      EXPECT_EQ(result_.wait_for(50ms), std::future_status::timeout) << "a queued request outlasts 45 s";
      EXPECT_EQ(progress->QueuePosition.load(), c.place);
      cancel_();  // a pause while queued
      ExpectRemove(*conn);
      // Cancelling while queued reports the offer timeout, whereas a queue wait that runs out
      // reports xdcc_queue_timeout.
      EXPECT_EQ(Finish().err.Message(), "xdcc_offer_timeout");
      EXPECT_EQ(progress->QueuePosition.load(), kNotQueued);
    }
  }
}

TEST_F(XDCCQueueTest, QueuedRequestGetsItsOfferLater) {
  auto progress = NewProgress(0, clock_);
  Start(progress);
  auto conn = Registered();
  ASSERT_TRUE(conn);
  const std::string queued = "** All Slots Full, Added you to the main queue in position {}.";
  Deliver(*conn, ":Bot!b@h NOTICE tester :" + fmt::format(fmt::runtime(queued), 2));
  // The repeat leaves the place at 2 and must add no second log line.
  Deliver(*conn, ":Bot!b@h NOTICE tester :" + fmt::format(fmt::runtime(queued), 2));
  EXPECT_EQ(progress->QueuePosition.load(), 2);
  clock_->Advance(2h);
  Deliver(*conn, ":Bot!b@h NOTICE tester :" + fmt::format(fmt::runtime(queued), 1));
  EXPECT_EQ(progress->QueuePosition.load(), 1);
  clock_->Advance(3h);
  // The offered size 6 is the length of "abcdef" and the count awaited below before the sender
  // closes; change them together.
  conn->SendLine(DCCOfferLine("Bot", "tester", "file.mkv", dcc_.port(), 6));
  auto sender = dcc_.Accept();
  ASSERT_TRUE(sender);
  ASSERT_TRUE(sender->Send("abcdef"));
  ASSERT_TRUE(sender->AwaitWord(6));
  sender->Close();
  auto out = Finish();
  ASSERT_FALSE(out.err) << out.err;
  EXPECT_EQ(ReadFile(dest_), "abcdef");
  EXPECT_EQ(progress->QueuePosition.load(), kNotQueued);

  std::vector<std::string> queue_lines;
  for (const auto& line : log_->Lines()) {
    if (line.find("queued by") != std::string::npos) {
      queue_lines.push_back(line);
    }
  }
  const std::vector<std::string> want = {
      "XDCC pack 7 queued by Bot: \"** All Slots Full, Added you to the main queue in position 2.\"\n",
      "XDCC pack 7 queued by Bot: \"** All Slots Full, Added you to the main queue in position 1.\"\n"};
  EXPECT_EQ(queue_lines, want) << "logged once, then when the place changes";
}

TEST_F(XDCCQueueTest, QueueLimitTakesTheRequestBack) {
  struct Case {
    const char* name;
    core::Duration queue_wait;
    core::Duration runs_out;  // after the queue notice
  };
  // The limit equals queue_wait except when that is zero: then a queue notice buys no extra time.
  const Case cases[] = {
      {"default six hours", kDefaultXDCCQueueWait, 6h},
      {"ten minutes", 10min, 10min},
      {"zero keeps the 45 s", 0s, 45s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opts_.QueueWait = c.queue_wait;
    Start();
    auto conn = Registered();
    ASSERT_TRUE(conn);
    Deliver(*conn, ":Bot!b@h NOTICE tester :** All Slots Full, Added you to the main queue in position 4.");
    ASSERT_TRUE(clock_->WaitForWaiters(1));
    // Brackets the limit to the second: with ten minutes, the download is still pending at 9:59
    // and ends at 10:00.
    clock_->Advance(c.runs_out - 1s);
    EXPECT_EQ(result_.wait_for(50ms), std::future_status::timeout);
    clock_->Advance(1s);
    ExpectRemove(*conn);
    // The zero row expects this too: once queued, running out after 45 s is still a queue timeout.
    EXPECT_EQ(Finish().err.Message(), "xdcc_queue_timeout");
    auto lines = log_->Lines();
    // Must stop the test here, since back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("Leaving the queue of Bot for XDCC pack 7"), std::string::npos) << lines.back();
  }
}

}  // namespace
}  // namespace loomcrest::download
