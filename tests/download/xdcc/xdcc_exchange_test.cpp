/*
 * Runs DownloadXDCCToFile against a scripted IRC server and bot, covering the full protocol, each
 * way it can fail, cancellation and timeouts. Most tests follow one path: adjust the options,
 * start the download on its own thread, play the server's lines in order, then collect the outcome
 * and compare error code, progress, files and log. Reading a reply also synchronises the two
 * threads, since it proves the client has handled what was sent before it. Checks that no
 * connection is pending on the DCC listener show that an offer was not followed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "tests/download/xdcc/xdcc_exchange_fixture.h"

namespace loomcrest::download {
namespace {

TEST_F(XDCCExchangeTest, FullExchangeFollowsTheProtocol) {
  // A nick of blanks counts as not given, and the client registers as "loomcrest".
  opts_.Nick = "   ";
  // Covers the cleanup of the list: the blank entry is skipped, " #beta " is trimmed, and "#chan",
  // also the main channel, is joined only once.
  opts_.PrerequisiteChannels = {"#Alpha", "  ", " #beta ", "#chan"};
  auto progress = NewProgress(0);
  // Zeroed so that the check at the end can tell that the download set the start time itself.
  progress->Start.store(core::TimePoint{});
  Start(progress);

  auto c = AcceptClient("loomcrest");
  ASSERT_TRUE(c);
  c->SendLine("PING :early");
  EXPECT_EQ(c->ReadLine(), "PONG :early");
  // Numeric 433 means the nick is taken. Each refusal adds one more underscore to the last nick
  // tried, and registration goes on over the same connection.
  c->SendLine(":irc.test 433 * loomcrest :Nickname is already in use");
  EXPECT_EQ(c->ReadLine(), "NICK loomcrest_");
  c->SendLine(":irc.test 433 * loomcrest_ :Nickname is already in use");
  EXPECT_EQ(c->ReadLine(), "NICK loomcrest__");
  c->SendLine(":irc.test NOTICE * :*** Looking up your hostname");
  // No real 001 is sent in this test: the number standing in a notice's text is enough to set off
  // the joins, while the notice before it, without the number, is not.
  c->SendLine(":irc.test NOTICE loomcrest__ :relay 001 here counts as welcome");
  EXPECT_EQ(c->ReadLine(), "JOIN #Alpha");
  EXPECT_EQ(c->ReadLine(), "JOIN #beta");
  EXPECT_EQ(c->ReadLine(), "JOIN #chan");
  EXPECT_EQ(c->ReadLine(), "PRIVMSG Bot :XDCC SEND 7");

  // The argument is echoed as it came, here without a colon, where the earlier ping had one.
  c->SendLine("PING irc.test");
  EXPECT_EQ(c->ReadLine(), "PONG irc.test");
  // An offer from someone else, a malformed one from the bot, then the real one
  // as a notice from the bot's nick in other letter case.
  c->SendLine(DCCOfferLine("Mallory", "loomcrest__", "file.mkv", dcc_.port(), 5));
  // The literal is split after \x01 because a hex escape takes in every hex digit that follows,
  // and the D and C of "DCC" are such digits.
  c->SendLine(
      ":bot!b@h PRIVMSG loomcrest__ :\x01"
      "DCC SEND file.mkv\x01");
  // DCC writes the IPv4 address as one decimal number: 127 * 16777216 + 1 = 2130706433 is
  // 127.0.0.1. The 6 after the port is the file size.
  c->SendLine(
      ":BOT!b@h NOTICE loomcrest__ :\x01"
      "DCC SEND file.mkv 2130706433 " +
      std::to_string(dcc_.port()) + " 6\x01");

  auto sender = dcc_.Accept();
  ASSERT_TRUE(sender);
  EXPECT_FALSE(dcc_.HasPending());  // Mallory's offer was not followed
  ASSERT_TRUE(sender->Send("abcdef"));
  // A DCC receiver reports its running total of bytes back. Waiting for 6 means all of "abcdef"
  // has arrived before the sender closes.
  ASSERT_TRUE(sender->AwaitWord(6));
  sender->Close();

  auto out = Finish();
  ASSERT_FALSE(out.err) << out.err;
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.result->FilePath, dest_.string());
  EXPECT_EQ(out.result->Bytes, 6);
  EXPECT_EQ(ReadFile(dest_), "abcdef");
  EXPECT_EQ(out.progress, progress);
  EXPECT_EQ(progress->Expected.load(), 6);
  EXPECT_EQ(progress->Downloaded.load(), 6);
  EXPECT_NE(progress->Start.load(), core::TimePoint{});
  // Nothing else was sent: no QUIT, no second request.
  EXPECT_TRUE(c->WaitClosed());

  auto lines = log_->Lines();
  // Compared as a whole list, so an additional line, such as a second join of #chan, would fail
  // too.
  const std::vector<std::string> want = {
      "IRC job: host=127.0.0.1 port=" + std::to_string(irc_.port()) + " tls=false channel=#chan bot=Bot package=7\n",
      "Joining channel: #Alpha\n", "Joining channel: #beta\n", "Joining channel: #chan\n", "Requesting XDCC pack 7\n"};
  EXPECT_EQ(lines, want);
}

TEST_F(XDCCExchangeTest, NameMismatchFailsWithoutConnectingToTheBot) {
  // Differs from the offered name in letter case alone: file names are matched exactly, unlike the
  // bot's nick.
  opts_.Filename = "file.MKV";
  Start(NewProgress(0));
  auto c = Registered();
  ASSERT_TRUE(c);
  c->SendLine(DCCOfferLine("Bot", "tester", "file.mkv", dcc_.port(), 6));
  auto out = Finish();
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err.Message(), "xdcc_filename_mismatch: expected=\"file.MKV\" offered=\"file.mkv\"");
  EXPECT_TRUE(core::Is(out.err, ErrXDCCFilenameMismatch));
  EXPECT_EQ(OfferedFilename(out.err), "file.mkv");
  const auto* mismatch = core::As<XDCCFilenameMismatchError>(out.err);
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->Expected, "file.MKV");
  EXPECT_FALSE(out.result.has_value());
  // On a mismatch the outcome carries no progress, although a record was passed in; a failure for
  // missing fields hands the caller's record back.
  EXPECT_EQ(out.progress, nullptr);
  EXPECT_FALSE(dcc_.HasPending());
  EXPECT_FALSE(fs::exists(PartPath(dest_.string())));
  // An error of another kind yields an empty name, so callers can ask without checking the type
  // first.
  EXPECT_EQ(OfferedFilename(core::NewError("other")), "");
}

TEST_F(XDCCExchangeTest, MissingFieldsFailBeforeConnecting) {
  struct Case {
    const char* name;
    std::function<void(XDCCOptions&)> change;
  };
  const Case cases[] = {
      {"no bot", [](XDCCOptions& o) { o.Bot = "  "; }},
      {"no filename", [](XDCCOptions& o) { o.Filename = ""; }},
      {"pack 0", [](XDCCOptions& o) { o.Package = 0; }},
      {"negative pack", [](XDCCOptions& o) { o.Package = -2; }},
      {"neither host nor network",
       [](XDCCOptions& o) {
         o.Host = " ";
         o.Network = "";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case spoils a fresh copy, so exactly one requirement is broken at a time.
    XDCCOptions o = opts_;
    c.change(o);
    auto p = NewProgress(0);
    // Called on the test's own thread, with no server script: it has to return before it dials,
    // which the check for a pending connection confirms.
    auto out = DownloadXDCCToFile(ctx_, dest_.string(), nullptr, p, o);
    EXPECT_EQ(out.err.Message(), "xdcc_missing_fields");
    EXPECT_EQ(out.progress, p);
    EXPECT_FALSE(irc_.HasPending());
  }
  XDCCOptions bad_port = opts_;
  bad_port.Port = 0;
  EXPECT_EQ(DownloadXDCCToFile(ctx_, dest_.string(), nullptr, nullptr, bad_port).err.Message(), "missing irc.port");
  // Validation comes ahead of the "IRC job" line, so refused options leave no trace in the log.
  EXPECT_TRUE(log_->Lines().empty());
}

TEST_F(XDCCExchangeTest, PhaseTimeoutsRunOnTheClock) {
  struct Case {
    const char* name;
    bool registered;
    core::Duration limit;
    const char* code;
  };
  const Case cases[] = {
      {"registration", false, 15s, "irc_handshake_timeout"},
      {"offer", true, 45s, "xdcc_offer_timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<core::FakeClock>();
    opts_.Clock = fake;
    Start();
    auto conn = c.registered ? Registered() : AcceptClient();
    ASSERT_TRUE(conn);
    if (c.registered) {
      // An offer from another nick does not end the wait.
      conn->SendLine(DCCOfferLine("Other", "tester", "file.mkv", dcc_.port(), 6));
      // The PONG proves that the client has already read the foreign offer before it and is still
      // waiting.
      conn->SendLine("PING :keepalive");
      EXPECT_EQ(conn->ReadLine(), "PONG :keepalive");
    }
    // Time may move only once the exchange waits on the clock; a deadline set after the jump would
    // lie beyond the time the test advances to.
    ASSERT_TRUE(fake->WaitForWaiters(1));
    // Stops one second short of the limit, for the offer at 44 s of 45 s, where the exchange must
    // still be running; the last second then ends it.
    fake->Advance(c.limit - 1s);
    EXPECT_EQ(result_.wait_for(0s), std::future_status::timeout);
    fake->Advance(1s);
    auto out = Finish();
    EXPECT_EQ(out.err.Message(), c.code);
    EXPECT_TRUE(conn->WaitClosed());
    EXPECT_FALSE(dcc_.HasPending());
  }
}

TEST_F(XDCCExchangeTest, CancellationEndsEachPhasePromptly) {
  struct Case {
    const char* name;
    int phase;  // 0 TLS handshake, 1 registration, 2 offer, 3 transfer
    std::string code;
  };
  // Cancelling during registration or the offer wait is reported under that phase's timeout code.
  // An empty code stands for the connect phase, where the error is matched by kind because its
  // text is not fixed here.
  const Case cases[] = {
      {"connect", 0, ""},
      {"registration", 1, "irc_handshake_timeout"},
      {"offer", 2, "xdcc_offer_timeout"},
      {"transfer", 3, "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A cancelled context stays cancelled, so every phase needs a new one.
    std::tie(ctx_, cancel_) = core::WithCancel(core::Background());
    opts_.TLS = c.phase == 0;
    Start(NewProgress(0));
    std::unique_ptr<PeerConn> conn;
    std::unique_ptr<PeerConn> sender;
    if (c.phase == 0) {
      conn = irc_.Accept();  // takes the TCP connection, never answers the TLS hello
    } else if (c.phase == 1) {
      conn = AcceptClient();
    } else {
      conn = Registered();
    }
    ASSERT_TRUE(conn);
    if (c.phase == 3) {
      conn->SendLine(DCCOfferLine("Bot", "tester", "file.mkv", dcc_.port(), 100));
      sender = dcc_.Accept();
      ASSERT_TRUE(sender);
      sender->Send("0123456789");
      // Makes sure the ten bytes were received before the cancellation, so the content of the part
      // file checked below is certain.
      ASSERT_TRUE(sender->AwaitWord(10));
    }
    auto t0 = std::chrono::steady_clock::now();
    cancel_();
    auto out = Finish();
    // Loose bound: well below every phase timeout, so only a cancellation that was ignored fails.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    ASSERT_TRUE(out.err);
    if (c.code.empty()) {
      EXPECT_TRUE(core::Is(out.err, core::ErrCanceled)) << out.err;
    } else {
      EXPECT_EQ(out.err.Message(), c.code);
    }
    if (c.phase == 3) {
      // A cancelled transfer keeps its part file with the 10 of 100 bytes that arrived.
      EXPECT_EQ(ReadFile(PartPath(dest_.string())), "0123456789");
      EXPECT_TRUE(sender->WaitClosed());
    }
    EXPECT_TRUE(conn->WaitClosed());
  }
}

TEST_F(XDCCExchangeTest, ServerFailuresEndTheExchange) {
  struct Case {
    const char* name;
    std::function<void(PeerConn&)> server;
    std::string code;
  };
  // The second case sends no line ending at all, so it must fail on length alone; the third is too
  // long although it ends properly.
  const Case cases[] = {
      {"end of stream", [](PeerConn& c) { c.Close(); }, "EOF"},
      {"endless line", [](PeerConn& c) { c.Send(":irc.test NOTICE * :" + std::string(17000, 'a')); },
       "irc_line_too_long"},
      {"overlong line with end", [](PeerConn& c) { c.SendLine(":x NOTICE * :" + std::string(16400, 'b')); },
       "irc_line_too_long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    auto conn = AcceptClient();
    ASSERT_TRUE(conn);
    // 20 + 16000 = 16020 characters pass, while the third case's 13 + 16400 = 16413 do not, so the
    // client's bound lies between the two.
    conn->SendLine(":irc.test NOTICE * :" + std::string(16000, 'k'));  // long but allowed
    c.server(*conn);
    auto out = Finish();
    EXPECT_EQ(out.err.Message(), c.code);
  }
}

TEST_F(XDCCExchangeTest, LegacyNetworkWithTLSIsDialledWithTLS) {
  // With host empty and port 0, address, port and TLS all have to come from the network URL, whose
  // ircs scheme asks for TLS.
  opts_.Host = "";
  opts_.Port = 0;
  opts_.Network = "ircs://127.0.0.1:" + std::to_string(irc_.port()) + "/";
  Start();
  auto conn = irc_.Accept();
  ASSERT_TRUE(conn);
  auto hello = conn->ReadExact(1);
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ((*hello)[0], '\x16');  // a TLS handshake record, not "NICK"
  // The listener speaks no TLS, so closing is what ends the handshake. Just the presence of an
  // error is checked, not its wording.
  conn->Close();
  auto out = Finish();
  EXPECT_TRUE(out.err);
  auto lines = log_->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "IRC job: host=127.0.0.1 port=" + std::to_string(irc_.port()) +
                          " tls=true channel=#chan bot=Bot package=7\n");
}

// Stands outside the fixture, whose options are fixed to 127.0.0.1. The address is given without
// brackets, and the unset nick falls back to "loomcrest".
TEST(XDCCExchangeIPv6Test, IPv6LiteralIsDialled) {
  Listener irc("::1");
  if (!irc.ok()) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  TempDir tmp;
  XDCCOptions o;
  o.Host = "::1";
  o.Port = irc.port();
  o.Bot = "Bot";
  o.Channel = "#c";
  o.Package = 1;
  o.Filename = "f";
  auto [ctx, cancel] = core::WithCancel(core::Background());
  auto fut = std::async(std::launch::async,
                        [&, ctx = ctx] { return DownloadXDCCToFile(ctx, (tmp / "f").string(), nullptr, nullptr, o); });
  auto conn = irc.Accept();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->ReadLine(), "NICK loomcrest");
  // Read USER too: closing with it unread would reset the connection instead of ending it.
  EXPECT_EQ(conn->ReadLine(), "USER loomcrest 0 * :loomcrest");
  conn->Close();
  EXPECT_EQ(fut.get().err.Message(), "EOF");
  cancel();
}

}  // namespace
}  // namespace loomcrest::download

namespace loomcrest::download {
namespace {

struct OfferTotalCase {
  int64_t offered;   // the offer's size; 0: the offer names none
  int64_t expected;  // the instruction's size; 0: not given
  int64_t shown;     // the progress record's total
};

// Joins the exchange fixture with gtest's parameter interface, so one test body runs once per case
// with its own listeners and folder.
class XDCCOfferTotalTest : public XDCCExchangeTest, public ::testing::WithParamInterface<OfferTotalCase> {};

// The offer's size fills in for an instruction without one; an instruction's size stays.
TEST_P(XDCCOfferTotalTest, ProgressTotal) {
  const OfferTotalCase c = GetParam();
  opts_.ExpectedSize = c.expected;
  auto progress = NewProgress(c.expected);
  Start(progress);
  auto conn = Registered();
  ASSERT_TRUE(conn);
  conn->SendLine(DCCOfferLine("Bot", "tester", "file.mkv", dcc_.port(), c.offered));
  auto sender = dcc_.Accept();
  ASSERT_TRUE(sender);
  ASSERT_TRUE(sender->Send("abcdef"));
  ASSERT_TRUE(sender->AwaitWord(6));
  sender->Close();
  auto out = Finish();
  ASSERT_FALSE(out.err) << out.err;
  // The count is of bytes received, whatever total was announced: with 9 expected and 6 sent, the
  // download still ends without error and shows 6 of 9.
  EXPECT_EQ(progress->Downloaded.load(), 6);
  EXPECT_EQ(progress->Expected.load(), c.shown);
}

// All four pairings of known and unknown sizes. With neither known the total stays 0, and the
// sender's close marks the end.
INSTANTIATE_TEST_SUITE_P(Offers, XDCCOfferTotalTest,
                         ::testing::Values(OfferTotalCase{6, 0, 6}, OfferTotalCase{0, 0, 0}, OfferTotalCase{6, 9, 9},
                                           OfferTotalCase{0, 9, 9}));

}  // namespace
}  // namespace loomcrest::download
