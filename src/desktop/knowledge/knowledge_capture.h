// Conversation capture from the desktop: the page names the message it means (its
// id, role and text as it knows them), but what is saved is always the back end's
// own copy, rebuilt from the tab's live controller as the transcript shows it, each
// message with an id that the same history always gives again.
//
//   auto prepared = TRY(PrepareKnowledgeMessageCapture(app.knowledge(), request));
//   // prepared.hold keeps the tab's controller in place until the capture is done
//   auto result = TRY(service.Capture(ctx, prepared.request));
#pragma once

#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "desktop/core/lock_order.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/sessions/session_side_files.h"
#include "knowledge/capture/records.h"
#include "provider/message.h"

namespace kestrune::desktop {

// What the page asks to keep.
struct DesktopKnowledgeCaptureRequest {
  std::string tab_id;
  std::string session_path;
  std::string message_id;
  std::string role;
  std::string title;
  std::string content;
  std::string selection;
  std::string scope;  // "global" keeps it out of every project
  bool continuous_sync = false;
  // The one-time capability of a confirmed "save" of protected knowledge: the secrets
  // the text holds go into the vault and the rest is saved without them. Without
  // it a text holding a secret is refused and nothing is saved.
  std::string capability;
};
void to_json(Json& j, const DesktopKnowledgeCaptureRequest& v);
Error FromJson(const Json& j, DesktopKnowledgeCaptureRequest* out);

// Whether the tab's session is saved as a conversation source.
struct DesktopKnowledgeConversationState {
  bool saved = false;
  std::string source_id;
  std::string knowledge_id;
  std::string scope;  // "project" or "global"
  bool continuous_sync = false;
};
void to_json(Json& j, const DesktopKnowledgeConversationState& v);
Error FromJson(const Json& j, DesktopKnowledgeConversationState* out);

inline const Error kErrKnowledgeReadOnlyCapture =
    Error::New("read-only channel transcript cannot be saved as personal knowledge");
inline const Error kErrKnowledgeNothingVisible =
    Error::New("the active conversation has no visible user or final assistant messages to save");
inline const Error kErrKnowledgeNotAuthoritative =
    Error::New("the selected message is not an authoritative visible message in the active session");

// "session-message-" and 32 hex digits of the cleaned session path, the message's
// position in the whole history, its role and its trimmed displayed text.
std::string KnowledgeSessionMessageID(std::string_view session_path, size_t position, std::string_view role,
                                      std::string_view text);
// The user turns the transcript shows (with their displayed text) and the final
// assistant answers, trimmed, blanks left out, in history order.
std::vector<knowledge::capture::ConversationMessage> CanonicalVisibleKnowledgeMessages(
    std::string_view session_path, std::span<const provider::Message> history, const SessionDisplayResolver& resolve);
// The newest message with the request's id, else with its exact trimmed text (and
// role, any case, when one is given).
Result<knowledge::capture::ConversationMessage> MatchAuthoritativeKnowledgeMessage(
    std::span<const knowledge::capture::ConversationMessage> messages, const DesktopKnowledgeCaptureRequest& request);

// A read hold of a tab's controller lock, with its place in the lock order.
struct KnowledgeControllerHold {
  std::unique_ptr<LockRankGuard> rank;
  std::shared_lock<std::shared_mutex> lock;
  void Release() {
    if (lock.owns_lock()) lock.unlock();
    rank.reset();
  }
};

// The tab's controller held in place, and what its transcript shows.
struct AuthoritativeKnowledgeMessages {
  KnowledgeTabSnapshot tab;
  std::vector<knowledge::capture::ConversationMessage> messages;
  KnowledgeControllerHold hold;
};
Result<AuthoritativeKnowledgeMessages> CollectAuthoritativeKnowledgeMessages(KnowledgeDesktop& bridge,
                                                                            std::string_view tab_id,
                                                                            std::string_view session_path);

// A capture request ready for the pipeline, with the hold that must last until the
// capture and its event are done.
struct PreparedKnowledgeCapture {
  knowledge::capture::CaptureRequest request;
  KnowledgeControllerHold hold;
};
Result<PreparedKnowledgeCapture> PrepareKnowledgeMessageCapture(KnowledgeDesktop& bridge,
                                                                const DesktopKnowledgeCaptureRequest& request);
Result<PreparedKnowledgeCapture> PrepareKnowledgeConversationCapture(KnowledgeDesktop& bridge,
                                                                     const DesktopKnowledgeCaptureRequest& request);

// The kinds of a capture's refusals the page acts on (the error reply's kind): the
// text holds a secret knowledge may not keep (the page offers to keep it in protected
// knowledge and save the rest), and protected knowledge is not available here.
inline constexpr std::string_view kHoldsSecretReply = "holds-secret";
inline constexpr std::string_view kProtectedUnavailableReply = "protected-unavailable";

// The bound methods of capture: the service opened, the back end's own copy of the
// message (or of the whole conversation) captured with the tab's controller held in
// place, and "message_saved" (or "conversation_saved") with the knowledge id after
// a successful capture. capture must be set.
Result<knowledge::capture::CaptureResult> KnowledgeCaptureMessage(KnowledgeDesktop& bridge,
                                                                  const DesktopKnowledgeCaptureRequest& request);
Result<knowledge::capture::CaptureResult> KnowledgeCaptureConversation(
    KnowledgeDesktop& bridge, const DesktopKnowledgeCaptureRequest& request);
// The continuous sync of a conversation source (the id as given), announced as
// "conversation_sync"; no tab is consulted.
Error KnowledgeSetConversationSync(KnowledgeDesktop& bridge, std::string_view source_id, bool enabled);

// Whether the tab's session (blank id: the active tab) is saved as a conversation.
Result<DesktopKnowledgeConversationState> KnowledgeConversationState(KnowledgeDesktop& bridge,
                                                                    std::string_view tab_id,
                                                                    std::string_view session_path);

}  // namespace kestrune::desktop
