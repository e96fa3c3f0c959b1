/*
 * Writes small package trees into temporary folders, parses them with ParseDir and checks which
 * hooks and warnings come out. The cases pin the order in which several sources join one event,
 * how settings fields are trimmed and converted, and which input is dropped with or without a
 * warning. Bad settings must leave the package usable, so these parses are expected to succeed
 * even where the settings file is not valid JSON. The last test covers the Codex start script,
 * which counts as a hook only when it is a file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <limits>

#include "pluginpkg/package.h"
#include "pluginpkg/tree_test_util.h"

namespace kestrune::pluginpkg {
namespace {

using testing::WriteTree;

std::vector<std::string> Descriptions(const std::vector<Hook>& hooks) {
  std::vector<std::string> out;
  for (const Hook& h : hooks) out.push_back(h.description);
  return out;
}

TEST(ClaudeCompatibility, HooksComeAfterTheManifestsAndBeforeTheSettings) {
  fileutil::testing::TempDir dir;
  // Three sources feed SessionStart here: the manifest, CLAUDE.md and the settings file. The
  // blanks around " echo hi " and " PreToolUse " are there to show that commands and event names
  // are trimmed before use.
  WriteTree(dir.path(), {{"kestrune-plugin.json", R"({"name":"pk","hooks":{"SessionStart":[
                             {"command":"own.sh","description":"own"}]}})"},
                         {"CLAUDE.md", "be kind\n"},
                         {".claude/settings.json", R"({"hooks":{
    "SessionStart":[{"hooks":[{"type":"command","command":" echo hi "}]}],
    " PreToolUse ":[{"matcher":"  ","match":" Bash ","hooks":[
      {"command":"a","timeout":30,"env":{"X":"1"," ":"dropped"},"description":" d "},
      {"type":"","command":"b","timeout":0},
      {"command":"c","timeout":-4},
      {"command":"d","timeout":9223372036854775807},
      {"command":"   "}]}]}})"}});
  Result<Parsed> got = ParseDir(dir.path());
  ASSERT_TRUE(got) << got.error().Text();
  // Neither the blank command, the blank variable name nor the empty type gives a warning; a
  // missing or empty type passes as a command hook.
  EXPECT_TRUE(got->warnings.empty());
  const auto& hooks = got->package.manifest.hooks;
  EXPECT_EQ(Descriptions(hooks.at("SessionStart")),
            (std::vector<std::string>{"own", "Plugin CLAUDE.md startup context from pk",
                                      "Claude-compatible hook from .claude/settings.json"}));
  // The context hook carries a file in place of a command, so readers must test command for
  // emptiness before running it.
  const Hook& context = hooks.at("SessionStart")[1];
  EXPECT_EQ(context.context_file, "CLAUDE.md");
  EXPECT_EQ(context.cwd, ".");
  EXPECT_TRUE(context.command.empty());
  EXPECT_EQ(hooks.at("SessionStart")[2].command, "echo hi");

  const std::vector<Hook>& pre = hooks.at("PreToolUse");
  ASSERT_EQ(pre.size(), 4u) << "a blank command is skipped";
  EXPECT_EQ(pre[0].match, "Bash") << "an empty matcher gives way to match";
  EXPECT_TRUE(pre[0].shell_command);
  EXPECT_EQ(pre[0].cwd, ".");
  EXPECT_EQ(pre[0].description, "d");
  // The variable whose name is a single blank is dropped, which leaves X alone.
  EXPECT_EQ(pre[0].env, (std::map<std::string, std::string>{{"X", "1"}}));
  // A positive timeout is multiplied by 1000, so 30 gives 30000. Zero and -4 both end as 0, and
  // the largest int64 stays at the maximum instead of wrapping in the multiplication.
  EXPECT_EQ((std::vector<int64_t>{pre[0].timeout, pre[1].timeout, pre[2].timeout, pre[3].timeout}),
            (std::vector<int64_t>{30000, 0, 0, std::numeric_limits<int64_t>::max()}));
  // The first hook's variables do not carry over to the next hook of the same group.
  EXPECT_TRUE(pre[1].env.empty());
}

TEST(ClaudeCompatibility, Warnings) {
  struct Case {
    const char* settings;
    std::vector<std::string> want;  // when well formed
    // Counts the hooks of the settings file alone; the CLAUDE.md in each tree adds one more, which
    // the last check allows for.
    size_t settings_hooks;
    bool malformed = false;
  } cases[] = {
      {R"({"hooks":{"Stop":[{"hooks":[{"type":"prompt","command":"x"},{"command":"y"}]}]}})",
       {R"(.claude/settings.json: skipped unsupported hook type "prompt" for Stop)"},
       1},
      {"{not json", {}, 0, true},
      {R"({"hooks":{"Stop":[{"hooks":[{"timeout":"30","command":"x"}]}]}})", {}, 0, true},
      {R"({"hooks":{"Stop":[{"hooks":[{"timeout":1.5,"command":"x"}]}]}})", {}, 0, true},
      {R"({"hooks":[]})", {}, 0, true},
      {R"({"hooks":{"  ":[{"hooks":[{"command":"x"}]}]},"model":"ignored"})", {}, 0},
  };
  // The last case has a blank event name and a key that is not about hooks. Both are passed over
  // in silence, so it expects no warning and no settings hook.
  for (const Case& c : cases) {
    fileutil::testing::TempDir dir;
    WriteTree(dir.path(), {{"kestrune-plugin.json", R"({"name":"pk"})"},
                           {"CLAUDE.md", "x"},
                           {".claude/settings.json", c.settings}});
    Result<Parsed> got = ParseDir(dir.path());
    ASSERT_TRUE(got) << c.settings << ": " << got.error().Text();
    if (c.malformed) {
      // Malformed: exactly one warning naming the file, the package still parsed.
      ASSERT_EQ(got->warnings.size(), 1u) << c.settings;
      // The text after "json" is left open, since it differs between a syntax error and a value of
      // the wrong type.
      EXPECT_TRUE(got->warnings[0].starts_with(".claude/settings.json: json")) << got->warnings[0];
    } else {
      EXPECT_EQ(got->warnings, c.want) << c.settings;
    }
    // Each warning has its forms beside it, its English the words the model reads.
    ASSERT_EQ(got->warning_forms.size(), got->warnings.size()) << c.settings;
    for (size_t i = 0; i < got->warnings.size(); ++i) {
      EXPECT_EQ(got->warning_forms[i].at("en"), got->warnings[i]);
      EXPECT_TRUE(got->warning_forms[i].at("zh").starts_with(".claude/settings.json："))
          << got->warning_forms[i].at("zh");
    }
    // The first case gives 1 + 1 = 2, as its "prompt" hook is skipped and "y" is kept; a malformed
    // file gives 1.
    EXPECT_EQ(CapabilityCounts(got->package).hooks, 1 + c.settings_hooks) << "the CLAUDE.md hook stays";
  }
}

TEST(ClaudeCompatibility, CodexSessionStartHook) {
  fileutil::testing::TempDir dir;
  WriteTree(dir.path(), {{".codex-plugin/plugin.json", R"({"name":"cx","skills":"skills"})"},
                         {"hooks/session-start-codex", "#!/bin/sh\n"},
                         {"CLAUDE.md", "ctx"}});
  Result<Parsed> got = ParseDir(dir.path());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->package.manifest_kind, "codex");
  const std::vector<Hook>& start = got->package.manifest.hooks.at("SessionStart");
  ASSERT_EQ(start.size(), 2u);
  // The script's command and working folder are absolute paths within the package, unlike the
  // context hook, which names its file relative to the root. The script also comes first in the
  // event.
  EXPECT_EQ(start[0].command, dir.path() + "/hooks/session-start-codex");
  EXPECT_EQ(start[0].cwd, dir.path());
  EXPECT_EQ(start[0].description, "Codex-compatible session start hook from cx");
  EXPECT_EQ(start[1].context_file, "CLAUDE.md");

  // A directory of that name is no hook.
  fileutil::testing::TempDir other;
  // This tree has no CLAUDE.md either, so the hook map must be wholly empty and not just lack the
  // script.
  WriteTree(other.path(), {{".codex-plugin/plugin.json", R"({"name":"cx"})"}});
  std::filesystem::create_directories(other.Join("hooks/session-start-codex"));
  Result<Parsed> plain = ParseDir(other.path());
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->package.manifest.hooks.empty());
}

}  // namespace
}  // namespace kestrune::pluginpkg
