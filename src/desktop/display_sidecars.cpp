// The base bodies of the display side files of SessionsService, over
// session_side_files.h, and the display form of a user turn's messages.
#include "base/strings.h"
#include "desktop/services.h"
#include "desktop/session_side_files.h"

namespace kestrune::desktop {

// Hands the arguments on unchanged and returns the side-file function's error, so the caller
// decides whether a failed write matters.
Error SessionsService::RecordSessionDisplay(std::string_view dir, std::string_view session_path,
                                            std::string_view sent, std::string_view displayed) {
  return RecordSessionDisplayText(dir, session_path, sent, displayed);
}

Error SessionsService::RecordSessionPlannerDisplay(std::string_view dir, std::string_view session_path,
                                                   std::string_view user_text,
                                                   const std::vector<HistoryMessage>& messages) {
  return RecordSessionPlannerDisplayTurn(dir, session_path, user_text, messages);
}

// Unlike the planner record above, this one also passes the creation time of the user message
// along with its content.
Error SessionsService::RecordSessionTranscriptDisplay(std::string_view dir, std::string_view session_path,
                                                      std::string_view user_content, int64_t user_created_at,
                                                      const std::vector<HistoryMessage>& messages) {
  return RecordSessionTranscriptDisplayTurn(dir, session_path, user_content, user_created_at, messages);
}

// The resolver is requested again on each call, so a loop over a long history repeats that step
// for every message.
bool SessionsService::IsVisibleHistoryUser(std::string_view dir, std::string_view session_path,
                                           const provider::Message& m) {
  return IsVisibleHistoryUserMessage(SessionDisplayResolverFor(dir, session_path), m.role, m.content);
}

// Converts assistant and tool messages in their order; those of other roles, user turns included,
// add nothing here. The directory and session path are unnamed because this body does not need
// them. Both maps are keyed by tool call id, and the pointers in tool_results must not be null, as
// they are followed unchecked.
std::vector<HistoryMessage> SessionsService::HistoryDisplayMessages(
    std::string_view, std::string_view, std::span<const provider::Message> span,
    const std::map<std::string, std::string>& todo_args,
    const std::map<std::string, const provider::Message*>& tool_results) {
  std::vector<HistoryMessage> out;
  for (const provider::Message& m : span) {
    if (m.role == provider::kRoleAssistant) {
      HistoryMessage h = HistoryMessage::Of("assistant", m.content);
      h.reasoning = m.reasoning_content;
      h.memory_citations = m.memory_citations;
      for (const provider::ToolCall& c : m.tool_calls) {
        auto args = todo_args.find(c.id);
        std::string arguments = args == todo_args.end() ? c.arguments : args->second;
        auto result = tool_results.find(c.id);
        // A call without a result yet keeps its entry, with an empty summary.
        std::string summary = result == tool_results.end()
                                  ? ""
                                  : HistoryToolSummary(c.name, arguments, result->second->content);
        h.tool_calls.push_back({.id = c.id,
                                .name = c.name,
                                .arguments = arguments,
                                .subject = HistoryToolSubject(c.name, arguments),
                                .summary = std::move(summary),
                                .diff = c.diff,
                                .added = c.added,
                                .removed = c.removed});
      }
      // A turn with blank text still counts if it has a tool call or reasoning; memory citations
      // alone do not keep it.
      if (!strings::IsBlank(h.content) || !h.tool_calls.empty() || !strings::IsBlank(h.reasoning)) out.push_back(std::move(h));
    } else if (m.role == provider::kRoleTool) {
      HistoryMessage h = HistoryMessage::Of("tool", ClipHistoryToolPreview(strings::TrimSpace(m.content)));
      h.tool_call_id = m.tool_call_id;
      h.tool_name = m.name;
      // Failure is judged on the full content, while the error text shown is the trimmed and
      // clipped preview.
      if (HistoryToolResultFailed(m.content)) h.tool_result_error = h.content;
      out.push_back(std::move(h));
    }
  }
  return out;
}

}  // namespace kestrune::desktop
