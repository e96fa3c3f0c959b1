// A control-plane service on loopback for the account tests: every request is
// recorded, and each path answers as the test sets it (by default sign-in and
// refresh hand out tokens, credits and the catalogue answer plainly); and waits for
// the refresh task that take no time.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "desktop/account/client.h"
#include "netclient/serve_test.h"

namespace kestrune::desktop::account {

struct SeenRequest {
  std::string method, path, body;
  std::map<std::string, std::string> headers;  // the ones the tests look at
};

inline std::string TokensJson(const std::string& access, const std::string& refresh, const Time& expires,
                              const std::string& status = "active") {
  Json doc = {{"accessToken", access},
              {"accessExpiresAt", expires},
              {"refreshToken", refresh},
              {"refreshExpiresAt", expires.Add(std::chrono::hours(24 * 30))},
              {"user", {{"id", "u-1"}, {"phoneMasked", "138****0000"}, {"status", status}}}};
  return doc.dump();
}

class ControlPlane {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit ControlPlane(const Time& expires = Time::Unix(1767225600).Add(std::chrono::hours(1))) {
    Route("/api/v1/auth/login", Answer(200, TokensJson("access-1", "refresh-1", expires)));
    Route("/api/v1/auth/refresh", Answer(200, TokensJson("access-2", "refresh-2", expires)));
    Route("/api/v1/credits", Answer(200, R"({"availableMicros":5000000,"reservedMicros":1})"));
    Route("/api/v1/catalog", Answer(200, R"({"models":[{"id":"m1","available":true,"contextWindow":8}]})"));
    for (const char* path : {"/api/v1/auth/logout", "/api/v1/auth/sms/send", "/api/v1/auth/password/reset",
                             "/api/v1/auth/password/change"}) {
      Route(path, Answer(200, ""));
    }
    // A connection per request, so stopping never waits for a kept one to time out.
    server_.set_keep_alive_max_count(1);
    auto any = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
    server_.Get(".*", any);
    server_.Post(".*", any);
    port_ = serving_.Start();
  }

  static Handler Answer(int status, std::string body) {
    return [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    };
  }

  // path is the endpoint's, under every prefix.
  void Route(const std::string& path, Handler h) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(h);
  }
  std::string URL(const std::string& prefix = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + prefix;
  }
  std::vector<SeenRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& r : Seen()) out.push_back(r.path);
    return out;
  }
  void Stop() { serving_.Stop(); }

 private:
  void Serve(const httplib::Request& req, httplib::Response& res) {
    Handler h;
    {
      std::lock_guard lock(mu_);
      SeenRequest seen{req.method, req.path, req.body, {}};
      for (const char* name : {"Accept", "X-Request-ID", "User-Agent", "Content-Type", "Authorization"}) {
        seen.headers[name] = req.has_header(name) ? req.get_header_value(name) : "-";
      }
      seen_.push_back(std::move(seen));
      for (const auto& [path, handler] : routes_) {
        if (req.path.size() >= path.size() &&
            req.path.compare(req.path.size() - path.size(), path.size(), path) == 0) {
          h = handler;
        }
      }
    }
    if (h) return h(req, res);
    res.status = 404;
  }

  std::mutex mu_;
  std::map<std::string, Handler> routes_;
  std::vector<SeenRequest> seen_;
  httplib::Server server_;
  testpeers::ServeThread serving_{server_};
  int port_ = -1;
};

// A client of base as the tests make it.
inline std::unique_ptr<Client> TestClient(const std::string& base,
                                          std::shared_ptr<AccountSecretStore> secrets, const Clock* clock) {
  ClientOptions c;
  c.base_url = base;
  c.version = "v1.3.1";
  c.secrets = std::move(secrets);
  c.clock = clock;
  return Client::NewDefault(std::move(c));
}

// The refresh task's waits: each delay is recorded and the clock runs on by it at once.
struct FastWaits {
  explicit FastWaits(FakeClock* c) : clock(c) {}
  FakeClock* clock;
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> delays;

  bool Wait(const Context& ctx, std::chrono::nanoseconds d) {
    if (ctx.Done()) return true;
    {
      std::lock_guard lock(mu);
      delays.push_back(d);
    }
    clock->Advance(d);
    return ctx.Done();
  }
  std::vector<std::chrono::nanoseconds> Delays() {
    std::lock_guard lock(mu);
    return delays;
  }
};

}  // namespace kestrune::desktop::account
