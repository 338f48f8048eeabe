#include "platform/mcp/jsonrpc.hpp"

#include "platform/json.hpp"

namespace corvane::platform::mcp {

namespace {

bool usable_id(const nlohmann::json& id) { return id.is_string() || id.is_number(); }

Malformed invalid(nlohmann::json id, std::string message) {
  return Malformed{std::move(id), ErrorObject{kInvalidRequest, std::move(message), std::nullopt}};
}

// The entries of a top-level array, counted up to `limit + 1`; 0 when the text is no
// array. Linear, strings skipped; only called on text check_json_text let through, and
// a count that a broken text makes wrong only picks which error it gets.
std::size_t batch_entries(std::string_view text, std::size_t limit) {
  std::size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || text[i] != '[') return 0;
  std::size_t depth = 0, entries = 0;
  bool in_string = false, escaped = false, empty = true;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (depth == 1 && empty && c != ']') {
      empty = false;
      entries = 1;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[': case '{': ++depth; break;
      case ']': case '}':
        if (--depth == 0) return entries;
        break;
      case ',':
        if (depth == 1 && ++entries > limit) return entries;
        break;
      default: break;
    }
  }
  return entries;
}

}  // namespace

Message read_message(const nlohmann::json& value) {
  if (!value.is_object()) return invalid(nullptr, "Invalid Request: a message must be a JSON object");
  nlohmann::json id = nullptr;
  const auto id_it = value.find("id");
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
    params = *p;
  }
  if (!has_id) return Notification{method->get<std::string>(), std::move(params)};
  if (!usable_id(*id_it)) return invalid(nullptr, "Invalid Request: \"id\" must be a string or a number");
  return Request{std::move(id), method->get<std::string>(), std::move(params)};
}

Incoming read_messages(std::string_view text, std::size_t max_batch_entries) {
  // With the program's depth limit: a message nested 100,000 deep overflowed the stack
  // when its params were copied. Text too deep, or with a NUL byte after the value, is
  // no message.
  if (max_batch_entries != 0 && check_json_text(text, text.size()) &&
      batch_entries(text, max_batch_entries) > max_batch_entries) {
    return Incoming{{invalid(nullptr, "Invalid Request: a batch may hold at most " + std::to_string(max_batch_entries) +
                                          " messages")},
                    false};
  }
  auto parsed = parse_json(text, text.size());
  if (!parsed) return Incoming{{Malformed{nullptr, ErrorObject{kParseError, "Parse error", std::nullopt}}}, false};
  nlohmann::json value = std::move(*parsed);
  if (!value.is_array()) return Incoming{{read_message(value)}, false};
  if (value.empty()) return Incoming{{invalid(nullptr, "Invalid Request: an empty batch")}, false};
  Incoming out;
  out.batch = true;
  out.messages.reserve(value.size());
  for (const auto& item : value) out.messages.push_back(read_message(item));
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
