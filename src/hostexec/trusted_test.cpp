/*
 * Tests that run the executable resolver and the git environment cleaner against real files and,
 * in the last test, a real git. The fixture builds a throwaway tree holding a tool of the same
 * name twice, once inside the workspace that serves as protected root and once outside it. Tests
 * then hand in search paths that lead to the workspace copy in various ways and compare the chosen
 * path, the rewritten environment and the error. The last test joins both halves: the environment
 * the resolver returns is cleaned and then given to git, whose answer shows which repository it
 * used.
 */
#include "hostexec/trusted.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "base/env.h"
#include "hostexec/git_env.h"
#include "proc/command.h"

namespace kestrune::hostexec {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary tree, so links and files added by one are not seen by another.
// ws_ is the protected root, good_ a sibling outside it, and both hold kestrune-tool from the
// start.
class TrustedExecutableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X in place, so the template has to be a writable string, not a
    // literal.
    std::string templ = (fs::temp_directory_path() / "kestrune-hostexec-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    // The tests compare paths as strings with what the resolver returns, which is link-free. If
    // the temporary directory is itself reached through a link, the uncanonical spelling would
    // never match.
    tmp_ = fs::canonical(templ).string();
    ws_ = tmp_ + "/ws";
    fs::create_directories(ws_ + "/bin");
    Tool(ws_ + "/bin");
    good_ = tmp_ + "/good";
    fs::create_directories(good_);
    Tool(good_);
  }
  void TearDown() override { fs::remove_all(tmp_); }

  // The directory has to exist already: the stream does not create it, and fs::permissions throws
  // when there is no file. The permissions replace whatever mode the umask left, so a test can ask
  // for a tool without its execute bit.
  static void Tool(const std::string& dir, fs::perms perms = fs::perms::owner_all) {
    const std::string path = dir + "/kestrune-tool";
    std::ofstream(path) << "#!/bin/sh\necho " << dir << "\n";
    fs::permissions(path, perms);
  }

  // The blank root goes along with ws_ in each call, so a hit in good_ also shows that a blank
  // entry does not protect everything or stop the search.
  Result<TrustedExecutable> Resolve(std::string_view name, std::vector<std::string> env) {
    return ResolveTrustedExecutable(name, env, {"  ", ws_});
  }

  std::string tmp_, ws_, good_;
};

std::string PathOf(const std::vector<std::string>& env) {
  std::string found = "<none>";
  for (const auto& e : env) {
    if (e.rfind("PATH=", 0) == 0) found = e.substr(5);
  }
  return found;
}

TEST_F(TrustedExecutableTest, WorkspaceCopyIsNeverChosen) {
  auto r = Resolve("kestrune-tool", {"HOME=/h", "PATH=" + ws_ + "/bin:" + good_});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->path, good_ + "/kestrune-tool");
  EXPECT_EQ(r->env, (std::vector<std::string>{"HOME=/h", "PATH=" + good_}));

  // Also not when the workspace is reached through a link, or the entry is relative.
  fs::create_directory_symlink(ws_ + "/bin", tmp_ + "/linkbin");
  const auto cwd = fs::current_path();
  // The entries ".", "bin" and the empty one point at the workspace only while it is the current
  // directory. That is state of the whole process, so the old directory is saved first and put
  // back below.
  fs::current_path(ws_);
  // Of these entries linkbin and bin lead to the workspace copy, missing does not exist, and good_
  // gives the hit. good_ with a trailing slash names the same directory again and must not come
  // back as a second entry, so the PATH expected is good_ alone.
  r = Resolve("kestrune-tool",
              {"PATH=" + tmp_ + "/linkbin:.:bin::" + tmp_ + "/missing:" + good_ + ":" + good_ + "/"});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->path, good_ + "/kestrune-tool");
  EXPECT_EQ(PathOf(r->env), good_);

  // The error is copied out before the current directory is put back, because the relative entries
  // have to be resolved while it is still the workspace.
  Error err = Resolve("kestrune-tool", {"PATH=.:bin:" + ws_ + "/bin"}).error();
  fs::current_path(cwd);
  EXPECT_EQ(err.Text(), "trusted executable \"kestrune-tool\" was not found outside protected roots");
}

TEST_F(TrustedExecutableTest, UnusableCandidateCostsItsDirectoryTheTrust) {
  // Three ways to have the right name and still be unusable: a file without execute permission, a
  // directory called kestrune-tool, and a link whose target is the workspace copy.
  const std::string plain = tmp_ + "/plain", dir = tmp_ + "/dir", link = tmp_ + "/link";
  fs::create_directories(plain);
  Tool(plain, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(dir + "/kestrune-tool");
  fs::create_directories(link);
  fs::create_symlink(ws_ + "/bin/kestrune-tool", link + "/kestrune-tool");
  const std::string other = tmp_ + "/other";
  fs::create_directories(other);

  // The three unusable directories come before the hit and other comes after it. other holds no
  // tool at all, yet it stays in the resulting PATH, while the three are removed.
  auto r = Resolve("kestrune-tool", {"PATH=" + plain + ":" + dir + ":" + link + ":" + good_ + ":" + other});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->path, good_ + "/kestrune-tool");
  // Directories after the hit were never examined and stay trusted.
  EXPECT_EQ(PathOf(r->env), good_ + ":" + other);
}

// Each refusal in the search's own words, and why, by the reason a person is told of
// (none for a name that is no name at all).
TEST_F(TrustedExecutableTest, NamesAndErrors) {
  using Why = ExecutableRefused::Why;
  const std::string plain = tmp_ + "/plain", link = tmp_ + "/link", broken = tmp_ + "/broken";
  fs::create_directories(plain);
  Tool(plain, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(link);
  fs::create_symlink(ws_ + "/bin/kestrune-tool", link + "/kestrune-tool");
  // A link whose target does not exist. It has to be told apart from a name that is simply absent,
  // as kBrokenLink instead of kNotFound.
  fs::create_directories(broken);
  fs::create_symlink(tmp_ + "/gone", broken + "/kestrune-tool");
  const std::string not_found = "trusted executable \"kestrune-tool\" was not found outside protected roots";
  struct Case {
    std::string name;
    std::string path;  // the search path
    std::string want;
    // Left unset, the error must carry no ExecutableRefused at all, and named is then not
    // compared.
    std::optional<Why> why;
    // For a bare name this is the candidate's full path when a file was found but unusable, as
    // with plain + "/kestrune-tool". It is the bare name itself when nothing was found or the
    // candidate lies in a protected root.
    std::string named;
  } cases[] = {
      {"  ", good_, "trusted executable name is empty", std::nullopt, ""},
      {"sub/kestrune-tool", good_,
       "trusted executable \"sub/kestrune-tool\" must be an absolute path or a bare name", std::nullopt, ""},
      {ws_ + "/bin/kestrune-tool", good_,
       "executable \"" + ws_ + "/bin/kestrune-tool\" resolves inside a protected root",
       Why::kInsideProtectedRoot, ws_ + "/bin/kestrune-tool"},
      {tmp_ + "/nothing", good_,
       "resolve executable \"" + tmp_ + "/nothing\": lstat " + tmp_ + "/nothing: no such file or directory",
       Why::kNotFound, tmp_ + "/nothing"},
      {good_, good_, "executable \"" + good_ + "\" is not a regular file", Why::kNotFile, good_},
      {"kestrune-tool", tmp_ + "/missing", not_found, Why::kNotFound, "kestrune-tool"},
      // The first candidate refused is the one told of.
      {"kestrune-tool", plain + ":" + broken, not_found, Why::kNotExecutable, plain + "/kestrune-tool"},
      {"kestrune-tool", broken + ":" + plain, not_found, Why::kBrokenLink, broken + "/kestrune-tool"},
      {"kestrune-tool", link, not_found, Why::kInsideProtectedRoot, "kestrune-tool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " on " + c.path);
    auto r = Resolve(c.name, {"PATH=" + c.path});
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.want);
    const auto* why = r.error().As<ExecutableRefused>();
    // Both sides must agree on whether there is a reason before either is dereferenced below.
    ASSERT_EQ(why != nullptr, c.why.has_value());
    if (!why) continue;
    EXPECT_EQ(why->why, *c.why);
    EXPECT_EQ(why->name, c.named);
  }
  // Blanks around a name are trimmed before it is judged, so this counts as an absolute path. By
  // the same rule the name of two blanks in the table is an empty one.
  auto abs = Resolve(" " + good_ + "/kestrune-tool ", {"PATH=" + good_});
  ASSERT_TRUE(abs.has_value());
  EXPECT_EQ(abs->path, good_ + "/kestrune-tool");
}

TEST_F(TrustedExecutableTest, EnvironmentNamesIgnoreCase) {
  // The last PATH-like entry decides; every one of them is replaced by one at the end.
  auto r = Resolve("kestrune-tool", {"PATH=" + ws_ + "/bin", "A=1", "path=" + good_, "NOEQUALS"});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // Both PATH=ws_/bin and path=good_ are gone and a single upper-case PATH stands last. The entry
  // without an equals sign passes through untouched.
  EXPECT_EQ(r->env, (std::vector<std::string>{"A=1", "NOEQUALS", "PATH=" + good_}));

  auto none = Resolve("kestrune-tool", {"A=1"});
  EXPECT_FALSE(none.has_value());
}

TEST(SanitizeGitEnvironment, DropsRedirectsAndPinsPrompts) {
  auto got = SanitizeGitEnvironment({"HOME=/h", "GIT_DIR=/x/.git", "git_work_tree=/x", "Git_Index_File=/i",
                                     "GIT_OBJECT_DIRECTORY=/o", "GIT_ALTERNATE_OBJECT_DIRECTORIES=/a",
                                     "GIT_COMMON_DIR=/c", "GIT_REPLACE_REF_BASE=r", "GIT_TERMINAL_PROMPT=1",
                                     "GIT_LFS_SKIP_SMUDGE=0", "GIT_AUTHOR_NAME=kept", "BROKEN"});
  // The expected value goes through WithGitSafetyOverrides too, so this checks which entries
  // survive and their order, not the overrides themselves. GIT_TERMINAL_PROMPT=1 gives way to the
  // pinned 0, names match in any case, and BROKEN, having no equals sign, is dropped.
  auto want = WithGitSafetyOverrides(
      {"HOME=/h", "GIT_AUTHOR_NAME=kept", "GIT_TERMINAL_PROMPT=0", "GIT_LFS_SKIP_SMUDGE=1"});
  EXPECT_EQ(got, want);

  // Nothing from the environment chooses a program git runs, a configuration or a
  // trace file; the overrides are numbered from scratch.
  got = SanitizeGitEnvironment({"GIT_CONFIG_PARAMETERS='core.pager'='x'",
                                "GIT_CONFIG_COUNT=1",
                                "GIT_CONFIG_KEY_0=core.fsmonitor",
                                "GIT_CONFIG_VALUE_0=./x",
                                "GIT_CONFIG=/c",
                                "GIT_CONFIG_GLOBAL=/g",
                                "GIT_EXEC_PATH=/e",
                                "GIT_SSH_COMMAND=x",
                                "GIT_SSH=x",
                                "git_pager=x",
                                "PAGER=x",
                                "GIT_EDITOR=x",
                                "EDITOR=x",
                                "GIT_ASKPASS=x",
                                "SSH_ASKPASS=x",
                                "GIT_EXTERNAL_DIFF=x",
                                "GIT_PROXY_COMMAND=x",
                                "GIT_TEMPLATE_DIR=/t",
                                "GIT_TRACE=/tmp/t",
                                "GIT_TRACE2_EVENT=/tmp/e",
                                "A=1"});
  // PAGER, EDITOR and SSH_ASKPASS have to go as well, although they lack the GIT_ prefix, since
  // git falls back to them.
  EXPECT_EQ(got, WithGitSafetyOverrides({"A=1", "GIT_TERMINAL_PROMPT=0", "GIT_LFS_SKIP_SMUDGE=1"}));
}

// A real git, run the way the workspace views run it, in a repository whose
// environment tries to point it at another one.
TEST_F(TrustedExecutableTest, RealGitStaysInItsRepository) {
  const std::string repo = ws_ + "/repo", decoy = tmp_ + "/decoy";
  fs::create_directories(repo);
  fs::create_directories(decoy);
  for (const auto& dir : {repo, decoy}) {
    proc::Command init(Context::Background(), "/usr/bin/git", {"init", "-q", dir});
    // With HOME in the temporary tree, a .gitconfig in the real home directory does not affect the
    // repositories made here.
    init.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + tmp_};
    ASSERT_FALSE(init.Run()) << dir;
  }
  std::vector<std::string> env = Environ();
  env.push_back("HOME=" + tmp_);
  env.push_back("GIT_DIR=" + decoy + "/.git");
  env.push_back("git_work_tree=" + decoy);
  env.push_back("GIT_INDEX_FILE=" + decoy + "/.git/bogus-index");
  // Pushed after the inherited variables because the last PATH entry decides. The workspace comes
  // first in it, so the resolver has something to remove.
  env.push_back("PATH=" + ws_ + "/bin:/usr/local/bin:/usr/bin:/bin");

  auto git = ResolveTrustedExecutable("git", env, {ws_});
  ASSERT_TRUE(git.has_value()) << git.error().Text();
  EXPECT_EQ(git->path, fs::canonical("/usr/bin/git").string());
  EXPECT_EQ(PathOf(git->env).find(ws_), std::string::npos);

  // rev-parse prints the git directory in use, so the output names the repository: started in
  // repo, git finds repo/.git unless a variable sends it elsewhere.
  auto run = [&](std::vector<std::string> child_env) {
    proc::Command cmd(Context::Background(), git->path, {"rev-parse", "--absolute-git-dir"});
    cmd.dir = repo;
    cmd.env = std::move(child_env);
    return cmd.Output();
  };
  // Without cleaning, the inherited variables redirect git to the decoy.
  auto redirected = run(git->env);
  ASSERT_FALSE(redirected.err) << redirected.err.Text();
  EXPECT_EQ(redirected.output, decoy + "/.git\n");

  // Cleaning starts from git->env, not from env, so the PATH without the workspace is kept.
  const auto clean = SanitizeGitEnvironment(git->env);
  auto own = run(clean);
  ASSERT_FALSE(own.err) << own.err.Text();
  EXPECT_EQ(own.output, repo + "/.git\n");
  EXPECT_NE(std::find(clean.begin(), clean.end(), "GIT_TERMINAL_PROMPT=0"), clean.end());
  EXPECT_NE(std::find(clean.begin(), clean.end(), "GIT_LFS_SKIP_SMUDGE=1"), clean.end());

  proc::Command status(Context::Background(), git->path, {"status", "--porcelain"});
  status.dir = repo;
  status.env = clean;
  std::ofstream(repo + "/new.txt") << "x";
  auto st = status.Output();
  ASSERT_FALSE(st.err) << st.err.Text();
  EXPECT_EQ(st.output, "?? new.txt\n");
}

}  // namespace
}  // namespace kestrune::hostexec
