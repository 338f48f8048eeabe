/*
 * Answers texts of JSON-RPC messages through a ToolServer, taking the messages of one text in
 * order. The entry points turn a text into a Pass, and run_pass collects its answers and gives
 * them joined to `done`. Requests under way are listed in in_flight_ under mutex_, where a cancel
 * notification from another text can find them by id. dispatch puts texts with a tool call on
 * detached threads counted in running_, which the destructor waits out.
 */
#include "platform/mcp/channel.hpp"

#include <atomic>
#include <thread>
#include <vector>

namespace corvane::platform::mcp {

struct Channel::InFlight {
  CancelToken cancel;
};

namespace {

bool holds_tool_call(const Incoming& incoming) {
  for (const auto& m : incoming.messages) {
    if (const auto* r = std::get_if<Request>(&m); r && r->method == "tools/call") return true;
  }
  return false;
}

}  // namespace

Channel::Channel(std::shared_ptr<const ToolServer> server, CancelToken stop, MessageLimits limits)
    : server_(std::move(server)), stop_(std::move(stop)), limits_(limits) {}

Channel::~Channel() { wait_idle(); }

std::shared_ptr<Channel::InFlight> Channel::enter(const nlohmann::json& id) {
  auto entry = std::make_shared<InFlight>(InFlight{stop_.child()});
  std::lock_guard lock(mutex_);
  // The dumped id keeps the number 1 and the string "1" apart. A repeated id replaces the earlier
  // entry.
  in_flight_[id.dump()] = entry;
  return entry;
}

void Channel::leave(const nlohmann::json& id, const std::shared_ptr<InFlight>& entry) {
  std::lock_guard lock(mutex_);
  auto it = in_flight_.find(id.dump());
  // Compared by entry, not only by id: a later request may have taken over the same id, and its
  // entry must stay.
  if (it != in_flight_.end() && it->second == entry) in_flight_.erase(it);
}

// notifications/cancelled: the named request's signal fires and its answer is dropped.
void Channel::cancel_request(const nlohmann::json& params) {
  if (!params.is_object()) return;
  auto id = params.find("requestId");
  if (id == params.end()) return;
  std::shared_ptr<InFlight> entry;
  {
    std::lock_guard lock(mutex_);
    auto it = in_flight_.find(id->dump());
    if (it == in_flight_.end()) return;
    entry = it->second;
    in_flight_.erase(it);
  }
  // Fired after mutex_ is released, since whatever runs in response may end in leave, which locks
  // it again.
  entry->cancel.cancel();
}

// One message text being answered: its messages, the answers so far and their bytes.
struct Channel::Pass {
  Incoming incoming;
  bool async = false;
  std::size_t next = 0;  // the message to answer next
  std::vector<std::string> answers;
  std::size_t written = 0;
  bool over = false;  // the answer bound was passed
  std::function<void(std::string)> done;
};

void Channel::run_pass(const std::shared_ptr<Pass>& pass) {
  Pass& p = *pass;
  const auto too_large = [this](const nlohmann::json& id) {
    return write_answer(error_response(
        id, ErrorObject{kAnswerTooLarge,
                        "the answer would pass " + std::to_string(limits_.max_answer_bytes) + " bytes", std::nullopt}));
  };
  const auto add = [this, too_large](Pass& to, const nlohmann::json& id, std::string text) {
    // The extra byte is for the comma. With a limit of 100, a batch starts at 2 and a 60-byte
    // answer makes 63; a 40-byte one would reach 104, so an error takes its place. A limit of 0
    // means none.
    if (!to.over && limits_.max_answer_bytes != 0 && to.written + text.size() + 1 > limits_.max_answer_bytes) {
      to.over = true;
      text = too_large(id);
    }
    to.written += text.size() + 1;
    to.answers.push_back(std::move(text));
  };
  while (p.next < p.incoming.messages.size()) {
    Message& message = p.incoming.messages[p.next];
    if (auto* request = std::get_if<Request>(&message)) {
      // Once over, later requests are not run and get the error at once, while notifications are
      // still handled.
      if (p.over) {
        p.answers.push_back(too_large(request->id));
        ++p.next;
        continue;
      }
      auto entry = enter(request->id);
      // 0: waiting; 1: this loop has left, the answer goes on with the rest; 2: answered
      // while the loop still runs, which goes on itself.
      auto turn = std::make_shared<std::atomic<int>>(0);
      auto answered = [this, pass, entry, turn, request, add](tl::expected<nlohmann::json, ErrorObject> answer) {
        leave(request->id, entry);
        // A cancelled request adds no answer, but `next` still moves past it.
        if (!entry->cancel.is_cancelled()) {
          add(*pass, request->id, write_answer(answer ? result_response(request->id, std::move(*answer))
                                                      : error_response(request->id, answer.error())));
        }
        ++pass->next;
        if (turn->exchange(2) == 1) run_pass(pass);
      };
      if (p.async) {
        answer_request_async(*server_, session_, *request, entry->cancel, std::move(answered));
      } else {
        answered(answer_request(*server_, session_, *request, entry->cancel));
      }
      if (turn->exchange(1) == 2) continue;
      // The callback may already be running the pass on another thread, so nothing in it may be
      // touched from here on.
      return;
    }
    if (auto* note = std::get_if<Notification>(&message)) {
      if (note->method == "notifications/cancelled") cancel_request(note->params);
      server_->on_notification(note->method, note->params);
    } else if (auto* bad = std::get_if<Malformed>(&message)) {
      add(p, bad->id, write_answer(error_response(bad->id, bad->error)));
    }
    ++p.next;
  }
  auto done = std::move(p.done);
  done(join_answers(p.answers, p.incoming.batch));
}

namespace {

std::shared_ptr<Channel::Pass> new_pass(Incoming incoming, bool async, std::function<void(std::string)> done) {
  auto pass = std::make_shared<Channel::Pass>();
  pass->written = incoming.batch ? 2 : 0;  // the brackets
  pass->incoming = std::move(incoming);
  pass->async = async;
  pass->done = std::move(done);
  return pass;
}

}  // namespace

std::string Channel::answer_incoming(Incoming incoming) {
  std::string out;
  // Capturing `out` by reference works because a pass that is not async finishes before run_pass
  // returns.
  run_pass(new_pass(std::move(incoming), false, [&out](std::string text) { out = std::move(text); }));
  return out;
}

void Channel::answer_async(std::string_view text, std::function<void(std::string)> done) {
  run_pass(new_pass(read_messages(text, limits_), true, std::move(done)));
}

std::string Channel::answer(std::string_view text) {
  return answer_incoming(read_messages(text, limits_));
}

void Channel::dispatch(std::string_view text, std::function<void(std::string)> send) {
  Incoming incoming = read_messages(text, limits_);
  // Other texts are answered on the caller's thread, so a cancel notification need not wait for a
  // running tool.
  if (!holds_tool_call(incoming)) {
    if (std::string out = answer_incoming(std::move(incoming)); !out.empty()) send(std::move(out));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Counted before the thread starts, or wait_idle could see zero while the work is still to
    // come.
    ++running_;
  }
  std::thread([this, incoming = std::move(incoming), send = std::move(send)]() mutable {
    std::string out = answer_incoming(std::move(incoming));
    if (!out.empty()) send(std::move(out));
    std::lock_guard lock(mutex_);
    // Lowered after `send`, so idle means the answers were handed over. Notifying under the lock
    // keeps a waiting destructor from destroying idle_ during the call.
    if (--running_ == 0) idle_.notify_all();
  }).detach();
}

void Channel::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace corvane::platform::mcp
