/*
 * Sends libcurl transfers along the route that ProxyRoute picks, works out whether a failed
 * transfer failed at the proxy, and opens raw tunnels with a connect-only transfer. CurlSetProxy
 * and CurlViaProxy split the URL the same way and ask ProxyRoute with the scheme and host, so the
 * flag given to CurlProxyFailure later can match the route that was set. CurlTunnel sets its own
 * options, runs the handle on a private multi handle through Drive, and reports failures through
 * the same mapping.
 */
#include "internal/core/curl_proxy.h"

#include <fcntl.h>

#include <memory>

#include <fmt/format.h>

#include "internal/core/curl.h"
#include "internal/core/format.h"

namespace loomcrest::core {

namespace {

struct SchemeHost {
  std::string scheme;
  std::string host;
};

// Both strings belong to us once curl_url_get hands them out, so they are copied into out before
// being freed. They start as null, which curl_free accepts, so a failure halfway leaves through
// the same clean-up.
std::optional<SchemeHost> SplitURL(std::string_view url) {
  CURLU* u = curl_url();
  if (u == nullptr) {
    return std::nullopt;
  }
  std::optional<SchemeHost> out;
  const std::string text(url);
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    out = SchemeHost{ToLowerASCII(scheme), host};
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  return out;
}

// The SOCKS replies about the login itself: no acceptable method, a rejected user, or a name or
// password too long for the protocol.
bool IsAuthFailure(long px) {
  return px == CURLPX_NO_AUTH || px == CURLPX_USER_REJECTED || px == CURLPX_LONG_USER || px == CURLPX_LONG_PASSWD;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// Drives e on m until it ends or ctx does; the transfer's result.
Result<CURLcode> Drive(const ContextPtr& ctx, CURLM* m, CURL* e) {
  // curl_multi_wakeup may be called from another thread while this one sits in curl_multi_poll, so
  // a cancellation need not wait for the poll to time out.
  CancelRegistration reg = ctx->OnCancel([m] { curl_multi_wakeup(m); });
  for (;;) {
    if (ctx->Done()) {
      return Fail(ctx->Err());
    }
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
      return Fail(NewError(curl_multi_strerror(mc)));
    }
    int left = 0;
    // CURLM_OK above speaks only for the multi handle. The transfer's own failure arrives here as
    // a CURLcode, so callers must check the value as well as the Result.
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        return msg->data.result;
      }
    }
    // Short polls bound the reaction to a cancellation that races the wake-up.
    curl_multi_poll(m, nullptr, 0, 100, nullptr);
  }
}

}  // namespace

Error CurlSetProxy(CURL* easy, const ProxyPolicy& policy, std::string_view url) {
  if (!policy.Setting && !policy.Only) {
    return {};
  }
  auto parts = SplitURL(url);
  if (!parts) {
    return {};  // libcurl refuses the URL itself
  }
  auto route = ProxyRoute(policy, parts->scheme, parts->host);
  // Nothing has been set yet on this path. A caller that started the transfer anyway would run it
  // with whatever proxy settings the handle had before.
  if (!route) {
    return route.error();
  }
  curl_easy_setopt(easy, CURLOPT_PROXY, route->c_str());  // "" is a direct connection
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  // Through an HTTP proxy every request goes in a CONNECT tunnel: the proxy
  // sees no request, and its refusal cannot pass for the server's answer.
  curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
  return {};
}

// A URL that cannot be split and a route that fails both count as no proxy. ProxyRoute is asked
// even where CurlSetProxy leaves the choice to libcurl.
bool CurlViaProxy(const ProxyPolicy& policy, std::string_view url) {
  auto parts = SplitURL(url);
  if (!parts) {
    return false;
  }
  auto route = ProxyRoute(policy, parts->scheme, parts->host);
  return route && !route->empty();
}

// Reads its details from easy, so call it before the handle is reset or reused. The CONNECT status
// comes first and stays 0 if no answer came: 407 means a failed login, 403 a refusal, while 200
// falls through, so a later failure behind the tunnel usually yields nil.
Error CurlProxyFailure(CURL* easy, CURLcode rc, bool via_proxy, std::string_view detail) {
  long connect_code = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  // 401: some proxies (tinyproxy) answer a CONNECT with bad credentials so.
  if (connect_code == 407 || connect_code == 401) {
    return ProxyError(ErrProxyAuthFailed, detail);
  }
  if (connect_code >= 300) {
    return ProxyError(ErrProxyRefused, detail);
  }
  if (rc == CURLE_PROXY) {
    long px = CURLPX_OK;
    curl_easy_getinfo(easy, CURLINFO_PROXY_ERROR, &px);
    return ProxyError(IsAuthFailure(px) ? ErrProxyAuthFailed : ErrProxyRefused, detail);
  }
  // A direct connection that fails gives CURLE_COULDNT_CONNECT too, so only via_proxy can pin that
  // code on the proxy.
  if (rc == CURLE_COULDNT_RESOLVE_PROXY || (via_proxy && rc == CURLE_COULDNT_CONNECT)) {
    return ProxyError(ErrProxyUnreachable, detail);
  }
  return {};
}

Result<UniqueFd> CurlTunnel(const ContextPtr& ctx, const std::string& proxy, const std::string& host, int64_t port) {
  const std::string target = JoinHostPort(host, port);
  if (ToLowerASCII(proxy).starts_with("https://")) {
    return Fail(ProxyError(
        ErrProxyRequired,
        fmt::format("an https:// proxy cannot carry the connection to {}; use http:// or socks5://", target)));
  }
  CurlGlobalInit();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) {
    return Fail("curl: out of memory");
  }
  CURL* e = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  // The URL only names the target: CONNECT_ONLY stops once the tunnel stands.
  const std::string url = fmt::format("http://{}/", target);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  // Empty, so that a no_proxy entry in the environment cannot make libcurl go straight to the
  // target.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
  curl_multi_add_handle(multi.get(), e);

  auto rc = Drive(ctx, multi.get(), e);
  // Stands if the transfer succeeds but no socket can be read or duplicated.
  Result<UniqueFd> out = Fail("curl: no socket");
  if (!rc) {
    out = Fail(rc.error());
  } else if (*rc != CURLE_OK) {
    std::string detail = fmt::format("{} via {}: {}", target, RedactProxyURL(proxy),
                                     errbuf[0] != '\0' ? errbuf : curl_easy_strerror(*rc));
    // Each connection made here goes to the proxy, hence true. A nil answer falls back to a plain
    // error with the same detail.
    Error err = CurlProxyFailure(e, *rc, true, detail);
    out = Fail(err ? err : NewError(RedactProxyURL(detail)));
  } else {
    curl_socket_t s = CURL_SOCKET_BAD;
    curl_easy_getinfo(e, CURLINFO_ACTIVESOCKET, &s);
    // Our own descriptor: libcurl closes its one with the handle.
    int fd = s == CURL_SOCKET_BAD ? -1 : ::fcntl(s, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) {
      out = UniqueFd(fd);
    }
  }
  // No return lies between adding the handle and this line, so each outcome detaches it while both
  // handles still exist.
  curl_multi_remove_handle(multi.get(), e);
  return out;
}

}  // namespace loomcrest::core
