#include "loginpath/env_list.h"

#include <gtest/gtest.h>

namespace kestrune::loginpath {
namespace {

using Env = std::vector<std::string>;

TEST(ShellEnvLists, PathMergeAndEntryEdits) {
  struct Merge {
    std::string first, second, want;
  } merges[] = {
      {"/login/bin:/usr/bin", "/usr/bin:/bin", "/login/bin:/usr/bin:/bin"},
      {" /a : :/b:", "/b::/c ", "/a:/b:/c"},
      {"", "/x:/x", "/x"},
      {"/x", "", "/x"},
      {"", "", ""},
  };
  for (const auto& m : merges)
    EXPECT_EQ(mergePathLists(m.first, m.second), m.want) << m.first << " | " << m.second;

  const Env env = {"A=1", "PATH=/a", "B=2", "PATH=/b"};
  EXPECT_EQ(envValue(env, "PATH"), "/b");  // the last one
  EXPECT_EQ(envValue(env, "PAT"), std::nullopt);
  EXPECT_EQ(envValue({"P=", "Q"}, "P"), "");
  EXPECT_EQ(envValue({"Q"}, "Q"), std::nullopt);
  EXPECT_EQ(setEnvValue(env, "PATH", "/c"), (Env{"A=1", "PATH=/c", "B=2"}));
  EXPECT_EQ(setEnvValue({"A=1"}, "PATH", "/c"), (Env{"A=1", "PATH=/c"}));
}

TEST(ShellEnvLists, MergeKeepsLoginEntriesFirstAndSetReplacesInPlace) {
  EXPECT_EQ(mergePathLists("/a:/b", "/b:/c::"), "/a:/b:/c");
  EXPECT_EQ(mergePathLists("", "/x"), "/x");
  EXPECT_EQ(setEnvValue({"A=1", "B=2", "A=3", "C"}, "A", "9"), (Env{"A=9", "B=2", "C"}));
  EXPECT_EQ(envValue({"PATHX=/no", "PATH=/yes"}, "PATH"), "/yes");
}

}  // namespace
}  // namespace kestrune::loginpath
