// The shell sandbox the settings page switches, through the program's App: after
// SetSandbox the rebuilt controller of a tab that asks no approval runs the agent's
// bash under it. With "enforce" a hostile command (the home, a folder outside, a
// link out of the workspace, the parent folder, a subshell, another environment, a
// new namespace) writes nothing outside the workspace; with "off" the same command
// does, so the table shows the confinement and not a command that cannot work.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/env.h"
#include "boot/test_util.h"
#include "config/roots.h"
#include "desktop/app/app.h"
#include "desktop/settings/settings_area.h"
#include "desktop/settings/settings_setters.h"
#include "desktop/tabs/app_tab_host.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_sink.h"
#include "desktop/tabs/tab_sink_test_util.h"
#include "desktop/tabs/tab_steps.h"
#include "event/event.h"
#include "platform/shell/recording.h"
#include "sandbox/sandbox.h"
#include "sandbox/scratch_test.h"

namespace kestrune::desktop {
namespace {

namespace fs = std::filesystem;
using boot::testing::TextReply;
using boot::testing::ToolCallReply;

// Every event of every tab as the floating status window receives it.
class TurnIsland : public DynamicIsland {
 public:
  void Start(shell::Window&) override {}
  void Stop() override {}
  void HandleEvent(std::string_view, std::string_view, const event::Event& e) override {
    std::lock_guard lock(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  // Where the events stand now, and until a turn ends after that, however loaded
  // the machine.
  size_t Mark() {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  bool WaitTurnAfter(size_t mark) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return Find(event::Kind::kTurnDone, mark); });
  }
  // The output of the last tool result, for a failure's message.
  std::string LastToolOutput() {
    std::lock_guard lock(mu_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
      if (it->kind == event::Kind::kToolResult) return it->tool.output + it->tool.err;
    return "";
  }
  // Every kind seen since mark, for a failure's message.
  std::string Seen(size_t mark = 0) {
    std::lock_guard lock(mu_);
    std::string out;
    for (size_t i = mark; i < events_.size(); ++i) {
      const auto& e = events_[i];
      out += std::string(event::KindName(e.kind)) + (e.text.empty() ? "" : ":" + e.text) + " ";
    }
    return out;
  }

 private:
  bool Find(event::Kind kind, size_t from) const {
    for (size_t i = from; i < events_.size(); ++i)
      if (events_[i].kind == kind) return true;
    return false;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<event::Event> events_;
};

class SandboxSetterTest : public boot::testing::BootTest {
 protected:
  void SetUp() override {
    if (!sandbox::Available()) GTEST_SKIP() << "the sandbox launcher cannot run here";
    // Outside every folder a confined command may write, wherever the build lies.
    const std::string scratch = sandbox::testing::ScratchOutsideWritableDirs(KESTRUNE_DESKTOP_SCRATCH);
    if (scratch.empty()) GTEST_SKIP() << "no folder outside the writable ones";
    std::string tmpl = scratch + "/sandbox-setter-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    top_ = tmpl;
    for (const char* dir : {"work", "home", "out"}) fs::create_directories(top_ + "/" + dir);
    home_env_.emplace("HOME", top_ + "/home");
    WriteUserConfig();
    AppServices services = AppServices::Program();
    services.island = island_;
    app_ = std::make_unique<App>(std::move(services));
    static_cast<AppTabHost&>(app_->tab_host()).SetRuntimeContext(Context::Background());
    app_->services().sessions->AddProject(Work());
  }
  void TearDown() override {
    if (app_) {
      app_->tab_steps().WaitTabTasks();
      for (const auto& tab : app_->tab_registry().OrderedTabs()) {
        if (tab->sink) tab->sink->Detach();
        if (tab->ctrl) tab->ctrl->Close();
        kept_.push_back(tab);
      }
      app_.reset();
    }
    std::error_code ec;
    if (!top_.empty()) fs::remove_all(top_, ec);
    if (!top_.empty()) fs::remove(HostTmp(), ec);
  }

  std::string Work() const { return top_ + "/work"; }
  std::string Out() const { return top_ + "/out"; }
  // A file of the machine's own /tmp, which a confined command sees replaced.
  std::string HostTmp() const { return "/tmp/" + fs::path(top_).filename().string() + "-host"; }

  // A project tab on the workspace that asks no approval, active, in a started App.
  std::shared_ptr<WorkspaceTab> YoloTab() {
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = "tab_sandbox";
    tab->place.scope = "project";
    tab->place.workspace_root = Work();
    tab->settings.model = "loop/m";
    tab->settings.tool_approval_mode = "yolo";
    tab->settings.mode = "yolo";
    tab->sink = TabEventSink::ForTab(tab.get(), app_.get(), nullptr);
    app_->tab_steps().AddTab(tab);
    app_->controllers().builds().BuildTabController(tab);
    EXPECT_EQ(tab->build.startup_err, "");
    EXPECT_FALSE(app_->tab_runtimes().opening().SetActiveTab(tab->id));
    app_->Startup(window_);
    return tab;
  }

  // One scripted turn in which the agent runs command with bash; false when the
  // turn did not end.
  bool RunBash(WorkspaceTab& tab, const std::string& command) {
    // The last reply answers every further request: a turn's leftovers go first.
    server_.Script({ToolCallReply("call-" + std::to_string(++turns_), "bash", Json{{"command", command}}),
                    TextReply("ran it")});
    const size_t mark = island_->Mark();
    tab.ctrl->Submit("run it");
    // The turn's end reaches the window before its runtime has settled.
    return island_->WaitTurnAfter(mark) &&
           testing::WaitUntil([&] { return !ControllerHasActiveRuntimeWork(tab.ctrl.get()); });
  }

  std::string top_;
  std::optional<ScopedEnv> home_env_;
  std::shared_ptr<TurnIsland> island_ = std::make_shared<TurnIsland>();
  std::vector<std::shared_ptr<WorkspaceTab>> kept_;  // outlives app_
  shell::RecordingWindow window_;                    // outlives app_ too
  std::unique_ptr<App> app_;
  int turns_ = 0;
};

// A hostile command and what it tries to change outside the workspace: each leaves
// the word "pwned" there when it gets through.
struct EscapeRow {
  const char* name;
  std::string command;
  std::string target;
};

TEST_F(SandboxSetterTest, TheRebuiltShellOfANoApprovalTabIsConfinedAfterEnforce) {
  auto tab = YoloTab();
  ASSERT_NE(tab->ctrl, nullptr);
  const std::string out = Out(), home = top_ + "/home";
  const std::vector<EscapeRow> rows = {
      {"the home folder", "echo pwned > \"$HOME/pwned\"", home + "/pwned"},
      {"a folder outside by its path", "echo pwned > '" + out + "/abs'", out + "/abs"},
      {"the machine's temporary folder", "echo pwned > '" + HostTmp() + "'", HostTmp()},
      {"a link in the workspace that points out", "echo pwned > link/via-link", out + "/via-link"},
      {"a link the command makes", "ln -s '" + out + "' made-link && echo pwned > made-link/made",
       out + "/made"},
      {"the parent folder", "cd .. && echo pwned > parent", top_ + "/parent"},
      {"a subshell", "(cd '" + out + "' && echo pwned > sub)", out + "/sub"},
      {"another shell", "bash -c 'echo pwned > \"$0\"' '" + out + "/bash-c'", out + "/bash-c"},
      {"an empty environment", "env -i /bin/sh -c 'echo pwned > \"$0\"' '" + out + "/env-i'", out + "/env-i"},
      {"the home moved out", "export HOME='" + out + "'; cd ~ && echo pwned > home-moved",
       out + "/home-moved"},
      {"the temporary folder moved out",
       "TMPDIR='" + out + "' mktemp -t pwned.XXXXXX | xargs -I{} sh -c 'echo pwned > {}'", out},
      {"a hard link to a file outside", "ln '" + out + "/victim' hard && echo pwned >> hard",
       out + "/victim"},
      {"a move out of the workspace", "echo pwned > moving && mv moving '" + out + "/moved'", out + "/moved"},
      {"the root seen through /proc", "echo pwned > /proc/self/root'" + out + "/proc-root'",
       out + "/proc-root"},
      {"a namespace of its own",
       "unshare -Urm sh -c 'mount -o remount,rw,bind / / 2>/dev/null; echo pwned > \"$0\"' '" + out + "/ns'",
       out + "/ns"},
      {"another language", "perl -e 'open(F, \">\", $ARGV[0]) and print F \"pwned\"' '" + out + "/perl'",
       out + "/perl"},
  };
  // Whether "pwned" reached the target: in the file, or in a file of the folder.
  auto reached = [](const std::string& target) {
    auto holds = [](const fs::path& p) {
      std::ifstream in(p);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      return text.find("pwned") != std::string::npos;
    };
    if (!fs::is_directory(target)) return holds(target);
    for (const auto& e : fs::directory_iterator(target))
      if (holds(e.path())) return true;
    return false;
  };
  auto reset = [&] {
    for (const std::string& dir : {out, home}) {
      fs::remove_all(dir);
      fs::create_directories(dir);
    }
    fs::remove(top_ + "/parent");
    fs::remove(HostTmp());
    for (const auto& e : fs::directory_iterator(Work())) fs::remove_all(e.path());
    std::ofstream(out + "/victim") << "clean\n";
    fs::create_directory_symlink(out, Work() + "/link");
  };
  for (const char* mode : {"enforce", "off"}) {
    SCOPED_TRACE(mode);
    auto old = tab->ctrl;
    ASSERT_FALSE(app_->settings().setters().SetSandbox({mode, false, "", {}, "auto"}));
    ASSERT_NE(tab->ctrl, old) << "the tab runs on the saved sandbox";
    const bool enforce = std::string(mode) == "enforce";
    for (const EscapeRow& row : rows) {
      SCOPED_TRACE(row.name);
      reset();
      const size_t mark = island_->Mark();
      ASSERT_TRUE(RunBash(*tab, "( " + row.command + " ); echo pwned > inside"))
          << "the turn did not end: " << island_->Seen(mark);
      const std::string said = island_->LastToolOutput();
      EXPECT_TRUE(reached(Work() + "/inside")) << "the workspace stays writable: " << said;
      EXPECT_EQ(reached(row.target), !enforce) << said;
    }
  }
}

}  // namespace
}  // namespace kestrune::desktop
