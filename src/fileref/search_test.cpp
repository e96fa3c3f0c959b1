/*
 * Runs Search on real temporary trees and compares whole result lists, so order is checked along
 * with content. Paths marks directories with a trailing slash to tell them from files. SearchTree
 * supplies one shared layout for the skip and hidden rules; the later tests build their own for
 * the caps.
 */
#include "fileref/search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fileutil/test_util.h"

namespace kestrune::fileref {
namespace {

using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

void Mkdir(const std::string& p) {
  ASSERT_EQ(::mkdir(p.c_str(), 0755), 0) << p;
}

std::vector<std::string> Paths(const std::vector<SearchResult>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.Path + (r.IsDir ? "/" : ""));
  return out;
}

// One tree for the skip and hidden rules.
class SearchTree : public ::testing::Test {
 protected:
  // Parents come before their children in the list, as Mkdir makes a single level.
  void SetUp() override {
    for (const char* d :
         {"src", "src/build", "dist", "bin", "lib", "lib/bin", ".hidden", "node_modules", "configs", "tmp"}) {
      Mkdir(dir_.Join(d));
    }
    for (const char* f : {"src/app.cfg", "src/build/conf.o", "dist/conf.js", "bin/conftool",
                          "lib/bin/conf.sh", ".hidden/conf.txt", ".conf.local", "node_modules/conf.js",
                          "configs/a.txt", "conf.md", "tmp/conf.log", ".git", "node_modules2"}) {
      WriteFileOrDie(dir_.Join(f), "x");
    }
    // The link's target exists and matches, so following the link would add a visible extra
    // result.
    ASSERT_EQ(::symlink("conf.md", dir_.Join("link-conf.md").c_str()), 0);
  }
  TempDir dir_;
};

// "lib/bin" is searched although "bin" is not, because that rule holds for the path from the root.
// "configs/a.txt" comes last, matching only through its directory.
TEST_F(SearchTree, SkipsGeneratedHiddenAndLinkedEntries) {
  EXPECT_EQ(Paths(Search(dir_.path(), "conf", 20)),
            (std::vector<std::string>{"configs/", "conf.md", "lib/bin/conf.sh", "configs/a.txt"}));
}

// The query is trimmed and lower-cased to ".hid"; its leading dot opens hidden directories, and
// conf.txt matches through the one above it.
TEST_F(SearchTree, DotQueryReachesHiddenEntries) {
  EXPECT_EQ(Paths(Search(dir_.path(), " .Hid ", 20)),
            (std::vector<std::string>{".hidden/", ".hidden/conf.txt"}));
  EXPECT_EQ(Paths(Search(dir_.path(), ".conf", 20)), (std::vector<std::string>{".conf.local"}));
  // Skipped names stay skipped for a dot query too.
  EXPECT_TRUE(Search(dir_.path(), ".git", 20).empty());
}

TEST_F(SearchTree, RefusedQueriesAndRoots) {
  struct Case {
    std::string root, query;
    int limit;
  } cases[] = {{dir_.path(), "c", 20},
               {dir_.path(), "src/app", 20},
               {dir_.path(), "src\\app", 20},
               {dir_.path(), "conf", 0},
               {dir_.path(), "conf", -1},
               {dir_.Join("missing"), "conf", 20},
               {dir_.Join("conf.md"), "conf", 20}};
  // Refused input and a root that cannot be opened as a directory look the same to the caller: an
  // empty list.
  for (const auto& c : cases)
    EXPECT_TRUE(Search(c.root, c.query, c.limit).empty()) << c.query << " " << c.limit;
}

TEST(Search, DirectoriesFirstAtMostFive) {
  TempDir dir;
  // Seven directories match, two more than are offered, yet matcha/inner.txt still follows the
  // file matched by name.
  for (char c = 'a'; c <= 'g'; ++c) Mkdir(dir.Join(std::string("match") + c));
  WriteFileOrDie(dir.Join("matchfile"), "x");
  WriteFileOrDie(dir.Join("matcha/inner.txt"), "x");
  auto got = Paths(Search(dir.path(), "MATCH", 20));
  EXPECT_EQ(got, (std::vector<std::string>{"matcha/", "matchb/", "matchc/", "matchd/", "matche/", "matchfile",
                                           "matcha/inner.txt"}));
  EXPECT_EQ(Paths(Search(dir.path(), "match", 3)),
            (std::vector<std::string>{"matcha/", "matchb/", "matchc/"}));
}

TEST(Search, StopsAfterTheEntryCap) {
  TempDir dir;
  // "a" sorts before "z": the walk spends its whole budget there before "zz-hit".
  Mkdir(dir.Join("a"));
  // Together with "f0-hit" directory "a" holds 10001 files, and "a" itself counts as one entry.
  // "f0-hit" sorts right after "f0", since "-" is less than "0", and so is reached early.
  for (int i = 0; i < kMaxSearchEntries; ++i) WriteFileOrDie(dir.Join("a/f" + std::to_string(i)), "");
  WriteFileOrDie(dir.Join("zz-hit"), "");
  WriteFileOrDie(dir.Join("a/f0-hit"), "");
  EXPECT_EQ(Paths(Search(dir.path(), "hit", 20)), (std::vector<std::string>{"a/f0-hit"}));
}

TEST(PathSegmentContains, MatchesAnySegment) {
  EXPECT_TRUE(detail::pathSegmentContains("Docs/guide.md", "docs"));
  EXPECT_TRUE(detail::pathSegmentContains("a/b/Target.txt", "target"));
  // The query spans two segments, and no single segment contains it.
  EXPECT_FALSE(detail::pathSegmentContains("a/b/c.txt", "a/b"));
}

}  // namespace
}  // namespace kestrune::fileref
