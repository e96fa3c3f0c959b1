// A deletion whose process dies between marking the session and its delayed trash:
// the test program runs itself again as that process (a fresh process, never a fork
// of this threaded one), kills it with SIGKILL at that point, and the next real
// build of a controller for the session directory finishes the move into the trash.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/store/session_list.h"
#include "boot/build.h"
#include "control/controller.h"
#include "desktop/app/removals.h"
#include "desktop/app/tab_ends.h"
#include "desktop/app/removal_test_util.h"
#include "desktop/sessions/session_trash.h"
#include "desktop/tabs/runtime_removal_steps.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_turns.h"
#include "event/event.h"
#include "fileutil/atomic_write.h"

namespace kestrune::desktop {
namespace {

namespace fs = std::filesystem;
using testing::WaitUntil;

constexpr const char* kChildRoots = "KESTRUNE_DELETE_CHILD_ROOTS";

// The child: the parent's home, state and workspace, its own model service.
TEST(SessionDeleteCrashChild, DeletesAndHangsBeforeTheMove) {
  const char* roots = std::getenv(kChildRoots);
  if (roots == nullptr) GTEST_SKIP() << "run by the crash test only";
  const std::string home = roots, work = home + "/work";
  provider::testing::SSEServer server;
  ScopedEnv env({{"HOME", home},
                 {"XDG_CONFIG_HOME", std::nullopt},
                 {"KESTRUNE_HOME", home + "/config"},
                 {"KESTRUNE_STATE_HOME", home + "/state"},
                 {"KESTRUNE_CACHE_HOME", home + "/cache"},
                 {"LOOP_KEY", "sk-loop"}});
  boot::testing::WriteFile(home + "/config/config.toml",
                           "default_model = \"loop/m\"\n[[providers]]\nname = \"loop\"\nkind = \"openai\"\n"
                           "base_url = \"" +
                               server.url() + "/v1\"\nmodel = \"m\"\napi_key_env = \"LOOP_KEY\"\n");
  testing::TabEndsOwners app;
  // A second tab, so that no fallback tab is built (its build would finish the
  // deletion itself).
  ASSERT_TRUE(app.tab_runtimes().opening().OpenProjectTab(work, "topic_stays"));
  // The deletion kills the job at once, and on a loaded machine the job can settle
  // before even a nanosecond's grace is seen to end: then the session is trashed
  // during the deletion itself, nothing is left pending, and the child tries again
  // on a fresh session. Only the delayed move hangs, off the main thread.
  const std::thread::id main_thread = std::this_thread::get_id();
  Removals::RemovalSteps steps;
  steps.teardown_grace = std::chrono::nanoseconds(1);
  steps.trash_mover = [home, main_thread](std::string_view dir, std::string_view path, std::string_view key,
                                          const std::function<void()>& before_move) {
    if (std::this_thread::get_id() == main_thread) return TrashSessionArtifactsBeforeMove(dir, path, key, before_move);
    std::ofstream(home + "/in-mover") << "here";
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));  // killed here
    return Error();
  };
  app.tab_ends().removals().SetRemovalSteps(steps);
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto meta = app.tab_runtimes().opening().OpenProjectTab(work, "topic_crash_" + std::to_string(attempt));
    ASSERT_TRUE(meta);
    auto tab = app.tab_registry().TabByID(meta->id);
    ASSERT_TRUE(tab && tab->ctrl);
    ASSERT_FALSE(app.turns().modes().SetModeForTab(tab->id, "yolo"));
    server.Script(
        {boot::testing::ToolCallReply("c1", "bash", Json{{"command", "sleep 60"}, {"run_in_background", true}}),
         boot::testing::TextReply("started")});
    ASSERT_FALSE(app.turns().SubmitToTab(tab->id, "work"));
    ASSERT_TRUE(WaitUntil([&] {
      auto st = tab->ctrl->RuntimeStatus();
      return st.BackgroundJobs > 0 && !st.Running;
    }));
    const std::string path = tab->ctrl->SessionPath();
    ASSERT_FALSE(app.tab_ends().removals().DeleteSession(path));
    if (!agent::IsCleanupPending(path)) continue;
    boot::testing::WriteFile(home + "/session-path", path);
    // Whole or not at all: the parent reads it as soon as it is there.
    ASSERT_FALSE(fileutil::AtomicWriteFile(home + "/marked", "yes", 0600));
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  FAIL() << "every job settled within its grace of a nanosecond";
}

class SessionDeleteCrashTest : public testing::RemovalTest {};

TEST_F(SessionDeleteCrashTest, TheNextBuildFinishesADeletionKilledBeforeItsMove) {
  const std::string roots = home_.path();
  fs::create_directories(roots + "/work");
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=SessionDeleteCrashChild.DeletesAndHangsBeforeTheMove";
  const std::string env = std::string(kChildRoots) + "=" + roots;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::putenv(const_cast<char*>(env.c_str()));
    ::execl(self.c_str(), self.c_str(), filter.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const bool reached =
      WaitUntil([&] { return fs::exists(roots + "/in-mover") && fs::exists(roots + "/marked"); });
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(reached) << "the child never reached its move";
  const std::string path = PrivateRead(roots + "/session-path");
  ASSERT_EQ(PrivateRead(roots + "/marked"), "yes");
  ASSERT_TRUE(fs::exists(path)) << "killed before anything moved";
  ASSERT_TRUE(agent::IsCleanupPending(path));

  WriteUserConfig();  // the child's model service went with it
  boot::Options o;
  o.WorkspaceRoot = roots + "/work";
  o.SessionDir = fs::path(path).parent_path().string();
  o.CleanupPendingReconciler = &RuntimeRemovalSteps::ReconcileDesktopCleanupPending;
  auto built = boot::Build(Context::Background(), std::move(o));
  ASSERT_TRUE(built) << built.error().Text();
  (*built)->Close();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(agent::IsCleanupPending(path));
  const std::string base = fs::path(path).filename().string();
  EXPECT_TRUE(fs::exists(fs::path(path).parent_path() / ".trash" / base / base));
}

}  // namespace
}  // namespace kestrune::desktop
