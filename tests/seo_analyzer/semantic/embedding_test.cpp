// The sentence encoder on the deterministic random model (real names and shapes)
// against vectors PyTorch computed from the same bytes, and the loader's refusals.
#include <cmath>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "seo_analyzer/semantic/model_store.hpp"
#include "seo_analyzer/semantic/embedding.hpp"
#include "support/semantic_model.hpp"
#include "support/temp_dir.hpp"

namespace corvane::seo_analyzer::semantic {
namespace {

// Runs the encoder and its loader on generated weights files. The model is loaded once, on the
// first call, into a function-local static that the encoding tests share, also across threads; a
// failed load is kept and throws on each call. Reference vectors are compared within a tolerance,
// equal token sequences must give identical vectors, and broken files must yield an error with
// advice in its display text and the cause in its source.
const EmbeddingModel& model() {
  static const auto loaded = load_embedding_model(test::shared_test_model());
  if (!loaded) throw std::runtime_error(loaded.error().display() + ": " + loaded.error().source);
  return **loaded;
}

// Sums in double, so that rounding over the many squares stays far below the 1e-5 the caller
// allows.
float norm(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  return static_cast<float>(std::sqrt(s));
}

TEST(EmbeddingModel, MatchesTheReferenceVectors) {
  std::ifstream in(std::string(CORVANE_FIXTURES_DIR) + "/semantic/encoder_vectors.json");
  const auto doc = nlohmann::json::parse(in);
  // The C++ generator must have written the very bytes the reference was computed on.
  auto digest = sha256_file(test::shared_test_model());
  ASSERT_TRUE(digest);
  // Stops the test here, because vectors from other weights would differ for reasons that have
  // nothing to do with the encoder.
  ASSERT_EQ(*digest, doc.at("model_sha256").get<std::string>());
  for (const auto& row : doc.at("vectors")) {
    const auto text = row.at("text").get<std::string>();
    SCOPED_TRACE(text.substr(0, 40));
    const auto expected = row.at("vector").get<std::vector<float>>();
    auto got = embed_text(model(), text);
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_EQ(got->size(), kEmbeddingDimensions);
    float worst = 0;
    // Keeps the largest difference of the row, so a single component that is off by more than 1e-5
    // fails it.
    for (std::size_t i = 0; i < expected.size(); ++i) worst = std::max(worst, std::abs((*got)[i] - expected[i]));
    EXPECT_LE(worst, 1e-5f);
    EXPECT_NEAR(norm(*got), 1.0f, 1e-5f);
  }
}

TEST(EmbeddingModel, SameTokensGiveTheSameVectorFromManyThreads) {
  // Case and accents are normalised away; pieces past the 126th are cut.
  std::string long_a(600, ' '), long_b;
  long_a.clear();
  // Each word takes at least one piece, so 126 of them fill the limit and the tail added to long_b
  // must change nothing.
  for (int i = 0; i < 126; ++i) long_a += "crawl ";
  long_b = long_a + "tail that never reaches the encoder";
  const std::pair<std::string, std::string> pairs[] = {{"Crème BRÛLÉE", "creme brulee"}, {long_a, long_b}};
  for (const auto& [a, b] : pairs) {
    std::vector<float> va, vb;
    // Each thread writes its own vector, and both are joined before the comparison, which is exact
    // and allows no rounding difference.
    std::thread ta([&] { va = *embed_text(model(), a); });
    std::thread tb([&] { vb = *embed_text(model(), b); });
    ta.join();
    tb.join();
    EXPECT_EQ(va, vb);
  }
}

TEST(EmbeddingModel, LoadFailuresNameTheFileAndKeepTheCause) {
  test::TempDir dir;
  using test::FixtureTensor;
  // A well-formed tensor of 30522 * 384 = 11,720,448 zeros. Alone in a file it passes its own
  // checks, so the loader goes on to the next tensor and reports that one.
  const FixtureTensor word{"embeddings.word_embeddings.weight", "F32", {30522, 384}, std::vector<float>(30522 * 384)};
  struct Case {
    std::string name;
    std::vector<FixtureTensor> tensors;
    std::string cause;
  };
  std::vector<Case> cases;
  cases.push_back({"missing_tensor", {word}, "embeddings.position_embeddings.weight is missing"});
  cases.push_back({"wrong_shape", {{"embeddings.word_embeddings.weight", "F32", {10, 384}, std::vector<float>(3840)}},
                   "has shape [10, 384], expected [30522, 384]"});
  // I32 and F32 both take four bytes per element, so the data length still fits the shape and the
  // type label is the one thing wrong.
  cases.push_back({"wrong_dtype", {{"embeddings.word_embeddings.weight", "I32", {30522, 384},
                                    std::vector<float>(30522 * 384)}},
                   "has dtype I32"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.file(c.name + ".safetensors");
    test::write_safetensors(path, c.tensors);
    auto loaded = load_embedding_model(path);
    ASSERT_FALSE(loaded);
    // The advice is the same for the three cases; what went wrong is told in source alone.
    EXPECT_EQ(loaded.error().display(), "weights at " + path.string() +
                                            " failed to load; delete it or set PELTO_MODEL_PATH to a directory "
                                            "with a good copy");
    EXPECT_NE(loaded.error().source.find(c.cause), std::string::npos) << loaded.error().source;
  }
  // A damaged file (cut short) is refused the same way, never read past its end.
  const auto cut = dir.file("cut.safetensors");
  test::write_safetensors(cut, {word});
  // The tensor needs 46,881,792 bytes of data, so its range ends far beyond the 1000 bytes that
  // remain.
  std::filesystem::resize_file(cut, 1000);
  auto loaded = load_embedding_model(cut);
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().source.find("past the"), std::string::npos) << loaded.error().source;
}

}  // namespace
}  // namespace corvane::seo_analyzer::semantic
