// The contracts of what an Agent holds beside its provider, tools and session: the
// permission gate, the plan-mode trust question, the user hooks, the asker, the task
// classifier, the memory compiler and the runner interface the session controller
// starts turns through. The implementations live with their owners.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kestrune::event {
struct AskAnswer;
struct AskQuestion;
struct MemoryCompilerStats;
}  // namespace kestrune::event
namespace kestrune::provider {
struct MemoryCitation;
struct Message;
}  // namespace kestrune::provider

namespace kestrune::agent {

class PlanModeReadOnlyTrustGate;
class ForwardingGate;

// Starts one user turn and returns when it has ended; met by the Agent and the
// planner/executor Coordinator. The settings and reports beside Run are what a session
// controller asks of whichever runner it was given; a runner that has no use for a
// setting ignores it, and one that keeps no report answers as a run that had nothing
// to report.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Error Run(const Context& ctx, std::string_view input) = 0;

  // Between turns.
  virtual void SetReasoningLanguage(std::string_view /*language*/) {}
  virtual void SetResponseLanguage(std::string_view /*language*/) {}
  virtual void SetPlanMode(bool /*on*/) {}
  virtual void SetPlanModeReadOnlyTrustGate(std::shared_ptr<PlanModeReadOnlyTrustGate> /*gate*/) {}
  // A fresh planner conversation, for a runner that plans before it executes.
  virtual void ResetPlannerSession() {}
  // Whether the last run tried to recover from a failed round.
  virtual bool LastRunRecoveryAttempted() const { return false; }
  // The image model's name, and whether the session's model makes images.
  virtual std::pair<std::string, bool> ImageGenerationModel() const { return {}; }
};

struct GateDecision {
  bool allowed = false;
  std::string reason;  // why not, for the model
  Error err;           // the approval could not be had (beside a reason)
  bool asked = false;  // a person was asked and allowed it, seeing the call as written
  // Let through unread by a person (by the rules' judgement or a grant of words): the
  // arguments that run the very words judged. Empty: the call runs as written.
  std::string run_args{};
};

// The permission check of one tool call. read_only_hint is true when the call is
// known not to change anything (the tool's own flag or a plan-mode trust).
class Gate {
 public:
  virtual ~Gate() = default;
  virtual GateDecision Check(const Context& ctx, std::string_view tool, std::string_view args,
                             bool read_only_hint) = 0;
  // The gate as the forwarding gate it is, or none (agent/gate.h).
  virtual ForwardingGate* Forwarding() { return nullptr; }
};

struct PlanModeReadOnlyTrustRequest {
  std::string tool_name;
  std::string server_name;
  std::string raw_tool_name;
  std::string command;
  std::string prefix;
  std::string args;  // raw JSON
};

// Asked in plan mode whether a call may run as read-only.
class PlanModeReadOnlyTrustGate {
 public:
  virtual ~PlanModeReadOnlyTrustGate() = default;
  virtual GateDecision CheckPlanModeReadOnlyTrust(const Context& ctx,
                                                  const PlanModeReadOnlyTrustRequest& req) = 0;
};

// The user's hooks around model calls, tool calls, compaction and sub-agent ends.
class ToolHooks {
 public:
  virtual ~ToolHooks() = default;
  virtual bool HasPostLLMCall() = 0;
  // The reasoning text to show instead of reasoning.
  virtual std::string PostLLMCall(const Context& ctx, std::string_view reasoning, int round) = 0;
  virtual void PostToolUse(const Context& ctx, std::string_view tool, std::string_view args,
                           std::string_view output) = 0;
  // Extra instructions for a compaction summary.
  virtual std::string PreCompact(const Context& ctx, std::string_view trigger) = 0;
  struct PreToolUseResult {
    bool blocked = false;
    std::string reason;
  };
  virtual PreToolUseResult PreToolUse(const Context& ctx, std::string_view tool, std::string_view args) = 0;
  virtual void SubagentStop(const Context& ctx, std::string_view text) = 0;
};

// Puts questions to the user and waits for the answers or ctx's end.
class Asker {
 public:
  virtual ~Asker() = default;
  virtual Result<std::vector<event::AskAnswer>> Ask(const Context& ctx,
                                                    const std::vector<event::AskQuestion>& questions) = 0;
};

// Whether an input asks for work (and deserves a memory-compiler contract) or is chat.
class TaskClassifier {
 public:
  virtual ~TaskClassifier() = default;
  virtual Result<bool> IsTask(const Context& ctx, std::string_view input) = 0;
};

// The memory compiler's record of one running turn.
class MemoryCompilerTurn {
 public:
  virtual ~MemoryCompilerTurn() = default;
  // The memory the turn's contract cited; empty unless the contract was injected.
  virtual std::vector<provider::MemoryCitation> MemoryCitations() const = 0;

  // One executed tool call as the turn's execution trace keeps it.
  struct ToolResult {
    std::string id;
    std::string name;
    std::string args;
    std::string output;
    std::string error;  // empty when the call succeeded
    bool read_only = false;
    bool blocked = false;
    int64_t duration_ms = 0;
    bool truncated = false;
  };
  // The results of one tool batch, in call order.
  virtual void RecordToolResults(const std::vector<ToolResult>& results) { (void)results; }
  // Ends the turn with its result (none for a turn that completed).
  virtual void Finish(const Context& ctx, const Error& result) {
    (void)ctx;
    (void)result;
  }
  // Keeps the planning but counts none of it as used: no citations, no contract.
  virtual void SuppressInjection() {}
  // What the planning produced, for the "memory_compiler_stats" event.
  virtual event::MemoryCompilerStats Metrics() const;
};

// The memory compiler of a workspace, which plans each task turn.
class MemoryCompilerRuntime {
 public:
  virtual ~MemoryCompilerRuntime() = default;
  struct StartedTurn {
    std::string contract;                      // empty: nothing worth injecting
    std::shared_ptr<MemoryCompilerTurn> turn;  // null: no compiler turn
  };
  // Plans a turn for the user's own text; never fails. messages is the session's
  // conversation as it stands.
  virtual StartedTurn StartTurn(const Context& ctx, std::string_view input,
                                const std::vector<provider::Message>& messages) = 0;
};

}  // namespace kestrune::agent
