/*
 * Turns the reply bodies of four language-model services into an LlmAnalysis or an error text. A
 * body goes through parse_strict, which refuses duplicate keys, and then through a shape reader
 * that checks the members it names and carries their path along for the messages. OpenAI, DeepSeek
 * and Anthropic share one reader, which looks for a service error in the raw text before the
 * strict parse; Gemini has its own, where the error object is read as part of the shape. The text
 * found is then split by parse_recommendations. Failures come back as values, and no state is kept
 * between calls.
 */
#include "seo_analyzer/analyzers/llm_answers.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "platform/json.hpp"
#include "platform/unicode.hpp"
#include "seo_analyzer/analyzers/llm_settings.hpp"
#include "seo_analyzer/log.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

using nlohmann::json;
using Read = tl::expected<void, std::string>;

// nlohmann keeps the last of two equal keys silently; the answers must not carry any.
tl::expected<json, std::string> parse_strict(std::string_view text) {
  // One set of key names for each object still open, innermost last, so a key is compared with its
  // siblings alone: {"a":{"a":1}} passes, while {"a":1,"a":2} sets `duplicate` to "a".
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      open_objects.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == json::parse_event_t::key && !open_objects.empty() && !duplicate) {
      const auto& name = parsed.get_ref<const std::string&>();
      // The `second` of insert is false when the name was already in the set. The test on
      // `duplicate` above keeps the first such name and stops looking after it.
      if (!open_objects.back().insert(name).second) duplicate = name;
    }
    // True tells nlohmann to keep the value; this callback watches the parse and filters nothing
    // out.
    return true;
  };
  if (auto checked = platform::check_json_text(text, text.size()); !checked) return tl::unexpected(checked.error().display());
  try {
    json value = json::parse(text.begin(), text.end(), watch, true, false);
    // Reported once the whole text has parsed, so a syntax error after the repeated key takes
    // precedence over it.
    if (duplicate) return tl::unexpected(fmt::format("duplicate field `{}`", *duplicate));
    return value;
  } catch (const json::exception& e) {
    std::string_view what = e.what();
    // nlohmann opens its messages with a tag such as "[json.exception.parse_error.101] "; cutting
    // after the first "] " leaves the plain description. Text without that tag is passed on whole.
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string_view::npos)
      what.remove_prefix(close + 2);
    return tl::unexpected(std::string(what));
  }
}

// Words for the kinds of value a JSON text can hold. Integers and fractions are both "number", and
// "map" is what remains once the others are ruled out, so the order matters only for that last
// line.
std::string type_word(const json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "sequence";
  return "map";
}

// For a null where text is due this gives: invalid type: null, expected a string at
// `choices[0].message.content`.
std::string invalid_type(const json& v, std::string_view expected, std::string_view path) {
  return fmt::format("invalid type: {}, expected {} at `{}`", type_word(v), expected, path);
}

// A required member of `object` (missing or null is an error for a required one).
tl::expected<const json*, std::string> required(const json& object, const char* key, const std::string& path) {
  auto it = object.find(key);
  if (it == object.end()) return tl::unexpected(fmt::format("missing field `{}` at `{}`", key, path));
  // A null member counts as found here. It is the type check each caller makes next that rejects
  // it, so a new caller needs such a check too. The pointer borrows from `object`.
  return &*it;
}

// An optional member: absent and null both give none.
const json* optional_member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

tl::expected<std::string, std::string> string_at(const json& v, const std::string& path) {
  if (!v.is_string()) return tl::unexpected(invalid_type(v, "a string", path));
  return v.get<std::string>();
}

Read expect_object(const json& v, const std::string& path) {
  if (!v.is_object()) return tl::unexpected(invalid_type(v, "a map", path));
  return {};
}
Read expect_array(const json& v, const std::string& path) {
  if (!v.is_array()) return tl::unexpected(invalid_type(v, "a sequence", path));
  return {};
}

// choices[].message.content (OpenAI, DeepSeek) or content[].text (Anthropic), every
// element read; gives the first element's text, none for an empty list.
tl::expected<std::optional<std::string>, std::string> read_chat_shape(const json& root, bool anthropic) {
  if (auto r = expect_object(root, "."); !r) return tl::unexpected(r.error());
  const char* list_key = anthropic ? "content" : "choices";
  auto list = required(root, list_key, ".");
  if (!list) return tl::unexpected(list.error());
  if (auto r = expect_array(**list, list_key); !r) return tl::unexpected(r.error());
  std::optional<std::string> first;
  for (std::size_t i = 0; i < (*list)->size(); ++i) {
    const json& element = (**list)[i];
    std::string path = fmt::format("{}[{}]", list_key, i);
    if (auto r = expect_object(element, path); !r) return tl::unexpected(r.error());
    // `holder` is the object that carries the text: the element itself for Anthropic, its
    // "message" for the other two. `path` grows in step with it, so that an error names the exact
    // place.
    const json* holder = &element;
    if (!anthropic) {
      auto message = required(element, "message", path);
      if (!message) return tl::unexpected(message.error());
      path += ".message";
      if (auto r = expect_object(**message, path); !r) return tl::unexpected(r.error());
      holder = *message;
    }
    const char* text_key = anthropic ? "text" : "content";
    auto text_value = required(*holder, text_key, path);
    if (!text_value) return tl::unexpected(text_value.error());
    auto text = string_at(**text_value, path + "." + text_key);
    if (!text) return tl::unexpected(text.error());
    // Texts after the first are checked and then dropped, so a fault in a later element still
    // fails the whole answer. With an empty list the loop never runs and `first` stays unset.
    if (i == 0) first = std::move(*text);
  }
  return first;
}

// A member that is present but not a string also gives "unknown", so the error message can be
// built whatever the service sent.
std::string member_text_or_unknown(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string("unknown");
}

// The one scheme of the OpenAI, DeepSeek and Anthropic answers.
AnswerResult read_chat_answer(std::string_view name, bool anthropic, std::string_view body) {
  // A search of the raw bytes, made before the strict parse. Quotes inside a JSON string are
  // escaped, so an answer that mentions the word in quotes holds \"error\", whose backslash before
  // the closing quote keeps it from matching.
  if (body.find("\"error\"") != std::string_view::npos) {
    const auto value = platform::parse_json(body);
    if (value && value->is_object()) {
      auto error = value->find("error");
      // The short message needs both members to be present; an error object of another form falls
      // through to the message that quotes the whole body.
      if (error != value->end() && error->is_object() && error->contains("type") && error->contains("message"))
        return tl::unexpected(fmt::format("{} API error: {} - {}", name, member_text_or_unknown(*error, "type"),
                                          member_text_or_unknown(*error, "message")));
    }
    return tl::unexpected(fmt::format("{} API error: {}", name, body));
  }
  auto parsed = parse_strict(body);
  // A parse failure is put into the result type of the shape reader, so that bad JSON and a wrong
  // shape share the one failure branch below.
  auto answer = parsed ? read_chat_shape(*parsed, anthropic)
                       : tl::expected<std::optional<std::string>, std::string>(tl::unexpect, parsed.error());
  if (!answer) {
    // The quoted body is written compactly when it parses as JSON here, which drops its line
    // breaks and indentation; otherwise it is quoted as received.
    const auto generic = platform::parse_json(body);
    const std::string raw = generic ? platform::to_compact(*generic) : std::string(body);
    return tl::unexpected(
        fmt::format("Failed to parse {} API response: {}. Raw response: {}", name, answer.error(), raw));
  }
  // Reached for an empty list alone. A first element whose text is "" has a value and passes, with
  // no recommendations.
  if (!*answer) return tl::unexpected(fmt::format("Empty response content from {} API", name));
  std::string text = std::move(**answer);
  // Braced initialisers are evaluated left to right, so the recommendations are read from `text`
  // before it is moved away. They are strings of their own and do not borrow from it.
  return LlmAnalysis{parse_recommendations(text), std::move(text)};
}

struct GeminiError {
  // Held wide, though read_gemini_shape lets through values up to 65535 only.
  std::uint64_t code = 0;
  std::string message, status;
};

// error (optional: code, message, status) and the first candidate's first part text;
// every candidate and part is read whole.
tl::expected<std::pair<std::optional<GeminiError>, std::optional<std::string>>, std::string> read_gemini_shape(
    const json& root) {
  if (auto r = expect_object(root, "."); !r) return tl::unexpected(r.error());
  std::optional<GeminiError> error;
  // Unlike in the chat answers, an "error" that is null counts as no error.
  if (const json* e = optional_member(root, "error")) {
    if (auto r = expect_object(*e, "error"); !r) return tl::unexpected(r.error());
    auto code = required(*e, "code", "error");
    if (!code) return tl::unexpected(code.error());
    // nlohmann stores a non-negative whole number as unsigned, so 429 passes while -1 and 429.0
    // fail the first test and 70000 fails the second. All three are reported as an invalid type.
    if (!(*code)->is_number_unsigned() || (*code)->get<std::uint64_t>() > 0xFFFF)
      return tl::unexpected(invalid_type(**code, "a u16", "error.code"));
    auto message = required(*e, "message", "error");
    if (!message) return tl::unexpected(message.error());
    auto message_text = string_at(**message, "error.message");
    if (!message_text) return tl::unexpected(message_text.error());
    auto status = required(*e, "status", "error");
    if (!status) return tl::unexpected(status.error());
    auto status_text = string_at(**status, "error.status");
    if (!status_text) return tl::unexpected(status_text.error());
    error = GeminiError{(*code)->get<std::uint64_t>(), std::move(*message_text), std::move(*status_text)};
  }
  std::optional<std::string> first_text;
  // Read even when an error was found above, so a malformed candidate fails the whole reading and
  // the error object is not returned.
  if (const json* candidates = optional_member(root, "candidates")) {
    if (auto r = expect_array(*candidates, "candidates"); !r) return tl::unexpected(r.error());
    for (std::size_t i = 0; i < candidates->size(); ++i) {
      const json& candidate = (*candidates)[i];
      const std::string path = fmt::format("candidates[{}]", i);
      if (auto r = expect_object(candidate, path); !r) return tl::unexpected(r.error());
      const json* content = optional_member(candidate, "content");
      // An absent or null "content", "parts" or "text" is skipped without complaint; a value of
      // the wrong type is not.
      if (content == nullptr) continue;
      if (auto r = expect_object(*content, path + ".content"); !r) return tl::unexpected(r.error());
      const json* parts = optional_member(*content, "parts");
      if (parts == nullptr) continue;
      if (auto r = expect_array(*parts, path + ".content.parts"); !r) return tl::unexpected(r.error());
      for (std::size_t j = 0; j < parts->size(); ++j) {
        const json& part = (*parts)[j];
        const std::string part_path = fmt::format("{}.content.parts[{}]", path, j);
        if (auto r = expect_object(part, part_path); !r) return tl::unexpected(r.error());
        const json* text = optional_member(part, "text");
        if (text == nullptr) continue;
        auto value = string_at(*text, part_path + ".text");
        if (!value) return tl::unexpected(value.error());
        // Only candidate 0, part 0 can supply the text. If that part has none, a later part does
        // not take its place and the answer counts as empty.
        if (i == 0 && j == 0) first_text = std::move(*value);
      }
    }
  }
  return std::pair{std::move(error), std::move(first_text)};
}

// The first `n` characters of `text`.
std::string first_chars(std::string_view text, std::size_t n) {
  // `i` is a byte offset that moves one code point at a time, so the cut never splits a character:
  // 200 characters of two bytes each give 400 bytes.
  std::size_t i = 0;
  for (std::size_t count = 0; count < n && i < text.size(); ++count) platform::next_code_point(text, i);
  return std::string(text.substr(0, i));
}

}  // namespace

AnswerResult read_gemini_answer(std::string_view body) {
  const std::string_view target = llm_provider_info(LlmProvider::gemini).log_target;
  auto parsed = parse_strict(body);
  auto shape = parsed ? read_gemini_shape(*parsed) : tl::unexpected(parsed.error());
  if (!shape) {
    // The log gets the whole body, the caller just its first 200 characters.
    log_dev_error(target,
                  fmt::format("Failed to parse Gemini API response JSON: {}. Raw response: {}", shape.error(), body));
    return tl::unexpected(fmt::format("Failed to parse Gemini API response: {}. Raw response snippet: {}",
                                      shape.error(), first_chars(body, 200)));
  }
  auto& [error, text] = *shape;
  // Tested before the text, so a body that carries both is reported as an error.
  if (error) {
    log_dev_error(target, fmt::format("Gemini API returned an error: Code {}, Status: {}, Message: {}", error->code,
                                      error->status, error->message));
    return tl::unexpected(fmt::format("Gemini API error [{} {}]: {}", error->code, error->status, error->message));
  }
  if (!text) return tl::unexpected(std::string("Empty or invalid content in Gemini API response"));
  // As in read_chat_answer, the left-to-right order lets the text be read before it is moved out
  // of `shape`.
  return LlmAnalysis{parse_recommendations(*text), std::move(*text)};
}

AnswerResult read_openai_answer(std::string_view body) { return read_chat_answer("OpenAI", false, body); }
AnswerResult read_deepseek_answer(std::string_view body) { return read_chat_answer("DeepSeek", false, body); }
AnswerResult read_anthropic_answer(std::string_view body) { return read_chat_answer("Anthropic", true, body); }

AnswerResult read_llm_answer(LlmProvider provider, std::string_view body) {
  switch (provider) {
    case LlmProvider::gemini:
      return read_gemini_answer(body);
    case LlmProvider::openai:
      return read_openai_answer(body);
    case LlmProvider::deepseek:
      return read_deepseek_answer(body);
    case LlmProvider::anthropic:
      // Leaves the switch for the return below, so that every path through the function returns a
      // value.
      break;
  }
  return read_anthropic_answer(body);
}

std::vector<std::string> parse_recommendations(std::string_view answer) {
  std::vector<std::string> out;
  if (auto value = platform::parse_json(answer); value && value->is_array()) {
    // One element that is not a string sends the whole answer to the line scan instead. An empty
    // array keeps this true and gives an empty list at once.
    bool all_strings = true;
    for (const auto& v : *value) all_strings = all_strings && v.is_string();
    if (all_strings) {
      for (const auto& v : *value) out.push_back(v.get<std::string>());
      return out;
    }
  }
  std::size_t pos = 0;
  // After the last line `pos` is one past the size, which ends the loop. The "<=" gives an answer
  // ending in a line break one more, empty line, which is skipped.
  while (pos <= answer.size()) {
    std::size_t end = answer.find('\n', pos);
    if (end == std::string_view::npos) end = answer.size();
    std::string_view line = answer.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
    line = platform::trim_white_space(line);
    // Dashes come off first, then stars, with no trimming between them: "- **Title**: text"
    // becomes "**Title**: text", since the space after the dash stops the second loop, while
    // "**Title** text" becomes "Title** text".
    if (line.empty() || (line.front() != '-' && line.front() != '*')) continue;
    while (!line.empty() && line.front() == '-') line.remove_prefix(1);
    while (!line.empty() && line.front() == '*') line.remove_prefix(1);
    out.emplace_back(platform::trim_white_space(line));
  }
  return out;
}

}  // namespace corvane::seo_analyzer::analyzers
