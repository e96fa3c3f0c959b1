#include "plugin/transport_http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/env.h"
#include "base/format.h"
#include "netclient/serve_test.h"
#include "plugin/client.h"
#include "plugin/jsonrpc.h"

namespace kestrune::plugin {
namespace {

using Handler = std::function<void(const Json& message, httplib::Response& res)>;

// A cpp-httplib server on loopback playing an MCP server; handler answers each POST
// (and each DELETE, as a message with the method "DELETE") and every request's
// headers are kept.
class Peer {
 public:
  // The server stops before the state its handlers read goes.
  ~Peer() { serving_.Stop(); }
  explicit Peer(Handler handler) : handler_(std::move(handler)) {
    server_.Post(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      Json message = ParseJson(req.body).value_or(Json());
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      handler_(message, res);
    });
    server_.Delete(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      handler_(Json{{"method", "DELETE"}}, res);
    });
    port_ = serving_.Start();
  }
  std::string URL(std::string_view tail = "/mcp") const {
    return Sprintf("http://127.0.0.1:%d%s", port_, tail);
  }
  std::vector<httplib::Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int port() const { return port_; }

 private:
  Handler handler_;
  httplib::Server server_;
  testpeers::ServeThread serving_{server_};
  int port_ = -1;
  std::mutex mu_;
  std::vector<httplib::Request> requests_;
};

std::string answer(const Json& message, const Json& result) {
  return MustMarshal(Json{{"jsonrpc", "2.0"}, {"id", message.value("id", 0)}, {"result", result}});
}

TransportPtr open(const std::string& url, std::map<std::string, std::string> headers = {}) {
  ServerLaunch launch;
  launch.name = "remote";
  launch.type = "http";
  launch.url = url;
  launch.headers = std::move(headers);
  auto t = newHTTPTransport(launch);
  EXPECT_TRUE(t.has_value()) << t.error().Text();
  return t ? *t : nullptr;
}

TEST(HTTPTransportTest, EmptyURLIsRefusedAtCreation) {
  ServerLaunch launch;
  launch.name = "remote";
  auto t = newHTTPTransport(launch);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Text(), R"(http plugin "remote": url is required)");
}

TEST(HTTPTransportTest, SessionAndHeadersAreSetInOrderEachReplacingTheOneBefore) {
  Peer peer([](const Json& m, httplib::Response& res) {
    res.set_header("Mcp-Session-Id", "s-1");
    res.set_content(answer(m, {{"ok", true}}), "application/json");
  });
  TransportPtr t =
      open(peer.URL(), {{"accept", "application/json"}, {"mcp-session-id", "mine"}, {"x-team", "a"}});
  ASSERT_TRUE(t->Call(Context::Background(), "initialize", Json::object()).has_value());
  ASSERT_FALSE(t->Notify(Context::Background(), "notifications/initialized", Json::object()));
  auto result = t->Call(Context::Background(), "tools/list", Json::object());
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(*result, R"({"ok":true})");
  auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].get_header_value("Mcp-Session-Id"), "mine");  // none known yet
  EXPECT_EQ(requests[1].get_header_value("Mcp-Session-Id"), "s-1");
  EXPECT_EQ(requests[2].get_header_value("Mcp-Session-Id"), "s-1");
  EXPECT_EQ(requests[2].get_header_value_count("Mcp-Session-Id"), 1u);
  EXPECT_EQ(requests[2].get_header_value("Accept"), "application/json");
  EXPECT_EQ(requests[2].get_header_value_count("Accept"), 1u);
  EXPECT_EQ(requests[2].get_header_value("X-Team"), "a");
  EXPECT_EQ(requests[2].get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(ParseJson(requests[0].body)->value("id", 0), 1);
  EXPECT_EQ(ParseJson(requests[2].body)->value("id", 0), 2);
  EXPECT_FALSE(ParseJson(requests[1].body)->contains("id"));
}

// Event streams as servers send them; every answer below is to the request's id 1.
TEST(HTTPTransportTest, EventStreams) {
  const std::string ok = R"({"jsonrpc":"2.0","id":1,"result":{"v":1}})";
  struct Case {
    std::string name, content_type, stream, want, want_error;
  };
  const std::vector<Case> cases = {
      {"charset parameter", "text/event-stream; charset=utf-8", "data: " + ok + "\n\n", R"({"v":1})", ""},
      {"progress first", "text/event-stream",
       "event: message\nid: 7\nretry: 10\n: note\ndata: "
       R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})"
       "\n\ndata: {\"jsonrpc\":\"2.0\",\"id\":9,\"result\":1}\n\ndata: not json\n\ndata: " +
           ok + "\n\n",
       R"({"v":1})", ""},
      {"split over two data lines", "text/event-stream",
       "data: {\"jsonrpc\":\"2.0\",\"id\":1,\r\ndata: \"result\":{\"v\":1}}\r\n\r\n", R"({"v":1})", ""},
      {"no blank after colon", "text/event-stream", "data:" + ok + "\n\n", R"({"v":1})", ""},
      {"two blanks after colon", "text/event-stream", "data:  " + ok + "\n\n", R"({"v":1})", ""},
      {"no closing empty line", "text/event-stream", "data: " + ok, R"({"v":1})", ""},
      {"error answer", "text/event-stream",
       "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32602,\"message\":\"bad\"}}\n\n", "",
       R"(plugin "remote": rpc error -32602: bad)"},
      {"no answer", "text/event-stream", "data: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":1}\n\n", "",
       R"(plugin "remote": SSE stream ended without a response to id 1)"},
      {"answer after the 16 MiB", "text/event-stream",
       ": " + std::string(kHTTPBodyLimit, 'x') + "\n\ndata: " + ok + "\n\n", "",
       R"(plugin "remote": SSE stream ended without a response to id 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer([&](const Json&, httplib::Response& res) { res.set_content(c.stream, c.content_type); });
    auto result = open(peer.URL())->Call(Context::Background(), "tools/call", Json::object());
    if (c.want_error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().Text();
      EXPECT_EQ(*result, c.want);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().Text(), c.want_error);
    }
  }
}

TEST(HTTPTransportTest, StatusesAndBodies) {
  const std::string expired =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Session NOT Found"}})";
  const std::string forgotten =
      R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Bad Request: No valid session ID provided"},"id":2})";
  struct Case {
    std::string name;
    int status;
    std::string body, want_error;
    bool expired;
  };
  const std::vector<Case> cases = {
      {"accepted without a body", 202, "", R"(plugin "remote": decode response: )", false},
      {"long error body", 500, "  " + std::string(10000, 'e'),
       R"(plugin "remote": tools/list: http 500: )" + std::string(4094, 'e'), false},
      {"plain 404", 404, "no such page", R"(plugin "remote": tools/list: http 404: no such page)", false},
      {"expired session", 404, expired, R"(plugin "remote": tools/list: http 404: )" + expired, true},
      {"forgotten session", 400, forgotten, R"(plugin "remote": tools/list: http 400: )" + forgotten, true},
      {"other 400", 400, "Bad Request: Unsupported protocol version",
       R"(plugin "remote": tools/list: http 400: Bad Request: Unsupported protocol version)", false},
      {"redirect", 307, "", R"(plugin "remote": tools/list: http 307: )", false},
      {"json too long", 200, std::string(kHTTPBodyLimit + 10, ' ') + "{}",
       R"(plugin "remote": decode response: )", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool first = true;
    Peer peer([&](const Json& m, httplib::Response& res) {
      res.set_header("Mcp-Session-Id", "s-1");
      if (first) {
        first = false;
        res.set_content(answer(m, Json::object()), "application/json");
        return;
      }
      res.status = c.status;
      if (c.status == 307) res.set_header("Location", "/elsewhere");
      res.set_content(c.body, "application/json");
    });
    TransportPtr t = open(peer.URL());
    ASSERT_TRUE(t->Call(Context::Background(), "initialize", Json::object()).has_value());
    auto result = t->Call(Context::Background(), "tools/list", Json::object());
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().Text().starts_with(c.want_error)) << result.error().Text();
    EXPECT_EQ(IsHTTPSessionExpired(result.error()), c.expired);
    if (c.name == "redirect" || c.name == "long error body") {
      EXPECT_EQ(result.error().Text(), c.want_error);
    }
    // The session is forgotten only on an expiry: the next request tells.
    (void)t->Notify(Context::Background(), "notifications/x", Json::object());
    EXPECT_EQ(peer.Requests().back().has_header("Mcp-Session-Id"), !c.expired);
    auto paths = peer.Requests();
    for (const auto& r : paths) EXPECT_EQ(r.path, "/mcp");  // the redirect was not followed
  }
}

TEST(HTTPTransportTest, ExpiryTestNeedsTheErrorCodeAndText) {
  EXPECT_TRUE(
      isHTTPSessionExpiredResponse(404, R"( {"error":{"code":-32001,"message":"x session not found y"}} )"));
  EXPECT_FALSE(
      isHTTPSessionExpiredResponse(400, R"({"error":{"code":-32001,"message":"session not found"}})"));
  EXPECT_FALSE(
      isHTTPSessionExpiredResponse(404, R"({"error":{"code":-32000,"message":"session not found"}})"));
  EXPECT_FALSE(isHTTPSessionExpiredResponse(404, R"({"error":{"code":-32001,"message":"gone"}})"));
  EXPECT_FALSE(isHTTPSessionExpiredResponse(404, "session not found"));
}

TEST(HTTPTransportTest, NotificationAnswers) {
  int status = 202;
  Peer peer([&](const Json&, httplib::Response& res) {
    res.status = status;
    res.set_content(std::string(1000, 'z'), "text/plain");
  });
  TransportPtr t = open(peer.URL());
  EXPECT_FALSE(t->Notify(Context::Background(), "notifications/initialized", Json::object()));
  status = 400;
  Error err = t->Notify(Context::Background(), "notifications/initialized", Json::object());
  EXPECT_EQ(err.Text(), R"(plugin "remote": notifications/initialized: http 400)");
}

// The client over HTTP: a server that forgets the session gets one new handshake,
// without the old id, and the call is repeated once.
TEST(HTTPTransportTest, ExpiredSessionIsInitialisedAgainExactlyOnce) {
  int sessions = 0;
  int expire = 1;
  Peer peer([&](const Json& m, httplib::Response& res) {
    const std::string method = m.value("method", "");
    if (method == "initialize") {
      res.set_header("Mcp-Session-Id", Sprintf("s-%d", ++sessions));
      res.set_content(answer(m, {{"protocolVersion", "2025-06-18"}, {"capabilities", {{"tools", Json::object()}}}}),
                      "application/json");
    } else if (method == "tools/list" && expire > 0) {
      --expire;
      res.status = 404;
      res.set_content(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Session not found"}})",
                      "application/json");
    } else if (method == "tools/list") {
      res.set_content("data: " + answer(m, {{"tools", Json::array({{{"name", "echo"}}})}}) + "\n\n",
                      "text/event-stream");
    } else {
      res.status = 202;
    }
  });
  ServerLaunch launch;
  launch.name = "remote";
  launch.type = "streamable_http";
  launch.url = peer.URL();
  auto c = Client::Start(Context::Background(), Context::Background(), launch);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  auto tools = (*c)->ListTools(Context::Background());
  ASSERT_TRUE(tools.has_value()) << tools.error().Text();
  ASSERT_EQ(tools->size(), 1u);
  EXPECT_EQ(sessions, 2);
  std::vector<std::string> seen;
  for (const auto& r : peer.Requests())
    seen.push_back(ParseJson(r.body)->value("method", "") + "@" + r.get_header_value("Mcp-Session-Id"));
  EXPECT_EQ(seen,
            (std::vector<std::string>{"initialize@", "notifications/initialized@s-1", "tools/list@s-1",
                                      "initialize@", "notifications/initialized@s-2", "tools/list@s-2"}));

  // Expired again and again: one new handshake, then the error.
  expire = 100;
  auto again = (*c)->Call(Context::Background(), "tools/list", Json::object());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(IsHTTPSessionExpired(again.error()));
  EXPECT_EQ(sessions, 3);
}

// What an MCP server over HTTP answers: the handshake (with the protocol version it
// chose, or none when version is null) under a new session s-N, one tool "echo", and
// 202 to notifications and to DELETE. forget(message) may answer instead, as a
// server that no longer knows the session does.
struct ServerPeer {
  Json version = "2025-11-25";
  int sessions = 0;
  std::function<bool(const Json&, httplib::Response&)> forget;

  Handler handler() {
    return [this](const Json& m, httplib::Response& res) {
      const std::string method = m.value("method", "");
      if (method != "initialize" && forget && forget(m, res)) return;
      if (method == "initialize") {
        res.set_header("Mcp-Session-Id", Sprintf("s-%d", ++sessions));
        Json result = {{"capabilities", {{"tools", Json::object()}}}, {"serverInfo", {{"name", "peer"}}}};
        if (!version.is_null()) result["protocolVersion"] = version;
        res.set_content(answer(m, result), "application/json");
      } else if (method == "tools/list") {
        res.set_content("data: " + answer(m, {{"tools", Json::array({{{"name", "echo"}}})}}) + "\n\n",
                        "text/event-stream");
      } else if (method == "tools/call") {
        res.set_content(answer(m, {{"content", Json::array({{{"type", "text"}, {"text", "echoed"}}})}}),
                        "application/json");
      } else {
        res.status = 202;
      }
    };
  }
};

ServerLaunch httpLaunch(const std::string& url) {
  ServerLaunch launch;
  launch.name = "remote";
  launch.type = "http";
  launch.url = url;
  return launch;
}

// Each request as method@session@protocol-version header ("-" where a header is
// absent); a DELETE shows as DELETE.
std::vector<std::string> exchanges(Peer& peer) {
  std::vector<std::string> seen;
  for (const auto& r : peer.Requests()) {
    const std::string method = r.method == "DELETE" ? "DELETE" : ParseJson(r.body)->value("method", "");
    auto header = [&](const char* name) { return r.has_header(name) ? r.get_header_value(name) : "-"; };
    seen.push_back(method + "@" + header("Mcp-Session-Id") + "@" + header("MCP-Protocol-Version"));
  }
  return seen;
}

// The client offers the newest protocol version, accepts the answers it can speak
// and sends the one the server chose with every request after the handshake; any
// other answer ends the handshake with both versions named, and the session the
// server opened for it is ended.
TEST(HTTPClientTest, ProtocolVersionIsNegotiatedAndSentWithEveryLaterRequest) {
  struct Case {
    Json answered;
    std::string want_error;  // empty: accepted
  } cases[] = {
      {"2025-11-25", ""},
      {"2025-06-18", ""},
      {"2025-03-26", ""},
      {"2024-11-05", ""},
      {"2099-01-01",
       R"(plugin "remote": the server answered MCP protocol version "2099-01-01" to the offered "2025-11-25"; )"
       "this client speaks 2025-11-25, 2025-06-18, 2025-03-26 and 2024-11-05"},
      {"2024-10-07",
       R"(plugin "remote": the server answered MCP protocol version "2024-10-07" to the offered "2025-11-25"; )"
       "this client speaks 2025-11-25, 2025-06-18, 2025-03-26 and 2024-11-05"},
      {" 2025-06-18",
       R"(plugin "remote": the server answered MCP protocol version " 2025-06-18" to the offered "2025-11-25"; )"
       "this client speaks 2025-11-25, 2025-06-18, 2025-03-26 and 2024-11-05"},
      {nullptr,
       R"(plugin "remote": the server's answer to initialize names no MCP protocol version (offered "2025-11-25"))"},
      {20251125,
       R"(plugin "remote": the server's answer to initialize names no MCP protocol version (offered "2025-11-25"))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answered.dump());
    ServerPeer server;
    server.version = c.answered;
    Peer peer(server.handler());
    auto client = Client::Start(Context::Background(), Context::Background(), httpLaunch(peer.URL()));
    const auto requests = peer.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(ParseJson(requests[0].body)->at("params").value("protocolVersion", ""), "2025-11-25");
    if (!c.want_error.empty()) {
      ASSERT_FALSE(client.has_value());
      EXPECT_EQ(client.error().Text(), c.want_error);
      EXPECT_EQ(exchanges(peer), (std::vector<std::string>{"initialize@-@-", "DELETE@s-1@-"}));
      continue;
    }
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    auto tools = (*client)->ListTools(Context::Background());
    ASSERT_TRUE(tools.has_value()) << tools.error().Text();
    ASSERT_EQ(tools->size(), 1u);
    EXPECT_EQ(tools->front()->Execute(Context::Background(), "{}").text, "echoed");
    (*client)->Close();
    const std::string v = c.answered.get<std::string>();
    EXPECT_EQ(exchanges(peer), (std::vector<std::string>{"initialize@-@-", "notifications/initialized@s-1@" + v,
                                                         "tools/list@s-1@" + v, "tools/call@s-1@" + v,
                                                         "DELETE@s-1@" + v}));
  }
}

// A server that no longer knows the session, as each kind of server says so, gets
// one new handshake without the old id and the call once more; any other refusal
// stays the call's error.
TEST(HTTPClientTest, ForgottenSessionIsInitialisedAgainOnce) {
  const std::string no_valid_id =
      R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Bad Request: No valid session ID provided"},"id":2})";
  const std::string not_found =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Session not found"}})";
  struct Case {
    std::string name;
    int status;
    std::string body;
    bool again;
  } cases[] = {
      {"400 no valid session id, as JSON-RPC", 400, no_valid_id, true},
      {"400 no valid session id, as plain text", 400, "Bad Request: No valid session ID provided", true},
      {"400 invalid session id", 400, R"({"error":{"code":-32600,"message":"Invalid session ID"}})", true},
      {"404 session not found", 404, not_found, true},
      {"400 unsupported protocol version", 400,
       R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Bad Request: Unsupported protocol version: x"},"id":null})",
       false},
      {"400 bad arguments", 400, R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params"},"id":2})",
       false},
      {"400 session id required", 400, "Bad Request: Mcp-Session-Id header is required", false},
      {"400 empty", 400, "", false},
      {"500 no valid session id", 500, no_valid_id, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerPeer server;
    int forget = 1;
    server.forget = [&](const Json& m, httplib::Response& res) {
      if (m.value("method", "") != "tools/list" || forget == 0) return false;
      --forget;
      res.status = c.status;
      res.set_content(c.body, "application/json");
      return true;
    };
    Peer peer(server.handler());
    auto client = Client::Start(Context::Background(), Context::Background(), httpLaunch(peer.URL()));
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    auto tools = (*client)->ListTools(Context::Background());
    const std::string v = "2025-11-25";
    if (!c.again) {
      ASSERT_FALSE(tools.has_value());
      EXPECT_EQ(tools.error().Text(),
                Sprintf(R"(plugin "remote": tools/list: http %d: %s)", c.status, c.body));
      EXPECT_FALSE(IsHTTPSessionExpired(tools.error()));
      EXPECT_EQ(server.sessions, 1);
      continue;
    }
    ASSERT_TRUE(tools.has_value()) << tools.error().Text();
    EXPECT_EQ(exchanges(peer),
              (std::vector<std::string>{"initialize@-@-", "notifications/initialized@s-1@" + v,
                                        "tools/list@s-1@" + v, "initialize@-@-",
                                        "notifications/initialized@s-2@" + v, "tools/list@s-2@" + v}));

    // Forgotten again and again: one new handshake, then the error.
    forget = 100;
    auto again = (*client)->Call(Context::Background(), "tools/list", Json::object());
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(IsHTTPSessionExpired(again.error())) << again.error().Text();
    EXPECT_EQ(server.sessions, 3);
  }
}

// A 400 that speaks of a session id is no sign of a forgotten session when the
// request carried none.
TEST(HTTPTransportTest, NoValidSessionIDWithoutASessionSentStaysAnError) {
  Peer peer([](const Json&, httplib::Response& res) {
    res.status = 400;
    res.set_content("Bad Request: No valid session ID provided", "text/plain");
  });
  auto result = open(peer.URL())->Call(Context::Background(), "tools/list", Json::object());
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(IsHTTPSessionExpired(result.error()));
  EXPECT_EQ(result.error().Text(),
            R"(plugin "remote": tools/list: http 400: Bad Request: No valid session ID provided)");
}

// Closing ends the session at the server with a DELETE that carries its id and the
// configured headers, once, to the configured address only; without a session
// nothing is sent, and a server that refuses the DELETE, redirects it or never
// answers it does not keep Close from returning.
TEST(HTTPTransportTest, CloseEndsTheSessionWithDelete) {
  struct Case {
    std::string name;
    bool session;
    int delete_status;
    bool hang;
    std::vector<std::string> want;
  } cases[] = {
      {"session", true, 200, false, {"initialize@-@-", "DELETE@s-1@-"}},
      {"no session", false, 200, false, {"initialize@-@-"}},
      {"refused", true, 405, false, {"initialize@-@-", "DELETE@s-1@-"}},
      {"redirected", true, 307, false, {"initialize@-@-", "DELETE@s-1@-"}},
      {"never answered", true, 200, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    Peer peer([&](const Json& m, httplib::Response& res) {
      if (m.value("method", "") == "DELETE") {
        std::unique_lock lock(mu);
        if (c.hang) cv.wait(lock, [&] { return released; });
        res.status = c.delete_status;
        if (c.delete_status == 307) res.set_header("Location", "/elsewhere");
        return;
      }
      if (c.session) res.set_header("Mcp-Session-Id", "s-1");
      res.set_content(answer(m, Json::object()), "application/json");
    });
    ServerLaunch launch = httpLaunch(peer.URL());
    launch.headers = {{"Authorization", "Bearer k"}};
    auto t = newHTTPTransport(launch, std::chrono::milliseconds(c.hang ? 500 : 60000));
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    ASSERT_TRUE((*t)->Call(Context::Background(), "initialize", Json::object()).has_value());
    (*t)->Close();
    (*t)->Close();
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
    if (!c.hang) {  // else only that Close returned
      EXPECT_EQ(exchanges(peer), c.want);
    }
    for (const auto& r : peer.Requests()) {
      EXPECT_EQ(r.get_header_value("Authorization"), "Bearer k");
      EXPECT_EQ(r.path, "/mcp");
    }
  }
}

TEST(HTTPTransportTest, ProxyFromTheEnvironment) {
  Peer proxy([](const Json& m, httplib::Response& res) {
    res.set_content(answer(m, "via proxy"), "application/json");
  });
  ScopedEnv env({{"HTTP_PROXY", proxy.URL("")},
                 {"http_proxy", std::nullopt},
                 {"NO_PROXY", std::nullopt},
                 {"no_proxy", std::nullopt}});
  auto result = open("http://mcp.invalid/mcp")->Call(Context::Background(), "ping", Json::object());
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(*result, R"("via proxy")");
  EXPECT_EQ(proxy.Requests().at(0).get_header_value("Host"), "mcp.invalid");
}

// Keys in the address stay out of every text, whatever the failure.
TEST(HTTPTransportTest, TextsNeverShowTheQueryOrUserInformation) {
  const int free_port = 1;  // nothing listens there: the connection is refused
  const std::vector<std::string> urls = {
      Sprintf("http://user:SECRET1@127.0.0.1:%d/mcp?key=SECRET2#SECRET3", free_port),
      Sprintf("http://127.0.0.1:%d/mcp?api_key=SECRET2&x=\"q\"", free_port),
      "ftp://user:SECRET1@host/mcp?key=SECRET2",
      "http://us%zz:SECRET1@host/?key=SECRET2",
      "http://user:SECR/ET1@host/?key=SECRET2",
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    auto result = open(url)->Call(Context::Background(), "tools/list", Json::object());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Text().find("SECR"), std::string::npos) << result.error().Text();
  }
  EXPECT_EQ(ShownURL("https://u:p@h.example:8/a/b?k=v#f"), "https://h.example:8/a/b");
}

TEST(HTTPTransportTest, ContextEndStaysRecognisable) {
  Peer peer([](const Json&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
      sink.write(": waiting\n\n", 11);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return true;
    });
  });
  CancelableContext ctx = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto result = open(peer.URL())->Call(ctx.ctx, "tools/call", Json::object());
  ctx.cancel();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(kErrDeadlineExceeded)) << result.error().Text();
  EXPECT_TRUE(result.error().Text().starts_with(R"(plugin "remote": read SSE: )")) << result.error().Text();
}

}  // namespace
}  // namespace kestrune::plugin
