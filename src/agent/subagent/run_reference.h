// The texts with which a delegation result names the stored transcript behind it, so
// that the model can continue that transcript in a later call.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::agent {

class SubagentRun;

// "Subagent reference: <ref>" and how to continue it (mentioning the source when the
// run works on a copy); "" for a null run or one without reference. No final line
// break.
std::string FormatSubagentReference(const SubagentRun* run);

// The answer alone for a run without reference; otherwise the reference block,
// "Final answer:" and the answer, or the failed-reference line.
std::string FormatSubagentRunResult(std::string_view answer, const SubagentRun* run, bool failed);

}  // namespace kestrune::agent
