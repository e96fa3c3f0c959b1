// The settings summary and domain views through an App made with the program's
// services, over real configuration files and tabs; and the redaction of network
// addresses, attacked with the forms a password or user name can hide in.
#include <gtest/gtest.h>

#include "base/json.h"
#include "desktop/core/app_method_args.h"
#include "desktop/settings/settings_area.h"
#include "desktop/settings/settings_domains.h"
#include "desktop/settings/settings_pages.h"
#include "desktop/settings/settings_pages_test_util.h"
#include "desktop/settings/settings_writes.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "event/event.h"
#include "i18n/testing.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {
namespace {

using testing::SettingsPagesTest;

class SettingsDomainsTest : public SettingsPagesTest {
 protected:
  Json Section(const std::string& domain) {
    auto view = app_->settings().pages().SettingsDomain(Global(), domain);
    EXPECT_TRUE(view) << domain << ": " << view.error().Text();
    if (!view) return Json();
    EXPECT_EQ(view->revision, Revision());
    EXPECT_EQ(view->domain, domain);
    Json j = Json(*view);
    EXPECT_FALSE(j.contains("applied"));
    EXPECT_FALSE(j.contains("runtimeStatus"));
    return j.contains(domain) ? j[domain] : Json();
  }
};

TEST_F(SettingsDomainsTest, TheSummaryListsTheDomainsTheScopeMayOpen) {
  WriteUser("default_model = \"loop/m\"\n" + ProviderTable("loop", "m"));
  AddTab("tab_std", "global");
  auto summary = app_->settings().pages().SettingsSummary(Global());
  ASSERT_TRUE(summary) << summary.error().Text();
  EXPECT_EQ(summary->domains,
            (std::vector<std::string>{"models", "general", "permissions", "sandbox", "network", "appearance", "updates"}));
  EXPECT_FALSE(summary->student_mode);
  EXPECT_EQ(summary->revision, AppearanceRevision(*UserFile(), true));
  EXPECT_EQ(summary->scope_id, Authorized().id);

  AddTab("tab_student", "global", true);
  summary = app_->settings().pages().SettingsSummary(Global());
  ASSERT_TRUE(summary) << summary.error().Text();
  EXPECT_EQ(summary->domains, std::vector<std::string>{"models"});
  EXPECT_TRUE(summary->student_mode);
  auto hidden = app_->settings().pages().SettingsDomain(Global(), "general");
  EXPECT_EQ(hidden.error().Text(), "settings location is not authorized");
}

TEST_F(SettingsDomainsTest, OnlyTheGlobalScopeIsServedAndOnlyWhileTheActiveTabStays) {
  AddTab("tab_a", "project");
  const SettingsScope project{"project", work_.path(), ""};
  const SettingsScope profile{"profile", work_.path(), "standard"};
  for (const SettingsScope& scope : {project, profile}) {
    SCOPED_TRACE(scope.kind);
    ASSERT_TRUE(app_->settings().writes().AuthorizeSettingsScope(scope)) << "the scope itself authorises";
    EXPECT_EQ(app_->settings().pages().SettingsSummary(scope).error().Text(), "settings scope unavailable");
    EXPECT_EQ(app_->settings().pages().SettingsDomain(scope, "general").error().Text(),
              "settings scope unavailable");
  }
  EXPECT_EQ(app_->settings().pages().SettingsDomain(Global(), "skills").error().Text(),
            "settings location is not authorized");
  EXPECT_EQ(app_->settings().pages().SettingsDomain(Global(), "Models").error().Text(),
            "settings location is not authorized");

  AddTab("tab_b", "global");
  app_->settings().pages().SetSettingsReadBeforeRevalidate(
      [&] { ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab("tab_a")); });
  EXPECT_EQ(app_->settings().pages().SettingsSummary(Global()).error().Text(), "settings scope unavailable");
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab("tab_b"));
  EXPECT_EQ(app_->settings().pages().SettingsDomain(Global(), "general").error().Text(), "settings scope unavailable");
  app_->settings().pages().SetSettingsReadBeforeRevalidate(nullptr);
  EXPECT_TRUE(app_->settings().pages().SettingsSummary(Global()));
}

TEST_F(SettingsDomainsTest, AMissingUserFileShowsTheDefaultsWithTheRevisionOfAnAbsentFile) {
  AddTab("tab_a", "global");
  auto summary = app_->settings().pages().SettingsSummary(Global());
  ASSERT_TRUE(summary) << summary.error().Text();
  EXPECT_EQ(summary->revision, AppearanceRevision("", false));
  EXPECT_EQ(Section("permissions"), (Json{{"mode", "ask"}, {"allow", Json::array()}, {"ask", Json::array()},
                                          {"deny", Json::array()}}));
  EXPECT_EQ(Section("updates"), (Json{{"checkUpdates", true}}));
  EXPECT_FALSE(UserFile().has_value()) << "a read writes nothing";
}

// Each domain's section over one user file, as the page receives it.
TEST_F(SettingsDomainsTest, EachDomainReadsTheUserFileOverTheDefaults) {
  WriteUser("default_model = \"loop/m\"\n" + ProviderTable("loop", "m") +
            "[[providers]]\nname = \"alone\"\nkind = \"openai\"\nbase_url = \"https://alone.example/v1\"\n"
            "model = \"solo\"\napi_key_env = \"LOOP_KEY\"\n"
            "[[providers]]\nname = \"empty\"\nkind = \"openai\"\nbase_url = \"https://empty.example/v1\"\n"
            "[[providers]]\nname = \"listed\"\nkind = \"openai\"\nbase_url = \"https://listed.example/v1\"\n"
            "models = [\"x1\", \"x2\"]\n"
            "[desktop]\nlanguage = \"zh-tw\"\nlayout_style = \"classic\"\nstatus_bar_items = [\"bogus\"]\n"
            "default_tool_approval_mode = \"full\"\nexpand_thinking = true\nprovider_access = [\"loop\", \"listed\"]\n"
            "check_updates = false\n"
            "[agent]\nauto_plan = \"ask\"\n[agent.memory_compiler]\nenabled = false\n"
            "[permissions]\nallow = [\"Bash(ls)\"]\n"
            "[sandbox]\nbash = \" Enforce \"\nworkspace_root = \"/srv/w\"\nallow_write = [\"/a\", \"/b\"]\n"
            "[tools.shell]\nprefer = \"bash\"\n"
            "[network]\nproxy_mode = \"CUSTOM\"\nproxy_url = \"HTTP://u:pw@proxy.example:3128/p?q=1#f\"\n"
            "no_proxy = \"localhost, bob@inner:8080, \"\n"
            "[network.proxy]\ntype = \"http\"\nserver = \"carol:hunter2@socks.example:1080\"\nport = 1080\n"
            "username = \"carol\"\npassword = \"hunter2\"\n");
  AddTab("tab_a", "global");
  Json general = Section("general");
  EXPECT_EQ(general.value("language", ""), "zh-TW");
  EXPECT_EQ(general.value("layoutStyle", ""), "classic");
  EXPECT_EQ(general.value("closeBehavior", ""), "background");
  EXPECT_EQ(general.value("displayMode", ""), "standard");
  EXPECT_EQ(general.value("statusBarStyle", ""), "text");
  EXPECT_EQ(general["statusBarItems"].size(), 13u) << "no known item left: the full list";
  EXPECT_EQ(general.value("defaultToolApprovalMode", ""), "yolo");
  EXPECT_EQ(general.value("expandThinking", false), true);
  EXPECT_EQ(general.value("autoPlan", ""), "ask") << "as stored";
  EXPECT_EQ(general.value("memoryCompilerEnabled", true), false);

  EXPECT_EQ(Section("models"),
            (Json{{"currentSessionModel", {{"ref", "loop/m"}}},
                  {"defaultModel", "loop/m"},
                  {"knowledgeModelMode", "follow_session"},
                  {"plannerModel", ""},
                  {"subagentModel", ""},
                  {"subagentEffort", ""},
                  {"autoPlan", "on"},
                  {"providers",
                   Json::array({Json{{"name", "alone"}, {"models", {"solo"}}, {"default", "solo"}, {"added", false},
                                     {"configured", true}},
                                Json{{"name", "empty"}, {"models", Json::array()}, {"default", ""}, {"added", false},
                                     {"configured", true}},
                                Json{{"name", "listed"}, {"models", {"x1", "x2"}}, {"default", "x1"}, {"added", true},
                                     {"configured", true}},
                                Json{{"name", "loop"}, {"models", {"m"}}, {"default", "m"}, {"added", true},
                                     {"configured", true}}})}}));
  EXPECT_EQ(Section("permissions"), (Json{{"mode", "ask"}, {"allow", {"Bash(ls)"}}, {"ask", Json::array()},
                                          {"deny", Json::array()}}));
  EXPECT_EQ(Section("sandbox"), (Json{{"bash", " Enforce "},
                                      {"network", true},
                                      {"workspaceConfigured", true},
                                      {"allowWriteCount", 2},
                                      {"shell", "bash"}}));
  const Json network = Section("network");
  EXPECT_EQ(network, (Json{{"proxyMode", "custom"},
                           {"proxyUrl", "http://proxy.example:3128"},
                           {"noProxy", "localhost,inner:8080,"},
                           {"proxy",
                            {{"type", "http"},
                             {"server", "socks.example:1080"},
                             {"port", 1080},
                             {"usernameConfigured", true},
                             {"passwordConfigured", true}}}}));
  const std::string text = network.dump();
  for (const char* secret : {"carol", "hunter2", "pw", "bob", "u:"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  EXPECT_EQ(Section("updates"), (Json{{"checkUpdates", false}}));
}

TEST_F(SettingsDomainsTest, TheAppearanceViewHoldsBothFormsAndTheFontList) {
  WriteUser("[desktop]\ntheme = \"dark\"\ndensity = \"compact\"\n");
  AddTab("tab_a", "global");
  config::Config cfg = LoadDesktopAppearanceConfigState(UserPath())->config;
  EXPECT_EQ(Section("appearance"), (Json{{"persisted", Json(SnapshotFromConfig(cfg, false))},
                                         {"runtime", Json(SnapshotFromConfig(cfg, true))},
                                         {"availableFonts", Json(DesktopAppearanceFontOptions())}}));
}

TEST_F(SettingsDomainsTest, AStudentSeesOnlyWhatAStudentMaySetAndAStandardTabEveryModelsKey) {
  WriteUser("[[providers]]\nname = \"loop\"\nkind = \"openai\"\nbase_url = \"https://l.example/v1\"\nmodel = \"m\"\n"
            "[knowledge]\nmodel_mode = \"fixed\"\nmodel = \"loop/m\"\n[agent]\nplanner_model = \"loop/m\"\n");
  AddTab("tab_student", "global", true);
  EXPECT_EQ(Section("models"), (Json{{"defaultModel", "deepseek-flash"},
                                     {"knowledgeModelMode", "fixed"},
                                     {"knowledgeModelRef", "loop/m"},
                                     {"providers", Json::array({Json{{"name", "loop"},
                                                                     {"models", {"m"}},
                                                                     {"default", "m"},
                                                                     {"added", false},
                                                                     {"configured", true}}})}}));
  WriteUser("default_model = \"\"\n");
  AddTab("tab_std", "global");
  Json models = Section("models");
  EXPECT_FALSE(models.contains("defaultModel")) << "left out while empty";
  EXPECT_EQ(models.value("plannerModel", "absent"), "") << "present while empty";
}

// The current-session model comes from the active tab and its real controller.
TEST_F(SettingsDomainsTest, TheCurrentSessionModelIsTheActiveTabsResolvedAgainstItsWorkspace) {
  WriteUserConfig();
  auto tab = AddTab("tab_named", "project", false, true, "loop");
  Json models = Section("models");
  EXPECT_EQ(models["currentSessionModel"], (Json{{"ref", "loop/m"}, {"label", "m"}}));
  {
    SCOPED_TRACE("a tab without a model falls back to its controller's label");
    auto bare = AddTab("tab_bare", "project", false, true, "");
    bare->settings.model.clear();  // the build names the model it chose; a tab may hold none
    models = Section("models");
    EXPECT_EQ(models["currentSessionModel"], (Json{{"ref", "loop/m"}, {"label", "m"}}));
  }
  // Through the bound methods as the page calls them.
  shell::Methods m = app_->Methods();
  Result<Json> summary = m.at("SettingsSummary")(Context::Background(), Json::array({Json{{"kind", "global"}}}));
  ASSERT_TRUE(summary) << summary.error().Text();
  EXPECT_EQ((*summary)["revision"], Revision());
  Result<Json> view =
      m.at("SettingsDomain")(Context::Background(), Json::array({Json{{"kind", "global"}}, "models"}));
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_EQ((*view)["models"]["currentSessionModel"]["ref"], "loop/m");
  EXPECT_FALSE(m.at("SettingsDomain")(Context::Background(), Json::array({Json{{"kind", "global"}}})));
  EXPECT_FALSE(m.at("SettingsSummary")(Context::Background(), Json::array({"global"})));
}

// A user file that does not parse, read through the bound method as the page calls
// it: said whole in the reader's language, with where the parser stopped (the
// parser's English is the English reader's and the log's), and the reply gives each
// form for a page that changes language.
TEST_F(SettingsDomainsTest, AUserFileThatDoesNotParseIsRefusedInTheReadersLanguage) {
  WriteUserConfig();
  auto tab = AddTab("tab_named", "project", false, true, "loop");
  WriteUser("[ui\ntheme = \"dark\"\n");
  const shell::Methods m = app_->Methods();
  constexpr std::string_view kCall = R"({"name": "SettingsSummary", "args": [{"kind": "global"}]})";
  const auto reply = [&] {
    Result<Json> r = ParseJson(shell::Dispatch(m, Context::Background(), kCall));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : Json();
  };
  const std::string en = reply().value("error", "");
  ASSERT_TRUE(en.starts_with("toml: line 1, column 4: ")) << en;
  const Json forms = {{"en", en}, {"zh", "TOML 第 1 行第 4 列：内容不是有效的 TOML"}, {"zh-TW", "TOML 第 1 行第 4 欄：內容不是有效的 TOML"}};
  for (const auto& [lang, code] :
       {std::pair{&i18n::SimplifiedChinese(), "zh"}, {&i18n::TraditionalChinese(), "zh-TW"}, {&i18n::English(), "en"}}) {
    SCOPED_TRACE(code);
    i18n::testing::ScopedInterface in(*lang);
    const Json said = reply();
    EXPECT_EQ(said.value("error", ""), forms[code]) << said;
    EXPECT_EQ(said["forms"], forms) << said;
  }
}

TEST(SettingsRedaction, NoUserInformationPathOrQueryReachesThePage) {
  struct Case {
    const char* fn;
    std::string in, want;
  };
  const Case cases[] = {
      {"url", "HTTP://user:pass@Proxy.example:8080/path?q=1#frag", "http://Proxy.example:8080"},
      {"url", "  socks5h://p.example:1080  ", "socks5h://p.example:1080"},
      {"url", "http://u:12/34@real.example:80/x", "http://real.example:80"},  // a password holding "/"
      {"url", "http://u:p@ss@host.example:81", "http://host.example:81"},     // a password holding "@"
      {"url", "user:pass@host.example:80", ""},                             // no scheme: nothing safe
      {"url", "proxy.example:8080", ""},
      {"url", "http://", ""},
      {"url", "http://bad host/", ""},
      {"url", "", ""},
      {"server", "user@socks.example:1080", "socks.example:1080"},
      {"server", "u:p/w@socks.example:1080", "socks.example:1080"},
      {"server", "socks.example:1080/path?x", "socks.example:1080"},
      {"server", "https://u:p@s.example:9/p", "https://s.example:9"},
      {"server", "   ", ""},
      {"server", "user@", ""},
      {"server", "host\nname", ""},
      {"noProxy", "localhost, bob@inner.example:8080, ", "localhost,inner.example:8080,"},
      {"noProxy", "http://a:b@c.example:1,d.example", "http://c.example:1,d.example"},
      {"noProxy", "", ""},
      {"hostPort", "user@host:1", ""},
      {"hostPort", "host:1/rest", "host:1"},
      {"hostPort", "/only-a-path", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fn) + ": " + c.in);
    std::string got;
    if (std::string_view(c.fn) == "url") got = RedactNetworkURL(c.in);
    if (std::string_view(c.fn) == "server") got = RedactNetworkServer(c.in);
    if (std::string_view(c.fn) == "noProxy") got = RedactNoProxy(c.in);
    if (std::string_view(c.fn) == "hostPort") got = RedactNetworkHostPort(c.in);
    EXPECT_EQ(got, c.want);
    for (const char* secret : {"user", "pass", "bob", "u:", ":p", "34"}) {
      if (c.in.find(secret) != std::string::npos && c.want.find(secret) == std::string::npos) {
        EXPECT_EQ(got.find(secret), std::string::npos) << secret;
      }
    }
  }
}

}  // namespace
}  // namespace kestrune::desktop
