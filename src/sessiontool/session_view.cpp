/*
 * Turns a loaded transcript into bounded Markdown and derives a model name from a file name.
 * renderSession walks the messages once, counting user messages as turns, and hands assistant
 * messages to renderAssistant. Message text and call arguments are both clipped by truncateRunes.
 */
#include "sessiontool/session_view.h"

#include <algorithm>

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "textutil/graphemes.h"

namespace kestrune::sessiontool {
namespace {

constexpr int kMessageClusters = 2000;
constexpr int kArgumentClusters = 1200;

void renderAssistant(std::string& out, const provider::Message& m, int64_t turn) {
  if (!m.content.empty()) {
    // The turn is still 0 before the first user message, so an opening greeting is labelled turn
    // 1.
    out += Sprintf("## Assistant (turn %d)\n", std::max<int64_t>(turn, 1));
    out += truncateRunes(m.content, kMessageClusters) + "\n\n";
  }
  if (m.tool_calls.empty()) return;
  out += "### Tool Calls\n\n";
  for (const auto& call : m.tool_calls) {
    out += Sprintf("- `%s(%s)`\n", call.name, truncateRunes(call.arguments, kArgumentClusters));
  }
  out += "\n";
}

}  // namespace

std::string modelFromPath(std::string_view path) {
  std::string base = filepath::Base(path);
  std::string_view name = strings::TrimSuffix(base, ".jsonl");
  size_t first = name.find('-');
  if (first == std::string_view::npos) return "(unknown)";
  size_t second = name.find('-', first + 1);
  // Later hyphens stay in the name, as in gpt-4.
  return std::string(name.substr((second == std::string_view::npos ? first : second) + 1));
}

std::string truncateRunes(std::string_view text, int count) {
  return textutil::TruncateGraphemes(strings::TrimSpace(text), count, "...");
}

std::string renderSession(std::string_view name, const std::vector<provider::Message>& messages,
                          const ViewOptions& options) {
  std::string out = Sprintf("# Session: %s\n", name);
  int64_t turn = 0;
  for (const auto& m : messages) {
    if (m.role == provider::kRoleUser) {
      turn++;
      // Checked only when a user message arrives, so the last allowed turn keeps its answers and
      // tool results.
      if (options.max_turns > 0 && turn > options.max_turns) {
        out += "... (truncated, use max_turns to increase limit)\n";
        break;
      }
      out += Sprintf("## User (turn %d)\n", turn);
      out += truncateRunes(m.content, kMessageClusters) + "\n\n";
    } else if (m.role == provider::kRoleAssistant) {
      renderAssistant(out, m, turn);
    } else if (m.role == provider::kRoleTool) {
      // The header is written even when results are hidden, so the reader sees that the tool
      // answered.
      out += Sprintf("### Tool Result: %s\n\n", m.name);
      if (options.show_tool_results && !m.content.empty()) {
        out += truncateRunes(m.content, kMessageClusters) + "\n\n";
      }
    }
  }
  return out;
}

}  // namespace kestrune::sessiontool
