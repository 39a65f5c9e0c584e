/*
 * Runs a scriptable HTTP or HTTPS server inside the test process. Requests arrive on pool threads
 * in Impl::Serve, which logs them, wakes waiting tests, asks Choose for a reply and then sends it
 * whole, holds it back or cuts it short. Test and server threads share the log, the scripts and
 * the flags under one mutex, and one condition variable signals both new requests and releases.
 * The constructor returns once the server is running; the destructor must free held replies before
 * it stops the server and joins its thread.
 */
#include "tests/support/fake_service.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"

namespace loomcrest::testing {

namespace {

constexpr std::string_view kRevokedBody = R"({"error":"CLIENT_REVOKED_OR_MISSING"})";

bool IEquals(std::string_view a, std::string_view b) {
  // Equal lengths are what keep b[i] in range in the loop below.
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values, so bytes above 127 must be cast to unsigned
    // char first.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Splits at each slash and keeps empty parts: "/a/b" gives "", "a", "b", and a trailing slash adds
// one more "". The views point into the caller's string, which must outlive them.
std::vector<std::string_view> Segments(std::string_view p) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // Using <= lets the loop run once more when start equals the size, which produces the empty part
  // after a trailing slash, or the single empty part of an empty path.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) {
      end = p.size();
    }
    out.push_back(p.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// "*" in pattern matches exactly one path segment.
bool Match(std::string_view pattern, std::string_view path) {
  auto ps = Segments(pattern);
  auto xs = Segments(path);
  // Because the counts must agree, "*" cannot stand for several segments or for none. The
  // heartbeat pattern has seven, counting the empty one before the first slash.
  if (ps.size() != xs.size()) {
    return false;
  }
  for (size_t i = 0; i < ps.size(); ++i) {
    if (ps[i] != "*" && ps[i] != xs[i]) {
      return false;
    }
  }
  return true;
}

// Counts accepted connections: the server hands each one to the queue.
class CountingQueue final : public httplib::TaskQueue {
 public:
  CountingQueue(size_t threads, std::atomic<size_t>* count) : pool_(threads), count_(count) {}
  void enqueue(std::function<void()> fn) override {
    // Counting comes before the hand-over, so once a request has been logged its connection is
    // already in the count.
    count_->fetch_add(1);
    pool_.enqueue(std::move(fn));
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  // Not owned; it points at the counter in Impl.
  std::atomic<size_t>* count_;
};

// A self-signed CA certificate for 127.0.0.1 and localhost, written as PEM.
void WriteSelfSignedCert(const std::string& cert_path, const std::string& key_path) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) {
    throw std::runtime_error("fake service: cannot make a key");
  }
  // The version field counts from zero, so 2 means X.509 v3, which the extensions below require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Starting an hour in the past tolerates small clock differences; the certificate ends 24 hours
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("loomcrest fake service"),
                             -1, -1, 0);
  // Issuer and subject are the same name and the certificate is signed with its own key, which
  // makes it self-signed.
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  const std::pair<int, const char*> exts[] = {{NID_basic_constraints, "critical,CA:TRUE"},
                                              {NID_key_usage, "critical,digitalSignature,keyCertSign"},
                                              {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"}};
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    // X509_add_ext stores a copy at the end of the list, so the original still has to be freed
    // here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers the fields and extensions set above, so signing has to come after them.
  X509_sign(cert, key, EVP_sha256());
  FILE* f = std::fopen(cert_path.c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
  f = std::fopen(key_path.c_str(), "w");
  // No cipher is given, so the key is written unencrypted and the server can load it without a
  // passphrase.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) {
      return v;
    }
  }
  return "";
}

// Tells a header sent with an empty value from one that is absent; Header returns "" for both.
bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) {
      return true;
    }
  }
  return false;
}

// mu guards the members from requests down to stopping. The ones above it are set up by the
// constructor before the server thread starts, apart from connections, which is atomic.
struct FakeService::Impl {
  std::string prefix;
  bool tls = false;
  // Kept for the fake's lifetime because CAFile returns a path inside this directory.
  std::unique_ptr<TempDir> cert_dir;
  std::string ca_file;
  std::unique_ptr<httplib::Server> server_ptr;
  std::thread thread;
  int port = 0;
  std::atomic<size_t> connections{0};

  mutable std::mutex mu;
  mutable std::condition_variable cv;  // new requests, hang releases
  std::vector<RecordedRequest> requests;
  std::map<std::string, std::deque<FakeReply>> queues;
  std::map<std::string, FakeHandler> handlers;
  bool revoked = false;
  // Goes up by one with each ReleaseHanging, so a waiter can tell a new release from an old one.
  uint64_t release_gen = 0;
  bool stopping = false;

  FakeReply Choose(const RecordedRequest& req, const std::string& rel) {
    FakeHandler handler;
    {
      std::lock_guard lock(mu);
      // rfind with position 0 is a prefix test, so "/api/client/v1/register/poll" still gets its
      // normal answer. Queued replies are not consumed while other paths are refused.
      if (revoked && rel.rfind("/api/client/v1/register/", 0) != 0) {
        return FakeReply::Json(403, std::string(kRevokedBody));
      }
      // A queue stays in the map after its last reply is taken, so it must also be checked for
      // being empty.
      if (auto it = queues.find(rel); it != queues.end() && !it->second.empty()) {
        FakeReply r = std::move(it->second.front());
        it->second.pop_front();
        return r;
      }
      if (auto it = handlers.find(rel); it != handlers.end()) {
        handler = it->second;
      } else {
        for (const auto& [pattern, h] : handlers) {
          if (Match(pattern, rel)) {
            handler = h;
            break;
          }
        }
      }
    }
    if (handler) {
      // Runs after mu is released, so a handler may call the fake's own methods without deadlock.
      // Handlers can run on several pool threads at once and must protect their own state. An
      // empty handler falls through to the default reply.
      return handler(req);
    }
    return DefaultReply(req, rel);
  }

  // Blocks until ReleaseHanging or shutdown.
  void WaitForRelease() {
    std::unique_lock lock(mu);
    // Only a release after this point counts. A waiter that read 3 wakes when the number becomes
    // 4, while a request that hangs later reads 4 and keeps waiting.
    const uint64_t gen = release_gen;
    cv.wait(lock, [&] { return stopping || release_gen != gen; });
  }

  void Serve(const httplib::Request& hreq, httplib::Response& res) {
    RecordedRequest req;
    req.method = hreq.method;
    req.path = hreq.path;
    req.target = hreq.target;
    for (const auto& [k, v] : hreq.headers) {
      // httplib adds these entries itself; the client did not send them.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;
      }
      req.headers.emplace_back(k, v);
    }
    req.body = hreq.body;
    req.remote = hreq.remote_addr + ":" + std::to_string(hreq.remote_port);
    {
      std::lock_guard lock(mu);
      requests.push_back(req);
    }
    // Notifying before the reply is chosen lets WaitForRequests return even when this request then
    // hangs. Hanging threads wake too, but their condition sends them back to sleep.
    cv.notify_all();

    FakeReply reply;
    // With prefix "/svc", "/svc/api/x" is looked up as "/api/x". An empty prefix accepts every
    // path.
    if (req.path.rfind(prefix, 0) != 0) {
      reply = FakeReply::Json(404, R"({"error":"not_found"})");
    } else {
      reply = Choose(req, req.path.substr(prefix.size()));
    }
    if (reply.hang) {
      WaitForRelease();
      res.status = 503;
      res.set_content(R"({"error":"released"})", "application/json");
      return;
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) {
      res.set_header(k, v);
    }
    if (reply.hang_after_body_bytes > 0 && reply.hang_after_body_bytes < reply.body.size()) {
      // The provider runs after Serve has returned and reply is gone, so it needs shared ownership
      // of the body.
      auto body = std::make_shared<std::string>(reply.body);
      size_t first = reply.hang_after_body_bytes;
      // The full size is announced, so the client keeps waiting for the rest. With 100 bytes and
      // first at 10, one call writes 10 bytes; the next starts at offset 10, blocks, and ends the
      // transfer by returning false. This branch wins if a cut is set as well.
      res.set_content_provider(body->size(), reply.content_type,
                               [this, body, first](size_t offset, size_t /*length*/, httplib::DataSink& sink) {
                                 if (offset < first) {
                                   sink.write(body->data() + offset, first - offset);
                                   return true;
                                 }
                                 WaitForRelease();
                                 return false;
                               });
      return;
    }
    if (reply.cut_at_body_byte > 0 && reply.cut_at_body_byte < reply.body.size()) {
      auto body = std::make_shared<std::string>(reply.body);
      size_t cut = reply.cut_at_body_byte;
      // With a cut at 40, a full request gets 40 bytes and a range starting at 30 gets 10, because
      // offset counts from the start of the whole body.
      res.set_content_provider(body->size(), reply.content_type,
                               [body, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                                 if (offset >= cut) {
                                   return false;  // closes the connection
                                 }
                                 sink.write(body->data() + offset, std::min(length, cut - offset));
                                 return true;
                               });
      return;
    }
    res.set_content(reply.body, reply.content_type);
  }
};

FakeService::FakeService(std::string path_prefix) : FakeService(FakeServiceOptions{std::move(path_prefix), false}) {}

FakeService::FakeService(FakeServiceOptions options) : impl_(std::make_unique<Impl>()) {
  std::string path_prefix = std::move(options.path_prefix);
  // Leaves the slash with the path that follows: "/svc/" becomes "/svc", and "/" becomes the empty
  // prefix.
  while (!path_prefix.empty() && path_prefix.back() == '/') {
    path_prefix.pop_back();
  }
  impl_->prefix = std::move(path_prefix);
  impl_->tls = options.tls;
  if (options.tls) {
    impl_->cert_dir = std::make_unique<TempDir>();
    impl_->ca_file = (impl_->cert_dir->path() / "cert.pem").string();
    const std::string key_file = (impl_->cert_dir->path() / "key.pem").string();
    // Both files must exist before the SSLServer is constructed, because its constructor loads
    // them.
    WriteSelfSignedCert(impl_->ca_file, key_file);
    impl_->server_ptr = std::make_unique<httplib::SSLServer>(impl_->ca_file.c_str(), key_file.c_str());
  } else {
    impl_->server_ptr = std::make_unique<httplib::Server>();
  }
  auto& s = *impl_->server_ptr;
  std::atomic<size_t>* count = &impl_->connections;
  // httplib takes ownership of the queue. An open connection occupies one of the 16 workers, even
  // while it hangs, so further connections wait once all are busy.
  s.new_task_queue = [count] { return new CountingQueue(16, count); };
  // Closing a connection after few requests would force clients to reconnect, which changes
  // ConnectionCount and the recorded remote address.
  s.set_keep_alive_max_count(1000000);
  s.set_keep_alive_timeout(60);
  s.set_tcp_nodelay(true);  // headers and body go out in separate writes
  // The raw pointer stays valid because the destructor joins the server thread before impl_ is
  // freed.
  auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->Serve(req, res); };
  s.Get(".*", handler);
  s.Post(".*", handler);
  s.Put(".*", handler);
  s.Patch(".*", handler);
  s.Delete(".*", handler);
  impl_->port = s.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) {
    throw std::runtime_error("fake service: cannot bind 127.0.0.1");
  }
  impl_->thread = std::thread([&s] { s.listen_after_bind(); });
  // httplib's stop does nothing on a server that is not yet running, so without this wait an
  // immediate destruction could block in join.
  while (!s.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeService::~FakeService() {
  {
    std::lock_guard lock(impl_->mu);
    // Set under the mutex so that a thread about to wait cannot miss the notification. It must
    // come before stop and join, because the server thread waits for its workers and a hanging one
    // would never finish.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server_ptr->stop();
  if (impl_->thread.joinable()) {
    impl_->thread.join();
  }
}

std::string FakeService::BaseURL() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port) + impl_->prefix;
}

std::string FakeService::CAFile() const { return impl_->ca_file; }

int FakeService::Port() const { return impl_->port; }

void FakeService::Enqueue(const std::string& path, FakeReply reply) {
  std::lock_guard lock(impl_->mu);
  // The path is matched exactly here: "*" has a special meaning only for handlers.
  impl_->queues[path].push_back(std::move(reply));
}

void FakeService::Enqueue(const std::string& path, int status, std::string body) {
  Enqueue(path, FakeReply::Json(status, std::move(body)));
}

void FakeService::SetHandler(const std::string& path, FakeHandler handler) {
  std::lock_guard lock(impl_->mu);
  // Replaces an earlier handler for the same key; a request that has already copied the old one
  // still finishes with it.
  impl_->handlers[path] = std::move(handler);
}

void FakeService::SetRevoked(bool revoked) {
  std::lock_guard lock(impl_->mu);
  impl_->revoked = revoked;
}

std::vector<RecordedRequest> FakeService::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> FakeService::RequestsTo(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    // The recorded path includes the prefix, so it is added before comparing. Patterns are not
    // expanded.
    if (r.path == impl_->prefix + path) {
      out.push_back(r);
    }
  }
  return out;
}

size_t FakeService::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

void FakeService::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  // Empties only the log, so WaitForRequests counts from zero again. Scripts and the connection
  // count stay.
  impl_->requests.clear();
}

bool FakeService::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Requests logged before the call count too, so this returns at once when n are already there.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

size_t FakeService::ConnectionCount() const { return impl_->connections.load(); }

void FakeService::ReleaseHanging() {
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->release_gen;
  }
  impl_->cv.notify_all();
}

// Depends only on method and path, and the method must fit: a GET on the lease path falls through
// to the 404.
FakeReply FakeService::DefaultReply(const RecordedRequest& req, const std::string& path) {
  const bool get = req.method == "GET";
  const bool post = req.method == "POST";
  if (get && path == "/api/client/v1/config") {
    return FakeReply::Json(200, R"({"client_name":"fake-client","poll_interval_sec":60,"max_parallel_downloads":1,)"
                                R"("bandwidth_limit_kib_per_sec":0,"heartbeat_interval_sec":20,)"
                                R"("heartbeat_extend_sec":600,"dedupe_claim_ttl_sec":1800})");
  }
  if (post && path == "/api/client/v1/jobs/lease") {
    return FakeReply::Json(200, R"({"job":null,"retry_after_seconds":0})");
  }
  if (post && path == "/api/client/v1/dedupe/claim") {
    return FakeReply::Json(200, R"({"status":"CLAIMED","claim_id":"claim-1",)"
                                R"("lease_expires_at":"2030-01-01T00:00:00Z","result_job_id":"","result":null})");
  }
  if (post && Match("/api/client/v1/jobs/*/heartbeat", path)) {
    return FakeReply::Json(200, R"({"ok":true,"lease_expires_at":"2030-01-01T00:00:00Z"})");
  }
  if (post && Match("/api/client/v1/jobs/*/complete", path)) {
    return FakeReply::Json(200, R"({"ok":true})");
  }
  if (post && path == "/api/client/v1/register/start") {
    return FakeReply::Json(200, R"({"pairing_id":"pair-1","pairing_code":"ABCD-1234",)"
                                R"("expires_at":"2030-01-01T00:00:00Z","poll_after_seconds":1})");
  }
  if (post && path == "/api/client/v1/register/poll") {
    return FakeReply::Json(200, R"({"status":"APPROVED","poll_after_seconds":0,)"
                                R"("client_id":"client-1","client_token":"token-1"})");
  }
  return FakeReply::Json(404, R"({"error":"not_found"})");
}

// IDs are derived from job_id, so job "7" gets "dedupe-7", "cand-7" and "attempt-7", and jobs with
// different ids never share a dedupe key.
std::string FakeService::LeaseJobBody(const std::string& job_id, const std::string& url, const std::string& filename) {
  // The ordered type keeps the keys in the order written. A brace list becomes an object only if
  // each element is a pair that starts with a string, so changing a brace level can turn an object
  // into an array. The empty quality object is spelled out because plain {} would become null.
  nlohmann::ordered_json job = {
      {"job_id", job_id},
      {"type", "download"},
      {"payload",
       {{"download",
         {{"instruction",
           {{"mode", "single"},
            {"quality", nlohmann::ordered_json::object()},
            {"provider", "fake"},
            {"video_url", url},
            {"dedupe_key", "dedupe-" + job_id},
            {"website_url", "https://example.invalid/page"},
            {"candidate_id", "cand-" + job_id},
            {"output", {{"dir", ""}, {"filename_video", filename}, {"filename_subtitle", ""}}}}},
          {"download_path", nullptr},
          {"filename_template", nullptr}}}}},
      {"lease", {{"attempt_id", "attempt-" + job_id}, {"expires_at", "2030-01-01T00:00:00Z"}}}};
  nlohmann::ordered_json body = {{"job", job}, {"retry_after_seconds", 0}};
  return body.dump();
}

}  // namespace loomcrest::testing
