/*
 * Runs a local HTTP server that plays the documentation website for the tests and builds a source
 * pointing at it. Tests set canned replies, and the request handler looks one up by path after
 * logging the request. The replies, the log and the stall flag are shared between the test's
 * thread and the server's, so every access holds `mutex_`. A stalled site keeps its requests
 * waiting until it is released.
 */
#include "docs_site_helpers.hpp"

namespace corvane::cli::docs::test {

FakeDocsSite::FakeDocsSite() {
  full_text_ = {200, std::string(kLiveDocs), false};
  server_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    // Logged before the wait, so a test can see that a request has arrived while its answer is
    // still held back.
    requests_.push_back({req.path, req.get_header_value("Accept")});
    // The wait gives up the mutex, which lets `release` get in, and takes it again before going
    // on. After ten seconds the reply is sent even if nobody released the site.
    released_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return !stalled_; });
    const SiteReply* reply = nullptr;
    // This path is tested first, so a page registered under the same path would not be served.
    if (req.path == "/llms-full.txt") {
      reply = &full_text_;
    } else if (auto it = pages_.find(req.path); it != pages_.end()) {
      reply = &it->second;
    }
    if (reply == nullptr) {
      res.status = 404;
      return;
    }
    res.status = reply->status;
    if (reply->chunked) {
      // The provider runs after this handler has returned and dropped the lock, when a test may
      // already have replaced the reply; the shared copy keeps the bytes alive until the last
      // chunk.
      auto body = std::make_shared<std::string>(reply->body);
      res.set_chunked_content_provider("text/plain", [body](std::size_t offset, httplib::DataSink& sink) {
        if (offset < body->size()) {
          // Sends at most 4096 bytes per call: a body of 10000 goes out as 4096, 4096 and 1808,
          // and the next call ends the stream.
          const std::size_t n = std::min<std::size_t>(4096, body->size() - offset);
          sink.write(body->data() + offset, n);
        } else {
          sink.done();
        }
        return true;
      });
    } else {
      res.set_content(reply->body, "text/plain");
    }
  });
  server_.start();
}

// Wakes stalled handlers before the members are destroyed, so shutting down need not sit out their
// ten-second wait.
FakeDocsSite::~FakeDocsSite() { release(); }

void FakeDocsSite::set_full_text(SiteReply reply) {
  std::lock_guard lock(mutex_);
  full_text_ = std::move(reply);
}

void FakeDocsSite::set_page(const std::string& path, SiteReply reply) {
  std::lock_guard lock(mutex_);
  pages_[path] = std::move(reply);
}

void FakeDocsSite::stall() {
  std::lock_guard lock(mutex_);
  stalled_ = true;
}

void FakeDocsSite::release() {
  {
    std::lock_guard lock(mutex_);
    stalled_ = false;
  }
  released_cv_.notify_all();
}

// Returns a copy taken under the lock, so callers can walk it while new requests arrive.
std::vector<SiteRequest> FakeDocsSite::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeDocsSite::full_text_requests() const {
  std::size_t n = 0;
  for (const SiteRequest& r : requests()) n += r.path == "/llms-full.txt";
  return n;
}

DocsSource site_source(const FakeDocsSite& site, const ManualClock& clock, std::chrono::milliseconds timeout) {
  DocsSourceOptions options;
  options.site_base = site.base();
  options.timeout = timeout;
  options.now = clock.fn();
  return DocsSource(std::move(options));
}

}  // namespace corvane::cli::docs::test
