// The total a progress record shows: the instruction's size when it gave
// one, else what the server declared.
#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/download/http/download.h"
#include "internal/download/http/segments.h"
#include "tests/download/http/http_servers.h"
#include "tests/support/temp_dir.h"

namespace loomcrest::download {
namespace {

using loomcrest::testing::FakeHTTP;
using loomcrest::testing::NginxServer;
using loomcrest::testing::RandomBytes;
using loomcrest::testing::ReadFile;
using loomcrest::testing::WriteFile;

constexpr int64_t kSmall = 2000;
constexpr int64_t kPlanned = 12345;  // an instruction's size that no server names

// One small body is reachable in two ways: nginx_ serves it from a file and so declares its
// length, while fake_ sends it chunked and declares none. Tests place partial files beside dest_
// themselves.
class ProgressTotalTest : public loomcrest::testing::IsolatedHomeTest {
 protected:
  void SetUp() override {
    IsolatedHomeTest::SetUp();
    // A proxy set in the surrounding environment must not come between the client and these local
    // servers.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      env_.Unset(v);
    }
    ASSERT_TRUE(nginx_.ok()) << nginx_.error();
    small_ = RandomBytes(kSmall, 11);
    WriteFile(nginx_.Root() / "small.bin", small_);
    dest_ = (tmp_ / "dl" / "file.bin").string();
    // A chunked answer names no size.
    fake_.Handle("/chunked", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
        // The whole body goes out in one call; done() then ends the chunked stream, as httplib
        // would otherwise call the provider again.
        sink.write(small_.data(), small_.size());
        sink.done();
        return true;
      });
    });
  }

  NginxServer nginx_;
  FakeHTTP fake_;
  std::string small_;
  std::string dest_;
};

TEST_F(ProgressTotalTest, ServerSizeFillsInForAMissingExpectedSize) {
  const int64_t big = kSegmentedMinSize;
  struct Case {
    const char* name;
    // Runs before every download, not once per case, because a successful download uses up the
    // partial file that the resume case sets up.
    std::function<std::string()> prepare;  // returns the URL
    int connections;
    // For a 206 this is the size of the whole file, not of the part sent.
    int64_t server_total;  // what the server declared; 0 for nothing
    int64_t bytes;
  };
  const std::vector<Case> cases = {
      {"200 with Content-Length", [&] { return nginx_.URL("/small.bin"); }, 1, kSmall, kSmall},
      {"200 without Content-Length", [&] { return fake_.URL("/chunked"); }, 1, 0, kSmall},
      {"206 resume",
       [&] {
         std::string url = nginx_.URL("/small.bin");
         // With 500 of 2000 bytes on disk, the answer carries only the remaining 1500. A total
         // taken from its body length would be wrong by those 500 bytes.
         WriteFile(dest_ + ".part", small_.substr(0, 500));
         WriteFile(dest_ + ".part.meta.json", R"({"url":")" + url + R"("})");
         return url;
       },
       1, kSmall, kSmall},
      {"split over four connections",
       [&] {
         WriteFile(nginx_.Root() / "big.bin", RandomBytes(static_cast<size_t>(big), 12));
         return nginx_.URL("/big.bin");
       },
       4, big, big},
  };
  for (const Case& c : cases) {
    // Zero means that the instruction gave no size. kPlanned differs from every real size here, so
    // the check can tell which source won; the download must still succeed despite the mismatch.
    for (const int64_t expected : {int64_t{0}, kPlanned}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", expected " << expected);
      std::filesystem::remove(dest_);
      const std::string url = c.prepare();
      HTTPClientOptions opts;
      opts.Connections = c.connections;
      auto progress = NewProgress(expected);
      auto out = DownloadToFile(core::Background(), std::make_shared<HTTPClient>(opts), url, dest_, expected, nullptr,
                                progress);
      ASSERT_FALSE(out.err) << out.err;
      EXPECT_EQ(out.result->Bytes, c.bytes);
      // Bytes already on disk count too: the resume ends at 2000, not 1500.
      EXPECT_EQ(progress->Downloaded.load(), c.bytes);
      // For small.bin, an expected 0 becomes 2000 and an expected 12345 stays 12345. The chunked
      // answer leaves 0 at 0.
      EXPECT_EQ(progress->Expected.load(), expected > 0 ? expected : c.server_total);
    }
  }
}

// A partial file that already holds the whole file (416) reports its size.
TEST_F(ProgressTotalTest, CompletePartialFileShowsItsSize) {
  const std::string url = nginx_.URL("/small.bin");
  // Nothing is left to fetch, so the total cannot come from a body and must be learned from the
  // refusal.
  WriteFile(dest_ + ".part", small_);
  WriteFile(dest_ + ".part.meta.json", R"({"url":")" + url + R"("})");
  // The progress record is passed as a temporary, so the check below reads it back through the
  // outcome.
  auto out = DownloadToFile(core::Background(), nullptr, url, dest_, 0, nullptr, NewProgress(0));
  ASSERT_FALSE(out.err) << out.err;
  EXPECT_EQ(out.progress->Expected.load(), kSmall);
  EXPECT_EQ(ReadFile(dest_), small_);
}

}  // namespace
}  // namespace loomcrest::download
