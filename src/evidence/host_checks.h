// The project's host checks: commands that instruction files declare as the checks a
// finished step must have run. The session runtime extracts them, the agent carries
// them in every tool call's context, and the step sign-off demands a successful run
// of each after the latest write it cites.
//
//   Context c = evidence::WithHostChecks(ctx, checks);
//   if (const auto* checks = evidence::HostChecksFromContext(c)) { ... }
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"

namespace kestrune::evidence {

// One declared check.
struct VerifyCheck {
  std::string command;
  std::string source_path;  // the instruction file that declared it
  int64_t line = 0;         // 1-based; 0 when no line was recorded

  bool operator==(const VerifyCheck&) const = default;
};

// Where a check came from, for messages: the trimmed source path, or "project
// memory" when it is blank, with ":" and the line when the line is known.
std::string CheckSource(const VerifyCheck& check);

Context WithHostChecks(const Context& parent, std::vector<VerifyCheck> checks);
// The checks of the context, or nullptr when it holds none; valid while ctx lives.
const std::vector<VerifyCheck>* HostChecksFromContext(const Context& ctx);

}  // namespace kestrune::evidence
