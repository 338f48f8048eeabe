// Placeholder until the logging front end lands: records are dropped.
#include "seo_analyzer/log.hpp"

namespace corvane::seo_analyzer {

void log_info_with(std::string_view key, const MessageParams& params) { (void)translate_with_params(key, params); }
void log_warn_with(std::string_view key, const MessageParams& params) { (void)translate_with_params(key, params); }
void log_error_with(std::string_view key, const MessageParams& params) { (void)translate_with_params(key, params); }
void log_info(std::string_view key) { (void)translate(key); }
void log_warn(std::string_view key) { (void)translate(key); }
void log_debug(std::string_view, std::string_view) {}
void log_trace(std::string_view, std::string_view) {}
void log_dev_warn(std::string_view, std::string_view) {}
void log_dev_error(std::string_view, std::string_view) {}

}  // namespace corvane::seo_analyzer
