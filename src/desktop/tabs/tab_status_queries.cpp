// The read-only queries of one tab's state for the page, and the job and research
// actions forwarded to the tab's controller. A missing tab or controller is never an
// error in a query: it gives a neutral record or an empty list.
#include "desktop/tabs/tab_status_queries.h"

#include <string>

#include "autoresearch/records.h"
#include "autoresearch/summary.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "billing/balance.h"
#include "config/load.h"
#include "config/providers.h"
#include "config/vision.h"
#include "control/auto_research.h"
#include "desktop/core/workspace_files_paths.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_sink.h"
#include "desktop/tabs/tab_state.h"
#include "desktop/tabs/tab_status.h"
#include "desktop/telemetry/flush.h"
#include "event/event.h"
#include "i18n/shown.h"
#include "jobs/job.h"
#include "provider/provider.h"

namespace kestrune::desktop {

namespace {

const Error kErrNoSession = Error::New("background job unavailable: no active session");

// The job calls' refusals, in the interface's language; no session keeps its kind.
Error NoJobSession() {
  // The text is looked up at each call instead of being stored, while the wrapped cause is the one
  // fixed value above.
  return Error::Wrap(std::string(i18n::Say(i18n::text::kErrBackgroundJobNoSession)), {kErrNoSession});
}

int64_t statusNowMs() {
  return SystemClock().Now().UnixMilli();
}

// The display name of a tab's workspace: the global title for a global tab, else
// the root's last element.
std::string TabWorkspaceName(const WorkspaceTab& tab, const std::string& root) {
  // The scope decides before the root is looked at, so a global tab shows the title whatever
  // directory it runs in.
  if (tab.place.scope == "global") return std::string(i18n::Say(i18n::text::kIslandTitleGlobal));
  std::string base = filepath::Base(root);
  // /home/u/app gives "app". A root with no usable last element, such as "/", is shown as it
  // stands.
  return base.empty() || base == "." || base == "/" ? root : base;
}

}  // namespace

// The shared pointers keep the tab, controller and usage record alive after the lock is released,
// so callers can use them without it even if the tab is closed meanwhile. An unknown id gives
// three null pointers; for a known tab, ctrl and telemetry are still tested before use.
TabStatusQueries::TabRefs TabStatusQueries::TabRefsByID(std::string_view id) const {
  auto lock = registry_.LockForReading();
  auto tab = registry_.TabByIDLocked(id);
  if (!tab) return {};
  return {tab, tab->ctrl, tab->telemetry};
}

ContextInfo TabStatusQueries::ContextUsageForTab(std::string_view tab_id) {
  TabRefs refs = TabRefsByID(tab_id);
  ContextInfo info;
  // The two sources are independent: a tab with a usage record but no controller still reports its
  // tokens and cost, with used and window left at 0.
  if (refs.telemetry) {
    // All the totals come from one snapshot, so the cost and the token counts belong to the same
    // moment.
    const telemetry::SessionUsageStats usage = refs.telemetry->TelemetrySnapshot().usage;
    info.session_tokens = usage.total_tokens;
    info.session_cost = usage.session_cost;
    info.session_currency = usage.session_currency;
    info.mixed_currency = usage.mixed_currency;
    info.pricing_incomplete = usage.pricing_incomplete;
    info.cache_hit_tokens = usage.cache_hit_tokens;
    info.cache_miss_tokens = usage.cache_miss_tokens;
    info.sources = usage.sources;
  }
  if (refs.ctrl) {
    std::tie(info.used, info.window) = refs.ctrl->ContextSnapshot();
    info.compact_ratio = refs.ctrl->HistoryGroup().CompactRatio();
  }
  return info;
}

BalanceInfo TabStatusQueries::BalanceForTab(std::string_view tab_id) {
  auto ctrl = registry_.CtrlByTabID(tab_id);
  // The status string tells the outcomes apart: "unavailable" without a controller, "error" with
  // the message when the fetch fails, "unsupported" when it succeeds but holds no balance, and
  // "ready". Only "error" and "ready" carry a time.
  if (!ctrl) return {false, "", "", "unavailable", 0};
  auto balance = ctrl->Balance(boot_context_());
  if (!balance) return {false, "", balance.error().Text(), "error", statusNowMs()};
  // The result has two layers: the test above is for failure, this one for a success with nothing
  // inside. Both must pass before Display is called.
  if (!*balance) return {false, "", "", "unsupported", 0};
  return {true, (*balance)->Display(), "", "ready", statusNowMs()};
}

std::vector<jobs::View> TabStatusQueries::JobsForTab(std::string_view tab_id) {
  auto ctrl = registry_.CtrlByTabID(tab_id);
  return ctrl ? ctrl->JobHistory() : std::vector<jobs::View>{};
}

Result<JobDetailView> TabStatusQueries::InspectJobForTab(std::string_view tab_id, std::string_view job_id) {
  auto ctrl = registry_.CtrlByTabID(tab_id);
  if (!ctrl) return Fail(NoJobSession());
  auto job = ctrl->InspectJob(job_id);
  if (!job) return Fail(i18n::SayError(i18n::text::kErrBackgroundJobNotFoundFmt, job_id));
  return JobDetailView{job->id, job->kind, job->label, job->status, job->output};
}

Error TabStatusQueries::StopJobForTab(std::string_view tab_id, std::string_view job_id) {
  auto ctrl = registry_.CtrlByTabID(tab_id);
  if (!ctrl) return NoJobSession();
  // A false return is the only failure signal here, so it is turned into an error naming the job;
  // DismissJob below returns its own error, which is passed on unchanged.
  if (!ctrl->StopJob(job_id))
    return i18n::SayError(i18n::text::kErrBackgroundJobNoLongerRunningFmt, job_id);
  return {};
}

Error TabStatusQueries::DismissJobForTab(std::string_view tab_id, std::string_view job_id) {
  auto ctrl = registry_.CtrlByTabID(tab_id);
  if (!ctrl) return NoJobSession();
  return ctrl->DismissJob(job_id);
}

// Works in three steps: take the references, copy the tab's fields under the lock, then ask the
// controller, the file system and the configuration with the lock released. Slow work such as the
// git probe therefore stays below the locked block.
TabStatusMeta TabStatusQueries::MetaForTab(std::string_view tab_id) {
  TabRefs refs = TabRefsByID(tab_id);
  TabStatusMeta meta;
  // The untouched record is not wholly blank: event_channel keeps its default, "agent:event".
  if (!refs.tab) return meta;
  std::tie(meta.session_id, meta.binding_id) = EnsureEventIdentity(refs.tab.get());
  // The settings are copied under the lock and read from the controller after it,
  // which never runs under the App's lock.
  WorkspaceTab settings;
  std::string root;
  {
    auto lock = registry_.LockForReading();
    root = refs.tab->place.workspace_root;
    meta.label = refs.tab->label;
    meta.ready = refs.tab->build.ready;
    meta.startup_err = refs.tab->build.startup_err;
    settings.settings.mode = refs.tab->settings.mode;
    settings.settings.goal = refs.tab->settings.goal;
    settings.settings.tool_approval_mode = refs.tab->settings.tool_approval_mode;
    meta.token_mode = NormalizeTokenMode(refs.tab->settings.token_mode);
  }
  settings.ctrl = refs.ctrl;
  meta.collaboration_mode = CurrentTabCollaborationMode(&settings);
  meta.tool_approval_mode = CurrentTabToolApprovalMode(&settings);
  meta.goal = CurrentTabGoal(&settings);
  meta.goal_status = CurrentTabGoalStatus(&settings);
  // A blank root means the tab has no workspace of its own and uses the global one. Should that
  // path not resolve, root is "" and the branch probe returns "" as well.
  if (strings::TrimSpace(root).empty()) root = filepath::Abs(GlobalTabWorkspaceRoot()).value_or("");
  meta.cwd = meta.workspace_root = meta.workspace_path = root;
  meta.session_path = TabCurrentSessionPath(refs.tab.get());
  meta.workspace_name = TabWorkspaceName(*refs.tab, root);
  meta.git_branch = WorkspaceGitBranch(root);
  // This call and the next each look the tab up again and load the configuration themselves
  // through ResolvedTabModel.
  meta.image_input_enabled = ImageInputEnabledForTab(tab_id);
  meta.image_generation_enabled = ImageGenerationEnabledForTab(tab_id);
  // Both flags carry the same value, and both are false without a controller.
  meta.auto_approve_tools = meta.bypass = refs.ctrl && refs.ctrl->ApprovalsGroup().AutoApproveTools();
  meta.auto_research = CompactAutoResearch(refs.ctrl.get());
  return meta;
}

std::optional<config::ProviderEntry> TabStatusQueries::ResolvedTabModel(std::string_view tab_id, bool trim) {
  std::string root, model;
  {
    // Only the two strings are copied under the lock; loading the configuration happens after it
    // is released.
    auto lock = registry_.LockForReading();
    auto tab = registry_.TabByIDLocked(tab_id);
    if (!tab) return std::nullopt;
    root = tab->place.workspace_root;
    model = tab->settings.model;
  }
  auto cfg = config::LoadForRoot(TabRootOrGlobal(root));
  if (!cfg) return std::nullopt;
  // Trimming must precede the empty test. A stored model of "  " falls back to the default when
  // trim is set, but without it counts as a name and goes to ResolveModel as it is.
  if (trim) model = std::string(strings::TrimSpace(model));
  if (model.empty()) model = cfg->default_model;
  if (model.empty()) return std::nullopt;
  return config::ResolveModel(*cfg, model);
}

bool TabStatusQueries::ImageInputEnabledForTab(std::string_view tab_id) {
  auto entry = ResolvedTabModel(tab_id, false);
  // A missing tab, a configuration that fails to load or an unresolved model all count as no image
  // input.
  return entry && config::EffectiveVision(*entry);
}

bool TabStatusQueries::ImageGenerationEnabledForTab(std::string_view tab_id) {
  auto entry = ResolvedTabModel(tab_id, true);
  // Tests the model name of the resolved entry, not the text stored in the tab.
  return entry && provider::IsImageGenerationModel(entry->model);
}

std::optional<AutoResearchCompactView> CompactAutoResearch(const control::SessionAPI* ctrl) {
  if (!ctrl) return std::nullopt;
  auto s = ctrl->GoalsGroup().AutoResearchSummary();
  // A summary with an empty task id counts as no task, so MetaForTab leaves autoResearch out of
  // its JSON.
  if (!s || s->task_id.empty()) return std::nullopt;
  return AutoResearchCompactView{s->task_id, s->status, s->iteration, s->pivot_required, s->stale_count};
}

AutoResearchStatusView TabStatusQueries::AutoResearchStatus(std::string_view tab_id) {
  auto ctrl = registry_.CtrlByTabID(tab_id);
  auto s = ctrl ? ctrl->GoalsGroup().AutoResearchSummary() : std::nullopt;
  // The pointer refers to the local s, which outlives the call; the view that comes back holds its
  // own strings.
  return AutoResearchStatusViewOf(s ? &*s : nullptr);
}

std::vector<AutoResearchStatusView> TabStatusQueries::AutoResearchList(std::string_view tab_id) {
  std::vector<AutoResearchStatusView> out;
  auto ctrl = registry_.CtrlByTabID(tab_id);
  auto list = ctrl ? ctrl->GoalsGroup().AutoResearchList() : std::nullopt;
  if (list)
    for (const auto& s : *list) out.push_back(AutoResearchStatusViewOf(&s));
  return out;
}

std::vector<AutoResearchFindingView> TabStatusQueries::AutoResearchFindings(std::string_view tab_id, int limit) {
  std::vector<AutoResearchFindingView> out;
  auto ctrl = registry_.CtrlByTabID(tab_id);
  auto findings = ctrl ? ctrl->GoalsGroup().AutoResearchFindings(limit) : std::nullopt;
  if (findings)
    for (const auto& f : *findings) out.push_back(AutoResearchFindingViewOf(f));
  return out;
}

Error TabStatusQueries::AutoResearchOpenTask(std::string_view tab_id) {
  // TrimSpace's result points into the temporary status record, which dies at the end of this
  // statement, so the path has to be copied into a string here. No controller, no task and a blank
  // path all end up as "" and are refused below.
  std::string path(strings::TrimSpace(AutoResearchStatus(tab_id).task_path));
  if (path.empty()) return kErrInvalidArgument;
  return reveal_path_(path);
}

Error TabStatusQueries::AutoResearchRecordEvidence(std::string_view tab_id, std::string_view criterion_id,
                                      const AutoResearchEvidenceView& evidence) {
  auto ctrl = registry_.CtrlByTabID(tab_id);
  // Unlike the queries, this action reports a missing controller, since the submitted evidence
  // would otherwise be lost without notice.
  if (!ctrl) return kErrInvalidArgument;
  // Filled by position, so the order must match AutoResearchEvidenceInput. The criterion id is
  // passed on separately and is not checked here.
  control::AutoResearchEvidenceInput input{evidence.id,      evidence.kind,    evidence.summary,
                                           evidence.source,  evidence.command, evidence.paths,
                                           evidence.accepted};
  return ctrl->GoalsGroup().RecordAutoResearchEvidence(criterion_id, input);
}

}  // namespace kestrune::desktop
