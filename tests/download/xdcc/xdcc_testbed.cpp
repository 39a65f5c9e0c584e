/*
 * Starts a real IRC server and XDCC bot for the calling thread and talks to the bot as its admin.
 * Start runs in a fixed order: checks, private network namespace, certificates, server, bot, then
 * an admin client that adds the packs. That client's connection is kept, and QueueEmpty later
 * sends its question over it. Since the namespace belongs to the thread, clients have to run on
 * that thread or on ones it starts afterwards. Stop, which the destructor also calls, ends the
 * peers.
 */
#include "tests/download/xdcc/xdcc_testbed.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <fstream>
#include <memory>
#include <random>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "tests/download/xdcc/xdcc_test_peer.h"
#include "tests/support/proxy_peers.h"

extern char** environ;

namespace loomcrest::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool Shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

bool OnPath(const std::string& tool) { return Shell("command -v " + tool + " >/dev/null 2>&1"); }

void Stop(pid_t pid, bool child) {
  // This guard matters: kill would take 0 as the caller's whole process group and -1 as every
  // process it may signal.
  if (pid <= 0) {
    return;
  }
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    // A child has to be reaped with waitpid, as it would otherwise linger as a zombie that still
    // answers signal 0. A process that is not a child cannot be waited for, so it is probed with
    // signal 0 until it is gone. After 200 rounds of 10 ms, about 2 s, SIGKILL follows.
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

std::unique_ptr<PeerConn> ConnectLoopback(int port) {
  // Retries for about 5 s (250 times 20 ms) while the server comes up, with a new socket each
  // time, because a socket is not reliably reusable after a failed connect.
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
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto line =
        c.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (!line) {
      return false;
    }
    if (line->starts_with("PING ")) {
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

// A test CA and a server certificate for localhost signed by it, in folder d.
bool MakeCertificates(const std::string& d) {
  // The steps are chained with &&, so the first failure makes the whole command fail. The folder
  // stands in single quotes and so must not contain one itself.
  return Shell(
      fmt::format("cd '{0}' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
                  "-subj /CN=loomcrest-test-ca >/dev/null 2>&1 && "
                  "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost "
                  ">/dev/null 2>&1 && printf 'subjectAltName=DNS:localhost\\n' > san.ext && "
                  "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
                  "-days 2 -extfile san.ext >/dev/null 2>&1 && chmod 644 server.key server.pem ca.pem",
                  d));
}

// Joins the bot's channel as its admin and adds files (in folder d) as packs
// 1..n; the connection, or why that failed.
std::expected<std::unique_ptr<PeerConn>, std::string> AdminOfBot(const std::string& password, const std::string& d,
                                                                 const std::vector<std::string>& files) {
  auto admin = ConnectLoopback(XDCCTestBed::kPlainPort);
  if (!admin) {
    return std::unexpected("no admin connection");
  }
  // The nick has to be xadmin: the bot's configuration accepts admin commands only from
  // xadmin!*@127.0.0.1.
  admin->SendLine("NICK xadmin");
  admin->SendLine("USER xadmin 0 * :admin");
  if (!AwaitLine(*admin, " 001 ")) {
    return std::unexpected("the admin client was not registered");
  }
  // The bot is invisible (+i): join its channel to see it arrive.
  admin->SendLine(fmt::format("JOIN {}", XDCCTestBed::kChannel));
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
    // The bot may be there before or after this client. If before, its nick is in the names reply
    // (353) to our JOIN; if after, its own JOIN message arrives.
    joined = (line->find(" 353 ") != std::string::npos && line->find(XDCCTestBed::kBot) != std::string::npos) ||
             (line->starts_with(fmt::format(":{}!", XDCCTestBed::kBot)) && line->find(" JOIN ") != std::string::npos);
  }
  if (!joined) {
    return std::unexpected("iroffer did not join " + std::string(XDCCTestBed::kChannel));
  }
  for (size_t i = 0; i < files.size(); ++i) {
    admin->SendLine(fmt::format("PRIVMSG {} :admin {} add {}/{}", XDCCTestBed::kBot, password, d, files[i]));
    // Waiting for each confirmation before the next add ties the pack numbers to the order of the
    // list: files[0] becomes pack 1, files[1] pack 2.
    if (!AwaitLine(*admin, fmt::format("[Pack: {}]", i + 1), 20s)) {
      return std::unexpected("iroffer did not add pack " + files[i] + ": " + ReadFile(fs::path(d) / "iroffer.log"));
    }
  }
  return admin;
}

}  // namespace

// The bot runs as nobody and writes its pid, log and state files here, so it needs write access as
// well.
XDCCTestBed::XDCCTestBed() { fs::permissions(dir(), fs::perms::all); }

XDCCTestBed::~XDCCTestBed() { Stop(); }

std::optional<bool> XDCCTestBed::QueueEmpty() {
  if (!admin_) {
    return std::nullopt;
  }
  // Reads until the line has been quiet for 100 ms; a late "No Users Queued" from an earlier
  // question would otherwise pass for the answer to this one.
  while (admin_->ReadLine(100ms)) {
    // the rest of an earlier answer
  }
  admin_->SendLine(fmt::format("PRIVMSG {} :admin {} qul", kBot, password_));
  // The bot paces its lines to the server: give it time.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto line = admin_->ReadLine(1s);
    if (!line) {
      continue;
    }
    if (line->starts_with("PING ")) {
      admin_->SendLine("PONG " + line->substr(5));
    } else if (line->find("No Users Queued") != std::string::npos) {
      return true;
    } else if (line->find("Current Queue:") != std::string::npos) {
      return false;
    }
  }
  return std::nullopt;
}

// The bot put itself in the background and is not our child, while ngircd is, hence the different
// flags. The calls are fully qualified because this member hides the free function of the same
// name.
void XDCCTestBed::Stop() {
  admin_.reset();
  ::loomcrest::testing::Stop(iroffer_, false);
  ::loomcrest::testing::Stop(ngircd_, true);
  // With both pids at -1 a second call does nothing, so the destructor may follow an explicit
  // Stop.
  iroffer_ = ngircd_ = -1;
}

std::string XDCCTestBed::Start(const std::vector<std::string>& files, int slots) {
  // The files must already exist in the folder, since this form of permissions throws on a missing
  // one.
  for (const auto& name : files) {
    fs::permissions(dir() / name,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }

  if (::geteuid() != 0) {
    return "the IRC test bed needs root for a private network namespace";
  }
  // The tools are looked up before the namespace changes, so a missing one leaves the thread's
  // network as it was.
  for (const char* tool : {"ngircd", "iroffer", "openssl", "ip"}) {
    if (!OnPath(tool)) {
      return fmt::format("{} is not installed (scripts/setup.sh installs it)", tool);
    }
  }
  // The peers use fixed ports, 6667 and 6697; a private namespace keeps them from colliding with
  // other servers on the machine.
  if (::unshare(CLONE_NEWNET) != 0) {
    return fmt::format("unshare(CLONE_NEWNET) failed: {}", std::generic_category().message(errno));
  }
  if (!Shell("ip link set lo up")) {
    return "could not bring up loopback in the test's network namespace";
  }
  const std::string d = dir_.path().string();

  if (!MakeCertificates(d)) {
    return "openssl could not make the test certificates";
  }

  WriteFile(dir_.path() / "ngircd.conf",
            fmt::format("[Global]\nName = irc.test\nInfo = loomcrest test\nListen = 127.0.0.1\nPorts = {}\n"
                        "PidFile = {}/ngircd.pid\nMotdPhrase = test\n"
                        "[Limits]\nMaxNickLength = 30\nMaxConnectionsIP = 0\nPingTimeout = 600\n"
                        "PongTimeout = 600\n"
                        "[Options]\nPAM = no\nIdent = no\nDNS = no\n"
                        "[SSL]\nCertFile = {}/server.pem\nKeyFile = {}/server.key\nPorts = {}\n",
                        kPlainPort, d, d, d, kTLSPort));
  // With -n the server stays in the foreground, so the pid from Spawn is the server's own and Stop
  // can wait for it as a child.
  ngircd_ = Spawn({"ngircd", "-n", "-f", d + "/ngircd.conf"}, d + "/ngircd.out");
  if (ngircd_ < 0 || !ConnectLoopback(kPlainPort)) {
    return "ngircd did not start: " + ReadFile(dir_.path() / "ngircd.out");
  }

  // A random admin password, stored as the bot wants it: crypt(3) with a DES salt.
  std::string password = fmt::format("{:08x}", std::random_device{}());
  crypt_data cd{};
  // The two-character salt selects the DES method, which uses only the first 8 characters of a
  // password; the 8 hex digits fit exactly. Failure shows as null or as a string starting with
  // '*'. Only the hash goes into the configuration, while the admin client sends the plain
  // password.
  const char* hash = crypt_r(password.c_str(), "lc", &cd);
  if (hash == nullptr || hash[0] == '*') {
    return "crypt(3) has no DES method here for the bot's admin password";
  }
  WriteFile(dir_.path() / "iroffer.conf",
            fmt::format("pidfile {0}/iroffer.pid\nlogfile {0}/iroffer.log\nstatefile {0}/iroffer.state\n"
                        "connectionmethod direct\nserver 127.0.0.1 {1}\nuser_nick {2}\nuser_realname bot\n"
                        "user_modes +i\nserver_connected_raw JOIN {3}\nchannel {3}\nslotsmax {5}\n"
                        "queuesize 10\nmaxtransfersperperson 10\nmaxqueueditemsperperson 10\n"
                        "downloadhost *!*@*\nadminpass {4}\nadminhost xadmin!*@127.0.0.1\n"
                        "usenatip 127.0.0.1\nnomd5sum\n",
                        d, kPlainPort, kBot, kChannel, hash, slots));
  pid_t starter = Spawn({"iroffer", "-b", "-u", "nobody", d + "/iroffer.conf"}, d + "/iroffer.out");
  if (starter < 0) {
    return "iroffer could not be started";
  }
  ::waitpid(starter, nullptr, 0);
  // With -b the started process exits once the bot runs in the background, so the bot's pid comes
  // from its pid file. A missing or empty file leaves iroffer_ below zero, and the loop tries
  // again for about 5 s.
  for (int i = 0; i < 250 && iroffer_ <= 0; ++i) {
    std::ifstream in(dir_.path() / "iroffer.pid");
    in >> iroffer_;
    if (iroffer_ <= 0) {
      std::this_thread::sleep_for(20ms);
    }
  }
  if (iroffer_ <= 0) {
    return "iroffer did not start: " + ReadFile(dir_.path() / "iroffer.out");
  }

  auto admin = AdminOfBot(password, d, files);
  if (!admin) {
    return admin.error();
  }
  // Set only once every pack is in place; until then QueueEmpty returns nullopt. The pids were
  // stored earlier, so the peers are stopped even when Start gives up halfway.
  admin_ = std::move(*admin);
  password_ = password;
  return {};
}

int64_t LoopbackBytes() {
  // thread-self: the bed moves only its thread into the namespace.
  std::ifstream in("/proc/thread-self/net/dev");
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    auto name = colon == std::string::npos ? 0 : line.find_first_not_of(' ');
    // In "    lo: 5120 40" the name starts at 4 and the colon is at 6, so exactly two characters
    // are compared. The first number after the colon is the count of received bytes, and stoll
    // stops at the blank behind it, giving 5120.
    if (colon != std::string::npos && line.compare(name, colon - name, "lo") == 0) {
      return std::stoll(line.substr(colon + 1));
    }
  }
  return -1;
}

}  // namespace loomcrest::testing
