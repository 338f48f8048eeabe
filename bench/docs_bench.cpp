// Documentation search over the built-in snapshot: building its section index, and one
// query against it. Goals on one core: index build under 20 ms, one query under 1 ms.
// Run: scripts/dev bench docs
#include <benchmark/benchmark.h>

#include "cli/docs/corpus.hpp"
#include "cli/docs/source.hpp"

namespace {

using corvane::cli::docs::build_docs_corpus;
using corvane::cli::docs::docs_snapshot;
using corvane::cli::docs::DocsCorpus;
using corvane::cli::docs::search_docs_corpus;

void BM_BuildSnapshotIndex(benchmark::State& state) {
  for (auto _ : state) {
    DocsCorpus corpus = build_docs_corpus(docs_snapshot());
    benchmark::DoNotOptimize(corpus.avg_length);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * docs_snapshot().size()));
}
BENCHMARK(BM_BuildSnapshotIndex)->Unit(benchmark::kMillisecond);

void BM_SearchSnapshot(benchmark::State& state) {
  const DocsCorpus corpus = build_docs_corpus(docs_snapshot());
  // Two typed words and their synonyms: six scored terms over every section.
  for (auto _ : state) {
    auto hits = search_docs_corpus(corpus, "how do I render javascript pages in a crawl", 5);
    benchmark::DoNotOptimize(hits.data());
  }
}
BENCHMARK(BM_SearchSnapshot)->Unit(benchmark::kMicrosecond);

}  // namespace
