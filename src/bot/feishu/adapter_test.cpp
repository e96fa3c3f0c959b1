// What Start refuses and starts, the edition's endpoints, the de-duplication set and
// the card button step.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "base/env.h"
#include "bot/feishu/feishu.h"
#include "bot/feishu/feishu_peers_test.h"
#include "bot/hash.h"
#include "config/api_key.h"
#include "i18n/messages.h"
#include "i18n/testing.h"
#include "netclient/net_error.h"
#include "netclient/reserved_port_test.h"
#include "netclient/testpeers_test.h"

namespace kestrune::bot::feishu {
namespace {

using testing::Eventually;

// Every test here names this variable in app_secret_env, and the refusal texts are compared with
// its name inside them.
constexpr const char* kSecretEnv = "KESTRUNE_FEISHU_ADAPTER_TEST_SECRET";

// The mode is left empty, which Start takes as "webhook", and the token is not blank, so an
// adapter with this config starts without any secret set. Tests of the long connection must set
// mode themselves.
config::FeishuBotConfig BaseConfig() {
  config::FeishuBotConfig c;
  c.app_id = "cli_test";
  c.app_secret_env = kSecretEnv;
  c.verification_token = "vtoken";
  c.require_mention = true;
  return c;
}

// Clears what outlives a test: the environment variable and the stored credential lookup belong to
// the process, not to an adapter.
class FeishuStart : public ::testing::Test {
 protected:
  // Without this a secret left by one test would satisfy the next one's appSecret, and the cases
  // that expect "is not configured" would start instead.
  void TearDown() override {
    (void)Unsetenv(kSecretEnv);
    config::SetStoredCredentialLookup({});
  }
};

// Takes Start through its mode choice. An empty mode means webhook, which needs a token that is
// not blank but no secret; whatever is not exactly "webhook" is a long connection, which needs the
// secret but no token. So "Webhook" with a capital and an empty token connects to the frontier.
TEST_F(FeishuStart, ModesAndRefusals) {
  testing::FakePlatform platform;
  testing::FakeFrontier frontier;
  platform.SetWebSocketURL(frontier.URL());
  Endpoints ep;
  // Both editions lead to the same fake platform, so the table does not depend on which of the two
  // openBase picks.
  ep.feishu_open = platform.Base();
  ep.lark_open = platform.Base();
  ep.allow_plain_loopback = true;
  ASSERT_FALSE(Setenv(kSecretEnv, "s3cret"));

  // One start: the config's mode and token, whether the secret is set, and what should come of it.
  // long_connection tells which sign of life to wait for, and is not read on a row that is
  // refused.
  struct Case {
    std::string mode;
    std::string token;
    bool secret;
    std::string want_error;  // "" starts
    bool long_connection;
  } cases[] = {
      {"", "vtoken", false, "", false},
      {"webhook", "vtoken", false, "", false},
      {"", "  \t", true,
       "feishu: webhook mode needs verification_token set — refusing to expose an unauthenticated event "
       "endpoint",
       false},
      {"Webhook", "", true, "", true},
      {"websocket", "", true, "", true},
      {"websocket", "", false, std::string("feishu app_id or ") + kSecretEnv + " is not configured", true},
  };
  // Counts the long connections over all rows, because the frontier is shared and its own count
  // does not go back between them.
  int connections = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + "/" + c.token);
    if (c.secret) {
      ASSERT_FALSE(Setenv(kSecretEnv, "s3cret"));
    } else {
      // Unset explicitly, since an earlier row may have set it: the last row follows one that
      // needed the secret.
      ASSERT_FALSE(Unsetenv(kSecretEnv));
    }
    auto cfg = BaseConfig();
    cfg.mode = c.mode;
    cfg.verification_token = c.token;
    // Held for the row, so that no other test's server answers in the webhook's place.
    testpeers::ReservedPort webhook;
    cfg.webhook_port = webhook.port();
    auto a = NewWithEndpoints(cfg, Logger(), ep);
    // There is no queue before the first Start, so a reader that asks too early gets null and not
    // an empty queue.
    EXPECT_EQ(a->Messages(), nullptr);
    Error err = a->Start(Context::Background());
    if (!c.want_error.empty()) {
      EXPECT_EQ(err.Text(), c.want_error);
      // A refused start must not have reached the frontier. In the last row the count stays at 2,
      // from the "Webhook" and "websocket" rows before it.
      EXPECT_EQ(frontier.Connections(), connections);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    ASSERT_NE(a->Messages(), nullptr);
    EXPECT_EQ(a->Messages()->Capacity(), kQueueSize);
    if (c.long_connection) {
      // Start returns before its task has connected, so the test waits. The count is raised first:
      // the first long connection waits for 1 in all, the second for 2.
      EXPECT_TRUE(frontier.WaitConnections(++connections));
    } else {
      // The listener is likewise opened by the task, after Start may have returned.
      EXPECT_TRUE(testpeers::WaitForPort(static_cast<int>(cfg.webhook_port)));
    }
    EXPECT_FALSE(a->Stop());
  }
}

// A long connection without its app settings does not start, and says why in the
// interface's language.
TEST_F(FeishuStart, MissingAppSettingsAreSaidInTheInterfacesLanguage) {
  ASSERT_FALSE(Unsetenv(kSecretEnv));
  struct Case {
    const i18n::Messages* language;
    std::string want;
  } cases[] = {
      {&i18n::English(), std::string("feishu app_id or ") + kSecretEnv + " is not configured"},
      {&i18n::SimplifiedChinese(), std::string("未配置飞书的 app_id 或 ") + kSecretEnv},
      {&i18n::TraditionalChinese(), std::string("未設定飛書的 app_id 或 ") + kSecretEnv},
  };
  for (const auto& c : cases) {
    // Stays in force to the end of the iteration, so both Start and the reading of the error's
    // text happen in this language.
    i18n::testing::ScopedInterface said(*c.language);
    auto cfg = BaseConfig();
    cfg.mode = "websocket";
    // Empty endpoints are enough: Start returns the missing secret's error before it creates the
    // tasks that would use an address.
    auto a = NewWithEndpoints(cfg, Logger(), Endpoints{});
    EXPECT_EQ(a->Start(Context::Background()).Text(), c.want);
  }
  // A webhook that would answer anyone is refused before it listens.
  const std::pair<const i18n::Messages*, const char*> webhook[] = {
      {&i18n::English(),
       "feishu: webhook mode needs verification_token set — refusing to expose an unauthenticated event endpoint"},
      {&i18n::SimplifiedChinese(), "飞书：webhook 模式需要设置 verification_token，否则不会开放一个无需验证的事件端点"},
      {&i18n::TraditionalChinese(), "飛書：webhook 模式需要設定 verification_token，否則不會開放一個無需驗證的事件端點"},
  };
  for (const auto& [language, want] : webhook) {
    i18n::testing::ScopedInterface said(*language);
    auto cfg = BaseConfig();
    cfg.mode = "webhook";
    // A single space, because Start trims the token before it looks whether it is empty.
    cfg.verification_token = " ";
    auto a = NewWithEndpoints(cfg, Logger(), Endpoints{});
    EXPECT_EQ(a->Start(Context::Background()).Text(), want);
  }
}

// The variable is never set here, so a secret that is found can only come from the stored lookup.
// Checked first on appSecret itself, then on what a started long connection sends.
TEST_F(FeishuStart, SecretFromTheCredentialStoreAlone) {
  auto cfg = BaseConfig();
  auto a = New(cfg, Logger());
  EXPECT_FALSE(a->appSecret());
  // Answers for the one name and gives nullopt for others, so the secret is found only when the
  // adapter asks by the name in app_secret_env.
  config::SetStoredCredentialLookup([](std::string_view name) -> std::optional<config::StoredCredential> {
    if (name != kSecretEnv) return std::nullopt;
    return config::StoredCredential{"stored-secret", {}};
  });
  // Proves that the environment still has nothing, and so that the value below is the stored one.
  ASSERT_FALSE(Getenv(kSecretEnv));
  auto s = a->appSecret();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(*s, "stored-secret");

  // And Start in long-connection mode finds it too: the connection is asked for with it.
  testing::FakePlatform platform;
  testing::FakeFrontier frontier;
  platform.SetWebSocketURL(frontier.URL());
  Endpoints ep;
  ep.feishu_open = platform.Base();
  ep.allow_plain_loopback = true;
  // A copy, so that cfg stays as it was for the last check, which changes its app_id.
  auto lc = cfg;
  lc.mode = "websocket";
  auto b = NewWithEndpoints(lc, Logger(), ep);
  ASSERT_FALSE(b->Start(Context::Background()));
  ASSERT_TRUE(frontier.WaitConnections(1));
  // The client asks the platform for the WebSocket address before it connects, so once the
  // frontier has a connection this request has already been recorded.
  auto asked = platform.Requests("/callback/ws/endpoint");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(Json::parse(asked[0].body)["AppSecret"], "stored-secret");
  b->Stop();

  // The stored secret is still there, yet an empty app_id alone is refused, with the same text: it
  // names both settings and does not tell which one is missing.
  cfg.app_id = "";
  EXPECT_EQ(New(cfg, Logger())->appSecret().error().Text(),
            std::string("feishu app_id or ") + kSecretEnv + " is not configured");
}

// A long connection that drops is reconnected by the platform client itself: from the
// drop until it is back the adapter's trouble holds the failure, each refused attempt's
// in turn, and a connection that is up again has none.
TEST_F(FeishuStart, ADroppedConnectionIsTroubleUntilItIsBack) {
  ScopedEnv secret(kSecretEnv, "s3cret");
  // Held and never listened on: refused.
  const testpeers::ReservedPort held;
  // Kept without the query, because the failure's text is expected to name the address without it.
  const std::string refused = "ws://127.0.0.1:" + std::to_string(held.port()) + "/ws/v2";

  testing::FakePlatform platform;
  testing::FakeFrontier frontier;
  platform.SetWebSocketURL(frontier.URL());
  Endpoints ep;
  ep.feishu_open = platform.Base();
  ep.allow_plain_loopback = true;
  auto cfg = BaseConfig();
  cfg.mode = "websocket";
  auto a = NewWithEndpoints(cfg, Logger(), ep);
  ASSERT_FALSE(a->Start(Context::Background()));
  ASSERT_TRUE(frontier.WaitConnections(1));
  // Counts how often the client has asked for a WebSocket address. It asks anew for each attempt,
  // which makes the count a clock for the reconnects.
  auto asks = [&] { return platform.Requests("/callback/ws/endpoint").size(); };
  // Waits for a settled start, since the frontier can see the connection before the adapter has
  // heard that it is ready. Exactly one ask gives the counting below its base.
  ASSERT_TRUE(Eventually([&] { return !a->Trouble().err && asks() == 1; }));

  // Changed before the drop. In the other order the client could ask first, get the working
  // address and be back without a refused attempt.
  platform.SetWebSocketURL(refused + "?service_id=33");
  frontier.DropCurrent();
  // The second refused attempt: the first one's failure is in.
  ASSERT_TRUE(Eventually([&] { return asks() >= 3; }));
  // Read once, so the checks below look at one state while the client goes on trying.
  const AdapterTrouble t = a->Trouble();
  ASSERT_TRUE(t.err);
  const auto* net = t.err.As<netclient::NetError>();
  ASSERT_NE(net, nullptr) << t.err.Text();
  EXPECT_EQ(net->cause, netclient::NetCause::kConnectionRefused);
  EXPECT_TRUE(t.err.Text().starts_with("websocket: dial " + refused + ": ")) << t.err.Text();
  EXPECT_FALSE(t.at.IsZero());

  platform.SetWebSocketURL(frontier.URL());
  // The frontier's second connection in all; the refused attempts never reached it and do not
  // count.
  ASSERT_TRUE(frontier.WaitConnections(2));
  // Polled, because the trouble is cleared by the client's reconnected callback, which may run
  // after the frontier has counted the connection.
  ASSERT_TRUE(Eventually([&] { return !a->Trouble().err; }));
  a->Stop();
}

// The setting is trimmed and compared without case, but as a whole word: " LARK " is lark, while
// "larksuite" falls to feishu like the empty string.
TEST(FeishuDomain, LarkOnlyForLark) {
  EXPECT_EQ(feishuDomain(" LARK "), "lark");
  EXPECT_EQ(feishuDomain("lark"), "lark");
  EXPECT_EQ(feishuDomain("feishu"), "feishu");
  EXPECT_EQ(feishuDomain(""), "feishu");
  EXPECT_EQ(feishuDomain("larksuite"), "feishu");
  // The expected value equals the first 12 hex digits of the SHA-256 of "abc". An empty id stays
  // empty and does not become the digest of nothing.
  EXPECT_EQ(HashID("abc"), "ba7816bf8f01");
  EXPECT_EQ(HashID(""), "");
}

// An event without an id is never taken for a repeat, so two of them are both handled. For the
// others the set forgets all at once and not the oldest first.
TEST(FeishuSeen, EmptyNeverSeenAndTheSetStartsOverPastItsBound) {
  auto a = New(BaseConfig(), Logger());
  EXPECT_FALSE(a->markSeen(""));
  EXPECT_FALSE(a->markSeen(""));
  EXPECT_FALSE(a->markSeen("ev-0"));
  EXPECT_TRUE(a->markSeen("ev-0"));
  // With "ev-0" already in, i = 10000 brings the 10,001st id. That one exceeds the bound, and
  // markSeen replaces the whole set with it.
  for (int i = 1; i <= 10000; ++i) ASSERT_FALSE(a->markSeen("ev-" + std::to_string(i))) << i;
  // 10,001 ids: the set now holds only the newest, so an earlier one counts as new.
  EXPECT_TRUE(a->markSeen("ev-10000"));
  // markSeen also records what it is asked about, so each of these ids would count as seen if
  // asked a second time.
  EXPECT_FALSE(a->markSeen("ev-9999"));
  EXPECT_FALSE(a->markSeen("ev-0"));
}

// Builds a card click as the platform posts it, with the token of BaseConfig. The operator and
// context are free JSON, so that a row can pass a wrong shape, such as a string for the operator.
std::string Click(const std::string& event_id, const Json& value, const Json& op, const Json& context) {
  Json body{
      {"schema", "2.0"},
      {"header", {{"event_id", event_id}, {"event_type", "card.action.trigger"}, {"token", "vtoken"}}},
      {"event", {{"operator", op}, {"context", context}, {"action", {{"value", value}, {"tag", "button"}}}}}};
  return body.dump();
}

// Clicks are given straight to handleCardAction. The rows show what is refused, which chat types
// are kept (a missing one and "p2p" become "group"), and which of the operator's ids is chosen.
TEST(FeishuCardAction, Table) {
  auto cfg = BaseConfig();
  testpeers::ReservedPort webhook;
  cfg.webhook_port = webhook.port();
  auto a = New(cfg, Logger());
  // Started only for its queue: before Start there would be nothing to put the clicks in.
  ASSERT_FALSE(a->Start(Context::Background()));
  auto queue = a->Messages();
  const Json ctx_ok{{"open_message_id", "om_1"}, {"open_chat_id", "oc_1"}};
  // Each id has its own value, so the result tells where it was read. The expected "on_id" shows
  // that the nested operator_id goes before the operator's own fields, and union_id before the
  // others.
  const Json full_op{{"user_id", "u_own"},
                     {"open_id", "ou_own"},
                     {"union_id", "on_own"},
                     {"operator_id", {{"user_id", "u_id"}, {"open_id", "ou_id"}, {"union_id", "on_id"}}}};
  // When taken is false the last three fields are not read. A user_id in the button's value wins
  // over the operator for user_id only and is kept with its spaces: row e2 gives " ou_addr " as
  // the user but "on_id" as the operator.
  struct Case {
    std::string name;
    std::string body;
    bool taken;
    std::string chat_type, user_id, operator_id;
  } cases[] = {
      {"thread kept", Click("e1", {{"command", "/approve 1"}, {"chat_type", "thread"}}, full_op, ctx_ok),
       true, "thread", "on_id", "on_id"},
      {"p2p becomes group",
       Click("e2", {{"command", "/approve 2"}, {"chat_type", "p2p"}, {"user_id", " ou_addr "}}, full_op,
             ctx_ok),
       true, "group", " ou_addr ", "on_id"},
      {"operator_id open before user",
       Click("e3", {{"command", "x"}, {"chat_type", "dm"}},
             {{"operator_id", {{"open_id", "ou_id"}, {"user_id", "u_id"}}}}, ctx_ok),
       true, "dm", "ou_id", "ou_id"},
      {"operator's own union, open, user",
       Click("e4", {{"command", "x"}}, {{"open_id", "ou_own"}, {"user_id", "u_own"}}, ctx_ok), true, "group",
       "ou_own", "ou_own"},
      {"no command", Click("e5", {{"chat_type", "dm"}}, full_op, ctx_ok), false, "", "", ""},
      {"no chat", Click("e6", {{"command", "x"}}, full_op, {{"open_message_id", "om_1"}}), false, "", "", ""},
      {"value not texts", Click("e7", {{"command", "x"}, {"n", 3}}, full_op, ctx_ok), false, "", "", ""},
      {"not JSON", "{\"header\":", false, "", "", ""},
      {"operator a string", Click("e8", {{"command", "x"}}, "ou_1", ctx_ok), false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(a->handleCardAction(c.body), c.taken);
    // Read without waiting, since a taken click is in the queue by the time the call returns. For
    // a refused one this shows that nothing was queued.
    auto got = queue->TryRecv();
    if (!c.taken) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->platform, "feishu");
    EXPECT_EQ(got->chat_type, c.chat_type);
    EXPECT_EQ(got->chat_id, "oc_1");
    EXPECT_EQ(got->user_id, c.user_id);
    EXPECT_EQ(got->user_name, c.user_id);
    EXPECT_EQ(got->operator_id, c.operator_id);
    EXPECT_EQ(got->message_id, "om_1");
    EXPECT_TRUE(got->thread_id.empty());
  }
  // The same click again is taken, and not queued twice.
  EXPECT_TRUE(a->handleCardAction(cases[0].body));
  EXPECT_FALSE(queue->TryRecv());
  a->Stop();
}

}  // namespace
}  // namespace kestrune::bot::feishu
