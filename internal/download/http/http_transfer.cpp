/*
 * Runs one GET on a pooled pair of libcurl handles and hands its body out through blocking reads.
 * Begin sets the options and drives pump until the first body bytes or the end; Read drives the
 * same pump for further bytes. libcurl calls onHeader and onWrite from inside that loop, and
 * onWrite fills the caller's buffer first and the stash with the rest. Loop and callbacks share
 * their state without a lock, so one thread at a time may use a transfer; the cancel callback may
 * come from another thread, as it just wakes the poll.
 */
#include "internal/download/http/http_transfer.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "internal/core/curl_proxy.h"
#include "internal/core/format.h"

namespace loomcrest::download {

// opts_, trust_ and pool_ are references, so what they refer to must outlive the transfer. No
// handle is taken until Begin.
httpTransfer::httpTransfer(core::ContextPtr ctx, const HTTPClient& client, std::string url)
    : ctx_(std::move(ctx)),
      opts_(client.Options()),
      trust_(client.Trust()),
      pool_(client.Pool()),
      url_(std::move(url)) {}

httpTransfer::~httpTransfer() {
  // The cancel callback holds multi_, so it is unregistered before the pair returns to the pool.
  reg_.Reset();
  if (easy_ != nullptr) {
    // An unfinished transfer closes its connection here; a finished one
    // leaves it to the next download from the same server.
    curl_multi_remove_handle(multi_, easy_);
    pool_.Release({easy_, multi_});
  }
  if (headers_ != nullptr) {
    curl_slist_free_all(headers_);
  }
}

namespace {
const core::ProxyPolicy kNoProxySetting{};
}  // namespace

const core::ProxyPolicy& httpTransfer::proxy() const { return opts_.Proxy ? *opts_.Proxy : kNoProxySetting; }

core::Error httpTransfer::setOptions(int64_t range_from, const std::string& if_range, int64_t range_last) {
  core::CurlSetBase(easy_, trust_, opts_.UserAgent, errbuf_);
  if (core::Error err = core::CurlSetProxy(easy_, proxy(), url_)) {
    return err;
  }
  curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
  // libcurl follows redirects by itself, so this list is what keeps them from leaving HTTP.
  curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, static_cast<long>(opts_.MaxRedirects));
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &httpTransfer::onWrite);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &httpTransfer::onHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE,
                   static_cast<long>(std::clamp<size_t>(opts_.BufferSize, 16384, 512 * 1024)));
  if (opts_.ConnectTimeout.count() > 0) {
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.ConnectTimeout.count()));
  }
  if (range_from >= 1 || range_last >= 0) {
    // From 1000 with last 1999 gives 1000-1999, and with last -1 gives 1000-. A last of 0 or more
    // asks for a range even from 0, as in 0-499.
    range_ = range_last >= 0 ? fmt::format("{}-{}", range_from, range_last) : fmt::format("{}-", range_from);
    curl_easy_setopt(easy_, CURLOPT_RANGE, range_.c_str());
    if (!if_range.empty()) {
      // libcurl does not copy the list, so headers_ keeps it until the destructor.
      headers_ = curl_slist_append(headers_, ("If-Range: " + if_range).c_str());
      curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    }
  }
  return {};
}

core::Error httpTransfer::Begin(int64_t range_from, const std::string& if_range, int64_t range_last) {
  std::optional<core::CurlPool::Pair> pair = pool_.Acquire();
  if (!pair) {
    return core::NewError("curl: out of memory");
  }
  easy_ = pair->easy;
  multi_ = pair->multi;
  if (core::Error err = setOptions(range_from, if_range, range_last)) {
    return err;
  }
  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
    return core::NewError("curl: cannot start transfer");
  }
  reg_ = ctx_->OnCancel([m = multi_] { curl_multi_wakeup(m); });
  last_activity_ = opts_.Clock->Steady();
  // No target_ is set yet, so the first body bytes land in the stash and show that the final head
  // is in. An answer without a body ends the wait through done_.
  if (core::Error err = pump([this] { return stashed() > 0; })) {
    return requestError(err);
  }
  long code = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
  // A failure after a complete final head belongs to the body: Read reports it.
  bool have_head = head_complete_ && (code >= 200 && (code < 300 || code >= 400));
  // A 3xx does not count as a final head, so a redirect that could not be followed fails here. A
  // 200 cut off before its first body byte passes, and Read returns the error.
  if (done_ && result_ != CURLE_OK && !have_head && stashed() == 0) {
    return requestError(curlError());
  }
  status_ = static_cast<int>(code);
  if (status_ == 407 && viaProxy()) {
    return core::ProxyError(core::ErrProxyAuthFailed, fmt::format("Get {}: the proxy answered 407", core::Quote(url_)));
  }
  return {};
}

// Judged by the URL after redirects, since the proxy choice may differ there from the one for
// url_.
bool httpTransfer::viaProxy() const {
  char* effective = nullptr;
  curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective);
  return core::CurlViaProxy(proxy(), effective != nullptr ? std::string_view(effective) : std::string_view(url_));
}

void httpTransfer::Watch(core::ContextPtr ctx) {
  reg_.Reset();
  ctx_ = std::move(ctx);
  if (multi_ != nullptr) {
    reg_ = ctx_->OnCancel([m = multi_] { curl_multi_wakeup(m); });
  }
}

int64_t httpTransfer::ContentLength() const {
  curl_off_t n = -1;
  curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &n);
  return static_cast<int64_t>(n);
}

core::Result<size_t> httpTransfer::Read(std::span<char> buf) {
  if (buf.empty()) {
    return 0;
  }
  // Time the caller spent between reads must not count as a stall.
  last_activity_ = opts_.Clock->Steady();
  target_ = buf.data();
  room_ = buf.size();
  filled_ = 0;
  takeStash();
  if (stashed() == 0 && paused_) {
    // Cleared before the call because curl_easy_pause may run onWrite at once, and that can pause
    // again. Clearing it afterwards would lose the new pause and leave the transfer stuck.
    paused_ = false;
    curl_easy_pause(easy_, CURLPAUSE_CONT);
  }
  core::Error err;
  if (filled_ == 0 && stashed() == 0) {
    err = pump([this] { return filled_ > 0 || stashed() > 0; });
    if (filled_ == 0) {
      takeStash();
    }
  }
  size_t n = filled_;
  // The buffer is the caller's again, so no later callback may write to it.
  target_ = nullptr;
  room_ = 0;
  filled_ = 0;
  // Bytes go out before a transfer's failure: result_ stays set, so the next Read reports it.
  if (n > 0) {
    return n;
  }
  if (err) {
    return core::Fail(err);
  }
  if (done_ && result_ != CURLE_OK) {
    return core::Fail(curlError());
  }
  return 0;
}

void httpTransfer::takeStash() {
  // With 6384 bytes stashed and room for 4096, the other 2288 stay behind stash_off_ for the next
  // Read.
  size_t k = std::min(stashed(), room_ - filled_);
  if (k > 0) {
    std::memcpy(target_ + filled_, stash_.data() + stash_off_, k);
    filled_ += k;
    stash_off_ += k;
  }
  if (stash_off_ == stash_.size()) {
    stash_.clear();
    stash_off_ = 0;
  }
}

// Reads the transfer's end from the multi handle; true once it is done.
bool httpTransfer::collectDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
      done_ = true;
      result_ = msg->data.result;
    }
  }
  return done_;
}

// Drives the transfer until ready() holds or it ends. Fails on cancellation
// and on a stall.
template <class Ready>
core::Error httpTransfer::pump(Ready ready) {
  for (;;) {
    if (ready() || done_) {
      return {};
    }
    if (ctx_->Done()) {
      return ctx_->Err();
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) {
      return core::NewError(fmt::format("curl: {}", curl_multi_strerror(mc)));
    }
    // Arrived data and a finished transfer win over cancellation and a stall.
    if (collectDone() || ready()) {
      return {};
    }
    if (ctx_->Done()) {
      return ctx_->Err();
    }
    // Connecting counts too, as after Begin's start only headers, body bytes and a new Read move
    // last_activity_ on. A StallTimeout of 0 turns the check off.
    if (opts_.StallTimeout.count() > 0 && opts_.Clock->Steady() - last_activity_ >= opts_.StallTimeout) {
      return ErrHTTPStalled;
    }
    // Short polls so a stall is noticed on an injected clock too.
    curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
  }
}

core::Error httpTransfer::curlError() const {
  // A redirect to a scheme outside http and https ends here as well.
  if (result_ == CURLE_UNSUPPORTED_PROTOCOL) {
    return ErrUnsupportedURLScheme;
  }
  if (result_ == CURLE_PARTIAL_FILE) {
    return ErrHTTPIncomplete;
  }
  std::string detail = errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(curl_easy_strerror(result_));
  if (core::Error err = core::CurlProxyFailure(easy_, result_, viaProxy(), detail)) {
    return err;
  }
  return core::NewError(detail);
}

core::Error httpTransfer::requestError(const core::Error& cause) const {
  // A proxy's failure leads the text: its code is what the report and the view act on.
  if (cause == ErrHTTPStalled || cause == ErrUnsupportedURLScheme || cause == ErrHTTPIncomplete ||
      core::ProxyKind(cause)) {
    return cause;
  }
  return core::Errorf("Get {}: {}", core::Quote(url_), cause);
}

size_t httpTransfer::onWrite(char* data, size_t size, size_t nmemb, void* self_ptr) {
  auto* self = static_cast<httpTransfer*>(self_ptr);
  size_t total = size * nmemb;
  // The stashed bytes come before this chunk in the body, so they must be read first. libcurl
  // keeps the refused chunk and delivers it again after CURLPAUSE_CONT, so nothing is lost.
  if (self->stashed() > 0) {
    self->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  self->last_activity_ = self->opts_.Clock->Steady();
  size_t k = 0;
  if (self->target_ != nullptr) {
    // A chunk of 16384 with room for 10000 puts 10000 in the buffer and 6384 in the stash. Without
    // a target_ all of it is stashed.
    k = std::min(total, self->room_ - self->filled_);
    std::memcpy(self->target_ + self->filled_, data, k);
    self->filled_ += k;
  }
  if (k < total) {
    self->stash_.assign(data + k, data + total);
    self->stash_off_ = 0;
  }
  // Any other count would make libcurl fail the transfer.
  return total;
}

size_t httpTransfer::onHeader(char* data, size_t size, size_t nmemb, void* self_ptr) {
  auto* self = static_cast<httpTransfer*>(self_ptr);
  size_t total = size * nmemb;
  self->last_activity_ = self->opts_.Clock->Steady();
  std::string_view line(data, total);
  if (line.starts_with("HTTP/")) {
    self->head_ = responseHead{};  // a new response (after a redirect or 1xx)
    self->head_complete_ = false;
    return total;
  }
  if (line == "\r\n" || line == "\n") {
    self->head_complete_ = true;
    return total;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    return total;
  }
  std::string name = core::ToLowerASCII(line.substr(0, colon));
  std::string value = core::TrimSpace(line.substr(colon + 1));
  if (name == "etag" && self->head_.etag.empty()) {
    self->head_.etag = value;
  } else if (name == "last-modified" && self->head_.last_modified.empty()) {
    self->head_.last_modified = value;
  } else if (name == "content-range" && !self->head_.has_content_range) {
    self->head_.content_range = value;
    self->head_.has_content_range = true;
  }
  return total;
}

}  // namespace loomcrest::download
