// How a turn ends when the model service cannot answer: the failures a retry cannot
// mend end the turn at the first answer with one line naming the provider, what failed
// and where to mend it; the others are retried, and each retry says what it follows.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "agent/agent_steps.h"
#include "control/admission.h"
#include "control/explain_error.h"
#include "control/test_util.h"
#include "i18n/messages.h"
#include "netclient/testpeers_test.h"
#include "provider/retry.h"

namespace kestrune::control {
namespace {

using provider::testing::Reply;
using provider::testing::SSEServer;
using testing::CheckingSink;
using testing::kBound;

// A service that takes each connection, reads what the client sent and resets it.
class ResettingServer {
 public:
  // The address is zero-filled, so bind gets port 0 and the kernel picks a free one; getsockname
  // then reads that port back into port_ for url(). The socket listens before the constructor
  // returns, so a client may connect at once, even if Serve has not yet polled.
  ResettingServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because Serve uses fd_ from its own thread as soon as it runs.
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  // The thread is joined before the descriptor is closed. In the other order Serve could poll or
  // accept on a closed number, or on one the process has since given to another socket.
  ~ResettingServer() {
    thread_.request_stop();
    thread_.join();
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Read by the test's thread while Serve counts on its own, hence the atomic.
  int accepted() const { return accepted_.load(); }

 private:
  void Serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit lets the loop notice a stop request; a bare accept would block until some
      // client came and keep the destructor's join waiting.
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // Counted before the reset, so a client that has seen its connection break is already in the
      // number the test reads.
      accepted_.fetch_add(1);
      // One recv waits until part of the request has arrived, so the failure comes after the
      // client has begun to send. The bytes are thrown away.
      char buf[4096];
      (void)recv(c, buf, sizeof buf, 0);
      linger reset{1, 0};  // close with a reset instead of an orderly end
      setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::jthread thread_;
};

// A controller over a real executor agent whose model client is built from c.
struct FailingTurn {
  // Shared by the agent and the controller, so events from both land in one place for the test to
  // read.
  std::shared_ptr<CheckingSink> sink = std::make_shared<CheckingSink>();
  agent::TurnEnginePtr agent;
  std::shared_ptr<Controller> ctl;

  // Built from the inside out: the client goes into the agent, and the agent into the controller
  // as both its Runner and its Executor. What the test sees therefore passes through the real
  // client, retry and controller code, with only the service and the sink replaced.
  explicit FailingTurn(const provider::Config& c) {
    auto client = provider::openai::NewClient(c);
    EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().Text());
    agent =
        agent::NewTurnEngine(*client, std::make_shared<tool::Registry>(), agent::NewSession("sys"), sink, {});
    ControllerOptions opts;
    opts.Runner = agent;
    opts.Executor = agent;
    opts.Sink = sink;
    auto built = New(std::move(opts));
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().Text());
    if (built) ctl = *built;
  }

  // Runs one turn, with retry pauses that do not wait, and gives its turn-done event.
  event::Event Run() {
    provider::RetryPolicy quick;
    // Hands back ctx.Done() at once instead of sleeping, so the rows with ten retries run without
    // their pauses.
    quick.wait = [](const Context& ctx, provider::Duration) { return ctx.Done(); };
    quick.jitter = [] { return provider::Duration::zero(); };
    quick.error_body_timeout = kBound;
    // The policy is copied into the closure, which does not depend on this call's stack for it.
    // The this pointer is not a copy, so the FailingTurn has to outlive its turn.
    auto body = [this, quick](const Context& ctx) {
      // The policy travels in the context, so neither the agent nor the client needs a setting for
      // the test.
      return agent->Run(provider::WithRetryPolicy(ctx, quick), "hello");
    };
    EXPECT_EQ(ctl->Turns().Admit(std::move(body), false, false, "sub"), kAccepted);
    // Admit only says whether the turn was accepted; its outcome comes later as an event, so
    // nothing may be read from the sink before this wait ends.
    EXPECT_TRUE(sink->WaitFor(event::Kind::kTurnDone, 1));
    auto done = sink->of(event::Kind::kTurnDone);
    // If the wait failed there may be no event, and back() on an empty vector is undefined. The
    // blank event makes the caller's comparisons fail instead.
    return done.empty() ? event::Event{} : done.back();
  }
};

// The name is the "local" that opens the expected messages. A key is set here, so a row about a
// missing key has to clear it.
provider::Config LocalService(std::string base_url) {
  provider::Config c;
  c.name = "local";
  c.base_url = std::move(base_url);
  c.model = "fake-coder";
  c.api_key = "sk-local";
  return c;
}

Reply FailureReply(int status, std::string body = "") {
  Reply r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

// Each row plays one whole turn against one kind of failure and checks its outcome, message, code,
// number of requests and retry events.
TEST(ProviderFailures, WhichEndAtOnceAndWhichRetry) {
  const i18n::Messages& m = i18n::English();
  SSEServer server;
  ResettingServer resetting;
  // Held for the test, so that no other test's server is given it meanwhile.
  testpeers::ReservedPort closed;
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed.port()) + "/v1";
  struct Case {
    std::string name;
    std::function<provider::Config()> config;
    std::optional<Reply> reply;  // what the loopback service answers, every time
    // 0 when the turn ends before reaching the loopback service, 1 when the first answer is final,
    // and 11 for a first try with ten retries.
    size_t want_requests;
    std::string want_retry;  // the text of every retry line; none when empty
    std::string want_text;
    std::string want_code;
  } cases[] = {
      {"no key",
       [&] {
         provider::Config c = LocalService(server.url() + "/v1");
         c.api_key.clear();
         // With key_required true and no key the turn must end before a request is sent.
         c.extra = {{"api_key_env", std::string("LOCAL_API_KEY")}, {"key_required", true}};
         return c;
       },
       std::nullopt, 0, "", "local: no key is set — Settings › Models", "auth"},
      {"a service on this machine that may go without its key is asked all the same",
       [&] {
         provider::Config c = LocalService(server.url() + "/v1");
         c.api_key.clear();
         // Here the request does go out. As no key is set, the 401 must be told as a missing key,
         // unlike the later 401 row, where the key was refused.
         c.extra = {{"api_key_env", std::string("LOCAL_API_KEY")}, {"key_required", false}};
         return c;
       },
       FailureReply(401), 1, "", "local: the service asks for a key (HTTP 401) and none is set — Settings › Models",
       "auth"},
      {"a name that does not resolve", [] { return LocalService("http://no-such-service.invalid/v1"); },
       std::nullopt, 0, "", "local: the service's address does not resolve — check it in Settings › Models",
       "connection"},
      {"a port where nothing listens", [&] { return LocalService(refused); }, std::nullopt, 0, "",
       "local: nothing answers at the service's address (connection refused) — start the service or check "
       "its "
       "address in Settings › Models",
       "connection"},
      {"401", [&] { return LocalService(server.url() + "/v1"); },
       FailureReply(401, R"({"error":{"message":"bad key sk-x"}})"), 1, "",
       "local: the service refused the key (HTTP 401) — check or replace it in Settings › Models", "auth"},
      {"403", [&] { return LocalService(server.url() + "/v1"); }, FailureReply(403), 1, "",
       "local: the service refused the key (HTTP 403) — check or replace it in Settings › Models", "auth"},
      {"a model the service does not list", [&] { return LocalService(server.url() + "/v1"); },
       FailureReply(
           404, R"({"error":{"message":"The model `fake-coder` does not exist","code":"model_not_found"}})"),
       1, "", "local: the service does not offer this model — pick one it lists in Settings › Models",
       "unknown"},
      {"the same refusal as a 400", [&] { return LocalService(server.url() + "/v1"); },
       FailureReply(400, R"({"error":{"message":"Model Not Exist"}})"), 1, "",
       "local: the service does not offer this model — pick one it lists in Settings › Models", "unknown"},
      {"500", [&] { return LocalService(server.url() + "/v1"); },
       FailureReply(500, R"({"error":"internal"})"), 11, "local had a server error (HTTP 500)",
       "local: " + m.ProviderErrServer, "server_busy"},
      {"429", [&] { return LocalService(server.url() + "/v1"); }, FailureReply(429), 11,
       "local is limiting requests (HTTP 429)", "local: " + m.ProviderErrRateLimited, "rate_limit"},
      {"a reset connection", [&] { return LocalService(resetting.url() + "/v1"); }, std::nullopt, 11,
       "the connection to local broke", "local: " + m.ProviderErrConnection, "connection"},
  };
  for (auto& c : cases) {
    // Rows without a reply should never get this far; if one did, the 500 would bring extra
    // requests and retries and fail its counts.
    server.Script({c.reply.value_or(FailureReply(500))});
    // The servers are shared by the rows, so each row measures the difference from here.
    const size_t before = server.count();
    const int resets_before = resetting.accepted();
    FailingTurn turn(c.config());
    event::Event done = turn.Run();
    EXPECT_EQ(done.run_outcome, "failed") << c.name;
    EXPECT_EQ(done.err.Text(), c.want_text) << c.name;
    EXPECT_EQ(done.failure_code, c.want_code) << c.name;
    // The reset row talks to the other server, which the first one knows nothing of, so its
    // accepted connections stand for requests.
    const size_t requests = c.name == "a reset connection"
                                ? static_cast<size_t>(resetting.accepted() - resets_before)
                                : server.count() - before;
    EXPECT_EQ(requests, c.want_requests) << c.name;
    auto retries = turn.sink->of(event::Kind::kRetrying);
    // The first request is no retry, so 11 requests give 10 events. The empty case is split off
    // because want_requests is unsigned and 0 - 1 would wrap.
    EXPECT_EQ(retries.size(), c.want_retry.empty() ? 0u : c.want_requests - 1) << c.name;
    for (size_t i = 0; i < retries.size(); ++i) {
      EXPECT_EQ(retries[i].text, c.want_retry) << c.name << " retry " << i + 1;
      EXPECT_EQ(retries[i].retry_attempt, static_cast<int64_t>(i + 1)) << c.name;
      EXPECT_EQ(retries[i].retry_max, 10) << c.name;
    }
    // No text of the service's answer reaches the person.
    EXPECT_EQ(done.err.Text().find("sk-x"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace kestrune::control
