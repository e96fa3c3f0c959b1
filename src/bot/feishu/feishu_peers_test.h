// Loopback stand-ins for the platform in the adapter's tests: an HTTP server that
// plays the open platform (tenant tokens, messages, reactions, the long connection's
// endpoint) and records every request, and a websocket server that plays the long
// connection's frontier, speaking the binary frames as the client does.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "bot/feishu/frame.h"
#include "bot/feishu/protocol.h"
#include "netclient/serve_test.h"
#include "netclient/websocket_peer_test.h"

namespace kestrune::bot::feishu::testing {

using namespace std::chrono_literals;

// Polls cond until it holds; false after the bound, which no loaded run comes near.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds bound = 60s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Recorded {
  std::string method;
  std::string path;
  std::string query;  // receive_id_type
  std::string auth;
  std::string agent;
  std::string body;
};

// The open platform's REST interface and the long connection's endpoint.
class FakePlatform {
 public:
  FakePlatform() {
    server_.Post(std::string(protocol::kTenantTokenPath),
                 [this](const httplib::Request& req, httplib::Response& res) {
                   Record(req);
                   {
                     std::unique_lock lock(mu_);
                     ++token_requests_;
                     cv_.notify_all();
                     // Holds the first token request until the test lets it go, so concurrent
                     // first callers are all waiting for it.
                     cv_.wait(lock, [&] { return !hold_token_; });
                   }
                   std::string token;
                   {
                     std::lock_guard lock(mu_);
                     token = "t-" + std::to_string(122 + token_requests_);
                   }
                   res.set_content(
                       Json{{"code", 0}, {"msg", "ok"}, {"tenant_access_token", token}, {"expire", 7200}}.dump(),
                       "application/json");
                 });
    server_.Post(
        std::string(protocol::kMessagesPath), [this](const httplib::Request& req, httplib::Response& res) {
          Record(req);
          if (TokenRevoked(req, res)) return;
          res.set_content(NextAnswer(SizeAnswer(req.body)), "application/json");
        });
    server_.Post(R"(/open-apis/im/v1/messages/([^/]+)/reactions)",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   Record(req);
                   if (TokenRevoked(req, res)) return;
                   res.set_content(NextAnswer(R"({"code":0,"msg":"success","data":{"reaction_id":"r-1"}})"),
                                   "application/json");
                 });
    server_.Delete(R"(/open-apis/im/v1/messages/([^/]+)/reactions/([^/]+))",
                   [this](const httplib::Request& req, httplib::Response& res) {
                     Record(req);
                     std::lock_guard lock(mu_);
                     if (delete_status_ != 200) {
                       res.status = delete_status_;
                       res.set_content("not json", "text/plain");
                       return;
                     }
                     res.set_content(R"({"code":0,"msg":"success"})", "application/json");
                   });
    server_.Post(
        std::string(protocol::kEndpointPath), [this](const httplib::Request& req, httplib::Response& res) {
          Record(req);
          std::lock_guard lock(mu_);
          if (refuse_endpoint_ > 0) {
            --refuse_endpoint_;
            res.set_content(R"({"code":1000040343,"msg":"refused for the test"})", "application/json");
            return;
          }
          if (endpoint_status_ != 0) {
            res.status = endpoint_status_;
            res.set_content(endpoint_page_, "text/html");
            return;
          }
          Json answer{{"code", 0},
                      {"msg", "ok"},
                      {"data",
                       {{"URL", ws_url_},
                        {"ClientConfig",
                         {{"ReconnectCount", reconnect_count_},
                          {"ReconnectInterval", 0},
                          {"ReconnectNonce", 0},
                          {"PingInterval", ping_}}}}}};
          res.set_content(answer.dump(), "application/json");
        });
    // One request a connection: a kept connection would hold the server's stop for
    // its whole keep-alive time.
    server_.set_keep_alive_max_count(1);
    port_ = serving_.Start();
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void SetWebSocketURL(std::string url, int ping_seconds = 120) {
    std::lock_guard lock(mu_);
    ws_url_ = std::move(url);
    ping_ = ping_seconds;
  }
  // How many times the client tries again after a drop before it gives up (negative:
  // for ever), as the endpoint's client settings tell it from the next answer on.
  void SetReconnectCount(int count) {
    std::lock_guard lock(mu_);
    reconnect_count_ = count;
  }
  void RefuseEndpoint(int times) {
    std::lock_guard lock(mu_);
    refuse_endpoint_ = times;
  }
  // From now on the endpoint answers with this status and a page that is not JSON, as
  // a proxy or a portal in the way would; status 0 gives the platform's answer again.
  void AnswerEndpointWithPage(int status, std::string page = "<html>busy</html>") {
    std::lock_guard lock(mu_);
    endpoint_status_ = status;
    endpoint_page_ = std::move(page);
  }
  // Answers for the next message or reaction calls, in order; then the defaults.
  void Answer(std::string body) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(body));
  }
  void FailDeletes(int status) {
    std::lock_guard lock(mu_);
    delete_status_ = status;
  }
  // From now on calls with the tokens handed out so far are refused as the platform
  // refuses a revoked token (code 99991663); the next token request gets a new one.
  void RevokeTokens() {
    std::lock_guard lock(mu_);
    for (int i = 1; i <= token_requests_; ++i) revoked_.push_back("Bearer t-" + std::to_string(122 + i));
  }
  void HoldToken(bool hold) {
    std::lock_guard lock(mu_);
    hold_token_ = hold;
    cv_.notify_all();
  }

  std::vector<Recorded> Requests(const std::string& path_part = "") const {
    std::lock_guard lock(mu_);
    std::vector<Recorded> out;
    for (const auto& r : requests_) {
      if (r.path.find(path_part) != std::string::npos) out.push_back(r);
    }
    return out;
  }
  int TokenRequests() const {
    std::lock_guard lock(mu_);
    return token_requests_;
  }

 private:
  void Record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    requests_.push_back({req.method, req.path, req.get_param_value("receive_id_type"),
                         req.get_header_value("Authorization"), req.get_header_value("User-Agent"),
                         req.body});
  }
  bool TokenRevoked(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    const std::string auth = req.get_header_value("Authorization");
    if (std::find(revoked_.begin(), revoked_.end(), auth) == revoked_.end()) return false;
    res.status = 400;
    res.set_content(R"({"code":99991663,"msg":"Invalid access token for authorization."})", "application/json");
    return true;
  }
  // The platform's size rule: a card or rich-text body over 30 KB and a text body
  // over 150 KB are refused with 230025.
  static std::string SizeAnswer(const std::string& body) {
    Json j = Json::parse(body, nullptr, false);
    const std::string type = j.is_object() ? j.value("msg_type", "") : "";
    const size_t limit = type == "text" ? 150 * 1024 : 30 * 1024;
    if (body.size() > limit)
      return R"({"code":230025,"msg":"The message you sent exceeds the length limit."})";
    return R"({"code":0,"msg":"success","data":{"message_id":" om_sent "}})";
  }
  std::string NextAnswer(const std::string& fallback) {
    std::lock_guard lock(mu_);
    if (answers_.empty()) return fallback;
    std::string a = answers_.front();
    answers_.pop_front();
    return a;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Recorded> requests_;
  std::deque<std::string> answers_;
  std::vector<std::string> revoked_;
  std::string ws_url_;
  int ping_ = 120;
  int refuse_endpoint_ = 0;
  int reconnect_count_ = -1;
  int endpoint_status_ = 0;
  std::string endpoint_page_;
  int token_requests_ = 0;
  int delete_status_ = 200;
  bool hold_token_ = false;
  httplib::Server server_;
  testpeers::ServeThread serving_{server_};
  int port_ = 0;
};

// The long connection's server side: keeps the newest connection, hands the test
// every frame the client sends, and sends the frames the test gives it.
class FakeFrontier {
 public:
  FakeFrontier() : peer_([this](testpeers::PeerConn& c) { Serve(c); }) { port_ = peer_.Start(); }

  std::string URL(int service_id = 33) const {
    return "ws://127.0.0.1:" + std::to_string(port_) +
           "/ws/v2?device_id=d1&service_id=" + std::to_string(service_id);
  }
  int Connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }
  // Connections whose client has gone.
  int Ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }
  bool WaitConnections(int n) {
    return Eventually([&] { return Connections() >= n; });
  }

  // A data frame holding payload, of the given type ("event" or "card").
  static Frame DataFrame(const std::string& payload, const std::string& message_id,
                         const std::string& type = "event") {
    Frame f;
    f.method = protocol::kMethodData;
    f.service = 33;
    f.SetHeader(protocol::kHeaderType, type);
    f.SetHeader(protocol::kHeaderMessageID, message_id);
    f.SetHeader(protocol::kHeaderTraceID, "trace-" + message_id);
    f.payload = payload;
    return f;
  }

  bool Send(const Frame& f) { return SendRaw(EncodeFrame(f), true); }
  bool SendRaw(const std::string& bytes, bool binary = true) {
    testpeers::PeerConn* c = Current();
    return c && c->Write(bytes, binary);
  }
  // Bytes under the websocket layer: a frame header that promises more than follows.
  void SendCutWebSocketFrame() {
    if (auto c = Current()) c->WriteRaw(std::string("\x82\x7e\x10\x00", 4) + "short");
  }
  void DropCurrent() {
    if (auto c = Current()) c->Drop();
  }

  // The next answer frame the client sent for a data frame (pings are kept apart).
  std::optional<Frame> NextAnswer(std::chrono::milliseconds bound = 60s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, bound, [&] { return !answers_.empty(); })) return std::nullopt;
    Frame f = answers_.front();
    answers_.pop_front();
    return f;
  }
  std::optional<Frame> NextPing(std::chrono::milliseconds bound = 60s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, bound, [&] { return !pings_.empty(); })) return std::nullopt;
    Frame f = pings_.front();
    pings_.pop_front();
    return f;
  }

  // The answer's decoded payload: {"code":..,"data":..} with data base64-decoded.
  static std::pair<int, std::string> AnswerOf(const Frame& f) {
    Json j = Json::parse(f.payload, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return {-1, ""};
    std::string data;
    if (j.contains("data") && j["data"].is_string())
      data = Base64StdDecode(j["data"].get<std::string>()).value_or("");
    return {j.value("code", -1), data};
  }

 private:
  // The peer keeps every connection until it stops, so the pointer stays valid.
  testpeers::PeerConn* Current() const {
    std::lock_guard lock(mu_);
    return current_;
  }
  void Serve(testpeers::PeerConn& c) {
    {
      std::lock_guard lock(mu_);
      ++connections_;
      current_ = &c;
    }
    while (auto m = c.Read()) {
      auto f = DecodeFrame(m->data);
      if (!f) continue;
      std::lock_guard lock(mu_);
      (f->method == protocol::kMethodControl ? pings_ : answers_).push_back(*f);
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    ++ended_;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  testpeers::PeerConn* current_ = nullptr;
  std::deque<Frame> answers_;
  std::deque<Frame> pings_;
  int connections_ = 0;
  int ended_ = 0;
  testpeers::WebSocketPeer peer_;
  int port_ = 0;
};

}  // namespace kestrune::bot::feishu::testing
