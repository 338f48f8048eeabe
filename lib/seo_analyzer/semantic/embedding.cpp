/*
 * Builds the text encoder from an embedded configuration and tokenizer plus a weights file, and
 * turns a text into one vector with it. Loading goes configuration, tokenizer, weights file,
 * encoder, and stops at the first step that fails. Embedding feeds the token ids through the
 * encoder, averages the rows it returns and scales the mean by its length.
 */
#include "seo_analyzer/semantic/embedding.hpp"

#include <cmath>

#include <fmt/format.h>

#include "data/embedded.hpp"

namespace corvane::seo_analyzer::semantic {
namespace {

// The message blames the weights whichever step failed, even the embedded configuration or
// tokenizer; only `source` tells the cases apart.
EmbeddingError load_error(const std::filesystem::path& weights, std::string source) {
  return EmbeddingError{EmbeddingError::Kind::load,
                        fmt::format("weights at {} failed to load; delete it or set {} to a directory with a good copy",
                                    weights.string(), kModelPathVariable),
                        std::move(source)};
}

}  // namespace

tl::expected<std::shared_ptr<EmbeddingModel>, EmbeddingError> load_embedding_model(const std::filesystem::path& weights) {
  auto config = platform::parse_bert_config(data::semantic_bert_config_json);
  if (!config) return tl::unexpected(load_error(weights, config.error().display()));
  auto tokenizer = platform::WordPieceTokenizer::from_definition(data::semantic_tokenizer_json);
  if (!tokenizer) return tl::unexpected(load_error(weights, tokenizer.error().display()));
  auto file = platform::SafetensorsFile::open(weights);
  if (!file) return tl::unexpected(load_error(weights, file.error().display()));
  // The opened file is moved into the encoder here, so `file` must not be read afterwards.
  auto encoder = platform::BertEncoder::load(*config, std::move(*file));
  if (!encoder) return tl::unexpected(load_error(weights, encoder.error().display()));
  return std::make_shared<EmbeddingModel>(std::move(*encoder), std::move(*tokenizer));
}

tl::expected<std::vector<float>, EmbeddingError> embed_text(const EmbeddingModel& model, std::string_view text) {
  // Outside the lock: tokenizing is read-only on the shared tokenizer.
  const std::vector<std::uint32_t> ids = model.tokenizer_.encode(text);
  // One type id per token, all 0: the text is passed as a single segment.
  const std::vector<std::uint32_t> type_ids(ids.size(), 0);

  std::lock_guard lock(model.mutex_);
  auto out = model.encoder_.forward(ids, type_ids);
  if (!out) return tl::unexpected(EmbeddingError{EmbeddingError::Kind::encode, out.error().display(), {}});
  // The rank is checked before dims[1] and dims[2] are read as row count and row width.
  if (out->dims.size() != 3) {
    return tl::unexpected(EmbeddingError{EmbeddingError::Kind::encode,
                                         fmt::format("the encoder output has {} dimensions, not 3", out->dims.size()),
                                         {}});
  }
  const std::size_t positions = out->dims[1];
  const std::size_t hidden = out->dims[2];
  // The plain mean over every position, padding included (no attention mask).
  std::vector<double> sum(hidden, 0.0);
  for (std::size_t p = 0; p < positions; ++p) {
    // Rows lie end to end: with a width of 384, position 2 starts at value 768.
    const float* row = out->values.data() + p * hidden;
    for (std::size_t i = 0; i < hidden; ++i) sum[i] += row[i];
  }
  std::vector<float> vector(hidden);
  float squares = 0.0f;
  for (std::size_t i = 0; i < hidden; ++i) {
    // Summed in double and narrowed only after the division, which keeps rounding error small.
    vector[i] = static_cast<float>(sum[i] / static_cast<double>(positions));
    squares += vector[i] * vector[i];
  }
  // A mean of (3, 4) has squares 25 and norm 5, giving (0.6, 0.8).
  const float norm = std::sqrt(squares);
  for (auto& v : vector) v /= norm;
  return vector;
}

}  // namespace corvane::seo_analyzer::semantic
