#include "platform/json.hpp"

#include <charconv>
#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/json_writer.hpp"
#include "platform/url_internal.hpp"

namespace corvane::platform {

std::string f32_text(float v) {
  if (!std::isfinite(v)) return "null";
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

nlohmann::json f32_json(float v) {
  if (!std::isfinite(v)) return nullptr;
  // nlohmann prints doubles with the shortest text that round-trips the double; the
  // double nearest to the float's shortest text prints as exactly that text.
  return std::strtod(f32_text(v).c_str(), nullptr);
}

nlohmann::json f64_json(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

namespace {
template <class J>
std::string dump(const J& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <class J>
tl::expected<J, JsonError> parse(std::string_view text, std::size_t max_bytes, std::size_t max_depth) {
  if (text.size() > max_bytes) {
    return tl::make_unexpected(
        JsonError{JsonError::Kind::too_large, fmt::format("{} bytes", max_bytes)});
  }
  if (json_nesting_depth(text, max_depth) > max_depth) {
    return tl::make_unexpected(JsonError{JsonError::Kind::too_deep, std::to_string(max_depth)});
  }
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // The message quotes the last bytes read, which can end inside a character (a
    // lone lead byte of "é"); the error text goes into records that must be UTF-8.
    return tl::make_unexpected(JsonError{JsonError::Kind::syntax, url_detail::utf8_replace_invalid(e.what())});
  }
}
}  // namespace

std::string to_pretty(const nlohmann::json& value) { return dump(value, 2); }
std::string to_pretty(const nlohmann::ordered_json& value) { return dump(value, 2); }
std::string to_compact(const nlohmann::json& value) { return dump(value, -1); }
std::string to_compact(const nlohmann::ordered_json& value) { return dump(value, -1); }

std::size_t json_nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest && (deepest = depth) > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::string JsonError::display() const {
  switch (kind) {
    case Kind::syntax: return fmt::format("invalid JSON: {}", detail);
    case Kind::too_large: return fmt::format("JSON text larger than {}", detail);
    case Kind::too_deep: return fmt::format("arrays and objects nested deeper than {} levels", detail);
  }
  return "invalid JSON";
}

tl::expected<nlohmann::json, JsonError> parse_json(std::string_view text, std::size_t max_bytes,
                                                   std::size_t max_depth) {
  return parse<nlohmann::json>(text, max_bytes, max_depth);
}

tl::expected<nlohmann::ordered_json, JsonError> parse_ordered_json(std::string_view text, std::size_t max_bytes,
                                                                   std::size_t max_depth) {
  return parse<nlohmann::ordered_json>(text, max_bytes, max_depth);
}

namespace {

// SAX handler of to_sorted_compact: each open object keeps its members' finished texts
// until it closes, sorts them and hands its own text to the enclosing value.
class SortedCompactWriter {
 public:
  using json = nlohmann::json;

  bool null() { return emit("null"); }
  bool boolean(bool v) { return emit(v ? "true" : "false"); }
  bool number_integer(json::number_integer_t v) { return emit(std::to_string(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return emit(std::to_string(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return emit(dump(json(v))); }
  bool string(json::string_t& v) { return emit(quoted(v)); }
  bool binary(json::binary_t&) { return false; }  // not produced by the JSON reader
  bool start_object(std::size_t) {
    open_.push_back(Level{true, {}, {}, {}});
    return true;
  }
  bool key(json::string_t& name) {
    open_.back().key = quoted(name);
    return true;
  }
  bool end_object() {
    auto& members = open_.back().members;
    // Stable, so of two equal names the later stays last and wins below.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string text = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
      if (text.size() > 1) text += ',';
      text += members[i].first;
      text += ':';
      text += members[i].second;
    }
    text += '}';
    open_.pop_back();
    return emit(std::move(text));
  }
  bool start_array(std::size_t) {
    open_.push_back(Level{false, {}, {}, "["});
    return true;
  }
  bool end_array() {
    std::string text = std::move(open_.back().array_text);
    text += ']';
    open_.pop_back();
    return emit(std::move(text));
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = url_detail::utf8_replace_invalid(e.what());
    return false;
  }

  std::string take_result() { return std::move(result_); }
  const std::string& error() const { return error_; }

 private:
  struct Level {
    bool object;
    std::vector<std::pair<std::string, std::string>> members;  // quoted name, value text
    std::string key;                                           // quoted name of the next member
    std::string array_text;                                    // "[" and the elements so far
  };

  static std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }
  // The reader hands over well-formed UTF-8 only, and the writer's escaping is the one
  // dump() uses (the named escapes, \u00xx for other control characters, the rest as is).
  static std::string quoted(const json::string_t& v) {
    std::string out;
    out.reserve(v.size() + 2);
    append_json_string(out, v);
    return out;
  }

  bool emit(std::string text) {
    if (open_.empty()) {
      result_ = std::move(text);
    } else if (open_.back().object) {
      open_.back().members.emplace_back(std::move(open_.back().key), std::move(text));
    } else {
      auto& out = open_.back().array_text;
      if (out.size() > 1) out += ',';
      out += text;
    }
    return true;
  }

  std::vector<Level> open_;
  std::string result_;
  std::string error_;
};

}  // namespace

tl::expected<std::string, JsonError> to_sorted_compact(std::string_view text, std::size_t max_depth) {
  if (json_nesting_depth(text, max_depth) > max_depth) {
    return tl::make_unexpected(JsonError{JsonError::Kind::too_deep, std::to_string(max_depth)});
  }
  SortedCompactWriter writer;
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &writer)) {
    return tl::make_unexpected(JsonError{JsonError::Kind::syntax, writer.error()});
  }
  return writer.take_result();
}


}  // namespace corvane::platform
