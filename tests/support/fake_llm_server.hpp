#pragma once
// A stand-in for the four language-model services on 127.0.0.1: answers every POST
// (the Anthropic, chat-completions and Gemini paths alike), records what it received,
// and plays scripted answers (status, body, stall) in order before its default answer.
// The default answers the way the path's service does, with the recommendations
// ["<service> advice for <model>", "Second point"].
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "seo_analyzer/crawl_config.hpp"
#include "support/http_test_server.hpp"

namespace corvane::test {

struct FakeAnswer {
  int status = 200;
  std::string body;
  // The handler waits this long (or until the server closes) before it answers.
  std::chrono::milliseconds stall{0};
};

struct ReceivedLlmRequest {
  std::string path;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::chrono::steady_clock::time_point at;
};

class FakeLlmServer {
 public:
  FakeLlmServer();
  ~FakeLlmServer();

  void push(FakeAnswer answer);
  std::vector<ReceivedLlmRequest> requests() const;
  std::string base_url() const { return http_.url(""); }
  // Every base address pointing here; retries 20 ms apart growing to 100 ms within
  // 5 s, 2 s per exchange.
  seo_analyzer::LlmServiceSettings services() const;

  // Success bodies of each service around one answer text.
  static std::string chat_body(const std::string& text);
  static std::string anthropic_body(const std::string& text);
  static std::string gemini_body(const std::string& text);

 private:
  FakeAnswer default_answer(const std::string& path, const std::string& body) const;

  mutable std::mutex mutex_;
  std::condition_variable closing_cv_;
  bool closing_ = false;
  std::deque<FakeAnswer> script_;
  std::vector<ReceivedLlmRequest> received_;
  HttpTestServer http_;  // last: stopped before the state its handlers use goes away
};

}  // namespace corvane::test
