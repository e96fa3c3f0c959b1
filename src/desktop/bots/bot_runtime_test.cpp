// The desktop bot runtime with fake adapters made through the wiring's constructor
// table and the real gateway: the plan, restarts and their status, sends, the forward
// targets, and, through the bot pages composed as the App composes them over a real
// user file, the approval mode a chat chose and the status the page reads.
#include "desktop/bots/bot_owners_test_util.h"
#include "desktop/bots/bot_runtime.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <fstream>
#include <span>
#include <thread>

#include "base/env.h"
#include "base/log.h"
#include "base/strings.h"
#include "boot/test_util.h"
#include "bot/fake_adapter_test_util.h"
#include "bot/weixin/weixin.h"
#include "bot/weixin/weixin_peers_test.h"
#include "bot/feishu/feishu.h"
#include "bot/feishu/feishu_peers_test.h"
#include "bot/qq/qq.h"
#include "bot/qq/qq_peers_test.h"
#include "botruntime/bindings.h"
#include "desktop/bots/bot_pages.h"
#include "desktop/scheduled_prompts/bot_bridge.h"
#include "desktop/tabs/app_tab_host.h"
#include "desktop/tabs/settings_write.h"
#include "event/event.h"
#include "i18n/messages.h"
#include "i18n/testing.h"
#include "netclient/http.h"
#include "netclient/reserved_port_test.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {
namespace {

// Fake adapters that fail to start when their app id says "fail:<text>", and count
// how many are started and not yet stopped.
struct BotRuntimeFakes {
  std::atomic<int> live{0};
  std::mutex mu;
  std::vector<std::shared_ptr<bot::testing::FakeAdapter>> made;
  class Counted;
  std::vector<std::shared_ptr<Counted>> counted;

  class Counted : public bot::testing::FakeAdapter {
   public:
    Counted(BotRuntimeFakes* fakes, const std::string& app_id) : FakeAdapter("qq", "qq"), fakes_(fakes) {
      if (app_id.starts_with("fail:")) SetStartError(app_id.substr(5));
    }
    Error Start(const Context& ctx) override {
      Error err = FakeAdapter::Start(ctx);
      if (!err) started_ = true, ++fakes_->live;
      return err;
    }
    Error Stop() override {
      if (started_.exchange(false)) --fakes_->live;
      return FakeAdapter::Stop();
    }
    std::string Fault() override {
      std::lock_guard lock(fault_mu_);
      return fault_;
    }
    void SetFault(std::string fault) {
      std::lock_guard lock(fault_mu_);
      fault_ = std::move(fault);
    }

   private:
    std::mutex fault_mu_;
    std::string fault_;
    BotRuntimeFakes* fakes_;
    std::atomic<bool> started_{false};
  };

  botruntime::AdapterConstructors Table() {
    botruntime::AdapterConstructors t;
    t.qq = [this](const config::QQBotConfig& o, const bot::Logger&) {
      auto a = std::make_shared<Counted>(this, o.app_id);
      std::lock_guard lock(mu);
      made.push_back(a);
      counted.push_back(a);
      return a;
    };
    return t;
  }
  std::shared_ptr<bot::testing::FakeAdapter> Last() {
    std::lock_guard lock(mu);
    return made.empty() ? nullptr : made.back();
  }
};

config::BotConnectionConfig BotRuntimeQQ(std::string id, std::string app_id) {
  config::BotConnectionConfig c;
  c.id = std::move(id);
  c.provider = "qq";
  c.enabled = true;
  c.credential.app_id = std::move(app_id);
  c.credential.app_secret_env = "QQ_RT_BOT_APP_SECRET";
  return c;
}

config::Config BotRuntimeConfig(std::vector<std::string> app_ids) {
  config::Config cfg = config::Default();
  cfg.bot.enabled = true;
  cfg.bot.pairing.enabled = true;
  int n = 0;
  for (auto& a : app_ids) cfg.bot.connections.push_back(BotRuntimeQQ("qq-" + std::to_string(++n), a));
  return cfg;
}

TEST(BotRuntimePlan, DecidesWhetherAGatewayMayRun) {
  config::Config off = config::Default();
  off.bot.enabled = false;
  config::Config blocked = config::Default();
  blocked.bot.enabled = true;
  blocked.bot.pairing.enabled = false;
  blocked.bot.allowlist.allow_all = false;
  blocked.bot.allowlist.enabled = true;
  blocked.bot.allowlist.qq_groups = {"g1"};
  config::Config none = config::Default();
  none.bot.enabled = true;
  none.bot.pairing.enabled = true;
  none.bot.qq.enabled = none.bot.feishu.enabled = none.bot.weixin.enabled = false;
  none.bot.connections.clear();
  config::Config listed = blocked;
  listed.bot.allowlist.feishu_admins = {"ou_1"};
  listed.bot.connections = {BotRuntimeQQ("q", "1")};
  struct Case {
    const char* name;
    const config::Config* cfg;
    bool may;
    const char* status;
    const char* message;
  } cases[] = {
      {"no configuration", nullptr, false, "error", "config is unavailable"},
      {"disabled", &off, false, "stopped", "bot is disabled"},
      {"groups only", &blocked, false, "blocked", "bot requires an allowlist, pairing, or allow_all=true"},
      {"nothing enabled", &none, false, "stopped", "no bot channels enabled"},
      {"a listed person", &listed, true, "", ""},
  };
  for (const auto& c : cases) {
    BotRuntimePlan plan = DesktopBotRuntimePlan(c.cfg);
    EXPECT_EQ(plan.may_start, c.may) << c.name;
    EXPECT_EQ(plan.status, c.status) << c.name;
    EXPECT_EQ(plan.message, c.message) << c.name;
  }
  EXPECT_EQ(SummarizeBotRuntimeErrors({}), "");
  EXPECT_EQ(SummarizeBotRuntimeErrors({Error::New("a"), Error(), Error::New("b"), Error::New("c"), Error::New("d"),
                                       Error::New("e")}),
            "a; b; c; 2 more");
}

TEST(BotRuntimeRestart, StatusOfEveryOutcome) {
  BotRuntimeFakes fakes;
  DesktopBotRuntime rt(fakes.Table());
  EXPECT_EQ(rt.Snapshot(), BotRuntimeNotStarted());

  config::Config two = BotRuntimeConfig({"1", "2"});
  ASSERT_FALSE(rt.Apply(Context(), &two, "/w", nullptr));
  BotRuntimeStatusView v = rt.Snapshot();
  EXPECT_TRUE(v.running);
  EXPECT_EQ(v.status, "running");
  EXPECT_EQ(v.message, "2 bot connection(s) running");
  EXPECT_EQ(v.connections, 2);
  EXPECT_TRUE(ParseRFC3339(v.started_at)) << v.started_at;
  EXPECT_TRUE(v.started_at.ends_with("Z")) << v.started_at;
  EXPECT_EQ(fakes.live.load(), 2);

  config::Config half = BotRuntimeConfig({"1", "fail:qq token rejected"});
  ASSERT_FALSE(rt.Apply(Context(), &half, "/w", nullptr));
  v = rt.Snapshot();
  EXPECT_EQ(v.status, "degraded");
  EXPECT_EQ(v.message, "1 bot connection(s) running; 1 failed to start: start adapter qq-2: qq token rejected");
  EXPECT_EQ(v.connections, 1);
  // The page says the line itself from its parts, the adapter's own words as they came.
  EXPECT_EQ(v.reason, "");
  EXPECT_EQ(v.failed_to_start,
            (std::vector<BotRuntimeConnectionFault>{{"qq-2", "qq token rejected", "", "qq", ""}}));
  EXPECT_EQ(v.not_receiving, std::vector<BotRuntimeConnectionFault>());
  EXPECT_EQ(fakes.live.load(), 1) << "the old gateway's adapters stopped";

  config::Config five = BotRuntimeConfig({"1", "fail:e1", "fail:e2", "fail:e3", "fail:e4", "fail:e5"});
  ASSERT_FALSE(rt.Apply(Context(), &five, "/w", nullptr));
  EXPECT_EQ(rt.Snapshot().message, "1 bot connection(s) running; 5 failed to start: start adapter qq-2: e1; start adapter qq-3: e2; "
            "start adapter qq-4: e3; 2 more");
  EXPECT_EQ(rt.Snapshot().failed_to_start,
            (std::vector<BotRuntimeConnectionFault>{{"qq-2", "e1", "", "qq", ""},
                                                    {"qq-3", "e2", "", "qq", ""},
                                                    {"qq-4", "e3", "", "qq", ""},
                                                    {"qq-5", "e4", "", "qq", ""},
                                                    {"qq-6", "e5", "", "qq", ""}}));

  config::Config all = BotRuntimeConfig({"fail:first down", "fail:second down"});
  Error err = rt.Apply(Context(), &all, "/w", nullptr);
  ASSERT_TRUE(err);
  v = rt.Snapshot();
  EXPECT_FALSE(v.running);
  EXPECT_EQ(v.status, "error");
  EXPECT_NE(v.message.find("first down"), std::string::npos) << v.message;
  EXPECT_NE(v.message.find("second down"), std::string::npos) << v.message;
  EXPECT_EQ(v.started_at, "");
  EXPECT_FALSE(rt.Running());
  EXPECT_EQ(fakes.live.load(), 0);

  config::Config bearer = BotRuntimeConfig({"fail:401 from api: Bearer abcdefghijklmnop1234"});
  ASSERT_TRUE(rt.Apply(Context(), &bearer, "/w", nullptr));
  EXPECT_NE(rt.Snapshot().message.find("Bearer [redacted]"), std::string::npos) << rt.Snapshot().message;
  EXPECT_EQ(rt.Snapshot().message.find("abcdefghijklmnop1234"), std::string::npos);

  config::Config unbound = BotRuntimeConfig({"1"});
  unbound.bot.connections[0].provider = "weixin";  // no WeChat constructor in the table
  ASSERT_FALSE(rt.Apply(Context(), &unbound, "/w", nullptr));
  EXPECT_EQ(rt.Snapshot(),
            (BotRuntimeStatusView{false, "stopped", "no bot adapters configured", 0, "", {}, "noAdapters", {}, {}}));

  config::Config off = BotRuntimeConfig({"1"});
  off.bot.enabled = false;
  ASSERT_FALSE(rt.Apply(Context(), &off, "/w", nullptr));
  EXPECT_EQ(rt.Snapshot(), (BotRuntimeStatusView{false, "stopped", "bot is disabled", 0, "", {}, "disabled", {}, {}}));

  ASSERT_FALSE(rt.Apply(Context(), &two, "/w", nullptr));
  rt.Stop("stopped", "bot runtime stopped");
  EXPECT_EQ(rt.Snapshot(), (BotRuntimeStatusView{false, "stopped", "bot runtime stopped", 0, "", {}, "", {}, {}}));
  EXPECT_EQ(fakes.live.load(), 0);
}

// A connection the platform refused after the start shows in the status the page
// reads, in the adapter's own words, and leaves again once it works.
TEST(BotRuntimeRestart, AConnectionRefusedLaterShowsInTheStatus) {
  BotRuntimeFakes fakes;
  DesktopBotRuntime rt(fakes.Table());
  config::Config two = BotRuntimeConfig({"1", "2"});
  ASSERT_FALSE(rt.Apply(Context(), &two, "/w", nullptr));
  EXPECT_EQ(rt.Snapshot().status, "running");
  std::shared_ptr<BotRuntimeFakes::Counted> refused;
  {
    std::lock_guard lock(fakes.mu);
    ASSERT_EQ(fakes.counted.size(), 2u);
    refused = fakes.counted[1];
  }
  refused->SetFault("QQ closed the bot's connection with code 4014: the bot asked for events it has no right to.");
  BotRuntimeStatusView v = rt.Snapshot();
  EXPECT_TRUE(v.running);
  EXPECT_EQ(v.status, "degraded");
  EXPECT_EQ(v.message,
            "1 bot connection(s) running; 1 not receiving: qq-2: QQ closed the bot's connection with code 4014: the "
            "bot asked for events it has no right to.");
  EXPECT_EQ(
      v.not_receiving,
      (std::vector<BotRuntimeConnectionFault>{
          {"qq-2",
           "QQ closed the bot's connection with code 4014: the bot asked for events it has no right to.",
           "refused", "qq", ""}}));
  EXPECT_EQ(v.failed_to_start, std::vector<BotRuntimeConnectionFault>());
  EXPECT_EQ(v.connections, 2) << "the number the gateway started";
  refused->SetFault("");
  EXPECT_EQ(rt.Snapshot().status, "running");
  EXPECT_EQ(rt.Snapshot().message, "2 bot connection(s) running");
  EXPECT_EQ(rt.Snapshot().not_receiving, std::vector<BotRuntimeConnectionFault>());

  // One failed to start, one started and refused since, one running: only the last
  // one counts as running.
  config::Config three = BotRuntimeConfig({"1", "fail:qq token rejected", "3"});
  ASSERT_FALSE(rt.Apply(Context(), &three, "/w", nullptr));
  {
    std::lock_guard lock(fakes.mu);
    ASSERT_EQ(fakes.counted.size(), 5u);
    refused = fakes.counted[4];
  }
  EXPECT_EQ(rt.Snapshot().message, "2 bot connection(s) running; 1 failed to start: start adapter qq-2: qq token rejected");
  refused->SetFault("refused for good");
  v = rt.Snapshot();
  EXPECT_EQ(v.status, "degraded");
  EXPECT_EQ(v.connections, 2);
  EXPECT_EQ(v.message,
            "1 bot connection(s) running; 1 failed to start: start adapter qq-2: qq token rejected; 1 not receiving: "
            "qq-3: refused for good");
  rt.Stop("stopped", "bot runtime stopped");
}

// A reply the platform's service did not take: the connection's row on the page says
// the network's cause in the interface's language, curl's words kept in brackets, and
// in English the error's own words as before.
TEST(BotRuntimeRestart, AFailedReplySaysItsNetworkCauseInTheInterfacesLanguage) {
  // A real refused connection: a loopback port bound, then closed again.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
  ::close(fd);
  netclient::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/send";
  auto refused = netclient::Client().Do(Context::Background(), req);
  ASSERT_FALSE(refused);

  BotRuntimeFakes fakes;
  DesktopBotRuntime rt(fakes.Table());
  config::Config one = BotRuntimeConfig({"1"});
  ASSERT_FALSE(rt.Apply(Context(), &one, "/w", nullptr));
  fakes.Last()->SetSendFailure(refused.error());
  bot::OutboundMessage msg;
  msg.chat_id = "u1";
  msg.chat_type = "dm";
  msg.text = "hello";
  ASSERT_FALSE(rt.SendToAdapter(Context(), "qq-1", "", msg));
  auto row = [&](const i18n::Messages& language) {
    i18n::testing::ScopedInterface said(language);
    BotRuntimeStatusView v = rt.Snapshot();
    EXPECT_EQ(v.adapters.size(), 1u);
    return v.adapters.empty() ? BotRuntimeConnectionView{} : v.adapters[0];
  };
  const BotRuntimeConnectionView english = row(i18n::English());
  EXPECT_EQ(english.status, "degraded");
  EXPECT_EQ(english.last_error, refused.error().Text());
  // The client's frame as it wrote it; the cause in place of curl's words.
  const std::string frame = "Get \"" + req.url + "\": ";
  ASSERT_TRUE(english.last_error.starts_with(frame)) << english.last_error;
  const std::string curl_words = english.last_error.substr(frame.size());
  for (const auto& [language, cause] :
       {std::pair{&i18n::SimplifiedChinese(), "连接被拒绝"}, {&i18n::TraditionalChinese(), "連線遭到拒絕"}}) {
    EXPECT_EQ(row(*language).last_error, frame + cause);
  }
  EXPECT_EQ(row(i18n::English()).last_error, refused.error().Text());
  for (const i18n::Messages* language : {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()})
    EXPECT_EQ(row(*language).last_error_kind, "unreachable");
  rt.Stop("stopped", "bot runtime stopped");
}

TEST(BotRuntimeRestart, SendsGoThroughTheRunningGatewayOnly) {
  BotRuntimeFakes fakes;
  DesktopBotRuntime rt(fakes.Table());
  bot::OutboundMessage msg;
  msg.chat_id = "u1";
  msg.chat_type = "dm";
  msg.text = "hello";
  auto none = rt.SendToAdapter(Context(), "qq-1", "", msg);
  ASSERT_TRUE(none) << "no gateway: an empty result";
  EXPECT_EQ(none->message_id, "");
  EXPECT_FALSE(rt.UpdateConnectionToolApprovalMode("qq-1", "auto"));
  config::Config one = BotRuntimeConfig({"1"});
  ASSERT_FALSE(rt.Apply(Context(), &one, "/w", nullptr));
  auto sent = rt.SendToAdapter(Context(), "qq-1", "", msg);
  ASSERT_TRUE(sent) << sent.error().Text();
  ASSERT_TRUE(fakes.Last()->AwaitSent(1));
  EXPECT_EQ(fakes.Last()->SentTexts(), std::vector<std::string>{"hello"});
  EXPECT_TRUE(rt.UpdateConnectionToolApprovalMode("qq-1", "Bypass"));
}

// Every remembered chat of an enabled connection, once, with its chat type as written.
TEST(BotRuntimeForwardTargets, EveryRememberedChatOnce) {
  config::Config cfg = config::Default();
  cfg.bot.allowlist.qq_users = {"listed"};
  cfg.bot.allowlist.qq_admins = {" boss "};
  auto a = BotRuntimeQQ("shared", "1");
  auto b = BotRuntimeQQ("shared", "2");
  auto off = BotRuntimeQQ("off", "3");
  off.enabled = false;
  a.domain = " d ";
  b.domain = "d";
  a.session_mappings = {{"chat-1", "", "auto", "", "listed", "", "", "", ""},
                        {"chat-2", "", "auto", "dm", "stranger", "", "", "", ""},
                        {"chat-3", "", "auto", "dm", "", "", "", "", ""},
                        {"group-1", "", "auto", "group", "listed", "", "", "", ""},
                        {"guild-1", "", "auto", "guild", "boss", "", "", "", ""},
                        {"thread-1", "", "auto", "thread", "boss", "", "", "", ""},
                        {"  ", "", "auto", "dm", "listed", "", "", "", ""},
                        {"chat-4", "", "auto", "direct", "boss", "", "", "", ""}};
  b.session_mappings = {{" chat-1 ", "", "auto", "", "listed", "", "", "", ""}};
  off.session_mappings = {{"chat-9", "", "auto", "dm", "listed", "", "", "", ""}};
  cfg.bot.connections = {a, b, off};
  std::vector<BotForwardTarget> want = {
      {"shared", "d", "chat-1", "dm"},       {"shared", "d", "chat-2", "dm"},
      {"shared", "d", "chat-3", "dm"},       {"shared", "d", "group-1", "group"},
      {"shared", "d", "guild-1", "guild"},   {"shared", "d", "thread-1", "thread"},
      {"shared", "d", "chat-4", "direct"}};
  EXPECT_EQ(DesktopBotRuntime::ForwardTargets(&cfg), want);
  EXPECT_TRUE(DesktopBotRuntime::ForwardTargets(nullptr).empty());
}

// The bot pages composed as the App composes them, over a real user file, whose bot
// bridge builds fake adapters.
class BotRuntimeAppTest : public boot::testing::BootTest {
 protected:
  BotRuntimeAppTest() {
    bridge_ = NewDesktopBots(fakes_.Table());
    app_ = std::make_unique<testing::BotOwners>(testing::BotOwners::Parts{.bots = bridge_});
    static_cast<AppTabHost&>(app_->tab_host()).SetRuntimeContext(Context::Background());
  }
  ~BotRuntimeAppTest() override { bridge_->StopBotRuntime("stopped", "bot runtime stopped"); }
  std::string UserPath() { return home_.Join("config/config.toml"); }
  std::string Bytes() {
    std::ifstream in(UserPath());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  config::Config Saved() {
    auto snap = LoadDesktopConfigSnapshot(UserPath());
    EXPECT_TRUE(snap) << snap.error().Text();
    return snap ? snap->config : config::Config();
  }

  BotRuntimeFakes fakes_;
  std::shared_ptr<BotBridge> bridge_;
  std::unique_ptr<testing::BotOwners> app_;
};

constexpr const char* kBotRuntimeAppConfig =
    "[bot]\nenabled = true\ntool_approval_mode = \"ask\"\n"
    "[bot.pairing]\nenabled = true\n"
    "[bot.allowlist]\nqq_admins = [\"boss\"]\n"
    "[[bot.connections]]\nid = \"qq-main\"\nprovider = \"qq\"\nenabled = true\n"
    "[bot.connections.credential]\napp_id = \"1\"\napp_secret_env = \"QQ_RT_BOT_APP_SECRET\"\n"
    "[[bot.connections]]\nprovider = \"qq\"\ndomain = \"sandbox\"\nenabled = true\n"
    "[bot.connections.credential]\napp_id = \"2\"\napp_secret_env = \"QQ_RT_BOT_APP_SECRET\"\n";

TEST_F(BotRuntimeAppTest, RefreshRunsTheSavedSettingsAndABrokenFileStopsTheGateway) {
  WriteUserConfig(kBotRuntimeAppConfig);
  bridge_->RefreshBotRuntime(app_->bot_pages());
  auto view = app_->bot_pages().BotRuntimeStatus();
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_EQ(view->status, "running");
  EXPECT_EQ(view->connections, 2);
  EXPECT_EQ(fakes_.live.load(), 2);
  EXPECT_NE(bridge_->Runtime(), nullptr);
  WriteUserConfig(std::string(kBotRuntimeAppConfig) + "\n[bot\nbroken = Bearer abcdefghijklmnop1234\n");
  bridge_->RefreshBotRuntime(app_->bot_pages());
  view = app_->bot_pages().BotRuntimeStatus();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->status, "error");
  EXPECT_FALSE(view->running);
  EXPECT_EQ(view->message.find("abcdefghijklmnop1234"), std::string::npos) << view->message;
  EXPECT_EQ(fakes_.live.load(), 0) << "the old gateway stopped";
}

TEST_F(BotRuntimeAppTest, AChatsApprovalModeIsKeptOnlyWhereItWidensNobodyElsesAccess) {
  struct Case {
    const char* name;
    const char* conn;
    const char* user;
    const char* mode;
    int index;          // -1: nothing saved
    const char* want;   // the connection's stored mode
    bool warned;
  } cases[] = {
      {"by id", "qq-main", "someone", "ask", 0, "ask", false},
      {"by runtime id", "qq-sandbox", "someone", " ASK ", 1, "ask", false},
      {"yolo from an admin", "qq-main", "boss", "Full-Access", 0, "yolo", false},
      {"yolo from anyone else", "qq-main", "someone", "yolo", -1, nullptr, true},
      {"a legacy binding", "", "boss", "ask", -1, nullptr, true},
      {"no such connection", "qq-other", "boss", "ask", -1, nullptr, true},
      {"an unknown word", "qq-main", "boss", "maybe", -1, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteUserConfig(kBotRuntimeAppConfig);
    const std::string before = Bytes();
    bot::InboundMessage msg;
    msg.platform = "qq";
    msg.connection_id = c.conn;
    msg.user_id = c.user;
    log::ScopedCapture logs(log::Level::kWarn);
    EXPECT_FALSE(app_->bot_pages().PersistRemoteBotToolApprovalMode(msg, c.mode));
    EXPECT_EQ(logs.Text().find("bot tool approval mode kept for this session only") != std::string::npos, c.warned)
        << logs.Text();
    if (c.index < 0) {
      EXPECT_EQ(Bytes(), before);
      continue;
    }
    config::Config saved = Saved();
    EXPECT_EQ(saved.bot.connections[c.index].tool_approval_mode, c.want);
    EXPECT_TRUE(ParseRFC3339(saved.bot.connections[c.index].updated_at));
    EXPECT_EQ(saved.bot.tool_approval_mode, "ask") << "the global default never changes";
  }
  WriteUserConfig(std::string(kBotRuntimeAppConfig) + "[bot\n");
  const std::string broken = Bytes();
  bot::InboundMessage msg;
  msg.platform = "qq";
  msg.connection_id = "qq-main";
  EXPECT_TRUE(app_->bot_pages().PersistRemoteBotToolApprovalMode(msg, "ask"))
      << "a file that does not parse is an error";
  EXPECT_EQ(Bytes(), broken);
}

TEST_F(BotRuntimeAppTest, ConcurrentRefreshesLeaveOneGatewayAndAStatusReadSeesAFinalState) {
  WriteUserConfig(kBotRuntimeAppConfig);
  std::vector<std::thread> threads;
  std::atomic<bool> bad_view{false};
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&] { bridge_->RefreshBotRuntime(app_->bot_pages()); });
    threads.emplace_back([&] {
      auto v = app_->bot_pages().BotRuntimeStatus();
      // A read during a restart waits for it: never a half-made state.
      if (!v || (v->status != "running" && v->status != "stopped") || (v->status == "running" && v->connections != 2))
        bad_view = true;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(bad_view.load());
  EXPECT_EQ(app_->bot_pages().BotRuntimeStatus()->status, "running");
  EXPECT_EQ(fakes_.live.load(), 2) << "exactly one gateway's adapters run";
}

// The bot pages over a runtime whose WeChat connection is the real adapter, polling a
// loopback ilink service, with its pauses held by the test.
// What each language's read of the runtime says of its one connection, which does
// not receive: the status line's words before the fault, and the fault itself.
struct SaidFault {
  const i18n::Messages* language;
  const char* fault;
  const char* line;
};

// The kind of the one connection's last failure as the page reads it, over the bridge
// in the interface's language of now: the page gives its advice by this alone.
std::string KindOnThePage(auto& pages) {
  shell::Methods m;
  pages.AddMethods(m);
  const Json reply = Json::parse(shell::Dispatch(m, Context::Background(), R"({"name":"BotRuntimeStatus","args":[]})"));
  const Json adapters = reply.value("result", Json::object()).value("adapters", Json::array());
  EXPECT_EQ(adapters.size(), 1u) << reply.dump();
  return adapters.empty() ? "?" : adapters[0].value("lastErrorKind", "?");
}

// Reads the status in each case's language: degraded, the line and the connection
// among those not receiving say its fault, and its row is in error with it.
void ExpectOneConnectionNotReceiving(auto& pages, const std::string& id, std::span<const SaidFault> cases) {
  for (const SaidFault& c : cases) {
    i18n::testing::ScopedInterface said(*c.language);
    auto view = pages.BotRuntimeStatus();
    ASSERT_TRUE(view) << view.error().Text();
    EXPECT_EQ(view->status, "degraded") << c.fault;
    EXPECT_EQ(view->message, std::string(c.line) + c.fault);
    ASSERT_EQ(view->not_receiving.size(), 1u);
    EXPECT_EQ(view->not_receiving[0].id, id);
    EXPECT_EQ(view->not_receiving[0].error, c.fault);
    EXPECT_EQ(view->not_receiving[0].kind, "refused");
    ASSERT_EQ(view->adapters.size(), 1u);
    EXPECT_EQ(view->adapters[0].status, "error");
    EXPECT_EQ(view->adapters[0].last_error, c.fault);
    // Each of these is the platform's refusal, whatever language its words are in.
    EXPECT_EQ(KindOnThePage(pages), "refused") << c.fault;
  }
}

class BotRuntimeWeixinTest : public boot::testing::BootTest {
 protected:
  BotRuntimeWeixinTest() : token_("KESTRUNE_RT_WEIXIN_BOT_TOKEN", "tok-runtime") {
    botruntime::AdapterConstructors table;
    table.weixin = [this](const config::WeixinBotConfig& o, const bot::Logger& logger) {
      config::WeixinBotConfig cfg = o;
      cfg.api_base = ilink_.Base();
      bot::weixin::Service svc = ilink_.Svc();
      svc.sleep = pauses_.Func();
      return bot::weixin::NewWithService(cfg, logger, svc);
    };
    bridge_ = NewDesktopBots(std::move(table));
    app_ = std::make_unique<testing::BotOwners>(testing::BotOwners::Parts{.bots = bridge_});
    static_cast<AppTabHost&>(app_->tab_host()).SetRuntimeContext(Context::Background());
  }
  ~BotRuntimeWeixinTest() override { bridge_->StopBotRuntime("stopped", "bot runtime stopped"); }

  bot::weixin::testing::FakeIlink ilink_;
  bot::weixin::testing::Pauses pauses_;
  ScopedEnv token_;
  std::shared_ptr<BotBridge> bridge_;
  std::unique_ptr<testing::BotOwners> app_;
};

// A Feishu/Lark bot on its long connection, the platform played by loopback servers:
// the real adapter through the bot pages as the App composes them.
class BotRuntimeFeishuTest : public boot::testing::BootTest {
 protected:
  BotRuntimeFeishuTest() {
    botruntime::AdapterConstructors table;
    table.feishu = [this](const config::FeishuBotConfig& o, const bot::Logger& logger) {
      bot::feishu::Endpoints e;
      e.feishu_open = platform_.Base();
      e.lark_open = platform_.Base();
      e.allow_plain_loopback = true;
      // The adapter's own pauses between attempts, short: the test waits for attempts.
      e.retry.initial_delay = std::chrono::milliseconds(20);
      e.retry.max_delay = std::chrono::milliseconds(20);
      return bot::feishu::NewWithEndpoints(o, logger, e);
    };
    bridge_ = NewDesktopBots(table);
    app_ = std::make_unique<testing::BotOwners>(testing::BotOwners::Parts{.bots = bridge_});
    static_cast<AppTabHost&>(app_->tab_host()).SetRuntimeContext(Context::Background());
  }
  ~BotRuntimeFeishuTest() override { bridge_->StopBotRuntime("stopped", "bot runtime stopped"); }

  BotRuntimeStatusView Status() {
    auto view = app_->bot_pages().BotRuntimeStatus();
    EXPECT_TRUE(view) << view.error().Text();
    return view ? *view : BotRuntimeStatusView{};
  }
  size_t EndpointAsks() {
    return platform_.Requests(std::string(bot::feishu::protocol::kEndpointPath)).size();
  }

  ScopedEnv secret_{"FEISHU_RT_BOT_APP_SECRET", "s3cret"};
  bot::feishu::testing::FakePlatform platform_;
  bot::feishu::testing::FakeFrontier frontier_;
  std::shared_ptr<BotBridge> bridge_;
  std::unique_ptr<testing::BotOwners> app_;
};

// The service answers the poll that the login has expired (-14): the connection's row
// and the runtime's line on the bots page say so in the interface's language, each
// time they are read, and no longer once a poll works again.
TEST_F(BotRuntimeWeixinTest, AnExpiredLoginIsSaidInTheInterfacesLanguage) {
  WriteUserConfig(
      "[bot]\nenabled = true\n[bot.pairing]\nenabled = true\n"
      "[[bot.connections]]\nid = \"wx-main\"\nprovider = \"weixin\"\nenabled = true\n"
      "[bot.connections.credential]\naccount_id = \"bot-self\"\ntoken_env = \"KESTRUNE_RT_WEIXIN_BOT_TOKEN\"\n");
  ilink_.Script("/ilink/bot/getupdates", Json{{"ret", -14}, {"errmsg", "session timeout"}});
  bridge_->RefreshBotRuntime(app_->bot_pages());
  ASSERT_EQ(pauses_.Await(1), std::chrono::nanoseconds(std::chrono::seconds(2)))
      << "the poll never began: " << app_->bot_pages().BotRuntimeStatus()->message;
  pauses_.Release();
  // The pause after the expired answer: the fault stands while it lasts.
  ASSERT_EQ(pauses_.Await(2), std::chrono::nanoseconds(std::chrono::hours(1)));

  const SaidFault cases[] = {
      {&i18n::English(),
       "The WeChat login of this bot has expired. Log in again with the QR code in the bot settings; the bot checks "
       "again within an hour.",
       "0 bot connection(s) running; 1 not receiving: wx-main: "},
      {&i18n::SimplifiedChinese(),
       "此机器人的微信登录已过期。请在机器人设置中重新扫码登录；机器人会在一小时内再次检查。",
       "0 个机器人连接正在运行；1 个连接收不到消息：wx-main: "},
      {&i18n::TraditionalChinese(),
       "此機器人的微信登入已過期。請在機器人設定中重新掃碼登入；機器人會在一小時內再次檢查。",
       "0 個機器人連線正在執行；1 個連線收不到訊息：wx-main: "},
      {&i18n::English(),
       "The WeChat login of this bot has expired. Log in again with the QR code in the bot settings; the bot checks "
       "again within an hour.",
       "0 bot connection(s) running; 1 not receiving: wx-main: "},
  };
  ExpectOneConnectionNotReceiving(app_->bot_pages(), "wx-main", cases);

  // A new login is taken up at the next poll, which the service answers.
  pauses_.Release();
  ASSERT_EQ(pauses_.Await(3), std::chrono::nanoseconds(std::chrono::milliseconds(500)));
  i18n::testing::ScopedInterface said(i18n::SimplifiedChinese());
  auto view = app_->bot_pages().BotRuntimeStatus();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->not_receiving, std::vector<BotRuntimeConnectionFault>());
  ASSERT_EQ(view->adapters.size(), 1u);
  EXPECT_EQ(view->adapters[0].last_error, "");
}

// A poll the service refuses while the login holds: the connection is not running
// but retried; its row and the runtime's line say why in the interface's language of
// each read, and it is not counted running until a poll works again.
TEST_F(BotRuntimeWeixinTest, AFailingPollIsSaidOnTheRowUntilAPollWorks) {
  WriteUserConfig(
      "[bot]\nenabled = true\n[bot.pairing]\nenabled = true\n"
      "[[bot.connections]]\nid = \"wx-main\"\nprovider = \"weixin\"\nenabled = true\n"
      "[bot.connections.credential]\naccount_id = \"bot-self\"\ntoken_env = \"KESTRUNE_RT_WEIXIN_BOT_TOKEN\"\n");
  ilink_.Script("/ilink/bot/getupdates", Json{{"ret", -1}, {"errcode", -2}, {"errmsg", "system busy"}});
  bridge_->RefreshBotRuntime(app_->bot_pages());
  ASSERT_EQ(pauses_.Await(1), std::chrono::nanoseconds(std::chrono::seconds(2)))
      << "the poll never began: " << app_->bot_pages().BotRuntimeStatus()->message;
  EXPECT_EQ(app_->bot_pages().BotRuntimeStatus()->message, "1 bot connection(s) running");
  pauses_.Release();
  // The pause after the failed poll: the failure stands while it lasts.
  ASSERT_EQ(pauses_.Await(2), std::chrono::nanoseconds(std::chrono::seconds(5)));

  const SaidFault cases[] = {
      {&i18n::English(), "getupdates error ret=-1 errcode=-2: system busy",
       "0 bot connection(s) running; 1 not receiving: wx-main: "},
      {&i18n::SimplifiedChinese(), "微信未能收取消息（ret=-1 errcode=-2）：system busy",
       "0 个机器人连接正在运行；1 个连接收不到消息：wx-main: "},
      {&i18n::TraditionalChinese(), "微信未能收取訊息（ret=-1 errcode=-2）：system busy",
       "0 個機器人連線正在執行；1 個連線收不到訊息：wx-main: "},
      {&i18n::English(), "getupdates error ret=-1 errcode=-2: system busy",
       "0 bot connection(s) running; 1 not receiving: wx-main: "},
  };
  ExpectOneConnectionNotReceiving(app_->bot_pages(), "wx-main", cases);
  auto view = app_->bot_pages().BotRuntimeStatus();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->connections, 1);
  ASSERT_EQ(view->adapters.size(), 1u);
  EXPECT_FALSE(view->adapters[0].last_error_at.empty());

  // The next poll is answered: running again, its failure gone.
  pauses_.Release();
  ASSERT_EQ(pauses_.Await(3), std::chrono::nanoseconds(std::chrono::milliseconds(500)));
  view = app_->bot_pages().BotRuntimeStatus();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->status, "running");
  EXPECT_EQ(view->message, "1 bot connection(s) running");
  EXPECT_EQ(view->not_receiving, std::vector<BotRuntimeConnectionFault>());
  ASSERT_EQ(view->adapters.size(), 1u);
  EXPECT_EQ(view->adapters[0].status, "running");
  EXPECT_EQ(view->adapters[0].last_error, "");
}

// A connection whose sign-in is missing fails to start, and the bots page's row says
// why in the interface's language of the start.
TEST_F(BotRuntimeWeixinTest, AMissingSignInIsSaidInTheInterfacesLanguage) {
  ScopedEnv unset("KESTRUNE_RT_WEIXIN_UNSET_TOKEN", std::nullopt);
  WriteUserConfig(
      "[bot]\nenabled = true\n[bot.pairing]\nenabled = true\n"
      "[[bot.connections]]\nid = \"wx-main\"\nprovider = \"weixin\"\nenabled = true\n"
      "[bot.connections.credential]\naccount_id = \"bot-self\"\ntoken_env = \"KESTRUNE_RT_WEIXIN_BOT_TOKEN\"\n"
      "[[bot.connections]]\nid = \"wx-none\"\nprovider = \"weixin\"\nenabled = true\n"
      "[bot.connections.credential]\naccount_id = \"bot-none\"\ntoken_env = \"KESTRUNE_RT_WEIXIN_UNSET_TOKEN\"\n");
  struct Case {
    const i18n::Messages* language;
    const char* why;
  } cases[] = {
      {&i18n::English(), "KESTRUNE_RT_WEIXIN_UNSET_TOKEN not set and no saved weixin account is available"},
      {&i18n::SimplifiedChinese(), "KESTRUNE_RT_WEIXIN_UNSET_TOKEN 未设置，也没有已保存的微信账号"},
      {&i18n::TraditionalChinese(), "KESTRUNE_RT_WEIXIN_UNSET_TOKEN 未設定，也沒有已儲存的微信帳號"},
  };
  for (const auto& c : cases) {
    i18n::testing::ScopedInterface said(*c.language);
    bridge_->RefreshBotRuntime(app_->bot_pages());
    auto view = app_->bot_pages().BotRuntimeStatus();
    ASSERT_TRUE(view) << view.error().Text();
    EXPECT_EQ(view->status, "degraded") << view->message;
    EXPECT_EQ(view->connections, 1);
    EXPECT_EQ(view->failed_to_start,
              (std::vector<BotRuntimeConnectionFault>{{"wx-none", c.why, "", "weixin", ""}}));
  }
}

// A reply the service refuses: the connection's row on the bots page says why in the
// interface's language of each read, not of the send, the service's codes and its own
// words as they came.
TEST_F(BotRuntimeWeixinTest, AReplyTheServiceRefusesIsSaidOnTheRowInTheLanguageOfEachRead) {
  WriteUserConfig(
      "[bot]\nenabled = true\n[bot.pairing]\nenabled = true\n"
      "[[bot.connections]]\nid = \"wx-main\"\nprovider = \"weixin\"\nenabled = true\n"
      "[bot.connections.credential]\naccount_id = \"bot-self\"\ntoken_env = \"KESTRUNE_RT_WEIXIN_BOT_TOKEN\"\n");
  bridge_->RefreshBotRuntime(app_->bot_pages());
  std::shared_ptr<DesktopBotRuntime> rt = bridge_->Runtime();
  ASSERT_TRUE(rt && rt->Running()) << app_->bot_pages().BotRuntimeStatus()->message;
  struct Case {
    bot::weixin::testing::Answer answer;
    const i18n::Messages* sent_in;
    std::array<std::string, 3> said;  // read in English, Simplified and Traditional Chinese
  } cases[] = {
      {{200, Json{{"ret", -2}, {"errcode", 40001}, {"errmsg", "invalid chat <b>x</b>"}}.dump()},
       &i18n::SimplifiedChinese(),
       {"sendmessage error ret=-2 errcode=40001: invalid chat <b>x</b>",
        "微信未能发送消息（ret=-2 errcode=40001）：invalid chat <b>x</b>",
        "微信未能傳送訊息（ret=-2 errcode=40001）：invalid chat <b>x</b>"}},
      {{200, Json{{"ret", 0}, {"errcode", -5}, {"errmsg", "too many messages"}}.dump()},
       &i18n::English(),
       {"sendmessage error ret=0 errcode=-5: too many messages", "微信未能发送消息（ret=0 errcode=-5）：too many messages",
        "微信未能傳送訊息（ret=0 errcode=-5）：too many messages"}},
      // A status that refuses, with a body that is no JSON: the status and the body's
      // own words, not the JSON reader's complaint.
      {{502, "<html>Bad Gateway</html>"},
       &i18n::TraditionalChinese(),
       {"weixin service refused the request: HTTP 502: <html>Bad Gateway</html>",
        "微信服务拒绝了请求（HTTP 502）：<html>Bad Gateway</html>", "微信服務拒絕了請求（HTTP 502）：<html>Bad Gateway</html>"}},
  };
  const i18n::Messages* reads[] = {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said[0]);
    ilink_.Script("/ilink/bot/sendmessage", c.answer);
    {
      i18n::testing::ScopedInterface sent(*c.sent_in);
      bot::OutboundMessage msg;
      msg.chat_id = "wx-user@im.wechat";
      msg.chat_type = "dm";
      msg.text = "hello";
      ASSERT_FALSE(rt->SendToAdapter(Context::Background(), "wx-main", "", msg));
    }
    for (size_t lang = 0; lang < std::size(reads); ++lang) {
      i18n::testing::ScopedInterface read(*reads[lang]);
      auto view = app_->bot_pages().BotRuntimeStatus();
      ASSERT_TRUE(view) << view.error().Text();
      ASSERT_EQ(view->adapters.size(), 1u);
      EXPECT_EQ(view->adapters[0].status, "degraded");
      EXPECT_EQ(view->adapters[0].last_error, c.said[lang]);
      EXPECT_FALSE(view->adapters[0].last_error_at.empty());
      EXPECT_EQ(KindOnThePage(app_->bot_pages()), "refused");
    }
  }
}

// A long connection that keeps failing is retried and is not shown running: its row
// says the failure in the interface's language, and the runtime counts it among those
// not receiving. Once it connects it is running again, its failure gone.
TEST_F(BotRuntimeFeishuTest, AConnectionBeingRetriedSaysWhyUntilItConnects) {
  // A port held and never listened on: every connect to it is refused.
  const testpeers::ReservedPort held;
  const std::string refused = "ws://127.0.0.1:" + std::to_string(held.port()) + "/ws/v2";
  platform_.SetWebSocketURL(refused + "?device_id=d1&service_id=33");

  WriteUserConfig(
      "[bot]\nenabled = true\n[bot.pairing]\nenabled = true\n[bot.feishu]\nmode = \"websocket\"\n"
      "[[bot.connections]]\nid = \"feishu-main\"\nprovider = \"feishu\"\nenabled = true\n"
      "[bot.connections.credential]\napp_id = \"cli_rt\"\napp_secret_env = \"FEISHU_RT_BOT_APP_SECRET\"\n");
  bridge_->RefreshBotRuntime(app_->bot_pages());
  // The second ask for an address is the retry's attempt: the first one has failed.
  ASSERT_TRUE(bot::feishu::testing::Eventually([&] { return EndpointAsks() >= 2; }));

  const std::string frame = "websocket: dial " + refused + ": ";
  const std::string words = "websocket connect: Connection refused";
  struct Case {
    const i18n::Messages* language;
    std::string said;
  } cases[] = {
      {&i18n::English(), frame + words},
      {&i18n::SimplifiedChinese(), "连接被拒绝"},
      {&i18n::TraditionalChinese(), "連線遭到拒絕"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    i18n::testing::ScopedInterface said(*c.language);
    const BotRuntimeStatusView v = Status();
    EXPECT_TRUE(v.running);
    EXPECT_EQ(v.status, "degraded");
    ASSERT_EQ(v.adapters.size(), 1u);
    EXPECT_EQ(v.adapters[0].id, "feishu-main");
    EXPECT_EQ(v.adapters[0].status, "error");
    EXPECT_EQ(v.adapters[0].last_error, c.said);
    EXPECT_FALSE(v.adapters[0].last_error_at.empty());
    EXPECT_EQ(
        v.not_receiving,
        (std::vector<BotRuntimeConnectionFault>{{"feishu-main", c.said, "unreachable", "feishu", "feishu"}}));
    EXPECT_EQ(KindOnThePage(app_->bot_pages()), "unreachable");
  }
  // The attempts go on while the status is read.
  const size_t asked = EndpointAsks();
  ASSERT_TRUE(bot::feishu::testing::Eventually([&] { return EndpointAsks() > asked; }));
  EXPECT_EQ(Status().adapters.at(0).status, "error");

  platform_.SetWebSocketURL(frontier_.URL());
  ASSERT_TRUE(frontier_.WaitConnections(1));
  ASSERT_TRUE(bot::feishu::testing::Eventually([&] { return Status().status == "running"; }));
  const BotRuntimeStatusView v = Status();
  ASSERT_EQ(v.adapters.size(), 1u);
  EXPECT_EQ(v.adapters[0].status, "running");
  EXPECT_EQ(v.adapters[0].last_error, "");
  EXPECT_EQ(v.not_receiving, std::vector<BotRuntimeConnectionFault>());
  EXPECT_EQ(frontier_.Connections(), 1) << "once connected, no more attempts";
}

// The platform refuses the long connection's address, or answers without one, while the
// interface is in Traditional Chinese: the row says so in the interface's language of each
// read, the platform's own words and code as they came, a refusal marked as one.
TEST_F(BotRuntimeFeishuTest, AnAddressTheLongConnectionIsNotGivenIsSaidInTheLanguageOfEachRead) {
  WriteUserConfig(
      "[bot]\nenabled = true\n[bot.pairing]\nenabled = true\n[bot.feishu]\nmode = \"websocket\"\n"
      "[[bot.connections]]\nid = \"feishu-main\"\nprovider = \"feishu\"\nenabled = true\n"
      "[bot.connections.credential]\napp_id = \"cli_rt\"\napp_secret_env = \"FEISHU_RT_BOT_APP_SECRET\"\n");
  using Words = std::array<std::string, 3>;  // English, Simplified and Traditional Chinese
  struct Case {
    const char* name;
    bool refuse;  // else the answer holds no address
    const char* kind;
    Words said;
    int page = 0;  // the status of a page that is not JSON, answered in place of the platform's
  } cases[] = {
      {"refused", true, "refused",
       {"feishu ws endpoint: refused for the test (code 1000040343)", "获取飞书长连接地址：refused for the test (code 1000040343)",
        "取得飛書長連線位址：refused for the test (code 1000040343)"}},
      {"no address", false, "",
       {"feishu ws endpoint: no connection address in the answer", "获取飞书长连接地址：答复中没有连接地址",
        "取得飛書長連線位址：答覆中沒有連線位址"}},
      // A page in the platform's place: reached, so no kind, unless its status refuses.
      {"a page that is not JSON", false, "",
       {"feishu ws endpoint: HTTP 200 with a body that is not JSON", "获取飞书长连接地址：答复 HTTP 200，但内容不是 JSON",
        "取得飛書長連線位址：答覆 HTTP 200，但內容不是 JSON"},
       200},
      {"a refusing page that is not JSON", false, "refused",
       {"feishu ws endpoint: HTTP 502 with a body that is not JSON", "获取飞书长连接地址：答复 HTTP 502，但内容不是 JSON",
        "取得飛書長連線位址：答覆 HTTP 502，但內容不是 JSON"},
       502},
  };
  const i18n::Messages* reads[] = {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bridge_->StopBotRuntime("stopped", "bot runtime stopped");
    platform_.SetWebSocketURL("");
    platform_.RefuseEndpoint(c.refuse ? 1000000 : 0);
    platform_.AnswerEndpointWithPage(c.page);
    {
      i18n::testing::ScopedInterface started(i18n::TraditionalChinese());
      bridge_->RefreshBotRuntime(app_->bot_pages());
      ASSERT_TRUE(bot::feishu::testing::Eventually([&] {
        const BotRuntimeStatusView v = Status();
        return v.adapters.size() == 1 && !v.adapters[0].last_error.empty();
      }));
    }
    for (size_t lang = 0; lang < std::size(reads); ++lang) {
      i18n::testing::ScopedInterface read(*reads[lang]);
      const BotRuntimeStatusView v = Status();
      ASSERT_EQ(v.adapters.size(), 1u);
      EXPECT_EQ(v.adapters[0].status, "error");
      EXPECT_EQ(v.adapters[0].last_error, c.said[lang]);
      EXPECT_EQ(KindOnThePage(app_->bot_pages()), c.kind);
    }
  }
}

// A reply the platform refuses or answers with no JSON: the connection's row says so in
// the interface's language of each read, the platform's own words and code as they
// came.
TEST_F(BotRuntimeFeishuTest, AReplyThePlatformRefusesIsSaidOnTheRowInTheLanguageOfEachRead) {
  platform_.SetWebSocketURL(frontier_.URL());
  WriteUserConfig(
      "[bot]\nenabled = true\n[bot.pairing]\nenabled = true\n[bot.feishu]\nmode = \"websocket\"\n"
      "[[bot.connections]]\nid = \"feishu-main\"\nprovider = \"feishu\"\nenabled = true\n"
      "[bot.connections.credential]\napp_id = \"cli_rt\"\napp_secret_env = \"FEISHU_RT_BOT_APP_SECRET\"\n");
  bridge_->RefreshBotRuntime(app_->bot_pages());
  ASSERT_TRUE(frontier_.WaitConnections(1));
  ASSERT_TRUE(bot::feishu::testing::Eventually([&] { return Status().status == "running"; }));
  std::shared_ptr<DesktopBotRuntime> rt = bridge_->Runtime();
  ASSERT_TRUE(rt);
  struct Case {
    std::string answer;
    std::array<std::string, 3> said;  // read in English, Simplified and Traditional Chinese
    std::string kind;                 // as the page is told it
  } cases[] = {
      {R"({"code":230002,"msg":"Bot is not in the chat"})",
       {"feishu send error: Bot is not in the chat (code 230002)", "飞书未能发送消息：Bot is not in the chat (code 230002)",
        "飛書未能傳送訊息：Bot is not in the chat (code 230002)"},
       "refused"},
      // The platform's own words read like a transport's failure: still its refusal.
      {R"({"code":99991400,"msg":"Could not resolve host: connection refused"})",
       {"feishu send error: Could not resolve host: connection refused (code 99991400)",
        "飞书未能发送消息：Could not resolve host: connection refused (code 99991400)",
        "飛書未能傳送訊息：Could not resolve host: connection refused (code 99991400)"},
       "refused"},
      // An answer that is no answer: neither kind, though its words name a status.
      {"<html>busy</html>",
       {"feishu api: HTTP 200 with a body that is not JSON", "飞书接口答复 HTTP 200，但内容不是 JSON",
        "飛書介面答覆 HTTP 200，但內容不是 JSON"},
       ""},
  };
  const i18n::Messages* reads[] = {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said[0]);
    platform_.Answer(c.answer);
    {
      i18n::testing::ScopedInterface sent(i18n::TraditionalChinese());
      bot::OutboundMessage msg;
      msg.chat_id = "oc_rt_chat";
      msg.chat_type = "group";
      msg.text = "hello";
      ASSERT_FALSE(rt->SendToAdapter(Context::Background(), "feishu-main", "", msg));
    }
    for (size_t lang = 0; lang < std::size(reads); ++lang) {
      i18n::testing::ScopedInterface read(*reads[lang]);
      const BotRuntimeStatusView v = Status();
      ASSERT_EQ(v.adapters.size(), 1u);
      EXPECT_EQ(v.adapters[0].status, "degraded");
      EXPECT_EQ(v.adapters[0].last_error, c.said[lang]);
      EXPECT_EQ(KindOnThePage(app_->bot_pages()), c.kind);
    }
  }
}

// The pages over the real QQ adapter, which reaches loopback stand-ins of the
// platform: its token service, the open API's gateway address and the gateway.
class BotRuntimeQQTest : public boot::testing::BootTest {
 protected:
  BotRuntimeQQTest() {
    api_.SetGatewayURL(gateway_.URL());
    botruntime::AdapterConstructors table;
    table.qq = [this](const config::QQBotConfig& o, const bot::Logger& logger) {
      bot::qq::Endpoints e = api_.EndpointsFor();
      if (!token_url_.empty()) e.token_url = token_url_;
      e.retry.initial_delay = std::chrono::milliseconds(1);
      e.retry.max_delay = std::chrono::milliseconds(5);
      return bot::qq::NewWithEndpoints(o, logger, e);
    };
    bridge_ = NewDesktopBots(table);
    app_ = std::make_unique<testing::BotOwners>(testing::BotOwners::Parts{.bots = bridge_});
    static_cast<AppTabHost&>(app_->tab_host()).SetRuntimeContext(Context::Background());
  }
  ~BotRuntimeQQTest() override { bridge_->StopBotRuntime("stopped", "bot runtime stopped"); }

  ScopedEnv secret_{"QQ_RT_BOT_APP_SECRET", "s3cret"};
  bot::qq::testing::FakeOpenAPI api_;
  bot::qq::testing::FakeGateway gateway_;
  // Where the adapters made from now ask for their token; the open API's when empty.
  std::string token_url_;
  std::shared_ptr<BotBridge> bridge_;
  std::unique_ptr<testing::BotOwners> app_;
};

// The runtime's status as the bots page reads it, over the bridge in the interface's
// language of now.
Json StatusOnThePage(auto& pages) {
  shell::Methods m;
  pages.AddMethods(m);
  const Json reply = Json::parse(shell::Dispatch(m, Context::Background(), R"({"name":"BotRuntimeStatus","args":[]})"));
  EXPECT_TRUE(reply.contains("result")) << reply.dump();
  return reply.value("result", Json::object());
}

// A QQ bot that cannot start, its token service out of reach or refusing the app's
// secret: the bots page reads the start failure with its kind and its platform in the
// interface's language of each read, not of the start, the platform's own words as it
// wrote them, also when no connection started at all.
TEST_F(BotRuntimeQQTest, AStartFailureSaysItsKindAndPlatformInTheLanguageOfEachRead) {
  testpeers::ReservedPort out_of_reach;
  WriteUserConfig(
      "[bot]\nenabled = true\n[bot.pairing]\nenabled = true\n"
      "[[bot.connections]]\nid = \"qq-main\"\nprovider = \"qq\"\nenabled = true\n"
      "[bot.connections.credential]\napp_id = \"1\"\napp_secret_env = \"QQ_RT_BOT_APP_SECRET\"\n");
  const std::string refusal = R"({"code":100016,"message":"invalid appsecret: connection refused"})";
  struct Case {
    const char* name;
    bool unreachable;
    const char* kind;
    std::array<std::string, 3> said;  // read in English, Simplified and Traditional Chinese; empty: any
  } cases[] = {
      {"the token service refuses", false, "refused",
       {"qq token api error 401: " + refusal, "QQ 拒绝发放访问令牌（401）：" + refusal,
        "QQ 拒絕核發存取權杖（401）：" + refusal}},
      // The client's frame (its method and the address) and curl's words are the log's:
      // a person reads the cause.
      {"the token service is out of reach", true, "unreachable", {"", "连接被拒绝", "連線遭到拒絕"}},
  };
  const i18n::Messages* reads[] = {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    token_url_ = c.unreachable ? "http://127.0.0.1:" + std::to_string(out_of_reach.port()) + "/app/getAppAccessToken" : "";
    api_.SetToken(401, refusal);
    {
      i18n::testing::ScopedInterface started(i18n::SimplifiedChinese());
      bridge_->RefreshBotRuntime(app_->bot_pages());
    }
    for (size_t lang = 0; lang < std::size(reads); ++lang) {
      i18n::testing::ScopedInterface read(*reads[lang]);
      const Json v = StatusOnThePage(app_->bot_pages());
      EXPECT_EQ(v.value("status", ""), "error") << v.dump();
      ASSERT_EQ(v["failedToStart"].size(), 1u) << v.dump();
      const Json& f = v["failedToStart"][0];
      EXPECT_EQ(f.value("id", ""), "qq-main");
      EXPECT_EQ(f.value("kind", "?"), c.kind);
      EXPECT_EQ(f.value("platform", ""), "qq");
      if (c.said[lang].empty()) {
        EXPECT_NE(f.value("error", ""), "");
      } else {
        EXPECT_EQ(f.value("error", ""), c.said[lang]);
      }
    }
  }
}

// QQ's token answer gives a lifetime the bot cannot read: the start failure is read
// through the page in the language of each read, the platform's value as it came and
// the decoder's words (Go's, kept in English for the log) said by what they mean; QQ
// answered, so the page is told no kind.
TEST_F(BotRuntimeQQTest, ATokenLifetimeItCannotReadIsSaidInTheLanguageOfEachRead) {
  WriteUserConfig(
      "[bot]\nenabled = true\n[bot.pairing]\nenabled = true\n"
      "[[bot.connections]]\nid = \"qq-main\"\nprovider = \"qq\"\nenabled = true\n"
      "[bot.connections.credential]\napp_id = \"1\"\napp_secret_env = \"QQ_RT_BOT_APP_SECRET\"\n");
  struct Case {
    const char* expires_in;  // as the answer gives it
    std::array<std::string, 3> said;  // read in English, Simplified and Traditional Chinese
  } cases[] = {
      {R"("7200s")",
       {R"(invalid qq token expires_in "7200s": strconv.Atoi: parsing "7200s": invalid syntax)",
        R"(无法读取 QQ 的令牌答复：有效期 expires_in 的值 "7200s" 无效："7200s" 不是整数)",
        R"(無法讀取 QQ 的權杖答覆：有效期 expires_in 的值 "7200s" 無效："7200s" 不是整數)"}},
      {R"(" 99999999999999999999 ")",
       {R"(invalid qq token expires_in " 99999999999999999999 ": strconv.Atoi: parsing "99999999999999999999": value out of range)",
        R"(无法读取 QQ 的令牌答复：有效期 expires_in 的值 " 99999999999999999999 " 无效："99999999999999999999" 超出整数的范围)",
        R"(無法讀取 QQ 的權杖答覆：有效期 expires_in 的值 " 99999999999999999999 " 無效："99999999999999999999" 超出整數的範圍)"}},
      {"true",
       {"invalid qq token expires_in type bool", "无法读取 QQ 的令牌答复：有效期 expires_in 是布尔值，不是数字或文本",
        "無法讀取 QQ 的權杖答覆：有效期 expires_in 是布林值，不是數字或文字"}},
      {"[7200]",
       {"invalid qq token expires_in type []interface {}", "无法读取 QQ 的令牌答复：有效期 expires_in 是数组，不是数字或文本",
        "無法讀取 QQ 的權杖答覆：有效期 expires_in 是陣列，不是數字或文字"}},
      {R"({"s":7200})",
       {"invalid qq token expires_in type map[string]interface {}",
        "无法读取 QQ 的令牌答复：有效期 expires_in 是对象，不是数字或文本", "無法讀取 QQ 的權杖答覆：有效期 expires_in 是物件，不是數字或文字"}},
  };
  const i18n::Messages* reads[] = {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires_in);
    api_.SetToken(200, std::string(R"({"access_token":"tok","expires_in":)") + c.expires_in + "}");
    {
      i18n::testing::ScopedInterface started(i18n::SimplifiedChinese());
      bridge_->RefreshBotRuntime(app_->bot_pages());
    }
    for (size_t lang = 0; lang < std::size(reads); ++lang) {
      i18n::testing::ScopedInterface read(*reads[lang]);
      const Json v = StatusOnThePage(app_->bot_pages());
      ASSERT_EQ(v["failedToStart"].size(), 1u) << v.dump();
      EXPECT_EQ(v["failedToStart"][0].value("error", ""), c.said[lang]);
      EXPECT_EQ(v["failedToStart"][0].value("kind", "?"), "");
    }
  }
}

// QQ closes the connection with a code it says never to retry, while the interface is
// in Simplified Chinese: the bots page reads why in the interface's language of each
// read, also after a switch, the connection's row and the runtime's line alike.
TEST_F(BotRuntimeQQTest, AFinalCloseIsSaidInTheLanguageOfEachRead) {
  WriteUserConfig(
      "[bot]\nenabled = true\n[bot.pairing]\nenabled = true\n"
      "[[bot.connections]]\nid = \"qq-main\"\nprovider = \"qq\"\nenabled = true\n"
      "[bot.connections.credential]\napp_id = \"1\"\napp_secret_env = \"QQ_RT_BOT_APP_SECRET\"\n");
  auto fault = [&] {
    auto view = app_->bot_pages().BotRuntimeStatus();
    return view && !view->not_receiving.empty();
  };
  {
    i18n::testing::ScopedInterface closing(i18n::SimplifiedChinese());
    bridge_->RefreshBotRuntime(app_->bot_pages());
    ASSERT_TRUE(gateway_.WaitConn(1));
    ASSERT_TRUE(gateway_.Send(bot::qq::testing::Hello(45000)));
    ASSERT_TRUE(gateway_.NextNonHeartbeat()) << "no identify";
    ASSERT_TRUE(gateway_.CloseWith(4914, "refused"));
    ASSERT_TRUE(bot::qq::testing::Eventually(fault)) << app_->bot_pages().BotRuntimeStatus()->message;
  }
  const SaidFault cases[] = {
      {&i18n::English(),
       "QQ closed the bot's connection with code 4914: the bot has been taken down by the platform and may only "
       "connect to the sandbox. It is not reconnected until the bot is started again.",
       "0 bot connection(s) running; 1 not receiving: qq-main: "},
      {&i18n::TraditionalChinese(),
       "QQ 以代碼 4914 關閉了機器人的連線：機器人已被平台下架，只能連線沙箱環境。在機器人重新啟動之前不會再連線。",
       "0 個機器人連線正在執行；1 個連線收不到訊息：qq-main: "},
      {&i18n::SimplifiedChinese(),
       "QQ 以代码 4914 关闭了机器人的连接：机器人已被平台下架，只能连接沙箱环境。在机器人重新启动之前不会再连接。",
       "0 个机器人连接正在运行；1 个连接收不到消息：qq-main: "},
      {&i18n::English(),
       "QQ closed the bot's connection with code 4914: the bot has been taken down by the platform and may only "
       "connect to the sandbox. It is not reconnected until the bot is started again.",
       "0 bot connection(s) running; 1 not receiving: qq-main: "},
  };
  ExpectOneConnectionNotReceiving(app_->bot_pages(), "qq-main", cases);
  EXPECT_EQ(gateway_.Connections(), 1) << "dialled again after a close for good";
}

// A reply QQ refuses, or answers with what is no answer of a sent message: the
// connection's row says so in the interface's language of each read, not of the send,
// the platform's status and its own words as they came.
TEST_F(BotRuntimeQQTest, AReplyThePlatformRefusesIsSaidOnTheRowInTheLanguageOfEachRead) {
  WriteUserConfig(
      "[bot]\nenabled = true\n[bot.pairing]\nenabled = true\n"
      "[[bot.connections]]\nid = \"qq-main\"\nprovider = \"qq\"\nenabled = true\n"
      "[bot.connections.credential]\napp_id = \"1\"\napp_secret_env = \"QQ_RT_BOT_APP_SECRET\"\n");
  bridge_->RefreshBotRuntime(app_->bot_pages());
  std::shared_ptr<DesktopBotRuntime> rt = bridge_->Runtime();
  ASSERT_TRUE(rt && rt->Running()) << app_->bot_pages().BotRuntimeStatus()->message;
  struct Case {
    int status;
    std::string body;
    std::array<std::string, 3> said;  // read in English, Simplified and Traditional Chinese
  } cases[] = {
      {500, R"({"code":11255,"message":"<b>busy</b>"})",
       {R"(qq api error 500: {"code":11255,"message":"<b>busy</b>"})",
        R"(QQ 接口错误 500：{"code":11255,"message":"<b>busy</b>"})",
        R"(QQ 介面錯誤 500：{"code":11255,"message":"<b>busy</b>"})"}},
      {200, "",
       {"decode send response: unexpected end of JSON input", "无法读取 QQ 对发送消息的答复：答复为空",
        "無法讀取 QQ 對傳送訊息的答覆：答覆為空"}},
      {200, "[1]",
       {"decode send response: not a JSON object", "无法读取 QQ 对发送消息的答复：答复不是 JSON 对象",
        "無法讀取 QQ 對傳送訊息的答覆：答覆不是 JSON 物件"}},
      {200, R"({"id":7})",
       {"decode send response: id is not a string", "无法读取 QQ 对发送消息的答复：id 不是字符串",
        "無法讀取 QQ 對傳送訊息的答覆：id 不是字串"}},
      {200, R"({"id":"m1","timestamp":true})",
       {"decode send response: timestamp is neither a number nor a string",
        "无法读取 QQ 对发送消息的答复：timestamp 既不是数字也不是字符串",
        "無法讀取 QQ 對傳送訊息的答覆：timestamp 既不是數字也不是字串"}},
  };
  const i18n::Messages* reads[] = {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said[0]);
    api_.AnswerMessage(c.status, c.body);
    {
      i18n::testing::ScopedInterface sent(i18n::SimplifiedChinese());
      bot::OutboundMessage msg;
      msg.chat_id = "group-openid-1";
      msg.chat_type = "group";
      msg.text = "hello";
      ASSERT_FALSE(rt->SendToAdapter(Context::Background(), "qq-main", "", msg));
    }
    for (size_t lang = 0; lang < std::size(reads); ++lang) {
      i18n::testing::ScopedInterface read(*reads[lang]);
      auto view = app_->bot_pages().BotRuntimeStatus();
      ASSERT_TRUE(view) << view.error().Text();
      ASSERT_EQ(view->adapters.size(), 1u);
      EXPECT_EQ(view->adapters[0].last_error, c.said[lang]);
      EXPECT_FALSE(view->adapters[0].last_error_at.empty());
      // Only the status of 500 is a refusal; the rest are answers it could not read.
      EXPECT_EQ(KindOnThePage(app_->bot_pages()), c.status == 500 ? "refused" : "");
    }
  }
}

// QQ's gateway sends a message whose bytes are not UTF-8, while the interface is in
// Simplified Chinese: the platform was reached, so the page is told no kind (not "out of
// reach"), and the connection's row and the runtime's line say it in our own words in
// the interface's language of each read.
TEST_F(BotRuntimeQQTest, AGatewayMessageThatIsNotUTF8IsSaidInTheLanguageOfEachReadWithNoKind) {
  WriteUserConfig(
      "[bot]\nenabled = true\n[bot.pairing]\nenabled = true\n"
      "[[bot.connections]]\nid = \"qq-main\"\nprovider = \"qq\"\nenabled = true\n"
      "[bot.connections.credential]\napp_id = \"1\"\napp_secret_env = \"QQ_RT_BOT_APP_SECRET\"\n");
  {
    i18n::testing::ScopedInterface zh(i18n::SimplifiedChinese());
    bridge_->RefreshBotRuntime(app_->bot_pages());
    ASSERT_TRUE(gateway_.WaitConn(1));
    ASSERT_TRUE(gateway_.Send(bot::qq::testing::Hello(45000)));
    ASSERT_TRUE(gateway_.NextNonHeartbeat()) << "no identify";
    ASSERT_TRUE(gateway_.Send(bot::qq::testing::Ready("s1", 1)));
    ASSERT_TRUE(gateway_.SendRaw(
        "{\"op\":0,\"s\":2,\"t\":\"C2C_MESSAGE_CREATE\",\"d\":{\"id\":\"m1\",\"content\":\"a\xff\","
        "\"author\":{\"user_openid\":\"u\"}}}"));
    ASSERT_TRUE(bot::qq::testing::Eventually([&] {
      auto v = app_->bot_pages().BotRuntimeStatus();
      return v && v->adapters.size() == 1 && !v->adapters[0].last_error.empty();
    }));
  }
  const std::pair<const i18n::Messages*, const char*> reads[] = {
      {&i18n::English(), "qq gateway sent a message that is not valid UTF-8"},
      {&i18n::SimplifiedChinese(), "QQ 网关发来的消息不是有效的 UTF-8 文本"},
      {&i18n::TraditionalChinese(), "QQ 閘道傳來的訊息不是有效的 UTF-8 文字"},
  };
  for (const auto& [language, said] : reads) {
    i18n::testing::ScopedInterface read(*language);
    const Json v = StatusOnThePage(app_->bot_pages());
    ASSERT_EQ(v["adapters"].size(), 1u) << v.dump();
    EXPECT_EQ(v["adapters"][0].value("lastError", ""), said);
    EXPECT_EQ(v["adapters"][0].value("lastErrorKind", "?"), "");
    EXPECT_EQ(v["notReceiving"],
              Json::array(
                  {{{"id", "qq-main"}, {"error", said}, {"kind", ""}, {"platform", "qq"}, {"domain", ""}}}));
    EXPECT_NE(v.value("message", "").find(said), std::string::npos) << v.dump();
  }
}

// QQ's gateway address fails the start, or its gateway a connection, while the interface
// is in Simplified Chinese: the start failure or the connection's row says why in the
// interface's language of each read, never the English of the log, the platform's words
// and the address as they came, with the kind the page advises by: a refusal only where
// QQ refused.
TEST_F(BotRuntimeQQTest, AGatewayFailureIsSaidInTheLanguageOfEachReadWithItsKind) {
  WriteUserConfig(
      "[bot]\nenabled = true\n[bot.pairing]\nenabled = true\n"
      "[[bot.connections]]\nid = \"qq-main\"\nprovider = \"qq\"\nenabled = true\n"
      "[bot.connections.credential]\napp_id = \"1\"\napp_secret_env = \"QQ_RT_BOT_APP_SECRET\"\n");
  // A port held and never listened on: every dial of the gateway there is refused.
  const testpeers::ReservedPort held;
  const std::string unreached = "ws://127.0.0.1:" + std::to_string(held.port()) + "/websocket";
  // The open API's own server, which answers a websocket's upgrade as any unknown path.
  const std::string refusing = "ws" + api_.Base().substr(std::string("http").size()) + "/websocket";
  // Each case has a gateway of its own: a reconnect the last case's runtime had in flight
  // when it stopped may still reach its gateway later, and must not be taken for this one's.
  std::vector<std::unique_ptr<bot::qq::testing::FakeGateway>> gateways;
  bot::qq::testing::FakeGateway* gw = &gateway_;
  using Words = std::array<std::string, 3>;  // English (empty: any), Simplified and Traditional Chinese
  // After hello, the identify the bot sends, then what the gateway answers it with.
  auto after_identify = [&](Json ready) {
    return [&, ready](int conn) {
      ASSERT_TRUE(gw->Send(bot::qq::testing::Hello(45000), conn));
      ASSERT_TRUE(gw->NextNonHeartbeat()) << "no identify";
      ASSERT_TRUE(gw->Send(ready, conn));
    };
  };
  auto first = [&](Json frame) { return [&, frame](int conn) { ASSERT_TRUE(gw->Send(frame, conn)); }; };
  auto at_gateway = [&] { api_.SetGatewayURL(gw->URL()); };
  struct Case {
    const char* name;
    std::function<void()> arrange;         // before the start
    std::function<void(int conn)> answer;  // on the gateway's connection; none: the start fails
    const char* kind;
    Words said;
    bool no_connection = false;  // no answer, and the failure is the connection's, not the start's
  } cases[] = {
      {"the address is refused", [&] { api_.SetGateway(503, "<b>busy</b>"); }, nullptr, "refused",
       {"qq gateway api error 503: <b>busy</b>", "QQ 拒绝提供网关地址（503）：<b>busy</b>",
        "QQ 拒絕提供閘道位址（503）：<b>busy</b>"}},
      {"an address off the platform", [&] { api_.SetGatewayURL("wss://evil.example/websocket"); }, nullptr, "",
       {"unexpected qq gateway url: wss://evil.example/websocket", "QQ 返回的网关地址不受信任：wss://evil.example/websocket",
        "QQ 傳回的閘道位址不受信任：wss://evil.example/websocket"}},
      {"no address", [&] { api_.SetGateway(200, "{}"); }, nullptr, "",
       {"empty qq gateway url", "QQ 返回的网关地址为空", "QQ 傳回的閘道位址為空"}},
      {"an answer that is no object", [&] { api_.SetGateway(200, "[1]"); }, nullptr, "",
       {"decode gateway response: not a JSON object", "无法读取 QQ 的网关地址答复：不是 JSON 对象",
        "無法讀取 QQ 的閘道位址答覆：不是 JSON 物件"}},
      {"the identify refused", [&] { api_.SetGatewayURL(gw->URL()); },
       [&](int conn) {
         ASSERT_TRUE(gw->Send(bot::qq::testing::Hello(45000), conn));
         ASSERT_TRUE(gw->NextNonHeartbeat()) << "no identify";
         ASSERT_TRUE(gw->Send(Json{{"op", 9}, {"d", false}}, conn));
       },
       "refused",
       {"qq gateway refused the identify (op 9)", "QQ 网关拒绝了机器人的身份验证（op 9）",
        "QQ 閘道拒絕了機器人的身分驗證（op 9）"}},
      {"a hello that is no object", [&] { api_.SetGatewayURL(gw->URL()); },
       [&](int conn) { ASSERT_TRUE(gw->Send(Json{{"op", 10}, {"d", 5}}, conn)); }, "",
       {"decode hello: data is not an object", "无法读取 QQ 网关的 hello：数据不是对象", "無法讀取 QQ 閘道的 hello：資料不是物件"}},
      {"a ready frame that is no object", [&] { api_.SetGatewayURL(gw->URL()); },
       [&](int conn) {
         ASSERT_TRUE(gw->Send(bot::qq::testing::Hello(45000), conn));
         ASSERT_TRUE(gw->NextNonHeartbeat()) << "no identify";
         ASSERT_TRUE(gw->SendRaw("[1]"));
       },
       "",
       {"read ready: decode gateway frame: not a JSON object",
        "读取 QQ 网关的 ready 事件：无法读取 QQ 网关的数据帧：不是 JSON 对象",
        "讀取 QQ 閘道的 ready 事件：無法讀取 QQ 閘道的資料框：不是 JSON 物件"}},
      {"an address that is no text", [&] { api_.SetGateway(200, R"({"url":5})"); }, nullptr, "",
       {"decode gateway response: url is not a string", "无法读取 QQ 的网关地址答复：url 不是字符串",
        "無法讀取 QQ 的閘道位址答覆：url 不是字串"}},
      // The transport's own words (the websocket library's frame, the address) stay in
      // the log: a person reads the cause.
      {"a gateway out of reach", [&] { api_.SetGatewayURL(unreached); }, nullptr, "unreachable",
       {"dial gateway: websocket: dial " + unreached + ": websocket connect: Connection refused",
        "连接 QQ 网关：连接被拒绝", "連線 QQ 閘道：連線遭到拒絕"},
       true},
      // Reached, and it answers the upgrade with a status: QQ's refusal.
      {"a gateway that refuses the upgrade", [&] { api_.SetGatewayURL(refusing); }, nullptr, "refused",
       {"dial gateway: websocket: dial " + refusing + ": upgrade refused: 404 Not Found",
        "连接 QQ 网关：服务器拒绝了连接升级（HTTP 404）", "連線 QQ 閘道：伺服器拒絕了連線升級（HTTP 404）"},
       true},
      {"a gateway that closes before its hello", at_gateway, [&](int) { ASSERT_TRUE(gw->CloseWith(1000)); }, "",
       {"", "读取 QQ 网关的 hello：连接被对方关闭", "讀取 QQ 閘道的 hello：連線被對方關閉"}},
      {"a first frame that is no hello", at_gateway, first(Json{{"op", 11}}), "",
       {"expected op=10 hello, got op=11", "QQ 网关应先发来 hello（op=10），却发来了 op=11",
        "QQ 閘道應先傳來 hello（op=10），卻傳來了 op=11"}},
      {"an op that is no integer", at_gateway, first(Json{{"op", "10"}}), "",
       {"read hello: decode gateway frame: op is not an integer",
        "读取 QQ 网关的 hello：无法读取 QQ 网关的数据帧：op 不是整数",
        "讀取 QQ 閘道的 hello：無法讀取 QQ 閘道的資料框：op 不是整數"}},
      {"a sequence that is no integer", at_gateway, first(Json{{"op", 10}, {"s", "1"}}), "",
       {"read hello: decode gateway frame: s is not an integer",
        "读取 QQ 网关的 hello：无法读取 QQ 网关的数据帧：s 不是整数",
        "讀取 QQ 閘道的 hello：無法讀取 QQ 閘道的資料框：s 不是整數"}},
      {"an event type that is no text", at_gateway, first(Json{{"op", 10}, {"t", 7}}), "",
       {"read hello: decode gateway frame: t is not a string",
        "读取 QQ 网关的 hello：无法读取 QQ 网关的数据帧：t 不是字符串",
        "讀取 QQ 閘道的 hello：無法讀取 QQ 閘道的資料框：t 不是字串"}},
      {"a heartbeat interval that is no integer", at_gateway,
       first(Json{{"op", 10}, {"d", {{"heartbeat_interval", "45000"}}}}), "",
       {"decode hello: heartbeat_interval is not an integer", "无法读取 QQ 网关的 hello：heartbeat_interval 不是整数",
        "無法讀取 QQ 閘道的 hello：heartbeat_interval 不是整數"}},
      {"a ready event whose session is no text", at_gateway,
       after_identify(Json{{"op", 0}, {"t", "READY"}, {"s", 1}, {"d", {{"session_id", 5}}}}), "",
       {"decode ready: session_id is not a string", "无法读取 QQ 网关的 ready 事件：session_id 不是字符串",
        "無法讀取 QQ 閘道的 ready 事件：session_id 不是字串"}},
      {"a ready event whose data is no object", at_gateway,
       after_identify(Json{{"op", 0}, {"t", "READY"}, {"s", 1}, {"d", 5}}), "",
       {"decode ready: data is not an object", "无法读取 QQ 网关的 ready 事件：数据不是对象",
        "無法讀取 QQ 閘道的 ready 事件：資料不是物件"}},
  };
  const i18n::Messages* reads[] = {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bridge_->StopBotRuntime("stopped", "bot runtime stopped");
    // The last case's connections gone before its runtime's next start.
    ASSERT_TRUE(bot::qq::testing::Eventually([&] { return gw->Open() == 0; }));
    gw = gateways.emplace_back(std::make_unique<bot::qq::testing::FakeGateway>()).get();
    c.arrange();
    const int conn = 1;
    {
      i18n::testing::ScopedInterface started(i18n::SimplifiedChinese());
      bridge_->RefreshBotRuntime(app_->bot_pages());
      if (c.answer) {
        ASSERT_TRUE(gw->WaitConn(conn));
        c.answer(conn);
      }
      ASSERT_TRUE(bot::qq::testing::Eventually([&] {
        auto v = app_->bot_pages().BotRuntimeStatus();
        if (!c.answer && !c.no_connection) return v && !v->failed_to_start.empty();
        return v && v->adapters.size() == 1 && !v->adapters[0].last_error.empty();
      }));
    }
    for (size_t lang = 0; lang < std::size(reads); ++lang) {
      i18n::testing::ScopedInterface read(*reads[lang]);
      const Json v = StatusOnThePage(app_->bot_pages());
      const bool started = c.answer || c.no_connection;
      const Json& list = started ? v["adapters"] : v["failedToStart"];
      ASSERT_EQ(list.size(), 1u) << v.dump();
      const std::string said = list[0].value(started ? "lastError" : "error", "");
      if (c.said[lang].empty()) {
        EXPECT_NE(said, "") << v.dump();
      } else {
        EXPECT_EQ(said, c.said[lang]) << v.dump();
      }
      EXPECT_EQ(list[0].value(started ? "lastErrorKind" : "kind", "?"), c.kind) << v.dump();
    }
  }
}

// WeChat answers a poll with what is no JSON (a proxy's page, say): the service was
// reached, so the page is told no kind, and the row says it in our own words in the
// interface's language of each read, not the decoder's English; the next poll that
// works clears it.
TEST_F(BotRuntimeWeixinTest, APollAnswerThatIsNotJSONIsSaidInTheLanguageOfEachReadWithNoKind) {
  WriteUserConfig(
      "[bot]\nenabled = true\n[bot.pairing]\nenabled = true\n"
      "[[bot.connections]]\nid = \"wx-main\"\nprovider = \"weixin\"\nenabled = true\n"
      "[bot.connections.credential]\naccount_id = \"bot-self\"\ntoken_env = \"KESTRUNE_RT_WEIXIN_BOT_TOKEN\"\n");
  ilink_.Script("/ilink/bot/getupdates", bot::weixin::testing::Answer{200, "<html>maintenance</html>"});
  bridge_->RefreshBotRuntime(app_->bot_pages());
  ASSERT_EQ(pauses_.Await(1), std::chrono::nanoseconds(std::chrono::seconds(2)))
      << "the poll never began: " << app_->bot_pages().BotRuntimeStatus()->message;
  pauses_.Release();
  // The pause after the failed poll: the failure stands while it lasts.
  ASSERT_EQ(pauses_.Await(2), std::chrono::nanoseconds(std::chrono::seconds(5)));
  const std::pair<const i18n::Messages*, const char*> reads[] = {
      {&i18n::SimplifiedChinese(), "微信对收取消息的答复不是 JSON"},
      {&i18n::TraditionalChinese(), "微信對收取訊息的答覆不是 JSON"},
      {&i18n::English(), "getupdates answer is not JSON"},
  };
  for (const auto& [language, said] : reads) {
    i18n::testing::ScopedInterface read(*language);
    const Json v = StatusOnThePage(app_->bot_pages());
    EXPECT_EQ(v.value("status", ""), "degraded") << v.dump();
    ASSERT_EQ(v["adapters"].size(), 1u) << v.dump();
    EXPECT_EQ(v["adapters"][0].value("lastError", ""), said);
    EXPECT_EQ(v["adapters"][0].value("lastErrorKind", "?"), "");
    EXPECT_EQ(
        v["notReceiving"],
        Json::array(
            {{{"id", "wx-main"}, {"error", said}, {"kind", ""}, {"platform", "weixin"}, {"domain", ""}}}));
  }
  pauses_.Release();
  ASSERT_EQ(pauses_.Await(3), std::chrono::nanoseconds(std::chrono::milliseconds(500)));
  EXPECT_EQ(StatusOnThePage(app_->bot_pages()).value("status", ""), "running");
}

// The same pages whose bridge builds the real WeChat and Feishu adapters beside the
// fake QQ ones.
class RealAdaptersBotRuntimeAppTest : public BotRuntimeAppTest {
 protected:
  RealAdaptersBotRuntimeAppTest() {
    botruntime::AdapterConstructors table = fakes_.Table();
    table.weixin = botruntime::ProductionConstructors().weixin;
    table.feishu = botruntime::ProductionConstructors().feishu;
    app_.reset();
    bridge_ = NewDesktopBots(std::move(table));
    app_ = std::make_unique<testing::BotOwners>(testing::BotOwners::Parts{.bots = bridge_});
    static_cast<AppTabHost&>(app_->tab_host()).SetRuntimeContext(Context::Background());
  }
  // The bots page's status call, as the page makes it.
  Json Status() {
    shell::Methods m;
    app_->bot_pages().AddMethods(m);
    const Json reply =
        Json::parse(shell::Dispatch(m, Context::Background(), R"({"name":"BotRuntimeStatus","args":[]})"));
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
    return reply.value("result", Json::object());
  }
};

// A WeChat connection with no token to poll with and no saved account fails to start:
// the bots page reads why in the interface's language of each read, not of the start,
// alone (the runtime does not run) or beside a connection that runs; the variable's
// name as the settings give it.
TEST_F(RealAdaptersBotRuntimeAppTest, AWeixinConnectionWithoutATokenIsSaidInEachLanguageAtEachRead) {
  ScopedEnv env({{"KESTRUNE_WX_RT_UNSET_TOKEN", std::nullopt}, {"WEIXIN_BOT_TOKEN", std::nullopt}});
  // No variable named anywhere: the WeChat section's default one is cleared.
  const std::string weixin_alone =
      "[bot]\nenabled = true\n[bot.pairing]\nenabled = true\n[bot.weixin]\ntoken_env = \"\"\n"
      "[[bot.connections]]\nid = \"wx-main\"\nprovider = \"weixin\"\nenabled = true\n"
      "[bot.connections.credential]\naccount_id = \"nobody@im.bot\"\n";
  const std::string beside_qq =
      std::string(kBotRuntimeAppConfig) +
      "[[bot.connections]]\nid = \"wx-main\"\nprovider = \"weixin\"\nenabled = true\n"
      "[bot.connections.credential]\naccount_id = \"nobody@im.bot\"\n"
      "token_env = \"KESTRUNE_WX_RT_UNSET_TOKEN\"\n";
  struct Said {
    const i18n::Messages& language;
    std::string alone, beside, beside_line;
  };
  const Said said[] = {
      {i18n::English(),
       "start adapter wx-main: weixin token is not configured and no saved weixin account is available",
       "KESTRUNE_WX_RT_UNSET_TOKEN not set and no saved weixin account is available",
       "2 bot connection(s) running; 1 failed to start: start adapter wx-main: KESTRUNE_WX_RT_UNSET_TOKEN "
       "not set and "
       "no saved weixin account is available"},
      {i18n::SimplifiedChinese(), "启动连接 wx-main：未配置微信令牌，也没有已保存的微信账号",
       "KESTRUNE_WX_RT_UNSET_TOKEN 未设置，也没有已保存的微信账号",
       "2 个机器人连接正在运行；1 个启动失败：启动连接 wx-main：KESTRUNE_WX_RT_UNSET_TOKEN "
       "未设置，也没有已保存的微信账号"},
      {i18n::TraditionalChinese(), "啟動連線 wx-main：未設定微信權杖，也沒有已儲存的微信帳號",
       "KESTRUNE_WX_RT_UNSET_TOKEN 未設定，也沒有已儲存的微信帳號",
       "2 個機器人連線正在執行；1 個啟動失敗：啟動連線 wx-main：KESTRUNE_WX_RT_UNSET_TOKEN "
       "未設定，也沒有已儲存的微信帳號"},
  };
  // Started in each language, read in each: the words follow the read.
  for (const Said& started : said) {
    SCOPED_TRACE(started.alone);
    {
      i18n::testing::ScopedInterface in(started.language);
      WriteUserConfig(weixin_alone);
      bridge_->RefreshBotRuntime(app_->bot_pages());
    }
    for (const Said& read : said) {
      i18n::testing::ScopedInterface in(read.language);
      const Json v = Status();
      EXPECT_EQ(v.value("status", ""), "error");
      EXPECT_EQ(v.value("message", ""), read.alone);
      EXPECT_EQ(v.value("reason", "x"), "");
    }
    {
      i18n::testing::ScopedInterface in(started.language);
      WriteUserConfig(beside_qq);
      bridge_->RefreshBotRuntime(app_->bot_pages());
    }
    for (const Said& read : said) {
      i18n::testing::ScopedInterface in(read.language);
      const Json v = Status();
      EXPECT_EQ(v.value("status", ""), "degraded");
      EXPECT_EQ(v.value("connections", 0), 2);
      EXPECT_EQ(v.value("message", ""), read.beside_line);
      EXPECT_EQ(v["failedToStart"], Json::array({{{"id", "wx-main"},
                                                  {"error", read.beside},
                                                  {"kind", ""},
                                                  {"platform", "weixin"},
                                                  {"domain", ""}}}));
      // The connection's own row in the list of the gateway's, its last error the same.
      const Json* row = nullptr;
      for (const Json& a : v["adapters"])
        if (a.value("id", "") == "wx-main") row = &a;
      ASSERT_NE(row, nullptr) << v.dump();
      EXPECT_EQ(row->value("status", ""), "error");
      EXPECT_EQ(row->value("lastError", ""), read.beside);
    }
    EXPECT_EQ(fakes_.live.load(), 2);
  }
}

// A Feishu connection of the long connection with no app secret in its variable fails
// to start before it dials: the bots page reads why in the interface's language of each
// read, alone or beside a connection that runs; the variable's name as the settings
// give it.
TEST_F(RealAdaptersBotRuntimeAppTest, AFeishuConnectionWithoutItsSecretIsSaidInEachLanguageAtEachRead) {
  ScopedEnv env({{"KESTRUNE_FS_RT_UNSET_SECRET", std::nullopt}});
  const std::string feishu =
      "[bot.feishu]\nmode = \"websocket\"\n"
      "[[bot.connections]]\nid = \"fs-main\"\nprovider = \"feishu\"\nenabled = true\n"
      "[bot.connections.credential]\napp_id = \"cli_rt\"\napp_secret_env = \"KESTRUNE_FS_RT_UNSET_SECRET\"\n";
  const std::string alone = "[bot]\nenabled = true\n[bot.pairing]\nenabled = true\n" + feishu;
  const std::string beside_qq = std::string(kBotRuntimeAppConfig) + feishu;
  struct Said {
    const i18n::Messages& language;
    std::string alone, beside, beside_line;
  };
  const Said said[] = {
      {i18n::English(), "start adapter fs-main: feishu app_id or KESTRUNE_FS_RT_UNSET_SECRET is not configured",
       "feishu app_id or KESTRUNE_FS_RT_UNSET_SECRET is not configured",
       "2 bot connection(s) running; 1 failed to start: start adapter fs-main: feishu app_id or "
       "KESTRUNE_FS_RT_UNSET_SECRET is not configured"},
      {i18n::SimplifiedChinese(), "启动连接 fs-main：未配置飞书的 app_id 或 KESTRUNE_FS_RT_UNSET_SECRET",
       "未配置飞书的 app_id 或 KESTRUNE_FS_RT_UNSET_SECRET",
       "2 个机器人连接正在运行；1 个启动失败：启动连接 fs-main：未配置飞书的 app_id 或 "
       "KESTRUNE_FS_RT_UNSET_SECRET"},
      {i18n::TraditionalChinese(), "啟動連線 fs-main：未設定飛書的 app_id 或 KESTRUNE_FS_RT_UNSET_SECRET",
       "未設定飛書的 app_id 或 KESTRUNE_FS_RT_UNSET_SECRET",
       "2 個機器人連線正在執行；1 個啟動失敗：啟動連線 fs-main：未設定飛書的 app_id 或 "
       "KESTRUNE_FS_RT_UNSET_SECRET"},
  };
  for (const Said& started : said) {
    SCOPED_TRACE(started.alone);
    {
      i18n::testing::ScopedInterface in(started.language);
      WriteUserConfig(alone);
      bridge_->RefreshBotRuntime(app_->bot_pages());
    }
    for (const Said& read : said) {
      i18n::testing::ScopedInterface in(read.language);
      const Json v = Status();
      EXPECT_EQ(v.value("status", ""), "error");
      EXPECT_EQ(v.value("message", ""), read.alone);
    }
    {
      i18n::testing::ScopedInterface in(started.language);
      WriteUserConfig(beside_qq);
      bridge_->RefreshBotRuntime(app_->bot_pages());
    }
    for (const Said& read : said) {
      i18n::testing::ScopedInterface in(read.language);
      const Json v = Status();
      EXPECT_EQ(v.value("status", ""), "degraded");
      EXPECT_EQ(v.value("message", ""), read.beside_line);
      EXPECT_EQ(v["failedToStart"], Json::array({{{"id", "fs-main"},
                                                  {"error", read.beside},
                                                  {"kind", ""},
                                                  {"platform", "feishu"},
                                                  {"domain", "feishu"}}}));
    }
    EXPECT_EQ(fakes_.live.load(), 2);
  }
}

}  // namespace
}  // namespace kestrune::desktop
