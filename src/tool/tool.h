// The contract of everything the agent can call besides writing text: a named Tool
// with a description, a JSON schema of its arguments, a read-only flag and Execute.
// A tool tells the agent runtime more about itself by also deriving from any of the
// optional interfaces below, which callers find at run time:
//
//   if (const auto* previewer = tool::As<tool::Previewer>(*t)) {
//     auto change = previewer->Preview(args);  // before the writer runs
//   }
//
// Tool values hold only configuration, never mutable state, so one value serves
// concurrent calls and may sit in several registries (shared as ToolPtr).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "diff/change.h"

namespace kestrune::tool {

// What one call gives back. A failed call carries err and may still carry text,
// which the agent runtime shows after the error.
struct ExecuteResult {
  std::string text;
  Error err;
};

class Tool {
 public:
  virtual ~Tool() = default;

  // The description given to the model.
  virtual std::string Description() const = 0;
  // Runs one call with the raw JSON arguments. Never called under a registry lock.
  virtual ExecuteResult Execute(const Context& ctx, std::string_view args) const = 0;
  // The tool's unique name; registries are keyed by it.
  virtual std::string Name() const = 0;
  // True when the tool never changes the workspace or other persistent state.
  virtual bool ReadOnly() const = 0;
  // The JSON schema of the arguments object (raw JSON; may be empty). Calls are
  // checked against it before anything judges them (CheckCallArgs): each parameter
  // the tool reads is named here with the JSON type its decoder accepts.
  virtual std::string Schema() const = 0;
};

using ToolPtr = std::shared_ptr<const Tool>;

// Computes, changing nothing, the exact file change Execute would make with the same
// arguments (same reading, same checks).
class Previewer {
 public:
  virtual ~Previewer() = default;
  virtual Result<diff::Change> Preview(std::string_view args) const = 0;
};

// True when this particular call must be treated as a workspace writer with a
// durable preview, although the tool is not one of the file writers.
class DurablePreviewDeclarer {
 public:
  virtual ~DurablePreviewDeclarer() = default;
  virtual bool RequiresDurablePreview(std::string_view args) const = 0;
};

// An explicit plan-mode classification: true is safe while planning, false is never
// allowed while planning. Tools without it are "not declared".
class PlanModeClassifier {
 public:
  virtual ~PlanModeClassifier() = default;
  virtual bool PlanModeSafe() const = 0;
};

// True when the read-only claim comes from an untrusted outside source (an MCP
// server's hint). (The interface cannot share its operation's name in C++.)
class PlanModeUntrustedReadOnlyDeclarer {
 public:
  virtual ~PlanModeUntrustedReadOnlyDeclarer() = default;
  virtual bool PlanModeUntrustedReadOnly() const = 0;
};

// To which capability a call's usage is counted.
struct UsageAttribution {
  std::string kind;  // "tool", "skill" or "mcp"
  std::string name;

  bool operator==(const UsageAttribution&) const = default;
};

class UsageAttributor {
 public:
  virtual ~UsageAttributor() = default;
  virtual tool::UsageAttribution UsageAttribution(std::string_view args) const = 0;
};

// How a stale result of the tool is shortened in the conversation: lines kept at
// its start and end, or bytes kept when it is one or a few very long lines.
struct SnipHint {
  int64_t head = 0;
  int64_t tail = 0;
  int64_t head_chars = 0;
  int64_t tail_chars = 0;

  bool operator==(const SnipHint&) const = default;
};

class SnipHinter {
 public:
  virtual ~SnipHinter() = default;
  virtual tool::SnipHint SnipHint() const = 0;
};

// The MCP server and the server's own tool name behind a registered MCP tool.
class MCPMetadata {
 public:
  virtual ~MCPMetadata() = default;
  virtual std::string MCPRawToolName() const = 0;
  virtual std::string MCPServerName() const = 0;
};

// The optional interface I of t, or nullptr when t does not offer it.
template <class I>
const I* As(const Tool& t) {
  return dynamic_cast<const I*>(&t);
}

enum class PlanModeClass { kNotDeclared, kSafe, kUnsafe };

// The three-valued plan-mode classification of t.
PlanModeClass ClassifyPlanMode(const Tool& t);

// PlanModeUntrustedReadOnly of t, false when t does not offer it.
bool UntrustedReadOnly(const Tool& t);

}  // namespace kestrune::tool
