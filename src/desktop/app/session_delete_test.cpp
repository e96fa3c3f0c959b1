// Deleting sessions through the ends of tabs as the App composes them: real project tabs and their
// controllers over a model service on loopback, real session files, background
// shell jobs of the real job manager, and the real trash.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "agent/store/branch_meta.h"
#include "agent/store/session_store.h"
#include "base/log.h"
#include "config/save.h"
#include "desktop/app/removals.h"
#include "desktop/app/session_history.h"
#include "desktop/app/session_list_rows.h"
#include "desktop/app/session_pages.h"
#include "desktop/app/session_resets.h"
#include "desktop/app/tab_ends.h"
#include "desktop/app/removal_test_util.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/tabs/detached_runtimes.h"
#include "desktop/tabs/runtime_removal_steps.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_persistence.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/tabs/tab_turns.h"
#include "desktop/tabs/tabs_file.h"
#include "desktop/tabs/tabs_file_store.h"
#include "desktop/tabs/wait_stopped.h"
#include "event/event.h"
#include "fileutil/os_error.h"
#include "i18n/messages.h"
#include "i18n/testing.h"

namespace kestrune::desktop {
namespace {

namespace fs = std::filesystem;
using testing::WaitUntil;

// On top of the removal fixture, these helpers show the two signs of a deletion that has not
// finished, the marker's operation and the session's absence from the page's list, and supply a
// mover that breaks off halfway.
class SessionDeleteTest : public testing::RemovalTest {
 protected:
  // Gives "" when the marker cannot be opened or has no "operation" field, and "?" when its
  // content is not a JSON object. The parse runs with exceptions off, so broken JSON comes back as
  // a discarded value that is_object() turns down, and a comparison with "delete" fails instead of
  // throwing.
  static std::string CleanupOperation(const std::string& path) {
    std::ifstream in(agent::CleanupPendingPath(path));
    if (!in) return "";
    Json j = Json::parse(in, nullptr, false);
    return j.is_object() ? j.value("operation", "") : "?";
  }
  // A move into the trash that takes the transcript and then fails with err.
  static Removals::RemovalSteps MoveThatFailsAfterTheTranscript(Error err) {
    Removals::RemovalSteps steps;
    // The error is captured by value because the steps outlive this call. For dir /s and key
    // a.jsonl the transcript ends up at /s/.trash/a.jsonl/a.jsonl, while side files such as
    // a.jsonl.meta stay in /s. That is the half-moved state the tests need.
    steps.trash_mover = [err](std::string_view dir, std::string_view p, std::string_view key,
                              const std::function<void()>& before) -> Error {
      before();
      const std::string entry = std::string(dir) + "/.trash/" + std::string(key);
      fs::create_directories(entry);
      fs::rename(std::string(p), entry + "/" + std::string(key));
      return err;
    };
    return steps;
  }
  // Asks the history the page reads, not the directory: a session marked for cleanup still has its
  // file on disk but must be missing here.
  bool Listed(const std::string& path) {
    for (const auto& row : app_->session_pages().history().ListSessions())
      if (row.path == path) return true;
    return false;
  }
};

TEST_F(SessionDeleteTest, TwoTabsOnOneSessionAreBothTakenOutAndTheSessionIsTrashedWhole) {
  // The kept tab means one is left after the deletion, so no fallback tab is opened and the exact
  // comparison of tab ids below can hold.
  auto keep = OpenTab("topic_keep");
  auto tab = OpenTab("topic_gone");
  Converse(tab, "remember heron");
  const std::string path = tab->ctrl->SessionPath();
  // A second view of the same runtime: one controller, two records.
  auto twin = std::make_shared<WorkspaceTab>();
  twin->id = "tab_twin";
  twin->place.scope = "project";
  twin->place.workspace_root = work_.path();
  twin->place.topic_id = "topic_gone";
  twin->session_path = path;
  twin->ctrl = tab->ctrl;
  app_->tab_steps().AddTab(twin);
  // Read once both tabs are registered, so announcements made while opening them are not counted.
  // A difference of 1 then shows that removing two tabs still announces the tree a single time.
  const int tree_before = tree_.load();

  ASSERT_FALSE(app_->tab_ends().removals().DeleteSession(path));
  EXPECT_EQ(TabIDs(), std::vector<std::string>{keep->id});
  EXPECT_EQ(ActiveID(), keep->id);
  EXPECT_TRUE(tab->removed && twin->removed);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(Trashed(), std::set<std::string>{Base(path)});
  // Each trashed session gets a folder named after its file, with the transcript under the same
  // name inside: a.jsonl becomes .trash/a.jsonl/a.jsonl.
  const std::string trashed = TrashDir() + "/" + Base(path) + "/" + Base(path);
  auto stored = agent::LoadSession(trashed);
  ASSERT_TRUE(stored) << stored.error().Text();
  bool kept = false;
  (*stored)->Read([&](const agent::Messages& ms) {
    for (const auto& m : ms) kept = kept || m.content == "remember heron";
  });
  EXPECT_TRUE(kept) << "the conversation was saved before it moved";
  EXPECT_FALSE(Listed(path));
  EXPECT_EQ(tree_.load() - tree_before, 1) << "the page hears the tree once";
}

TEST_F(SessionDeleteTest, AReadOnlyChannelTabIsClosedWithoutASaveAndKeepsItsPath) {
  auto keep = OpenTab("topic_keep");
  auto tab = OpenTab("topic_channel");
  Converse(tab, "from the channel");
  const std::string path = tab->ctrl->SessionPath();
  // Set after the conversation, so that the deletion meets a read-only tab whose session already
  // has a real transcript to move.
  tab->read_only = true;
  ASSERT_FALSE(app_->tab_ends().removals().DeleteSession(path));
  EXPECT_EQ(tab->ctrl->SessionPath(), path) << "a channel's controller is never detached from its file";
  EXPECT_EQ(TabIDs(), std::vector<std::string>{keep->id});
  EXPECT_EQ(Trashed(), std::set<std::string>{Base(path)});
}

TEST_F(SessionDeleteTest, AControllerThatDoesNotStopPutsTheTabsBackWhereTheyWere) {
  auto first = OpenTab("topic_a");
  auto tab = OpenTab("topic_b");
  auto last = OpenTab("topic_c");
  // The tab to delete is both the middle one and the active one. If it were merely appended again,
  // the order would read a, c, b; if its activation were lost, the order alone would not show it.
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab(tab->id));
  const std::vector<std::string> order = TabIDs();
  const std::string path = tab->ctrl->SessionPath();
  // Shortens the wait for a cancelled controller, so that the timeout expected below comes
  // quickly. It has to be set before the deletion starts waiting.
  app_->tab_runtimes().detached().SetStopWait(
      {std::chrono::milliseconds(10), std::chrono::milliseconds(200), nullptr});
  // The gate closes before the turn is submitted. If it closed later, the cancelled turn could end
  // in time and the deletion would succeed instead of timing out.
  gate_->Close();  // the turn's end is held: the cancelled controller stays running
  server_.Script({});
  server_.PushStream({provider::testing::Data("{\"choices\":[]}")}, provider::testing::Reply::End::kStall);
  ASSERT_FALSE(app_->turns().SubmitToTab(tab->id, "think forever"));
  ASSERT_TRUE(WaitUntil([&] { return tab->ctrl->Running(); }));

  Error err = app_->tab_ends().removals().DeleteSession(path);
  EXPECT_EQ(err.Text(), "stop session \"" + path +
                            "\" before removal: timed out waiting for cancelled session work to stop");
  EXPECT_EQ(TabIDs(), order);
  EXPECT_EQ(ActiveID(), tab->id);
  EXPECT_FALSE(tab->removed);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(Trashed().empty());
  EXPECT_EQ(app_->tab_persistence().file().LoadSavedTabs().tabs.size(), order.size())
      << "the tabs file has them again";
  // The deletion gave up waiting, but its cancellation stands, so the turn can end once the gate
  // opens. Waiting for that here keeps a running controller out of the fixture's teardown.
  gate_->Open();
  ASSERT_TRUE(WaitUntil([&] { return !tab->ctrl->Running(); }));
  (void)first;
  (void)last;
}

TEST_F(SessionDeleteTest, OnlyATelemetryFailureClosesTheTabsAndTrashesNothing) {
  auto keep = OpenTab("topic_keep");
  auto tab = OpenTab("topic_t");
  const std::string path = tab->ctrl->SessionPath();
  const std::string sidecar = TelemetrySidecarPath(path);
  fs::remove(sidecar);
  // A folder with something in it resists both being opened as a file and being replaced by a
  // rename. It must be in place before the conversation, or the usage could be saved early and the
  // removal would have nothing left to fail on.
  fs::create_directories(sidecar + "/blocker");  // no record can be written there
  Converse(tab, "count me");                     // usage that stays unsaved
  Error err = app_->tab_ends().removals().DeleteSession(path);
  // rfind with position 0 tests for a prefix. The system's own cause follows it and is not
  // compared.
  EXPECT_EQ(err.Text().rfind("save telemetry for \"" + path + "\" before removing session: ", 0), 0u)
      << err.Text();
  // Unlike a controller that does not stop, this failure comes too late to put the tab back: it
  // stays closed while its session stays on disk.
  EXPECT_EQ(TabIDs(), std::vector<std::string>{keep->id});
  EXPECT_TRUE(fs::exists(path)) << "nothing moved";
  EXPECT_TRUE(Trashed().empty());
}

// Another window wrote the file while this tab held unsaved typing: the save before
// the removal meets a conflict, which must not keep the session from going.
TEST_F(SessionDeleteTest, ASnapshotConflictIsOnlyAWarning) {
  struct Case {
    const char* name;
    bool diverged;  // the other writer replaced the history instead of continuing it
  };
  auto message = [](const char* role, const char* text) {
    provider::Message m;
    m.role = role;
    m.content = text;
    return m;
  };
  for (const Case& c : {Case{"continued elsewhere", false}, Case{"rewritten elsewhere", true}}) {
    SCOPED_TRACE(c.name);
    // Both cases run in one App, so the topics carry a suffix for each case; otherwise the second
    // round would open the topics of the first again.
    auto keep = OpenTab(std::string("topic_keep_") + (c.diverged ? "d" : "c"));
    auto tab = OpenTab(std::string("topic_conflict_") + (c.diverged ? "d" : "c"));
    Converse(tab, "mine");
    const std::string path = tab->ctrl->SessionPath();
    auto typed = agent::LoadSession(path);
    ASSERT_TRUE(typed) << typed.error().Text();
    (*typed)->Add(message("user", "typed meanwhile"));
    // The controller now holds one user message more than the file does, which is the unsaved
    // typing that the save before the removal has to deal with.
    tab->ctrl->Resume(*typed, path);
    auto other = agent::NewSession("another system prompt");
    // When the history is continued, the file ends up with all the tab holds plus one message:
    // [..., "typed meanwhile", "written by another window"]. When it diverged, the file holds just
    // the other system prompt and that last message, so the tab's history is no prefix of it.
    if (!c.diverged) other->Replace((*typed)->Snapshot());
    other->Add(message("user", "written by another window"));
    ASSERT_FALSE(agent::Save(*other, path));
    // Worked out from the tabs now open, because the second round still has the kept tab of the
    // first: after it two tabs remain, not one.
    std::vector<std::string> left = TabIDs();
    std::erase(left, tab->id);
    std::mutex mu;
    std::vector<std::string> warnings;
    // Records may arrive from other threads, hence the lock. The sink refers to locals of this
    // round, so it has to be taken off before they go out of scope, and before the warnings are
    // read without the lock.
    log::SetOutput([&](std::string_view r) {
      std::lock_guard lock(mu);
      warnings.emplace_back(r);
    });
    Error err = app_->tab_ends().removals().DeleteSession(path);
    log::SetOutput(nullptr);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(TabIDs(), left);
    EXPECT_TRUE(tab->removed);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(Trashed().contains(Base(path)));
    // A history that continued the tab's is adopted, so only a rewritten one is left
    // to warn about.
    int skipped = 0;
    for (const auto& w : warnings)
      skipped += w.find("desktop: skipping stale runtime snapshot before removing session") != std::string::npos;
    EXPECT_EQ(skipped, c.diverged ? 1 : 0);
  }
}

TEST_F(SessionDeleteTest, AJobPastItsGraceMarksTheSessionAndTheMoveFollowsWhenItEnds) {
  auto keep = OpenTab("topic_keep");
  auto tab = OpenTab("topic_job");
  StartLingeringJob(tab);
  const std::string path = tab->ctrl->SessionPath();
  // The mover is stored in a std::function, which needs a copyable target, so it captures a
  // shared_future; a plain future could not be copied.
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> open = gate->get_future().share();
  Removals::RemovalSteps steps;
  // The lingering job outlasts a nanosecond, so the deletion returns with the marker written and
  // the files in place, and leaves the move to another thread.
  steps.teardown_grace = std::chrono::nanoseconds(1);
  const std::thread::id deleting = std::this_thread::get_id();
  steps.trash_mover = [open, deleting](std::string_view dir, std::string_view p, std::string_view key,
                                       const std::function<void()>& before) {
    // A move made inside the deletion itself fails the checks below rather than
    // waiting for a gate that opens only after the deletion returns.
    if (std::this_thread::get_id() != deleting) open.wait();
    return TrashSessionArtifactsBeforeMove(dir, p, key, before);
  };
  app_->tab_ends().removals().SetRemovalSteps(steps);

  ASSERT_FALSE(app_->tab_ends().removals().DeleteSession(path));
  EXPECT_EQ(CleanupOperation(path), "delete");
  EXPECT_TRUE(fs::exists(path)) << "the files wait for the job";
  EXPECT_FALSE(Listed(path)) << "the session is hidden meanwhile";
  EXPECT_EQ(TabIDs(), std::vector<std::string>{keep->id});
  // The delayed move is held back twice, by this gate and by the job. Both must be let go before
  // WaitSessionTrashes, which would otherwise wait for a move that cannot proceed.
  gate->set_value();
  ReleaseBackgroundJob();
  app_->tab_ends().removals().WaitSessionTrashes();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(Trashed(), std::set<std::string>{Base(path)});
  EXPECT_FALSE(agent::IsCleanupPending(path));
}

TEST_F(SessionDeleteTest, DeletingTheOnlyTabsSessionOpensAFallback) {
  struct Case {
    const char* name;
    bool older_session;  // the topic still has a conversation elsewhere
  };
  for (const Case& c : {Case{"same topic", true}, Case{"transient blank", false}}) {
    SCOPED_TRACE(c.name);
    // The second round starts with the fallback tab of the first still open. Without this sweep
    // the new tab would not be the last one, and its deletion would open no fallback.
    for (const auto& t : app_->tab_registry().OrderedTabs()) app_->tab_ends().removal_steps().MarkTabRemoved(t);
    const std::string topic = std::string("topic_only_") + (c.older_session ? "a" : "b");
    auto tab = OpenTab(topic);
    const std::string path = tab->ctrl->SessionPath();
    // Stored after the tab is open, because opening a topic resumes its newest stored session.
    // Were it there earlier, the tab could take it up and the deletion would hit the very
    // conversation the fallback should find.
    std::string older = c.older_session ? StoredTopicSession(std::string("older_") + topic, topic, "an older question") : "";
    ASSERT_FALSE(app_->tab_ends().removals().DeleteSession(path));
    auto tabs = app_->tab_registry().OrderedTabs();
    ASSERT_EQ(tabs.size(), 1u);
    auto fallback = tabs.front();
    EXPECT_EQ(ActiveID(), fallback->id);
    EXPECT_NE(fallback->id, tab->id);
    EXPECT_EQ(fallback->place.scope, "project");
    EXPECT_EQ(NormalizeProjectRoot(fallback->place.workspace_root), NormalizeProjectRoot(work_.path()));
    // With another session left in the topic, the fallback stays in that topic and shows that
    // session. With none left, it is a blank tab of the same project, without a topic id and with
    // the default title.
    if (c.older_session) {
      EXPECT_EQ(fallback->place.topic_id, topic);
      EXPECT_EQ(CurrentSessionPath(*fallback), older);
    } else {
      EXPECT_EQ(fallback->place.topic_id, "");
      EXPECT_EQ(fallback->place.topic_title, "新的会话");
    }
    // The fallback is already registered and active when the deletion returns, but its controller
    // is built by a tab task, so ready and ctrl are checked after that task.
    app_->tab_steps().WaitTabTasks();
    EXPECT_TRUE(WaitUntil([&] { return fallback->build.ready; }));
    EXPECT_NE(fallback->ctrl, nullptr) << fallback->build.startup_err;
  }
}

TEST_F(SessionDeleteTest, TheAutomaticBotMappingsOfTheSessionGoAndAFailingEditIsOnlyAWarning) {
  auto keep = OpenTab("topic_keep");
  auto tab = OpenTab("topic_bot");
  auto other = OpenTab("topic_bot2");
  const std::string path = tab->ctrl->SessionPath();
  const std::string other_path = other->ctrl->SessionPath();
  const std::string cfg = home_.Join("config/config.toml");
  {
    std::ofstream out(cfg, std::ios::app);
    // The three mappings differ in one respect each: r1 is automatic and names the deleted session
    // with a "path:" prefix, r2 names the same session but was set by hand, and r3 is automatic
    // but belongs to the other session. Just r1 may go, which leaves r2 and r3 in their order.
    out << "\n[[bot.connections]]\nid = \"conn-1\"\nprovider = \"feishu\"\nupdated_at = "
           "\"2026-01-01T00:00:00Z\"\n"
        << "session_mappings = [\n"
        << "  {remote_id = \"r1\", session_id = \"path:" << path << "\", session_source = \"auto\"},\n"
        << "  {remote_id = \"r2\", session_id = \"" << path << "\", session_source = \"manual\"},\n"
        << "  {remote_id = \"r3\", session_id = \"" << other_path << "\", session_source = \"auto\"},\n"
        << "]\n";
  }
  ASSERT_FALSE(app_->tab_ends().removals().DeleteSession(path));
  auto loaded = config::LoadFileForEdit(cfg);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  ASSERT_EQ(loaded->bot.connections.size(), 1u);
  const auto& conn = loaded->bot.connections.front();
  std::vector<std::string> left;
  for (const auto& m : conn.session_mappings) left.push_back(m.remote_id);
  EXPECT_EQ(left, (std::vector<std::string>{"r2", "r3"}));
  // Dropping a mapping counts as a change to the connection, so its time stamp must move as well.
  EXPECT_NE(conn.updated_at, "2026-01-01T00:00:00Z");

  // A user file that no longer decodes: the deletion still goes through.
  std::ofstream(cfg, std::ios::app) << "\n[[[ not toml\n";
  ASSERT_FALSE(app_->tab_ends().removals().DeleteSession(other_path));
  EXPECT_EQ(Trashed(), (std::set<std::string>{Base(path), Base(other_path)}));
  (void)keep;
}

TEST_F(SessionDeleteTest, ASessionNoTabShowsStillHasItsJobsTornDownInTheDirectorysControllers) {
  auto tab = OpenTab("topic_bg");
  const std::string pid_file = work_.Join("job.pid");
  StartBackgroundJob(tab, "echo $$ > '" + pid_file + "'; while true; do sleep 0.05; done");
  const std::string old_path = tab->ctrl->SessionPath();
  // The shell creates the file when it sets up the redirection, before echo writes to it. Waiting
  // for a size above zero keeps std::stoi from throwing on an empty string.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));
  const pid_t job = std::stoi(PrivateRead(pid_file));
  // The tab goes on in a fresh session; the job of the old one keeps running in its
  // controller.
  ASSERT_FALSE(app_->tab_ends().resets().NewSession());
  ASSERT_NE(tab->ctrl->SessionPath(), old_path);
  // Signal 0 delivers nothing and just reports whether the process exists. One that has exited but
  // is not yet reaped still counts as existing, so the later check polls.
  ASSERT_EQ(::kill(job, 0), 0) << "the job outlives the switch";
  const std::vector<std::string> before = TabIDs();
  ASSERT_FALSE(app_->tab_ends().removals().DeleteSession(old_path));
  app_->tab_ends().removals().WaitSessionTrashes();
  EXPECT_EQ(TabIDs(), before) << "no runtime removed, no fallback opened";
  EXPECT_FALSE(tab->removed);
  EXPECT_TRUE(WaitUntil([&] { return ::kill(job, 0) != 0; })) << "the job was torn down";
  EXPECT_EQ(Trashed(), std::set<std::string>{Base(old_path)});
}

TEST_F(SessionDeleteTest, APathRelativeToTheActiveDirectoryIsTakenAndOneOutsideIsRefused) {
  auto keep = OpenTab("topic_keep");
  auto tab = OpenTab("topic_rel");
  const std::string path = tab->ctrl->SessionPath();
  // A bare file name is resolved in the session directory of the active tab. The kept tab is made
  // active to show that the session being deleted may belong to another tab of the same project.
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab(keep->id));
  ASSERT_FALSE(app_->tab_ends().removals().DeleteSession(Base(path)));
  EXPECT_EQ(Trashed(), std::set<std::string>{Base(path)});

  const std::string outside = home_.Join("elsewhere/stray.jsonl");
  // The file really exists, so the refusal below is due to where it lies and not to its absence.
  boot::testing::WriteFile(outside, "{}\n");
  Error err = app_->tab_ends().removals().DeleteSession(outside);
  EXPECT_EQ(err.Text(), "session path outside session dir: " + outside);
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(SessionDeleteTest, AMoveThatFailsAfterTheTranscriptWentIsFinishedByTheMarker) {
  auto keep = OpenTab("topic_keep");
  auto tab = OpenTab("topic_fault");
  Converse(tab, "about to fail");
  const std::string path = tab->ctrl->SessionPath();
  app_->tab_ends().removals().SetRemovalSteps(MoveThatFailsAfterTheTranscript(Error::New("disk full")));
  const int tree_before = tree_.load();
  Error err = app_->tab_ends().removals().DeleteSession(path);
  EXPECT_EQ(err.Text(), "finish deleting session artifacts: disk full");
  // The marker outlives the transcript it names. Without it, the next reconciliation would have no
  // sign that the side files left behind belong to a deletion.
  EXPECT_EQ(CleanupOperation(path), "delete");
  EXPECT_GT(tree_.load(), tree_before) << "the tree is announced on the way out";
  EXPECT_EQ(TabIDs(), std::vector<std::string>{keep->id});
  // What is left is moved on by the next reconciliation of the directory.
  ASSERT_FALSE(ReconcileDesktopCleanupPending(SessionDir()));
  EXPECT_FALSE(fs::exists(path + ".meta"));
  EXPECT_FALSE(agent::IsCleanupPending(path));
}

// A move into the trash that fails, and a mark for the next start that cannot be
// written either (a folder where the mark goes): the delete says both, each in the
// interface's language with the system's cause said too; the folder stays.
TEST_F(SessionDeleteTest, AFailedMoveAndAFailedMarkAreBothSaidInTheInterfacesLanguage) {
  app_->tab_ends().removals().SetRemovalSteps(MoveThatFailsAfterTheTranscript(fileutil::SystemErrnoError(ENOSPC)));
  struct Case {
    const i18n::Messages* language;
    // The text is the move's error, a newline, then the mark's error. In English the second line
    // starts "mark delete cleanup pending: rename " and ends with the mark's path and ": is a
    // directory". What stands between is not compared.
    std::string moved, marked, cause;  // the mark's frame comes before the system's step
  };
  const Case cases[] = {
      {&i18n::English(), "finish deleting session artifacts: No space left on device",
       "mark delete cleanup pending: rename ", ": is a directory"},
      {&i18n::SimplifiedChinese(), "删除会话的其余文件：设备上没有空间", "将删除的会话标记为待清理：将 ", "：是一个目录"},
      {&i18n::TraditionalChinese(), "刪除工作階段的其餘檔案：裝置上已無空間", "將刪除的工作階段標記為待清理：將 ",
       "：是一個目錄"},
  };
  auto keep = OpenTab("topic_keep");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moved);
    auto tab = OpenTab("topic_fault_" + std::to_string(++n));
    Converse(tab, "about to fail");
    const std::string path = tab->ctrl->SessionPath();
    const std::string mark = agent::CleanupPendingPath(path);
    // A file cannot be renamed over a folder, which makes the mark fail. The child inside shows
    // afterwards that the folder was neither replaced nor emptied.
    fs::create_directories(mark + "/kept");
    // Set before the deletion, since the error text is taken in the same expression; it lasts for
    // this round, so each case speaks its own language.
    i18n::testing::ScopedInterface said(*c.language);
    const std::string text = app_->tab_ends().removals().DeleteSession(path).Text();
    EXPECT_TRUE(text.starts_with(c.moved + "\n" + c.marked)) << text;
    EXPECT_TRUE(text.ends_with(" " + mark + c.cause)) << text;
    EXPECT_TRUE(fs::is_directory(mark + "/kept"));
  }
  EXPECT_NE(app_->tab_registry().TabByID(keep->id), nullptr);
}

// The usage overview's hard invalidation and the floating window's tab invalidation,
// as a removal drives them (both are stand-ins in the program until their own parts
// fill them in).
class FenceOverview final : public UsageOverview {
 public:
  void Shutdown() override {}
  // The caller ends the invalidation by calling the returned function. Counters instead of a flag
  // also show a fence that is ended twice. The function refers to this object, which must
  // therefore outlive it.
  std::function<void()> BeginHardInvalidation() override {
    ++begun;
    return [this] { ++ended; };
  }
  std::atomic<int> begun{0}, ended{0};
};
class TabsIsland final : public DynamicIsland {
 public:
  void Start(shell::Window&) override {}
  void Stop() override {}
  void InvalidateTabs(const std::vector<std::string>& ids) override {
    std::lock_guard lock(mu);
    // Each call is kept as a list of its own, so one call with two ids can be told from two calls
    // with one id each.
    invalidated.push_back(ids);
  }
  std::mutex mu;
  std::vector<std::vector<std::string>> invalidated;
};

TEST_F(SessionDeleteTest, TheOverviewFenceEndsOnceOnEveryWayOutAndTheIslandDropsTheTabs) {
  auto overview = std::make_shared<FenceOverview>();
  auto island = std::make_shared<TabsIsland>();
  app_->ShutdownForExit();
  MakeApp(overview, island);
  auto keep = OpenTab("topic_keep");
  auto tab = OpenTab("topic_fenced");
  const std::string path = tab->ctrl->SessionPath();

  // The first ".." cancels "nothing" and the second leaves the session directory, so the path
  // names x.txt one level above it. A true Error means the call was refused.
  EXPECT_TRUE(app_->tab_ends().removals().DeleteSession(SessionDir() + "/nothing/../../x.txt"));
  EXPECT_EQ(overview->begun.load(), 0) << "a refused path changes nothing";
  ASSERT_FALSE(app_->tab_ends().removals().DeleteSession(path));
  EXPECT_EQ(overview->begun.load(), 1);
  EXPECT_EQ(overview->ended.load(), 1);
  {
    std::lock_guard lock(island->mu);
    EXPECT_EQ(island->invalidated, (std::vector<std::vector<std::string>>{{tab->id}}));
  }
  Removals::RemovalSteps steps;
  // This mover fails without calling the callback or touching a file. The error then comes back
  // bare, whereas a mover that fails after taking the transcript has its error prefixed with
  // "finish deleting session artifacts: ".
  steps.trash_mover = [](std::string_view, std::string_view, std::string_view, const std::function<void()>&) {
    return Error::New("read-only file system");
  };
  app_->tab_ends().removals().SetRemovalSteps(steps);
  auto other = OpenTab("topic_fenced2");
  EXPECT_EQ(app_->tab_ends().removals().DeleteSession(other->ctrl->SessionPath()).Text(), "read-only file system");
  EXPECT_EQ(overview->begun.load(), 2);
  EXPECT_EQ(overview->ended.load(), 2) << "ended on the way out of a failure too";
  (void)keep;
}

}  // namespace
}  // namespace kestrune::desktop
