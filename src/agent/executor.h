// The turn engine as a session controller drives it: the runner's turn and settings,
// and beside them the transcript it binds, its gate and asker, the memory it is fed,
// the edit hooks and writer lifecycle, its todo list, steering, usage figures and the
// context-budget passes. The Agent is one; a controller holds nothing more of it, so
// what the engine offers its other owners (tools, provider, languages read back,
// plain edit hooks) may change without the controller noticing.
//
//   std::shared_ptr<agent::Executor> executor = agent::New(...);
//   executor->SetGate(gate);
//   executor->Steer("also check the tests");   // false when no turn runs
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/collaborators.h"
#include "agent/stale_results.h"
#include "agent/transcript/session.h"
#include "agent/writer_authority.h"
#include "base/context.h"
#include "base/error.h"

namespace kestrune::evidence {
class Ledger;
struct TodoItem;
}  // namespace kestrune::evidence
namespace kestrune::memory {
class Queue;
}
namespace kestrune::mutation {
class Lease;
}
namespace kestrune::provider {
struct Usage;
}
namespace kestrune::tool {
class Registry;
}

namespace kestrune::agent {

class Executor : public Runner {
 public:
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // ---- session and collaborators ----
  virtual SessionPtr Session() const = 0;
  // Binds another transcript and forgets what belonged to the old one: usage, cache
  // counters, the injection gate, the classifier's cache.
  virtual void SetSession(SessionPtr session) = 0;
  virtual std::shared_ptr<tool::Registry> Tools() const = 0;
  virtual void SetGate(std::shared_ptr<Gate> gate) = 0;
  virtual std::shared_ptr<Gate> gate() const = 0;
  virtual void SetAsker(std::shared_ptr<Asker> asker) = 0;
  virtual void SetMemoryQueue(std::shared_ptr<memory::Queue> queue) = 0;
  virtual const evidence::Ledger& evidence() const = 0;

  // ---- memory compiler ----
  virtual void SetMemoryCompiler(std::shared_ptr<MemoryCompilerRuntime> runtime) = 0;
  virtual std::shared_ptr<MemoryCompilerRuntime> memoryCompilerRuntime() const = 0;
  virtual void SetMemoryCompilerVerbosity(std::string_view verbosity) = 0;

  // ---- writer authority ----
  virtual void SetEditHooksGuardedResult(BeforeEditHook before, AfterEditHook after) = 0;
  virtual ReleaseFunc AcquireWriterLifecycle() = 0;
  virtual std::shared_ptr<mutation::Lease> MutationLease() const = 0;

  // ---- state reports ----
  // The turn's latest todo list exists, is not empty and is all completed.
  virtual bool LastRunCompletedTodoPlan() const = 0;
  virtual std::shared_ptr<const provider::Usage> LastUsage() const = 0;
  virtual std::pair<int64_t, int64_t> SessionCache() const = 0;
  virtual int64_t ContextWindow() const = 0;
  virtual double CompactRatio() const = 0;
  // The reported prompt and completion tokens while they describe the transcript as
  // it stands; otherwise an estimate of the transcript and the tool schemas.
  virtual int64_t ContextUsedTokens() const = 0;
  // An estimate of the transcript as it stands and the tool schemas, from their text
  // alone: the same for the same conversation, before and after a restart, whatever
  // the service reported meanwhile; 0 with nothing but the system prompt.
  virtual int64_t ContextEstimatedTokens() const = 0;

  // ---- steering ----
  // Queues text for the running turn; false (and nothing kept) when no turn runs.
  virtual bool Steer(std::string text) = 0;
  virtual bool SteerConsumed() const = 0;

  // ---- final readiness and the canonical todo list ----
  virtual std::string GoalReadinessFailure() const = 0;
  virtual void SeedTodoState(std::vector<evidence::TodoItem> todos) = 0;     // only a non-empty list
  virtual void ReplaceTodoState(std::vector<evidence::TodoItem> todos) = 0;  // and records it in the ledger
  virtual std::vector<evidence::TodoItem> CanonicalTodoState() const = 0;
  virtual void RebuildTodoState() = 0;

  // ---- context budget ----
  // These run on the turn's task, or while no turn runs.
  virtual Error CompactNow(const Context& ctx, std::string_view focus) = 0;
  // Replace the messages from index on, or before index, by one summary; a failed
  // summary is returned and changes nothing.
  virtual Error SummarizeFrom(const Context& ctx, int64_t index) = 0;
  virtual Error SummarizeUpTo(const Context& ctx, int64_t index) = 0;
  // A stale tool-result pass; an archive failure ("archive: ...") changes nothing.
  virtual Result<PruneStats> PruneStaleToolResults() = 0;

 protected:
  Executor() = default;
};

using ExecutorPtr = std::shared_ptr<Executor>;

}  // namespace kestrune::agent
