// The page's operations on a row of the session list or the trash: restore and purge
// a trashed session, rename a session, and resume a session (or open a chat-bot
// session read-only) in a tab through the rebind.
#include "agent/store/branch_meta.h"
#include "base/error.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "desktop/app/session_history.h"
#include "desktop/app/session_resume.h"
#include "desktop/core/app_events.h"
#include "desktop/core/app_method_args.h"
#include "desktop/core/lock_order.h"
#include "desktop/core/page_bind.h"
#include "desktop/core/services.h"
#include "desktop/sessions/history_pages.h"
#include "desktop/sessions/prompt_history.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/sessions/session_side_files.h"
#include "desktop/sessions/session_trash.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/sessions/topic_restore.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_registry.h"
#include "event/event.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

namespace {

const Error kErrResumeTabNotReady = Error::New("tab is not ready");

}  // namespace

SessionResume::SessionResume(TabRegistry& registry, SessionBindings& bindings, AppEvents& events,
                             SessionHistory& history, PromptHistory& prompt_history, Options options)
    : registry_(registry),
      bindings_(bindings),
      events_(events),
      history_(history),
      prompt_history_(prompt_history),
      options_(std::move(options)) {}

Error SessionResume::RestoreSession(std::string_view trashed_path) {
  SessionBindings::KnownSessionPath known =
      TRY(bindings_.TrashedSessionDir(trashed_path));
  ValidatedTrashedSessionPath trashed = TRY(ValidateTrashedSessionPath(known.dir, trashed_path));
  const std::string former = TRY(ValidateSessionPath(known.dir, trashed.base)).path;
  if (bindings_.SessionDestroying(known.dir, former))
    return i18n::SayError(i18n::text::kErrSessionCleanupInProgressFmt, trashed.base);
  if (bindings_.SessionOpen(known.dir, former))
    return i18n::SayError(i18n::text::kErrSessionIsOpenFmt, trashed.base);
  std::function<void()> end = options_.begin_overview_hard_invalidation();
  struct EndOnReturn {
    std::function<void()>& end;
    ~EndOnReturn() { end(); }
  } ending{end};
  TRY(RestoreTrashedSessionFile(known.dir, trashed.path));
  TRY(RestoreSessionTopicIndex(known.dir, former));
  events_.EmitProjectTreeChanged();
  prompt_history_.Invalidate();
  return {};
}

Error SessionResume::PurgeTrashedSession(std::string_view trashed_path) {
  SessionBindings::KnownSessionPath known =
      TRY(bindings_.TrashedSessionDir(trashed_path));
  TRY(PurgeTrashedSessionFile(known.dir, known.path));
  prompt_history_.Invalidate();
  return {};
}

Error SessionResume::RenameSession(std::string_view session_path, std::string_view title) {
  const std::string dir = bindings_.ActiveSessionDir();
  ValidatedSessionPath valid = TRY(ValidateSessionPath(dir, session_path));
  const std::string trimmed(strings::TrimSpace(title));
  TRY(agent::RenameSession(valid.path, trimmed));
  TRY(SetSessionTitle(dir, valid.path, trimmed));
  prompt_history_.Invalidate();
  // The tab strip, the tree and the floating window name a session by its topic: a
  // session of a topic names the topic too, as a rename of the topic in the tree
  // would (which tells the page). A blank title only takes the session's own away.
  if (!trimmed.empty()) {
    auto meta = agent::LoadBranchMeta(valid.path);
    const std::string topic = meta && meta->found ? strings::Trimmed(meta->meta.topic_id) : "";
    if (!topic.empty()) return options_.rename_topic(topic, trimmed);
  }
  events_.EmitProjectTreeChanged();
  return {};
}

void SessionResume::SetTabReadOnly(std::string_view tab_id, bool read_only) {
  LockRankGuard rank(LockRank::kApp);
  auto lock = registry_.LockForWriting();
  auto found = registry_.OpenTabLocked(tab_id);
  if (!found || found->read_only == read_only) return;
  WorkspaceTab& tab = *found;
  tab.read_only = read_only;
  // A flag the tabs file does not hold would be lost at the next start: keep both
  // as they were.
  (void)options_.save_tab_change_locked([&] { tab.read_only = !read_only; });
}

Result<std::shared_ptr<WorkspaceTab>> SessionResume::ResumeTarget(std::string_view tab_id) {
  std::shared_ptr<WorkspaceTab> tab = registry_.TabByID(strings::TrimSpace(tab_id));
  if (!tab) return Fail(kErrResumeTabNotReady);
  auto lock = registry_.LockForReading();
  if (!tab->ctrl) return Fail(kErrResumeTabNotReady);
  return tab;
}

Error SessionResume::BindTabForResume(const std::shared_ptr<WorkspaceTab>& tab, std::string_view session_path,
                                      bool channel) {
  std::shared_ptr<control::SessionAPI> ctrl = registry_.CurrentCtrlForTab(tab);
  if (!ctrl) return kErrResumeTabNotReady;
  ValidatedSessionPath valid = TRY(ValidateSessionPath(ControllerSessionDir(ctrl.get()), session_path));
  // A runtime of the session that is ending still writes its last state and holds the
  // lease: the session is read once it is done.
  options_.wait_for_ending_runtime(valid.path);
  std::shared_ptr<agent::Session> loaded = TRY(TabControllerBuilds::LoadResumableSession(valid.path));
  std::string current;
  {
    auto lock = registry_.LockForReading();
    current = CurrentSessionPath(*tab);
  }
  // The tab's own session is opened again only when its checkpoints could not be read
  // (RebindTabToLoadedSessionPathLocked): that is how a person has them read afresh.
  if (CanonicalTabSessionPath(current) != CanonicalTabSessionPath(valid.path) ||
      ctrl->HistoryGroup().CheckpointsBlocked()) {
    TRY(options_.rebind_tab_to_loaded_session_locked(tab, valid.path, std::move(loaded)));
    // The floating window showed the turn of the session the tab left.
    if (DynamicIsland* island = options_.island()) island->InvalidateTabs({tab->id});
  }
  SetTabReadOnly(tab->id, channel);
  return {};
}

Result<std::vector<HistoryMessage>> SessionResume::ResumeSessionForTab(std::string_view tab_id,
                                                                       std::string_view session_path) {
  std::shared_ptr<WorkspaceTab> tab = TRY(ResumeTarget(tab_id));
  LockRankGuard rank(LockRank::kTabController);
  std::unique_lock hold(tab->controller_mu);
  TRY(BindTabForResume(tab, session_path, false));
  return history_.HistoryForTab(tab->id);
}

Result<desktop::HistoryPage> SessionResume::ResumeSessionPageForTab(std::string_view tab_id,
                                                                   std::string_view session_path, int64_t limit) {
  std::shared_ptr<WorkspaceTab> tab = TRY(ResumeTarget(tab_id));
  LockRankGuard rank(LockRank::kTabController);
  std::unique_lock hold(tab->controller_mu);
  TRY(BindTabForResume(tab, session_path, false));
  return history_.HistoryPageForTab(tab->id, 0, limit);
}

Result<std::vector<HistoryMessage>> SessionResume::OpenChannelSessionForTab(std::string_view tab_id,
                                                                            std::string_view session_path) {
  std::shared_ptr<WorkspaceTab> tab = TRY(ResumeTarget(tab_id));
  LockRankGuard rank(LockRank::kTabController);
  std::unique_lock hold(tab->controller_mu);
  TRY(BindTabForResume(tab, session_path, true));
  return history_.HistoryForTab(tab->id);
}

Result<desktop::HistoryPage> SessionResume::OpenChannelSessionPageForTab(std::string_view tab_id,
                                                                        std::string_view session_path,
                                                                        int64_t limit) {
  std::shared_ptr<WorkspaceTab> tab = TRY(ResumeTarget(tab_id));
  LockRankGuard rank(LockRank::kTabController);
  std::unique_lock hold(tab->controller_mu);
  TRY(BindTabForResume(tab, session_path, true));
  return history_.HistoryPageForTab(tab->id, 0, limit);
}

void SessionResume::AddMethods(shell::Methods& m) {
  using methods::Done;
  using methods::IntArg;
  using methods::StringArg;
  page::Bind<"RestoreSession">(m, [this](std::string trashed_path) { return RestoreSession(trashed_path); });
  page::Bind<"PurgeTrashedSession">(
      m, [this](std::string trashed_path) { return PurgeTrashedSession(trashed_path); });
  page::Bind<"RenameSession">(
      m, [this](std::string path, std::string title) { return RenameSession(path, title); });
  page::Bind<"ResumeSession">(
      m, [this](std::string session_path) { return ResumeSessionForTab("", session_path); });
  page::Bind<"ResumeSessionForTab">(m, [this](std::string tab_id, std::string session_path) {
    return ResumeSessionForTab(tab_id, session_path);
  });
  page::Bind<"ResumeSessionPage">(
      m, [this](std::string path, int64_t limit) { return ResumeSessionPageForTab("", path, limit); });
  page::Bind<"ResumeSessionPageForTab">(m, [this](std::string tab_id, std::string path, int64_t limit) {
    return ResumeSessionPageForTab(tab_id, path, limit);
  });
  page::Bind<"OpenChannelSessionForTab">(m, [this](std::string tab_id, std::string session_path) {
    return OpenChannelSessionForTab(tab_id, session_path);
  });
  page::Bind<"OpenChannelSessionPageForTab">(m, [this](std::string tab_id, std::string path, int64_t limit) {
    return OpenChannelSessionPageForTab(tab_id, path, limit);
  });
}

}  // namespace kestrune::desktop
