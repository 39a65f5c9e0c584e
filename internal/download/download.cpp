#include "internal/download/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "internal/core/file.h"
#include "internal/core/format.h"
#include "internal/core/json.h"
#include "internal/core/path.h"
#include "internal/core/timefmt.h"
#include "internal/download/ratelimit.h"

namespace loomcrest::download {

const core::Error ErrHTTPStalled = core::NewError("http_stalled");
const core::Error ErrUnsupportedURLScheme = core::NewError("unsupported_url_scheme");

namespace {

void ensureCurlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

core::Error errnoError(std::string_view op, const std::string& path, int err) {
  return core::NewError(fmt::format("{} {}: {}", op, path, std::generic_category().message(err)));
}

void removeBoth(const std::string& part, const std::string& meta) {
  ::unlink(part.c_str());
  ::unlink(meta.c_str());
}

// Creates dir and its missing parents with 0755.
core::Error mkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return {};
    }
    return errnoError("mkdir", dir, ENOTDIR);
  }
  std::string parent = core::path::Dir(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (core::Error err = mkdirAll(parent)) {
      return err;
    }
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return errnoError("mkdir", dir, errno);
  }
  return {};
}

core::Error writeAll(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errnoError("write", path, errno);
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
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
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, static_cast<long>(opts_.MaxRedirects));
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &httpTransfer::onWrite);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &httpTransfer::onHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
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
    reg_ = ctx_->OnCancel([m = multi_] { curl_multi_wakeup(m); });
    last_activity_ = opts_.Clock->Now();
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
  [[nodiscard]] const responseHead& Head() const { return head_; }

  core::Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) {
      return 0;
    }
    last_activity_ = opts_.Clock->Now();
    target_ = buf.data();
    room_ = buf.size();
    filled_ = 0;
    takeStash();
    if (stashed() == 0 && paused_) {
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
    target_ = nullptr;
    room_ = 0;
    filled_ = 0;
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
      if (opts_.StallTimeout.count() > 0 && opts_.Clock->Now() - last_activity_ >= opts_.StallTimeout) {
        return ErrHTTPStalled;
      }
      // Short polls so a stall is noticed on an injected clock too.
      curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
    }
  }

  core::Error curlError() const {
    if (result_ == CURLE_UNSUPPORTED_PROTOCOL) {
      return ErrUnsupportedURLScheme;
    }
    std::string detail = errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(curl_easy_strerror(result_));
    return core::NewError(detail);
  }

  core::Error requestError(const core::Error& cause) const {
    if (cause == ErrHTTPStalled || cause == ErrUnsupportedURLScheme) {
      return cause;
    }
    return core::Errorf("Get {}: {}", core::Quote(url_), cause);
  }

  static size_t onWrite(char* data, size_t size, size_t nmemb, void* self_ptr) {
    auto* self = static_cast<httpTransfer*>(self_ptr);
    size_t total = size * nmemb;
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
  const HTTPClientOptions& opts_;
  std::string url_;
  std::string range_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  core::CancelRegistration reg_;

  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  int status_ = 0;
  responseHead head_;
  bool head_complete_ = false;
  core::TimePoint last_activity_{};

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

}  // namespace

std::string PartPath(std::string_view dest) { return std::string(dest) + ".part"; }
std::string MetaPath(std::string_view dest) { return std::string(dest) + ".part.meta.json"; }

std::string EncodePartMeta(const partMeta& m) {
  core::json::OJson j = core::json::OJson::object();
  j["url"] = m.URL;
  if (m.ExpectedSize != 0) {
    j["expected_size"] = m.ExpectedSize;
  }
  if (!m.ETag.empty()) {
    j["etag"] = m.ETag;
  }
  if (!m.LastModified.empty()) {
    j["last_modified"] = m.LastModified;
  }
  if (!m.CreatedAt.empty()) {
    j["created_at"] = m.CreatedAt;
  }
  return core::json::Encode(j);
}

core::Result<partMeta> DecodePartMeta(std::string_view text) {
  auto j = core::json::Decode(text);
  if (!j) {
    return core::Fail(j.error());
  }
  partMeta m;
  core::json::ObjectReader r(*j, "part meta");
  r.Str("url", m.URL)
      .Int("expected_size", m.ExpectedSize)
      .Str("etag", m.ETag)
      .Str("last_modified", m.LastModified)
      .Str("created_at", m.CreatedAt);
  if (r.Err()) {
    return core::Fail(r.Err());
  }
  return m;
}

core::Result<partMeta> ReadPartMeta(const std::string& meta_path) {
  auto text = core::ReadWholeFile(meta_path);
  if (!text) {
    return core::Fail(text.error());
  }
  return DecodePartMeta(*text);
}

core::Error WritePartMeta(const std::string& meta_path, const partMeta& m) {
  std::string text = EncodePartMeta(m);
  int fd = ::open(meta_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return errnoError("open", meta_path, errno);
  }
  core::Error err = writeAll(fd, text.data(), text.size(), meta_path);
  if (::close(fd) != 0 && !err) {
    err = errnoError("close", meta_path, errno);
  }
  return err;
}

HTTPClient::HTTPClient(HTTPClientOptions options) : options_(std::move(options)) {
  if (!options_.Clock) {
    options_.Clock = core::RealClock();
  }
  ensureCurlInit();
}

HTTPClientPtr DefaultHTTPClient() {
  static const HTTPClientPtr client = std::make_shared<HTTPClient>();
  return client;
}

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
  const HTTPClientOptions& opts = client->Options();
  const auto& clock = opts.Clock;

  if (core::Error err = mkdirAll(core::path::Dir(dest))) {
    return failure(err);
  }
  const std::string part = PartPath(dest);
  const std::string meta_path = MetaPath(dest);

  partMeta meta;
  meta.URL = url;
  meta.ExpectedSize = expected_size;
  meta.CreatedAt = core::FormatRFC3339(core::Time::UTC(clock->Now()));

  // Resume from a partial file whose sidecar names the same URL.
  int64_t resume = 0;
  struct stat part_st {};
  if (::stat(part.c_str(), &part_st) == 0 && S_ISREG(part_st.st_mode)) {
    auto old = ReadPartMeta(meta_path);
    if (old && core::TrimSpace(old->URL) == url) {
      resume = part_st.st_size;
      if (!old->ETag.empty()) {
        meta.ETag = old->ETag;
      }
      if (!old->LastModified.empty()) {
        meta.LastModified = old->LastModified;
      }
      if (!old->CreatedAt.empty()) {
        meta.CreatedAt = old->CreatedAt;
      }
    } else {
      removeBoth(part, meta_path);
    }
  }
  (void)WritePartMeta(meta_path, meta);

  // If-Range makes a server whose resource changed answer 200 with the whole
  // new file instead of splicing two versions; only a strong entity tag
  // qualifies, else the stored date.
  std::string if_range;
  if (resume >= 1) {
    if (!meta.ETag.empty() && !meta.ETag.starts_with("W/")) {
      if_range = meta.ETag;
    } else if (!meta.LastModified.empty()) {
      if_range = meta.LastModified;
    }
  }

  auto transfer = std::make_unique<httpTransfer>(ctx, opts, url);
  if (core::Error err = transfer->Begin(resume, if_range)) {
    return failure(err);
  }
  const int status = transfer->Status();
  const responseHead& head = transfer->Head();
  if (!head.etag.empty() && meta.ETag.empty()) {
    meta.ETag = head.etag;
  }
  if (!head.last_modified.empty() && meta.LastModified.empty()) {
    meta.LastModified = head.last_modified;
  }
  (void)WritePartMeta(meta_path, meta);

  if (status == 404) {
    return failure(core::NewError("http_404"));
  }
  if (resume >= 1) {
    bool restart = status == 200;
    if (status == 206 && head.has_content_range &&
        !core::ToLowerASCII(head.content_range).starts_with(fmt::format("bytes {}-", resume))) {
      restart = true;
    }
    if (restart) {
      transfer.reset();
      removeBoth(part, meta_path);
      return DownloadToFile(ctx, client, url, dest, expected_size, limit_bps, progress_in);
    }
  }
  if (status == 416 && resume >= 1) {
    // The partial file already holds the whole resource.
    transfer.reset();
    if (int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
    if (::rename(part.c_str(), dest.c_str()) != 0) {
      return failure(errnoError("rename", part, errno));
    }
    syncDir(core::path::Dir(dest));
    ::unlink(meta_path.c_str());
    struct stat st {};
    int64_t size = ::stat(dest.c_str(), &st) == 0 ? st.st_size : 0;
    auto p = NewProgress(expected_size, clock);
    p->Downloaded.store(size);
    return DownloadOutcome{Result{dest, size}, p, {}};
  }
  if (status < 200 || status > 299) {
    return failure(core::NewError(fmt::format("http_{}", status)));
  }

  int fd = -1;
  if (resume >= 1 && status == 206) {
    fd = ::open(part.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  } else {
    fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    resume = 0;
  }
  if (fd < 0) {
    return failure(errnoError("open", part, errno));
  }
  struct fdCloser {
    int& fd;
    ~fdCloser() {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  } closer{fd};

  ProgressPtr progress = progress_in;
  if (progress) {
    progress->Expected.store(expected_size);
    if (progress->Start.load() == core::TimePoint{}) {
      progress->Start.store(clock->Now());
    }
    progress->Downloaded.store(0);
  } else {
    progress = NewProgress(expected_size, clock);
  }
  if (resume > 0) {
    progress->Downloaded.store(resume);
  }

  Reader* source = transfer.get();
  std::unique_ptr<RateLimitedReader> limited;
  if (limit_bps > 0) {
    limited = NewRateLimitedReader(ctx, *source, limit_bps, clock);
    source = limited.get();
  }
  teeReader tee(*source, progress);

  // Copy through one large buffer so the file sees few, big writes.
  std::vector<char> buf(std::max<size_t>(opts.BufferSize, 4096));
  size_t fill = 0;
  int64_t copied = 0;
  auto flush = [&]() -> core::Error {
    core::Error err = writeAll(fd, buf.data(), fill, part);
    if (!err) {
      copied += static_cast<int64_t>(fill);
    }
    fill = 0;
    return err;
  };
  for (;;) {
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
  transfer.reset();

  // On stable storage before it takes the final name.
  if (::fsync(fd) != 0) {
    return failure(errnoError("fsync", part, errno), progress);
  }
  int cfd = std::exchange(fd, -1);
  if (::close(cfd) != 0) {
    return failure(errnoError("close", part, errno), progress);
  }
  if (::rename(part.c_str(), dest.c_str()) != 0) {
    return failure(errnoError("rename", part, errno), progress);
  }
  syncDir(core::path::Dir(dest));
  ::unlink(meta_path.c_str());
  return DownloadOutcome{Result{dest, resume + copied}, progress, {}};
}

}  // namespace loomcrest::download
