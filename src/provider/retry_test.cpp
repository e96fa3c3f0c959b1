#include "provider/retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/env.h"
#include "netclient/testpeers_test.h"
#include "provider/errors.h"

namespace kestrune::provider {
namespace {

using namespace std::chrono_literals;
using testpeers::HttpServer;

netclient::Client Direct() {
  netclient::ProxySettings off;
  off.mode = "off";
  return *netclient::NewHTTPClient({}, {}, {}, {}, false, off);
}

// Records every pause instead of waiting, and every retry notification.
struct Recorder {
  std::mutex mu;
  std::vector<Duration> waits;
  std::vector<RetryInfo> notes;

  Context Wrap(const Context& parent, std::function<void()> on_wait = nullptr) {
    RetryPolicy p;
    p.wait = [this, on_wait](const Context& ctx, Duration d) {
      {
        std::lock_guard lock(mu);
        waits.push_back(d);
      }
      if (on_wait) on_wait();
      return ctx.Done();
    };
    p.jitter = [] { return Duration(7ms); };
    p.error_body_timeout = 50ms;
    Context ctx = WithRetryPolicy(parent, p);
    return WithRetryNotify(ctx, [this](const RetryInfo& info) {
      std::lock_guard lock(mu);
      notes.push_back(info);
    });
  }
};

RequestBuilder PostTo(std::string url) {
  return [url](const Context&) -> Result<netclient::Request> {
    netclient::Request r;
    r.method = "POST";
    r.url = url;
    r.body = "{}";
    return r;
  };
}

// A server whose /api answers with the scripted statuses in turn (the last repeats).
struct ScriptedServer {
  struct Reply {
    int status;
    std::string body;
    std::string retry_after;
  };
  explicit ScriptedServer(std::vector<Reply> script) : replies(std::move(script)) {
    s.server.Post("/api", [this](const httplib::Request&, httplib::Response& res) {
      size_t i = std::min<size_t>(requests.fetch_add(1), replies.size() - 1);
      res.status = replies[i].status;
      if (!replies[i].retry_after.empty()) res.set_header("Retry-After", replies[i].retry_after);
      res.set_content(replies[i].body, "application/json");
    });
    s.Start();
  }
  std::vector<Reply> replies;
  std::atomic<size_t> requests{0};
  HttpServer s;
};

Result<netclient::Response> Send(ScriptedServer& srv, const Context& ctx, bool authed = false) {
  return SendWithRetry(ctx, Direct(), PostTo(srv.s.URL("/api")), "acme", "ACME_KEY", "env", true, authed);
}

TEST(SendWithRetry, ServerErrorsRunOutAfterTenRetries) {
  ScriptedServer srv({{500, R"({"error":"secret internal detail"})", ""}});
  Recorder rec;
  auto resp = Send(srv, rec.Wrap(Context::Background()));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(srv.requests.load(), 11u);
  ASSERT_EQ(rec.notes.size(), 10u);
  const Duration want[] = {507ms,   1007ms,  2007ms,  4007ms,  8007ms,
                           15007ms, 15007ms, 15007ms, 15007ms, 15007ms};
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(rec.notes[static_cast<size_t>(i)].attempt, i + 1);
    EXPECT_EQ(rec.notes[static_cast<size_t>(i)].max, 10);
    EXPECT_EQ(rec.notes[static_cast<size_t>(i)].delay, want[i]) << i;
    EXPECT_EQ(rec.waits[static_cast<size_t>(i)], want[i]) << i;
    EXPECT_EQ(rec.notes[static_cast<size_t>(i)].err.Text(), "acme: status 500");
  }
  EXPECT_EQ(resp.error().Text(), "acme: status 500");
  FailureClass fc = ClassifyFailure(resp.error());
  EXPECT_EQ(fc.code, "server_busy");
  EXPECT_TRUE(fc.retryable);
  EXPECT_TRUE(fc.resumable);
}

TEST(SendWithRetry, RetryAfter) {
  struct Case {
    std::string header;
    Duration want;
  } cases[] = {
      {"30", 15s},   {"2", 2s},      {" 3 ", 3s}, {"0", 507ms}, {"Wed, 21 Oct 2015 07:28:00 GMT", 507ms},
      {"-1", 507ms}, {"1.5", 507ms}, {"99999999999999999999999", 15s},
  };
  for (const auto& c : cases) {
    ScriptedServer srv({{429, "", c.header}, {200, "ok", ""}});
    Recorder rec;
    auto resp = Send(srv, rec.Wrap(Context::Background()));
    ASSERT_TRUE(resp.has_value()) << c.header << ": " << resp.error().Text();
    EXPECT_EQ(*resp->ReadAll(), "ok");
    ASSERT_EQ(rec.waits.size(), 1u) << c.header;
    EXPECT_EQ(rec.waits[0], c.want) << c.header;
  }
}

TEST(SendWithRetry, AuthFailures) {
  {
    ScriptedServer srv({{401, "bad key", ""}});
    Recorder rec;
    auto resp = Send(srv, rec.Wrap(Context::Background()), /*authed=*/false);
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(srv.requests.load(), 1u);
    const AuthError* auth = resp.error().As<AuthError>();
    ASSERT_NE(auth, nullptr);
    EXPECT_EQ(auth->status, 401);
    EXPECT_EQ(auth->key_env, "ACME_KEY");
    EXPECT_EQ(auth->key_source, "env");
    EXPECT_TRUE(auth->has_key);
    EXPECT_EQ(ClassifyFailure(resp.error()).code, "auth");
  }
  {
    ScriptedServer srv({{403, "", ""}});
    Recorder rec;
    auto resp = Send(srv, rec.Wrap(Context::Background()), /*authed=*/true);
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(srv.requests.load(), 3u);
    ASSERT_NE(resp.error().As<AuthError>(), nullptr);
  }
  {
    ScriptedServer srv({{401, "", ""}, {200, "", ""}});
    Recorder rec;
    EXPECT_TRUE(Send(srv, rec.Wrap(Context::Background()), true).has_value());
  }
}

TEST(SendWithRetry, RefusedStatusesAndTheirDiagnostics) {
  struct Case {
    int status;
    std::string body;
    size_t requests;
    std::string text, code;
  } cases[] = {
      {400, R"({"error":{"message":"This model's maximum context length is 8192"}})", 1,
       "acme: status 400: provider request context length exceeded", "context_length"},
      {500, "maximum context length exceeded", 11, "acme: status 500", "server_busy"},
      {400, "invalid tool_calls in request", 1, "acme: status 400: provider request details redacted",
       "unknown"},
      {422, "messages with tool_calls must be followed by tool response messages", 1,
       "acme: status 422: provider request tool calls are inconsistent", "tool_mismatch"},
      {400, "", 1, "acme: status 400", "unknown"},
      // A model the service does not offer is told by a fixed diagnostic, never the
      // service's words; a 404 that says nothing of a model stays bare.
      {404, "no such model: gpt-x", 1, "acme: status 404: provider request model not found", "unknown"},
      {400, R"({"error":{"message":"Model Not Exist"}})", 1,
       "acme: status 400: provider request model not found", "unknown"},
      {404, "page not found", 1, "acme: status 404", "unknown"},
      {500, "model not found", 11, "acme: status 500", "server_busy"},
      {204, "", 1, "acme: status 204", "unknown"},
      {408, "", 11, "acme: status 408", "timeout"},
      {429, "slow down", 11, "acme: status 429", "rate_limit"},
  };
  for (const auto& c : cases) {
    ScriptedServer srv({{c.status, c.body, ""}});
    Recorder rec;
    auto resp = Send(srv, rec.Wrap(Context::Background()));
    ASSERT_FALSE(resp.has_value()) << c.status;
    EXPECT_EQ(srv.requests.load(), c.requests) << c.status << " " << c.body;
    EXPECT_EQ(resp.error().Text(), c.text);
    EXPECT_EQ(ClassifyFailure(resp.error()).code, c.code) << c.text;
  }
}

// The 400 bodies the services send for a conversation longer than the model's window,
// each kept as the service wrote it, and other refusals of theirs that are something
// else: the first must lead to compaction, the second must not.
TEST(SendWithRetry, ContextOverflowTextsOfTheServices) {
  struct Group {
    std::string dir;
    std::string want_text;
    std::string want_code;
  } groups[] = {
      {"context_overflow", "acme: status 400: provider request context length exceeded", "context_length"},
      {"other_refusals", "acme: status 400: provider request details redacted", "unknown"},
  };
  for (const auto& g : groups) {
    size_t seen = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(KESTRUNE_TESTDATA) + "/" + g.dir)) {
      SCOPED_TRACE(entry.path().filename().string());
      std::ifstream in(entry.path(), std::ios::binary);
      std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ASSERT_FALSE(body.empty());
      ScriptedServer srv({{400, body, ""}});
      auto resp = Send(srv, Context::Background());
      ASSERT_FALSE(resp.has_value());
      EXPECT_EQ(resp.error().Text(), g.want_text);
      EXPECT_EQ(ClassifyFailure(resp.error()).code, g.want_code);
      EXPECT_EQ(srv.requests.load(), 1u);
      ++seen;
    }
    EXPECT_GT(seen, 0u) << g.dir;
  }
}

TEST(SendWithRetry, ErrorBodyCutShortIsClassifiedByWhatArrived) {
  testpeers::RawServer raw({"HTTP/1.1 400 Bad Request\r\nContent-Length: 500\r\n\r\n"
                            R"({"error":{"message":"maximum context length is 8192 tokens")"});
  auto resp = SendWithRetry(Context::Background(), Direct(), PostTo(raw.URL("/api")), "acme", "", "", false,
                            false);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Text(), "acme: status 400: provider request context length exceeded");
}

TEST(SendWithRetry, SuccessLeavesTheBodyUnread) {
  HttpServer s;
  s.server.Post("/api", [&s](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&s](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("data: 1\n", 8);
        return true;
      }
      s.Hold();
      sink.done();
      return true;
    });
  });
  s.Start();
  auto resp =
      SendWithRetry(Context::Background(), Direct(), PostTo(s.URL("/api")), "acme", "", "", false, false);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  std::string line;
  ASSERT_TRUE(*resp->ReadLine(&line));
  EXPECT_EQ(line, "data: 1");
  resp->Close();
}

TEST(SendWithRetry, SlowErrorBodyIsCutOff) {
  HttpServer s;
  std::atomic<bool> write_failed{false};
  s.server.Post("/api", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 400;
    // A type the server does not compress, so each trickled byte goes out at once.
    res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("{\"error\": \"context length", 25);
        return true;
      }
      // Keep the body open until the client gives up on it.
      for (int i = 0; i < 2000 && !s.release.load(); ++i) {
        if (!sink.write(" ", 1)) {
          write_failed = true;
          return false;
        }
        std::this_thread::sleep_for(5ms);
      }
      sink.done();
      return true;
    });
  });
  s.Start();
  Recorder rec;
  auto start = std::chrono::steady_clock::now();
  auto resp = SendWithRetry(rec.Wrap(Context::Background()), Direct(), PostTo(s.URL("/api")), "acme", "", "",
                            false, false);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Text(), "acme: status 400: error response body timed out");
  EXPECT_LT(took, 5s);
  // The body was closed when the time ran out: the server's writes start failing.
  for (int i = 0; i < 12000 && !write_failed.load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(write_failed.load());
}

TEST(SendWithRetry, TransportFailuresAndCancellation) {
  // Held for the test, so that no other test's server is given it meanwhile.
  testpeers::ReservedPort closed;
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed.port()) + "/api";
  {
    // Nothing listens there: asking again would meet the same refusal.
    Recorder rec;
    auto resp = SendWithRetry(rec.Wrap(Context::Background()), Direct(), PostTo(refused), "acme", "", "",
                              false, false);
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(rec.notes.size(), 0u);
    EXPECT_EQ(resp.error().Text().rfind("acme: request failed: Post \"" + refused + "\": ", 0), 0u)
        << resp.error().Text();
    EXPECT_EQ(Unreachable(resp.error()), Unreach::kRefused);
    EXPECT_EQ(FailedProvider(resp.error()), "acme");
    FailureClass fc = ClassifyFailure(resp.error());
    EXPECT_EQ(fc.code, "connection");
    EXPECT_FALSE(fc.retryable);
    EXPECT_TRUE(fc.resumable);
  }
  {
    // Cancelled during the first pause: no further request.
    ScriptedServer srv({{503, "", ""}});
    auto [ctx, cancel] = WithCancel(Context::Background());
    Recorder rec;
    auto resp = Send(srv, rec.Wrap(ctx, cancel));
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(resp.error().Is(kErrCanceled));
    EXPECT_EQ(srv.requests.load(), 1u);
    EXPECT_EQ(ClassifyFailure(resp.error()).code, "cancelled");
  }
  {
    // A deadline that ends the transport is returned at once, not retried.
    HttpServer s;
    s.server.Post("/api", [&s](const httplib::Request&, httplib::Response& res) {
      s.Hold();
      res.set_content("late", "text/plain");
    });
    s.Start();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
    Recorder rec;
    auto resp = SendWithRetry(rec.Wrap(ctx), Direct(), PostTo(s.URL("/api")), "acme", "", "", false, false);
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(resp.error().Is(kErrDeadlineExceeded));
    EXPECT_EQ(resp.error().Text().rfind("acme: request failed: ", 0), 0u);
    EXPECT_TRUE(rec.notes.empty());
    FailureClass fc = ClassifyFailure(resp.error());
    EXPECT_EQ(fc.code, "timeout");
    EXPECT_TRUE(fc.retryable);
  }
  {
    const Error bad = Error::New("no key");
    auto resp = SendWithRetry(
        Context::Background(), Direct(),
        [bad](const Context&) -> Result<netclient::Request> { return Fail(bad); }, "acme", "", "", false,
        false);
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().Text(), "acme: build request: no key");
    EXPECT_TRUE(resp.error().Is(bad));
  }
}

// Failures that the next attempt would meet again end the loop at once; a refused
// connection next to them is still retried.
TEST(SendWithRetry, FailuresThatWillNotChangeAreNotRetried) {
  auto host = testpeers::FindProxiedHost();
  if (!host) GTEST_SKIP() << "this machine's name does not resolve";
  const std::string dir = testpeers::TempDir();
  auto tiny = testpeers::StartTinyproxy(dir, "alice", "s3cret");
  auto socks = testpeers::StartMicrosocks("alice", "s3cret");
  ASSERT_TRUE(tiny->ready() && socks->ready());
  auto via = [](std::string proxy_url) {
    netclient::ProxySettings custom;
    custom.mode = "custom";
    custom.url = std::move(proxy_url);
    return *netclient::NewHTTPClient({}, {}, {}, {}, false, custom);
  };
  // An unsupported scheme can only come from the environment (settings refuse it).
  ASSERT_FALSE(Setenv("HTTP_PROXY", "ftp://127.0.0.1:1"));
  netclient::ProxySettings env;
  env.mode = "env";
  netclient::Client ftp_proxy = *netclient::NewHTTPClient({}, {}, {}, {}, false, env);
  ASSERT_FALSE(Unsetenv("HTTP_PROXY"));
  // The proxies refuse before they reach the target, so nothing needs to listen there.
  testpeers::ReservedPort closed(host->ip);
  const std::string target = "://" + host->name + ":" + std::to_string(closed.port()) + "/api";
  struct Case {
    std::string name;
    netclient::Client client;
    RequestBuilder build;
    std::string want_suffix;
  } cases[] = {
      {"CONNECT answered 407", via("http://alice:wrong@127.0.0.1:" + std::to_string(tiny->port())),
       PostTo("https" + target), "proxy authentication failed"},
      {"SOCKS5 password refused", via("socks5://alice:wrong@127.0.0.1:" + std::to_string(socks->port())),
       PostTo("http" + target), "proxy authentication failed"},
      {"unsupported proxy scheme", ftp_proxy, PostTo("http" + target),
       R"(proxyconnect: unsupported proxy scheme "ftp")"},
      {"a key that would split its header", Direct(),
       [](const Context&) -> Result<netclient::Request> {
         netclient::Request r;
         r.url = "http://127.0.0.1:1/api";
         r.headers.Set("X-Api-Key", "sk-abc\r\nX-Injected: yes");
         return r;
       },
       R"(net/http: invalid header field value for "X-Api-Key")"},
  };
  for (auto& c : cases) {
    Recorder rec;
    auto resp = SendWithRetry(rec.Wrap(Context::Background()), c.client, c.build, "acme", "", "", true, true);
    ASSERT_FALSE(resp.has_value()) << c.name;
    EXPECT_TRUE(rec.notes.empty()) << c.name << ": " << resp.error().Text();
    EXPECT_TRUE(resp.error().Text().ends_with(c.want_suffix)) << c.name << ": " << resp.error().Text();
    EXPECT_EQ(resp.error().Text().find("wrong"), std::string::npos) << resp.error().Text();
    EXPECT_EQ(resp.error().Text().find("sk-abc"), std::string::npos) << resp.error().Text();
    FailureClass fc = ClassifyFailure(resp.error());
    EXPECT_EQ(fc.code, "unknown") << c.name;
    EXPECT_FALSE(fc.retryable) << c.name;
  }
  std::filesystem::remove_all(dir);
}

TEST(ClassifyFailure, Table) {
  const Error net =
      Error::WithDetail("Recv failure: Connection reset by peer", netclient::NetError{56, 104, false});
  struct Case {
    const char* name;
    Error err;
    FailureClass want;
  } cases[] = {
      {"cancel", Errorf("acme: request failed: %w", kErrCanceled), {"cancelled", false, false}},
      {"cancel inside interruption",
       StreamInterruptedError{kErrCanceled}.ToError(),
       {"cancelled", false, false}},
      {"deadline", Errorf("x: %w", kErrDeadlineExceeded), {"timeout", true, true}},
      {"auth", Errorf("x: %w", AuthError{"p", "", "", 401, true}.ToError()), {"auth", false, false}},
      {"context length",
       APIError{"p", 400, std::string(kDiagContextLength)}.ToError(),
       {"context_length", false, false}},
      {"context length on 500",
       APIError{"p", 500, std::string(kDiagContextLength)}.ToError(),
       {"server_busy", true, true}},
      {"tool mismatch",
       APIError{"p", 422, std::string(kDiagToolMismatch)}.ToError(),
       {"tool_mismatch", false, false}},
      {"408", APIError{"p", 408, ""}.ToError(), {"timeout", true, true}},
      {"429", APIError{"p", 429, ""}.ToError(), {"rate_limit", false, true}},
      {"503", APIError{"p", 503, ""}.ToError(), {"server_busy", true, true}},
      {"418", APIError{"p", 418, ""}.ToError(), {"unknown", false, false}},
      {"reset", Errorf("p: read stream: %w", net), {"connection", true, true}},
      {"interrupted reset", StreamInterruptedError{net}.ToError(), {"connection", true, true}},
      {"unexpected eof",
       Errorf("p: stream ended before completion: %w", netclient::kErrUnexpectedEOF),
       {"connection", true, true}},
      {"eof", netclient::kErrEOF, {"connection", true, true}},
      {"closed body", netclient::kErrBodyClosed, {"unknown", false, false}},
      {"plain", Error::New("p: decode stream: bad"), {"unknown", false, false}},
      {"none", Error(), {"unknown", false, false}},
  };
  for (const auto& c : cases) {
    FailureClass got = ClassifyFailure(c.err);
    EXPECT_EQ(got.code, c.want.code) << c.name;
    EXPECT_EQ(got.retryable, c.want.retryable) << c.name;
    EXPECT_EQ(got.resumable, c.want.resumable) << c.name;
  }
  EXPECT_FALSE(IsConnReset(Errorf("x: %w", Join({net, kErrCanceled}))));
}

TEST(Backoff, Delays) {
  EXPECT_EQ(BackoffDelay(1, Duration::zero(), 249ms), 749ms);
  EXPECT_EQ(BackoffDelay(5, Duration::zero(), Duration::zero()), 8s);
  EXPECT_EQ(BackoffDelay(6, Duration::zero(), 1ms), 15001ms);
  EXPECT_EQ(BackoffDelay(60, Duration::zero(), Duration::zero()), 15s);
  EXPECT_EQ(BackoffDelay(3, 20s, 100ms), 15s);
  EXPECT_TRUE(RetryableStatus(408) && RetryableStatus(429) && RetryableStatus(500) && RetryableStatus(599));
  EXPECT_FALSE(RetryableStatus(400) || RetryableStatus(401) || RetryableStatus(600) || RetryableStatus(200));
}

}  // namespace
}  // namespace kestrune::provider
