// End to end against real peers from Debian: the IRC server ngircd (plain and
// TLS with a test CA) and the XDCC bot iroffer. The whole test bed runs in a
// network namespace of this process with only loopback up, so the bot's DCC
// listener (bound to every address) is reachable only from here.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <crypt.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/log.h"
#include "internal/download/xdcc.h"
#include "tests/download/xdcc_test_peer.h"
#include "tests/support/temp_dir.h"

// Checks XDCC downloads by fetching generated files from a live bot and comparing the result with
// the originals. The suite builds its test bed once: certificates, IRC server, bot, then an admin
// client that adds the packs over IRC. A step that fails there yields a reason text, and the tests
// are skipped with it. The tests share the servers, their folder and the pack list, while output
// folder, environment changes and captured log belong to one test. The order of the packs matters,
// because their position in the list gives the pack number that a test requests.
extern char** environ;

namespace loomcrest::download {
namespace {

namespace fs = std::filesystem;
using loomcrest::testing::PeerConn;
using loomcrest::testing::ReadFile;
using loomcrest::testing::ScopedEnv;
using loomcrest::testing::Sha256File;
using loomcrest::testing::TempDir;
using loomcrest::testing::WriteFile;
using namespace std::chrono_literals;

constexpr int kPlainPort = 6667;
constexpr int kTLSPort = 6697;
const char* const kBot = "XBot";
const char* const kChannel = "#xdcc";

// True only for exit status 0, so a failing command and a shell that could not run look the same
// to callers.
bool Shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

bool OnPath(const std::string& tool) { return Shell("command -v " + tool + " >/dev/null 2>&1"); }

// Starts argv with stdout and stderr appended to log; returns the pid or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
  // The pointers refer to the strings in argv, which therefore have to stay unchanged until
  // posix_spawnp has returned.
  std::vector<char*> args;
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in the order they were added, so stdout must already point at the log when it
  // is duplicated onto stderr.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, and the log file is not opened here but in the
  // new process.
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Asks with SIGTERM, polls for about 2 s (200 times 10 ms) and then uses SIGKILL. The check for
// pid <= 0 matters because kill() takes 0 and negative numbers as process groups, not as one
// process.
void Stop(pid_t pid, bool child) {
  if (pid <= 0) {
    return;
  }
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    // A child that has ended stays a zombie and still answers kill(pid, 0), so it must be reaped
    // with waitpid. A process that is not our child cannot be waited for, so there a failing
    // kill(pid, 0) means it is gone.
    if (child ? ::waitpid(pid, nullptr, WNOHANG) == pid : ::kill(pid, 0) != 0) {
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  if (child) {
    ::waitpid(pid, nullptr, 0);
  }
}

// Also serves as the wait for a server that is still starting: 250 tries, 20 ms apart, give it
// about 5 s. Each try takes a new socket, since one whose connect failed is not reliably reusable.
// Null means nothing accepted in that time.
std::unique_ptr<PeerConn> ConnectLoopback(int port) {
  for (int i = 0; i < 250; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      return std::make_unique<PeerConn>(fd);
    }
    ::close(fd);
    std::this_thread::sleep_for(20ms);
  }
  return nullptr;
}

// Reads lines until one contains want, answering PINGs; false on timeout.
bool AwaitLine(PeerConn& c, const std::string& want, std::chrono::milliseconds timeout = 15s,
               std::string* got = nullptr) {
  // The deadline is fixed once, so PINGs and unrelated lines use up the time instead of extending
  // it.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto line = c.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (!line) {
      return false;
    }
    if (line->starts_with("PING ")) {
      // Skipping the five characters of "PING " leaves the server's token, which the reply has to
      // repeat.
      c.SendLine("PONG " + line->substr(5));
      continue;
    }
    if (line->find(want) != std::string::npos) {
      if (got != nullptr) {
        *got = *line;
      }
      return true;
    }
  }
  return false;
}

// The same seed gives the same bytes on every run. Each byte is the low eight bits of one
// generator step.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& ch : s) {
    ch = static_cast<char>(rng());
  }
  return s;
}

// Collects log text for a test to search. The lock lets a download thread write while the test
// thread looks. Lines are joined just as they come, with no separator added.
class CaptureSink final : public core::LogSink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += line;
  }
  bool Contains(std::string_view s) {
    std::lock_guard lock(mu_);
    return text_.find(s) != std::string::npos;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// The peers live for the whole suite: starting iroffer and adding packs takes seconds.
class XDCCPeersTest : public ::testing::Test {
 protected:
  // A failed Prepare may have left a server running or a folder behind, so these are cleared at
  // once and not kept until the suite ends.
  static void SetUpTestSuite() {
    skip_ = Prepare();
    if (!skip_.empty()) {
      Teardown();
    }
  }
  static void TearDownTestSuite() { Teardown(); }

  void SetUp() override {
    if (!skip_.empty()) {
      GTEST_SKIP() << skip_;
    }
    // Set anew for each test, as the TLS test points the variable at other files.
    env_.Set("SSL_CERT_FILE", (dir() / "ca.pem").string());
    saved_sinks_ = core::LogSinks();
    core::SetLogSinks({core::StderrSink(), log_});
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp. No sinks were saved then, and restoring the empty
    // list would remove the existing ones.
    if (skip_.empty()) {
      core::SetLogSinks(saved_sinks_);
    }
  }

  // Valid only between the creation of tmp_ in Prepare and its deletion in Teardown.
  static const fs::path& dir() { return tmp_->path(); }

  XDCCOptions Options(int64_t pack, const std::string& filename) {
    XDCCOptions o;
    o.Nick = "fetcher";
    o.Host = "127.0.0.1";
    o.Port = kPlainPort;
    o.Channel = kChannel;
    o.Bot = kBot;
    o.Package = pack;
    o.Filename = filename;
    return o;
  }

  // Returns an empty string when all is ready, otherwise the reason for skipping. Whatever was
  // started before an early return is recorded in the static members, where Teardown finds it.
  static std::string Prepare() {
    if (::geteuid() != 0) {
      return "the IRC test bed needs root for a private network namespace";
    }
    for (const char* tool : {"ngircd", "iroffer", "openssl", "ip"}) {
      if (!OnPath(tool)) {
        return fmt::format("{} is not installed (scripts/setup.sh installs it)", tool);
      }
    }
    // Threads and processes started from here on inherit the new namespace, so this has to come
    // before both servers and the downloads. It is not undone when the suite ends.
    if (::unshare(CLONE_NEWNET) != 0) {
      return fmt::format("unshare(CLONE_NEWNET) failed: {}", std::strerror(errno));
    }
    if (!Shell("ip link set lo up")) {
      return "could not bring up loopback in the test's network namespace";
    }
    tmp_ = new TempDir();
    // The bot drops root for nobody and must read its files and write its state.
    fs::permissions(dir(), fs::perms::all);
    const std::string d = dir().string();

    // A test CA and a server certificate for localhost signed by it.
    if (!Shell(fmt::format(
            "cd '{0}' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
            "-subj /CN=loomcrest-test-ca >/dev/null 2>&1 && "
            "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost "
            ">/dev/null 2>&1 && printf 'subjectAltName=DNS:localhost\\n' > san.ext && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
            "-days 2 -extfile san.ext >/dev/null 2>&1 && chmod 644 server.key server.pem ca.pem",
            d))) {
      return "openssl could not make the test certificates";
    }

    // The placeholders are filled in order: plain port, the folder three times, TLS port.
    WriteFile(dir() / "ngircd.conf",
              fmt::format("[Global]\nName = irc.test\nInfo = loomcrest test\nListen = 127.0.0.1\nPorts = {}\n"
                          "PidFile = {}/ngircd.pid\nMotdPhrase = test\n"
                          "[Limits]\nMaxNickLength = 30\nMaxConnectionsIP = 0\nPingTimeout = 600\n"
                          "PongTimeout = 600\n"
                          "[Options]\nPAM = no\nIdent = no\nDNS = no\n"
                          "[SSL]\nCertFile = {}/server.pem\nKeyFile = {}/server.key\nPorts = {}\n",
                          kPlainPort, d, d, d, kTLSPort));
    // With -n the server stays in the foreground, so this pid is the server itself and can be
    // reaped as a child.
    ngircd_pid_ = Spawn({"ngircd", "-n", "-f", d + "/ngircd.conf"}, d + "/ngircd.out");
    if (ngircd_pid_ < 0 || !ConnectLoopback(kPlainPort)) {
      return "ngircd did not start: " + ReadFile(dir() / "ngircd.out");
    }

    // Pack n is packs_[n - 1]. The first name contains a blank to exercise the bot's renaming, and
    // its size, 3145851 bytes, is not a round number of blocks.
    packs_ = {{"Show One.mkv", RandomBytes(3 * 1024 * 1024 + 123, 1)}, {"pack2.bin", RandomBytes(700000, 2)}};
    for (const auto& [name, data] : packs_) {
      WriteFile(dir() / name, data);
      // Mode 0644: the bot runs as nobody and reads the packs through the permission for others.
      fs::permissions(dir() / name, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                        fs::perms::others_read);
    }

    // A random admin password, stored as the bot wants it: crypt(3) with a DES salt.
    std::string password = fmt::format("{:08x}", std::random_device{}());
    // The hash points into this struct, so it must stay in scope until the configuration is
    // written.
    crypt_data cd{};
    const char* hash = crypt_r(password.c_str(), "lc", &cd);
    if (hash == nullptr || hash[0] == '*') {
      return "crypt(3) has no DES method here for the bot's admin password";
    }
    WriteFile(dir() / "iroffer.conf",
              fmt::format("pidfile {0}/iroffer.pid\nlogfile {0}/iroffer.log\nstatefile {0}/iroffer.state\n"
                          "connectionmethod direct\nserver 127.0.0.1 {1}\nuser_nick {2}\nuser_realname bot\n"
                          "user_modes +i\nserver_connected_raw JOIN {3}\nchannel {3}\nslotsmax 20\n"
                          "queuesize 10\nmaxtransfersperperson 10\nmaxqueueditemsperperson 10\n"
                          "downloadhost *!*@*\nadminpass {4}\nadminhost xadmin!*@127.0.0.1\n"
                          "usenatip 127.0.0.1\nnomd5sum\n",
                          d, kPlainPort, kBot, kChannel, hash));
    // With -b the bot goes to the background: the spawned process ends soon, and the bot's own pid
    // has to come from its pid file.
    pid_t starter = Spawn({"iroffer", "-b", "-u", "nobody", d + "/iroffer.conf"}, d + "/iroffer.out");
    if (starter < 0) {
      return "iroffer could not be started";
    }
    ::waitpid(starter, nullptr, 0);
    // A missing or still empty file leaves the pid at 0 or below, which means try again, for about
    // 5 s.
    for (int i = 0; i < 250 && iroffer_pid_ <= 0; ++i) {
      std::ifstream in(dir() / "iroffer.pid");
      in >> iroffer_pid_;
      if (iroffer_pid_ <= 0) {
        std::this_thread::sleep_for(20ms);
      }
    }
    if (iroffer_pid_ <= 0) {
      return "iroffer did not start: " + ReadFile(dir() / "iroffer.out");
    }

    // Add the packs over IRC as the bot's admin.
    auto admin = ConnectLoopback(kPlainPort);
    if (!admin) {
      return "no admin connection";
    }
    admin->SendLine("NICK xadmin");
    admin->SendLine("USER xadmin 0 * :admin");
    if (!AwaitLine(*admin, " 001 ")) {
      return "the admin client was not registered";
    }
    // The bot is invisible (+i): join its channel to see it arrive.
    admin->SendLine(fmt::format("JOIN {}", kChannel));
    bool joined = false;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!joined && std::chrono::steady_clock::now() < deadline) {
      auto line = admin->ReadLine(1s);
      if (!line) {
        continue;
      }
      if (line->starts_with("PING ")) {
        admin->SendLine("PONG " + line->substr(5));
      }
      // Covers both orders of arrival: numeric 353 lists the bot if it was in the channel first,
      // and a JOIN from ":XBot!" announces it if it comes later.
      joined = (line->find(" 353 ") != std::string::npos && line->find(kBot) != std::string::npos) ||
               (line->starts_with(fmt::format(":{}!", kBot)) && line->find(" JOIN ") != std::string::npos);
    }
    if (!joined) {
      return "iroffer did not join " + std::string(kChannel);
    }
    // Waiting for each confirmation before sending the next command keeps the numbering in step
    // with the list: index 0 must become "[Pack: 1]".
    for (size_t i = 0; i < packs_.size(); ++i) {
      admin->SendLine(fmt::format("PRIVMSG {} :admin {} add {}/{}", kBot, password, d, packs_[i].first));
      if (!AwaitLine(*admin, fmt::format("[Pack: {}]", i + 1), 20s)) {
        return "iroffer did not add pack " + packs_[i].first + ": " + ReadFile(dir() / "iroffer.log");
      }
    }
    return {};
  }

  // Both processes stop before their folder is deleted. The bot put itself in the background and
  // is no child of ours, hence false. Resetting the members lets the second call after a failed
  // Prepare find nothing to do.
  static void Teardown() {
    Stop(iroffer_pid_, false);
    Stop(ngircd_pid_, true);
    iroffer_pid_ = ngircd_pid_ = -1;
    delete tmp_;
    tmp_ = nullptr;
  }

  static inline std::string skip_;
  static inline TempDir* tmp_ = nullptr;
  static inline pid_t ngircd_pid_ = -1;
  static inline pid_t iroffer_pid_ = -1;
  static inline std::vector<std::pair<std::string, std::string>> packs_;

  ScopedEnv env_;
  TempDir out_;
  std::shared_ptr<CaptureSink> log_ = std::make_shared<CaptureSink>();
  std::vector<std::shared_ptr<core::LogSink>> saved_sinks_;
};

TEST_F(XDCCPeersTest, FetchesPacksAndTheBytesMatch) {
  struct Case {
    int64_t pack;
    std::string offered;  // the bot offers blanks as underscores
  };
  for (const Case& c : {Case{1, "Show_One.mkv"}, Case{2, "pack2.bin"}}) {
    SCOPED_TRACE(c.offered);
    // Nothing here creates "dl", so the download has to make the folder itself.
    fs::path dest = out_ / "dl" / c.offered;
    auto out = DownloadXDCCToFile(core::Background(), dest.string(), 0, nullptr, Options(c.pack, c.offered));
    ASSERT_FALSE(out.err) << out.err;
    ASSERT_TRUE(out.result.has_value());
    const auto& data = packs_[static_cast<size_t>(c.pack - 1)].second;
    EXPECT_EQ(out.result->Bytes, static_cast<int64_t>(data.size()));
    EXPECT_EQ(Sha256File(dest), Sha256File(dir() / packs_[static_cast<size_t>(c.pack - 1)].first));
    EXPECT_EQ(out.progress->Expected.load(), static_cast<int64_t>(data.size()));
    EXPECT_EQ(out.progress->Downloaded.load(), static_cast<int64_t>(data.size()));
  }
}

// Asks for the name with a blank while the bot offers an underscore: the comparison is exact, the
// error carries the offered name, and no partial file remains.
TEST_F(XDCCPeersTest, WrongExpectedNameIsAMismatch) {
  auto out = DownloadXDCCToFile(core::Background(), (out_ / "x.mkv").string(), 0, nullptr,
                                Options(1, "Show One.mkv"));
  ASSERT_TRUE(core::Is(out.err, ErrXDCCFilenameMismatch)) << out.err;
  EXPECT_EQ(OfferedFilename(out.err), "Show_One.mkv");
  EXPECT_FALSE(fs::exists(out_ / "x.mkv.part"));
}

TEST_F(XDCCPeersTest, UnknownPackEndsInOfferTimeout) {
  // The offer timeout runs on this clock, so the test need not sit through 45 real seconds.
  auto fake = std::make_shared<core::FakeClock>();
  auto opts = Options(99, "nothing.mkv");
  opts.Clock = fake;
  auto fut = std::async(std::launch::async, [&] {
    return DownloadXDCCToFile(core::Background(), (out_ / "n.mkv").string(), 0, nullptr, opts);
  });
  // Let the bot see the request and refuse it, then let the offer phase run out.
  bool refused = false;
  for (int i = 0; i < 500 && !refused; ++i) {
    refused = ReadFile(dir() / "iroffer.log").find("XDCC SEND 99") != std::string::npos;
    if (!refused) {
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_TRUE(refused) << "the bot never saw the request";
  // Time may move only once the download is waiting on the clock, or a wait begun afterwards could
  // miss the advance.
  ASSERT_TRUE(fake->WaitForWaiters(1));
  fake->Advance(45s);
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fut.get().err.Message(), "xdcc_offer_timeout");
}

TEST_F(XDCCPeersTest, TLSRegistrationVerifiesAgainstTheTestCA) {
  auto opts = Options(2, "pack2.bin");
  // The certificate names only localhost, so the address used by the other tests would not match
  // it.
  opts.Host = "localhost";
  opts.Port = kTLSPort;
  opts.TLS = true;
  auto dest = out_ / "tls" / "pack2.bin";
  auto out = DownloadXDCCToFile(core::Background(), dest.string(), 0, nullptr, opts);
  ASSERT_FALSE(out.err) << out.err;
  EXPECT_EQ(Sha256File(dest), Sha256File(dir() / "pack2.bin"));
  EXPECT_TRUE(log_->Contains(fmt::format("IRC job: host=localhost port={} tls=true", kTLSPort)));

  struct Case {
    const char* name;
    std::string host;
    std::string ca_file;
  };
  // Each case breaks one condition: the first keeps the right host but trusts a file without the
  // issuing CA, the second keeps the CA but connects by an address the certificate does not list.
  const Case refused[] = {
      {"untrusted CA", "localhost", (dir() / "server.pem").string()},
      {"name not in certificate", "127.0.0.1", (dir() / "ca.pem").string()},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // The process has already completed a good handshake with ca.pem, so the first refusal also
    // shows that the trust file is read again for a new job.
    env_.Set("SSL_CERT_FILE", c.ca_file);
    opts.Host = c.host;
    auto bad = DownloadXDCCToFile(core::Background(), (out_ / "tls" / "bad.bin").string(), 0, nullptr, opts);
    ASSERT_TRUE(bad.err);
    // Looks for the handshake in the message, so that a refused connection or a later IRC error
    // does not pass as a certificate failure.
    EXPECT_NE(bad.err.Message().find("tls handshake"), std::string::npos) << bad.err;
  }
}

}  // namespace
}  // namespace loomcrest::download
