/*
 * Turns a raw delegation request into what a sub-agent run needs: a step cap, a depth, a profile,
 * a tool registry, a runtime and a transcript run. The With... setters fill the members first, and
 * the const methods then only read them. Execute chains the helpers in that order and ends in
 * runSubSession, and the read-only task tool borrows most of them. Two pairs of model and effort
 * are kept apart: the profile picks what runs, the identity is what a transcript records. A
 * request beyond a limit comes back as a failed Result.
 */
#include "agent/subagent/task_tool.h"

#include <utility>

#include "agent/gate_chain.h"
#include "agent/language.h"
#include "agent/subagent/registry.h"
#include "agent/subagent/run_depth.h"
#include "agent/subagent/run_sink.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"

namespace kestrune::agent {
namespace {

// The trimmed request, or the trimmed fallback when the request is blank.
std::string orDefault(std::string_view requested, std::string_view fallback) {
  std::string r = strings::Trimmed(requested);
  return r.empty() ? strings::Trimmed(fallback) : r;
}

}  // namespace

// Zero means "no cap" on the parent's side but "choose for me" on the request's side, so the two
// must not be swapped.
Result<int64_t> effectiveSubagentMaxSteps(int64_t requested, int64_t parent_cap) {
  if (requested < 0) return Fail(Error::New("sub-agent max_steps cannot be negative"));
  if (requested == 0) {
    if (parent_cap <= 0) return int64_t{0};
    // The floor of 5 is applied before the parent's cap, so the cap wins. A parent cap of 40 gives
    // 20, a cap of 8 gives max(5, 4) = 5, and a cap of 3 gives max(5, 1) = 5, cut to 3.
    return std::min(std::max<int64_t>(5, parent_cap / 2), parent_cap);
  }
  // A request above a finite cap is refused, not lowered: under a cap of 40, 40 passes and 41
  // fails. Without a parent cap the request stands as it is.
  if (parent_cap <= 0 || requested <= parent_cap) return requested;
  return Fail(Errorf("sub-agent max_steps %d exceeds parent cap %d", requested, parent_cap));
}

// Members are initialised in the order of their declaration, and config_ is declared before
// parent_reg_, so the weak reference is taken from the configuration already moved in. Moving
// parent_reg_ ahead of config_ in the class would break this.
TaskTool::TaskTool(TaskToolConfig config)
    : config_(std::move(config)), parent_reg_(config_.parent_registry), sys_prompt_(kTaskSystemPrompt) {
  // Must follow the initialisation of parent_reg_. From here on the registry is reached through
  // parentRegistry() alone, and config() shows a null one.
  config_.parent_registry.reset();
}

std::shared_ptr<TaskTool> NewTaskTool(TaskToolConfig config) { return std::make_shared<TaskTool>(std::move(config)); }

// The workspace root is more than a record: withWorkspaceContext also builds the block in front of
// each prompt from it. The base model and effort are read only by effectiveIdentity and do not
// change which model runs.
TaskTool& TaskTool::WithTranscripts(SubagentStore store, std::string_view workspace_root,
                                    std::string_view base_model, std::string_view base_effort) {
  transcripts_ = std::move(store);
  workspace_root_ = strings::Trimmed(workspace_root);
  base_model_ = strings::Trimmed(base_model);
  base_effort_ = strings::Trimmed(base_effort);
  return *this;
}

TaskTool& TaskTool::WithTranscriptIdentityResolver(SubagentIdentityResolver resolver) {
  identity_profile_ = std::move(resolver);
  return *this;
}

TaskTool& TaskTool::WithMaxSubagentDepth(int64_t n) {
  // Passing 0 stores 1 and so does not select the default of 2; leaving the setter uncalled does.
  max_subagent_depth_ = n <= 0 ? 1 : n;
  return *this;
}

TaskTool& TaskTool::WithRenewableSubagentCheckpoints(bool on) {
  renewable_checkpoints_ = on;
  return *this;
}

TaskTool& TaskTool::WithCompletedPhaseFolding(bool on) {
  completed_phase_folding_ = on;
  return *this;
}

TaskTool& TaskTool::WithWriterAuthority(std::shared_ptr<WriterAuthority> authority) {
  writer_authority_ = std::move(authority);
  return *this;
}

TaskTool& TaskTool::WithToolSurface(bool enabled, int64_t narrow_after_rounds, int64_t min_savings_tokens,
                                    std::vector<std::string> core, std::vector<std::string> pinned) {
  tool_surface_ = ToolSurfaceOptions{enabled, narrow_after_rounds, min_savings_tokens, std::move(core),
                                     std::move(pinned)};
  return *this;
}

std::string TaskTool::Description() const {
  return "Spawn a sub-agent for a focused sub-task. The sub-agent runs in its own session with the same provider "
         "and a filtered tool list (defaults to every parent tool, then applies the subagent boundary: Recursive "
         "agent/skill tools are exposed only while max_subagent_depth leaves another delegation layer; "
         "unsupported background job tools (parallel_tasks, wait, bash_output, kill_shell) are excluded; bash is "
         "exposed as foreground-only inside subagents.). Only its final answer is returned. Use this to (a) keep "
         "long exploration sequences out of the parent's context budget, or (b) delegate self-contained work "
         "like 'find every place that calls X and summarise the patterns'.";
}

// The older fork_from is decoded by Execute but is not listed here, so continue_from is the one
// way to resume that the model is told about.
std::string TaskTool::Schema() const {
  Json properties = Json::object();
  properties["prompt"] = {{"type", "string"},
                          {"description",
                           "What the sub-agent should accomplish. Be specific about the deliverable — the "
                           "sub-agent does not see this conversation."}};
  properties["description"] = {{"type", "string"},
                               {"description",
                                "Short label for the sub-task (3-7 words). Surfaced in the dispatch line so the "
                                "user sees what's running."}};
  properties["tools"] = {{"type", "array"},
                         {"items", {{"type", "string"}}},
                         {"description",
                          "Optional tool whitelist. Recursive agent/skill tools are exposed only while "
                          "max_subagent_depth leaves another delegation layer; unsupported background job tools "
                          "(parallel_tasks, wait, bash_output, kill_shell) are excluded; bash is exposed as "
                          "foreground-only inside subagents."}};
  // The advertised minimum is 1 because 0 is the value Args starts with, which stands for an
  // absent argument and selects the default cap.
  properties["max_steps"] = {{"type", "integer"}, {"minimum", 1}, {"description", kSubagentMaxStepsDescription}};
  properties["run_in_background"] = {
      {"type", "boolean"},
      {"description",
       "Run the sub-agent asynchronously: returns a job id immediately and keeps working across turns. Collect "
       "its final answer with wait, and you'll be notified when it finishes. Use for long, independent sub-tasks "
       "you don't need to block on right now."}};
  properties["model"] = {{"type", "string"}, {"description", kSubagentModelDescription}};
  properties["effort"] = {{"type", "string"}, {"description", kSubagentEffortDescription}};
  properties["continue_from"] = {
      {"type", "string"},
      {"description",
       "Continue a prior compatible subagent transcript in the current conversation context. Pass only the "
       "'sa_...' value from the prior result's 'Subagent reference: ...' line. If the ref belongs to an ancestor "
       "conversation, the framework continues a current-conversation copy."}};
  return MustMarshal(
      {{"type", "object"}, {"properties", properties}, {"required", Json::array({"prompt"})}});
}

// Goes through effectiveProfile as Execute does, so the profile shown with the dispatch is the one
// the run asks for, configured defaults included.
std::optional<event::Profile> TaskTool::ResolveProfile(std::string_view args) const {
  auto json = ParseJson(args);
  if (!json || !json->is_object()) return std::nullopt;
  std::string model, effort;
  // GetString returns an error, so this branch is taken when a field fails to decode, not when it
  // is found.
  if (GetString(*json, "model", &model) || GetString(*json, "effort", &effort)) return std::nullopt;
  SubagentIdentity p = effectiveProfile(model, effort);
  // One filled field is enough: an effort without a model still gives a profile, with the model
  // left empty.
  if (p.model.empty() && p.effort.empty()) return std::nullopt;
  return event::Profile{p.model, p.effort};
}

SubagentIdentity TaskTool::effectiveProfile(std::string_view model, std::string_view effort) const {
  return {orDefault(model, config_.subagent_model), orDefault(effort, config_.subagent_effort)};
}

// prepareTranscriptRun passes values that Execute has already run through effectiveProfile, so
// without a resolver the order is request, sub-agent default, base value. A resolver's answer is
// final: a field it leaves empty is not filled from the base values.
SubagentIdentity TaskTool::effectiveIdentity(std::string_view model, std::string_view effort) const {
  if (identity_profile_) {
    SubagentIdentity id = identity_profile_(model, effort);
    return {strings::Trimmed(id.model), strings::Trimmed(id.effort)};
  }
  return {orDefault(model, base_model_), orDefault(effort, base_effort_)};
}

int64_t TaskTool::maxDepth() const {
  return max_subagent_depth_ == 0 ? kDefaultMaxSubagentDepth : NormalizeMaxSubagentDepth(max_subagent_depth_);
}

Result<int64_t> TaskTool::nextSubagentDepth(const Context& ctx) const {
  // A negative depth in the context counts as 0, the top agent. With a limit of 2, depth 0 gives
  // 1, depth 1 gives 2, and an agent at depth 2 would need 3 and is refused.
  int64_t next = std::max<int64_t>(0, SubagentDepthFromContext(ctx)) + 1;
  if (next > maxDepth())
    return Fail(Errorf("subagent delegation depth limit reached (max_subagent_depth=%d)", maxDepth()));
  return next;
}

// The locked pointer lives until the call returns, so the parent registry cannot disappear while
// it is being filtered. It is null if the registry has already gone.
std::shared_ptr<tool::Registry> TaskTool::buildSubReg(std::span<const std::string> whitelist, int64_t depth) const {
  return SubagentToolRegistryForDepth(parentRegistry(), whitelist, depth, maxDepth());
}

Result<SubagentRuntime> TaskTool::resolveSubSessionRuntime(std::string_view model, std::string_view effort) const {
  // Either field alone is enough to ask the resolver, so it must cope with an empty model or an
  // empty effort. With both empty, or with no resolver, the run uses the session's own provider,
  // pricing and window.
  if (config_.resolve_provider && (!model.empty() || !effort.empty())) return config_.resolve_provider(model, effort);
  return SubagentRuntime{config_.provider, config_.pricing, config_.context_window};
}

std::string TaskTool::withWorkspaceContext(std::string_view prompt) const {
  std::string block = subagentWorkspaceContext(workspace_root_);
  if (block.empty()) return std::string(prompt);
  return block + "\n\n" + std::string(prompt);
}

// Step cap, pricing, context window, languages, depth and sink are left unset because they differ
// from run to run; runSubSession adds them. Another user of these options has to set them itself.
SubagentRunOptions TaskTool::baseRunOptions() const {
  SubagentRunOptions o;
  o.temperature = config_.temperature;
  o.soft_compact_ratio = config_.soft_compact_ratio;
  o.tool_result_snip_ratio = config_.tool_result_snip_ratio;
  o.compact_ratio = config_.compact_ratio;
  o.compact_force_ratio = config_.compact_force_ratio;
  o.recent_keep = config_.recent_keep;
  o.archive_dir = config_.archive_dir;
  o.keep_policy = config_.keep_policy;
  o.gate = config_.gate;
  o.writer_authority = writer_authority_;
  o.tool_surface = tool_surface_;
  o.completed_phase_folding = completed_phase_folding_;
  o.usage_source = std::string(kSubagentUsageSource);
  o.max_subagent_depth = maxDepth();
  return o;
}

Result<std::string> TaskTool::runSubSession(const Context& ctx, std::string_view prompt,
                                            const SubSession& sub) const {
  SubagentRunOptions o = baseRunOptions();
  o.max_steps = sub.max_steps;
  o.renewable_checkpoints = renewable_checkpoints_;
  // Pricing and window come from the resolved runtime, not from config_, since an override may run
  // on a model with other prices and another window.
  o.pricing = sub.runtime.pricing;
  o.context_window = sub.runtime.context_window;
  // The languages are read from the context given here, which for a background job is the job's
  // context and not that of the call that started it.
  o.reasoning_language = ReasoningLanguageFromContext(ctx);
  o.response_language = ResponseLanguageFromContext(ctx);
  o.subagent_depth = sub.depth;
  o.sink = sub.sink;
  // The workspace block is added at this last step, so callers pass the bare prompt; adding it
  // earlier as well would repeat it.
  return RunSubAgentWithSession(ctx, sub.runtime.provider, sub.registry, sub.session, withWorkspaceContext(prompt),
                                o);
}

Result<SubagentRun> TaskTool::prepareTranscriptRun(const std::shared_ptr<tool::Registry>& registry,
                                                   std::string_view model, std::string_view effort,
                                                   std::string_view parent_session,
                                                   std::string_view parent_tool_call_id,
                                                   std::string_view continue_ref, std::string_view fork_ref) const {
  // Trimmed first, so a reference made of blanks counts as none and starts a fresh run.
  std::string cont = strings::Trimmed(continue_ref);
  std::string fork = strings::Trimmed(fork_ref);
  std::string parent = strings::Trimmed(parent_session);
  if (!cont.empty() && !fork.empty())
    return Fail(Error::New("continue_from and fork_from are mutually exclusive; pass only continue_from"));
  // Comes before the session check, so even a run that will not be stored needs a store to be
  // configured.
  if (!transcripts_) return Fail(Error::New("subagent transcript store is required"));
  if (!parent.empty()) {
    SubagentIdentity id = effectiveIdentity(model, effort);
    SubagentRequest request{"task", "task", workspace_root_, parent, std::string(parent_tool_call_id), sys_prompt_,
                      registry, id.model, id.effort};
    // At most one of the two references is set by now, so the order of these tests does not
    // matter.
    if (!cont.empty()) return transcripts_.PrepareContinue(cont, request);
    if (!fork.empty()) return transcripts_.PrepareLegacyForkFrom(fork, request);
    return transcripts_.PrepareFresh(request);
  }
  // Without a parent session a fresh run still works, in an ephemeral session, but there is
  // nothing to continue, so a reference is an error and is not silently dropped.
  if (cont.empty() && fork.empty()) return EphemeralSubagentRun(sys_prompt_);
  return Fail(Error::New("subagent continuation requires a persisted session; none is active in this run"));
}

}  // namespace kestrune::agent
