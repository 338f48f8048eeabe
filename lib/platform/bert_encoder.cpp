/*
 * Runs a BERT encoder over one token sequence, with weights read in place from a safetensors file.
 * The JSON configuration is parsed into sizes first; loading then asks the file for each tensor by
 * name and expected shape, and keeps raw pointers to the values. A forward pass sums three
 * embeddings per token, sends them through the layers in order and returns one vector per token.
 * It only reads the loaded weights and writes to matrices of its own.
 */
#include "platform/bert_encoder.hpp"

#include <cmath>

#include <Eigen/Core>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unsupported/Eigen/SpecialFunctions>

#include "platform/json.hpp"

namespace corvane::platform {

namespace {

using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using MatrixView = Eigen::Map<const RowMatrix>;
using VectorView = Eigen::Map<const Eigen::RowVectorXf>;

// Raw views into the weights file; Eigen maps are made over them where they are used.
struct Linear {
  const float* weight = nullptr;  // out x in, as stored
  const float* bias = nullptr;
  // The shape is kept beside the pointers because the maps carry no bounds of their own beyond it.
  Eigen::Index out = 0, in = 0;
  MatrixView w() const { return MatrixView(weight, out, in); }
  VectorView b() const { return VectorView(bias, out); }
};

struct Norm {
  const float* weight = nullptr;
  const float* bias = nullptr;
  Eigen::Index size = 0;
};

// Each norm runs after its block's result has been added to the input: attention first, then the
// widening and narrowing pair.
struct Layer {
  Linear query, key, value, attention_out, intermediate, output;
  Norm attention_norm, output_norm;
};

BertError fail(std::string detail) { return BertError{std::move(detail)}; }

// y = x W^T + b for every row of x.
void apply(const Linear& l, const RowMatrix& x, RowMatrix& y) {
  // x and y must be different matrices: noalias writes the product straight into y while x is
  // still being read.
  y.noalias() = x * l.w().transpose();
  y.rowwise() += l.b();
}

// Normalizes each row in place, then scales and shifts it by the learned values. A row {1, 3} has
// mean 2 and variance 1, so it becomes about {-1, 1} before weight and bias.
void layer_norm(RowMatrix& x, const Norm& n, float eps) {
  const auto cols = static_cast<float>(x.cols());
  const VectorView weight(n.weight, n.size), bias(n.bias, n.size);
  for (Eigen::Index r = 0; r < x.rows(); ++r) {
    auto row = x.row(r);
    const float mean = row.sum() / cols;
    row.array() -= mean;
    // The squared norm is the variance only because the mean was subtracted just above.
    const float var = row.squaredNorm() / cols;
    // eps keeps a row of equal values, whose variance is 0, from dividing by zero.
    row *= 1.0f / std::sqrt(var + eps);
    row.array() = row.array() * weight.array() + bias.array();
  }
}

}  // namespace

struct BertEncoder::Weights {
  BertConfig config;
  // Keeps the file alive as long as the pointers below, which point into its data.
  std::shared_ptr<const SafetensorsFile> file;
  const float* word = nullptr;        // vocab_size x hidden
  const float* position = nullptr;    // max_position_embeddings x hidden
  const float* token_type = nullptr;  // type_vocab_size x hidden
  Norm embedding_norm;
  std::vector<Layer> layers;
};

tl::expected<BertConfig, BertError> parse_bert_config(std::string_view json) {
  const auto doc = json_or_discarded(json);
  if (doc.is_discarded() || !doc.is_object()) return tl::unexpected(fail("the encoder configuration is not a JSON object"));
  // at() throws on a missing key and get() on a wrong type; both end in the one handler below.
  try {
    BertConfig c;
    c.hidden_size = doc.at("hidden_size").get<std::size_t>();
    c.intermediate_size = doc.at("intermediate_size").get<std::size_t>();
    c.num_attention_heads = doc.at("num_attention_heads").get<std::size_t>();
    c.num_hidden_layers = doc.at("num_hidden_layers").get<std::size_t>();
    c.max_position_embeddings = doc.at("max_position_embeddings").get<std::size_t>();
    c.type_vocab_size = doc.at("type_vocab_size").get<std::size_t>();
    c.vocab_size = doc.at("vocab_size").get<std::size_t>();
    c.layer_norm_eps = doc.at("layer_norm_eps").get<float>();
    c.hidden_act = doc.at("hidden_act").get<std::string>();
    if (c.hidden_act != "gelu") return tl::unexpected(fail("only the gelu activation is supported, not " + c.hidden_act));
    // The zero test comes first, as the remainder by zero would be undefined.
    if (c.num_attention_heads == 0 || c.hidden_size % c.num_attention_heads != 0) {
      return tl::unexpected(fail("hidden_size is not a multiple of num_attention_heads"));
    }
    return c;
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(fail(std::string("the encoder configuration is incomplete: ") + e.what()));
  }
}

tl::expected<BertEncoder, BertError> BertEncoder::load(const BertConfig& config,
                                                      std::shared_ptr<const SafetensorsFile> weights) {
  if (!weights) return tl::unexpected(fail("no weights file"));
  auto w = std::make_shared<Weights>();
  w->config = config;
  w->file = weights;
  // Checkpoints saved from a model with a head name the encoder's tensors "bert.*".
  const std::string prefix = weights->contains("embeddings.word_embeddings.weight") ? "" : "bert.";
  // Holds the first failure. Later lookups then return null at once, so the whole series needs
  // just one check at the end.
  std::string error;
  const auto tensor = [&](const std::string& name, std::initializer_list<std::uint64_t> shape) -> const float* {
    if (!error.empty()) return nullptr;
    auto t = weights->f32(prefix + name, std::span<const std::uint64_t>(shape.begin(), shape.size()));
    if (!t) {
      error = t.error().display();
      return nullptr;
    }
    return t->values.data();
  };
  const auto h = static_cast<std::uint64_t>(config.hidden_size);
  const auto in = static_cast<std::uint64_t>(config.intermediate_size);
  const auto linear = [&](const std::string& name, std::uint64_t out, std::uint64_t inputs) {
    Linear l;
    l.weight = tensor(name + ".weight", {out, inputs});
    l.bias = tensor(name + ".bias", {out});
    l.out = static_cast<Eigen::Index>(out);
    l.in = static_cast<Eigen::Index>(inputs);
    return l;
  };
  const auto norm = [&](const std::string& name) {
    Norm n;
    n.weight = tensor(name + ".weight", {h});
    n.bias = tensor(name + ".bias", {h});
    n.size = static_cast<Eigen::Index>(h);
    return n;
  };
  w->word = tensor("embeddings.word_embeddings.weight", {config.vocab_size, h});
  w->position = tensor("embeddings.position_embeddings.weight", {config.max_position_embeddings, h});
  w->token_type = tensor("embeddings.token_type_embeddings.weight", {config.type_vocab_size, h});
  w->embedding_norm = norm("embeddings.LayerNorm");
  // The error test ends the loop at the first layer with a missing or misshapen tensor.
  for (std::size_t i = 0; i < config.num_hidden_layers && error.empty(); ++i) {
    const std::string p = fmt::format("encoder.layer.{}.", i);
    Layer l;
    l.query = linear(p + "attention.self.query", h, h);
    l.key = linear(p + "attention.self.key", h, h);
    l.value = linear(p + "attention.self.value", h, h);
    l.attention_out = linear(p + "attention.output.dense", h, h);
    l.attention_norm = norm(p + "attention.output.LayerNorm");
    // The output width comes first in the call: this weight is intermediate_size x hidden_size,
    // and the next one narrows back.
    l.intermediate = linear(p + "intermediate.dense", in, h);
    l.output = linear(p + "output.dense", h, in);
    l.output_norm = norm(p + "output.LayerNorm");
    w->layers.push_back(std::move(l));
  }
  // Must come before the encoder is built: after a failure some pointers are null, and forward
  // does not test them.
  if (!error.empty()) return tl::unexpected(fail(std::move(error)));
  return BertEncoder(std::move(w));
}

const BertConfig& BertEncoder::config() const { return w_->config; }

tl::expected<EncoderOutput, BertError> BertEncoder::forward(std::span<const std::uint32_t> ids,
                                                           std::span<const std::uint32_t> type_ids) const {
  const Weights& w = *w_;
  const BertConfig& c = w.config;
  const auto n = static_cast<Eigen::Index>(ids.size());
  if (ids.size() != type_ids.size()) return tl::unexpected(fail("ids and type ids differ in length"));
  // Row i of the position table is read for token i, so the table's length bounds the sequence.
  if (ids.empty() || ids.size() > c.max_position_embeddings) {
    return tl::unexpected(fail(fmt::format("a sequence of {} tokens does not fit the {} positions", ids.size(),
                                           c.max_position_embeddings)));
  }
  const auto h = static_cast<Eigen::Index>(c.hidden_size);
  const MatrixView word(w.word, static_cast<Eigen::Index>(c.vocab_size), h);
  const MatrixView position(w.position, static_cast<Eigen::Index>(c.max_position_embeddings), h);
  const MatrixView token_type(w.token_type, static_cast<Eigen::Index>(c.type_vocab_size), h);
  RowMatrix x(n, h);
  for (Eigen::Index i = 0; i < n; ++i) {
    const auto id = ids[static_cast<std::size_t>(i)];
    const auto type = type_ids[static_cast<std::size_t>(i)];
    // Both ids index raw memory through the maps, so they are checked before any row is read.
    if (id >= c.vocab_size || type >= c.type_vocab_size) {
      return tl::unexpected(fail(fmt::format("token id {} (type {}) is outside the vocabulary", id, type)));
    }
    x.row(i) = word.row(id) + position.row(i) + token_type.row(type);
  }
  layer_norm(x, w.embedding_norm, c.layer_norm_eps);

  const auto heads = static_cast<Eigen::Index>(c.num_attention_heads);
  // Width of one head's slice, exact for a configuration that parse_bert_config accepted. With
  // hidden size 384 and 12 heads it is 32, and head 2 works on columns 64 to 95.
  const Eigen::Index d = h / heads;
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  // Allocated once and overwritten by every layer.
  RowMatrix q(n, h), k(n, h), v(n, h), context(n, h), projected(n, h), scores(n, n);
  RowMatrix inter(n, static_cast<Eigen::Index>(c.intermediate_size));
  for (const Layer& l : w.layers) {
    apply(l.query, x, q);
    apply(l.key, x, k);
    apply(l.value, x, v);
    for (Eigen::Index head = 0; head < heads; ++head) {
      const auto cols = Eigen::seqN(head * d, d);
      // Row r holds token r's scores against every token. No mask is applied, so padding ids would
      // be attended to like any others.
      scores.noalias() = (q(Eigen::all, cols) * k(Eigen::all, cols).transpose()) * scale;
      for (Eigen::Index r = 0; r < n; ++r) {
        auto row = scores.row(r);
        // Softmax: taking off the maximum leaves the result unchanged but makes the largest
        // exponent 0, so exp cannot overflow and the sum is at least 1. Scores {1000, 999} become
        // {1, 0.368}, then {0.731, 0.269}.
        row.array() = (row.array() - row.maxCoeff()).exp();
        row /= row.sum();
      }
      // Each head fills its own columns, so context is complete only after the last head.
      context(Eigen::all, cols).noalias() = scores * v(Eigen::all, cols);
    }
    apply(l.attention_out, context, projected);
    x += projected;
    layer_norm(x, l.attention_norm, c.layer_norm_eps);

    apply(l.intermediate, x, inter);
    // The exact GELU, x * (1 + erf(x / sqrt 2)) / 2, rather than the tanh approximation; 1 gives
    // about 0.841. It works element by element, so writing in place is fine.
    inter.array() = 0.5f * inter.array() * (1.0f + (inter.array() * static_cast<float>(M_SQRT1_2)).erf());
    apply(l.output, inter, projected);
    x += projected;
    layer_norm(x, l.output_norm, c.layer_norm_eps);
  }

  EncoderOutput out;
  // The leading 1 is the batch size.
  out.dims = {1, static_cast<std::size_t>(n), static_cast<std::size_t>(h)};
  // The matrix is row-major, so the values lie token after token: token i starts at i *
  // hidden_size.
  out.values.assign(x.data(), x.data() + x.size());
  return out;
}

}  // namespace corvane::platform
