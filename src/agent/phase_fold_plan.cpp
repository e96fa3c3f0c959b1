// Planning a completed-phase fold from the transcript alone: the tool-call groups,
// the sign-off boundaries with their receipts, and which groups may be folded.
#include <algorithm>
#include <set>

#include "agent/compaction_plan.h"
#include "agent/phase_fold.h"
#include "agent/token_estimate.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "tool/registry.h"

namespace kestrune::agent {
namespace {

// Expects an assistant message with tool calls at start. Results are stored while it runs, so
// group may be used only when no error comes back.
Error scanGroup(const Messages& messages, size_t start, completedToolGroup* group) {
  const provider::Message& assistant = messages[start];
  std::map<std::string, std::string, std::less<>> names;  // call id -> tool name
  for (const auto& call : assistant.tool_calls) {
    if (strings::TrimSpace(call.id).empty() || strings::TrimSpace(call.name).empty()) {
      return Errorf("incomplete tool call at %d", start);
    }
    // Ids must be unique within a group, since results are matched by id alone; another group may
    // use the same id again.
    if (!names.emplace(call.id, call.name).second) return Errorf("duplicate tool call id %q", call.id);
  }
  size_t j = start + 1;
  // Results may come in any order but must follow without a gap: the first message of another role
  // closes the group.
  for (; j < messages.size() && messages[j].role == provider::kRoleTool; ++j) {
    const provider::Message& result = messages[j];
    auto call = names.find(result.tool_call_id);
    if (call == names.end()) return Errorf("unexpected tool result %q", result.tool_call_id);
    if (group->results.contains(result.tool_call_id))
      return Errorf("duplicate tool result %q", result.tool_call_id);
    // A result without a name is accepted; one that gives a name must agree with its call.
    if (!result.name.empty() && result.name != call->second) {
      return Errorf("tool result name mismatch for %q", result.tool_call_id);
    }
    group->results.emplace(result.tool_call_id, result.content);
  }
  // Known ids without repeats mean that results can never outnumber calls, so comparing sizes
  // finds a missing one. Calls a and b with a result for b alone give 1 < 2, a dangling group.
  if (group->results.size() < assistant.tool_calls.size())
    return Errorf("dangling tool call group at %d", start);
  group->start = start;
  group->end = j;
  group->calls = assistant.tool_calls;
  return {};
}

Error decodeEvidence(const Json& j, completedPhaseEvidence* out) {
  // A null item decodes as empty evidence without an error here; validEvidence then rejects the
  // receipt for its blank summary.
  if (j.is_null()) return {};
  TRY(CheckKnownFields(j, {"kind", "summary", "command", "paths"}));
  TRY(GetString(j, "kind", &out->kind));
  TRY(GetString(j, "summary", &out->summary));
  TRY(GetString(j, "command", &out->command));
  if (const Json* paths = FindKeyFold(j, "paths"); paths != nullptr && !paths->is_null()) {
    TRY(ExpectType(*paths, Json::value_t::array, "paths"));
    for (const auto& p : *paths) {
      if (!p.is_null() && !p.is_string()) return Error::New("json: paths must hold strings");
      // A null path becomes an empty string, which sortedUniqueNonEmpty later drops.
      out->paths.push_back(p.is_string() ? p.get<std::string>() : "");
    }
  }
  return {};
}

Error decodeReceipt(const Json& j, completedPhaseReceipt* out) {
  TRY(CheckKnownFields(j, {"step", "step_index", "result", "evidence", "notes"}));
  TRY(GetString(j, "step", &out->step));
  TRY(GetInt(j, "step_index", &out->step_index));
  TRY(GetString(j, "result", &out->result));
  TRY(GetString(j, "notes", &out->notes));
  // Missing or null evidence leaves the list empty, and parseCompletedPhaseReceipt refuses such a
  // receipt.
  if (const Json* evidence = FindKeyFold(j, "evidence"); evidence != nullptr && !evidence->is_null()) {
    TRY(ExpectType(*evidence, Json::value_t::array, "evidence"));
    for (const auto& item : *evidence) {
      completedPhaseEvidence e;
      TRY(decodeEvidence(item, &e));
      out->evidence.push_back(std::move(e));
    }
  }
  return {};
}

// Cleans the evidence in place, so the rendered receipt shows the trimmed values. This comes
// before the tests: paths made up of blanks alone count as no paths, and a diff with just those is
// invalid.
bool validEvidence(completedPhaseEvidence& e) {
  e.kind = std::string(strings::TrimSpace(e.kind));
  e.summary = std::string(strings::TrimSpace(e.summary));
  e.command = std::string(strings::TrimSpace(e.command));
  e.paths = sortedUniqueNonEmpty(e.paths);
  if (e.summary.empty()) return false;
  if (e.kind == "diff" || e.kind == "files") return !e.paths.empty();
  if (e.kind == "verification") return !e.command.empty();
  // Kinds are compared exactly, so an unknown or differently cased one fails.
  return e.kind == "manual";
}

}  // namespace

Result<completedToolGroups> scanCompletedToolGroups(const Messages& messages) {
  completedToolGroups out;
  size_t i = 0;
  while (i < messages.size()) {
    const provider::Message& m = messages[i];
    // scanGroup consumes the results that follow their calls, so a tool message met here has no
    // call directly before it.
    if (m.role == provider::kRoleTool) return Fail(Errorf("orphan tool result at %d", i));
    if (m.role != provider::kRoleAssistant || m.tool_calls.empty()) {
      ++i;
      continue;
    }
    completedToolGroup group;
    TRY(scanGroup(messages, i, &group));
    // Continues after the last result. For a user message, an assistant message with two calls,
    // two results and a user message, the group is [1, 4) and the scan resumes at 4.
    i = group.end;
    // The size before push_back is the position this group is about to take, so the two lines must
    // keep their order.
    out.by_start.emplace(group.start, out.groups.size());
    out.groups.push_back(std::move(group));
  }
  return out;
}

std::optional<completedPhaseReceipt> parseCompletedPhaseReceipt(std::string_view args) {
  auto parsed = ParseJson(args);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  completedPhaseReceipt r;
  // An Error tests true when it holds a failure, so this returns on any decoding problem.
  if (decodeReceipt(*parsed, &r)) return std::nullopt;
  r.step = std::string(strings::TrimSpace(r.step));
  r.result = std::string(strings::TrimSpace(r.result));
  r.notes = std::string(strings::TrimSpace(r.notes));
  // A step needs a name or a positive index, along with a result and at least one piece of
  // evidence; a negative index is refused even with a name.
  if (r.step_index < 0 || (r.step.empty() && r.step_index == 0) || r.result.empty() || r.evidence.empty()) {
    return std::nullopt;
  }
  // A positive index wins over the name: step "Parser" with step_index 3 becomes "3".
  if (r.step_index > 0) r.step = std::to_string(r.step_index);
  for (auto& e : r.evidence) {
    if (!validEvidence(e)) return std::nullopt;
  }
  return r;
}

// An empty vector means no sign-off was found, whereas nullopt means one could not be relied on.
// One doubtful sign-off rejects them all, because a skipped one would shift which boundary counts
// as second-to-last.
std::optional<std::vector<completedBoundary>> completedBoundaries(
    const std::vector<completedToolGroup>& groups) {
  std::vector<completedBoundary> out;
  for (const auto& group : groups) {
    int sign_offs = 0;
    for (const auto& call : group.calls) {
      if (call.name != kCompleteStepTool) continue;
      if (++sign_offs > 1) return std::nullopt;
      auto result = group.results.find(call.id);
      // The end() test comes first because the two after it read the result's text. Having no
      // error is not enough; the text must also say "signed off", in any case.
      if (result == group.results.end() || completedResultHasError(result->second) ||
          !strings::Contains(strings::ToLower(result->second), "signed off")) {
        return std::nullopt;
      }
      auto receipt = parseCompletedPhaseReceipt(call.arguments);
      if (!receipt) return std::nullopt;
      out.push_back({group, std::move(*receipt)});
    }
  }
  return out;
}

GroupFoldability completedGroupFoldable(const completedToolGroup& group, const tool::Registry& registry) {
  // Errors are looked for before the tools are considered, so a failed result vetoes the fold even
  // in a group that would have been kept verbatim. The returned pairs are {foldable, veto}.
  for (const auto& [id, result] : group.results) {
    if (completedResultHasError(result)) return {false, true};
  }
  for (const auto& call : group.calls) {
    tool::ToolPtr t = registry.Get(call.name);
    // Whether an unregistered tool only reads cannot be asked, so it vetoes the fold instead of
    // merely keeping its group.
    if (t == nullptr) return {false, true};
    // One such call keeps the whole group: a read next to a write in the same message is not
    // folded.
    if (call.name == kTodoWriteTool || call.name == kCompleteStepTool || !t->ReadOnly())
      return {false, false};
  }
  return {true, false};
}

bool completedResultHasError(std::string_view result) {
  return trimmedLowerHasPrefix(result, {"error:", "blocked:", "cancelled:"});
}

bool isCompletedPhaseRecoveryGuidance(const provider::Message& m) {
  if (m.role != provider::kRoleUser) return false;
  std::string text = strings::ToLower(strings::TrimSpace(m.content));
  // The phrases must stay in lower case, as the text is lowered first, and must follow the wording
  // of the re-prompts; a reworded prompt would no longer be recognised.
  return strings::Contains(text, "previous assistant response was interrupted") ||
         strings::Contains(text, "fresh complete tool call from scratch") ||
         strings::Contains(text, "previous assistant response finished without any visible answer");
}

bool hasUnresolvedPhaseFoldAssociation(const Messages& messages) {
  return std::any_of(messages.begin(), messages.end(), [](const provider::Message& m) {
    // Compares two booleans, so it is true when exactly one stamp is present. A turn with a blank
    // id counts as unresolved; a message with neither stamp does not.
    return m.checkpoint_turn.has_value() != !strings::TrimSpace(m.checkpoint_association_id).empty();
  });
}

// The set both sorts and removes duplicates after trimming: " b.cc", "a.cc", "b.cc" and "" give
// "a.cc" and "b.cc".
std::vector<std::string> sortedUniqueNonEmpty(const std::vector<std::string>& values) {
  std::set<std::string> unique;
  for (const auto& v : values) {
    std::string_view trimmed = strings::TrimSpace(v);
    if (!trimmed.empty()) unique.emplace(trimmed);
  }
  return {unique.begin(), unique.end()};
}

std::string renderCompletedPhaseReceipt(const std::vector<completedPhaseReceipt>& receipts) {
  std::string out = "## Host-verified completed phase\n";
  for (size_t r = 0; r < receipts.size(); ++r) {
    const completedPhaseReceipt& receipt = receipts[r];
    if (r > 0) out += "\n";
    // A receipt for step 3 starts with "### Step: 3", then its result and evidence numbered from
    // 1, such as "1. [files] parser added" with a "Paths:" line below. Command, paths and notes
    // lines appear only when there is something to show.
    out += Sprintf("### Step: %s\nResult: %s\nEvidence:\n", receipt.step, receipt.result);
    for (size_t i = 0; i < receipt.evidence.size(); ++i) {
      const completedPhaseEvidence& e = receipt.evidence[i];
      out += Sprintf("%d. [%s] %s\n", i + 1, e.kind, e.summary);
      if (!e.command.empty()) out += Sprintf("   Command: %s\n", e.command);
      if (!e.paths.empty()) out += Sprintf("   Paths: %s\n", strings::Join(e.paths, ", "));
    }
    if (!receipt.notes.empty()) out += Sprintf("Notes: %s\n", receipt.notes);
  }
  // Trimming removes the newline that the last line leaves behind.
  return std::string(strings::TrimSpace(out));
}

}  // namespace kestrune::agent
