#pragma once
// A fake account service on 127.0.0.1 for the hosted tests: records every POST under
// /api/..., answers each path with what the responder given to respond_with decides, else
// with what the path's responder makes of the request body, else with the status, body
// and delay set for the path (404 when nothing is set).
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
    std::chrono::steady_clock::time_point at;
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
                             req.get_header_value("Content-Type"), nlohmann::json::parse(req.body, nullptr, false),
                             std::chrono::steady_clock::now()});
        const std::string path = req.matches[1];
        if (responder_) {
          a = responder_(requests_.back());
        } else if (responders_.count(path)) {
          a = responders_[path](requests_.back().body);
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

  // Answers of one path from its request body (called with the service's lock held).
  void respond(const std::string& path, std::function<Answer(const nlohmann::json& body)> responder) {
    std::lock_guard lock(mu_);
    responders_[path] = std::move(responder);
  }
  // Decides every answer from then on (called with the service's lock held).
  void respond_with(std::function<Answer(const Request&)> responder) {
    std::lock_guard lock(mu_);
    responder_ = std::move(responder);
  }
  void answer(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(a);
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
  std::mutex mu_;
  std::vector<Request> requests_;
  std::map<std::string, Answer> answers_;
  std::function<Answer(const Request&)> responder_;
  std::map<std::string, std::function<Answer(const nlohmann::json&)>> responders_;
  HttpTestServer server_;  // last: stopped before the state its handler uses goes
};

}  // namespace corvane::test
