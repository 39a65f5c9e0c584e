/*
 * Runs a real dante or tinyproxy as a child process on a loopback port for as long as a ProxyPeer
 * lives. The constructor picks the port, then one of the two start methods writes a configuration
 * into the temp folder, spawns the program and waits until the port accepts connections. A start
 * method returns an empty string on success and the reason otherwise, which becomes error_.
 * Connections are counted by reading back the log file named in that configuration, and the
 * destructor ends the child through pid_.
 */
#include "tests/support/proxy_peers.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace loomcrest::testing {
namespace {

using namespace std::chrono_literals;

// The name goes into a shell command unquoted, so it must be a plain word.
bool OnPath(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;  // NOLINT(concurrency-mt-unsafe)
}

std::string Slurp(const std::filesystem::path& p) {
  // A file that cannot be opened gives an empty string, so Log() also works before the proxy has
  // written anything.
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

bool Listening(int port) {
  // Up to 250 tries with 20 ms between them, so about 5 s before giving up. A new socket is made
  // for each try, because a socket is in an unspecified state after a failed connect.
  for (int i = 0; i < 250; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace

pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) {
    // The pointers borrow from argv, which outlives the spawn call; nothing is copied.
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in the order added: descriptor 1 must already be the log when 2 is made a
  // copy of it.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  // posix_spawnp searches PATH and returns the error number itself.
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // Port 0 in the zeroed address lets the kernel choose, and getsockname reads the choice back. On
  // failure the result stays 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

ProxyPeer::ProxyPeer(ProxyPeerOptions options) : options_(std::move(options)) {
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);  // the proxies drop root for nobody
  // Must come before the start methods, which write port_ into the configuration.
  port_ = FreeLoopbackPort();
  error_ = options_.kind == ProxyPeerOptions::Kind::kDante ? startDante() : startTinyproxy();
}

ProxyPeer::~ProxyPeer() {
  // Without a child pid_ is -1, and kill(-1) would signal every process this user may signal.
  if (pid_ <= 0) {
    return;
  }
  ::kill(pid_, SIGTERM);
  // Gives the child about 2 s (200 times 10 ms) to end by itself before SIGKILL; either way it is
  // reaped.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string ProxyPeer::URL(const std::string& user, const std::string& password, const std::string& scheme) const {
  std::string s = !scheme.empty() ? scheme : (options_.kind == ProxyPeerOptions::Kind::kDante ? "socks5" : "http");
  std::string cred = user.empty() ? "" : fmt::format("{}:{}@", user, password);
  return fmt::format("{}://{}127.0.0.1:{}", s, cred, port_);
}

std::string ProxyPeer::URL() const { return URL(options_.user, options_.password); }

std::string ProxyPeer::Log() const { return Slurp(dir_.path() / "proxy.log") + Slurp(dir_.path() / "proxy.out"); }

int ProxyPeer::ConnectionsTo(int port) const {
  // dante logs "tcp/connect [: ... -> 127.0.0.1.<ours> 127.0.0.1.<port>" per
  // connect; tinyproxy "Request (...): CONNECT <host>:<port> HTTP/1.1".
  const bool dante = options_.kind == ProxyPeerOptions::Kind::kDante;
  std::istringstream log(Slurp(dir_.path() / "proxy.log"));
  int n = 0;
  for (std::string line; std::getline(log, line);) {
    const std::string to = port == 0 ? "" : std::to_string(port);
    // The first find guarantees a space in the line, so rfind cannot return npos and make substr
    // throw. For tinyproxy, port 443 looks for ":443 HTTP/", which 4430 does not match.
    if (dante ? line.find("tcp/connect [") != std::string::npos &&
                    line.substr(line.rfind(' ')).starts_with(" 127.0.0.1." + to)
              : line.find("): CONNECT ") != std::string::npos &&
                    (to.empty() || line.find(":" + to + " HTTP/") != std::string::npos)) {
      ++n;
    }
  }
  return n;
}

std::string ProxyPeer::startDante() {
  if (::geteuid() != 0 || !OnPath("danted") || !OnPath("unshare")) {
    return "dante needs root and the danted program (scripts/setup.sh installs dante-server)";
  }
  const std::string d = dir_.str();
  const bool auth = !options_.user.empty();
  // The block rule stands before the pass rule because dante applies the first rule that matches.
  // Doubled braces are fmt's escape; the block text is an argument and needs none.
  Write(dir_.path() / "danted.conf",
        fmt::format("logoutput: {0}/proxy.log\ninternal: 127.0.0.1 port = {1}\nexternal: 127.0.0.1\n"
                    "socksmethod: {2}\nclientmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
                    "client pass {{ from: 0.0.0.0/0 to: 0.0.0.0/0 }}\n{3}"
                    "socks pass {{\n  from: 0.0.0.0/0 to: 0.0.0.0/0 command: connect\n  log: connect\n}}\n",
                    d, port_, auth ? "username" : "none",
                    options_.refuse ? "socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n" : ""));
  // exec replaces the shell, so pid_ is danted itself and the destructor's signal reaches it.
  std::string launch = fmt::format("exec danted -f {0}/danted.conf -p {0}/danted.pid", d);
  if (auth) {
    // dante checks users against the system's password files: the test user
    // lives in copies of them, seen only by danted in its own mount namespace.
    crypt_data cd{};
    const char* hash = crypt_r(options_.password.c_str(), "$6$loomcrest$", &cd);
    // crypt_r reports failure as null or as a string starting with '*', depending on the library.
    if (hash == nullptr || hash[0] == '*') {
      return "crypt(3) has no SHA-512 method here";
    }
    Write(dir_.path() / "passwd",
          Slurp("/etc/passwd") + fmt::format("{}:x:64999:65534::/nonexistent:/usr/sbin/nologin\n", options_.user));
    Write(dir_.path() / "shadow",
          Slurp("/etc/shadow") + fmt::format("{}:{}:19000:0:99999:7:::\n", options_.user, hash));
    launch =
        fmt::format("mount --bind {0}/passwd /etc/passwd && mount --bind {0}/shadow /etc/shadow && {1}", d, launch);
  }
  pid_ = Spawn({"unshare", "-m", "sh", "-c", launch}, d + "/proxy.out");
  if (pid_ < 0 || !Listening(port_)) {
    return "danted did not start: " + Log();
  }
  return {};
}

std::string ProxyPeer::startTinyproxy() {
  if (!OnPath("tinyproxy")) {
    return "tinyproxy is not installed (scripts/setup.sh installs it)";
  }
  const std::string d = dir_.str();
  std::string conf = fmt::format(
      "Port {1}\nListen 127.0.0.1\nTimeout 60\nLogFile \"{0}/proxy.log\"\nLogLevel Info\nMaxClients 50\n"
      "Allow 127.0.0.1\n",
      d, port_);
  // Only root can switch to another user.
  if (::geteuid() == 0) {
    conf += "User nobody\nGroup nogroup\n";
  }
  if (!options_.user.empty()) {
    conf += fmt::format("BasicAuth {} {}\n", options_.user, options_.password);
  }
  // Without a ConnectPort line tinyproxy allows all ports; a single one makes it a list of allowed
  // ports.
  if (options_.refuse) {
    conf += "ConnectPort 1\n";
  }
  Write(dir_.path() / "tinyproxy.conf", conf);
  // -d keeps tinyproxy in the foreground, so pid_ stays the proxy's own.
  pid_ = Spawn({"tinyproxy", "-d", "-c", d + "/tinyproxy.conf"}, d + "/proxy.out");
  if (pid_ < 0 || !Listening(port_)) {
    return "tinyproxy did not start: " + Log();
  }
  return {};
}

}  // namespace loomcrest::testing
