#pragma once
// The sentence encoder of a crawl: a 12-layer BERT model whose configuration and
// tokenizer definition are built into the program (data/semantic/) and whose weights
// come from a verified "model.safetensors" (semantic/model_store). embed_text turns a
// text into 384 floats of unit length: 128 positions ([CLS], at most 126 pieces, [SEP],
// [PAD] up to 128), no attention mask, the plain mean over all 128 positions, L2 norm.
//
// One model is shared by every page analysis of a crawl. Tokenizing runs without a
// lock; the encoder pass, pooling and normalisation hold the model's mutex, so one page
// is encoded at a time per model. Mechanism: docs/internals/embeddings.md.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/bert_encoder.hpp"
#include "platform/wordpiece.hpp"

namespace corvane::seo_analyzer::semantic {

inline constexpr std::size_t kEmbeddingDimensions = 384;
inline constexpr std::string_view kModelPathVariable = "PELTO_MODEL_PATH";

struct EmbeddingError {
  enum class Kind : std::uint8_t { load, encode };
  Kind kind = Kind::load;
  std::string message;  // what users see
  std::string source;   // the underlying cause (not part of the message)
  const std::string& display() const { return message; }
};

class EmbeddingModel {
 public:
  EmbeddingModel(platform::BertEncoder encoder, platform::WordPieceTokenizer tokenizer)
      : encoder_(std::move(encoder)), tokenizer_(std::move(tokenizer)) {}
  const platform::WordPieceTokenizer& tokenizer() const { return tokenizer_; }

 private:
  friend tl::expected<std::vector<float>, EmbeddingError> embed_text(const EmbeddingModel& model,
                                                                     std::string_view text);
  mutable std::mutex mutex_;  // one encoder pass at a time
  platform::BertEncoder encoder_;
  platform::WordPieceTokenizer tokenizer_;
};

// Loads the built-in configuration and tokenizer and maps the weights. Every failure
// reads "weights at {path} failed to load; delete it or set PELTO_MODEL_PATH to a
// directory with a good copy", the cause kept in `source`.
tl::expected<std::shared_ptr<EmbeddingModel>, EmbeddingError> load_embedding_model(const std::filesystem::path& weights);

// Blocking and CPU-bound; safe from several threads at once.
tl::expected<std::vector<float>, EmbeddingError> embed_text(const EmbeddingModel& model, std::string_view text);

}  // namespace corvane::seo_analyzer::semantic
