#pragma once
// A fake account service on 127.0.0.1 for the hosted tests: records every POST under
// /api/..., answers each path with the status, body and delay set for it (404 when none).
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_test_server.hpp"

namespace corvane::test {

class FakeAccountService {
 public:
  struct Request {
    std::string path, authorization, user_agent, content_type;
    nlohmann::json body;
  };
  struct Answer {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };

  FakeAccountService() {
    server_.server().Post(R"(/api(/.*))", [this](const httplib::Request& req, httplib::Response& res) {
      Answer a;
      {
        std::lock_guard lock(mu_);
        requests_.push_back({req.matches[1], req.get_header_value("Authorization"), req.get_header_value("User-Agent"),
                             req.get_header_value("Content-Type"), nlohmann::json::parse(req.body, nullptr, false)});
        const std::string path = req.matches[1];
        if (responders_.count(path)) {
          a = responders_[path](requests_.back());
        } else {
          a = answers_.count(path) ? answers_[path] : Answer{404, "", std::chrono::milliseconds(0)};
        }
      }
      if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
      res.status = a.status;
      res.set_content(a.body, "application/json");
    });
    server_.start();
  }

  void answer(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(a);
  }
  // Answers computed from each request (called under the fake's lock).
  void respond(const std::string& path, std::function<Answer(const Request&)> f) {
    std::lock_guard lock(mu_);
    responders_[path] = std::move(f);
  }
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t count(const std::string& path) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& r : requests_) n += r.path == path;
    return n;
  }
  std::string base() const { return server_.url("/api/"); }  // trailing '/' on purpose

 private:
  HttpTestServer server_;
  std::mutex mu_;
  std::vector<Request> requests_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, std::function<Answer(const Request&)>> responders_;
};

}  // namespace corvane::test
