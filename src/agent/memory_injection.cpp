#include "agent/memory_injection.h"

#include <array>
#include <mutex>

#include "agent/agent_steps.h"
#include "agent/context_values.h"
#include "agent/task_classifier.h"
#include "base/strings.h"
#include "event/event.h"

namespace kestrune::agent {
namespace {

// Compared after trimming the edge punctuation below and lower-casing.
constexpr std::array<std::string_view, 13> kSmallTalk = {
    "hi", "ok", "hey", "嗯", "okay", "hello", "nihao", "你好", "好的", "thanks", "您好", "谢谢", "thank you"};

constexpr std::string_view kEdgePunctuation = " \t\r\n.!?。！？,，;；:：";

// With a classifier its answer decides, and the keyword rules stand in when it fails;
// without one every input counts as a task.
bool isTask(TaskClassifier* classifier, const Context& ctx, std::string_view input) {
  if (classifier == nullptr) return true;
  Result<bool> task = classifier->IsTask(ctx, input);
  if (!task) return shouldInjectMemoryCompilerContractForInput(input);
  return *task;
}

}  // namespace

event::MemoryCompilerStats MemoryCompilerTurn::Metrics() const { return {}; }

bool shouldStartMemoryCompiler(std::string_view text) {
  std::string_view trimmed = strings::TrimSpace(text);
  return !trimmed.empty() && trimmed.front() != '<';
}

bool shouldInjectMemoryCompilerContractForInput(std::string_view text) {
  std::string_view trimmed = strings::TrimSpace(text);
  if (trimmed.empty()) return false;
  std::string normalized = strings::ToLower(strings::Trim(trimmed, kEdgePunctuation));
  if (normalized.empty()) return false;
  for (std::string_view s : kSmallTalk) {
    if (normalized == s) return false;
  }
  for (std::string_view k : kTaskKeywords) {
    if (strings::Contains(normalized, k)) return true;
  }
  return false;
}

std::optional<std::string> withContractInPlaceOfUserText(std::string_view composed,
                                                         std::string_view user_text,
                                                         std::string_view contract) {
  if (user_text.empty()) return std::nullopt;
  // The composer puts its blocks in front of the user's words, so the last
  // occurrence is theirs even when a block quotes the same words.
  size_t at = composed.rfind(user_text);
  if (at == std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(composed.size() - user_text.size() + contract.size());
  out.append(composed.substr(0, at));
  out.append(contract);
  out.append(composed.substr(at + user_text.size()));
  return out;
}

CompilerTurnEnd::~CompilerTurnEnd() {
  if (!turn_) return;
  try {
    Finish(Error::New(std::string(kTurnAbortedText)));
  } catch (...) {  // NOLINT(bugprone-empty-catch): a destructor must not throw while unwinding
  }
}

void CompilerTurnEnd::Finish(const Error& result) {
  if (!turn_) return;
  std::shared_ptr<MemoryCompilerTurn> turn = std::move(turn_);
  turn_.reset();
  turn->Finish(ctx_, result);
  if (agent_.compilerTurn() == turn) agent_.setCompilerTurn(nullptr);
}

bool TurnEngine::memoryCompilerShouldInject() const {
  return normalizeMemoryCompilerVerbosity(memoryCompilerVerbosity()) == kVerbosityCompact;
}

bool TurnEngine::tryMarkMemoryCompilerInjected(const Time& now) {
  std::lock_guard lock(compiler_injection_mu_);
  if (compiler_injection_count_ >= kMaxInjectedContracts) return false;
  if (!last_compiler_injected_at_.IsZero() && now.Sub(last_compiler_injected_at_) < kMinInjectionGap) {
    return false;
  }
  ++compiler_injection_count_;
  last_compiler_injected_at_ = now;
  return true;
}

void TurnEngine::emitMemoryCompilerStats(const MemoryCompilerTurn* turn) {
  if (turn == nullptr) return;
  event::Event e;
  e.kind = event::Kind::kMemoryCompilerStats;
  e.memory_compiler = turn->Metrics();
  sink_->Emit(e);
}

std::string TurnEngine::startMemoryCompilerTurn(const Context& ctx, std::string_view input, bool image_request,
                                           CompilerTurnEnd& end) {
  SourceInput source = MemoryCompilerSourceInputFromContext(ctx);
  std::string compiler_input = source.found ? source.text : std::string(input);
  std::shared_ptr<MemoryCompilerRuntime> runtime = memoryCompilerRuntime();
  if (image_request || !runtime || memoryCompilerSkip(ctx) || !shouldStartMemoryCompiler(compiler_input)) {
    return std::string(input);
  }
  if (!isTask(classifier_.get(), ctx, compiler_input)) return std::string(input);
  SessionPtr session = Session();
  MemoryCompilerRuntime::StartedTurn started = runtime->StartTurn(
      ctx, compiler_input, session ? session->Snapshot() : std::vector<provider::Message>{});
  if (!started.turn) return std::string(input);
  end.Hold(started.turn);

  // Only the user's own words go inside the contract; what the composer put around
  // them stays in the message. Placement is settled before the gate is asked, so a
  // contract that cannot be placed does not use up an injection.
  std::optional<std::string> content;
  if (!strings::TrimSpace(started.contract).empty() && memoryCompilerShouldInject()) {
    content = source.found ? withContractInPlaceOfUserText(input, source.text, started.contract)
                           : std::optional<std::string>(started.contract);
    if (content && !tryMarkMemoryCompilerInjected(clock_->Now())) content.reset();
  }
  if (!content) started.turn->SuppressInjection();
  compiler_turn_ = started.turn;
  emitMemoryCompilerStats(started.turn.get());
  return content ? std::move(*content) : std::string(input);
}

}  // namespace kestrune::agent
