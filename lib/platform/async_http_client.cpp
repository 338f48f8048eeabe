#include "platform/async_http_client.hpp"

#include "platform/http_hop.hpp"
#include "platform/runtime/job_threads.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

namespace corvane::platform {

namespace {

// Beyond the common kinds: this client lets libcurl follow redirects, and a transfer cut
// off mid-answer is a body failure.
HttpErrorKind error_kind(CURLcode rc) {
  switch (rc) {
    case CURLE_TOO_MANY_REDIRECTS: return HttpErrorKind::too_many_redirects;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE: return HttpErrorKind::body;
    default: return http_detail::curl_error_kind(rc);
  }
}

bool header_value_ok(std::string_view v) {
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

// One transfer: the easy handle and what it fills. With a resolver hook or an address
// test the request runs as a hop chain instead (the blocking client's hops, redirects
// judged by the policy one by one), and the chain owns the options and callbacks.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  HttpRequest request;
  HttpCallback done;
  HttpResponse response;
  std::size_t cap = kDefaultMaxBodyBytes;
  char error[CURL_ERROR_SIZE] = {};
  std::optional<http_detail::HopChain> hops;
  std::uint64_t id = 0;
  // Wakes the driver when the request's stop is asked for.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;

  ~Transfer() {
    if (headers != nullptr) curl_slist_free_all(headers);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::size_t room = t->cap > t->response.body.size() ? t->cap - t->response.body.size() : 0;
  if (n > room) {
    t->response.body.append(data, room);
    t->response.body_truncated = true;
    return 0;  // stops the transfer; reported as a cut body, not as an error
  }
  t->response.body.append(data, n);
  return n;
}

// The resolver hooks of every hop chain of the process: a hook blocks, so it waits on one
// of a bounded set of threads instead of the driver's.
JobThreads& lookup_threads() {
  static auto* threads = new JobThreads(16, 4096);
  return *threads;
}

}  // namespace

struct AsyncHttpClient::Impl {
  HttpClientConfig config;
  CURLM* multi = nullptr;
  std::mutex mutex;
  std::deque<std::unique_ptr<Transfer>> incoming;
  std::atomic<std::size_t> count{0};
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> next_id{1};
  // Transfers paused for body bytes that were granted since (under `mutex`), and whether
  // a request's stop was asked for since the driver last looked.
  std::vector<std::uint64_t> granted;
  std::atomic<bool> stops_asked{false};

  // The driver thread owns a reference, so the last handle may go anywhere, even inside
  // a callback on the driver thread itself: it only asks the driver to stop.
  ~Impl() {
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  void finish(std::unique_ptr<Transfer> t, tl::expected<HttpResponse, HttpError> outcome) {
    HttpCallback done = std::move(t->done);
    t.reset();
    count.fetch_sub(1);
    try {
      if (done) done(std::move(outcome));
    } catch (...) {
    }
  }

  void refuse(std::unique_ptr<Transfer> t, HttpError e) { finish(std::move(t), tl::make_unexpected(std::move(e))); }

  // True (and `t` ended with the cancelled error) when its request's stop was asked for.
  bool cancelled(std::unique_ptr<Transfer>& t) {
    if (!t->request.stop.stop_requested()) return false;
    std::string url = t->request.url;
    refuse(std::move(t), HttpError{HttpErrorKind::other, std::move(url), std::string(kRequestCancelledCause)});
    return true;
  }

  // Queues a set-up transfer for the driver; after the driver's end it fails at once.
  void enqueue(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard lock(mutex);
      if (!stopping) {
        incoming.push_back(std::move(t));
        t = nullptr;
      }
    }
    if (t) {
      std::string url = t->request.url;
      return refuse(std::move(t), HttpError{HttpErrorKind::other, std::move(url), "the client was shut down"});
    }
    curl_multi_wakeup(multi);
  }

  // The hop's transfer once its lookup answered.
  void looked_up(std::unique_ptr<Transfer> t, ResolverAnswer answer) {
    if (cancelled(t)) return;
    if (!answer) {
      HttpError e = t->hops->lookup_error(std::move(answer.error()));
      return refuse(std::move(t), std::move(e));
    }
    launch_hop(std::move(t), &*answer);
  }

  // The next hop of a chain: its lookup when the hook wants one (by callback, or on a
  // lookup thread for a hook that blocks), then the transfer.
  void next_hop(const std::shared_ptr<Impl>& self, std::unique_ptr<Transfer> t) {
    if (cancelled(t)) return;
    auto target = t->hops->next_target();
    if (!target) return refuse(std::move(t), std::move(target.error()));
    if (!target->needs_lookup) return launch_hop(std::move(t), nullptr);
    auto held = std::make_shared<std::unique_ptr<Transfer>>(std::move(t));
    if (config.resolver_async) {
      return config.resolver_async(target->host, target->port, [self, held](ResolverAnswer answer) {
        self->looked_up(std::move(*held), std::move(answer));
      });
    }
    const bool posted = lookup_threads().post([self, held, host = target->host, port = target->port] {
      self->looked_up(std::move(*held), self->config.resolver(host, port));
    });
    if (!posted) {
      std::unique_ptr<Transfer> back = std::move(*held);
      if (back) {
        HttpError e = back->hops->lookup_error("too many name lookups are waiting");
        refuse(std::move(back), std::move(e));
      }
    }
  }

  void launch_hop(std::unique_ptr<Transfer> t, const std::vector<IpAddress>* pinned) {
    if (t->easy == nullptr) {
      t->easy = curl_easy_init();
    } else {
      curl_easy_reset(t->easy);
    }
    if (t->easy == nullptr) {
      HttpError e{HttpErrorKind::build, t->hops->url(), "libcurl could not be set up"};
      return refuse(std::move(t), std::move(e));
    }
    if (auto ready = t->hops->prepare(t->easy, pinned, nullptr); !ready) return refuse(std::move(t), std::move(ready.error()));
    curl_easy_setopt(t->easy, CURLOPT_PRIVATE, t.get());
    enqueue(std::move(t));
  }

  void run(const std::shared_ptr<Impl>& self) {
    std::map<CURL*, std::unique_ptr<Transfer>> running;
    while (!stopping) {
      {
        std::deque<std::unique_ptr<Transfer>> fresh;
        {
          std::lock_guard lock(mutex);
          fresh.swap(incoming);
        }
        for (auto& t : fresh) {
          if (cancelled(t)) continue;
          CURL* easy = t->easy;
          if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
            finish(std::move(t), tl::make_unexpected(HttpError{HttpErrorKind::build, {}, "the transfer could not start"}));
            continue;
          }
          running.emplace(easy, std::move(t));
        }
      }
      resume_granted(running);
      if (stops_asked.exchange(false)) end_stopped(running);
      int still = 0;
      curl_multi_perform(multi, &still);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        const CURLcode rc = msg->data.result;
        curl_multi_remove_handle(multi, easy);
        auto it = running.find(easy);
        if (it == running.end()) continue;
        std::unique_ptr<Transfer> t = std::move(it->second);
        running.erase(it);
        if (t->hops) {
          auto step = t->hops->conclude(easy, static_cast<int>(rc));
          if (auto* end = std::get_if<http_detail::HopChain::End>(&step)) {
            finish(std::move(t), std::move(*end));
          } else {
            next_hop(self, std::move(t));
          }
          continue;
        }
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t->response.body_truncated)) {
          t->response.head.status = static_cast<int>(status);
          char* url = nullptr;
          curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
          t->response.head.url = url != nullptr ? url : t->request.url;
          t->response.url_chain = {t->response.head.url};
          t->response.body_read = true;
          HttpResponse r = std::move(t->response);
          finish(std::move(t), std::move(r));
        } else {
          std::string cause = t->error[0] != '\0' ? std::string(t->error) : std::string(curl_easy_strerror(rc));
          HttpError e{error_kind(rc), t->request.url, std::move(cause)};
          if (status != 0 && e.kind == HttpErrorKind::other) e.kind = HttpErrorKind::body;
          finish(std::move(t), tl::make_unexpected(std::move(e)));
        }
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    for (auto& [easy, t] : running) {
      curl_multi_remove_handle(multi, easy);
      std::string url = t->request.url;
      finish(std::move(t), tl::make_unexpected(HttpError{HttpErrorKind::other, std::move(url), "the client was shut down"}));
    }
    // Ended outside the lock: a callback may send again (and is refused).
    std::deque<std::unique_ptr<Transfer>> left;
    {
      std::lock_guard lock(mutex);
      left.swap(incoming);
    }
    for (auto& t : left) {
      std::string url = t->request.url;
      finish(std::move(t), tl::make_unexpected(HttpError{HttpErrorKind::other, url, "the client was shut down"}));
    }
  }

  // Resumes the transfers whose body bytes were granted while they were paused.
  void resume_granted(const std::map<CURL*, std::unique_ptr<Transfer>>& running) {
    std::vector<std::uint64_t> ids;
    {
      std::lock_guard lock(mutex);
      ids.swap(granted);
    }
    if (ids.empty()) return;
    std::sort(ids.begin(), ids.end());
    for (const auto& [easy, t] : running) {
      if (std::binary_search(ids.begin(), ids.end(), t->id)) curl_easy_pause(easy, CURLPAUSE_CONT);
    }
  }

  // Ends the running transfers whose request's stop was asked for.
  void end_stopped(std::map<CURL*, std::unique_ptr<Transfer>>& running) {
    for (auto it = running.begin(); it != running.end();) {
      if (!it->second->request.stop.stop_requested()) {
        ++it;
        continue;
      }
      curl_multi_remove_handle(multi, it->first);
      std::unique_ptr<Transfer> t = std::move(it->second);
      it = running.erase(it);
      (void)cancelled(t);
    }
  }
};

// What copies of the client share: dropping the last one stops the driver.
struct AsyncHttpClient::Handle {
  std::shared_ptr<Impl> impl;
  ~Handle() {
    impl->stopping = true;
    curl_multi_wakeup(impl->multi);
  }
};

tl::expected<AsyncHttpClient, HttpError> AsyncHttpClient::build(HttpClientConfig config) {
  if (config.user_agent && !header_value_ok(*config.user_agent))
    return tl::make_unexpected(HttpError{HttpErrorKind::build, {}, "the User-Agent value holds a control character"});
  for (const auto& h : config.default_headers) {
    if (!header_value_ok(h.value) || h.name.empty())
      return tl::make_unexpected(HttpError{HttpErrorKind::build, {}, fmt::format("invalid header '{}'", h.name)});
  }
  if (config.timeout.count() <= 0 || config.connect_timeout.count() <= 0)
    return tl::make_unexpected(HttpError{HttpErrorKind::build, {}, "time-outs must be positive"});
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto impl = std::make_shared<Impl>();
  impl->config = std::move(config);
  impl->multi = curl_multi_init();
  if (impl->multi == nullptr)
    return tl::make_unexpected(HttpError{HttpErrorKind::build, {}, "libcurl multi handle could not be created"});
  if (impl->config.max_idle_connections)
    curl_multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS, static_cast<long>(*impl->config.max_idle_connections));
  std::thread([impl] { impl->run(impl); }).detach();
  auto handle = std::make_shared<Handle>();
  handle->impl = std::move(impl);
  return AsyncHttpClient(std::move(handle));
}

std::size_t AsyncHttpClient::in_flight() const { return handle_->impl->count.load(); }

void AsyncHttpClient::send(HttpRequest request, HttpCallback done) const {
  Impl* impl = handle_->impl.get();
  const HttpClientConfig& c = impl->config;
  auto t = std::make_unique<Transfer>();
  t->request = std::move(request);
  t->done = std::move(done);
  t->cap = t->request.max_body_bytes;
  t->id = impl->next_id.fetch_add(1);
  impl->count.fetch_add(1);
  if (t->request.stop.stop_possible()) {
    t->on_stop.emplace(t->request.stop, std::function<void()>([impl] {
                         impl->stops_asked = true;
                         curl_multi_wakeup(impl->multi);
                       }));
  }
  const auto refuse = [&](HttpErrorKind kind, std::string cause) {
    std::string url = t->request.url;
    impl->refuse(std::move(t), HttpError{kind, std::move(url), std::move(cause)});
  };
  // The default headers were checked by build.
  for (const auto& h : t->request.headers) {
    if (h.name.empty() || !header_value_ok(h.value)) return refuse(HttpErrorKind::build, fmt::format("invalid header '{}'", h.name));
  }
  if (c.resolver || c.resolver_async || c.address_allowed) {
    t->hops.emplace(c, t->request);
    t->hops->pause_for_budget([weak = std::weak_ptr<Impl>(handle_->impl), id = t->id] {
      auto i = weak.lock();
      if (!i) return;
      {
        std::lock_guard lock(i->mutex);
        i->granted.push_back(id);
      }
      curl_multi_wakeup(i->multi);
    });
    return impl->next_hop(handle_->impl, std::move(t));
  }
  if (!t->request.url.starts_with("http://") && !t->request.url.starts_with("https://")) {
    return refuse(HttpErrorKind::scheme, "only http and https URLs are fetched");
  }
  t->easy = curl_easy_init();
  if (t->easy == nullptr) return refuse(HttpErrorKind::build, "libcurl could not be set up");
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, t->request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  const auto total = t->request.timeout.value_or(c.timeout);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(c.connect_timeout.count()));
  if (t->request.read_timeout) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<long>(1, t->request.read_timeout->count())));
  }
  if (c.no_proxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (!c.redirect.follows_none()) {
    // libcurl follows, to http and https only (CURLOPT_REDIR_PROTOCOLS_STR above).
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  }
  if (c.user_agent) curl_easy_setopt(e, CURLOPT_USERAGENT, c.user_agent->c_str());
  const HttpHeaders* lists[] = {&c.default_headers, &t->request.headers};
  for (const HttpHeaders* list : lists) {
    for (const auto& h : *list) t->headers = curl_slist_append(t->headers, (h.name + ": " + h.value).c_str());
  }
  if (t->headers != nullptr) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  switch (t->request.method) {
    case HttpMethod::get: break;
    case HttpMethod::head: curl_easy_setopt(e, CURLOPT_NOBODY, 1L); break;
    case HttpMethod::post:
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request.body.data());
      break;
  }
  {
    std::lock_guard lock(impl->mutex);
    impl->incoming.push_back(std::move(t));
  }
  curl_multi_wakeup(impl->multi);
}

}  // namespace corvane::platform
