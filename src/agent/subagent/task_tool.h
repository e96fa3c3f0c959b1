// The "task" tool: the model hands a focused piece of work to a writer-capable
// sub-agent in a session of its own and gets back only its final answer. A run may
// start fresh, continue an earlier sub-agent transcript of the conversation
// ("continue_from", or the older "fork_from"), and run in the foreground or as a
// background job of the session. In a conversation with a session file every run is
// stored as a sub-agent transcript whose reference the result names.
//
// TaskTool also holds what the other delegation paths (read_only_task,
// parallel_tasks, workers) borrow: the parent registry, the step cap, the depth
// limit, the default sub-agent profile, the provider resolvers, the transcript store.
//
//   TaskToolConfig cfg{.provider = prov, .parent_registry = session_registry, ...};
//   auto task = NewTaskTool(cfg);
//   task->WithTranscripts(store, workspace_root, model, effort)
//       .WithMaxSubagentDepth(configured_depth)
//       .WithRenewableSubagentCheckpoints(true)
//       .WithWriterAuthority(authority);
//   registry->Add(task);
//   registry->Add(NewReadOnlyTaskTool(task));
//
// The option operations are for construction; afterwards the tool is only read, so
// one value serves concurrent calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/collaborators.h"
#include "agent/options/agent.h"
#include "agent/subagent/run.h"
#include "agent/subagent/subagent_store.h"
#include "agent/tool_batch.h"
#include "agent/tool_surface.h"
#include "agent/writer_authority.h"
#include "provider/provider.h"
#include "provider/usage.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace kestrune::jobs {
struct JobOutcome;
}

namespace kestrune::agent {

inline constexpr std::string_view kTaskSystemPrompt =
    "You are a sub-agent invoked by a parent coding agent to carry out one focused task.\nUse the provided tools "
    "to investigate or act. Return a single final answer that is concise\nand self-contained — the parent will see "
    "only that answer, not your tool calls or reasoning.\nIf you need to ask for clarification, fail with a "
    "precise question instead of guessing.";

inline constexpr std::string_view kReadOnlyTaskSystemPrompt =
    "You are a read-only research sub-agent invoked by a parent coding agent.\nUse only the provided read-only "
    "tools to inspect code, docs, history, and safe shell output.\nDo not attempt to write files, install "
    "capabilities, mutate memory, control long-lived\nprocesses, or delegate to writer-capable agents. If a "
    "read-only delegation tool is\navailable and genuinely useful, you may use it within the configured depth "
    "limit.\nReturn a concise, self-contained final answer with the evidence the parent needs.";

inline constexpr int64_t kDefaultMaxSubagentDepth = 2;

// Argument descriptions the delegation tools share.
inline constexpr std::string_view kSubagentMaxStepsDescription =
    "Optional cap on tool-call rounds. Cannot exceed a finite parent cap; defaults to half that cap (min 5, never "
    "above the parent).";
inline constexpr std::string_view kSubagentModelDescription =
    "Optional model override for the sub-agent (a configured provider/model name).";
inline constexpr std::string_view kSubagentEffortDescription =
    "Optional reasoning effort for the sub-agent (e.g. high, max).";

// The model a sub-agent runs on.
struct SubagentRuntime {
  provider::ProviderPtr provider;
  std::shared_ptr<const provider::Pricing> pricing;
  int64_t context_window = 0;
};
// Resolves another configured model and effort; its error reaches the model.
using SubagentProviderResolver =
    std::function<Result<SubagentRuntime>(std::string_view model, std::string_view effort)>;

// The model and effort a transcript records for a request.
struct SubagentIdentity {
  std::string model;
  std::string effort;
  bool operator==(const SubagentIdentity&) const = default;
};
using SubagentIdentityResolver = std::function<SubagentIdentity(std::string_view model, std::string_view effort)>;

// What NewTaskTool is given (designated initializers may leave any field out).
struct TaskToolConfig {
  provider::ProviderPtr provider{};
  std::shared_ptr<const provider::Pricing> pricing{};
  // Usually the registry the tool is registered in, so the tool keeps only a weak
  // reference to it (a strong one would be a cycle that outlives the session).
  std::shared_ptr<tool::Registry> parent_registry{};
  int64_t max_steps{0};  // the parent's cap; 0: none
  int64_t context_window{0};
  double soft_compact_ratio{0};
  double tool_result_snip_ratio{0};
  double compact_ratio{0};
  double compact_force_ratio{0};
  int64_t recent_keep{0};
  double temperature{0};
  std::string archive_dir{};
  KeepPolicy keep_policy{0};
  std::shared_ptr<Gate> gate{};  // the sub-agents' permission check
  std::string subagent_model{};
  std::string subagent_effort{};
  SubagentProviderResolver resolve_provider{};  // empty: always the session's model
};

// The cap of a sub-agent under the parent's cap p for a request r: r < 0 fails; r = 0
// is none when p is none, else max(5, p/2) but at most p; r > 0 must not exceed a
// finite p.
Result<int64_t> effectiveSubagentMaxSteps(int64_t requested, int64_t parent_cap);

class TaskTool final : public tool::Tool, public ProfileResolver {
 public:
  explicit TaskTool(TaskToolConfig config);

  // ---- construction ----
  // The store and the three texts (trimmed) a stored run records.
  TaskTool& WithTranscripts(SubagentStore store, std::string_view workspace_root, std::string_view base_model,
                            std::string_view base_effort);
  TaskTool& WithTranscriptIdentityResolver(SubagentIdentityResolver resolver);
  // 0 or less counts as 1.
  TaskTool& WithMaxSubagentDepth(int64_t n);
  TaskTool& WithRenewableSubagentCheckpoints(bool on);
  TaskTool& WithCompletedPhaseFolding(bool on);
  TaskTool& WithWriterAuthority(std::shared_ptr<WriterAuthority> authority);
  TaskTool& WithToolSurface(bool enabled, int64_t narrow_after_rounds, int64_t min_savings_tokens,
                            std::vector<std::string> core, std::vector<std::string> pinned);

  // ---- tool::Tool ----
  std::string Description() const override;
  tool::ExecuteResult Execute(const Context& ctx, std::string_view args) const override;
  std::string Name() const override { return "task"; }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override;
  // The model and effort of the sub-agent, shown with the call's dispatch; none when
  // both are empty or the arguments do not decode.
  std::optional<event::Profile> ResolveProfile(std::string_view args) const override;

  // ---- what the other delegation paths borrow ----
  // The configuration, without the parent registry (see parentRegistry).
  const TaskToolConfig& config() const { return config_; }
  // The parent registry while it exists; null once it is gone.
  std::shared_ptr<tool::Registry> parentRegistry() const { return parent_reg_.lock(); }
  const SubagentStore& transcripts() const { return transcripts_; }
  const std::string& workspaceRoot() const { return workspace_root_; }
  const std::string& sysPrompt() const { return sys_prompt_; }

  // Trimmed request, else the configured sub-agent default; model and effort apart.
  SubagentIdentity effectiveProfile(std::string_view model, std::string_view effort) const;
  // What a transcript records: the identity resolver's answer, else the request
  // falling back to the parent's model and effort.
  SubagentIdentity effectiveIdentity(std::string_view model, std::string_view effort) const;
  int64_t maxDepth() const;
  // The depth of a child of the agent whose tool call ctx is; fails beyond the limit.
  Result<int64_t> nextSubagentDepth(const Context& ctx) const;
  std::shared_ptr<tool::Registry> buildSubReg(std::span<const std::string> whitelist, int64_t depth) const;
  Result<SubagentRuntime> resolveSubSessionRuntime(std::string_view model, std::string_view effort) const;
  // The workspace block, a blank line and prompt; prompt alone without a root.
  std::string withWorkspaceContext(std::string_view prompt) const;
  // The options every sub-agent of this tool shares: compaction, temperature, gate,
  // writer authority, tool surface, folding, usage label, depth limit.
  SubagentRunOptions baseRunOptions() const;
  struct SubSession {
    std::shared_ptr<tool::Registry> registry;
    event::SinkPtr sink;
    int64_t max_steps = 0;
    SubagentRuntime runtime;
    SessionPtr session;
    int64_t depth = 0;
  };
  Result<std::string> runSubSession(const Context& ctx, std::string_view prompt, const SubSession& sub) const;
  Result<SubagentRun> prepareTranscriptRun(const std::shared_ptr<tool::Registry>& registry, std::string_view model,
                                           std::string_view effort, std::string_view parent_session,
                                           std::string_view parent_tool_call_id, std::string_view continue_ref,
                                           std::string_view fork_ref) const;

 private:
  struct Args;
  tool::ExecuteResult runForeground(const Context& ctx, const Args& args, SubagentRun run, SubSession sub) const;
  tool::ExecuteResult startBackground(const Context& ctx, const Args& args, SubagentRun run, SubSession sub) const;
  jobs::JobOutcome runBackgroundJob(const Context& ctx, const std::string& prompt, const SubSession& sub,
                                    SubagentRun* run) const;

  TaskToolConfig config_;
  std::weak_ptr<tool::Registry> parent_reg_;
  std::string sys_prompt_;
  SubagentStore transcripts_;
  std::string workspace_root_;
  std::string base_model_;
  std::string base_effort_;
  SubagentIdentityResolver identity_profile_;
  int64_t max_subagent_depth_ = kDefaultMaxSubagentDepth;
  std::shared_ptr<WriterAuthority> writer_authority_;
  bool renewable_checkpoints_ = false;
  ToolSurfaceOptions tool_surface_;
  bool completed_phase_folding_ = false;
};

std::shared_ptr<TaskTool> NewTaskTool(TaskToolConfig config);

}  // namespace kestrune::agent
