// Skills, hooks and plugin packages by one word each in a Chinese window: the words the
// back end's descriptions of /skill, /hooks and /plugins give them ("管理 skills",
// "管理 hooks", "管理插件包"). Read in Chromium against the started App in Simplified
// and in Traditional Chinese, at the largest text: the composer's "/" menu and its
// completions of "/skill ", "/skill show " and "/hooks ", then the skills page with a
// skill of the project's own, the hooks page with a global hook, the plugin packages
// page with an installed package and another one's install plan, and the capabilities
// page. Nothing they show calls these things by another word, and no other Latin word
// of the program's own shows.
#include <filesystem>
#include <string>

#include "config/plugin_packages.h"
#include "desktop/settings/extensions_pages.h"
#include "desktop/settings/plugin_packages.h"
#include "desktop/settings/settings_area.h"
#include "i18n/shown_texts.h"
#include "pagetest/own_words.h"
#include "pagetest/page_scenarios.h"
#include "pagetest/walk_check.h"
#include "platform/shell/recording.h"

namespace kestrune::frontend::testing {
namespace {

// Every text the page shows (text, placeholders, titles, labels) that calls a skill, a
// hook or a plugin package by a word of its own, once what the person and the packages
// wrote is taken out of it: the page read as for Chinese of its own, for these words.
const char* OtherTermWordsShown() {
  static const std::string script = [] {
    std::string js = kHanShown;
    const std::string han = "/\\p{Script=Han}/u";
    js.replace(js.find(han), han.size(), "/技能|钩子|鉤子|挂钩|掛鉤|外掛程式|外掛套件|插件套件/");
    return js;
  }();
  return script.c_str();
}

// The menu's rows by label: the command's description, or the argument's hint.
constexpr const char* kTermsMenu = R"js(() => Object.fromEntries([...document.querySelectorAll(".slash-menu:not([hidden]) .slash-item")].map((li) =>
  [li.dataset.label, (li.querySelector(".slash-description") ?? li.querySelector(".slash-hint"))?.textContent ?? ""])))js";

// The settings window's names of the three pages, and what the pages' own controls say.
constexpr const char* kTermsNames = R"js(() => ({
  nav: Object.fromEntries([...document.querySelectorAll(".settings-nav-item[data-page]")].map((b) => [b.dataset.page, b.textContent.trim()])),
  save: document.querySelector(".hooks-save")?.textContent ?? null,
  plan: document.querySelector(".plugin-plan")?.textContent ?? null,
  capabilities: document.querySelector(".capabilities")?.textContent ?? null,
}))js";

// What the person, the packages, the built-in skills and the test's configuration
// wrote, which stays as written; and the hook events as the hooks file names them.
Json TermsMask() {
  return Json::array({"otter", "Swims through the code.", "harbour-pack", "tide-pack", "Harbour tools.", "Tide tools.",
                      "echo harbour", "echo tide", "fmt", "Formats the code.", "loop/m", "loop",
                      // A longer name first, so that no part of it is left.
                      "PreToolUse", "PostToolUse", "PermissionRequest", "UserPromptSubmit", "CompletionGate", "PostLLMCall",
                      "SessionStart", "SessionEnd", "SubagentStop", "Notification", "PreCompact", "Stop",
                      // The built-in skills' names, and the programs and tools their descriptions name.
                      "explore", "install-capability", "security-review", "research", "review", "init", "pytest", "test",
                      "GitHub", "install_source", "uninstall", "install", "（op ", "file:line", "go、", "pnpm", "npm",
                      "yarn", "cargo"});
}

// A package folder with one skill and one hook, as its author wrote them.
std::string TermsPackage(Scenarios& s, const std::string& name, const std::string& description, const std::string& hook) {
  const std::string pkg = s.Dir(name);
  std::filesystem::create_directories(pkg + "/skills/fmt");
  s.Write(pkg + "/skills/fmt/SKILL.md", "---\nname: fmt\ndescription: Formats the code.\n---\nFormat.\n");
  s.Write(pkg + "/kestrune-plugin.json",
          Json{{"name", name},
               {"version", "1.0"},
               {"description", description},
               {"skills", Json::array({"skills"})},
               {"hooks", {{"Stop", Json::array({{{"command", hook}}})}}}}
              .dump());
  return pkg;
}

struct TermsWords {
  const char* name;
  const char* language;  // the desktop's language setting
  const char* source;    // the plugin page's source box
  const char* plan;      // its button that plans an install
  // The back end's descriptions of the three commands and its hints, as its message
  // catalogue gives them.
  const char *skill, *hooks, *plugins, *skill_show, *hooks_list, *hooks_trust;
  // The words of the menu's scope of a skill, and of the pages.
  const char *project_skill, *save_hooks, *plan_hooks, *one_skill;
};

const TermsWords kTermsWords[] = {
    {"SimplifiedChinese", "zh", "来源", "制定安装计划", "管理 skills", "管理 hooks", "管理插件包", "查看 skill 内容",
     "列出生效的 hooks", "信任本项目的 hooks", "适用于此项目的 skill", "保存 hooks", "hooks Stop 运行", "1 个 skill"},
    {"TraditionalChinese", "zh-TW", "來源", "擬定安裝計劃", "管理 skills", "管理 hooks", "管理插件包", "檢視 skill 內容",
     "列出生效的 hooks", "信任本專案的 hooks", "適用於此專案的 skill", "儲存 hooks", "hooks Stop 執行", "1 個 skill"},
};

Scenario TermsRow(const TermsWords& w) {
  const Json mask = TermsMask();
  // Each view: what calls these things by another word, then the Latin words left.
  const auto read = [&mask](Json ready) {
    return Steps({std::move(ready), Eval(OtherTermWordsShown(), mask), Eval(kLatinWordsShown, mask)});
  };
  const auto menu = [&read](const std::string& typed, const std::string& label) {
    return Steps({Json{{"fill", {"#composer textarea", typed}}}, read(WaitFor(".slash-item[data-label='" + label + "']")),
                  Eval(kTermsMenu)});
  };
  const auto page = [&read](const std::string& id, Json ready) {
    return Steps({Click("#settings .settings-nav-item[data-page=" + id + "]"), read(std::move(ready)), Eval(kTermsNames)});
  };
  Json steps = Steps(
      {WaitFor("#workbench:not([hidden])"), menu("/", "/plugins"), menu("/skill ", "show"),
       menu("/skill show ", "otter"), menu("/hooks ", "trust"), Json{{"fill", {"#composer textarea", ""}}},
       Click(".open-settings"), WaitFor("#settings:not([hidden]) .settings-nav-item"),
       page("skills", WaitFor(".skill-row[data-skill=otter]")), page("hooks", WaitFor(".hook-row")),
       Click("#settings .settings-nav-item[data-page=plugins]"), WaitFor(".plugin-row[data-name=harbour-pack]"),
       Json{{"fill", {std::string("input[aria-label=") + w.source + "]", "$ROOT/tide-pack"}}},
       Click(std::string("button:text-is('") + w.plan + "')"), read(WaitFor(".plugin-plan[data-status=planned]")),
       Eval(kTermsNames), page("capabilities", WaitFor(".capability-plugin[data-name=harbour-pack]"))});
  return {w.name,
          [w](Scenarios& s) {
            // A skill of the tab's own workspace, and a package installed as the person
            // installs one: planned, then confirmed in the window's dialog.
            std::filesystem::create_directories(s.Root() + "/.kestrune/skills/otter");
            s.Write(s.Root() + "/.kestrune/skills/otter/SKILL.md",
                    "---\nname: otter\ndescription: Swims through the code.\n---\nSwim.\n");
            ASSERT_FALSE(s.app_.settings().extensions().RefreshSkills());
            const std::string pkg = TermsPackage(s, "harbour-pack", "Harbour tools.", "echo harbour");
            TermsPackage(s, "tide-pack", "Tide tools.", "echo tide");
            shell::RecordingWindow::Answers answers;
            const auto& confirm = i18n::text::kPluginInstallConfirm;
            answers.pressed_button = std::string(std::string(w.language) == "zh" ? confirm.zh : confirm.tw);
            s.window_.SetAnswers(answers);
            desktop::PluginPackagesPage& plugins = s.app_.settings().extensions().plugins();
            auto planned = plugins.PlanPluginInstall(pkg, {});
            ASSERT_TRUE(planned) << planned.error().Text();
            desktop::PluginInstallOptions install;
            install.plan_id = ParseJson(*planned)->value("planId", "");
            ASSERT_TRUE(plugins.InstallPlugin(pkg, install));
          },
          {steps},
          [w](Scenarios&, const std::vector<BrowserRun>& runs) {
            const Json& r = runs.at(0).results;
            // Four menus and four pages, each read three times.
            ASSERT_EQ(r.size(), 8u * 3) << r.dump(1);
            for (size_t i = 0; i < r.size(); ++i)
              if (r[i].is_array()) {
                EXPECT_EQ(r[i], Json::array()) << "check " << i;
              }
            EXPECT_EQ(r[2].value("/skill", ""), w.skill) << r[2];
            EXPECT_EQ(r[2].value("/hooks", ""), w.hooks) << r[2];
            EXPECT_EQ(r[2].value("/plugins", ""), w.plugins) << r[2];
            EXPECT_EQ(r[5].value("show", ""), w.skill_show) << r[5];
            EXPECT_EQ(r[8].value("otter", ""), w.project_skill) << r[8];
            EXPECT_EQ(r[11].value("list", ""), w.hooks_list) << r[11];
            EXPECT_EQ(r[11].value("trust", ""), w.hooks_trust) << r[11];
            const Json& hooks = r[17];
            EXPECT_EQ(hooks["nav"].value("skills", ""), "skills") << hooks;
            EXPECT_EQ(hooks["nav"].value("hooks", ""), "hooks") << hooks;
            EXPECT_EQ(hooks["nav"].value("plugins", ""), "插件包") << hooks;
            EXPECT_EQ(hooks.value("save", ""), w.save_hooks) << hooks;
            EXPECT_NE(r[20].value("plan", "").find(w.plan_hooks), std::string::npos) << r[20];
            EXPECT_NE(r[23]["capabilities"].get<std::string>().find(w.one_skill), std::string::npos) << r[23];
          },
          nullptr,
          [w](Scenarios& s) {
            WalkLanguageInConfig(s.Dir("config") + "/config.toml", w.language);
            s.Write(s.Dir("config") + "/settings.json", R"({"hooks": {"Stop": [{"command": "echo harbour"}]}})");
          }};
}

const Scenario kTermsRows[] = {TermsRow(kTermsWords[0]), TermsRow(kTermsWords[1])};

class TermsPages : public Scenarios {
 protected:
  // The program's start-up hands the installed packages to the configuration.
  TermsPages() { desktop::InstallExtensionConfigSources(); }
  ~TermsPages() override { config::SetPluginPackageSource(nullptr); }
};

TEST_P(TermsPages, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}
INSTANTIATE_TEST_SUITE_P(Chinese, TermsPages, ::testing::ValuesIn(kTermsRows), RowName);

}  // namespace
}  // namespace kestrune::frontend::testing
