/*
 * Builds the strings and messages used when older conversation is folded away. On the way in,
 * summaryInstructions gives the system text and renderTranscript flattens the messages, passing
 * each call's arguments through summarizeToolArgs so that only key names reach the summariser. On
 * the way out, compactionSummaryMessage wraps the summary as a user message, while
 * mechanicalFoldDigest gives a plain notice that needs no model. The functions share no mutable
 * state and can be called in any order.
 */
#include "agent/compaction_text.h"

#include <algorithm>
#include <vector>

#include "agent/compaction_plan.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"

namespace kestrune::agent {

// summaryInstructions copies this text whole and puts any focus after its last rule, so it should
// still read well with a paragraph added at the end.
const std::string_view kCompactionSummaryPrompt =
    "You are compacting the earlier part of a coding agent's conversation to save context.\n"
    "The agent keeps your summary alongside the user's own turns (kept verbatim) and the recent tail; your "
    "job is to fold the assistant/tool work into a briefing it can resume from.\n"
    "Write under these exact headings, omitting a heading only if it has no content:\n"
    "\n"
    "## Standing facts & constraints\n"
    "Everything the user stated that still governs the work — names, paths, IDs, versions, tokens, "
    "preferences, and hard \"never do X\" rules — in their own words. Be exhaustive; this is the durable "
    "contract, so prefer over- to under-including.\n"
    "\n"
    "## Goal\n"
    "The user's request and intent.\n"
    "\n"
    "## Decisions & rationale\n"
    "Key choices made so far and why — so they are not re-litigated or reversed.\n"
    "\n"
    "## Files & code\n"
    "Files read or modified, with the specific facts that matter: signatures, line locations, data shapes, "
    "and exact edits applied. Be concrete; this is what lets the agent act without re-reading everything.\n"
    "\n"
    "## Commands & outcomes\n"
    "Commands run (builds, tests, git) and their relevant results — what passed, what failed, and the error "
    "text that matters.\n"
    "\n"
    "## Errors & fixes\n"
    "Problems hit and how they were resolved (or not), so the same dead ends are not repeated.\n"
    "\n"
    "## Pending & next step\n"
    "What is still in progress or unstarted, and the single most concrete next action to take.\n"
    "\n"
    "Rules: be terse — bullet points and fragments, not prose. Preserve identifiers, paths, and numbers "
    "exactly. Do NOT invent anything not present in the messages; if something is unknown, leave it out "
    "rather than guessing.";

std::string summaryInstructions(std::string_view focus) {
  std::string out(kCompactionSummaryPrompt);
  // Trimming first makes a focus of spaces or newlines count as none, and the base prompt is then
  // returned unchanged.
  std::string_view trimmed = strings::TrimSpace(focus);
  if (!trimmed.empty()) {
    out += "\n\nAdditional focus for this compaction (prioritize keeping this):\n";
    out += trimmed;
  }
  return out;
}

// Each branch closes its entry with a blank line. A message whose role matches none of the
// branches adds nothing to the output.
std::string renderTranscript(const Messages& messages) {
  std::string out;
  for (const auto& m : messages) {
    if (m.role == provider::kRoleTool) {
      out += Sprintf("[tool %s result]\n%s\n\n", m.name, m.content);
    } else if (m.role == provider::kRoleUser || m.role == provider::kRoleSystem) {
      out += Sprintf("[%s]\n%s\n\n", m.role, m.content);
    } else if (m.role == provider::kRoleAssistant) {
      // A turn made only of calls has empty content, so the "[assistant]" header is skipped and
      // just the call lines appear.
      if (!m.content.empty()) out += Sprintf("[assistant]\n%s\n", m.content);
      for (const auto& c : m.tool_calls) {
        out += Sprintf("[assistant calls %s] %s\n", c.name, summarizeToolArgs(c.arguments));
      }
      // Text and call lines each end in one newline, so this one supplies the blank line after the
      // whole turn, keeping the calls next to their text.
      out += "\n";
    }
  }
  return out;
}

std::string summarizeToolArgs(std::string_view args) {
  if (args.empty()) return "(no arguments)";
  auto parsed = ParseJson(args);
  // A JSON null passes as an object without keys and yields "{} (0 keys)", whereas an array, a
  // number or unparsable text falls back to its size.
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return Sprintf("(%d bytes)", args.size());
  std::vector<std::string> keys;
  if (parsed->is_object()) {
    for (const auto& item : parsed->items()) keys.push_back(item.key());
  }
  // Sorting makes the outline independent of the order the parser yields: {"path":"a","limit":5}
  // becomes "{limit, path} (2 keys)".
  std::sort(keys.begin(), keys.end());
  return Sprintf("{%s} (%d keys)", strings::Join(keys, ", "), keys.size());
}

std::string mechanicalFoldDigest(int64_t folded, std::string_view archive_path) {
  // Either form carries the full stop that ends the sentence: "unavailable." without a path,
  // "unavailable (archived to old.log)." with one.
  std::string where = archive_path.empty() ? "." : " (archived to " + std::string(archive_path) + ").";
  return Sprintf(
      "%d earlier message(s) were folded here to free context, but the automatic summary was unavailable%s "
      "Ask the user if you need details from before this point.",
      folded, where);
}

// The leading tag comes from a shared constant but the closing one is spelled out here, so a
// change to one must be matched in the other.
provider::Message compactionSummaryMessage(std::string_view summary) {
  return contentMessage(provider::kRoleUser,
                        std::string(kCompactionSummaryTag) +
                            "\nSummary of earlier conversation (older messages were compacted to save "
                            "context):\n" +
                            std::string(summary) + "\n</compaction-summary>");
}

provider::Message contentMessage(std::string_view role, std::string content) {
  provider::Message m;
  m.role = std::string(role);
  m.content = std::move(content);
  return m;
}

}  // namespace kestrune::agent
