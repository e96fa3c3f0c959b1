/*
 * Renders a run's ref as text for the model: FormatSubagentRunResult puts the block from
 * FormatSubagentReference ahead of a successful answer and a single shorter line ahead of a failed
 * one.
 */
#include "agent/subagent/run_reference.h"

#include "agent/subagent/subagent_store.h"
#include "base/format.h"
#include "base/strings.h"

namespace kestrune::agent {

std::string FormatSubagentReference(const SubagentRun* run) {
  if (run == nullptr || run->ref.empty()) return "";
  std::string out = Sprintf("Subagent reference: %s\n", run->ref);
  std::string_view source = strings::TrimSpace(run->forked_from);
  // A source of only blanks counts as none, so such a run gets the plain continuation text.
  if (source.empty()) {
    return out +
           "To continue this same subagent transcript in a later call, pass this ref as `continue_from`. Start a "
           "fresh subagent when the next task is independent.";
  }
  return out + Sprintf("Forked from: %s\n", source) +
         "The requested ref resolves to an ancestor conversation transcript, so the framework continues a copy "
         "owned by the current conversation. To continue this copied subagent transcript in a later call, pass " +
         run->ref + " as `continue_from`. Start a fresh subagent when the next task is independent.";
}

std::string FormatSubagentRunResult(std::string_view answer, const SubagentRun* run, bool failed) {
  if (run == nullptr || run->ref.empty()) return std::string(answer);
  if (!failed) return FormatSubagentReference(run) + "\n\nFinal answer:\n" + std::string(answer);
  // A failed run gets no hint on continuing, and without an answer the heading goes too, so this
  // line stands alone.
  std::string out = "Subagent reference (failed): " + run->ref;
  if (!answer.empty()) out += "\n\nFinal answer:\n" + std::string(answer);
  return out;
}

}  // namespace kestrune::agent
