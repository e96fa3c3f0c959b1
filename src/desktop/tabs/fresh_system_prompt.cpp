/*
 * Swaps the system prompt of a conversation while keeping its other messages, for sessions that
 * are cloned or resumed. WithFreshSystemPrompt does the swap on a copy of the messages, and the
 * two session functions build on it: one takes the prompt from its caller, the other from the
 * controller's current history.
 */
#include "desktop/tabs/fresh_system_prompt.h"

#include "agent/store/session_store.h"
#include "base/strings.h"
#include "control/session_api.h"

namespace kestrune::desktop {

std::string SystemPromptFrom(const std::vector<provider::Message>& messages) {
  for (const provider::Message& m : messages)
    if (m.role == provider::kRoleSystem) return m.content;
  return "";
}

std::vector<provider::Message> WithFreshSystemPrompt(const std::vector<provider::Message>& messages,
                                                     std::string_view prompt) {
  // A blank prompt means there is nothing to put in, so an existing system message is kept.
  if (strings::TrimSpace(prompt).empty()) return messages;
  std::vector<provider::Message> out = messages;
  for (provider::Message& m : out) {
    if (m.role != provider::kRoleSystem) continue;
    m.content = std::string(prompt);
    // What belonged to the replaced message goes with its text. Only the first system message is
    // changed; later ones stay.
    m.reasoning_content.clear();
    m.reasoning_signature.clear();
    m.tool_calls.clear();
    m.tool_call_id.clear();
    m.name.clear();
    return out;
  }
  provider::Message system;
  system.role = provider::kRoleSystem;
  system.content = std::string(prompt);
  out.insert(out.begin(), std::move(system));
  return out;
}

agent::SessionPtr SessionWithFreshSystemPrompt(const agent::SessionPtr& session, std::string_view prompt) {
  if (!session) return nullptr;
  agent::Messages messages = session->Snapshot();
  for (const provider::Message& m : messages) {
    if (m.role != provider::kRoleSystem) continue;
    // An empty system message counts as none: the caller then gets the same session back, not a
    // clone.
    if (m.content.empty()) break;
    return agent::CloneWithMessages(session.get(), WithFreshSystemPrompt(messages, prompt));
  }
  return session;
}

void ResumeWithFreshSystemPrompt(control::SessionAPI* ctrl, const std::vector<provider::Message>& messages,
                                 std::string_view path) {
  if (!ctrl) return;
  if (messages.empty()) {
    if (!path.empty()) ctrl->SetSessionPath(path);
    return;
  }
  // The prompt is read before Resume hands the controller its new messages.
  std::vector<provider::Message> carried = WithFreshSystemPrompt(messages, SystemPromptFrom(ctrl->History()));
  if (!path.empty()) {
    if (auto stored = agent::LoadSession(path); stored && *stored) {
      // The stored session is preferred as the base for the clone; if it cannot be loaded or does
      // not fit, a new one serves.
      if (auto clone = agent::CloneWithMessagesIfCompatible(stored->get(), carried)) {
        ctrl->Resume(std::move(clone), path);
        return;
      }
    }
  }
  ctrl->Resume(agent::CloneWithMessages(agent::NewSession("").get(), carried), path);
}

}  // namespace kestrune::desktop
