// What the agent may do while it plans: only explore with read-only tools and write
// a plan, which the user approves before anything changes. Policy::Decide judges one
// tool call; a blocked call does not run and its message is the call's result for
// the model. For a shell command that is not known to be read-only it may propose a
// prefix the user could trust as read-only.
//
//   planmode::Policy policy = planmode::PolicyFromConfig(cfg.agent);
//   planmode::Decision d = policy.Decide(name, tool->ReadOnly(), untrusted, safety, args_json);
//   if (d.blocked) return d.message;   // ask the user about d.trust when there is one
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace kestrune::planmode {

// A tool's own claim about whether it may run while planning.
enum class PlanSafety { kNone, kPlanSafe, kNotPlanSafe };

// A command prefix the user could declare read-only for plan mode.
struct ReadOnlyCommandTrust {
  std::string command;  // the command as judged, harmless redirections removed
  std::string prefix;   // its leading words joined by single spaces

  bool operator==(const ReadOnlyCommandTrust&) const = default;
};

struct Decision {
  bool blocked = false;
  std::string message;  // empty when not blocked
  std::optional<ReadOnlyCommandTrust> trust;
  // For a shell line whose words were judged: the line that runs exactly those
  // words, each single-quoted, the harmless redirections written out again. The
  // shell decodes such a line one way only, so what runs is what was judged, where
  // the line as the model wrote it might decode otherwise (escapes, $'...', bytes
  // our reading and the shell's could split apart). Empty when it cannot be built
  // faithfully: then the line must not run without a person seeing it.
  std::string exact_command;
};

// The call's JSON arguments with "command" replaced; the other members unchanged.
// Fails when the arguments are not a JSON object.
Result<std::string> WithCommand(std::string_view args_json, std::string_view command);

struct Policy {
  std::vector<std::string> allowed_tools;       // plan_mode_allowed_tools
  std::vector<std::string> read_only_commands;  // plan_mode_read_only_commands
  // Where shell commands start, for the read-only judgement of commands whose
  // answer depends on files there (npm reads a project .npmrc, git the repository's
  // configuration). Empty: unknown, and those commands are refused.
  std::string workspace_root;

  // args_json is the call's JSON arguments; for "bash" they are read as
  // {"command", "run_in_background", "preserve_background_processes"}.
  Decision Decide(std::string_view tool, bool read_only, bool untrusted, PlanSafety safety,
                  std::string_view args_json) const;

  // The configured allowed tools plan mode never honours ("bash" and the tools
  // never available), trimmed, once each, in byte order.
  std::vector<std::string> IgnoredAllowedTools() const;
  // The declared prefixes that do not split into words or are unsafe as a prefix,
  // trimmed, once each, in byte order.
  std::vector<std::string> IgnoredReadOnlyCommands() const;
};

Policy PolicyFromConfig(const config::AgentConfig& agent);

}  // namespace kestrune::planmode
