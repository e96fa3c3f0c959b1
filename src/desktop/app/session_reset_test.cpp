// New, cleared and compacted sessions over real controllers built by the real
// builder on a loopback model service, real session files and leases, and real
// background jobs of the jobs package, over the settings and the ends of tabs as the
// App composes them (without the App).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "agent/store/lease.h"
#include "agent/store/session_list.h"
#include "agent/store/session_store.h"
#include "control/controller.h"
#include "control/session_lifecycle.h"
#include "desktop/app/session_resets.h"
#include "desktop/app/tab_ends.h"
#include "desktop/sessions/desktop_sessions.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/settings/settings_area.h"
#include "desktop/settings/settings_overview_page.h"
#include "desktop/app/settings_ends_test_util.h"
#include "desktop/tabs/app_tab_host.h"
#include "desktop/tabs/runtime_removal_steps.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_steps.h"
#include "event/event.h"
#include "i18n/messages.h"
#include "i18n/shown.h"
#include "i18n/testing.h"

namespace kestrune::desktop {
namespace {

using namespace std::chrono_literals;
using boot::testing::TextReply;
using boot::testing::ToolCallReply;
using testing::WaitUntil;
namespace fs = std::filesystem;

// Each test calls the resets on app_ and then reads the disk, the lease and the tab to see what
// moved. The helpers fall in two groups: EmptyTab, TabOn and BusyTab choose the branch a reset
// takes, by what the session holds and whether a job runs; Files, LeaseFree, Leftovers and
// CleanupOperation look at the outcome from outside the App.
class SessionResetTest : public testing::SettingsEndsTest {
 protected:
  // The reconciler goes in through the build options, so a later controller build in the same
  // directory can finish a removal that an earlier clear left marked. The fault tests depend on
  // this when they open a second tab.
  SessionResetTest() {
    TabSeams seams;
    seams.build_options = [](WorkspaceTab&, boot::Options& o) {
      o.CleanupPendingReconciler = &RuntimeRemovalSteps::ReconcileDesktopCleanupPending;
    };
    // A build announces the topic it indexes as well; counted here are the resets'.
    seams.index_topic = [](WorkspaceTab&) { return false; };
    MakeApp(testing::SettingsEndsOwners::Parts{
        .sessions = NewDesktopSessions({.project_tree_changed = [this] { ++tree_changes_; }}),
        .seams = std::move(seams)});
    WriteUserConfig();
  }
  // The wait sits in this destructor's body because tree_changes_ and the base's app_ still exist
  // there; a delayed cleanup still running must end before either is destroyed.
  ~SessionResetTest() override { app_->tab_ends().removal_steps().WaitSessionCleanups(); }

  // A ready tab on a session that holds only its system message.
  std::shared_ptr<WorkspaceTab> EmptyTab() { return TabOn("empty", {}); }
  // A ready tab on a stored session of those messages after the system message.
  std::shared_ptr<WorkspaceTab> TabOn(const std::string& name,
                                      const std::vector<provider::Message>& messages) {
    fs::create_directories(SessionDir());
    const std::string path = SessionDir() + "/" + name + ".jsonl";
    // Without messages nothing is written, so session_path names a file that does not exist yet
    // and the controller starts on an empty history.
    if (!messages.empty()) {
      auto s = agent::NewSession("sys");
      for (const auto& m : messages) s->Add(m);
      // An Error is true when it holds a failure, so EXPECT_FALSE and ASSERT_FALSE around one mean
      // success. A Result is the other way round: true when it holds a value.
      EXPECT_FALSE(agent::Save(*s, path));
    }
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = "tab_" + name;
    tab->place.scope = "project";
    tab->place.workspace_root = work_.path();
    tab->settings.model = "loop/m";
    tab->place.topic_id = "topic_old";
    tab->session_path = path;
    tab->sink = TabEventSink::ForTab(tab.get(), app_.get(), nullptr);
    app_->tab_steps().AddTab(tab);
    app_->controllers().builds().BuildTabController(tab);
    EXPECT_NE(tab->ctrl, nullptr) << tab->build.startup_err;
    return tab;
  }
  // A tab with a conversation whose model answer starts a background job.
  std::shared_ptr<WorkspaceTab> BusyTab() {
    // The mode matters later as well: the busy clear test expects "yolo" on both the tab's
    // settings and the controller built to replace this one.
    auto tab = Tab("loop/m", "yolo");
    tab->place.topic_id = "topic_busy";
    // In place of what an earlier tab left: the service repeats its last reply to
    // every further request, which would answer this tab's first one.
    server_.Script({ToolCallReply("c1", "bash", Json{{"command", "sleep 60"}, {"run_in_background", true}}),
                    TextReply("started")});
    tab->ctrl->Submit("work");
    // Both conditions are needed. The second scripted reply ends the turn while the sleep goes on,
    // so a clear made now finds active work because of the job and not because of a running turn.
    EXPECT_TRUE(WaitUntil([&] {
      auto st = tab->ctrl->RuntimeStatus();
      return st.BackgroundJobs > 0 && !st.Running;
    }));
    return tab;
  }
  // The session transcripts of the directory.
  std::set<std::string> Files() {
    // A sorted set makes two listings comparable whatever order the directory yields them in. The
    // extension test keeps sidecars out: "a.jsonl.meta" ends in ".meta" and "a.telemetry.json" in
    // ".json".
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(SessionDir()))
      if (e.path().extension() == ".jsonl") out.insert(e.path().filename().string());
    return out;
  }
  // Probes by trying to take the lease. The one obtained is a local and goes out of scope on
  // return, so a successful probe does not keep the session for itself.
  static bool LeaseFree(const std::string& path) {
    auto lease = agent::TryAcquireSessionLease(path);
    return bool(lease);
  }
  // Whether anything the session owned beside the lease records is left.
  static bool Leftovers(const std::string& path) {
    // Drops the six characters of ".jsonl", so the path must end in them: "/s/empty.jsonl" gives
    // "/s/empty", and the job directory looked for is "/s/empty.jobs".
    const std::string stem = path.substr(0, path.size() - 6);
    for (const std::string& p :
         {path, path + ".meta", path + ".telemetry.json", stem + ".jobs", stem + ".ckpt"})
      if (fs::exists(p)) return true;
    return false;
  }
  static std::string CleanupOperation(const std::string& path) {
    std::ifstream in(agent::CleanupPendingPath(path));
    if (!in) return "";
    // Parsing is told not to throw, so a damaged mark comes back as a non-object and is reported
    // as "?". An empty result means there is no mark file, or a mark without an operation.
    Json j = Json::parse(in, nullptr, false);
    return j.is_object() ? j.value("operation", "") : "?";
  }

  std::atomic<int> tree_changes_{0};
};

// Covers both branches of NewSessionLocked: a history of system messages alone keeps the session
// and returns early, while a conversation goes through the lease, the controller and
// AdoptSessionMove.
TEST_F(SessionResetTest, NewSessionKeepsAnEmptySessionAndStartsAFreshTopicOtherwise) {
  auto empty = EmptyTab();
  const std::set<std::string> before = Files();
  ASSERT_FALSE(app_->tab_ends().resets().NewSession());
  EXPECT_EQ(Files(), before) << "no session file for a session with nothing said";
  EXPECT_EQ(empty->place.topic_id, "topic_old");
  EXPECT_EQ(tree_changes_.load(), 0);

  auto tab = Tab();
  tab->place.topic_id = "topic_old";
  // The empty tab is still registered, and the resets look up the tab with an empty id, meaning
  // the active one. Without this switch the second NewSession could land on the empty tab again.
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab(tab->id));
  const std::string old_path = tab->ctrl->SessionPath();
  ASSERT_FALSE(app_->tab_ends().resets().NewSession());
  const std::string fresh = tab->ctrl->SessionPath();
  EXPECT_NE(fresh, old_path);
  EXPECT_EQ(fs::path(fresh).parent_path(), fs::path(SessionDir()));
  EXPECT_TRUE(fs::exists(old_path)) << "the old transcript stays";
  EXPECT_NE(tab->place.topic_id, "topic_old");
  EXPECT_FALSE(tab->place.topic_id.empty());
  EXPECT_EQ(tab->place.topic_title, "新的会话");
  // The one event comes from AdoptSessionMove, which announces a tree change for moves other than
  // a clear. The early return for the empty session announced nothing.
  EXPECT_EQ(tree_changes_.load(), 1);
  ASSERT_NE(tab->session_lease, nullptr);
  EXPECT_FALSE(LeaseFree(fresh)) << "the tab holds the new session";
  EXPECT_TRUE(LeaseFree(old_path)) << "and gave the old one up";
  for (const auto& m : tab->ctrl->History()) EXPECT_EQ(m.role, "system");
}

// The order under test: the lease on the new path is taken first, then the controller refuses
// because a turn runs. PreparedSession's destructor has to give that lease back, since it was not
// handed to the tab.
TEST_F(SessionResetTest, NewSessionWhileATurnRunsIsRefusedAndReleasesTheLease) {
  auto tab = Tab();
  std::string prepared;
  SessionResets::SessionResetSteps steps;
  // Stands in for the lease check to learn the path chosen for the new session, which the refusal
  // does not reveal. The empty Error lets the preparation go on.
  steps.new_session_ensure_lease = [&](WorkspaceTab&, std::string_view path) {
    prepared = std::string(path);
    return Error();
  };
  app_->tab_ends().resets().SetSessionResetSteps(steps);
  const std::string old_path = tab->ctrl->SessionPath();
  // One event without choices and then a stall: the turn has begun but cannot finish by itself, so
  // it is still running when NewSession is called.
  server_.PushStream({provider::testing::Data("{\"choices\":[]}")}, provider::testing::Reply::End::kStall);
  tab->ctrl->Submit("work");
  ASSERT_TRUE(WaitUntil([&] { return tab->ctrl->RuntimeStatus().Running; }));
  EXPECT_EQ(app_->tab_ends().resets().NewSession().Text(),
            "cannot start a new session while a turn or rewind is running");
  ASSERT_FALSE(prepared.empty());
  EXPECT_TRUE(LeaseFree(prepared)) << "the prepared lease was given back";
  EXPECT_EQ(tab->ctrl->SessionPath(), old_path);
  EXPECT_FALSE(LeaseFree(old_path)) << "the tab keeps its session";
  // Ends the stalled turn, which would otherwise still be waiting on the model service when the
  // fixture is torn down.
  tab->ctrl->Cancel();
}

TEST_F(SessionResetTest, QuietClearDestroysTheFilesAndKeepsTheTopic) {
  // Both rounds must succeed, because removing the sidecar counts a missing file as already
  // removed. Each round uses a tab of its own, since the clear has moved the previous one to
  // another session.
  for (bool telemetry_file : {true, false}) {
    SCOPED_TRACE(telemetry_file ? "with a telemetry file" : "without one");
    auto tab = Tab();
    tab->place.topic_id = "topic_kept";
    ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab(tab->id));
    const std::string old_path = tab->ctrl->SessionPath();
    const std::string sidecar = TelemetrySidecarPath(old_path);
    if (telemetry_file)
      std::ofstream(sidecar) << "{}";
    else
      fs::remove(sidecar);
    ASSERT_FALSE(app_->tab_ends().resets().ClearSession());
    EXPECT_FALSE(Leftovers(old_path));
    EXPECT_FALSE(agent::IsCleanupPending(old_path));
    EXPECT_NE(tab->ctrl->SessionPath(), old_path);
    EXPECT_EQ(tab->place.topic_id, "topic_kept");
    // Stays zero across both rounds: a cleared session keeps its topic, and AdoptSessionMove skips
    // the tree event for that move.
    EXPECT_EQ(tree_changes_.load(), 0);
    EXPECT_TRUE(LeaseFree(old_path));
  }
}

TEST_F(SessionResetTest, BusyClearBuildsANewRuntimeAndRemovesTheOldFiles) {
  auto tab = BusyTab();
  // This copy keeps the replaced controller alive after the tab lets go of it, so its job count
  // can still be read below.
  auto old = tab->ctrl;
  const std::string old_path = old->SessionPath();
  // Proves the job directory was there beforehand; otherwise its absence after the clear would
  // show nothing.
  ASSERT_TRUE(fs::exists(old_path.substr(0, old_path.size() - 6) + ".jobs"));
  // A difference is compared here, not a total, so events announced while the busy tab was set up
  // do not count.
  const int tree_before = tree_changes_.load();
  ASSERT_FALSE(app_->tab_ends().resets().ClearSession());
  EXPECT_NE(tab->ctrl, old);
  EXPECT_EQ(old->RuntimeStatus().BackgroundJobs, 0) << "the old jobs were torn down";
  EXPECT_NE(tab->ctrl->SessionPath(), old_path);
  EXPECT_EQ(tab->session_path, tab->ctrl->SessionPath());
  EXPECT_FALSE(Leftovers(old_path));
  EXPECT_FALSE(agent::IsCleanupPending(old_path));
  EXPECT_TRUE(LeaseFree(old_path));
  EXPECT_FALSE(LeaseFree(tab->ctrl->SessionPath()));
  EXPECT_EQ(tab->place.topic_id, "topic_busy");
  EXPECT_EQ(tab->settings.mode, "yolo");
  EXPECT_EQ(tab->ctrl->ToolApprovalMode(), "yolo") << "the tab's words reach the new runtime";
  EXPECT_GT(tree_changes_.load(), tree_before);
}

// A running turn counts as active work just as a background job does, so the clear replaces the
// controller. A quiet clear would have kept the same one.
TEST_F(SessionResetTest, ARunningTurnIsCancelledBeforeItsSessionIsCleared) {
  auto tab = Tab();
  auto old = tab->ctrl;
  const std::string old_path = old->SessionPath();
  server_.PushStream({provider::testing::Data("{\"choices\":[]}")}, provider::testing::Reply::End::kStall);
  old->Submit("work");
  ASSERT_TRUE(WaitUntil([&] { return old->RuntimeStatus().Running; }));
  ASSERT_FALSE(app_->tab_ends().resets().ClearSession());
  EXPECT_FALSE(old->Running());
  EXPECT_NE(tab->ctrl, old);
  EXPECT_FALSE(Leftovers(old_path));
}

TEST_F(SessionResetTest, AJobPastItsGraceLeavesTheSessionPendingUntilTheDelayedCleanup) {
  // The clear kills the job at once, and on a loaded machine the job can settle
  // before even a nanosecond's grace is seen to end: then nothing survives, the files
  // go during the clear itself, and the scenario runs again on a fresh busy tab.
  const std::thread::id test_thread = std::this_thread::get_id();
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto tab = BusyTab();
    // The clear is the active tab's: a round after the first is on a tab of its own.
    ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab(tab->id));
    auto old = tab->ctrl;
    const std::string old_path = old->SessionPath();
    // The tab holds the SessionAPI interface, while the teardown grace is set through the concrete
    // controller. It must be set on the old controller before the clear tears it down.
    auto* controller = dynamic_cast<control::Controller*>(old.get());
    ASSERT_NE(controller, nullptr);
    controller->Lifecycle().SetTeardownGrace(1ns);
    // The delayed removal waits for the test, so the pending state can be seen.
    auto gate = std::make_shared<std::promise<void>>();
    // The step is stored as a std::function, which needs a copyable closure. A shared_future can
    // be captured by value where a plain future could not, and the shared pointers keep the other
    // state alive for a call from another thread.
    std::shared_future<void> open = gate->get_future().share();
    auto during_clear = std::make_shared<std::atomic<bool>>(false);
    // The usage overview's fences: the delayed removal, after the clear's own fence
    // ended, holds one of its own while the files go.
    auto fences = std::make_shared<std::atomic<int>>(0);
    auto fenced_removal = std::make_shared<std::atomic<bool>>(false);
    // Counts open fences instead of storing a flag, so overlapping ones add up: the clear goes 0,
    // 1, 0 and the delayed removal 0, 1, 0 again.
    app_->settings().overview().SetOverviewFenceObserver([fences](bool on) { *fences += on ? 1 : -1; });
    SessionResets::SessionResetSteps steps;
    steps.active_clear_remove_artifacts = [open, test_thread, during_clear, fences,
                                           fenced_removal](const std::string& path) {
      // The thread tells the two callers apart. Waiting on the test thread would deadlock, because
      // the gate is opened after ClearSession returns. On the other thread the count is read once
      // the gate is open, when the clear's own fence has ended.
      if (std::this_thread::get_id() == test_thread) {
        *during_clear = true;
      } else {
        open.wait();
        *fenced_removal = fences->load() > 0;
      }
      return RuntimeRemovalSteps::RemoveDesktopSessionArtifacts(path);
    };
    app_->tab_ends().resets().SetSessionResetSteps(steps);
    ASSERT_FALSE(app_->tab_ends().resets().ClearSession());
    EXPECT_NE(tab->ctrl, old);
    if (*during_clear) {
      EXPECT_FALSE(Leftovers(old_path));
      continue;
    }
    // The state between clear and cleanup: the mark names the operation, the transcript is still
    // on disk, and the lease is held so that nobody else can open a session about to be deleted.
    EXPECT_EQ(CleanupOperation(old_path), "clear");
    EXPECT_TRUE(fs::exists(old_path));
    EXPECT_FALSE(LeaseFree(old_path)) << "held until the files are gone";
    // Must come before the wait below: the delayed removal blocks on this gate, so waiting first
    // would hang.
    gate->set_value();
    app_->tab_ends().removal_steps().WaitSessionCleanups();
    EXPECT_TRUE(fenced_removal->load()) << "the overview was not fenced while the files went";
    EXPECT_EQ(fences->load(), 0);
    EXPECT_FALSE(Leftovers(old_path));
    EXPECT_FALSE(agent::IsCleanupPending(old_path));
    EXPECT_TRUE(LeaseFree(old_path));
    return;
  }
  FAIL() << "every job settled within its grace of a nanosecond";
}

TEST_F(SessionResetTest, ABusyClearWhoseTabClosesMeanwhileIsStaleButStillCleansUp) {
  auto tab = BusyTab();
  auto old = tab->ctrl;
  const std::string old_path = old->SessionPath();
  std::string fresh;
  SessionResets::SessionResetSteps steps;
  // Records the path of the session prepared for the replacement, so its lease can be probed after
  // the new runtime has been discarded.
  steps.active_clear_ensure_session_lease = [&](WorkspaceTab&, std::string_view path) {
    fresh = std::string(path);
    return Error();
  };
  steps.active_clear_remove_artifacts = [&](const std::string& path) {
    // Marks the tab removed in the middle of the clear: the replacement's lease is already
    // prepared, but the tab has not been switched to the new runtime. The clear has to notice this
    // before it installs anything.
    app_->tab_ends().removal_steps().MarkTabRemoved(tab);
    return RuntimeRemovalSteps::RemoveDesktopSessionArtifacts(path);
  };
  app_->tab_ends().resets().SetSessionResetSteps(steps);
  Error err = app_->tab_ends().resets().ClearSession();
  EXPECT_NE(err.Text().find("clear session became stale because the tab was closed"), std::string::npos)
      << err.Text();
  EXPECT_TRUE(err.Is(kErrClearSessionStale)) << "callers tell the refusal by its kind, not its words";
  EXPECT_EQ(tab->ctrl, old) << "the new runtime was never installed";
  ASSERT_FALSE(fresh.empty());
  EXPECT_TRUE(LeaseFree(fresh)) << "the new runtime was closed and its lease given back";
  EXPECT_FALSE(Leftovers(old_path));
  EXPECT_TRUE(LeaseFree(old_path));
  kept_.push_back(tab);
}

// One injected fault per case, each over its own model service.
struct FaultCase {
  const char* name;
  // Picks BusyTab or Tab, and with it the set of steps the clear consults: the active_clear ones
  // for a busy tab, the inactive_clear ones for a quiet one.
  bool busy;
  std::function<void(SessionResets::SessionResetSteps&)> inject;
  std::string want;
  // What the clear leaves behind: the old session untouched, files together with a cleanup mark,
  // or files without a mark because writing it failed too.
  enum { kNothingReplaced, kMarked, kMarkFailed } after;
};

// Explicit template arguments give it the parameter list of the step it replaces:
// Gone<std::string> fits a removal, Gone<WorkspaceTab, std::string_view> a lease check. Const
// references accept the tab without copying it.
Error Gone(const auto&...) {
  return Error::New("disk gone");
}

// The expected texts are compared whole, so they also pin the wording around the cause. A failed
// lease check is framed for a quiet clear but comes through as the bare cause for a busy one; two
// failures are joined by a newline, the removal first.
const FaultCase kFaults[] = {
    {"busy removal fails", true, [](auto& s) { s.active_clear_remove_artifacts = Gone<std::string>; },
     "remove active session artifacts: disk gone", FaultCase::kMarked},
    {"quiet telemetry removal fails", false,
     [](auto& s) { s.inactive_clear_remove_telemetry = Gone<std::string>; },
     "remove cleared session telemetry: disk gone", FaultCase::kMarked},
    {"busy removal and mark fail", true,
     [](auto& s) {
       s.active_clear_remove_artifacts = Gone<std::string>;
       s.active_clear_mark_cleanup_pending = [](const std::string&, const std::string&) {
         return Error::New("mark refused");
       };
     },
     "remove active session artifacts: disk gone\nmark clear cleanup pending: mark refused",
     FaultCase::kMarkFailed},
    {"busy lease pre-check fails", true,
     [](auto& s) { s.active_clear_ensure_session_lease = Gone<WorkspaceTab, std::string_view>; }, "disk gone",
     FaultCase::kNothingReplaced},
    {"quiet lease pre-check fails", false,
     [](auto& s) { s.inactive_clear_ensure_lease = Gone<WorkspaceTab, std::string_view>; },
     "acquire lease for cleared session: disk gone", FaultCase::kNothingReplaced},
};

// The parameter is an index into kFaults, so a new row becomes a test of its own without any other
// change.
class SessionResetFaultTest : public SessionResetTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(SessionResetFaultTest, LeavesAMarkThatTheNextBuildFinishes) {
  const FaultCase& c = kFaults[GetParam()];
  SCOPED_TRACE(c.name);
  auto tab = c.busy ? BusyTab() : Tab();
  auto old = tab->ctrl;
  const std::string old_path = old->SessionPath();
  // Gives every case a sidecar to leave behind. The quiet telemetry fault needs it, since the
  // sidecar is the file whose removal is made to fail there.
  std::ofstream(TelemetrySidecarPath(old_path)) << "{}";
  SessionResets::SessionResetSteps steps;
  c.inject(steps);
  app_->tab_ends().resets().SetSessionResetSteps(steps);
  Error err = app_->tab_ends().resets().ClearSession();
  // An empty step falls back to the normal action, which confines the fault to the one clear
  // above.
  app_->tab_ends().resets().SetSessionResetSteps({});
  EXPECT_EQ(err.Text(), c.want);
  // The lease check runs before the controller or any file is touched, so this outcome is a plain
  // refusal with nothing to clean up.
  if (c.after == FaultCase::kNothingReplaced) {
    EXPECT_EQ(tab->ctrl, old) << "a failed pre-check replaces nothing";
    EXPECT_TRUE(fs::exists(old_path));
    EXPECT_FALSE(agent::IsCleanupPending(old_path));
    return;
  }
  EXPECT_TRUE(Leftovers(old_path));
  const bool marked = agent::IsCleanupPending(old_path) && CleanupOperation(old_path) == "clear";
  if (c.after == FaultCase::kMarkFailed) {
    EXPECT_FALSE(marked) << "the mark itself failed";
    return;
  }
  EXPECT_TRUE(marked) << "files left behind are announced by their mark";
  Tab();  // the next build of the directory finishes the removal
  EXPECT_FALSE(Leftovers(old_path));
  EXPECT_FALSE(agent::IsCleanupPending(old_path));
}

// The end of the range is exclusive: the five rows give the indices 0 to 4.
INSTANTIATE_TEST_SUITE_P(Faults, SessionResetFaultTest, ::testing::Range<size_t>(0, std::size(kFaults)));

// A new or cleared session whose lease cannot be taken is refused in the interface's
// language, and the session the tab would have left stays as it was: the same file,
// the same bytes, no cleanup mark, its lease still the tab's.
TEST_F(SessionResetTest, TheResetsRefusalsAreSaidInTheInterfacesLanguage) {
  auto tab = Tab();
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab(tab->id));
  const std::string path = tab->ctrl->SessionPath();
  auto bytes = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::set<std::string> files = Files();
  const std::string before = bytes(path);
  ASSERT_FALSE(before.empty());
  SessionResets::SessionResetSteps steps;
  steps.new_session_ensure_lease = Gone<WorkspaceTab, std::string_view>;
  steps.inactive_clear_ensure_lease = Gone<WorkspaceTab, std::string_view>;
  app_->tab_ends().resets().SetSessionResetSteps(steps);
  struct Case {
    const i18n::Messages* language;
    std::string fresh, cleared;
  };
  // The frame around the cause is translated, while the cause "disk gone" comes from the injected
  // step and stays as it is in each language.
  const Case cases[] = {
      {&i18n::English(), "acquire lease for new session: disk gone",
       "acquire lease for cleared session: disk gone"},
      {&i18n::SimplifiedChinese(), "获取新会话的写入权：disk gone", "获取清空后会话的写入权：disk gone"},
      {&i18n::TraditionalChinese(), "取得新工作階段的寫入權：disk gone",
       "取得清除後工作階段的寫入權：disk gone"},
  };
  for (const Case& c : cases) {
    i18n::testing::ScopedInterface said(*c.language);
    SCOPED_TRACE(c.fresh);
    // Both calls fail at the lease, before the controller is changed, so one session can serve all
    // the languages. It must hold a conversation, or NewSession would return early with success.
    EXPECT_EQ(app_->tab_ends().resets().NewSession().Text(), c.fresh);
    EXPECT_EQ(app_->tab_ends().resets().ClearSession().Text(), c.cleared);
  }
  app_->tab_ends().resets().SetSessionResetSteps({});
  EXPECT_EQ(tab->ctrl->SessionPath(), path);
  EXPECT_EQ(Files(), files);
  EXPECT_EQ(bytes(path), before);
  EXPECT_FALSE(agent::IsCleanupPending(path));
  EXPECT_FALSE(LeaseFree(path)) << "the tab keeps its session";
}

// Walks through the opening checks as the App fills up: no tab, a tab whose build failed, then a
// read-only tab. Compact differs in the first two, where having nothing to compact is a success.
TEST_F(SessionResetTest, OpeningRefusals) {
  EXPECT_EQ(app_->tab_ends().resets().NewSession().Text(), "workspace is still starting");
  EXPECT_EQ(app_->tab_ends().resets().ClearSession().Text(), "workspace is still starting");
  for (const i18n::Messages* language : {&i18n::SimplifiedChinese(), &i18n::TraditionalChinese()}) {
    i18n::testing::ScopedInterface said(*language);
    EXPECT_EQ(app_->tab_ends().resets().NewSession().Text(), i18n::Say(i18n::text::kWorkspaceStillStarting));
    EXPECT_EQ(app_->tab_ends().resets().ClearSession().Text(), i18n::Say(i18n::text::kWorkspaceStillStarting));
  }
  EXPECT_FALSE(app_->tab_ends().resets().Compact()) << "nothing to compact";
  // A tab without a controller, so the refusal carries its startup error. NewSession stops before
  // taking the controller lock; ClearSession gets past that check and is refused under the lock.
  auto starting = std::make_shared<WorkspaceTab>();
  starting->id = "tab_starting";
  starting->build.startup_err = "no key";
  app_->tab_steps().AddTab(starting);
  EXPECT_EQ(app_->tab_ends().resets().NewSession().Text(), "workspace failed to start: no key");
  EXPECT_EQ(app_->tab_ends().resets().ClearSession().Text(), "workspace failed to start: no key");
  EXPECT_FALSE(app_->tab_ends().resets().Compact());
  auto tab = Tab();
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab(tab->id));
  // The controller is in working order here, so the refusal comes from this flag alone, which is
  // checked before the controller is used.
  tab->read_only = true;
  EXPECT_EQ(app_->tab_ends().resets().NewSession().Text(), "channel session is read-only");
  EXPECT_EQ(app_->tab_ends().resets().ClearSession().Text(), "channel session is read-only");
  EXPECT_EQ(app_->tab_ends().resets().Compact().Text(), "channel session is read-only");
  tab->read_only = false;
  // A blank path names nothing to remove and counts as success.
  EXPECT_FALSE(RuntimeRemovalSteps::RemoveDesktopSessionArtifacts("  "));
}

TEST_F(SessionResetTest, CompactAndTheBoundMethodsReachTheActiveSession) {
  shell::Methods methods = app_->Methods();
  for (const char* name : {"NewSession", "ClearSession"}) {
    auto r = methods.at(name)(Context::Background(), Json::array());
    // A Result this time, so false means the call was refused.
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Text(), "workspace is still starting") << name;
  }
  std::vector<provider::Message> talk;
  // Twelve alternating messages of about 3000 characters, some 36,000 in all, give the compaction
  // enough to summarise. The letters keep them distinct: message 0 is a user's "aaa… turn 0",
  // message 11 an assistant's "lll… turn 11".
  for (int i = 0; i < 12; ++i) {
    provider::Message m;
    m.role = i % 2 == 0 ? "user" : "assistant";
    m.content.assign(3000, char('a' + i));
    m.content.append(" turn ").append(std::to_string(i));
    talk.push_back(m);
  }
  auto tab = TabOn("long", talk);
  server_.Push(TextReply("the user wants the word heron kept"));
  // Taken after the reply is queued and before the call, so a higher count afterwards can be put
  // down to the compaction's own request.
  const size_t asked = server_.count();
  auto r = methods.at("Compact")(Context::Background(), Json::array());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, nullptr);
  EXPECT_GT(server_.count(), asked) << "the session asked the model for its summary";
  bool summarised = false;
  // Looks for the scripted summary anywhere in the history, which shows that the model's answer
  // was put into the session and not just requested.
  for (const auto& m : tab->ctrl->History())
    summarised = summarised || m.content.find("heron kept") != std::string::npos;
  EXPECT_TRUE(summarised);
}

}  // namespace
}  // namespace kestrune::desktop
