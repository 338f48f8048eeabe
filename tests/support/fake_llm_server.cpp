/*
 * Serves every POST through one handler that records the request, then plays the next scripted
 * answer or builds a default one in the shape of the path's service. The script, the log and the
 * closing flag share one mutex, because handlers run on the server's worker threads while the test
 * pushes answers and reads requests. Pushed answers go to requests in arrival order, whatever
 * their path.
 */
#include "support/fake_llm_server.hpp"

#include <nlohmann/json.hpp>

namespace corvane::test {

FakeLlmServer::FakeLlmServer() {
  http_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    ReceivedLlmRequest got{req.path, {}, req.body, std::chrono::steady_clock::now()};
    for (const auto& [name, value] : req.headers) {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      got.headers.emplace(lower, value);
    }
    FakeAnswer answer;
    {
      std::unique_lock lock(mutex_);
      received_.push_back(got);
      if (!script_.empty()) {
        answer = std::move(script_.front());
        script_.pop_front();
      } else {
        answer = default_answer(req.path, req.body);
      }
      // The request is already recorded, so a test can see it while its answer stalls. The wait
      // gives up the mutex, which lets other requests through, and ends early when the destructor
      // sets closing_.
      if (answer.stall.count() > 0) closing_cv_.wait_for(lock, answer.stall, [this] { return closing_; });
    }
    res.status = answer.status;
    res.set_content(answer.body, "application/json");
  });
  http_.start();
}

// Runs before http_ is destroyed, and that joins the handler threads: without the flag and the
// wake-up, the join would last as long as the longest stall.
FakeLlmServer::~FakeLlmServer() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  closing_cv_.notify_all();
}

void FakeLlmServer::push(FakeAnswer answer) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(answer));
}

std::vector<ReceivedLlmRequest> FakeLlmServer::requests() const {
  std::lock_guard lock(mutex_);
  return received_;
}

seo_analyzer::LlmServiceSettings FakeLlmServer::services() const {
  seo_analyzer::LlmServiceSettings s;
  s.anthropic_base_url = s.openai_base_url = s.gemini_base_url = s.deepseek_base_url = base_url();
  s.retry_budget = std::chrono::seconds(5);
  s.initial_retry_delay = std::chrono::milliseconds(20);
  s.max_retry_delay = std::chrono::milliseconds(100);
  // Generous: an 8 MiB answer on a loaded machine can take seconds. The tests of a stalled
  // service set a short time-out of their own.
  s.request_timeout = std::chrono::seconds(30);
  s.connect_timeout = std::chrono::seconds(10);
  return s;
}

std::string FakeLlmServer::chat_body(const std::string& text) {
  // The additional brace level around the key-value pairs makes nlohmann build an array of one
  // object, not a bare object.
  return nlohmann::json{{"id", "chat-1"},
                        {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}}}}}}
      .dump();
}

std::string FakeLlmServer::anthropic_body(const std::string& text) {
  return nlohmann::json{{"id", "msg-1"}, {"content", {{{"type", "text"}, {"text", text}}}}}.dump();
}

std::string FakeLlmServer::gemini_body(const std::string& text) {
  return nlohmann::json{{"candidates", {{{"content", {{"parts", {{{"text", text}}}}, {"role", "model"}}}}}}}.dump();
}

FakeAnswer FakeLlmServer::default_answer(const std::string& path, const std::string& body) const {
  std::string model = "?";
  // Parsing with exceptions off turns a malformed body into a discarded value, which is no object,
  // so the model stays "?".
  const auto request = nlohmann::json::parse(body, nullptr, false);
  if (request.is_object() && request.contains("model") && request["model"].is_string()) model = request["model"];
  auto text = [&](const std::string& service) {
    return nlohmann::json::array({service + " advice for " + model, "Second point"}).dump();
  };
  if (path == "/v1/messages") return {200, anthropic_body(text("anthropic")), {}};
  if (path == "/v1/chat/completions") return {200, chat_body(text("chat")), {}};
  const auto models = path.find("/v1beta/models/"), verb = path.rfind(":generateContent");
  if (models == 0 && verb != std::string::npos) {
    // The prefix is 15 characters long: in "/v1beta/models/gemini-x:generateContent" the verb
    // starts at 23, so 8 characters, "gemini-x", are taken. The lambda holds model by reference
    // and therefore sees this value.
    model = path.substr(15, verb - 15);
    return {200, gemini_body(text("gemini")), {}};
  }
  return {404, R"({"message":"no such path"})", {}};
}

}  // namespace corvane::test
