/*
 * Turns one HTTP exchange into one reply by passing the body through a Channel. Each request first
 * goes through the origin and shutdown checks, then is split by method. With sessions, a POST
 * finds its channel in a map or gets a fresh one, which is stored only after a successful
 * initialize; in stateless mode each POST has a channel of its own. The map and its use counter
 * are shared between threads under one mutex, which is not held while a channel answers.
 */
#include "platform/mcp/streamable_http.hpp"

#include <algorithm>
#include <cctype>

#include "platform/random.hpp"

namespace corvane::platform::mcp {

namespace {

constexpr std::string_view kJson = "application/json";

HttpReply json_error(int status, std::int32_t code, std::string message) {
  // The error carries a null id, since it is made without reading any request from the body.
  HttpReply r;
  r.status = status;
  r.content_type = kJson;
  r.body = error_response(nullptr, ErrorObject{code, std::move(message), std::nullopt}).dump();
  return r;
}

HttpReply text_reply(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

bool holds_initialize(std::string_view body) {
  // Cheap pre-check before the real read: only a text naming the method can hold it.
  if (body.find("initialize") == std::string_view::npos) return false;
  Incoming incoming = read_messages(body);
  // One initialize anywhere in a batch is enough. The text check above can be met by a mere
  // argument value, so the parsed method name decides.
  return std::any_of(incoming.messages.begin(), incoming.messages.end(), [](const Message& m) {
    const auto* r = std::get_if<Request>(&m);
    return r && r->method == "initialize";
  });
}

bool json_content_type(const std::optional<std::string>& type) {
  if (!type) return false;
  std::string lower(*type);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The character after the type must end it: "application/json; charset=utf-8" passes,
  // "application/jsonp" does not.
  return lower.starts_with(kJson) && (lower.size() == kJson.size() || lower[kJson.size()] == ';' ||
                                      lower[kJson.size()] == ' ');
}

HttpReply answers_reply(std::string body, const std::optional<std::string>& opened_session) {
  HttpReply reply;
  if (opened_session) reply.headers.emplace_back(std::string(kSessionHeader), *opened_session);
  // An empty body means that nothing needed an answer, such as a POST of notifications alone.
  if (body.empty()) {
    reply.status = 202;
    return reply;
  }
  reply.status = 200;
  reply.content_type = kJson;
  reply.body = std::move(body);
  return reply;
}

std::string new_session_id() {
  std::string id = secure_uuid_v4();
  // The dashes go, which leaves 32 hexadecimal digits.
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

}  // namespace

bool is_well_formed_origin(std::string_view origin) {
  if (origin == "null") return true;
  auto sep = origin.find("://");
  // A separator at position 0 means an empty scheme, which also must not reach the scheme[0] read
  // below.
  if (sep == std::string_view::npos || sep == 0) return false;
  std::string_view scheme = origin.substr(0, sep);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  std::string_view rest = origin.substr(sep + 3);
  if (rest.empty()) return false;
  for (char c : rest) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127 || c == '/' || c == '?' || c == '#' || c == '@') return false;
  }
  return true;
}

StreamableHttpService::StreamableHttpService(std::shared_ptr<const ToolServer> server, CancelToken stop,
                                             StreamableHttpSettings settings)
    : server_(std::move(server)), stop_(std::move(stop)), settings_(settings) {}

std::size_t StreamableHttpService::session_count() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::shared_ptr<Channel> StreamableHttpService::find(const std::string& id) {
  std::lock_guard lock(mutex_);
  // The token may be cancelled after the refusal check has let a request through, so the sessions
  // are dropped here too and the lookup then finds none.
  if (stop_.is_cancelled()) sessions_.clear();
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  // The counter orders uses without a wall clock. The returned shared pointer keeps the channel
  // alive for its caller even if the session is evicted or deleted meanwhile.
  it->second.last_used = ++clock_;
  return it->second.channel;
}

std::string StreamableHttpService::open_session(std::shared_ptr<Channel> channel) {
  std::string id = new_session_id();
  std::lock_guard lock(mutex_);
  // Room is made before the insert, so the map does not grow past its cap. With a cap of 2 and
  // uses 5 and 9, the session last used at 5 goes.
  if (sessions_.size() >= settings_.max_sessions) {
    auto oldest = std::min_element(sessions_.begin(), sessions_.end(),
                                   [](const auto& a, const auto& b) { return a.second.last_used < b.second.last_used; });
    sessions_.erase(oldest);
  }
  sessions_.emplace(id, Entry{std::move(channel), ++clock_});
  return id;
}

HttpReply StreamableHttpService::post(const HttpExchange& exchange) {
  if (!json_content_type(exchange.content_type)) {
    return json_error(415, kInvalidRequest, "Unsupported Media Type: Content-Type must be application/json");
  }
  if (settings_.stateless) {
    Channel channel(server_, stop_.child(), settings_.limits);
    // This must come before the answer, as no initialize from an earlier POST has set up this
    // session.
    channel.session().make_stateless(exchange.protocol_version);
    return answers_reply(channel.answer(exchange.body), std::nullopt);
  }
  std::shared_ptr<Channel> channel;
  std::optional<std::string> opened;
  if (exchange.session_id) {
    // A named session that is gone gives 404 and is not silently replaced by a new one.
    channel = find(*exchange.session_id);
    if (!channel) return json_error(404, -32001, "Session not found");
  } else {
    channel = std::make_shared<Channel>(server_, stop_.child(), settings_.limits);
  }
  // An initialize sent inside an existing session opens no second one, and the body is parsed for
  // it only when no session was named.
  const bool opens = !exchange.session_id && holds_initialize(exchange.body);
  std::string body = channel->answer(exchange.body);
  // A session is kept only once its initialize was answered with a result.
  if (opens && channel->session().client()) opened = open_session(channel);
  return answers_reply(std::move(body), opened);
}

namespace {

// Folds A to Z only, so the outcome does not depend on the locale.
bool same_ascii_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool origin_allowed(const std::optional<std::vector<std::string>>& allowed, std::string_view origin) {
  // An unset list refuses each origin, and so does an empty one, where no entry can match.
  if (!allowed) return false;
  return std::any_of(allowed->begin(), allowed->end(),
                     [&](const std::string& entry) { return same_ascii_text(entry, origin); });
}

}  // namespace

// The origin comes before the shutdown check, so a foreign origin gets 403 even while the service
// is stopping. A request without an Origin header skips the origin checks.
std::optional<HttpReply> StreamableHttpService::refusal(const HttpExchange& exchange) const {
  if (exchange.origin) {
    if (!is_well_formed_origin(*exchange.origin)) return text_reply(403, "Forbidden: Invalid Origin header");
    if (!origin_allowed(settings_.allowed_origins, *exchange.origin)) {
      return text_reply(403, "Forbidden: Origin header is not allowed");
    }
  }
  if (stop_.is_cancelled()) return text_reply(503, "Service Unavailable: the server is shutting down");
  return std::nullopt;
}

void StreamableHttpService::handle_async(const HttpExchange& exchange, std::function<void(HttpReply)> done) {
  // Only a stateless POST with a JSON body type gains from the asynchronous path; the others,
  // including the 415 reply, are answered by `handle` on the calling thread.
  if (!settings_.stateless || exchange.method != "POST" || !json_content_type(exchange.content_type)) {
    return done(handle(exchange));
  }
  if (auto refused = refusal(exchange)) return done(std::move(*refused));
  auto channel = std::make_shared<Channel>(server_, stop_.child(), settings_.limits);
  channel->session().make_stateless(exchange.protocol_version);
  // The reference is taken before the pointer moves into the callback below; the object itself
  // stays in place.
  Channel& ch = *channel;
  // The channel lives as long as the pass holding this callback.
  ch.answer_async(exchange.body, [channel = std::move(channel), done = std::move(done)](std::string body) {
    done(answers_reply(std::move(body), std::nullopt));
  });
}

HttpReply StreamableHttpService::handle(const HttpExchange& exchange) {
  if (auto refused = refusal(exchange)) return std::move(*refused);
  if (exchange.method == "POST") return post(exchange);
  // In stateless mode a DELETE falls through to the 405 at the end.
  if (exchange.method == "DELETE" && !settings_.stateless) {
    if (!exchange.session_id) return text_reply(400, "Bad Request: Mcp-Session-Id header is required");
    std::lock_guard lock(mutex_);
    // The erase and its count happen under one lock, so of two concurrent deletes of one session
    // only one gets 200.
    if (sessions_.erase(*exchange.session_id) == 0) return text_reply(404, "Not Found: Session not found");
    return text_reply(200, "");
  }
  HttpReply reply = text_reply(405, "Method Not Allowed");
  reply.headers.emplace_back("Allow", settings_.stateless ? "POST" : "POST, DELETE");
  return reply;
}

}  // namespace corvane::platform::mcp
