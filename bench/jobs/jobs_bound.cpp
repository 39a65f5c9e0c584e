// The requests the worker makes per small job, with bodies of the same shape,
// back to back on one libcurl easy handle (one kept-alive connection): lease,
// dedupe claim, GET of the file into memory, complete. Leases until the
// service has no job left.
// With DIR, each file is also made durable before its completion, as a worker
// must: written to DIR/<n>.part, fsync, renamed to DIR/<n>, fsync of DIR.
// With --threads T, T threads do this side by side, each on its own handle
// and connection, until the service has no job left for any of them.
//   jobs_bound [--threads T] BASE_URL CLIENT_ID TOKEN [DIR]
// Prints "jobs=<n> seconds=<s> jobs_per_s=<r>".
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

size_t Collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

class Session {
 public:
  Session(std::string base, const std::string& id, const std::string& token) : base_(std::move(base)) {
    headers_ = curl_slist_append(headers_, ("Authorization: Client " + id + ":" + token).c_str());
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "Expect:");
    easy_ = curl_easy_init();
  }
  ~Session() {
    curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // One request; returns the status (0 on a transport failure) and the body in *out.
  long Do(const std::string& url, const std::string* body, std::string* out) {
    out->clear();
    curl_easy_reset(easy_);
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, out);
    if (body != nullptr) {
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body->data());
    }
    if (curl_easy_perform(easy_) != CURLE_OK) {
      return 0;
    }
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  long Post(const std::string& path, const json& body, std::string* out) {
    const std::string text = body.dump();
    return Do(base_ + path, &text, out);
  }

 private:
  std::string base_;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
};

bool SyncClose(int fd) {
  const bool ok = fd >= 0 && ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

bool StoreDurably(const std::string& dir, int n, const std::string& data) {
  const std::string dest = dir + "/" + std::to_string(n);
  const std::string part = dest + ".part";
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    return false;
  }
  return SyncClose(fd) && ::rename(part.c_str(), dest.c_str()) == 0 &&
         SyncClose(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

struct Shared {
  std::string Base, ID, Token, Dir;
  std::atomic<int> NextFile{0};  // names the durable files across threads
  std::atomic<int> Jobs{0};
  std::atomic<bool> Failed{false};
};

// One job from lease to complete; false when the service had none left.
bool OneJob(Session& s, Shared& sh, std::string& out, std::string& file) {
  const std::string& id = sh.ID;
  if (s.Post("/api/client/v1/jobs/lease", json{{"client_id", id}}, &out) != 200) {
    std::fprintf(stderr, "lease failed: %s\n", out.c_str());
    sh.Failed = true;
    return false;
  }
  const json lease = json::parse(out);
  if (!lease.contains("job") || lease["job"].is_null()) {
    return false;
  }
  const json& job = lease["job"];
  const std::string job_id = job["job_id"];
  const std::string attempt = job["lease"]["attempt_id"];
  const json& ins = job["payload"]["download"]["instruction"];
  const std::string key = ins.value("dedupe_key", "");
  s.Post("/api/client/v1/dedupe/claim",
         json{{"client_id", id},
              {"job_id", job_id},
              {"attempt_id", attempt},
              {"dedupe_key", key},
              {"ttl_seconds", 1800},
              {"quality", json::object()},
              {"meta", {{"provider", ins.value("provider", "")}, {"candidate_id", ""}, {"website_url", ""}}}},
         &out);
  if (s.Do(ins["video_url"].get<std::string>(), nullptr, &file) != 200) {
    std::fprintf(stderr, "GET failed\n");
    sh.Failed = true;
    return false;
  }
  const int n = sh.NextFile++;
  if (!sh.Dir.empty() && !StoreDurably(sh.Dir, n, file)) {
    std::perror("store");
    sh.Failed = true;
    return false;
  }
  // The data fields a worker reports for a finished download.
  const json data{{"file_path", sh.Dir + "/" + std::to_string(n)},
                  {"bytes", file.size()},
                  {"dedupe_key", key},
                  {"quality_selected", ""},
                  {"quality", {{"requested", ""}, {"selected", ""}}},
                  {"website_url", ""},
                  {"candidate_id", ""},
                  {"provider", ins.value("provider", "")}};
  json result{{"status", "SUCCESS"}, {"data", data}};
  s.Post("/api/client/v1/jobs/" + job_id + "/complete",
         json{{"client_id", id}, {"attempt_id", attempt}, {"result", result}}, &out);
  ++sh.Jobs;
  return true;
}

// One thread's share: jobs until the service has none left or one fails.
void WorkOff(Shared& sh) {
  try {
    Session s(sh.Base, sh.ID, sh.Token);
    std::string out;
    std::string file;
    while (!sh.Failed && OneJob(s, sh, out, file)) {
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "unexpected answer: %s\n", e.what());
    sh.Failed = true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 1;
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "--threads") == 0) {
    threads = std::atoi(argv[2]);
    first = 3;
  }
  const int args = argc - first;
  if ((args != 3 && args != 4) || threads < 1) {
    std::fprintf(stderr, "usage: %s [--threads T] BASE_URL CLIENT_ID TOKEN [DIR]\n", argv[0]);
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Shared sh;
  sh.Base = argv[first];
  sh.ID = argv[first + 1];
  sh.Token = argv[first + 2];
  if (args == 4) {
    sh.Dir = argv[first + 3];
    std::error_code ec;
    std::filesystem::create_directories(sh.Dir, ec);
  }
  const auto t0 = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> pool;
    pool.reserve(static_cast<size_t>(threads));
    for (int i = 0; i < threads; ++i) {
      pool.emplace_back([&sh] { WorkOff(sh); });
    }
  }
  if (sh.Failed) {
    return 1;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("jobs=%d seconds=%.3f jobs_per_s=%.1f\n", sh.Jobs.load(), secs, sh.Jobs.load() / secs);
  return 0;
}
