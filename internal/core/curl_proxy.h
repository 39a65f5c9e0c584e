// The proxy on libcurl: the options of one transfer, what a failed transfer
// says about the proxy, and tunnels for connections that are not HTTP (IRC,
// DCC), opened by libcurl and handed over as a plain socket.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/file.h"
#include "internal/core/proxy.h"

namespace loomcrest::core {

// Sets the proxy of one transfer to url. With a setting, or with Only, the
// route of ProxyRoute is set explicitly and libcurl's own NO_PROXY check is
// switched off (the route has made it), and an HTTP proxy carries every
// request in a CONNECT tunnel; otherwise nothing is set and libcurl reads the
// environment itself. Fails with ErrProxyRequired.
Error CurlSetProxy(CURL* easy, const ProxyPolicy& policy, std::string_view url);

// Whether a transfer to url goes through a proxy under policy.
bool CurlViaProxy(const ProxyPolicy& policy, std::string_view url);

// The proxy's part in a failed transfer, or nil when the proxy is not to
// blame: the CONNECT answer (407 or 401: ErrProxyAuthFailed, another failure status:
// ErrProxyRefused), the SOCKS reply of CURLE_PROXY (authentication:
// ErrProxyAuthFailed, the rest ErrProxyRefused), and a proxy that could not
// be resolved or connected (via_proxy: the transfer used one) ErrProxyUnreachable.
Error CurlProxyFailure(CURL* easy, CURLcode rc, bool via_proxy, std::string_view detail);

// A TCP connection to host:port through proxy (a URL as ProxyRoute returns
// it), opened by libcurl with SOCKS5 or HTTP CONNECT (and the URL's
// credentials) and handed over as a socket of our own: libcurl sends nothing
// on it after the tunnel is up. An https:// proxy wraps the tunnel in its own
// TLS and cannot hand over a plain socket: ErrProxyRequired. Ends within
// 100 ms of ctx's end with ctx's error.
Result<UniqueFd> CurlTunnel(const ContextPtr& ctx, const std::string& proxy, const std::string& host, int64_t port);

}  // namespace loomcrest::core
