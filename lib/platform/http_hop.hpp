#pragma once
// The hop-by-hop request chain both HTTP clients run, shared by http_client.cpp and
// async_http_client.cpp; not for other modules. One hop is: the next URL split and put on
// the chain, its name looked up by the client's resolver hook (by the caller, on whatever
// thread it likes), the easy handle set up with that answer pinned, the transfer run (by
// the caller: a blocking perform or a multi handle), and its end judged: a redirect the
// policy follows starts the next hop, anything else ends the chain with the response or
// the error. Takes libcurl's handles as void* and its result codes as ints, so that this
// header needs no curl header.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "platform/http_client.hpp"

namespace corvane::platform::http_detail {

// Time-outs, look-ups, connections, malformed URLs, refused schemes and TLS failures get
// their own kinds; every other code is `other`.
HttpErrorKind curl_error_kind(int curl_code);

class HopChain {
 public:
  // `config` and `request` must outlive the chain.
  HopChain(const HttpClientConfig& config, const HttpRequest& request);
  ~HopChain();
  HopChain(HopChain&&) noexcept;
  HopChain& operator=(HopChain&&) noexcept;

  struct Target {
    std::string host;  // IPv6 literals keep their brackets
    std::uint16_t port = 0;
    bool needs_lookup = false;  // the client has a resolver hook and the host is a name
  };
  // Starts the next hop: splits its URL and puts it on the chain.
  tl::expected<Target, HttpError> next_target();
  // The error of a refused or empty lookup answer of this hop.
  HttpError lookup_error(std::string cause) const;
  // Sets up `easy` (fresh or reset) for this hop, `pinned` (when looked up) as the only
  // addresses of its host; `share` may be null. Fails when the chain's time is up.
  tl::expected<void, HttpError> prepare(void* easy, const std::vector<IpAddress>* pinned, void* share);
  // Once the hop's transfer ended with libcurl code `rc` (easy still set up): the next
  // hop follows (call next_target again), or the chain's end.
  struct Follow {};
  using End = tl::expected<HttpResponse, HttpError>;
  std::variant<Follow, End> conclude(void* easy, int rc);
  const std::string& url() const;
  // With a body budget: a body write that gets no bytes at once pauses the transfer
  // (CURL_WRITEFUNC_PAUSE) and `wake` runs once they are granted, on any thread; the
  // caller then resumes the transfer. Without: the hop's thread waits, up to its deadline.
  void pause_for_budget(std::function<void()> wake);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace corvane::platform::http_detail
