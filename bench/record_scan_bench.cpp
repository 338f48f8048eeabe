// Reading two texts out of a stored page analysis without building it, as the issue
// collection reads every page's "complete_analysis": the whole record is checked as
// strict JSON on the way to "title" and "description", which sort after the n-gram maps.
//   BM_AnalysisTitleAndDescription: one record of about 80 KB, most of it n-gram maps of
//     a few thousand distinct phrases (text to count), as pages of varied text give.
//     Bytes per second is the figure; a session of 100,000 such pages is 9 GB of them.
//     Target: at least 1.5 GB/s on one core (a scan taking each member the general way
//     gave about 1 GB/s).
//   scripts/dev bench record_scan
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/json_scan.hpp"

namespace {

// Words of 2 to 11 letters from a fixed generator: the same record on every run.
class Words {
 public:
  std::string next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    std::uint64_t bits = state_ >> 20;
    const std::size_t length = 2 + bits % 10;
    std::string word;
    for (std::size_t i = 0; i < length; ++i) {
      bits = bits * 2862933555777941757ULL + 3037000493ULL;
      word.push_back(static_cast<char>('a' + (bits >> 40) % 26));
    }
    return word;
  }

 private:
  std::uint64_t state_ = 88172645463325252ULL;
};

// An analysis record in its stored form: members in byte order, compact.
std::string analysis_record() {
  Words words;
  std::map<std::string, std::map<std::string, int>> ngrams;
  for (int n = 1; n <= 3; ++n) {
    auto& map = ngrams["ngrams_" + std::to_string(n)];
    while (map.size() < static_cast<std::size_t>(600 * n)) {
      std::string phrase = words.next();
      for (int k = 1; k < n; ++k) phrase += " " + words.next();
      map[phrase] = 1 + static_cast<int>(phrase.size() % 7);
    }
  }
  std::string out = R"({"accessibility_analysis":{"score":100.0,"violations":[]},"content_hash":"cf6b19076a1d3e2a",)"
                    R"("description":"A page of varied text about \u00e9tudes and other things.",)"
                    R"("headings":[{"level":1,"text":"Heading"}],)";
  for (const auto& [name, map] : ngrams) {
    out += "\"" + name + "\":{";
    bool first = true;
    for (const auto& [phrase, count] : map) {
      if (!first) out += ",";
      first = false;
      out += "\"" + phrase + "\":" + std::to_string(count);
    }
    out += "},";
  }
  out += R"("title":"Varied text","total_word_count":4200,"url":"http://127.0.0.1/p/1.html"})";
  return out;
}

void BM_AnalysisTitleAndDescription(benchmark::State& state) {
  static constexpr std::string_view kNames[] = {"title", "description"};
  const std::string record = analysis_record();
  for (auto _ : state) {
    auto found = corvane::platform::top_level_text_members(record, kNames, 64u << 20);
    if (!found[0] || !found[1]) state.SkipWithError("the record did not read");
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(record.size()));
  state.counters["record_bytes"] = static_cast<double>(record.size());
}
BENCHMARK(BM_AnalysisTitleAndDescription)->Unit(benchmark::kMicrosecond);

}  // namespace
