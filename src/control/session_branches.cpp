/*
 * Checks, copies and rebinds: the operations that change sessions test their preconditions first,
 * save the bound conversation through the snapshot pipeline, and then write a new transcript or
 * load a listed one. Fork and Branch share one path for writing the copy and one for moving to it,
 * while Switch resolves its query against a fresh listing and publishes the loaded session itself.
 * Refusals go through fail, which emits them as warn notices; List returns its errors without a
 * notice and leaves the telling to its callers. In a move, planner and guardian are touched only
 * after publishing succeeded, so a failed publish leaves both alone.
 */
#include "control/session_branches.h"

#include <algorithm>
#include <utility>

#include "agent/store/branch_meta.h"
#include "agent/store/session_list.h"
#include "agent/store/session_store.h"
#include "agent/transcript/session.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "control/binding_publication.h"
#include "control/bound_session.h"
#include "control/branch_tree.h"
#include "control/busy_refusals.h"
#include "control/collaborators.h"
#include "control/session_close.h"
#include "control/session_destroy.h"
#include "control/session_lifecycle.h"
#include "control/snapshot_pipeline.h"
#include "control/turn_admission.h"
#include "event/event.h"
#include "event/sink.h"
#include "i18n/said_forms.h"
#include "i18n/shown.h"

namespace kestrune::control {
namespace {

const Error kErrPersistenceDisabled = Error::New("session persistence is disabled");
const Error kErrNothingToBranch = Error::New("nothing to branch yet");

// An error a person reads, in the interface's language; kept, so the page can say it
// again in another.
Error SaidError(const i18n::Text& text) { return i18n::SayKeptError(text); }

// One of the kinds callers test for, said in the interface's language with the kind
// kept as its cause.
Error SaidKind(const i18n::Text& text, const Error& kind) { return i18n::SayKeptKind(text, kind); }

}  // namespace

// Call this after the new session is published, because the path is read from bound at that
// moment. The reset comes before the path test, so a session with no guardian path ends up with an
// empty reviewer. A failed load is only logged and does not undo the switch.
void LoadGuardianSession(GuardianSession* guardian, const BoundSession& bound) {
  if (guardian == nullptr) return;
  // The reviewer never carries reviews over from another conversation.
  guardian->Reset();
  std::string path = bound.GuardianPath();
  if (path.empty()) return;
  if (Error err = guardian->Load(path)) log::Warn("controller: load guardian session", {{"err", err}});
}

SessionBranches::SessionBranches(Parts parts) : parts_(std::move(parts)) {}

// With no sink the notice is dropped and the operation goes on as usual.
void SessionBranches::notice(bool warn, std::string text) {
  if (!parts_.sink) return;
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.level = warn ? event::Level::kWarn : event::Level::kInfo;
  e.text = std::move(text);
  parts_.sink->Emit(e);
}

// Hands err back so a refusal can be told and returned in one expression: the inner fail emits the
// notice, the outer Fail wraps the error into a Result. An empty error passes through without a
// notice.
Error SessionBranches::fail(Error err) {
  if (err) notice(true, err.Text());
  return err;
}

// Null has two sources, an unset callback and a callback that answers null, so callers test the
// result before using it.
std::shared_ptr<agent::Session> SessionBranches::conversation() const {
  return parts_.conversation ? parts_.conversation() : nullptr;
}

// Derived from the bound path on each call. Once a copy is published this names the copy, so
// writeCopy has to read it before the move.
std::string SessionBranches::parentID() const { return agent::BranchID(parts_.bound->Path()); }

Result<std::string> SessionBranches::Fork(int64_t turn, std::string_view name, bool move) {
  if (!parts_.conversation) return Fail(fail(SaidKind(i18n::text::kErrCheckpointsUnavailable, kErrCheckpointsUnavailable)));
  if (parts_.session_dir.empty())
    return Fail(fail(SaidError(i18n::text::kErrForkNeedsPersistence)));
  if (parts_.admission->Busy()) return Fail(fail(SaidKind(i18n::text::kErrForkWhileTurnRuns, kErrForkRunning)));
  // With no boundary callback the default value stands in, which is treated as a turn that was not
  // found and refused below.
  CheckpointBoundary boundary = parts_.boundary ? parts_.boundary(turn) : CheckpointBoundary{};
  if (!boundary.found) return Fail(fail(i18n::SayKeptError(i18n::text::kErrForkUnavailableFmt, turn)));
  // The parent file should be current, but a fork still helps when it is not.
  if (Error err = parts_.saves->Save(false, false, false)) log::Warn("controller: pre-fork snapshot", {{"err", err}});
  auto current = conversation();
  agent::Messages messages = current ? current->Snapshot() : agent::Messages{};
  // Holding the index to 0..size means resize can only shorten. Of five messages, index 3 keeps
  // the first three and index 9 keeps all five; a negative index becomes 0 instead of wrapping to
  // a huge size_t.
  auto n = static_cast<size_t>(std::clamp<int64_t>(boundary.index, 0, static_cast<int64_t>(messages.size())));
  messages.resize(n);
  auto session = agent::NewSessionWithMessages(std::move(messages));
  auto path = writeCopy(*session, name, turn);
  if (!path) return Fail(fail(path.error()));
  // Without move the copy is only a file: the bound session, the planner and the guardian stay as
  // they are.
  if (move) {
    if (Error err = moveToCopy(std::move(session), *path)) return Fail(fail(err));
  }
  notice(false, i18n::SayF(i18n::text::kNoticeForkedFmt, turn));
  return path;
}

Result<std::string> SessionBranches::Branch(std::string_view name) {
  if (!parts_.conversation) return Fail(fail(SaidError(i18n::text::kErrBranchUnavailable)));
  if (parts_.session_dir.empty()) return Fail(fail(SaidError(i18n::text::kErrBranchNeedsPersistence)));
  if (parts_.admission->Busy()) return Fail(fail(SaidKind(i18n::text::kErrBranchWhileTurnRuns, kErrBranchRunning)));
  auto current = conversation();
  if (!current || !current->HasContent())
    return Fail(fail(SaidKind(i18n::text::kErrNothingToBranch, kErrNothingToBranch)));
  // Unlike a fork, a branch promises the whole conversation, so it must be saved first.
  if (Error err = parts_.saves->Save(false, false, false)) return Fail(fail(err));
  // Read again after the save, so the copy is made from the conversation bound now and not from
  // the pointer tested above.
  current = conversation();
  auto session = agent::NewSessionWithMessages(current ? current->Snapshot() : agent::Messages{});
  // Turns count from 0, so -1 marks a copy that was not cut at a turn.
  auto path = writeCopy(*session, name, -1);
  if (!path) return Fail(fail(path.error()));
  if (Error err = moveToCopy(std::move(session), *path)) return Fail(fail(err));
  notice(false, i18n::SayF(i18n::text::kNoticeCreatedBranchFmt, agent::BranchID(*path)));
  return path;
}

// Saves exactly the messages it is given, so Fork must cut them before the call. The transcript
// goes first and the metadata second, since the metadata write builds on fields the save has put
// there.
Result<std::string> SessionBranches::writeCopy(agent::Session& session, std::string_view name, int64_t fork_turn) {
  std::string parent_id = parentID();
  std::string path = agent::NewSessionPath(parts_.session_dir, parts_.label);
  TRY(agent::Save(session, path));
  agent::BranchMeta meta;
  meta.name = std::string(strings::TrimSpace(name));
  meta.parent_id = std::move(parent_id);
  meta.fork_turn = fork_turn;
  meta.schema_version = 1;
  session.Read([&](const agent::Messages& messages) {
    // Counted on the copy, so this is where it parts from its parent: 3 for a fork cut at index 3,
    // 5 for a branch of five messages.
    meta.fork_message_index = static_cast<int64_t>(messages.size());
    auto info = agent::SessionPreviewFromMessages(messages);
    meta.turns = info.turns;
    meta.preview = info.preview;
  });
  // The save wrote the revision fields already; this write keeps them.
  TRY(agent::SaveBranchMeta(path, std::move(meta)));
  return path;
}

// Publish comes first and its error ends the move. The guardian is emptied here, whereas Switch
// loads the reviews that belong to its target.
Error SessionBranches::moveToCopy(std::shared_ptr<agent::Session> session, const std::string& path) {
  if (Error err = parts_.publication->Publish(std::move(session), path, true)) return err;
  if (parts_.reset_planner) parts_.reset_planner();
  if (parts_.guardian) parts_.guardian->Reset();
  return {};
}

// Gives no notice of its own: Switch passes the error through fail and TreeText puts it into its
// text, so a notice here would make a failed switch speak twice.
Result<std::vector<agent::BranchInfo>> SessionBranches::List() {
  if (parts_.session_dir.empty())
    return Fail(SaidKind(i18n::text::kErrPersistenceDisabled, kErrPersistenceDisabled));
  if (Error err = parts_.saves->Save(false, false, false)) return Fail(err);
  return agent::ListBranches(parts_.session_dir);
}

Result<agent::BranchInfo> SessionBranches::Switch(std::string_view query_in) {
  std::string query(strings::TrimSpace(query_in));
  if (query.empty()) return Fail(fail(SaidError(i18n::text::kErrSwitchUsage)));
  if (parts_.admission->Busy()) return Fail(fail(SaidKind(i18n::text::kErrSwitchWhileTurnRuns, kErrSwitchRunning)));
  auto list = List();
  if (!list) return Fail(fail(list.error()));
  auto target = resolveBranch(*list, query);
  if (!target) return Fail(fail(target.error()));
  // A session whose removal began after the listing is gone for the user already.
  if (!agent::IsVisibleSession(target->path)) return Fail(fail(i18n::SayError(i18n::text::kErrBranchNotFoundFmt, query)));
  auto session = agent::LoadSession(target->path);
  if (!session) return Fail(fail(session.error()));
  // Resolving and loading are done by now, so a failure in either leaves the present session
  // bound.
  if (Error err = parts_.publication->Publish(*session, target->path, true)) return Fail(fail(err));
  // Unlike a resume, a switch repairs nothing and starts no goal: it only shows the
  // other conversation as it was left.
  if (parts_.reset_planner) parts_.reset_planner();
  if (parts_.goals) parts_.goals->RestoreTerminalGoalTodos();
  // Has to follow Publish, or it would load the reviews of the session being left.
  LoadGuardianSession(parts_.guardian.get(), *parts_.bound);
  notice(false, i18n::SayF(i18n::text::kNoticeSwitchedBranchFmt, branchDisplayName(*target)));
  return target;
}

// A failed listing comes back as text in place of the tree, so the caller has no error to test.
std::string SessionBranches::TreeText() {
  auto list = List();
  if (!list) return i18n::SayF(i18n::text::kNoticeBranchesFailedFmt, list.error());
  return FormatBranchTree(*list, parentID());
}

Result<std::string> SessionBranches::Fork(int64_t turn) { return Fork(turn, "", true); }

Result<std::string> SessionBranches::ForkNamed(int64_t turn, std::string_view name) {
  return Fork(turn, name, true);
}

Result<std::string> SessionBranches::ForkSession(int64_t turn, std::string_view name) {
  return Fork(turn, name, false);
}

Result<std::vector<agent::BranchInfo>> SessionBranches::Branches() { return List(); }

Result<agent::BranchInfo> SessionBranches::SwitchBranch(std::string_view query) { return Switch(query); }

std::string SessionBranches::BranchTreeText() { return TreeText(); }

// This call and the next use life without a null test, so the group must have been handed one.
SessionDestroyHandle SessionBranches::BeginDestroySession(std::string_view path) {
  return parts_.life->BeginDestroySession(path);
}

bool SessionBranches::IsDestroyingSession(std::string_view path) {
  return parts_.life->IsDestroyingSession(path);
}

void SessionBranches::CloseAfterDestroy() { parts_.close->Close(true, true); }

void SessionBranches::ResetPlannerSession() {
  if (parts_.reset_planner) parts_.reset_planner();
}

}  // namespace kestrune::control
