#pragma once
// One MCP session's message handling, shared by the transports: reads a message text
// (single or batch), answers each request through `answer_request`, hands notifications
// to the server, and keeps the requests in flight so notifications/cancelled can cancel
// one and drop its answer. Tested in tests/platform/mcp/protocol_test.cpp.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/mcp/protocol.hpp"
#include "platform/runtime/cancel.hpp"

namespace corvane::platform::mcp {

// Threads: every member may be called from any thread; answers of one channel may be
// computed at the same time.
class Channel {
 public:
  // `stop` cancels every request of the channel (the transport's shutdown); `limits`
  // bound the batches it reads and the answers it writes.
  Channel(std::shared_ptr<const ToolServer> server, CancelToken stop, MessageLimits limits = {});
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Answers one message text on the calling thread; empty when nothing is to be sent
  // (notifications only, or every request of it cancelled). Past the answer bound, the
  // request whose answer crossed it and every later request of the text are answered
  // with kAnswerTooLarge instead, the later ones without running, so the text written
  // stays within the bound plus a small error per request.
  std::string answer(std::string_view text);

  // As answer, each tool call made with the server's call_tool_async: `done` gets the
  // text (empty when nothing is to be sent) exactly once, on any thread, possibly before
  // this returns. The requests of a batch are still answered one after another. The
  // channel must outlive `done`'s call.
  void answer_async(std::string_view text, std::function<void(std::string)> done);

  // As answer, but a text holding a tools/call is answered on a thread of its own, so the
  // caller can read the next message (a cancellation, say) meanwhile. `send` gets every
  // non-empty answer text, possibly from that thread.
  void dispatch(std::string_view text, std::function<void(std::string)> send);

  // Waits until no dispatched answer is running.
  void wait_idle();

  Session& session() { return session_; }

  // One message text being answered (channel.cpp).
  struct Pass;

 private:
  struct InFlight;
  std::string answer_incoming(Incoming incoming);
  // Answers the messages of `pass` from its next one on, until one waits on its tool.
  void run_pass(const std::shared_ptr<Pass>& pass);
  std::shared_ptr<InFlight> enter(const nlohmann::json& id);
  void leave(const nlohmann::json& id, const std::shared_ptr<InFlight>& entry);
  void cancel_request(const nlohmann::json& params);

  std::shared_ptr<const ToolServer> server_;
  CancelToken stop_;
  MessageLimits limits_;
  Session session_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
  std::map<std::string, std::shared_ptr<InFlight>> in_flight_;  // key: the id's JSON text
};

}  // namespace corvane::platform::mcp
