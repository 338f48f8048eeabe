/*
 * Writes safetensors files: an 8-byte header length, a JSON header, then the raw float data. Small
 * fixtures bring their own values, while the large test model is generated from a list of tensor
 * names, shapes and kinds. Both paths share the header builder, and both must write the data in
 * the order of the header entries, because the offsets are running sums. The large model is built
 * once per program and kept in a temporary folder until exit.
 */
#include "support/semantic_model.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace corvane::test {
namespace {

constexpr std::uint64_t kHidden = 384, kInter = 1536, kLayers = 12, kVocab = 30522, kPositions = 512, kTypes = 2;
// Part of every generated value; another seed gives another file, which no longer fits the digest
// in the fixture.
constexpr std::uint64_t kSeed = 0x5EED5EED;

struct Spec {
  std::string name;
  std::vector<std::uint64_t> shape;
  char kind;  // e embedding, w weight, b bias, n norm weight, m norm bias
};

// The order of this list is part of the file format here: it fixes both the data offsets and the
// running number from which each value is made. Moving or inserting a tensor changes the values of
// all that follow.
std::vector<Spec> model_specs() {
  std::vector<Spec> t{{"embeddings.word_embeddings.weight", {kVocab, kHidden}, 'e'},
                      {"embeddings.position_embeddings.weight", {kPositions, kHidden}, 'e'},
                      {"embeddings.token_type_embeddings.weight", {kTypes, kHidden}, 'e'},
                      {"embeddings.LayerNorm.weight", {kHidden}, 'n'},
                      {"embeddings.LayerNorm.bias", {kHidden}, 'm'}};
  for (std::uint64_t i = 0; i < kLayers; ++i) {
    const std::string p = fmt::format("encoder.layer.{}.", i);
    for (const char* part : {"query", "key", "value"}) {
      t.push_back({p + "attention.self." + part + ".weight", {kHidden, kHidden}, 'w'});
      t.push_back({p + "attention.self." + part + ".bias", {kHidden}, 'b'});
    }
    t.push_back({p + "attention.output.dense.weight", {kHidden, kHidden}, 'w'});
    t.push_back({p + "attention.output.dense.bias", {kHidden}, 'b'});
    t.push_back({p + "attention.output.LayerNorm.weight", {kHidden}, 'n'});
    t.push_back({p + "attention.output.LayerNorm.bias", {kHidden}, 'm'});
    // Weight shapes are output size by input size: this layer widens 384 to 1536, and output.dense
    // below brings it back.
    t.push_back({p + "intermediate.dense.weight", {kInter, kHidden}, 'w'});
    t.push_back({p + "intermediate.dense.bias", {kInter}, 'b'});
    t.push_back({p + "output.dense.weight", {kHidden, kInter}, 'w'});
    t.push_back({p + "output.dense.bias", {kHidden}, 'b'});
    t.push_back({p + "output.LayerNorm.weight", {kHidden}, 'n'});
    t.push_back({p + "output.LayerNorm.bias", {kHidden}, 'm'});
  }
  t.push_back({"pooler.dense.weight", {kHidden, kHidden}, 'w'});
  t.push_back({"pooler.dense.bias", {kHidden}, 'b'});
  return t;
}

// The product of the dimensions; an empty shape gives 1, a scalar.
std::uint64_t count_of(const std::vector<std::uint64_t>& shape) {
  std::uint64_t n = 1;
  for (auto d : shape) n *= d;
  return n;
}

// The generator of the Python script: splitmix64 of the running element number, its top
// 24 bits as a value in [-1, 1), scaled by the tensor's kind; all in the same float32 steps.
float value_at(std::uint64_t k, char kind) {
  // Unsigned arithmetic wraps modulo 2^64, which the mixing relies on.
  std::uint64_t z = (k + kSeed) * 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  // The shift leaves 24 bits, 0 to 16777215. Dividing by 8388608 and subtracting 1 maps them to
  // [-1, 1): 12582912 becomes 1.5, then 0.5. Each result is a multiple of 2^-23 and fits a float
  // exactly, so the cast does not round.
  const auto u = static_cast<float>(static_cast<double>(z >> 40) / static_cast<double>(1 << 23) - 1.0);
  switch (kind) {
    case 'e': return u * 0.1f;
    case 'w': return u * 0.08f;
    case 'b': return u * 0.02f;
    // Norm weights scatter around 1, not 0, so normalised values keep roughly their scale.
    case 'n': return 1.0f + u * 0.1f;
    default: return u * 0.05f;
  }
}

// The three lists run in parallel, one element per tensor, with sizes in bytes.
std::string header_of(const std::vector<std::pair<std::string, std::vector<std::uint64_t>>>& entries,
                      const std::vector<std::string>& dtypes, const std::vector<std::uint64_t>& sizes) {
  std::string text = R"({"__metadata__":{"format":"pt"})";
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Doubled braces are literal ones in fmt. Offsets count from the start of the data, not of the
    // file: the word embeddings take 30522 * 384 * 4 bytes and get [0,46881792], and the position
    // embeddings follow with [46881792,47668224].
    text += fmt::format(R"(,"{}":{{"dtype":"{}","shape":[{}],"data_offsets":[{},{}]}})", entries[i].first, dtypes[i],
                        fmt::join(entries[i].second, ","), offset, offset + sizes[i]);
    offset += sizes[i];
  }
  text += "}";
  // The outer remainder keeps an already aligned text unchanged: length 61 gets 3 spaces, length
  // 64 gets none.
  text.append((8 - text.size() % 8) % 8, ' ');
  return text;
}

void write_u64(std::ofstream& out, std::uint64_t v) {
  unsigned char b[8];
  // Shifting puts the lowest byte first whatever the byte order of the machine.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  out.write(reinterpret_cast<const char*>(b), 8);
}

}  // namespace

std::string safetensors_header(const std::vector<FixtureTensor>& tensors) {
  std::vector<std::pair<std::string, std::vector<std::uint64_t>>> entries;
  std::vector<std::string> dtypes;
  std::vector<std::uint64_t> sizes;
  for (const auto& t : tensors) {
    entries.push_back({t.name, t.shape});
    dtypes.push_back(t.dtype);
    // The size comes from the values, not from shape or dtype, so a fixture can declare a shape
    // that does not match its data.
    sizes.push_back(t.values.size() * sizeof(float));
  }
  return header_of(entries, dtypes, sizes);
}

void write_safetensors(const std::filesystem::path& path, const std::vector<FixtureTensor>& tensors,
                       std::size_t header_pad) {
  std::string header = safetensors_header(tensors);
  // The padding goes in before the length is written, so the length covers it. A pad of 1 makes
  // the header 8n + 1 bytes long, and the data starts at an odd file position.
  header.append(header_pad, ' ');
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  write_u64(out, header.size());
  out << header;
  for (const auto& t : tensors) out.write(reinterpret_cast<const char*>(t.values.data()), t.values.size() * 4);
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_test_model(const std::filesystem::path& path) {
  const auto specs = model_specs();
  std::vector<std::pair<std::string, std::vector<std::uint64_t>>> entries;
  std::vector<std::string> dtypes;
  std::vector<std::uint64_t> sizes;
  for (const auto& s : specs) {
    entries.push_back({s.name, s.shape});
    dtypes.push_back("F32");
    sizes.push_back(count_of(s.shape) * 4);
  }
  const std::string header = header_of(entries, dtypes, sizes);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  write_u64(out, header.size());
  out << header;
  // Counts on across tensors and is never reset: the first position embedding is element 11720448,
  // right after the 30522 * 384 word embedding values.
  std::uint64_t k = 0;
  std::vector<float> buffer;
  for (const auto& s : specs) {
    const std::uint64_t n = count_of(s.shape);
    // One tensor is held in memory at a time, not the whole model.
    buffer.resize(n);
    for (std::uint64_t i = 0; i < n; ++i) buffer[i] = value_at(k++, s.kind);
    out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(n * 4));
  }
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

const std::filesystem::path& shared_test_model() {
  // Declared before the path because the initialiser below uses it. Being static, it keeps the
  // file until the program ends; the initialiser runs once, even with several threads calling.
  static TempDir dir;
  static const std::filesystem::path path = [] {
    auto p = dir.path() / "model.safetensors";
    write_test_model(p);
    return p;
  }();
  return path;
}

// Reads the expected digest instead of hashing the written file, so a test can compare the two. A
// missing fixture file or key throws.
std::string test_model_sha256() {
  std::ifstream in(std::filesystem::path(CORVANE_FIXTURES_DIR) / "semantic" / "encoder_vectors.json");
  const auto doc = nlohmann::json::parse(in);
  return doc.at("model_sha256").get<std::string>();
}

}  // namespace corvane::test
