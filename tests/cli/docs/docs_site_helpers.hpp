#pragma once
// A documentation website on 127.0.0.1 for the docs tests: serves "llms-full.txt" and
// reference pages as told, can stall, and records every request it gets.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli/docs/source.hpp"
#include "support/http_test_server.hpp"

namespace corvane::cli::docs::test {

// A small valid documentation file.
inline constexpr std::string_view kLiveDocs =
    "# pelto\n\n- Latest version: live-1\n\n---\n"
    "# Crawling\n\nSource: http://127.0.0.1/docs/crawling\n\nThe crawl command follows links.\n";

struct SiteReply {
  int status = 200;
  std::string body;
  bool chunked = false;  // no Content-Length: the reader finds the size itself
};

struct SiteRequest {
  std::string path;
  std::string accept;
};

class FakeDocsSite {
 public:
  FakeDocsSite();
  ~FakeDocsSite();

  void set_full_text(SiteReply reply);
  void set_page(const std::string& path, SiteReply reply);
  // Every request waits until release() (or 10 s) before its reply.
  void stall();
  void release();

  std::string base() const { return server_.url("/"); }
  std::vector<SiteRequest> requests() const;
  std::size_t full_text_requests() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  bool stalled_ = false;
  SiteReply full_text_;
  std::map<std::string, SiteReply> pages_;
  std::vector<SiteRequest> requests_;
  // Last, so it stops (and its handlers end) before the state they use goes.
  corvane::test::HttpTestServer server_;
};

// A monotonic clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(1000);
  void advance(std::int64_t s) const { *seconds += s; }
  std::function<std::chrono::steady_clock::time_point()> fn() const {
    auto held = seconds;
    return [held] { return std::chrono::steady_clock::time_point(std::chrono::seconds(held->load())); };
  }
};

DocsSource site_source(const FakeDocsSite& site, const ManualClock& clock,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(5'000));

}  // namespace corvane::cli::docs::test
