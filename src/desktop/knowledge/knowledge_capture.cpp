/*
 * Saves a chat message or a whole conversation from a desktop tab into the knowledge library, and
 * reports whether a conversation is already saved. A capture runs from its public entry through
 * one shared runner, which calls a prepare function to build the request and then hands it to the
 * capture pipeline and announces the outcome. The message text saved is the session controller's
 * own copy; the text in the request serves to find it. Preparing takes a shared lock on the tab's
 * controller and passes it along with the request, so the prepared value must stay alive until the
 * capture returns.
 */
#include "desktop/knowledge/knowledge_capture.h"

#include "base/filepath.h"
#include "base/hash.h"
#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "desktop/knowledge/knowledge_host.h"
#include "desktop/knowledge/knowledge_protected_app.h"
#include "desktop/knowledge/protected_knowledge_desktop.h"
#include "desktop/sessions/history_pages.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"
#include "event/event.h"
#include "i18n/shown.h"
#include "knowledge/capture/lineage.h"
#include "knowledge/capture/pipeline.h"

namespace kestrune::desktop {

namespace {

namespace cap = knowledge::capture;

// Fields marked kEmpty are left out when empty; the tab, session path, content and sync flag are
// written even then.
constexpr auto kCaptureRequestFields = json::Fields(
    json::Field{"tabId", &DesktopKnowledgeCaptureRequest::tab_id},
    json::Field{"sessionPath", &DesktopKnowledgeCaptureRequest::session_path},
    json::Field{"messageId", &DesktopKnowledgeCaptureRequest::message_id, json::Omit::kEmpty},
    json::Field{"role", &DesktopKnowledgeCaptureRequest::role, json::Omit::kEmpty},
    json::Field{"title", &DesktopKnowledgeCaptureRequest::title, json::Omit::kEmpty},
    json::Field{"content", &DesktopKnowledgeCaptureRequest::content},
    json::Field{"selection", &DesktopKnowledgeCaptureRequest::selection, json::Omit::kEmpty},
    json::Field{"scope", &DesktopKnowledgeCaptureRequest::scope, json::Omit::kEmpty},
    json::Field{"continuousSync", &DesktopKnowledgeCaptureRequest::continuous_sync},
    json::Field{"capability", &DesktopKnowledgeCaptureRequest::capability, json::Omit::kEmpty});

// The two flags have no omit rule, so the state of an unsaved conversation still carries them,
// while its ids and scope drop out.
constexpr auto kConversationStateFields = json::Fields(
    json::Field{"saved", &DesktopKnowledgeConversationState::saved},
    json::Field{"sourceId", &DesktopKnowledgeConversationState::source_id, json::Omit::kEmpty},
    json::Field{"knowledgeId", &DesktopKnowledgeConversationState::knowledge_id, json::Omit::kEmpty},
    json::Field{"scope", &DesktopKnowledgeConversationState::scope, json::Omit::kEmpty},
    json::Field{"continuousSync", &DesktopKnowledgeConversationState::continuous_sync});

// The capture request both kinds of capture start from.
cap::CaptureRequest CaptureRequestForTab(KnowledgeDesktop& bridge, const KnowledgeTabSnapshot& tab,
                                        const DesktopKnowledgeCaptureRequest& request) {
  // Workspace and session path come from the tab's snapshot, not from the request, which
  // contributes just the scope the project is derived from. Source type, title, text and tags are
  // left for the two prepare functions to fill.
  cap::CaptureRequest r;
  r.workspace_root = tab.workspace_root;
  r.session_path = tab.session_path;
  r.project_id = bridge.ProjectIDFor(&tab, request.scope);
  r.mime = "text/markdown";
  return r;
}

const Error kErrKnowledgeCaptureUnavailable = Error::New("knowledge capture is unavailable");

using PrepareCapture = Result<PreparedKnowledgeCapture> (*)(KnowledgeDesktop&, const DesktopKnowledgeCaptureRequest&);

// A save the person confirmed for text holding a secret: the capability pays for this
// one capture, made as the trusted local user, which keeps each secret the text holds
// in the vault and saves the rest with the secret's place marked. A spent, foreign or
// missing capability, or a closed vault, saves nothing and says only "unavailable",
// as every protected refusal does.
Result<cap::CaptureResult> RunProtectedKnowledgeCapture(KnowledgeDesktop& bridge, knowledge::Service& service,
                                                        const DesktopKnowledgeCaptureRequest& request,
                                                        PrepareCapture prepare, std::string_view kind) {
  // The capability is consumed before anything else is checked, so a later failure, such as a
  // message that matches nothing in the session, has already spent it and another try needs a new
  // one.
  ProtectedKnowledgeDesktop& protected_side = bridge.protected_knowledge();
  if (!protected_side.ConsumeProtectedCapability(request.capability, "save", ""))
    return Fail(kErrProtectedKnowledgeUnavailable);
  // The vault opened for the bridge is the one the capture keeps the secrets in.
  if (!protected_side.ProtectedVaultForBridge()) return Fail(kErrProtectedKnowledgeUnavailable);
  auto access = NewDesktopProtectedAccess("save", false);
  if (!access) return Fail(kErrProtectedKnowledgeUnavailable);
  // Errors from here on are passed through as they are, unlike the uniform refusal above. The
  // controller lock is first taken in this call, after the vault and access checks have passed.
  PreparedKnowledgeCapture prepared = TRY(prepare(bridge, request));
  auto saved = cap::CaptureWithProtectedAccess(bridge.BootContext(), service, *access, std::move(prepared.request));
  // Text that turned out to hold no secret yields no protected items, so just the ordinary
  // announcement below goes out. With several items the event names the first.
  if (saved && !saved->protected_item_ids.empty())
    protected_side.EmitProtectedKnowledgeChanged("protected_saved", saved->protected_item_ids.front());
  return bridge.Announce(std::move(saved), kind, [](const cap::CaptureResult& r) { return r.knowledge_id; });
}

// Both kinds of capture pass through here, differing in the prepare function and the announced
// kind. A non-empty capability selects the protected route.
Result<cap::CaptureResult> RunKnowledgeCapture(KnowledgeDesktop& bridge, const DesktopKnowledgeCaptureRequest& request,
                                               PrepareCapture prepare, std::string_view kind) {
  // Checked ahead of the branch, so a bridge without a capture function refuses protected saves
  // too, before their capability is spent.
  if (!bridge.capture()) return Fail(kErrKnowledgeCaptureUnavailable);
  std::shared_ptr<knowledge::Service> service = TRY(bridge.OrvelKnowledge());
  if (!request.capability.empty()) return RunProtectedKnowledgeCapture(bridge, *service, request, prepare, kind);
  // Only the request is moved out below; the lock stays in this local and is released when the
  // function returns, after the announcement.
  PreparedKnowledgeCapture prepared = TRY(prepare(bridge, request));
  return bridge.Announce(bridge.capture()(bridge.BootContext(), *service, std::move(prepared.request)), kind,
                         [](const cap::CaptureResult& r) { return r.knowledge_id; });
}

}  // namespace

KESTRUNE_JSON_RECORD(DesktopKnowledgeCaptureRequest, kCaptureRequestFields, "DesktopKnowledgeCaptureRequest")
KESTRUNE_WIRE_REQUEST(DesktopKnowledgeCaptureRequest, kCaptureRequestFields, "KnowledgeCaptureRequest");
KESTRUNE_JSON_RECORD(DesktopKnowledgeConversationState, kConversationStateFields,
                     "DesktopKnowledgeConversationState")
KESTRUNE_WIRE_RECORD(DesktopKnowledgeConversationState, kConversationStateFields, "KnowledgeConversationState");

// Derives a message id from its place and text, so reading an unchanged history again gives the
// same ids. Editing the text or shifting the position gives a different one.
std::string KnowledgeSessionMessageID(std::string_view session_path, size_t position, std::string_view role,
                                      std::string_view text) {
  // Cleaning makes two spellings of a path, such as a/./b and a/b, give one id. The zero bytes
  // keep neighbouring parts apart: without them path "s1" at position 2 and path "s" at position
  // 12 would both begin "s12".
  std::string material = filepath::Clean(session_path);
  material += '\0';
  material += std::to_string(position);
  material += '\0';
  material += role;
  material += '\0';
  material += strings::TrimSpace(text);
  // 32 hex digits keep 128 bits of the hash.
  return "session-message-" + Sha256Hex(material).substr(0, 32);
}

std::vector<cap::ConversationMessage> CanonicalVisibleKnowledgeMessages(std::string_view session_path,
                                                                        std::span<const provider::Message> history,
                                                                        const SessionDisplayResolver& resolve) {
  std::vector<cap::ConversationMessage> out;
  // The position in an id counts the whole history, skipped entries included. For a user message,
  // an assistant tool call, a tool result and an answer, the two kept messages get positions 0 and
  // 3.
  for (size_t i = 0; i < history.size(); ++i) {
    const provider::Message& m = history[i];
    std::string text;
    if (m.role == provider::kRoleUser) {
      if (!IsVisibleHistoryUserMessage(resolve, m.role, m.content)) continue;
      // What is saved is the text as displayed, which may differ from the content stored in the
      // history.
      text = resolve ? resolve(m.content) : m.content;
    } else if (m.role == provider::kRoleAssistant) {
      // An assistant message that calls tools is dropped whole, even if it also carries text.
      if (!m.tool_calls.empty()) continue;
      text = m.content;
    } else {
      continue;
    }
    std::string trimmed = strings::Trimmed(text);
    if (trimmed.empty()) continue;
    std::string role(m.role);
    // Braced initialisers are evaluated left to right, so the id is computed before the text is
    // moved away.
    out.push_back({KnowledgeSessionMessageID(session_path, i, role, trimmed), role, std::move(trimmed)});
  }
  return out;
}

// Returns the session's copy of the message the request means. An id that matches nothing is not
// fatal, since equal text still finds the message.
Result<cap::ConversationMessage> MatchAuthoritativeKnowledgeMessage(std::span<const cap::ConversationMessage> messages,
                                                                    const DesktopKnowledgeCaptureRequest& request) {
  std::string_view id = strings::TrimSpace(request.message_id);
  std::string_view content = strings::TrimSpace(request.content);
  const std::string role = strings::ToLower(strings::TrimSpace(request.role));
  // Searching from the end makes the newest of several identical texts win when the request has no
  // id.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!id.empty() && id == it->message_id) return *it;
    // Both sides are trimmed, so " Yes " finds "Yes". An empty role accepts either speaker, and
    // blank content matches nothing because blank messages were dropped when the list was built.
    if (content == it->content && (role.empty() || role == it->role)) return *it;
  }
  return Fail(kErrKnowledgeNotAuthoritative);
}

Result<AuthoritativeKnowledgeMessages> CollectAuthoritativeKnowledgeMessages(KnowledgeDesktop& bridge,
                                                                            std::string_view tab_id,
                                                                            std::string_view session_path) {
  KnowledgeHost& host = bridge.host();
  auto [tab, first_ctrl] = host.KnowledgeTabs().TabAndCtrlByID(strings::TrimSpace(tab_id));
  // The controller found here merely shows that the tab has one. It was read before the lock and
  // may be replaced by the time the lock is held, so it is read again below.
  if (!tab || !first_ctrl) return Fail(host.KnowledgeWorkspaceNotReady(tab.get()));
  AuthoritativeKnowledgeMessages out;
  // Held to the end of the capture: the controller cannot be swapped meanwhile.
  out.hold.rank = std::make_unique<LockRankGuard>(LockRank::kTabController);
  // A shared lock lets other readers of the controller continue. The rank guard is set up first so
  // that the lock order is registered before the lock is taken.
  out.hold.lock = std::shared_lock(tab->controller_mu);
  std::shared_ptr<control::SessionAPI> ctrl = host.KnowledgeTabs().CurrentCtrlForTab(tab);
  if (!ctrl) return Fail(host.KnowledgeWorkspaceNotReady(tab.get()));
  out.tab = bridge.SnapshotOf(*tab);
  const std::string requested = strings::Trimmed(session_path);
  const std::string tab_path = strings::Trimmed(out.tab.session_path);
  const std::string ctrl_path = strings::Trimmed(ctrl->SessionPath());
  if (out.tab.read_only) return Fail(kErrKnowledgeReadOnlyCapture);
  // The tab and its controller must both name a session, and the same one. A path in the request
  // must agree as well, but an empty one accepts the tab's session.
  if (tab_path.empty() || ctrl_path.empty() || !SameDesktopPath(tab_path, ctrl_path) ||
      (!requested.empty() && !SameDesktopPath(requested, tab_path)))
    return Fail(kErrKnowledgeExactSession);
  std::vector<provider::Message> history = ctrl->History();
  // The resolver is handed to the visibility check and called again for the text, so remembering
  // its answers saves repeated work.
  SessionDisplayResolver resolve =
      MemoizedDisplayResolver(SessionDisplayResolverFor(ControllerSessionDir(ctrl.get()), ctrl_path));
  out.messages = CanonicalVisibleKnowledgeMessages(ctrl_path, history, resolve);
  // A session with nothing to show is refused here instead of being saved as an empty source.
  if (out.messages.empty()) return Fail(kErrKnowledgeNothingVisible);
  return out;
}

Result<PreparedKnowledgeCapture> PrepareKnowledgeMessageCapture(KnowledgeDesktop& bridge,
                                                                const DesktopKnowledgeCaptureRequest& request) {
  AuthoritativeKnowledgeMessages found =
      TRY(CollectAuthoritativeKnowledgeMessages(bridge, request.tab_id, request.session_path));
  cap::ConversationMessage match = TRY(MatchAuthoritativeKnowledgeMessage(found.messages, request));
  // Moving the hold into the result keeps the controller locked after the collected messages are
  // gone. The match is a copy, so it does not depend on them.
  PreparedKnowledgeCapture out{CaptureRequestForTab(bridge, found.tab, request), std::move(found.hold)};
  out.request.source_type = "message";
  out.request.title = CoalesceDesktop({request.title, found.tab.topic_title});
  // Id, role and content come from the matched message, so an outdated id or a role in other
  // letter case in the request is not carried into the library.
  out.request.message_id = std::move(match.message_id);
  out.request.role = std::move(match.role);
  out.request.content = std::move(match.content);
  out.request.selection = request.selection;
  out.request.tags = {"会话收藏"};
  return out;
}

Result<PreparedKnowledgeCapture> PrepareKnowledgeConversationCapture(KnowledgeDesktop& bridge,
                                                                     const DesktopKnowledgeCaptureRequest& request) {
  AuthoritativeKnowledgeMessages found =
      TRY(CollectAuthoritativeKnowledgeMessages(bridge, request.tab_id, request.session_path));
  PreparedKnowledgeCapture out{CaptureRequestForTab(bridge, found.tab, request), std::move(found.hold)};
  out.request.source_type = "conversation";
  // The last choice is the fixed Chinese title, whatever language the interface speaks.
  out.request.title =
      CoalesceDesktop({request.title, found.tab.topic_title, i18n::text::kStoredConversationTitle.zh});
  // The whole visible conversation is saved; the request's own message id, role, content and
  // selection play no part here.
  out.request.messages = std::move(found.messages);
  out.request.tags = {"会话"};
  out.request.continuous_sync = request.continuous_sync;
  return out;
}

Result<cap::CaptureResult> KnowledgeCaptureMessage(KnowledgeDesktop& bridge,
                                                   const DesktopKnowledgeCaptureRequest& request) {
  return RunKnowledgeCapture(bridge, request, PrepareKnowledgeMessageCapture, "message_saved");
}

Result<cap::CaptureResult> KnowledgeCaptureConversation(KnowledgeDesktop& bridge,
                                                        const DesktopKnowledgeCaptureRequest& request) {
  return RunKnowledgeCapture(bridge, request, PrepareKnowledgeConversationCapture, "conversation_saved");
}

Error KnowledgeSetConversationSync(KnowledgeDesktop& bridge, std::string_view source_id, bool enabled) {
  std::shared_ptr<knowledge::Service> service = TRY(bridge.OrvelKnowledge());
  auto synced = cap::SetConversationSync(bridge.BootContext(), *service, source_id, enabled);
  // A failed change is handed to the announcement too, which decides what is returned. If the
  // service cannot be opened, the function has already returned without announcing.
  return bridge.Announce(synced ? Error{} : synced.error(), "conversation_sync", source_id);
}

Result<DesktopKnowledgeConversationState> KnowledgeConversationState(KnowledgeDesktop& bridge,
                                                                    std::string_view tab_id,
                                                                    std::string_view session_path) {
  std::shared_ptr<knowledge::Service> service = TRY(bridge.OrvelKnowledge());
  KnowledgeTabSnapshot tab = TRY(bridge.KnowledgeCaptureTab(tab_id, session_path));
  std::vector<knowledge::Source> sources = TRY(service->ListSources());
  DesktopKnowledgeConversationState state;
  // One session can also have sources saved from single messages; the type test keeps those from
  // counting as the saved conversation.
  auto source = std::ranges::find_if(sources, [&](const knowledge::Source& s) {
    return s.type == "conversation" && SameDesktopPath(s.session_path, tab.session_path);
  });
  // A conversation that was not saved is an ordinary answer, not an error.
  if (source == sources.end()) return state;
  state.saved = true;
  state.source_id = source->id;
  // The scope the conversation was saved with is the source's own until organising
  // derives an item from it; the item's, once there is one.
  state.scope = source->project_ids.empty() ? "global" : "project";
  state.continuous_sync = source->continuous_sync;
  // Archived and trashed items are included, so a conversation whose item was put away still
  // reports that item's id.
  auto items = service->ListKnowledgeItems({.project_id = "", .include_archived = true, .include_trashed = true});
  // The source alone proves the conversation is saved, so failing to list items costs the
  // knowledge id, not the whole answer.
  if (!items) return state;
  for (const knowledge::KnowledgeItem& item : *items) {
    // The first listed item that rests on this source supplies the id, even if others rest on it
    // too.
    if (std::ranges::find(item.source_ids, source->id) == item.source_ids.end()) continue;
    state.knowledge_id = item.id;
    if (!item.project_ids.empty()) state.scope = "project";
    break;
  }
  return state;
}

}  // namespace kestrune::desktop
