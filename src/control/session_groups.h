// A session object whose groups of SessionAPI are answered by the parts that own them:
// each method of such a group is passed to the group its accessor hands out, so the
// session object itself answers none of them. A host asking for the group reaches the
// owner at once; one calling the method on the session takes this one step.
//
//   class MySession : public SessionGroups {
//     SessionApprovalsAPI& ApprovalsGroup() override { return *approvals_; }
//     ...
//   };
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/session_api.h"

namespace kestrune::control {

// Gives a session type its whole call surface and leaves it only the eight accessors to write. The
// calls are final, so a subclass changes what one does by handing out a different group, never by
// overriding it here. The class declares no data, so whatever state the calls share lives behind
// the groups. That makes the accessors the one point of control: the object each returns must
// exist before the first call that needs it and outlive the last.
class SessionGroups : public SessionAPI {
 public:
  // Marked pure again although they override, so a subclass that misses one of the eight stays
  // abstract and cannot be instantiated. They return references, which leaves no null to stand for
  // an absent group. Declaring these names hides the base's overloads of the same names; the using
  // lines below bring those back, and without them a call that needs another overload would not
  // compile through this type.
  SessionTurnsAPI& TurnsGroup() override = 0;
  SessionApprovalsAPI& ApprovalsGroup() override = 0;
  SessionExtensionsAPI& ExtensionsGroup() override = 0;
  SessionGoalsAPI& GoalsGroup() override = 0;
  SessionHistoryAPI& HistoryGroup() override = 0;
  SessionBranchesAPI& BranchesGroup() override = 0;
  SessionModesAPI& ModesGroup() override = 0;
  SessionStateAPI& StateGroup() override = 0;
  using SessionAPI::TurnsGroup;
  using SessionAPI::ApprovalsGroup;
  using SessionAPI::ExtensionsGroup;
  using SessionAPI::GoalsGroup;
  using SessionAPI::HistoryGroup;
  using SessionAPI::BranchesGroup;
  using SessionAPI::ModesGroup;
  using SessionAPI::StateGroup;

  // ---- turns, the run state and the session file ----
  void Send(std::string_view text) final;
  // Both texts are views that own nothing: whoever keeps them after the call returns, as a queue
  // or another thread would, must copy them first.
  void SendWithRaw(std::string_view text, std::string_view raw) final;
  // An empty Error is success and one that tests true is a failure, so the result can be checked
  // directly in an if.
  Error Run(const Context& ctx, std::string_view text) final;
  Error RunTurn(const Context& ctx, std::string_view text) final;
  void RunShell(std::string_view command) final;
  void Submit(std::string_view input) final;
  void SubmitDisplay(std::string_view display, std::string_view input) final;
  Error SubmitDisplayAcknowledged(std::string_view display, std::string_view input) final;
  void SubmitEditedDisplay(std::string_view display, std::string_view input, std::string_view original) final;
  void SubmitHTTP(std::string_view input) final;
  void SubmitUserTurn(std::string_view input, std::string_view display) final;
  // The Result holds either a disposition or an error and is tested before the disposition is
  // read. All three arguments have the same type, so the compiler does not notice display and
  // input being swapped.
  Result<SubmissionDisposition> SubmitTrackedDisplay(std::string_view submission_id, std::string_view display,
                                                     std::string_view input) final;
  Result<SubmissionDisposition> SubmitTrackedDisplayImmediate(std::string_view submission_id,
                                                              std::string_view display,
                                                              std::string_view input) final;
  Result<SubmissionDisposition> SubmitTrackedExactImmediate(std::string_view submission_id,
                                                            std::string_view display,
                                                            std::string_view input) final;
  Result<SubmissionDisposition> QueueTrackedDisplay(std::string_view submission_id, std::string_view display,
                                                    std::string_view input) final;
  size_t DropQueued(const std::vector<std::string>& submission_ids) final;
  // Takes its text by value, unlike Send, so a caller that is done with its string can move it in.
  void Steer(std::string text) final;
  bool SteerConsumed() const final;
  Result<SubmissionDisposition> SteerTrackedDisplay(std::string_view submission_id, std::string_view display,
                                                    std::string_view input) final;
  void Cancel() final;
  bool CancelRequested() const final;
  bool Running() const final;
  // The return type is qualified because the method has the same name and hides the type inside
  // the class; a bare RuntimeStatus would not name the type here.
  control::RuntimeStatus RuntimeStatus() const final;
  int64_t Turn() const final;
  // This and the next two lend a reference to a string held elsewhere, so a caller that may
  // outlive the session copies it. The session paths below are returned by value instead, since
  // the bound path changes when a conversation is replaced.
  const std::string& Label() const final;
  const std::string& WorkspaceRoot() const final;
  const std::string& SessionDir() const final;
  std::string SessionPath() const final;
  std::string SettledSessionPath() const final;
  void SetSessionPath(std::string_view path) final;
  // SessionLifecycle's version refuses while a turn runs and reports a failed save; in both cases
  // the old conversation stays bound. Success can also mean that nothing was done, when the
  // session does not converse.
  Error NewSession() final;
  Error ClearSession() final;
  // Has no result to carry a refusal: SessionLifecycle returns early without its lease and leaves
  // the binding as it was.
  void Resume(std::shared_ptr<agent::Session> session, std::string_view path) final;
  // The vector is the caller's own, so adding or removing messages in it does not change the
  // conversation.
  std::vector<provider::Message> History() const final;
  std::optional<ToolResultData> ToolResult(std::string_view call_id) const final;
  void Close() final;

  // ---- approvals and the approval mode ----
  bool Approve(const std::string& id, bool allow, bool session, bool persist) final;
  bool AnswerQuestion(const std::string& id, std::vector<event::AskAnswer> answers) final;
  // Two vectors are involved: the questions are only borrowed for the call, while the answers come
  // back owned inside the Result, or not at all if it holds an error.
  Result<std::vector<event::AskAnswer>> Ask(const Context& ctx,
                                            const std::vector<event::AskQuestion>& questions) final;
  bool PendingPrompt() const final;
  void ReplayPendingPrompts() final;
  void EnableInteractiveApproval() final;
  void SetMode(bool plan, bool yolo) final;
  void SetToolApprovalMode(std::string_view mode) final;
  std::string ToolApprovalMode() const final;
  void SetAutoApproveTools(bool on) final;
  bool AutoApproveTools() const final;
  void SetBypass(bool on) final;
  bool Bypass() const final;
  Error UndoRememberedPermission(std::string_view undo_id) final;

  // ---- extensions ----
  MCPConnectResult AddMCPServer(const config::PluginEntry& entry) final;
  MCPConnectResult ConnectMCPServer(const config::PluginEntry& entry) final;
  MCPConnectResult ConnectConfiguredMCPServer(std::string_view name) final;
  MCPImportResult ImportMCPEntries(const std::vector<config::PluginEntry>& entries) final;
  std::vector<std::string> ConfiguredMCPNames() const final;
  std::vector<std::string> DisconnectedMCPNames() const final;
  MCPRemoveResult RemoveMCPServer(std::string_view name) final;
  bool DisconnectMCPServer(std::string_view name) final;
  bool UnregisterMCPServerTools(std::string_view name) final;
  // Shared ownership: a caller that keeps the pointer keeps the host object alive, even after the
  // session has let go of it.
  std::shared_ptr<plugin::Host> Host() const final;
  std::vector<skill::Skill> Skills() const final;
  std::vector<skill::Skill> AllSkills() const final;
  std::vector<skill::Skill> DisabledSkills() const final;
  bool SkillEnabled(std::string_view name) const final;
  Error SetSkillEnabled(std::string_view name, bool enabled) final;
  std::optional<std::string> RunSkill(std::string_view input) const final;
  // The list is shared rather than copied, and const so that no holder can change it for the
  // others through this pointer.
  std::shared_ptr<const std::vector<command::Command>> Commands() const final;
  std::optional<std::string> CustomCommand(std::string_view input) const final;
  // Three outcomes need separate handling: an error, success without a value, and success with a
  // text. Testing only the Result and then reading the text would miss the second.
  Result<std::optional<std::string>> MCPPrompt(const Context& ctx, std::string_view input) const final;
  Error ReloadCommands(const Context& ctx) final;
  std::shared_ptr<SessionHooks> HookRunner() const final;

  // ---- the goal and its research ----
  void SetGoal(std::string_view text) final;
  void SetGoalWithResearchMode(std::string_view text, GoalResearchMode mode) final;
  void ClearGoal() final;
  std::string Goal() const final;
  std::string GoalStatus() const final;
  void GoalStrict(bool strict) final;
  std::optional<autoresearch::Summary> AutoResearchSummary() const final;
  // No value and an empty vector are different answers, so test the optional before looping over
  // the list.
  std::optional<std::vector<autoresearch::Summary>> AutoResearchList() const final;
  std::optional<std::vector<autoresearch::Finding>> AutoResearchFindings(int count) const final;
  Error RecordAutoResearchEvidence(std::string_view criterion_id, const AutoResearchEvidenceInput& input) final;

  // ---- history and rewind ----
  std::vector<checkpoint::Meta> Checkpoints() const final;
  Error CheckpointsBlocked() const final;
  std::map<int64_t, int64_t> CheckpointTurnsByMessageIndex() const final;
  bool CheckpointHasBoundary(int64_t turn) const final;
  int64_t CheckpointConversationTurns(int64_t turn) const final;
  Result<checkpoint::RestorePlan> PreviewRewind(int64_t turn, RewindScope scope) final;
  // Gets no turn or scope, only the id of a plan, so what is rewound is settled by the plan and
  // not by this call. Rewind below takes turn and scope directly.
  RewindResult ApplyRewind(std::string_view plan_id, bool force) final;
  RewindResult UndoRewind(std::string_view undo_plan_id) final;
  Error Rewind(int64_t turn, RewindScope scope) final;
  Error SummarizeFrom(const Context& ctx, int64_t turn) final;
  Error SummarizeUpTo(const Context& ctx, int64_t turn) final;
  Error Compact(const Context& ctx, std::string_view focus) final;
  double CompactRatio() const final;

  // ---- modes and the settings of the turns ----
  bool PlanMode() const final;
  void SetPlanMode(bool on) final;
  // This setter and those after it return nothing, so a value that is not accepted cannot be
  // reported here. Of the settings in this section only the plan mode can be read back.
  void SetAutoPlan(std::string_view value) final;
  void SetResponseLanguage(std::string_view text) final;
  void SetReasoningLanguage(std::string_view text) final;
  void SetMemoryCompilerEnabled(bool on) final;
  void SetMemoryCompilerVerbosity(std::string_view text) final;

  // ---- branches ----
  Result<std::string> Fork(int64_t turn) final;
  Result<std::string> ForkNamed(int64_t turn, std::string_view name) final;
  Result<std::string> ForkSession(int64_t turn, std::string_view name) final;
  Result<std::string> Branch(std::string_view name) final;
  // Not const, like the rest of the branch calls, so code holding a const session cannot even list
  // the branches.
  Result<std::vector<agent::BranchInfo>> Branches() final;
  Result<agent::BranchInfo> SwitchBranch(std::string_view query) final;
  std::string BranchTreeText() final;
  // Starts a teardown and leaves its end to the caller: wait through the handle if it is Async,
  // remove the files, then call Finish. ClearSession shows the full sequence.
  SessionDestroyHandle BeginDestroySession(std::string_view path) final;
  bool IsDestroyingSession(std::string_view path) final;
  void CloseAfterDestroy() final;
  void ResetPlannerSession() final;

  // ---- state ----
  Error Snapshot() final;
  Error SnapshotActivity() final;
  void ReleaseResources() final;
  // The recorder receives views, so one that stores the texts must copy them before it returns.
  void SetDisplayRecorder(std::function<void(std::string_view sent, std::string_view displayed)> recorder) final;
  std::string Compose(std::string_view text) final;
  std::string ComposeSynthetic(std::string_view text) final;
  bool HasRefs(std::string_view text) const final;
  ResolvedRefs ResolveRefs(const Context& ctx, std::string_view text) const final;
  Result<ExternalFolderRegistration> RegisterExternalFolderRef(std::string_view path) final;
  bool ImageInputEnabled() const final;
  void QueueMemory(std::string note) final;
  std::shared_ptr<const memory::Set> Memory() const final;
  Result<std::string> QuickAdd(std::string_view scope, std::string_view note) final;
  Result<std::string> SaveDoc(std::string_view doc, std::string_view contents) final;
  Result<std::string> SaveMemory(const memory::Memory& entry) final;
  Error ForgetMemory(std::string_view name) final;
  // Controller asks its job manager for the running jobs here and for a snapshot in JobHistory;
  // without a manager both lists are empty.
  std::vector<jobs::View> Jobs() const final;
  std::vector<jobs::View> JobHistory() const final;
  // Without a manager Controller answers nullopt here, false from StopJob and an error from
  // DismissJob, so only DismissJob names that reason.
  std::optional<jobs::JobResult> InspectJob(std::string_view id) const final;
  // Const although it kills a job: the job belongs to a manager reached through a pointer, and the
  // session object itself does not change.
  bool StopJob(std::string_view id) const final;
  Error DismissJob(std::string_view id) const final;
  std::pair<int64_t, int64_t> ContextSnapshot() const final;
  std::shared_ptr<const provider::Usage> LastUsage() const final;
  std::pair<int64_t, int64_t> SessionCache() const final;
  std::vector<evidence::TodoItem> Todos() const final;
  // The Result tells whether the fetch failed and the optional whether there is a balance to show;
  // an absent balance is not an error.
  Result<std::optional<billing::Balance>> Balance(const Context& ctx) const final;
};

}  // namespace kestrune::control
