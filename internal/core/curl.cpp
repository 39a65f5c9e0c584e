/*
 * Sets up libcurl transfers and keeps idle handle pairs for reuse. A caller takes a pair from the
 * pool, sets its options through CurlSetBase, runs the transfer and gives the pair back; Release
 * clears the options but leaves the multi handle, and so its open connections, intact.
 */
#include "internal/core/curl.h"

#include <cstdlib>
#include <mutex>

namespace loomcrest::core {

namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Either handle may be null, as when Acquire could create just one of them.
void closePair(const CurlPool::Pair& p) {
  if (p.multi != nullptr) {
    curl_multi_cleanup(p.multi);
  }
  if (p.easy != nullptr) {
    curl_easy_cleanup(p.easy);
  }
}

}  // namespace

void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlTrust CurlTrustFrom(std::string_view ca_file) {
  CurlTrust t;
  t.CAFile = !ca_file.empty() ? std::string(ca_file) : envOr("SSL_CERT_FILE");
  t.CAPath = envOr("SSL_CERT_DIR");
  return t;
}

void CurlSetBase(CURL* easy, const CurlTrust& trust, const std::string& user_agent, char* errbuf) {
  // An empty string after a failure then means libcurl left no message. libcurl keeps the pointer,
  // so the buffer must outlive the transfer.
  errbuf[0] = '\0';
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // An empty path leaves libcurl's built-in default in place.
  if (!trust.CAFile.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, trust.CAFile.c_str());
  }
  if (!trust.CAPath.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAPATH, trust.CAPath.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  if (!user_agent.empty()) {
    curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent.c_str());
  }
}

CurlPool::~CurlPool() {
  for (const Pair& p : idle_) {
    closePair(p);
  }
}

std::optional<CurlPool::Pair> CurlPool::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      Pair p = idle_.back();
      idle_.pop_back();
      return p;
    }
  }
  CurlGlobalInit();
  Pair p{curl_easy_init(), curl_multi_init()};
  if (p.easy == nullptr || p.multi == nullptr) {
    closePair(p);
    return std::nullopt;
  }
  return p;
}

void CurlPool::Release(Pair pair) {
  // Options may point into the finished transfer (buffers, header lists).
  curl_easy_reset(pair.easy);
  {
    std::lock_guard lock(mu_);
    // With max_idle_ at 2 and two pairs idle, a third is closed, outside the lock.
    if (idle_.size() < max_idle_) {
      idle_.push_back(pair);
      return;
    }
  }
  closePair(pair);
}

}  // namespace loomcrest::core
