// The five built-in strategies that every state holds, and the goal classification
// that picks one when a turn names no strategy.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "memorycompiler/records.h"

namespace kestrune::memorycompiler::detail {

// A fresh copy of "code-review", "bugfix-reproduce-first", "frontend-visual-verify",
// "long-horizon-autoresearch" and "general", in that order.
std::vector<Strategy> builtInStrategies();

// The strategies with every built-in present: a stored built-in keeps its counts and
// gets back the description, plan and preconditions it lacks; missing ones are
// appended.
std::vector<Strategy> ensureBuiltInStrategies(std::vector<Strategy> strategies);

// The id of the built-in strategy a goal asks for, "general" when none.
std::string classifyStrategy(std::string_view goal);

// Whether a precondition (trimmed, lower-cased) matches the goal: longer ones as a
// substring, ones of one or two characters only as a whole word.
bool strategyPreconditionMatches(std::string_view goal, std::string_view precondition);

}  // namespace kestrune::memorycompiler::detail
