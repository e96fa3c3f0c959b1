// Running the hooks of one event: those declared for it whose match accepts the
// tool run one after another with the payload on their standard input, each run
// becomes an outcome, and a blocking outcome stops the rest. Nothing fails as a
// whole: every problem of a hook is its outcome.
//
//   RunResult r = Run(ctx, hooks, nullptr, Payload{.event = "PreToolUse", ...});
//   if (r.blocked) ... FormatOutcome(r.outcomes.back()) ...
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "hook/payload.h"
#include "hook/settings.h"
#include "hook/spawn.h"

namespace kestrune::hook {

inline constexpr std::string_view kPass = "pass";
inline constexpr std::string_view kWarn = "warn";
inline constexpr std::string_view kBlock = "block";
inline constexpr std::string_view kError = "error";

struct Outcome {
  ResolvedHook hook;
  std::string decision;
  int exit_code = -1;
  std::string stdout_text;
  std::string stderr_text;  // the run's error output, else its start error or time-out
  bool timed_out = false;
  bool truncated = false;
  std::chrono::nanoseconds duration{0};
  // The limit it ran past, when the detail is the program's own words of the time-out
  // (the hook wrote nothing and started), so they can be said in the reader's language.
  std::chrono::milliseconds timed_out_after{0};
};

struct RunResult {
  std::string event;
  std::vector<Outcome> outcomes;
  bool blocked = false;
};

// Only tool-call and prompt hooks can stop what they guard.
bool IsBlocking(std::string_view event);

// Whether an event names a tool, so that its hooks' match can choose among tools.
bool EventNamesTool(std::string_view event);

// Hooks of events that name no tool match always; "" and "*" accept every tool;
// anything else is an anchored regular expression, and one that does not compile
// accepts nothing.
bool MatchesTool(const ResolvedHook& hook, std::string_view tool);

// The hook's own time-out, else 5 s for the events that hold up a tool call, an
// approval or a prompt and 30 s for the rest.
std::chrono::milliseconds HookTimeout(const ResolvedHook& hook);

// One run's decision; blocking only for events that can block.
std::string_view DecideOutcome(std::string_view event, const SpawnResult& r);

// A plugin hook with a context file yields the file instead of running its command.
SpawnResult RunResolvedHook(const Context& ctx, const ResolvedHook& hook, const Spawner& spawner,
                            const SpawnInput& in);

// An empty spawner means DefaultSpawner.
RunResult Run(const Context& ctx, const std::vector<ResolvedHook>& hooks, const Spawner& spawner,
              const Payload& payload);

}  // namespace kestrune::hook
