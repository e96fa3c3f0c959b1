// Native confirmations and one-time capabilities. The table keeps only the SHA-256 of
// each capability text, so nothing in memory can be replayed as one; lookup and
// removal happen under one hold of the protected lock, so a capability presented by
// two calls at once passes at most once.
#include "desktop/knowledge/knowledge_protected_call.h"

#include <cstring>

#include "base/hash.h"
#include "base/json_shape.h"
#include "base/random.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_host.h"
#include "desktop/knowledge/knowledge_protected_key.h"
#include "desktop/knowledge/knowledge_protected_scope.h"
#include "desktop/core/lock_order.h"
#include "desktop/knowledge/protected_knowledge_desktop.h"
#include "event/event.h"
#include "platform/shell/window.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

namespace {

// The decoder below and the wire macro both take this table, so a key changed here changes in both
// places at once.
constexpr auto kActionRequestFields = json::Fields(
    json::Field{"purpose", &DesktopKnowledgeProtectedActionRequest::purpose},
    json::Field{"itemId", &DesktopKnowledgeProtectedActionRequest::item_id, json::Omit::kEmpty},
    json::Field{"presentedService", &DesktopKnowledgeProtectedActionRequest::presented_service, json::Omit::kEmpty},
    json::Field{"presentedAccountAlias", &DesktopKnowledgeProtectedActionRequest::presented_account_alias,
                json::Omit::kEmpty},
    json::Field{"presentedItemIdSuffix", &DesktopKnowledgeProtectedActionRequest::presented_item_id_suffix,
                json::Omit::kEmpty},
    json::Field{"scope", &DesktopKnowledgeProtectedActionRequest::scope, json::Omit::kEmpty});
KESTRUNE_WIRE_REQUEST(DesktopKnowledgeProtectedActionRequest, kActionRequestFields, "KnowledgeProtectedActionRequest");

// expiresAt travels as Unix milliseconds, filled from the same expiry that the stored grant
// carries, so the page and the table agree on when the capability ends.
constexpr auto kCapabilityResultFields =
    json::Fields(json::Field{"capability", &DesktopKnowledgeProtectedCapabilityResult::capability},
                 json::Field{"expiresAt", &DesktopKnowledgeProtectedCapabilityResult::expires_at});
KESTRUNE_WIRE_RECORD(DesktopKnowledgeProtectedCapabilityResult, kCapabilityResultFields, "KnowledgeProtectedCapabilityResult");

constexpr auto kCapabilityRequestFields =
    json::Fields(json::Field{"capability", &DesktopKnowledgeProtectedCapabilityRequest::capability});
KESTRUNE_WIRE_REQUEST(DesktopKnowledgeProtectedCapabilityRequest, kCapabilityRequestFields, "KnowledgeProtectedCapabilityRequest");

// These purposes act on one protected item, so a capability for them has to name it. A purpose
// belongs in this list or in ItemlessPurpose; one found in neither is refused by
// validDesktopProtectedActionBinding, both when a capability is issued and when
// ConsumeProtectedCapability spends it.
bool ItemPurpose(std::string_view purpose) {
  return purpose == "copy" || purpose == "reveal" || purpose == "delete" || purpose == "handle_issue";
}

// These purposes concern the vault or its settings as a whole and must come without an item id. A
// new purpose needs an entry here or in ItemPurpose, and a label in protectedActionLabel, or the
// window confirmer refuses to ask about it.
bool ItemlessPurpose(std::string_view purpose) {
  for (std::string_view p : {"save", "export", "import", "audit_review", "metadata_search", "initialization_retry",
                             "start_new_vault", "settings_read", "settings_change", "grant_change"})
    if (purpose == p) return true;
  return false;
}

// Asks through the knowledge window's message dialog. The window is looked up anew on each call
// instead of being kept, so a question asked while there is no window fails as unavailable. The
// host is held by reference and must outlive this object.
class WindowProtectedActionConfirmer final : public ProtectedActionConfirmer {
 public:
  explicit WindowProtectedActionConfirmer(KnowledgeHost& host) : host_(host) {}

  Error Confirm(const ProtectedNativeConfirmationRequest& request) override {
    shell::Window* window = host_.KnowledgeWindow();
    // A purpose without a label is refused before a dialog opens, so the person is never asked to
    // approve an action the dialog cannot name.
    if (window == nullptr || protectedActionLabel(request.purpose).empty()) return kErrProtectedKnowledgeUnavailable;
    // The buttons read in the interface's language; the answer is told by the same text.
    const std::string proceed(i18n::Say(i18n::text::kProtectedConfirmContinue));
    // The two button texts must differ in every language: the answer comes back as the text of the
    // pressed button, and equal texts would make Cancel read as Continue.
    const std::string cancel(i18n::Say(i18n::text::kProtectedConfirmCancel));
    // Cancel is the default button, so going ahead takes a deliberate choice of the other one.
    shell::MessageDialogOptions options{.kind = shell::MessageKind::kQuestion,
                                        .title = std::string(i18n::Say(i18n::text::kProtectedConfirmTitle)),
                                        .message = protectedConfirmationMessage(request),
                                        .buttons = {proceed, cancel},
                                        .default_button = cancel};
    auto pressed = window->MessageDialog(options);
    // A dialog that could not be shown is unavailable; one that was shown and not
    // answered with Continue was the person's Cancel (or their closing it).
    if (!pressed) return kErrProtectedKnowledgeUnavailable;
    if (*pressed != proceed) return protectedConfirmationCancelled();
    return {};
  }

 private:
  KnowledgeHost& host_;
};

// Reaches the clipboard through the knowledge window, looked up on each call as in the confirmer
// above. A missing window is an error for both writing and reading, so it cannot be mistaken for
// an empty clipboard.
class WindowProtectedClipboard final : public ProtectedClipboard {
 public:
  explicit WindowProtectedClipboard(KnowledgeHost& host) : host_(host) {}
  Error WriteText(std::string_view text) override {
    shell::Window* window = host_.KnowledgeWindow();
    // The write yields an error value, so a true result here means failure. The flag tells the
    // window that the text is a protected value.
    if (window == nullptr || window->WriteClipboardText(text, /*protected_value=*/true))
      return kErrProtectedKnowledgeUnavailable;
    return {};
  }
  Result<std::string> ReadText() override {
    shell::Window* window = host_.KnowledgeWindow();
    if (window == nullptr) return Fail(kErrProtectedKnowledgeUnavailable);
    // A failed read keeps the window's own error, whereas a failed write is reduced to
    // unavailable.
    return window->ReadClipboardText();
  }

 private:
  KnowledgeHost& host_;
};

// Fills buf with exactly n bytes or returns an error. A short result from the source is refused
// instead of being used, since the remaining bytes of the buffer would stay predictable zeros.
Error SystemCapabilityRandom(char* buf, size_t n) {
  std::string bytes = RandomBytes(n);
  if (bytes.size() != n) return Error::New("random source failed");
  std::memcpy(buf, bytes.data(), n);
  // The temporary held the same bytes the capability is made from, so it is wiped once they are
  // copied.
  clearProtectedDesktopBytes(bytes);
  return {};
}

}  // namespace

Error FromJson(const Json& j, DesktopKnowledgeProtectedActionRequest* out) {
  return json::Decode(j, out, kActionRequestFields, "DesktopKnowledgeProtectedActionRequest");
}

void to_json(Json& j, const DesktopKnowledgeProtectedCapabilityResult& v) {
  json::Encode(j, v, kCapabilityResultFields);
}

Error FromJson(const Json& j, DesktopKnowledgeProtectedCapabilityRequest* out) {
  return json::Decode(j, out, kCapabilityRequestFields, "DesktopKnowledgeProtectedCapabilityRequest");
}

// Returns an empty view for an unknown purpose, which the window confirmer treats as a refusal.
// "model_use" has a label but is in neither purpose list, so no capability can be issued for it;
// its question can only be asked through ConfirmNatively.
std::string_view protectedActionLabel(std::string_view purpose) {
  // The table holds pointers to the texts, not translated strings, because it is built once while
  // the wording is looked up by Say on each call.
  static constexpr std::pair<std::string_view, const i18n::Text*> kLabels[] = {
      {"copy", &i18n::text::kProtectedActionCopy},
      {"reveal", &i18n::text::kProtectedActionReveal},
      {"delete", &i18n::text::kProtectedActionDelete},
      {"handle_issue", &i18n::text::kProtectedActionHandle},
      {"save", &i18n::text::kProtectedActionSave},
      {"export", &i18n::text::kProtectedActionExport},
      {"import", &i18n::text::kProtectedActionImport},
      {"audit_review", &i18n::text::kProtectedActionAudit},
      {"metadata_search", &i18n::text::kProtectedActionMetadata},
      {"initialization_retry", &i18n::text::kProtectedActionRetry},
      {"start_new_vault", &i18n::text::kProtectedActionStartNewVault},
      {"settings_read", &i18n::text::kProtectedActionSettingsRead},
      {"settings_change", &i18n::text::kProtectedActionSettingsChange},
      {"grant_change", &i18n::text::kProtectedActionGrantChange},
      {"model_use", &i18n::text::kProtectedActionModelUse},
  };
  for (auto [p, label] : kLabels)
    if (p == purpose) return i18n::Say(*label);
  return "";
}

// Builds the dialog's body from the question, then an optional item block and an optional scope
// block, each set off by a blank line. For an item with service "Mail" and no account alias, the
// block reads the service line with "Mail", the account line with the no-account text, and the
// line with the item's id suffix.
std::string protectedConfirmationMessage(const ProtectedNativeConfirmationRequest& request) {
  std::string message = i18n::SayF(i18n::text::kProtectedConfirmQuestionFmt, protectedActionLabel(request.purpose));
  if (request.item) {
    // An empty service or alias is replaced by an explicit text, so the person reads that none is
    // recorded instead of seeing a blank.
    const std::string service(request.item->Service.empty() ? i18n::Say(i18n::text::kProtectedNoService)
                                                             : std::string_view(request.item->Service));
    const std::string account(request.item->AccountAlias.empty() ? i18n::Say(i18n::text::kProtectedNoAccount)
                                                                  : std::string_view(request.item->AccountAlias));
    message += "\n\n" + i18n::SayF(i18n::text::kProtectedConfirmServiceFmt, service);
    message += "\n" + i18n::SayF(i18n::text::kProtectedConfirmAccountFmt, account);
    message += "\n" + i18n::SayF(i18n::text::kProtectedConfirmItemFmt, request.item->ItemIDSuffix);
  }
  // A display scope wins over the canonical one, so at most one scope line appears. Without it,
  // the canonical scope is turned into a label first.
  if (!request.display_scope.empty()) {
    message += "\n\n" + i18n::SayF(i18n::text::kProtectedConfirmScopeFmt, request.display_scope);
  } else if (!request.scope.empty()) {
    message += "\n\n" + i18n::SayF(i18n::text::kProtectedConfirmScopeFmt, protectedActionScopeLabel(request.scope));
  }
  return message;
}

// Wraps both sentinels: a caller that only tests for unavailable still matches, while one that
// cares can tell that the person declined. The reply kind carries the same distinction to the
// page.
Error protectedConfirmationCancelled() {
  return shell::WithReplyKind(Errorf("%w: %w", kErrProtectedKnowledgeUnavailable, kErrProtectedConfirmationCancelled),
                              kProtectedConfirmationCancelledReply);
}

std::shared_ptr<ProtectedClipboard> NewWindowProtectedClipboard(KnowledgeHost& host) {
  return std::make_shared<WindowProtectedClipboard>(host);
}

std::shared_ptr<ProtectedActionConfirmer> NewWindowProtectedActionConfirmer(KnowledgeHost& host) {
  return std::make_shared<WindowProtectedActionConfirmer>(host);
}

// Ties each purpose to the presence or absence of an item id. "export" with an empty id passes and
// "export" with any id fails, while "reveal" depends on the id being well formed.
bool validDesktopProtectedActionBinding(std::string_view purpose, std::string_view item_id) {
  if (ItemPurpose(purpose)) return validDesktopProtectedItemID(item_id);
  return ItemlessPurpose(purpose) && item_id.empty();
}

std::shared_ptr<PlatformProtectedAuthenticator> desktopProtectedAuthenticator(ProtectedKnowledgeDesktop* bridge) {
  return bridge->ProtectedAuthenticator();
}

// Returns a shared copy, so a call that already has the authenticator keeps it alive through a
// close. Once closing has begun the answer is null, which callers must expect.
std::shared_ptr<PlatformProtectedAuthenticator> ProtectedKnowledgeDesktop::ProtectedAuthenticator() {
  LockRankGuard rank(LockRank::kProtected);
  std::lock_guard lock(protected_mu_);
  return protected_.closing ? nullptr : protected_.authenticator;
}

Result<DesktopKnowledgeProtectedCapabilityResult> ProtectedKnowledgeDesktop::KnowledgeConfirmProtectedAction(
    const DesktopKnowledgeProtectedActionRequest& request) {
  // Scope and binding are checked before a lock is taken or a dialog shown, so a malformed request
  // never interrupts the person.
  const CanonicalProtectedScope scope = canonicalDesktopProtectedActionScope(request.purpose, request.scope);
  if (!scope.ok || !validDesktopProtectedActionBinding(request.purpose, request.item_id))
    return Fail(kErrProtectedKnowledgeUnavailable);
  // Held until the capability is stored, so a second request waits here instead of opening another
  // dialog on top. It is taken before the vault lookup and before the protected lock.
  LockRankGuard confirmation_rank(LockRank::kProtectedConfirmation);
  std::lock_guard confirmation(protected_confirmation_mu_);

  ProtectedNativeConfirmationRequest native;
  native.purpose = request.purpose;
  native.scope = scope.text;
  if (!request.item_id.empty()) {
    auto vault = ProtectedVaultForBridge();
    if (!vault) return Fail(kErrProtectedKnowledgeUnavailable);
    // The service, alias and suffix in the dialog come from the vault's own record of the item,
    // not from the presented fields of the request. What the person approves is therefore the item
    // the grant will name.
    auto metadata = (*vault)->ResolveProtectedHostConfirmationMetadata(
        BootContext(), knowledge::vault::NewProtectedHostConfirmationContext(), request.item_id);
    if (!metadata) return Fail(kErrProtectedKnowledgeUnavailable);
    native.item = std::move(*metadata);
  }
  std::shared_ptr<ProtectedActionConfirmer> confirmer;
  {
    LockRankGuard rank(LockRank::kProtected);
    std::lock_guard lock(protected_mu_);
    if (protected_.closing) return Fail(kErrProtectedKnowledgeUnavailable);
    // The confirmer is chosen on first use and kept, so a replacement in the seams has to be in
    // place before the first question.
    if (!protected_confirmer_)
      protected_confirmer_ = seams_.protected_confirmer ? seams_.protected_confirmer
                                                        : NewWindowProtectedActionConfirmer(host_);
    // Copied out so the dialog runs after the protected lock is released; holding it would block
    // every other protected call for as long as the person thinks.
    confirmer = protected_confirmer_;
  }
  // A cancellation is rebuilt with protectedConfirmationCancelled, so it carries the reply kind
  // even when a replaced confirmer returned only the bare sentinel. Other errors become
  // unavailable.
  if (Error declined = confirmer->Confirm(native))
    return Fail(declined.Is(kErrProtectedConfirmationCancelled) ? protectedConfirmationCancelled()
                                                                : kErrProtectedKnowledgeUnavailable);

  LockRankGuard rank(LockRank::kProtected);
  std::lock_guard lock(protected_mu_);
  // Checked a second time because the vault may have been closed while the dialog was open.
  if (protected_.closing) return Fail(kErrProtectedKnowledgeUnavailable);
  const Time now = ProtectedNow();
  // Expired grants go before the count is tested, so abandoned confirmations do not use up the
  // limit. A grant is expired at its expiry instant itself, which matches the strict Before test
  // in ConsumeGrant.
  std::erase_if(protected_capabilities_, [&](const auto& entry) { return !now.Before(entry.second.expires_at); });
  // A full table refuses the new capability instead of evicting one that is still valid.
  if (protected_capabilities_.size() >= kProtectedCapabilityLimit) return Fail(kErrProtectedKnowledgeUnavailable);
  const ProtectedRandomSource& random =
      seams_.protected_capability_random ? seams_.protected_capability_random : SystemCapabilityRandom;
  // A digest already in the table causes a fresh draw, since storing it would overwrite another
  // grant. The number of draws is bounded so a source that keeps repeating itself ends in an
  // error, not an endless loop.
  for (int draw = 0; draw < kProtectedCapabilityDraws; ++draw) {
    std::string bytes(32, '\0');
    if (random(bytes.data(), bytes.size())) {
      clearProtectedDesktopBytes(bytes);
      return Fail(kErrProtectedKnowledgeUnavailable);
    }
    std::string text = Base64RawURLEncode(bytes);
    clearProtectedDesktopBytes(bytes);
    std::string digest = Sha256(text);
    if (protected_capabilities_.contains(digest)) continue;
    const Time expires = now.Add(kProtectedCapabilityLifetime);
    // The canonical scope is stored, not the request's spelling, because
    // ConsumeProtectedCapabilityScoped compares against canonical text.
    protected_capabilities_[digest] = ProtectedCapabilityGrant{request.purpose, request.item_id, scope.text, expires};
    return DesktopKnowledgeProtectedCapabilityResult{std::move(text), expires.UnixMilli()};
  }
  return Fail(kErrProtectedKnowledgeUnavailable);
}

// Shares the confirmation lock with KnowledgeConfirmProtectedAction, so dialogs from the two never
// overlap. The caller must hold neither that lock nor the protected one: both are taken here and
// neither mutex is recursive.
Error ProtectedKnowledgeDesktop::ConfirmNatively(const ProtectedNativeConfirmationRequest& request) {
  LockRankGuard confirmation_rank(LockRank::kProtectedConfirmation);
  std::lock_guard confirmation(protected_confirmation_mu_);
  std::shared_ptr<ProtectedActionConfirmer> confirmer;
  {
    LockRankGuard rank(LockRank::kProtected);
    std::lock_guard lock(protected_mu_);
    if (!protected_confirmer_)
      protected_confirmer_ =
          seams_.protected_confirmer ? seams_.protected_confirmer : NewWindowProtectedActionConfirmer(host_);
    confirmer = protected_confirmer_;
  }
  return confirmer->Confirm(request);
}

std::optional<ProtectedCapabilityGrant> ProtectedKnowledgeDesktop::SpendCapabilityLocked(std::string_view capability) {
  auto it = protected_capabilities_.find(Sha256(capability));
  if (it == protected_capabilities_.end()) return std::nullopt;
  // Moved out before the erase, which destroys the entry the iterator points to.
  ProtectedCapabilityGrant grant = std::move(it->second);
  protected_capabilities_.erase(it);
  return grant;
}

bool ProtectedKnowledgeDesktop::ConsumeGrant(std::string_view capability,
                                    const std::function<bool(const ProtectedCapabilityGrant&)>& fits) {
  // Only the one text this desktop writes for 32 bytes is a capability: padding, the
  // standard alphabet or stray low bits never reach the table, and spend nothing.
  auto decoded = Base64RawURLDecode(capability);
  if (!decoded) return false;
  // 32 bytes encode to 43 characters, or 258 bits, which leaves 2 bits of the last character
  // unused. Encoding the decoded bytes again and comparing rejects texts that differ only in those
  // bits.
  const bool canonical = decoded->size() == 32 && Base64RawURLEncode(*decoded) == capability;
  clearProtectedDesktopBytes(*decoded);
  if (!canonical) return false;
  LockRankGuard rank(LockRank::kProtected);
  std::lock_guard lock(protected_mu_);
  std::optional<ProtectedCapabilityGrant> grant = SpendCapabilityLocked(capability);
  // The grant has already left the table here, so an expired one or one presented for the wrong
  // purpose is used up as well. The fits test runs under the protected lock and must not take it
  // again.
  return grant && !protected_.closing && ProtectedNow().Before(grant->expires_at) && fits(*grant);
}

// Accepts only grants confirmed without a scope, so a capability approved for a narrower scope
// cannot pass as a general one. An invalid purpose and item pair returns before the lookup and
// leaves the capability unspent.
bool ProtectedKnowledgeDesktop::ConsumeProtectedCapability(std::string_view capability, std::string_view purpose,
                                                  std::string_view item_id) {
  if (capability.empty() || !validDesktopProtectedActionBinding(purpose, item_id)) return false;
  return ConsumeGrant(capability, [&](const ProtectedCapabilityGrant& g) {
    return g.purpose == purpose && g.item_id == item_id && g.scope.empty();
  });
}

bool ProtectedKnowledgeDesktop::ConsumeProtectedCapabilityScoped(std::string_view capability, std::string_view purpose,
                                                        std::string_view scope) {
  // The scope goes through the same canonical form as at the confirmation, so two spellings of one
  // scope match. An empty result is refused, which keeps unscoped grants to
  // ConsumeProtectedCapability.
  const CanonicalProtectedScope canonical = canonicalDesktopProtectedActionScope(purpose, scope);
  if (capability.empty() || !canonical.ok || canonical.text.empty()) return false;
  return ConsumeGrant(capability, [&](const ProtectedCapabilityGrant& g) {
    return g.purpose == purpose && g.item_id.empty() && g.scope == canonical.text;
  });
}

Error ProtectedKnowledgeDesktop::KnowledgeRetryProtectedInitialization(const DesktopKnowledgeProtectedCapabilityRequest& request) {
  // The protected lock is released again when the consumption returns, so the retry starts without
  // it. A retry that then fails needs a new confirmation.
  if (!ConsumeProtectedCapability(request.capability, "initialization_retry", "")) return kErrProtectedKnowledgeUnavailable;
  return RetryProtectedInitializationConsented();
}

Error ProtectedKnowledgeDesktop::KnowledgeStartNewProtectedVault(const DesktopKnowledgeProtectedCapabilityRequest& request) {
  // The purpose differs from the retry's, so consent to try again can never be spent on replacing
  // the vault.
  if (!ConsumeProtectedCapability(request.capability, "start_new_vault", "")) return kErrProtectedKnowledgeUnavailable;
  return StartNewProtectedVaultConsented();
}

}  // namespace kestrune::desktop
