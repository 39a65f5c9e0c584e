// Continuing a DCC transfer from the partial file with DCC RESUME/ACCEPT,
// against a scripted bot, and the fallbacks to a transfer from zero.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "internal/download/partfile.h"
#include "internal/download/xdcc/dcc.h"
#include "tests/download/xdcc/xdcc_exchange_fixture.h"

namespace loomcrest::download {
namespace {

using loomcrest::testing::WriteFile;

// Byte i is (i * 37 + 11) % 251, so Pattern(3) holds 11, 48 and 85. 251 is prime, so the sequence
// repeats only every 251 bytes. Position 40000 falls 91 bytes into a period, so a tail written at
// the wrong offset, or sent from byte 0, fails the comparison with the whole file.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>((i * 37 + 11) % 251);
  }
  return s;
}

// The \x01 bytes delimit a CTCP message inside an ordinary PRIVMSG. The sender's nick is a
// parameter so that a test can speak as the bot, as the bot in another letter case, or as a
// stranger.
std::string CTCPLine(std::string_view from, std::string_view text) {
  return fmt::format(":{}!bot@host PRIVMSG tester :\x01{}\x01", from, text);
}

class XDCCResumeTest : public XDCCExchangeTest {
 protected:
  // The sidecar this job's transfer would have written for offer.
  xdccPartMeta Sidecar(const std::string& name, int64_t size) {
    xdccPartMeta m;
    m.Host = "127.0.0.1";
    // The scripted server's port is known only at run time, so it is read from the listener. The
    // fallback cases change Host, Bot, Pack or OfferedSize one at a time, and each change alone
    // must stop the resume.
    m.Port = irc_.port();
    m.Channel = "#chan";
    m.Bot = "Bot";
    m.Pack = 7;
    m.OfferedName = name;
    m.OfferedSize = size;
    return m;
  }
  // The bytes and the sidecar are written independently, so a test can make them disagree, as with
  // 12000 kept bytes for an offer of 10000. Call it before Start, so that the job finds both files
  // when the offer arrives.
  void Partial(const std::string& bytes, const xdccPartMeta& meta) {
    fs::create_directories(dest_.parent_path());
    WriteFile(PartPath(dest_.string()), bytes);
    WriteFile(MetaPath(dest_.string()), EncodeXDCCPartMeta(meta));
  }
  // Registers, offers name (in the form given) of size bytes, and reads what
  // the client sends next.
  std::unique_ptr<PeerConn> Offer(const std::string& offered_form, int64_t size) {
    auto c = Registered();
    if (c) {
      c->SendLine(
          fmt::format(":Bot!b@h PRIVMSG tester :\x01"
                      "DCC SEND {} 2130706433 {} {}\x01",
                      offered_form, dcc_.port(), size));
    }
    return c;
  }
  // Gives the line as ReadLine returns it, without CR LF. The name must have the same quoting as
  // in the offer, and the port is the offered one, which ties the request to that offer.
  std::string ResumeLine(const std::string& name_form, int64_t position) {
    return fmt::format(
        "PRIVMSG Bot :\x01"
        "DCC RESUME {} {} {}\x01",
        name_form, dcc_.port(), position);
  }
  // Lines are handled in order: once the PONG is back, every earlier line was seen.
  void Sync(PeerConn& c) {
    c.SendLine("PING :sync");
    EXPECT_EQ(c.ReadLine(), "PONG :sync");
  }
  // Compares whole entries including their newline, so a message with other numbers or extra text
  // does not count.
  bool Logged(const std::string& want) {
    auto lines = log_->Lines();
    return std::find(lines.begin(), lines.end(), want + "\n") != lines.end();
  }
};

TEST_F(XDCCResumeTest, AcceptedResumeAppendsOnlyTheRest) {
  struct Case {
    const char* name;
    std::string filename;
    std::string offered_form;  // and the form RESUME must use
    std::string accept_form;   // as the bot echoes it
  };
  const Case cases[] = {
      {"plain name", "file.mkv", "file.mkv", "file.mkv"},
      {"quoted name with blanks", "my file.mkv", "\"my file.mkv\"", "\"my file.mkv\""},
      {"unquoted echo of a name with blanks", "my file.mkv", "\"my file.mkv\"", "my file.mkv"},
      {"generic echo", "file.mkv", "file.mkv", "file.ext"},
  };
  const std::string data = Pattern(100000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::tie(ctx_, cancel_) = core::WithCancel(core::Background());
    opts_.Filename = c.filename;
    dest_ = tmp_ / "dl" / c.filename;
    fs::remove(dest_);  // the previous case's file: a commit never replaces one
    // The kept bytes are the true first 40000 of the data, so the final file is right only if the
    // client leaves them alone and appends from there.
    Partial(data.substr(0, 40000), Sidecar(c.filename, 100000));
    auto progress = NewProgress(0);
    Start(progress);
    auto conn = Offer(c.offered_form, 100000);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->ReadLine(), ResumeLine(c.offered_form, 40000));
    // Neither another nick's ACCEPT nor the bot's ACCEPT of another port counts.
    conn->SendLine(CTCPLine("Mallory", fmt::format("DCC ACCEPT file.mkv {} 40000", dcc_.port())));
    conn->SendLine(CTCPLine("Bot", fmt::format("DCC ACCEPT file.mkv {} 40000", dcc_.port() + 1)));
    // Without this round trip, finding no pending connection could just mean that the client had
    // not read the two wrong ACCEPT lines yet.
    Sync(*conn);
    EXPECT_FALSE(dcc_.HasPending());
    // The offer came from "Bot" and this answer comes from "BOT", so nicks have to match
    // regardless of case. The echoed name may differ too, as the "file.ext" case shows; the port
    // and the position identify the transfer.
    conn->SendLine(CTCPLine("BOT", fmt::format("DCC ACCEPT {} {} 40000", c.accept_form, dcc_.port())));

    auto sender = dcc_.Accept();
    ASSERT_TRUE(sender);
    EXPECT_EQ(progress->Downloaded.load(), 40000);  // the true progress from the start
    ASSERT_TRUE(sender->Send(data.substr(40000, 30000)));
    ASSERT_TRUE(sender->AwaitWord(70000));  // acknowledgements count the kept bytes
    ASSERT_TRUE(sender->Send(data.substr(70000)));
    ASSERT_TRUE(sender->AwaitWord(100000));
    sender->Close();
    auto out = Finish();
    ASSERT_FALSE(out.err) << out.err;
    EXPECT_EQ(out.result->Bytes, 100000);
    EXPECT_EQ(ReadFile(dest_), data);
    EXPECT_EQ(progress->Downloaded.load(), 100000);
    EXPECT_FALSE(fs::exists(MetaPath(dest_.string())));
    EXPECT_TRUE(Logged("Resuming XDCC pack 7 at 40000 bytes"));
  }
}

// With all 5000 bytes kept, RESUME asks for position 5000, the size of the offer. The bot's ACCEPT
// at that position completes the job, and no data connection is made.
TEST_F(XDCCResumeTest, CompletePartialFinishesOnlyWhenTheBotConfirmsItsSize) {
  const std::string data = Pattern(5000);
  Partial(data, Sidecar("file.mkv", 5000));
  Start();
  auto conn = Offer("file.mkv", 5000);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->ReadLine(), ResumeLine("file.mkv", 5000));
  conn->SendLine(CTCPLine("Bot", fmt::format("DCC ACCEPT file.mkv {} 5000", dcc_.port())));
  auto out = Finish();
  ASSERT_FALSE(out.err) << out.err;
  EXPECT_EQ(out.result->Bytes, 5000);
  EXPECT_EQ(out.progress->Downloaded.load(), 5000);
  EXPECT_EQ(ReadFile(dest_), data);
  EXPECT_FALSE(fs::exists(PartPath(dest_.string())));
  EXPECT_FALSE(dcc_.HasPending());  // nothing left to receive
}

// Each way a resume is not taken ends in today's transfer from byte 0.
TEST_F(XDCCResumeTest, FallsBackToATransferFromZero) {
  struct Case {
    const char* name;
    size_t kept;                              // bytes in D.part
    std::function<void(xdccPartMeta&)> meta;  // changes to the matching sidecar
    bool write_meta;
    bool resume_asked;
    int64_t accept_at;  // -1: the bot never answers
    std::string why;
    bool sidecar_while_receiving;
  };
  const auto same = [](xdccPartMeta&) {};
  const Case cases[] = {
      {"no answer", 4000, same, true, true, -1, "no DCC ACCEPT within 30s", true},
      {"complete partial, no answer", 10000, same, true, true, -1, "no DCC ACCEPT within 30s", true},
      {"another position", 4000, same, true, true, 0, "DCC ACCEPT at 0 bytes, asked for 4000", false},
      {"another bot", 4000, [](xdccPartMeta& m) { m.Bot = "OtherBot"; }, true, false, -1,
       "the sidecar names another offer", true},
      {"another pack", 4000, [](xdccPartMeta& m) { m.Pack = 8; }, true, false, -1, "the sidecar names another offer",
       true},
      {"another size", 4000, [](xdccPartMeta& m) { m.OfferedSize = 9999; }, true, false, -1,
       "the sidecar names another offer", true},
      {"another network", 4000, [](xdccPartMeta& m) { m.Host = "irc.elsewhere.net"; }, true, false, -1,
       "the sidecar names another offer", true},
      {"no sidecar", 4000, same, false, false, -1, "no usable sidecar", true},
      {"longer than the offer", 12000, same, true, false, -1, "the partial file is longer than the offer", true},
  };
  const std::string data = Pattern(10000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::tie(ctx_, cancel_) = core::WithCancel(core::Background());
    // The client's 30 s wait for the bot runs on this fake clock, so the test steps through it at
    // once. The peers' own socket timeouts stay in real time.
    auto fake = std::make_shared<core::FakeClock>();
    opts_.Clock = fake;
    fs::remove(dest_);
    fs::remove(MetaPath(dest_.string()));
    xdccPartMeta meta = Sidecar("file.mkv", 10000);
    c.meta(meta);
    // The kept bytes are all 'x', unlike the pattern sent later, so any of them surviving the
    // restart shows in the file comparison.
    Partial(std::string(c.kept, 'x'), meta);
    if (!c.write_meta) {
      fs::remove(MetaPath(dest_.string()));
    }
    Start();
    auto conn = Offer("file.mkv", 10000);
    ASSERT_TRUE(conn);
    if (c.resume_asked) {
      EXPECT_EQ(conn->ReadLine(), ResumeLine("file.mkv", static_cast<int64_t>(c.kept)));
      if (c.accept_at >= 0) {
        conn->SendLine(CTCPLine("Bot", fmt::format("DCC ACCEPT file.mkv {} {}", dcc_.port(), c.accept_at)));
      } else {
        // The clock may move only once the client is waiting on it. Advanced earlier, the 30 s
        // would be counted from the later time and 29 s + 1 s would not reach the end.
        ASSERT_TRUE(fake->WaitForWaiters(1));
        fake->Advance(29s);
        Sync(*conn);
        EXPECT_FALSE(dcc_.HasPending());  // still waiting for the bot
        fake->Advance(1s);
      }
    }
    auto sender = dcc_.Accept();
    ASSERT_TRUE(sender);
    ASSERT_TRUE(sender->Send(data.substr(0, 6000)));
    ASSERT_TRUE(sender->AwaitWord(6000));  // counted from zero
    // Checked halfway, with 6000 of 10000 bytes acknowledged. A sidecar is expected in each case
    // except the one where the bot answered at another position.
    EXPECT_EQ(fs::exists(MetaPath(dest_.string())), c.sidecar_while_receiving);
    ASSERT_TRUE(sender->Send(data.substr(6000)));
    ASSERT_TRUE(sender->AwaitWord(10000));
    sender->Close();
    auto out = Finish();
    ASSERT_FALSE(out.err) << out.err;
    EXPECT_EQ(ReadFile(dest_), data);
    EXPECT_TRUE(Logged("Not resuming XDCC pack 7: " + c.why + "; starting from zero"));
    EXPECT_FALSE(Logged("Resuming XDCC pack 7 at 4000 bytes"));
    // Nothing more went to the server (in particular no RESUME when none was due).
    EXPECT_EQ(conn->ReadLine(), std::nullopt);
  }
}

TEST_F(XDCCResumeTest, AcknowledgementsWrapAtTwoToTheThirtyTwo) {
  // A sparse partial file just short of 4 GiB stands for the bytes received.
  constexpr int64_t kKept = (int64_t{1} << 32) - 10;
  constexpr int64_t kSize = kKept + 30;
  fs::create_directories(dest_.parent_path());
  { std::ofstream(PartPath(dest_.string())).close(); }
  // Growing the file by resizing leaves a hole that reads as zeros, so nearly 4 GiB need not be
  // written. The file must exist first, hence the empty one created above.
  fs::resize_file(PartPath(dest_.string()), static_cast<uintmax_t>(kKept));
  WriteFile(MetaPath(dest_.string()), EncodeXDCCPartMeta(Sidecar("file.mkv", kSize)));
  Start();
  auto conn = Offer("file.mkv", kSize);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->ReadLine(), ResumeLine("file.mkv", kKept));
  conn->SendLine(CTCPLine("Bot", fmt::format("DCC ACCEPT file.mkv {} {}", dcc_.port(), kKept)));
  auto sender = dcc_.Accept();
  ASSERT_TRUE(sender);
  ASSERT_TRUE(sender->Send(std::string(5, 'a')));
  ASSERT_TRUE(sender->AwaitWord(static_cast<uint32_t>(-5)));  // 2^32 - 5
  ASSERT_TRUE(sender->Send(std::string(5, 'b')));
  ASSERT_TRUE(sender->AwaitWord(0));  // exactly 2^32
  ASSERT_TRUE(sender->Send(std::string(20, 'c')));
  ASSERT_TRUE(sender->AwaitWord(20));
  sender->Close();
  auto out = Finish();
  ASSERT_FALSE(out.err) << out.err;
  EXPECT_EQ(out.result->Bytes, kSize);
  ASSERT_EQ(static_cast<int64_t>(fs::file_size(dest_)), kSize);
  std::ifstream in(dest_, std::ios::binary);
  // Only the 30 received bytes are read back; the size check above covers the part before them.
  in.seekg(kKept);
  std::string tail(30, '\0');
  in.read(tail.data(), 30);
  EXPECT_EQ(tail, std::string(5, 'a') + std::string(5, 'b') + std::string(20, 'c'));
}

TEST_F(XDCCResumeTest, CancellationWhileAwaitingTheAcceptEndsPromptly) {
  Partial(std::string(4000, 'x'), Sidecar("file.mkv", 10000));
  Start();
  auto conn = Offer("file.mkv", 10000);
  ASSERT_TRUE(conn);
  // Reading the RESUME line first makes sure that the client has got as far as asking the bot when
  // the cancellation comes.
  EXPECT_EQ(conn->ReadLine(), ResumeLine("file.mkv", 4000));
  auto t0 = std::chrono::steady_clock::now();
  cancel_();
  auto out = Finish();
  // The bound is far below the 30 s allowed for an ACCEPT, so a client that sat out that wait
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(core::Is(out.err, core::ErrCanceled)) << out.err;
  EXPECT_EQ(ReadFile(PartPath(dest_.string())), std::string(4000, 'x'));  // kept for the next attempt
  EXPECT_TRUE(fs::exists(MetaPath(dest_.string())));
  EXPECT_FALSE(dcc_.HasPending());
}

}  // namespace
}  // namespace loomcrest::download
