/*
 * Looks through the message history for a tool call that backs a cited command.
 * CommandProvenInSession first collects the ids of failed calls, then provenBy walks the tool
 * calls that are not among them and compares what ExtractCommandFromCall makes of each. The
 * citation is tried as written and, when it ends in an ellipsis, again without it.
 */
#include "evidence/session_calls.h"

#include "base/json.h"
#include "base/strings.h"
#include "evidence/ledger.h"

namespace kestrune::evidence {
namespace {

std::string_view firstWord(std::string_view text) {
  text = strings::TrimSpace(text);
  // When there is no separator find_first_of returns npos, and the minimum then selects the whole
  // text.
  return text.substr(0, std::min(text.size(), text.find_first_of(" \t\n")));
}

// The cited command without one abbreviating "..." and then one "…".
std::string_view dropEllipsis(std::string_view cited) {
  cited = strings::TrimSuffix(cited, "...");
  return strings::TrimSuffix(cited, "…");
}

bool provenBy(const std::vector<provider::Message>& messages, const std::set<std::string>& failed,
              std::string_view cited) {
  std::string_view word = firstWord(cited);
  for (const auto& m : messages) {
    for (const auto& call : m.tool_calls) {
      // Failure is known only through a result message, so a call without one in the history
      // counts as not failed.
      if (failed.count(call.id)) continue;
      std::string extracted = ExtractCommandFromCall(call);
      if (extracted.empty()) continue;
      if (CommandMatches(cited, extracted)) return true;
      // The tool name alone suffices: "grep foo" is proven by a grep call whatever its arguments.
      // Bash is excluded, as otherwise one bash call would prove any citation starting with
      // "bash".
      if (!word.empty() && word != "bash" && word == call.name) return true;
    }
  }
  return false;
}

}  // namespace

std::set<std::string> FailedCallIDs(const std::vector<provider::Message>& messages) {
  std::set<std::string> ids;
  for (const auto& m : messages) {
    if (m.role == provider::kRoleTool && !m.tool_call_id.empty() &&
        (strings::HasPrefix(m.content, "error:") || strings::HasPrefix(m.content, "blocked:"))) {
      ids.insert(m.tool_call_id);
    }
  }
  return ids;
}

std::string ExtractCommandFromCall(const provider::ToolCall& call) {
  auto args = ParseJson(call.arguments);
  const bool object = args && args->is_object();
  if (call.name == "bash") {
    if (!object) return {};
    auto it = args->find("command");
    if (it == args->end() || !it->is_string()) return {};
    return std::string(strings::TrimSpace(it->get_ref<const std::string&>()));
  }
  if (object) {
    auto it = args->find("path");
    if (it != args->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return call.name + " " + it->get<std::string>();
    }
  }
  return call.name;
}

bool CommandProvenInSession(const std::vector<provider::Message>& messages, std::string_view cited) {
  std::string_view whole = strings::TrimSpace(cited);
  std::string_view shortened = dropEllipsis(whole);
  // A citation that is blank or just "..." names nothing and proves nothing.
  if (shortened.empty()) return false;
  const auto failed = FailedCallIDs(messages);
  // A command that itself ends in "..." (go test ./...) must still prove itself.
  if (shortened != whole && provenBy(messages, failed, whole)) return true;
  return provenBy(messages, failed, shortened);
}

}  // namespace kestrune::evidence
