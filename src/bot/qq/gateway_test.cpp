// The gateway address check as a table of addresses, the address request against a
// loopback open API, and the heartbeat interval's clamp.
#include <gtest/gtest.h>

#include "base/env.h"
#include "base/strings.h"
#include "bot/qq/qq_peers_test.h"

namespace kestrune::bot::qq {
namespace {

using testing::FakeOpenAPI;

// Puts each row through validateGatewayURL with the default endpoints. An accepted address comes
// back trimmed but otherwise as written: the upper-case host row keeps its capitals, because
// lower-casing happens only inside the host comparison.
TEST(QQGatewayURL, OnlySecureAddressesOnThePlatformsHostsPass) {
  struct Case {
    const char* url;
    // "" when refused with "unexpected qq gateway url: <trimmed>", "!" when the
    // parser refuses it first.
    const char* want;
  };
  const Case cases[] = {
      {"wss://api.sgroup.qq.com/websocket", "wss://api.sgroup.qq.com/websocket"},
      {"  wss://api.sgroup.qq.com/websocket\n", "wss://api.sgroup.qq.com/websocket"},
      {"wss://sandbox.api.sgroup.qq.com/websocket", "wss://sandbox.api.sgroup.qq.com/websocket"},
      {"wss://gw.sgroup.qq.com:443/websocket/", "wss://gw.sgroup.qq.com:443/websocket/"},
      {"wss://API.SGROUP.QQ.COM/websocket", "wss://API.SGROUP.QQ.COM/websocket"},
      {"ws://api.sgroup.qq.com/websocket", ""},
      {"https://api.sgroup.qq.com/websocket", ""},
      {"wss://api.sgroup.qq.com/websocket?token=x", ""},
      {"wss://api.sgroup.qq.com/websocket#frag", ""},
      {"wss://user:pw@api.sgroup.qq.com/websocket", ""},
      {"wss://user@api.sgroup.qq.com/websocket", ""},
      {"wss://evilqq.com/websocket", ""},
      {"wss://evil-api.sgroup.qq.com.attacker.net/websocket", ""},
      {"wss://qq.com.attacker.net/", ""},
      {"wss://127.0.0.1:9000/websocket", ""},
      {"ws://127.0.0.1:9000/websocket", ""},  // loopback is for tests, and not allowed by default
      {"wss://api.sgroup.qq.com@evil.example/websocket", ""},
      {"wss://evil.example\\.qq.com/websocket", "!"},
      {"wss://evil.example%2Eqq.com/websocket", ""},
      {"wss://api.sgroup.qq.com./websocket", ""},
      {"wss:api.sgroup.qq.com", ""},
      {"wss://[::1]/websocket", ""},
      {"wss://api.sgroup.qq.com/web socket\r\nX-Evil: 1", "!"},
  };
  const Endpoints e = DefaultEndpoints();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = validateGatewayURL(c.url, e);
    // "!" has to be tested first: it is not empty, so the next branch would take it for an
    // expected address.
    if (std::string(c.want) == "!") {
      ASSERT_FALSE(got);
      // rfind with position 0 can match only at the start, so this is a prefix test that leaves
      // the rest of the parser's wording open.
      EXPECT_EQ(got.error().Text().rfind("parse ", 0), 0u) << got.error().Text();
    } else if (*c.want) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), "unexpected qq gateway url: " + std::string(strings::TrimSpace(c.url)));
    }
  }
  // Blanks alone trim to nothing, which is reported before the parser runs and so has its own
  // message.
  auto empty = validateGatewayURL("  ", e);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "empty qq gateway url");
  EXPECT_FALSE(validateGatewayURL("wss://api.sgroup.qq.com:port/", e));
}

// Checks the host comparison alone, without a URL around it. "a.b.qq.com" passes through the
// suffix ".qq.com", at any depth of subdomain.
TEST(QQGatewayURL, AllowedHostNeedsADotBeforeTheName) {
  const std::vector<std::string> names = {"api.sgroup.qq.com", "qq.com"};
  // Blanks and capitals in the host are evened out before comparing; the names are compared as
  // given, so the list must be in lower case.
  EXPECT_TRUE(allowedGatewayHost(" QQ.com ", names));
  EXPECT_TRUE(allowedGatewayHost("a.b.qq.com", names));
  EXPECT_FALSE(allowedGatewayHost("fakeqq.com", names));
  EXPECT_FALSE(allowedGatewayHost("", names));
  // The trailing dot makes the host neither equal to a name nor end in one.
  EXPECT_FALSE(allowedGatewayHost("qq.com.", names));
}

// One adapter asks four times while the fake API's answer changes between calls. The token is
// handed in, so getGatewayURL itself fetches none.
TEST(QQGatewayURL, RequestAndItsFailures) {
  ScopedEnv secret("QQ_BOT_APP_SECRET", "s3cret");
  FakeOpenAPI api;
  config::QQBotConfig cfg;
  cfg.app_id = "app-1";
  auto a = NewWithEndpoints(cfg, Logger(), api.EndpointsFor());

  // A ws address passes here only because the fake's endpoints allow plain loopback; the default
  // ones refuse it in the table above.
  api.SetGatewayURL("ws://127.0.0.1:1/websocket");
  auto ok = a->getGatewayURL(Context(), "tok-1");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, "ws://127.0.0.1:1/websocket");
  auto reqs = api.Requests("/gateway");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].auth, "QQBot tok-1");

  // The status is looked at before the body is parsed, so "boom" need not be JSON and is quoted in
  // the error.
  api.SetGateway(500, "boom");
  auto failed = a->getGatewayURL(Context(), "tok-1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "qq gateway api error 500: boom");

  api.SetGateway(200, R"({"url":""})");
  auto empty = a->getGatewayURL(Context(), "tok-1");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "empty qq gateway url");

  // Allowing plain loopback opens nothing else: a wss address still needs a host on the list.
  api.SetGatewayURL("wss://attacker.example/websocket");
  auto foreign = a->getGatewayURL(Context(), "tok-1");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Text(), "unexpected qq gateway url: wss://attacker.example/websocket");
}

TEST(QQGatewayURL, SandboxUsesTheSandboxBase) {
  FakeOpenAPI api;
  config::QQBotConfig cfg;
  cfg.sandbox = true;
  auto a = NewWithEndpoints(cfg, Logger(), api.EndpointsFor());
  (void)a->getGatewayURL(Context(), "tok-1");
  // Only the path asked for matters, so the result above is dropped. at(0) throws when no request
  // arrived, which fails the test.
  EXPECT_EQ(api.Requests("/gateway").at(0).path, "/sandbox/gateway");
}

// Zero is also what connectGateway passes when the hello names no interval, so that case beats
// every 5 seconds. Both limits themselves come back unchanged.
TEST(QQHeartbeat, IntervalIsHeldBetweenFiveAndSixtySeconds) {
  const std::pair<int64_t, int64_t> cases[] = {{0, 5000},      {-1, 5000},     {3000, 5000},  {5000, 5000},
                                               {45000, 45000}, {60000, 60000}, {90000, 60000}};
  for (auto [in, want] : cases) EXPECT_EQ(clampHeartbeatMs(in), want) << in;
}

}  // namespace
}  // namespace kestrune::bot::qq
