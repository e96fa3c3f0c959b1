// The planner display record: how each planner event changes the turn's messages.
#include "desktop/tabs/planner_display.h"

#include "base/strings.h"
#include "desktop/sessions/history_tools.h"

namespace kestrune::desktop {

namespace {

bool IsPlanner(const event::Event& e) {
  return strings::TrimSpace(e.source) == "planner";
}

bool IsAssistant(const std::vector<HistoryMessage>& m) {
  return !m.empty() && m.back().role == "assistant";
}

}  // namespace

// The failed flag is enough by itself; without it, the text has to read as a failure. Blank text
// gives two empty fields even when failed is set.
PlannerToolResult PlannerToolResultDisplay(std::string_view result, bool failed) {
  std::string_view text = strings::TrimSpace(result);
  if (text.empty() || (!failed && !HistoryToolResultFailed(text))) return {};
  std::string clipped = ClipHistoryToolPreview(text);
  return {clipped, clipped};
}

void PlannerDisplay::ResetTurn() {
  std::lock_guard lock(mu_);
  if (messages_.empty()) tools_.clear();
}

// Taking the messages and clearing the names under one lock means a concurrent Record lands wholly
// in this turn's list or wholly in the next.
std::vector<HistoryMessage> PlannerDisplay::TakeTurn() {
  std::lock_guard lock(mu_);
  tools_.clear();
  return std::exchange(messages_, {});
}

// The caller holds mu_, and the reference lasts only until messages_ grows again. After a tool,
// notice or phase message, the next piece of text starts a new reply.
HistoryMessage& PlannerDisplay::LastAssistantLocked() {
  if (!IsAssistant(messages_)) messages_.push_back(HistoryMessage::Of("assistant"));
  return messages_.back();
}

// A call joins the last reply only while that reply has no text of its own, so a
// call after text opens a message of its own.
HistoryMessage& PlannerDisplay::AssistantForToolLocked() {
  if (IsAssistant(messages_) && strings::TrimSpace(messages_.back().content).empty()) return messages_.back();
  messages_.push_back(HistoryMessage::Of("assistant"));
  return messages_.back();
}

// A partial or nameless dispatch leaves no trace, not even in tools_.
void PlannerDisplay::RecordDispatchLocked(const event::Tool& tool) {
  if (tool.partial || strings::TrimSpace(tool.name).empty()) return;
  HistoryMessage& m = AssistantForToolLocked();
  HistoryToolCall call{.id = tool.id,
                       .name = tool.name,
                       .arguments = tool.args,
                       .subject = HistoryToolSubject(tool.name, tool.args),
                       .summary = HistoryToolSummary(tool.name, tool.args, ""),
                       .diff = tool.file_diff.diff,
                       .added = tool.file_diff.added,
                       .removed = tool.file_diff.removed};
  // A repeated dispatch of an id replaces the call already in this message instead of listing it
  // twice; calls without an id are always appended.
  if (!tool.id.empty()) {
    tools_[tool.id] = tool.name;
    for (HistoryToolCall& existing : m.tool_calls)
      if (existing.id == tool.id) {
        existing = std::move(call);
        return;
      }
  }
  m.tool_calls.push_back(std::move(call));
}

// Output wins over err as the text to show, but a non-empty err alone marks the result failed.
// With output "" and err "no such file", both content and error become "no such file". A success
// still adds its tool message, usually with empty content.
void PlannerDisplay::RecordResultLocked(const event::Tool& tool) {
  std::string id(strings::TrimSpace(tool.id));
  const std::string& result = tool.output.empty() ? tool.err : tool.output;
  if (!id.empty()) UpdateHistoryToolCallSummary(messages_, id, result);
  std::string name = tool.name;
  // A result that comes without a name borrows the one its dispatch left in tools_; with an
  // unknown id the name stays empty.
  if (name.empty())
    if (auto it = tools_.find(id); it != tools_.end()) name = it->second;
  auto [content, error] = PlannerToolResultDisplay(result, !tool.err.empty());
  HistoryMessage m = HistoryMessage::Of("tool", std::move(content));
  m.tool_call_id = id;
  m.tool_name = std::move(name);
  m.tool_result_error = std::move(error);
  messages_.push_back(std::move(m));
}

// One lock spans the whole switch because the Locked helpers take none themselves.
void PlannerDisplay::Record(const event::Event& e) {
  if (!IsPlanner(e)) return;
  using event::Kind;
  std::lock_guard lock(mu_);
  switch (e.kind) {
    case Kind::kReasoning:
      // Only truly empty pieces are skipped: a piece of mere whitespace belongs to the stream, and
      // an empty one must not open a reply.
      if (!e.text.empty()) LastAssistantLocked().reasoning += e.text;
      break;
    case Kind::kText:
      if (!e.text.empty()) LastAssistantLocked().content += e.text;
      break;
    // The complete message replaces what was streamed: pieces "1. lo" and "ok" followed by the
    // message "1. look" leave "1. look" once. A field it leaves empty keeps its streamed value.
    case Kind::kMessage: {
      if (e.text.empty() && e.reasoning.empty() && e.memory_citations.empty()) break;
      HistoryMessage& m = LastAssistantLocked();
      if (!e.text.empty()) m.content = e.text;
      if (!e.reasoning.empty()) m.reasoning = e.reasoning;
      if (!e.memory_citations.empty()) m.memory_citations = e.memory_citations;
      break;
    }
    case Kind::kToolDispatch:
      RecordDispatchLocked(e.tool);
      break;
    case Kind::kToolResult:
      RecordResultLocked(e.tool);
      break;
    case Kind::kNotice:
      if (strings::TrimSpace(e.text).empty()) break;
      messages_.push_back(HistoryMessage::Of("notice", e.text));
      messages_.back().level = e.level == event::Level::kWarn ? "warn" : "info";
      break;
    case Kind::kPhase:
      if (!strings::TrimSpace(e.text).empty()) messages_.push_back(HistoryMessage::Of("phase", e.text));
      break;
    default:
      break;
  }
}

}  // namespace kestrune::desktop
