// The body budget on its own (grants, turns, the reserve that keeps growing holds from
// stalling each other) and under both HTTP clients: bodies larger than what is free wait
// instead of growing memory, a blocking fetch that gets no bytes in time fails, and a
// stopped request ends at once and gives its bytes back.
#include "platform/body_budget.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async_http_client.hpp"
#include "platform/http_client.hpp"
#include "support/http_test_server.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
using Outcome = tl::expected<HttpResponse, HttpError>;
constexpr std::size_t kMiB = 1024 * 1024;

TEST(BodyBudget, GrantsWithinTheTotalAndServesWaitingKeysInTurn) {
  auto budget = BodyBudget::make(8 * kMiB, 2 * kMiB);
  std::vector<std::unique_ptr<BodyBudget::Hold>> a;
  for (int i = 0; i < 5; ++i) a.push_back(budget->open("a", 2 * kMiB));
  // Granted at once while `largest` stays free after the grant.
  EXPECT_TRUE(a[0]->grow(2 * kMiB, [] {}));
  EXPECT_TRUE(a[1]->grow(2 * kMiB, [] {}));
  EXPECT_TRUE(a[2]->grow(kMiB, [] {}));
  EXPECT_TRUE(a[3]->grow(kMiB, [] {}));
  EXPECT_EQ(a[3]->bytes(), kMiB);
  // Below that, one hold (the reserve) gets all it may ever need in one grant...
  EXPECT_TRUE(a[4]->grow(kMiB, [] {}));
  EXPECT_EQ(a[4]->bytes(), 2 * kMiB);
  EXPECT_EQ(budget->stats().held, 8 * kMiB);
  // ...and the others wait.
  std::vector<std::string> order;
  EXPECT_FALSE(a[2]->grow(2 * kMiB, [&] { order.push_back("a2"); }));
  auto b1 = budget->open("b", 2 * kMiB);
  EXPECT_FALSE(b1->grow(kMiB, [&] { order.push_back("b1"); }));
  EXPECT_EQ(budget->stats().waiting, 2u);
  // Bytes back: "a" is past its share while "b" waits, so "b" goes first, though later.
  a[4]->settle(kMiB);
  EXPECT_TRUE(order.empty());
  a[0].reset();
  EXPECT_EQ(order, (std::vector<std::string>{"b1", "a2"}));
  EXPECT_EQ(budget->held_by("b"), kMiB);
  EXPECT_EQ(a[2]->bytes(), 2 * kMiB);  // the reserve now
  // A waiting hold that goes is never called.
  auto b2 = budget->open("b", 2 * kMiB);
  bool called = false;
  EXPECT_FALSE(b2->grow(2 * kMiB, [&] { called = true; }));
  b2.reset();
  a[1].reset();
  EXPECT_FALSE(called);
  // A thread's own wait ends at its deadline, or when bytes come back.
  auto c1 = budget->open("c", 2 * kMiB);
  EXPECT_FALSE(c1->grow_until(2 * kMiB, std::chrono::steady_clock::now() + 200ms));
  EXPECT_EQ(budget->stats().waiting, 0u);
  std::thread back([&] {
    std::this_thread::sleep_for(100ms);
    a[2].reset();
  });
  EXPECT_TRUE(c1->grow_until(2 * kMiB, std::chrono::steady_clock::now() + 30s));
  back.join();
  EXPECT_LE(budget->stats().peak, 8 * kMiB);
}

TEST(BodyBudget, ManyHoldsGrowingAtOnceAllFinishWithinTheTotal) {
  // 48 bodies of 4 MiB each growing 64 KiB at a time through a 16 MiB budget, four keys:
  // without the reserve they would fill it half grown and wait on each other.
  auto budget = BodyBudget::make(16 * kMiB, 4 * kMiB);
  std::atomic<int> finished{0};
  std::vector<std::thread> fetches;
  for (int i = 0; i < 48; ++i) {
    fetches.emplace_back([&, i] {
      auto hold = budget->open("k" + std::to_string(i % 4), 4 * kMiB);
      for (std::size_t have = 0; have < 4 * kMiB; have += 64 * 1024) {
        if (!hold->grow_until(have + 64 * 1024, std::chrono::steady_clock::now() + 60s)) return;
        if (have % kMiB == 0) std::this_thread::sleep_for(1ms);
      }
      hold->settle(4 * kMiB);
      std::this_thread::sleep_for(2ms);  // the body is used, then dropped
      ++finished;
    });
  }
  for (auto& t : fetches) t.join();
  EXPECT_EQ(finished.load(), 48);
  const auto stats = budget->stats();
  EXPECT_LE(stats.peak, 16 * kMiB);
  EXPECT_EQ(stats.held, 0u);
  EXPECT_EQ(stats.holds, 0u);
}

class BudgetedClients : public testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    s.new_task_queue = [] { return new httplib::ThreadPool(32); };
    s.Get("/mib", [](const httplib::Request&, httplib::Response& res) { res.set_content(std::string(kMiB, 'x'), "text/plain"); });
    s.Get("/held", [this](const httplib::Request&, httplib::Response& res) {
      held_.wait_for(30s);
      res.set_content("late", "text/plain");
    });
    ASSERT_TRUE(server_.start());
  }
  void TearDown() override { release_.set_value(); }

  // Guarded clients (an address test) run hop by hop, where the budget applies.
  HttpClientConfig config() const {
    HttpClientConfig c;
    c.address_allowed = [](const IpAddress&) { return true; };
    c.body_budget = BodyAllowance{budget_, "k"};
    return c;
  }

  std::shared_ptr<BodyBudget> budget_ = BodyBudget::make(4 * kMiB, kMiB);
  std::promise<void> release_;
  std::shared_future<void> held_ = release_.get_future().share();
  test::HttpTestServer server_;
};

TEST_F(BudgetedClients, BodiesPastTheBudgetWaitAndStoppedRequestsEnd) {
  auto client = AsyncHttpClient::build(config());
  ASSERT_TRUE(client);
  // 12 bodies of 1 MiB through 4 MiB, each kept until the test lets it go: those past the
  // budget wait paused, and take their turn as kept ones are dropped.
  constexpr int kBodies = 12;
  std::mutex mutex;
  std::vector<Outcome> kept;
  std::atomic<int> arrived{0};
  for (int i = 0; i < kBodies; ++i) {
    HttpRequest r;
    r.url = server_.url("/mib");
    client->send(r, [&](Outcome o) {
      std::lock_guard lock(mutex);
      kept.push_back(std::move(o));
      ++arrived;
    });
  }
  std::this_thread::sleep_for(1s);
  EXPECT_LT(arrived.load(), kBodies);
  EXPECT_GT(budget_->stats().waiting, 0u);
  for (int round = 0; round < 200 && arrived.load() + 0 < kBodies; ++round) {
    std::vector<Outcome> done;
    {
      std::lock_guard lock(mutex);
      done.swap(kept);
    }
    for (auto& o : done) {
      ASSERT_TRUE(o) << o.error().display();
      EXPECT_EQ(o->body.size(), kMiB);
      EXPECT_EQ(o->body.capacity(), kMiB) << "capacity beyond the bytes granted";
    }
    done.clear();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(arrived.load(), kBodies);
  EXPECT_LE(budget_->stats().peak, 4 * kMiB);
  {
    std::lock_guard lock(mutex);
    kept.clear();
  }
  EXPECT_EQ(budget_->stats().held, 0u);

  // A request stopped while it waits on its site ends within about a second.
  std::stop_source stop;
  HttpRequest slow;
  slow.url = server_.url("/held");
  slow.stop = stop.get_token();
  std::promise<Outcome> ended;
  client->send(slow, [&](Outcome o) { ended.set_value(std::move(o)); });
  std::this_thread::sleep_for(200ms);
  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  auto future = ended.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  const Outcome out = future.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().cause, "the request was cancelled");
}

TEST_F(BudgetedClients, ABlockingFetchWithNoRoomInTimeFails) {
  auto client = HttpClient::build(config());
  ASSERT_TRUE(client);
  // Every byte is held elsewhere, the reserve among them.
  std::vector<std::unique_ptr<BodyBudget::Hold>> others;
  for (int i = 0; i < 4; ++i) {
    others.push_back(budget_->open("other", kMiB));
    ASSERT_TRUE(others.back()->grow(kMiB, [] {}));
  }
  ASSERT_EQ(budget_->stats().held, 4 * kMiB);
  HttpRequest r;
  r.url = server_.url("/mib");
  r.timeout = 2s;
  auto out = client->send(r);
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_TRUE(out->body_error);
  EXPECT_EQ(out->body_error->cause, "no room for the body was free in time");
  EXPECT_TRUE(out->body.empty());
  // With bytes back the same fetch reads its body, counted until the response goes.
  others.clear();
  auto again = client->send(r);
  ASSERT_TRUE(again && !again->body_error) << (again ? again->body_error->display() : again.error().display());
  EXPECT_EQ(again->body.size(), kMiB);
  EXPECT_EQ(budget_->held_by("k"), kMiB);
  again = tl::make_unexpected(HttpError{});
  EXPECT_EQ(budget_->held_by("k"), 0u);
}

}  // namespace
}  // namespace corvane::platform
