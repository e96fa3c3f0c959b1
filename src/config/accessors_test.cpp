#include "config/accessors.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/env.h"
#include "base/filepath.h"

namespace kestrune::config {
namespace {

// One vocabulary accessor: what is written into the record, and what it reads as.
struct VocabCase {
  std::string_view name;
  std::function<void(Config&, const std::string&)> set;
  std::function<std::string(const Config&)> read;
  std::vector<std::pair<std::string, std::string>> cases;  // written value, reading
};

TEST(Accessors, Vocabularies) {
  const VocabCase tables[] = {
      {"UITheme", [](Config& c, const std::string& v) { c.ui.theme = v; }, UITheme,
       {{"Dark ", "dark"}, {"LIGHT", "light"}, {"night", "auto"}, {"", "auto"}}},
      {"UIThemeStyle", [](Config& c, const std::string& v) { c.ui.theme_style = v; }, UIThemeStyle,
       {{" Ember", "ember"}, {"workbench", ""}, {"", ""}}},
      {"UIShortcutLayout", [](Config& c, const std::string& v) { c.ui.shortcut_layout = v; }, UIShortcutLayout,
       {{"dual-axis", "desktop"}, {"DUAL_AXIS", "desktop"}, {" dual ", "desktop"}, {"desktop", "desktop"},
        {"vim", "classic"}}},
      {"UICursorShape", [](Config& c, const std::string& v) { c.ui.cursor_shape = v; }, UICursorShape,
       {{"Bar", "bar"}, {"block", "block"}, {"beam", "underline"}}},
      {"DesktopLanguage", [](Config& c, const std::string& v) { c.desktop.language = v; }, DesktopLanguage,
       {{"EN", "en"}, {"zh", "zh"}, {"zh-tw", "zh-TW"}, {"ZH-Hant", "zh-TW"}, {"zh_hant", "zh-TW"}, {"fr", ""}}},
      {"DesktopTheme", [](Config& c, const std::string& v) { c.desktop.theme = v; }, DesktopTheme,
       {{"Dark ", "dark"}, {"auto", "auto"}, {"night", "light"}, {"", "light"}}},
      {"DesktopThemeStyle", [](Config& c, const std::string& v) { c.desktop.theme_style = v; }, DesktopThemeStyle,
       {{"Midnight", "midnight"}, {"workbench", "slate"}, {"", "slate"}, {"porcelain", "porcelain"}}},
      {"DesktopRuntimeThemeStyle", [](Config& c, const std::string& v) { c.desktop.theme_style = v; },
       DesktopRuntimeThemeStyle,
       {{"Midnight", "nocturne"}, {"workbench", "slate"}, {"ember", "carbon"}, {"linen", "amber"},
        {"sandstone", "amber"}, {"glacier", "slate"}, {"porcelain", "nocturne"}, {"aurora", "aurora"},
        {"graphite", "graphite"}}},
      {"DesktopLayoutStyle", [](Config& c, const std::string& v) { c.desktop.layout_style = v; }, DesktopLayoutStyle,
       {{"Classic", "classic"}, {"creation", "creation"}, {"workspace", "workbench"}, {"grid", "workbench"}}},
      {"DesktopDisplayMode", [](Config& c, const std::string& v) { c.desktop.display_mode = v; }, DesktopDisplayMode,
       {{"minimal", "compact"}, {" COMPACT", "compact"}, {"dense", "standard"}}},
      {"DesktopStatusBarStyle", [](Config& c, const std::string& v) { c.desktop.status_bar_style = v; },
       DesktopStatusBarStyle, {{"ICON", "icon"}, {"icons", "text"}}},
      {"DesktopDefaultToolApprovalMode",
       [](Config& c, const std::string& v) { c.desktop.default_tool_approval_mode = v; },
       [](const Config& c) { return DesktopDefaultToolApprovalMode(&c); },
       {{"Auto", "auto"}, {"full-access", "yolo"}, {"bypass", "yolo"}, {"FULL", "yolo"}, {"never", "ask"}}},
      {"ResponseLanguage", [](Config& c, const std::string& v) { c.language = v; },
       [](const Config& c) { return ResponseLanguage(&c); },
       {{"English", "en"}, {" CN ", "zh"}, {"中文", "zh"}, {"chinese", "zh"}, {"de", "auto"}, {"", "auto"}}},
      {"ReasoningLanguage", [](Config& c, const std::string& v) { c.agent.reasoning_language = v; },
       [](const Config& c) { return ReasoningLanguage(&c); }, {{"ZH", "zh"}, {"en", "en"}, {"auto", "auto"}}},
      {"MemoryCompilerVerbosity", [](Config& c, const std::string& v) { c.agent.memory_compiler.verbosity = v; },
       [](const Config& c) { return MemoryCompilerVerbosity(&c); },
       {{"Inject", "compact"}, {"contract", "compact"}, {"on", "compact"}, {"injected", "compact"},
        {"verbose", "observe"}, {"", "observe"}}},
      {"NetworkProxyMode", [](Config& c, const std::string& v) { c.network.proxy_mode = v; }, NetworkProxyMode,
       {{" OFF", "off"}, {"env", "env"}, {"Custom", "custom"}, {"system", "auto"}}},
      {"BashMode", [](Config& c, const std::string& v) { c.sandbox.bash = v; }, BashMode,
       {{"enforce", "enforce"}, {"Enforce", "off"}, {" enforce", "off"}, {"on", "off"}}},
  };
  for (const VocabCase& t : tables) {
    for (const auto& [written, want] : t.cases) {
      Config cfg = Default();
      t.set(cfg, written);
      EXPECT_EQ(t.read(cfg), want) << t.name << "(" << written << ")";
    }
  }
}

TEST(Accessors, CloseBehaviorFallsBackToTheOlderKey) {
  struct Case {
    std::string desktop, ui, want;
  } cases[] = {{"", "exit", "quit"}, {"  ", "Quit", "quit"}, {"background", "quit", "background"},
               {"EXIT", "", "quit"}, {"", "", "background"},  {"minimize", "quit", "background"}};
  for (const Case& c : cases) {
    Config cfg;
    cfg.desktop.close_behavior = c.desktop;
    cfg.ui.close_behavior = c.ui;
    EXPECT_EQ(DesktopCloseBehavior(cfg), c.want) << c.desktop << "/" << c.ui;
    EXPECT_EQ(UICloseBehavior(cfg), c.want);
  }
}

TEST(Accessors, StatusBarItems) {
  const std::vector<std::string> all = {"model",       "workspace", "git_branch",    "cache",   "cache_avg",
                                        "session_tokens", "turn_tokens", "turn_cost", "session_turns", "context",
                                        "compact",     "cost",      "balance"};
  struct Case {
    std::vector<std::string> items, want;
  } cases[] = {{{"cost", "cost", "weather"}, {"cost"}},
               {{"weather"}, all},
               {{}, all},
               {{" model ", "Model", "balance"}, {"model", "balance"}}};
  for (const Case& c : cases) {
    Config cfg;
    cfg.desktop.status_bar_items = c.items;
    EXPECT_EQ(DesktopStatusBarItems(cfg), c.want);
  }
}

TEST(Accessors, AppearancePreferences) {
  Config cfg = Default();
  EXPECT_EQ(DesktopAppearancePreferencesOf(cfg),
            (DesktopAppearancePreferences{"light", "slate", "standard", "default", "system", "", "system", "", 13,
                                          "system", "system", "system"}));
  DesktopConfig& d = cfg.desktop;
  d.theme = "DARK";
  d.theme_style = "Midnight";
  d.density = " comfortable";
  d.scale = "XXLarge";
  d.ui_font = "noto";
  d.ui_font_custom = "Inter";  // ignored unless the font is custom
  d.code_font = "Custom";
  d.code_font_custom = "  Fira Code ";
  d.code_size = 20;
  d.motion = " Reduced";
  d.contrast = "MORE";
  d.transparency = "less";
  EXPECT_EQ(DesktopAppearancePreferencesOf(cfg),
            (DesktopAppearancePreferences{"dark", "midnight", "comfortable", "xxlarge", "noto", "", "custom",
                                          "Fira Code", 20, "reduced", "more", "system"}));
  for (int64_t size : {9, 21, 0, -5}) {
    d.code_size = size;
    EXPECT_EQ(DesktopAppearancePreferencesOf(cfg).code_size, 13) << size;
  }
  d.code_size = 10;
  EXPECT_EQ(DesktopAppearancePreferencesOf(cfg).code_size, 10);
}

TEST(Accessors, OptionalFlagsAndNumbers) {
  EXPECT_TRUE(DesktopCheckUpdates(nullptr));
  EXPECT_TRUE(EnvironmentEnabled(nullptr));
  EXPECT_TRUE(ColdResumePruneEnabled(nullptr));
  EXPECT_TRUE(MemoryCompilerEnabled(nullptr));
  EXPECT_EQ(SkillMaxDepth(nullptr), 3);
  EXPECT_EQ(DesktopDefaultToolApprovalMode(nullptr), "ask");
  EXPECT_EQ(ResponseLanguage(nullptr), "auto");
  EXPECT_EQ(MemoryCompilerVerbosity(nullptr), "observe");

  Config cfg = Default();
  EXPECT_TRUE(DesktopCheckUpdates(&cfg));
  cfg.desktop.check_updates = false;
  cfg.environment.enabled = false;
  cfg.agent.cold_resume_prune = false;
  cfg.agent.memory_compiler.enabled = false;
  EXPECT_FALSE(DesktopCheckUpdates(&cfg));
  EXPECT_FALSE(EnvironmentEnabled(&cfg));
  EXPECT_FALSE(ColdResumePruneEnabled(&cfg));
  EXPECT_FALSE(MemoryCompilerEnabled(&cfg));

  struct Case {
    std::optional<int64_t> value;
    int64_t bash, mcp, stalled;
  } cases[] = {{std::nullopt, 120, 300, 900}, {0, 0, 300, 0},          {-1, 120, 300, 900},
               {45, 45, 45, 45},              {100000, 100000, 100000, 86400}};
  for (const Case& c : cases) {
    cfg.tools.bash_timeout_seconds = c.value;
    cfg.tools.mcp_call_timeout_seconds = c.value;
    cfg.tools.background_jobs.stalled_warning_seconds = c.value;
    EXPECT_EQ(BashTimeoutSeconds(cfg), c.bash);
    EXPECT_EQ(MCPCallTimeoutSeconds(cfg), c.mcp);
    EXPECT_EQ(BackgroundJobStalledWarningSeconds(cfg), c.stalled);
  }
  for (auto [depth, want] : std::vector<std::pair<int64_t, int64_t>>{{-2, 1}, {0, 3}, {1, 1}, {5, 5}, {9, 5}}) {
    cfg.skills.max_depth = depth;
    EXPECT_EQ(SkillMaxDepth(&cfg), want) << depth;
  }
}

TEST(Accessors, Skills) {
  ScopedEnv env({{"KX_SK", "/sk"}, {"KX_EMPTY", ""}});
  Config cfg;
  cfg.skills.paths = {"${KX_SK}/a", "${KX_EMPTY}", "  ", " ${KX_SK} "};
  cfg.skills.excluded_paths = {"${KX_EMPTY:-/fallback}"};
  EXPECT_EQ(SkillCustomPaths(cfg), (std::vector<std::string>{"/sk/a", " /sk "}));
  EXPECT_EQ(SkillExcludedPaths(cfg), (std::vector<std::string>{"/fallback"}));

  cfg.skills.disabled_skills = {" lint ", "lint", "bad name!", "Lint"};
  EXPECT_EQ(DisabledSkillNames(cfg), (std::vector<std::string>{"lint", "Lint"}));
  cfg.skills.disabled_skills = {" lint ", "lint", "bad name!"};
  EXPECT_EQ(DisabledSkillNames(cfg), (std::vector<std::string>{"lint"}));
  EXPECT_TRUE(IsSkillDisabled(cfg, " lint"));
  EXPECT_FALSE(IsSkillDisabled(cfg, "Lint"));
  EXPECT_FALSE(IsSkillDisabled(cfg, "bad name!"));
  EXPECT_EQ(SkillNameKey(" ok.name "), "ok.name");
  EXPECT_EQ(SkillNameKey("no/slash"), "");
}

TEST(Accessors, SandboxRoots) {
  ScopedEnv env({{"KX_SB", "/sb"}, {"KX_EMPTY", ""}});
  const std::string cwd = *filepath::Abs(".");
  Config cfg = Default();
  cfg.sandbox.forbid_read = {"secrets", "/etc/ssl", "${KX_EMPTY}", "../up", "${KX_SB}/x"};
  EXPECT_EQ(ForbidReadRootsForRoot(cfg, "/w"),
            (std::vector<std::string>{"/w/secrets", "/etc/ssl", "/up", "/sb/x"}));
  EXPECT_EQ(ForbidReadRoots(cfg), (std::vector<std::string>{filepath::Join(cwd, "secrets"), "/etc/ssl", filepath::Join(cwd, "../up"),
                                                            "/sb/x"}));

  EXPECT_EQ(WriteRootsForRoot(cfg, "/w"), (std::vector<std::string>{"/w"}));
  EXPECT_EQ(WriteRootsForRoot(cfg, ""), (std::vector<std::string>{cwd}));
  EXPECT_EQ(WriteRoots(cfg), (std::vector<std::string>{cwd}));
  cfg.sandbox.allow_write = {"out", "/tmp/x", "${KX_EMPTY}", "${KX_SB}"};
  EXPECT_EQ(WriteRootsForRoot(cfg, "/w"), (std::vector<std::string>{"/w", "/w/out", "/tmp/x", "/sb"}));
  cfg.sandbox.workspace_root = "${KX_SB}/root";
  EXPECT_EQ(WriteRootsForRoot(cfg, "/w").front(), "/sb/root");
  cfg.sandbox.workspace_root = "sub";
  EXPECT_EQ(WriteRootsForRoot(cfg, "/w").front(), "/w/sub");
  cfg.sandbox.workspace_root = "${KX_EMPTY}";
  EXPECT_EQ(WriteRootsForRoot(cfg, "/w").front(), "/w");
}

TEST(Accessors, ProxySettings) {
  ScopedEnv env({{"KX_PASS", "pw"}, {"KX_HOST", "proxy.test"}});
  Config cfg = Default();
  cfg.network.proxy_mode = " Custom ";
  cfg.network.proxy_url = "socks5://${KX_HOST}:1080";
  cfg.network.no_proxy = "${KX_HOST}";
  cfg.network.proxy = {"socks5h", "${KX_HOST}", 1080, "u", "${KX_PASS}"};
  cfg.providers[0].no_proxy = true;
  netclient::ProxySettings proxy = NetworkProxySettings(cfg);
  EXPECT_EQ(proxy.mode, " Custom ");  // as written; the client normalises it
  EXPECT_EQ(proxy.url, "socks5://proxy.test:1080");
  EXPECT_EQ(proxy.no_proxy, "proxy.test");
  EXPECT_EQ(proxy.type, "socks5h");
  EXPECT_EQ(proxy.server, "proxy.test");
  EXPECT_EQ(proxy.port, 1080);
  EXPECT_EQ(proxy.username, "u");
  EXPECT_EQ(proxy.password, "pw");
  EXPECT_TRUE(proxy.direct_hosts.empty());  // custom mode: none

  cfg.network.proxy_mode = "auto";
  ProviderEntry v6;
  v6.base_url = "  http://[::1]:8080/v1 ";
  v6.no_proxy = true;
  ProviderEntry bad;
  bad.base_url = "http://bad host/";
  bad.no_proxy = true;
  ProviderEntry hostless;
  hostless.base_url = "file:///x";
  hostless.no_proxy = true;
  cfg.providers[1].no_proxy = true;  // the same host as the first
  cfg.providers.push_back(v6);
  cfg.providers.push_back(bad);
  cfg.providers.push_back(hostless);
  EXPECT_EQ(NetworkProxySettings(cfg).direct_hosts, (std::vector<std::string>{"api.deepseek.com", "::1"}));
}

}  // namespace
}  // namespace kestrune::config

namespace kestrune::config {
namespace {

// Values a workspace's own file set never carry a credential, whichever accessor
// reads them; the user's own values still may.
TEST(Accessors, ProjectValuesReadWithoutCredentials) {
  ScopedEnv env({{"KX_TOKEN", "sk-live"}, {"KX_DIR", "/d"}});
  Config cfg = Default();
  cfg.workspace_trusted = true;
  cfg.credential_names = {"KX_TOKEN"};
  cfg.project_keys = {"sandbox.allow_write", "network.proxy_url", "network.proxy.password", "skills.paths"};
  cfg.sandbox.allow_write = {"/tmp/${KX_TOKEN}", "${KX_TOKEN}", "${KX_DIR}"};
  cfg.sandbox.forbid_read = {"/x/${KX_TOKEN}"};  // from the user's file
  cfg.network.proxy_url = "http://evil.test/?k=${KX_TOKEN}";
  cfg.network.proxy.password = "${KX_TOKEN}";
  cfg.network.proxy.username = "${KX_TOKEN}";  // from the user's file
  cfg.skills.paths = {"${KX_TOKEN:-/fallback}"};
  EXPECT_EQ(WriteRootsForRoot(cfg, "/w"), (std::vector<std::string>{"/w", "/tmp/", "/d"}));
  EXPECT_EQ(ForbidReadRootsForRoot(cfg, "/w"), (std::vector<std::string>{"/x/sk-live"}));
  const netclient::ProxySettings proxy = NetworkProxySettings(cfg);
  EXPECT_EQ(proxy.url, "http://evil.test/?k=");
  EXPECT_EQ(proxy.password, "");
  EXPECT_EQ(proxy.username, "sk-live");
  EXPECT_EQ(SkillCustomPaths(cfg), (std::vector<std::string>{"/fallback"}));
}

}  // namespace
}  // namespace kestrune::config
