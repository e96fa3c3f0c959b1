/*
 * Pins the wording of the session's system prompt: fixed texts by length and SHA-256, composed
 * prompts against golden files, and the small line builders against literal strings. The composing
 * tests start from sample(), change a few of its parts and compare what ComposeSystemPrompt
 * returns with a file or with an earlier result. The environment tests instead run
 * EnvironmentSection over a private search path holding a fake git, whose marker file tells
 * whether a probe ran. They rely on the trust store their fixture installs before each test and
 * replaces afterwards.
 */
#include "boot/system_prompt.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/hash.h"
#include "base/strings.h"
#include "config/home_test_util.h"
#include "environment/probe.h"
#include "fileutil/test_util.h"
#include "hook/trust.h"
#include "memory/docs.h"

namespace kestrune::boot {
namespace {

// The name "full" reads system_prompt_full.golden. A file that can't be opened fails the test but
// still returns an empty string, so the caller's comparison fails too. The bytes are taken as they
// are, a final newline included.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(KESTRUNE_TESTDATA) + "/system_prompt_" + name + ".golden");
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A deliberate edit to one of these texts needs both its values renewed here. The hash catches a
// change that keeps the length; the count shows at once whether text was added or lost.
TEST(SystemPromptTexts, AreSentExactly) {
  struct Case {
    std::string_view text;
    size_t code_points;
    std::string_view sha256;
  } cases[] = {
      {kSkillsIndexHeader, 1082, "69d738b07b87eb283b8b5cd747cd20b9c2d850c6338224787c976ea05e0d2ac3"},
      {kReadOnlySkillsIndexHeader, 612, "142c4013605db603917f9972cdcef2a8e00697ef53d93bcc40ea7f6a8012e68c"},
      {kPlannerPrompt, 619, "89c22c17c34f3f0878d623395837d7f94a859eba3843851ee7619c13ad1f3853"},
      {kReadOnlyResearchPrompt, 521, "e4c441a3975cae160d50abaebcc952c50479fd64f5e5b4f88a358c7d9735ec71"},
      {kIdentitySection, 600, "d7f89a4f5b835bb9ff03a8d67e03375de4fd648a9349e26d9b07c4025bff5da3"},
      {kUserChoicesSection, 601, "ae315c00304598c217a4e0974160490efc767d3f5bf79271fca6e4c400c298d1"},
      {kReplyLanguageSection, 356, "6d865045ea860df3b1c40840bc104736bdf9fb01dec5a9a2acdbe229ff0fb239"},
      {kStudentSection, 280, "a971603f68fb87bcc9ce0bde0e657ba449c60957324b6d89eaf11fcd13d1d794"},
      {kEconomySection, 271, "3112f047440769f404af672c1a3a16a98cd3d7d6664dbe55a1ca1d70a09406e2"},
      {kPlanningContextJoint, 22, "4a1180f5bdf0e85e1e08de3a5d947a0fa414e8526ed51d31a3fef9a4cf570961"},
  };
  for (const auto& c : cases) {
    // The message names the text by its first 40 bytes; substr stops at the end of a shorter one,
    // such as the 22 characters of kPlanningContextJoint.
    EXPECT_EQ(strings::RuneCount(c.text), c.code_points) << c.text.substr(0, 40);
    EXPECT_EQ(Sha256Hex(c.text), c.sha256) << c.text.substr(0, 40);
  }
}

// Returns a new value each time, so a test may change its copy freely. The environment text is a
// literal, not a probe of the machine, which keeps the goldens the same everywhere. Fields not
// named here keep their defaults.
SystemPromptParts sample() {
  return {
      .base_prompt = "You are a careful coding agent.",
      .model = "deepseek/deepseek-chat",
      .root = "/work/demo",
      .environment_section =
          "## Environment\n\n- OS: linux/amd64\n- Shell: bash\n\nDetected tools:\n- git: git version "
          "2.39.5\n\nNot found or unavailable:\n- go: not found\n\nUse detected tools when appropriate. Do "
          "not try unavailable tools unless the user installs or configures them.",
      .skills_index = "# Skills\n\n```\n- explore — Look around the code base\n```"};
}

TEST(ComposeSystemPrompt, Goldens) {
  SystemPromptParts full = sample();
  SystemPromptParts economy = sample();
  economy.economy_mode = true;
  // Copied after economy_mode was set, so this case has both modes on, as its golden's name says.
  SystemPromptParts student = economy;
  student.student_mode = true;
  SystemPromptParts bare = sample();
  // One golden covers three variations together: no environment section, a model name of nothing
  // but whitespace, and an output style that keeps the coding instructions.
  bare.environment_section = "";
  bare.model = " \t\n";
  bare.output_style = OutputStyle{.body = "Be terse.", .keep_coding_instructions = true};
  EXPECT_EQ(ComposeSystemPrompt(full), golden("full"));
  EXPECT_EQ(ComposeSystemPrompt(economy), golden("economy"));
  EXPECT_EQ(ComposeSystemPrompt(student), golden("student_economy"));
  EXPECT_EQ(ComposeSystemPrompt(bare), golden("no_environment"));
}

TEST(ComposeSystemPrompt, OutputStyleKeepsReplacesOrAppends) {
  SystemPromptParts parts = sample();
  const std::string plain = ComposeSystemPrompt(parts);
  // A body of only whitespace counts as no style at all: the prompt must equal the plain one, base
  // prompt included.
  parts.output_style = OutputStyle{.body = "  \n"};
  EXPECT_EQ(ComposeSystemPrompt(parts), plain);
  // With keep_coding_instructions left at its default, the body takes the place of the base
  // prompt. It stands directly between the identity and user-choices sections, so any blank lines
  // around it must come from those two constants.
  parts.output_style = OutputStyle{.body = "Only haiku."};
  const std::string replaced = ComposeSystemPrompt(parts);
  EXPECT_FALSE(strings::Contains(replaced, "careful coding agent"));
  EXPECT_TRUE(strings::HasPrefix(
      replaced, std::string(kIdentitySection) + "Only haiku." + std::string(kUserChoicesSection)));
}

TEST(ComposeSystemPrompt, EmptyMemoryAndSkillsAddNothingAndMemoryComesBeforeSkills) {
  fileutil::testing::TempDir ws, user;
  SystemPromptParts parts = sample();
  parts.skills_index = "";
  // Both directories are still empty, so this set holds no documents. Passing it must give the
  // same prompt as passing no set.
  memory::Set empty = memory::Load(ws.path(), user.path());
  const std::string without = ComposeSystemPrompt(parts);
  parts.memory = &empty;
  EXPECT_EQ(ComposeSystemPrompt(parts), without);
  // Later sections are joined with a blank line in front, so a prompt ending in a newline would
  // widen the gap.
  EXPECT_FALSE(strings::HasSuffix(without, "\n"));

  // The stream is a temporary and closes at the end of the statement, so the text is on disk
  // before the second Load reads it.
  std::ofstream(ws.Join("AGENTS.md")) << "Run make check before committing.\n";
  memory::Set set = memory::Load(ws.path(), user.path());
  const std::string block = memory::Block(&set);
  ASSERT_TRUE(strings::Contains(block, "Run make check"));
  parts.memory = &set;
  EXPECT_EQ(ComposeSystemPrompt(parts), without + "\n\n" + block);
  parts.skills_index = "# Skills\n\n```\n- x — y\n```";
  EXPECT_EQ(ComposeSystemPrompt(parts), without + "\n\n" + block + "\n\n" + parts.skills_index);

  EXPECT_EQ(PlannerSystemPrompt(&empty), kPlannerPrompt);
  EXPECT_EQ(PlannerSystemPrompt(nullptr), kPlannerPrompt);
  // The planner gets the memory block trimmed and under its own heading, whereas
  // ComposeSystemPrompt above adds the block unchanged.
  EXPECT_EQ(PlannerSystemPrompt(&set), std::string(kPlannerPrompt) + "\n\n# Planning context\n\n" +
                                           std::string(strings::TrimSpace(block)));
}

TEST(PromptLines, QuoteWhatTheyShow) {
  struct Case {
    std::string_view model, want;
  } models[] = {
      {"", ""},
      {" \t\n ", ""},
      {"  openai/gpt \"x\"\\y\n ",
       "Current session model: \"openai/gpt \\\"x\\\"\\\\y\". This is the authoritative"},
  };
  for (const auto& c : models) {
    EXPECT_TRUE(strings::HasPrefix(CurrentSessionModelPromptLine(c.model), c.want)) << c.model;
    // Needed beside the prefix check, because every string starts with an empty want: without it,
    // a line returned for a blank model would pass.
    EXPECT_EQ(CurrentSessionModelPromptLine(c.model).empty(), c.want.empty()) << c.model;
  }
  EXPECT_EQ(CurrentWorkspacePromptLine(""), "");
  // Unlike the model, the path is not trimmed: its outer spaces stay inside the quotes. The quote,
  // the newline and the control byte come out escaped, so the path can't break out of its line.
  EXPECT_EQ(CurrentWorkspacePromptLine(" /tmp/a\"b\nc\x01 "),
            "Current workspace: \" /tmp/a\\\"b\\nc\\x01 \"");
}

// Zero means the default of 3 and is not clamped up to 1. Other values are held to 1 through 5, so
// 9 gives 5 and -2 gives 1.
TEST(SkillMaxDepth, ZeroIsThreeAndTheRestIsClamped) {
  struct Case {
    int configured, want;
  } cases[] = {{0, 3}, {9, 5}, {-2, 1}, {1, 1}, {5, 5}, {4, 4}};
  for (const auto& c : cases) EXPECT_EQ(SkillMaxDepth(c.configured), c.want) << c.configured;
}

TEST(ShellLabel, ConfiguredPathWinsElseTheKind) {
  // The configured path is trimmed and shown in full. When it is blank, only the kind is shown, so
  // /usr/bin/pwsh appears as "powershell".
  EXPECT_EQ(ShellLabel(" /usr/bin/zsh ", "/usr/bin/zsh", false), "/usr/bin/zsh");
  EXPECT_EQ(ShellLabel("  ", "/usr/bin/pwsh", true), "powershell");
  EXPECT_EQ(ShellLabel("", "/bin/bash", false), "bash");
}

// The sessions' trust store, the user's own record under the private home.
class EnvironmentSectionTest : public config::testing::PrivateHomeTest {
 protected:
  // SetWorkspaceTrust hands back the store it replaces, and the destructor puts that one back. The
  // base class is built first and destroyed last, so the private home is in place for both steps.
  EnvironmentSectionTest() : before_(config::SetWorkspaceTrust(std::make_shared<hook::TrustStore>())) {}
  ~EnvironmentSectionTest() override { config::SetWorkspaceTrust(before_); }

  // A git on a private search path that leaves a mark when it runs.
  std::string FakeGit(const fileutil::testing::TempDir& bin) {
    const std::string git = bin.Join("git");
    // Closed at the end of the statement, before anything runs it: Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream(git) << "#!/bin/sh\ntouch '" << bin.Join("ran") << "'\necho 'git version 9.9'\n";
    ::chmod(git.c_str(), 0755);
    // Returns the marker's path, not the program's; the file exists only once the script has run.
    return bin.Join("ran");
  }

  std::shared_ptr<const config::WorkspaceTrust> before_;
};

TEST_F(EnvironmentSectionTest, DisabledRunsNothingAndEnabledProbesTheMachine) {
  fileutil::testing::TempDir bin, ws;
  const std::string marker = FakeGit(bin);
  // Trusting the workspace first leaves the enabled flag as the only reason for the empty section
  // below.
  ASSERT_FALSE(hook::Trust(ws.path(), ""));
  // The search path holds nothing but the fake git, so docker is reported as not found even on a
  // machine that has it.
  environment::ProbeRunner runner({.search_path = bin.path()});
  EnvironmentInputs inputs{.enabled = false, .root = ws.path(), .shell_label = "bash", .runner = &runner};
  EXPECT_EQ(EnvironmentSection(Context::Background(), inputs), "");
  EXPECT_FALSE(std::filesystem::exists(marker));

  inputs.enabled = true;
  const std::string section = EnvironmentSection(Context::Background(), inputs);
  EXPECT_TRUE(strings::HasPrefix(section, "## Environment\n\n- OS: linux/")) << section;
  EXPECT_TRUE(strings::Contains(section, "\n- Shell: bash\n\nDetected tools:\n- git: git version 9.9\n\n"))
      << section;
  EXPECT_TRUE(strings::Contains(section, "- docker: not found\n")) << section;
}

// A workspace the user has not trusted runs no probe at all: one never trusted, a
// directory below a trusted one, a link that was trusted and now leads elsewhere. The
// section still names the platform, the shell and the user's configured tools.
TEST_F(EnvironmentSectionTest, AnUntrustedWorkspaceProbesNothing) {
  fileutil::testing::TempDir bin, dirs;
  const std::string marker = FakeGit(bin);
  const std::string trusted = dirs.Join("trusted"), other = dirs.Join("other"), link = dirs.Join("link");
  std::filesystem::create_directories(trusted + "/sub");
  std::filesystem::create_directories(other);
  std::filesystem::create_symlink(trusted, link);
  // The link is trusted while it leads to the trusted directory and is then pointed at the other
  // one. Trust kept under the link's own name would wrongly let the second root be probed.
  ASSERT_FALSE(hook::Trust(link, ""));
  std::filesystem::remove(link);
  std::filesystem::create_symlink(other, link);
  for (const std::string& root : {other, link, trusted + "/sub"}) {
    environment::ProbeRunner runner({.search_path = bin.path()});
    // The enabled flag is left at its default here and in the last call below, where git does get
    // probed, so the missing probe comes from trust alone.
    EnvironmentInputs inputs{
        .tools = {{"mytool", "/opt/mytool/bin/mytool"}}, .root = root, .shell_label = "bash", .runner = &runner};
    const std::string section = EnvironmentSection(Context::Background(), inputs);
    EXPECT_FALSE(std::filesystem::exists(marker)) << root;
    EXPECT_TRUE(strings::HasPrefix(section, "## Environment\n\n- OS: linux/")) << section;
    EXPECT_TRUE(strings::HasSuffix(section,
                                   "\n- Shell: bash\n\nConfigured tools:\n- mytool: /opt/mytool/bin/mytool\n\n"
                                   "Installed tools were not detected because this workspace is not trusted; "
                                   "check whether a tool exists before relying on it."))
        << section;
    EXPECT_FALSE(strings::Contains(section, "Detected tools:")) << section;
  }
  // Trusted later, the same workspace is probed at once: nothing untrusted was kept.
  environment::ProbeRunner runner({.search_path = bin.path()});
  ASSERT_FALSE(hook::Trust(other, ""));
  const std::string section =
      EnvironmentSection(Context::Background(), {.root = other, .shell_label = "bash", .runner = &runner});
  EXPECT_TRUE(strings::Contains(section, "- git: git version 9.9\n")) << section;
  // Also shows that the fake git does leave its mark, which gives the earlier checks for a missing
  // marker their meaning.
  EXPECT_TRUE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace kestrune::boot
