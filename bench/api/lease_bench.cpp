// 1,000 sequential lease requests against the loopback fake service: the API
// client, plain libcurl on one easy handle, and the curl program issuing the
// same requests over one connection. Counters: requests per second and the
// connections the fake accepted.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <curl/curl.h>

#include "internal/api/client.h"
#include "internal/core/context.h"
#include "tests/support/fake_service.h"
#include "tests/support/temp_dir.h"

// Three benchmarks send the same lease request and differ only in what issues it, so their
// counters can be compared side by side. Each one starts its own FakeService and does its set-up
// before the timed loop, which keeps set-up cost out of the rate and other variants out of the
// counts. Report runs after the loop, when the iteration count and the service's totals are final.
extern char** environ;

namespace {

using loomcrest::testing::FakeService;

constexpr int kRequests = 1000;
constexpr char kPath[] = "/api/client/v1/jobs/lease";
constexpr char kBody[] = "{\"client_id\":\"client-1\"}\n";
constexpr char kAuth[] = "Authorization: Client client-1:token-1";

void Report(benchmark::State& state, const FakeService& svc) {
  // kIsRate divides the value by the elapsed time: 3 iterations make 3 * 1000 = 3000 requests, and
  // over 1.5 s that reads 2000 per second.
  state.counters["req_per_s"] = benchmark::Counter(
      static_cast<double>(kRequests) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Plain totals over all iterations, not per iteration.
  state.counters["connections"] = static_cast<double>(svc.ConnectionCount());
  state.counters["requests"] = static_cast<double>(svc.RequestCount());
}

void BM_ClientLease(benchmark::State& state) {
  FakeService svc;
  auto client = loomcrest::api::Client::New(svc.BaseURL(), "client-1", "token-1");
  auto ctx = loomcrest::core::Background();
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      auto r = client->LeaseJob(ctx);
      if (!r) {
        state.SkipWithError(r.error().Message().c_str());
        return;
      }
      benchmark::DoNotOptimize(r->RetryAfterSeconds);
    }
  }
  Report(state, svc);
}

// Returning the full size tells libcurl that the chunk was consumed; a smaller count would abort
// the transfer. Without a callback libcurl would write each body to stdout.
size_t Discard(char* /*p*/, size_t size, size_t n, void* /*user*/) { return size * n; }

void BM_LibcurlEasyLease(benchmark::State& state) {
  FakeService svc;
  CURL* easy = curl_easy_init();
  const std::string url = svc.BaseURL() + kPath;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, kAuth);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // libcurl keeps only the pointer to this list, so it is freed after the last transfer.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // Setting the body also turns the request into a POST. The length comes from the terminating
  // null, and the bytes are not copied, so kBody must outlive the transfers.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, kBody);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Discard);
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      if (curl_easy_perform(easy) != CURLE_OK) {
        state.SkipWithError("curl_easy_perform failed");
        break;
      }
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  Report(state, svc);
}

// The curl program with one config file naming the request 1,000 times
// (separated by "next"), so it keeps one connection open.
void BM_CurlProgramLease(benchmark::State& state) {
  FakeService svc;
  loomcrest::testing::TempDir dir;
  const std::string body_file = (dir / "body.json").string();
  const std::string config_file = (dir / "curl.cfg").string();
  loomcrest::testing::WriteFile(body_file, kBody);
  {
    // The inner scope closes and flushes the config before curl reads it.
    std::ofstream cfg(config_file);
    for (int i = 0; i < kRequests; ++i) {
      if (i > 0) {
        cfg << "next\n";
      }
      // "next" resets the per-request options, so each block repeats the headers, body and output.
      cfg << "url = \"" << svc.BaseURL() << kPath << "\"\n"
          << "header = \"Content-Type: application/json\"\n"
          << "header = \"" << kAuth << "\"\n"
          << "data-binary = \"@" << body_file << "\"\n"
          << "output = \"/dev/null\"\n"
          << "silent\n";
    }
  }
  for (auto _ : state) {
    std::string prog = "curl";
    // curl honours -q only as the first argument; it keeps a user's default config from changing
    // the run.
    std::string q = "-q";
    std::string k = "-K";
    char* argv[] = {prog.data(), q.data(), k.data(), const_cast<char*>(config_file.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("cannot start curl");
      return;
    }
    int status = 0;
    // Waiting inside the loop makes the time cover process start, config parsing and all requests.
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  Report(state, svc);
}

BENCHMARK(BM_ClientLease)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LibcurlEasyLease)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
// Real time matters here: the work happens in a child process, which this thread's CPU time would
// miss.
BENCHMARK(BM_CurlProgramLease)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
