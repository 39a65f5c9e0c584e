// Adaptive connections against servers that do and do not pay for more:
// nginx capping each connection, and a server whose connections share one
// rate. Timed against real servers: not under TSan.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "internal/core/context.h"
#include "internal/core/log.h"
#include "internal/download/http/download.h"
#include "tests/download/http/http_servers.h"
#include "tests/download/http/segments_fixture.h"
#include "tests/support/log_capture.h"

namespace loomcrest::download {
namespace {

using loomcrest::testing::FakeHTTP;
using loomcrest::testing::LogCapture;
using loomcrest::testing::NginxServer;
using loomcrest::testing::RandomBytes;
using loomcrest::testing::ReadFile;
using loomcrest::testing::WriteFile;

HTTPClientPtr AdaptiveClient(int most) {
  HTTPClientOptions opts;
  opts.Connections = most;
  opts.AdaptiveConnections = true;
  return std::make_shared<HTTPClient>(opts);
}

// Serves body with ranges; all answers together send at most rate bytes a second.
class SharedRateServer {
 public:
  SharedRateServer(std::string body, int64_t rate) : body_(std::move(body)), rate_(rate) {
    http_.Handle("/f.bin", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
  }
  [[nodiscard]] std::string URL() const { return http_.URL("/f.bin"); }

 private:
  static constexpr size_t kChunk = size_t{32} << 10;

  void serve(const httplib::Request& req, httplib::Response& res) {
    const auto size = static_cast<int64_t>(body_.size());
    int64_t a = 0;
    int64_t b = size - 1;
    res.set_header("ETag", "\"one\"");
    if (req.has_header("Range")) {
      std::tie(a, b) = ParseRange(req.get_header_value("Range"));
      b = b < 0 || b >= size ? size - 1 : b;
      res.status = 206;
      res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", a, b, size));
    }
    res.set_content_provider(static_cast<size_t>(b - a + 1), "application/octet-stream",
                             [this, a](size_t offset, size_t length, httplib::DataSink& sink) {
                               std::this_thread::sleep_until(nextSlot());
                               const size_t n = std::min(length, kChunk);
                               return sink.write(body_.data() + a + offset, n);
                             });
  }

  // One chunk of the shared rate at a time, in turns.
  std::chrono::steady_clock::time_point nextSlot() {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    next_ = std::max(next_, now) + std::chrono::nanoseconds(static_cast<int64_t>(kChunk) * 1'000'000'000 / rate_);
    return next_;
  }

  std::string body_;
  int64_t rate_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point next_{};
  FakeHTTP http_{true};
};

std::string ConnectionsLine(const LogCapture& logs) {
  for (const std::string& l : logs.Lines()) {
    if (l.find(" connections") != std::string::npos) {
      return l;
    }
  }
  return "";
}

// Where each connection is capped, the download doubles up to the most; where
// they share one rate, it tries one more, sees no gain and goes back to one.
TEST_F(SegmentsTest, AdaptiveConnectionsAddOnlyWhatPays) {
  NginxServer nginx("limit_rate 8m;");
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  const std::string capped = RandomBytes(48 * MiB, 21);
  WriteFile(nginx.Root() / "f.bin", capped);
  const std::string shared_body = RandomBytes(48 * MiB, 22);
  SharedRateServer shared(shared_body, 16 * MiB);

  struct Case {
    const char* name;
    std::string url;
    const std::string* body;
    const char* line;
  };
  const Case cases[] = {
      {"each connection capped", nginx.URL("/f.bin"), &capped, "HTTP download \"file.bin\": 4 of 4 connections"},
      {"one shared rate", shared.URL(), &shared_body,
       "HTTP download \"file.bin\": 2 of 4 connections; fewer because another connection did not raise the rate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dest_);
    auto logs = std::make_shared<LogCapture>();
    const auto sinks = core::LogSinks();
    core::SetLogSinks({logs});
    const auto t0 = std::chrono::steady_clock::now();
    auto out = DownloadToFile(core::Background(), AdaptiveClient(4), c.url, dest_, 0, nullptr, nullptr);
    core::SetLogSinks(sinks);
    std::cout << "[ measured ] " << c.name << ": "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() << " s\n";
    ASSERT_FALSE(out.err) << out.err;
    EXPECT_TRUE(ReadFile(dest_) == *c.body);
    EXPECT_EQ(ConnectionsLine(*logs), c.line);
  }
}

}  // namespace
}  // namespace loomcrest::download
