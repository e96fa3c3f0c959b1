// The identities of a tab's events, the payload the page receives and the activity
// word a tab shows.
#include "base/hash.h"
#include "base/strings.h"
#include "control/session_api.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_sink.h"
#include "eventwire/wire.h"

namespace kestrune::desktop {

std::string OpaqueSessionIDForPath(std::string_view session_path) {
  // The path is made canonical before hashing, so two spellings that canonicalize alike share one
  // identity. SHA-256 gives 32 bytes; the first 16 become the 32 hex digits after the prefix.
  std::string canonical = CanonicalTabSessionPath(session_path);
  if (canonical.empty()) return "";
  return "session_" + HexEncode(Sha256(canonical).substr(0, 16));
}

std::string NewEventIdentity(std::string_view prefix, const IdSource& source) {
  return std::string(prefix) + detail::RandomHexOrTime(source, 16);
}

std::string TabCurrentSessionPath(const WorkspaceTab* tab) {
  if (tab == nullptr) return "";
  return std::string(strings::TrimSpace(CurrentSessionPath(*tab)));
}

std::pair<std::string, std::string> EnsureEventIdentity(WorkspaceTab* tab) {
  if (tab == nullptr) return {};
  // The path's identity is worked out up front, while random ones are drawn inside the callables,
  // so nothing random is spent on a tab that already has its pair. A session without a path gets a
  // random identity.
  std::string from_path = OpaqueSessionIDForPath(TabCurrentSessionPath(tab));
  return tab->event_identity.Ensure(
      [&] { return from_path.empty() ? NewEventIdentity("session_") : from_path; },
      [] { return NewEventIdentity("binding_"); });
}

std::pair<std::string, std::string> RotateEventIdentity(WorkspaceTab* tab, std::string_view session_path) {
  if (tab == nullptr) return {};
  // Unlike EnsureEventIdentity, this overwrites the pair on the tab. The tab's sink is not
  // touched: the caller has to hand it the returned pair through SetEventIdentity, or events keep
  // the earlier route.
  std::string session_id = OpaqueSessionIDForPath(session_path);
  if (session_id.empty()) session_id = NewEventIdentity("session_");
  std::string binding_id = NewEventIdentity("binding_");
  tab->event_identity.Set(session_id, binding_id);
  return {session_id, binding_id};
}

std::pair<std::string, std::string> EventIdentitySnapshot(WorkspaceTab* tab) {
  if (tab == nullptr) return {};
  return tab->event_identity.Get();
}

void AdoptEventSink(WorkspaceTab* tab, std::shared_ptr<TabEventSink> sink, std::string_view session_path) {
  if (tab == nullptr || !sink) return;
  auto route = sink->EventRouteSnapshot();
  std::string from_path = OpaqueSessionIDForPath(session_path);
  // The session file decides the session identity, while the sink keeps the binding it was made
  // with. A blank path leaves both as they are.
  if (!from_path.empty() && from_path != route.session_id)
    sink->SetEventIdentity(from_path, route.binding_id);
  // Read again because the call above may have changed the route; the tab must store the same pair
  // its new sink stamps on events.
  route = sink->EventRouteSnapshot();
  tab->event_identity.Set(route.session_id, route.binding_id);
  tab->sink = std::move(sink);
}

Json ToWireTabWithIdentity(std::string_view tab_id, std::string_view session_id, std::string_view binding_id,
                           const event::Event& e) {
  Json j = eventwire::ToWire(e);
  j["tabId"] = tab_id;
  j["sessionId"] = session_id;
  j["bindingId"] = binding_id;
  if (e.session_hit != 0) j["sessionHitTokens"] = e.session_hit;
  if (e.session_miss != 0) j["sessionMissTokens"] = e.session_miss;
  return j;
}

bool IsBackgroundJobLifecycleNotice(const event::Event& e) {
  if (e.kind != event::Kind::kNotice) return false;
  std::string_view text = strings::TrimSpace(e.text);
  // The prefix is 11 characters with its blank. The markers below carry a blank and a colon, so
  // "background shell started: npm test" matches while "background job is slow" does not.
  if (text.size() < 11 || !strings::HasPrefix(text, "background ")) return false;
  for (std::string_view marker : {" started: ", " finished: ", " failed: ", " killed: "})
    if (strings::Contains(text, marker)) return true;
  return false;
}

std::optional<std::string> TopicActivityStatusFromEvent(const event::Event& e) {
  using event::Kind;
  // An empty word and nullopt differ: "" clears the word stored on the tab, nullopt leaves it
  // standing. A kind that should not disturb the shown activity, such as usage or a phase,
  // therefore has to end in nullopt.
  switch (e.kind) {
    case Kind::kText:
    case Kind::kMessage:
      return "streaming";
    case Kind::kApprovalRequest:
    case Kind::kAskRequest:
      return "waiting_confirmation";
    case Kind::kTurnDone:
      // A turn the person stopped did not fail.
      return e.err && e.run_outcome != event::kRunCancelled ? "error" : "";
    case Kind::kNotice:
      if (IsBackgroundJobLifecycleNotice(e)) return "";
      return std::nullopt;
    case Kind::kTurnStarted:
    case Kind::kReasoning:
    case Kind::kToolDispatch:
    case Kind::kToolResult:
    case Kind::kCompactionStarted:
    case Kind::kCompactionDone:
    case Kind::kToolProgress:
    case Kind::kRetrying:
      return "thinking";
    default:
      return std::nullopt;
  }
}

std::string NormalizeTopicStatus(std::string_view status) {
  // Compared exactly, case included: "Thinking" is not known and gives "".
  for (std::string_view known :
       {"error", "paused", "thinking", "streaming", "background_job", "waiting_confirmation"})
    if (status == known) return std::string(status);
  return "";
}

std::string ActivityStatusForTab(const WorkspaceTab* tab) {
  if (tab == nullptr) return "";
  std::string stored = NormalizeTopicStatus(tab->activity_status);
  // With no controller there is no run state to ask, so the stored word stands.
  if (!tab->ctrl) return stored;
  control::RuntimeStatus run = tab->ctrl->RuntimeStatus();
  // The order of these tests is the priority. A prompt waiting for an answer wins even over a
  // stored "error" with no turn running.
  if (run.PendingPrompt) return "waiting_confirmation";
  // An empty word or an "error" says nothing of the turn now running, so it shows as "thinking";
  // "streaming" is kept.
  if (run.Running) return stored.empty() || stored == "error" ? "thinking" : stored;
  if (run.BackgroundJobs > 0) return "background_job";
  // Nothing runs any more, so "streaming" or "thinking" is stale and dropped; "error" and "paused"
  // describe a tab at rest and stay.
  if (stored == "error" || stored == "paused") return stored;
  return "";
}

std::optional<std::string> SessionPathFromTelemetrySidecar(std::string_view path) {
  constexpr std::string_view kSuffix = ".telemetry.json";
  std::string_view p = strings::TrimSpace(path);
  if (p.size() <= 14 || !strings::HasSuffix(p, kSuffix)) return std::nullopt;
  // The suffix is cut off and the rest trimmed again; a path made of the suffix alone leaves
  // nothing and gives nullopt.
  std::string_view session = strings::TrimSpace(p.substr(0, p.size() - kSuffix.size()));
  if (session.empty()) return std::nullopt;
  return std::string(session);
}

}  // namespace kestrune::desktop
