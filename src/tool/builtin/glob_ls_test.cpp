#include <gtest/gtest.h>

#include <filesystem>

#include "base/filepath.h"
#include "base/strings.h"
#include "fileutil/test_util.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/glob_tool.h"
#include "tool/builtin/ls_tool.h"

namespace kestrune::tool::builtin {
namespace {

namespace fs = std::filesystem;

void GlobPut(const std::string& path, const std::string& data = "x\n") {
  fs::create_directories(filepath::Dir(path));
  fileutil::testing::WriteFileOrDie(path, data);
}

class GlobLsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = *realPath(tmp_.path());
    w_ = base_ + "/w";
    fs::create_directories(w_);
  }
  ExecuteResult Glob(const std::string& pattern, std::vector<std::string> forbid = {}) {
    return NewGlob(w_, paths_, realRoots(forbid))->Execute(Context::Background(), R"({"pattern":")" + pattern + "\"}");
  }
  ExecuteResult Ls(const std::string& args, std::vector<std::string> forbid = {}) {
    return NewListDir(w_, paths_, realRoots(forbid))->Execute(Context::Background(), args);
  }
  fileutil::testing::TempDir tmp_;
  std::string base_, w_;
  std::shared_ptr<PathResolver> paths_ = std::make_shared<PathResolver>();
};

TEST_F(GlobLsTest, BareNamesAndPlainPatterns) {
  GlobPut(w_ + "/a.txt");
  GlobPut(w_ + "/b.md");
  GlobPut(w_ + "/sub/deep/only.txt");
  GlobPut(w_ + "/sub/deep/a.txt");
  GlobPut(w_ + "/secret/only2.txt");
  struct Case {
    std::string pattern, want;
  };
  const std::vector<Case> cases = {
      {"a.txt", w_ + "/a.txt"},  // found in place, no deeper search
      {"*.txt", w_ + "/a.txt"},
      {"only.txt", w_ + "/sub/deep/only.txt"},  // found at any depth
      {"sub/only.txt", "(no matches)"},          // a "/" means no deeper search
      {"*/*/*.txt", w_ + "/sub/deep/a.txt\n" + w_ + "/sub/deep/only.txt"},
      {"sub/*", w_ + "/sub/deep"},  // directories match without "**"
      {"only2.txt", "(no matches)"},
      {"secret/*", "(no matches)"},
  };
  for (const auto& c : cases) {
    auto r = Glob(c.pattern, {w_ + "/secret"});
    EXPECT_FALSE(r.err) << c.pattern << ": " << r.err.Text();
    EXPECT_EQ(r.text, c.want) << c.pattern;
  }
  auto bad = Glob("[");
  EXPECT_EQ(bad.err.Text(), "glob \"" + w_ + "/[\": syntax error in pattern");
}

TEST_F(GlobLsTest, DoubleStarYieldsFilesOnlyOutsideToolDirectories) {
  GlobPut(w_ + "/src/x.go");
  GlobPut(w_ + "/src/.hidden.go");
  GlobPut(w_ + "/src/deep/y.go");
  GlobPut(w_ + "/node_modules/m.go");
  GlobPut(w_ + "/.git/h.go");
  GlobPut(w_ + "/vendor/v.go");
  GlobPut(w_ + "/blocked/b.go");
  fs::create_directories(w_ + "/dir.go");
  auto r = Glob("**/*.go", {w_ + "/blocked"});
  EXPECT_EQ(r.text, strings::Join({w_ + "/src/.hidden.go", w_ + "/src/deep/y.go", w_ + "/src/x.go"}, "\n"));
  EXPECT_EQ(Glob("src/**").text,
            strings::Join({w_ + "/src/.hidden.go", w_ + "/src/deep/y.go", w_ + "/src/x.go"}, "\n"));

  auto missing = Glob("nope/**/*.go");
  EXPECT_EQ(missing.err.Text(), "glob \"" + w_ + "/nope/**/*.go\": stat " + w_ + "/nope: no such file or directory");
  EXPECT_EQ(Glob("src/x.go/**").text, "(no matches)");
}

// A "**" walk judges entries from their directory's verdict; links are judged by
// where they lead, and a base reached through a link by its real path.
TEST_F(GlobLsTest, DoubleStarKeepsForbiddenRootsOut) {
  GlobPut(w_ + "/blocked/in.go");
  GlobPut(w_ + "/blocked/deep/in.go");
  GlobPut(w_ + "/blocked2/next.go");
  GlobPut(w_ + "/src/a.go");
  GlobPut(base_ + "/outside/o.go");
  fs::create_symlink(w_ + "/blocked/in.go", w_ + "/src/to_blocked.go");
  fs::create_symlink(base_ + "/outside/o.go", w_ + "/src/to_outside.go");
  fs::create_directory_symlink(w_, base_ + "/wl");
  const std::vector<std::string> forbid = {w_ + "/blocked"};
  EXPECT_EQ(Glob("**/*.go", forbid).text,
            w_ + "/blocked2/next.go\n" + w_ + "/src/a.go\n" + w_ + "/src/to_outside.go");
  EXPECT_EQ(Glob(base_ + "/wl/**/*.go", forbid).text,
            base_ + "/wl/blocked2/next.go\n" + base_ + "/wl/src/a.go\n" + base_ + "/wl/src/to_outside.go");
  EXPECT_EQ(Glob("blocked/**/*.go", forbid).text, "(no matches)");
  EXPECT_EQ(Glob("**/*.go").text, w_ + "/blocked/deep/in.go\n" + w_ + "/blocked/in.go\n" + w_ +
                                      "/blocked2/next.go\n" + w_ + "/src/a.go\n" + w_ + "/src/to_blocked.go\n" + w_ +
                                      "/src/to_outside.go");
}

TEST_F(GlobLsTest, GlobCapsAtOneThousand) {
  for (int i = 0; i < 1001; ++i) GlobPut(Sprintf("%s/many/f%04d", w_, 1000 - i), "");
  auto plain = Glob("many/*");
  auto lines = strings::Split(plain.text, "\n");
  ASSERT_EQ(lines.size(), 1001u);
  EXPECT_EQ(lines[0], w_ + "/many/f0000");
  EXPECT_EQ(lines[999], w_ + "/many/f0999");
  EXPECT_EQ(lines[1000], "... (truncated at 1000 results)");
  auto deep = Glob("**/f*");
  lines = strings::Split(deep.text, "\n");
  ASSERT_EQ(lines.size(), 1001u);
  EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end() - 1));
  EXPECT_EQ(lines[1000], "... (truncated at 1000 results)");
}

TEST_F(GlobLsTest, ExternalRootsShowTheirToken) {
  GlobPut(base_ + "/ext/docs/a.md");
  paths_->RegisterReadRoot("@ext", base_ + "/ext");
  EXPECT_EQ(Glob("ext/docs/*.md").text, "ext/docs/a.md");
  EXPECT_EQ(Glob("ext/**/*.md").text, "ext/docs/a.md");
  auto missing = Glob("ext/none/**");
  EXPECT_EQ(missing.err.Text(), "glob \"ext/none/**\": stat ext/none: no such file or directory");
  EXPECT_EQ(Ls(R"({"path":"ext"})").text, "docs/\n");
  EXPECT_EQ(Ls(R"({"path":"ext/zz"})").err.Text(), "ls ext/zz: open ext/zz: no such file or directory");
}

TEST_F(GlobLsTest, LsListsOneDirectoryOrTheTree) {
  GlobPut(w_ + "/b.txt", "hello");
  GlobPut(w_ + "/.env", "K=1\n");
  GlobPut(w_ + "/a/c.txt", "12");
  GlobPut(w_ + "/.git/config");
  GlobPut(w_ + "/node_modules/m.js");
  fs::create_directories(w_ + "/empty");
  EXPECT_EQ(Ls("").text, ".env\t4\n.git/\na/\nb.txt\t5\nempty/\nnode_modules/\n");
  EXPECT_EQ(Ls(R"({"path":""})").text, Ls("").text);
  EXPECT_EQ(Ls(R"({"path":"a","recursive":false})").text, "c.txt\t2\n");
  EXPECT_EQ(Ls(R"({"recursive":true})").text, ".env\t4\na/\na/c.txt\t2\nb.txt\t5\nempty/\n");
  EXPECT_EQ(Ls(R"({"path":"empty"})").text, "(empty directory)");
  EXPECT_EQ(Ls(R"({"path":"a"})", {w_ + "/a"}).text, "(empty directory)");
  EXPECT_EQ(Ls(R"({"path":"a","recursive":true})", {w_ + "/a"}).text, "(empty directory)");
  EXPECT_EQ(Ls(R"({"recursive":true})", {w_ + "/a"}).text, ".env\t4\nb.txt\t5\nempty/\n");
  EXPECT_EQ(Ls(R"({"path":"none"})").err.Text(), "ls " + w_ + "/none: open " + w_ + "/none: no such file or directory");
  EXPECT_EQ(Ls(R"({"path":"none","recursive":true})").err.Text(),
            "ls -R " + w_ + "/none: lstat " + w_ + "/none: no such file or directory");
  EXPECT_EQ(Ls(R"({"recursive":"yes"})").err.Text().rfind("invalid args: ", 0), 0u);

  fs::create_directories(w_ + "/onlygit/.git/objects");
  EXPECT_EQ(Ls(R"({"path":"onlygit","recursive":true})").text, "(empty directory tree)");
}

TEST_F(GlobLsTest, RecursiveListingStopsAtDepthAndCap) {
  std::string dir = w_ + "/deep";
  for (int i = 0; i < 60; ++i) dir += "/d";
  GlobPut(dir + "/bottom.txt");
  std::string tree = Ls(R"({"path":"deep","recursive":true})").text;
  EXPECT_EQ(tree.find("bottom.txt"), std::string::npos);
  auto lines = strings::Split(tree, "\n");
  EXPECT_EQ(lines.size(), 52u);  // depths 0..50, then the empty rest after the last line feed
  EXPECT_EQ(std::count(lines[50].begin(), lines[50].end(), '/'), 51);

  for (size_t i = 0; i < kMaxListEntries + 1; ++i) GlobPut(Sprintf("%s/wide/%05d", w_, i), "");
  std::string wide = Ls(R"({"path":"wide","recursive":true})").text;
  EXPECT_TRUE(wide.ends_with(Sprintf("%05d\t0\n... (truncated at %d entries)\n", kMaxListEntries - 1,
                                     kMaxListEntries)));
}

TEST_F(GlobLsTest, CancelledWalkFails) {
  GlobPut(w_ + "/a/b.go");
  CancelableContext canceled = WithCancel(Context::Background());
  canceled.cancel();
  auto got = NewGlob(w_, paths_, {})->Execute(canceled.ctx, R"({"pattern":"**/*.go"})");
  EXPECT_EQ(got.err.Text(), "glob \"" + w_ + "/**/*.go\": context canceled");
  EXPECT_TRUE(got.err.Is(kErrCanceled));
  // A bare name that falls back to the deep search stops alike.
  EXPECT_EQ(NewGlob(w_, paths_, {})->Execute(canceled.ctx, R"({"pattern":"b.go"})").err.Text(),
            "glob \"" + w_ + "/**/b.go\": context canceled");
}

TEST_F(GlobLsTest, SchemasAreTheFixedTexts) {
  EXPECT_EQ(NewGlob("", nullptr, {})->Schema().size(), 149u);
  EXPECT_EQ(NewListDir("", nullptr, {})->Schema().size(), 212u);
}

}  // namespace
}  // namespace kestrune::tool::builtin
