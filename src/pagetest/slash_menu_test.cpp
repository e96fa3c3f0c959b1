// The composer's slash menu in Chromium against the started App: "/" lists the
// built-in commands, a skill, a custom command with its hint and a prompt of a real
// MCP server, each with its kind; typing filters; choosing inserts. "/model "
// completes with the tab's model marked, and the choice lands in place after Chinese
// text and emoji on the same line, on a line below them and inside the command.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/settings/extensions_pages.h"
#include "desktop/settings/mcp_servers_page.h"
#include "desktop/settings/settings_area.h"
#include "desktop/tabs/tab_agent_settings.h"
#include "desktop/tabs/tab_meta.h"
#include "event/event.h"
#include "pagetest/page_scenarios.h"
#include "pagetest/walk_check.h"

namespace kestrune::frontend {
namespace {

using namespace testing;  // NOLINT: the rows read as steps

constexpr const char* kMenuBox = "#composer textarea";

// The menu's entries as shown: label, kind and hint.
constexpr const char* kMenuEntries = R"js(() => [...document.querySelectorAll(".slash-menu:not([hidden]) .slash-item")].map((li) =>
  [li.dataset.label, li.dataset.kind ?? "", li.querySelector(".slash-hint")?.textContent ?? ""]))js";

// The entries once every label holds the text: the menu follows the typing.
constexpr const char* kMenuFiltered = R"js(async (part) => {
  const labels = () => [...document.querySelectorAll(".slash-menu:not([hidden]) .slash-item")].map((li) => li.dataset.label);
  for (const end = Date.now() + 60000; Date.now() < end;) {
    const now = labels();
    if (now.length > 0 && now.every((l) => l.includes(part))) return now;
    await new Promise((r) => setTimeout(r, 25));
  }
  return labels();
})js";

constexpr const char* kMenuValue = R"js(() => {
  const box = document.querySelector("#composer textarea");
  return { value: box.value, caret: box.selectionStart, open: !document.querySelector(".slash-menu").hidden };
})js";

constexpr const char* kMenuInert = R"js(() => {
  const all = [...document.querySelectorAll("#composer *")];
  return {
    pwned: window.__pwned,
    handlers: all.flatMap((e) => [...e.attributes].filter((x) => x.name.startsWith("on")).map((x) => e.tagName + " " + x.name)),
    active: all.filter((e) => e.matches("script, img, iframe, object, embed, svg, style")).map((e) => e.tagName),
  };
})js";

Json MenuFill(const std::string& text) {
  return Json{{"fill", {kMenuBox, text}}};
}

std::string MenuFakeServer() {
  return std::string(KESTRUNE_FRONTEND_DIR) + "/../src/plugin/testdata/fake_mcp_server.py";
}

bool MenuHas(const Json& entries, const Json& entry) {
  for (const Json& e : entries)
    if (e == entry) return true;
  return false;
}

const Scenario kMenuRows[] = {
    {"TypingASlashListsEveryKindAndChoosingInsertsIt",
     [](Scenarios& s) {
       std::filesystem::create_directories(s.Root() + "/.kestrune/commands");
       s.Write(s.Root() + "/.kestrune/commands/greet.md",
               "---\ndescription: Greets someone\nargument-hint: <who>\n---\nSay hello to $ARGUMENTS.\n");
       s.Write(s.Root() + "/.kestrune/commands/<img src=x onerror=window.__pwned.push(6)>.md",
               "---\ndescription: <script>window.__pwned.push(7)</script>\nargument-hint: <b onclick=x>\n---\nx\n");
       ASSERT_FALSE(s.app_.settings().extensions().ReloadCommands());
       // The server connects beside the tab's start; the menu is read once it did.
       ASSERT_TRUE(desktop::testing::WaitUntil([&] {
         for (const Json& c : s.app_.settings().extensions().Commands())
           if (c["kind"] == "mcp") return true;
         return false;
       })) << s.app_.settings().mcp_servers().MCPServers().dump();
     },
     {Steps({MenuFill("/"), WaitFor(".slash-item[data-kind=mcp]"), WaitFor(".slash-item[data-label='/greet']"),
             Eval(kMenuEntries), Eval(kMenuInert), MenuFill("/ott"), Eval(kMenuFiltered, "ott"),
             Press(kMenuBox, "Enter"), Eval(kMenuValue), MenuFill("/mc"), Eval(kMenuFiltered, "mc"),
             Click(".slash-item[data-label='/mcp']"), WaitFor(".slash-item[data-label=add]"), Eval(kMenuValue),
             Eval(kMenuEntries), Press(kMenuBox, "Escape"), Eval(kMenuValue)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 8u) << r;
       const Json& all = r[0];
       ASSERT_GE(all.size(), 18u) << all;
       // The built-ins first, in their order, then the other kinds.
       EXPECT_EQ(all[0], Json::parse(R"(["/new", "builtin", ""])")) << all;
       EXPECT_EQ(all[3], Json::parse(R"(["/model", "builtin", ""])")) << all;
       EXPECT_TRUE(MenuHas(all, Json::parse(R"(["/otter", "skill", ""])"))) << all;
       EXPECT_TRUE(MenuHas(all, Json::parse(R"(["/greet", "custom", "<who>"])"))) << all;
       bool prompt = false;
       for (const Json& e : all) prompt = prompt || (e[1] == "mcp" && e[0].get<std::string>().ends_with("__review"));
       EXPECT_TRUE(prompt) << all;
       // The hostile command is listed as text, and it and the skill's hostile
       // description run nothing.
       bool hostile = false;
       for (const Json& e : all)
         hostile = hostile || (e[1] == "custom" && e[0] == "/<img src=x onerror=window.__pwned.push(6)>" &&
                               e[2] == "<b onclick=x>");
       EXPECT_TRUE(hostile) << all;
       EXPECT_EQ(r[1]["pwned"], Json::array()) << r[1];
       EXPECT_EQ(r[1]["handlers"], Json::array()) << r[1];
       EXPECT_EQ(r[1]["active"], Json::array()) << r[1];
       // Typing filters; Enter takes the entry.
       EXPECT_EQ(r[2], Json::array({"/otter"})) << r[2];
       EXPECT_EQ(r[3]["value"], "/otter ") << r[3];
       EXPECT_EQ(r[4].size() > 0 && r[4][0] == "/mcp", true) << r[4];
       // A click takes it too, and the command's own arguments follow.
       EXPECT_EQ(r[5]["value"], "/mcp ") << r[5];
       EXPECT_EQ(r[5]["caret"], 5) << r[5];
       std::vector<std::string> subs;
       for (const Json& e : r[6]) subs.push_back(e[0]);
       EXPECT_EQ(subs, (std::vector<std::string>{"add", "connect", "show", "tools", "remove", "import"})) << r[6];
       EXPECT_FALSE(r[7]["open"]) << r[7];
       EXPECT_EQ(r[7]["value"], "/mcp ") << r[7];
     },
     nullptr,
     [](Scenarios& s) {
       const std::string skills = s.Dir("menuskills");
       std::filesystem::create_directories(skills + "/otter");
       s.Write(skills + "/otter/SKILL.md",
               "---\nname: otter\ndescription: <img src=x onerror=window.__pwned.push(3)>swims\n---\nSwim.\n");
       const std::string user = s.Dir("config") + "/config.toml";
       s.Write(user, s.Read(user) + "[skills]\npaths = [\"" + skills + "\"]\n[[plugins]]\nname = \"fake\"\ncommand = "
                                    "\"python3\"\nargs = [\"" + MenuFakeServer() +
                                    "\"]\nenv = { FAKE_CAPS = '{\"tools\": {}, \"prompts\": {}}' }\n");
     }},
    // A word beginning with "@" lists the workspace's files and folders that match; Tab
    // or a click puts the reference in place after the words before it, and Enter sends
    // the message as typed, the menu open or not.
    {"AnAtWordListsTheWorkspacesFilesAndTabChoosesOne",
     [](Scenarios& s) {
       std::filesystem::create_directories(s.Root() + "/docs");
       s.Write(s.Root() + "/docs/tide-tables.md", "tides\n");
       s.Write(s.Root() + "/tide-notes.txt", "notes\n");
       s.model_.Push(Answer("", {"Read."}));
     },
     {Steps({MenuFill("看看 @tide"), Eval(kMenuFiltered, "tide"), Press(kMenuBox, "Tab"), Eval(kMenuValue),
             MenuFill("see @tide-n"), WaitFor(".slash-item[data-label='@tide-notes.txt']"),
             Click(".slash-item[data-label='@tide-notes.txt']"), Eval(kMenuValue), MenuFill("as typed @tide"),
             WaitFor(".slash-menu:not([hidden]) .slash-item"), Press(kMenuBox, "Enter"), WaitCount(".turn-end", 1)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 3u) << r;
       std::vector<std::string> labels = r[0].get<std::vector<std::string>>();
       std::sort(labels.begin(), labels.end());
       EXPECT_EQ(labels, (std::vector<std::string>{"@docs/tide-tables.md", "@tide-notes.txt"})) << r[0];
       const std::string chosen = r[1]["value"];
       EXPECT_TRUE(chosen == "看看 @docs/tide-tables.md " || chosen == "看看 @tide-notes.txt ") << r[1];
       EXPECT_FALSE(r[1]["open"]) << r[1];
       EXPECT_EQ(r[2]["value"], "see @tide-notes.txt ") << r[2];
       // Enter sent the words as typed, not a file chosen from the menu.
       EXPECT_NE(s.model_.Request(0).find("as typed @tide"), std::string::npos) << s.model_.Request(0);
     }},
    {"SlashModelCompletesWithTheCurrentModelAfterChineseAndEmoji",
     [](Scenarios& s) { ASSERT_FALSE(s.app_.tab_agent_settings().SetModelForTab(s.GlobalID(), "loop/m2")); },
     {Steps({MenuFill("你好😀 /model "), WaitFor(".slash-item[data-label='loop/m2']"), Eval(kMenuEntries),
             MenuFill("你好😀 /model lo"), Eval(kMenuFiltered, "lo"), Click(".slash-item[data-label='loop/m2']"),
             Eval(kMenuValue), MenuFill("第一行 emoji 🎉\n说明 /mo"), WaitFor(".slash-item[data-label='/model']"),
             Press(kMenuBox, "Enter"), WaitFor(".slash-item[data-label='loop/m']"), Press(kMenuBox, "ArrowDown"),
             Press(kMenuBox, "Enter"), Eval(kMenuValue),
             // Multi-byte words inside the command, before the argument being typed.
             MenuFill("你好 /mcp add 服务器😀 --h"), WaitFor(".slash-item[data-label='--http']"),
             Click(".slash-item[data-label='--http']"), Eval(kMenuValue)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 5u) << r;
       // Every model of the provider, the tab's own marked.
       EXPECT_EQ(r[0], Json::parse(R"([["loop/m", "", ""], ["loop/m2", "", "current"]])")) << r[0];
       // The typed part of the argument is replaced; what stands before it stays.
       EXPECT_EQ(r[2]["value"], "你好😀 /model loop/m2") << r[2];
       // In UTF-16 units, as the box counts: the emoji is two, each Chinese character one.
       EXPECT_EQ(r[2]["caret"], 19) << r[2];
       EXPECT_FALSE(r[2]["open"]) << r[2];
       EXPECT_EQ(r[3]["value"], "第一行 emoji 🎉\n说明 /model loop/m2") << r[3];
       EXPECT_FALSE(r[3]["open"]) << r[3];
       // "from" counts the UTF-8 bytes of "服务器😀 " (17), which are 6 UTF-16 units.
       EXPECT_EQ(r[4]["value"], "你好 /mcp add 服务器😀 --http ") << r[4];
     },
     nullptr,
     [](Scenarios& s) {
       const std::string user = s.Dir("config") + "/config.toml";
       s.Write(user, s.Read(user) + "models = [\"m\", \"m2\"]\n");
     }},
};

// "/mcp " in each Chinese window: the sub-commands, the options of a server being
// added and a configured server not connected are hinted in the interface's language,
// the words typed (commands, options, names) as they are.
struct McpHintsIn {
  const char* name;
  const char* language;
  std::vector<std::string> subs, options;
  std::string configured;
};
Scenario McpHintsRow(const McpHintsIn& in) {
  return {
      in.name,
      [](Scenarios&) {},
      {Steps({MenuFill("/mcp "), WaitFor(".slash-item[data-label=connect]"), Eval(kMenuEntries),
              MenuFill("/mcp add docs --"), WaitFor(".slash-item[data-label='--http']"), Eval(kMenuEntries),
              MenuFill("/mcp connect "), WaitFor(".slash-item[data-label=dormant]"), Eval(kMenuEntries)})},
      [in](Scenarios&, const std::vector<BrowserRun>& runs) {
        const Json& r = runs[0].results;
        ASSERT_EQ(r.size(), 3u) << r;
        auto hints = [](const Json& entries) {
          std::vector<std::string> out;
          for (const Json& e : entries)
            out.push_back(e[0].get<std::string>() + " " + e[2].get<std::string>());
          return out;
        };
        EXPECT_EQ(hints(r[0]), in.subs) << r[0];
        EXPECT_EQ(hints(r[1]), in.options) << r[1];
        EXPECT_EQ(hints(r[2]), std::vector<std::string>{"dormant " + in.configured}) << r[2];
      },
      nullptr,
      [language = std::string(in.language)](Scenarios& s) {
        const std::string user = s.Dir("config") + "/config.toml";
        std::string text =
            s.Read(user) +
            "\n[[plugins]]\nname = \"dormant\"\ntype = \"http\"\nurl = \"https://mcp.example.invalid/d\"\n"
            "auto_start = false\n";
        const size_t at = text.find("[desktop]\n");
        ASSERT_NE(at, std::string::npos) << text;
        s.Write(user, text.insert(at + 10, "language = \"" + language + "\"\n"));
      }};
}
const McpHintsIn kMcpHints[] = {
    {"TheMcpCompletionIsHintedInSimplifiedChinese",
     "zh",
     {"add 连接一个服务器", "connect 连接一个已配置的 MCP 服务器", "show 显示 MCP 服务器的详情",
      "tools 显示 MCP 服务器的工具", "remove 断开一个服务器", "import 从 cc-switch 导入 MCP 服务器"},
     {"--http Streamable HTTP 的 URL", "--sse 旧式 SSE 的 URL", "--env 变量名=值（stdio）",
      "--header 请求头名=值（远程服务器）"},
     "已配置"},
    {"TheMcpCompletionIsHintedInTraditionalChinese",
     "zh-TW",
     {"add 連線一個伺服器", "connect 連線一個已設定的 MCP 伺服器", "show 顯示 MCP 伺服器的詳細資料",
      "tools 顯示 MCP 伺服器的工具", "remove 斷開一個伺服器", "import 從 cc-switch 匯入 MCP 伺服器"},
     {"--http Streamable HTTP 的 URL", "--sse 舊式 SSE 的 URL", "--env 變數名稱=值（stdio）",
      "--header 標頭名稱=值（遠端伺服器）"},
     "已設定"},
};
const Scenario kMcpHintRows[] = {McpHintsRow(kMcpHints[0]), McpHintsRow(kMcpHints[1])};

// The composer's menu and the approval card met in each Chinese language in the
// smallest window at the largest text: a built-in command's kind is read whole on its
// line, with Tab from the control before reaching the box the menu is chosen from with
// the arrows; the card's question is read whole, with its first answer reached by Tab;
// and in a project with a changed file, the changes panel's history button is read
// whole on the file's row (one of the panel's list, which the reader scrolls to) and
// reached by Tab; each in sight. The panel is opened once the project's tab has
// started: a list read while the tab's session is still being built is out of date
// the moment it is answered, and says so in place of the files.
struct ComposerWalk {
  const char* name;
  const char* language;
  const char* builtin;   // the kind of a built-in command
  const char* question;  // the approval card's title for a shell command
  const char* changes;   // the control that opens the changes panel
  const char* history;   // a changed file's history button
  const char* ready;     // the status row's word for a tab that has started
};
constexpr ComposerWalk kComposerWalks[] = {
    {"TheMenuTheCardAndTheChangesAreReadWholeInSimplifiedChinese", "zh", "内置", "运行此命令？", "更改", "历史", "就绪"},
    {"TheMenuTheCardAndTheChangesAreReadWholeInTraditionalChinese", "zh-TW", "內建", "執行此命令？", "變更", "歷史", "就緒"},
};
Scenario ComposerWalkRow(const ComposerWalk& w) {
  const std::string language = w.language;
  const std::string builtin = w.builtin;
  const std::string question = w.question;
  const std::string history = w.history;
  const std::string ready = w.ready;
  return {w.name,
          [](Scenarios& s) {
            s.model_.Push(ToolCall("w1", "bash", Bash("mkdir walked")));
            const std::string repo = s.Dir("repo");
            s.Git(repo, {"init", "-q"});
            s.Write(repo + "/harbour.txt", "closed\n");
            s.Git(repo, {"add", "harbour.txt"});
            s.Git(repo, {"commit", "-qm", "first"});
            s.Write(repo + "/harbour.txt", "open\n");
          },
          {Steps({WalkWindow(), MenuFill("/mo"), WaitFor(".slash-item[data-label='/model']"),
                  WaitText(".slash-item[data-label='/model'] .slash-kind", builtin),
                  WalkText({"slash-menu-" + language, ".slash-item[data-label='/model'] .slash-kind", builtin, ".slash-menu",
                            "textarea"}),
                  Type("make a folder"), WaitFor(".card.approval:not(.answered)"),
                  WalkText({"approval-" + language, ".card.approval .card-title", question, ".card.approval", "button"})}),
           Steps({WalkWindow(), Json{{"fill", {".open-path", "$ROOT/repo"}}}, Press(".open-path", "Enter"), WaitCount(".tab", 2),
                  WaitText(".status-workspace", "repo"), WaitText(".status-ready", ready), Control(w.changes),
                  WaitFor(".change-file[data-path='harbour.txt'] .change-file-history"),
                  WalkText({"changes-" + language, ".change-file[data-path='harbour.txt'] .change-file-history", history,
                            ".change-file[data-path='harbour.txt']", ".change-file-history", true})})},
          [](Scenarios&, const std::vector<BrowserRun>& runs) {
            ASSERT_EQ(runs.size(), 2u);
            ExpectWalked(runs[0], 2);
            ExpectWalked(runs[1], 1);
          },
          nullptr,
          [language](Scenarios& s) { WalkLanguageInConfig(s.Dir("config") + "/config.toml", language); }};
}
const Scenario kComposerWalkRows[] = {ComposerWalkRow(kComposerWalks[0]), ComposerWalkRow(kComposerWalks[1])};

class SlashMenuRows : public Scenarios {};

TEST_P(SlashMenuRows, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Composer, SlashMenuRows, ::testing::ValuesIn(kMenuRows), RowName);
INSTANTIATE_TEST_SUITE_P(Walk, SlashMenuRows, ::testing::ValuesIn(kComposerWalkRows), RowName);
INSTANTIATE_TEST_SUITE_P(McpHints, SlashMenuRows, ::testing::ValuesIn(kMcpHintRows), RowName);

}  // namespace
}  // namespace kestrune::frontend
