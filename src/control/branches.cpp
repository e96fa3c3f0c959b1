// Trying another direction without losing the first: a fork copies the conversation
// up to a turn's start and a branch copies all of it into a new session file of the
// same directory, a switch moves to any listed session, and the tree shows where each
// came from. The file left behind is never changed; the parent link is written once,
// when the copy is made.
#include <algorithm>

#include "agent/store/branch_meta.h"
#include "agent/store/session_list.h"
#include "agent/store/session_store.h"
#include "agent/transcript/session.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "control/branch_tree.h"
#include "control/checkpoint_manager.h"
#include "control/collaborators.h"
#include "control/controller.h"
#include "control/session_agent.h"
#include "control/session_checkpoints.h"
#include "control/summary.h"
#include "event/event.h"

namespace kestrune::control {
namespace {

const Error kErrPersistenceDisabled = Error::New("session persistence is disabled");
const Error kErrNothingToBranch = Error::New("nothing to branch yet");

}  // namespace

Error Controller::branchFail(Error err) {
  if (err) emitNotice(event::Level::kWarn, err.Text());
  return err;
}

Result<std::string> Controller::Fork(int64_t turn) {
  return forkNamed(turn, "", true);
}

Result<std::string> Controller::ForkNamed(int64_t turn, std::string_view name) {
  return forkNamed(turn, name, true);
}

Result<std::string> Controller::ForkSession(int64_t turn, std::string_view name) {
  return forkNamed(turn, name, false);
}

Result<std::string> Controller::forkNamed(int64_t turn, std::string_view name, bool move) {
  if (!agent_->Converses()) return Fail(branchFail(kErrCheckpointsUnavailable));
  if (session_dir_.empty())
    return Fail(branchFail(Error::New("fork needs session persistence, which is disabled")));
  if (Running()) return Fail(branchFail(Error::New("cannot fork while a turn is running")));
  CheckpointBoundary boundary = checkpoints_->Manager()->boundary(turn);
  if (!boundary.found)
    return Fail(branchFail(Errorf("fork unavailable for turn %d (resumed session)", turn)));
  // The parent file should be current, but a fork still helps when it is not.
  if (Error err = Snapshot()) log::Warn("controller: pre-fork snapshot", {{"err", err}});
  auto current = agent_->Session();
  agent::Messages messages = current ? current->Snapshot() : agent::Messages{};
  auto n = static_cast<size_t>(std::clamp<int64_t>(boundary.index, 0, static_cast<int64_t>(messages.size())));
  messages.resize(n);
  auto session = agent::NewSessionWithMessages(std::move(messages));
  auto path = writeSessionCopy(*session, name, turn);
  if (!path) return Fail(branchFail(path.error()));
  if (move) {
    if (Error err = moveToCopy(std::move(session), *path)) return Fail(branchFail(err));
  }
  emitNotice(event::Level::kInfo, Sprintf("forked conversation at turn %d into a new session", turn));
  return path;
}

Result<std::string> Controller::Branch(std::string_view name) {
  if (!agent_->Converses()) return Fail(branchFail(Error::New("branch unavailable")));
  if (session_dir_.empty())
    return Fail(branchFail(Error::New("branch needs session persistence, which is disabled")));
  if (Running()) return Fail(branchFail(Error::New("cannot branch while a turn is running")));
  auto current = agent_->Session();
  if (!current || !current->HasContent()) return Fail(branchFail(kErrNothingToBranch));
  // Unlike a fork, a branch promises the whole conversation, so it must be saved first.
  if (Error err = Snapshot()) return Fail(branchFail(err));
  current = agent_->Session();
  auto session = agent::NewSessionWithMessages(current ? current->Snapshot() : agent::Messages{});
  auto path = writeSessionCopy(*session, name, -1);
  if (!path) return Fail(branchFail(path.error()));
  if (Error err = moveToCopy(std::move(session), *path)) return Fail(branchFail(err));
  emitNotice(event::Level::kInfo, Sprintf("created branch %s", agent::BranchID(*path)));
  return path;
}

Result<std::string> Controller::writeSessionCopy(agent::Session& session, std::string_view name,
                                                 int64_t fork_turn) {
  std::string parent_id = parentSessionID();
  std::string path = agent::NewSessionPath(session_dir_, label_);
  TRY(agent::Save(session, path));
  agent::BranchMeta meta;
  meta.name = std::string(strings::TrimSpace(name));
  meta.parent_id = std::move(parent_id);
  meta.fork_turn = fork_turn;
  meta.schema_version = 1;
  session.Read([&](const agent::Messages& messages) {
    meta.fork_message_index = static_cast<int64_t>(messages.size());
    auto info = agent::SessionPreviewFromMessages(messages);
    meta.turns = info.turns;
    meta.preview = info.preview;
  });
  // The save wrote the revision fields already; this write keeps them.
  TRY(agent::SaveBranchMeta(path, std::move(meta)));
  return path;
}

Error Controller::moveToCopy(std::shared_ptr<agent::Session> session, const std::string& path) {
  if (Error err = publishSessionBinding(std::move(session), path, true)) return err;
  ResetPlannerSession();
  if (guardian_) guardian_->Reset();
  return {};
}

Result<std::vector<agent::BranchInfo>> Controller::Branches() {
  if (session_dir_.empty()) return Fail(kErrPersistenceDisabled);
  if (Error err = Snapshot()) return Fail(err);
  return agent::ListBranches(session_dir_);
}

Result<agent::BranchInfo> Controller::SwitchBranch(std::string_view query_in) {
  std::string query(strings::TrimSpace(query_in));
  if (query.empty()) return Fail(branchFail(Error::New("usage: /switch <branch id|name>")));
  if (Running()) return Fail(branchFail(Error::New("cannot switch branches while a turn is running")));
  auto list = Branches();
  if (!list) return Fail(branchFail(list.error()));
  auto target = resolveBranch(*list, query);
  if (!target) return Fail(branchFail(target.error()));
  // A session whose removal began after the listing is gone for the user already.
  if (!agent::IsVisibleSession(target->path)) return Fail(branchFail(Errorf("branch %q not found", query)));
  auto session = agent::LoadSession(target->path);
  if (!session) return Fail(branchFail(session.error()));
  if (Error err = publishSessionBinding(*session, target->path, true)) return Fail(branchFail(err));
  // Unlike a resume, a switch repairs nothing and starts no goal: it only shows the
  // other conversation as it was left.
  ResetPlannerSession();
  if (goals_) goals_->RestoreTerminalGoalTodos();
  loadGuardianSession();
  emitNotice(event::Level::kInfo, Sprintf("switched to branch %s", branchDisplayName(*target)));
  return target;
}

std::string Controller::BranchTreeText() {
  auto list = Branches();
  if (!list) return "branches: " + list.error().Text();
  return FormatBranchTree(*list, parentSessionID());
}

bool Controller::CheckpointHasBoundary(int64_t turn) const { return checkpoints_->HasBoundary(turn); }

int64_t Controller::CheckpointConversationTurns(int64_t turn) const {
  return checkpoints_->ConversationTurns(turn);
}

}  // namespace kestrune::control
