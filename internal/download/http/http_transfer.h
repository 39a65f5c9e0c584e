// One HTTP GET of the download engine, read as a Reader (package-internal).
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/curl.h"
#include "internal/core/error.h"
#include "internal/download/http/download.h"
#include "internal/download/http/http_range.h"
#include "internal/download/reader.h"

namespace loomcrest::download {

// One GET on libcurl's multi interface. Bytes go straight into the caller's
// buffer; what does not fit waits in a stash of at most one receive chunk,
// and the transfer pauses until the stash is drained, so memory stays
// bounded whatever the pace of the reader.
class httpTransfer final : public Reader {
 public:
  httpTransfer(core::ContextPtr ctx, const HTTPClient& client, std::string url);
  ~httpTransfer() override;
  httpTransfer(const httpTransfer&) = delete;
  httpTransfer& operator=(const httpTransfer&) = delete;

  // Sends the request and waits for the final response's head (after
  // redirects). range_last >= 0 asks for bytes range_from..range_last only.
  core::Error Begin(int64_t range_from, const std::string& if_range, int64_t range_last = -1);

  // From now on the transfer ends when ctx ends (instead of the one it was
  // made with); ctx must end no later than that one.
  void Watch(core::ContextPtr ctx);

  [[nodiscard]] int Status() const { return status_; }
  // The final response's Content-Length; -1 when it gave none.
  [[nodiscard]] int64_t ContentLength() const;
  [[nodiscard]] const responseHead& Head() const { return head_; }
  // The whole body has arrived and waits to be read.
  [[nodiscard]] bool Complete() const { return done_ && result_ == CURLE_OK; }
  // No connection to the server could be made (refused, unreachable, timed out).
  [[nodiscard]] bool ConnectFailed() const { return done_ && result_ == CURLE_COULDNT_CONNECT; }

  core::Result<size_t> Read(std::span<char> buf) override;

 private:
  core::Error setOptions(int64_t range_from, const std::string& if_range, int64_t range_last);
  [[nodiscard]] const core::ProxyPolicy& proxy() const;
  [[nodiscard]] bool viaProxy() const;
  [[nodiscard]] size_t stashed() const { return stash_.size() - stash_off_; }
  void takeStash();
  template <class Ready>
  core::Error pump(Ready ready);
  bool collectDone();
  [[nodiscard]] core::Error curlError() const;
  [[nodiscard]] core::Error requestError(const core::Error& cause) const;
  static size_t onWrite(char* data, size_t size, size_t nmemb, void* self_ptr);
  static size_t onHeader(char* data, size_t size, size_t nmemb, void* self_ptr);

  core::ContextPtr ctx_;
  const HTTPClientOptions& opts_;
  const core::CurlTrust& trust_;
  core::CurlPool& pool_;
  std::string url_;
  std::string range_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  core::CancelRegistration reg_;

  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  int status_ = 0;
  responseHead head_;
  bool head_complete_ = false;
  core::SteadyPoint last_activity_{};

  char* target_ = nullptr;
  size_t room_ = 0;
  size_t filled_ = 0;
  std::vector<char> stash_;
  size_t stash_off_ = 0;
  bool paused_ = false;
};

}  // namespace loomcrest::download
