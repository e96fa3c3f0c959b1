// The two contracts through which a session is driven: SessionAPI for the desktop,
// and BotController, the narrower set a chat gateway may reach. BotController is a
// base of SessionAPI, so every bot operation is a session operation with the same
// arguments and results; the rest of SessionAPI comes in groups by concern (history
// and rewind, branches, goals, modes, extensions, state), each an interface of its
// own that a part needing only that concern may hold. Controller meets all of them,
// and hands out the small optional abilities (session_abilities.h) its owners have;
// a chat gateway holds a ChatController (chat_controller.h), which keeps a chat
// sender away from the user's shell.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "control/front_door_options.h"
#include "control/session_abilities.h"

namespace kestrune {
class Context;
}
namespace kestrune::agent {
class Session;
struct BranchInfo;
}  // namespace kestrune::agent
namespace kestrune::autoresearch {
struct Finding;
struct Summary;
}  // namespace kestrune::autoresearch
namespace kestrune::billing {
struct Balance;
}
namespace kestrune::checkpoint {
struct Meta;
struct RestorePlan;
}  // namespace kestrune::checkpoint
namespace kestrune::command {
struct Command;
}
namespace kestrune::config {
struct PluginEntry;
}
namespace kestrune::event {
struct AskAnswer;
struct AskQuestion;
}  // namespace kestrune::event
namespace kestrune::evidence {
struct TodoItem;
}
namespace kestrune::jobs {
struct View;
struct JobResult;
}  // namespace kestrune::jobs
namespace kestrune::memory {
struct Memory;
struct Set;
}  // namespace kestrune::memory
namespace kestrune::plugin {
class Host;
}
namespace kestrune::provider {
struct Message;
struct Usage;
}  // namespace kestrune::provider
namespace kestrune::skill {
struct Skill;
}

namespace kestrune::control {

// What a session is doing now, as the host's status line and closing checks read it.
struct RuntimeStatus {
  bool Running = false;
  bool PendingPrompt = false;
  int64_t BackgroundJobs = 0;
  bool CancelRequested = false;
  bool Cancellable = false;
  std::string SubmissionID;
  uint64_t RunGeneration = 0;
  int64_t TurnStartedAt = 0;
};

struct AutoResearchEvidenceInput;
struct MCPConnectResult;
struct MCPImportResult;
struct MCPRemoveResult;
struct ResolvedRefs;
struct RewindResult;
struct SessionDestroyHandle;
class SessionHooks;
struct ToolResultData;
class ProvenanceRejector;

// An outside folder registered for @-references: the token references name it by,
// and the folder it stands for, links resolved.
struct ExternalFolderRegistration {
  std::string token, root;
};

// Turns: what a user sends and how it runs (submitted, queued, steered, cancelled),
// the run state, and the session file the turns are kept in, with its conversation.
class SessionTurnsAPI {
 public:
  virtual ~SessionTurnsAPI() = default;
  // ---- sending ----
  virtual void Send(std::string_view text) = 0;
  virtual void SendWithRaw(std::string_view text, std::string_view raw) = 0;
  virtual Error Run(const Context& ctx, std::string_view text) = 0;
  virtual Error RunTurn(const Context& ctx, std::string_view text) = 0;
  virtual void RunShell(std::string_view command) = 0;
  virtual void Submit(std::string_view input) = 0;
  virtual void SubmitDisplay(std::string_view display, std::string_view input) = 0;
  virtual Error SubmitDisplayAcknowledged(std::string_view display, std::string_view input) = 0;
  virtual void SubmitEditedDisplay(std::string_view display, std::string_view input,
                                   std::string_view original) = 0;
  virtual void SubmitHTTP(std::string_view input) = 0;
  virtual void SubmitUserTurn(std::string_view input, std::string_view display) = 0;
  virtual Result<SubmissionDisposition> SubmitTrackedDisplay(std::string_view submission_id,
                                                             std::string_view display,
                                                             std::string_view input) = 0;
  virtual Result<SubmissionDisposition> SubmitTrackedDisplayImmediate(std::string_view submission_id,
                                                                      std::string_view display,
                                                                      std::string_view input) = 0;
  // As SubmitTrackedDisplayImmediate, but the model receives input byte for byte:
  // no "@" reference in it is resolved, for text the user approved as it is.
  virtual Result<SubmissionDisposition> SubmitTrackedExactImmediate(std::string_view submission_id,
                                                                    std::string_view display,
                                                                    std::string_view input) = 0;
  virtual Result<SubmissionDisposition> QueueTrackedDisplay(std::string_view submission_id,
                                                            std::string_view display,
                                                            std::string_view input) = 0;
  // Takes the queued messages of those submissions out of the queue before they start
  // (one that started already stays); how many were taken.
  virtual size_t DropQueued(const std::vector<std::string>& /*submission_ids*/) { return 0; }
  // ---- steering and cancelling ----
  virtual void Steer(std::string text) = 0;
  virtual bool SteerConsumed() const = 0;
  virtual Result<SubmissionDisposition> SteerTrackedDisplay(std::string_view submission_id,
                                                            std::string_view display,
                                                            std::string_view input) = 0;
  virtual void Cancel() = 0;
  virtual bool CancelRequested() const = 0;
  // ---- run state ----
  virtual bool Running() const = 0;
  virtual control::RuntimeStatus RuntimeStatus() const = 0;
  virtual int64_t Turn() const = 0;
  // ---- the session file and its conversation ----
  virtual const std::string& Label() const = 0;
  virtual const std::string& WorkspaceRoot() const = 0;
  virtual const std::string& SessionDir() const = 0;
  virtual std::string SessionPath() const = 0;
  // The path once the host was told of the move that bound it: a move under way is
  // waited for. A session that tells its host of no move answers its path.
  virtual std::string SettledSessionPath() const { return SessionPath(); }
  virtual void SetSessionPath(std::string_view path) = 0;
  virtual Error NewSession() = 0;
  virtual Error ClearSession() = 0;
  virtual void Resume(std::shared_ptr<agent::Session> session, std::string_view path) = 0;
  virtual std::vector<provider::Message> History() const = 0;
  virtual std::optional<ToolResultData> ToolResult(std::string_view call_id) const = 0;
  virtual void Close() = 0;
};

// Approvals and the approval mode: the prompts waiting for the person (approvals and
// the agent's questions), the mode that decides which calls need one, and taking back
// a rule an approval saved.
class SessionApprovalsAPI {
 public:
  virtual ~SessionApprovalsAPI() = default;
  virtual bool Approve(const std::string& id, bool allow, bool session, bool persist) = 0;
  virtual bool AnswerQuestion(const std::string& id, std::vector<event::AskAnswer> answers) = 0;
  virtual Result<std::vector<event::AskAnswer>> Ask(const Context& ctx,
                                                    const std::vector<event::AskQuestion>& questions) = 0;
  virtual bool PendingPrompt() const = 0;
  virtual void ReplayPendingPrompts() = 0;
  virtual void EnableInteractiveApproval() = 0;
  virtual void SetMode(bool plan, bool yolo) = 0;
  virtual void SetToolApprovalMode(std::string_view mode) = 0;
  virtual std::string ToolApprovalMode() const = 0;
  virtual void SetAutoApproveTools(bool on) = 0;
  virtual bool AutoApproveTools() const = 0;
  virtual void SetBypass(bool on) = 0;
  virtual bool Bypass() const = 0;
  virtual Error UndoRememberedPermission(std::string_view undo_id) = 0;
};

// What a chat gateway drives: the turns and the approvals, two of the groups below
// and nothing of its own.
class BotController : public SessionTurnsAPI, public SessionApprovalsAPI {};

// History and rewind: the checkpoints of the conversation, taking code or conversation
// back to one, summarising a stretch of it and compacting it.
class SessionHistoryAPI {
 public:
  virtual ~SessionHistoryAPI() = default;
  virtual std::vector<checkpoint::Meta> Checkpoints() const = 0;
  // Why the checkpoints cannot be read (the journal could not be recovered when the
  // session opened, so Checkpoints lists none), in the interface's language of now;
  // success when they can.
  virtual Error CheckpointsBlocked() const = 0;
  virtual std::map<int64_t, int64_t> CheckpointTurnsByMessageIndex() const = 0;
  virtual bool CheckpointHasBoundary(int64_t turn) const = 0;
  virtual int64_t CheckpointConversationTurns(int64_t turn) const = 0;
  virtual Result<checkpoint::RestorePlan> PreviewRewind(int64_t turn, RewindScope scope) = 0;
  virtual RewindResult ApplyRewind(std::string_view plan_id, bool force) = 0;
  virtual RewindResult UndoRewind(std::string_view undo_plan_id) = 0;
  virtual Error Rewind(int64_t turn, RewindScope scope) = 0;
  virtual Error SummarizeFrom(const Context& ctx, int64_t turn) = 0;
  virtual Error SummarizeUpTo(const Context& ctx, int64_t turn) = 0;
  virtual Error Compact(const Context& ctx, std::string_view focus) = 0;
  virtual double CompactRatio() const = 0;
};

// Branches: forks and copies of the conversation, moving between the sessions of the
// folder, and deleting one.
class SessionBranchesAPI {
 public:
  virtual ~SessionBranchesAPI() = default;
  virtual Result<std::string> Fork(int64_t turn) = 0;
  virtual Result<std::string> ForkNamed(int64_t turn, std::string_view name) = 0;
  virtual Result<std::string> ForkSession(int64_t turn, std::string_view name) = 0;
  virtual Result<std::string> Branch(std::string_view name) = 0;
  virtual Result<std::vector<agent::BranchInfo>> Branches() = 0;
  virtual Result<agent::BranchInfo> SwitchBranch(std::string_view query) = 0;
  virtual std::string BranchTreeText() = 0;
  virtual SessionDestroyHandle BeginDestroySession(std::string_view path) = 0;
  virtual bool IsDestroyingSession(std::string_view path) = 0;
  virtual void CloseAfterDestroy() = 0;
  virtual void ResetPlannerSession() = 0;
};

// The goal the agent pursues across turns, and the research task behind it.
class SessionGoalsAPI {
 public:
  virtual ~SessionGoalsAPI() = default;
  virtual void SetGoal(std::string_view text) = 0;
  virtual void SetGoalWithResearchMode(std::string_view text, GoalResearchMode mode) = 0;
  virtual void ClearGoal() = 0;
  virtual std::string Goal() const = 0;
  virtual std::string GoalStatus() const = 0;
  virtual void GoalStrict(bool strict) = 0;
  virtual std::optional<autoresearch::Summary> AutoResearchSummary() const = 0;
  virtual std::optional<std::vector<autoresearch::Summary>> AutoResearchList() const = 0;
  virtual std::optional<std::vector<autoresearch::Finding>> AutoResearchFindings(int count) const = 0;
  virtual Error RecordAutoResearchEvidence(std::string_view criterion_id,
                                           const AutoResearchEvidenceInput& input) = 0;
};

// Plan mode and the settings of the turns: auto-plan, the languages and the memory
// compiler.
class SessionModesAPI {
 public:
  virtual ~SessionModesAPI() = default;
  virtual bool PlanMode() const = 0;
  virtual void SetPlanMode(bool on) = 0;
  virtual void SetAutoPlan(std::string_view value) = 0;
  virtual void SetResponseLanguage(std::string_view text) = 0;
  virtual void SetReasoningLanguage(std::string_view text) = 0;
  virtual void SetMemoryCompilerEnabled(bool on) = 0;
  virtual void SetMemoryCompilerVerbosity(std::string_view text) = 0;
};

// Extensions: MCP servers, skills, custom commands and the hooks.
class SessionExtensionsAPI {
 public:
  virtual ~SessionExtensionsAPI() = default;
  virtual MCPConnectResult AddMCPServer(const config::PluginEntry& entry) = 0;
  virtual MCPConnectResult ConnectMCPServer(const config::PluginEntry& entry) = 0;
  virtual MCPConnectResult ConnectConfiguredMCPServer(std::string_view name) = 0;
  virtual MCPImportResult ImportMCPEntries(const std::vector<config::PluginEntry>& entries) = 0;
  virtual std::vector<std::string> ConfiguredMCPNames() const = 0;
  virtual std::vector<std::string> DisconnectedMCPNames() const = 0;
  virtual MCPRemoveResult RemoveMCPServer(std::string_view name) = 0;
  virtual bool DisconnectMCPServer(std::string_view name) = 0;
  virtual bool UnregisterMCPServerTools(std::string_view name) = 0;
  virtual std::shared_ptr<plugin::Host> Host() const = 0;
  virtual std::vector<skill::Skill> Skills() const = 0;
  virtual std::vector<skill::Skill> AllSkills() const = 0;
  virtual std::vector<skill::Skill> DisabledSkills() const = 0;
  virtual bool SkillEnabled(std::string_view name) const = 0;
  virtual Error SetSkillEnabled(std::string_view name, bool enabled) = 0;
  virtual std::optional<std::string> RunSkill(std::string_view input) const = 0;
  virtual std::shared_ptr<const std::vector<command::Command>> Commands() const = 0;
  virtual std::optional<std::string> CustomCommand(std::string_view input) const = 0;
  virtual Result<std::optional<std::string>> MCPPrompt(const Context& ctx, std::string_view input) const = 0;
  virtual Error ReloadCommands(const Context& ctx) = 0;
  virtual std::shared_ptr<SessionHooks> HookRunner() const = 0;
};

// State: the snapshot of the session file, what the next prompt is composed of and shown
// with, memory, background jobs and the figures of the session.
class SessionStateAPI {
 public:
  virtual ~SessionStateAPI() = default;
  virtual Error Snapshot() = 0;
  virtual Error SnapshotActivity() = 0;
  virtual void ReleaseResources() = 0;
  virtual void SetDisplayRecorder(
      std::function<void(std::string_view sent, std::string_view displayed)> recorder) = 0;
  virtual std::string Compose(std::string_view text) = 0;
  virtual std::string ComposeSynthetic(std::string_view text) = 0;
  virtual bool HasRefs(std::string_view text) const = 0;
  virtual ResolvedRefs ResolveRefs(const Context& ctx, std::string_view text) const = 0;
  virtual Result<ExternalFolderRegistration> RegisterExternalFolderRef(std::string_view path) = 0;
  virtual bool ImageInputEnabled() const = 0;
  virtual void QueueMemory(std::string note) = 0;
  virtual std::shared_ptr<const memory::Set> Memory() const = 0;
  virtual Result<std::string> QuickAdd(std::string_view scope, std::string_view note) = 0;
  virtual Result<std::string> SaveDoc(std::string_view doc, std::string_view contents) = 0;
  virtual Result<std::string> SaveMemory(const memory::Memory& entry) = 0;
  virtual Error ForgetMemory(std::string_view name) = 0;
  virtual std::vector<jobs::View> Jobs() const = 0;
  virtual std::vector<jobs::View> JobHistory() const = 0;
  virtual std::optional<jobs::JobResult> InspectJob(std::string_view id) const = 0;
  virtual bool StopJob(std::string_view id) const = 0;
  virtual Error DismissJob(std::string_view id) const = 0;
  virtual std::pair<int64_t, int64_t> ContextSnapshot() const = 0;
  virtual std::shared_ptr<const provider::Usage> LastUsage() const = 0;
  virtual std::pair<int64_t, int64_t> SessionCache() const = 0;
  virtual std::vector<evidence::TodoItem> Todos() const = 0;
  virtual Result<std::optional<billing::Balance>> Balance(const Context& ctx) const = 0;
};

// The desktop's contract: every group above, the chat gateway's two among them. A
// host that needs one concern may hold that group alone, and asks the session for it:
// a session whose parts own their groups (session_groups.h) hands out those parts,
// one that answers every method itself is its own groups.
class SessionAPI : public BotController,
                   public SessionHistoryAPI,
                   public SessionBranchesAPI,
                   public SessionGoalsAPI,
                   public SessionModesAPI,
                   public SessionExtensionsAPI,
                   public SessionStateAPI {
 public:
  // ---- the groups, each answered by the part of the session that owns it ----
  virtual SessionTurnsAPI& TurnsGroup() { return *this; }
  virtual SessionApprovalsAPI& ApprovalsGroup() { return *this; }
  virtual SessionExtensionsAPI& ExtensionsGroup() { return *this; }
  virtual SessionGoalsAPI& GoalsGroup() { return *this; }
  virtual SessionHistoryAPI& HistoryGroup() { return *this; }
  virtual SessionBranchesAPI& BranchesGroup() { return *this; }
  virtual SessionModesAPI& ModesGroup() { return *this; }
  virtual SessionStateAPI& StateGroup() { return *this; }
  // The same groups for a reader: handing one out changes nothing.
  const SessionTurnsAPI& TurnsGroup() const { return const_cast<SessionAPI*>(this)->TurnsGroup(); }
  const SessionApprovalsAPI& ApprovalsGroup() const { return const_cast<SessionAPI*>(this)->ApprovalsGroup(); }
  const SessionExtensionsAPI& ExtensionsGroup() const {
    return const_cast<SessionAPI*>(this)->ExtensionsGroup();
  }
  const SessionGoalsAPI& GoalsGroup() const { return const_cast<SessionAPI*>(this)->GoalsGroup(); }
  const SessionHistoryAPI& HistoryGroup() const { return const_cast<SessionAPI*>(this)->HistoryGroup(); }
  const SessionBranchesAPI& BranchesGroup() const { return const_cast<SessionAPI*>(this)->BranchesGroup(); }
  const SessionModesAPI& ModesGroup() const { return const_cast<SessionAPI*>(this)->ModesGroup(); }
  const SessionStateAPI& StateGroup() const { return const_cast<SessionAPI*>(this)->StateGroup(); }

  // The optional abilities of this session object, each null where it has none; a
  // host asks for them by name instead of probing the object's type. The full
  // controller hands out the owner that has each one (session_abilities.h).
  virtual ForegroundQuiescer* Quiescer() { return nullptr; }
  virtual ShutdownSnapshotter* ShutdownSnapshots() { return nullptr; }
  virtual ResumeSubmitter* ResumeSubmission() { return nullptr; }
  virtual const ProvenanceReader* ProvenanceSnapshots() const { return nullptr; }
  virtual ProvenanceRejector* Rejector() { return nullptr; }
  virtual SessionHostHandlers* HostHandlers() { return nullptr; }
  virtual const ExternalFolderRefs* ExternalFolders() const { return nullptr; }
  virtual RunCanceller* Canceller() { return nullptr; }
  virtual SessionTeardown* Teardown() { return nullptr; }

  // A number that no other session object of this process had: tells a controller
  // from a successor that happens to be made at the address it was freed from.
  uint64_t ObjectSequence() const { return object_sequence_; }

 private:
  static uint64_t NextObjectSequence() {
    static std::atomic<uint64_t> next{0};
    return next.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  uint64_t object_sequence_ = NextObjectSequence();
};

}  // namespace kestrune::control
