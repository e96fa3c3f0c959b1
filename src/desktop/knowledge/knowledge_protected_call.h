// The frame every protected action of the desktop passes through: the person
// confirms exactly that action in a native dialog the page cannot draw or answer, the
// desktop issues a one-time capability for it (good for 30 seconds, for that purpose,
// item and scope, once), the method spends it first and then makes its one vault call
// as the trusted local user, asking the device owner to authenticate when the vault
// demands it. Every refusal reads kErrProtectedKnowledgeUnavailable, so the page
// learns nothing from why; only the person's own Cancel says so after it.
//
//   auto cap = TRY(bridge.KnowledgeConfirmProtectedAction({.purpose = "reveal", .item_id = id}));
//   if (!bridge.ConsumeProtectedCapability(cap.capability, "reveal", id)) return Fail(unavailable);
//   auto secret = runDesktopProtectedCall<ProtectedSecret>(bridge, "reveal", i18n::Say(i18n::text::kAuthReveal),
//       [&](const ProtectedAccessContext& access) -> Result<ProtectedSecret> { ... });
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "base/timeutil.h"
#include "desktop/knowledge/knowledge_protected_app.h"
#include "desktop/knowledge/knowledge_protected_auth.h"
#include "knowledge/protected.h"
#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_vault.h"
#include "platform/shell/bridge.h"

namespace kestrune::shell {
class Window;
}

namespace kestrune::desktop {

class KnowledgeHost;
class ProtectedKnowledgeDesktop;

inline constexpr std::chrono::seconds kProtectedCapabilityLifetime{30};
inline constexpr size_t kProtectedCapabilityLimit = 128;
inline constexpr int kProtectedCapabilityDraws = 16;

// What the page asks to confirm. The "presented" fields are taken and ignored: the
// dialog shows only what the vault itself says of the item.
struct DesktopKnowledgeProtectedActionRequest {
  std::string purpose;
  std::string item_id;
  std::string presented_service;
  std::string presented_account_alias;
  std::string presented_item_id_suffix;
  std::string scope;
};
Error FromJson(const Json& j, DesktopKnowledgeProtectedActionRequest* out);

struct DesktopKnowledgeProtectedCapabilityResult {
  std::string capability;
  int64_t expires_at = 0;  // Unix milliseconds
};
void to_json(Json& j, const DesktopKnowledgeProtectedCapabilityResult& v);

struct DesktopKnowledgeProtectedCapabilityRequest {
  std::string capability;
};
Error FromJson(const Json& j, DesktopKnowledgeProtectedCapabilityRequest* out);

// One outstanding capability, kept under the SHA-256 of its text.
struct ProtectedCapabilityGrant {
  std::string purpose;
  std::string item_id;
  std::string scope;
  Time expires_at;
};

// The input of a confirmation dialog.
struct ProtectedNativeConfirmationRequest {
  std::string purpose;
  std::optional<knowledge::vault::ProtectedHostConfirmationMetadata> item;
  std::string scope;          // canonical
  std::string display_scope;  // a ready-made scope line, preferred over scope
};

class ProtectedActionConfirmer {
 public:
  virtual ~ProtectedActionConfirmer() = default;
  // None only when the person pressed "继续"; protectedConfirmationCancelled when they
  // pressed Cancel or closed the dialog, unavailable when it could not be asked.
  // Blocks while the dialog is open.
  virtual Error Confirm(const ProtectedNativeConfirmationRequest& request) = 0;
};

// "protected knowledge is unavailable: the confirmation was cancelled": the refusal of a
// confirmation the person cancelled, which the page says as their choice (nothing
// shown or changed) rather than as protected knowledge that may need starting again.
Error protectedConfirmationCancelled();

// The dialog's question for a purpose ("" for one that is never confirmed) and its
// whole message.
std::string_view protectedActionLabel(std::string_view purpose);
std::string protectedConfirmationMessage(const ProtectedNativeConfirmationRequest& request);

// The confirmer over the App's window: without a window, unavailable.
std::shared_ptr<ProtectedActionConfirmer> NewWindowProtectedActionConfirmer(KnowledgeHost& host);

// The clipboard over the App's window, read and written on the toolkit's loop.
std::shared_ptr<ProtectedClipboard> NewWindowProtectedClipboard(KnowledgeHost& host);

// Whether a purpose may be confirmed with this item id: a valid id for the four item
// purposes, none for the others that are confirmable.
bool validDesktopProtectedActionBinding(std::string_view purpose, std::string_view item_id);

// The vault call of a protected method, run as the trusted local user; when the
// vault demands authentication and the caller gave a reason, the device owner is
// asked once and the call runs once more, authenticated. Only a change committed but
// not verified passes through beside its result, and a full disk is said as such;
// every other failure is unavailable
// (a refused authentication with its reason, protectedAuthenticationRefusal).
template <class T>
using ProtectedVaultCall = std::function<std::pair<T, Error>(const knowledge::ProtectedAccessContext&)>;

// "protected knowledge is unavailable" for an authentication that did not happen,
// with the reason after it when the person can act on it (a closed dialog), so the
// page can say what happened; a dialog that could not be shown stays unavailable alone.
// A wrong password, or a system that would not check one now, is no failure of
// protected knowledge: each is said as such, the system's own words of why after the
// second, when it gave some, and beside it as the reply's reason, which the page says
// as given without reading anything out of the sentence.
inline Error protectedAuthenticationRefusal(const Error& denied) {
  if (denied.Is(kErrProtectedAuthenticationFailed)) return kErrProtectedOwnerPasswordRefused;
  if (denied.Is(kErrProtectedAuthenticationRefused)) {
    const std::string said = ProtectedRefusalSaid(denied);
    if (said.empty()) return kErrProtectedOwnerCheckRefused;
    return shell::WithReplyReason(Errorf("%w: %s", kErrProtectedOwnerCheckRefused, said), said);
  }
  if (denied.Is(kErrProtectedAuthenticationCancelled))
    return shell::WithReplyKind(
        Errorf("%w: %w", kErrProtectedKnowledgeUnavailable, kErrProtectedAuthenticationCancelled),
        kProtectedPasswordClosedReply);
  return kErrProtectedKnowledgeUnavailable;
}

// Whether the vault said a full disk (or a full share of it) stopped it.
inline bool protectedDiskFull(const Error& err) { return err.Is(knowledge::kErrProtectedDiskFull); }

// The authenticator the bridge installed, read under its protected lock.
std::shared_ptr<PlatformProtectedAuthenticator> desktopProtectedAuthenticator(ProtectedKnowledgeDesktop* bridge);

template <class T>
std::pair<T, Error> runDesktopProtectedCall(ProtectedKnowledgeDesktop* bridge, std::string_view purpose,
                                            std::string_view reason, const ProtectedVaultCall<T>& call) {
  auto unavailable = [] { return std::pair<T, Error>{T{}, kErrProtectedKnowledgeUnavailable}; };
  auto access = NewDesktopProtectedAccess(purpose, false);
  if (!access) return unavailable();
  auto outcome = call(*access);
  if (!outcome.second) return outcome;
  if (outcome.second.Is(knowledge::kErrProtectedAuthRequired)) {
    std::shared_ptr<PlatformProtectedAuthenticator> auth =
        bridge != nullptr ? desktopProtectedAuthenticator(bridge) : nullptr;
    if (!auth || reason.empty()) return unavailable();
    if (Error denied = auth->Authenticate(reason)) return {T{}, protectedAuthenticationRefusal(denied)};
    auto authenticated = NewDesktopProtectedAccess(purpose, true);
    if (!authenticated) return unavailable();
    outcome = call(*authenticated);
    if (!outcome.second) return outcome;
  }
  if (outcome.second.Is(knowledge::vault::kErrProtectedCommitUnverified)) return outcome;
  // What the person gave in an archive to import is said; everything else is not.
  if (outcome.second.Is(knowledge::vault::kErrProtectedArchivePassphrase))
    return {T{}, kErrProtectedImportPassphrase};
  if (outcome.second.Is(knowledge::vault::kErrProtectedArchiveConflict)) return {T{}, kErrProtectedImportConflict};
  if (outcome.second.Is(knowledge::vault::kErrProtectedArchiveInvalid)) return {T{}, kErrProtectedImportNotArchive};
  if (protectedDiskFull(outcome.second)) return {T{}, kErrProtectedDiskFull};
  return unavailable();
}

}  // namespace kestrune::desktop
