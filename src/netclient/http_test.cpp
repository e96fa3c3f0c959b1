#include "netclient/http.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "base/env.h"
#include "netclient/testpeers_test.h"

namespace kestrune::netclient {
namespace {

using namespace std::chrono_literals;
using testpeers::HttpServer;

Client Direct(Duration response_header_timeout = {}) {
  ProxySpec off;
  off.mode = "off";
  return *NewHTTPClient({}, {}, {}, response_header_timeout, false, off);
}

Request Get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

TEST(HttpClient, ExchangeWithHeadersAndBody) {
  HttpServer s;
  s.server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    res.set_header("X-Seen-Type", req.get_header_value("Content-Type"));
    res.set_header("X-Seen-Key", req.get_header_value("X-Api-Key"));
    res.set_header("X-Seen-Agent", req.get_header_value("User-Agent"));
    res.set_content(req.method + " " + req.body, "text/plain");
  });
  s.Start();

  Request r;
  r.method = "POST";
  r.url = s.URL("/echo");
  r.headers.Set("x-api-key", "k1");
  r.headers.Set("Content-Type", "application/json");
  r.body = R"({"a":1})";
  auto resp = Direct().Do(Context::Background(), r);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status(), 201);
  EXPECT_EQ(resp->headers().Get("x-seen-type"), "application/json");
  EXPECT_EQ(resp->headers().Get("X-SEEN-KEY"), "k1");
  EXPECT_FALSE(resp->headers().Get("X-Seen-Agent").empty());
  auto body = resp->ReadAll();
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, R"(POST {"a":1})");

  // Without a content type none is invented.
  r.headers.Del("Content-Type");
  resp = Direct().Do(Context::Background(), r);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->headers().Get("X-Seen-Type"), "");
}

TEST(HttpClient, BodyLineByLine) {
  HttpServer s;
  const std::string longest(Response::kMaxLine, 'x');
  s.server.Get("/lines", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
      for (std::string_view piece : {"data: a\r\n", "\n", "par", "tial", "\r\nlast"}) {
        sink.write(piece.data(), piece.size());
        std::this_thread::sleep_for(2ms);
      }
      sink.done();
      return true;
    });
  });
  s.server.Get("/long", [&longest](const httplib::Request& req, httplib::Response& res) {
    std::string body = longest + (req.has_param("over") ? "x" : "") + "\nnext\n";
    res.set_content(body, "text/plain");
  });
  s.Start();

  auto resp = Direct().Do(Context::Background(), Get(s.URL("/lines")));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  std::vector<std::string> lines;
  std::string line;
  for (;;) {
    auto more = resp->ReadLine(&line);
    ASSERT_TRUE(more.has_value()) << more.error().Text();
    if (!*more) break;
    lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"data: a", "", "partial", "last"}));

  resp = Direct().Do(Context::Background(), Get(s.URL("/long")));
  ASSERT_TRUE(resp.has_value());
  ASSERT_TRUE(*resp->ReadLine(&line));
  EXPECT_EQ(line.size(), Response::kMaxLine);
  ASSERT_TRUE(*resp->ReadLine(&line));
  EXPECT_EQ(line, "next");

  resp = Direct().Do(Context::Background(), Get(s.URL("/long?over=1")));
  ASSERT_TRUE(resp.has_value());
  auto too_long = resp->ReadLine(&line);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_TRUE(too_long.error().Is(kErrLineTooLong));
}

// A stream that sends one line and then nothing until the test ends.
void AddHeldStream(HttpServer& s) {
  s.server.Get("/held", [&s](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&s](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("first\n", 6);
        return true;
      }
      s.Hold();
      sink.done();
      return true;
    });
  });
}

TEST(HttpClient, CloseFromAnotherTaskEndsABlockedRead) {
  HttpServer s;
  AddHeldStream(s);
  s.Start();
  auto resp = Direct().Do(Context::Background(), Get(s.URL("/held")));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  std::string line;
  ASSERT_TRUE(*resp->ReadLine(&line));
  EXPECT_EQ(line, "first");
  std::function<void()> closer = resp->Closer();
  std::jthread watchdog([closer] {
    std::this_thread::sleep_for(20ms);
    closer();
  });
  auto next = resp->ReadLine(&line);
  ASSERT_FALSE(next.has_value());
  EXPECT_TRUE(next.error().Is(kErrBodyClosed));
  resp->Close();  // again: harmless
}

TEST(HttpClient, CancellationEndsWaitingAndReading) {
  HttpServer s;
  AddHeldStream(s);
  s.server.Get("/slow-headers", [&s](const httplib::Request&, httplib::Response& res) {
    s.Hold();
    res.set_content("late", "text/plain");
  });
  s.Start();

  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::jthread canceller([cancel] {
      std::this_thread::sleep_for(20ms);
      cancel();
    });
    auto resp = Direct().Do(ctx, Get(s.URL("/slow-headers")));
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(resp.error().Is(kErrCanceled));
    EXPECT_EQ(resp.error().Text(), "Get \"" + s.URL("/slow-headers") + "\": context canceled");
  }
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto resp = Direct().Do(ctx, Get(s.URL("/held")));
    ASSERT_TRUE(resp.has_value());
    std::string line;
    ASSERT_TRUE(*resp->ReadLine(&line));
    std::jthread canceller([cancel] {
      std::this_thread::sleep_for(20ms);
      cancel();
    });
    auto next = resp->ReadLine(&line);
    ASSERT_FALSE(next.has_value());
    EXPECT_TRUE(next.error().Is(kErrCanceled));
  }
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    auto resp = Direct().Do(ctx, Get(s.URL("/held")));
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(resp.error().Is(kErrCanceled));
  }
}

TEST(HttpClient, TimeOuts) {
  HttpServer s;
  s.server.Get("/slow-headers", [&s](const httplib::Request&, httplib::Response& res) {
    s.Hold();
    res.set_content("late", "text/plain");
  });
  s.Start();
  auto resp = Direct(50ms).Do(Context::Background(), Get(s.URL("/slow-headers")));
  ASSERT_FALSE(resp.has_value());
  ASSERT_NE(resp.error().As<NetError>(), nullptr);
  EXPECT_TRUE(resp.error().As<NetError>()->timeout);
  EXPECT_NE(resp.error().Text().find("timeout awaiting response headers"), std::string::npos)
      << resp.error().Text();

  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  resp = Direct().Do(ctx, Get(s.URL("/slow-headers")));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(kErrDeadlineExceeded));

  ProxySpec off;
  off.mode = "off";
  Client bounded(*NewTransport({}, {}, {}, {}, false, off), 30ms);
  resp = bounded.Do(Context::Background(), Get(s.URL("/slow-headers")));
  ASSERT_FALSE(resp.has_value());
  ASSERT_NE(resp.error().As<NetError>(), nullptr);
  EXPECT_TRUE(resp.error().As<NetError>()->timeout);
}

TEST(Headers, CaseInsensitiveFields) {
  Headers h;
  h.Add("X-Trace", "1");
  h.Add("x-trace", "2");
  h.Set("Content-Type", "a");
  h.Set("content-type", "b");
  EXPECT_EQ(h.Values("X-TRACE"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(h.Get("Content-Type"), "b");
  EXPECT_EQ(h.Fields().size(), 3u);
  h.Del("x-Trace");
  EXPECT_FALSE(h.Has("X-Trace"));
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_EQ(CanonicalHeaderKey("x-api-KEY"), "X-Api-Key");
  EXPECT_EQ(CanonicalHeaderKey("anthropic-version"), "Anthropic-Version");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
}

TEST(HttpClient, TransportSettings) {
  ProxySpec off;
  off.mode = "off";
  auto t = NewTransport({}, {}, {}, {}, true, off);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ((*t)->dial_timeout, std::chrono::seconds(30));
  EXPECT_EQ((*t)->keep_alive, std::chrono::seconds(30));
  EXPECT_TRUE((*t)->ipv4_only);
  EXPECT_FALSE(static_cast<bool>((*t)->proxy));
  auto plain = NewTransport(5s, {}, 15s, 120s, false, ProxySpec{});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)->dial_timeout, std::chrono::seconds(5));
  EXPECT_EQ((*plain)->keep_alive, Duration::zero());
  EXPECT_EQ((*plain)->response_header_timeout, std::chrono::seconds(120));
  EXPECT_TRUE(static_cast<bool>((*plain)->proxy));  // "" is auto: the environment's proxies

  ProxySpec bad;
  bad.mode = "custom";
  auto refused = NewHTTPClient({}, {}, {}, {}, false, bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "network proxy server is required when proxy_mode = custom");

  HttpServer s;
  s.server.Get("/",
               [](const httplib::Request&, httplib::Response& res) { res.set_content("v4", "text/plain"); });
  s.Start();
  auto resp = Client(*t).Do(Context::Background(), Get(s.URL("/")));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(*resp->ReadAll(), "v4");
}

TEST(HttpClient, TransportFailures) {
  int closed_port = testpeers::FreePort();
  auto refused =
      Direct().Do(Context::Background(), Get("http://127.0.0.1:" + std::to_string(closed_port) + "/"));
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(refused.error().As<NetError>(), nullptr);
  EXPECT_EQ(refused.error().As<NetError>()->os_errno, ECONNREFUSED);

  testpeers::RawServer raw({"", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
                            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"});
  auto nothing = Direct().Do(Context::Background(), Get(raw.URL()));
  ASSERT_FALSE(nothing.has_value());
  EXPECT_TRUE(nothing.error().Is(kErrEOF)) << nothing.error().Text();
  EXPECT_NE(nothing.error().As<NetError>(), nullptr);

  for (int i = 0; i < 2; ++i) {
    auto cut = Direct().Do(Context::Background(), Get(raw.URL()));
    ASSERT_TRUE(cut.has_value()) << cut.error().Text();
    auto body = cut->ReadAll();
    ASSERT_FALSE(body.has_value()) << i << ": " << *body;
    EXPECT_TRUE(body.error().Is(kErrUnexpectedEOF)) << body.error().Text();
  }

  auto scheme = Direct().Do(Context::Background(), Get("ftp://127.0.0.1/x"));
  ASSERT_FALSE(scheme.has_value());
  EXPECT_EQ(scheme.error().Text(), R"(Get "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")");
}

TEST(HttpClient, CredentialsStayOutOfMessages) {
  // "user:pass@host" without a scheme parses with the user name as the scheme.
  auto request = Direct().Do(Context::Background(), Get("alice:hunter2@127.0.0.1:1/v1"));
  ASSERT_FALSE(request.has_value());
  EXPECT_EQ(request.error().Text(), R"(Get "127.0.0.1:1/v1": unsupported protocol scheme "")");

  for (const char* name : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
    ASSERT_FALSE(Unsetenv(name));
  }
  ASSERT_FALSE(Setenv("HTTPS_PROXY", "alice:hunter2@proxy:80x"));
  ProxySpec env;
  env.mode = "env";
  auto proxied =
      NewHTTPClient({}, {}, {}, {}, false, env)->Do(Context::Background(), Get("https://api.example/"));
  ASSERT_FALSE(Unsetenv("HTTPS_PROXY"));
  ASSERT_FALSE(proxied.has_value());
  EXPECT_EQ(proxied.error().Text(),
            R"(Get "https://api.example/": proxyconnect: unsupported proxy scheme "")");

  // Cancelled before the address is even read: still no user information.
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  auto early = Direct().Do(cancelled, Get("http://alice:hunt#er2@127.0.0.1:1/"));
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().Text(), R"(Get "http://127.0.0.1:1/": context canceled)");

  // curl's own error text quotes the proxy address it refuses, credentials and all.
  ProxySpec custom;
  custom.mode = "custom";
  custom.url = "http://alice:hunter2@pro(xy:3128";
  auto refused =
      NewHTTPClient({}, {}, {}, {}, false, custom)->Do(Context::Background(), Get("http://api.example/"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            R"(Get "http://api.example/": Unsupported proxy syntax in 'http://pro(xy:3128')");
}

TEST(HttpClient, Redirects) {
  HttpServer s;
  s.server.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(
        "GET auth=" + req.get_header_value("Authorization") + " key=" + req.get_header_value("X-Api-Key"),
        "text/plain");
  });
  s.server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("POST " + req.body, "text/plain");
  });
  s.server.Post("/found",
                [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 302); });
  s.server.Post("/temporary",
                [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 307); });
  s.server.Get("/same",
               [](const httplib::Request&, httplib::Response& res) { res.set_redirect("echo", 301); });
  s.server.Get("/other-host", [&s](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(s.URL("/echo", "localhost"), 302);
  });
  s.server.Get("/bad-location", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "http://alice:hunt#er2@[bad");
  });
  s.server.Get("/loop",
               [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
  s.Start();

  auto body_of = [&](Request r) {
    auto resp = Direct().Do(Context::Background(), r);
    if (!resp) return "error: " + resp.error().Text();
    return *resp->ReadAll();
  };
  Request post;
  post.method = "POST";
  post.body = "payload";
  post.url = s.URL("/found");
  EXPECT_EQ(body_of(post), "GET auth= key=");
  post.url = s.URL("/temporary");
  EXPECT_EQ(body_of(post), "POST payload");

  Request get = Get(s.URL("/same"));
  get.headers.Set("Authorization", "Bearer t");
  get.headers.Set("X-Api-Key", "k");
  EXPECT_EQ(body_of(get), "GET auth=Bearer t key=k");
  get.url = s.URL("/other-host");
  EXPECT_EQ(body_of(get), "GET auth= key=k");
  EXPECT_EQ(body_of(Get(s.URL("/bad-location"))), R"(error: failed to parse Location header "http://[bad")");
  EXPECT_EQ(body_of(Get(s.URL("/loop"))),
            "error: Get \"" + s.URL("/loop") + "\": stopped after 10 redirects");
}

TEST(HttpClient, TLSWithTrustedCertificates) {
  const std::string dir = testpeers::TempDir();
  auto cert = testpeers::MakeTestCert(dir + "/cert.pem", "IP:127.0.0.1");
  auto s = testpeers::StartTLSServer(*cert, "127.0.0.1");
  s->server.Get("/range", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("0123456789", "text/plain");
  });
  s->Start();

  ASSERT_FALSE(Unsetenv("SSL_CERT_FILE"));
  auto untrusted = Direct().Do(Context::Background(), Get(s->URL("/range")));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_NE(untrusted.error().As<NetError>(), nullptr) << untrusted.error().Text();

  ASSERT_FALSE(Setenv("SSL_CERT_FILE", cert->pem_path));
  Client trusting = Direct();
  ASSERT_FALSE(Unsetenv("SSL_CERT_FILE"));
  Request r = Get(s->URL("/range"));
  r.headers.Set("Range", "bytes=2-4");
  auto resp = trusting.Do(Context::Background(), r);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status(), 206);
  EXPECT_EQ(*resp->ReadAll(), "234");
  std::filesystem::remove_all(dir);
}

// Proxied requests must name this machine by a name the loopback rule does not cover.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto host = testpeers::FindProxiedHost();
    if (!host) GTEST_SKIP() << "this machine's name does not resolve";
    host_ = *host;
    server_ = std::make_unique<HttpServer>(host_.ip);
    server_->server.Get("/via", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("via=" + req.get_header_value("Via"), "text/plain");
    });
    server_->Start();
    dir_ = testpeers::TempDir();
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      ASSERT_FALSE(Unsetenv(name));
    }
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string Fetch(const ProxySpec& proxy_spec) {
    auto client = NewHTTPClient({}, {}, {}, {}, false, proxy_spec);
    if (!client) return "error: " + client.error().Text();
    auto resp = client->Do(Context::Background(), Get(server_->URL("/via", host_.name)));
    if (!resp) return "error: " + resp.error().Text();
    if (resp->status() != 200) return "status " + std::to_string(resp->status());
    return *resp->ReadAll();
  }

  testpeers::ProxiedHost host_;
  std::unique_ptr<HttpServer> server_;
  std::string dir_;
};

TEST_F(ProxyTest, HttpProxyCustomAndFromEnvironment) {
  auto proxy = testpeers::StartTinyproxy(dir_);
  ASSERT_TRUE(proxy->ready());
  const std::string address = "127.0.0.1:" + std::to_string(proxy->port());

  ProxySpec custom;
  custom.mode = "custom";
  custom.server = "127.0.0.1";
  custom.port = proxy->port();
  EXPECT_NE(Fetch(custom).find("tinyproxy"), std::string::npos) << Fetch(custom);
  custom.no_proxy = host_.name;
  EXPECT_EQ(Fetch(custom), "via=");
  custom.no_proxy = "";
  custom.direct_hosts = {host_.name};
  EXPECT_EQ(Fetch(custom), "via=");

  ProxySpec env;
  env.mode = "env";
  ASSERT_FALSE(Setenv("HTTP_PROXY", "http://" + address));  // upper case, which curl alone ignores
  EXPECT_NE(Fetch(env).find("tinyproxy"), std::string::npos);
  ASSERT_FALSE(Setenv("NO_PROXY", "example.org, " + host_.name));
  EXPECT_EQ(Fetch(env), "via=");
  ASSERT_FALSE(Unsetenv("NO_PROXY"));
  ProxySpec off;
  off.mode = "off";
  EXPECT_EQ(Fetch(off), "via=");  // "off" ignores the environment
}

TEST_F(ProxyTest, HttpProxyCredentialsStayOutOfMessages) {
  auto proxy = testpeers::StartTinyproxy(dir_, "alice", "s3cret");
  ASSERT_TRUE(proxy->ready());
  ProxySpec proxy_spec;
  proxy_spec.mode = "custom";
  proxy_spec.url = "http://alice:s3cret@127.0.0.1:" + std::to_string(proxy->port());
  EXPECT_NE(Fetch(proxy_spec).find("tinyproxy"), std::string::npos) << Fetch(proxy_spec);
  proxy_spec.url = "http://alice:wrong-pass@127.0.0.1:" + std::to_string(proxy->port());
  EXPECT_EQ(Fetch(proxy_spec), "status 401");  // the proxy's refusal is a response, not a transport error
}

TEST_F(ProxyTest, TLSThroughHttpProxyTunnel) {
  auto cert = testpeers::MakeTestCert(dir_ + "/cert.pem", "DNS:" + host_.name);
  auto tls = testpeers::StartTLSServer(*cert, host_.ip);
  tls->server.Get("/via", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("tls via=" + req.get_header_value("Via"), "text/plain");
  });
  tls->Start();
  auto proxy = testpeers::StartTinyproxy(dir_, "alice", "s3cret");
  ASSERT_TRUE(proxy->ready());
  ASSERT_FALSE(Setenv("SSL_CERT_FILE", cert->pem_path));
  auto fetch = [&](const std::string& password) -> std::string {
    ProxySpec proxy_spec;
    proxy_spec.mode = "custom";
    proxy_spec.server = "127.0.0.1";
    proxy_spec.port = proxy->port();
    proxy_spec.username = "alice";
    proxy_spec.password = password;
    auto client = NewHTTPClient({}, {}, {}, {}, false, proxy_spec);
    if (!client) return "error: " + client.error().Text();
    auto resp = client->Do(Context::Background(), Get(tls->URL("/via", host_.name)));
    if (!resp) return "error: " + resp.error().Text();
    return *resp->ReadAll();
  };
  // Inside the tunnel the proxy sees nothing, so it adds no Via header.
  EXPECT_EQ(fetch("s3cret"), "tls via=");
  std::string refused = fetch("wrong-pass");
  EXPECT_EQ(refused.rfind("error: Get \"https://" + host_.name, 0), 0u) << refused;
  EXPECT_EQ(refused.find("wrong-pass"), std::string::npos) << refused;
  ASSERT_FALSE(Unsetenv("SSL_CERT_FILE"));
}

TEST_F(ProxyTest, Socks5Proxy) {
  auto socks = testpeers::StartMicrosocks("alice", "s3cret");
  ASSERT_TRUE(socks->ready());
  ProxySpec proxy_spec;
  proxy_spec.mode = "custom";
  proxy_spec.type = "socks5";
  proxy_spec.server = "127.0.0.1";
  proxy_spec.port = socks->port();
  proxy_spec.username = "alice";
  proxy_spec.password = "s3cret";
  EXPECT_EQ(Fetch(proxy_spec), "via=");

  proxy_spec.password = "wrong-pass";
  std::string failed = Fetch(proxy_spec);
  EXPECT_EQ(failed.rfind("error: Get \"http://" + host_.name, 0), 0u) << failed;
  EXPECT_EQ(failed.find("wrong-pass"), std::string::npos) << failed;
  EXPECT_EQ(failed.find("alice"), std::string::npos) << failed;

  proxy_spec.no_proxy = host_.name;  // an exception reaches the server without the proxy
  EXPECT_EQ(Fetch(proxy_spec), "via=");

  ProxySpec socks5h;
  socks5h.mode = "custom";
  socks5h.url = "socks5h://alice:s3cret@127.0.0.1:" + std::to_string(socks->port());
  EXPECT_EQ(Fetch(socks5h), "via=");
}

}  // namespace
}  // namespace kestrune::netclient
