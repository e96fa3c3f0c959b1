/*
 * Checks reading, changing and restoring process variables, editing an EnvBuilder, and what a
 * spawned child really receives. Tests that touch the live environment use names carrying the
 * process id. The last test runs env with a built environment and reads its output through a pipe.
 */
#include "base/env.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace kestrune {
namespace {

// Unique per test process, so parallel test runs do not meet.
std::string VarName(std::string_view stem) {
  return "KESTRUNE_ENV_TEST_" + std::string(stem) + "_" + std::to_string(getpid());
}

TEST(Env, SetGetUnset) {
  const std::string name = VarName("A");
  EXPECT_EQ(Getenv(name), std::nullopt);
  ASSERT_TRUE(Setenv(name, "").ok());
  EXPECT_EQ(Getenv(name), "") << "set but empty is not unset";
  ASSERT_TRUE(Setenv(name, "x y=z").ok());
  EXPECT_EQ(LookupEnv(name), "x y=z");
  auto all = Environ();
  EXPECT_NE(std::find(all.begin(), all.end(), name + "=x y=z"), all.end());
  ASSERT_TRUE(Unsetenv(name).ok());
  EXPECT_EQ(Getenv(name), std::nullopt);

  // The explicit length keeps the NUL in the view; a plain literal would stop at "A", which is a
  // valid name.
  for (std::string_view bad : {std::string_view(""), std::string_view("A=B"), std::string_view("A\0B", 3)}) {
    EXPECT_FALSE(Setenv(bad, "v").ok());
    EXPECT_FALSE(Unsetenv(bad).ok());
    EXPECT_EQ(Getenv(bad), std::nullopt);
  }
  EXPECT_FALSE(Setenv(name, std::string_view("a\0b", 3)).ok());
  EXPECT_EQ(Getenv(name), std::nullopt);
}

TEST(Env, ScopedEnvRestoresBothSetAndUnset) {
  const std::string set = VarName("SET"), unset = VarName("UNSET");
  ASSERT_TRUE(Setenv(set, "before").ok());
  {
    ScopedEnv scoped({{set, std::nullopt}, {unset, "now"}});
    EXPECT_EQ(Getenv(set), std::nullopt);
    EXPECT_EQ(Getenv(unset), "now");
    // Destroyed before scoped, so the variable goes from "inner" to unset and then back to
    // "before".
    ScopedEnv nested(set, "inner");
    EXPECT_EQ(Getenv(set), "inner");
  }
  EXPECT_EQ(Getenv(set), "before");
  EXPECT_EQ(Getenv(unset), std::nullopt);
  ASSERT_TRUE(Unsetenv(set).ok());
}

TEST(EnvBuilder, EditsKeepOrderAndDuplicatesCollapse) {
  // "junk" has no '=' and "=x" no name, so both are dropped; "A=3" overwrites the value in A's
  // first slot.
  EnvBuilder b({"A=1", "B=2", "junk", "=x", "A=3", "C=a=b"});
  EXPECT_EQ(b.Entries(), (std::vector<std::string>{"A=3", "B=2", "C=a=b"}));
  // The rejected name changes nothing and the chain carries on.
  b.Set("B", "").Set("D", "4").Unset("A").Set("bad=name", "x");
  EXPECT_EQ(b.Entries(), (std::vector<std::string>{"B=", "C=a=b", "D=4"}));
  EXPECT_EQ(b.Get("B"), "");
  EXPECT_EQ(b.Get("A"), std::nullopt);
  EXPECT_TRUE(EnvBuilder().Entries().empty());

  ScopedEnv scoped(VarName("SNAP"), "snap");
  EXPECT_EQ(EnvBuilder::FromCurrent().Get(VarName("SNAP")), "snap");
}

TEST(EnvBuilder, ChildSeesExactlyTheBuiltEnvironment) {
  ScopedEnv leak(VarName("LEAK"), "must-not-reach-the-child");
  EnvBuilder b;
  b.Set("ONLY", "this one").Set("EMPTY", "");
  auto envp = b.MakeEnvp();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const char* argv[] = {"/usr/bin/env", nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to be closed, or the read loop would never see end of file.
  close(fds[1]);
  ASSERT_EQ(rc, 0) << strerror(rc);
  std::string out;
  char buf[256];
  // Drained before waitpid, so the child cannot block on a full pipe while the parent waits for
  // it.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(out, "ONLY=this one\nEMPTY=\n");
}

}  // namespace
}  // namespace kestrune
