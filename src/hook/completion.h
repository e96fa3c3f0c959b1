// The completion gate: after a visible turn one hook judges whether the task is
// done. Exit 0 passes; exit 2 with exactly {"feedback": text} sends the agent back
// to work with that text; anything else skips the gate with a warning, so a broken
// gate never holds an answer back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hook/spawn.h"

namespace kestrune::hook {

inline constexpr std::string_view kGatePass = "pass";
inline constexpr std::string_view kGateIncomplete = "incomplete";
inline constexpr std::string_view kGateFailOpen = "fail-open";

// Feedback longer than this (decoded, before trimming) is refused.
inline constexpr size_t kMaxFeedbackBytes = 16384;

struct CompletionGatePayload {
  std::string last_assistant;
  int64_t visible_turn = 0;
  std::string workspace_root;
  std::vector<std::string> changed_paths;
  bool pending_approval = false;
  std::vector<std::string> running_jobs;
};

struct CompletionVerdict {
  std::string action;
  std::string feedback;  // with "incomplete" only
  std::string warning;   // with "fail-open" only
};

// Every key always present, in a fixed order; no final line feed.
Result<std::string> EncodeCompletionPayload(const CompletionGatePayload& p);

// The verdict of the gate hook's run.
CompletionVerdict GateVerdict(const SpawnResult& r);

namespace detail {
// The trimmed feedback of exactly one {"feedback": "..."} object, else nothing.
std::optional<std::string> parseCompletionFeedback(std::string_view text);
// A JSON string literal whose escapes never decode to a lone surrogate.
bool validJSONUnicodeString(std::string_view raw);
}  // namespace detail

}  // namespace kestrune::hook
