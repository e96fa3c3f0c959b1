// Plugin installs in child processes that die at each step of an activation, or run
// side by side: whatever happens, a package stands at the install root and every
// finished install stays recorded.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "installsource/plugin_test_util.h"

namespace kestrune::installsource {
namespace {

class PluginCrashTest : public testing::PluginPackageTest {
 protected:
  std::string Pkg(const std::string& version, const std::string& name = "fmt") {
    return WritePackage(src_.Join(name), name, version);
  }
  // Starts fn in a child process, which ends when fn returns.
  static pid_t Start(const std::function<void()>& fn) {
    const pid_t pid = fork();
    if (pid == 0) {
      fn();
      _exit(0);
    }
    return pid;
  }
  static int Wait(pid_t pid) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return status;
  }
};

TEST_F(PluginCrashTest, AnInstallKilledAtAnyStepLeavesTheOldOrTheNewPackage) {
  struct Case {
    std::string step;
    std::string standing;  // the version at the root once the next install looked
  } cases[] = {{"staged", "1"}, {"backup", "1"}, {"activate", "1"}, {"record", "2"}, {"commit", "2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    std::filesystem::remove_all(KH());
    ASSERT_EQ(Install({{"source", Pkg("1")}})["status"], "done");
    const std::string src = Pkg("2");
    const int status = Wait(Start([&] {
      detail::setInstallStepHook([&](std::string_view at) {
        if (at == c.step) raise(SIGKILL);
        return Error();
      });
      Install({{"source", src}, {"replace", true}});
    }));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    // The next install of the name finds a package in its way, and nothing else.
    Json next = Install({{"source", Pkg("3")}});
    EXPECT_EQ(next["status"], "failed");
    EXPECT_TRUE(next["actions"][0]["error"].get<std::string>().starts_with(
        "install_source: target already exists: plugin package already exists at "))
        << next.dump();
    EXPECT_EQ(VersionAt("fmt"), c.standing);
    EXPECT_EQ(PluginsFolder(), (std::vector<std::string>{"fmt"}));
    EXPECT_EQ(Install({{"source", Pkg("3")}, {"replace", true}})["status"], "done");
    EXPECT_EQ(VersionAt("fmt"), "3");
    EXPECT_EQ(Recorded(), (std::vector<std::string>{"fmt 3 plugins/fmt"}));
  }
}

TEST_F(PluginCrashTest, ARemovalAfterACrashLeavesNothingBehind) {
  ASSERT_EQ(Install({{"source", Pkg("1")}})["status"], "done");
  const std::string src = Pkg("2");
  const int status = Wait(Start([&] {
    detail::setInstallStepHook([](std::string_view at) {
      if (at == "activate") raise(SIGKILL);  // the old package renamed aside, the new one not yet in place
      return Error();
    });
    Install({{"source", src}, {"replace", true}});
  }));
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  disconnected_.clear();
  EXPECT_EQ(Uninstall("fmt")["status"], "done");
  EXPECT_EQ(disconnected_, (std::vector<std::string>{"fmtd"}))
      << "the restored package's servers are stopped";
  EXPECT_EQ(PluginsFolder(), std::vector<std::string>{});
  EXPECT_TRUE(Recorded().empty());
}

TEST_F(PluginCrashTest, ProcessesInstallingDifferentPackagesKeepEveryRecord) {
  std::vector<std::string> expected;
  for (const char* who : {"a", "b"}) {
    for (int i = 0; i < 3; ++i) {
      const std::string name = std::string(who) + std::to_string(i);
      Pkg("1", name);
      expected.push_back(name + " 1 plugins/" + name);
    }
  }
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    const std::string who = c == 0 ? "a" : "b";
    children[c] = Start([&] {
      for (int i = 0; i < 3; ++i) {
        Json r = Install({{"source", src_.Join(who + std::to_string(i))}});
        if (r["status"] != "done") _exit(1);
      }
    });
  }
  for (pid_t pid : children) {
    const int status = Wait(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(Recorded(), expected);
}

}  // namespace
}  // namespace kestrune::installsource
