// The libcurl set-up shared by the API client and the download engine: one
// global initialisation and one trust policy for every TLS connection.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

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

}  // namespace loomcrest::core
