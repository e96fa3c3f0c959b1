/*
 * Builds small file trees under a temporary directory, walks them, and checks which entries
 * WalkIgnorer leaves out. Walk plays the part of a real walker and keeps the call order the class
 * needs: Skip for an entry, then Enter before the contents of a directory that was kept. The main
 * test holds the verdicts against a hand-written table and against git's own answer for the same
 * paths. The fixture supplies a home directory with its own git configuration, which the tests
 * that depend on it put in force through ScopedEnv. The last tests check the helper functions
 * directly.
 */
#include "tool/builtin/walk_ignore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/env.h"
#include "base/filepath.h"
#include "fileutil/test_util.h"
#include "proc/command.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/dir_entries.h"

namespace kestrune::tool::builtin {
namespace {

namespace fs = std::filesystem;

void Put(const std::string& path, const std::string& data = "x\n") {
  fs::create_directories(filepath::Dir(path));
  fileutil::testing::WriteFileOrDie(path, data);
}

// Every entry the walk reaches, relative to root, with Skip's verdict; entries
// below a skipped directory are never reached.
std::map<std::string, bool> Walk(const std::string& root, const std::vector<std::string>& forbid = {}) {
  std::map<std::string, bool> seen;
  WalkIgnorer ig(root, forbid);
  // The lambda receives itself as a parameter because it cannot name itself in its own
  // initializer.
  auto visit = [&](auto& self, const std::string& dir) -> void {
    auto entries = readDirSorted(dir);
    // A directory that cannot be read adds no entries and does not stop the walk.
    if (!entries) return;
    for (const auto& e : *entries) {
      std::string path = filepath::Join(dir, e.name);
      bool skip = ig.Skip(path, e.name, e.is_dir);
      seen[*filepath::Rel(root, path)] = skip;
      if (e.is_dir && !skip) {
        // Enter has to precede the recursion: otherwise the children would be judged without this
        // directory's ".gitignore".
        ig.Enter(path);
        self(self, path);
      }
    }
  };
  // The verdict on the root itself is dropped, so its contents are visited whatever Skip says.
  ig.Skip(root, filepath::Base(root), true);
  visit(visit, root);
  return seen;
}

// git check-ignore exits with 0 for an ignored path and 1 for one that is not; any other status is
// a failure of git itself. The verdict therefore comes from the exit code, and err only feeds the
// message. The "--" keeps a path from being read as an option.
bool GitIgnores(const std::string& repo, const std::string& rel) {
  proc::Command cmd(Context::Background(), "git", {"-C", repo, "check-ignore", "-q", "--", rel});
  Error err = cmd.Run();
  auto state = cmd.State();
  EXPECT_TRUE(state && (state->code == 0 || state->code == 1)) << rel << ": " << err.Text();
  return state && state->code == 0;
}

class WalkIgnoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = *realPath(tmp_.path());
    repo_ = base_ + "/repo";
    home_ = base_ + "/home";
    // Only the last section sets core.excludesFile. The key under [core "x"] belongs to a
    // subsection and must not be taken, while [Core] and ExcludesFile must match regardless of
    // case, with the quotes removed and "~" expanded.
    Put(home_ + "/gitconfig", "[user]\n  name = t\n[core \"x\"]\n excludesfile = ~/nothing\n[Core]\n\tExcludesFile = \"~/global-excludes\"\n");
    Put(home_ + "/global-excludes", "*.swp\n*.orig\n");
  }
  fileutil::testing::TempDir tmp_;
  std::string base_, repo_, home_;
};

TEST_F(WalkIgnoreTest, DecisionsAgreeWithGitCheckIgnore) {
  ScopedEnv env({{"HOME", home_}, {"GIT_CONFIG_GLOBAL", home_ + "/gitconfig"}, {"XDG_CONFIG_HOME", ""}});
  fs::create_directories(repo_ + "/.git/info");
  ASSERT_FALSE(proc::Command(Context::Background(), "git", {"init", "-q", repo_}).Run());
  Put(repo_ + "/.git/info/exclude", "secret.txt\n*.bak\n");
  // The two negations reach across files: "!important.bak" overrides "*.bak" from info/exclude,
  // and "!keep.orig" overrides "*.orig" from the global excludes, because a ".gitignore" has the
  // higher precedence.
  Put(repo_ + "/.gitignore",
      "# comment\n*.log\nbuild/\n/dist\ndocs/*.tmp\n!important.bak\n!keep.orig\nlogs/**/debug\ngen/**\n"
      "\\#hash\n  \n");
  // A slash at the start or in the middle ties a pattern to this directory, so "sub/deep.txt"
  // covers a/sub/deep.txt but not a/x/sub/deep.txt.
  Put(repo_ + "/a/.gitignore", "*.o\n/local.txt\nsub/deep.txt\n");
  // The line ends in CRLF; a/b/keep.o is kept only if the carriage return is not read as part of
  // the pattern.
  Put(repo_ + "/a/b/.gitignore", "!keep.o\r\n");
  const std::map<std::string, bool> want = {
      {"x.log", true},          {"src/y.log", true},      {"build", true},
      {"other/build", false},   {"dist", true},           {"src/dist", false},
      {"docs/a.tmp", true},     {"docs/sub/a.tmp", false}, {"secret.txt", true},
      {"a/secret.txt", true},   {"x.bak", true},          {"important.bak", false},
      {"x.swp", true},          {"keep.orig", false},     {"y.orig", true},
      {"a/x.o", true},          {"a/b/x.o", true},        {"a/b/keep.o", false},
      {"c/x.o", false},         {"a/local.txt", true},    {"a/b/local.txt", false},
      {"local.txt", false},     {"a/sub/deep.txt", true}, {"a/x/sub/deep.txt", false},
      {"logs/debug", true},     {"logs/p/q/debug", true}, {"gen", false},
      {"gen/a.txt", true},      {"#hash", true},          {"vendor", true},
  };
  for (const auto& [rel, ignored] : want) {
    // "build/" matches directories only, so build is made through a file inside it, whereas
    // other/build is a plain file and stays. A plain file named gen would block creating
    // gen/a.txt, hence the exclusion below.
    if (rel == "build") {
      Put(repo_ + "/build/out.txt");
    } else if (rel == "vendor") {
      Put(repo_ + "/vendor/lib.go");
    } else if (rel != "gen" && rel != "dist") {
      Put(repo_ + "/" + rel);
    }
  }
  Put(repo_ + "/dist/app.js");
  Put(repo_ + "/.hidden");

  auto seen = Walk(repo_);
  EXPECT_TRUE(seen.at(".git"));
  EXPECT_TRUE(seen.at(".hidden"));
  // Absent rather than true: the walk never went into build.
  EXPECT_FALSE(seen.contains("build/out.txt"));
  for (const auto& [rel, ignored] : want) {
    ASSERT_TRUE(seen.contains(rel)) << rel;
    EXPECT_EQ(seen.at(rel), ignored) << rel;
    // "vendor" is left out by name, which git knows nothing of.
    if (rel != "vendor") {
      EXPECT_EQ(GitIgnores(repo_, rel), ignored) << "git on " << rel;
    }
  }

  // Rooted below the repository root, the ignore files above the root still count.
  auto sub = Walk(repo_ + "/a/b");
  // Walk calls no Enter for its root, so a/b/.gitignore must already be in force when the first
  // entry is judged. "*.o" comes from a/.gitignore, and the exception for keep.o from a/b.
  EXPECT_TRUE(sub.at("x.o"));
  EXPECT_FALSE(sub.at("keep.o"));
}

// With no ".git" entry above the directory, its ".gitignore" has no effect and x.log stays in.
TEST_F(WalkIgnoreTest, OutsideARepositoryOnlyTheFixedRulesApply) {
  const std::string dir = base_ + "/plain";
  Put(dir + "/.gitignore", "*.log\n");
  Put(dir + "/x.log");
  Put(dir + "/.env");
  Put(dir + "/node_modules/m.js");
  Put(dir + "/blocked/f.txt");
  auto seen = Walk(dir, realRoots({dir + "/blocked"}));
  EXPECT_FALSE(seen.at("x.log"));
  EXPECT_TRUE(seen.at(".env"));
  EXPECT_TRUE(seen.at("node_modules"));
  EXPECT_TRUE(seen.at("blocked"));
  EXPECT_FALSE(seen.contains("blocked/f.txt"));
}

TEST_F(WalkIgnoreTest, GitFileMarksRootAndHiddenOrIgnoredStartDisablesAll) {
  // A plain file named ".git", as linked worktrees have, marks the root just as a directory does.
  Put(repo_ + "/.git", "gitdir: /elsewhere\n");
  Put(repo_ + "/.gitignore", "*.log\nout/\n");
  Put(repo_ + "/x.log");
  Put(repo_ + "/out/.h");
  Put(repo_ + "/out/y.log");
  Put(repo_ + "/.cfg/z.log");
  EXPECT_EQ(findRepoRoot(repo_ + "/x.log"), repo_);
  EXPECT_TRUE(Walk(repo_).at("x.log"));
  // "/out" is ignored by pattern and "/.cfg" is hidden. Starting a walk there switches all rules
  // off, so even out/.h and out/y.log are kept.
  for (const std::string start : {"/out", "/.cfg"}) {
    WalkIgnorer ig(repo_ + start, {});
    EXPECT_TRUE(ig.Disabled()) << start;
    auto seen = Walk(repo_ + start);
    for (const auto& [rel, skip] : seen) EXPECT_FALSE(skip) << start << "/" << rel;
  }
}

TEST_F(WalkIgnoreTest, GlobalExcludesLookup) {
  Put(home_ + "/.gitconfig", "[core]\nexcludesfile = ~/from-home\n");
  Put(home_ + "/from-home");
  Put(base_ + "/xdg/git/ignore");
  {
    ScopedEnv env({{"HOME", home_}, {"GIT_CONFIG_GLOBAL", home_ + "/gitconfig"}, {"XDG_CONFIG_HOME", ""}});
    EXPECT_EQ(globalExcludesFile(), home_ + "/global-excludes");
  }
  {
    // Without GIT_CONFIG_GLOBAL the lookup falls back to ~/.gitconfig, whose setting wins over the
    // existing file under XDG_CONFIG_HOME.
    ScopedEnv env({{"HOME", home_}, {"GIT_CONFIG_GLOBAL", std::nullopt}, {"XDG_CONFIG_HOME", base_ + "/xdg"}});
    EXPECT_EQ(globalExcludesFile(), home_ + "/from-home");
  }
  {
    // A configured file that does not exist gives way to the configuration home's.
    ScopedEnv env({{"HOME", home_}, {"GIT_CONFIG_GLOBAL", base_ + "/none"}, {"XDG_CONFIG_HOME", base_ + "/xdg"}});
    EXPECT_EQ(globalExcludesFile(), base_ + "/xdg/git/ignore");
  }
}

TEST(ReanchorPattern, KeepsMeaningForTheDirectory) {
  const std::vector<std::array<std::string, 3>> cases = {
      {"*.o", "", "*.o"},        {"*.o", "a/b", "/a/b/**/*.o"}, {"/x", "a/b", "/a/b/x"},
      {"s/t", "a", "/a/s/t"},    {"dir/", "a", "/a/**/dir/"},  {"!k.o", "a", "!/a/**/k.o"},
      {"\\#h", "a", "/a/**/#h"}, {"\\!x", "", "\\!x"},
  };
  for (const auto& [pattern, base, want] : cases) EXPECT_EQ(reanchorPattern(pattern, base), want) << pattern;
}

TEST(WalkNames, FixedTables) {
  EXPECT_TRUE(isHiddenName(".x"));
  EXPECT_FALSE(isHiddenName("."));
  EXPECT_FALSE(isHiddenName(".."));
  EXPECT_TRUE(skipWalkDir("vendor"));
  EXPECT_FALSE(skipWalkDir("Vendor"));
  EXPECT_TRUE(underDir("/a/b", "/a"));
  // The match must end at a path separator; a shared string prefix is not enough.
  EXPECT_FALSE(underDir("/ab", "/a"));
}

}  // namespace
}  // namespace kestrune::tool::builtin
