// URL parse + serialise throughput on a mix of addresses as a crawl meets them.
// Goal: at least 1 million parse+serialise per second on one core.
// Run: scripts/dev bench url (add --benchmark_repetitions=5 for a median).
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "platform/url.hpp"

namespace {

using corvane::platform::Url;

constexpr std::string_view kAbsolute[] = {
    "https://www.example.com/",
    "https://www.example.com/blog/2024/05/how-to-write-a-title-tag?utm_source=news&utm_medium=email",
    "http://Example.COM:80/index.html",
    "https://shop.example.co.uk/category/shoes/running/page/2/",
    "https://example.com/search?q=red+shoes&sort=price_asc&page=3#results",
    "https://cdn.example.net/assets/css/main.min.css?v=1.2.3",
    "https://example.com/images/hero%20banner.jpg",
    "https://user:secret@example.com:8443/admin/login",
    "https://example.com/a/b/../c/./d.html",
    "https://b\xC3\xBC" "cher.de/katalog/neu",
    "http://192.168.1.10:8080/status",
    "http://[2001:db8::1]/metrics",
    "https://example.com/path with spaces/and\"quotes\"",
    "mailto:info@example.com?subject=Hello%20there",
    "tel:+1-555-0100",
    "javascript:void(0)",
    "data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7",
    "https://api.example.com/v2/items/12345?fields=id,name,price&expand=true",
    "https://example.com/#",
    "https://example.org/docs/getting-started/installation/#linux",
};

constexpr std::string_view kRelative[] = {
    "/about", "contact.html", "../pricing", "?page=2", "#top", "//cdn.example.net/app.js",
    "images/logo.png", "./team/", "/blog/post?id=7#comments", "",
};

void BM_UrlParseSerialize(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (std::string_view text : kAbsolute) {
      // The serialisation is built while parsing; copying it out is what callers that
      // store link texts pay on top.
      auto u = Url::parse(text);
      std::string href = u ? u->href() : std::string();
      bytes += href.size();
      benchmark::DoNotOptimize(href);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(std::size(kAbsolute)));
}
BENCHMARK(BM_UrlParseSerialize);

void BM_UrlJoin(benchmark::State& state) {
  const Url base = *Url::parse("https://www.example.com/products/shoes/index.html");
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (std::string_view ref : kRelative) {
      auto u = base.join(ref);
      std::string href = u ? u->href() : std::string();
      bytes += href.size();
      benchmark::DoNotOptimize(href);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(std::size(kRelative)));
}
BENCHMARK(BM_UrlJoin);

}  // namespace

namespace {
void BM_UrlParseOne(benchmark::State& state) {
  const std::string_view text = kAbsolute[state.range(0)];
  for (auto _ : state) {
    auto u = Url::parse(text);
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(BM_UrlParseOne)->DenseRange(0, static_cast<int>(std::size(kAbsolute)) - 1);
}  // namespace
