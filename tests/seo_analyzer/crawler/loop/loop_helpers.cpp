/*
 * Serves a table of pages over HTTP while logging each request, and runs the crawl loop against
 * such a site on a temporary database. The handler is installed when a server is built; start()
 * then binds the address, and only after that do the URL helpers give the real port. A crawl run
 * creates its state, opens the storage into that state and makes a runtime, after which seed() has
 * to come before run() so that the loop finds a URL. The results are read back from the same state
 * and database.
 */
#include "loop_helpers.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "seo_analyzer/crawler/factory.hpp"
#include "seo_analyzer/storage/db.hpp"
#include "seo_analyzer/storage/sessions.hpp"

namespace corvane::seo_analyzer::crawler::testing {

// The handler captures `this`, so the object must stay in place while the server runs; its mutex
// and atomics already rule out copying and moving.
SiteServer::SiteServer(std::chrono::milliseconds handler_delay) : delay_(handler_delay) {
  // Enough threads that the server never limits the crawl's concurrency.
  http_.server().new_task_queue = [] { return new httplib::ThreadPool(64); };
  http_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    const int now = ++in_flight_;
    // Raises the maximum without a lock. A failed exchange reloads seen_max: with now = 3 and
    // seen_max = 1, if another thread has stored 4, the exchange fails, seen_max becomes 4 and the
    // loop ends.
    int seen_max = max_in_flight_.load();
    while (now > seen_max && !max_in_flight_.compare_exchange_weak(seen_max, now)) {
    }
    Reply reply;
    reply.status = 404;
    reply.body = "<html><body>no such page</body></html>";
    {
      std::lock_guard lock(mutex_);
      seen_.push_back({req.method, req.path, Clock::now()});
      // The reply is copied under the lock, so the delay below runs without it and slow requests
      // can overlap.
      if (auto it = pages_.find(req.path); it != pages_.end()) reply = it->second;
    }
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    // cpp-httplib sends HEAD requests to Get handlers too, so the method has to be told apart
    // here.
    res.status = reply.head_405 && req.method == "HEAD" ? 405 : reply.status;
    if (reply.location) res.set_header("Location", *reply.location);
    res.set_content(reply.body, reply.type);
    --in_flight_;
  });
}

// address_ changes only once a bind has worked, so url() names the address really in use.
// ASSERT_TRUE needs a function returning void.
void SiteServer::start(const std::string& address) {
  if (http_.start(address)) {
    address_ = address;
    return;
  }
  ASSERT_TRUE(http_.start("127.0.0.1"));
  address_ = "127.0.0.1";
}

void SiteServer::set(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  pages_[path] = std::move(reply);
}

std::string SiteServer::url(const std::string& path) const { return http_.url_with_host(address_, path); }
std::string SiteServer::host_port() const { return address_ + ":" + std::to_string(http_.port()); }

std::vector<SeenRequest> SiteServer::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

int SiteServer::count(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  // "&&" binds tighter than "+=", so each request matching both method and path adds 1.
  for (const auto& r : seen_) n += r.method == method && r.path == path;
  return n;
}

// Title and hrefs go in as they are, so they must already be valid HTML text. Different titles
// give different bodies, which matters to the duplicate content test.
std::string html_page(const std::string& title, const std::vector<std::string>& hrefs) {
  std::string out = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + title +
                    "</title><meta name=\"description\" content=\"About " + title +
                    "\"></head><body><h1>" + title + "</h1><p>Some words about " + title +
                    " so that the page has text of its own.</p><ul>";
  for (const auto& h : hrefs) out += "<li><a href=\"" + h + "\">link to " + h + "</a></li>";
  return out + "</ul></body></html>";
}

// Members are destroyed in reverse order of declaration: the runtime goes first, and the temporary
// directory outlasts the state.
CrawlRun::CrawlRun(const CrawlConfig& c, RobotsClientFactory robots)
    : config(c), state(new_crawler_state(c, new_analyzer_selection(0), std::move(robots))) {
  state.robots->set_respected(!c.ignore_robots);
  storage::CrawlStorageSettings settings{c.max_pages, state.rate_limit,
                                         static_cast<std::uint32_t>(c.concurrent_requests),
                                         c.disable_external_links, c.segments};
  // Fills the state's database and session, which rows() and outputs() dereference later.
  auto init = storage::init_crawl_storage(settings, c.url, dir.file("crawl.db"), *state.database, *state.crawl_id);
  EXPECT_TRUE(init.has_value()) << init.error().display();
  auto made = platform::Runtime::create(platform::RuntimeOptions{4, 64, std::chrono::milliseconds(2000)});
  EXPECT_TRUE(made.has_value());
  runtime = std::move(*made);
}

void CrawlRun::seed(const std::string& start_url, const std::string& base_domain) {
  state.base_domain->set(base_domain);
  state.robots->ensure_robots_loaded(start_url);
  state.url_queue->write([&](auto& q) { q.push_back(start_url); });
}

void CrawlRun::run(std::optional<platform::HttpClient> client, CrawlLoopOptions options) {
  // A runtime given in the options wins over the run's own.
  if (!options.runtime) options.runtime = runtime.get();
  process_url_stack(state, client ? std::move(*client) : test_crawler_client(config), options);
}

std::vector<storage::StoredPage> CrawlRun::rows() const {
  // Both locks are held for the whole load, the database's taken before the session's.
  std::shared_lock db(state.database->mutex);
  std::shared_lock session(state.crawl_id->mutex);
  auto pages = storage::load_session_pages(*state.database->value, *state.crawl_id->value);
  EXPECT_TRUE(pages.has_value());
  return pages ? *pages : std::vector<storage::StoredPage>{};
}

std::vector<storage::AnalyzerOutputRow> CrawlRun::outputs(std::int64_t page_id) const {
  std::shared_lock db(state.database->mutex);
  auto rows = storage::load_analyzer_outputs(*state.database->value, page_id);
  EXPECT_TRUE(rows.has_value());
  return rows ? *rows : std::vector<storage::AnalyzerOutputRow>{};
}

std::size_t CrawlRun::page_results() const {
  return state.page_results->read([](const auto& v) { return v.size(); });
}

platform::HttpClient test_crawler_client(const CrawlConfig& config) {
  auto client = platform::HttpClient::build(request_crawler_client_config(config));
  EXPECT_TRUE(client.has_value());
  return client ? std::move(*client) : platform::HttpClient::default_client();
}

int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname has to read it before close ends the
  // binding.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace corvane::seo_analyzer::crawler::testing
