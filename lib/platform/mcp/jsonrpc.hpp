#pragma once
// JSON-RPC 2.0 envelopes as the MCP transports carry them: one message text is a single
// message or a batch (a non-empty array of messages). Requests keep their id exactly as
// sent (string or number); notifications have no id; responses sent by a client are read
// and ignored, since this server sends no requests of its own.
//
// Reading never fails as a whole: a broken message becomes an error response the caller
// writes back (-32700 for text that is no JSON, nested deeper than platform::kMaxJsonDepth
// or followed by anything but white space; -32600 for JSON that is no message).
// Tested in tests/platform/mcp/protocol_test.cpp.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/mcp/tool.hpp"

namespace corvane::platform::mcp {

inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInternalError = -32603;
inline constexpr std::int32_t kUnsupportedVersion = -32022;

struct Request {
  nlohmann::json id;  // a string or a number, as sent
  std::string method;
  nlohmann::json params;  // an object, or null when the message had none
};

struct Notification {
  std::string method;
  nlohmann::json params;
};

// A message that could not be read; `id` is null unless the message had a usable one.
struct Malformed {
  nlohmann::json id;
  ErrorObject error;
};

// A response of the client (to a request we never sent): dropped.
struct ClientResponse {};

using Message = std::variant<Request, Notification, Malformed, ClientResponse>;

struct Incoming {
  std::vector<Message> messages;
  bool batch = false;  // the text was an array: answers go back as one array
};

// The bounds of one message text; 0: none. A batch of more than `max_batch_entries`
// messages, or a text of more than `max_json_values` JSON values (counted as its opening
// brackets, commas and colons outside strings), is refused whole (one -32600 error, id
// null) by a linear scan before any of it is parsed, so its refusal costs no memory of
// its size, and what is parsed costs memory in proportion to that count. A text whose
// answers would pass `max_answer_bytes` gets an error for the request that crossed the
// bound and for each request after it, whose work is not done (see Channel).
struct MessageLimits {
  std::size_t max_batch_entries = 0;
  std::size_t max_answer_bytes = 0;
  std::size_t max_json_values = 0;
};

// The JSON-RPC error code of an answer past MessageLimits::max_answer_bytes (a server
// error of the implementation-defined range).
inline constexpr std::int32_t kAnswerTooLarge = -32005;

Incoming read_messages(std::string_view text, const MessageLimits& limits = {});
Message read_message(const nlohmann::json& value);
Message read_message(nlohmann::json&& value);

// {"error": {...}, "id": ..., "jsonrpc": "2.0"}; "data" only when the error has some.
nlohmann::json error_response(const nlohmann::json& id, const ErrorObject& error);
nlohmann::json result_response(const nlohmann::json& id, nlohmann::json result);

// The answers of one message text, written compactly: a single answer as an object,
// a batch as an array; empty when nothing needs an answer (only notifications).
std::string write_answers(std::vector<nlohmann::json> answers, bool batch);
// One answer written compactly (broken UTF-8 replaced), and answers so written joined
// into the text write_answers gives.
std::string write_answer(const nlohmann::json& answer);
std::string join_answers(const std::vector<std::string>& answers, bool batch);

}  // namespace corvane::platform::mcp
