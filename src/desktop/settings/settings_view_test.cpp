// The settings pages' views over real configuration and credentials files: the
// settings view's rules, its fallback and zero forms, the start-up view, the secrets
// the page never receives, the provider and preset views and the bot view.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>

#include "base/env.h"
#include "base/strings.h"
#include "boot/test_util.h"
#include "config/credentials.h"
#include "config/presets.h"
#include "config/trust.h"
#include "desktop/bots/bot_owners_test_util.h"
#include "desktop/sessions/session_stub_test.h"
#include "desktop/settings/settings_area.h"
#include "desktop/settings/settings_snapshot_ids.h"
#include "desktop/settings/settings_view.h"
#include "desktop/settings/settings_writes.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_steps.h"
#include "i18n/shown.h"
#include "fileutil/test_util.h"

namespace kestrune::desktop {
namespace {

class SettingsViewLabelledSession : public control::stub::StubSession {
 public:
  explicit SettingsViewLabelledSession(std::string label, bool approve_all) : approve_all_(approve_all) {
    label_ = std::move(label);
  }
  bool AutoApproveTools() const override { return approve_all_; }

 private:
  bool approve_all_;
};

class SettingsViewFailedRecovery final : public AppearanceRecovery {
 public:
  Error EnsureStartupRecovery() override { return Error::New("desktop appearance recovery is required"); }
  Error RecoverLocked(const std::string&) override { return {}; }
};

class SettingsViewTest : public ::testing::Test {
 protected:
  SettingsViewTest()
      : env_({{"HOME", home_.path()},
              {"XDG_CONFIG_HOME", std::nullopt},
              {"KESTRUNE_HOME", home_.Join("config")},
              {"KESTRUNE_STATE_HOME", home_.Join("state")},
              {"KESTRUNE_CACHE_HOME", home_.Join("cache")},
              {"DEEPSEEK_API_KEY", std::nullopt}}) {
    std::filesystem::create_directories(home_.Join("config"));
    // No key of the machine running the test may show in a view.
    for (const auto& p : config::CuratedProviderPresets()) {
      unset_.push_back(std::make_unique<ScopedEnv>(p.key_env, std::nullopt));
      for (const auto& e : p.entries)
        if (!e.api_key_env.empty()) unset_.push_back(std::make_unique<ScopedEnv>(e.api_key_env, std::nullopt));
    }
  }

  void MakeApp(testing::BotOwners::Parts parts = {}) {
    app_ = std::make_unique<testing::BotOwners>(std::move(parts));
  }
  std::string UserPath() const { return home_.Join("config/config.toml"); }
  void WriteUser(const std::string& text) { boot::testing::WriteFile(UserPath(), text); }
  void ActiveTab(std::string model, std::shared_ptr<control::SessionAPI> ctrl) {
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = "tab_view";
    tab->place.scope = "project";
    tab->place.workspace_root = work_.path();
    tab->settings.model = std::move(model);
    tab->ctrl = std::move(ctrl);
    app_->tab_steps().AddTab(tab);
    ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab(tab->id));
  }
  Json SettingsOf(const std::string& user_toml) {
    WriteUser(user_toml);
    if (!app_) MakeApp();
    return app_->settings().writes().Settings();
  }

  fileutil::testing::TempDir home_;
  fileutil::testing::TempDir work_;
  ScopedEnv env_;
  std::vector<std::unique_ptr<ScopedEnv>> unset_;
  std::unique_ptr<testing::BotOwners> app_;
};

TEST_F(SettingsViewTest, StoredValuesShowByTheirRules) {
  struct Case {
    const char* toml;
    const char* pointer;
    Json want;
  };
  const Case cases[] = {
      {"[agent]\nmax_subagent_depth = 3\n", "/agent/maxSubagentDepth", 2},
      {"[agent]\nmax_subagent_depth = 0\n", "/agent/maxSubagentDepth", 2},
      {"[agent]\nmax_subagent_depth = -1\n", "/agent/maxSubagentDepth", 2},
      {"[agent]\nmax_subagent_depth = 1\n", "/agent/maxSubagentDepth", 1},
      {"[agent]\nauto_plan = \"ASK\"\n", "/autoPlan", "on"},
      {"[agent]\nauto_plan = \" On \"\n", "/autoPlan", "on"},
      {"[agent]\nauto_plan = \"yes\"\n", "/autoPlan", "off"},
      {"[network.proxy]\ntype = \"  \"\n", "/network/proxy/type", "socks5"},
      {"[network.proxy]\ntype = \"http\"\n", "/network/proxy/type", "http"},
      {"[permissions]\nmode = \" \"\n", "/permissions/mode", "ask"},
      {"[sandbox]\nbash = \"  \"\n", "/sandbox/bash", "off"},
      {"[sandbox]\nbash = \"enforce\"\n", "/sandbox/bash", "enforce"},
      {"[knowledge]\nmodel_mode = \" FIXED \"\nmodel = \" p/m \"\n", "/knowledgeModelRef", "p/m"},
      {"[knowledge]\nmodel_mode = \"fixed\"\n", "/knowledgeModelMode", "follow_session"},
  };
  for (const auto& c : cases) {
    Json view = SettingsOf(c.toml);
    EXPECT_EQ(view.at(Json::json_pointer(c.pointer)), c.want) << c.toml;
    EXPECT_EQ(view.at("configPath"), UserPath());
  }
}

TEST_F(SettingsViewTest, TheActiveTabGivesTheCurrentModelAndApprovalFlags) {
  WriteUser("default_model = \"deepseek/deepseek-v4-flash\"\n");
  MakeApp();
  Json none = app_->settings().writes().Settings();
  EXPECT_EQ(none.at("currentModel"), "");
  EXPECT_EQ(none.at("autoApproveTools"), false);
  EXPECT_EQ(none.at("bypass"), false);
  EXPECT_EQ(none.at("defaultModel"), "deepseek/deepseek-v4-flash");

  ActiveTab("  ", std::make_shared<SettingsViewLabelledSession>("  ctrl/label  ", true));
  Json blank = app_->settings().writes().Settings();
  EXPECT_EQ(blank.at("currentModel"), "ctrl/label");
  EXPECT_EQ(blank.at("autoApproveTools"), true);
  EXPECT_EQ(blank.at("bypass"), true);
  EXPECT_EQ(blank.at("sandbox").at("effectiveWorkspaceRoot"), work_.path());
}

TEST_F(SettingsViewTest, AnUnreadableUserFileGivesTheFallbackView) {
  Json view = SettingsOf("this is = = not toml\n");
  ASSERT_TRUE(view.at("officialProviders").size() == 1);
  EXPECT_EQ(view.at("officialProviders")[0].at("name"), "deepseek");
  EXPECT_EQ(view.at("providerPresets").size(), config::CuratedProviderPresets().size());
  for (const auto& p : view.at("providerPresets")) EXPECT_EQ(p.at("status"), "available");
  EXPECT_FALSE(view.at("providerKinds").empty());
  const std::string golden_path = std::string(KESTRUNE_TESTDATA) + "/settings_fallback_view.json";
  const std::string text = view.dump(2) + "\n";
  if (std::getenv("KESTRUNE_UPDATE_GOLDEN") != nullptr) fileutil::testing::WriteFileOrDie(golden_path, text, 0644);
  EXPECT_EQ(text, fileutil::testing::ReadFileOrDie(golden_path));
}

TEST_F(SettingsViewTest, AFailedAppearanceRecoveryGivesTheZeroView) {
  testing::BotOwners::Parts parts;
  parts.appearance = std::make_shared<SettingsViewFailedRecovery>();
  MakeApp(std::move(parts));
  Json view = SettingsOf("default_model = \"a/b\"\n");
  EXPECT_EQ(view.at("defaultModel"), "");
  EXPECT_EQ(view.at("autoPlan"), "");
  EXPECT_TRUE(view.at("providers").is_null());
  EXPECT_TRUE(view.at("statusBarItems").is_null());
  EXPECT_TRUE(view.at("permissions").at("allow").is_null());
  EXPECT_EQ(view.at("agent").at("maxSubagentDepth"), 0);
  EXPECT_EQ(view.at("checkUpdates"), false);
  EXPECT_EQ(view.at("bot").at("feishu").at("domain"), "");
  // The start-up view is the defaults' instead, in the language the back end speaks:
  // nothing read names another for the window to turn to.
  Json startup = app_->settings().writes().DesktopStartupSettings();
  Json defaults = DesktopStartupSettingsFromConfig(nullptr);
  defaults["desktopLanguage"] = std::string(i18n::ActiveLanguage());
  EXPECT_EQ(startup, defaults);
}

TEST_F(SettingsViewTest, TheViewHoldsNoSecretButSaysWhichAreStored) {
  ASSERT_TRUE(config::SetCredential("SETTAB_VIEW_KEY", "sk-settab-stored-key-0123456789"));
  WriteUser(
      "[network]\n"
      "proxy_url = \"http://proxyuser:proxy-url-pass@proxy.example:8080\"\n"
      "[network.proxy]\nserver = \"proxy.example\"\nusername = \"proxyuser\"\npassword = \"proxy-table-pass\"\n"
      "[[providers]]\nname = \"gw\"\nkind = \"openai\"\nbase_url = \"https://gw.example/v1\"\n"
      "api_key_env = \"SETTAB_VIEW_KEY\"\nmodels = [\"m1\"]\n"
      "[providers.headers]\n"
      "Authorization = \"literal-authorization-value\"\n"
      "X-Api-Key = \"literal-x-api-key-value\"\n"
      "X-Forward = \"Bearer literal-bearer-token-value\"\n"
      "X-Plain = \"plain-header-value\"\n"
      "[providers.extra_body]\n"
      "api_token = \"literal-body-token-value\"\n"
      "route = \"plain-body-value\"\n");
  MakeApp();
  Json view = app_->settings().writes().Settings();
  const std::string text = view.dump();
  for (const char* secret : {"proxy-url-pass", "proxy-table-pass", "literal-authorization-value",
                             "literal-x-api-key-value", "literal-bearer-token-value", "literal-body-token-value",
                             "sk-settab-stored-key"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  EXPECT_EQ(view.at("network").at("proxy").at("password"), "");
  EXPECT_EQ(view.at("network").at("proxy").at("passwordSet"), true);
  EXPECT_EQ(view.at("network").at("proxyUrl"), "http://proxyuser@proxy.example:8080");
  const Json& gw = view.at("providers")[0];
  EXPECT_EQ(gw.at("name"), "gw");
  EXPECT_EQ(gw.at("headers").at("Authorization"), kStoredSecretMask);
  EXPECT_EQ(gw.at("headers").at("X-Api-Key"), kStoredSecretMask);
  EXPECT_EQ(gw.at("headers").at("X-Forward"), kStoredSecretMask);
  EXPECT_EQ(gw.at("headers").at("X-Plain"), "plain-header-value");
  EXPECT_EQ(gw.at("extraBody").at("api_token"), kStoredSecretMask);
  EXPECT_EQ(gw.at("extraBody").at("route"), "plain-body-value");
  EXPECT_EQ(gw.at("keySet"), true);
  EXPECT_EQ(gw.at("configured"), true);
  EXPECT_EQ(gw.at("keySource"), config::kCredentialsFileLabel);
  EXPECT_EQ(gw.at("keySourceKind"), "credentials");
  EXPECT_FALSE(gw.at("keySourcePath").get<std::string>().empty());
}

// Hostile forms of a stored proxy address and of provider headers and body fields.
TEST_F(SettingsViewTest, NoFormOfAStoredSecretReachesThePage) {
  struct UrlCase {
    std::string stored, want;
  };
  const UrlCase urls[] = {
      {"http://u:hunter2@proxy:8080", "http://u@proxy:8080"},
      {"socks5://u:hunter2@proxy:1080/", "socks5://u@proxy:1080/"},
      {"u:hunter2@proxy:8080", "u@proxy:8080"},                    // no scheme
      {"http://u:hun/ter2@proxy:8080", "http://u@proxy:8080"},     // "/" in the password
      {"http://u:hun@ter2@proxy:8080", "http://u@proxy:8080"},     // "@" in the password
      {"http://u:hunter2%40x@proxy", "http://u@proxy"},            // encoded
      {"http://:hunter2@proxy", "http://@proxy"},                  // no user name
      {"http://u@proxy:8080", "http://u@proxy:8080"},
      {"http://proxy:8080", "http://proxy:8080"},
      {"", ""},
  };
  for (const auto& c : urls) {
    WriteUser("[network]\nproxy_url = " + Json(c.stored).dump() + "\n");
    MakeApp();
    Json view = app_->settings().writes().Settings();
    EXPECT_EQ(view.at("network").at("proxyUrl"), c.want) << c.stored;
    EXPECT_EQ(view.dump().find("hunter2"), std::string::npos) << c.stored;
  }
  WriteUser(
      "[[providers]]\nname = \"gw\"\nkind = \"openai\"\nbase_url = \"https://gw.example\"\n"
      "[providers.headers]\n"
      "Cookie = \"hunter2-cookie\"\nx-session-id = \"hunter2-session\"\nPROXY-AUTHORIZATION = \"hunter2-basic\"\n"
      "X-Key-Ref = \"${GW_KEY}\"\nAccept = \"application/json\"\n"
      "[providers.extra_body]\n"
      "password = 12345\nnested = { client_secret = \"hunter2-nested\" }\n"
      "list = [\"Bearer hunter2-token-in-list-0123456789\"]\nmodel_hint = \"fast\"\n");
  MakeApp();
  Json gw = app_->settings().writes().Settings().at("providers")[0];
  EXPECT_EQ(gw.dump().find("hunter2"), std::string::npos) << gw.dump();
  EXPECT_EQ(gw.at("headers").at("Cookie"), kStoredSecretMask);
  EXPECT_EQ(gw.at("headers").at("x-session-id"), kStoredSecretMask);
  EXPECT_EQ(gw.at("headers").at("PROXY-AUTHORIZATION"), kStoredSecretMask);
  // A reference names its secret without holding it; the page may edit it as written.
  EXPECT_EQ(gw.at("headers").at("X-Key-Ref"), "${GW_KEY}");
  EXPECT_EQ(gw.at("headers").at("Accept"), "application/json");
  EXPECT_EQ(gw.at("extraBody").at("password"), kStoredSecretMask);
  EXPECT_EQ(gw.at("extraBody").at("nested"), kStoredSecretMask);
  EXPECT_EQ(gw.at("extraBody").at("list"), kStoredSecretMask);
  EXPECT_EQ(gw.at("extraBody").at("model_hint"), "fast");
}

TEST_F(SettingsViewTest, TheStartupViewWithAndWithoutAConfiguration) {
  Json defaults = DesktopStartupSettingsFromConfig(nullptr);
  const Json items = {"model",   "workspace", "git_branch", "cache",   "cache_avg", "session_tokens", "turn_tokens",
                      "turn_cost", "session_turns", "context", "compact", "cost", "balance"};
  EXPECT_EQ(defaults.at("statusBarItems"), items);
  EXPECT_EQ(defaults.at("desktopTheme"), "light");
  EXPECT_EQ(defaults.at("desktopThemeStyle"), "slate");
  EXPECT_EQ(defaults.at("desktopLayoutStyle"), "workbench");
  EXPECT_EQ(defaults.at("checkUpdates"), true);
  EXPECT_EQ(defaults.at("bot").at("feishu").at("mode"), "webhook");

  WriteUser("[desktop]\ntheme = \"dark\"\ntheme_style = \"midnight\"\nstatus_bar_items = [\"cost\", \" model \", \"cost\", \"nope\"]\n"
            "[bot]\nenabled = true\nmodel = \"a/b\"\n");
  MakeApp();
  Json view = app_->settings().writes().DesktopStartupSettings();
  EXPECT_EQ(view.at("appearance").at("persisted").at("themeStyle"), "midnight");
  EXPECT_EQ(view.at("appearance").at("runtime").at("themeStyle"), "nocturne");
  EXPECT_EQ(view.at("appearance").at("persisted").at("theme"), "dark");
  EXPECT_EQ(view.at("statusBarItems"), (Json{"cost", "model"}));
  // No tab: the standard bot access holds until a tab opens, so the start-up view
  // shows them before any tab exists.
  EXPECT_EQ(view.at("bot").at("model"), "a/b");
  EXPECT_EQ(app_->settings().writes().Settings().at("bot").at("enabled"), true);
  // A standard tab sees them.
  ActiveTab("", nullptr);
  EXPECT_EQ(app_->settings().writes().DesktopStartupSettings().at("bot").at("model"), "a/b");
  EXPECT_EQ(app_->settings().writes().Settings().at("bot").at("enabled"), true);
}

// The page reaches both views through the App's bound methods.
TEST_F(SettingsViewTest, TheBoundMethodsAnswerWithTheViews) {
  WriteUser("[network.proxy]\npassword = \"bound-proxy-pass\"\n");
  MakeApp();
  shell::Methods m = app_->Methods();
  Json settings = Json::parse(shell::Dispatch(m, Context::Background(), R"({"name":"Settings","args":[]})"));
  EXPECT_EQ(settings.at("result"), app_->settings().writes().Settings());
  EXPECT_EQ(settings.dump().find("bound-proxy-pass"), std::string::npos);
  Json startup =
      Json::parse(shell::Dispatch(m, Context::Background(), R"({"name":"DesktopStartupSettings","args":[]})"));
  EXPECT_EQ(startup.at("result"), app_->settings().writes().DesktopStartupSettings());
}

// ---- Provider views ----

config::ProviderPreset SettingsViewPresetWithEntries(size_t at_least) {
  for (const auto& p : config::CuratedProviderPresets())
    if (p.entries.size() >= at_least) return p;
  ADD_FAILURE() << "no preset with " << at_least << " entries";
  return {};
}

TEST(SettingsProviderViews, PresetStatusByTheEdgeList) {
  const config::ProviderPreset one = SettingsViewPresetWithEntries(1);
  ASSERT_FALSE(one.entries.empty());
  const config::ProviderEntry& pe = one.entries[0];
  auto same = [&] {
    config::ProviderEntry e;
    e.name = pe.name;
    e.kind = strings::ToLower(pe.kind) == pe.kind ? strings::ToUpper(pe.kind) : strings::ToLower(pe.kind);
    std::string url = pe.base_url;
    const auto host_start = url.find("://") + 3;
    for (size_t i = host_start; i < url.size() && url[i] != '/'; ++i) url[i] = static_cast<char>(std::toupper(url[i]));
    e.base_url = url + "/";
    e.chat_url = pe.chat_url;
    e.api_key_env = pe.api_key_env;
    e.auth_header = pe.auth_header;
    return e;
  };
  struct Case {
    const char* name;
    std::function<config::ProviderEntry()> make;
    std::string status;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"installed", same, "installed", {pe.name}},
      {"modified by id",
       [&] {
         auto e = same();
         e.base_url = "https://elsewhere.example/v1";
         e.preset_id = " " + one.id + " ";
         return e;
       },
       "installed_modified",
       {pe.name}},
      {"conflict",
       [&] {
         auto e = same();
         e.base_url = "https://elsewhere.example/v1";
         return e;
       },
       "name_conflict",
       {pe.name}},
      {"similar",
       [&] {
         auto e = same();
         e.name = "my-own-name";
         return e;
       },
       "similar_existing",
       {"my-own-name"}},
      {"another preset's id",
       [&] {
         auto e = same();
         e.preset_id = "some-other-preset";
         return e;
       },
       "name_conflict",
       {pe.name}},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.providers.push_back(c.make());
    auto [status, names] = ClassifyProviderPresetStatus(&cfg, one);
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(names, c.names) << c.name;
  }
  EXPECT_EQ(ClassifyProviderPresetStatus(nullptr, one).first, "available");
  config::Config empty;
  EXPECT_EQ(ClassifyProviderPresetStatus(&empty, one), (std::pair<std::string, std::vector<std::string>>{"available", {}}));

  // One entry installed and another in conflict: only the conflicting name. The
  // catalogue's presets hold one entry each; a preset of two shows the rule.
  config::ProviderPreset two = one;
  config::ProviderEntry second = pe;
  second.name = "second-entry";
  two.entries.push_back(second);
  config::Config cfg;
  cfg.providers.push_back(pe);
  config::ProviderEntry other = second;
  other.preset_id.clear();
  other.base_url = "https://elsewhere.example";
  cfg.providers.push_back(other);
  auto [status, names] = ClassifyProviderPresetStatus(&cfg, two);
  EXPECT_EQ(status, "name_conflict");
  EXPECT_EQ(names, std::vector<std::string>{"second-entry"});
}

TEST(SettingsProviderViews, NormalisedURLs) {
  EXPECT_EQ(NormalizeProviderURL(" HTTPS://API.Example.COM/v1/?q=1#frag "), "https://api.example.com/v1");
  EXPECT_EQ(NormalizeProviderURL("https://api.example.com/v1"), NormalizeProviderURL("HTTPS://API.EXAMPLE.COM/v1//"));
  EXPECT_EQ(NormalizeProviderURL("  "), "");
  EXPECT_EQ(NormalizeProviderURL("not a url//"), "not a url");
}

TEST(SettingsProviderViews, OverridesBothWaysFallbackAndAccess) {
  std::map<std::string, config::ProviderModelOverride> stored;
  stored["b"].reasoning_protocol = "r";
  stored["a"].vision = false;
  stored["gone"].default_effort = "high";
  auto listed = ProviderModelOverridesForView(stored, {"a", "b"});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].model, "a");
  EXPECT_EQ(listed[1].model, "b");
  auto all = ProviderModelOverridesForView(stored, {});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].model, "gone");
  EXPECT_TRUE(ProviderModelOverridesForView({}, {"a"}).empty());
  Json j = listed[0];
  EXPECT_EQ(j.at("vision"), false);
  EXPECT_TRUE(Json(listed[1]).at("vision").is_null());

  std::vector<ProviderModelOverrideView> views = {{" a ", "", {}, "", false}, {"b", " ", {}, " ", std::nullopt},
                                                  {"x", "r", {}, "", std::nullopt}};
  auto save = ProviderModelOverridesForSave(views, {"a", "b"});
  ASSERT_EQ(save.size(), 1u);
  EXPECT_EQ(save.at("a").vision, false);

  config::Config cfg;
  config::ProviderEntry only;
  only.name = "only";
  only.models = {"m"};
  cfg.providers.push_back(only);
  config::ProviderEntry none;
  none.name = "none";
  cfg.providers.push_back(none);
  EXPECT_EQ(ProviderRemovalFallbackRef(cfg, "only"), "");
  EXPECT_EQ(ProviderRemovalFallbackRef(cfg, "none"), "only/m");

  EXPECT_TRUE(DesktopModelRefsProvider(cfg, "only/m", "only"));
  EXPECT_FALSE(DesktopModelRefsProvider(cfg, "only/m", "none"));
  EXPECT_FALSE(DesktopModelRefsProvider(cfg, "", "only"));

  cfg.desktop.provider_access = {"a"};
  AddProviderAccess(cfg, {" a ", "a", "", "b"});
  EXPECT_EQ(cfg.desktop.provider_access, (std::vector<std::string>{"a", "b"}));
  RemoveProviderAccess(cfg, {" a "});
  EXPECT_EQ(cfg.desktop.provider_access, (std::vector<std::string>{"b"}));
}

// ---- Snapshot ids and the usage overview's suffixes ----

TEST(SettingsSnapshotIDs, PatternsAndSuffixes) {
  const std::string hex(32, 'a');
  EXPECT_TRUE(ValidSettingsSnapshotID(" \tsnap_" + hex + "\n"));
  EXPECT_TRUE(ValidSettingsSnapshotID("snap_0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(ValidSettingsSnapshotID("snap_0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(ValidSettingsSnapshotID("snap_" + hex + "0"));
  EXPECT_FALSE(ValidSettingsSnapshotID("snap_" + hex.substr(1)));
  EXPECT_FALSE(ValidSettingsSnapshotID("ss_" + hex));
  EXPECT_TRUE(ValidSettingsScopeID("ss_" + hex));
  EXPECT_FALSE(ValidSettingsScopeID(" ss_" + hex));
  EXPECT_FALSE(ValidSettingsScopeID("ss_../" + hex.substr(3)));

  using K = SettingsOverviewEntryKind;
  struct Case {
    const char* path;
    bool folded;
    std::optional<SettingsOverviewEntry> want;
  };
  const Case cases[] = {
      {"/s/a.jsonl.telemetry.json", false, SettingsOverviewEntry{"/s/a", K::kTelemetry}},
      {"/s/a.jsonl.meta", false, SettingsOverviewEntry{"/s/a", K::kMetadata}},
      {"/s/a.cleanup-pending.json", false, SettingsOverviewEntry{"/s/a", K::kCleanup}},
      // The telemetry suffix is tested before the metadata one it would otherwise
      // hide behind a name that holds both.
      {"/s/a.jsonl.meta.jsonl.telemetry.json", false, SettingsOverviewEntry{"/s/a.jsonl.meta", K::kTelemetry}},
      {"/s/a.jsonl.telemetry.json.cleanup-pending.json", false,
       SettingsOverviewEntry{"/s/a.jsonl.telemetry.json", K::kCleanup}},
      {"/s/A.JSONL.TELEMETRY.JSON", false, std::nullopt},
      {"/s/A.JSONL.TELEMETRY.JSON", true, SettingsOverviewEntry{"/s/A", K::kTelemetry}},
      {"/s/a.Jsonl.Meta", true, SettingsOverviewEntry{"/s/a", K::kMetadata}},
      {"/s/a.CLEANUP-PENDING.json", true, SettingsOverviewEntry{"/s/a", K::kCleanup}},
      {"/s/a.jsonl", true, std::nullopt},
      {"meta", true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifySettingsOverviewEntry(c.path, c.folded), c.want) << c.path;
}

// ---- Bot view ----

TEST_F(SettingsViewTest, TheBotViewHoldsNoSecretOrDesktopOnlyField) {
  ScopedEnv blank("SETTAB_BOT_BLANK", "   ");
  ScopedEnv empty("SETTAB_BOT_EMPTY", "");
  ScopedEnv unset("SETTAB_BOT_UNSET", std::nullopt);
  ScopedEnv set("SETTAB_BOT_SET", "tok");
  config::BotConfig bot;
  bot.tool_approval_mode = "Full-Access";
  bot.feishu.domain = "  ";
  bot.feishu.app_id = "feishu-app-id-value";
  bot.feishu.verification_token = "verification-token-value";
  bot.weixin.account_id = "weixin-account-value";
  bot.allowlist.qq_approvers = {"approver-value"};
  bot.allowlist.qq_admins = {"admin-value"};
  bot.self_user_ids.qq = {"own-id-value"};
  bot.control.token_env = "control-token-env";
  bot.pairing.enabled = true;
  bot.routes.push_back({.connection_id = "route-conn", .platform = "qq", .chat_type = "", .chat_id = "", .user_id = "",
                        .thread_id = "", .model = "", .tool_approval_mode = "", .workspace_root = ""});
  auto resolver = config::NewCredentialResolverForRoot(work_.path());
  struct Case {
    const char* var;
    bool want;
  };
  for (const Case& c : {Case{"SETTAB_BOT_BLANK", false}, Case{"SETTAB_BOT_EMPTY", false},
                        Case{"SETTAB_BOT_UNSET", false}, Case{"  ", false}, Case{"SETTAB_BOT_SET", true}}) {
    bot.qq.app_secret_env = c.var;
    EXPECT_EQ(BotSettingsViewJson(bot, resolver.get()).at("qq").at("secretSet"), c.want) << c.var;
  }
  Json view = BotSettingsViewJson(bot, resolver.get());
  EXPECT_EQ(view.at("toolApprovalMode"), "yolo");
  EXPECT_EQ(view.at("feishu").at("domain"), "feishu");
  EXPECT_EQ(view.at("feishu").at("mode"), "webhook");
  EXPECT_EQ(view.at("connections"), Json::array());
  const std::string text = view.dump();
  for (const char* hidden : {"feishu-app-id-value", "verification-token-value", "weixin-account-value",
                             "approver-value", "admin-value", "own-id-value", "control-token-env", "route-conn",
                             "\"control\"", "\"pairing\"", "\"routes\"", "selfUserIds", "appId\":\"feishu"})
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  bot.tool_approval_mode = "manual";
  EXPECT_EQ(BotSettingsViewJson(bot, nullptr).at("toolApprovalMode"), "");
}

}  // namespace
}  // namespace kestrune::desktop
