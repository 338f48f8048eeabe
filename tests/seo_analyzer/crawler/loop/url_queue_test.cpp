// The URL queue against a queue of texts (std::deque<std::string>) doing the same pushes
// and takes: the entries, their order and their repeats must come back the same, through
// the texts' table growing, new blocks, a text longer than a block, the queue running empty
// (which drops the texts) and copies.
#include "seo_analyzer/crawler/crawler_state/url_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace corvane::seo_analyzer::crawler {
namespace {

std::vector<std::string> contents(const UrlQueue& q) { return {q.begin(), q.end()}; }
std::vector<std::string> contents(const std::deque<std::string>& q) { return {q.begin(), q.end()}; }

// One step: push `url`, or take the back when `url` is absent (and compare what came out).
struct Step {
  std::optional<std::string> url;
};

class Checked {
 public:
  void push(const std::string& url) {
    queue_.push_back(url);
    model_.push_back(url);
  }
  void take() {
    ASSERT_FALSE(model_.empty());
    ASSERT_FALSE(queue_.empty());
    EXPECT_EQ(queue_.back(), model_.back());
    queue_.pop_back();
    model_.pop_back();
  }
  void check() const {
    ASSERT_EQ(queue_.size(), model_.size());
    EXPECT_EQ(queue_.empty(), model_.empty());
    EXPECT_EQ(contents(queue_), contents(model_));
  }
  UrlQueue& queue() { return queue_; }
  const std::deque<std::string>& model() const { return model_; }

 private:
  UrlQueue queue_;
  std::deque<std::string> model_;
};

TEST(UrlQueue, KeepsOrderAndRepeatsOfAQueueOfTexts) {
  const std::string long_url = "http://127.0.0.1/" + std::string(200'000, 'a');
  struct Case {
    std::string_view name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"last_pushed_is_taken_first", {{"a"}, {"b"}, {"c"}, {}, {}, {"d"}, {}, {}}},
      {"repeats_are_entries_of_their_own", {{"a"}, {"b"}, {"a"}, {"a"}, {}, {"b"}, {}, {}, {}}},
      {"empty_text_and_prefixes", {{""}, {"a"}, {"ab"}, {""}, {"a"}, {}, {}, {}}},
      {"running_empty_then_refilled", {{"a"}, {"b"}, {}, {}, {"b"}, {"c"}, {"b"}, {}}},
      {"text_longer_than_a_block", {{"a"}, {long_url}, {"b"}, {long_url}, {}, {}, {"c"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Checked q;
    for (const auto& step : c.steps) {
      if (step.url)
        q.push(*step.url);
      else
        q.take();
      q.check();
    }
  }
}

// Many distinct texts with many repeats (as a crawl pushes them): the table of texts grows
// past its first size and its first block, and the queue runs empty now and then.
TEST(UrlQueue, LongRunAgainstAQueueOfTexts) {
  std::mt19937 random(53);
  Checked q;
  std::size_t most_distinct = 0;
  for (int round = 0; round < 40; ++round) {
    const int pushes = 2'000 + static_cast<int>(random() % 2'000);
    for (int i = 0; i < pushes; ++i) {
      q.push("http://127.0.0.1:8080/p/" + std::to_string(random() % 6'000) + ".html");
    }
    most_distinct = std::max(most_distinct, q.queue().distinct_urls());
    // Take a part, or everything every fourth round.
    const std::size_t takes = round % 4 == 3 ? q.model().size() : q.model().size() * (random() % 100) / 100;
    for (std::size_t i = 0; i < takes; ++i) q.take();
    q.check();
    if (q.model().empty()) {
      EXPECT_EQ(q.queue().distinct_urls(), 0u);
    }
  }
  EXPECT_GT(most_distinct, 4'000u);
  EXPECT_LE(most_distinct, 6'000u);
}

TEST(UrlQueue, CopiesAssignAndClear) {
  UrlQueue q;
  const std::vector<std::string> urls = {"a", "b", "a", "c"};
  q.assign(urls.begin(), urls.end());
  EXPECT_EQ(contents(q), urls);
  EXPECT_EQ(q.distinct_urls(), 3u);

  // A copy shares nothing: changing either leaves the other as it was.
  UrlQueue copy = q;
  q.pop_back();
  q.push_back("d");
  copy.push_back("e");
  EXPECT_EQ(contents(q), (std::vector<std::string>{"a", "b", "a", "d"}));
  EXPECT_EQ(contents(copy), (std::vector<std::string>{"a", "b", "a", "c", "e"}));

  q.clear();
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.distinct_urls(), 0u);
  q.push_back("a");
  EXPECT_EQ(contents(q), (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace corvane::seo_analyzer::crawler
