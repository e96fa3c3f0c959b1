// The bot settings page through a started App over a real user file: who may read
// and save it, the revision a save is checked against and answers with, the checks
// of a save in their order (nothing written on any failure), and what a save keeps
// of the [bot] section it does not show.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "desktop/bots/bot_connection_install.h"
#include "desktop/bots/bot_feishu_webhook.h"
#include "desktop/bots/bot_settings_domain.h"
#include "desktop/bots/bot_settings_page_test_util.h"
#include "desktop/settings/bot_access.h"
#include "desktop/settings/settings_mutation_payload.h"
#include "desktop/tabs/tab.h"
#include "event/event.h"
#include "i18n/messages.h"
#include "i18n/said_forms.h"
#include "i18n/testing.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {
namespace {

using testing::BotPageTest;

// Feishu stands first and WeChat second, which is what front(), back() and the indexes in the
// tests rely on. Only the first is enabled, and the legacy Feishu section is off. Control, routes,
// approvers, admins and session mappings are there because the page does not show them and a save
// must leave them alone.
constexpr const char* kBotPageConfig =
    "# the user's own note about the bots\n"
    "[bot]\nenabled = true\ntool_approval_mode = \"ask\"\nmax_steps = 7\n"
    "[bot.control]\nenabled = true\naddr = \"127.0.0.1:7070\"\n"
    "[bot.allowlist]\nenabled = true\nqq_users = [\"q1\"]\nfeishu_approvers = [\"boss\"]\nweixin_admins = "
    "[\"adm\"]\n"
    "[bot.feishu]\nenabled = false\napp_id = \"cli_legacy\"\n"
    "[[bot.routes]]\nplatform = \"qq\"\nchat_id = \"room-1\"\nmodel = \"loop/m\"\n"
    "[[bot.connections]]\nid = \"feishu-lark\"\nprovider = \"feishu\"\ndomain = \"lark\"\nlabel = \"Lark\"\n"
    "enabled = true\nstatus = \"connected\"\ncreated_at = \"2026-01-01T00:00:00Z\"\n"
    "[bot.connections.credential]\napp_id = \"cli_lark_1\"\napp_secret_env = \"LARK_BOT_APP_SECRET\"\n"
    "[[bot.connections.session_mappings]]\nremote_id = \"oc_chat\"\nsession_id = \"s-1\"\n"
    "[[bot.connections]]\nid = \"weixin-weixin\"\nprovider = \"weixin\"\ndomain = \"weixin\"\nenabled = "
    "false\n"
    "status = \"connected\"\n"
    "[bot.connections.credential]\naccount_id = \"acct@im.bot\"\ntoken_env = \"WEIXIN_BOT_TOKEN\"\n";

TEST_F(BotPageTest, OnlyTheGlobalScopeOfANonStudentTabReachesThePage) {
  WriteUserConfig(kBotPageConfig);
  const std::string before = Bytes();
  // As long as a real revision, which is 64 characters. The refusals below are about the scope or
  // the mode, so its value never comes into play.
  const std::string any_revision(64, 'a');
  // Asked before Tab() is called: even the global scope is refused while no tab exists.
  EXPECT_EQ(app_->bot_pages().BotSettings(Global()).error().Text(), "settings scope unavailable") << "no tab";
  EXPECT_EQ(Save({}, any_revision).error().Text(), "settings scope unavailable") << "no tab";
  auto tab = Tab();
  // With a tab open, the project scope is still refused, although it names the test's own work
  // directory.
  EXPECT_EQ(app_->bot_pages().BotSettings(SettingsScope{"project", work_.path(), ""}).error().Text(),
            "settings scope unavailable");
  EXPECT_EQ(app_->bot_pages()
                .SaveBotSettings({SettingsScope{"project", work_.path(), ""}, any_revision, {}})
                .error()
                .Text(),
            "settings scope unavailable");
  // Student mode gives a different refusal from the scope's, for the read and for the save alike.
  SettingsScopeTestPeer::SetStudentMode(*app_, *tab, true);
  EXPECT_EQ(app_->bot_pages().BotSettings(Global()).error().Text(), "bot settings unavailable");
  EXPECT_EQ(Save({}, any_revision).error().Text(), "bot settings unavailable");
  // Turned off again, or the page read below would be refused as well.
  SettingsScopeTestPeer::SetStudentMode(*app_, *tab, false);

  BotSettingsPageView page = Page();
  EXPECT_EQ(page.revision.size(), 64u);
  // True because the Feishu connection is enabled; the QQ bot is not part of this configuration.
  EXPECT_TRUE(page.enabled);
  EXPECT_EQ(page.settings.max_steps, 7);
  ASSERT_EQ(page.settings.connections->size(), 2u);
  // No secret, app id or account id on the wire.
  const std::string wire = Json(page).dump();
  // In order, these are a connection's app id, a connection's account id, a chat's remote id from
  // the session mappings, and the legacy section's app id.
  for (const char* hidden : {"cli_lark_1", "acct@im.bot", "oc_chat", "cli_legacy"})
    EXPECT_EQ(wire.find(hidden), std::string::npos) << hidden;
  // The name of the variable that holds the secret is meant to be shown, unlike the values above.
  EXPECT_EQ(Json(page)["connections"][0]["credential"]["appSecretEnv"], "LARK_BOT_APP_SECRET");
  // Neither the reads nor the refused saves touched the file.
  EXPECT_EQ(Bytes(), before);
}

TEST_F(BotPageTest, AnOutdatedOrMalformedRevisionIsAConflictAndWritesNothing) {
  WriteUserConfig(kBotPageConfig);
  Tab();
  BotSettingsPageView page = Page();
  const std::string before = Bytes();
  std::string upper = page.revision;
  // The cast matters: toupper is undefined for a negative char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A revision made of digits alone would be unchanged by upper-casing, and the first case below
  // would then send a valid one.
  ASSERT_NE(upper, page.revision) << "the revision has letters";
  // One of the right length but the wrong case, one empty, and one cut from 64 characters to 63.
  for (const std::string& bad : {upper, std::string(""), page.revision.substr(1)}) {
    EXPECT_EQ(Save(page.settings, bad).error().Text(), "settings revision conflict") << bad;
    EXPECT_EQ(Bytes(), before);
  }
  // Another window saved meanwhile.
  std::ofstream(UserPath(), std::ios::app) << "\n# changed by hand\n";
  // Taken after the change by hand, since it is the other writer's bytes that the refused save
  // must leave in place.
  const std::string changed = Bytes();
  EXPECT_EQ(Save(page.settings, page.revision).error().Text(), "settings revision conflict");
  EXPECT_EQ(Bytes(), changed);
  // Blanks around a current revision are no conflict.
  EXPECT_TRUE(Save(page.settings, " " + Page().revision + " "));
}

// The cases that test the order break two rules at once and expect the message of the earlier one.
// Changing the order of the checks in ApplyBotSettingsEditable makes them fail.
TEST_F(BotPageTest, TheChecksRunInOrderAndAFailureWritesNothing) {
  WriteUserConfig(kBotPageConfig);
  Tab();
  struct Case {
    const char* name;
    // Gets the settings as just read from the file, so a case states only what it changes.
    std::function<void(BotSettingsEditableView&)> edit;
    std::string err;  // "" for accepted
  } cases[] = {
      {"unknown model",
       [](auto& s) {
         s.model = "nope/none";
         // Wrong too, but the model is checked first.
         s.tool_approval_mode = "";
       },
       "unknown model \"nope/none\""},
      {"empty mode",
       [](auto& s) {
         s.tool_approval_mode = "";
         // The steps are also negative here, and the blank mode must be the one reported.
         s.max_steps = -1;
       },
       "invalid bot tool approval mode \"\""},
      {"negative steps",
       [](auto& s) {
         s.max_steps = -1;
         // The list is missing as well, which is checked after the steps.
         s.connections.reset();
       },
       "bot max steps must be zero or greater"},
      {"no connections",
       [](auto& s) {
         s.connections.reset();
         // With QQ on and no QQ user left, the allowlist rule is broken too; the missing list
         // comes first.
         s.qq.enabled = true;
         s.allowlist.qq_users = {};
       },
       "bot connections payload is required"},
      {"QQ with Feishu users only",
       [](auto& s) {
         s.qq.enabled = true;
         // Blank entries do not count as users, and the Feishu user on the next line does not help
         // the QQ bot.
         s.allowlist.qq_users = {"  "};
         s.allowlist.feishu_users = {"f1"};
         // A repeated connection would be refused by the merge, which runs after the allowlist
         // rule.
         s.connections->push_back(s.connections->front());
       },
       "QQ bot requires an enabled QQ allowlist or explicit allow-all"},
      {"QQ with a disabled allowlist",
       [](auto& s) {
         s.qq.enabled = true;
         // The file's "q1" is still listed, so the disabled flag alone causes the refusal.
         s.allowlist.enabled = false;
       },
       "QQ bot requires an enabled QQ allowlist or explicit allow-all"},
      {"repeated id",
       [](auto& s) {
         s.connections->push_back(s.connections->front());
         // The blanks around the id do not make it a different connection, and the message quotes
         // it trimmed.
         s.connections->back().id = " feishu-lark ";
       },
       "bot connection \"feishu-lark\" is unavailable"},
      {"unknown id", [](auto& s) { s.connections->back().id = "x"; }, "bot connection \"x\" is unavailable"},
      {"blank id", [](auto& s) { s.connections->back().id = "  "; }, "bot connection \"\" is unavailable"},
      {"connection mode", [](auto& s) { s.connections->back().tool_approval_mode = "bogus"; },
       "bot connection \"weixin-weixin\": invalid bot tool approval mode \"bogus\""},
      {"connection model", [](auto& s) { s.connections->front().model = "nope/none"; },
       "bot connection \"feishu-lark\": unknown model \"nope/none\""},
      {"QQ with one QQ group",
       [](auto& s) {
         s.qq.enabled = true;
         // With no users left, the single group has to be enough. This accepted case stands last
         // because it writes the file, and the refusals above should start from the configuration
         // as first written.
         s.allowlist.qq_users = {};
         s.allowlist.qq_groups = {"g1"};
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read again for each case, so the revision is current and a refusal can only come from the
    // edit.
    BotSettingsPageView page = Page();
    const std::string before = Bytes();
    c.edit(page.settings);
    auto saved = Save(page.settings, page.revision);
    if (c.err.empty()) {
      ASSERT_TRUE(saved) << saved.error().Text();
      EXPECT_TRUE(Saved().bot.qq.enabled);
      continue;
    }
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().Text(), c.err);
    // Compared byte for byte, which would also show a rewrite that left the values equal.
    EXPECT_EQ(Bytes(), before);
  }
}

// The webhook connection's refusals, as the page shows them in each language; the
// file is left as it was.
TEST_F(BotPageTest, AWebhookRefusalIsSaidInTheInterfacesLanguage) {
  WriteUserConfig(kBotPageConfig);
  Tab();
  // Each view is a copy of an earlier one with the earlier complaint put right, so only one thing
  // is wrong with it. This one has a token but no app id.
  BotFeishuWebhookView no_app;
  no_app.enabled = true;
  no_app.verification_token = "vt";
  BotFeishuWebhookView bad_port = no_app;
  bad_port.app_id = "cli_1";
  // Above 65535, the highest TCP port.
  bad_port.webhook_port = 70000;
  BotFeishuWebhookView no_token = bad_port;
  // Takes the bad port away again, so that the blank token is what gets refused.
  no_token.webhook_port = 0;
  no_token.verification_token = "  ";
  struct Case {
    const BotFeishuWebhookView* view;
    const i18n::Messages* language;
    const char* err;
  } cases[] = {
      {&no_app, &i18n::English(), "feishu webhook needs the app id"},
      {&no_app, &i18n::SimplifiedChinese(), "飞书 webhook 需要填写 app id"},
      {&no_app, &i18n::TraditionalChinese(), "飛書 webhook 需要填寫 app id"},
      {&bad_port, &i18n::English(), "feishu webhook port 70000 is not a port"},
      {&bad_port, &i18n::SimplifiedChinese(), "飞书 webhook 端口 70000 不是有效的端口"},
      {&bad_port, &i18n::TraditionalChinese(), "飛書 webhook 連接埠 70000 不是有效的連接埠"},
      {&no_token, &i18n::English(), "feishu webhook needs the verification token"},
      {&no_token, &i18n::SimplifiedChinese(), "飞书 webhook 需要填写 verification token"},
      {&no_token, &i18n::TraditionalChinese(), "飛書 webhook 需要填寫 verification token"},
  };
  const std::string before = Bytes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    // Lasts for one pass, so the refusal is both made and read in that case's language.
    i18n::testing::ScopedInterface said(*c.language);
    auto saved = app_->bot_pages().SaveBotFeishuWebhook(*c.view);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().Text(), c.err);
    EXPECT_EQ(Bytes(), before);
  }
}

// The refusals of the bots page's calls as the page receives them: the words in the
// interface's language with the other two forms beside them, so a notice says them
// again after a change of language, and the setting a save's refusal is about as
// data, so the page places it without reading the words. A connection's id comes from
// the page and goes back as it came, escaped. Neither file changes.
TEST_F(BotPageTest, ARefusalReachesThePageInItsLanguageWithTheSettingItIsAbout) {
  WriteUserConfig(kBotPageConfig);
  Tab();
  // Going through the registered methods and Dispatch tests the JSON reply the page gets, not the
  // C++ error alone.
  shell::Methods methods;
  app_->bot_pages().AddMethods(methods);
  using Edit = std::function<void(BotSettingsEditableView&)>;
  // Returns a function that waits for the page, because the request needs the revision current at
  // the time of the call. The edit is captured by copy, since the parameter is gone once this
  // returns.
  auto save = [](Edit edit) {
    return [edit](BotSettingsPageView page) {
      edit(page.settings);
      Json settings = Json(page.settings);
      // to_json writes an unset list as [], which would mean removing every connection. The key
      // must be erased for the request to lack it.
      if (!page.settings.connections) settings.erase("connections");
      const Json request = {
          {"scope", {{"kind", "global"}}}, {"expectedRevision", page.revision}, {"settings", settings}};
      return Json{{"name", "SaveBotSettings"}, {"args", Json::array({request})}};
    };
  };
  // For the calls that carry no revision; the page passed in is ignored.
  auto call = [](std::string name, Json args) {
    return [name, args](const BotSettingsPageView&) { return Json{{"name", name}, {"args", args}}; };
  };
  // Holds a double quote, a closing script tag, the U+2028 line separator and the text of an
  // attribute selector, so that a missing escape in the reply or the message shows up.
  const std::string hostile = "x\"]</script>\u2028[data-error-for=model]";
  // The message carries the id in its %q form, while the field carries it as it was sent.
  const std::string quoted = Sprintf("%q", hostile);
  struct Case {
    const char* name;
    // Takes the page by value, so an edit does not reach any other case.
    std::function<Json(BotSettingsPageView)> call;
    std::string en, zh, tw;
    std::string field;  // "" for none
  } cases[] = {
      {"unknown model", save([](auto& s) { s.model = "nope/none"; }), "unknown model \"nope/none\"",
       "未知模型 \"nope/none\"", "未知的模型 \"nope/none\"", "model"},
      {"approval mode", save([](auto& s) { s.tool_approval_mode = "sometimes"; }),
       "invalid bot tool approval mode \"sometimes\"", "无效的机器人工具审批模式 \"sometimes\"",
       "無效的機器人工具核准模式 \"sometimes\"", "approval"},
      {"negative steps", save([](auto& s) { s.max_steps = -3; }), "bot max steps must be zero or greater",
       "机器人的步数上限必须是 0 或更大", "機器人的步數上限必須是 0 或更大", "max-steps"},
      {"no connections", save([](auto& s) { s.connections.reset(); }), "bot connections payload is required",
       "保存机器人设置时缺少连接列表", "儲存機器人設定時缺少連線清單", ""},
      {"QQ without its allowlist",
       save([](auto& s) {
         s.qq.enabled = true;
         // The list is not empty but holds a blank entry, which does not count.
         s.allowlist.qq_users = {" "};
       }),
       "QQ bot requires an enabled QQ allowlist or explicit allow-all",
       "QQ 机器人需要启用允许列表并填入 QQ 用户或群，或明确允许所有人",
       "QQ 機器人需要啟用允許清單並填入 QQ 使用者或群組，或明確允許所有人", "allowlist"},
      {"connection gone", save([](auto& s) { s.connections->back().id = "gone"; }),
       "bot connection \"gone\" is unavailable", "机器人连接 \"gone\" 不可用", "機器人連線 \"gone\" 無法使用",
       "connection:gone"},
      {"hostile connection id", save([hostile](auto& s) { s.connections->back().id = hostile; }),
       "bot connection " + quoted + " is unavailable", "机器人连接 " + quoted + " 不可用",
       "機器人連線 " + quoted + " 無法使用", "connection:" + hostile},
      {"connection mode", save([](auto& s) { s.connections->back().tool_approval_mode = "bogus"; }),
       "bot connection \"weixin-weixin\": invalid bot tool approval mode \"bogus\"",
       "机器人连接 \"weixin-weixin\"：无效的机器人工具审批模式 \"bogus\"",
       "機器人連線 \"weixin-weixin\"：無效的機器人工具核准模式 \"bogus\"", "connection:weixin-weixin"},
      {"connection model", save([](auto& s) { s.connections->front().model = "nope/none"; }),
       "bot connection \"feishu-lark\": unknown model \"nope/none\"", "机器人连接 \"feishu-lark\"：未知模型 \"nope/none\"",
       "機器人連線 \"feishu-lark\"：未知的模型 \"nope/none\"", "connection:feishu-lark"},
      // The one-setting calls beside the form: said in the page's status line, no field.
      {"approval of a connection not stored", call("SetBotConnectionToolApprovalMode", Json::array({"nope", "ask"})),
       "connection \"nope\" not found", "找不到连接 \"nope\"", "找不到連線 \"nope\"", ""},
      {"approval word of a connection", call("SetBotConnectionToolApprovalMode", Json::array({"feishu-lark", "maybe"})),
       "invalid bot tool approval mode \"maybe\"", "无效的机器人工具审批模式 \"maybe\"",
       "無效的機器人工具核准模式 \"maybe\"", ""},
      {"blank secret name", call("SetBotSecret", Json::array({"  ", "s3cret"})), "bot secret env name is empty",
       "机器人密钥的变量名为空", "機器人金鑰的變數名稱為空", ""},
      {"secret name not the bots'", call("SetBotSecret", Json::array({"LOOP_KEY", "s3cret"})), "bot secret env name is not allowed",
       "不能用这个变量名保存机器人密钥", "不能用這個變數名稱儲存機器人金鑰", ""},
      {"clearing a secret not the bots'", call("ClearBotSecret", Json::array({"KESTRUNE_BOT_CONTROL_TOKEN"})),
       "bot secret env name is not allowed", "不能用这个变量名保存机器人密钥", "不能用這個變數名稱儲存機器人金鑰", ""},
  };
  const std::string before = Bytes();
  const std::string credentials = CredentialsBytes();
  // Each case runs once in each language. The words must change with it, while the other forms,
  // the field and the files must not.
  for (const i18n::Messages* language : {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()}) {
    i18n::testing::ScopedInterface said(*language);
    // Serves as the key into forms below, so it has to be one of "en", "zh" and "zh-TW".
    const std::string active(i18n::ActiveLanguage());
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " in " + active);
      // The page is read at the moment of the call, which gives the save a matching revision.
      const std::string reply = shell::Dispatch(methods, Context::Background(), c.call(Page()).dump());
      Result<Json> parsed = ParseJson(reply);
      ASSERT_TRUE(parsed) << reply;
      EXPECT_FALSE(parsed->contains("result")) << reply;
      const Json forms = {{"en", c.en}, {"zh", c.zh}, {"zh-TW", c.tw}};
      EXPECT_EQ((*parsed)["error"], forms[active]) << reply;
      // The complete set is expected whatever language is active, the active one included.
      EXPECT_EQ(parsed->value("forms", Json()), forms) << reply;
      // A refusal about no single setting must leave the key out, not send it empty.
      if (c.field.empty())
        EXPECT_FALSE(parsed->contains("field")) << reply;
      else
        EXPECT_EQ(parsed->value("field", ""), c.field) << reply;
      // Looks at the raw reply, where the tag must not appear literally. The field check above
      // looks at the parsed reply, where the id must be back as it was sent.
      EXPECT_EQ(reply.find("</script>"), std::string::npos) << reply;
      EXPECT_EQ(Bytes(), before) << "the settings file is as it was";
      EXPECT_EQ(CredentialsBytes(), credentials) << "no secret stored or removed";
    }
  }
}

// The refusals of the bots page's calls as a whole, as the page receives them: the
// words in the interface's language with their other forms beside them, and the kind
// the page knows each by, so it reads the settings again after a conflict and says
// it has no bot settings here without reading the words. The older whole-section
// write is refused in the same language, of no kind. The program's own checks still
// find the refusal it is; neither file changes.
TEST_F(BotPageTest, ARefusalAsAWholeReachesThePageInItsLanguageWithItsKind) {
  WriteUserConfig(kBotPageConfig);
  // Kept, because the cases switch this tab in and out of student mode.
  auto tab = Tab();
  shell::Methods methods;
  app_->bot_pages().AddMethods(methods);
  // Read once while student mode is off, since a read is refused in it. The revision stays good to
  // the end because no case writes.
  const BotSettingsPageView page = Page();
  const std::string upper = strings::ToUpper(page.revision);
  ASSERT_NE(upper, page.revision) << "the revision has letters";
  // Has the length of a real revision, so it stands for an outdated one and not a malformed one.
  const std::string outdated(64, 'a');
  ASSERT_NE(outdated, page.revision);
  // Scope and revision are parameters because they are what the cases vary; the settings are those
  // just read and would be accepted.
  auto save = [&](Json scope, const std::string& revision) {
    const Json request = {{"scope", scope}, {"expectedRevision", revision}, {"settings", Json(page.settings)}};
    return Json{{"name", "SaveBotSettings"}, {"args", Json::array({request})}};
  };
  auto call = [](std::string name, Json args) { return Json{{"name", name}, {"args", args}}; };
  const Json global = {{"kind", "global"}};
  // Names an existing directory, so the refusal is for the kind of scope and not for a missing
  // path.
  const Json project = {{"kind", "project"}, {"workspaceRoot", work_.path()}};
  struct Said {
    std::string en, zh, tw;
  };
  const Said conflict{"settings revision conflict", "设置版本冲突", "設定版本衝突"};
  const Said scope{"settings scope unavailable", "设置范围不可用", "設定範圍無法使用"};
  const Said bots{"bot settings unavailable", "机器人设置不可用", "機器人設定無法使用"};
  const Said legacy{"legacy bot settings write is unavailable", "旧式的机器人设置写入不可用",
                    "舊式的機器人設定寫入無法使用"};
  struct Case {
    const char* name;
    // Student mode is refused ahead of what the call itself would say: the older write gets its
    // own message from a normal tab and the student one from a student tab.
    bool student;  // asked from a student-mode tab
    Json call;
    Said said;
    std::string kind;  // "" for none
  } cases[] = {
      {"a save against a revision the file no longer has", false, save(global, outdated), conflict,
       "revision-conflict"},
      {"a save against an upper-case revision", false, save(global, upper), conflict, "revision-conflict"},
      {"a save against no revision", false, save(global, ""), conflict, "revision-conflict"},
      {"a save of the project scope", false, save(project, page.revision), scope, "scope-unavailable"},
      {"a read of the project scope", false, call("BotSettings", Json::array({project})), scope,
       "scope-unavailable"},
      {"a read of a scope of no kind known", false, call("BotSettings", Json::array({{{"kind", "everywhere"}}})),
       scope, "scope-unavailable"},
      {"the older whole-section write", false, call("SetBotSettings", Json::array({Json::object()})), legacy, ""},
      {"a read from a student-mode tab", true, call("BotSettings", Json::array({global})), bots,
       "bot-settings-unavailable"},
      {"a save from a student-mode tab", true, save(global, page.revision), bots, "bot-settings-unavailable"},
      {"the runtime's status from a student-mode tab", true, call("BotRuntimeStatus", Json::array()), bots,
       "bot-settings-unavailable"},
      {"a secret stored from a student-mode tab", true, call("SetBotSecret", Json::array({"LARK_BOT_APP_SECRET", "s3cret"})),
       bots, "bot-settings-unavailable"},
      {"a connection's approval from a student-mode tab", true,
       call("SetBotConnectionToolApprovalMode", Json::array({"feishu-lark", "ask"})), bots,
       "bot-settings-unavailable"},
      {"the older write from a student-mode tab", true, call("SetBotSettings", Json::array({Json::object()})), bots,
       "bot-settings-unavailable"},
  };
  const std::string before = Bytes();
  const std::string credentials = CredentialsBytes();
  for (const i18n::Messages* language : {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()}) {
    i18n::testing::ScopedInterface said(*language);
    const std::string active(i18n::ActiveLanguage());
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " in " + active);
      // Set for each case, both on and off, so no case depends on the one before it.
      SettingsScopeTestPeer::SetStudentMode(*app_, *tab, c.student);
      const std::string reply = shell::Dispatch(methods, Context::Background(), c.call.dump());
      Result<Json> parsed = ParseJson(reply);
      ASSERT_TRUE(parsed) << reply;
      EXPECT_FALSE(parsed->contains("result")) << reply;
      const Json forms = {{"en", c.said.en}, {"zh", c.said.zh}, {"zh-TW", c.said.tw}};
      EXPECT_EQ((*parsed)["error"], forms[active]) << reply;
      EXPECT_EQ(parsed->value("forms", Json()), forms) << reply;
      // The older write has words but no kind, and then the key must be absent.
      if (c.kind.empty())
        EXPECT_FALSE(parsed->contains("kind")) << reply;
      else
        EXPECT_EQ(parsed->value("kind", ""), c.kind) << reply;
      // These refusals are about the whole page, so there is no setting to place them beside.
      EXPECT_FALSE(parsed->contains("field")) << "about the page as a whole: " << reply;
      EXPECT_EQ(Bytes(), before) << "the settings file is as it was";
      EXPECT_EQ(CredentialsBytes(), credentials) << "no secret stored or removed";
    }
    // The last cases leave the tab in student mode, which would hide the conflict and scope
    // refusals checked next.
    SettingsScopeTestPeer::SetStudentMode(*app_, *tab, false);
    // What the program checks for is the refusal itself, whatever its words.
    EXPECT_TRUE(Save(page.settings, outdated).error().Is(kErrSettingsRevisionConflict));
    EXPECT_TRUE(app_->bot_pages().BotSettings(SettingsScope{"project", work_.path(), ""}).error().Is(kErrSettingsScopeUnavailable));
    SettingsScopeTestPeer::SetStudentMode(*app_, *tab, true);
    EXPECT_TRUE(app_->bot_pages().BotSettings(Global()).error().Is(kErrBotSettingsUnavailable));
    EXPECT_TRUE(app_->bot_pages().RequireStandardBotSettingsAccess().Is(kErrBotSettingsUnavailable));
    SettingsScopeTestPeer::SetStudentMode(*app_, *tab, false);
  }
  // The page still saves once nothing stands in the way.
  EXPECT_TRUE(Save(page.settings, page.revision));
}

// A save with no configuration to apply it to is refused in the interface's language,
// and the program's checks still find the refusal it is.
TEST(BotSettingsEditable, NoConfigurationIsRefusedInTheInterfacesLanguage) {
  // The order matters: positions 1 and 2 are used below as the Simplified and Traditional forms.
  const std::pair<const i18n::Messages*, const char*> said[] = {
      {&i18n::English(), "bot settings configuration is unavailable"},
      {&i18n::SimplifiedChinese(), "机器人设置所在的配置文件不可用"},
      {&i18n::TraditionalChinese(), "機器人設定所在的設定檔無法使用"},
  };
  for (const auto& [language, words] : said) {
    i18n::testing::ScopedInterface in(*language);
    // A default view has a blank approval mode, which would be refused in other words. Getting
    // this message shows that the null check comes first.
    const Error err = ApplyBotSettingsEditable(nullptr, BotSettingsEditableView{}, "2026-01-01T00:00:00Z");
    EXPECT_EQ(err.Text(), words);
    EXPECT_TRUE(err.Is(kErrBotSettingsConfigurationUnavailable));
    const std::optional<i18n::SaidForms> forms = i18n::KeptForms(err, words);
    ASSERT_TRUE(forms) << words;
    // The same forms are expected on each pass, whichever language the error was made in.
    EXPECT_EQ(forms->zh, said[1].second);
    EXPECT_EQ(forms->tw, said[2].second);
  }
}

TEST_F(BotPageTest, ASaveWritesOnlyThePagesKeysAndAnswersTheFilesNewRevision) {
  WriteUserConfig(kBotPageConfig);
  Tab();
  // Started before the save, so that the refreshes the saves cause can be counted.
  StartRuntime();
  BotSettingsPageView page = Page();
  BotSettingsEditableView& s = page.settings;
  s.model = " loop/m ";
  s.tool_approval_mode = " Auto ";
  s.max_steps = 0;
  // Blank entries are to be dropped and the rest trimmed, with the repeated "q1" kept, as checked
  // below.
  s.allowlist.qq_users = {" q1 ", "", "q1", "  ", "q2"};
  s.allowlist.weixin_groups = {" w-room "};
  // By position: off, app id, secret variable, secret_set, sandbox, with private_domain left at
  // false. The true for secret_set is the page's claim and is not stored.
  s.qq = {false, " 1024 ", " QQ_BOT_APP_SECRET ", true, true};
  ASSERT_EQ(s.connections->size(), 2u);
  // The page's order wins; its label and status are shown only.
  std::swap(s.connections->at(0), s.connections->at(1));
  // Bound after the swap, which exchanges the contents, so index 0 is now the WeChat connection.
  BotSettingsConnectionView& wx = s.connections->at(0);
  wx.enabled = true;
  // The label and the status are changed to show that a save ignores both.
  wx.label = "renamed";
  wx.status = "error";
  // Another word for a mode, in capitals; it is stored as "yolo".
  wx.tool_approval_mode = "FULL-ACCESS";
  wx.workspace_root = " /srv/bots ";
  wx.credential.token_env = " OTHER_BOT_TOKEN ";
  BotSettingsConnectionView& lark = s.connections->at(1);
  lark.tool_approval_mode = "ask ";
  lark.model = "loop/m";

  auto saved = Save(s, page.revision);
  ASSERT_TRUE(saved) << saved.error().Text();
  // Holds only if the answer is built from the file as written, so the page can save again without
  // a new read.
  EXPECT_EQ(saved->revision, Page().revision) << "the answer's revision is the file's";
  EXPECT_NE(Bytes().find("# the user's own note about the bots"), std::string::npos) << "comments kept";
  // The count runs on through the test: 2 here and 4 after the two later saves, which fits one
  // refresh for the start and one for each save.
  ASSERT_TRUE(bots_->WaitRefreshes(2)) << "the save restarts the runtime";

  const config::BotConfig bot = Saved().bot;
  EXPECT_EQ(bot.model, "loop/m");
  EXPECT_EQ(bot.tool_approval_mode, "auto");
  EXPECT_EQ(bot.max_steps, 0);
  // From five entries three are left: the two blanks are gone and the repeat stays.
  EXPECT_EQ(bot.allowlist.qq_users, (std::vector<std::string>{"q1", "q1", "q2"}));
  EXPECT_EQ(bot.allowlist.weixin_groups, (std::vector<std::string>{"w-room"}));
  EXPECT_EQ(bot.allowlist.feishu_approvers, (std::vector<std::string>{"boss"})) << "not the page's";
  EXPECT_EQ(bot.allowlist.weixin_admins, (std::vector<std::string>{"adm"}));
  EXPECT_EQ(bot.qq.app_id, "1024");
  EXPECT_EQ(bot.qq.app_secret_env, "QQ_BOT_APP_SECRET");
  // From here to the legacy app id are keys the page does not show, still as the file had them.
  EXPECT_TRUE(bot.control.enabled);
  EXPECT_EQ(bot.control.addr, "127.0.0.1:7070");
  ASSERT_EQ(bot.routes.size(), 1u);
  EXPECT_EQ(bot.feishu.app_id, "cli_legacy");
  ASSERT_EQ(bot.connections.size(), 2u);
  const config::BotConnectionConfig& w = bot.connections[0];
  EXPECT_EQ(w.id, "weixin-weixin");
  EXPECT_TRUE(w.enabled);
  // The stored connection has no label, and the page's "renamed" was not taken.
  EXPECT_EQ(w.label, "");
  EXPECT_EQ(w.status, "connected");
  EXPECT_EQ(w.tool_approval_mode, "yolo");
  EXPECT_EQ(w.workspace_root, "/srv/bots");
  EXPECT_EQ(w.credential.token_env, "OTHER_BOT_TOKEN");
  EXPECT_EQ(w.credential.account_id, "acct@im.bot") << "never the page's";
  // The file had no update time for this connection; the save sets one on each connection it
  // keeps.
  EXPECT_FALSE(w.updated_at.empty());
  const config::BotConnectionConfig& l = bot.connections[1];
  EXPECT_EQ(l.tool_approval_mode, "ask");
  EXPECT_EQ(l.model, "loop/m");
  // Label, app id, creation time and chat mapping come from the stored connection that the merge
  // copies before it lays the page's values over it.
  EXPECT_EQ(l.label, "Lark");
  EXPECT_EQ(l.credential.app_id, "cli_lark_1");
  EXPECT_EQ(l.created_at, "2026-01-01T00:00:00Z");
  ASSERT_EQ(l.session_mappings.size(), 1u) << "the chat mappings stay";
  EXPECT_TRUE(bot.enabled);

  // An empty own mode is no mode; the list empty removes every connection, and with
  // the QQ bot off the bots are off.
  page = *saved;
  // The answer of the last save serves as the next page, so its revision is the current one.
  page.settings.connections->at(0).tool_approval_mode = " ";
  saved = Save(page.settings, page.revision);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(Saved().bot.connections[0].tool_approval_mode, "");
  page = *saved;
  // Present but empty, unlike a missing list, which is refused.
  page.settings.connections->clear();
  saved = Save(page.settings, page.revision);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_TRUE(Saved().bot.connections.empty());
  // The legacy Feishu section is disabled and there is no WeChat section, so nothing is left to
  // keep the bots on.
  EXPECT_FALSE(Saved().bot.enabled);
  EXPECT_FALSE(saved->enabled);
  ASSERT_TRUE(bots_->WaitRefreshes(4));
}

// The page sees no connection here, and the save sends back an empty list. The flag stays true
// because BotSettingsEnabled also asks about the legacy platforms; with the QQ bot and the
// connections alone it would turn false.
TEST_F(BotPageTest, BotsServedByALegacySectionStayOnAfterASave) {
  WriteUserConfig("[bot]\nenabled = true\n[bot.weixin]\nenabled = true\naccount_id = \"legacy@im.bot\"\n");
  Tab();
  BotSettingsPageView page = Page();
  EXPECT_TRUE(page.enabled);
  auto saved = Save(page.settings, page.revision);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_TRUE(saved->enabled);
  const config::BotConfig bot = Saved().bot;
  // The flag in the file is the one worked out by the save, not merely the old value left in
  // place.
  EXPECT_TRUE(bot.enabled);
  EXPECT_TRUE(bot.weixin.enabled);
  EXPECT_EQ(bot.weixin.account_id, "legacy@im.bot");
}

TEST(BotSettingsPageRecords, ThePageJSONReadsAMissingListApartFromAnEmptyOne) {
  // One request is used for all three reads, so a list left over from an earlier read would show.
  BotSettingsSaveRequest req;
  // An Error tests true when something went wrong, so ASSERT_FALSE here means the JSON was
  // accepted.
  ASSERT_FALSE(FromJson(Json{{"scope", {{"kind", "global"}}},
                             {"expectedRevision", "r"},
                             {"settings", {{"model", "m"}, {"connections", nullptr}}}},
                        &req));
  EXPECT_EQ(req.scope.kind, "global");
  EXPECT_FALSE(req.settings.connections.has_value()) << "null";
  ASSERT_FALSE(FromJson(Json{{"settings", {{"connections", Json::array()}}}}, &req));
  ASSERT_TRUE(req.settings.connections.has_value());
  EXPECT_TRUE(req.settings.connections->empty());
  // A value of the wrong type is an error and is not treated like a missing list.
  EXPECT_TRUE(FromJson(Json{{"settings", {{"connections", "all"}}}}, &req)) << "not a list";

  BotSettingsPageView v;
  v.scope_id = "ss_1";
  const Json j = Json(v);
  std::vector<std::string> keys;
  for (const auto& [k, _] : j.items()) keys.push_back(k);
  // The order is part of the check: the page's own members, then those of the editable table, then
  // "connections", which to_json adds last.
  EXPECT_EQ(keys, (std::vector<std::string>{"scopeId", "revision", "enabled", "model", "toolApprovalMode",
                                            "maxSteps", "allowlist", "qq", "connections"}));
  // The view was built with no list at all, and it is still written as an array.
  EXPECT_TRUE(j["connections"].is_array());
}

}  // namespace
}  // namespace kestrune::desktop
