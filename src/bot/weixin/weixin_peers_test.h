// Loopback stand-ins for the adapter's tests: an HTTP server playing the ilink bot
// service (QR login and status, getupdates, sendmessage, sendtyping) that records
// every request and answers from a script per path, a private state root, and a
// pause that the test releases one at a time.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cctype>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/hash.h"
#include "base/json.h"
#include "bot/weixin/weixin.h"
#include "fileutil/test_util.h"
#include "netclient/serve_test.h"

namespace kestrune::bot::weixin::testing {

using namespace std::chrono_literals;

inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Recorded {
  std::string method;
  std::string path;
  std::string target;  // path and query as sent
  std::map<std::string, std::string> headers;  // by lower-case name, one value a name
  std::vector<std::string> names;              // the header names as sent
  std::string body;

  Json JSON() const { return Json::parse(body, nullptr, false); }
  std::string Header(const std::string& name) const {
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = headers.find(lower);
    return it == headers.end() ? "<absent>" : it->second;
  }
};

struct Answer {
  Answer(int s = 200, std::string b = "", std::string loc = "")
      : status(s), body(std::move(b)), location(std::move(loc)) {}
  int status;
  std::string body;
  std::string location;  // a Location header when set
};

class FakeIlink {
 public:
  // The server stops before the state its handlers read goes.
  ~FakeIlink() {
    HoldPolls(false);
    serving_.Stop();
  }
  // The service's published methods: the QR code is asked with a POST, its status
  // with a GET, everything of the bot with a POST.
  FakeIlink() {
    server_.Get("/ilink/bot/get_qrcode_status",
                [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); });
    for (const char* path : {"/ilink/bot/get_bot_qrcode", "/ilink/bot/getupdates", "/ilink/bot/sendmessage",
                             "/ilink/bot/sendtyping", "/ilink/bot/getconfig"}) {
      server_.Post(path, [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); });
    }
    server_.set_keep_alive_max_count(1);
    // One worker: requests are answered one after another, so the races under test
    // are the adapter's alone and not those of the server's own workers, which the
    // race detector cannot see into.
    server_.new_task_queue = [] { return new httplib::ThreadPool(1); };
    port_ = serving_.Start();
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  Service Svc() const {
    Service s = DefaultService();
    s.default_base = Base();
    s.trust_default_base = true;
    return s;
  }

  // Answers for the next requests of a path ("/ilink/bot/getupdates"), in order; then
  // {"ret":0} (and a QR code for the code request).
  void Script(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    script_[path].push_back(std::move(a));
  }
  void Script(const std::string& path, const Json& body) { Script(path, Answer{200, body.dump()}); }
  // What a path answers once its script is used up.
  void Default(const std::string& path, std::function<Answer(const Recorded&)> answer) {
    std::lock_guard lock(mu_);
    defaults_[path] = std::move(answer);
  }

  // While set, polls are held without an answer, as the service holds one with
  // nothing to say; unset answers them.
  void HoldPolls(bool hold) {
    std::lock_guard lock(mu_);
    hold_polls_ = hold;
    cv_.notify_all();
  }

  std::vector<Recorded> Requests(const std::string& path = "") const {
    std::lock_guard lock(mu_);
    std::vector<Recorded> out;
    for (const auto& r : requests_)
      if (path.empty() || r.path == path) out.push_back(r);
    return out;
  }
  // Waits until n requests of path have arrived; false after a bound no loaded run
  // comes near.
  bool WaitRequests(const std::string& path, size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] {
      size_t k = 0;
      for (const auto& r : requests_) k += r.path == path;
      return k >= n;
    });
  }

 private:
  void Serve(const httplib::Request& req, httplib::Response& res) {
    Answer a{200, R"({"ret":0})"};
    if (req.path == "/ilink/bot/get_bot_qrcode") a.body = R"({"qrcode":"qr-1","qrcode_img_content":"img-1"})";
    if (req.path == "/ilink/bot/getconfig") {
      // A ticket of the user the config is for.
      Json j = Json::parse(req.body, nullptr, false);
      const std::string user = j.is_object() ? j.value("ilink_user_id", "") : "";
      a.body = Json{{"ret", 0}, {"typing_ticket", Base64StdEncode("ticket-" + user)}}.dump();
    }
    {
      std::unique_lock lock(mu_);
      Recorded r{req.method, req.path, req.target, {}, {}, req.body};
      for (const auto& [k, v] : req.headers) {
        std::string lower;
        for (char c : k) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers.emplace(lower, v);
        r.names.push_back(k);
      }
      auto& q = script_[req.path];
      if (!q.empty()) {
        a = q.front();
        q.pop_front();
      } else if (auto d = defaults_.find(req.path); d != defaults_.end()) {
        a = d->second(r);
      }
      requests_.push_back(std::move(r));
      cv_.notify_all();
      if (req.path == "/ilink/bot/getupdates") cv_.wait(lock, [&] { return !hold_polls_; });
    }
    res.status = a.status;
    if (!a.location.empty()) res.set_header("Location", a.location);
    res.set_content(a.body, "application/json");
  }

  httplib::Server server_;
  testpeers::ServeThread serving_{server_};
  int port_ = -1;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Recorded> requests_;
  std::map<std::string, std::deque<Answer>> script_;
  std::map<std::string, std::function<Answer(const Recorded&)>> defaults_;
  bool hold_polls_ = false;
};

// A state root of the test's own, in place of the user's.
class StateRoot {
 public:
  StateRoot() : env_({{"KESTRUNE_STATE_HOME", dir_.path()}, {"KESTRUNE_HOME", dir_.path()}}) {}
  const std::string& path() const { return dir_.path(); }
  std::string Accounts() const { return dir_.path() + "/weixin/accounts"; }
  std::string Account(const std::string& id) const { return Accounts() + "/" + id + ".json"; }
  // Writes an account file as a login would.
  void Save(const std::string& id, const std::string& token, const std::string& base = "") const {
    savedAccount a{token, base, "u", "2026-01-01T00:00:00Z"};
    if (Error err = saveAccount(id, a)) throw std::runtime_error(err.Text());
  }

 private:
  fileutil::testing::TempDir dir_;
  ScopedEnv env_;
};

// The poll loop's pauses: each records its length and holds until the test releases
// it (or the loop's context ends).
class Pauses {
 public:
  std::function<bool(const Context&, std::chrono::nanoseconds)> Func() {
    return [this](const Context& ctx, std::chrono::nanoseconds d) {
      // Registered before the lock is taken: on an ended context it runs at once.
      auto wake = ctx.OnDone([this] {
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      seen_.push_back(d);
      const size_t mine = seen_.size();
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_ >= mine || ctx.Done(); });
      return !ctx.Done();
    };
  }
  // The length of the n-th pause (from 1) once the loop has reached it.
  std::optional<std::chrono::nanoseconds> Await(size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 60s, [&] { return seen_.size() >= n; })) return std::nullopt;
    return seen_[n - 1];
  }
  void Release() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::nanoseconds> seen_;
  size_t released_ = 0;
};

}  // namespace kestrune::bot::weixin::testing
