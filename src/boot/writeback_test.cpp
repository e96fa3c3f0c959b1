/*
 * Runs the write-back calls on real settings files in temporary directories, then checks both the
 * result structs and what the files hold. Lists are read back through the config loader, while raw
 * text comparisons show that comments and unrelated settings survive. Most tests pass the
 * fixture's work directory as root; one changes the process's working directory instead. The last
 * test runs calls from several processes and threads at once to show that no entry is lost.
 */
#include "boot/writeback.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/strings.h"
#include "config/save.h"
#include "fileutil/test_util.h"

namespace kestrune::boot {
namespace {

using fileutil::testing::ReadFileOrDie;
using fileutil::testing::WriteFileOrDie;
using Rules = std::vector<std::string>;

// Gives each test its own home and work directory and points the settings variables into that
// home, so a test neither reads nor changes the settings of whoever runs it.
class WritebackTest : public ::testing::Test {
 protected:
  WritebackTest()
      : env_({{"HOME", home_.path()},
              {"XDG_CONFIG_HOME", std::nullopt},
              {"KESTRUNE_HOME", home_.Join("config")},
              {"KESTRUNE_STATE_HOME", home_.Join("state")}}) {}

  std::string project() const { return work_.Join("kestrune.toml"); }
  // A project file whose permissions table holds mode, deny and the given allow list.
  void writeAllow(const Rules& allow) {
    std::string list;
    // Joins the rules as quoted TOML strings: Edit and Bash(ls) become "Edit", "Bash(ls)". Nothing
    // is escaped, so a rule with a quote or backslash would not come through as written.
    for (const auto& r : allow) list += (list.empty() ? "\"" : ", \"") + r + "\"";
    WriteFileOrDie(project(), "# mine\n[permissions]\nmode = \"ask\"\nallow = [" + list +
                                  "]\ndeny = [\"Bash(rm:*)\"]\n");
  }
  // Dereferences the result unchecked, so call it only when the project file is expected to load.
  config::Config loaded() const { return *config::LoadFileForEdit(project()); }

  // The directories must be declared before env_: its initializer uses home_, and members are
  // destroyed in reverse order, so env_ goes while the directory still exists.
  fileutil::testing::TempDir home_;
  fileutil::testing::TempDir work_;
  ScopedEnv env_;
};

TEST_F(WritebackTest, RememberSkipsCoveredRulesAndPrunesThoseItCovers) {
  struct Case {
    Rules stored;
    std::string rule;
    std::string covered_by;  // "" when the rule is written
    Rules after;             // the stored list afterwards
  };
  const std::vector<Case> cases = {
      {{"Edit"}, "write_file(src/a.go)", "Edit", {"Edit"}},
      {{"write_file(src/a.go)", "Bash(git log:*)"}, "Edit", "", {"Bash(git log:*)", "Edit"}},
      {{"Bash(git:*)"}, "Bash(git status)", "Bash(git:*)", {"Bash(git:*)"}},
      {{"Bash(git:*)"}, "Bash(git *)", "Bash(git:*)", {"Bash(git:*)"}},
      {{"Bash(git:*)"}, "Bash(git log:*)", "", {"Bash(git:*)", "Bash(git log:*)"}},
      {{"read_file"}, "read_file(docs/*)", "read_file", {"read_file"}},
      {{"read_file(docs/*)"}, " read_file ", "", {"read_file"}},
      {{"", "  ", "Bash(ls)"}, "Bash(pwd)", "", {"Bash(ls)", "Bash(pwd)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    writeAllow(c.stored);
    // Kept to show that a covered rule leaves the file byte for byte as it was.
    const std::string before = ReadFileOrDie(project());
    control::RememberResult r = rememberPermissionRule(work_.path(), c.rule);
    ASSERT_FALSE(r.Err) << r.Err.Text();
    EXPECT_EQ(r.Path, project());
    EXPECT_EQ(r.Rule, std::string(strings::TrimSpace(c.rule)));
    EXPECT_EQ(r.CoveredBy, c.covered_by);
    EXPECT_EQ(r.Saved, c.covered_by.empty());
    config::Config cfg = loaded();
    EXPECT_EQ(cfg.permissions.allow, c.after);
    EXPECT_EQ(cfg.permissions.mode, "ask");
    EXPECT_EQ(cfg.permissions.deny, Rules{"Bash(rm:*)"});
    const std::string text = ReadFileOrDie(project());
    if (!r.Saved) {
      EXPECT_EQ(text, before);
    }
    // rfind with position 0 can match only at the very start, so this checks that the file still
    // begins with the user's comment.
    EXPECT_EQ(text.rfind("# mine\n", 0), 0u);
  }
}

TEST_F(WritebackTest, RefusedRulesAndUnreadableFilesWriteNothing) {
  writeAllow({"Edit"});
  const std::string good = ReadFileOrDie(project());
  // AddPermissionRule turns this rule down inside the edit callback, so the error comes back and
  // no new list is written.
  control::RememberResult r = rememberPermissionRule(work_.path(), "(x)");
  EXPECT_TRUE(r.Err);
  EXPECT_FALSE(r.Saved);
  EXPECT_EQ(ReadFileOrDie(project()), good);

  // The table header lacks its closing bracket, so the text is not valid TOML and loading fails
  // before any callback sees a list.
  const std::string broken = "[permissions\nallow = [\"Edit\"]\n";
  WriteFileOrDie(project(), broken);
  r = rememberPermissionRule(work_.path(), "Bash(ls)");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.Text().rfind("config " + project() + ": ", 0), 0u) << r.Err.Text();
  EXPECT_FALSE(r.Saved);
  // The text does mention "Edit", but the file cannot be loaded, so no entry is ever compared and
  // the rule counts as not saved.
  EXPECT_EQ(forgetPermissionRule(work_.path(), "Edit").Text(),
            "forget permission rule: rule is no longer saved");
  control::PlanModeReadOnlyCommandTrustResult p = rememberPlanModeReadOnlyCommand(work_.path(), "git log");
  EXPECT_TRUE(p.Err);
  EXPECT_EQ(ReadFileOrDie(project()), broken);
}

// No file is written beforehand, so the edit has to treat a missing file as empty settings and not
// as a failure.
TEST_F(WritebackTest, RememberCreatesAMissingProjectFile) {
  control::RememberResult r = rememberPermissionRule(work_.path(), "Bash(make test)");
  ASSERT_FALSE(r.Err) << r.Err.Text();
  EXPECT_TRUE(r.Saved);
  EXPECT_EQ(loaded().permissions.allow, Rules{"Bash(make test)"});
}

// Without a workspace root the working directory decides: its kestrune.toml, else the
// user file, else a new kestrune.toml there.
TEST_F(WritebackTest, WithoutARootTheWorkingDirectoryDecides) {
  fileutil::testing::TempDir cwd;
  // Records the working directory when constructed, so it must exist before the change below.
  // Being declared after cwd, it is destroyed first, and the process leaves the temporary
  // directory before that is removed.
  struct BackTo {
    std::filesystem::path dir = std::filesystem::current_path();
    ~BackTo() { std::filesystem::current_path(dir); }
  } back_to;
  std::filesystem::current_path(cwd.path());
  const std::string here = cwd.Join("kestrune.toml");
  const std::string user = home_.Join("config/config.toml");
  auto allowIn = [](const std::string& path) { return config::LoadFileForEdit(path)->permissions.allow; };

  control::RememberResult r = rememberPermissionRule("", "Bash(a)");
  // The path is relative here, unlike the one built from a root; it means the file in the current
  // directory.
  EXPECT_EQ(r.Path, "kestrune.toml");
  EXPECT_EQ(allowIn(here), Rules{"Bash(a)"});

  // With the project file gone and a user file present, the next save has to pick the user file.
  std::filesystem::remove(here);
  std::filesystem::create_directories(home_.Join("config"));
  WriteFileOrDie(user, "# user\n");
  r = rememberPermissionRule("", "Bash(b)");
  EXPECT_EQ(allowIn(user), Rules{"Bash(b)"});

  // An empty project file is enough to win over the user file again. The root of two spaces counts
  // as blank, and the user file must keep just the rule it had.
  WriteFileOrDie(here, "");
  r = rememberPermissionRule("  ", "Bash(c)");
  EXPECT_EQ(allowIn(here), Rules{"Bash(c)"});
  EXPECT_EQ(allowIn(user), Rules{"Bash(b)"});
}

TEST_F(WritebackTest, ForgetDropsOnlyTheExactRule) {
  struct Case {
    std::string rule;
    std::string err;
    Rules after;
  };
  // The stored "  Bash(ls) " matches after trimming. "write_file(a.go)" is covered by "Edit" but
  // is no entry of its own, so forgetting it fails and leaves both entries with their spacing.
  const std::vector<Case> cases = {
      {"Bash(ls)", "", {"Edit"}},
      {"write_file(a.go)", "forget permission rule: rule is no longer saved", {"  Bash(ls) ", "Edit"}},
      {"  ", "forget permission rule: empty rule", {"  Bash(ls) ", "Edit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    // Written anew for each row, as the first one removes an entry the others expect.
    writeAllow({"  Bash(ls) ", "Edit"});
    Error err = forgetPermissionRule(work_.path(), c.rule);
    EXPECT_EQ(err ? err.Text() : "", c.err);
    config::Config cfg = loaded();
    EXPECT_EQ(cfg.permissions.allow, c.after);
    EXPECT_EQ(cfg.permissions.deny, Rules{"Bash(rm:*)"});
  }
}

TEST_F(WritebackTest, PlanModeCommandsAreCoveredByLeadingWords) {
  struct Case {
    Rules stored;
    std::string prefix;
    std::string covered_by;
    Rules after;
  };
  // In the first row CoveredBy has one space though the stored text keeps two. In the second the
  // stored command has three words and the prefix two, so it cannot cover, and both are kept. The
  // third shows that case counts.
  const std::vector<Case> cases = {
      {{"git  log"}, "git log --oneline", "git log", {"git  log"}},
      {{"git log --oneline"}, " git log ", "", {"git log --oneline", "git log"}},
      {{"Git log"}, "git log", "", {"Git log", "git log"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    config::Config cfg = config::Default();
    cfg.agent.plan_mode_read_only_commands = c.stored;
    ASSERT_FALSE(config::WriteFile(cfg, project()));
    control::PlanModeReadOnlyCommandTrustResult r = rememberPlanModeReadOnlyCommand(work_.path(), c.prefix);
    ASSERT_FALSE(r.Err) << r.Err.Text();
    EXPECT_EQ(r.Prefix, std::string(strings::TrimSpace(c.prefix)));
    EXPECT_EQ(r.CoveredBy, c.covered_by);
    EXPECT_EQ(r.Saved, c.covered_by.empty());
    EXPECT_EQ(loaded().agent.plan_mode_read_only_commands, c.after);
  }
  // The file left by the last row loads, so the error can only come from the blank prefix.
  EXPECT_EQ(rememberPlanModeReadOnlyCommand(work_.path(), " ").Err.Text(),
            "empty plan-mode read-only command prefix");
}

// Trusting a command changes that one list and leaves the rest of the file as the
// user wrote it.
TEST_F(WritebackTest, PlanModeCommandEditsOnlyItsList) {
  // The comments and blank lines here would be lost if the file were rebuilt from parsed settings
  // alone, so comparing the whole text catches such a rewrite.
  const std::string head = "# my settings\nmodel = \"loop/m\"  # pinned\n\n[agent]\n";
  const std::string tail = "\n[permissions]\nmode = \"ask\"\n";
  WriteFileOrDie(project(), head + "plan_mode_read_only_commands = [\"git log\"]\n" + tail);
  ASSERT_TRUE(rememberPlanModeReadOnlyCommand(work_.path(), "make -n").Saved);
  EXPECT_EQ(ReadFileOrDie(project()),
            head + "plan_mode_read_only_commands = [\"git log\", \"make -n\"]\n" + tail);
}

TEST_F(WritebackTest, MCPTrustGoesToTheFileThatDefinesTheServer) {
  WriteFileOrDie(project(), "[[plugins]]\nname = \"docs\"\ncommand = \"docs-server\"\n");
  // The spaces around both names must be trimmed, or the server would not match the "docs" entry.
  control::MCPReadOnlyTrustResult r = rememberMCPReadOnlyTrust(work_.path(), " docs ", " search ");
  ASSERT_FALSE(r.Err) << r.Err.Text();
  EXPECT_EQ(r.Server, "docs");
  EXPECT_EQ(r.Path, project());
  EXPECT_TRUE(r.Saved);
  // The same tool a second time changes nothing, so it is reported as covered by itself and the
  // list holds it once.
  r = rememberMCPReadOnlyTrust(work_.path(), "docs", "search");
  EXPECT_FALSE(r.Saved);
  EXPECT_EQ(r.CoveredBy, "search");
  EXPECT_EQ(loaded().plugins.at(0).trusted_read_only_tools, Rules{"search"});
}

// Runs each of the calls at once: four in child processes, the rest on threads of
// this one; every child must end well.
void runTogether(const std::vector<std::function<void()>>& calls) {
  // The pipe is the starting signal: nothing is ever written to it, and the children block in read
  // until its last write end is closed.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  // Needs at least four calls, as the index is not checked. The forks come before the threads
  // because a child gets only the forking thread, and a lock held by another thread would stay
  // locked in it.
  for (size_t i = 0; i < 4; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      char byte;
      // A child that kept its own write end open would never see the end of the pipe and would
      // wait forever.
      close(go[1]);
      (void)!read(go[0], &byte, 1);
      calls[i]();
      // Leaves without running destructors or exit handlers; otherwise a child could remove the
      // temporary directories the parent still uses.
      _exit(0);
    }
    children.push_back(pid);
  }
  close(go[0]);
  std::vector<std::thread> threads;
  for (size_t i = 4; i < calls.size(); ++i) threads.emplace_back(calls[i]);
  close(go[1]);  // every child wakes
  for (auto& t : threads) t.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

TEST_F(WritebackTest, ConcurrentRemembersKeepEveryEntry) {
  WriteFileOrDie(project(), "[[plugins]]\nname = \"docs\"\ncommand = \"docs-server\"\n");
  std::vector<std::function<void()>> calls;
  Rules rules, tools, commands;
  // Twelve calls make four processes and eight threads. No entry covers another, since "cmd1" and
  // "cmd10" differ as whole words, so all twelve must end up in each list.
  for (int i = 0; i < 12; ++i) {
    const std::string n = std::to_string(i);
    rules.push_back("Bash(tool" + n + " run)");
    tools.push_back("t" + n);
    commands.push_back("cmd" + n + " --list");
    // i is copied because the loop variable changes and is gone when the calls run. The lists are
    // taken by reference, which works because they are complete before runTogether starts and
    // outlive it.
    calls.push_back([&, i] {
      rememberPermissionRule(work_.path(), rules[i]);
      rememberMCPReadOnlyTrust(work_.path(), "docs", tools[i]);
      rememberPlanModeReadOnlyCommand(work_.path(), commands[i]);
    });
  }
  runTogether(calls);
  config::Config cfg = loaded();
  // The order of the entries depends on who got the lock first, so only the contents are compared;
  // an overwritten update would show as a missing entry.
  auto sorted = [](Rules v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(cfg.permissions.allow), sorted(rules));
  EXPECT_EQ(sorted(cfg.plugins.at(0).trusted_read_only_tools), sorted(tools));
  EXPECT_EQ(sorted(cfg.agent.plan_mode_read_only_commands), sorted(commands));
}

}  // namespace
}  // namespace kestrune::boot
