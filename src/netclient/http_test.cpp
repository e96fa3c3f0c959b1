#include "netclient/http.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "base/env.h"
#include "netclient/testpeers_test.h"

namespace kestrune::netclient {
namespace {

using namespace std::chrono_literals;
using testpeers::HttpServer;

Client Direct(Duration response_header_timeout = {}) {
  ProxySettings off;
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

// A gzip body is decoded only as far as the reader reads: a bomb that expands to
// 256 MiB costs about what was asked for, however the body is read, while bodies read
// to their end still come whole.
TEST(HttpClient, CompressedBodyIsDecodedAsFarAsItIsRead) {
  static const std::string bomb = testpeers::GzipBomb(size_t{256} << 20, 'a');
  static const std::string lines = testpeers::GzipBomb(size_t{3} << 20, '\n');
  HttpServer s;
  for (auto [path, body] : {std::pair{"/bomb", &bomb}, std::pair{"/lines", &lines}}) {
    s.server.Get(path, [body](const httplib::Request& req, httplib::Response& res) {
      EXPECT_EQ(req.get_header_value("Accept-Encoding"), "gzip");
      res.set_header("Content-Encoding", "gzip");
      res.set_content(*body, "application/octet-stream");
    });
  }
  s.Start();
  constexpr int64_t kMiB = 1 << 20;
  struct Case {
    std::string name;
    std::function<void(Response&)> read;
  } cases[] = {
      {"ReadAll with a limit",
       [](Response& r) { EXPECT_EQ(r.ReadAll(kMiB).value_or(""), std::string(kMiB, 'a')); }},
      {"small reads",
       [](Response& r) {
         char buf[4096];
         size_t got = 0;
         while (got < 2 * kMiB) got += r.Read(buf, sizeof buf).value_or(0);
         EXPECT_EQ(std::string(buf, 4), "aaaa");
       }},
      {"a line longer than the reader takes",
       [](Response& r) {
         std::string line;
         EXPECT_EQ(r.ReadLine(&line, kMiB).error().Text(), "line too long");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool measured = testpeers::ResetPeakResident();
    const int64_t before = testpeers::PeakResident();
    auto resp = Direct().Do(Context::Background(), Get(s.URL("/bomb")));
    ASSERT_TRUE(resp) << resp.error().Text();
    c.read(*resp);
    resp->Close();
    if (measured && before > 0) {
      EXPECT_LT(testpeers::PeakResident() - before, 64 * kMiB);
    }
  }

  auto whole = Direct().Do(Context::Background(), Get(s.URL("/lines")));
  ASSERT_TRUE(whole) << whole.error().Text();
  std::string line;
  size_t count = 0;
  while (whole->ReadLine(&line).value_or(false)) count += line.empty() ? 1 : 0;
  EXPECT_EQ(count, size_t{3} << 20);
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

  ProxySettings off;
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
  // Declared first, so the connection the transport keeps open is closed before the
  // server stops (which waits for open connections).
  HttpServer s;
  s.server.Get("/",
               [](const httplib::Request&, httplib::Response& res) { res.set_content("v4", "text/plain"); });
  s.Start();
  ProxySettings off;
  off.mode = "off";
  auto t = NewTransport({}, {}, {}, {}, true, off);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ((*t)->dial_timeout, std::chrono::seconds(30));
  EXPECT_EQ((*t)->keep_alive, std::chrono::seconds(30));
  EXPECT_TRUE((*t)->ipv4_only);
  EXPECT_FALSE(static_cast<bool>((*t)->proxy));
  auto plain = NewTransport(5s, {}, 15s, 120s, false, ProxySettings{});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)->dial_timeout, std::chrono::seconds(5));
  EXPECT_EQ((*plain)->keep_alive, Duration::zero());
  EXPECT_EQ((*plain)->response_header_timeout, std::chrono::seconds(120));
  EXPECT_TRUE(static_cast<bool>((*plain)->proxy));  // "" is auto: the environment's proxies

  ProxySettings bad;
  bad.mode = "custom";
  auto refused = NewHTTPClient({}, {}, {}, {}, false, bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "network proxy server is required when proxy_mode = custom");

  auto resp = Client(*t).Do(Context::Background(), Get(s.URL("/")));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(*resp->ReadAll(), "v4");
}

TEST(HttpClient, TransportFailures) {
  // Held for the test, so that no other test's server is given it meanwhile.
  testpeers::ReservedPort closed;
  int closed_port = closed.port();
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
  ProxySettings env;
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

  // The request's own address with a password holding '/': curl's text would name "ss".
  auto cut = Direct().Do(Context::Background(), Get("http://user:p@ss/w0rd@127.0.0.1:1/v1"));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().Text().rfind(R"(Get "http://127.0.0.1:1/v1": )", 0), 0u) << cut.error().Text();
  for (const char* piece : {"user", "p@", ": ss", "w0rd"}) {
    EXPECT_EQ(cut.error().Text().find(piece), std::string::npos) << piece << " in " << cut.error().Text();
  }

  // curl's own error text quotes the proxy address it refuses, credentials and all.
  ProxySettings custom;
  custom.mode = "custom";
  custom.url = "http://alice:hunter2@pro(xy:3128";
  auto refused =
      NewHTTPClient({}, {}, {}, {}, false, custom)->Do(Context::Background(), Get("http://api.example/"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            R"(Get "http://api.example/": proxyconnect: unsupported proxy syntax in "http://pro(xy:3128")");
  EXPECT_NE(refused.error().As<PermanentFailure>(), nullptr);
}

// The headers a request arrived with, by name, "-" for those missing.
void AddHeaderEcho(HttpServer& s) {
  s.server.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
    std::string seen = "GET";
    for (const char* name : {"Authorization", "X-Api-Key", "Api-Key", "X-Goog-Api-Key", "Cookie", "X-Tenant",
                             "X-Trace"}) {
      seen += std::string(" ") + name + "=" + (req.has_header(name) ? req.get_header_value(name) : "-");
    }
    res.set_content(seen, "text/plain");
  });
}

TEST(HttpClient, Redirects) {
  HttpServer s, other_port;
  AddHeaderEcho(s);
  AddHeaderEcho(other_port);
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
  s.server.Get("/other-port", [&other_port](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other_port.URL("/echo"), 302);
  });
  s.server.Get("/bad-location", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "http://alice:hunt#er2@[bad");
  });
  s.server.Get("/loop",
               [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
  s.Start();
  other_port.Start();

  auto body_of = [&](Request r) {
    auto resp = Direct().Do(Context::Background(), r);
    if (!resp) return "error: " + resp.error().Text();
    return *resp->ReadAll();
  };
  Request post;
  post.method = "POST";
  post.body = "payload";
  post.url = s.URL("/found");
  EXPECT_EQ(body_of(post), "GET Authorization=- X-Api-Key=- Api-Key=- X-Goog-Api-Key=- Cookie=- X-Tenant=- X-Trace=-");
  post.url = s.URL("/temporary");
  EXPECT_EQ(body_of(post), "POST payload");

  // Every credential header stays with its origin: by name, and marked ones.
  Request get;
  get.headers.Set("Authorization", "Bearer t");
  get.headers.Set("x-api-key", "k");
  get.headers.Set("api-key", "m");
  get.headers.Set("X-Goog-Api-Key", "g");
  get.headers.Set("Cookie", "c=1");
  get.headers.Set("X-Tenant", "acme-secret");
  get.headers.Set("X-Trace", "42");
  get.credential_headers = {"x-tenant"};
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/same", "GET Authorization=Bearer t X-Api-Key=k Api-Key=m X-Goog-Api-Key=g Cookie=c=1 X-Tenant=acme-secret "
                "X-Trace=42"},
      {"/other-host", "GET Authorization=- X-Api-Key=- Api-Key=- X-Goog-Api-Key=- Cookie=- X-Tenant=- X-Trace=42"},
      {"/other-port", "GET Authorization=- X-Api-Key=- Api-Key=- X-Goog-Api-Key=- Cookie=- X-Tenant=- X-Trace=42"},
  };
  for (const auto& c : cases) {
    get.url = s.URL(c.path);
    EXPECT_EQ(body_of(get), c.want) << c.path;
  }
  EXPECT_EQ(body_of(Get(s.URL("/bad-location"))), R"(error: failed to parse Location header "http://[bad")");
  EXPECT_EQ(body_of(Get(s.URL("/loop"))),
            "error: Get \"" + s.URL("/loop") + "\": stopped after 10 redirects");
}

TEST(HttpClient, RedirectCheckSeesEveryHopAndStopsBeforeTheNext) {
  HttpServer s;
  std::atomic<int> echoed{0};
  s.server.Get("/echo", [&echoed](const httplib::Request&, httplib::Response& res) {
    ++echoed;
    res.set_content("echo", "text/plain");
  });
  s.server.Get("/one",
               [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/two", 302); });
  s.server.Get("/two",
               [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 302); });
  s.Start();

  std::vector<std::string> seen;
  Request req = Get(s.URL("/one"));
  req.check_redirect = [&seen](const URL& next, std::span<const URL> via) -> Error {
    seen.push_back(next.rest + " after " + std::to_string(via.size()) + " from " + via.front().rest);
    return {};
  };
  auto followed = Direct().Do(Context::Background(), req);
  ASSERT_TRUE(followed) << followed.error().Text();
  EXPECT_EQ(followed->status(), 200);
  EXPECT_EQ(seen, (std::vector<std::string>{"/two after 1 from /one", "/echo after 2 from /one"}));

  const Error kRefused = Error::New("refused here");
  struct Case {
    std::function<Error(const URL&, std::span<const URL>)> check;
    std::string want;
  } cases[] = {
      {[&](const URL&, std::span<const URL> via) { return via.size() >= 2 ? kRefused : Error(); },
       "refused here"},
      {[](const URL&, std::span<const URL>) -> Error { throw std::runtime_error("thrown"); }, "thrown"},
  };
  for (const auto& c : cases) {
    req.check_redirect = c.check;
    echoed = 0;
    auto refused = Direct().Do(Context::Background(), req);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(),
              "Get \"" + s.URL(c.want == "thrown" ? "/one" : "/two") + "\": " + c.want);
    EXPECT_EQ(echoed.load(), 0) << "nothing is sent to a refused address";
  }
  req.check_redirect = cases[0].check;
  EXPECT_TRUE(Direct().Do(Context::Background(), req).error().Is(kRefused));
}

TEST(HttpClient, HeadersThatWouldSplitAreRefusedBeforeSending) {
  HttpServer s;
  std::atomic<int> requests{0};
  s.server.Get("/", [&requests](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content("ok", "text/plain");
  });
  s.Start();
  using namespace std::string_literals;
  struct Case {
    std::string name, value, want;
  } cases[] = {
      {"X-Api-Key", "sk-abc\r\nX-Injected: yes", R"(net/http: invalid header field value for "X-Api-Key")"},
      {"X-Api-Key", "sk-abc\nX-Injected: yes", R"(net/http: invalid header field value for "X-Api-Key")"},
      {"Authorization", "Bearer sk-abc\0tail"s, R"(net/http: invalid header field value for "Authorization")"},
      {"X-Api-Key", "sk-abc\x1b[31m", R"(net/http: invalid header field value for "X-Api-Key")"},
      {"X-A\r\nX-Injected", "yes", R"(net/http: invalid header field name "X-A\r\nX-Injected")"},
      {"X Key", "sk-abc", R"(net/http: invalid header field name "X Key")"},
      {"", "sk-abc", R"(net/http: invalid header field name "")"},
  };
  for (const auto& c : cases) {
    Request r = Get(s.URL("/"));
    r.headers.Set(c.name, c.value);
    auto resp = Direct().Do(Context::Background(), r);
    ASSERT_FALSE(resp.has_value()) << c.name;
    EXPECT_EQ(resp.error().Text(), "Get \"" + s.URL("/") + "\": " + c.want);
    EXPECT_NE(resp.error().As<PermanentFailure>(), nullptr);
  }
  EXPECT_EQ(requests.load(), 0);
  Request tab = Get(s.URL("/"));
  tab.headers.Set("X-Trace", "a\tb");  // a tab is allowed inside a value
  EXPECT_TRUE(Direct().Do(Context::Background(), tab).has_value());
  EXPECT_EQ(requests.load(), 1);
}

// The client's side of the connection each request arrived on.
void AddPortEcho(HttpServer& s) {
  s.server.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.remote_port), "text/plain");
  });
}

std::string PortOf(const Client& client, const std::string& url) {
  auto resp = client.Do(Context::Background(), Get(url));
  if (!resp) return "error: " + resp.error().Text();
  return *resp->ReadAll();
}

TEST(HttpClient, ConnectionsAreReused) {
  HttpServer s;  // first, so it stops after the clients have closed their connections
  AddPortEcho(s);
  AddHeldStream(s);
  s.Start();
  const Client client = Direct();
  const std::string first = PortOf(client, s.URL("/port"));
  EXPECT_EQ(PortOf(client, s.URL("/port")), first);
  EXPECT_EQ(PortOf(client, s.URL("/port")), first);

  // A body given up half read takes its connection with it; the next request opens
  // a new one.
  {
    auto held = client.Do(Context::Background(), Get(s.URL("/held")));
    ASSERT_TRUE(held.has_value());
    std::string line;
    ASSERT_TRUE(*held->ReadLine(&line));
  }
  s.release.store(true);  // frees the server's task that held the stream
  const std::string after = PortOf(client, s.URL("/port"));
  EXPECT_FALSE(after.starts_with("error")) << after;

  ProxySettings off;
  off.mode = "off";
  auto fresh = std::make_shared<Transport>(**NewTransport({}, {}, {}, {}, false, off));
  fresh->disable_keep_alives = true;
  fresh->handles = detail::NewHandlePool();
  const Client one_off(fresh);
  EXPECT_NE(PortOf(one_off, s.URL("/port")), PortOf(one_off, s.URL("/port")));
}

TEST(HttpClient, TLSWithTrustedCertificates) {
  const std::string dir = testpeers::TempDir();
  auto cert = testpeers::MakeTestCert(dir + "/cert.pem", "IP:127.0.0.1");
  auto s = testpeers::StartTLSServer(*cert, "127.0.0.1");
  s->server.Get("/range", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("0123456789", "text/plain");
  });
  AddPortEcho(*s);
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
  // The TLS connection is kept: no second handshake.
  const std::string port = PortOf(trusting, s->URL("/port"));
  EXPECT_EQ(PortOf(trusting, s->URL("/port")), port);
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

  std::string Fetch(const ProxySettings& proxy_spec) {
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

  ProxySettings custom;
  custom.mode = "custom";
  custom.server = "127.0.0.1";
  custom.port = proxy->port();
  EXPECT_NE(Fetch(custom).find("tinyproxy"), std::string::npos) << Fetch(custom);
  custom.no_proxy = host_.name;
  EXPECT_EQ(Fetch(custom), "via=");
  custom.no_proxy = "";
  custom.direct_hosts = {host_.name};
  EXPECT_EQ(Fetch(custom), "via=");

  ProxySettings env;
  env.mode = "env";
  ASSERT_FALSE(Setenv("HTTP_PROXY", "http://" + address));  // upper case, which curl alone ignores
  EXPECT_NE(Fetch(env).find("tinyproxy"), std::string::npos);
  ASSERT_FALSE(Setenv("NO_PROXY", "example.org, " + host_.name));
  EXPECT_EQ(Fetch(env), "via=");
  ASSERT_FALSE(Unsetenv("NO_PROXY"));
  ProxySettings off;
  off.mode = "off";
  EXPECT_EQ(Fetch(off), "via=");  // "off" ignores the environment
}

TEST_F(ProxyTest, HttpProxyCredentialsStayOutOfMessages) {
  auto proxy = testpeers::StartTinyproxy(dir_, "alice", "s3cret");
  ASSERT_TRUE(proxy->ready());
  ProxySettings proxy_spec;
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
    ProxySettings proxy_spec;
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
  EXPECT_EQ(refused, "error: Get \"https://" + host_.name + ":" + std::to_string(tls->port()) +
                         "/via\": proxy authentication failed");
  EXPECT_EQ(fetch(""), refused);  // no password at all
  ASSERT_FALSE(Unsetenv("SSL_CERT_FILE"));
}

TEST_F(ProxyTest, Socks5Proxy) {
  auto socks = testpeers::StartMicrosocks("alice", "s3cret");
  ASSERT_TRUE(socks->ready());
  ProxySettings proxy_spec;
  proxy_spec.mode = "custom";
  proxy_spec.type = "socks5";
  proxy_spec.server = "127.0.0.1";
  proxy_spec.port = socks->port();
  proxy_spec.username = "alice";
  proxy_spec.password = "s3cret";
  EXPECT_EQ(Fetch(proxy_spec), "via=");

  proxy_spec.password = "wrong-pass";
  EXPECT_EQ(Fetch(proxy_spec), "error: Get \"" + server_->URL("/via", host_.name) + "\": proxy authentication failed");

  proxy_spec.no_proxy = host_.name;  // an exception reaches the server without the proxy
  EXPECT_EQ(Fetch(proxy_spec), "via=");

  ProxySettings socks5h;
  socks5h.mode = "custom";
  socks5h.url = "socks5h://alice:s3cret@127.0.0.1:" + std::to_string(socks->port());
  EXPECT_EQ(Fetch(socks5h), "via=");
}

// One client, requests alternating between a proxied host and a direct one: a
// connection made through the proxy never serves a direct request, nor the reverse.
TEST_F(ProxyTest, KeptConnectionsFollowEachRequestsProxyChoice) {
  auto proxy = testpeers::StartTinyproxy(dir_);
  ASSERT_TRUE(proxy->ready());
  ProxySettings route;
  route.mode = "custom";
  route.server = "127.0.0.1";
  route.port = proxy->port();
  route.direct_hosts = {host_.ip};
  auto client = NewHTTPClient({}, {}, {}, {}, false, route);
  ASSERT_TRUE(client.has_value());
  for (int i = 0; i < 3; ++i) {
    auto via_proxy = client->Do(Context::Background(), Get(server_->URL("/via", host_.name)));
    ASSERT_TRUE(via_proxy.has_value()) << via_proxy.error().Text();
    EXPECT_NE(via_proxy->ReadAll()->find("tinyproxy"), std::string::npos) << i;
    auto direct = client->Do(Context::Background(), Get(server_->URL("/via", host_.ip)));
    ASSERT_TRUE(direct.has_value()) << direct.error().Text();
    EXPECT_EQ(*direct->ReadAll(), "via=") << i;
  }
}

// Failures that sending again would meet again say so, so callers fail at once
// instead of retrying for minutes.
TEST_F(ProxyTest, RefusalsThatWillNotChangeArePermanent) {
  auto cert = testpeers::MakeTestCert(dir_ + "/cert.pem", "DNS:" + host_.name);
  auto tls = testpeers::StartTLSServer(*cert, host_.ip);
  tls->server.Get("/via", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  tls->Start();
  auto tiny = testpeers::StartTinyproxy(dir_, "alice", "s3cret");
  auto socks = testpeers::StartMicrosocks("alice", "s3cret");
  ASSERT_TRUE(tiny->ready() && socks->ready());
  auto do_via = [&](const ProxySettings& route, const std::string& url) {
    auto client = NewHTTPClient({}, {}, {}, {}, false, route);
    if (!client) return Result<Response>(std::unexpected(client.error()));
    return client->Do(Context::Background(), Get(url));
  };
  ProxySettings tunnel;
  tunnel.mode = "custom";
  tunnel.url = "http://alice:wrong@127.0.0.1:" + std::to_string(tiny->port());
  ProxySettings socks_spec;
  socks_spec.mode = "custom";
  socks_spec.url = "socks5://alice:wrong@127.0.0.1:" + std::to_string(socks->port());
  struct Case {
    std::string name;
    ProxySettings route;
    std::string url;
    bool proxy_auth;
  } cases[] = {
      {"CONNECT answered 407", tunnel, tls->URL("/via", host_.name), true},
      {"SOCKS5 password refused", socks_spec, server_->URL("/via", host_.name), true},
  };
  ASSERT_FALSE(Setenv("SSL_CERT_FILE", cert->pem_path));
  for (const auto& c : cases) {
    auto r = do_via(c.route, c.url);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().As<PermanentFailure>(), nullptr) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r.error().As<NetError>(), nullptr) << c.name;
    EXPECT_EQ(r.error().Is(kErrProxyAuth), c.proxy_auth) << c.name;
  }
  ASSERT_FALSE(Unsetenv("SSL_CERT_FILE"));

  // The environment's proxy: an unsupported scheme and a value that does not parse.
  ProxySettings env;
  env.mode = "env";
  for (const char* value : {"ftp://127.0.0.1:1", "http://pro xy:3128"}) {
    ASSERT_FALSE(Setenv("HTTP_PROXY", value));
    auto r = do_via(env, server_->URL("/via", host_.name));
    ASSERT_FALSE(r.has_value()) << value;
    EXPECT_NE(r.error().As<PermanentFailure>(), nullptr) << value << ": " << r.error().Text();
  }
  // A password with an unescaped '/' ends the authority early; curl would name the
  // piece it took for a host ("Could not resolve proxy: ss").
  ASSERT_FALSE(Setenv("HTTP_PROXY", "http://user:p@ss/w0rd@proxy.invalid:3128"));
  auto r = do_via(env, server_->URL("/via", host_.name));
  ASSERT_FALSE(Unsetenv("HTTP_PROXY"));
  ASSERT_FALSE(r.has_value());
  for (const char* piece : {"user", "p@", "ss/", ": ss", "w0rd"}) {
    EXPECT_EQ(r.error().Text().find(piece), std::string::npos) << piece << " in " << r.error().Text();
  }
  EXPECT_NE(r.error().As<NetError>(), nullptr);  // a transport failure, retried as one
}

}  // namespace
}  // namespace kestrune::netclient
