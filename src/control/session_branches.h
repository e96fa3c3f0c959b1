// Trying another direction without losing the first: a fork copies the conversation
// up to a turn's start and a branch copies all of it into a new session file of the
// same directory, a switch moves to any listed session, and the tree shows where each
// came from. The file left behind is never changed; the parent link is written once,
// when the copy is made. Each failure is also a warn notice.
//
//   SessionBranches branches(parts);
//   auto path = branches.Fork(3, "other idea", /*move=*/true);
//   auto listed = branches.Switch("0316-142501");
//
// It is the session's branches group: deleting a session file and closing after one is
// deleted are passed to the lifecycle and the close it is handed.
//
// The owner keeps no state of its own: it saves through the snapshot pipeline and
// moves through the binding publication, which take their locks in their order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/store/session_list.h"
#include "base/error.h"
#include "control/checkpoint_manager.h"
#include "control/session_api.h"

namespace kestrune::agent {
class Session;
}
namespace kestrune::event {
class Sink;
}

namespace kestrune::control {

class BindingPublication;
class BoundSession;
class GoalBinding;
class GuardianSession;
class SessionClose;
class SessionLifecycle;
class SnapshotPipeline;
class TurnAdmission;

// The reviewer's conversation beside the bound session, loaded afresh: it never
// carries reviews over from another conversation.
void LoadGuardianSession(GuardianSession* guardian, const BoundSession& bound);

class SessionBranches final : public SessionBranchesAPI {
 public:
  // What the owner is handed; every reference must outlive it.
  struct Parts {
    BoundSession* bound = nullptr;
    TurnAdmission* admission = nullptr;
    SnapshotPipeline* saves = nullptr;
    BindingPublication* publication = nullptr;
    // The conversation bound now; null (no agent): nothing can be forked or branched.
    std::function<std::shared_ptr<agent::Session>()> conversation;
    // Where turn's messages begin in the conversation, as the checkpoints know it.
    std::function<CheckpointBoundary(int64_t turn)> boundary;
    // The planner's own conversation starts anew in the session moved to.
    std::function<void()> reset_planner;
    std::shared_ptr<GuardianSession> guardian;  // may be null
    std::shared_ptr<GoalBinding> goals;         // may be null
    std::shared_ptr<event::Sink> sink;
    // Where copies are made and what they are named after; no directory: no copies.
    std::string session_dir, label;
    // Deleting a session file of the folder, and the close after this one was deleted;
    // each may be null where the group is not asked for them.
    SessionLifecycle* life = nullptr;
    SessionClose* close = nullptr;
  };
  explicit SessionBranches(Parts parts);
  SessionBranches(const SessionBranches&) = delete;
  SessionBranches& operator=(const SessionBranches&) = delete;

  // A copy of the conversation before turn's start, moved to when move is set. The new
  // path, or the error also told the user as a warning.
  Result<std::string> Fork(int64_t turn, std::string_view name, bool move);
  // A copy of the whole conversation, and a move to it.
  Result<std::string> Branch(std::string_view name) override;
  // The sessions of the session directory, after saving this one.
  Result<std::vector<agent::BranchInfo>> List();
  // Moves to the listed session that query names (id, name, id or short-id prefix, path).
  Result<agent::BranchInfo> Switch(std::string_view query);
  std::string TreeText();

  // ---- the branches group ----
  // Fork and ForkNamed move to the copy, ForkSession stays.
  Result<std::string> Fork(int64_t turn) override;
  Result<std::string> ForkNamed(int64_t turn, std::string_view name) override;
  Result<std::string> ForkSession(int64_t turn, std::string_view name) override;
  Result<std::vector<agent::BranchInfo>> Branches() override;
  Result<agent::BranchInfo> SwitchBranch(std::string_view query) override;
  std::string BranchTreeText() override;
  SessionDestroyHandle BeginDestroySession(std::string_view path) override;
  bool IsDestroyingSession(std::string_view path) override;
  // Closes with the session-end hook, telling the jobs to stop without waiting.
  void CloseAfterDestroy() override;
  // The planner's own conversation starts anew.
  void ResetPlannerSession() override;

 private:
  // Emits err as a warning notice and returns it.
  Error fail(Error err);
  void notice(bool warn, std::string text);
  std::shared_ptr<agent::Session> conversation() const;
  std::string parentID() const;
  Result<std::string> writeCopy(agent::Session& session, std::string_view name, int64_t fork_turn);
  Error moveToCopy(std::shared_ptr<agent::Session> session, const std::string& path);

  const Parts parts_;
};

}  // namespace kestrune::control
