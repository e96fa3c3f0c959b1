// The limits and fixed texts of a user turn (TurnEngine::Run): the round cap's pause
// error and grace instruction, the continuation prompts after an interrupted
// stream, and the re-prompts for an unready or empty final answer and for an
// executor that answered a hand-off without acting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::agent {

inline constexpr int kMaxInterruptionRetries = 3;
inline constexpr int kMaxReadinessChecks = 3;  // the third failed check ends the turn
inline constexpr int kMaxEmptyAnswers = 3;

inline constexpr std::string_view kContinueAfterToolCall =
    "The previous assistant response was interrupted while a tool call was streaming. Continue the same task "
    "now. "
    "If a tool is still needed, issue a fresh complete tool call from scratch; do not rely on any partial "
    "tool-call "
    "arguments from the interrupted stream.";
inline constexpr std::string_view kContinueAfterPartial =
    "The previous assistant response was interrupted during streaming. Continue the same task from "
    "immediately "
    "after the partial assistant message above. Do not repeat text that is already visible.";
inline constexpr std::string_view kContinueWithoutText =
    "The previous assistant response was interrupted during streaming before visible answer text was "
    "completed. "
    "Continue the same task now and provide the next useful response.";
inline constexpr std::string_view kEmptyAnswerPrompt =
    "The previous assistant response finished without any visible answer text. Continue the same task now "
    "and "
    "provide a concise visible answer to the user. Do not send reasoning only.";
inline constexpr std::string_view kExecutorNudge =
    "You are already in the executor phase. The planner's read-only limitations do not apply to you.\n\n"
    "The tool schema is still attached to this executor request. Do not invent that MCP servers or tools are "
    "unavailable; only report an unavailable tool after a real tool call or host error proves it.\n\n"
    "Do not answer as the planner and do not ask how to trigger the executor.\n"
    "Use your available tools now to carry out the task. If carrying out the planner's instructions requires "
    "a "
    "user-owned choice or review, call the ask tool with concrete options and wait for its tool result; do "
    "not ask "
    "in prose, and do not claim the user answered unless an actual ask tool result or a new user message "
    "says so. "
    "If a write or command is blocked by permissions or workspace boundaries, state that specific blocker "
    "and ask "
    "for the needed approval/path.";

// The error of a turn the round cap stopped.
Error pauseError(int64_t max_steps, std::string_view key);
// The built-in instruction of the grace round.
std::string gracePrompt(std::string_view key);
// The prompt after an interrupted stream: a tool call was streaming, visible text
// came through, or nothing visible did.
std::string_view continuationPrompt(bool tool_call_seen, bool partial_visible);
// The re-prompt after a final answer that failed the readiness check.
std::string readinessPrompt(std::string_view failure);
// What the person reads when the program holds an answer back for its readiness:
// the open plan steps by name, or the project checks not run since the last change.
struct FinalReadiness;
std::string readinessReminderWords(const FinalReadiness& readiness);
// The open steps a readiness re-prompt stored in a transcript named, in order, or
// none when the text is no readiness re-prompt; empty when it named no step.
std::optional<std::vector<std::string>> OpenStepsOfReadinessPrompt(std::string_view stored);
// Whether the stored user text is the re-prompt after a stream that broke.
bool IsInterruptionPrompt(std::string_view stored);
// The steps, each quoted as the interface's language quotes, joined with ", ".
std::string QuotedPlanSteps(const std::vector<std::string>& steps);

}  // namespace kestrune::agent
