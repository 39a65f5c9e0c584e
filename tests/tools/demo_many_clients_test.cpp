// Many clients at once: kept-alive API connections and running downloads must
// not use up the demo service's request threads.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/clock.h"
#include "tools/demo_service/files.h"
#include "tools/demo_service/server.h"
#include "tools/demo_service/task_pool.h"

namespace loomcrest::demo {
namespace {

using nlohmann::json;

// Tasks that only end together need a thread each, whatever their number.
TEST(GrowingTaskPoolTest, RunsBlockedTasksSideBySideUpToItsCap) {
  struct Case {
    size_t cap;
    int tasks;
    bool together;  // the tasks wait for each other
  };
  for (const Case& c : {Case{1024, 64, true}, Case{2, 7, false}}) {
    SCOPED_TRACE(c.tasks);
    std::atomic<int> done{0};
    std::latch all(c.tasks);
    {
      GrowingTaskPool pool(c.cap);
      for (int i = 0; i < c.tasks; ++i) {
        pool.enqueue([&] {
          if (c.together) {
            all.arrive_and_wait();
          }
          done.fetch_add(1);
        });
      }
      pool.shutdown();  // runs what is queued before it returns
      EXPECT_LE(pool.Threads(), c.cap);
    }
    EXPECT_EQ(done.load(), c.tasks);
  }
}

// A file request and an API request answered while 50 clients each hold a
// kept-alive API connection and a running download.
TEST(DemoManyClientsTest, FiftyKeptAliveClientsWithDownloadsAreAllServed) {
  constexpr int kClients = 50;
  constexpr size_t kSize = 64 * 1024;
  PlannerOptions po;
  po.auto_approve = true;
  DemoServer server(core::RealClock(), po, ServerOptions{});
  ASSERT_FALSE(server.Start());
  // Slow enough that no download ends before every API client asked again.
  ASSERT_FALSE(server.files().Add({{"name", "slow.bin"}, {"size", kSize}, {"rate_kib_per_sec", 1}}));

  std::vector<std::unique_ptr<httplib::Client>> api;
  std::vector<std::string> auth;
  for (int i = 0; i < kClients; ++i) {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", server.Port());
    c->set_keep_alive(true);
    c->set_read_timeout(20, 0);
    auto start = c->Post(
        "/api/client/v1/register/start",
        json{{"client_name", "c" + std::to_string(i)}, {"platform", "linux"}, {"arch", "amd64"}, {"version", "0.1.0"}}
            .dump(),
        "application/json");
    ASSERT_TRUE(start && start->status == 200) << i;
    auto poll = c->Post("/api/client/v1/register/poll",
                        json{{"pairing_id", json::parse(start->body)["pairing_id"]}}.dump(), "application/json");
    ASSERT_TRUE(poll && poll->status == 200) << i;
    json cred = json::parse(poll->body);
    auth.push_back("Client " + cred["client_id"].get<std::string>() + ":" + cred["client_token"].get<std::string>());
    api.push_back(std::move(c));
  }

  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::vector<size_t> received(kClients, 0);
  std::vector<int> status(kClients, 0);
  {
    std::vector<std::jthread> downloads;
    downloads.reserve(kClients);
    for (int i = 0; i < kClients; ++i) {
      downloads.emplace_back([&, i] {
        httplib::Client c("127.0.0.1", server.Port());
        c.set_read_timeout(30, 0);
        bool first = true;
        auto res = c.Get("/files/slow.bin", [&](const char*, size_t n) {
          received[i] += n;
          if (std::exchange(first, false)) {
            std::lock_guard lock(mu);
            ++started;
            cv.notify_all();
          }
          return true;
        });
        status[i] = res ? res->status : -1;
      });
    }
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return started == kClients; }))
          << started << " of " << kClients << " downloads started";
    }
    for (int i = 0; i < kClients; ++i) {
      auto res = api[i]->Get("/api/client/v1/config", {{"Authorization", auth[i]}});
      ASSERT_TRUE(res) << i;
      EXPECT_EQ(res->status, 200) << i;
    }
    ASSERT_FALSE(server.files().SetRate("slow.bin", 0));  // let the downloads finish
  }
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(status[i], 200) << i;
    EXPECT_EQ(received[i], kSize) << i;
  }
}

}  // namespace
}  // namespace loomcrest::demo
