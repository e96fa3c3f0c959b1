// A session that offers nothing, for tests of code that drives sessions without a
// model: every operation answers its empty value (a Result fails). Tests derive from
// it and override the few operations they watch.
#pragma once

#include <mutex>

#include <string>

#include "agent/store/session_list.h"
#include "autoresearch/records.h"
#include "autoresearch/summary.h"
#include "billing/balance.h"
#include "checkpoint/plans.h"
#include "checkpoint/records.h"
#include "command/command.h"
#include "control/collaborators.h"
#include "control/controller.h"
#include "control/rewind_plans.h"
#include "control/service_records.h"
#include "control/session_destroy.h"
#include "event/event.h"
#include "evidence/receipt.h"
#include "jobs/job.h"
#include "memory/docs.h"
#include "memory/store.h"
#include "provider/usage.h"
#include "skill/skill.h"

// In the controller's namespace, where the records of its operations are named.
namespace kestrune::control::stub {

// Answers session calls at once from constants, so a test can drive session code with no turn, job
// or thread behind it. The operations do not call one another and the setters store nothing, so a
// getter keeps its fixed answer whatever was set before. The exceptions are the four strings at
// the end, which a derived test fills in and the path and label getters read back. Of these only
// the session path is guarded by a mutex, and that mutex also makes the class neither copyable nor
// movable, so tests pass it by reference or pointer.
class StubSession : public SessionAPI {
 public:
  // Leaves no trace: CancelRequested() still answers false afterwards. A test that watches
  // cancellation has to override both.
  void Cancel() override {}
  void Close() override {}
  // A fixed false means code that waits for the session to go idle goes straight on. A test of the
  // busy path overrides this, and must let it turn false again if the code under test waits for
  // that.
  bool Running() const override { return false; }
  // The return type is qualified because inside the class the plain name RuntimeStatus finds this
  // method, which hides the type.
  control::RuntimeStatus RuntimeStatus() const override { return {}; }
  Error Snapshot() override { return {}; }
  // Returns a copy, made before the lock is released, so the caller's string stays valid when
  // another thread replaces the path. The mutex is not recursive: an override that already holds
  // path_mu_ must read session_path_ directly instead of calling this.
  std::string SessionPath() const override {
    std::lock_guard lock(path_mu_);
    return session_path_;
  }
  // This getter and the next two hand out references to members and take no lock. Set the strings
  // before the session is shared between threads, and leave them alone while a caller may still
  // hold a reference. An override that computes its answer must keep it in a member, since a
  // reference to a local would dangle.
  const std::string& WorkspaceRoot() const override { return root_; }
  const std::string& SessionDir() const override { return dir_; }
  const std::string& Label() const override { return label_; }

  // clang-format off
  bool AnswerQuestion(const std::string&, std::vector<event::AskAnswer>) override { return {}; }
  bool Approve(const std::string&, bool, bool, bool) override { return {}; }
  // Fails immediately, without waiting for an answer or looking at the context. The explicit Fail
  // gives the caller an error to handle instead of an empty list that could pass for real answers.
  Result<std::vector<event::AskAnswer>> Ask(const Context&, const std::vector<event::AskQuestion>&) override { return Fail(Error::New("not offered by the stand-in session")); }
  bool AutoApproveTools() const override { return {}; }
  bool Bypass() const override { return {}; }
  bool CancelRequested() const override { return {}; }
  Error ClearSession() override { return {}; }
  void EnableInteractiveApproval() override {}
  std::vector<provider::Message> History() const override { return {}; }
  Error NewSession() override { return {}; }
  bool PendingPrompt() const override { return {}; }
  Result<SubmissionDisposition> QueueTrackedDisplay(std::string_view, std::string_view, std::string_view) override { return Fail(Error::New("not offered by the stand-in session")); }
  void ReplayPendingPrompts() override {}
  // The pointer arrives by value and is dropped on return, so the stub does not keep the resumed
  // session alive. History() stays empty afterwards.
  void Resume(std::shared_ptr<agent::Session>, std::string_view) override {}
  Error Run(const Context&, std::string_view) override { return {}; }
  void RunShell(std::string_view) override {}
  Error RunTurn(const Context&, std::string_view) override { return {}; }
  void Send(std::string_view) override {}
  void SendWithRaw(std::string_view, std::string_view) override {}
  void SetAutoApproveTools(bool) override {}
  void SetBypass(bool) override {}
  void SetMode(bool, bool) override {}
  // Ignores the path, so SessionPath() goes on reporting what the derived class put in
  // session_path_. An override that stores it must hold path_mu_ while writing, because
  // SessionPath() may be reading on another thread.
  void SetSessionPath(std::string_view) override {}
  void SetToolApprovalMode(std::string_view) override {}
  void Steer(std::string) override {}
  bool SteerConsumed() const override { return {}; }
  Result<SubmissionDisposition> SteerTrackedDisplay(std::string_view, std::string_view, std::string_view) override { return Fail(Error::New("not offered by the stand-in session")); }
  // The submit variants do not forward to each other. Overriding Submit alone therefore does not
  // catch a SubmitDisplay or SubmitHTTP call; a test overrides the exact variant its code uses.
  // The plain ones swallow the text silently, while those returning a Result report a failure.
  void Submit(std::string_view) override {}
  void SubmitDisplay(std::string_view, std::string_view) override {}
  Error SubmitDisplayAcknowledged(std::string_view, std::string_view) override { return {}; }
  void SubmitEditedDisplay(std::string_view, std::string_view, std::string_view) override {}
  void SubmitHTTP(std::string_view) override {}
  Result<SubmissionDisposition> SubmitTrackedDisplay(std::string_view, std::string_view, std::string_view) override { return Fail(Error::New("not offered by the stand-in session")); }
  Result<SubmissionDisposition> SubmitTrackedDisplayImmediate(std::string_view, std::string_view, std::string_view) override { return Fail(Error::New("not offered by the stand-in session")); }
  Result<SubmissionDisposition> SubmitTrackedExactImmediate(std::string_view, std::string_view, std::string_view) override { return Fail(Error::New("not offered by the stand-in session")); }
  void SubmitUserTurn(std::string_view, std::string_view) override {}
  std::string ToolApprovalMode() const override { return {}; }
  // Empty braces give a disengaged optional, so the caller sees no result at all, not a result
  // with blank fields.
  std::optional<ToolResultData> ToolResult(std::string_view) const override { return {}; }
  int64_t Turn() const override { return {}; }
  Error UndoRememberedPermission(std::string_view) override { return {}; }
  MCPConnectResult AddMCPServer(const config::PluginEntry&) override { return {}; }
  std::vector<skill::Skill> AllSkills() const override { return {}; }
  RewindResult ApplyRewind(std::string_view, bool) override { return {}; }
  std::optional<std::vector<autoresearch::Finding>> AutoResearchFindings(int) const override { return {}; }
  // Answers nullopt, which differs from an engaged optional holding an empty list. A test of the
  // empty-list case must return an empty vector explicitly.
  std::optional<std::vector<autoresearch::Summary>> AutoResearchList() const override { return {}; }
  std::optional<autoresearch::Summary> AutoResearchSummary() const override { return {}; }
  // There are two layers here: the Result fails, which is not the same as succeeding with nullopt.
  // A test for a missing balance overrides this to return a successful, empty optional.
  Result<std::optional<billing::Balance>> Balance(const Context&) const override { return Fail(Error::New("not offered by the stand-in session")); }
  // Records nothing, so IsDestroyingSession() still answers false for the same session. Tests of
  // the destroy sequence override the two together.
  SessionDestroyHandle BeginDestroySession(std::string_view) override { return {}; }
  Result<std::string> Branch(std::string_view) override { return Fail(Error::New("not offered by the stand-in session")); }
  std::string BranchTreeText() override { return {}; }
  Result<std::vector<agent::BranchInfo>> Branches() override { return Fail(Error::New("not offered by the stand-in session")); }
  int64_t CheckpointConversationTurns(int64_t) const override { return {}; }
  bool CheckpointHasBoundary(int64_t) const override { return {}; }
  std::map<int64_t, int64_t> CheckpointTurnsByMessageIndex() const override { return {}; }
  std::vector<checkpoint::Meta> Checkpoints() const override { return {}; }
  Error CheckpointsBlocked() const override { return {}; }
  void ClearGoal() override {}
  void CloseAfterDestroy() override {}
  // Yields a null pointer, not a pointer to an empty vector, so test the pointer before
  // dereferencing it. The same holds for HookRunner, Host, LastUsage and Memory.
  std::shared_ptr<const std::vector<command::Command>> Commands() const override { return {}; }
  Error Compact(const Context&, std::string_view) override { return {}; }
  // Value-initialises to 0.0, so code that divides by the ratio needs an override with a nonzero
  // value.
  double CompactRatio() const override { return {}; }
  std::string Compose(std::string_view) override { return {}; }
  std::string ComposeSynthetic(std::string_view) override { return {}; }
  std::vector<std::string> ConfiguredMCPNames() const override { return {}; }
  MCPConnectResult ConnectConfiguredMCPServer(std::string_view) override { return {}; }
  MCPConnectResult ConnectMCPServer(const config::PluginEntry&) override { return {}; }
  // Both halves are 0. A share worked out as first over second would be 0/0, an integer division
  // by zero, unless the caller checks the second number first.
  std::pair<int64_t, int64_t> ContextSnapshot() const override { return {}; }
  std::optional<std::string> CustomCommand(std::string_view) const override { return {}; }
  std::vector<skill::Skill> DisabledSkills() const override { return {}; }
  bool DisconnectMCPServer(std::string_view) override { return {}; }
  std::vector<std::string> DisconnectedMCPNames() const override { return {}; }
  Error DismissJob(std::string_view) const override { return {}; }
  Error ForgetMemory(std::string_view) override { return {}; }
  Result<std::string> Fork(int64_t) override { return Fail(Error::New("not offered by the stand-in session")); }
  Result<std::string> ForkNamed(int64_t, std::string_view) override { return Fail(Error::New("not offered by the stand-in session")); }
  Result<std::string> ForkSession(int64_t, std::string_view) override { return Fail(Error::New("not offered by the stand-in session")); }
  std::string Goal() const override { return {}; }
  std::string GoalStatus() const override { return {}; }
  void GoalStrict(bool) override {}
  bool HasRefs(std::string_view) const override { return {}; }
  std::shared_ptr<SessionHooks> HookRunner() const override { return {}; }
  std::shared_ptr<plugin::Host> Host() const override { return {}; }
  bool ImageInputEnabled() const override { return {}; }
  MCPImportResult ImportMCPEntries(const std::vector<config::PluginEntry>&) override { return {}; }
  std::optional<jobs::JobResult> InspectJob(std::string_view) const override { return {}; }
  bool IsDestroyingSession(std::string_view) override { return {}; }
  std::vector<jobs::View> JobHistory() const override { return {}; }
  std::vector<jobs::View> Jobs() const override { return {}; }
  std::shared_ptr<const provider::Usage> LastUsage() const override { return {}; }
  Result<std::optional<std::string>> MCPPrompt(const Context&, std::string_view) const override { return Fail(Error::New("not offered by the stand-in session")); }
  std::shared_ptr<const memory::Set> Memory() const override { return {}; }
  bool PlanMode() const override { return {}; }
  // Fails although Rewind below returns an empty Error, so code that previews before it rewinds
  // stops here unless this is overridden.
  Result<checkpoint::RestorePlan> PreviewRewind(int64_t, RewindScope) override { return Fail(Error::New("not offered by the stand-in session")); }
  void QueueMemory(std::string) override {}
  Result<std::string> QuickAdd(std::string_view, std::string_view) override { return Fail(Error::New("not offered by the stand-in session")); }
  Error RecordAutoResearchEvidence(std::string_view, const AutoResearchEvidenceInput&) override { return {}; }
  Result<ExternalFolderRegistration> RegisterExternalFolderRef(std::string_view) override { return Fail(Error::New("not offered by the stand-in session")); }
  void ReleaseResources() override {}
  Error ReloadCommands(const Context&) override { return {}; }
  MCPRemoveResult RemoveMCPServer(std::string_view) override { return {}; }
  void ResetPlannerSession() override {}
  ResolvedRefs ResolveRefs(const Context&, std::string_view) const override { return {}; }
  Error Rewind(int64_t, RewindScope) override { return {}; }
  std::optional<std::string> RunSkill(std::string_view) const override { return {}; }
  Result<std::string> SaveDoc(std::string_view, std::string_view) override { return Fail(Error::New("not offered by the stand-in session")); }
  Result<std::string> SaveMemory(const memory::Memory&) override { return Fail(Error::New("not offered by the stand-in session")); }
  std::pair<int64_t, int64_t> SessionCache() const override { return {}; }
  void SetAutoPlan(std::string_view) override {}
  // The callback is destroyed without being called, so nothing reaches it when text is submitted.
  // A test that expects recordings must keep it and invoke it itself.
  void SetDisplayRecorder(std::function<void(std::string_view sent, std::string_view displayed)>) override {}
  void SetGoal(std::string_view) override {}
  void SetGoalWithResearchMode(std::string_view, GoalResearchMode) override {}
  void SetMemoryCompilerEnabled(bool) override {}
  void SetMemoryCompilerVerbosity(std::string_view) override {}
  void SetPlanMode(bool) override {}
  void SetReasoningLanguage(std::string_view) override {}
  void SetResponseLanguage(std::string_view) override {}
  // Returns an empty Error yet changes nothing: after SetSkillEnabled("x", true),
  // SkillEnabled("x") is still false.
  Error SetSkillEnabled(std::string_view, bool) override { return {}; }
  bool SkillEnabled(std::string_view) const override { return {}; }
  std::vector<skill::Skill> Skills() const override { return {}; }
  Error SnapshotActivity() override { return {}; }
  // False fits the empty lists from Jobs() and JobHistory(). A test that offers a job should
  // override the lookup and stop calls along with the list, so that they agree.
  bool StopJob(std::string_view) const override { return {}; }
  Error SummarizeFrom(const Context&, int64_t) override { return {}; }
  Error SummarizeUpTo(const Context&, int64_t) override { return {}; }
  Result<agent::BranchInfo> SwitchBranch(std::string_view) override { return Fail(Error::New("not offered by the stand-in session")); }
  std::vector<evidence::TodoItem> Todos() const override { return {}; }
  RewindResult UndoRewind(std::string_view) override { return {}; }
  bool UnregisterMCPServerTools(std::string_view) override { return {}; }
  // clang-format on

 protected:
  // A tab's close sets the path while a look at the workspace reads it.
  mutable std::mutex path_mu_;
  // Protected so that derived tests can assign them directly; they start out empty. Writes to
  // session_path_ take path_mu_, while the other three have no guard and should be settled before
  // other threads see the session.
  std::string session_path_, root_, dir_, label_;
};

}  // namespace kestrune::control::stub

namespace kestrune::desktop::testing {
using StubSession = control::stub::StubSession;
}  // namespace kestrune::desktop::testing
