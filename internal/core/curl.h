// The libcurl set-up shared by the API client and the download engine: one
// global initialisation and one trust policy for every TLS connection.
#pragma once

#include <curl/curl.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loomcrest::core {

// curl_global_init, once per process. Called before the first transfer
// rather than when a client is built: it sets up the TLS libraries (2-3 ms),
// which a window start does not need on its UI thread. libcurl's URL and
// escape functions work without it.
void CurlGlobalInit();

// Trust anchors: an explicit bundle, else the standard OpenSSL variables
// SSL_CERT_FILE and SSL_CERT_DIR, else libcurl's system default.
struct CurlTrust {
  std::string CAFile;
  std::string CAPath;
};
CurlTrust CurlTrustFrom(std::string_view ca_file);

// Options every transfer sets: http and https only, no signals, errors into
// errbuf (CURL_ERROR_SIZE bytes), peer and host verification against trust
// (never switched off), TCP keep-alive, and user_agent unless it is empty.
void CurlSetBase(CURL* easy, const CurlTrust& trust, const std::string& user_agent, char* errbuf);

// Easy handles, each with its own multi handle (so that a cancelled context
// can wake a blocked transfer), kept between transfers. The multi handle owns
// the connection cache: a pair that comes back keeps its connection open for
// the next request to the same server, while a transfer removed unfinished
// closes its connection. Thread-safe; a pair serves one transfer at a time.
class CurlPool {
 public:
  struct Pair {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
  };

  explicit CurlPool(size_t max_idle) : max_idle_(max_idle) {}
  ~CurlPool();
  CurlPool(const CurlPool&) = delete;
  CurlPool& operator=(const CurlPool&) = delete;

  // A pair with no options set, the most recently used first; nullopt when
  // libcurl is out of memory. Sets libcurl up on first use.
  std::optional<Pair> Acquire();
  // Takes a pair back, its transfer removed from its multi handle; beyond
  // max_idle idle pairs it is closed.
  void Release(Pair pair);

 private:
  size_t max_idle_;
  std::mutex mu_;
  std::vector<Pair> idle_;  // most recently used last
};

}  // namespace loomcrest::core
