// The sentence encoder and the semantic page step on the deterministic test model
// (real shapes, 133 MB; written once per run to a temporary folder, or taken from
// CORVANE_BENCH_MODEL):
//   BM_EncoderPass       one embed_text at 128 tokens on one thread (tokenizing included)
//   BM_SemanticStep      pages per second through the step after the page analysis:
//                        semantic text, embedding and the stored row
//   BM_PeakMemory        peak resident memory of a fresh process that loads the model and
//                        embeds one text (counter peak_rss_mb beside model_file_mb)
// The PyTorch side of the encoder comparison: scripts/semantic/encoder_reference.py bench.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "seo_analyzer/page/semantic_step.hpp"
#include "seo_analyzer/semantic/embedding.hpp"
#include "seo_analyzer/semantic/vector_storage.hpp"
#include "support/semantic_model.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace sem = corvane::seo_analyzer::semantic;
namespace page = corvane::seo_analyzer::page;

const std::filesystem::path& model_path() {
  static const std::filesystem::path path = [] {
    if (const char* env = std::getenv("CORVANE_BENCH_MODEL"); env != nullptr) return std::filesystem::path(env);
    return corvane::test::shared_test_model();
  }();
  return path;
}

std::string text_of(int words) {
  const char* pool[] = {"crawler", "canonical", "sitemap", "heading", "structured", "snippet", "robots", "vitals"};
  std::string out;
  for (int i = 0; i < words; ++i) out += std::string(i ? " " : "") + pool[i % 8];
  return out;
}

void BM_EncoderPass(benchmark::State& state) {
  auto model = sem::load_embedding_model(model_path());
  if (!model) {
    state.SkipWithError(model.error().display().c_str());
    return;
  }
  const std::string text = text_of(200);  // over 126 pieces: a full 128-token pass
  for (auto _ : state) benchmark::DoNotOptimize(sem::embed_text(**model, text));
}
BENCHMARK(BM_EncoderPass)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SemanticStep(benchmark::State& state) {
  auto model = sem::load_embedding_model(model_path());
  corvane::test::TempDir dir;
  auto store = sem::open_vector_storage(dir.file("crawl.db"));
  if (!model || !store) {
    state.SkipWithError("model or store unavailable");
    return;
  }
  std::string html = "<h1>Semantic step</h1>";
  for (int i = 0; i < 20; ++i) html += "<p>" + text_of(40) + "</p>";
  page::SemanticPageInputs inputs;
  inputs.model = *model;
  inputs.store = *store;
  inputs.analyze = [&html](page::PageAnalysis& p, std::string_view, const page::HeaderMap&)
      -> tl::expected<void, page::PageAnalysisError> {
    p.metadata.title = "A page of the benchmark";
    p.content = html;
    p.content_block.total_word_count = 800;
    return {};
  };
  std::int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto p = page::new_page_analysis("https://bench.test/p" + std::to_string(n++), "https://bench.test", true, true,
                                     "utf-8", std::make_shared<corvane::seo_analyzer::AnalysisSettings>());
    state.ResumeTiming();
    benchmark::DoNotOptimize(page::store_semantic_data(*p, "", {}, inputs, "bench"));
  }
  state.counters["pages_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SemanticStep)->Unit(benchmark::kMillisecond)->UseRealTime();

double peak_rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void BM_PeakMemory(benchmark::State& state) {
  const auto path = model_path();  // written before the fork, so the child only loads
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      double mb = -1;
      if (auto model = sem::load_embedding_model(path); model && sem::embed_text(**model, text_of(200))) {
        mb = peak_rss_mb();
      }
      (void)!::write(fds[1], &mb, sizeof mb);
      ::_exit(0);
    }
    ::close(fds[1]);
    double mb = -1;
    (void)!::read(fds[0], &mb, sizeof mb);
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    state.counters["peak_rss_mb"] = mb;
    state.counters["model_file_mb"] = static_cast<double>(std::filesystem::file_size(path)) / 1048576.0;
  }
}
BENCHMARK(BM_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
