#pragma once
// Registers a plain analyzer record (one with an `analyze(document, page_url)` member
// returning its issues) behind the Analyzer interface of the page's analyzer list.
#include <memory>
#include <utility>

#include "seo_analyzer/analyzers/analyzer.hpp"

namespace corvane::seo_analyzer::analyzers {

template <class Record>
class BoxedAnalyzer final : public Analyzer {
 public:
  explicit BoxedAnalyzer(Record record) : record_(std::move(record)) {}
  AnalyzerResult analyze(const platform::HtmlDocument& document, const platform::Url& page_url) override {
    return record_.analyze(document, page_url);
  }
  const Record& record() const { return record_; }

 private:
  Record record_;
};

template <class Record>
std::unique_ptr<Analyzer> boxed(Record record) {
  return std::make_unique<BoxedAnalyzer<Record>>(std::move(record));
}

}  // namespace corvane::seo_analyzer::analyzers
