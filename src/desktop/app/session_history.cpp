// A tab's transcript for the page: the conversation comes from the tab's controller
// or, without one, from its session file; the side files are read afresh each call.
// The session lists' methods are bound here with the history's.
#include <functional>
#include <shared_mutex>
#include <utility>

#include "base/strings.h"
#include "desktop/app/session_history.h"
#include "desktop/app/session_list_rows.h"
#include "desktop/core/app_method_args.h"
#include "desktop/core/page_bind.h"
#include "desktop/sessions/history_pages.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/sessions/session_preview.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"
#include "event/event.h"

namespace kestrune::desktop {

namespace {

using methods::IntArg;
using methods::StringArg;

// What one history call reads of the tab, taken under the registry's lock.
struct HistorySource {
  // Shared, so the controller outlives the lock even if its tab is closed or given another one
  // during the read; null when the tab has no controller.
  std::shared_ptr<control::SessionAPI> ctrl;
  // Used for the file preview when ctrl is null; a live read takes both from the controller
  // instead.
  std::string dir, path;
  bool found = false;
};

// The conversation of a live tab with everything its conversion needs.
struct LiveHistory {
  std::vector<provider::Message> conversation;
  SessionDisplayResolver resolve;
  HistoryCheckpointTurnMap turns;
  // Which messages are visible user messages, found once for every pass of the call.
  std::vector<bool> visible;
  std::string dir, path;
};

// Runs without the registry's lock, on a controller the caller keeps alive. The steps build on
// each other: the resolver needs the directory and path, the visible flags need the resolver, and
// the checkpoint turns need all of these.
LiveHistory ReadLiveHistory(const control::SessionAPI& ctrl) {
  LiveHistory h;
  h.conversation = ctrl.History();
  h.dir = ControllerSessionDir(&ctrl);
  h.path = ctrl.SessionPath();
  // The same resolver serves the visible flags, the checkpoint turns and the caller's conversion,
  // so its answers are remembered between these passes.
  h.resolve = MemoizedDisplayResolver(SessionDisplayResolverFor(h.dir, h.path));
  // Keyed by message index, so it fits the conversation copied above; a named local because the
  // resolving call takes its address.
  std::map<int64_t, int64_t> bindings = ctrl.HistoryGroup().CheckpointTurnsByMessageIndex();
  h.visible = VisibleHistoryUsers(h.conversation, h.resolve);
  h.turns = ResolveHistoryCheckpointTurns(h.conversation, h.resolve, ctrl.HistoryGroup().Checkpoints(), &bindings, &h.visible);
  return h;
}

}  // namespace

namespace {

// Call with the registry's lock held: tab_session_dir requires it, and the tab's fields are read
// here. A null tab leaves the controller null and the path blank, which the callers turn into an
// empty answer.
HistorySource HistorySourceFor(const std::shared_ptr<WorkspaceTab>& tab,
                               const std::function<std::string(const WorkspaceTab*)>& tab_session_dir) {
  HistorySource s;
  if (!tab) return s;
  s.found = true;
  s.ctrl = tab->ctrl;
  s.dir = tab_session_dir(tab.get());
  s.path = CurrentSessionPath(*tab);
  return s;
}

}  // namespace

SessionHistory::SessionHistory(TabRegistry& registry, Options options)
    : registry_(registry), options_(std::move(options)) {}

std::vector<HistoryMessage> SessionHistory::History() { return HistoryForTab(""); }

std::vector<HistoryMessage> SessionHistory::HistoryForTab(std::string_view tab_id) {
  HistorySource s;
  {
    // The lock covers just this copying. Converting the conversation and reading session files
    // happen after the block, so a long transcript does not keep the registry locked.
    auto lock = registry_.LockForReading();
    s = HistorySourceFor(registry_.TabByIDLocked(tab_id), options_.tab_session_dir);
  }
  if (s.ctrl) {
    LiveHistory h = ReadLiveHistory(*s.ctrl);
    // The side files are looked up by the directory and path the controller gave, so they belong
    // to the session that ReadLiveHistory read and not to one copied from the tab.
    return HistoryMessagesWithSessionDisplays(h.conversation, h.resolve, SessionPlannerDisplayTurns(h.dir, h.path),
                                              h.turns, SessionTranscriptDisplayTurns(h.dir, h.path));
  }
  // Blank for a missing tab as well as for a tab without a session path; there is no file to
  // preview in either case.
  if (strings::IsBlank(s.path)) return {};
  auto preview = PreviewSessionMessages(s.dir, s.path);
  return preview ? std::move(*preview) : std::vector<HistoryMessage>{};
}

HistoryPage SessionHistory::HistoryPageForActiveTab(int64_t before_turn, int64_t page_size) {
  return HistoryPageForTab("", before_turn, page_size);
}

HistoryPage SessionHistory::HistoryPageForTab(std::string_view tab_id, int64_t before_turn,
                                              int64_t page_size) {
  HistorySource s;
  {
    auto lock = registry_.LockForReading();
    s = HistorySourceFor(registry_.TabByIDLocked(tab_id), options_.tab_session_dir);
  }
  if (s.ctrl) {
    LiveHistory h = ReadLiveHistory(*s.ctrl);
    // A page takes recorded display turns only of its own user messages' hashes, so
    // the side files' other turns are passed over unread.
    HistoryPageFrame frame = HistoryPageFrameFor(h.conversation, h.resolve, before_turn, page_size, &h.visible);
    // Must be taken before the next statement, which moves the frame, and its window with it, into
    // the page.
    const std::set<std::string> hashes = HistoryWindowUserHashes(frame.window);
    return HistoryPageFromFrame(std::move(frame), h.conversation, h.resolve,
                                SessionPlannerDisplayTurnsOf(h.dir, h.path, hashes), h.turns,
                                SessionTranscriptDisplayTurnsOf(h.dir, h.path, hashes));
  }
  if (strings::IsBlank(s.path)) return {};
  auto preview = PreviewSessionPage(s.dir, s.path, before_turn, page_size);
  // A failed preview becomes an empty page here, so its error does not reach the caller.
  return preview ? std::move(*preview) : desktop::HistoryPage{};
}

std::vector<int64_t> SessionHistory::HistoryCheckpointTurnsForTab(std::string_view tab_id) {
  std::shared_ptr<control::SessionAPI> ctrl;
  {
    auto lock = registry_.LockForReading();
    // Copies the controller alone, since the answer needs nothing else of the tab. A missing tab
    // and a tab without a controller both leave it null and give an empty list.
    if (auto tab = registry_.TabByIDLocked(tab_id)) ctrl = tab->ctrl;
  }
  if (!ctrl) return {};
  LiveHistory h = ReadLiveHistory(*ctrl);
  return HistoryCheckpointTurns(h.conversation, h.resolve, h.turns);
}

Result<std::vector<HistoryMessage>> SessionHistory::PreviewSession(std::string_view session_path) {
  // Unlike the calls by tab, an error is handed to the caller here, whether the path belongs to no
  // known directory or the preview itself fails. The preview reads the validated path, not the one
  // passed in.
  SessionInDir known = TRY(options_.session_dir_for_path(session_path));
  return PreviewSessionMessages(known.dir, known.path);
}

// The bound functions capture this, so the object must outlive every call made through m. Text
// arguments arrive as owned strings, which keeps the string views passed on valid for the whole
// call.
void SessionHistory::AddMethods(shell::Methods& m) {
  page::Bind<"ListSessions">(m, [this]() { return ListSessions(); });
  page::Bind<"ListTrashedSessions">(m, [this]() { return ListTrashedSessions(); });
  page::Bind<"History">(m, [this]() { return History(); });
  page::Bind<"HistoryForTab">(m, [this](std::string tab_id) { return HistoryForTab(tab_id); });
  page::Bind<"HistoryPage">(m, [this](int64_t before_turn, int64_t page_size) {
    return HistoryPageForActiveTab(before_turn, page_size);
  });
  page::Bind<"HistoryPageForTab">(m, [this](std::string tab_id, int64_t before_turn, int64_t page_size) {
    return HistoryPageForTab(tab_id, before_turn, page_size);
  });
  page::Bind<"HistoryCheckpointTurnsForTab">(
      m, [this](std::string tab_id) { return HistoryCheckpointTurnsForTab(tab_id); });
  page::Bind<"PreviewSession">(m, [this](std::string session_path) { return PreviewSession(session_path); });
}

}  // namespace kestrune::desktop
