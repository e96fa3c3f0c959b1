// Loopback stand-ins for the QQ platform in the adapter's tests: an HTTP server that
// plays the token service and the open API (the gateway address and the message
// paths) and records every request, and a websocket server that plays the gateway,
// handing the test each frame the client writes and writing the frames the test gives.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/test_wait.h"
#include "bot/qq/qq.h"
#include "netclient/serve_test.h"
#include "netclient/websocket_peer_test.h"

namespace kestrune::bot::qq::testing {

using namespace std::chrono_literals;

// A bound that no loaded run comes near.
inline constexpr auto kBound = kTestEventWait;

// Polls cond until it holds; false after the bound.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds bound = kBound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

inline std::string Golden(const std::string& name) {
  std::ifstream f(std::string(KESTRUNE_TESTDATA) + "/" + name);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string text = ss.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

struct Recorded {
  std::string method;
  std::string path;
  std::string auth;
  std::string appid;
  std::string content_type;
  std::string body;
  Json json() const { return Json::parse(body, nullptr, false); }
};

struct Answer {
  int status = 200;
  std::string body;
};

// The token service and the open API on one loopback server.
class FakeOpenAPI {
 public:
  FakeOpenAPI() {
    server_.Post("/app/getAppAccessToken", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      std::lock_guard lock(mu_);
      ++token_requests_;
      res.status = token_.status;
      res.set_content(token_.body, "application/json");
    });
    server_.Get(R"((/sandbox)?/gateway)", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      std::lock_guard lock(mu_);
      res.status = gateway_.status;
      res.set_content(gateway_.body, "application/json");
    });
    // The published message paths: one-to-one and group chats under /v2, guild
    // channels and guild direct messages without it. Anything else is the 404 the
    // platform answers.
    auto message = [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      Answer a = NextAnswer(req);
      res.status = a.status;
      res.set_content(a.body, "application/json");
    };
    server_.Post(R"(/v2/(users|groups)/[^/]+/messages)", message);
    server_.Post(R"(/(channels|dms)/[^/]+/messages)", message);
    // One request a connection, answered by one worker: parallel sends still wait on
    // the server together, and httplib's workers (built without ThreadSanitizer)
    // never run side by side under it.
    server_.set_keep_alive_max_count(1);
    server_.new_task_queue = [] { return new httplib::ThreadPool(1); };
    port_ = serving_.Start();
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string TokenURL() const { return Base() + "/app/getAppAccessToken"; }

  // Endpoints for an adapter of this server, with a gateway at ws_url.
  Endpoints EndpointsFor(const Clock* clock = nullptr) const {
    Endpoints e = DefaultEndpoints();
    e.token_url = TokenURL();
    e.api_base = Base();
    e.sandbox_api_base = Base() + "/sandbox";
    e.allow_plain_loopback = true;
    e.clock = clock;
    return e;
  }

  void SetToken(int status, std::string body) {
    std::lock_guard lock(mu_);
    token_ = {status, std::move(body)};
  }
  void SetGateway(int status, std::string body) {
    std::lock_guard lock(mu_);
    gateway_ = {status, std::move(body)};
  }
  void SetGatewayURL(const std::string& url) { SetGateway(200, Json{{"url", url}}.dump()); }
  // Answers for the next message requests, in order; then {"id": "m-N"}.
  void AnswerMessage(int status, std::string body) {
    std::lock_guard lock(mu_);
    answers_.push_back({status, std::move(body)});
  }
  // Refuses every Markdown body (msg_type 2) while set, with the platform's code:
  // 50056 says Markdown is not allowed for the bot.
  void RefuseMarkdown(bool refuse, int64_t code = 50056) {
    std::lock_guard lock(mu_);
    refuse_markdown_ = refuse;
    markdown_code_ = code;
  }
  // Refuses every body with a keyboard (304037: no right to buttons) while set.
  void RefuseKeyboard(bool refuse) {
    std::lock_guard lock(mu_);
    refuse_keyboard_ = refuse;
  }
  // The replies taken for one incoming message in a one-to-one chat (the count the
  // platform's pages disagree on) and in a group.
  void SetPassiveLimits(int dm, int group) {
    std::lock_guard lock(mu_);
    passive_dm_ = dm;
    passive_group_ = group;
  }

  std::vector<Recorded> Requests(const std::string& path_part = "") const {
    std::lock_guard lock(mu_);
    std::vector<Recorded> out;
    for (const auto& r : requests_) {
      if (r.path.find(path_part) != std::string::npos) out.push_back(r);
    }
    return out;
  }
  std::vector<Recorded> Messages() const { return Requests("/messages"); }
  int TokenRequests() const {
    std::lock_guard lock(mu_);
    return token_requests_;
  }

 private:
  void Record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    requests_.push_back({req.method, req.path, req.get_header_value("Authorization"),
                         req.get_header_value("X-Union-Appid"), req.get_header_value("Content-Type"),
                         req.body});
  }
  Answer NextAnswer(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    Json j = Json::parse(req.body, nullptr, false);
    if (!j.is_object()) return {400, R"({"code":50006,"message":"empty message"})"};
    if (refuse_markdown_ && j.value("msg_type", 0) == 2)
      return {400, Json{{"code", markdown_code_}, {"message", "markdown refused"}}.dump()};
    if (refuse_keyboard_ && j.contains("keyboard")) return {400, R"({"code":304037,"message":"no keyboard right"})"};
    // Passive replies: only so many for one message id in one-to-one and group chats.
    const bool dm = req.path.starts_with("/v2/users/"), group = req.path.starts_with("/v2/groups/");
    const bool reply = j.contains("msg_id") && j["msg_id"].is_string() &&
                       j["msg_id"].get<std::string>().find_first_not_of(' ') != std::string::npos;
    if ((dm || group) && reply) {
      int& used = passive_used_[req.path + "#" + j["msg_id"].dump()];
      if (used >= (dm ? passive_dm_ : passive_group_)) return {400, R"({"code":22009,"message":"msg limit exceed"})"};
      ++used;
    }
    if (!answers_.empty()) {
      Answer a = answers_.front();
      answers_.pop_front();
      return a;
    }
    const std::string id = "m-" + std::to_string(++sent_);
    // The v2 paths answer {id, timestamp} with the time as a number; the guild paths
    // answer a Message object whose timestamp is ISO 8601 text.
    if (dm || group) return {200, Json{{"id", id}, {"timestamp", 1767196800}}.dump()};
    return {200, Json{{"id", id}, {"channel_id", "c"}, {"content", j.value("content", "")},
                      {"timestamp", "2026-01-01T00:00:00+08:00"}}.dump()};
  }

  mutable std::mutex mu_;
  std::vector<Recorded> requests_;
  std::deque<Answer> answers_;
  Answer token_{200, R"({"access_token":"tok-1","expires_in":7200})"};
  Answer gateway_{200, R"({"url":""})"};
  bool refuse_markdown_ = false;
  int64_t markdown_code_ = 50056;
  bool refuse_keyboard_ = false;
  int passive_dm_ = 4;
  int passive_group_ = 5;
  std::map<std::string, int> passive_used_;
  int token_requests_ = 0;
  int sent_ = 0;
  httplib::Server server_;
  testpeers::ServeThread serving_{server_};
  int port_ = 0;
};

// The gateway's websocket side. Each connection's frames from the client queue up
// for the test, tagged with the connection's number (1 for the first).
class FakeGateway {
 public:
  struct ClientFrame {
    int conn = 0;
    Json frame;
    std::chrono::steady_clock::time_point at;
  };

  FakeGateway() : peer_([this](testpeers::PeerConn& c) { Serve(c); }) { port_ = peer_.Start(); }
  ~FakeGateway() { peer_.Stop(); }

  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/websocket"; }

  // Waits for connection n (1-based) to be open; false after the bound.
  bool WaitConn(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return static_cast<int>(conns_.size()) >= n; });
  }
  // Writes to connection n (the newest when 0).
  bool Send(const Json& frame, int n = 0) {
    std::shared_ptr<testpeers::PeerConn> c;
    {
      std::lock_guard lock(mu_);
      if (conns_.empty()) return false;
      c = n == 0 ? conns_.back() : conns_.at(n - 1);
    }
    return c->Write(frame.dump());
  }
  // Closes the newest connection with a close frame carrying code, as the platform
  // ends a session it refuses.
  bool CloseWith(int code, const std::string& reason = "") {
    std::shared_ptr<testpeers::PeerConn> c;
    {
      std::lock_guard lock(mu_);
      if (conns_.empty()) return false;
      c = conns_.back();
    }
    std::string frame(1, static_cast<char>(0x88));
    frame.push_back(static_cast<char>(2 + reason.size()));
    frame.push_back(static_cast<char>((code >> 8) & 0xff));
    frame.push_back(static_cast<char>(code & 0xff));
    frame += reason;
    c->WriteRaw(frame);
    return true;
  }
  bool SendRaw(const std::string& text) {
    std::shared_ptr<testpeers::PeerConn> c;
    {
      std::lock_guard lock(mu_);
      if (conns_.empty()) return false;
      c = conns_.back();
    }
    return c->Write(text);
  }
  // The client's next frame; nullopt after the bound.
  std::optional<ClientFrame> Next() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kBound, [&] { return !frames_.empty(); })) return std::nullopt;
    ClientFrame f = frames_.front();
    frames_.pop_front();
    return f;
  }
  // The next frame whose op is not a heartbeat's.
  std::optional<ClientFrame> NextNonHeartbeat() {
    for (;;) {
      auto f = Next();
      if (!f || f->frame.value("op", -1) != 1) return f;
    }
  }
  // The upgrade request of connection n.
  std::string Header(int n, const std::string& name) {
    std::lock_guard lock(mu_);
    return std::string(conns_.at(n - 1)->request()[name]);
  }
  int Connections() {
    std::lock_guard lock(mu_);
    return static_cast<int>(conns_.size());
  }
  // Connections whose client has not gone away.
  int Open() {
    std::lock_guard lock(mu_);
    return open_;
  }
  void DropAll() { peer_.DropAll(); }

 private:
  void Serve(testpeers::PeerConn& c) {
    int n = 0;
    {
      std::lock_guard lock(mu_);
      // The peer owns the connection for as long as this handler runs.
      conns_.push_back(std::shared_ptr<testpeers::PeerConn>(&c, [](testpeers::PeerConn*) {}));
      n = static_cast<int>(conns_.size());
      ++open_;
      cv_.notify_all();
    }
    while (auto m = c.Read()) {
      std::lock_guard lock(mu_);
      frames_.push_back({n, Json::parse(m->data, nullptr, false), std::chrono::steady_clock::now()});
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    --open_;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<testpeers::PeerConn>> conns_;
  std::deque<ClientFrame> frames_;
  int open_ = 0;
  testpeers::WebSocketPeer peer_;
  int port_ = 0;
};

inline Json Hello(int64_t interval_ms) {
  return Json{{"op", 10}, {"d", {{"heartbeat_interval", interval_ms}}}};
}
inline Json Ready(const std::string& session_id, int64_t s) {
  return Json{{"op", 0}, {"s", s}, {"t", "READY"}, {"d", {{"session_id", session_id}}}};
}
inline Json Resumed(int64_t s) {
  return Json{{"op", 0}, {"s", s}, {"t", "RESUMED"}, {"d", ""}};
}
inline Json Dispatch(const std::string& type, Json d, int64_t s) {
  return Json{{"op", 0}, {"s", s}, {"t", type}, {"d", std::move(d)}};
}

}  // namespace kestrune::bot::qq::testing
