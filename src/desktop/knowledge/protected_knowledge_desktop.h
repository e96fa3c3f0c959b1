// The protected (encrypted) part of the knowledge bridge: the vault opened beside the
// knowledge service, its one-time capabilities and their confirmations, the tool
// handles, the protected items and their audit. The archive, the protected settings,
// the clipboard and the sensitive submissions are owners it holds and shares its lock
// and state with. The KnowledgeDesktop holds one and closes it first at its close; it
// is given the bridge for the service, its events and its tabs, the bridge's seams, and
// the knowledge lock with the service it guards, which the vault's attach and detach
// share with the open.
//
//   ProtectedKnowledgeDesktop& p = app.knowledge()->protected_knowledge();
//   auto cap = TRY(p.KnowledgeConfirmProtectedAction({.purpose = "reveal", .item_id = id}));
//   auto shown = TRY(p.KnowledgeRevealProtected({.capability = cap.capability, .id = id}));
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "desktop/knowledge/knowledge_protected_app.h"
#include "desktop/knowledge/knowledge_protected_call.h"
#include "desktop/knowledge/knowledge_protected_handles.h"
#include "desktop/knowledge/knowledge_protected_items.h"
#include "desktop/knowledge/protected_archive_desktop.h"
#include "desktop/knowledge/protected_clipboard_desktop.h"
#include "desktop/knowledge/protected_settings_desktop.h"
#include "desktop/knowledge/sensitive_submissions.h"
#include "platform/shell/bridge.h"

namespace kestrune::knowledge {
class Service;
}  // namespace kestrune::knowledge

namespace kestrune::desktop {

class KnowledgeDesktop;
class KnowledgeHost;
struct KnowledgeDesktopSeams;

class ProtectedKnowledgeDesktop {
 public:
  // seams are the bridge's (their protected parts; a test replaces them before the
  // open); knowledge_mu is the bridge's lazy-open lock and service the service it
  // guards. All of them, and the bridge, must outlive it.
  ProtectedKnowledgeDesktop(KnowledgeDesktop& bridge, const KnowledgeDesktopSeams& seams,
                            std::mutex& knowledge_mu, const std::shared_ptr<knowledge::Service>& service);
  ProtectedKnowledgeDesktop(const ProtectedKnowledgeDesktop&) = delete;
  ProtectedKnowledgeDesktop& operator=(const ProtectedKnowledgeDesktop&) = delete;

  // The archive export and import with their waiting second phase (protected_archive_desktop.h).
  ProtectedArchiveDesktop& archive() { return *archive_; }
  // The protected settings, index and grants of the settings window (protected_settings_desktop.h).
  ProtectedSettingsDesktop& settings() { return *settings_; }
  // The sensitive-submission authorisations and their gate (sensitive_submissions.h).
  SensitiveSubmissions& sensitive_submissions() { return *sensitive_submissions_; }
  // The clipboard that clears copied values (protected_clipboard_desktop.h).
  ProtectedClipboardDesktop& clipboard() { return *clipboard_; }

  // The page's methods, each bound where the bridge bound it: the tool handles and the
  // archive export and import (protected_knowledge_desktop_vault_methods.cpp), and the protected
  // items and the sensitive submission (protected_knowledge_desktop_methods.cpp); the
  // protected settings' are the settings owner's.
  void AddVaultMethods(shell::Methods& m);
  void AddItemMethods(shell::Methods& m);

  // The protected vault's lifecycle (protected_knowledge_desktop.cpp). The open runs it
  // once, right after making the service, under the knowledge lock; it never fails
  // the open, and records its outcome in the protected state.
  void InitializeProtectedKnowledge(knowledge::Service* service, std::string_view state_dir);
  // The retry the user asked for, once its one-time capability is spent: runs again
  // only after a failure that may pass (and once a failed retry's wait is over), and
  // announces "protected_initialization_ready" when the vault opened.
  Error RetryProtectedInitializationConsented();
  // The person's choice over a vault that lost its state file, once its one-time
  // capability is spent: the vault starts anew (what it replaces kept aside) and
  // "protected_initialization_ready" is announced. Only from that state.
  Error StartNewProtectedVaultConsented();
  // For the page: "ready", "state_lost" (the choice above waits) or "unavailable".
  std::string KnowledgeProtectedVaultState();
  // The open vault, opening the knowledge service first when nothing was tried yet.
  Result<std::shared_ptr<knowledge::vault::ProtectedVault>> ProtectedVaultForBridge();
  ProtectedKnowledgeInitState ProtectedInitState();
  // At the bridge's close, before the service closes: the grants go, the clipboard
  // is settled, then the vault leaves the service and is closed; every later
  // protected call fails with kErrProtectedKnowledgeUnavailable.
  void CloseProtectedVault();

  // One-time capabilities (protected_knowledge_desktop_call.cpp). The confirmation shows the
  // native dialog and, once the person pressed "继续", issues a capability for that
  // purpose, item and scope; a consumption spends it whatever the outcome.
  Result<DesktopKnowledgeProtectedCapabilityResult> KnowledgeConfirmProtectedAction(
      const DesktopKnowledgeProtectedActionRequest& request);
  bool ConsumeProtectedCapability(std::string_view capability, std::string_view purpose, std::string_view item_id);
  bool ConsumeProtectedCapabilityScoped(std::string_view capability, std::string_view purpose,
                                        std::string_view scope);
  // The page's retry of the vault's open, paid for with an "initialization_retry"
  // capability.
  Error KnowledgeRetryProtectedInitialization(const DesktopKnowledgeProtectedCapabilityRequest& request);
  // The page's new start of a vault that lost its state file, paid for with a
  // "start_new_vault" capability.
  Error KnowledgeStartNewProtectedVault(const DesktopKnowledgeProtectedCapabilityRequest& request);
  std::shared_ptr<PlatformProtectedAuthenticator> ProtectedAuthenticator();
  // The native dialog alone, one at a time under the confirmation lock, with no
  // capability issued: none only when the person pressed "继续". The sensitive
  // submission asks so.
  Error ConfirmNatively(const ProtectedNativeConfirmationRequest& request);
  // Protected tool handles (protected_knowledge_desktop_handles.cpp): one handle for one
  // item in one tool use, paid for with a "handle_issue" capability of that item.
  Result<DesktopKnowledgeProtectedHandleResult> KnowledgeIssueProtectedHandle(
      const DesktopKnowledgeProtectedHandleRequest& request);
  // The handles outstanding, expired ones not yet pruned included.
  size_t ProtectedHandleCount();

  // ---- Protected items (protected_knowledge_desktop_items.cpp).
  Result<DesktopKnowledgeProtectedSaveResult> KnowledgeSaveProtected(DesktopKnowledgeSaveProtectedRequest request);
  Result<std::vector<knowledge::vault::ProtectedItem>> KnowledgeSearchProtected(
      const DesktopKnowledgeProtectedSearchRequest& request);
  Result<DesktopKnowledgeProtectedReveal> KnowledgeRevealProtected(const DesktopKnowledgeProtectedIDRequest& request);
  Result<DesktopKnowledgeProtectedCopyResult> KnowledgeCopyProtected(const DesktopKnowledgeProtectedIDRequest& request);
  Result<DesktopKnowledgeProtectedMutationResult> KnowledgeDeleteProtected(
      const DesktopKnowledgeProtectedIDRequest& request);
  Result<std::vector<knowledge::vault::ProtectedAccessEvent>> KnowledgeProtectedAudit(
      const DesktopKnowledgeProtectedCapabilityRequest& request);
  // "knowledge:changed" of a "protected_*" kind; never a value in it.
  void EmitProtectedKnowledgeChanged(std::string_view kind, std::string_view id);

  // The protected clock (the seams' when set), for the lifetimes of grants and tokens.
  Time ProtectedNow() const;

 private:
  void InitializeProtectedLocked(knowledge::Service* service, std::string_view state_dir, bool start_new = false);
  void ProtectedJournal(std::string_view step) const;
  // The grant of capability (spent), or none; with the protected lock held.
  std::optional<ProtectedCapabilityGrant> SpendCapabilityLocked(std::string_view capability);
  bool ConsumeGrant(std::string_view capability,
                    const std::function<bool(const ProtectedCapabilityGrant&)>& fits);
  // The bridge's BootContext and EmitKnowledgeChanged.
  Context BootContext();
  void EmitKnowledgeChanged(std::string_view kind, std::string_view id);

  KnowledgeDesktop& knowledge_;
  KnowledgeHost& host_;
  const KnowledgeDesktopSeams& seams_;
  std::mutex& mu_;                                      // the bridge's: LockRank::kKnowledge
  const std::shared_ptr<knowledge::Service>& service_;  // the bridge's, under mu_

  std::mutex protected_mu_;  // LockRank::kProtected, inside mu_ when both are held
  ProtectedKnowledgeState protected_;
  std::map<std::string, ProtectedCapabilityGrant> protected_capabilities_;  // by SHA-256 of the text
  std::map<std::string, protectedOpaqueHandleGrant> protected_handles_;     // by SHA-256 of the text
  std::shared_ptr<ProtectedActionConfirmer> protected_confirmer_;
  std::mutex protected_confirmation_mu_;  // LockRank::kProtectedConfirmation, held while a dialog is open
  std::unique_ptr<ProtectedArchiveDesktop> archive_;
  std::unique_ptr<ProtectedSettingsDesktop> settings_;
  std::unique_ptr<SensitiveSubmissions> sensitive_submissions_;
  // Last, so the clipboard's timer tasks are joined before anything they touch goes.
  std::unique_ptr<ProtectedClipboardDesktop> clipboard_;
};

}  // namespace kestrune::desktop
