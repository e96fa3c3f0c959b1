/*
 * Compares the list and show texts word for word against packages written to a temporary home. The
 * fixture's home mixes a full package, a disabled one, an empty one and a record whose folder does
 * not exist, and the same home serves the English and the Chinese tests. Separate tests build
 * their own homes for the program's hook descriptions and for a missing or unreadable state file.
 * A change to a message, a section's order or the spacing of an entry has to be matched here in
 * each language.
 */
#include "pluginpkg/describe.h"

#include <gtest/gtest.h>

#include "i18n/messages.h"
#include "i18n/testing.h"
#include "pluginpkg/installed.h"
#include "pluginpkg/tree_test_util.h"

namespace kestrune::pluginpkg {
namespace {

// Each test gets a new home with four records but only three package folders, so that "gone"
// always fails to parse.
class DescribeTest : public ::testing::Test {
 protected:
  DescribeTest() {
    // Alpha is made to reach every section: a folder skill with a description over several lines,
    // one that runs in a fork, a loose notes.md, a hook with a match and one without, and three
    // kinds of server entry. Its settings file holds nothing but a hook of an unsupported type,
    // which yields the warning and no hook.
    testing::WriteTree(
        home_,
        {
            {"plugins/alpha/kestrune-plugin.json", R"({"name":"alpha","skills":"skills","mcpServers":{
           "db":{"command":"bin/db"},"remote":{"url":"https://r.example"},"void":{}},"hooks":{
           "Stop":[{"command":"stop.sh","match":"Bash","description":"  checks\n  the  end "}],
           "PreToolUse":[{"contextFile":"ctx.md"}]}})"},
            {"plugins/alpha/CLAUDE.md", "context"},
            {"plugins/alpha/.claude/settings.json", R"({"hooks":{"Stop":[{"hooks":[{"type":"agent"}]}]}})"},
            {"plugins/alpha/skills/lint/SKILL.md", "---\ndescription: |\n  finds\n  faults\n---\n"},
            {"plugins/alpha/skills/fork/SKILL.md", "---\ncontext: fork\n---\n"},
            {"plugins/alpha/skills/notes.md", "plain"},
            {"plugins/beta/kestrune-plugin.json", R"({"name":"beta","hooks":{"Stop":[{"command":"s"}]}})"},
            {"plugins/empty/kestrune-plugin.json", R"({"name":"empty"})"},
        });
    // The line feed, tab and outer blanks in the recorded description must come out as "first line
    // second".
    EXPECT_FALSE(Upsert(home_, "alpha", "git:alpha", "plugins/alpha", "2.1", "  first line\n\tsecond  ",
                        "kestrune", true));
    // Beta is recorded with an empty manifest kind, though its folder holds a kestrune manifest.
    EXPECT_FALSE(Upsert(home_, "beta", "", "plugins/beta", "", "", "", false));
    EXPECT_FALSE(Upsert(home_, "empty", "", "plugins/empty", "", "   ", "kestrune", true));
    EXPECT_FALSE(Upsert(home_, "gone", "", "plugins/gone", "", "", "", false));
  }
  fileutil::testing::TempDir tmp_;
  // Must stay declared after tmp_, because members are initialised in the order of declaration and
  // this one reads tmp_.
  std::string home_ = tmp_.Join("home");
};

// Alpha's three hooks are the two of its manifest, Stop and PreToolUse, and the SessionStart one
// made from CLAUDE.md; the skipped "agent" hook does not count. Its skills are lint, fork and
// notes. "gone" is listed with the reason in place of its counts, and the call still succeeds.
TEST_F(DescribeTest, List) {
  EXPECT_EQ(*InstalledListText(home_),
            "plugins (4):\n"
            "  alpha [enabled] - 3 skills / 3 hooks / 3 MCP - first line second\n"
            "  beta [disabled] - 1 hooks\n"
            "  empty [enabled] - no exported capabilities - \n"
            "  gone [disabled] - invalid: no kestrune-plugin.json or .codex-plugin/plugin.json found\n"
            "show details: /plugins show <name>");
}

// Entries come out sorted by name and not in the manifest's order: PreToolUse stands before Stop
// although Stop is written first. "remote" has a URL and no command, so it shows as http with the
// URL; "void" has neither and shows as stdio with nothing after the dash. The warning closes the
// text.
TEST_F(DescribeTest, ShowEverySection) {
  EXPECT_EQ(
      *InstalledShowText(home_, "alpha"),
      "plugin alpha [enabled]\n"
      "version: 2.1\n"
      "kind: kestrune\n"
      "root: " +
          home_ +
          "/plugins/alpha\n"
          "source: git:alpha\n"
          "capabilities: 3 skills, 3 hooks, 3 MCP servers\n"
          "usage: enabled plugins load into new sessions; use /skills, invoke /<skill>, or ask naturally.\n"
          "skills:\n"
          "  /fork [subagent] - (no description)\n"
          "  /lint [inline] - finds faults\n"
          "  /notes [inline] - (no description)\n"
          "hooks:\n"
          "  PreToolUse match=* - ctx.md\n"
          "  SessionStart match=* - CLAUDE.md - Plugin CLAUDE.md startup context from alpha\n"
          "  Stop match=Bash - stop.sh - checks the end\n"
          "mcpServers:\n"
          "  db [stdio] - bin/db\n"
          "  remote [http] - https://r.example\n"
          "  void [stdio] - \n"
          "warning: .claude/settings.json: skipped unsupported hook type \"agent\" for Stop");
}

// Covers the ends of the range: a package with nothing to list, a disabled one, a name that is not
// recorded and a record without a folder.
TEST_F(DescribeTest, ShowPlainDisabledMissingAndBroken) {
  EXPECT_EQ(
      *InstalledShowText(home_, "empty"),
      "plugin empty [enabled]\n"
      "version: -\n"
      "kind: kestrune\n"
      "root: " +
          home_ +
          "/plugins/empty\n"
          "source: \n"
          "capabilities: 0 skills, 0 hooks, 0 MCP servers\n"
          "usage: enabled plugins load into new sessions; use /skills, invoke /<skill>, or ask naturally.\n"
          "capabilities: no detailed inventory available");
  const std::string beta = *InstalledShowText(home_, "beta");
  // The kind is printed from the record, so it is empty here even though the parse finds a
  // kestrune manifest. An empty version, by contrast, is shown as a dash.
  EXPECT_TRUE(beta.starts_with("plugin beta [disabled]\nversion: -\nkind: \n")) << beta;
  // Beta has no skills, so the hooks title follows the usage line directly. Its hook has no
  // description, so the entry ends at the command.
  EXPECT_NE(beta.find("\nusage: enable this plugin before its skills, hooks, or MCP servers participate in "
                      "sessions.\nhooks:\n  Stop match=* - s"),
            std::string::npos)
      << beta;
  // An unknown name is an answer and not an error, so the result can be dereferenced.
  EXPECT_EQ(*InstalledShowText(home_, "nope"), "plugin \"nope\" is not installed");
  const Result<std::string> gone = InstalledShowText(home_, "gone");
  ASSERT_FALSE(gone);
  // The parse error reaches the caller with its kind intact, so a caller can tell a missing
  // manifest from other failures.
  EXPECT_TRUE(gone.error().Is(kErrNoManifest));
}

// In a Chinese interface both texts read in its script: the program's words, the
// counts, the state, the parse's failure and the settings file's warning; what the
// packages and their records say (names, versions, folders, sources, descriptions,
// commands) and the codes a manifest writes stay as they are.
TEST_F(DescribeTest, EachTextInTheInterfacesChinese) {
  struct Said {
    const i18n::Messages* language;
    // In order: the list, the show texts of "alpha" and "empty", the list of a home without
    // packages, and the answer to an unknown name.
    std::string list, show, empty, none, nope;
    std::string disabled;  // what the disabled package's description holds
  };
  // English is missing here because the tests above hold its texts. home_ is spliced into the
  // expected folder lines, as the temporary path changes from run to run.
  const Said said[] = {
      {&i18n::SimplifiedChinese(),
       "插件包（4 个）：\n"
       "  alpha [已启用] - skills 3 个 / hooks 3 个 / MCP 服务器 3 个 - first line second\n"
       "  beta [已停用] - hooks 1 个\n"
       "  empty [已启用] - 没有提供任何功能 - \n"
       "  gone [已停用] - 无效：没有找到 kestrune-plugin.json 或 .codex-plugin/plugin.json\n"
       "查看详情：/plugins show <名称>",
       "插件包 alpha [已启用]\n"
       "版本：2.1\n"
       "清单：kestrune\n"
       "文件夹：" +
           home_ +
           "/plugins/alpha\n"
           "来源：git:alpha\n"
           "功能：skills 3 个，hooks 3 个，MCP 服务器 3 个\n"
           "用法：已启用的插件包会载入新会话；可以用 /skills 查看、输入 /<skill> "
           "调用，或直接用自然语言提出。\n"
           "skills：\n"
           "  /fork [subagent] - （没有描述）\n"
           "  /lint [inline] - finds faults\n"
           "  /notes [inline] - （没有描述）\n"
           "hooks：\n"
           "  PreToolUse 匹配 * - ctx.md\n"
           "  SessionStart 匹配 * - CLAUDE.md - 插件包 alpha 在会话开始时载入的 CLAUDE.md 上下文\n"
           "  Stop 匹配 Bash - stop.sh - checks the end\n"
           "MCP 服务器：\n"
           "  db [stdio] - bin/db\n"
           "  remote [http] - https://r.example\n"
           "  void [stdio] - \n"
           "警告：.claude/settings.json：跳过了不支持的 hooks 类型 \"agent\"（Stop）",
       "插件包 empty [已启用]\n"
       "版本：-\n"
       "清单：kestrune\n"
       "文件夹：" +
           home_ +
           "/plugins/empty\n"
           "来源：\n"
           "功能：skills 0 个，hooks 0 个，MCP 服务器 0 个\n"
           "用法：已启用的插件包会载入新会话；可以用 /skills 查看、输入 /<skill> "
           "调用，或直接用自然语言提出。\n"
           "功能：没有可列出的详细内容",
       "插件包：尚未安装任何插件包\n安装：运行“kestrune plugin install <来源> --yes”，或使用“设置 -> 插件包”",
       "插件包 \"nope\" 未安装",
       "\n用法：先启用这个插件包，它的 skills、hooks 和 MCP 服务器才会在会话中生效。\nhooks：\n  Stop 匹配 * "
       "- s"},
      {&i18n::TraditionalChinese(),
       "插件包（4 個）：\n"
       "  alpha [已啟用] - skills 3 個 / hooks 3 個 / MCP 伺服器 3 個 - first line second\n"
       "  beta [已停用] - hooks 1 個\n"
       "  empty [已啟用] - 沒有提供任何功能 - \n"
       "  gone [已停用] - 無效：沒有找到 kestrune-plugin.json 或 .codex-plugin/plugin.json\n"
       "檢視詳情：/plugins show <名稱>",
       "插件包 alpha [已啟用]\n"
       "版本：2.1\n"
       "資訊清單：kestrune\n"
       "資料夾：" +
           home_ +
           "/plugins/alpha\n"
           "來源：git:alpha\n"
           "功能：skills 3 個，hooks 3 個，MCP 伺服器 3 個\n"
           "用法：已啟用的插件包會載入新工作階段；可以用 /skills 檢視、輸入 /<skill> "
           "呼叫，或直接用自然語言提出。\n"
           "skills：\n"
           "  /fork [subagent] - （沒有描述）\n"
           "  /lint [inline] - finds faults\n"
           "  /notes [inline] - （沒有描述）\n"
           "hooks：\n"
           "  PreToolUse 比對 * - ctx.md\n"
           "  SessionStart 比對 * - CLAUDE.md - 插件包 alpha 在工作階段開始時載入的 CLAUDE.md 上下文\n"
           "  Stop 比對 Bash - stop.sh - checks the end\n"
           "MCP 伺服器：\n"
           "  db [stdio] - bin/db\n"
           "  remote [http] - https://r.example\n"
           "  void [stdio] - \n"
           "警告：.claude/settings.json：略過了不支援的 hooks 類型 \"agent\"（Stop）",
       "插件包 empty [已啟用]\n"
       "版本：-\n"
       "資訊清單：kestrune\n"
       "資料夾：" +
           home_ +
           "/plugins/empty\n"
           "來源：\n"
           "功能：skills 0 個，hooks 0 個，MCP 伺服器 0 個\n"
           "用法：已啟用的插件包會載入新工作階段；可以用 /skills 檢視、輸入 /<skill> "
           "呼叫，或直接用自然語言提出。\n"
           "功能：沒有可列出的詳細內容",
       "插件包：尚未安裝任何插件包\n安裝：執行「kestrune plugin install <來源> --yes」，或使用「設定 -> "
       "插件包」",
       "插件包 \"nope\" 未安裝",
       "\n用法：先啟用這個插件包，它的 skills、hooks 和 MCP 伺服器才會在工作階段中生效。\nhooks：\n  Stop "
       "比對 * - s"},
  };
  // A home without a state file reads as one with no packages, which gives the text for nothing
  // installed.
  fileutil::testing::TempDir bare;
  for (const Said& s : said) {
    // The object must live through the calls below, since the texts ask for the active language
    // each time they are built.
    i18n::testing::ScopedInterface in(*s.language);
    // Adds the language to a failure message, which would otherwise not tell which pass of the
    // loop failed.
    SCOPED_TRACE(std::string(i18n::ActiveLanguage()));
    EXPECT_EQ(*InstalledListText(home_), s.list);
    EXPECT_EQ(*InstalledShowText(home_, "alpha"), s.show);
    EXPECT_EQ(*InstalledShowText(home_, "empty"), s.empty);
    EXPECT_EQ(*InstalledListText(bare.path()), s.none);
    EXPECT_EQ(*InstalledShowText(home_, "nope"), s.nope);
    // Beta is checked in two pieces, its heading and the stretch from the usage line to its hook,
    // which leaves the recorded fields between them to the other packages.
    const std::string beta = *InstalledShowText(home_, "beta");
    EXPECT_TRUE(beta.starts_with("插件包 beta [已停用]\n")) << beta;
    EXPECT_NE(beta.find(s.disabled), std::string::npos) << beta;
  }
}

// The descriptions the program gives the hooks it adds (a Codex package's session start
// script, a Claude settings file's command) read in each language; one the package
// wrote stays as written.
TEST(DescribeMadeHooks, TheProgramsOwnHookDescriptionsInEachLanguage) {
  fileutil::testing::TempDir tmp;
  const std::string home = tmp.path();
  // The package has no CLAUDE.md, so its hooks are the start script and two settings commands. The
  // first command gets the program's description, the second brings its own, which must stay the
  // same in all three languages.
  testing::WriteTree(home, {
                               {"plugins/cx/.codex-plugin/plugin.json", R"({"name":"cx"})"},
                               {"plugins/cx/hooks/session-start-codex", "#!/bin/sh\n"},
                               {"plugins/cx/.claude/settings.json",
                                R"({"hooks":{"Stop":[{"hooks":[{"command":"echo hi"},
                                   {"command":"echo own","description":"Runs at the end."}]}]}})"},
                           });
  ASSERT_FALSE(Upsert(home, "cx", "", "plugins/cx", "", "", "codex", true));
  // The start script is shown by its full path, so the expected text has to be built from the
  // temporary home.
  const std::string script = home + "/plugins/cx/hooks/session-start-codex";
  struct Case {
    const i18n::Messages* language;
    // The hooks section alone, from its title to the end of the text.
    std::string hooks;
  } cases[] = {
      {&i18n::English(),
       "hooks:\n"
       "  SessionStart match=* - " +
           script +
           " - Codex-compatible session start hook from cx\n"
           "  Stop match=* - echo hi - Claude-compatible hook from .claude/settings.json\n"
           "  Stop match=* - echo own - Runs at the end."},
      {&i18n::SimplifiedChinese(),
       "hooks：\n"
       "  SessionStart 匹配 * - " +
           script +
           " - 插件包 cx 的会话开始 hooks（兼容 Codex）\n"
           "  Stop 匹配 * - echo hi - 来自 .claude/settings.json 的 hooks（兼容 Claude）\n"
           "  Stop 匹配 * - echo own - Runs at the end."},
      {&i18n::TraditionalChinese(),
       "hooks：\n"
       "  SessionStart 比對 * - " +
           script +
           " - 插件包 cx 的工作階段開始 hooks（相容 Codex）\n"
           "  Stop 比對 * - echo hi - 來自 .claude/settings.json 的 hooks（相容 Claude）\n"
           "  Stop 比對 * - echo own - Runs at the end."},
  };
  for (const Case& c : cases) {
    i18n::testing::ScopedInterface in(*c.language);
    const std::string show = *InstalledShowText(home, "cx");
    // Comparing the end is enough because this package has no servers and no warnings, so nothing
    // follows its hooks.
    EXPECT_TRUE(show.ends_with(c.hooks)) << show;
  }
}

// A state file that does not exist counts as no packages, while one that is not valid JSON is an
// error.
TEST(DescribeEmpty, NoneInstalledAndUnreadableState) {
  fileutil::testing::TempDir tmp;
  EXPECT_EQ(*InstalledListText(tmp.path()),
            "plugins: none installed\n"
            "install: kestrune plugin install <source> --yes, or use Settings -> Plugins");
  fileutil::testing::WriteFileOrDie(StatePath(tmp.path()), "{");
  EXPECT_FALSE(InstalledListText(tmp.path()));
  // Fails even though "x" was never recorded: the state is read before the name is looked up, so a
  // broken file is not mistaken for a missing plugin.
  EXPECT_FALSE(InstalledShowText(tmp.path(), "x"));
}

TEST(OneLine, Table) {
  // The rows run from empty text and white space alone, which both give "", to a mix of blanks,
  // line feeds and a tab, where each run shrinks to one blank.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", ""}, {" \n\t ", ""}, {"a", "a"}, {"  a \n\n b\tc  ", "a b c"}};
  for (const Case& c : cases) EXPECT_EQ(detail::oneLine(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kestrune::pluginpkg
