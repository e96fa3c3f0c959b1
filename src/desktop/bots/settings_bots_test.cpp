// The bot settings the settings pages change one at a time, through the bot owners as
// the App composes them, without the App, started with a recording bot bridge: who may reach them, what a connection's tool approval
// stores and hands to the running gateway, and where a bot secret goes (the
// credentials file, never config.toml, an error or an answer).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include <httplib.h>

#include "base/strings.h"
#include "base/timeutil.h"
#include "bot/pairing.h"
#include "bot/qq/qq.h"
#include "config/api_key.h"
#include "config/credentials.h"
#include "desktop/bots/bot_owners_test_util.h"
#include "desktop/bots/bot_pages.h"
#include "desktop/bots/bot_pairing.h"
#include "desktop/bots/bot_settings.h"
#include "desktop/settings/settings_area.h"
#include "desktop/settings/settings_scope_test_util.h"
#include "desktop/settings/settings_writes.h"
#include "desktop/tabs/app_tab_host.h"
#include "desktop/tabs/settings_write.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_agent_settings_test_util.h"
#include "event/event.h"
#include "i18n/shown.h"
#include "i18n/testing.h"
#include "netclient/serve_test.h"

namespace kestrune::desktop {
namespace {

using testing::BotOwners;
using testing::TabSettingsTestOver;
using testing::WaitUntil;

struct BotSettersBridge : BotBridge {
  void StartScheduler(const ScheduledPromptUses&) override {}
  void StopScheduler() override {}
  void RefreshBotRuntime(BotPages&) override { ++refreshes; }
  void StopBotRuntime(std::string_view, std::string_view) override {}
  bool UpdateConnectionToolApprovalMode(std::string_view id, std::string_view mode) override {
    std::lock_guard lock(mu);
    updates.push_back(std::string(id) + "=" + std::string(mode));
    return true;
  }
  std::vector<std::string> Updates() {
    std::lock_guard lock(mu);
    return updates;
  }
  std::atomic<int> refreshes = 0;
  std::mutex mu;
  std::vector<std::string> updates;
};

constexpr const char* kBotSettersConnections =
    "[bot]\n"
    "[[bot.connections]]\nid = \"qq-main\"\nprovider = \"qq\"\ntool_approval_mode = \"ask\"\n"
    "[bot.connections.credential]\napp_secret_env = \"QQ_MAIN_BOT_APP_SECRET\"\n"
    "[[bot.connections]]\nprovider = \"feishu\"\ndomain = \"lark\"\ntool_approval_mode = \"ask\"\n"
    "[bot.connections.credential]\napp_secret_env = \"qq_lower_bot_app_secret\"\n";

class BotSettersTest : public TabSettingsTestOver<BotOwners> {
 protected:
  BotSettersTest() {
    app_ = std::make_unique<BotOwners>(BotOwners::Parts{.island = island_.get(), .bots = bots_});
    static_cast<AppTabHost&>(app_->tab_host()).SetRuntimeContext(Context::Background());
    app_->sessions().AddProject(work_.path());
  }
  // Starts the working runtime; its own first bot refresh is awaited, so what a
  // change adds can be counted.
  void StartRuntime() {
    app_->Startup(window_);
    app_->StartAuthenticatedRuntime();
    ASSERT_TRUE(WaitUntil([&] { return bots_->refreshes.load() == 1; })) << "the start-up refresh";
  }
  std::string UserPath() { return home_.Join("config/config.toml"); }
  std::string Bytes(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  config::Config Saved() {
    auto snap = LoadDesktopConfigSnapshot(UserPath());
    EXPECT_TRUE(snap) << snap.error().Text();
    return snap ? snap->config : config::Config();
  }

  std::unique_ptr<BotOwners>& app_ = owners_;
  std::shared_ptr<BotSettersBridge> bots_ = std::make_shared<BotSettersBridge>();
};

TEST(BotSettingsRules, NamesModesAndRuntimeIDs) {
  struct NameCase {
    std::string name;
    bool ok;
  } names[] = {{"QQ_BOT_APP_SECRET", true},      {"WEIXIN_BOT_TOKEN", true},
               {"A_BOT_TOKEN", true},            {"KESTRUNE_BOT_CONTROL_TOKEN", false},
               {"qq_bot_app_secret", false},     {"1QQ_BOT_APP_SECRET", false},
               {"QQ-X_BOT_APP_SECRET", false},   {"_BOT_TOKEN", false},
               {"LOOP_KEY", false},              {"", false},
               {std::string(119, 'A') + "_BOT_TOKEN", false}, {std::string(118, 'A') + "_BOT_TOKEN", true}};
  for (const auto& c : names) EXPECT_EQ(BotSecretEnvName(c.name), c.ok) << c.name;

  struct ModeCase {
    const char* in;
    const char* want;
  } modes[] = {{"ask", "ask"}, {" AUTO ", "auto"}, {"Full-Access", "yolo"}, {"full", "yolo"},
               {"bypass", "yolo"}, {"yolo", "yolo"}, {"", nullptr}, {"maybe", nullptr}, {"full access", nullptr}};
  for (const auto& c : modes) {
    auto got = ValidatedBotToolApprovalMode(c.in);
    if (c.want == nullptr) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Text(), Errorf("invalid bot tool approval mode %q", c.in).Text());
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }

  config::BotConnectionConfig c;
  EXPECT_EQ(ConnectionRuntimeID(c), "");
  c.domain = "lark";
  EXPECT_EQ(ConnectionRuntimeID(c), "") << "a domain alone names nothing";
  c.provider = " feishu ";
  EXPECT_EQ(ConnectionRuntimeID(c), "feishu-lark");
  c.domain = "  ";
  EXPECT_EQ(ConnectionRuntimeID(c), "feishu");
  c.id = " mine ";
  EXPECT_EQ(ConnectionRuntimeID(c), "mine");

  config::Config cfg = config::Default();
  EXPECT_FALSE(BotSecretEnvAllowed(nullptr, "QQ_BOT_APP_SECRET"));
  EXPECT_TRUE(BotSecretEnvAllowed(&cfg, " QQ_BOT_APP_SECRET ")) << "the defaults name it";
  EXPECT_FALSE(BotSecretEnvAllowed(&cfg, "OTHER_BOT_TOKEN")) << "named by no section";
  cfg.bot.connections.push_back({});
  cfg.bot.connections.back().credential.token_env = " OTHER_BOT_TOKEN ";
  EXPECT_TRUE(BotSecretEnvAllowed(&cfg, "OTHER_BOT_TOKEN"));
  cfg.bot.control.token_env = "CONTROL_BOT_TOKEN";
  EXPECT_FALSE(BotSecretEnvAllowed(&cfg, "CONTROL_BOT_TOKEN")) << "the control server's token is not a bot secret";
}

TEST_F(BotSettersTest, TheWholeSectionWriteIsRefusedAndAStudentTabReachesNothing) {
  WriteUserConfig(kBotSettersConnections);
  const std::string before = Bytes(UserPath());
  EXPECT_EQ(app_->bot_pages().SetBotSettings(Json::object()).Text(),
            "legacy bot settings write is unavailable")
      << "no tab";
  auto tab = Tab();
  StartRuntime();
  EXPECT_EQ(app_->bot_pages().SetBotSettings(Json{{"enabled", true}}).Text(),
            "legacy bot settings write is unavailable");
  SettingsScopeTestPeer::SetStudentMode(*app_, *tab, true);
  EXPECT_EQ(app_->bot_pages().SetBotSettings(Json()).Text(), "bot settings unavailable");
  EXPECT_EQ(app_->bot_pages().SetBotConnectionToolApprovalMode("qq-main", "auto").Text(),
            "bot settings unavailable");
  EXPECT_EQ(app_->bot_pages().SetBotSecret("QQ_BOT_APP_SECRET", "student-secret-1").Text(),
            "bot settings unavailable");
  EXPECT_EQ(app_->bot_pages().ClearBotSecret("QQ_BOT_APP_SECRET").Text(), "bot settings unavailable");
  EXPECT_EQ(Bytes(UserPath()), before);
  EXPECT_FALSE(config::CredentialStored("QQ_BOT_APP_SECRET"));
  EXPECT_TRUE(bots_->Updates().empty());
  EXPECT_EQ(bots_->refreshes.load(), 1);
}

// A code the bots page approves or refuses that names no waiting request is refused in
// the interface's language, the code as it was read; the request that waits and the
// settings stay as they were.
TEST_F(BotSettersTest, APairingCodeThatNamesNoRequestIsRefusedInTheInterfacesLanguage) {
  WriteUserConfig(kBotSettersConnections);
  Tab();
  bot::InboundMessage m;
  m.platform = bot::kPlatformQQ;
  m.connection_id = "qq-main";
  m.chat_type = "dm";
  m.chat_id = "chat-bob";
  m.user_id = "bob";
  auto waiting = bot::CreateOrRefreshPairingRequest(true, std::chrono::hours(1), 0, m);
  ASSERT_TRUE(waiting) << waiting.error().Text();
  const std::string before = Bytes(UserPath());
  struct Case {
    const i18n::Messages& language;
    std::string unknown, blank;
  } cases[] = {
      {i18n::English(), "no pairing request waits with the code \"ZZZZ2345\"", "bot pairing code is empty"},
      {i18n::SimplifiedChinese(), "没有配对码为 \"ZZZZ2345\" 的待批准请求", "配对码为空"},
      {i18n::TraditionalChinese(), "沒有配對碼為 \"ZZZZ2345\" 的等待核准請求", "配對碼為空"},
  };
  for (const Case& c : cases) {
    i18n::testing::ScopedInterface shown(c.language);
    SCOPED_TRACE(std::string(i18n::ActiveLanguage()));
    auto approved = app_->bot_pages().ApproveBotPairing(" zzzz2345 ");
    ASSERT_FALSE(approved);
    EXPECT_EQ(approved.error().Text(), c.unknown);
    auto refused = app_->bot_pages().RefuseBotPairing("ZZZZ2345");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), c.unknown);
    auto blank = app_->bot_pages().RefuseBotPairing("  ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().Text(), c.blank);
  }
  auto view = app_->bot_pages().BotPairing();
  ASSERT_TRUE(view) << view.error().Text();
  ASSERT_EQ(view->requests.size(), 1u) << "the waiting request stays";
  EXPECT_EQ(view->requests[0].code, waiting->request.code);
  EXPECT_EQ(Bytes(UserPath()), before);
}

TEST_F(BotSettersTest, AConnectionsToolApprovalIsStoredAndHandedToTheGateway) {
  WriteUserConfig(kBotSettersConnections);
  Tab();
  StartRuntime();
  struct Case {
    const char* id;
    const char* mode;
    std::string err;  // empty: stored
    int index;        // the connection it lands on
    const char* want;
  } cases[] = {
      {" qq-main ", "Full-Access", "", 0, "yolo"},
      {"feishu-lark", "auto", "", 1, "auto"},
      {"qq-main", "", "invalid bot tool approval mode \"\"", 0, nullptr},
      {"qq-main", "maybe", "invalid bot tool approval mode \"maybe\"", 0, nullptr},
      {" nope ", "ask", "connection \"nope\" not found", 0, nullptr},
      {"", "ask", "connection \"\" not found", 0, nullptr},
  };
  std::vector<std::string> handed;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.mode);
    const std::string before = Bytes(UserPath());
    const Time start = SystemClock().Now().Truncate(std::chrono::seconds(1));
    Error err = app_->bot_pages().SetBotConnectionToolApprovalMode(c.id, c.mode);
    if (!c.err.empty()) {
      EXPECT_EQ(err.Text(), c.err);
      EXPECT_EQ(Bytes(UserPath()), before);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    const config::Config saved = Saved();
    const auto& conn = saved.bot.connections.at(c.index);
    EXPECT_EQ(conn.tool_approval_mode, c.want);
    auto at = ParseRFC3339(conn.updated_at);
    ASSERT_TRUE(at) << conn.updated_at;
    EXPECT_EQ(FormatRFC3339(at->UTC()), conn.updated_at) << "UTC, whole seconds";
    EXPECT_FALSE(at->Before(start));
    handed.push_back(ConnectionRuntimeID(conn) + "=" + c.want);
  }
  EXPECT_EQ(bots_->Updates(), handed);
}

// A secret saved through the page is there after a quit and a restart: a new App on
// the same home, whose process holds nothing in memory yet, hands it to the built-in
// QQ bot, which asks its token from a loopback service with it.
TEST_F(BotSettersTest, ASavedQQSecretIsThereAfterARestart) {
  WriteUserConfig("[bot.qq]\napp_id = \"app-7\"\n");
  Tab();
  StartRuntime();
  const std::string secret = "qq-secret-after-restart-5521";
  ASSERT_FALSE(app_->bot_pages().SetBotSecret("QQ_BOT_APP_SECRET", secret));
  ASSERT_TRUE(WaitUntil([&] { return bots_->refreshes.load() == 2; })) << "the background restart";

  // The quit: the App goes, and a new process starts with an empty credential store.
  app_->ShutdownForExit();
  app_.reset();
  config::Credentials().LoadFile(home_.Join("no-such-credentials"));
  config::SetStoredCredentialLookup(nullptr);
  ASSERT_FALSE(config::Credentials().Find("QQ_BOT_APP_SECRET"));
  bots_ = std::make_shared<BotSettersBridge>();
  app_ = std::make_unique<BotOwners>(BotOwners::Parts{.island = island_.get(), .bots = bots_});
  static_cast<AppTabHost&>(app_->tab_host()).SetRuntimeContext(Context::Background());
  StartRuntime();

  httplib::Server token_service;
  std::mutex mu;
  std::vector<std::string> asked;
  token_service.set_keep_alive_max_count(1);
  token_service.Post("/app/getAppAccessToken", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    asked.push_back(req.body);
    res.set_content(R"({"access_token":"tok-7","expires_in":7200})", "application/json");
  });
  testpeers::ServeThread serving(token_service);
  const int port = serving.Start();
  ASSERT_GT(port, 0);
  // What the bot runtime does at each refresh: the settings and the secrets as the
  // App loads them for the bots.
  Result<config::Config> cfg = app_->bot_pages().LoadDesktopBotConfig();
  ASSERT_TRUE(cfg) << cfg.error().Text();
  bot::qq::Endpoints endpoints = bot::qq::DefaultEndpoints();
  endpoints.token_url = "http://127.0.0.1:" + std::to_string(port) + "/app/getAppAccessToken";
  auto adapter = bot::qq::NewWithEndpoints(cfg->bot.qq, bot::Logger(), endpoints);
  Result<std::string> token = adapter->getAccessToken(Context::Background());
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(*token, "tok-7");
  std::lock_guard lock(mu);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(Json::parse(asked[0]), (Json{{"appId", "app-7"}, {"clientSecret", secret}}));
}

TEST_F(BotSettersTest, ASecretGoesToTheCredentialStoreOnlyAndRestartsTheRuntime) {
  WriteUserConfig(kBotSettersConnections);
  Tab();
  StartRuntime();
  const std::string secret = "bot-secret-value-7731";
  const std::string before = Bytes(UserPath());
  struct Case {
    std::string name;
    std::string value;
    std::string err;
  } refused[] = {
      {"   ", secret, "bot secret env name is empty"},
      {"KESTRUNE_BOT_CONTROL_TOKEN", secret, "bot secret env name is not allowed"},
      {"qq_lower_bot_app_secret", secret, "bot secret env name is not allowed"},
      {"UNNAMED_BOT_TOKEN", secret, "bot secret env name is not allowed"},
      {"LOOP_KEY", secret, "bot secret env name is not allowed"},
      {"QQ_BOT_APP_SECRET", secret + "\nEVIL=1", "credential value for QQ_BOT_APP_SECRET contains a newline"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Error err = app_->bot_pages().SetBotSecret(c.name, c.value);
    EXPECT_EQ(err.Text(), c.err);
    EXPECT_EQ(err.Text().find(secret), std::string::npos);
  }
  EXPECT_FALSE(config::CredentialStored("QQ_BOT_APP_SECRET"));
  EXPECT_EQ(bots_->refreshes.load(), 1) << "a refused secret restarts nothing";

  for (const std::string name : {" QQ_BOT_APP_SECRET ", "QQ_MAIN_BOT_APP_SECRET"}) {
    SCOPED_TRACE(name);
    const int refreshes = bots_->refreshes.load();
    ASSERT_FALSE(app_->bot_pages().SetBotSecret(name, secret));
    EXPECT_TRUE(config::CredentialStored(strings::Trimmed(name)));
    ASSERT_TRUE(WaitUntil([&] { return bots_->refreshes.load() == refreshes + 1; })) << "the background restart";
  }
  EXPECT_EQ(Bytes(UserPath()), before) << "config.toml holds the names only";
  EXPECT_EQ(Bytes(UserPath()).find(secret), std::string::npos);
  const std::string settings = app_->settings().writes().Settings().dump();
  EXPECT_EQ(settings.find(secret), std::string::npos);
  EXPECT_NE(settings.find("\"secretSet\":true"), std::string::npos);

  {
    SCOPED_TRACE("a value with the characters dotenv reads specially is kept byte for byte");
    const std::string odd = "s3 #x \"q\" $HOME 'z' =";
    const int before_refresh = bots_->refreshes.load();
    ASSERT_FALSE(app_->bot_pages().SetBotSecret("WEIXIN_BOT_TOKEN", odd));
    EXPECT_EQ(config::ResolveCredentialForRootGlobalFirst("", "WEIXIN_BOT_TOKEN").value, odd);
    ASSERT_TRUE(WaitUntil([&] { return bots_->refreshes.load() == before_refresh + 1; }));
  }

  const int refreshes = bots_->refreshes.load();
  ASSERT_FALSE(app_->bot_pages().ClearBotSecret("QQ_BOT_APP_SECRET"));
  EXPECT_FALSE(config::CredentialStored("QQ_BOT_APP_SECRET"));
  EXPECT_TRUE(config::CredentialStored("QQ_MAIN_BOT_APP_SECRET"));
  ASSERT_TRUE(WaitUntil([&] { return bots_->refreshes.load() == refreshes + 1; }));
  EXPECT_EQ(app_->bot_pages().ClearBotSecret("LOOP_KEY").Text(), "bot secret env name is not allowed");
  EXPECT_EQ(Bytes(UserPath()), before);
}

}  // namespace
}  // namespace kestrune::desktop
