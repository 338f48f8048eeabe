#pragma once
// Streaming JSON text writer for records written member by member in declaration
// order, with the project's number forms (shortest text, a decimal point on whole
// floats, exponents without padding) that nlohmann's dump does not give. Writing into
// the in-memory buffer cannot fail; misuse (a member name outside an object) asserts.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::platform {

enum class JsonLayout : std::uint8_t { compact, pretty };

// Shortest text that reads back to the same double: positional ("85.0", "0.00001")
// for zero and 1e-5 <= |v| < 1e16, else exponent form ("1e+16", "1.5e-7");
// "null" when not finite.
std::string json_f64_text(double v);
// The same for a float, positional for 1e-6 <= |v| < 1e13.
std::string json_f32_text(float v);

class JsonWriter {
 public:
  // Pretty layout indents by `indent` spaces per open object or array.
  explicit JsonWriter(JsonLayout layout = JsonLayout::compact, int indent = 2,
                      std::size_t reserve_bytes = 128);

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);  // next value is this member's

  JsonWriter& string(std::string_view text);
  JsonWriter& boolean(bool v);
  JsonWriter& null();
  JsonWriter& u64(std::uint64_t v);
  JsonWriter& i64(std::int64_t v);
  JsonWriter& f64(double v);  // null when not finite
  JsonWriter& f32(float v);   // null when not finite
  JsonWriter& optional_string(const std::optional<std::string>& text);

  // A generic value, objects in the value's own member order (sorted for
  // nlohmann::json); its floats are written as doubles.
  JsonWriter& value(const nlohmann::json& v);
  JsonWriter& value(const nlohmann::ordered_json& v);

  // Stops writing once the text passes `max_bytes`: from then on every call does
  // nothing, over_limit() is true and the text is empty. For records that would be
  // refused later anyway, so they cost no more memory than the limit.
  void set_byte_limit(std::size_t max_bytes) { max_bytes_ = max_bytes; }
  bool over_limit() const { return over_limit_ || declared_size() > max_bytes_; }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

  // Compact only, set before anything is written: every object's members are put in
  // ascending byte order of their names as the object closes (of a name given twice the
  // last member stays), and floats in the form dump() gives the number the usual text reads
  // back as. The text is then the one to_sorted_compact gives of what the writer would
  // write otherwise, without reading it again. The byte limit and declared_size() count
  // the text as it would be written otherwise, so the two modes stop alike.
  void set_sorted_members() { sorted_ = true; }
  bool sorts_members() const { return sorted_; }
  std::size_t declared_size() const { return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(out_.size()) + declared_extra_); }
  // In sorted mode: the nesting passed what to_sorted_compact accepts (it refuses such a
  // text), so the sorted text is not the one it would give.
  bool too_deep() const { return too_deep_; }

  // In sorted mode, once an outermost object is closed: where each of its members lies in
  // text() (name, colon and value, without a comma), in their order there. For readers of
  // a few members of a large record, which need not scan it again.
  struct MemberSpan {
    std::size_t from, to;
  };
  const std::vector<MemberSpan>& outer_members() const { return outer_members_; }

 private:
  bool take_value_place();
  void before_value();
  template <class J>
  void generic(const J& v);

  void sort_members();
  void number(std::string text);

  struct Level {
    bool object;
    std::size_t count;
    std::size_t first_member = 0;  // sorted mode: the level's first entry in members_
  };
  bool sorted_ = false;
  bool too_deep_ = false;
  std::ptrdiff_t declared_extra_ = 0;  // how much longer the text would be written otherwise
  // Sorted mode: where each open object's members start, and the length of a name written
  // without an escape (kScan: the name is read back from the text).
  struct OpenMember {
    static constexpr std::size_t kScan = static_cast<std::size_t>(-1);
    std::size_t from;
    std::size_t name_length;
  };
  std::vector<OpenMember> members_;
  struct SortedMember {
    std::string_view name;
    std::size_t from, to;  // the member's text, without the comma after it
  };
  std::vector<SortedMember> sort_scratch_;
  std::string sort_text_;  // sorted mode: a copy of a large object's members while they are put in order
  std::vector<MemberSpan> outer_members_;
  JsonLayout layout_;
  int indent_;
  std::string out_;
  std::vector<Level> open_;
  bool after_key_ = false;
  std::size_t max_bytes_ = static_cast<std::size_t>(-1);
  bool over_limit_ = false;
  // Checks the limit after a write; true when writing has stopped.
  bool stopped() {
    if (!over_limit_ && declared_size() > max_bytes_) stop();
    return over_limit_;
  }
  void stop();
};

// Appends `text` as a JSON string: quotation mark, backslash and controls escaped
// (\b \t \n \f \r, others \u00xx); bytes that are no UTF-8 as U+FFFD (one per
// maximal subpart); everything else, '/' and U+007F included, as is.
void append_json_string(std::string& out, std::string_view text);

// The index of the first byte of `text` at or after `from` that append_json_string does
// not copy as it stands in one run: a control, a quotation mark, a backslash, U+007F or
// any byte of 0x80 and above; `text.size()` when there is none. Sixteen bytes at a time,
// or 32 where the processor can.
std::size_t json_plain_end(std::string_view text, std::size_t from);

namespace json_detail {
// json_plain_end in the form every x86-64 processor runs (16 bytes at a time), also
// where the processor tests wider blocks: for the tests, which compare the two.
std::size_t plain_end_without_wide_blocks(std::string_view text, std::size_t from);
}  // namespace json_detail

// Whether every byte of `text` is printable ASCII other than a quotation mark and a
// backslash: the text is its own JSON string body.
inline bool is_plain_json_text(std::string_view text) { return json_plain_end(text, 0) == text.size(); }

// A generic value as text in the given layout with the number forms above.
std::string write_json(const nlohmann::json& v, JsonLayout layout = JsonLayout::compact);

}  // namespace corvane::platform
