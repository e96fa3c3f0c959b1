/*
 * Checks the derived values with small tables of input and expected result, then the environment
 * switch and the way a workspace root is chosen. The root tests build real directory trees and
 * move the process into them, since the point is that the working directory has no influence.
 */
#include "boot/derived.h"

#include <gtest/gtest.h>

#include "base/env.h"
#include "boot/root.h"
#include "boot/test_util.h"
#include "event/event.h"
#include "fileutil/test_util.h"

namespace kestrune::boot {
namespace {

using Words = std::optional<std::vector<std::string>>;

TEST(DerivedValues, Table) {
  struct KeepCase {
    Words keep;
    // The expected numbers are the bits themselves: 1 for errors, 2 for user_marked, 3 for both.
    // The unknown word "everything" adds nothing, and the spaces around "errors" are ignored.
    agent::KeepPolicy want;
  } keeps[] = {{std::nullopt, 1},
               {Words{std::vector<std::string>{}}, 0},
               {Words{{" errors ", "user_marked"}}, 3},
               {Words{{"user_marked", "everything"}}, 2}};
  for (const auto& c : keeps) EXPECT_EQ(agentKeepPolicy(c.keep), c.want);

  // One configuration serves the tables below; each sets only the field it tests.
  config::Config cfg;
  struct DepthCase {
    int64_t configured, want;
  } depths[] = {{0, 1}, {-3, 1}, {1, 1}, {4, 4}};
  for (const auto& c : depths) {
    cfg.agent.max_subagent_depth = c.configured;
    EXPECT_EQ(subagentDepthLimit(cfg), c.want) << c.configured;
  }

  // Covers both ends: 100000 is cut to 86400, while 0 must not be taken for an absent value.
  struct StallCase {
    std::optional<int64_t> configured;
    int64_t want;
  } stalls[] = {{std::nullopt, 900}, {-5, 900}, {0, 0}, {100000, 86400}, {60, 60}};
  for (const auto& c : stalls) {
    cfg.tools.background_jobs.stalled_warning_seconds = c.configured;
    EXPECT_EQ(stalledWarningSeconds(cfg), c.want) << c.configured.value_or(-1);
  }

  cfg.agent.max_steps = 40;
  // Zero and negative requests both fall back to the configured 40.
  EXPECT_EQ(effectiveMaxSteps(0, cfg), 40);
  EXPECT_EQ(effectiveMaxSteps(-2, cfg), 40);
  EXPECT_EQ(effectiveMaxSteps(7, cfg), 7);

  struct EffortCase {
    std::string kind, thinking;
    std::optional<std::string> effort;
    std::string want_effort, want_thinking;
  } efforts[] = {
      {"anthropic", "", "high", "high", "adaptive"},
      {"anthropic", "enabled", "high", "high", "enabled"},
      {"anthropic", "", "  ", "  ", ""},   // a blank override changes the effort alone
      {"openai", "", "high", "high", ""},  // only the anthropic kind thinks adaptively
      {"anthropic", "", std::nullopt, "low", ""},
  };
  // Each row starts from a fresh entry with effort "low", so the row without an override shows
  // that the effort is left alone.
  for (const auto& c : efforts) {
    config::ProviderEntry e;
    e.kind = c.kind;
    e.thinking = c.thinking;
    e.effort = "low";
    applyEffortOverride(e, c.effort);
    EXPECT_EQ(e.effort, c.want_effort) << c.kind << " " << c.effort.value_or("<none>");
    EXPECT_EQ(e.thinking, c.want_thinking) << c.kind << " " << c.effort.value_or("<none>");
  }

  EXPECT_EQ(firstNonEmpty({" ", "", " task-model ", "x"}), "task-model");
  EXPECT_EQ(firstNonEmpty({" ", ""}), "");
}

TEST(DerivedValues, ToolSurfaceAndClassification) {
  auto o = longLoopToolSurfaceOptions({"mcp__docs__search"});
  EXPECT_FALSE(o.enabled);
  EXPECT_EQ(o.narrow_after_rounds, 5);
  ASSERT_EQ(o.core.size(), 25u);
  EXPECT_EQ(o.core.front(), "ask");
  EXPECT_EQ(o.core.back(), "write_file");
  EXPECT_EQ(o.policy_pinned, std::vector<std::string>{"mcp__docs__search"});
  // The variable is set for one pass of the loop at a time. The last row has it present but empty,
  // which is not "true".
  for (auto [value, want] : {std::pair{" true ", true}, {"True", false}, {"", false}}) {
    ScopedEnv env("KESTRUNE_MEMORY_COMPILER_LLM_CLASSIFICATION", std::string(value));
    EXPECT_EQ(modelTaskClassificationEnabled(), want) << value;
  }
}

// Runs fn with the working directory at dir, and puts the old one back.
template <class Fn>
void InDir(const std::string& dir, Fn fn) {
  // The working directory belongs to the whole process, so it is saved first and set again after
  // fn; otherwise later relative paths would resolve elsewhere.
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  fn();
  std::filesystem::current_path(old);
}

TEST(WorkspaceRoot, OnlyTheRootAskedForNeverTheWorkingDirectory) {
  fileutil::testing::TempDir tmp;
  // Three layouts: .git as a directory, .git as a file, which Git uses for linked worktrees and
  // submodules, and a tree without either.
  std::filesystem::create_directories(tmp.Join("dirrepo/.git"));
  std::filesystem::create_directories(tmp.Join("dirrepo/src/deep"));
  std::filesystem::create_directories(tmp.Join("filerepo/pkg"));
  testing::WriteFile(tmp.Join("filerepo/.git"), "gitdir: /elsewhere\n");
  std::filesystem::create_directories(tmp.Join("plain/sub"));
  // From inside a repository or not, a blank request is no root at all.
  for (std::string cwd : {"dirrepo/src/deep", "filerepo/pkg", "plain/sub"}) {
    // The paths are absolute, so switching directories does not affect how the next one is found.
    InDir(tmp.Join(cwd), [&] {
      EXPECT_EQ(resolveWorkspaceRoot(""), "") << cwd;
      EXPECT_EQ(resolveWorkspaceRoot(" \t"), "") << cwd;
    });
  }
  // The search starts two levels below the repository and has to climb to the directory that holds
  // .git. The second case shows that a .git file ends the climb as well.
  EXPECT_EQ(nearestGitRoot(tmp.Join("dirrepo/src/deep")), tmp.Join("dirrepo"));
  EXPECT_EQ(nearestGitRoot(tmp.Join("filerepo/pkg")), tmp.Join("filerepo"));
  // A root that is asked for is taken as written, whatever the working directory.
  InDir(tmp.Join("dirrepo/src"), [&] { EXPECT_EQ(resolveWorkspaceRoot("plain/../x"), "plain/../x"); });
  // Nothing exists at this path, so it cannot be a marker.
  EXPECT_FALSE(isGitMarker(tmp.Join("plain/.git")));
}

}  // namespace
}  // namespace kestrune::boot
