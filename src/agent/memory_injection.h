// How a turn meets the memory compiler: whether the compiler is asked at all, whether
// its execution contract stands in the turn's user message in place of the user's own
// words or the compiler only observes, and the end of the compiler's turn on every
// way out of TurnEngine::Run.
//
//   CompilerTurnEnd end(agent, ctx);        // finishes whatever turn gets started
//   std::string content = agent.startMemoryCompilerTurn(ctx, input, has_image_request, end);
//   ... add the user message with withTurnPreferences(content), run the rounds ...
//   end.Finish(result);                     // also done by ~CompilerTurnEnd on an exception
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/collaborators.h"
#include "base/context.h"
#include "base/error.h"

namespace kestrune::agent {

class TurnEngine;

inline constexpr int64_t kMaxInjectedContracts = 5;
inline constexpr std::chrono::seconds kMinInjectionGap{30};
// The result a compiler turn is finished with when Run is left by an exception.
inline constexpr std::string_view kTurnAbortedText = "turn aborted by an unexpected exception";

// The compiler is asked only for a text that is not blank and does not begin with
// "<" (a machine-written message).
bool shouldStartMemoryCompiler(std::string_view text);

// The keyword rules that decide whether an input deserves a contract when the task
// classifier fails: greetings and thanks do not, inputs naming work do.
bool shouldInjectMemoryCompilerContractForInput(std::string_view text);

// The composed text with the last occurrence of the user's own text replaced by the
// contract, so that everything the composer put around it stays; none when the user's
// text does not occur in it.
std::optional<std::string> withContractInPlaceOfUserText(std::string_view composed,
                                                         std::string_view user_text,
                                                         std::string_view contract);

// Owns the compiler turn of one Run and finishes it exactly once.
class CompilerTurnEnd {
 public:
  CompilerTurnEnd(TurnEngine& agent, Context ctx) : agent_(agent), ctx_(std::move(ctx)) {}
  CompilerTurnEnd(const CompilerTurnEnd&) = delete;
  CompilerTurnEnd& operator=(const CompilerTurnEnd&) = delete;
  // Still holding a turn here means Run did not get to Finish: an exception is
  // unwinding it.
  ~CompilerTurnEnd();

  void Hold(std::shared_ptr<MemoryCompilerTurn> turn) { turn_ = std::move(turn); }
  // Finishes the held turn with result and clears the agent's running compiler turn
  // when it is that one; later calls do nothing.
  void Finish(const Error& result);

 private:
  TurnEngine& agent_;
  Context ctx_;
  std::shared_ptr<MemoryCompilerTurn> turn_;
};

}  // namespace kestrune::agent
