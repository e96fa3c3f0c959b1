// The pieces of a tool batch that do not need an agent: the outcome of one call,
// the split of a round's calls into runs that may overlap (read-only tools) and
// calls that run alone, the bounded parallel runner, and the shortening of long
// outputs. TurnEngine::executeBatch puts them together:
//
//   for (const ToolCallRun& run : partitionToolCallsWithLookup(lookup, calls)) {
//     if (run.parallel && run.end - run.start > 1) stopped = runParallel(ctx, run.start, run.end, exec);
//     else ...one call after the other on the turn's task...
//   }
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "diff/change.h"
#include "event/event.h"
#include "provider/message.h"
#include "tool/tool.h"

namespace kestrune::agent {

// What one tool call came to inside the agent.
struct ToolOutcome {
  std::string output;    // what the model sees as the call's result
  bool blocked = false;  // a guard, policy, gate, hook or writer check refused it before it ran
  std::string err_msg;   // short error or refusal text; empty on success
  bool truncated = false;
  std::string trunc_msg;  // the shortening notice, empty when not shortened
};

// Receives the preview of the change a writer call is about to make.
using PreviewFunc = std::function<void(const diff::Change&)>;

inline constexpr size_t kToolOutputLimit = 32768;
inline constexpr size_t kToolOutputKeep = 16384;
inline constexpr int kMaxParallelToolCalls = 8;
inline constexpr std::string_view kCancelledBeforeExecution = "cancelled: context cancelled before execution";

struct ToolCallRun {
  size_t start = 0;  // [start, end) of the call indices
  size_t end = 0;
  bool parallel = false;

  bool operator==(const ToolCallRun&) const = default;
};

// Optional interface of the tools that run another model (delegation, skills): the
// model and effort a call with these arguments will use, shown with its dispatch
// (none when the call names neither).
class ProfileResolver {
 public:
  virtual ~ProfileResolver() = default;
  virtual std::optional<event::Profile> ResolveProfile(std::string_view args) const = 0;
};

// The capability a call's usage is counted to: an MCP server, a skill, or the tool.
std::optional<event::CapabilityRef> usageCapabilityRef(const tool::Tool* t, std::string_view args);

using ToolLookup = std::function<tool::ToolPtr(std::string_view name)>;

// A read-only tool other than "complete_step" and "todo_write"; false for a name
// the lookup does not find.
bool parallelisableWithLookup(const ToolLookup& lookup, std::string_view name);

// Runs covering every call once, in order: each call that may not overlap alone,
// each stretch of overlapping calls as one parallel run.
std::vector<ToolCallRun> partitionToolCallsWithLookup(const ToolLookup& lookup,
                                                      const std::vector<provider::ToolCall>& calls);

// Starts exec(i) for i in [start, end) on their own threads, at most eight at a
// time, stopping early once ctx ends; waits for every started call and returns the
// first index not started (end when all were).
size_t runParallel(const Context& ctx, size_t start, size_t end, const std::function<void(size_t)>& exec);

struct TruncatedOutput {
  std::string text;
  std::string notice;  // empty when text was not shortened
};

// Text over 32,768 bytes as its first and last 16,384 bytes (widened to whole UTF-8
// characters, never overlapping) around a marker line.
TruncatedOutput truncateToolOutput(std::string_view text);

// The text up to its first line feed, or all of it.
std::string firstLine(std::string_view text);

}  // namespace kestrune::agent
