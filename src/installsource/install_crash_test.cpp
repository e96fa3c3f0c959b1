// Installs, replaces and removals of skills, plugin packages and MCP servers in a
// child process that the test kills with SIGKILL at a random moment, hundreds of
// times: after every kill the next start (a new tool over the same folders) finds
// the old state or the new one, never half a skill, a record that disagrees with
// the files, or leftovers, and the next install, replace and removal of the name
// all succeed.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "base/test_wait.h"
#include "config/save.h"
#include "fileutil/mkdir.h"
#include "fileutil/temp_file.h"
#include "fileutil/test_children.h"
#include "installsource/install_txn.h"
#include "installsource/plugin_test_util.h"

namespace kestrune::installsource {
namespace {

using fileutil::testing::ReadFileOrDie;
using fileutil::testing::WriteFileOrDie;
using Clock = std::chrono::steady_clock;

// Starts body in a child, which reports a line on out after each step it finishes
// and never returns; waits for its first line and a random count of further ones,
// then for a random part of one step's span as the child has paced them, and kills
// it. Fails the test when the child ends by itself or stays silent for a minute. The
// children come from a fork server made with the Killer, before the loop: forks from
// the test process, which the sanitizer grows as the loop goes on, took a third of
// the loop's CPU. The server is made again once, before the second round: by then
// the test process has made the changes itself, and the children of a server forked
// from it start with the sanitizer's records of their allocations in place instead
// of each making them anew.
class Killer {
 public:
  Killer(uint32_t seed, const std::function<void(int out)>& body)
      : rng_(seed), body_([body](long, int out) {
          body(out);
          return 3;
        }) {
    server_.emplace(body_);
  }

  void Run(int max_extra_lines) {
    if (++rounds_ == 2) {
      server_.reset();
      server_.emplace(body_);
    }
    fileutil::testing::ForkServer& server = *server_;
    const fileutil::testing::ForkServer::Started child = server.Start(0);
    ASSERT_GT(child.pid, 0);
    const int want = 1 + static_cast<int>(rng_() % static_cast<uint32_t>(max_extra_lines + 1));
    int seen = 0;
    const Clock::time_point start = Clock::now();
    Clock::time_point first;
    while (seen < want) {
      pollfd p{child.out, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kTestEventWait).count())) <= 0) break;
      char buf[256];
      const ssize_t n = read(child.out, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == '\n' && ++seen == 1) first = Clock::now();
      }
    }
    // Between two reports the child is somewhere inside a step; a random point of a
    // typical step's span, as the child has paced them, spreads the kills over it.
    // Nothing checked afterwards depends on where the kill landed.
    if (seen >= want && seen > 1) {
      const auto span = (Clock::now() - first) / (seen - 1);
      std::this_thread::sleep_for(span * (rng_() % 1000) / 1000);
    }
    kill(child.pid, SIGKILL);
    const int status = server.Wait();
    close(child.out);
    EXPECT_GE(seen, 1) << "the child never reported (started " << (Clock::now() - start).count() << ")";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  }

 private:
  std::mt19937 rng_;
  fileutil::testing::ForkServer::Body body_;
  std::optional<fileutil::testing::ForkServer> server_;
  int rounds_ = 0;
};

void Report(int out) {
  (void)!write(out, "\n", 1);
}

// Every hidden entry of dir but the name locks: what an interrupted change left.
std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".") && !name.ends_with(".kestrune.lock")) out.push_back(name);
  }
  return out;
}

// Every file below dir with its content, by relative path; links as "-> target".
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = std::filesystem::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + std::filesystem::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = ReadFileOrDie(it->path().string());
    }
  }
  return out;
}

class OnMemoryTemp {
 protected:
  ScopedEnv tmpdir_{"TMPDIR", fileutil::testing::MemoryTempDir()};
};

// OnMemoryTemp comes first, so that the folders of the fixture are made there.
class InstallCrashTest : public OnMemoryTemp, public testing::PluginPackageTest {
 protected:
  ~InstallCrashTest() override { detail::setInstallStepHook(nullptr); }

  Json Apply(Json args) {
    auto t = Tool();
    const Json plan = testing::Call(*t, args);
    args["apply"] = true;
    args["planId"] = plan["planId"];
    return testing::Call(*t, args);
  }
  Json Remove(const std::string& kind, const std::string& name) {
    return testing::Call(*Tool(), {{"op", "uninstall"}, {"kind", kind}, {"name", name}, {"scope", "global"}});
  }
  // In the child: each finished step of a change is a report line, too.
  void ReportSteps(int out) {
    detail::setInstallStepHook([out](std::string_view) {
      Report(out);
      return Error();
    });
  }
};

// What the start of the tool removes: staging and removal leftovers of a name whose
// lock nobody holds, in an install root that is what it says; never those of a live
// install, nor anything in a workspace skill folder that links out of the workspace.
TEST_F(InstallCrashTest, TheStartRemovesOnlyLeftoversNoLiveInstallHolds) {
  fileutil::testing::TempDir outside;
  struct Case {
    std::string name;
    std::string root;  // where the leftover lies
    bool held;         // a live install holds the name's lock
    bool link_out;     // the workspace skill folder is a link to outside
    bool removed;
  } cases[] = {
      {"dead", KH("skills"), false, false, true},
      {"live", KH("skills"), true, false, false},
      {"ws", ws_.Join(".kestrune/skills"), false, false, true},
      {"elsewhere", outside.path(), false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(ws_.Join(".kestrune"));
    fileutil::MkdirAllPath(ws_.Join(".kestrune"), 0755);
    if (c.link_out) {
      ASSERT_EQ(symlink(c.root.c_str(), ws_.Join(".kestrune/skills").c_str()), 0);
    }
    const std::string leftover = c.root + "/." + c.name + ".staging-a1B2c3";
    fileutil::MkdirAllPath(leftover, 0700);
    WriteFileOrDie(leftover + "/SKILL.md", "half\n");
    bool removed = false;
    auto look = [&] {
      (void)Tool();
      removed = !std::filesystem::exists(leftover);
      return Error();
    };
    if (c.held) {
      ASSERT_FALSE(withNameLock(c.root, c.name, look));
    } else {
      ASSERT_FALSE(look());
    }
    EXPECT_EQ(removed, c.removed);
    std::filesystem::remove_all(leftover);
  }
}

// A skill folder of several files, in two versions that share no file content.
TEST_F(InstallCrashTest, SkillInstallsAndRemovalsKilledAnywhere) {
  std::map<std::string, std::string> versions[2];
  std::string sources[2];
  for (int v = 0; v < 2; ++v) {
    sources[v] = src_.Join("v" + std::to_string(v) + "/fmtskill");
    fileutil::MkdirAllPath(sources[v] + "/notes", 0755);
    versions[v]["SKILL.md"] = "---\nname: fmtskill\ndescription: formats, take " + std::to_string(v) +
                              "\n---\nbody " + std::to_string(v) + "\n";
    for (int f = 0; f < 3; ++f) {
      versions[v]["notes/n" + std::to_string(f) + ".txt"] =
          std::string(4096 + f, static_cast<char>('a' + v)) + std::to_string(f);
    }
    for (const auto& [rel, text] : versions[v]) WriteFileOrDie(sources[v] + "/" + rel, text);
  }
  const std::string installed = KH("skills/fmtskill");
  auto install = [&](int v) {
    return Apply({{"source", sources[v]}, {"mode", "copy"}, {"scope", "global"}});
  };

  Killer killer(114, [&](int out) {
    ReportSteps(out);
    for (int i = 0;; ++i) {
      Json r = std::filesystem::exists(std::filesystem::symlink_status(installed))
                   ? Remove("skill", "fmtskill")
                   : install(i % 2);
      if (r["status"] != "done") _exit(4);
      Report(out);
    }
  });
  int present = 0;
  for (int kill = 0; kill < 300; ++kill) {
    SCOPED_TRACE(kill);
    killer.Run(4);
    (void)Tool();  // the next start
    ASSERT_EQ(Leftovers(KH("skills")), std::vector<std::string>{});
    if (std::filesystem::exists(std::filesystem::symlink_status(installed))) {
      ++present;
      const auto tree = Tree(installed);
      ASSERT_TRUE(tree == versions[0] || tree == versions[1])
          << "a partial skill: " << tree.size() << " files";
      ASSERT_EQ(Remove("skill", "fmtskill")["status"], "done");
      ASSERT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(installed)));
    }
    // Installing again (a skill is replaced by removing it and installing it anew).
    ASSERT_EQ(install(kill % 2)["status"], "done");
    ASSERT_EQ(Tree(installed), versions[kill % 2]);
    if (kill % 3 == 0) {
      ASSERT_EQ(Remove("skill", "fmtskill")["status"], "done");
    }
  }
  // Both ends were seen often enough for the loop to mean something.
  EXPECT_GT(present, 30);
  EXPECT_LT(present, 270);
}

TEST_F(InstallCrashTest, PluginInstallsReplacesAndRemovalsKilledAnywhere) {
  std::string sources[3];
  for (int v = 0; v < 3; ++v)
    sources[v] = WritePackage(src_.Join("v" + std::to_string(v) + "/fmt"), "fmt", std::to_string(v + 1));
  auto install = [&](int v, bool replace) { return Install({{"source", sources[v]}, {"replace", replace}}); };
  // What the next start (a session loading the installed packages) must find: no
  // record and no package, or a record naming the package that stands at the root,
  // whole. A sound state leaves its record and version in checked_record and
  // checked_version, so that the state is read once.
  std::vector<std::string> checked_record;
  std::string checked_version;
  auto check = [&]() -> std::string {
    checked_record.clear();
    checked_version.clear();
    const pluginpkg::LoadedPackages loaded = pluginpkg::LoadInstalled(KH());
    if (!loaded.warnings.empty()) return "warning " + loaded.warnings[0];
    const std::vector<std::string> folder = PluginsFolder();
    const std::vector<std::string> recorded = Recorded();
    if (recorded.empty()) return folder.empty() ? "" : "a package without its record";
    if (folder != std::vector<std::string>{"fmt"}) return "a record without its package or leftovers";
    if (loaded.packages.size() != 1) return "the recorded package does not load";
    const std::string version = VersionAt("fmt");
    if (recorded[0] != "fmt " + version + " plugins/fmt") return "record " + recorded[0] + " over " + version;
    const std::string hook = ReadFileOrDie(Root("fmt") + "/hooks/start.sh");
    if (hook != "#!/bin/sh\necho " + version + "\n") return "a partial package";
    checked_record = recorded;
    checked_version = version;
    return "";
  };

  Killer killer(1140, [&](int out) {
    ReportSteps(out);
    for (int i = 0;; ++i) {
      const bool here = !Recorded().empty();
      Json r = !here ? install(i % 3, false) : i % 3 == 0 ? Uninstall("fmt") : install(i % 3, true);
      if (r["status"] != "done") _exit(4);
      Report(out);
    }
  });
  int present = 0;
  for (int kill = 0; kill < 300; ++kill) {
    SCOPED_TRACE(kill);
    killer.Run(6);
    const std::string found = check();
    ASSERT_EQ(found, "");
    if (!checked_record.empty()) {
      ++present;
      ASSERT_EQ(install(kill % 3, true)["status"], "done");  // replace
      ASSERT_EQ(check(), "");
      ASSERT_EQ(Uninstall("fmt")["status"], "done");
      ASSERT_EQ(check(), "");
      ASSERT_TRUE(checked_record.empty());
    }
    ASSERT_EQ(install(kill % 3, false)["status"], "done");
    ASSERT_EQ(check(), "");
    ASSERT_EQ(checked_version, std::to_string(kill % 3 + 1));
    if (kill % 2 == 0) {
      ASSERT_EQ(Uninstall("fmt")["status"], "done");
    }
  }
  EXPECT_GT(present, 30);
  EXPECT_LT(present, 270);
}

// The settings file is replaced through a temporary file beside it, which a kill
// during the save leaves behind; on a real disk the save's flush keeps that window
// open long enough for the loop to land in it, so this one runs where the tests do.
using MCPCrashTest = testing::PluginPackageTest;

TEST_F(MCPCrashTest, InstallsReplacesAndRemovalsKilledAnywhere) {
  fileutil::MkdirAllPath(KH(), 0700);
  const std::string commands[2] = {"/opt/fmtd-one", "/opt/fmtd-two"};
  auto configured = [&]() -> Result<std::vector<std::string>> {
    config::Config cfg = TRY(config::LoadFileForEdit(UserConfig()));
    std::vector<std::string> out;
    for (const auto& p : cfg.plugins) out.push_back(p.name + " " + p.command);
    return out;
  };
  auto act = [&](const std::string& what, int v) {
    Request req;
    req.replace = what == "replace";
    auto tool = Tool();
    Action a;
    if (what == "remove") {
      a = testing::MakeAction("mcp", "remove_mcp_server", "fmtd", "global");
    } else {
      config::PluginEntry e;
      e.name = "fmtd";
      e.command = commands[v];
      a = tool->mcpEntryAction(req, std::move(e), commands[v]);
    }
    a.config_path = UserConfig();
    return tool->apply(Context::Background(), a, req);
  };
  // The entries that the last check found (when it found them sound): the settings
  // are read once per state.
  std::vector<std::string> checked;
  auto check = [&]() -> std::string {
    (void)Tool();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(KH(), ec)) {
      if (fileutil::detail::IsTempSlotName(e.path().filename().string()))
        return "a leftover " + e.path().filename().string();
    }
    auto got = configured();
    if (!got) return "settings do not load: " + got.error().Text();
    if (got->size() > 1) return "two entries";
    if (got->size() == 1 && (*got)[0] != "fmtd " + commands[0] && (*got)[0] != "fmtd " + commands[1])
      return "entry " + (*got)[0];
    checked = std::move(*got);
    return "";
  };

  Killer killer(11400, [&](int out) {
    auto got = configured();
    bool here = got && !got->empty();
    for (int i = 0;; ++i) {
      const std::string what = !here ? "install" : i % 3 == 0 ? "remove" : "replace";
      if (act(what, i % 2)) _exit(4);
      here = what != "remove";
      Report(out);
    }
  });
  int present = 0;
  for (int kill = 0; kill < 300; ++kill) {
    SCOPED_TRACE(kill);
    killer.Run(2);
    ASSERT_EQ(check(), "");
    // The next install (when it is gone), replace and removal of the name.
    if (checked.empty()) {
      ASSERT_FALSE(act("install", 1 - kill % 2));
    } else {
      ++present;
    }
    ASSERT_FALSE(act("replace", kill % 2));
    ASSERT_EQ(*configured(), std::vector<std::string>{"fmtd " + commands[kill % 2]});
    if (kill % 2 == 0) {
      ASSERT_FALSE(act("remove", 0));
      ASSERT_EQ(check(), "");
      ASSERT_TRUE(checked.empty());
    }
  }
  EXPECT_GT(present, 30);
  EXPECT_LT(present, 270);
}

}  // namespace
}  // namespace kestrune::installsource
