// Each method of a group passed to the part that owns the group.
#include "control/session_groups.h"

#include <utility>

#include "autoresearch/store.h"
#include "command/slashtool.h"
#include "checkpoint/plans.h"
#include "checkpoint/records.h"
#include "control/auto_research.h"
#include "control/collaborators.h"
#include "control/mcp_servers.h"
#include "control/rewind_plans.h"
#include "control/service_records.h"
#include "control/session_destroy.h"
#include "control/session_skills.h"
#include "agent/store/session_list.h"
#include "billing/balance.h"
#include "event/event.h"
#include "evidence/receipt.h"
#include "jobs/job.h"
#include "memory/docs.h"
#include "memory/store.h"
#include "provider/usage.h"
#include "provider/message.h"

namespace kestrune::control {

// The group is asked for anew at each call and nothing is stored here, so a forwarder has no state
// that could fall out of step with the group's.
void SessionGroups::Send(std::string_view text) {
  TurnsGroup().Send(text);
}

// Both arguments are string views, so swapping the composed text and the raw one would still
// compile; the order must match the group's.
void SessionGroups::SendWithRaw(std::string_view text, std::string_view raw) {
  TurnsGroup().SendWithRaw(text, raw);
}

// The caller's context is handed on as it is, and the group's error comes back without anything
// added to it.
Error SessionGroups::Run(const Context& ctx, std::string_view text) {
  return TurnsGroup().Run(ctx, text);
}

Error SessionGroups::RunTurn(const Context& ctx, std::string_view text) {
  return TurnsGroup().RunTurn(ctx, text);
}

void SessionGroups::RunShell(std::string_view command) {
  TurnsGroup().RunShell(command);
}

void SessionGroups::Submit(std::string_view input) {
  TurnsGroup().Submit(input);
}

// The display text comes first and the input second, the reverse of SubmitUserTurn below; the
// compiler cannot tell a mix-up.
void SessionGroups::SubmitDisplay(std::string_view display, std::string_view input) {
  TurnsGroup().SubmitDisplay(display, input);
}

// Takes the same arguments as SubmitDisplay but returns an Error, so a caller that must know
// whether the submission was taken has something to check.
Error SessionGroups::SubmitDisplayAcknowledged(std::string_view display, std::string_view input) {
  return TurnsGroup().SubmitDisplayAcknowledged(display, input);
}

// Three views of one type in a row: what is shown, what is sent and the original. Keep the order
// in step with the group's when changing either side.
void SessionGroups::SubmitEditedDisplay(std::string_view display, std::string_view input, std::string_view original) {
  TurnsGroup().SubmitEditedDisplay(display, input, original);
}

void SessionGroups::SubmitHTTP(std::string_view input) {
  TurnsGroup().SubmitHTTP(input);
}

// Input first and display second, unlike the SubmitDisplay family. Replacing one call with the
// other means swapping the arguments.
void SessionGroups::SubmitUserTurn(std::string_view input, std::string_view display) {
  TurnsGroup().SubmitUserTurn(input, display);
}

// The id leads, then display, then input. The four submitting and queueing methods from here on
// share this signature, so calling the wrong one compiles and differs only in what the group does.
Result<SubmissionDisposition> SessionGroups::SubmitTrackedDisplay(std::string_view submission_id,
                                                                  std::string_view display, std::string_view input) {
  return TurnsGroup().SubmitTrackedDisplay(submission_id, display, input);
}

Result<SubmissionDisposition> SessionGroups::SubmitTrackedDisplayImmediate(std::string_view submission_id,
                                                                           std::string_view display,
                                                                           std::string_view input) {
  return TurnsGroup().SubmitTrackedDisplayImmediate(submission_id, display, input);
}

Result<SubmissionDisposition> SessionGroups::SubmitTrackedExactImmediate(std::string_view submission_id,
                                                                         std::string_view display,
                                                                         std::string_view input) {
  return TurnsGroup().SubmitTrackedExactImmediate(submission_id, display, input);
}

Result<SubmissionDisposition> SessionGroups::QueueTrackedDisplay(std::string_view submission_id,
                                                                 std::string_view display, std::string_view input) {
  return TurnsGroup().QueueTrackedDisplay(submission_id, display, input);
}

// The count is the group's own; it is passed back without being compared with the number of ids
// given.
size_t SessionGroups::DropQueued(const std::vector<std::string>& submission_ids) {
  return TurnsGroup().DropQueued(submission_ids);
}

// Taken by value and moved on, so a caller that gives up its string pays for no copy; the
// parameter is empty or unspecified afterwards and must not be used again.
void SessionGroups::Steer(std::string text) {
  TurnsGroup().Steer(std::move(text));
}

bool SessionGroups::SteerConsumed() const {
  return TurnsGroup().SteerConsumed();
}

// Has the same signature as the tracked submissions above, with the id first, and reports a
// disposition where plain Steer returns nothing.
Result<SubmissionDisposition> SessionGroups::SteerTrackedDisplay(std::string_view submission_id,
                                                                 std::string_view display, std::string_view input) {
  return TurnsGroup().SteerTrackedDisplay(submission_id, display, input);
}

// Returns nothing, so the caller learns about the state through CancelRequested and Running.
void SessionGroups::Cancel() {
  TurnsGroup().Cancel();
}

bool SessionGroups::CancelRequested() const {
  return TurnsGroup().CancelRequested();
}

bool SessionGroups::Running() const {
  return TurnsGroup().Running();
}

// The return type and the method share a name. Written ahead of the class scope, the first one
// still means the type; inside the class the name finds the method.
RuntimeStatus SessionGroups::RuntimeStatus() const {
  return TurnsGroup().RuntimeStatus();
}

int64_t SessionGroups::Turn() const {
  return TurnsGroup().Turn();
}

// A reference is passed through, not a copy, so the group must return one to a string that
// outlives this call. The same holds for WorkspaceRoot and SessionDir.
const std::string& SessionGroups::Label() const {
  return TurnsGroup().Label();
}

const std::string& SessionGroups::WorkspaceRoot() const {
  return TurnsGroup().WorkspaceRoot();
}

const std::string& SessionGroups::SessionDir() const {
  return TurnsGroup().SessionDir();
}

// By value, unlike the directory above, so the caller's copy stays as it was when SetSessionPath
// changes the path later.
std::string SessionGroups::SessionPath() const {
  return TurnsGroup().SessionPath();
}

std::string SessionGroups::SettledSessionPath() const {
  return TurnsGroup().SettledSessionPath();
}

void SessionGroups::SetSessionPath(std::string_view path) {
  TurnsGroup().SetSessionPath(path);
}

Error SessionGroups::NewSession() {
  return TurnsGroup().NewSession();
}

Error SessionGroups::ClearSession() {
  return TurnsGroup().ClearSession();
}

// The caller's share of the session is moved on to the group, while the path is only a view and
// has to stay valid for the length of the call.
void SessionGroups::Resume(std::shared_ptr<agent::Session> session, std::string_view path) {
  TurnsGroup().Resume(std::move(session), path);
}

std::vector<provider::Message> SessionGroups::History() const {
  return TurnsGroup().History();
}

// An empty optional goes through unchanged, so callers can tell no result from a result with
// nothing in it.
std::optional<ToolResultData> SessionGroups::ToolResult(std::string_view call_id) const {
  return TurnsGroup().ToolResult(call_id);
}

void SessionGroups::Close() {
  TurnsGroup().Close();
}

// The three flags are plain booleans in the order allow, session, persist; a swapped pair compiles
// and would change what is granted.
bool SessionGroups::Approve(const std::string& id, bool allow, bool session, bool persist) {
  return ApprovalsGroup().Approve(id, allow, session, persist);
}

// The answers are moved and the id is not, so the caller still has the id to match against the
// result.
bool SessionGroups::AnswerQuestion(const std::string& id, std::vector<event::AskAnswer> answers) {
  return ApprovalsGroup().AnswerQuestion(id, std::move(answers));
}

Result<std::vector<event::AskAnswer>> SessionGroups::Ask(const Context& ctx, const std::vector<event::AskQuestion>& questions) {
  return ApprovalsGroup().Ask(ctx, questions);
}

bool SessionGroups::PendingPrompt() const {
  return ApprovalsGroup().PendingPrompt();
}

void SessionGroups::ReplayPendingPrompts() {
  ApprovalsGroup().ReplayPendingPrompts();
}

void SessionGroups::EnableInteractiveApproval() {
  ApprovalsGroup().EnableInteractiveApproval();
}

// Two booleans again, plan first and yolo second, set in one call to the group instead of two.
void SessionGroups::SetMode(bool plan, bool yolo) {
  ApprovalsGroup().SetMode(plan, yolo);
}

void SessionGroups::SetToolApprovalMode(std::string_view mode) {
  ApprovalsGroup().SetToolApprovalMode(mode);
}

std::string SessionGroups::ToolApprovalMode() const {
  return ApprovalsGroup().ToolApprovalMode();
}

void SessionGroups::SetAutoApproveTools(bool on) {
  ApprovalsGroup().SetAutoApproveTools(on);
}

bool SessionGroups::AutoApproveTools() const {
  return ApprovalsGroup().AutoApproveTools();
}

void SessionGroups::SetBypass(bool on) {
  ApprovalsGroup().SetBypass(on);
}

bool SessionGroups::Bypass() const {
  return ApprovalsGroup().Bypass();
}

Error SessionGroups::UndoRememberedPermission(std::string_view undo_id) {
  return ApprovalsGroup().UndoRememberedPermission(undo_id);
}

// Takes and returns the same types as ConnectMCPServer, so only the name tells adding from
// connecting.
MCPConnectResult SessionGroups::AddMCPServer(const config::PluginEntry& entry) {
  return ExtensionsGroup().AddMCPServer(entry);
}

MCPConnectResult SessionGroups::ConnectMCPServer(const config::PluginEntry& entry) {
  return ExtensionsGroup().ConnectMCPServer(entry);
}

// Takes a name where the two methods above take a whole entry, so the entry itself has to be found
// on the group's side.
MCPConnectResult SessionGroups::ConnectConfiguredMCPServer(std::string_view name) {
  return ExtensionsGroup().ConnectConfiguredMCPServer(name);
}

MCPImportResult SessionGroups::ImportMCPEntries(const std::vector<config::PluginEntry>& entries) {
  return ExtensionsGroup().ImportMCPEntries(entries);
}

std::vector<std::string> SessionGroups::ConfiguredMCPNames() const {
  return ExtensionsGroup().ConfiguredMCPNames();
}

std::vector<std::string> SessionGroups::DisconnectedMCPNames() const {
  return ExtensionsGroup().DisconnectedMCPNames();
}

MCPRemoveResult SessionGroups::RemoveMCPServer(std::string_view name) {
  return ExtensionsGroup().RemoveMCPServer(name);
}

// Shares its signature with UnregisterMCPServerTools, and both answer with a bare boolean; neither
// gives a reason for false here.
bool SessionGroups::DisconnectMCPServer(std::string_view name) {
  return ExtensionsGroup().DisconnectMCPServer(name);
}

bool SessionGroups::UnregisterMCPServerTools(std::string_view name) {
  return ExtensionsGroup().UnregisterMCPServerTools(name);
}

// The shared pointer comes back by value, so the caller's copy keeps the host alive for as long as
// it is held.
std::shared_ptr<plugin::Host> SessionGroups::Host() const {
  return ExtensionsGroup().Host();
}

std::vector<skill::Skill> SessionGroups::Skills() const {
  return ExtensionsGroup().Skills();
}

std::vector<skill::Skill> SessionGroups::AllSkills() const {
  return ExtensionsGroup().AllSkills();
}

std::vector<skill::Skill> SessionGroups::DisabledSkills() const {
  return ExtensionsGroup().DisabledSkills();
}

bool SessionGroups::SkillEnabled(std::string_view name) const {
  return ExtensionsGroup().SkillEnabled(name);
}

Error SessionGroups::SetSkillEnabled(std::string_view name, bool enabled) {
  return ExtensionsGroup().SetSkillEnabled(name, enabled);
}

// An empty optional and an optional holding empty text are different answers, so test for a value
// before reading it.
std::optional<std::string> SessionGroups::RunSkill(std::string_view input) const {
  return ExtensionsGroup().RunSkill(input);
}

// The list is shared and const: a caller can hold it as long as it likes without copying it, but
// cannot change it through this pointer.
std::shared_ptr<const std::vector<command::Command>> SessionGroups::Commands() const {
  return ExtensionsGroup().Commands();
}

std::optional<std::string> SessionGroups::CustomCommand(std::string_view input) const {
  return ExtensionsGroup().CustomCommand(input);
}

// Three outcomes are possible: an error, success with no value, and success with text. Checking
// only for the error is not enough before reading the text.
Result<std::optional<std::string>> SessionGroups::MCPPrompt(const Context& ctx, std::string_view input) const {
  return ExtensionsGroup().MCPPrompt(ctx, input);
}

Error SessionGroups::ReloadCommands(const Context& ctx) {
  return ExtensionsGroup().ReloadCommands(ctx);
}

std::shared_ptr<SessionHooks> SessionGroups::HookRunner() const {
  return ExtensionsGroup().HookRunner();
}

void SessionGroups::SetGoal(std::string_view text) {
  GoalsGroup().SetGoal(text);
}

void SessionGroups::SetGoalWithResearchMode(std::string_view text, GoalResearchMode mode) {
  GoalsGroup().SetGoalWithResearchMode(text, mode);
}

void SessionGroups::ClearGoal() {
  GoalsGroup().ClearGoal();
}

std::string SessionGroups::Goal() const {
  return GoalsGroup().Goal();
}

std::string SessionGroups::GoalStatus() const {
  return GoalsGroup().GoalStatus();
}

// This one sets the strictness and returns nothing, although its name reads like the getters Goal
// and GoalStatus.
void SessionGroups::GoalStrict(bool strict) {
  GoalsGroup().GoalStrict(strict);
}

std::optional<autoresearch::Summary> SessionGroups::AutoResearchSummary() const {
  return GoalsGroup().AutoResearchSummary();
}

// The list is itself optional, so an absent list and an empty one reach the caller as different
// answers.
std::optional<std::vector<autoresearch::Summary>> SessionGroups::AutoResearchList() const {
  return GoalsGroup().AutoResearchList();
}

// The count is a signed int and goes on unchecked; zero and negative values are for the group to
// deal with.
std::optional<std::vector<autoresearch::Finding>> SessionGroups::AutoResearchFindings(int count) const {
  return GoalsGroup().AutoResearchFindings(count);
}

Error SessionGroups::RecordAutoResearchEvidence(std::string_view criterion_id, const AutoResearchEvidenceInput& input) {
  return GoalsGroup().RecordAutoResearchEvidence(criterion_id, input);
}

std::vector<checkpoint::Meta> SessionGroups::Checkpoints() const {
  return HistoryGroup().Checkpoints();
}

Error SessionGroups::CheckpointsBlocked() const { return HistoryGroup().CheckpointsBlocked(); }

// Keys and values have the same integer type, so mind which is which; a std::map is walked in
// ascending order of its keys.
std::map<int64_t, int64_t> SessionGroups::CheckpointTurnsByMessageIndex() const {
  return HistoryGroup().CheckpointTurnsByMessageIndex();
}

bool SessionGroups::CheckpointHasBoundary(int64_t turn) const {
  return HistoryGroup().CheckpointHasBoundary(turn);
}

int64_t SessionGroups::CheckpointConversationTurns(int64_t turn) const {
  return HistoryGroup().CheckpointConversationTurns(turn);
}

// Returns a plan, while ApplyRewind takes a plan's id in place of turn and scope. A preview and
// its use are thus two calls, with time for things to change between them.
Result<checkpoint::RestorePlan> SessionGroups::PreviewRewind(int64_t turn, RewindScope scope) {
  return HistoryGroup().PreviewRewind(turn, scope);
}

RewindResult SessionGroups::ApplyRewind(std::string_view plan_id, bool force) {
  return HistoryGroup().ApplyRewind(plan_id, force);
}

// Takes the id of an undo plan, a view of the same type as the one ApplyRewind takes, so the two
// kinds are easy to mix up.
RewindResult SessionGroups::UndoRewind(std::string_view undo_plan_id) {
  return HistoryGroup().UndoRewind(undo_plan_id);
}

// Goes straight from turn and scope with no plan id, and answers with an Error alone where
// ApplyRewind gives a RewindResult.
Error SessionGroups::Rewind(int64_t turn, RewindScope scope) {
  return HistoryGroup().Rewind(turn, scope);
}

// The number is a turn, counted from 0 in the compaction tests, and not the message index that the
// CompactedConversation method of this name takes. Both are int64_t, so the compiler sees no
// difference.
Error SessionGroups::SummarizeFrom(const Context& ctx, int64_t turn) {
  return HistoryGroup().SummarizeFrom(ctx, turn);
}

Error SessionGroups::SummarizeUpTo(const Context& ctx, int64_t turn) {
  return HistoryGroup().SummarizeUpTo(ctx, turn);
}

Error SessionGroups::Compact(const Context& ctx, std::string_view focus) {
  return HistoryGroup().Compact(ctx, focus);
}

double SessionGroups::CompactRatio() const {
  return HistoryGroup().CompactRatio();
}

bool SessionGroups::PlanMode() const {
  return ModesGroup().PlanMode();
}

void SessionGroups::SetPlanMode(bool on) {
  ModesGroup().SetPlanMode(on);
}

void SessionGroups::SetAutoPlan(std::string_view value) {
  ModesGroup().SetAutoPlan(value);
}

void SessionGroups::SetResponseLanguage(std::string_view text) {
  ModesGroup().SetResponseLanguage(text);
}

void SessionGroups::SetReasoningLanguage(std::string_view text) {
  ModesGroup().SetReasoningLanguage(text);
}

void SessionGroups::SetMemoryCompilerEnabled(bool on) {
  ModesGroup().SetMemoryCompilerEnabled(on);
}

void SessionGroups::SetMemoryCompilerVerbosity(std::string_view text) {
  ModesGroup().SetMemoryCompilerVerbosity(text);
}

// The Result carries either a string or an error, so check it before use; this form has no name to
// give, unlike the two that follow.
Result<std::string> SessionGroups::Fork(int64_t turn) {
  return BranchesGroup().Fork(turn);
}

Result<std::string> SessionGroups::ForkNamed(int64_t turn, std::string_view name) {
  return BranchesGroup().ForkNamed(turn, name);
}

Result<std::string> SessionGroups::ForkSession(int64_t turn, std::string_view name) {
  return BranchesGroup().ForkSession(turn, name);
}

Result<std::string> SessionGroups::Branch(std::string_view name) {
  return BranchesGroup().Branch(name);
}

// Not const, and neither is BranchTreeText, so neither can be called through a const reference to
// the session.
Result<std::vector<agent::BranchInfo>> SessionGroups::Branches() {
  return BranchesGroup().Branches();
}

Result<agent::BranchInfo> SessionGroups::SwitchBranch(std::string_view query) {
  return BranchesGroup().SwitchBranch(query);
}

std::string SessionGroups::BranchTreeText() {
  return BranchesGroup().BranchTreeText();
}

// The handle's functions do nothing by default, so they can be called even if the group sets none.
// When Async is true some jobs were still running, and the session's files must wait for them.
SessionDestroyHandle SessionGroups::BeginDestroySession(std::string_view path) {
  return BranchesGroup().BeginDestroySession(path);
}

bool SessionGroups::IsDestroyingSession(std::string_view path) {
  return BranchesGroup().IsDestroyingSession(path);
}

void SessionGroups::CloseAfterDestroy() {
  BranchesGroup().CloseAfterDestroy();
}

void SessionGroups::ResetPlannerSession() {
  BranchesGroup().ResetPlannerSession();
}

Error SessionGroups::Snapshot() {
  return StateGroup().Snapshot();
}

Error SessionGroups::SnapshotActivity() {
  return StateGroup().SnapshotActivity();
}

void SessionGroups::ReleaseResources() {
  StateGroup().ReleaseResources();
}

// The recorder is moved to the group. It receives the sent text first and the displayed text
// second, both as views, so it should copy whatever it keeps past its own call.
void SessionGroups::SetDisplayRecorder(
    std::function<void(std::string_view sent, std::string_view displayed)> recorder) {
  StateGroup().SetDisplayRecorder(std::move(recorder));
}

// Not const, unlike HasRefs and ResolveRefs, so composing may change what the group holds; do not
// call it just to look at the text.
std::string SessionGroups::Compose(std::string_view text) {
  return StateGroup().Compose(text);
}

std::string SessionGroups::ComposeSynthetic(std::string_view text) {
  return StateGroup().ComposeSynthetic(text);
}

bool SessionGroups::HasRefs(std::string_view text) const {
  return StateGroup().HasRefs(text);
}

ResolvedRefs SessionGroups::ResolveRefs(const Context& ctx, std::string_view text) const {
  return StateGroup().ResolveRefs(ctx, text);
}

Result<ExternalFolderRegistration> SessionGroups::RegisterExternalFolderRef(std::string_view path) {
  return StateGroup().RegisterExternalFolderRef(path);
}

bool SessionGroups::ImageInputEnabled() const {
  return StateGroup().ImageInputEnabled();
}

// The note is taken by value and moved along, so a temporary string reaches the group without a
// copy.
void SessionGroups::QueueMemory(std::string note) {
  StateGroup().QueueMemory(std::move(note));
}

// Shared and const like the command list: the set stays alive while the caller holds it and cannot
// be changed through this pointer.
std::shared_ptr<const memory::Set> SessionGroups::Memory() const {
  return StateGroup().Memory();
}

// Scope first, then note, both views of one type; SaveDoc below has the same shape with document
// and contents.
Result<std::string> SessionGroups::QuickAdd(std::string_view scope, std::string_view note) {
  return StateGroup().QuickAdd(scope, note);
}

Result<std::string> SessionGroups::SaveDoc(std::string_view doc, std::string_view contents) {
  return StateGroup().SaveDoc(doc, contents);
}

Result<std::string> SessionGroups::SaveMemory(const memory::Memory& entry) {
  return StateGroup().SaveMemory(entry);
}

Error SessionGroups::ForgetMemory(std::string_view name) {
  return StateGroup().ForgetMemory(name);
}

std::vector<jobs::View> SessionGroups::Jobs() const {
  return StateGroup().Jobs();
}

std::vector<jobs::View> SessionGroups::JobHistory() const {
  return StateGroup().JobHistory();
}

std::optional<jobs::JobResult> SessionGroups::InspectJob(std::string_view id) const {
  return StateGroup().InspectJob(id);
}

// Const although it acts on a job: the promise covers only this object, not the job the group
// reaches.
bool SessionGroups::StopJob(std::string_view id) const {
  return StateGroup().StopJob(id);
}

Error SessionGroups::DismissJob(std::string_view id) const {
  return StateGroup().DismissJob(id);
}

// The two numbers have no names in the type, and SessionCache returns the same pair type, so the
// results of the two can be mixed up without an error.
std::pair<int64_t, int64_t> SessionGroups::ContextSnapshot() const {
  return StateGroup().ContextSnapshot();
}

// A null pointer from the group would be passed on as it is, so check it before reading the usage.
std::shared_ptr<const provider::Usage> SessionGroups::LastUsage() const {
  return StateGroup().LastUsage();
}

std::pair<int64_t, int64_t> SessionGroups::SessionCache() const {
  return StateGroup().SessionCache();
}

std::vector<evidence::TodoItem> SessionGroups::Todos() const {
  return StateGroup().Todos();
}

// As with MCPPrompt, an error, success without a balance and success with one are three separate
// answers, and each needs its own handling.
Result<std::optional<billing::Balance>> SessionGroups::Balance(const Context& ctx) const {
  return StateGroup().Balance(ctx);
}

}  // namespace kestrune::control
