#include "platform/mcp/jsonrpc.hpp"

#include "platform/json.hpp"

namespace corvane::platform::mcp {

namespace {

bool usable_id(const nlohmann::json& id) { return id.is_string() || id.is_number(); }

Malformed invalid(nlohmann::json id, std::string message) {
  return Malformed{std::move(id), ErrorObject{kInvalidRequest, std::move(message), std::nullopt}};
}

// What a text holds before it is parsed: the entries of a top-level array (0 when the
// text is no array) and its JSON values, counted as the opening brackets, commas and
// colons outside strings (each value but the first comes after one of them, so the parsed
// text's size follows this count). Linear; it stops once a count passes its limit (0:
// none). Only called on text check_json_text let through; a count that a broken text
// makes wrong only picks which error it gets.
struct TextShape {
  std::size_t entries = 0;
  std::size_t values = 0;
};

TextShape text_shape(std::string_view text, const MessageLimits& limits) {
  TextShape shape;
  std::size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return shape;
  const bool array = text[i] == '[';
  std::size_t depth = 0;
  bool in_string = false, escaped = false, empty = true;
  const auto past = [&] {
    return (limits.max_batch_entries != 0 && shape.entries > limits.max_batch_entries) ||
           (limits.max_json_values != 0 && shape.values > limits.max_json_values);
  };
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (array && depth == 1 && empty && c != ']') {
      empty = false;
      shape.entries = 1;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[': case '{':
        ++depth;
        ++shape.values;
        break;
      case ']': case '}':
        if (depth > 0) --depth;
        break;
      case ',':
        if (array && depth == 1) ++shape.entries;
        ++shape.values;
        break;
      case ':': ++shape.values; break;
      default: break;
    }
    if (past()) return shape;
  }
  return shape;
}

}  // namespace

Message read_message(const nlohmann::json& value) { return read_message(nlohmann::json(value)); }

Message read_message(nlohmann::json&& value) {
  if (!value.is_object()) return invalid(nullptr, "Invalid Request: a message must be a JSON object");
  nlohmann::json id = nullptr;
  auto id_it = value.find("id");
  const bool has_id = id_it != value.end();
  if (has_id && usable_id(*id_it)) id = *id_it;
  const auto version = value.find("jsonrpc");
  if (version == value.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0") {
    return invalid(id, "Invalid Request: \"jsonrpc\" must be \"2.0\"");
  }
  const auto method = value.find("method");
  if (method == value.end()) {
    // A response to a request of ours; we send none, so there is nothing to match.
    if (has_id && (value.contains("result") || value.contains("error"))) return ClientResponse{};
    return invalid(id, "Invalid Request: \"method\" is missing");
  }
  if (!method->is_string()) return invalid(id, "Invalid Request: \"method\" must be a string");
  nlohmann::json params = nullptr;
  if (const auto p = value.find("params"); p != value.end() && !p->is_null()) {
    // MCP params are always objects; an array is valid JSON-RPC but no MCP request reads one.
    if (!p->is_object()) return invalid(id, "Invalid Request: \"params\" must be an object");
    params = std::move(*p);  // taken, not copied: they may be most of the text
  }
  if (!has_id) return Notification{method->get<std::string>(), std::move(params)};
  if (!usable_id(*id_it)) return invalid(nullptr, "Invalid Request: \"id\" must be a string or a number");
  return Request{std::move(id), method->get<std::string>(), std::move(params)};
}

Incoming read_messages(std::string_view text, const MessageLimits& limits) {
  // With the program's depth limit: a message nested 100,000 deep overflowed the stack
  // when its params were copied. Text too deep, or with a NUL byte after the value, is
  // no message.
  if ((limits.max_batch_entries != 0 || limits.max_json_values != 0) && check_json_text(text, text.size())) {
    const TextShape shape = text_shape(text, limits);
    if (limits.max_batch_entries != 0 && shape.entries > limits.max_batch_entries) {
      return Incoming{{invalid(nullptr, "Invalid Request: a batch may hold at most " +
                                            std::to_string(limits.max_batch_entries) + " messages")},
                      false};
    }
    if (limits.max_json_values != 0 && shape.values > limits.max_json_values) {
      return Incoming{{invalid(nullptr, "Invalid Request: a message text may hold at most " +
                                            std::to_string(limits.max_json_values) + " JSON values")},
                      false};
    }
  }
  auto parsed = parse_json(text, text.size());
  if (!parsed) return Incoming{{Malformed{nullptr, ErrorObject{kParseError, "Parse error", std::nullopt}}}, false};
  nlohmann::json value = std::move(*parsed);
  if (!value.is_array()) return Incoming{{read_message(std::move(value))}, false};
  if (value.empty()) return Incoming{{invalid(nullptr, "Invalid Request: an empty batch")}, false};
  Incoming out;
  out.batch = true;
  out.messages.reserve(value.size());
  for (auto& item : value) out.messages.push_back(read_message(std::move(item)));
  return out;
}

nlohmann::json error_response(const nlohmann::json& id, const ErrorObject& error) {
  nlohmann::json body{{"code", error.code}, {"message", error.message}};
  if (error.data) body["data"] = *error.data;
  return nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(body)}};
}

nlohmann::json result_response(const nlohmann::json& id, nlohmann::json result) {
  return nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

std::string write_answer(const nlohmann::json& answer) {
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string join_answers(const std::vector<std::string>& answers, bool batch) {
  if (answers.empty()) return {};
  if (!batch) return answers.front();
  std::size_t size = 2;
  for (const auto& a : answers) size += a.size() + 1;
  std::string out;
  out.reserve(size);
  out.push_back('[');
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (i != 0) out.push_back(',');
    out += answers[i];
  }
  out.push_back(']');
  return out;
}

std::string write_answers(std::vector<nlohmann::json> answers, bool batch) {
  if (answers.empty()) return {};
  // Tool texts quote pages, which may hold broken UTF-8: replace it rather than fail.
  constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
  if (!batch) return answers.front().dump(-1, ' ', false, kReplace);
  nlohmann::json array = nlohmann::json::array();
  for (auto& a : answers) array.push_back(std::move(a));
  return array.dump(-1, ' ', false, kReplace);
}

}  // namespace corvane::platform::mcp
