// Runs one HTTP download with four connections, for tests that kill it:
//   download_segment_child URL DEST
// Exit status 0 on success, 1 on failure.
#include <cstdio>

#include "internal/core/context.h"
#include "internal/download/http/download.h"

int main(int argc, char** argv) {
  using namespace loomcrest;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s URL DEST\n", argv[0]);
    return 2;
  }
  download::HTTPClientOptions opts;
  opts.Connections = 4;
  auto client = std::make_shared<download::HTTPClient>(opts);
  auto out = download::DownloadToFile(core::Background(), client, argv[1], argv[2], 0, nullptr, nullptr);
  if (out.err) {
    std::fprintf(stderr, "download failed: %s\n", out.err.Message().c_str());
    return 1;
  }
  return 0;
}
