// Logging facade over spdlog, and the keyed front end on top of it.
//
// The level filter is ours (one atomic), not spdlog's: records below it are never
// formatted, and captures see exactly what an installed logger would. The installed
// logger lives until the process ends and is reached through one atomic pointer, so
// emitting takes no lock of ours; spdlog's sinks write each line whole under their own
// mutex, so lines of different threads never interleave.
// tested in tests/seo_analyzer/i18n/
#include "seo_analyzer/log.hpp"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/details/os.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "platform/standard_output.hpp"

namespace corvane::seo_analyzer {

struct LogCapture::State {
  mutable std::mutex mutex;
  std::vector<LogEntry> entries;
};

namespace {

constexpr std::string_view kAlreadyInstalled =
    "attempted to set a logger after the logging system was already initialized";

std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(LogLevel::off)};
std::atomic<spdlog::logger*> g_logger{nullptr};
std::mutex g_install_mutex;

struct CaptureRegistry {
  std::mutex mutex;
  std::vector<std::shared_ptr<LogCapture::State>> live;
  std::atomic<std::size_t> count{0};
};

CaptureRegistry& captures() {
  static CaptureRegistry registry;
  return registry;
}

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::error: return spdlog::level::err;
    case LogLevel::warn: return spdlog::level::warn;
    case LogLevel::info: return spdlog::level::info;
    case LogLevel::debug: return spdlog::level::debug;
    case LogLevel::trace: return spdlog::level::trace;
    case LogLevel::off: break;
  }
  return spdlog::level::off;
}

std::string_view word_of(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    case spdlog::level::err:
    case spdlog::level::critical: return "ERROR";
    default: return "OFF";
  }
}

// "%*": the level word in our spelling (spdlog's own names are lower case).
class LevelWordFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string_view word = word_of(msg.level);
    dest.append(word.data(), word.data() + word.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelWordFlag>(); }
};

// Time of day in UTC, the bracketed level word (the only coloured part), the message.
// Thread, target and source location of debug and trace lines are part of the message
// text by the time it gets here.
std::unique_ptr<spdlog::formatter> make_line_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelWordFlag>('*').set_pattern("%H:%M:%S [%^%*%$] %v");
  return formatter;
}

// The house colour of each level's word (ANSI escapes, as spdlog's colour sinks take them).
std::string_view house_colour(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::warn: return "\033[33m";   // yellow
    case spdlog::level::info: return "\033[34m";   // blue
    case spdlog::level::debug: return "\033[36m";  // cyan
    case spdlog::level::trace: return "\033[37m";  // white
    default: return "\033[31m";                    // red: errors
  }
}

template <typename ColorSink>
void use_house_colours(ColorSink& sink) {
  for (const auto level : {spdlog::level::err, spdlog::level::critical, spdlog::level::warn, spdlog::level::info,
                           spdlog::level::debug, spdlog::level::trace}) {
    sink.set_color(level, house_colour(level));
  }
}

// The lines for standard output, coloured as use_house_colours colours them, each
// written whole through the process's standard output writer: a line that cannot be
// written is kept as the run's failure (the exit status tells of it), not lost unseen.
class StandardOutputSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  StandardOutputSink()
      : colour_(spdlog::details::os::in_terminal(stdout) && spdlog::details::os::is_color_terminal()) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    msg.color_range_start = 0;
    msg.color_range_end = 0;
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    const std::string_view text(formatted.data(), formatted.size());
    if (!colour_ || msg.color_range_end <= msg.color_range_start) {
      (void)platform::write_standard_output(text);  // a failure is kept by the writer
      return;
    }
    std::string line;
    line.reserve(text.size() + 16);
    line.append(text.substr(0, msg.color_range_start));
    line.append(house_colour(msg.level));
    line.append(text.substr(msg.color_range_start, msg.color_range_end - msg.color_range_start));
    line.append("\033[m");
    line.append(text.substr(msg.color_range_end));
    (void)platform::write_standard_output(line);
  }
  void flush_() override {}  // every line is flushed as it is written

 private:
  bool colour_;
};

// Error lines to standard error, everything else to standard output.
class MixedTerminalSink final : public spdlog::sinks::sink {
 public:
  MixedTerminalSink()
      : out_(std::make_shared<StandardOutputSink>()),
        err_(std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic)) {
    use_house_colours(*err_);
  }
  void log(const spdlog::details::log_msg& msg) override {
    if (msg.level >= spdlog::level::err) {
      err_->log(msg);
    } else {
      out_->log(msg);
    }
  }
  void flush() override {
    out_->flush();
    err_->flush();
  }
  void set_pattern(const std::string& pattern) override {
    out_->set_pattern(pattern);
    err_->set_pattern(pattern);
  }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    err_->set_formatter(formatter->clone());
    out_->set_formatter(std::move(formatter));
  }

 private:
  std::shared_ptr<StandardOutputSink> out_;
  std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> err_;
};

// spdlog's own file sink creates missing parent directories; a log file in a
// directory that does not exist must fail instead, so the file is opened here.
class PlainFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit PlainFileSink(std::FILE* file) : file_(file) {}
  ~PlainFileSink() override { std::fclose(file_); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);  // every line complete in the file before the next starts
  }
  void flush_() override { std::fflush(file_); }

 private:
  std::FILE* file_;
};

tl::expected<void, std::string> install(std::shared_ptr<spdlog::sinks::sink> sink) {
  std::lock_guard lock(g_install_mutex);
  if (g_logger.load() != nullptr) return tl::unexpected(std::string(kAlreadyInstalled));
  sink->set_formatter(make_line_formatter());
  // Lives until the process ends, like the process it logs for.
  auto* logger = new spdlog::logger("corvane", std::move(sink));
  logger->set_level(spdlog::level::trace);
  // No flush by the logger: every sink installed here writes each line through to its
  // file as it logs it. A flush after every line would take each sink's lock a second
  // time for nothing, and with many threads logging that second lock is where most of
  // them queued.
  g_logger.store(logger);
  return {};
}

void emit_keyed(LogLevel level, const std::string& text) {
  if (log_enabled(level)) log_record(level, kKeyedLogTarget, without_colour_markers(text));
}

void emit_dev(LogLevel level, std::string_view target, std::string_view text,
              const std::source_location* where = nullptr) {
  if (log_enabled(level)) log_record(level, target, text, where);
}

}  // namespace

// ---- keyed front end ----------------------------------------------------------------

// A few English catalogue texts carry colour markers written as the plain characters
// "\x1b[92m" ... "\x1b[0m". They are dropped here, so log files and terminals show the
// words alone.
std::string without_colour_markers(std::string_view text) {
  static constexpr std::string_view kMarker = "\\x1b[";
  if (text.find(kMarker) == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.substr(i, kMarker.size()) == kMarker) {
      std::size_t j = i + kMarker.size();
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      if (j < text.size() && text[j] == 'm') {
        i = j + 1;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}


void log_info_with(std::string_view key, const MessageParams& params) {
  emit_keyed(LogLevel::info, translate_with_params(key, params));
}
void log_warn_with(std::string_view key, const MessageParams& params) {
  emit_keyed(LogLevel::warn, translate_with_params(key, params));
}
void log_error_with(std::string_view key, const MessageParams& params) {
  emit_keyed(LogLevel::error, translate_with_params(key, params));
}
void log_info(std::string_view key) { emit_keyed(LogLevel::info, translate(key)); }
void log_warn(std::string_view key) { emit_keyed(LogLevel::warn, translate(key)); }

// ---- developer lines ---------------------------------------------------------------

void log_debug(std::string_view target, std::string_view text) { emit_dev(LogLevel::debug, target, text); }
void log_trace(std::string_view target, std::string_view text, std::source_location where) {
  emit_dev(LogLevel::trace, target, text, &where);
}
void log_dev_info(std::string_view target, std::string_view text) { emit_dev(LogLevel::info, target, text); }
void log_dev_warn(std::string_view target, std::string_view text) { emit_dev(LogLevel::warn, target, text); }
void log_dev_error(std::string_view target, std::string_view text) { emit_dev(LogLevel::error, target, text); }

// ---- facade ------------------------------------------------------------------------

std::string_view level_word(LogLevel level) {
  return level == LogLevel::off ? std::string_view("OFF") : word_of(to_spdlog(level));
}

void set_max_log_level(LogLevel level) { g_max_level.store(static_cast<std::uint8_t>(level)); }

LogLevel max_log_level() { return static_cast<LogLevel>(g_max_level.load(std::memory_order_relaxed)); }

bool log_enabled(LogLevel level) {
  return level != LogLevel::off &&
         static_cast<std::uint8_t>(level) <= g_max_level.load(std::memory_order_relaxed);
}

void log_record(LogLevel level, std::string_view target, std::string_view message,
                const std::source_location* where) {
  if (!log_enabled(level)) return;
  CaptureRegistry& registry = captures();
  if (registry.count.load() != 0) {
    std::lock_guard lock(registry.mutex);
    for (const auto& state : registry.live) {
      std::lock_guard entry_lock(state->mutex);
      state->entries.push_back({level, std::string(target), std::string(message)});
    }
  }
  spdlog::logger* logger = g_logger.load();
  if (logger == nullptr) return;
  if (level == LogLevel::debug || level == LogLevel::trace) {
    std::string line = fmt::format("({}) {}: ", spdlog::details::os::thread_id(), target);
    if (level == LogLevel::trace && where != nullptr) {
      fmt::format_to(std::back_inserter(line), "[{}:{}] ", where->file_name(), where->line());
    }
    line.append(message);
    logger->log(to_spdlog(level), spdlog::string_view_t(line.data(), line.size()));
  } else {
    logger->log(to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
  }
}

tl::expected<void, std::string> install_terminal_logger() {
  return install(std::make_shared<MixedTerminalSink>());
}

tl::expected<void, std::string> install_stderr_logger() {
  return install(std::make_shared<spdlog::sinks::stderr_sink_mt>());
}

tl::expected<void, std::string> install_file_logger(const std::string& path) {
  if (logger_installed()) return tl::unexpected(std::string(kAlreadyInstalled));
  errno = 0;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return tl::unexpected(std::string(std::strerror(errno)));
  return install(std::make_shared<PlainFileSink>(file));
}

bool logger_installed() { return g_logger.load() != nullptr; }

void print_setup_line(LogLevel level, std::string_view text) {
  const std::string line = fmt::format("[{}] {}\n", level_word(level), text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// ---- captures ------------------------------------------------------------------------

LogCapture::LogCapture(LogLevel level)
    : state_(std::make_shared<State>()), previous_level_(max_log_level()) {
  CaptureRegistry& registry = captures();
  {
    std::lock_guard lock(registry.mutex);
    registry.live.push_back(state_);
    registry.count.store(registry.live.size());
  }
  set_max_log_level(level);
}

LogCapture::~LogCapture() {
  set_max_log_level(previous_level_);
  CaptureRegistry& registry = captures();
  std::lock_guard lock(registry.mutex);
  std::erase(registry.live, state_);
  registry.count.store(registry.live.size());
}

std::vector<LogEntry> LogCapture::entries() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries;
}

std::vector<LogEntry> LogCapture::entries_for(std::string_view target) const {
  std::vector<LogEntry> out;
  std::lock_guard lock(state_->mutex);
  for (const auto& entry : state_->entries) {
    if (entry.target == target) out.push_back(entry);
  }
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->entries.clear();
}

}  // namespace corvane::seo_analyzer
