#pragma once
// A BERT encoder on the CPU in 32-bit floats, run over weights read from a safetensors
// file (platform/safetensors). One pass takes token ids and token type ids of one
// sequence and returns the last hidden state, positions by hidden size. Attention
// takes every position into account (no mask). "gelu" is the exact erf form.
//
// Eigen is used only in bert_encoder.cpp, which is built optimised in every build type.
// A pass runs on the calling thread; the encoder is read-only while it runs, so passes
// may run at once on several threads (callers that want one at a time lock themselves).
// Tested in tests/seo_analyzer/semantic/ against reference vectors computed with PyTorch.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/safetensors.hpp"

namespace corvane::platform {

struct BertConfig {
  std::size_t hidden_size = 0;
  std::size_t intermediate_size = 0;
  std::size_t num_attention_heads = 0;
  std::size_t num_hidden_layers = 0;
  std::size_t max_position_embeddings = 0;
  std::size_t type_vocab_size = 0;
  std::size_t vocab_size = 0;
  float layer_norm_eps = 1e-12f;
  std::string hidden_act;
};

struct BertError {
  std::string detail;
  const std::string& display() const { return detail; }
};

// Reads the encoder's keys from a configuration text; other keys are ignored.
tl::expected<BertConfig, BertError> parse_bert_config(std::string_view json);

// The last hidden state: `positions` rows of `hidden` values, row after row.
struct EncoderOutput {
  std::vector<float> values;
  std::vector<std::size_t> dims;  // {1, positions, hidden}
};

class BertEncoder {
 public:
  // Takes every tensor from `weights` (names with or without a "bert." prefix), checking
  // dtype and shape against `config`. The encoder keeps the file mapped.
  static tl::expected<BertEncoder, BertError> load(const BertConfig& config,
                                                   std::shared_ptr<const SafetensorsFile> weights);
  // ids and type_ids of equal length, at most max_position_embeddings; every id below
  // vocab_size (type ids below type_vocab_size).
  tl::expected<EncoderOutput, BertError> forward(std::span<const std::uint32_t> ids,
                                                 std::span<const std::uint32_t> type_ids) const;
  const BertConfig& config() const;

  struct Weights;

 private:
  explicit BertEncoder(std::shared_ptr<const Weights> w) : w_(std::move(w)) {}
  std::shared_ptr<const Weights> w_;
};

}  // namespace corvane::platform
