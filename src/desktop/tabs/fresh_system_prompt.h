// The system prompt a resumed conversation carries. A stored transcript begins with
// the prompt its old controller composed; a new controller has composed its own, and
// the conversation it takes over must carry that one.
//
//   ctrl->Resume(SessionWithFreshSystemPrompt(stored, SystemPromptFrom(ctrl->History())), path);
//   ResumeWithFreshSystemPrompt(ctrl.get(), old->History(), path);   // a replaced controller
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/transcript/session.h"
#include "provider/message.h"

namespace kestrune::control {
class SessionAPI;
}

namespace kestrune::desktop {

// The content of the first message whose role is exactly "system"; "" without one.
std::string SystemPromptFrom(const std::vector<provider::Message>& messages);

// A copy of messages whose first system message carries prompt (its reasoning and
// tool-call fields cleared, every other field kept), or, without one, prompt put in
// front as a system message of its own. A blank prompt changes nothing.
std::vector<provider::Message> WithFreshSystemPrompt(const std::vector<provider::Message>& messages,
                                                     std::string_view prompt);

// A copy of the session (keeping its persistence record) under prompt when its first
// system message has content; the session itself otherwise, so that a stored
// conversation without a prompt is resumed as it was stored.
agent::SessionPtr SessionWithFreshSystemPrompt(const agent::SessionPtr& session, std::string_view prompt);

// Resumes ctrl with messages under the prompt ctrl has just composed. The session
// file at path is resumed as loaded (its persistence record kept) when it holds these
// messages but for the prompt; otherwise a new session over them goes on under path.
// Empty messages only point ctrl at path; no controller does nothing.
void ResumeWithFreshSystemPrompt(control::SessionAPI* ctrl, const std::vector<provider::Message>& messages,
                                 std::string_view path);

}  // namespace kestrune::desktop
