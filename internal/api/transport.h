// The HTTP layer under Client: libcurl easy handles, each driven by its own
// multi handle so that a cancelled context can wake a blocked transfer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/api/client.h"
#include "internal/core/curl.h"

namespace loomcrest::api {

// segment percent-encoded as one path segment: every byte but the unreserved
// ones (letters, digits, "-", ".", "_", "~") becomes %XX.
std::string EscapePathSegment(std::string_view segment);

class Client::Transport {
 public:
  explicit Transport(ClientOptions options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  struct Response {
    int status = 0;  // 0 when no response came back
    std::string body;
    core::Error err;  // transport failure or cancellation; the text names method and path only
  };

  // One exchange. body == nullptr sends no body (and no Content-Length).
  Response Do(const core::ContextPtr& ctx, std::string_view method, const std::string& url, std::string_view path,
              const std::vector<std::string>& headers, const std::string* body);

 private:
  struct Handle;
  Handle* Acquire();
  void Release(Handle* h);

  ClientOptions options_;
  core::CurlTrust trust_;
  std::mutex mu_;
  std::vector<Handle*> idle_;  // most recently used last, so its connection is reused first
};

}  // namespace loomcrest::api
