#include "platform/json_scan.hpp"

#include <cstdint>

#include <nlohmann/json.hpp>

namespace corvane::platform {

namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  bool at_end() { skip_ws(); return i_ == s_.size(); }
  std::size_t pos() const { return i_; }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool take(char c) {
    skip_ws();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  char peek() {
    skip_ws();
    return i_ < s_.size() ? s_[i_] : '\0';
  }

  // A string starting at the opening quote; false when malformed.
  bool string() {
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    ++i_;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape()) return false;
      } else if (c < 0x80) {
        ++i_;
      } else if (!utf8_sequence()) {
        return false;
      }
    }
    return false;
  }

  // Any value, nested ones included, without recursion.
  bool value() {
    std::vector<char> open;  // '{' or '['
    for (;;) {
      const char c = peek();
      if (c == '{' || c == '[') {
        ++i_;
        open.push_back(c);
        const char close = c == '{' ? '}' : ']';
        if (take(close)) {
          open.pop_back();
        } else {
          if (c == '{' && !member_key()) return false;
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // After a value: a comma leads to the next one, or containers close.
      for (;;) {
        if (open.empty()) return true;
        const char close = open.back() == '{' ? '}' : ']';
        if (take(',')) {
          if (open.back() == '{' && !member_key()) return false;
          break;
        }
        if (!take(close)) return false;
        open.pop_back();
      }
    }
  }

  // `"name":` inside an object; the name's span is left in key_begin_/key_end_.
  bool member_key() {
    skip_ws();
    key_begin_ = i_;
    if (!string()) return false;
    key_end_ = i_;
    return take(':');
  }

  std::string_view last_key() const { return s_.substr(key_begin_, key_end_ - key_begin_); }

 private:
  bool scalar() {
    const char c = peek();
    if (c == '"') return string();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return number();
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool digits() {
    const std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }
  bool number() {
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (i_ >= s_.size() || s_[i_] < '1' || s_[i_] > '9' || !digits()) {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }
  int hex4() {
    if (i_ + 4 > s_.size()) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = s_[i_ + k];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= h - '0';
      else if (h >= 'a' && h <= 'f') v |= h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') v |= h - 'A' + 10;
      else return -1;
    }
    i_ += 4;
    return v;
  }
  bool escape() {
    ++i_;  // the backslash
    if (i_ >= s_.size()) return false;
    const char e = s_[i_++];
    if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') return true;
    if (e != 'u') return false;
    const int unit = hex4();
    if (unit < 0) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low surrogate alone
    if (unit < 0xD800 || unit > 0xDBFF) return true;
    if (s_.substr(i_, 2) != "\\u") return false;
    i_ += 2;
    const int low = hex4();
    return low >= 0xDC00 && low <= 0xDFFF;
  }
  // One multi-byte UTF-8 sequence: no overlong form, no surrogate, at most U+10FFFF.
  bool utf8_sequence() {
    const auto b0 = static_cast<unsigned char>(s_[i_]);
    int len = 0;
    std::uint32_t cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; cp = b0 & 0x1F; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) { len = 3; cp = b0 & 0x0F; }
    else if (b0 >= 0xF0 && b0 <= 0xF4) { len = 4; cp = b0 & 0x07; }
    else return false;
    if (i_ + len > s_.size()) return false;
    for (int k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s_[i_ + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i_ += len;
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t key_begin_ = 0, key_end_ = 0;
};

// The decoded text of a string token (which the scanner has already checked).
std::optional<std::string> decode_string(std::string_view token) {
  try {
    return nlohmann::json::parse(token).get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::vector<std::optional<std::string>> top_level_text_members(std::string_view text,
                                                               std::span<const std::string_view> names,
                                                               std::size_t max_bytes) {
  std::vector<std::optional<std::string>> none(names.size());
  if (text.size() > max_bytes) return none;
  Scanner sc(text);
  if (sc.peek() != '{') {
    // Not an object (or not JSON): nothing to read either way.
    return none;
  }
  sc.take('{');
  std::vector<std::string_view> found(names.size());
  std::vector<bool> is_text(names.size(), false);
  if (!sc.take('}')) {
    for (;;) {
      if (!sc.member_key()) return none;
      // Keys without escapes (all of ours) are compared as they stand.
      const std::string_view raw = sc.last_key();
      std::optional<std::string> decoded;
      if (raw.find('\\') != std::string_view::npos) {
        decoded = decode_string(raw);
        if (!decoded) return none;
      }
      const std::string_view key = decoded ? std::string_view(*decoded) : raw.substr(1, raw.size() - 2);
      sc.skip_ws();
      const std::size_t begin = sc.pos();
      const bool text_value = sc.peek() == '"';
      if (!sc.value()) return none;
      for (std::size_t n = 0; n < names.size(); ++n) {
        if (key == names[n]) {
          found[n] = text.substr(begin, sc.pos() - begin);
          is_text[n] = text_value;
        }
      }
      if (sc.take(',')) continue;
      if (!sc.take('}')) return none;
      break;
    }
  }
  if (!sc.at_end()) return none;
  std::vector<std::optional<std::string>> out(names.size());
  for (std::size_t n = 0; n < names.size(); ++n) {
    if (is_text[n]) out[n] = decode_string(found[n]);
  }
  return out;
}

}  // namespace corvane::platform
