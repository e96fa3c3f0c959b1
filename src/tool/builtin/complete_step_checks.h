// The host's checks behind a complete_step sign-off, each against what the call's
// context holds: the evidence ledger of the current turn, the session's messages
// (earlier turns included) and the project's host checks. Every refusal names the
// item at fault and what to do next.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "evidence/receipt.h"

namespace kestrune::tool::builtin {

// One piece of evidence as the model cites it.
struct StepEvidence {
  std::string kind;  // "verification", "diff", "files" or "manual"
  std::string summary;
  std::string command;             // of "verification"
  std::vector<std::string> paths;  // of "diff" and "files"
};

struct EvidenceCounts {
  int64_t host_verified = 0;
  int64_t manual = 0;
};

// Each cited command, written file and touched file proven by the ledger or the
// messages. Without a ledger nothing is checked and both counts are 0.
Result<EvidenceCounts> verifyStepEvidence(const Context& ctx, const std::vector<StepEvidence>& items);

// The item of this turn's latest task list that the step identity names; not found
// (and no refusal) when there is no ledger or no list this turn.
Result<evidence::TodoStepMatch> verifyTodoStep(const Context& ctx, std::string_view identity);

// The number of host checks that applied: each needs a successful bash receipt after
// the latest write the "diff" and "files" items cite; 0 when none was written.
Result<int64_t> verifyProjectChecks(const Context& ctx, const std::vector<StepEvidence>& items);

}  // namespace kestrune::tool::builtin
