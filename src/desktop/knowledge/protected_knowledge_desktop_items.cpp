// Protected items from the page. The capability is spent first, so a call that fails
// later has still used it up; every failure the page sees is "protected knowledge is
// unavailable", except that a save or delete the vault committed without finishing
// its check is a success with that status, since the change exists.
#include "desktop/knowledge/knowledge_protected_items.h"

#include "base/json_shape.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "desktop/knowledge/knowledge_protected_auth.h"
#include "desktop/knowledge/knowledge_protected_call.h"
#include "desktop/knowledge/knowledge_protected_key.h"
#include "desktop/knowledge/protected_knowledge_desktop.h"
#include "knowledge/vault/errors.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

namespace {

using knowledge::ProtectedAccessContext;
using knowledge::vault::ProtectedAccessEvent;
using knowledge::vault::ProtectedItem;
using knowledge::vault::ProtectedSecret;

// One table serves both the registered wire shape and the FromJson below, so renaming a member
// here changes what the page may send and what is decoded together. The order of entries matches
// nothing else; the pairing of name and member pointer is what counts.
constexpr auto kSaveRequestFields = json::Fields(
    json::Field{"actor", &DesktopKnowledgeSaveProtectedRequest::actor, json::Omit::kEmpty},
    json::Field{"capability", &DesktopKnowledgeSaveProtectedRequest::capability},
    json::Field{"category", &DesktopKnowledgeSaveProtectedRequest::category},
    json::Field{"service", &DesktopKnowledgeSaveProtectedRequest::service, json::Omit::kEmpty},
    json::Field{"accountAlias", &DesktopKnowledgeSaveProtectedRequest::account_alias, json::Omit::kEmpty},
    json::Field{"tags", &DesktopKnowledgeSaveProtectedRequest::tags, json::Omit::kEmpty},
    json::Field{"projectId", &DesktopKnowledgeSaveProtectedRequest::project_id, json::Omit::kEmpty},
    json::Field{"secret", &DesktopKnowledgeSaveProtectedRequest::secret},
    json::Field{"localMode", &DesktopKnowledgeSaveProtectedRequest::local_mode, json::Omit::kEmpty},
    json::Field{"modelSend", &DesktopKnowledgeSaveProtectedRequest::model_send, json::Omit::kEmpty});

constexpr auto kSearchRequestFields = json::Fields(
    json::Field{"actor", &DesktopKnowledgeProtectedSearchRequest::actor, json::Omit::kEmpty},
    json::Field{"capability", &DesktopKnowledgeProtectedSearchRequest::capability},
    json::Field{"query", &DesktopKnowledgeProtectedSearchRequest::query, json::Omit::kEmpty});

// Shared by reveal, copy and delete. The id decoded here is also the scope each of them spends its
// capability under, so a capability issued for one item does not fit a request that names another.
constexpr auto kIDRequestFields =
    json::Fields(json::Field{"actor", &DesktopKnowledgeProtectedIDRequest::actor, json::Omit::kEmpty},
                 json::Field{"capability", &DesktopKnowledgeProtectedIDRequest::capability},
                 json::Field{"id", &DesktopKnowledgeProtectedIDRequest::id});

// The one reply in these tables that carries a secret's value to the page. Copy answers with a
// delay alone, and the item view has no member for a value.
constexpr auto kRevealFields = json::Fields(json::Field{"itemId", &DesktopKnowledgeProtectedReveal::item_id},
                                            json::Field{"value", &DesktopKnowledgeProtectedReveal::value});
KESTRUNE_WIRE_RECORD(DesktopKnowledgeProtectedReveal, kRevealFields, "KnowledgeProtectedReveal");
constexpr auto kCopyFields =
    json::Fields(json::Field{"clearAfterSeconds", &DesktopKnowledgeProtectedCopyResult::clear_after_seconds});
KESTRUNE_WIRE_RECORD(DesktopKnowledgeProtectedCopyResult, kCopyFields, "KnowledgeProtectedCopyResult");

constexpr auto kMutationFields =
    json::Fields(json::Field{"status", &DesktopKnowledgeProtectedMutationResult::status});
KESTRUNE_WIRE_RECORD(DesktopKnowledgeProtectedMutationResult, kMutationFields, "KnowledgeProtectedMutationResult");

// The page's forms of an item (its metadata, never a value) and of an access event,
// with the times as RFC 3339 text.
struct ProtectedItemPolicyPart {
  std::string local_mode;
  std::string model_send;
  int64_t epoch = 0;
};
// PageViewOf fills this by position, and most neighbours are plain strings, so two members swapped
// here would still compile and send values under the wrong names. Change the order in both places
// together.
struct ProtectedItemPageView {
  std::string id, category, service, account_alias;
  std::vector<std::string> tags;
  std::string project_id;
  std::vector<std::string> source_refs;
  ProtectedItemPolicyPart policy;
  std::string created_at, updated_at;
};
// Eight strings in a row, filled by position in ProtectedAccessEventsJson: the compiler cannot
// notice a changed order, so the two must be kept in step.
struct ProtectedAccessEventPageView {
  std::string actor, operation, item_id, purpose, decision, grant_id, result, at;
};
// The result as written: the page's form of the item beside the status.
struct ProtectedSaveResultPageView {
  ProtectedItemPageView item;
  std::string status;
};

constexpr auto kItemPolicyPartFields = json::Fields(json::Field{"localMode", &ProtectedItemPolicyPart::local_mode},
                                                    json::Field{"modelSend", &ProtectedItemPolicyPart::model_send},
                                                    json::Field{"epoch", &ProtectedItemPolicyPart::epoch});
// The nested policy needs its own to_json, since it is a record inside a record: the item's table
// points at the whole part, and this turns it into the object under "policy".
void to_json(Json& j, const ProtectedItemPolicyPart& v) { json::Encode(j, v, kItemPolicyPartFields); }

constexpr auto kItemPageViewFields = json::Fields(
    json::Field{"id", &ProtectedItemPageView::id}, json::Field{"category", &ProtectedItemPageView::category},
    json::Field{"service", &ProtectedItemPageView::service},
    json::Field{"accountAlias", &ProtectedItemPageView::account_alias},
    json::Field{"tags", &ProtectedItemPageView::tags}, json::Field{"projectId", &ProtectedItemPageView::project_id},
    json::Field{"sourceRefs", &ProtectedItemPageView::source_refs},
    json::Field{"policy", &ProtectedItemPageView::policy},
    json::Field{"createdAt", &ProtectedItemPageView::created_at},
    json::Field{"updatedAt", &ProtectedItemPageView::updated_at});
void to_json(Json& j, const ProtectedItemPageView& v) { json::Encode(j, v, kItemPageViewFields); }

constexpr auto kAccessEventPageViewFields = json::Fields(
    json::Field{"actor", &ProtectedAccessEventPageView::actor},
    json::Field{"operation", &ProtectedAccessEventPageView::operation},
    json::Field{"itemId", &ProtectedAccessEventPageView::item_id},
    json::Field{"purpose", &ProtectedAccessEventPageView::purpose},
    json::Field{"decision", &ProtectedAccessEventPageView::decision},
    json::Field{"grantId", &ProtectedAccessEventPageView::grant_id},
    json::Field{"result", &ProtectedAccessEventPageView::result}, json::Field{"at", &ProtectedAccessEventPageView::at});
void to_json(Json& j, const ProtectedAccessEventPageView& v) { json::Encode(j, v, kAccessEventPageViewFields); }

constexpr auto kSaveResultPageViewFields = json::Fields(json::Field{"item", &ProtectedSaveResultPageView::item},
                                                        json::Field{"status", &ProtectedSaveResultPageView::status});
void to_json(Json& j, const ProtectedSaveResultPageView& v) { json::Encode(j, v, kSaveResultPageViewFields); }

// Copies the item member by member instead of encoding the vault's type directly. A member added
// to ProtectedItem therefore stays off the page until it is added to the view, to its table and
// here.
ProtectedItemPageView PageViewOf(const ProtectedItem& item) {
  return {item.id,
          item.category,
          item.service,
          item.account_alias,
          item.tags,
          item.project_id,
          item.source_refs,
          {item.policy.local_mode, item.policy.model_send, item.policy.epoch},
          FormatRFC3339Nano(item.created_at),
          FormatRFC3339Nano(item.updated_at)};
}

// Wipes a secret buffer on every way out of a method.
struct SecretWipe {
  // Held by reference, so the string must be declared before its guard: locals are destroyed in
  // reverse order, and the wipe then runs while the string still exists. The guard clears the
  // buffer the string has at that moment; copies made elsewhere need guards of their own.
  std::string& bytes;
  ~SecretWipe() { clearProtectedDesktopBytes(bytes); }
};

}  // namespace

// Registered under the names the page uses, not the C++ names of the view types, so a view type
// can be renamed without changing the wire.
KESTRUNE_WIRE_RECORD(ProtectedItemPageView, kItemPageViewFields, "ProtectedItem");
KESTRUNE_WIRE_RECORD(ProtectedAccessEventPageView, kAccessEventPageViewFields, "ProtectedAccessEvent");
KESTRUNE_WIRE_RECORD(ProtectedSaveResultPageView, kSaveResultPageViewFields, "KnowledgeProtectedSaveResult");
// The page may send "actor"; it is read and has no effect, since every desktop call
// acts as the trusted local user.
KESTRUNE_WIRE_REQUEST(DesktopKnowledgeSaveProtectedRequest, kSaveRequestFields, "KnowledgeSaveProtectedRequest");
KESTRUNE_WIRE_REQUEST(DesktopKnowledgeProtectedSearchRequest, kSearchRequestFields,
                      "KnowledgeProtectedSearchRequest");
KESTRUNE_WIRE_REQUEST(DesktopKnowledgeProtectedIDRequest, kIDRequestFields, "KnowledgeProtectedIDRequest");

Error FromJson(const Json& j, DesktopKnowledgeSaveProtectedRequest* out) {
  return json::Decode(j, out, kSaveRequestFields, "DesktopKnowledgeSaveProtectedRequest");
}
Error FromJson(const Json& j, DesktopKnowledgeProtectedSearchRequest* out) {
  return json::Decode(j, out, kSearchRequestFields, "DesktopKnowledgeProtectedSearchRequest");
}
Error FromJson(const Json& j, DesktopKnowledgeProtectedIDRequest* out) {
  return json::Decode(j, out, kIDRequestFields, "DesktopKnowledgeProtectedIDRequest");
}

Json ProtectedItemJson(const ProtectedItem& item) { return Json(PageViewOf(item)); }

// Starts from an explicit array, because a default Json is null: no items gives [] and the page
// can loop over the answer without a special case.
Json ProtectedItemsJson(const std::vector<ProtectedItem>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(PageViewOf(item));
  return out;
}

// Built like the item list, with an empty audit given as [] and each event's time turned into text
// on the way.
Json ProtectedAccessEventsJson(const std::vector<ProtectedAccessEvent>& events) {
  Json out = Json::array();
  for (const auto& e : events)
    out.push_back(ProtectedAccessEventPageView{e.actor, e.operation, e.item_id, e.purpose, e.decision, e.grant_id,
                                               e.result, FormatRFC3339Nano(e.at)});
  return out;
}

// The result holds the vault's own form of the item, so it is converted only here, when written.
// Going through PageViewOf gives a saved item the same shape as one found by a search.
void to_json(Json& j, const DesktopKnowledgeProtectedSaveResult& v) {
  j = Json(ProtectedSaveResultPageView{PageViewOf(v.item), v.status});
}
void to_json(Json& j, const DesktopKnowledgeProtectedReveal& v) { json::Encode(j, v, kRevealFields); }
void to_json(Json& j, const DesktopKnowledgeProtectedCopyResult& v) { json::Encode(j, v, kCopyFields); }
void to_json(Json& j, const DesktopKnowledgeProtectedMutationResult& v) { json::Encode(j, v, kMutationFields); }

// Sorts a vault answer into three cases. No error gives the complete status;
// kErrProtectedCommitUnverified gives the unverified one, as the change is already in the vault;
// any other error gives "", which callers must read as failure and not pass on as a status. Save
// and delete both decide this way, so a new error that still means "committed" belongs here.
std::string_view protectedMutationStatusFromError(const Error& err) {
  if (!err) return kProtectedStatusComplete;
  if (err.Is(knowledge::vault::kErrProtectedCommitUnverified)) return kProtectedStatusUnverified;
  return "";
}

// Save and delete call this only after the vault has committed. It carries a kind and an item id,
// so listeners learn that something changed and must ask for the item themselves.
void ProtectedKnowledgeDesktop::EmitProtectedKnowledgeChanged(std::string_view kind, std::string_view id) {
  EmitKnowledgeChanged(kind, id);
}

// Unlike the other methods here, this one does not go through runDesktopProtectedCall: it
// authenticates, builds its access and maps the errors itself, because whether authentication is
// needed depends on the mode the request asks for.
Result<DesktopKnowledgeProtectedSaveResult> ProtectedKnowledgeDesktop::KnowledgeSaveProtected(
    DesktopKnowledgeSaveProtectedRequest request) {
  std::string secret = std::move(request.secret);
  clearProtectedDesktopBytes(request.secret);
  // Set up before the first check, so a refused capability or a vault that cannot be had still
  // clears the secret on return.
  SecretWipe wipe{secret};
  // The scope is empty because a new item has no id yet to bind the capability to.
  if (!ConsumeProtectedCapability(request.capability, "save", "")) return Fail(kErrProtectedKnowledgeUnavailable);
  auto vault = ProtectedVaultForBridge();
  if (!vault) return Fail(kErrProtectedKnowledgeUnavailable);
  bool authenticated = false;
  // A strict item asks for the user's consent even to be stored. With any other mode the prompt is
  // skipped and the access below is made with authenticated false, so the vault is told truthfully
  // which of the two happened.
  if (request.local_mode == "strict") {
    // No authenticator means a strict save is refused; it must not fall through to an
    // unauthenticated one.
    std::shared_ptr<PlatformProtectedAuthenticator> auth = ProtectedAuthenticator();
    if (!auth) return Fail(kErrProtectedKnowledgeUnavailable);
    if (Error denied = auth->Authenticate(i18n::Say(i18n::text::kAuthSave)))
      return Fail(protectedAuthenticationRefusal(denied));
    authenticated = true;
  }
  auto access = NewDesktopProtectedAccess("save", authenticated);
  if (!access) return Fail(kErrProtectedKnowledgeUnavailable);
  knowledge::SaveProtectedRequest save;
  save.category = request.category;
  save.service = request.service;
  save.account_alias = request.account_alias;
  save.tags = request.tags;
  save.project_id = request.project_id;
  // The last value is the policy's epoch. The page has no field for it, so a save starts from 0.
  save.policy = knowledge::ProtectedItemPolicy{request.local_mode, request.model_send, 0};
  save.secret = secret;
  // The assignment above made a second copy of the secret in its own buffer, which the first guard
  // does not reach. Declared after save, this guard runs before save is destroyed.
  SecretWipe wipe_copy{save.secret};
  ProtectedItem item;
  const Error err = (*vault)->SaveProtected(BootContext(), *access, save, &item);
  // From here the status decides, not err: an unverified commit has err set and a status too, and
  // must go on as a success. Testing err alone would tell the page that an item now in the vault
  // was not saved.
  const std::string_view status = protectedMutationStatusFromError(err);
  // A full disk and a refused owner password keep their own errors, while the remaining vault
  // failures are folded into the one general refusal.
  if (status.empty() && protectedDiskFull(err)) return Fail(kErrProtectedDiskFull);
  if (status.empty()) return Fail(err.Is(kErrProtectedOwnerPasswordRefused) ? err : kErrProtectedKnowledgeUnavailable);
  // Only two cases are left, no error or an unverified commit, so err alone picks the kind. The
  // event has to go out before the return below, which moves the item and its id away.
  EmitProtectedKnowledgeChanged(err ? "protected_saved_verification_incomplete" : "protected_saved", item.id);
  return DesktopKnowledgeProtectedSaveResult{std::move(item), std::string(status)};
}

// Finds items by their metadata. The scope is empty as no single item is named, and the reason
// text is empty too, where reveal, copy and delete pass one.
Result<std::vector<ProtectedItem>> ProtectedKnowledgeDesktop::KnowledgeSearchProtected(
    const DesktopKnowledgeProtectedSearchRequest& request) {
  if (!ConsumeProtectedCapability(request.capability, "metadata_search", ""))
    return Fail(kErrProtectedKnowledgeUnavailable);
  auto vault = TRY(ProtectedVaultForBridge());
  auto [items, err] = runDesktopProtectedCall<std::vector<ProtectedItem>>(
      this, "metadata_search", "", [&](const ProtectedAccessContext& access) {
        std::vector<ProtectedItem> found;
        Error e = vault->SearchProtected(BootContext(), access, request.query, &found);
        // The list and the error travel together as a pair; whatever was found before a failure is
        // dropped by the check on err below.
        return std::pair(std::move(found), e);
      });
  if (err) return Fail(err);
  // The name comes from a structured binding, which the language does not move from by itself on
  // return; without std::move the whole list would be copied.
  return std::move(items);
}

Result<DesktopKnowledgeProtectedReveal> ProtectedKnowledgeDesktop::KnowledgeRevealProtected(
    const DesktopKnowledgeProtectedIDRequest& request) {
  if (!ConsumeProtectedCapability(request.capability, "reveal", request.id))
    return Fail(kErrProtectedKnowledgeUnavailable);
  auto vault = TRY(ProtectedVaultForBridge());
  auto [secret, err] = runDesktopProtectedCall<ProtectedSecret>(
      this, "reveal", i18n::Say(i18n::text::kAuthReveal), [&](const ProtectedAccessContext& access) {
        ProtectedSecret s;
        Error e = vault->RevealProtected(BootContext(), access, request.id, &s);
        return std::pair(std::move(s), e);
      });
  // Placed ahead of the error check, so a value the vault filled in before failing is cleared as
  // well.
  SecretWipe wipe{secret.secret};
  if (err) return Fail(err);
  // The reply gets a copy of its own. It is built before the guard's destructor runs, so wiping
  // the local buffer does not blank the answer.
  return DesktopKnowledgeProtectedReveal{request.id, std::string(secret.secret)};
}

// Hands the secret to the clipboard and never to the page. The value is fetched as in reveal, but
// under the "copy" operation, so a capability for one does not serve the other.
Result<DesktopKnowledgeProtectedCopyResult> ProtectedKnowledgeDesktop::KnowledgeCopyProtected(
    const DesktopKnowledgeProtectedIDRequest& request) {
  if (!ConsumeProtectedCapability(request.capability, "copy", request.id))
    return Fail(kErrProtectedKnowledgeUnavailable);
  auto vault = ProtectedVaultForBridge();
  if (!vault) return Fail(vault.error());
  auto [secret, err] = runDesktopProtectedCall<ProtectedSecret>(
      this, "copy", i18n::Say(i18n::text::kAuthCopy), [&](const ProtectedAccessContext& access) {
        ProtectedSecret s;
        Error e = (*vault)->CopyProtected(BootContext(), access, request.id, &s);
        return std::pair(std::move(s), e);
      });
  SecretWipe wipe{secret.secret};
  if (err) return Fail(err);
  // The delay the value was placed under, so the page can say when it goes.
  std::chrono::milliseconds delay{0};
  // A true result is an error here, as with the other Error values. If the value could not be
  // placed the page gets a refusal and no delay to show.
  if (clipboard_->PlaceProtectedClipboardValue(secret.secret, &delay)) return Fail(kErrProtectedKnowledgeUnavailable);
  // The cast drops part seconds: a delay of 30500 ms is reported as 30, so the page may count down
  // slightly early but not late.
  return DesktopKnowledgeProtectedCopyResult{std::chrono::duration_cast<std::chrono::seconds>(delay).count()};
}

Result<DesktopKnowledgeProtectedMutationResult> ProtectedKnowledgeDesktop::KnowledgeDeleteProtected(
    const DesktopKnowledgeProtectedIDRequest& request) {
  if (!ConsumeProtectedCapability(request.capability, "delete", request.id))
    return Fail(kErrProtectedKnowledgeUnavailable);
  auto vault = TRY(ProtectedVaultForBridge());
  // The bool is a filler, since the call returns a value beside its error and a delete has none to
  // give. Only err is looked at.
  auto [ignored, err] = runDesktopProtectedCall<bool>(
      this, "delete", i18n::Say(i18n::text::kAuthDelete), [&](const ProtectedAccessContext& access) {
        return std::pair(true, vault->DeleteProtected(BootContext(), access, request.id));
      });
  const std::string_view status = protectedMutationStatusFromError(err);
  // An empty status means the delete was not committed: no event is sent, and listeners keep
  // showing the item.
  if (status.empty()) return Fail(err);
  EmitProtectedKnowledgeChanged(err ? "protected_deleted_verification_incomplete" : "protected_deleted", request.id);
  return DesktopKnowledgeProtectedMutationResult{std::string(status)};
}

// Stricter than save and delete, which accept an unverified commit: here each error, that one
// included, becomes the refusal and the listed events are thrown away.
Result<std::vector<ProtectedAccessEvent>> ProtectedKnowledgeDesktop::KnowledgeProtectedAudit(
    const DesktopKnowledgeProtectedCapabilityRequest& request) {
  if (!ConsumeProtectedCapability(request.capability, "audit_review", ""))
    return Fail(kErrProtectedKnowledgeUnavailable);
  auto vault = TRY(ProtectedVaultForBridge());
  auto [events, err] = runDesktopProtectedCall<std::vector<ProtectedAccessEvent>>(
      this, "audit_review", "", [&](const ProtectedAccessContext& access) {
        std::vector<ProtectedAccessEvent> listed;
        Error e = vault->ListProtectedAccessEvents(BootContext(), access, &listed);
        return std::pair(std::move(listed), e);
      });
  // A list the vault calls incomplete, or a change it could not check, is no list.
  if (err) return Fail(kErrProtectedKnowledgeUnavailable);
  return std::move(events);
}

}  // namespace kestrune::desktop
