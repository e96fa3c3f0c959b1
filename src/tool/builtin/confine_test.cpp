#include "tool/builtin/confine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/env.h"
#include "config/secret_paths.h"
#include "base/json.h"
#include "base/strings.h"
#include "fileutil/os_error.h"
#include "fileutil/root.h"
#include "fileutil/test_util.h"
#include "proc/command.h"
#include "tool/builtin/read_file.h"

namespace kestrune::tool::builtin {
namespace {

// A store that keeps its secrets in a folder below the state home, registered as the
// program's stores register theirs (the vault does so where the desktop opens it).
const config::SecretPathRegistration kConfineTestVaultSecret(config::SecretRoot::kStateHome, "protected-v1");

namespace fs = std::filesystem;
using fileutil::testing::Exists;
using fileutil::testing::WriteFileOrDie;

class ConfineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = *realPath(tmp_.path());
    w_ = base_ + "/w";
    out_ = base_ + "/out";
    fs::create_directories(w_ + "/sub");
    fs::create_directories(w_ + "/documentation");
    fs::create_directories(out_);
    fs::create_directories(base_ + "/work");
    WriteFileOrDie(out_ + "/secret.txt", "secret");
  }
  void Link(const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  }

  fileutil::testing::TempDir tmp_;
  std::string base_, w_, out_;
};

// What a writer does: check, then create the checked path without following links.
Error WriteConfined(const std::vector<std::string>& roots, const std::string& path) {
  auto real = TRY(confinedRealPath(roots, path));
  auto file = TRY(OpenNoFollow(real, path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  return file.WriteAll("written");
}

TEST_F(ConfineTest, WritesStayInsideTheRootsWhateverTheLinks) {
  Link("documentation", w_ + "/docs");              // a link that stays inside
  Link(out_, w_ + "/escape");                       // a directory outside
  Link("../out", w_ + "/up");                       // relative, climbing out
  Link(out_ + "/new.txt", w_ + "/dangling");        // dangling, target outside
  Link(w_ + "/sub/made.txt", w_ + "/dangling_in");  // dangling, target inside
  Link(w_ + "/chain2", w_ + "/chain1");             // a chain ending outside
  Link("escape/secret.txt", w_ + "/chain2");
  Link(w_ + "/loop_b", w_ + "/loop_a");
  Link(w_ + "/loop_a", w_ + "/loop_b");
  Link(w_, base_ + "/wlink");  // a root given through a link

  struct Case {
    std::string name;
    std::vector<std::string> roots;
    std::string path;
    bool allowed;
    std::string lands;  // the real path a write goes to, when allowed
  } cases[] = {
      {"plain file", {w_}, w_ + "/a.txt", true, w_ + "/a.txt"},
      {"root itself", {w_}, w_, true, w_},
      {"missing subdirectories", {w_}, w_ + "/x/y/new.txt", true, w_ + "/x/y/new.txt"},
      {"dot-dot out", {w_}, w_ + "/../other.txt", false, ""},
      {"dot-dot that stays", {w_}, w_ + "/sub/../b.txt", true, w_ + "/b.txt"},
      {"w is not work", {w_}, base_ + "/work/x", false, ""},
      {"link inside", {w_}, w_ + "/docs/readme.md", true, w_ + "/documentation/readme.md"},
      {"link to outside dir", {w_}, w_ + "/escape/new.txt", false, ""},
      {"relative link out", {w_}, w_ + "/up/new.txt", false, ""},
      {"dangling link out", {w_}, w_ + "/dangling", false, ""},
      {"dangling link in", {w_}, w_ + "/dangling_in", true, w_ + "/sub/made.txt"},
      {"chain ending outside", {w_}, w_ + "/chain1", false, ""},
      {"symlinked root, real path", realRoots({base_ + "/wlink"}), w_ + "/c.txt", true, w_ + "/c.txt"},
      {"symlinked root, linked path", realRoots({base_ + "/wlink"}), base_ + "/wlink/d.txt", true,
       w_ + "/d.txt"},
      {"no roots", {}, out_ + "/free.txt", true, out_ + "/free.txt"},
  };
  for (const auto& c : cases) {
    auto real = confinedRealPath(c.roots, c.path);
    EXPECT_EQ(real.has_value(), c.allowed) << c.name << ": " << (real ? *real : real.error().Text());
    EXPECT_EQ(confine(c.roots, c.path).ok(), c.allowed) << c.name;
    if (!c.allowed || !real) continue;
    EXPECT_EQ(*real, c.lands) << c.name;
    if (c.name != "missing subdirectories" && c.name != "root itself") {
      EXPECT_FALSE(WriteConfined(c.roots, c.path)) << c.name;
      EXPECT_TRUE(Exists(c.lands)) << c.name;
    }
  }
  EXPECT_EQ(fileutil::testing::ListNames(out_), (std::vector<std::string>{"free.txt", "secret.txt"}));
  EXPECT_EQ(fileutil::testing::ReadFileOrDie(out_ + "/secret.txt"), "secret");

  auto looped = confine({w_}, w_ + "/loop_a");
  EXPECT_TRUE(strings::HasPrefix(looped.Text(), "resolve " + w_ + "/loop_a: ")) << looped.Text();
}

TEST_F(ConfineTest, RefusalNamesThePathAndTheRoots) {
  auto err = confine({w_, base_ + "/work"}, w_ + "/../other.txt");
  EXPECT_EQ(err.Text(),
            "path \"" + w_ + "/../other.txt\" is outside the writable roots (writes are confined to " + w_ +
                ", " + base_ +
                "/work); write inside the workspace or a configured allow_write root, or widen [sandbox] "
                "workspace_root / allow_write in the Kestrune project/user config");
}

// The check passed; then a directory on the path, or the file itself, is replaced by
// a link that leads out. The open must fail instead of following it.
TEST_F(ConfineTest, LinkSwappedInBetweenCheckAndOpen) {
  struct Case {
    std::string name;
    std::string path;
    std::string swapped;  // what becomes a link to out_
    std::string target;
  } cases[] = {
      {"directory swapped", w_ + "/sub/f.txt", w_ + "/sub", out_},
      {"file swapped", w_ + "/g.txt", w_ + "/g.txt", out_ + "/g.txt"},
  };
  // With openat2, and with the element-by-element walk of kernels without it.
  for (bool walk : {false, true}) {
    fileutil::detail::ForceNoOpenat2ForTest(walk);
    for (const auto& c : cases) {
      fs::remove_all(c.swapped);
      if (c.name == "directory swapped") fs::create_directories(c.swapped);
      auto real = confinedRealPath({w_}, c.path);
      ASSERT_TRUE(real.has_value()) << c.name;
      fs::remove_all(c.swapped);
      Link(c.target, c.swapped);
      auto file = OpenNoFollow(*real, c.path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_FALSE(file.has_value()) << c.name;
      EXPECT_EQ(fileutil::ErrnoOf(file.error()), ELOOP)
          << c.name << " walk=" << walk << ": " << file.error().Text();
      EXPECT_TRUE(strings::HasPrefix(file.error().Text(), "open " + c.path + ": ")) << file.error().Text();
    }
  }
  fileutil::detail::ForceNoOpenat2ForTest(false);
  EXPECT_EQ(fileutil::testing::ListNames(out_), (std::vector<std::string>{"secret.txt"}));
}

// A cloned repository carries links of its own: none of them lets a write out.
TEST_F(ConfineTest, LinksFromAClonedRepository) {
  const std::string origin = base_ + "/origin";
  fs::create_directories(origin);
  Link(out_, origin + "/vendor");
  Link(out_ + "/planted.txt", origin + "/notes.txt");
  Link("../../out", origin + "/rel");
  auto git = [&](std::vector<std::string> args, const std::string& dir) {
    proc::Command cmd(Context::Background(), "/usr/bin/git", std::move(args));
    cmd.dir = dir;
    cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + base_, "GIT_CONFIG_NOSYSTEM=1"};
    return cmd.CombinedOutput();
  };
  for (auto args : std::vector<std::vector<std::string>>{
           {"init", "-q"},
           {"add", "-A"},
           {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "links"}}) {
    auto r = git(args, origin);
    ASSERT_FALSE(r.err) << r.output;
  }
  auto cloned = git({"clone", "-q", origin, w_ + "/repo"}, base_);
  ASSERT_FALSE(cloned.err) << cloned.output;

  for (const std::string rel : {"repo/vendor/x.txt", "repo/notes.txt", "repo/rel/x.txt"}) {
    EXPECT_TRUE(WriteConfined({w_}, w_ + "/" + rel)) << rel;
  }
  EXPECT_EQ(fileutil::testing::ListNames(out_), (std::vector<std::string>{"secret.txt"}));
}

TEST_F(ConfineTest, ReadsBelowForbiddenRoots) {
  Link(out_ + "/secret.txt", w_ + "/innocent.txt");
  Link(out_, w_ + "/outdir");
  Link(w_ + "/sub", out_ + "/back_in");
  Link(out_ + "/back_in", w_ + "/via");
  const auto forbid = realRoots({out_});
  struct Case {
    std::string path;
    bool forbidden;
  } cases[] = {
      {out_ + "/secret.txt", true},   {w_ + "/innocent.txt", true},
      {w_ + "/outdir/missing", true}, {out_, true},
      {w_ + "/sub", false},           {base_ + "/outside.txt", false},
      {out_ + "/../w/a.txt", false},  {out_ + "/back_in/x", true},
      {w_ + "/via/x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(confineRead(forbid, c.path), c.forbidden) << c.path;
  EXPECT_FALSE(confineRead({}, out_ + "/secret.txt"));
}

TEST_F(ConfineTest, TheApplicationsSecretsAreForbiddenWhateverTheRoots) {
  ScopedEnv homes({{"KESTRUNE_HOME", base_ + "/config"},
                   {"KESTRUNE_STATE_HOME", base_ + "/state"},
                   {"KESTRUNE_CACHE_HOME", base_ + "/cache"}});
  fs::create_directories(base_ + "/config");
  fs::create_directories(base_ + "/state/protected-v1");
  WriteFileOrDie(base_ + "/state/.env", "DEEPSEEK_API_KEY=sk-stored-1\n");
  WriteFileOrDie(base_ + "/config/.env", "OLD_KEY=sk-old-2\n");
  Link(base_ + "/state", w_ + "/state");
  struct Case {
    std::string path;
    bool forbidden;
  } cases[] = {
      {base_ + "/state/.env", true},           {base_ + "/config/.env", true},
      {base_ + "/state/protected-v1/x", true}, {w_ + "/state/.env", true},
      {base_ + "/state/sessions/a", false},    {base_ + "/config/config.toml", false},
  };
  for (const auto& c : cases) EXPECT_EQ(confineRead({}, c.path), c.forbidden) << c.path;
  ToolPtr read = NewReadFile(w_, nullptr, {});
  for (const std::string& path : {std::string("state/.env"), base_ + "/config/.env"}) {
    ExecuteResult r = read->Execute(Context::Background(), MustMarshal({{"path", path}}));
    EXPECT_EQ(r.text.find("sk-"), std::string::npos) << path << ": " << r.text;
    EXPECT_TRUE(r.err) << path;
  }
}

TEST(Within, LexicalAndCaseSensitive) {
  struct Case {
    std::string_view root, path;
    bool want;
  } cases[] = {
      {"/w", "/w", true},       {"/w", "/w/x", true},      {"/w", "/work/x", false},
      {"/w", "/W/x", false},    {"/w", "/w/../x", false},  {"/w", "/", false},
      {"/", "/anything", true}, {"/w", "relative", false}, {"/w", "/w/..x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(within(c.root, c.path), c.want) << c.root << " " << c.path;
}

}  // namespace
}  // namespace kestrune::tool::builtin
