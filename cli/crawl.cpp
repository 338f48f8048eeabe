#include "cli/crawl.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "cli/command_output.hpp"
#include "cli/export.hpp"
#include "cli/serp_mode.hpp"
#include "cli/setup.hpp"
#include "crawl_logic/run_crawl.hpp"
#include "platform/runtime/signals.hpp"
#include "platform/standard_output.hpp"
#include "seo_analyzer/log.hpp"
#include "seo_analyzer/semantic/similar_pages.hpp"
#include "seo_analyzer/output/templates_store.hpp"

namespace corvane::cli {

namespace sa = corvane::seo_analyzer;

namespace {

std::string device_label(const std::string& device) {
  if (device == "gpu") return "GPU (forced)";
  if (device == "cpu") return "CPU (forced)";
  return "auto-detect";
}

// Ctrl+C (SIGINT) or SIGTERM while the command runs. During the crawl the first one stops
// it: no page task starts any more, the running ones get a moment to end, and the session
// is finalised with the pages stored. Any later one, or one after the crawl, ends the
// process at once with 130; the crawl database stays consistent (write-ahead log).
class CrawlInterrupt {
 public:
  CrawlInterrupt() {
    auto listener = platform::SignalListener::listen({SIGINT, SIGTERM});
    if (!listener) {
      sa::log_dev_warn(kTarget, "Ctrl+C will end the crawl without finalising it: " + listener.error().display());
      return;
    }
    watcher_ = std::thread([listener = std::move(*listener), stop = stop_, done = done_,
                            crawling = crawling_]() mutable {
      while (listener.wait(done)) {
        if (stop.is_cancelled() || !crawling->load()) {
          std::fflush(stdout);
          std::fflush(stderr);
          std::_Exit(kInterruptedExit);
        }
        stop.cancel();
      }
    });
  }
  ~CrawlInterrupt() {
    done_.cancel();
    if (watcher_.joinable()) watcher_.join();
  }
  CrawlInterrupt(const CrawlInterrupt&) = delete;
  CrawlInterrupt& operator=(const CrawlInterrupt&) = delete;

  const platform::CancelToken& stop() const { return stop_; }
  void crawl_ended() { crawling_->store(false); }

 private:
  static constexpr int kInterruptedExit = 130;
  static constexpr std::string_view kTarget = "corvane::cli::crawl";
  platform::CancelToken stop_, done_;
  std::shared_ptr<std::atomic<bool>> crawling_ = std::make_shared<std::atomic<bool>>(true);
  std::thread watcher_;
};

tl::expected<int, std::string> fail_crawl(std::string error) {
  sa::log_error_with("log.crawl_error", {{"error", error}});
  return tl::make_unexpected(std::move(error));
}

// The similar-pages search after a crawl with semantic analysis: one line per page,
// best first, "score<TAB>URL<TAB>title".
tl::expected<int, std::string> print_similar_pages(const crawl_logic::SemanticStore& semantic,
                                                   const std::optional<std::string>& session_id,
                                                   const std::string& query, std::uint64_t limit) {
  if (!semantic.model || !semantic.store) {
    return tl::make_unexpected(std::string(
        "the similar-pages search could not run: the semantic model was not available for this crawl"));
  }
  auto hits = sa::semantic::similar_pages(*semantic.model, *semantic.store, session_id.value_or(""), query,
                                          static_cast<std::size_t>(limit));
  if (!hits) return tl::make_unexpected("the similar-pages search failed: " + hits.error().display());
  std::string out;
  if (hits->empty()) {
    out = "No page of this crawl has a page vector to compare with \"" + query + "\".\n";
  } else {
    out = "Pages most similar to \"" + query + "\":\n";
    for (const auto& h : *hits) out += fmt::format("{:.4f}\t{}\t{}\n", h.score, h.url, h.title);
  }
  if (auto written = platform::write_standard_output(out); !written) return tl::make_unexpected(written.error());
  return 0;
}

}  // namespace

sa::CrawlConfig crawl_config_from_args(const CrawlArgs& a, std::string start_url) {
  sa::CrawlConfig c = sa::new_crawl_config(std::move(start_url));
  c.concurrent_requests = a.concurrent_requests;
  c.rate_limit_ms = a.rate_limit;
  c.is_spa = a.spa;
  c.is_sitemap = a.is_sitemap;
  c.disable_external_links = a.disable_external_links;
  c.ignore_robots = a.ignore_robots;
  sa::set_locale(c, a.locale);
  sa::set_user_agent(c, a.user_agent);
  c.max_pages = a.max_pages;
  // A provider's key, model and prompt file count only with its use flag.
  if (a.use_anthropic_analyzer) {
    c.use_anthropic_analyzer = true;
    sa::set_anthropic_api_key(c, a.anthropic_api_key);
    sa::set_anthropic_model(c, a.anthropic_model);
    sa::set_anthropic_prompt_file(c, a.anthropic_prompt_file);
  }
  if (a.use_deepseek_analyzer) {
    c.use_deepseek_analyzer = true;
    sa::set_deepseek_api_key(c, a.deepseek_api_key);
    sa::set_deepseek_model(c, a.deepseek_model);
    sa::set_deepseek_prompt_file(c, a.deepseek_prompt_file);
  }
  if (a.use_openai_analyzer) {
    c.use_openai_analyzer = true;
    sa::set_openai_api_key(c, a.openai_api_key);
    sa::set_openai_model(c, a.openai_model);
    sa::set_openai_prompt_file(c, a.openai_prompt_file);
  }
  if (a.use_gemini_analyzer) {
    c.use_gemini_analyzer = true;
    sa::set_gemini_api_key(c, a.gemini_api_key);
    sa::set_gemini_model(c, a.gemini_model);
    sa::set_gemini_prompt_file(c, a.gemini_prompt_file);
  }
  sa::set_device(c, a.device);
  sa::set_templates_dir(c, a.html_templates_dir);
  sa::set_audit_profile(c, a.audit_profile);
  sa::set_db_path(c, a.db_path);
  c.enable_semantic_analysis = a.enable_semantic_analysis;
  sa::set_semantic_query(c, a.semantic_query);
  sa::set_model_path(c, a.model_path);
  c.query_limit = a.query_limit;
  c.serp_mode = a.serp_mode;
  sa::set_url_list(c, a.url_list);
  sa::set_serp_engine(c, a.serp_engine);
  sa::set_crux_api_key(c, a.crux_api_key);
  c.field_vitals_urls = a.field_vitals_urls;
  return c;
}

tl::expected<int, std::string> run_crawl_command(const CrawlArgs& args) {
  // Values of a fixed set are checked before anything is fetched or stored: a word found
  // wrong only by the report step would come after the whole crawl. (--fail-on is not
  // read here: the command only warns about it.)
  if (!check_locale(args.locale)) return 2;
  if (args.min_severity && !is_report_severity_word(*args.min_severity)) {
    std::fprintf(stderr, "Unknown severity level '%s'. Valid values: low, medium, high, critical.\n",
                 args.min_severity->c_str());
    return 2;
  }
  if (auto logging = init_crawl_logging(args.log_file); !logging) return tl::make_unexpected(logging.error());
  init_i18n_with_fallback(args.locale);
  if (args.json || args.fail_on) {
    std::fputs("[WARN] --json and --fail-on are not wired into `crawl` yet; see `pelto issues`.\n", stderr);
  }
  ::setenv("MODEL_DEVICE", args.device.c_str(), 1);
  sa::log_info_with("log.using_device", {{"device", device_label(args.device)}});

  OutputRequest request;
  request.output_file = args.output_file;
  request.session_id = args.session_id;
  request.min_severity = args.min_severity;
  request.db_path = args.db_path.value_or("crawl.db");
  request.missing_type_message = "--output-type is required when using --generate-output";
  request.output_type = args.output_type;
  request.include_ngrams = args.include_ngrams;
  request.aggregate_warnings = args.aggregate_warnings;
  const bool output_requested = args.output_type.has_value() || args.generate_output;
  const bool no_url = !args.url_to_begin_crawl && !args.url_positional;

  if (output_requested && no_url) {
    auto written = run_generate_output(request);
    if (!written) return tl::make_unexpected(written.error());
    return 0;
  }
  if (no_url) return fail_crawl("URL is required");
  const std::string start_url = args.url_to_begin_crawl ? *args.url_to_begin_crawl : *args.url_positional;

  if (args.semantic_query && !args.enable_semantic_analysis) {
    std::fputs("--semantic-query searches the page vectors of a crawl with semantic analysis; add "
               "--enable-semantic-analysis to run it.\n",
               stderr);
    return 2;
  }
  const sa::CrawlConfig settings = crawl_config_from_args(args, start_url);
  if (auto dir = sa::output::set_html_templates_dir(args.html_templates_dir); !dir) {
    return tl::make_unexpected(dir.error().display());
  }
  sa::log_info_with("log.starting_crawl", {{"url", settings.url}});  // without a user name or password
  // Lives to the end of the command: once installed, the handler keeps the signal from
  // ending the process by itself, so someone must be listening until the last line.
  std::optional<CrawlInterrupt> interrupt;
  if (settings.serp_mode) {
    // Every failure of the mode (a URL list that cannot be read included) is the
    // command's error: exit code 1, nothing stored.
    auto session = run_serp_analysis(settings);
    if (!session) return fail_crawl(session.error().display());
    request.session_id = *session;
  } else {
    crawl_logic::RunCrawlOptions options;
    if (settings.semantic_query) options.semantic_out = std::make_shared<crawl_logic::SemanticStore>();
    interrupt.emplace();
    options.crawl.loop.stop = interrupt->stop();
    auto run = crawl_logic::run_crawl(settings, std::nullopt, options);
    interrupt->crawl_ended();
    if (!run && run.error().kind == crawl_logic::CrawlError::Kind::interrupted) {
      // Not an error: the user stopped it, and the line says what is kept.
      std::fflush(stdout);
      std::fprintf(stderr, "%s\n", run.error().display().c_str());
      std::fflush(stderr);
      return 130;
    }
    if (!run) return fail_crawl(run.error().display());
    if (settings.semantic_query) {
      auto printed = print_similar_pages(*options.semantic_out, *run, *settings.semantic_query, settings.query_limit);
      if (!printed) return printed;
    }
  }

  if (output_requested) {
    sa::log_info("log.generating_output_after_crawl");
    auto written = run_generate_output(request);
    if (!written) {
      sa::log_error_with("log.output_generation_error", {{"error", written.error()}});
      return tl::make_unexpected(written.error());
    }
  }
  return 0;
}

}  // namespace corvane::cli
