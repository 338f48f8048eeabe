#include "platform/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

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
tl::expected<J, JsonError> parse(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) {
    return tl::make_unexpected(
        JsonError{JsonError::Kind::too_large, fmt::format("{} bytes", max_bytes)});
  }
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return tl::make_unexpected(JsonError{JsonError::Kind::syntax, e.what()});
  }
}
}  // namespace

std::string to_pretty(const nlohmann::json& value) { return dump(value, 2); }
std::string to_pretty(const nlohmann::ordered_json& value) { return dump(value, 2); }
std::string to_compact(const nlohmann::json& value) { return dump(value, -1); }
std::string to_compact(const nlohmann::ordered_json& value) { return dump(value, -1); }

std::string JsonError::display() const {
  switch (kind) {
    case Kind::syntax: return fmt::format("invalid JSON: {}", detail);
    case Kind::too_large: return fmt::format("JSON text larger than {}", detail);
  }
  return "invalid JSON";
}

tl::expected<nlohmann::json, JsonError> parse_json(std::string_view text, std::size_t max_bytes) {
  return parse<nlohmann::json>(text, max_bytes);
}

tl::expected<nlohmann::ordered_json, JsonError> parse_ordered_json(std::string_view text,
                                                                   std::size_t max_bytes) {
  return parse<nlohmann::ordered_json>(text, max_bytes);
}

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
      ++depth;
      if (depth > deepest) deepest = depth;
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace corvane::platform
