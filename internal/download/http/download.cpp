#include "internal/download/http/download.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "internal/core/file.h"
#include "internal/core/format.h"
#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/core/path.h"
#include "internal/core/timefmt.h"
#include "internal/download/bandwidth.h"
#include "internal/download/http/http_range.h"
#include "internal/download/http/http_transfer.h"
#include "internal/download/http/segments.h"
#include "internal/download/http/write_behind.h"

namespace loomcrest::download {

const core::Error ErrHTTPStalled = core::NewError("http_stalled");
const core::Error ErrUnsupportedURLScheme = core::NewError("unsupported_url_scheme");
const core::Error ErrHTTPIncomplete = core::NewError("http_incomplete");
const core::Error ErrHTTPSizeMismatch = core::NewError("http_size_mismatch");
const core::Error ErrHTTPBadRange = core::NewError("http_bad_range");

namespace {

// Downloads run one at a time; a second idle pair covers a download that
// starts while the last one is still being taken apart.
constexpr size_t kIdleHandles = 2;

bool isHTTPURL(std::string_view url) {
  std::string lower = core::ToLowerASCII(url.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

DownloadOutcome failure(core::Error err, ProgressPtr progress = nullptr) {
  return DownloadOutcome{std::nullopt, std::move(progress), std::move(err)};
}

// One call of DownloadToFile with D.part locked: the resume decision, at most
// one restart from zero, the copy and the move into place.
class httpDownload {
 public:
  httpDownload(core::ContextPtr ctx, const HTTPClient& client, std::string url, int64_t expected_size,
               BandwidthBudgetPtr budget, ProgressPtr progress_in, PartFile& part, const FileCheck& check)
      : ctx_(std::move(ctx)),
        client_(client),
        opts_(client.Options()),
        url_(std::move(url)),
        expected_(expected_size),
        budget_(std::move(budget)),
        progress_in_(std::move(progress_in)),
        part_(part),
        hasher_(check) {}

  DownloadOutcome Run() {
    DownloadOutcome out = attempt();
    if (out.err) {
      part_.DropIfEmpty();
    }
    return out;
  }

 private:
  DownloadOutcome attempt() {
    auto resume = resumeOffset();
    if (!resume) {
      return failure(resume.error());
    }
    int64_t from = *resume;
    if (meta_.Ranges) {
      if (auto out = segmented(nullptr, meta_.ExpectedSize, *meta_.Ranges)) {
        return std::move(*out);
      }
      if (core::Error err = restart()) {
        return failure(err);
      }
      changed_ = true;
      from = 0;
    }
    // The sidecar is written once per request, when its answer is known.
    for (;;) {
      auto transfer = std::make_unique<httpTransfer>(ctx_, client_, url_);
      if (core::Error err = transfer->Begin(from, ifRangeFor(meta_, from))) {
        return kept(err);
      }
      headDecision d =
          decideHead(from, transfer->Status(), transfer->Head(), transfer->ContentLength(), meta_.ExpectedSize);
      // A server that ignores If-Range answers a range of another version as
      // readily: it is never joined to the bytes of this one.
      if (from >= 1 && (d.verdict == headVerdict::append || d.verdict == headVerdict::complete) &&
          otherVersion(transfer->Head(), meta_.ETag, meta_.LastModified)) {
        d.verdict = headVerdict::restart;
      }
      takeValidators(transfer->Head(), meta_);
      switch (d.verdict) {
        case headVerdict::notFound:
          return kept(ErrHTTP404);
        case headVerdict::badStatus:
          return kept(core::NewError(fmt::format("http_{}", transfer->Status())));
        case headVerdict::badRange:
          return kept(ErrHTTPBadRange);
        case headVerdict::complete:
          transfer.reset();
          return alreadyComplete(from);
        case headVerdict::restart:
          transfer.reset();
          if (core::Error err = restart()) {
            return failure(err);
          }
          from = 0;
          continue;
        case headVerdict::append:
          break;
      }
      const int64_t declared = d.declared;
      if (from == 0 && declared > 0) {
        meta_.ExpectedSize = declared;  // the server's word on the size, checked on resume
      }
      if (from == 0 && connections() > 1) {
        if (std::string why = whySingle(transfer->Status(), declared, *transfer); !why.empty()) {
          core::Logf("HTTP download {}: 1 of {} connections; fewer because {}", name(), connections(), why);
        } else if (auto out = segmented(std::move(transfer), declared, {})) {
          return std::move(*out);
        } else {
          if (core::Error err = restart()) {
            return failure(err);
          }
          changed_ = true;
          continue;
        }
      }
      // Before the first byte of the body reaches D.part; a body that came
      // whole with its head needs one only if it cannot be moved into place.
      if (!transfer->Complete()) {
        writeMeta();
      }
      return copyBody(std::move(transfer), from, declared);
    }
  }

  [[nodiscard]] int connections() const { return std::clamp(opts_.Connections, 1, kMaxConnections); }
  [[nodiscard]] std::string name() const { return core::Quote(core::path::Base(part_.Dest())); }

  // Why a fresh answer is fetched over one connection; empty when it may be
  // split: its size is known and large, and a validator keeps the ranges of
  // one version of the file together.
  [[nodiscard]] std::string whySingle(int status, int64_t declared, const httpTransfer& transfer) const {
    if (status != 200 || transfer.Complete()) {
      return fmt::format("the answer {} is not a whole large file", status);
    }
    if (declared < kSegmentedMinSize) {
      return declared < 0 ? "the size is unknown" : "the file is smaller than 16 MiB";
    }
    if (validator().empty()) {
      return "the server names no validator";
    }
    if (changed_) {
      return "the file changed on the server during a split";
    }
    return {};
  }

  // Fetches the gaps of done over several connections into D.part allocated
  // to total; nullopt when the file changed on the server and must start
  // from zero.
  std::optional<DownloadOutcome> segmented(std::unique_ptr<httpTransfer> first, int64_t total,
                                           std::vector<byteSpan> done) {
    meta_.ExpectedSize = total;
    meta_.Ranges = done;
    // Written before the allocation: a full-size D.part is never resumed by its size.
    writeMeta();
    if (core::Error err = allocate(total)) {
      if (!done.empty()) {
        return kept(err);
      }
      // Nothing fetched yet: no full-size reservation (which the file system
      // may keep in part after the failure) is left to hold the disk.
      if (core::Error reset = restart()) {
        return failure(reset);
      }
      return failure(err);
    }
    int64_t have = 0;
    for (const byteSpan& s : done) {
      have += s.end - s.first;
    }
    ProgressPtr progress = startProgress(have, total);
    segmentedJob job;
    job.total = total;
    job.connections = connections();
    job.adaptive = opts_.AdaptiveConnections;
    job.done = std::move(done);
    job.if_range = validator();
    job.etag = meta_.ETag;
    job.last_modified = meta_.LastModified;
    job.first = std::move(first);
    job.budget = budget_;
    job.name = name();
    segmentedEnd end = fetchSegmented(ctx_, client_, url_, part_, std::move(job), progress,
                                      [this](const std::vector<byteSpan>& spans) {
                                        meta_.Ranges = spans;
                                        writeMeta();
                                      });
    if (end.restart) {
      return std::nullopt;
    }
    if (end.err) {
      return kept(end.err, progress);
    }
    return commit(total, progress, /*hash_file=*/true);
  }

  // D.part at its full size, or ErrInsufficientSpace when it does not fit:
  // looked at first, so a file too large for the folder never fills it (and
  // fails the writes of other downloads there) on its way to failing.
  core::Error allocate(int64_t total) {
    auto have = part_.Size();
    const int64_t need = total - (have ? *have : 0);
    const std::string dir = core::path::Dir(part_.Part());
    auto free = opts_.FreeSpace ? opts_.FreeSpace(dir) : core::FreeBytes(dir);
    core::Error err;
    if (need <= 0 || !free || *free >= need) {
      err = part_.Allocate(total);
      if (!core::IsNoSpace(err)) {
        return err;
      }
      free = opts_.FreeSpace ? opts_.FreeSpace(dir) : core::FreeBytes(dir);
    }
    core::Logf("HTTP download {}: {} needs {} bytes, {} free", name(), ErrInsufficientSpace.Message(), need,
               free ? fmt::format("{}", *free) : "unknown");
    return ErrInsufficientSpace;
  }

  // Resumes from a partial file whose sidecar names this URL (an XDCC
  // sidecar never does); anything else starts from zero. A file fetched over
  // several connections resumes by its recorded ranges (meta_.Ranges set),
  // and only while its size and validator are as recorded.
  core::Result<int64_t> resumeOffset() {
    freshMeta();
    auto size = part_.Size();
    if (!size) {
      return core::Fail(size.error());
    }
    auto text = core::ReadRegularFile(part_.Meta());
    auto old = text ? DecodePartMeta(*text) : core::Result<partMeta>(core::Fail(text.error()));
    if (!old || core::TrimSpace(old->URL) != url_) {
      if (core::Error err = part_.Reset()) {
        return core::Fail(err);
      }
      return 0;
    }
    on_disk_ = *text;
    meta_.ExpectedSize = old->ExpectedSize != 0 ? old->ExpectedSize : meta_.ExpectedSize;
    meta_.ETag = !old->ETag.empty() ? old->ETag : meta_.ETag;
    meta_.LastModified = !old->LastModified.empty() ? old->LastModified : meta_.LastModified;
    meta_.CreatedAt = !old->CreatedAt.empty() ? old->CreatedAt : meta_.CreatedAt;
    if (old->Ranges) {
      if (old->ExpectedSize > 0 && *size == old->ExpectedSize && !validator().empty()) {
        meta_.Ranges = old->Ranges;
        return 0;
      }
      if (core::Error err = restart()) {
        return core::Fail(err);
      }
      return 0;
    }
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

  core::Error restart() {
    on_disk_.clear();
    freshMeta();
    return part_.Reset();
  }

  // Written only when it changed; a failure to write it is not reported.
  void writeMeta() {
    std::string text = EncodePartMeta(meta_);
    if (text != on_disk_ && !part_.WriteMeta(text)) {
      on_disk_ = std::move(text);
    }
  }

  // The validator If-Range sends: a strong entity tag, else the stored date.
  [[nodiscard]] std::string validator() const { return ifRangeFor(meta_, 1); }

  DownloadOutcome alreadyComplete(int64_t size) {
    auto p = NewProgress(shownTotal(size), opts_.Clock);
    p->Downloaded.store(size);
    return commit(size, p, /*hash_file=*/true);
  }

  // Verifies the check (over the whole of D.part when hash_file, else over
  // the bytes hashed as written), then moves D.part into place. A mismatch
  // has removed the partial files.
  DownloadOutcome commit(int64_t total, const ProgressPtr& progress, bool hash_file) {
    std::string sha;
    if (hasher_.Active()) {
      if (core::Error err = hash_file ? hasher_.HashFrom(part_) : core::Error()) {
        return kept(err, progress);
      }
      auto verified = checkBeforeCommit(hasher_, part_);
      if (!verified) {
        return failure(verified.error(), progress);
      }
      sha = std::move(*verified);
    }
    if (core::Error err = part_.Commit()) {
      return kept(err, progress);
    }
    return DownloadOutcome{Result{part_.Dest(), total, std::move(sha)}, progress, {}};
  }

  // The total progress shows: the instruction's size when it gave one, else
  // the server's (declared: -1 when it named none).
  [[nodiscard]] int64_t shownTotal(int64_t declared) const {
    return expected_ > 0 ? expected_ : std::max<int64_t>(declared, 0);
  }

  ProgressPtr startProgress(int64_t from, int64_t declared) {
    ProgressPtr progress = RestartProgress(progress_in_, shownTotal(declared), opts_.Clock);
    if (from > 0) {
      progress->Downloaded.store(from);
    }
    return progress;
  }

  // A failure that leaves D.part for a later attempt, with its sidecar.
  DownloadOutcome kept(core::Error err, ProgressPtr progress = nullptr) {
    writeMeta();
    return failure(std::move(err), std::move(progress));
  }

  DownloadOutcome copyBody(std::unique_ptr<httpTransfer> transfer, int64_t from, int64_t declared) {
    ProgressPtr progress = startProgress(from, declared);
    BandwidthShare share(budget_);
    BudgetReader paced(ctx_, *transfer, share);
    teeReader tee(paced, progress);

    // One large buffer: a read takes whatever the transfer has at hand.
    std::vector<char> buf(std::max<size_t>(opts_.BufferSize, 4096));
    size_t fill = 0;
    int64_t copied = 0;
    writeBehind behind(part_, from);
    // Hashed as written: a resume first hashes the bytes it keeps.
    if (core::Error err = hasher_.HashFrom(part_, from)) {
      return kept(err, progress);
    }
    auto flush = [&]() -> core::Error {
      core::Error err = part_.Write(std::span<const char>(buf.data(), fill));
      if (!err) {
        hasher_.Update(std::span<const char>(buf.data(), fill));
        copied += static_cast<int64_t>(fill);
        behind.Written(from + copied);
      }
      fill = 0;
      return err;
    };
    for (;;) {
      auto n = tee.Read(std::span<char>(buf).subspan(fill));
      if (!n) {
        (void)flush();  // keep what arrived for a later resume
        return kept(n.error(), progress);
      }
      if (*n == 0) {
        break;
      }
      // Each read goes to the file at once: bytes held in memory would be lost
      // when the process is killed or terminated mid-transfer.
      fill += *n;
      if (core::Error err = flush()) {
        return kept(err, progress);
      }
    }
    if (core::Error err = flush()) {
      return kept(err, progress);
    }
    transfer.reset();
    if (core::Error err = behind.Stop()) {
      return kept(err, progress);
    }
    const int64_t total = from + copied;
    if (declared >= 0 && total != declared) {
      return kept(total < declared ? ErrHTTPIncomplete : ErrHTTPSizeMismatch, progress);
    }
    return commit(total, progress, /*hash_file=*/false);
  }

  core::ContextPtr ctx_;
  const HTTPClient& client_;
  const HTTPClientOptions& opts_;
  std::string url_;
  int64_t expected_;
  BandwidthBudgetPtr budget_;  // null: unlimited
  ProgressPtr progress_in_;
  PartFile& part_;
  fileHasher hasher_;  // inactive without a check
  partMeta meta_;
  std::string on_disk_;   // the sidecar's text as last read or written
  bool changed_ = false;  // a split attempt met another version: no second one
};

}  // namespace

HTTPClient::HTTPClient(HTTPClientOptions options)
    : options_(std::move(options)),
      trust_(core::CurlTrustFrom(options_.CAFile)),
      pool_(std::make_unique<core::CurlPool>(
          kIdleHandles + static_cast<size_t>(std::clamp(options_.Connections, 1, kMaxConnections)))) {
  if (!options_.Clock) {
    options_.Clock = core::RealClock();
  }
}

HTTPClientPtr DefaultHTTPClient() {
  static const HTTPClientPtr client = std::make_shared<HTTPClient>();
  return client;
}

DownloadOutcome DownloadToFile(const core::ContextPtr& ctx_in, const HTTPClientPtr& client_in, std::string_view url_in,
                               std::string_view dest_in, int64_t expected_size, const BandwidthBudgetPtr& budget,
                               const ProgressPtr& progress_in, const FileCheck& check) {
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

  if (core::Error err = core::MkdirAll(core::path::Dir(dest))) {
    return failure(err);
  }
  // Held until the end: a transfer of the same file still ending (after a
  // pause and start, say) finishes its last writes before this one looks.
  auto part = PartFile::Open(ctx, opts.Clock, dest);
  if (!part) {
    return failure(part.error());
  }
  return httpDownload(ctx, *client, url, expected_size, budget, progress_in, **part, check).Run();
}

}  // namespace loomcrest::download
