// /metrics on the status page: the exposition promtool accepts, under the
// page's Host rule and password.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <optional>

#include <httplib.h>

#include "internal/core/version.h"
#include "internal/observe/metrics.h"
#include "internal/webui/server.h"
#include "tests/webui/fake_control.h"

namespace loomcrest::webui {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs promtool's exposition check on text; its output, or nullopt when promtool
// is not installed.
std::optional<std::pair<int, std::string>> PromtoolCheck(const std::string& text) {
  if (access("/usr/bin/promtool", X_OK) != 0) {
    return std::nullopt;
  }
  const std::string file = ::testing::TempDir() + "/metrics.txt";
  {
    // The inner scope closes the stream, which flushes the text to disk before the shell opens the
    // file.
    std::ofstream out(file);
    out << text;
  }
  // Standard error joins the pipe, so complaints printed there end up in the returned text too.
  const std::string cmd = "/usr/bin/promtool check metrics < " + file + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 512> buf{};
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  // pclose gives a wait status, not an exit code. An exit with code 3 is returned as 3, and an end
  // by signal as -1.
  const int status = pclose(p);
  return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, out);
}

class MetricsPageTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so callers must ask Port() for it. Each call starts a
  // separate server on the same control_ and metrics_. A failed start is recorded as a test
  // failure and returns null, so callers assert the pointer before using it.
  std::unique_ptr<Server> StartWith(const std::string& password) {
    ServerOptions o;
    o.listen_addr = "127.0.0.1:0";
    o.password = password;
    o.metrics = metrics_;
    auto s = Server::Start(control_, o);
    EXPECT_TRUE(s.has_value());
    return s ? std::move(*s) : nullptr;
  }

  std::shared_ptr<testing::FakeControl> control_ = std::make_shared<testing::FakeControl>();
  std::shared_ptr<observe::Metrics> metrics_ = std::make_shared<observe::Metrics>(std::make_shared<core::FakeClock>());
};

TEST_F(MetricsPageTest, ServesThePrometheusTextThatPromtoolAccepts) {
  control_->snapshot.Paired = true;
  metrics_->JobLeased("job-1", "download");
  metrics_->DownloadStarted("job-1", "film.mkv");
  metrics_->BytesReceived("http", 4096);
  metrics_->OutcomeReported("SUCCESS");
  metrics_->OutcomeReported("FAILED");
  auto server = StartWith("");
  ASSERT_TRUE(server);
  httplib::Client http("127.0.0.1", server->Port());
  auto res = http.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // The body must equal a second rendering of the same record. The true passed here matches the
  // Paired flag set on the snapshot above.
  EXPECT_EQ(res->body, metrics_->Render(true, core::kVersion));
  EXPECT_THAT(res->body, HasSubstr("\nloomcrest_paired 1\n"));
  // The file name went into the record through DownloadStarted, but it must not show up in the
  // output.
  EXPECT_THAT(res->body, Not(HasSubstr("film.mkv")));

  auto checked = PromtoolCheck(res->body);
  // The skip comes after the HTTP checks, so those still run on a machine without promtool.
  if (!checked) {
    GTEST_SKIP() << "promtool is not installed (scripts/setup.sh test installs prometheus)";
  }
  EXPECT_EQ(checked->first, 0) << checked->second;
  // Exit code 0 alone is not enough: a remark printed along with success fails the test as well.
  EXPECT_EQ(checked->second, "") << "promtool found problems";
}

TEST_F(MetricsPageTest, HostRuleAndPagePasswordApply) {
  auto open = StartWith("");
  ASSERT_TRUE(open);
  httplib::Client http("127.0.0.1", open->Port());
  auto foreign = http.Get("/metrics", httplib::Headers{{"Host", "evil.example"}});
  ASSERT_TRUE(foreign);
  EXPECT_NE(foreign->status, 200);
  EXPECT_THAT(foreign->body, Not(HasSubstr("loomcrest_")));

  auto locked = StartWith("s3cret");
  ASSERT_TRUE(locked);
  httplib::Client anon("127.0.0.1", locked->Port());
  auto refused = anon.Get("/metrics");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  // The refusal is checked for its body too, since a 401 that still carried the metrics would give
  // them away.
  EXPECT_THAT(refused->body, Not(HasSubstr("loomcrest_")));
  httplib::Client user("127.0.0.1", locked->Port());
  // The user name is arbitrary; the password is what must match.
  user.set_basic_auth("prometheus", "s3cret");
  auto ok = user.Get("/metrics");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_THAT(ok->body, HasSubstr("\nloomcrest_build_info"));
}

TEST(ServerMetricsTest, NoMetricsRecordNoMetricsPath) {
  ServerOptions o;
  o.listen_addr = "127.0.0.1:0";
  // The metrics option stays unset here, and the path then answers 404 like an unknown one.
  auto s = Server::Start(std::make_shared<testing::FakeControl>(), o);
  ASSERT_TRUE(s.has_value());
  httplib::Client http("127.0.0.1", (*s)->Port());
  auto res = http.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

}  // namespace
}  // namespace loomcrest::webui
