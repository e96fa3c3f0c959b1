#include "botruntime/bindings.h"

#include <gtest/gtest.h>

#include "botruntime/test_util.h"

#include "bot/fake_adapter_test_util.h"
#include "botruntime/wiring.h"

namespace kestrune::botruntime {
namespace {

// Constructors that record the options each call received, as one line per call.
struct RecordingConstructors {
  std::vector<std::string> calls;

  AdapterConstructors Table() {
    AdapterConstructors t;
    t.qq = [this](const config::QQBotConfig& o, const bot::Logger& l) {
      calls.push_back(fmt::format("qq enabled={} app_id=[{}] secret_env=[{}] sandbox={} log={}", o.enabled, o.app_id,
                                  o.app_secret_env, o.sandbox, LoggerText(l)));
      return std::make_shared<bot::testing::FakeAdapter>("qq", "qq");
    };
    t.feishu = [this](const config::FeishuBotConfig& o, const bot::Logger& l) {
      calls.push_back(fmt::format("feishu enabled={} domain=[{}] app_id=[{}] secret_env=[{}] token=[{}] mode=[{}] "
                                  "port={} mention={} log={}",
                                  o.enabled, o.domain, o.app_id, o.app_secret_env, o.verification_token, o.mode,
                                  o.webhook_port, o.require_mention, LoggerText(l)));
      return std::make_shared<bot::testing::FakeAdapter>("feishu", "feishu");
    };
    t.weixin = [this](const config::WeixinBotConfig& o, const bot::Logger& l) {
      calls.push_back(fmt::format("weixin enabled={} account=[{}] token_env=[{}] api=[{}] log={}", o.enabled,
                                  o.account_id, o.token_env, o.api_base, LoggerText(l)));
      return std::make_shared<bot::testing::FakeAdapter>("weixin", "weixin");
    };
    return t;
  }

  static std::string LoggerText(const bot::Logger& l) {
    std::string out;
    for (const auto& [k, v] : l.Attributes()) out += k + "=" + v + ";";
    return out;
  }
};

using testing::Conn;

config::Config Legacy() {
  config::Config cfg;
  cfg.bot.qq = {.enabled = true, .app_id = " 1001 ", .app_secret_env = "QQ_SECRET", .sandbox = true};
  cfg.bot.feishu = {.enabled = true, .domain = "lark", .app_id = "cli_legacy", .app_secret_env = "LARK_SECRET",
                    .verification_token = "vt", .mode = "webhook", .webhook_port = 9000, .require_mention = true};
  cfg.bot.weixin = {.enabled = true, .account_id = "wx-acc", .token_env = "WX_TOKEN", .api_base = "https://ilink"};
  return cfg;
}

struct Bound {
  std::string id, domain, platform;
  bool operator==(const Bound&) const = default;
};

std::vector<Bound> Summary(const std::vector<bot::AdapterBinding>& bindings) {
  std::vector<Bound> out;
  for (const auto& b : bindings) {
    EXPECT_NE(b.adapter, nullptr);
    out.push_back({b.id, b.domain, b.platform});
  }
  return out;
}

std::map<bot::Platform, bool> AllOn() { return {{"qq", true}, {"feishu", true}, {"weixin", true}}; }

void PrintTo(const Bound& b, std::ostream* os) { *os << "{" << b.id << "," << b.domain << "," << b.platform << "}"; }

TEST(AdapterBindingsTest, ConnectionsBeforeLegacySections) {
  const bot::Logger logger = bot::Logger().With("gw", "1");
  struct Case {
    std::string name;
    config::Config cfg;
    std::map<bot::Platform, bool> enabled;
    std::optional<std::set<std::string>> feishu_domains;
    std::vector<Bound> want;
    std::vector<std::string> want_calls;
  };
  std::vector<Case> cases;
  {
    config::Config cfg = Legacy();
    cfg.bot.feishu.enabled = false;
    cfg.bot.weixin.enabled = false;
    cfg.bot.connections = {Conn("q-main", "qq", " d1 ")};
    cases.push_back({"an enabled QQ connection replaces [bot.qq]", cfg, {{"qq", true}}, std::nullopt,
                     {{"q-main", "d1", "qq"}},
                     {"qq enabled=true app_id=[ 1001 ] secret_env=[QQ_SECRET] sandbox=true log=gw=1;"}});
    cfg.bot.connections[0].enabled = false;
    cases.push_back({"a disabled one leaves [bot.qq] bound", cfg, {{"qq", true}}, std::nullopt,
                     {{"qq", "", "qq"}},
                     {"qq enabled=true app_id=[ 1001 ] secret_env=[QQ_SECRET] sandbox=true log=gw=1;"}});
  }
  {
    config::Config cfg = Legacy();
    cfg.bot.connections = {Conn("l", "lark"), Conn("q", "QQ"), Conn("", " weixin ")};
    cfg.bot.connections[2].credential = {.app_id = "", .app_secret_env = "", .account_id = " acc-2 ",
                                         .token_env = " TOK2 "};
    cases.push_back({"providers lark and QQ are never bound and cover nothing", cfg, AllOn(), std::nullopt,
                     {{"weixin", "", "weixin"}, {"qq", "", "qq"}, {"feishu", "lark", "feishu"}},
                     {"weixin enabled=true account=[acc-2] token_env=[TOK2] api=[https://ilink] log=gw=1;",
                      "qq enabled=true app_id=[ 1001 ] secret_env=[QQ_SECRET] sandbox=true log=gw=1;",
                      "feishu enabled=true domain=[lark] app_id=[cli_legacy] secret_env=[LARK_SECRET] token=[vt] "
                      "mode=[webhook] port=9000 mention=true log=gw=1;"}});
  }
  {
    config::Config cfg = Legacy();
    cfg.bot.qq.enabled = false;
    cfg.bot.weixin.enabled = false;
    config::BotConnectionConfig c = Conn("fs", "feishu", "  ");
    c.credential.app_secret_env = " FS_SECRET ";
    cfg.bot.connections = {c};
    cases.push_back({"an empty domain takes bot.feishu.domain", cfg, {{"feishu", true}}, std::nullopt,
                     {{"fs", "lark", "feishu"}},
                     {"feishu enabled=true domain=[lark] app_id=[cli_legacy] secret_env=[FS_SECRET] token=[vt] "
                      "mode=[webhook] port=9000 mention=true log=gw=1;"}});
    cases.push_back({"a Feishu domain set without lark binds nothing", cfg, {{"feishu", true}},
                     std::set<std::string>{"feishu"}, {}, {}});
  }
  {
    config::Config cfg = Legacy();
    cfg.bot.qq.enabled = false;
    cfg.bot.feishu.enabled = false;
    cases.push_back({"the WeChat legacy binding has domain weixin", cfg, AllOn(), std::nullopt,
                     {{"qq", "", "qq"}, {"feishu", "lark", "feishu"}, {"weixin", "weixin", "weixin"}},
                     {"qq enabled=false app_id=[ 1001 ] secret_env=[QQ_SECRET] sandbox=true log=gw=1;",
                      "feishu enabled=false domain=[lark] app_id=[cli_legacy] secret_env=[LARK_SECRET] token=[vt] "
                      "mode=[webhook] port=9000 mention=true log=gw=1;",
                      "weixin enabled=true account=[wx-acc] token_env=[WX_TOKEN] api=[https://ilink] log=gw=1;"}});
    cases.push_back({"what EnabledPlatforms leaves off is not bound", cfg, EnabledPlatforms(&cfg, {}).platforms,
                     std::nullopt, {{"weixin", "weixin", "weixin"}},
                     {"weixin enabled=true account=[wx-acc] token_env=[WX_TOKEN] api=[https://ilink] log=gw=1;"}});
  }
  {
    config::Config cfg;
    config::BotConnectionConfig a = Conn("", "feishu");
    config::BotConnectionConfig b = Conn(" b ", "feishu", "Feishu");
    b.credential.app_id = " cli_b ";
    cfg.bot.connections = {a, b, Conn("nameless", "")};
    cases.push_back({"each connection of a platform gets its own binding", cfg, {{"feishu", true}}, std::nullopt,
                     {{"feishu", "", "feishu"}, {"b", "Feishu", "feishu"}},
                     {"feishu enabled=true domain=[] app_id=[] secret_env=[] token=[] mode=[] port=0 mention=false "
                      "log=gw=1;",
                      "feishu enabled=true domain=[Feishu] app_id=[cli_b] secret_env=[] token=[] mode=[] port=0 "
                      "mention=false log=gw=1;"}});
  }
  cases.push_back({"an empty configuration", config::Config{}, EnabledPlatforms(nullptr, {}).platforms,
                   std::nullopt, {}, {}});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingConstructors rec;
    auto bindings = AdapterBindings(&c.cfg, c.enabled, c.feishu_domains, logger, rec.Table());
    EXPECT_EQ(Summary(bindings), c.want);
    EXPECT_EQ(rec.calls, c.want_calls);
  }
  RecordingConstructors rec;
  EXPECT_TRUE(AdapterBindings(nullptr, AllOn(), std::nullopt, logger, rec.Table()).empty());
  EXPECT_TRUE(rec.calls.empty());
}

TEST(AdapterBindingsTest, APlatformWithoutConstructorIsNotBound) {
  config::Config cfg = Legacy();
  cfg.bot.connections = {Conn("q", "qq")};
  RecordingConstructors rec;
  AdapterConstructors table = rec.Table();
  table.qq = nullptr;
  auto bindings = AdapterBindings(&cfg, AllOn(), std::nullopt, bot::Logger(), table);
  EXPECT_EQ(Summary(bindings), (std::vector<Bound>{{"feishu", "lark", "feishu"}, {"weixin", "weixin", "weixin"}}));
}

TEST(AdapterBindingsTest, TheProductionTableBuildsEachPlatformsAdapter) {
  struct Case {
    const char* provider;
    const char* domain;
    const char* platform;
  } cases[] = {{"qq", "", "qq"}, {"feishu", "lark", "feishu"}, {"weixin", "", "weixin"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    config::Config cfg;
    cfg.bot.connections = {Conn("c1", c.provider, c.domain)};
    auto bindings = AdapterBindings(&cfg, {{c.platform, true}}, std::nullopt, bot::Logger());
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_EQ(bindings[0].adapter->GetPlatform(), c.platform);
  }
}

}  // namespace
}  // namespace kestrune::botruntime
