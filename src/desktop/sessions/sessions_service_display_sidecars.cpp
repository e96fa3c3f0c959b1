// The base bodies of the display side files of SessionsService, over
// session_side_files.h, and the transcript conversion of a user turn's messages.
#include "desktop/core/services.h"
#include "desktop/sessions/history_pages.h"
#include "desktop/sessions/history_tools.h"
#include "desktop/sessions/session_side_files.h"

namespace kestrune::desktop {

Error SessionsService::RecordSessionDisplay(std::string_view dir, std::string_view session_path,
                                            std::string_view sent, std::string_view displayed) {
  return RecordSessionDisplayText(dir, session_path, sent, displayed);
}

Error SessionsService::RecordSessionPlannerDisplay(std::string_view dir, std::string_view session_path,
                                                   std::string_view user_text,
                                                   const std::vector<HistoryMessage>& messages) {
  return RecordSessionPlannerDisplayTurn(dir, session_path, user_text, messages);
}

Error SessionsService::RecordSessionTranscriptDisplay(std::string_view dir, std::string_view session_path,
                                                      std::string_view user_content, int64_t user_created_at,
                                                      const std::vector<HistoryMessage>& messages) {
  return RecordSessionTranscriptDisplayTurn(dir, session_path, user_content, user_created_at, messages);
}

bool SessionsService::IsVisibleHistoryUser(std::string_view dir, std::string_view session_path,
                                           const provider::Message& m) {
  // A resolver is built anew for each call, so a caller testing many messages pays for it every
  // time; HistoryDisplayMessages below puts that off until it is needed.
  return IsVisibleHistoryUserMessage(SessionDisplayResolverFor(dir, session_path), m.role, m.content);
}

std::vector<HistoryMessage> SessionsService::HistoryDisplayMessages(
    std::string_view dir, std::string_view session_path, std::span<const provider::Message> span,
    const std::map<std::string, std::string>& todo_args,
    const std::map<std::string, const provider::Message*>& tool_results) {
  // A span rarely holds a user message, so the display file is read only for one.
  auto loaded = std::make_shared<SessionDisplayResolver>();
  // The resolver may be copied, and its copies share the one slot behind loaded, so whichever is
  // called first fills it for the others too. dir and path are held as owned strings because the
  // views passed in need not live as long as the resolver.
  SessionDisplayResolver resolve = [loaded, dir = std::string(dir),
                                    path = std::string(session_path)](std::string_view stored) {
    // An empty slot means that no message has asked yet; a span that never calls the resolver
    // leaves it empty.
    if (!*loaded) *loaded = SessionDisplayResolverFor(dir, path);
    return (*loaded)(stored);
  };
  // tool_results holds bare pointers and is handed on as given, so the messages it refers to must
  // stay alive during the call.
  return HistoryMessagesWithPlannerDisplaysAndLookups(span, resolve, {}, {}, todo_args, {}, tool_results);
}

std::map<std::string, std::string> SessionsService::HistoryTodoArgsWithCompleteSteps(
    const std::vector<provider::Message>& history) {
  // The desktop:: qualifier is needed: without it the name would find this member itself, and the
  // call would recurse without end.
  return desktop::HistoryTodoArgsWithCompleteSteps(history);
}

}  // namespace kestrune::desktop
