// The HTTP layer under Client: libcurl handles from a pool, so that
// consecutive requests share a kept-alive connection.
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
  ~Transport() = default;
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
  ClientOptions options_;
  core::CurlTrust trust_;
  core::CurlPool pool_;
};

}  // namespace loomcrest::api
