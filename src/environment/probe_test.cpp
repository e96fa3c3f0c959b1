#include "environment/probe.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "base/env.h"
#include "environment/probe_test_util.h"
#include "proc/proc_test_util.h"

namespace kestrune::environment {
namespace {

using namespace std::chrono_literals;

class ProbeRun : public testing::ProbeTest {
 protected:
  const ProbeResult& Find(const std::vector<ProbeResult>& results, const std::string& command) {
    for (const auto& r : results) {
      if (r.command == command) return r;
    }
    ADD_FAILURE() << "no result for " << command;
    static const ProbeResult none;
    return none;
  }
};

TEST_F(ProbeRun, RealProgramsGiveTheirOutcomes) {
  const std::string bin = tmp_.Join("bin"), ws = tmp_.Join("ws");
  Script(bin, "errver", "echo 'errver 1.2.3' >&2");
  Script(bin, "failer", "echo 'error: x'; exit 1");
  Script(bin, "silent", "exit 3");
  Script(bin, "twoline", "printf '  v9\\r\\nmore\\n'");
  Script(bin, "both", "echo err >&2; echo out; exit 2");
  Script(bin, "showenv", "echo \"${PROBE_FLAG:-unset}/${DEEPSEEK_API_KEY:-withheld}\"");
  Script(bin, "node", "echo 'node v20'");
  Script(ws + "/bin", "node", "touch '" + tmp_.Join("planted-ran") + "'; echo planted");
  Script(ws + "/bin", "wsonly", "touch '" + tmp_.Join("planted-ran") + "'");
  Script(home_.path() + "/tools", "homever", "echo 'home 1'");
  std::filesystem::create_directories(tmp_.Join("adir"));
  std::ofstream(tmp_.Join("plain")) << "echo never\n";  // not executable
  ScopedEnv secret({{"DEEPSEEK_API_KEY", "sk-test-secret"}, {"PROBE_FLAG", "inherited"}});

  ProbeRunner runner({.search_path = ws + "/bin:" + bin});
  ProbeOptions opts{.overrides = {{"relnode", "bin/node"},
                                  {"gone", "/nonexistent/gone"},
                                  {"homever", "~/tools/homever"},
                                  {"adir", tmp_.Join("adir")},
                                  {"plain", tmp_.Join("plain")},
                                  {"failer", "   "}},
                    .deny_roots = {"  ", ws + "/"},
                    .credential_root = ws};
  struct Case {
    std::string command, binary, output, error;
    bool found;
  } cases[] = {
      {"errver --version", "errver", "errver 1.2.3", "", true},
      {"failer --version", "failer", "", "error: x", false},  // a blank override is no override
      {"silent", "silent", "", "exit exit status 3", false},
      {"twoline", "twoline", "v9", "", true},
      {"both", "both", "", "out", false},
      {"both 2>&1", "both", "", "err", false},
      {"showenv", "showenv", "inherited/withheld", "", true},
      {"PROBE_FLAG=own showenv", "showenv", "own/withheld", "", true},
      {"node --version", "node", "", "not trusted", false},  // the workspace's copy comes first
      {"wsonly", "wsonly", "", "not trusted", false},
      {"relnode", "relnode", "", "not trusted", false},
      {"gone", "gone", "", "not found", false},
      {"adir", "adir", "", "not found", false},
      {"plain", "plain", "", "exit fork/exec " + tmp_.Join("plain") + ": permission denied", false},
      {"homever", "homever", "home 1", "", true},
      {"nosuchprogram --version", "nosuchprogram", "", "not found", false},
      {"   ", "   ", "", "empty command", false},
      {"go $(touch x)", "go $(touch x)", "", "invalid command: shell expansion", false},
      {"go version; rm -rf /", "go version; rm -rf /", "", "invalid command: shell control syntax", false},
  };
  std::vector<std::string> probes;
  for (const auto& c : cases) probes.push_back(c.command);
  auto results = runner.Run(Context::Background(), probes, opts);
  ASSERT_EQ(results.size(), probes.size());
  for (const auto& c : cases) {
    const ProbeResult& r = Find(results, c.command);
    EXPECT_EQ(r.binary, c.binary) << c.command;
    EXPECT_EQ(r.found, c.found) << c.command;
    EXPECT_EQ(r.output, c.output) << c.command;
    EXPECT_EQ(r.error, c.error) << c.command;
  }
  EXPECT_FALSE(std::filesystem::exists(tmp_.Join("planted-ran")));
  for (size_t i = 1; i < results.size(); ++i) {
    const auto &a = results[i - 1], &b = results[i];
    EXPECT_TRUE(a.found > b.found || (a.found == b.found && a.binary <= b.binary))
        << a.binary << " " << b.binary;
  }
}

// Links can make a planted program look as if it lay elsewhere, or a workspace
// reached through a link look like another place; neither may run what lies inside.
TEST_F(ProbeRun, LinksNeverLetAProgramInsideTheWorkspaceRun) {
  namespace fs = std::filesystem;
  const std::string real_ws = tmp_.Join("real-ws"), planted = tmp_.Join("planted-ran");
  const std::string safe = tmp_.Join("safe");
  Script(real_ws + "/bin", "tool", "touch '" + planted + "'; echo planted");
  Script(safe, "tool", "echo 'tool 1'");
  fs::create_symlink(real_ws, tmp_.Join("ws-link"));  // the workspace opened through a link
  fs::create_directories(tmp_.Join("elsewhere"));
  fs::create_symlink(real_ws + "/bin/tool", tmp_.Join("elsewhere/tool"));  // a program linked out
  fs::create_symlink(real_ws + "/bin", tmp_.Join("bin-link"));             // a search directory linked in
  fs::create_directories(real_ws + "/ln");
  fs::create_symlink(safe + "/tool", real_ws + "/ln/tool");  // inside, pointing out
  fs::create_directories(tmp_.Join("real-wsx"));
  Script(tmp_.Join("real-wsx"), "tool", "echo 'sibling 1'");  // a name sharing the prefix
  struct Case {
    std::string search_path, root, override_path, want_error, want_output;
  } cases[] = {
      {real_ws + "/bin", tmp_.Join("ws-link"), "", "not trusted", ""},
      {tmp_.Join("ws-link") + "/bin", real_ws, "", "not trusted", ""},
      {tmp_.Join("elsewhere"), real_ws, "", "not trusted", ""},
      {tmp_.Join("bin-link"), real_ws, "", "not trusted", ""},
      {safe, real_ws, tmp_.Join("elsewhere/tool"), "not trusted", ""},
      {safe, tmp_.Join("ws-link/"), tmp_.Join("elsewhere/./tool"), "not trusted", ""},
      {real_ws + "/ln", real_ws, "", "not trusted", ""},
      {real_ws + "/../real-ws/bin", real_ws, "", "not trusted", ""},
      {tmp_.Join("real-wsx"), real_ws, "", "", "sibling 1"},
      {safe, real_ws, "", "", "tool 1"},
  };
  for (const auto& c : cases) {
    ProbeRunner runner({.search_path = c.search_path});
    ProbeOptions opts{.deny_roots = {c.root}};
    if (!c.override_path.empty()) opts.overrides["tool"] = c.override_path;
    auto results = runner.Run(Context::Background(), {"tool --version"}, opts);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].error, c.want_error) << c.search_path << " " << c.root << " " << c.override_path;
    EXPECT_EQ(results[0].output, c.want_output) << c.search_path;
  }
  EXPECT_FALSE(fs::exists(planted));
}

// A program reached through a link still sees the name it was called by, as tools that
// pick their behaviour from their own name expect.
TEST_F(ProbeRun, ALinkedProgramKeepsItsName) {
  std::filesystem::create_directories(tmp_.Join("bin"));
  std::filesystem::create_symlink(KESTRUNE_ARGV0, tmp_.Join("bin/cargo"));
  ProbeRunner runner({.search_path = tmp_.Join("bin")});
  auto results = runner.Run(Context::Background(), {"cargo --version"}, {});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].output, "called as cargo");
}

bool gone(pid_t pid) {
  auto st = proc::testing::ReadStat(pid);
  return st.pid == 0 || st.state == 'Z';
}

TEST_F(ProbeRun, ASleeperAndItsChildAreKilledAtTheDeadline) {
  const std::string bin = tmp_.Join("bin"), pids = tmp_.Join("pids");
  Script(bin, "sleeper", "sleep 60 & echo $$ $! > '" + pids + "'; wait");
  // Long enough for the script to have written its pids however loaded the machine;
  // the sleeper still outlasts it by far.
  ProbeRunner runner({.search_path = bin, .probe_timeout = 3s, .output_wait = 200ms});
  const auto start = std::chrono::steady_clock::now();
  auto results = runner.Run(Context::Background(), {"sleeper --version"}, {});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].error, "timeout");
  EXPECT_FALSE(results[0].found);
  EXPECT_LT(took, 20s);
  pid_t shell = 0, child = 0;
  std::istringstream(Read(pids)) >> shell >> child;
  ASSERT_GT(child, 0);
  for (int i = 0; i < 6000 && !(gone(shell) && gone(child)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone(shell));
  EXPECT_TRUE(gone(child));
}

// Nothing a probe starts outlives it, also when the probe itself exits normally and its
// child still holds the output open.
TEST_F(ProbeRun, WhatAProbeLeavesBehindIsKilled) {
  const std::string bin = tmp_.Join("bin"), pids = tmp_.Join("pids");
  Script(bin, "leaver", "sleep 60 & echo $! > '" + pids + "'; echo 'leaver 1'");
  ProbeRunner runner({.search_path = bin, .output_wait = 10s});
  const auto start = std::chrono::steady_clock::now();
  auto results = runner.Run(Context::Background(), {"leaver"}, {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].found) << results[0].error;
  EXPECT_EQ(results[0].output, "leaver 1");
  pid_t child = 0;
  std::istringstream(Read(pids)) >> child;
  ASSERT_GT(child, 0);
  for (int i = 0; i < 6000 && !gone(child); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone(child));
}

}  // namespace
}  // namespace kestrune::environment
