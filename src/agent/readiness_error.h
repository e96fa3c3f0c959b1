// The error of a turn whose final answer still failed the readiness check after its
// re-prompts. It travels inside an Error as its detail:
//
//   if (const auto* r = err.As<FinalReadinessError>()) show(r->IncompleteTodos);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestrune::agent {

struct FinalReadinessError {
  int64_t attempts = 0;
  int64_t missing_project_checks = 0;
  int64_t incomplete_todos = 0;
  std::string reason;  // the readiness failure text
  std::vector<std::string> open_steps{};  // the todo items still open, for the person

  // "final-answer readiness failed %d times", then ": " and the reason unless blank.
  std::string Message() const;
  Error ToError() const;
};

// The text an absent readiness error reads as.
inline constexpr std::string_view kFinalReadinessFailed = "final-answer readiness failed";

}  // namespace kestrune::agent
