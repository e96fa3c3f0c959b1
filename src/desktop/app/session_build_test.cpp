// The session trash, side files, topic index and tree announcement in the assembled
// program: real controller builds against a model service on loopback, real session
// directories, and the App the window runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "agent/store/session_list.h"
#include "boot/test_util.h"
#include "config/roots.h"
#include "desktop/app/app.h"
#include "desktop/core/app_events.h"
#include "desktop/sessions/session_trash_test_util.h"
#include "desktop/sessions/session_list_cache.h"
#include "desktop/sessions/session_side_files.h"
#include "desktop/sessions/session_trash.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_sink.h"
#include "desktop/tabs/tab_steps.h"
#include "event/event.h"
#include "platform/shell/recording.h"

namespace kestrune::desktop {
namespace {

using fileutil::testing::Exists;
using fileutil::testing::ListNames;
using fileutil::testing::WriteFileOrDie;

// Polls cond for at most 60 s, however loaded the machine.
template <class F>
bool SessionBuildEventually(F cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class SessionBuildTest : public boot::testing::BootTest {
 protected:
  SessionBuildTest() {
    WriteUserConfig();
    TabSeams seams;
    seams.controller_sink = [this](WorkspaceTab& t) -> event::SinkPtr {
      if (real_sink_) return t.sink;
      return sink_;
    };
    AppServices services = AppServices::StandIns();
    services.tab_seams = std::move(seams);
    app_ = std::make_unique<App>(std::move(services));
  }
  ~SessionBuildTest() override {
    app_->tab_steps().WaitTabTasks();
    for (const auto& tab : app_->tab_registry().OrderedTabs())
      if (tab->ctrl) tab->ctrl->Close();
  }
  std::string Dir() const { return config::ProjectSessionDir(work_.path()); }
  std::shared_ptr<WorkspaceTab> Build(const std::string& session_path = "", const std::string& topic = "") {
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = "tab_" + std::to_string(++tabs_);
    tab->place.scope = "project";
    tab->place.workspace_root = work_.path();
    tab->settings.model = "loop/m";
    tab->session_path = session_path;
    tab->place.topic_id = topic;
    app_->tab_steps().AddTab(tab);
    if (real_sink_) tab->sink = TabEventSink::ForTab(tab.get(), app_.get(), &window_);
    app_->controllers().builds().BuildTabController(tab);
    return tab;
  }

  // Declared first so it goes last: the App's tab tasks emit into it until the App is
  // destroyed.
  shell::RecordingWindow window_;
  std::unique_ptr<App> app_;
  bool real_sink_ = false;
  int tabs_ = 0;
};

TEST_F(SessionBuildTest, BuildReconcilesDeleteAndClearMarkersAndReportsFailures) {
  std::string dir = Dir();
  testing::MakeFullTrashTestSession(dir, "D1.jsonl");
  testing::MakeFullTrashTestSession(dir, "C1.jsonl");
  testing::MakeFullTrashTestSession(dir, "F1.jsonl");
  ASSERT_FALSE(agent::MarkCleanupPending(dir + "/D1.jsonl", "delete"));
  ASSERT_FALSE(agent::MarkCleanupPending(dir + "/C1.jsonl", "clear"));
  // The entry cannot be made where a file stands: this one cannot be finished.
  testing::TrashTestMkdir(dir + "/.trash");
  WriteFileOrDie(dir + "/.trash/F1.jsonl", "in the way");
  ASSERT_FALSE(agent::MarkCleanupPending(dir + "/F1.jsonl", "delete"));

  auto tab = Build();
  ASSERT_NE(tab->ctrl, nullptr) << tab->build.startup_err;
  EXPECT_EQ(ListNames(dir + "/.trash/D1.jsonl").size(), 9u);
  EXPECT_GT(TrashedSessionDeletedAt(dir + "/.trash/D1.jsonl/D1.jsonl"), 0);
  EXPECT_FALSE(Exists(dir + "/D1.jsonl"));
  for (const std::string& p : SessionOwnedArtifactPaths(dir + "/C1.jsonl")) EXPECT_FALSE(Exists(p)) << p;
  EXPECT_TRUE(Exists(dir + "/F1.jsonl"));
  EXPECT_TRUE(agent::IsCleanupPending(dir + "/F1.jsonl"));
  auto notices = sink_->notices(event::Level::kWarn);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].starts_with("cleanup-pending reconciliation failed: " + dir + "/F1.jsonl: ")) << notices[0];
}

// A restore that finds a "delete" marker of an earlier failed move leaves a session
// that lists, resumes and survives the next build for its directory.
TEST_F(SessionBuildTest, RestoredSessionWithLeftoverMarkerStaysLive) {
  std::string dir = Dir();
  testing::MakeFullTrashTestSession(dir, "X.jsonl", "keep me");
  std::string path = dir + "/X.jsonl";
  ASSERT_FALSE(TrashSessionArtifactsBeforeMove(dir, path, "X.jsonl", nullptr));
  ASSERT_FALSE(agent::MarkCleanupPending(path, "delete"));
  ASSERT_FALSE(RestoreTrashedSessionFile(dir, dir + "/.trash/X.jsonl/X.jsonl"));
  auto listed = agent::ListSessions(dir);
  ASSERT_TRUE(listed);
  bool found = false;
  for (const auto& info : *listed) found = found || info.path == path;
  EXPECT_TRUE(found);
  auto tab = Build(path);
  ASSERT_NE(tab->ctrl, nullptr) << tab->build.startup_err;
  EXPECT_EQ(tab->ctrl->SessionPath(), path);
  bool resumed = false;
  for (const auto& m : tab->ctrl->History()) resumed = resumed || m.content == "keep me";
  EXPECT_TRUE(resumed);
  EXPECT_TRUE(Exists(path));
  EXPECT_FALSE(Exists(dir + "/.trash/X.jsonl"));
}

constexpr const char* kTrashChildPipe = "KESTRUNE_TRASH_CHILD_PIPE";
constexpr const char* kTrashChildDir = "KESTRUNE_TRASH_CHILD_DIR";
constexpr const char* kTrashChildName = "KESTRUNE_TRASH_CHILD_NAME";

// The child of the test below: trashes the session it is given, each move taking a
// moment and told on the pipe before it is made, until it is killed.
TEST(SessionBuildTrashChild, TrashesMoveByMove) {
  const char* pipe = std::getenv(kTrashChildPipe);
  const char* dir = std::getenv(kTrashChildDir);
  const char* name = std::getenv(kTrashChildName);
  if (pipe == nullptr || dir == nullptr || name == nullptr) GTEST_SKIP() << "run by the killed trash test only";
  const int out = std::atoi(pipe);
  SessionMoveOps ops = DefaultSessionMoveOps();
  auto real = ops.rename;
  // Each move takes a moment, so that the kill lands among them.
  ops.rename = [&](const std::string& a, const std::string& b) {
    if (::write(out, "r", 1) != 1) ::_exit(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return real(a, b);
  };
  ScopedSessionMoveOps scoped(ops);
  ::_exit(TrashSessionArtifactsBeforeMove(dir, std::string(dir) + "/" + name, name, nullptr) ? 1 : 0);
}

// A trash killed at a random point, then the next build for the directory: the
// session is whole in the trash or whole where it was.
TEST_F(SessionBuildTest, KilledTrashIsFinishedByTheNextBuild) {
  std::string dir = Dir();
  std::mt19937 rng(std::random_device{}());
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=SessionBuildTrashChild.TrashesMoveByMove";
  for (int round = 0; round < 4; ++round) {
    std::string name = "K" + std::to_string(round) + ".jsonl", path = dir + "/" + name;
    testing::MakeFullTrashTestSession(dir, name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The trashing process is this program run again, never a fork left to run on:
    // forked from this process while the tabs of the rounds before are at work, a
    // child inherits the locks their threads hold (the allocator's among them) and can
    // hang before its first move, and this test with it. Everything the exec needs
    // is made before the fork.
    std::vector<std::string> env_strings = {std::string(kTrashChildPipe) + "=" + std::to_string(fds[1]),
                                            std::string(kTrashChildDir) + "=" + dir,
                                            std::string(kTrashChildName) + "=" + name};
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    for (std::string& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      ::execve(self.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    int kill_after = std::uniform_int_distribution<int>(1, 11)(rng);
    char c;
    for (int seen = 0; seen < kill_after && ::read(fds[0], &c, 1) == 1; ++seen) {
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(fds[0]);
    auto tab = Build();
    ASSERT_NE(tab->ctrl, nullptr) << tab->build.startup_err;
    bool whole_trash = Exists(dir + "/.trash/" + name + "/" + name) && !Exists(path) &&
                       ListNames(dir + "/.trash/" + name).size() == 9u;
    bool whole_live = Exists(path) && !agent::IsCleanupPending(path) && !Exists(dir + "/.trash/" + name) &&
                      Exists(dir + "/subagents/sa_one_K" + std::to_string(round) + ".jsonl");
    EXPECT_TRUE(whole_trash || whole_live) << "round " << round << " killed after " << kill_after;
    tab->ctrl->Close();
  }
}

// A turn that fails after a tool call: its notice lands once, after the turn's
// messages, in the turn's transcript display.
TEST_F(SessionBuildTest, FailedTurnNoticeFollowsTheTurnsMessages) {
  real_sink_ = true;
  auto tab = Build();
  ASSERT_NE(tab->ctrl, nullptr) << tab->build.startup_err;
  std::string dir = tab->ctrl->SessionDir(), path = tab->ctrl->SessionPath();
  // Without a visible user message nothing is recorded.
  FlushTurnFailureDisplay(*tab->ctrl, dir, "boom");
  EXPECT_TRUE(SessionTranscriptDisplayTurns(dir, path).empty());

  server_.Push(boot::testing::ToolCallReply("call_1", "no_such_tool", Json::object()));
  boot::testing::Reply refused;
  refused.status = 400;
  refused.content_type = "application/json";
  refused.body = R"({"error":{"message":"the model refuses","type":"invalid_request_error"}})";
  server_.Push(refused);
  tab->ctrl->Submit("please fail");
  std::vector<TranscriptDisplayTurn> turns;
  ASSERT_TRUE(SessionBuildEventually([&] {
    turns = SessionTranscriptDisplayTurns(dir, path);
    return !turns.empty() && turns.back().messages.back().role == "notice";
  })) << "no notice recorded";
  ASSERT_EQ(turns.size(), 1u);
  const auto& messages = turns[0].messages;
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[0].role, "assistant");
  EXPECT_EQ(messages[1].role, "tool");
  EXPECT_EQ(messages.back().level, "warn");
  std::string notice = messages.back().content;
  EXPECT_NE(notice.find("HTTP 400"), std::string::npos) << notice;
  // Again, and blank: nothing more.
  FlushTurnFailureDisplay(*tab->ctrl, dir, notice);
  FlushTurnFailureDisplay(*tab->ctrl, dir, "   ");
  auto again = SessionTranscriptDisplayTurns(dir, path);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].messages, messages);
}

// Opening a topic's tab resumes the newest session of that topic.
TEST_F(SessionBuildTest, OpeningATopicResumesItsNewestSession) {
  std::string dir = Dir();
  auto session = [&](const std::string& name, int64_t at) {
    std::string path = dir + "/" + name;
    testing::TrashTestMkdir(dir);
    WriteFileOrDie(path, testing::TrashTestTranscript({name}));
    agent::BranchMeta meta;
    meta.id = agent::BranchID(path);
    meta.topic_id = "topic_open";
    meta.scope = "project";
    meta.workspace_root = work_.path();
    meta.updated_at = Time::UnixMilli(at);
    WriteFileOrDie(path + ".meta", MustMarshal(Json(meta)));
    return path;
  };
  session("old.jsonl", 1000);
  std::string newest = session("new.jsonl", 5000);
  app_->services().sessions->AddProject(work_.path());
  auto found = app_->tab_runtimes().bindings().FindTopicSessionForTargetByContent("project", work_.path(),
                                                                                  "topic_open", true);
  EXPECT_EQ(found.path, newest);
  EXPECT_EQ(found.dir, dir);
  EXPECT_EQ(app_->tab_runtimes()
                .bindings()
                .FindTopicSessionForTargetByContent("global", "", "topic_open", false)
                .path,
            "");
  auto opened = app_->tab_runtimes().opening().OpenProjectTab(work_.path(), "topic_open");
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(opened->session_path, newest);
  app_->tab_steps().WaitTabTasks();
  auto tab = app_->tab_registry().TabByID(opened->id);
  ASSERT_NE(tab, nullptr);
  ASSERT_NE(tab->ctrl, nullptr) << tab->build.startup_err;
  EXPECT_EQ(tab->ctrl->SessionPath(), newest);
}

// The program's assembly builds the sessions service without a hook: the App's own
// window hears every change once, and the listing cache is emptied.
TEST_F(SessionBuildTest, ProjectTreeChangeReachesTheWindowOnce) {
  shell::RecordingWindow window;
  App app(AppServices::StandIns());
  app.Startup(window);
  DesktopSessionListCache().Put("d", {}, {}, DesktopSessionListCache().VersionToken());
  app.events().EmitProjectTreeChanged();
  EXPECT_FALSE(DesktopSessionListCache().Get("d"));
  auto count = [&] {
    int n = 0;
    for (const auto& e : window.Events()) n += e.name == "project-tree:changed" && e.payload.is_null();
    return n;
  };
  ASSERT_TRUE(SessionBuildEventually([&] { return count() >= 1; }));
  ASSERT_TRUE(SessionBuildEventually(
      [&] { return app.events().runtime_events().Pending() == 0 && !app.events().runtime_events().Draining(); }));
  EXPECT_EQ(count(), 1);
}

}  // namespace
}  // namespace kestrune::desktop
