// The turn engine of one conversation as its owners see it (a session controller holds
// only its Executor side, agent/executor.h): the Agent holds the model provider, the
// tools, the transcript, the event sink and every collaborator a turn needs, and keeps
// the state that other tasks read while a turn runs (usage, cache counters, steering).
// The engine's own steps are in agent/agent_steps.h, for the engine's files and tests
// only.
//
//   AgentOptions opts;
//   opts.gate = session_gate;                 // null: only read-only calls may run
//   opts.context_window = 128000;
//   auto agent = agent::New(provider, registry, agent::NewSession(system_prompt), sink, opts);
//   agent->SetResponseLanguage("zh");         // between turns
//   std::string text = agent->withTurnPreferences("continue");
//
// One turn runs at a time, on its caller's task. Meanwhile other tasks may steer it
// and call Session, LastUsage, SessionCache, ContextUsedTokens, ContextWindow,
// CompactRatio, LastRunRecoveryAttempted, SetPlanMode and the language setters. The
// agent never holds two of its own mutexes at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/collaborators.h"
#include "agent/executor.h"
#include "agent/options/agent.h"
#include "agent/stale_results.h"
#include "agent/transcript/session.h"
#include "agent/writer_authority.h"
#include "base/context.h"
#include "event/sink.h"
#include "evidence/ledger.h"
#include "provider/provider.h"
#include "tool/registry.h"

namespace kestrune::memory {
class Queue;
}

namespace kestrune::agent {

inline constexpr std::string_view kDefaultMaxStepsKey = "agent.max_steps";
inline constexpr std::string_view kDefaultUsageSource = "executor";
inline constexpr std::string_view kVerbosityObserve = "observe";
inline constexpr std::string_view kVerbosityCompact = "compact";

class Agent : public Executor {
 public:
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // ---- collaborators beyond the executor's ----
  virtual void SetTools(std::shared_ptr<tool::Registry> tools) = 0;
  virtual bool PlanMode() const = 0;
  virtual std::shared_ptr<memory::Queue> memoryQueue() const = 0;
  virtual const provider::ProviderPtr& provider() const = 0;
  // Set on a planner's executor: a handed-off turn answered without any tool round
  // is nudged once to use its tools.
  virtual void setExecutorHandoffGuard(bool on) = 0;

  // ---- languages ----
  virtual std::string ReasoningLanguage() const = 0;
  virtual std::string ResponseLanguage() const = 0;
  // A text the agent adds to the transcript itself, behind the turn's language blocks.
  virtual std::string withTurnPreferences(std::string_view text) const = 0;

  // ---- writer authority ----
  // Each given callback is installed as a hook that cannot fail; a missing one as none.
  virtual void SetEditHooks(std::function<void(const diff::Change&)> before,
                            std::function<void(const EditReceipt&)> after) = 0;
  virtual void SetEditHooksGuarded(BeforeEditHook before, std::function<void(const EditReceipt&)> after) = 0;
  virtual const std::shared_ptr<WriterAuthority>& writerAuthority() const = 0;

  // ---- context budget ----
  // A stale tool-result pass; an archive failure ("archive: ...") changes nothing.
  virtual Result<PruneStats> SnipStaleToolResults() = 0;

 protected:
  Agent() = default;
};

using AgentPtr = std::shared_ptr<Agent>;

// Builds an agent over session with every default of AgentOptions applied. A null
// sink discards events; null gates and hooks are absent; a missing writer authority
// is made over opts.lease or a new private lease.
AgentPtr New(provider::ProviderPtr prov, std::shared_ptr<tool::Registry> tools, SessionPtr session,
             event::SinkPtr sink, AgentOptions opts);

// Trimmed and lower-cased: "on", "inject", "compact", "contract", "injected" are
// "compact"; everything else "observe".
std::string normalizeMemoryCompilerVerbosity(std::string_view verbosity);

}  // namespace kestrune::agent
