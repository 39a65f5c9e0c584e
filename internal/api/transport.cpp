#include "internal/api/transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "internal/core/curl.h"
#include "internal/core/curl_proxy.h"
#include "internal/core/format.h"
#include "internal/core/version.h"

namespace loomcrest::api {

namespace {

// Idle handles (each with its connection) kept per client: enough for the
// reports of the most jobs a worker runs at once (16) and the poll loop, so
// the stop reports, all sent together, need no new connection.
constexpr size_t kMaxIdleHandles = 20;
// Upper bound of one wait inside the transfer loop; cancellation wakes it earlier.
constexpr int kPollMillis = 1000;
// No setting, no "proxy only": libcurl reads the proxy variables itself.
const core::ProxyPolicy kNoProxySetting{};

// Collects the response body up to a cap; past it the transfer is aborted
// (libcurl ends it when the callback takes fewer bytes than it was given).
struct BodySink {
  std::string* body = nullptr;
  size_t cap = 0;
  bool over = false;
};

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t len = size * n;
  if (len > sink->cap - sink->body->size()) {
    sink->over = true;
    return 0;
  }
  sink->body->append(data, len);
  return len;
}

bool HasHTTPScheme(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos) {
    return false;
  }
  std::string scheme = core::ToLowerASCII(url.substr(0, colon));
  return scheme == "http" || scheme == "https";
}

}  // namespace

std::optional<std::string> PlainHTTPRemoteHost(std::string_view base_url) {
  CURLU* u = curl_url();
  if (u == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> out;
  const std::string url(base_url);
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && core::EqualFold(scheme, "http")) {
    const std::string named = core::ToLowerASCII(host);
    std::string h = named;
    if (h.starts_with('[') && h.ends_with(']')) {
      h = h.substr(1, h.size() - 2);
    }
    in_addr v4{};
    const bool loopback = h == "localhost" || h.ends_with(".localhost") || h == "::1" ||
                          (::inet_pton(AF_INET, h.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127);
    if (!loopback) {
      out = named;
    }
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  return out;
}

std::string EscapePathSegment(std::string_view segment) {
  // "." and ".." would be resolved as dot segments; their dots are encoded too.
  if (segment == "." || segment == "..") {
    return segment == "." ? "%2E" : "%2E%2E";
  }
  char* escaped = curl_easy_escape(nullptr, segment.data(), static_cast<int>(segment.size()));
  if (escaped == nullptr) {
    return {};
  }
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

Client::Transport::Transport(ClientOptions options)
    : options_(std::move(options)), trust_(core::CurlTrustFrom(options_.CAFile)), pool_(kMaxIdleHandles) {}

namespace {

// Method, body and headers of one request; returns the header list, which
// must outlive the transfer.
curl_slist* setRequest(CURL* e, std::string_view method, const std::vector<std::string>& headers,
                       const std::string* body) {
  const std::string method_s(method);
  if (method_s == "GET" && body == nullptr) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (method_s == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_s.c_str());
    }
    // Declared length, never chunked; the buffer outlives the transfer.
    static const std::string kEmpty;
    const std::string& b = body != nullptr ? *body : kEmpty;
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, b.data());
  }
  curl_slist* list = nullptr;
  for (const auto& hdr : headers) {
    list = curl_slist_append(list, hdr.c_str());
  }
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  return list;
}

struct performed {
  CURLcode result = CURLE_OK;
  bool cancelled = false;
};

// Runs e on multi until it ends or ctx is cancelled; a multi failure lands
// in errbuf.
performed perform(const core::ContextPtr& ctx, CURLM* multi, CURL* e, char* errbuf) {
  performed out;
  curl_multi_add_handle(multi, e);
  core::CancelRegistration reg;
  if (ctx) {
    reg = ctx->OnCancel([multi] { curl_multi_wakeup(multi); });
  }
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      out.result = CURLE_RECV_ERROR;
      snprintf(errbuf, CURL_ERROR_SIZE, "%s", curl_multi_strerror(mc));
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          out.result = msg->data.result;
        }
      }
      break;
    }
    if (ctx && ctx->Done()) {
      out.cancelled = true;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, kPollMillis, nullptr);
    if (ctx && ctx->Done()) {
      out.cancelled = true;
      break;
    }
  }
  reg.Reset();
  // Removing an unfinished transfer closes its connection.
  curl_multi_remove_handle(multi, e);
  return out;
}

}  // namespace

Client::Transport::Response Client::Transport::Do(const core::ContextPtr& ctx, std::string_view method,
                                                  const std::string& url, std::string_view path,
                                                  const std::vector<std::string>& headers, const std::string* body) {
  Response out;
  auto fail = [&](const core::Error& cause) {
    out.status = 0;
    out.body.clear();
    out.err = core::Errorf("{} {}: {}", method, path, cause);
    return out;
  };
  if (ctx && ctx->Done()) {
    return fail(ctx->Err());
  }
  // libcurl would guess a scheme for "host/path"; only explicit http(s) URLs go out.
  if (!HasHTTPScheme(url)) {
    return fail(core::NewError("unsupported protocol scheme"));
  }
  std::optional<core::CurlPool::Pair> h = pool_.Acquire();
  if (!h) {
    return fail(core::NewError("cannot create HTTP handle"));
  }
  CURL* e = h->easy;

  char errbuf[CURL_ERROR_SIZE] = {0};
  core::CurlSetBase(e, trust_, core::kUserAgent, errbuf);
  const core::ProxyPolicy& proxy = options_.Proxy ? *options_.Proxy : kNoProxySetting;
  if (core::Error err = core::CurlSetProxy(e, proxy, url)) {
    pool_.Release(*h);
    return fail(err);
  }
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // A redirect is answered as it stands: following it could carry the
  // Authorization header and the request body to another origin.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.Timeout.count()));
  BodySink sink{&out.body, options_.MaxResponseBytes, false};
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_slist* list = setRequest(e, method, headers, body);

  const performed done = perform(ctx, h->multi, e, errbuf);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  const bool via_proxy = core::CurlViaProxy(proxy, url);
  core::Error proxy_err;
  if (done.result != CURLE_OK) {
    proxy_err =
        core::CurlProxyFailure(e, done.result, via_proxy, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(done.result));
  } else if (status == 407 && via_proxy) {
    proxy_err = core::ProxyError(core::ErrProxyAuthFailed, "the proxy answered 407");
  }
  pool_.Release(*h);
  curl_slist_free_all(list);

  if (done.cancelled) {
    return fail(ctx->Err());
  }
  if (sink.over) {
    return fail(core::Errorf("response body larger than {} bytes", options_.MaxResponseBytes));
  }
  if (proxy_err) {
    return fail(proxy_err);
  }
  if (done.result != CURLE_OK) {
    return fail(core::NewError(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(done.result))));
  }
  out.status = static_cast<int>(status);
  return out;
}

}  // namespace loomcrest::api
