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

Incoming read_messages(std::string_view text);
Message read_message(const nlohmann::json& value);

// {"error": {...}, "id": ..., "jsonrpc": "2.0"}; "data" only when the error has some.
nlohmann::json error_response(const nlohmann::json& id, const ErrorObject& error);
nlohmann::json result_response(const nlohmann::json& id, nlohmann::json result);

// The answers of one message text, written compactly: a single answer as an object,
// a batch as an array; empty when nothing needs an answer (only notifications).
std::string write_answers(std::vector<nlohmann::json> answers, bool batch);

}  // namespace corvane::platform::mcp
