// "/plugins" typed in the composer, in Chromium against the started App with packages
// installed in its configuration home, one usable and three whose manifests are not:
// the menu's hint of "show", the list, a package's description and the refusals of a
// package that does not read and of a name not installed, each in the interface's
// language with the packages' own names, folders and words as they are.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pagetest/page_scenarios.h"
#include "pagetest/walk_check.h"
#include "pluginpkg/installed.h"

namespace kestrune::frontend {
namespace {

using namespace testing;  // NOLINT: the rows read as steps

constexpr const char* kCommandNotices = R"js(() =>
  [...document.querySelectorAll(".conversation:not([hidden]) .notice")].map((e) => e.textContent))js";
// The notices as they are laid out: a list reads as its lines, indented as written.
constexpr const char* kCommandNoticesShown = R"js(() =>
  [...document.querySelectorAll(".conversation:not([hidden]) .notice")].map((e) => e.innerText))js";
constexpr const char* kCommandMenu =
    R"js(() => [...document.querySelectorAll(".slash-menu:not([hidden]) .slash-item")].map((li) =>
  [li.dataset.label, li.querySelector(".slash-hint")?.textContent ?? ""]))js";

// What a person reads in one language; the package's folder goes where "%ROOT%" stands.
struct CommandWords {
  const char* name;
  const char* language;
  const char* ready;  // the status row's word for a started tab
  const char* hint;   // the menu's hint of "show"
  const char* list;
  const char* show;
  const char* unread;  // "/plugins show" of a package whose manifest does not read
  const char* absent;  // of a name no record has
};

constexpr CommandWords kCommandWords[] = {
    {"InEnglish", "en", "Ready", "show plugin capabilities and usage",
     "plugins (4):\n"
     "  harbour-pack [enabled] - 1 skills / 1 hooks - Harbour tools.\n"
     "  wreck-json [enabled] - invalid: no kestrune-plugin.json or .codex-plugin/plugin.json found\n"
     "  wreck-name [disabled] - invalid: no kestrune-plugin.json or .codex-plugin/plugin.json found\n"
     "  wreck-type [enabled] - invalid: no kestrune-plugin.json or .codex-plugin/plugin.json found\n"
     "show details: /plugins show <name>",
     "plugin harbour-pack [enabled]\n"
     "version: 1.2\n"
     "kind: kestrune\n"
     "root: %ROOT%\n"
     "source: /srv/harbour-pack\n"
     "capabilities: 1 skills, 1 hooks, 0 MCP servers\n"
     "usage: enabled plugins load into new sessions; use /skills, invoke /<skill>, or ask naturally.\n"
     "skills:\n"
     "  /tide [inline] - Reads the tides.\n"
     "hooks:\n"
     "  Stop match=* - echo harbour",
     "plugins: no kestrune-plugin.json or .codex-plugin/plugin.json found",
     "plugin \"nope\" is not installed"},
    {"InSimplifiedChinese", "zh", "就绪", "查看插件包提供的功能和用法",
     "插件包（4 个）：\n"
     "  harbour-pack [已启用] - skills 1 个 / hooks 1 个 - Harbour tools.\n"
     "  wreck-json [已启用] - 无效：没有找到 kestrune-plugin.json 或 .codex-plugin/plugin.json\n"
     "  wreck-name [已停用] - 无效：没有找到 kestrune-plugin.json 或 .codex-plugin/plugin.json\n"
     "  wreck-type [已启用] - 无效：没有找到 kestrune-plugin.json 或 .codex-plugin/plugin.json\n"
     "查看详情：/plugins show <名称>",
     "插件包 harbour-pack [已启用]\n"
     "版本：1.2\n"
     "清单：kestrune\n"
     "文件夹：%ROOT%\n"
     "来源：/srv/harbour-pack\n"
     "功能：skills 1 个，hooks 1 个，MCP 服务器 0 个\n"
     "用法：已启用的插件包会载入新会话；可以用 /skills 查看、输入 /<skill> 调用，或直接用自然语言提出。\n"
     "skills：\n"
     "  /tide [inline] - Reads the tides.\n"
     "hooks：\n"
     "  Stop 匹配 * - echo harbour",
     "插件包：没有找到 kestrune-plugin.json 或 .codex-plugin/plugin.json", "插件包 \"nope\" 未安装"},
    {"InTraditionalChinese", "zh-TW", "就緒", "檢視插件包提供的功能和用法",
     "插件包（4 個）：\n"
     "  harbour-pack [已啟用] - skills 1 個 / hooks 1 個 - Harbour tools.\n"
     "  wreck-json [已啟用] - 無效：沒有找到 kestrune-plugin.json 或 .codex-plugin/plugin.json\n"
     "  wreck-name [已停用] - 無效：沒有找到 kestrune-plugin.json 或 .codex-plugin/plugin.json\n"
     "  wreck-type [已啟用] - 無效：沒有找到 kestrune-plugin.json 或 .codex-plugin/plugin.json\n"
     "檢視詳情：/plugins show <名稱>",
     "插件包 harbour-pack [已啟用]\n"
     "版本：1.2\n"
     "資訊清單：kestrune\n"
     "資料夾：%ROOT%\n"
     "來源：/srv/harbour-pack\n"
     "功能：skills 1 個，hooks 1 個，MCP 伺服器 0 個\n"
     "用法：已啟用的插件包會載入新工作階段；可以用 /skills 檢視、輸入 /<skill> 呼叫，或直接用自然語言提出。\n"
     "skills：\n"
     "  /tide [inline] - Reads the tides.\n"
     "hooks：\n"
     "  Stop 比對 * - echo harbour",
     "插件包：沒有找到 kestrune-plugin.json 或 .codex-plugin/plugin.json", "插件包 \"nope\" 未安裝"},
};

// The packages as the installer leaves them in the configuration home: a folder under
// its plugins folder and a record each; the broken ones by a manifest of no JSON, of a
// field of the wrong type, and of no name.
void InstallCommandPackages(Scenarios& s) {
  const std::string home = s.Dir("config");
  struct Package {
    const char* name;
    const char* manifest;
    bool enabled;
  } packages[] = {
      {"harbour-pack",
       R"({"name": "harbour-pack", "version": "1.2", "skills": ["skills"], "hooks": {"Stop": [{"command": "echo harbour"}]}})",
       true},
      {"wreck-json", R"({"name": "wreck-json",)", true},
      {"wreck-type", R"({"name": "wreck-type", "skills": 5})", true},
      {"wreck-name", R"({"version": "1.0"})", false},
  };
  for (const Package& p : packages) {
    const std::string root = pluginpkg::InstallRoot(home, p.name);
    std::filesystem::create_directories(root);
    s.Write(root + "/kestrune-plugin.json", p.manifest);
    const bool usable = std::string_view(p.name) == "harbour-pack";
    ASSERT_FALSE(pluginpkg::Upsert(home, p.name, usable ? "/srv/harbour-pack" : "",
                                   "plugins/" + std::string(p.name), usable ? "1.2" : "",
                                   usable ? "Harbour tools." : "", "kestrune", p.enabled));
  }
  const std::string skill = pluginpkg::InstallRoot(home, "harbour-pack") + "/skills/tide";
  std::filesystem::create_directories(skill);
  s.Write(skill + "/SKILL.md", "---\nname: tide\ndescription: Reads the tides.\n---\nRead them.\n");
}

Scenario CommandRow(const CommandWords& w) {
  const std::string notice = ".conversation:not([hidden]) .notice";
  // "/plugins list" is sent while the menu's answer for it is still on its way, the
  // menu showing what it offered for "/plugins ": Enter sends the line as typed.
  return {w.name,
          [](Scenarios& s) { s.page_.SetHeldAnswers({"SlashArgs"}); },
          {Steps({WaitText(".status-ready", w.ready), Json{{"fill", {"#composer textarea", "/plugins "}}},
                  WaitFor(".slash-item[data-label=show]"), Eval(kCommandMenu), Json{{"hold", "SlashArgs"}},
                  Type("/plugins list"), WaitCount(notice, 1), Json{{"release", "SlashArgs"}},
                  Type("/plugins show harbour-pack"), WaitCount(notice, 2),
                  Type("/plugins show wreck-json"), WaitCount(notice, 3), Type("/plugins show nope"),
                  WaitCount(notice, 4), Eval(kCommandNotices), Eval(kCommandNoticesShown)})},
          [w](Scenarios& s, const std::vector<BrowserRun>& runs) {
            const Json& r = runs.at(0).results;
            ASSERT_EQ(r.size(), 3u) << r.dump(1);
            EXPECT_EQ(r[0], Json::array({Json::array({"show", w.hint})})) << r[0];
            std::string show = w.show;
            const std::string root = pluginpkg::InstallRoot(s.Dir("config"), "harbour-pack");
            show.replace(show.find("%ROOT%"), 6, root);
            EXPECT_EQ(r[1], Json::array({w.list, show, w.unread, w.absent})) << r[1].dump(1);
            EXPECT_EQ(r[2], r[1]) << "each notice is laid out as its lines: " << r[2].dump(1);
          },
          nullptr,
          [w](Scenarios& s) {
            InstallCommandPackages(s);
            if (std::string_view(w.language) != "en")
              WalkLanguageInConfig(s.Dir("config") + "/config.toml", w.language);
          }};
}

const Scenario kCommandRows[] = {CommandRow(kCommandWords[0]), CommandRow(kCommandWords[1]),
                                 CommandRow(kCommandWords[2])};

class PluginsCommandRows : public Scenarios {};

TEST_P(PluginsCommandRows, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Composer, PluginsCommandRows, ::testing::ValuesIn(kCommandRows), RowName);

}  // namespace
}  // namespace kestrune::frontend
