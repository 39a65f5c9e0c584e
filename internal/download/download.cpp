/*
 * Downloads a URL over HTTP or HTTPS into a partial file, resumes an earlier attempt when that is
 * possible, and moves the result into place. DownloadToFile checks its input, opens the partial
 * file and hands both to httpDownload, which decides where to start, judges the server's answer
 * and copies the body. httpTransfer does the network work: it turns libcurl's callbacks into a
 * Reader, and Begin must succeed before Read is used. The sidecar links one attempt to the next,
 * holding the URL, size and validators that belong to the bytes on disk. A file is committed after
 * its size matches what the server declared, if it declared one.
 */
#include "internal/download/download.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "internal/core/file.h"
#include "internal/core/format.h"
#include "internal/core/json.h"
#include "internal/core/path.h"
#include "internal/core/timefmt.h"
#include "internal/download/ratelimit.h"

namespace loomcrest::download {

// Shared values that can be compared with ==, as requestError does to pass some of them on
// unwrapped.
const core::Error ErrHTTPStalled = core::NewError("http_stalled");
const core::Error ErrUnsupportedURLScheme = core::NewError("unsupported_url_scheme");
const core::Error ErrHTTPIncomplete = core::NewError("http_incomplete");
const core::Error ErrHTTPSizeMismatch = core::NewError("http_size_mismatch");
const core::Error ErrHTTPBadRange = core::NewError("http_bad_range");

namespace {

// libcurl's global setup must come before its other calls. call_once makes threads that arrive
// together wait until it has finished.
void ensureCurlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isHTTPURL(std::string_view url) {
  std::string lower = core::ToLowerASCII(url.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

struct responseHead {
  std::string etag;
  std::string last_modified;
  std::string content_range;
  bool has_content_range = false;
};

// One GET on libcurl's multi interface, read as a Reader. Bytes go straight
// into the caller's buffer; what does not fit waits in a stash of at most
// one receive chunk, and the transfer pauses until the stash is drained, so
// memory stays bounded whatever the pace of the reader.
class httpTransfer final : public Reader {
 public:
  httpTransfer(core::ContextPtr ctx, const HTTPClientOptions& opts, std::string url)
      : ctx_(std::move(ctx)), opts_(opts), url_(std::move(url)) {}

  // The order matters: first the cancel callback goes, since it uses multi_; then the easy handle
  // leaves the multi handle before either is cleaned up; the header list goes last because the
  // easy handle refers to it. The null checks cover a Begin that failed early or did not run.
  ~httpTransfer() override {
    reg_.Reset();
    if (multi_ != nullptr && easy_ != nullptr) {
      curl_multi_remove_handle(multi_, easy_);
    }
    if (easy_ != nullptr) {
      curl_easy_cleanup(easy_);
    }
    if (multi_ != nullptr) {
      curl_multi_cleanup(multi_);
    }
    if (headers_ != nullptr) {
      curl_slist_free_all(headers_);
    }
  }
  httpTransfer(const httpTransfer&) = delete;
  httpTransfer& operator=(const httpTransfer&) = delete;

  // Sends the request and waits for the final response's head (after redirects).
  core::Error Begin(int64_t range_from, const std::string& if_range) {
    ensureCurlInit();
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (easy_ == nullptr || multi_ == nullptr) {
      return core::NewError("curl: out of memory");
    }
    errbuf_[0] = '\0';
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    // DownloadToFile checks the first URL only, so redirect targets need their own limit on
    // schemes.
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, static_cast<long>(opts_.MaxRedirects));
    // Keeps libcurl from using signals for timeouts, which does not work well in a program with
    // several threads.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &httpTransfer::onWrite);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &httpTransfer::onHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    // A BufferSize of 1000 is raised to 16384 and one of 1048576 is lowered to 524288. This also
    // bounds the chunk that onWrite may have to stash.
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE,
                     static_cast<long>(std::clamp<size_t>(opts_.BufferSize, 16384, 512 * 1024)));
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
    if (!opts_.UserAgent.empty()) {
      curl_easy_setopt(easy_, CURLOPT_USERAGENT, opts_.UserAgent.c_str());
    }
    if (opts_.ConnectTimeout.count() > 0) {
      curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.ConnectTimeout.count()));
    }
    if (!opts_.CAFile.empty()) {
      curl_easy_setopt(easy_, CURLOPT_CAINFO, opts_.CAFile.c_str());
    }
    // An offset of 500 becomes "500-", from byte 500 to the end. At 0 no range is sent, so a plain
    // download asks for the whole file in the ordinary way.
    if (range_from >= 1) {
      range_ = fmt::format("{}-", range_from);
      curl_easy_setopt(easy_, CURLOPT_RANGE, range_.c_str());
      if (!if_range.empty()) {
        headers_ = curl_slist_append(headers_, ("If-Range: " + if_range).c_str());
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
      }
    }
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
      return core::NewError("curl: cannot start transfer");
    }
    // A cancel may come from another thread. curl_multi_wakeup may be called from there and ends
    // the poll in pump early, after which pump sees the cancelled context.
    reg_ = ctx_->OnCancel([m = multi_] { curl_multi_wakeup(m); });
    last_activity_ = opts_.Clock->Now();
    // No caller's buffer is set yet, so the first body bytes land in the stash. Their arrival
    // shows that the final head is in; an answer without a body ends the wait through done_
    // instead.
    if (core::Error err = pump([this] { return stashed() > 0; })) {
      return requestError(err);
    }
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    // A failure after a complete final head belongs to the body: Read reports it.
    bool have_head = head_complete_ && (code >= 200 && (code < 300 || code >= 400));
    if (done_ && result_ != CURLE_OK && !have_head && stashed() == 0) {
      return requestError(curlError());
    }
    status_ = static_cast<int>(code);
    return {};
  }

  [[nodiscard]] int Status() const { return status_; }
  // The final response's Content-Length; -1 when it gave none.
  [[nodiscard]] int64_t ContentLength() const {
    curl_off_t n = -1;
    curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &n);
    return static_cast<int64_t>(n);
  }
  [[nodiscard]] const responseHead& Head() const { return head_; }

  // Returns as soon as it has some bytes, from the stash first and then from the network; 0 for a
  // non-empty buffer means the body has ended.
  core::Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) {
      return 0;
    }
    // Restarts the stall clock, so time the caller spent between reads, on a rate limit or a slow
    // disk, is not blamed on the server.
    last_activity_ = opts_.Clock->Now();
    target_ = buf.data();
    room_ = buf.size();
    filled_ = 0;
    takeStash();
    if (stashed() == 0 && paused_) {
      // Cleared before the call, because curl_easy_pause may deliver data through onWrite at once,
      // and onWrite may set it again.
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
    // The buffer belongs to the caller once Read returns. With target_ null, bytes that arrive
    // later go to the stash instead.
    target_ = nullptr;
    room_ = 0;
    filled_ = 0;
    // Bytes come before an error. A failed transfer stays recorded in done_ and result_, so a
    // later Read reports it.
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

 private:
  [[nodiscard]] size_t stashed() const { return stash_.size() - stash_off_; }

  // Copies what fits and keeps the rest: with 16384 bytes stashed and room for 10000, 6384 stay
  // for the next Read. Once drained, the stash is emptied, which lets Read resume a paused
  // transfer.
  void takeStash() {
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

  // Drives the transfer until ready() holds or it ends. Fails on
  // cancellation and on a stall.
  template <class Ready>
  core::Error pump(Ready ready) {
    for (;;) {
      // Asked before the context, so a result that is already there wins over a cancellation.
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
      int left = 0;
      // libcurl hands out each completion message once, so the outcome is kept in members for
      // later calls.
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      if (ready() || done_) {
        return {};
      }
      if (ctx_->Done()) {
        return ctx_->Err();
      }
      // A StallTimeout of 0 or less turns the check off. last_activity_ is renewed by each header
      // line, each accepted body chunk and each Read.
      if (opts_.StallTimeout.count() > 0 && opts_.Clock->Now() - last_activity_ >= opts_.StallTimeout) {
        return ErrHTTPStalled;
      }
      // Short polls so a stall is noticed on an injected clock too.
      curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
    }
  }

  // libcurl's text in errbuf_ is more specific than the general one for the code, so it is
  // preferred when there is one. A partial file means the connection closed before the promised
  // length arrived.
  core::Error curlError() const {
    if (result_ == CURLE_UNSUPPORTED_PROTOCOL) {
      return ErrUnsupportedURLScheme;
    }
    if (result_ == CURLE_PARTIAL_FILE) {
      return ErrHTTPIncomplete;
    }
    std::string detail = errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(curl_easy_strerror(result_));
    return core::NewError(detail);
  }

  // Adds the URL to an error, except for three shared values that stay bare so that callers can
  // still compare them.
  core::Error requestError(const core::Error& cause) const {
    if (cause == ErrHTTPStalled || cause == ErrUnsupportedURLScheme || cause == ErrHTTPIncomplete) {
      return cause;
    }
    return core::Errorf("Get {}: {}", core::Quote(url_), cause);
  }

  // Fills the caller's buffer first and stashes the rest: a chunk of 16384 bytes with room for
  // 4096 leaves 12288 in the stash. Returning any count other than total would make libcurl abort
  // the transfer.
  static size_t onWrite(char* data, size_t size, size_t nmemb, void* self_ptr) {
    auto* self = static_cast<httpTransfer*>(self_ptr);
    size_t total = size * nmemb;
    // Must come before any copying: a pause tells libcurl that nothing was taken, and it delivers
    // the same bytes again after the resume.
    if (self->stashed() > 0) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->last_activity_ = self->opts_.Clock->Now();
    size_t k = 0;
    if (self->target_ != nullptr) {
      k = std::min(total, self->room_ - self->filled_);
      std::memcpy(self->target_ + self->filled_, data, k);
      self->filled_ += k;
    }
    if (k < total) {
      self->stash_.assign(data + k, data + total);
      self->stash_off_ = 0;
    }
    return total;
  }

  // libcurl calls this once per header line, without a terminating zero, hence the view with a
  // length. For a repeated header the first non-empty ETag or Last-Modified counts, and the first
  // Content-Range.
  static size_t onHeader(char* data, size_t size, size_t nmemb, void* self_ptr) {
    auto* self = static_cast<httpTransfer*>(self_ptr);
    size_t total = size * nmemb;
    self->last_activity_ = self->opts_.Clock->Now();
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

  core::ContextPtr ctx_;
  // A reference: the options must outlive the transfer.
  const HTTPClientOptions& opts_;
  std::string url_;
  std::string range_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  core::CancelRegistration reg_;

  // Once set it stays set, so later calls of pump return at once.
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  int status_ = 0;
  responseHead head_;
  bool head_complete_ = false;
  core::TimePoint last_activity_{};

  // The caller's buffer, set during a Read and null otherwise; filled_ of its room_ bytes are in
  // use.
  char* target_ = nullptr;
  size_t room_ = 0;
  size_t filled_ = 0;
  std::vector<char> stash_;
  size_t stash_off_ = 0;
  bool paused_ = false;
};

DownloadOutcome failure(core::Error err, ProgressPtr progress = nullptr) {
  return DownloadOutcome{std::nullopt, std::move(progress), std::move(err)};
}

// A Content-Range value: "bytes first-last/total" or "bytes */total", where
// total may be "*" (-1). first and last are -1 in the "*/total" form; ok is
// false for a missing or malformed value.
struct contentRange {
  bool ok = false;
  int64_t first = -1;
  int64_t last = -1;
  int64_t total = -1;
};

// Accepts a whole string of decimal digits that fits an int64_t; "", "12x", "-5" and an
// overflowing number fail. On failure out may still have been changed.
bool parseCount(std::string_view s, int64_t& out) {
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc{} && ptr == s.data() + s.size() && out >= 0;
}

contentRange parseContentRange(std::string_view value) {
  std::string v = core::ToLowerASCII(core::TrimSpace(value));
  contentRange cr;
  if (!v.starts_with("bytes ")) {
    return cr;
  }
  std::string_view rest = std::string_view(v).substr(6);
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    return cr;
  }
  std::string_view span = rest.substr(0, slash);
  std::string_view total = rest.substr(slash + 1);
  if (total != "*" && !parseCount(total, cr.total)) {
    return cr;
  }
  if (span == "*") {
    cr.ok = cr.total >= 0;
    return cr;
  }
  size_t dash = span.find('-');
  if (dash == std::string_view::npos || !parseCount(span.substr(0, dash), cr.first) ||
      !parseCount(span.substr(dash + 1), cr.last)) {
    // A fresh value, since first may already have been filled in when last turns out to be
    // malformed.
    return contentRange{};
  }
  cr.ok = cr.last >= cr.first && (cr.total < 0 || cr.last < cr.total);
  return cr;
}

contentRange rangeOf(const responseHead& head) {
  return head.has_content_range ? parseContentRange(head.content_range) : contentRange{};
}

// One call of DownloadToFile with D.part locked: the resume decision, at most
// one restart from zero, the copy and the move into place.
class httpDownload {
 public:
  httpDownload(core::ContextPtr ctx, const HTTPClientOptions& opts, std::string url, int64_t expected_size,
               int64_t limit_bps, ProgressPtr progress_in, PartFile& part)
      : ctx_(std::move(ctx)),
        opts_(opts),
        url_(std::move(url)),
        expected_(expected_size),
        limit_(limit_bps),
        progress_in_(std::move(progress_in)),
        part_(part) {}

  // Wrapping attempt lets each of its failure returns reach DropIfEmpty without repeating the
  // call.
  DownloadOutcome Run() {
    DownloadOutcome out = attempt();
    if (out.err) {
      part_.DropIfEmpty();
    }
    return out;
  }

 private:
  // proceed goes on with this answer, restart drops the partial bytes and asks again from 0, and
  // complete commits the bytes already there.
  enum class verdict { proceed, restart, complete };

  // The loop runs twice at most: judgeResume is asked only when from is 1 or more, and a restart
  // sets it to 0.
  DownloadOutcome attempt() {
    auto resume = resumeOffset();
    if (!resume) {
      return failure(resume.error());
    }
    int64_t from = *resume;
    for (;;) {
      // Written before any body byte, so that an interrupted transfer leaves a sidecar naming the
      // URL; without one, resumeOffset would start from zero.
      writeMeta();
      auto transfer = std::make_unique<httpTransfer>(ctx_, opts_, url_);
      if (core::Error err = transfer->Begin(from, ifRange(from))) {
        return failure(err);
      }
      const int status = transfer->Status();
      takeValidators(transfer->Head());
      if (status == 404) {
        return failure(ErrHTTP404);
      }
      verdict v = from >= 1 ? judgeResume(from, status, transfer->Head()) : verdict::proceed;
      if (v == verdict::complete) {
        transfer.reset();
        return alreadyComplete(from);
      }
      if (v == verdict::restart) {
        // Closes the transfer first, so the unwanted body is not read to its end.
        transfer.reset();
        if (core::Error err = restart()) {
          return failure(err);
        }
        from = 0;
        continue;
      }
      // Also reached on a resume, as judgeResume lets other statuses through: a 500 ends as
      // "http_500" and the partial bytes stay for a later try.
      if (status < 200 || status > 299) {
        return failure(core::NewError(fmt::format("http_{}", status)));
      }
      if (const contentRange cr = rangeOf(transfer->Head()); status == 206 && from == 0 && (!cr.ok || cr.first != 0)) {
        return failure(ErrHTTPBadRange);  // a part of the file, but not its start
      }
      int64_t declared = declaredTotal(status, *transfer, from);
      if (from == 0 && declared > 0) {
        meta_.ExpectedSize = declared;  // the server's word on the size, checked on resume
        writeMeta();
      }
      return copyBody(std::move(transfer), from, declared);
    }
  }

  // Resumes from a partial file whose sidecar names this URL (an XDCC
  // sidecar never does); anything else starts from zero.
  core::Result<int64_t> resumeOffset() {
    freshMeta();
    auto size = part_.Size();
    if (!size) {
      return core::Fail(size.error());
    }
    auto text = core::ReadRegularFile(part_.Meta());
    auto old = text ? DecodePartMeta(*text) : core::Result<partMeta>(core::Fail(text.error()));
    // A sidecar that cannot be read or decoded, or that names another URL, says nothing reliable
    // about the bytes, so they are dropped.
    if (!old || core::TrimSpace(old->URL) != url_) {
      if (core::Error err = part_.Reset()) {
        return core::Fail(err);
      }
      return 0;
    }
    on_disk_ = *text;
    // Stored values win over fresh ones because they describe the bytes on disk: with 1000 stored
    // and 0 passed in, the size to check against is 1000.
    meta_.ExpectedSize = old->ExpectedSize != 0 ? old->ExpectedSize : meta_.ExpectedSize;
    meta_.ETag = !old->ETag.empty() ? old->ETag : meta_.ETag;
    meta_.LastModified = !old->LastModified.empty() ? old->LastModified : meta_.LastModified;
    meta_.CreatedAt = !old->CreatedAt.empty() ? old->CreatedAt : meta_.CreatedAt;
    // New bytes must follow the kept ones, since the request will ask for the range that starts
    // there.
    if (core::Error err = part_.SeekEnd()) {
      return core::Fail(err);
    }
    return *size;
  }

  void freshMeta() {
    meta_ = partMeta{};
    meta_.URL = url_;
    meta_.ExpectedSize = expected_;
    meta_.CreatedAt = core::FormatRFC3339(core::Time::UTC(opts_.Clock->Now()));
  }

  // freshMeta forgets the old validators, so those of the new answer can be taken. Clearing
  // on_disk_ makes the next writeMeta write the sidecar whatever its text.
  core::Error restart() {
    on_disk_.clear();
    freshMeta();
    return part_.Reset();
  }

  // Written only when it changed; a failure to write it is not reported.
  void writeMeta() {
    std::string text = EncodePartMeta(meta_);
    // on_disk_ changes only after a successful write, so a failed one is tried again at the next
    // call.
    if (text != on_disk_ && !part_.WriteMeta(text)) {
      on_disk_ = std::move(text);
    }
  }

  // Fills in blanks only. A stored validator belongs to the bytes already on disk and is not
  // replaced by that of a later answer.
  void takeValidators(const responseHead& head) {
    if (!head.etag.empty() && meta_.ETag.empty()) {
      meta_.ETag = head.etag;
    }
    if (!head.last_modified.empty() && meta_.LastModified.empty()) {
      meta_.LastModified = head.last_modified;
    }
    writeMeta();
  }

  // If-Range makes a server whose resource changed answer 200 with the whole
  // new file instead of splicing two versions; only a strong entity tag
  // qualifies, else the stored date.
  [[nodiscard]] std::string ifRange(int64_t from) const {
    if (from < 1) {
      return {};
    }
    // A tag such as W/"abc" is weak and leads to the date. If there is no date either, the result
    // is empty and no If-Range is sent; judgeResume's checks then stand alone.
    if (!meta_.ETag.empty() && !meta_.ETag.starts_with("W/")) {
      return meta_.ETag;
    }
    return meta_.LastModified;
  }

  // The answer to a range request: append only to a 206 that starts at the
  // partial size and whose total agrees with the sidecar; call the file
  // complete only on a 416 that names its size as the total.
  [[nodiscard]] verdict judgeResume(int64_t from, int status, const responseHead& head) const {
    const contentRange cr = rangeOf(head);
    // A 200 carries the file from byte 0, so appending it to the partial bytes would corrupt the
    // file.
    if (status == 200) {
      return verdict::restart;
    }
    if (status == 206) {
      if (!cr.ok || cr.first != from) {
        return verdict::restart;
      }
      // An unknown size on either side cannot disagree: a total of -1 or a stored size of 0 skips
      // the comparison.
      bool total_differs = cr.total >= 0 && meta_.ExpectedSize > 0 && cr.total != meta_.ExpectedSize;
      return total_differs ? verdict::restart : verdict::proceed;
    }
    if (status == 416) {
      return cr.ok && cr.first < 0 && cr.total == from ? verdict::complete : verdict::restart;
    }
    return verdict::proceed;
  }

  // The size the file must reach, or -1 when the answer does not say.
  static int64_t declaredTotal(int status, const httpTransfer& transfer, int64_t from) {
    if (const contentRange cr = rangeOf(transfer.Head()); status == 206 && cr.ok) {
      return cr.total >= 0 ? cr.total : cr.last + 1;
    }
    // Content-Length counts this answer's body alone, so the offset is added to get the size of
    // the file.
    int64_t length = transfer.ContentLength();
    return length >= 0 ? from + length : -1;
  }

  // Nothing is copied: the bytes on disk are the whole file, so they are committed and progress is
  // set straight to their size.
  DownloadOutcome alreadyComplete(int64_t size) {
    if (core::Error err = part_.Commit()) {
      return failure(err);
    }
    auto p = NewProgress(expected_, opts_.Clock);
    p->Downloaded.store(size);
    return DownloadOutcome{Result{part_.Dest(), size}, p, {}};
  }

  // Start is set only when still unset, so a caller who reuses the object keeps the earlier start
  // time. On a resume the count begins at from, not at 0.
  ProgressPtr startProgress(int64_t from) {
    ProgressPtr progress = progress_in_;
    if (progress) {
      progress->Expected.store(expected_);
      if (progress->Start.load() == core::TimePoint{}) {
        progress->Start.store(opts_.Clock->Now());
      }
      progress->Downloaded.store(0);
    } else {
      progress = NewProgress(expected_, opts_.Clock);
    }
    if (from > 0) {
      progress->Downloaded.store(from);
    }
    return progress;
  }

  // from is the number of bytes already in the partial file. A declared size of -1 means unknown,
  // and then the end of the body alone decides that the file is complete.
  DownloadOutcome copyBody(std::unique_ptr<httpTransfer> transfer, int64_t from, int64_t declared) {
    ProgressPtr progress = startProgress(from);
    Reader* source = transfer.get();
    std::unique_ptr<RateLimitedReader> limited;
    if (limit_ > 0) {
      limited = NewRateLimitedReader(ctx_, *source, limit_, opts_.Clock);
      source = limited.get();
    }
    teeReader tee(*source, progress);

    // Copy through one large buffer so the file sees few, big writes.
    std::vector<char> buf(std::max<size_t>(opts_.BufferSize, 4096));
    size_t fill = 0;
    int64_t copied = 0;
    // copied grows only by bytes that were written, so the total compared below reflects the file
    // and not the network. The buffer counts as empty afterwards even when the write failed.
    auto flush = [&]() -> core::Error {
      core::Error err = part_.Write(std::span<const char>(buf.data(), fill));
      if (!err) {
        copied += static_cast<int64_t>(fill);
      }
      fill = 0;
      return err;
    };
    for (;;) {
      // The span is never empty, because a full buffer is flushed below. An empty one would make
      // Read return 0, which looks like the end of the body.
      auto n = tee.Read(std::span<char>(buf).subspan(fill));
      if (!n) {
        (void)flush();  // keep what arrived for a later resume
        return failure(n.error(), progress);
      }
      if (*n == 0) {
        break;
      }
      fill += *n;
      if (fill == buf.size()) {
        if (core::Error err = flush()) {
          return failure(err, progress);
        }
      }
    }
    if (core::Error err = flush()) {
      return failure(err, progress);
    }
    // Ends the connection before the commit. The limiter and the tee still refer to the transfer,
    // so nothing may be read after this.
    transfer.reset();
    const int64_t total = from + copied;
    // With 400 bytes kept and 600 copied the total is 1000: a declared 1200 gives http_incomplete,
    // a declared 900 gives http_size_mismatch. Either way the file is not committed.
    if (declared >= 0 && total != declared) {
      return failure(total < declared ? ErrHTTPIncomplete : ErrHTTPSizeMismatch, progress);
    }
    if (core::Error err = part_.Commit()) {
      return failure(err, progress);
    }
    return DownloadOutcome{Result{part_.Dest(), total}, progress, {}};
  }

  core::ContextPtr ctx_;
  const HTTPClientOptions& opts_;
  std::string url_;
  int64_t expected_;
  int64_t limit_;
  ProgressPtr progress_in_;
  // A reference: the caller keeps the partial file open until Run has returned.
  PartFile& part_;
  partMeta meta_;
  std::string on_disk_;  // the sidecar's text as last read or written
};

}  // namespace

HTTPClient::HTTPClient(HTTPClientOptions options) : options_(std::move(options)) {
  // The code above calls Clock without a null check, so it is filled in here.
  if (!options_.Clock) {
    options_.Clock = core::RealClock();
  }
  ensureCurlInit();
}

// Built on first use, which the language makes thread-safe for a local static, and then shared by
// callers that pass no client.
HTTPClientPtr DefaultHTTPClient() {
  static const HTTPClientPtr client = std::make_shared<HTTPClient>();
  return client;
}

// Input is checked before anything touches the disk, so a bad URL or path creates no directory or
// partial file. Failures come back in the outcome's err.
DownloadOutcome DownloadToFile(const core::ContextPtr& ctx_in, const HTTPClientPtr& client_in, std::string_view url_in,
                               std::string_view dest_in, int64_t expected_size, int64_t limit_bps,
                               const ProgressPtr& progress_in) {
  const std::string url = core::TrimSpace(url_in);
  const std::string dest = core::TrimSpace(dest_in);
  if (url.empty()) {
    return failure(core::NewError("empty_url"));
  }
  if (dest.empty()) {
    return failure(core::NewError("empty_dest_path"));
  }
  // Only http and https: libcurl would otherwise read file://, ftp:// and more.
  if (!isHTTPURL(url)) {
    return failure(ErrUnsupportedURLScheme);
  }
  const core::ContextPtr ctx = ctx_in ? ctx_in : core::Background();
  const HTTPClientPtr client = client_in ? client_in : DefaultHTTPClient();
  // Refers into the client; the local client pointer keeps it alive until the download has ended.
  const HTTPClientOptions& opts = client->Options();

  if (core::Error err = core::MkdirAll(core::path::Dir(dest))) {
    return failure(err);
  }
  // Held until the end: a transfer of the same file still ending (after a
  // pause and start, say) finishes its last writes before this one looks.
  auto part = PartFile::Open(ctx, opts.Clock, dest);
  if (!part) {
    return failure(part.error());
  }
  // The temporary httpDownload is gone before part is, so its reference to the partial file stays
  // valid throughout Run.
  return httpDownload(ctx, opts, url, expected_size, limit_bps, progress_in, **part).Run();
}

}  // namespace loomcrest::download
