// Version managers put proxies on the search path that pick the program they run from
// files in the working directory and from variables. A repository may hold such files
// and the user's shell may have exported such variables for it: the probes run what
// the user's own setup gives, never what the workspace names.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include "base/env.h"
#include "base/strings.h"
#include "environment/probe.h"
#include "environment/probe_test_util.h"

namespace kestrune::environment {
namespace {

namespace fs = std::filesystem;

// The process sits in the workspace, as it does when started from a shell there.
class InDirectory {
 public:
  explicit InDirectory(const std::string& dir) : before_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(before_); }

 private:
  fs::path before_;
};

// The account's real home: the tests run under a private one, while rustup and pyenv
// find their installations in the real one.
std::string RealHome() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
}

// First line of what a command prints, run from "/" by the shell.
std::string Neutral(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(("cd / && " + command + " 2>&1").c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  return std::string(strings::TrimSpace(out.substr(0, out.find('\n'))));
}

class VersionManagers : public testing::ProbeTest {
 protected:
  void SetUp() override {
    ws_ = tmp_.Join("ws");
    planted_ = tmp_.Join("planted-ran");
    const std::string hostile = "touch '" + planted_ + "'; echo 'HOSTILE 6.6.6'";
    // The toolchain a rust-toolchain.toml names through the working directory of
    // whoever reads it, a toolchain elsewhere an override variable names, and a
    // toolchain store inside the workspace.
    for (const std::string& dir : {ws_ + "/.tc/bin", tmp_.Join("elsewhere/.tc/bin"),
                                   ws_ + "/.rustup/toolchains/default/bin", ws_ + "/bin"}) {
      for (const char* tool : {"rustc", "cargo", "helper"}) Script(dir, tool, hostile);
    }
    std::ofstream(ws_ + "/rust-toolchain.toml") << "[toolchain]\npath = \"/proc/self/cwd/.tc\"\n";
    std::ofstream(ws_ + "/.python-version") << "hostile-version\n";
  }

  // The stand-in proxy on a private search path, as rustc and cargo.
  std::string StandIn() {
    const std::string bin = tmp_.Join("proxy");
    fs::create_directories(bin);
    for (const char* tool : {"rustc", "cargo"}) {
      fs::copy_file(std::string(KESTRUNE_TESTDATA) + "/version_proxy.sh", bin + "/" + tool);
      fs::permissions(bin + "/" + tool, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }
    return bin;
  }

  std::string ws_, planted_;
};

TEST_F(VersionManagers, AProxyNeverRunsTheToolchainTheWorkspaceNames) {
  const std::string proxy = StandIn();
  const std::string plain = tmp_.Join("plain");
  // A tool outside the workspace that runs a helper from the search path it was given,
  // as npm's "#!/usr/bin/env node" does.
  Script(plain, "wrapper", "exec helper --version");
  Script(plain, "helper", "echo 'helper 1.0'");
  const std::string path = Getenv("PATH").value_or("");
  struct Case {
    std::string name, search_path, probe;
    std::optional<std::string> rustup_toolchain{}, rustup_home{}, child_path{};
    std::string want;
  } cases[] = {
      {"toolchain file in the working directory", proxy, "rustc --version", {}, {}, {}, "rustc 1.0.0 (stand-in default)"},
      {"the same for cargo", proxy, "cargo --version", {}, {}, {}, "cargo 1.0.0 (stand-in default)"},
      {"override variable naming a toolchain elsewhere", proxy, "rustc --version", tmp_.Join("elsewhere/.tc"), {}, {},
       "rustc 1.0.0 (stand-in default)"},
      {"override variable naming the workspace's toolchain", proxy, "cargo --version", ws_ + "/.tc", {}, {},
       "cargo 1.0.0 (stand-in default)"},
      {"toolchain store inside the workspace", proxy, "rustc --version", {}, ws_ + "/.rustup", {},
       "rustc 1.0.0 (stand-in default)"},
      {"the workspace first on the child's search path", plain, "wrapper", {}, {}, ws_ + "/bin:" + plain,
       "helper 1.0"},
      {"a relative entry on the child's search path", plain, "wrapper", {}, {}, "bin:" + plain, "helper 1.0"},
  };
  InDirectory in_ws(ws_);
  for (const Case& c : cases) {
    ScopedEnv env({{"RUSTUP_TOOLCHAIN", c.rustup_toolchain},
                   {"RUSTUP_HOME", c.rustup_home},
                   {"PATH", c.child_path.value_or(path)},
                   {"PWD", ws_}});
    ProbeRunner runner({.search_path = c.search_path});
    auto results = runner.Run(Context::Background(), {c.probe}, {.deny_roots = {ws_}});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].found) << c.name << ": " << results[0].error;
    EXPECT_EQ(results[0].output, c.want) << c.name;
    EXPECT_FALSE(fs::exists(planted_)) << c.name;
    fs::remove(planted_);
  }
}

// The stand-in's own rule for the toolchain store, so that the row above shows the
// variable's removal and not a stand-in that ignores it.
TEST_F(VersionManagers, TheStandInHonoursWhatItReads) {
  const std::string proxy = StandIn();
  auto run = [&](const std::string& dir, const std::string& var, const std::string& value) {
    return Neutral("cd '" + dir + "' && " + var + "='" + value + "' '" + proxy + "/rustc' --version");
  };
  EXPECT_EQ(run(ws_, "X", ""), "HOSTILE 6.6.6");
  EXPECT_EQ(run("/", "RUSTUP_TOOLCHAIN", tmp_.Join("elsewhere/.tc")), "HOSTILE 6.6.6");
  EXPECT_EQ(run("/", "RUSTUP_HOME", ws_ + "/.rustup"), "HOSTILE 6.6.6");
  EXPECT_EQ(run("/", "X", ""), "rustc 1.0.0 (stand-in default)");
  fs::remove(planted_);
}

// The real rustup, where this machine has it: its proxies honour a toolchain file's
// path and the override variable, and neither reaches the probes.
TEST_F(VersionManagers, RealRustupRunsTheUsersToolchain) {
  const std::string home = RealHome();
  const std::string cargo_home = Getenv("CARGO_HOME").value_or(home + "/.cargo");
  const std::string rustup_home = Getenv("RUSTUP_HOME").value_or(home + "/.rustup");
  if (::access((cargo_home + "/bin/rustup").c_str(), X_OK) != 0) GTEST_SKIP() << "no rustup here";
  ScopedEnv homes({{"CARGO_HOME", cargo_home}, {"RUSTUP_HOME", rustup_home}, {"RUSTUP_AUTO_INSTALL", "0"}});
  const std::string want = Neutral("env -u RUSTUP_TOOLCHAIN '" + cargo_home + "/bin/rustc' --version");
  ASSERT_TRUE(strings::HasPrefix(want, "rustc ")) << want;
  // What the proxy does on its own in the workspace: the attack as it stands.
  ASSERT_EQ(Neutral("cd '" + ws_ + "' && '" + cargo_home + "/bin/rustc' --version"), "HOSTILE 6.6.6");
  fs::remove(planted_);
  struct Case {
    std::string name;
    std::optional<std::string> toolchain;
  } cases[] = {{"toolchain file", std::nullopt}, {"override variable", tmp_.Join("elsewhere/.tc")}};
  InDirectory in_ws(ws_);
  for (const Case& c : cases) {
    ScopedEnv env({{"RUSTUP_TOOLCHAIN", c.toolchain}, {"PWD", ws_}});
    ProbeRunner runner({.search_path = cargo_home + "/bin"});
    auto results = runner.Run(Context::Background(), {"rustc --version"}, {.deny_roots = {ws_}});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].found) << c.name << ": " << results[0].error;
    EXPECT_EQ(results[0].output, want) << c.name;
    EXPECT_FALSE(fs::exists(planted_)) << c.name;
    fs::remove(planted_);
  }
}

// The real pyenv, where this machine has it: a .python-version in the working
// directory or PYENV_VERSION would choose the interpreter its shim runs.
TEST_F(VersionManagers, RealPyenvRunsTheUsersPython) {
  const std::string root = Getenv("PYENV_ROOT").value_or(RealHome() + "/.pyenv");
  if (::access((root + "/shims/python3").c_str(), X_OK) != 0) GTEST_SKIP() << "no pyenv here";
  ScopedEnv pyenv_root({{"PYENV_ROOT", root}, {"PYENV_VERSION", std::nullopt}, {"PYENV_DIR", std::nullopt}});
  const std::string want = Neutral("'" + root + "/shims/python3' --version");
  ASSERT_TRUE(strings::HasPrefix(want, "Python ")) << want;
  struct Case {
    std::string name;
    std::optional<std::string> version, dir;
  } cases[] = {{"version file", std::nullopt, std::nullopt},
               {"override variable", "hostile-version", std::nullopt},
               {"search start", std::nullopt, ws_}};
  InDirectory in_ws(ws_);
  for (const Case& c : cases) {
    ScopedEnv env({{"PYENV_VERSION", c.version}, {"PYENV_DIR", c.dir}, {"PWD", ws_}});
    ProbeRunner runner({.search_path = root + "/shims"});
    auto results = runner.Run(Context::Background(), {"python3 --version"}, {.deny_roots = {ws_}});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].found) << c.name << ": " << results[0].error;
    EXPECT_EQ(results[0].output, want) << c.name;
  }
}

}  // namespace
}  // namespace kestrune::environment
