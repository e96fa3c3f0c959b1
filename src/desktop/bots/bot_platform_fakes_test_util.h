// Loopback servers playing the Feishu/Lark platforms for the bot settings tests,
// the back end's and the page's alike: the accounts service of app registration and
// the open platform a test send meets.
#pragma once

#include <httplib.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "bot/feishu/protocol.h"
#include "netclient/serve_test.h"

namespace kestrune::desktop::testing {

// The accounts service of app registration: records each form and answers from a
// script (then {"error":"authorization_pending"}).
class FakeRegistration {
 public:
  // The server stops before the state its handlers read goes.
  ~FakeRegistration() { serving_.Stop(); }
  struct Answer {
    int status = 200;
    std::string body;
  };
  FakeRegistration() {
    server_.Post("/oauth/v1/app/registration", [this](const httplib::Request& req, httplib::Response& res) {
      Answer a{200, R"({"error":"authorization_pending"})"};
      {
        std::lock_guard lock(mu_);
        forms_.push_back(req.body);
        types_.push_back(req.get_header_value("Content-Type"));
        if (!script_.empty()) {
          a = script_.front();
          script_.pop_front();
        }
      }
      res.status = a.status;
      res.set_content(a.body, "application/json");
    });
    server_.set_keep_alive_max_count(1);
    port_ = serving_.Start();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  void Script(int status, const Json& body) { Script(status, body.dump()); }
  void Script(int status, std::string body) {
    std::lock_guard lock(mu_);
    script_.push_back({status, std::move(body)});
  }
  std::vector<std::string> Forms() const {
    std::lock_guard lock(mu_);
    return forms_;
  }
  std::vector<std::string> ContentTypes() const {
    std::lock_guard lock(mu_);
    return types_;
  }

 private:
  httplib::Server server_;
  testpeers::ServeThread serving_{server_};
  int port_ = -1;
  mutable std::mutex mu_;
  std::deque<Answer> script_;
  std::vector<std::string> forms_, types_;
};

// The Feishu open platform as a test send meets it: the tenant token and the message
// calls, recorded; message calls answer from a script, then with a message id.
class FakeFeishuOpen {
 public:
  // The server stops before the state its handlers read goes.
  ~FakeFeishuOpen() { serving_.Stop(); }
  struct Recorded {
    std::string path, body;
  };
  FakeFeishuOpen() {
    server_.Post(std::string(bot::feishu::protocol::kTenantTokenPath),
                 [this](const httplib::Request& req, httplib::Response& res) {
                   Record(req);
                   res.set_content(R"({"code":0,"msg":"ok","tenant_access_token":"t-123","expire":7200})",
                                   "application/json");
                 });
    server_.Post(std::string(bot::feishu::protocol::kMessagesPath),
                 [this](const httplib::Request& req, httplib::Response& res) {
                   Record(req);
                   std::string answer = R"({"code":0,"msg":"success","data":{"message_id":"om_sent"}})";
                   {
                     std::lock_guard lock(mu_);
                     if (!answers_.empty()) {
                       answer = answers_.front();
                       answers_.pop_front();
                     }
                   }
                   res.set_content(answer, "application/json");
                 });
    server_.set_keep_alive_max_count(1);
    port_ = serving_.Start();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Answer(std::string body) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(body));
  }
  std::vector<Recorded> Requests(const std::string& path) const {
    std::lock_guard lock(mu_);
    std::vector<Recorded> out;
    for (const auto& r : requests_)
      if (r.path == path) out.push_back(r);
    return out;
  }

 private:
  void Record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    requests_.push_back({req.path, req.body});
  }
  httplib::Server server_;
  testpeers::ServeThread serving_{server_};
  int port_ = -1;
  mutable std::mutex mu_;
  std::deque<std::string> answers_;
  std::vector<Recorded> requests_;
};

}  // namespace kestrune::desktop::testing
