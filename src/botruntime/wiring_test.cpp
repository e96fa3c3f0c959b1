#include "botruntime/wiring.h"

#include <gtest/gtest.h>

#include "botruntime/test_util.h"

namespace kestrune::botruntime {
namespace {

using testing::Conn;

TEST(WiringTest, ConnectionRuntimeIDs) {
  struct Case {
    config::BotConnectionConfig conn;
    std::string want;
  } cases[] = {
      {Conn(" a1 ", "feishu", "lark"), "a1"},
      {Conn("", "feishu", "lark"), "feishu-lark"},
      {Conn("", " weixin ", "  "), "weixin"},
      {Conn("  ", "", "lark"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ConnectionRuntimeID(c.conn), c.want) << c.conn.id << "|" << c.conn.provider;
}

TEST(WiringTest, AConnectionWithoutIdentifierGetsNoOverride) {
  config::BotConnectionConfig nameless = Conn("", "", "");
  nameless.model = "m";
  nameless.session_mappings.emplace_back().remote_id = "chat";
  EXPECT_TRUE(ConnectionChannelConfigs({nameless}, true, true).empty());
}

TEST(WiringTest, ToolApprovalModes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"FULL-ACCESS", "yolo"}, {" bypass ", "yolo"}, {"full", "yolo"}, {"Yolo", "yolo"}, {"ask", "ask"},
      {" AUTO ", "auto"},      {"", ""},             {"always", ""},   {"full access", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeToolApprovalMode(c.in), c.want) << c.in;
}

TEST(WiringTest, EnabledPlatformsFromNames) {
  config::Config cfg;
  cfg.bot.qq.enabled = true;
  EnabledPlatformSet got = EnabledPlatforms(&cfg, {"LARK", " qq ", "  ", "irc"});
  EXPECT_EQ(got.platforms, (std::map<bot::Platform, bool>{{"feishu", false}, {"qq", true}}));
  EXPECT_EQ(got.unknown, std::vector<std::string>{"irc"});
  EXPECT_TRUE(HasEnabledPlatform(got.platforms));

  EnabledPlatformSet all = EnabledPlatforms(&cfg, {});
  EXPECT_EQ(all.platforms, (std::map<bot::Platform, bool>{{"feishu", false}, {"qq", true}, {"weixin", false}}));
  EXPECT_TRUE(all.unknown.empty());
  EXPECT_FALSE(HasEnabledPlatform(EnabledPlatforms(nullptr, {}).platforms));
}

TEST(WiringTest, PlatformConfigured) {
  config::Config legacy;
  legacy.bot.weixin.enabled = true;
  config::Config connected;
  connected.bot.connections = {Conn("", " feishu ")};
  config::Config disabled;
  disabled.bot.connections = {Conn("q", "qq", "", false)};
  struct Case {
    const config::Config* cfg;
    std::string platform;
    bool want;
  } cases[] = {
      {&legacy, "weixin", true},   {&legacy, "qq", false},    {&connected, "feishu", true},
      {&connected, "qq", false},   {&disabled, "qq", false},  {nullptr, "qq", false},
  };
  for (const Case& c : cases) EXPECT_EQ(PlatformConfigured(c.cfg, c.platform), c.want) << c.platform;
}

TEST(WiringTest, AllowlistUserCountLeavesGroupsOut) {
  config::BotAllowlist a;
  a.qq_users = {"u1", "u2"};
  a.feishu_approvers = {"a1"};
  a.weixin_admins = {"x1", "x2", "x3"};
  a.feishu_users = {"u3"};
  a.qq_groups = {"g1", "g2"};
  a.weixin_groups = {"g3"};
  EXPECT_EQ(AllowlistUserCount(a), 7u);
}

TEST(WiringTest, ModelNameFallbacks) {
  config::Config both;
  both.bot.model = " bot/m ";
  both.default_model = "def/m";
  config::Config blank_bot;
  blank_bot.bot.model = "   ";
  blank_bot.default_model = " def/m ";
  struct Case {
    const config::Config* cfg;
    std::string explicit_name, want;
  } cases[] = {
      {&both, " ex/m ", "ex/m"}, {&both, "  ", "bot/m"}, {&blank_bot, "", "def/m"},
      {nullptr, "", ""},         {nullptr, "ex", "ex"},
  };
  for (const Case& c : cases) EXPECT_EQ(ModelName(c.cfg, c.explicit_name), c.want) << c.explicit_name;
}

TEST(WiringTest, ChannelConfigsLastConnectionWins) {
  config::BotConnectionConfig first = Conn("f1", "feishu");
  first.model = " m1 ";
  first.tool_approval_mode = "auto";
  first.workspace_root = "/w1";
  config::BotConnectionConfig second = Conn("f2", "feishu");
  config::BotConnectionConfig qq = Conn("q1", "qq");
  qq.tool_approval_mode = "nonsense";
  config::BotConnectionConfig off = Conn("q2", "qq", "", false);
  off.model = "off";
  config::BotConnectionConfig lark = Conn("l1", "lark");
  lark.model = "lark-model";

  auto got = ChannelConfigs({first, second, qq, off, lark}, true, true);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got["feishu"].model, "");
  EXPECT_EQ(got["feishu"].workspace_root, "");
  EXPECT_EQ(got["feishu"].tool_approval_mode, "auto");
  EXPECT_TRUE(got["feishu"].session_mappings.empty());

  // Without the flags the model and workspace are not read at all.
  auto modes_only = ChannelConfigs({first}, false, false);
  EXPECT_EQ(modes_only["feishu"].model, "");
  EXPECT_EQ(modes_only["feishu"].tool_approval_mode, "auto");
  EXPECT_TRUE(ChannelConfigs({}, true, true).empty());
}

TEST(WiringTest, ConnectionChannelConfigsKeyedByRuntimeID) {
  config::BotConnectionConfig a = Conn(" a1 ", "feishu");
  a.tool_approval_mode = "Full";
  a.session_mappings = {{.remote_id = " oc_1 ", .session_id = " path:/x/s.jsonl ", .session_source = " auto ",
                         .chat_type = " group ", .user_id = " u ", .thread_id = " ", .scope = " global ",
                         .workspace_root = " ", .updated_at = " 2026-01-01T00:00:00Z "}};
  config::BotConnectionConfig lark = Conn("", "feishu", "lark");
  lark.workspace_root = " /w ";
  config::BotConnectionConfig plain = Conn("", "weixin");
  config::BotConnectionConfig replaced = Conn("a1", "qq");
  replaced.model = "later";

  auto got = ConnectionChannelConfigs({a, lark, plain}, true, true);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got["a1"].tool_approval_mode, "yolo");
  ASSERT_EQ(got["a1"].session_mappings.size(), 1u);
  const bot::SessionMapping& m = got["a1"].session_mappings[0];
  EXPECT_EQ(m.remote_id, "oc_1");
  EXPECT_EQ(m.session_id, "path:/x/s.jsonl");
  EXPECT_EQ(m.session_source, "auto");
  EXPECT_EQ(m.chat_type, "group");
  EXPECT_EQ(m.user_id, "u");
  EXPECT_EQ(m.thread_id, "");
  EXPECT_EQ(m.scope, "global");
  EXPECT_EQ(m.updated_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(got["feishu-lark"].workspace_root, "/w");

  // The mappings travel with the workspace flag; a later connection of the same id replaces the entry.
  auto no_ws = ConnectionChannelConfigs({a, lark, replaced}, true, false);
  EXPECT_EQ(no_ws.size(), 1u);
  EXPECT_EQ(no_ws["a1"].model, "later");
  EXPECT_TRUE(no_ws["a1"].session_mappings.empty());
}

TEST(WiringTest, RouteConfigsKeepOnlyOverridingRoutes) {
  auto route = [](std::string chat, std::string model, std::string mode) {
    config::BotRouteConfig r;
    r.chat_id = std::move(chat);
    r.model = std::move(model);
    r.tool_approval_mode = std::move(mode);
    return r;
  };
  config::BotRouteConfig only_chat = route("oc_1", "", "");
  config::BotRouteConfig bad_mode = route("oc_2", "", "sometimes");
  config::BotRouteConfig kept{" a1 ", " feishu ", " group ", " oc_3 ", " u ", " t ", " m ", "BYPASS", " /w "};
  config::BotRouteConfig model_only = route("oc_4", "m4", "");
  auto got = RouteConfigs({only_chat, bad_mode, kept, model_only}, true, true);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].connection_id, "a1");
  EXPECT_EQ(got[0].platform, "feishu");
  EXPECT_EQ(got[0].chat_type, "group");
  EXPECT_EQ(got[0].chat_id, "oc_3");
  EXPECT_EQ(got[0].user_id, "u");
  EXPECT_EQ(got[0].thread_id, "t");
  EXPECT_EQ(got[0].channel.model, "m");
  EXPECT_EQ(got[0].channel.tool_approval_mode, "yolo");
  EXPECT_EQ(got[0].channel.workspace_root, "/w");
  EXPECT_EQ(got[1].chat_id, "oc_4");
  // A route that overrides only the model is nothing without the model flag.
  EXPECT_EQ(RouteConfigs({model_only}, false, true).size(), 0u);
}

TEST(WiringTest, FirstNonEmptyStringKeepsTheValueAsIs) {
  EXPECT_EQ(firstNonEmptyString({"", "  ", " b ", "c"}), " b ");
  EXPECT_EQ(firstNonEmptyString({" ", ""}), "");
  EXPECT_EQ(feishuDomainKey(" LARK "), "lark");
  EXPECT_EQ(feishuDomainKey("larksuite"), "feishu");
}

}  // namespace
}  // namespace kestrune::botruntime
