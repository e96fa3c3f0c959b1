// Each method of a group passed to the part that owns the group.
#include "control/session_groups.h"

#include <utility>

#include "autoresearch/store.h"
#include "command/slashtool.h"
#include "checkpoint/plans.h"
#include "checkpoint/records.h"
#include "control/auto_research.h"
#include "control/mcp_servers.h"
#include "control/rewind_plans.h"
#include "control/service_records.h"
#include "control/session_skills.h"
#include "event/event.h"
#include "provider/message.h"

namespace kestrune::control {

void SessionGroups::Send(std::string_view text) {
  TurnsGroup().Send(text);
}

void SessionGroups::SendWithRaw(std::string_view text, std::string_view raw) {
  TurnsGroup().SendWithRaw(text, raw);
}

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

void SessionGroups::SubmitDisplay(std::string_view display, std::string_view input) {
  TurnsGroup().SubmitDisplay(display, input);
}

Error SessionGroups::SubmitDisplayAcknowledged(std::string_view display, std::string_view input) {
  return TurnsGroup().SubmitDisplayAcknowledged(display, input);
}

void SessionGroups::SubmitEditedDisplay(std::string_view display, std::string_view input, std::string_view original) {
  TurnsGroup().SubmitEditedDisplay(display, input, original);
}

void SessionGroups::SubmitHTTP(std::string_view input) {
  TurnsGroup().SubmitHTTP(input);
}

void SessionGroups::SubmitUserTurn(std::string_view input, std::string_view display) {
  TurnsGroup().SubmitUserTurn(input, display);
}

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

size_t SessionGroups::DropQueued(const std::vector<std::string>& submission_ids) {
  return TurnsGroup().DropQueued(submission_ids);
}

void SessionGroups::Steer(std::string text) {
  TurnsGroup().Steer(std::move(text));
}

bool SessionGroups::SteerConsumed() const {
  return TurnsGroup().SteerConsumed();
}

Result<SubmissionDisposition> SessionGroups::SteerTrackedDisplay(std::string_view submission_id,
                                                                 std::string_view display, std::string_view input) {
  return TurnsGroup().SteerTrackedDisplay(submission_id, display, input);
}

void SessionGroups::Cancel() {
  TurnsGroup().Cancel();
}

bool SessionGroups::CancelRequested() const {
  return TurnsGroup().CancelRequested();
}

bool SessionGroups::Running() const {
  return TurnsGroup().Running();
}

RuntimeStatus SessionGroups::RuntimeStatus() const {
  return TurnsGroup().RuntimeStatus();
}

int64_t SessionGroups::Turn() const {
  return TurnsGroup().Turn();
}

const std::string& SessionGroups::Label() const {
  return TurnsGroup().Label();
}

const std::string& SessionGroups::WorkspaceRoot() const {
  return TurnsGroup().WorkspaceRoot();
}

const std::string& SessionGroups::SessionDir() const {
  return TurnsGroup().SessionDir();
}

std::string SessionGroups::SessionPath() const {
  return TurnsGroup().SessionPath();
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

void SessionGroups::Resume(std::shared_ptr<agent::Session> session, std::string_view path) {
  TurnsGroup().Resume(std::move(session), path);
}

std::vector<provider::Message> SessionGroups::History() const {
  return TurnsGroup().History();
}

std::optional<ToolResultData> SessionGroups::ToolResult(std::string_view call_id) const {
  return TurnsGroup().ToolResult(call_id);
}

void SessionGroups::Close() {
  TurnsGroup().Close();
}

bool SessionGroups::Approve(const std::string& id, bool allow, bool session, bool persist) {
  return ApprovalsGroup().Approve(id, allow, session, persist);
}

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

MCPConnectResult SessionGroups::AddMCPServer(const config::PluginEntry& entry) {
  return ExtensionsGroup().AddMCPServer(entry);
}

MCPConnectResult SessionGroups::ConnectMCPServer(const config::PluginEntry& entry) {
  return ExtensionsGroup().ConnectMCPServer(entry);
}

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

bool SessionGroups::DisconnectMCPServer(std::string_view name) {
  return ExtensionsGroup().DisconnectMCPServer(name);
}

bool SessionGroups::UnregisterMCPServerTools(std::string_view name) {
  return ExtensionsGroup().UnregisterMCPServerTools(name);
}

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

std::optional<std::string> SessionGroups::RunSkill(std::string_view input) const {
  return ExtensionsGroup().RunSkill(input);
}

std::shared_ptr<const std::vector<command::Command>> SessionGroups::Commands() const {
  return ExtensionsGroup().Commands();
}

std::optional<std::string> SessionGroups::CustomCommand(std::string_view input) const {
  return ExtensionsGroup().CustomCommand(input);
}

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

void SessionGroups::GoalStrict(bool strict) {
  GoalsGroup().GoalStrict(strict);
}

std::optional<autoresearch::Summary> SessionGroups::AutoResearchSummary() const {
  return GoalsGroup().AutoResearchSummary();
}

std::optional<std::vector<autoresearch::Summary>> SessionGroups::AutoResearchList() const {
  return GoalsGroup().AutoResearchList();
}

std::optional<std::vector<autoresearch::Finding>> SessionGroups::AutoResearchFindings(int count) const {
  return GoalsGroup().AutoResearchFindings(count);
}

Error SessionGroups::RecordAutoResearchEvidence(std::string_view criterion_id, const AutoResearchEvidenceInput& input) {
  return GoalsGroup().RecordAutoResearchEvidence(criterion_id, input);
}

std::vector<checkpoint::Meta> SessionGroups::Checkpoints() const {
  return HistoryGroup().Checkpoints();
}

std::map<int64_t, int64_t> SessionGroups::CheckpointTurnsByMessageIndex() const {
  return HistoryGroup().CheckpointTurnsByMessageIndex();
}

bool SessionGroups::CheckpointHasBoundary(int64_t turn) const {
  return HistoryGroup().CheckpointHasBoundary(turn);
}

int64_t SessionGroups::CheckpointConversationTurns(int64_t turn) const {
  return HistoryGroup().CheckpointConversationTurns(turn);
}

Result<checkpoint::RestorePlan> SessionGroups::PreviewRewind(int64_t turn, RewindScope scope) {
  return HistoryGroup().PreviewRewind(turn, scope);
}

RewindResult SessionGroups::ApplyRewind(std::string_view plan_id, bool force) {
  return HistoryGroup().ApplyRewind(plan_id, force);
}

RewindResult SessionGroups::UndoRewind(std::string_view undo_plan_id) {
  return HistoryGroup().UndoRewind(undo_plan_id);
}

Error SessionGroups::Rewind(int64_t turn, RewindScope scope) {
  return HistoryGroup().Rewind(turn, scope);
}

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

}  // namespace kestrune::control
