// The recovered handler: through a real controller whose session file another
// writer replaced, and case by case through the handler a controller is given.
#include <gtest/gtest.h>

#include "agent/store/branch_meta.h"
#include "agent/store/lease.h"
#include "base/strings.h"
#include "control/rewind_plans.h"
#include "control/service_records.h"
#include "control/session_destroy.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/tabs/detached_runtimes.h"
#include "desktop/tabs/runtime_removal_steps.h"
#include "desktop/tabs/session_recovery_stale.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_persistence.h"
#include "desktop/tabs/tab_runtime_test_util.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tabs_file.h"
#include "desktop/tabs/tabs_file_store.h"
#include "event/event.h"
#include "fileutil/atomic_write.h"
#include "i18n/messages.h"
#include "i18n/testing.h"

namespace kestrune::desktop::testing {
namespace {

using RecoveryTest = TabRuntimeTest;

// Drives the move of a tab's runtime onto a recovery branch and checks what the tab holds
// afterwards. The first test lets a controller run into a swapped session file during a turn; the
// later ones give a tab a path, a PathSession and a lease, then call what
// HandleTabSessionRecovered returns with a chosen recovery path. Session path, lease, event
// identity and telemetry path must agree with each other after each call: either they all follow
// the branch or they all stay. Page events pile up over a test, so cases compare counts taken
// before and after.
void ReplaceFile(const std::string& path, const std::string& text) {
  // The text is written beside the target and renamed over it, so the path holds either the old
  // file or the complete new one, never a partly written one.
  boot::testing::WriteFile(path + ".new", text);
  std::filesystem::rename(path + ".new", path);
}

TEST_F(RecoveryTest, ControllerSavingAsideMovesTheTabOntoTheRecoveryBranch) {
  WriteUserConfig();
  const std::string path = StoredSession("s1.jsonl");
  auto tab = BuiltTab(path);
  tab->place.topic_title = "Tides";
  // Taken before the conflict, so that the binding id after the move can be shown to be a
  // different one.
  auto [old_session, old_binding] = EventIdentitySnapshot(tab.get());
  // The system message is kept but the user's text is another, so what the controller has in
  // memory no longer continues what is stored, and its next save meets a conflict.
  ReplaceFile(
      path,
      "{\"role\":\"system\",\"content\":\"sys\"}\n{\"role\":\"user\",\"content\":\"another window\"}\n");
  server_.Push(boot::testing::TextReply("still heron"));
  tab->ctrl->Submit("and now?");
  // The checks below read what the move leaves behind, so they start only once the page has been
  // told of it.
  ASSERT_TRUE(WaitUntil([&] { return !PageEvents("session:recovered").empty(); }));

  // Without this assertion a tab that never moved would pass the comparisons with branch further
  // down, since both sides would still be the original path.
  const std::string branch = tab->ctrl->SessionPath();
  ASSERT_NE(branch, path);
  Json ev = PageEvents("session:recovered")[0];
  EXPECT_EQ(ev["originalPath"], path);
  EXPECT_EQ(ev["recoveryPath"], branch);
  EXPECT_EQ(ev["scope"], "project");
  EXPECT_EQ(ev["workspaceRoot"], work_.path());
  EXPECT_EQ(ev["recoveryReason"], "snapshot conflict");
  // The branch's title is the tab's title with a suffix: "Tides", set above, gives "Tides · 恢复".
  EXPECT_EQ(ev["topicTitle"], "Tides · 恢复");
  ASSERT_TRUE(ev.contains("topicId"));
  // The id is new for each recovery, so only its prefix can be checked here; the next line ties
  // the full value to the tab.
  EXPECT_TRUE(strings::HasPrefix(ev["topicId"].get<std::string>(), "topic_"));
  EXPECT_EQ(tab->place.topic_id, ev["topicId"].get<std::string>());
  auto meta = agent::LoadBranchMeta(branch);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->meta.name, "Recovered unsaved changes from stale runtime");

  EXPECT_EQ(tab->session_path, branch);
  ASSERT_NE(tab->session_lease, nullptr);
  // The lease has to follow the path. A tab on the branch with the original's lease would write a
  // file it does not hold and block one it has left.
  EXPECT_EQ(tab->session_lease->Path(), branch);
  EXPECT_TRUE(agent::TryAcquireSessionLease(path).has_value()) << "the original's lease is given back";
  auto [session_id, binding_id] = EventIdentitySnapshot(tab.get());
  // The session id is computed from the path, while the binding id is simply a fresh one. The sink
  // must carry the same new binding id as the tab, or its events would still be routed under the
  // old one.
  EXPECT_EQ(session_id, OpaqueSessionIDForPath(branch));
  EXPECT_NE(binding_id, old_binding);
  EXPECT_EQ(tab->sink->EventRouteSnapshot().binding_id, binding_id);
  // The move is also written to the saved tabs, as an update of the one entry and not as a second
  // entry beside it.
  DesktopTabsFile file = SavedTabs();
  ASSERT_EQ(file.tabs.size(), 1u);
  EXPECT_EQ(file.tabs[0].session_path, branch);
  EXPECT_EQ(file.tabs[0].topic_id, tab->place.topic_id);
}

// A tab with a stand-in controller on a session of the work folder.
struct Holder {
  std::shared_ptr<WorkspaceTab> tab;
  std::string path;
};

TEST_F(RecoveryTest, HandlerFailuresLeaveTheTabAsItWas) {
  // With a regular file named blocker, nothing can be created at blocker/r.jsonl. That gives a
  // lease failure that has nothing to do with another holder, which must be reported as
  // lease_unavailable and not as lease_held.
  boot::testing::WriteFile(work_.Join("blocker"), "a file where a folder should be");
  int tabs_writes = 0;
  bool fail_tabs_write = false;
  // The write is counted before it may fail, so tabs_writes tells how often a write was attempted,
  // not how often one succeeded.
  tabs_->tab_persistence().file().SetTabsFileWriter([&](const std::string& p, std::string_view data) -> Error {
    ++tabs_writes;
    if (fail_tabs_write) return Error::New("disk full");
    return fileutil::AtomicWriteFile(p, std::string(data), 0600);
  });
  // Lives outside the cases because the competing lease must still be held when the handler runs,
  // after arrange has returned.
  std::unique_ptr<agent::SessionLease> other_holder;
  // An empty err means the handler must succeed; otherwise err is the start of the expected text.
  // An empty reason means that no session:recovery-failed event is looked for. moved says whether
  // path, lease, identity and telemetry follow the recovery path.
  struct Case {
    std::string name;
    std::function<std::string(Holder&)> arrange;  // the recovery path
    std::string err, reason;
    bool moved = false, detached = false;
  };
  const Case cases[] = {
      {"empty recovery path", [](Holder&) { return std::string("  "); }, "", ""},
      {"lease held elsewhere",
       [&](Holder& h) {
         other_holder = std::move(*agent::TryAcquireSessionLease(h.path + ".r.jsonl"));
         return h.path + ".r.jsonl";
       },
       "acquire recovery session lease: session lease held by another runtime", "lease_held"},
      {"lease cannot be taken", [&](Holder&) { return work_.Join("blocker/r.jsonl"); },
       "acquire recovery session lease: ", "lease_unavailable"},
      {"runtime removed",
       [&](Holder& h) {
         tabs_->removal_steps().MarkTabRemoved(h.tab);
         return h.path + ".r.jsonl";
       },
       "session recovery became stale because its runtime was removed", ""},
      {"tabs file write fails",
       [&](Holder& h) {
         fail_tabs_write = true;
         return h.path + ".r.jsonl";
       },
       "persist recovered tab layout: save open tabs: disk full", ""},
      {"detached holder",
       [&](Holder& h) {
         EXPECT_TRUE(tabs_->tab_runtimes().detached().DetachSessionRuntime(h.tab));
         return h.path + ".r.jsonl";
       },
       "", "", true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // What the case before arranged is undone first: a lease still held or a write still failing
    // would give the next case a second cause of failure.
    other_holder.reset();
    fail_tabs_write = false;
    Holder h{ProjectTab(), work_.Join("s" + std::to_string(++n) + ".jsonl")};
    h.tab->session_path = h.path;
    h.tab->ctrl = std::make_shared<PathSession>(h.path);
    // An Error is true when it holds a failure, so ASSERT_FALSE here demands success.
    ASSERT_FALSE(tabs_->controllers().builds().EnsureSessionLease(h.tab, h.path));
    h.tab->telemetry = DirtyRecord();
    // Flushing once ties the record to the sidecar of the original path, which is the starting
    // point for the telemetry path check below.
    ASSERT_FALSE(h.tab->telemetry->FlushTelemetryNow(TelemetrySidecarPath(h.path)));
    auto identity = EventIdentitySnapshot(h.tab.get());
    control::SessionRecoveryInfo info;
    info.OriginalPath = h.path;
    // Runs last in the setup, because some cases remove or detach the very tab that the lines
    // above prepare.
    info.RecoveryPath = c.arrange(h);
    const int writes_before = tabs_writes;
    const size_t failed_before = PageEvents("session:recovery-failed").size();

    Error err = tabs_->tab_runtimes().detached().HandleTabSessionRecovered(h.tab)(info);
    // Both halves are needed: any text starts with an empty prefix, so for a case that expects
    // success the prefix alone would let an unexpected error through.
    EXPECT_TRUE(strings::HasPrefix(err.Text(), c.err) && err.ok() == c.err.empty())
        << c.name << ": " << err.Text();
    if (!c.reason.empty()) {
      // Events of earlier cases are still in the list, so a new one shows as a size above
      // failed_before, and back() is then the one this case caused.
      ASSERT_TRUE(WaitUntil([&] { return PageEvents("session:recovery-failed").size() > failed_before; }))
          << c.name;
      EXPECT_EQ(PageEvents("session:recovery-failed").back(), Json({{"reason", c.reason}})) << c.name;
    }
    const std::string want_path = c.moved ? info.RecoveryPath : h.path;
    EXPECT_EQ(h.tab->session_path, want_path) << c.name;
    ASSERT_NE(h.tab->session_lease, nullptr) << c.name;
    EXPECT_EQ(h.tab->session_lease->Path(), want_path) << c.name;
    EXPECT_EQ(EventIdentitySnapshot(h.tab.get()) == identity, !c.moved) << c.name;
    EXPECT_EQ(h.tab->telemetry->PersistenceState().path, TelemetrySidecarPath(want_path)) << c.name;
    if (c.detached) {
      // Detached runtimes are looked up by session path, so the move has to replace the key: found
      // under the branch, no longer under the original.
      EXPECT_EQ(tabs_->tab_registry().DetachedRuntime(info.RecoveryPath), h.tab) << c.name;
      EXPECT_EQ(tabs_->tab_registry().DetachedRuntime(h.path), nullptr) << c.name;
      EXPECT_EQ(tabs_writes, writes_before) << c.name << ": a detached runtime has no tabs entry";
    }
    // Picks the removed runtime and the failed tabs write. In both the recovery path itself could
    // be leased, so it must be free again after the refusal; in the lease cases it is held by
    // other_holder or cannot be taken at all.
    if (!c.moved && c.reason.empty() && !c.err.empty()) {
      EXPECT_TRUE(agent::TryAcquireSessionLease(info.RecoveryPath).has_value())
          << c.name << ": lease given back";
    }
  }
  EXPECT_TRUE(WaitUntil([&] { return PageEvents("session:recovered").size() == 1; }))
      << "only the detached holder moved";
}

// A tab's move onto another session, or onto the recovery branch of its runtime, that
// is refused says so in the interface's language, keeps the kind its callers test for,
// and leaves the tab on its session, with its lease, and the other files untouched.
TEST_F(RecoveryTest, TheRefusalsAreSaidInTheInterfacesLanguage) {
  // no_path, pending and removed are compared whole. The others are only the fixed ends of a
  // message, because paths that differ from run to run stand next to them.
  struct Case {
    const i18n::Messages* language;
    std::string no_path, pending, held, removed;
    std::string unflushed, unmoved, not_a_file;  // frames before the system's step, and its cause after the path
  };
  const Case cases[] = {
      {&i18n::English(), "session path is required", "session is pending cleanup",
       "acquire recovery session lease: session lease held by another runtime: ",
       "session recovery became stale because its runtime was removed",
       "flush telemetry before session recovery: rename ", "persist telemetry for recovery session: rename ",
       ": is a directory"},
      {&i18n::SimplifiedChinese(), "需要指定会话文件", "会话正在等待清理",
       "获取恢复会话的写入权：另一个运行实例正在占用这个会话：",
       "会话恢复已失效，因为它的运行实例已被移除", "恢复会话前写出运行记录：将 ",
       "保存恢复会话的运行记录：将 ", "：是一个目录"},
      {&i18n::TraditionalChinese(), "需要指定工作階段檔案", "工作階段正在等待清理",
       "取得復原工作階段的寫入權：另一個執行個體正在佔用這個工作階段：",
       "工作階段復原已失效，因為它的執行個體已被移除", "復原工作階段前寫出執行記錄：將 ",
       "儲存復原工作階段的執行記錄：將 ", "：是一個目錄"},
  };
  int n = 0;
  for (const Case& c : cases) {
    i18n::testing::ScopedInterface said(*c.language);
    SCOPED_TRACE(c.no_path);
    Holder h{ProjectTab(), work_.Join("lang" + std::to_string(++n) + ".jsonl")};
    h.tab->session_path = h.path;
    h.tab->ctrl = std::make_shared<PathSession>(h.path);
    ASSERT_FALSE(tabs_->controllers().builds().EnsureSessionLease(h.tab, h.path));
    const std::string pending = work_.Join("pending" + std::to_string(n) + ".jsonl");
    boot::testing::WriteFile(pending, "{\"role\":\"system\",\"content\":\"sys\"}\n");
    ASSERT_FALSE(agent::MarkCleanupPending(pending, "delete"));

    // A path of blanks is refused here, whereas the recovery handler takes a blank recovery path
    // as nothing to do and returns no error.
    EXPECT_EQ(tabs_->controllers().builds().RebindTabToSessionPath(h.tab, "  ").Text(), c.no_path);
    EXPECT_EQ(tabs_->controllers().builds().RebindTabToSessionPath(h.tab, pending).Text(), c.pending);
    control::SessionRecoveryInfo info;
    info.OriginalPath = h.path;
    info.RecoveryPath = h.path + ".r.jsonl";
    auto other_holder = agent::TryAcquireSessionLease(info.RecoveryPath);
    ASSERT_TRUE(other_holder.has_value());
    // The lease's own refusal, which names the session and its holder as they are, is
    // said in the frame's language.
    const std::string held = tabs_->tab_runtimes().detached().HandleTabSessionRecovered(h.tab)(info).Text();
    EXPECT_TRUE(strings::HasPrefix(held, c.held)) << held;
    EXPECT_NE(held.find(info.RecoveryPath), std::string::npos) << held;
    other_holder->reset();
    // The competing lease is gone and the path is a new one, so the refusal that follows can only
    // come from the removal.
    info.RecoveryPath = h.path + ".r2.jsonl";
    tabs_->removal_steps().MarkTabRemoved(h.tab);
    Error removed = tabs_->tab_runtimes().detached().HandleTabSessionRecovered(h.tab)(info);
    EXPECT_EQ(removed.Text(), c.removed);
    // The text changes with the language, so callers cannot compare it; the kind stays the same
    // under each translation.
    EXPECT_TRUE(removed.Is(kErrSessionRecoveryRuntimeRemoved)) << "removals go on past it by its kind";
    // A folder where the conversation's run record goes: its unsaved counts are not
    // left behind by the move, which is refused and says why.
    Holder t{ProjectTab(), work_.Join("telemetry" + std::to_string(n) + ".jsonl")};
    t.tab->session_path = t.path;
    t.tab->ctrl = std::make_shared<PathSession>(t.path);
    ASSERT_FALSE(tabs_->controllers().builds().EnsureSessionLease(t.tab, t.path));
    t.tab->telemetry = DirtyRecord();
    const std::string sidecar = TelemetrySidecarPath(t.path);
    // A file cannot be renamed onto a directory, so writing the sidecar fails at its last step.
    // The entry inside shows later that the folder was not cleared away to make room.
    std::filesystem::create_directories(sidecar + "/kept");
    control::SessionRecoveryInfo moving;
    moving.OriginalPath = t.path;
    moving.RecoveryPath = t.path + ".r.jsonl";
    const std::string unflushed = tabs_->tab_runtimes().detached().HandleTabSessionRecovered(t.tab)(moving).Text();
    // The message runs from the frame over the file being renamed to the sidecar and the cause.
    // Only the start and the end are fixed, so the middle is left unchecked.
    EXPECT_TRUE(unflushed.starts_with(c.unflushed)) << unflushed;
    EXPECT_TRUE(unflushed.ends_with(" " + sidecar + c.not_a_file)) << unflushed;
    EXPECT_EQ(t.tab->session_path, t.path);
    EXPECT_TRUE(std::filesystem::exists(sidecar + "/kept"));
    // The record written, the folder stands where the recovery branch's record goes:
    // the move is rolled back and says so.
    std::filesystem::remove_all(sidecar);
    const std::string branch_sidecar = TelemetrySidecarPath(moving.RecoveryPath);
    std::filesystem::create_directories(branch_sidecar + "/kept");
    // The same tab and the same request are used again, which works only because the first refusal
    // left the tab on its session with its lease.
    const std::string unmoved = tabs_->tab_runtimes().detached().HandleTabSessionRecovered(t.tab)(moving).Text();
    EXPECT_TRUE(unmoved.starts_with(c.unmoved)) << unmoved;
    EXPECT_TRUE(unmoved.ends_with(" " + branch_sidecar + c.not_a_file)) << unmoved;
    EXPECT_EQ(t.tab->session_path, t.path);
    EXPECT_EQ(t.tab->session_lease->Path(), t.path);
    EXPECT_TRUE(std::filesystem::exists(branch_sidecar + "/kept"));

    EXPECT_EQ(h.tab->session_path, h.path);
    ASSERT_NE(h.tab->session_lease, nullptr);
    EXPECT_EQ(h.tab->session_lease->Path(), h.path);
    EXPECT_TRUE(agent::IsCleanupPending(pending)) << "the pending session is left to its cleanup";
    // RecoveryPath is the second one by now, ending in .r2.jsonl: the refused move must not have
    // created a session file there.
    EXPECT_FALSE(std::filesystem::exists(info.RecoveryPath));
  }
}

}  // namespace
}  // namespace kestrune::desktop::testing
