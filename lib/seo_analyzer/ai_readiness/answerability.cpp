#include "seo_analyzer/ai_readiness/answerability.hpp"

#include <array>
#include <bit>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/unicode.hpp"
#include "seo_analyzer/ai_readiness/entities.hpp"
#include "seo_analyzer/analyzers/fixed_selector.hpp"

namespace corvane::seo_analyzer::ai_readiness {
namespace {

struct Selectors {
  platform::Selector headings = analyzers::fixed_selector("h1, h2, h3, h4");
  platform::Selector body = analyzers::fixed_selector("body");
  platform::Selector structure = analyzers::fixed_selector("ul, ol, table, dl");
};

const Selectors& selectors() {
  static const Selectors s;
  return s;
}

constexpr std::array<std::string_view, 15> kQuestionWords = {
    "what", "why", "how", "when", "where", "which", "who", "do", "does", "is", "are", "was", "can", "will", "should"};

// Counts the white-space-separated pieces of text nodes run together, up to `count` (or
// a few past it). An ASCII byte is a whole character, and white space among them only by
// is_ascii_space.
class PieceCounter {
 public:
  explicit PieceCounter(std::size_t count) : count_(count) {}
  bool done() const { return words_ >= count_; }
  void add(std::string_view text) {
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n && !done()) {
#if defined(__SSE2__)
      // Sixteen bytes a step where they are all ASCII: a piece starts at each byte that is
      // no white space where the one before is (or the piece before had ended).
      if (i + 16 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        if (_mm_movemask_epi8(v) == 0) {
          const __m128i space =
              _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')),
                           _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x08)), _mm_cmplt_epi8(v, _mm_set1_epi8(0x0E))));
          const unsigned solid = ~static_cast<unsigned>(_mm_movemask_epi8(space)) & 0xFFFFu;
          words_ += static_cast<std::size_t>(std::popcount(solid & ~((solid << 1) | (in_word_ ? 1u : 0u))));
          in_word_ = (solid >> 15) != 0;
          i += 16;
          continue;
        }
        // A character that is not ASCII: this block by characters.
        for (const std::size_t stop = i + 16; i < stop && !done();) step(text, i);
        continue;
      }
#endif
      step(text, i);
    }
  }

 private:
  // One character at `i`, moving past it.
  void step(std::string_view text, std::size_t& i) {
    const auto b = static_cast<unsigned char>(text[i]);
    bool space;
    if (b < 0x80) {
      space = platform::is_ascii_space(b);
      ++i;
    } else {
      space = platform::is_white_space(platform::next_code_point(text, i));
    }
    if (!space && !in_word_) ++words_;
    in_word_ = !space;
  }

  std::size_t count_;
  std::size_t words_ = 0;
  bool in_word_ = false;
};

// Reads the text nodes below `element` in document order (as ElementRef::text_nodes
// lists them) until the counter has seen enough. Nesting is bounded by the parser's
// open-element cap.
void count_pieces(const platform::ElementRef& element, PieceCounter& counter) {
  for (auto child = element.first_child(); child && !counter.done(); child = child->next_sibling()) {
    if (child->kind() == platform::HtmlNodeKind::text) {
      counter.add(child->text());
    } else if (const auto el = child->element()) {
      count_pieces(*el, counter);
    }
  }
}

// Whether the element's text (its text nodes run together) holds at least `count`
// white-space-separated pieces; read node by node, a piece may run across two. The walk
// stops once it has seen enough.
bool has_words(const platform::ElementRef& element, std::size_t count) {
  PieceCounter counter(count);
  count_pieces(element, counter);
  return counter.done();
}

}  // namespace

bool is_question_heading(std::string_view heading) {
  const std::string_view trimmed = platform::trim_white_space(heading);
  if (trimmed.empty()) return false;
  if (trimmed.back() == '?') return true;
  // The first white-space-separated piece (the trimmed text starts with none).
  std::string_view first = trimmed;
  for (std::size_t i = 0; i < trimmed.size();) {
    const std::size_t at = i;
    if (platform::is_white_space(platform::next_code_point_fast(trimmed, i))) {
      first = trimmed.substr(0, at);
      break;
    }
  }
  std::string word;
  for (std::size_t i = 0; i < first.size();) {
    const std::size_t at = i;
    if (platform::is_alphanumeric(platform::next_code_point(first, i))) word.append(first.substr(at, i - at));
  }
  const std::string lower = platform::to_lower(word);
  for (const auto q : kQuestionWords)
    if (lower == q) return true;
  return false;
}

void collect_faq_questions(const nlohmann::json& value, std::vector<std::string>& questions) {
  if (value.is_array()) {
    for (const auto& element : value) collect_faq_questions(element, questions);
    return;
  }
  if (!value.is_object()) return;
  const auto type = value.find("@type");
  const auto name = value.find("name");
  if (type != value.end() && type->is_string() && type->get_ref<const std::string&>() == "Question" &&
      name != value.end() && name->is_string())
    questions.push_back(name->get<std::string>());
  for (const auto& member : value) collect_faq_questions(member, questions);  // sorted by name
}

std::string normalize_for_match(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const char32_t c = platform::next_code_point(text, i);
    if (platform::is_alphanumeric(c) || platform::is_white_space(c)) kept.append(text.substr(at, i - at));
  }
  return platform::to_lower(platform::collapse_white_space(kept));
}

std::vector<WarningOutput> check_answerability(const platform::HtmlDocument& document) {
  return check_answerability(document, json_ld_values(document));
}

std::vector<WarningOutput> check_answerability(const platform::HtmlDocument& document,
                                               const std::vector<nlohmann::json>& json_ld) {
  const Selectors& s = selectors();
  std::vector<WarningOutput> issues;
  const auto body_element = document.select_first(s.body);

  if (body_element && has_words(*body_element, 300)) {
    std::vector<std::string> headings;
    for (const auto& h : document.select(s.headings)) {
      std::string text = h.text();
      if (!platform::trim_white_space(text).empty()) headings.push_back(std::move(text));
    }
    if (headings.size() >= 2) {
      bool question = false;
      for (const auto& h : headings) {
        if (is_question_heading(h)) {
          question = true;
          break;
        }
      }
      if (!question) issues.push_back(new_issue("ai_readiness.no_question_headings"));
    }
    if (!document.select_first(s.structure)) issues.push_back(new_issue("ai_readiness.no_extractable_structure"));
  }

  std::vector<std::string> questions;
  for (const auto& value : json_ld) collect_faq_questions(value, questions);
  if (!questions.empty()) {
    const std::string visible = normalize_for_match(body_element ? body_element->text() : std::string());
    std::size_t missing = 0;
    for (const auto& q : questions) {
      const std::string n = normalize_for_match(q);
      if (!n.empty() && visible.find(n) == std::string::npos) ++missing;
    }
    if (missing >= 1)
      issues.push_back(new_issue_with_params("ai_readiness.faq_markup_not_visible", {{"count", std::to_string(missing)}}));
  }
  return issues;
}

}  // namespace corvane::seo_analyzer::ai_readiness
