#include "platform/json.hpp"

#include <charconv>
#include <cmath>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/json_scan.hpp"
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

JsonError nul_byte_error(std::size_t at) {
  return JsonError{JsonError::Kind::syntax, fmt::format("a NUL byte at offset {}", at)};
}

template <class J>
tl::expected<J, JsonError> parse(std::string_view text, std::size_t max_bytes, std::size_t max_depth) {
  if (auto checked = check_json_text(text, max_bytes, max_depth); !checked) {
    return tl::make_unexpected(std::move(checked.error()));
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

tl::expected<void, JsonError> check_json_text(std::string_view text, std::size_t max_bytes,
                                              std::size_t max_depth) {
  if (text.size() > max_bytes) {
    return tl::make_unexpected(JsonError{JsonError::Kind::too_large, fmt::format("{} bytes", max_bytes)});
  }
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) return tl::make_unexpected(nul_byte_error(nul));
  if (json_nesting_depth(text, max_depth) > max_depth) {
    return tl::make_unexpected(JsonError{JsonError::Kind::too_deep, std::to_string(max_depth)});
  }
  return {};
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

nlohmann::json json_or_discarded(std::string_view text, std::size_t max_depth) {
  if (!check_json_text(text, text.size(), max_depth)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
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

// Whether dump() writes a number token as it stands: an integer of fewer than 19 digits,
// other than "-0".
bool written_as_it_stands(std::string_view token) {
  const bool negative = !token.empty() && token.front() == '-';
  const std::string_view digits = negative ? token.substr(1) : token;
  const bool integer = digits.find_first_not_of("0123456789") == std::string_view::npos;
  return integer && digits.size() < 19 && token != "-0";
}

}  // namespace

// The fast path of to_sorted_compact: the strict scanner reads the text once into a tree
// of spans, which is then written with each object's members sorted. Strings without an
// escape and plain integers are copied as they stand (that is how dump() writes them);
// other numbers and escaped strings go through the value, as dump() would.
class SpanSorter {
 public:
  // Fails on any text the strict scanner refuses and on nesting past `max_depth` (the
  // caller then finds out which), so the recursion stays as shallow as that limit.
  SpanSorter(std::string_view text, std::size_t max_depth) : sc_(text), max_depth_(max_depth) {
    nodes_.reserve(text.size() / 16 + 1);
    kids_.reserve(text.size() / 16 + 1);
  }

  bool run(std::string& out) {
    std::uint32_t root = 0;
    if (!value(0, root) || !sc_.at_end()) return false;
    members_.resize(scratch_.size());  // one list per depth of an open level; never grows while writing
    write(0, root, out);
    return true;
  }

 private:
  enum class Kind : std::uint8_t { literal, number, string, object, array };
  struct Node {
    Kind kind = Kind::literal;
    bool escaped = false;  // a string holding a backslash
    std::string_view text;  // literal or number token, a string's raw text
    std::uint32_t first = 0, count = 0;  // children in kids_; an object's come as key, value
  };

  bool value(std::size_t depth, std::uint32_t& index) {
    const char c = sc_.peek();
    Node node;
    if (c == '{' || c == '[') {
      if (depth >= max_depth_) return false;
      const bool object = c == '{';
      node.kind = object ? Kind::object : Kind::array;
      sc_.take(c);
      if (scratch_.size() <= depth) scratch_.resize(depth + 1);
      scratch_[depth].clear();
      if (!sc_.take(object ? '}' : ']')) {
        for (;;) {
          std::uint32_t child = 0;
          if (object) {
            if (sc_.peek() != '"' || !value(depth + 1, child) || !sc_.take(':')) return false;
            scratch_[depth].push_back(child);
          }
          if (!value(depth + 1, child)) return false;
          scratch_[depth].push_back(child);
          if (sc_.take(',')) continue;
          if (!sc_.take(object ? '}' : ']')) return false;
          break;
        }
      }
      node.first = static_cast<std::uint32_t>(kids_.size());
      node.count = static_cast<std::uint32_t>(scratch_[depth].size());
      kids_.insert(kids_.end(), scratch_[depth].begin(), scratch_[depth].end());
    } else if (c == '"') {
      node.kind = Kind::string;
      if (!sc_.string(node.text, node.escaped)) return false;
    } else {
      const std::size_t begin = sc_.pos();
      if (!sc_.skip_value()) return false;
      node.text = sc_.text().substr(begin, sc_.pos() - begin);
      node.kind = c == 't' || c == 'f' || c == 'n' ? Kind::literal : Kind::number;
    }
    index = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(node);
    return true;
  }

  void write(std::size_t depth, std::uint32_t index, std::string& out) {
    const Node& node = nodes_[index];
    switch (node.kind) {
      case Kind::literal: out += node.text; return;
      case Kind::number: write_number(node.text, out); return;
      case Kind::string: write_string(node, out); return;
      case Kind::array: {
        out += '[';
        for (std::uint32_t k = 0; k < node.count; ++k) {
          if (k > 0) out += ',';
          write(depth + 1, kids_[node.first + k], out);
        }
        out += ']';
        return;
      }
      case Kind::object: break;
    }
    // One member list per depth, kept between objects: most records hold hundreds of
    // small objects.
    std::vector<Member>& members = members_[depth];
    members.clear();
    std::optional<std::deque<std::string>> decoded;  // names with escapes, decoded; the views stay valid
    for (std::uint32_t k = 0; k + 1 < node.count; k += 2) {
      const std::uint32_t key = kids_[node.first + k];
      std::string_view n = nodes_[key].text;
      if (nodes_[key].escaped) {
        if (!decoded) decoded.emplace();
        n = decoded->emplace_back(JsonScanner::decode(n, true));
      }
      members.push_back(Member{n, key, kids_[node.first + k + 1]});
    }
    // Stable, so of two equal names the later stays last and wins below.
    std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.name < b.name; });
    out += '{';
    bool first = true;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].name == members[i].name) continue;
      if (!first) out += ',';
      first = false;
      write_string(nodes_[members[i].key], out);
      out += ':';
      write(depth + 1, members[i].value, out);
    }
    out += '}';
  }

  static void write_string(const Node& node, std::string& out) {
    if (!node.escaped) {
      out += '"';
      out += node.text;
      out += '"';
      return;
    }
    append_json_string(out, JsonScanner::decode(node.text, true));
  }

  static void write_number(std::string_view token, std::string& out) {
    if (written_as_it_stands(token)) {
      out += token;
      return;
    }
    out += sorted_number_text(token);
  }

  JsonScanner sc_;
  struct Member {
    std::string_view name;
    std::uint32_t key, value;
  };

  std::size_t max_depth_;
  std::vector<Node> nodes_;
  std::vector<std::uint32_t> kids_;
  std::vector<std::vector<std::uint32_t>> scratch_;  // children of the open level at each depth
  std::vector<std::vector<Member>> members_;        // members of the object written at each depth
};

// dump() writes an integer that fits 64 bits as digits, anything else as a double.
std::string sorted_number_text(std::string_view token) {
  if (written_as_it_stands(token)) return std::string(token);
  // The scanner lets through only numbers that do not overflow.
  const auto n = read_json_number(token);
  if (!n) return "null";
  switch (n->kind) {
    case JsonNumber::Kind::unsigned_integer: return std::to_string(n->unsigned_value);
    case JsonNumber::Kind::signed_integer: return std::to_string(n->signed_value);
    case JsonNumber::Kind::floating: break;
  }
  return dump(nlohmann::json(n->value), -1);
}

tl::expected<std::string, JsonError> to_sorted_compact(std::string_view text, std::size_t max_depth) {
  {
    std::string out;
    out.reserve(text.size());
    if (SpanSorter(text, max_depth).run(out)) return out;
  }
  // Too deep is told before any syntax fault, wherever in the text each lies.
  if (json_nesting_depth(text, max_depth) > max_depth) {
    return tl::make_unexpected(JsonError{JsonError::Kind::too_deep, std::to_string(max_depth)});
  }
  // The full reader would stop at a NUL byte and take what came before for the whole text.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) return tl::make_unexpected(nul_byte_error(nul));
  // Not JSON: the full reader says why, in its own words.
  SortedCompactWriter writer;
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &writer)) {
    return tl::make_unexpected(JsonError{JsonError::Kind::syntax, writer.error()});
  }
  return writer.take_result();
}


}  // namespace corvane::platform
