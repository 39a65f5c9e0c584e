// HTTP download into a partial file (see partfile.h) with resume, bandwidth
// limit and progress.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/curl.h"
#include "internal/core/error.h"
#include "internal/core/proxy.h"
#include "internal/core/version.h"
#include "internal/download/bandwidth.h"
#include "internal/download/checksum.h"
#include "internal/download/errors.h"
#include "internal/download/partfile.h"
#include "internal/download/progress.h"

namespace loomcrest::download {

// "http_stalled": no byte arrived for the stall limit.
extern const core::Error ErrHTTPStalled;
// "unsupported_url_scheme": only http and https are fetched, also after redirects.
extern const core::Error ErrUnsupportedURLScheme;
// "http_incomplete": the body ended short of the size the server declared;
// D.part keeps what arrived.
extern const core::Error ErrHTTPIncomplete;
// "http_size_mismatch": the body ran past the size the server declared.
extern const core::Error ErrHTTPSizeMismatch;
// "http_bad_range": a 206 to a request without Range that does not start at byte 0.
extern const core::Error ErrHTTPBadRange;

// The finished file.
struct Result {
  Result() = default;
  Result(std::string file_path, int64_t bytes, std::string sha256 = {})
      : FilePath(std::move(file_path)), Bytes(bytes), Sha256(std::move(sha256)) {}

  std::string FilePath;
  int64_t Bytes = 0;
  std::string Sha256;  // lower-case hex when the download's check asked for one
};

struct HTTPClientOptions {
  // Time source for progress stamps and stall detection.
  std::shared_ptr<core::Clock> Clock = core::RealClock();
  // A transfer that receives no byte for this long ends with ErrHTTPStalled.
  core::Duration StallTimeout = std::chrono::seconds(120);
  // Connect limit per attempt (0: libcurl's default).
  std::chrono::milliseconds ConnectTimeout = std::chrono::seconds(30);
  // Bytes per write to the partial file and libcurl's receive buffer.
  size_t BufferSize = 256 * 1024;
  std::string UserAgent = core::kUserAgent;
  // CA bundle (PEM); empty: SSL_CERT_FILE and SSL_CERT_DIR, else the system's roots.
  std::string CAFile;
  int MaxRedirects = 10;
  // Connections per download (at most kMaxConnections): a file of at least
  // 16 MiB from a server that answers ranges is fetched in that many parts at
  // once. 1 fetches every file over one connection.
  int Connections = 1;
  // Connections becomes the most a split uses: it starts on one and adds
  // more while they raise the download's rate.
  bool AdaptiveConnections = false;
  // The free bytes of a folder, looked at before a file is allocated to its
  // full size; empty = core::FreeBytes.
  std::function<core::Result<int64_t>(const std::string& dir)> FreeSpace;
  // The proxy setting of every connection (HTTP and, through the worker's
  // engine, IRC and DCC); null: libcurl reads the proxy variables itself.
  core::ProxyPolicyPtr Proxy;
};

inline constexpr int kMaxConnections = 16;

// Settings for downloads; shareable between threads (it holds no transfer state).
class HTTPClient {
 public:
  explicit HTTPClient(HTTPClientOptions options = {});
  [[nodiscard]] const HTTPClientOptions& Options() const { return options_; }
  [[nodiscard]] const core::CurlTrust& Trust() const { return trust_; }
  // Handles kept between downloads, with their connections.
  [[nodiscard]] core::CurlPool& Pool() const { return *pool_; }

 private:
  HTTPClientOptions options_;
  core::CurlTrust trust_;
  std::unique_ptr<core::CurlPool> pool_;
};
using HTTPClientPtr = std::shared_ptr<HTTPClient>;

// Follows redirects, no overall time limit, the system's TLS roots.
HTTPClientPtr DefaultHTTPClient();

struct DownloadOutcome {
  std::optional<Result> result;  // set on success
  ProgressPtr progress;          // set on success and on copy/close/rename failures
  core::Error err;
};

// Fetches url into dest through dest.part, resuming a partial file whose
// sidecar names the same URL. D.part stays locked for the whole call; while
// another transfer holds it the call waits (up to kPartLockWait) and then
// fails with ErrPartLocked. client may be null (DefaultHTTPClient); the
// download's connections read through one share of budget (null: unlimited);
// progress may be null (a new one is made).
// Cancelling ctx ends connect, header wait and body read promptly; the
// partial files then stay for the next attempt. A non-empty check is verified
// before the move into place; a file that fails it ends the call with a
// ChecksumMismatchError and leaves no partial file.
DownloadOutcome DownloadToFile(const core::ContextPtr& ctx, const HTTPClientPtr& client, std::string_view url,
                               std::string_view dest, int64_t expected_size, const BandwidthBudgetPtr& budget,
                               const ProgressPtr& progress, const FileCheck& check = {});

}  // namespace loomcrest::download
