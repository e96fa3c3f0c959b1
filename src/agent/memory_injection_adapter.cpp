/*
 * Puts memorycompiler objects behind the interfaces the turn loop calls. A root is narrowed to a
 * directory and a directory to a runtime, and both paths end in WrapMemoryCompiler. StartTurn on
 * the wrapped runtime then hands out a wrapped turn that forwards the loop's calls, and both
 * wrappers share ownership of what they wrap.
 */
#include "agent/memory_injection_adapter.h"

#include "config/paths.h"
#include "memorycompiler/runtime.h"

namespace kestrune::agent {
namespace {

class CompilerTurn final : public MemoryCompilerTurn {
 public:
  explicit CompilerTurn(std::shared_ptr<memorycompiler::Turn> turn) : turn_(std::move(turn)) {}

  std::vector<provider::MemoryCitation> MemoryCitations() const override { return turn_->MemoryCitations(); }

  void RecordToolResults(const std::vector<ToolResult>& results) override {
    std::vector<memorycompiler::ToolRecord> records;
    records.reserve(results.size());
    for (const ToolResult& r : results) {
      // The braces fill ToolRecord by position, so this order must follow the order of its fields.
      records.push_back(
          {r.id, r.name, r.args, r.output, r.error, r.read_only, r.blocked, r.duration_ms, r.truncated});
    }
    turn_->RecordToolResults(records);
  }

  // The learning pass runs to its end even when ctx has ended: what the turn did
  // is worth keeping however it stopped.
  void Finish(const Context& /*ctx*/, const Error& result) override { turn_->Finish(result); }

  void SuppressInjection() override { turn_->SuppressInjection(); }
  // Without this override the stats event would carry the empty value the base class returns.
  event::MemoryCompilerStats Metrics() const override { return turn_->Metrics(); }

 private:
  std::shared_ptr<memorycompiler::Turn> turn_;
};

class CompilerRuntime final : public MemoryCompilerRuntime {
 public:
  explicit CompilerRuntime(std::shared_ptr<memorycompiler::Runtime> rt) : rt_(std::move(rt)) {}

  StartedTurn StartTurn(const Context& ctx, std::string_view input,
                        const std::vector<provider::Message>& messages) override {
    memorycompiler::StartedTurn started = rt_->StartTurn(ctx, input, messages);
    StartedTurn out;
    out.contract = std::move(started.contract);
    // A turn the runtime did not start stays null here; startMemoryCompilerTurn tests for that and
    // sends the input unchanged.
    if (started.turn) out.turn = std::make_shared<CompilerTurn>(std::move(started.turn));
    return out;
  }

 private:
  std::shared_ptr<memorycompiler::Runtime> rt_;
};

}  // namespace

std::shared_ptr<MemoryCompilerRuntime> WrapMemoryCompiler(std::shared_ptr<memorycompiler::Runtime> runtime) {
  // Null has to stay null: a wrapper around nothing would pass the engine's check for a missing
  // runtime, and StartTurn would then dereference it.
  if (!runtime) return nullptr;
  return std::make_shared<CompilerRuntime>(std::move(runtime));
}

std::shared_ptr<MemoryCompilerRuntime> NewMemoryCompiler(std::string_view dir) {
  return WrapMemoryCompiler(memorycompiler::Runtime::New(dir));
}

std::shared_ptr<MemoryCompilerRuntime> NewMemoryCompilerForRoot(std::string_view root) {
  return NewMemoryCompiler(config::MemoryCompilerDir(root));
}

}  // namespace kestrune::agent
