// Small text operations that planning, learning and the compression report share:
// the goal summary, trace ids, first lines, whole-word matching and the mapping of causal relations to memory-graph
// relations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timeutil.h"

namespace kestrune::memorycompiler::detail {

// White space collapsed to single spaces and the ends trimmed.
std::string collapseSpace(std::string_view text);
// The collapsed text, cut to 180 characters followed by "..." when longer.
std::string summarizeGoal(std::string_view text);
// The collapsed text cut to limit characters followed by "..."; empty for limit <= 0.
std::string summarizeText(std::string_view text, int64_t limit);
// "20260101T000000.000000000-1a2b" style: UTC time with nine fraction digits and a
// random 63-bit number in hex.
std::string traceID(const Time& t);
// The trimmed text up to its first line feed.
std::string firstLine(std::string_view text);
// The memory-graph relation of a causal relation, none when it has no counterpart.
std::optional<std::string> graphRelation(std::string_view causal_relation);
// The words of text: maximal runs of Unicode letters and digits.
std::vector<std::string> letterDigitWords(std::string_view text);
// Tokens at four characters each: 0 for blank text, else (code points of the
// trimmed text + 3) / 4.
int64_t estimateTokens(std::string_view text);

}  // namespace kestrune::memorycompiler::detail
