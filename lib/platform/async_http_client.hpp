#pragma once
// An HTTP client that waits on no caller's thread: requests go to one driver thread that
// runs every transfer in flight at once (libcurl's multi interface) and calls each
// request's callback when it ends; one connection cache for all requests. Every request
// has its total and connect time-out and its body cap, as HttpClient's have.
// - Without a resolver hook or address test (calls to a few known services: an account
//   service, a key set), libcurl follows redirects within 10 hops, to http and https only.
// - With either (guarded fetches of outside sites), each request runs hop by hop as
//   HttpClient's do: the hook's answer pinned, every address tested before connecting,
//   each redirect judged by the client's policy, headers and redirect bodies read the
//   same way, and a request's own credentials (HttpRequest::credentials) taken as the
//   blocking client takes them. A lookup by callback (`resolver_async`) holds no thread;
//   a hook that blocks runs on one of a few shared lookup threads.
// Tested in tests/platform/async_http_client_test.cpp.
#include <cstddef>
#include <functional>
#include <memory>

#include <tl/expected.hpp>

#include "platform/http_client.hpp"

namespace corvane::platform {

using HttpCallback = std::function<void(tl::expected<HttpResponse, HttpError>)>;

class AsyncHttpClient {
 public:
  // The same checks as HttpClient::build. Without a hook or test, a custom redirect policy
  // counts as none.
  static tl::expected<AsyncHttpClient, HttpError> build(HttpClientConfig config);
  // Starts `request` and returns at once. `done` runs exactly once, on the driver thread
  // (keep it quick), also when the request cannot be started. HttpRequest::body_sink and
  // read_body_if are not used.
  void send(HttpRequest request, HttpCallback done) const;
  std::size_t in_flight() const;

  struct Impl;
  struct Handle;

 private:
  explicit AsyncHttpClient(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<Handle> handle_;
};

}  // namespace corvane::platform
