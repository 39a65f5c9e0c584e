/*
 * Tests both directions of IRC line handling: received chunks are cut into lines under a length
 * bound, and outgoing text that would become more than one line is refused. The buffer test works
 * in memory alone. The writer tests dial a loopback listener and judge by the bytes that arrive
 * there, not only by the error returned. The last test runs a whole exchange on a second thread
 * against a scripted server, then cancels it, because no offer ever comes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/download/xdcc/irc_line.h"
#include "internal/download/xdcc/xdcc.h"
#include "internal/download/xdcc/xdcc_conn.h"
#include "tests/download/xdcc/xdcc_test_peer.h"
#include "tests/support/temp_dir.h"

namespace loomcrest::download {
namespace {

using loomcrest::testing::Listener;
using loomcrest::testing::PeerConn;
using loomcrest::testing::TempDir;
using namespace std::chrono_literals;
using namespace std::string_literals;

TEST(IRCLineBuffer, SplitsChunksIntoLines) {
  ircLineBuffer buf;
  auto next = [&] {
    auto line = buf.Next(16);
    return line ? line->value_or("<none>") : line.error().Message();
  };
  // A trailing CR does not end the line. The LF arrives with the next chunk, and the line then
  // comes out with both bytes still on it.
  buf.Append("PING :a\r");
  EXPECT_EQ(next(), "<none>");
  buf.Append("\nJOIN #x\r\n:s 0");
  EXPECT_EQ(next(), "PING :a\r\n");
  EXPECT_EQ(next(), "JOIN #x\r\n");
  EXPECT_EQ(next(), "<none>");
  buf.Append("01 n :hi\r\n");
  EXPECT_EQ(next(), ":s 001 n :hi\r\n");
  // A line may fill the bound exactly, not exceed it.
  buf.Append(std::string(15, 'x') + "\n");
  EXPECT_EQ(next(), std::string(15, 'x') + "\n");
  // The bound counts the LF: 15 + 1 = 16 bytes passed above, 16 + 1 = 17 fail here.
  buf.Append(std::string(16, 'y') + "\n");
  EXPECT_EQ(next(), "irc_line_too_long");

  // Without any LF the error must still come once the bound is passed, or a peer that never ends
  // its line could grow the buffer without limit.
  ircLineBuffer endless;
  endless.Append(std::string(17, 'z'));
  EXPECT_EQ(endless.Next(16).error().Message(), "irc_line_too_long");
}

TEST(IRCLineWriter, RefusesLineBreaksAndNUL) {
  Listener server;
  ASSERT_TRUE(server.ok());
  netConn conn;
  auto ctx = core::Background();
  ASSERT_TRUE(conn.Dial(ctx, "127.0.0.1", server.port(), false).IsNil());
  auto peer = server.Accept();
  ASSERT_TRUE(peer);

  // The s suffix keeps the bytes behind the NUL; a std::string built from the plain literal would
  // stop there and hold just "JOIN #a".
  for (const std::string& line : {"JOIN #a\r\nPRIVMSG Victim :hi"s, "JOIN #a\nQUIT"s, "JOIN #a\rQUIT"s,
                                  "JOIN #a\0QUIT"s, "JOIN #a\r\n"s, "\n"s}) {
    SCOPED_TRACE(line);
    core::Error err = conn.WriteLine(ctx, line);
    EXPECT_TRUE(core::Is(err, ErrIRCLineInvalid)) << err;
  }
  // WriteLine adds the CRLF itself, so 8 characters become the 10 bytes read below. That is also
  // why text which already ends in a line break is refused above.
  ASSERT_TRUE(conn.WriteLine(ctx, "JOIN #ok").IsNil());
  // Nothing of the refused lines went out: the first bytes are the good line.
  EXPECT_EQ(peer->ReadExact(10), "JOIN #ok\r\n");
  EXPECT_EQ(peer->ReadLine(50ms), std::nullopt);
}

// The scripted server plays an IRC server while the exchange gets names that
// validation would refuse; the writer still keeps every injected command out.
TEST(IRCLineWriter, ExchangeNeverSendsAnInjectedLine) {
  struct Case {
    const char* name;
    std::string channel;
    std::string bot;
    std::string ping;  // sent by the server before the welcome
    std::vector<std::string> want_after_welcome;
  };
  // Only the offending line is dropped and the exchange goes on: a bad channel costs the JOIN, a
  // bad bot name the request, a bad ping argument the PONG.
  const std::vector<Case> cases = {
      {"channel", "#gamma\r\nPRIVMSG Victim :injected line", "Bot", "", {"PRIVMSG Bot :XDCC SEND 7"}},
      {"bot", "#chan", "XBot :XDCC SEND 5\r\nQUIT :smuggled", "", {"JOIN #chan"}},
      {"ping argument", "#chan", "Bot", "PING :x\rQUIT :smuggled", {"JOIN #chan", "PRIVMSG Bot :XDCC SEND 7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listener server;
    ASSERT_TRUE(server.ok());
    TempDir tmp;
    XDCCOptions opts;
    opts.Nick = "tester";
    opts.Host = "127.0.0.1";
    opts.Port = server.port();
    opts.Channel = c.channel;
    opts.Bot = c.bot;
    opts.Package = 7;
    opts.Filename = "file.mkv";
    auto [ctx, cancel] = core::WithCancel(core::Background());
    auto done = std::async(std::launch::async, [&, ctx = ctx] {
      return DownloadXDCCToFile(ctx, (tmp / "file.mkv").string(), nullptr, nullptr, opts);
    });

    auto peer = server.Accept();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->ReadLine(), "NICK tester");
    EXPECT_EQ(peer->ReadLine(), "USER tester 0 * :loomcrest");
    if (!c.ping.empty()) {
      peer->SendLine(c.ping);
    }
    peer->SendLine(":irc.test 001 tester :Welcome");
    std::vector<std::string> got;
    // Reads until 300 ms pass in silence, so an extra line fails the comparison just as a missing
    // one does.
    while (auto line = peer->ReadLine(300ms)) {
      got.push_back(*line);
    }
    EXPECT_EQ(got, c.want_after_welcome);
    cancel();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(done.get().err.Message(), "xdcc_offer_timeout");
  }
}

}  // namespace
}  // namespace loomcrest::download
