// The protected (encrypted) part of the knowledge bridge: the vault opened beside the
// knowledge service, its one-time capabilities and tool handles, the archive export and
// import, the protected settings, items and clipboard, and the sensitive-submission
// authorisations. The KnowledgeDesktop holds one and closes it first at its close; it
// is given the bridge for the service, its events and its tabs, the bridge's seams, and
// the knowledge lock with the service it guards, which the vault's attach and detach
// share with the open.
//
//   ProtectedKnowledgeDesktop& p = app.knowledge()->protected_knowledge();
//   auto cap = TRY(p.KnowledgeConfirmProtectedAction({.purpose = "reveal", .item_id = id}));
//   auto shown = TRY(p.KnowledgeRevealProtected({.capability = cap.capability, .id = id}));
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "base/timeutil.h"
#include "desktop/knowledge_protected_app.h"
#include "desktop/knowledge_protected_archive.h"
#include "desktop/knowledge_protected_call.h"
#include "desktop/knowledge_protected_clipboard.h"
#include "desktop/knowledge_protected_handles.h"
#include "desktop/knowledge_protected_items.h"
#include "desktop/knowledge_protected_settings.h"
#include "desktop/knowledge_sensitive_preflight.h"
#include "platform/shell/bridge.h"

namespace kestrune::knowledge {
class Service;
}  // namespace kestrune::knowledge

namespace kestrune::desktop {

class App;
class KnowledgeDesktop;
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

  // The page's methods, each bound where the bridge bound it: the tool handles and the
  // archive export and import (app_methods_knowledge_vault.cpp), the protected items
  // and the sensitive submission (app_methods_knowledge_protected.cpp), and the
  // protected settings of the settings window (app_methods_knowledge_protsettings.cpp).
  void AddVaultMethods(shell::Methods& m);
  void AddItemMethods(shell::Methods& m);
  void AddSettingsMethods(shell::Methods& m);

  // The gate of every submission (knowledge_sensitive_preflight.cpp): text without a
  // secret passes only with a blank authorization, text with one only with an
  // unspent, unexpired token issued for this tab, this text and the tab's model and
  // project.
  Error RequireSensitiveSubmissionAuthorization(std::string_view tab_id, std::string_view text,
                                                std::string_view authorization);

  // The protected vault's lifecycle (knowledge_protected_app.cpp). The open runs it
  // once, right after making the service, under the knowledge lock; it never fails
  // the open, and records its outcome in the protected state.
  void InitializeProtectedKnowledge(knowledge::Service* service, std::string_view state_dir);
  // The retry the user asked for, once its one-time capability is spent: runs again
  // only after a failure that may pass (and once a failed retry's wait is over), and
  // announces "protected_initialization_ready" when the vault opened.
  Error RetryProtectedInitializationConsented();
  // The open vault, opening the knowledge service first when nothing was tried yet.
  Result<std::shared_ptr<knowledge::vault::ProtectedVault>> ProtectedVaultForBridge();
  ProtectedKnowledgeInitState ProtectedInitState();
  // The delay before a copied value is cleared, as the vault's settings gave it.
  std::chrono::seconds ProtectedAutoClearAfter();
  bool ProtectedClipboardKeyReady();
  // At the bridge's close, before the service closes: the grants go, the clipboard
  // is settled, then the vault leaves the service and is closed; every later
  // protected call fails with kErrProtectedKnowledgeUnavailable.
  void CloseProtectedVault();

  // One-time capabilities (knowledge_protected_call.cpp). The confirmation shows the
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
  std::shared_ptr<PlatformProtectedAuthenticator> ProtectedAuthenticator();
  // Protected tool handles (knowledge_protected_handles.cpp): one handle for one
  // item in one tool use, paid for with a "handle_issue" capability of that item.
  Result<DesktopKnowledgeProtectedHandleResult> KnowledgeIssueProtectedHandle(
      const DesktopKnowledgeProtectedHandleRequest& request);
  // The handles outstanding, expired ones not yet pruned included.
  size_t ProtectedHandleCount();
  // The vault's archive export (knowledge_protected_archive.cpp), paid for with an
  // "export" capability. An export that wrote no file fails.
  Result<DesktopKnowledgeProtectedArchiveResult> KnowledgeExportProtected(
      const DesktopKnowledgeProtectedArchiveRequest& request);
  // The vault's archive import (knowledge_protected_archive_import.cpp), paid for
  // with an "import" capability; takes no App lock and leaves the export's slot alone.
  Result<DesktopKnowledgeProtectedArchiveResult> KnowledgeImportProtected(
      const DesktopKnowledgeProtectedArchiveRequest& request);
  // Whether a second phase waits to be recorded.
  bool ProtectedArchiveFinalizationPending();
  // The clipboard of protected values, installed when the vault first opened.
  std::shared_ptr<ProtectedClipboard> ProtectedClipboardForBridge();

  // The protected settings of the settings window (knowledge_protected_settings.cpp):
  // each spends its one-time capability for the exact change first, and works only
  // on a vault this run already opened; every refusal is
  // kErrProtectedKnowledgeUnavailable.
  Result<DesktopProtectedSettingsView> KnowledgeProtectedSettings(const DesktopProtectedSettingsReadRequest& request);
  Result<DesktopProtectedSettingsView> KnowledgeUpdateProtectedSettings(
      const DesktopProtectedSettingsUpdateRequest& request);
  Result<DesktopProtectedSettingsView> KnowledgeEnableProtectedIndex(
      const DesktopProtectedIndexMutationRequest& request);
  Result<DesktopProtectedSettingsView> KnowledgeDisableProtectedIndex(
      const DesktopKnowledgeProtectedCapabilityRequest& request);
  Result<DesktopProtectedSettingsView> KnowledgeRevokeAllProtectedGrants(
      const DesktopKnowledgeProtectedCapabilityRequest& request);
  Result<DesktopProtectedSettingsView> KnowledgeCreateProtectedGrant(
      const DesktopProtectedGrantMutationRequest& request);
  Result<DesktopProtectedSettingsView> KnowledgeRevokeProtectedGrant(
      const DesktopProtectedGrantMutationRequest& request);
  // The vault only when this run opened it and the App is not closing; never opens it.
  Result<std::shared_ptr<knowledge::vault::ProtectedVault>> ReadyProtectedVaultWithoutInitialization();
  // What the running App takes from new settings: the clipboard delay, when in range.
  void ApplyProtectedSettingsRuntime(const knowledge::vault::ProtectedSettings& settings);
  // ---- The sensitive-content preflight (knowledge_sensitive_preflight.cpp).
  // The model and project a submission from the tab (blank: the active one) goes to.
  Result<DesktopSensitiveSubmissionTarget> KnowledgeSensitiveSubmissionTarget(std::string_view tab_id);
  // Classifies, asks the person in the native dialog, and issues a token.
  Result<DesktopSensitiveSubmissionAuthorizationResult> KnowledgeAuthorizeSensitiveSubmission(
      const DesktopSensitiveSubmissionAuthorizationRequest& request);
  // True once per token, for the tab, text and target it was issued for.
  bool ConsumeSensitiveSubmissionAuthorization(std::string_view tab_id, std::string_view text,
                                               std::string_view token);
  // The vault's settings as the desktop reads them for its own decisions (an
  // unauthenticated "settings_read"); the protected settings page reads them so too.
  Result<knowledge::vault::ProtectedSettings> DesktopReadProtectedSettingsForHost(
      knowledge::vault::ProtectedVault& vault, const Context& ctx);

  // ---- Protected items (knowledge_protected_items.cpp) and the clipboard they
  // copy to (knowledge_protected_clipboard.cpp).
  Result<DesktopKnowledgeProtectedSaveResult> KnowledgeSaveProtected(DesktopKnowledgeSaveProtectedRequest request);
  Result<std::vector<knowledge::vault::ProtectedItem>> KnowledgeSearchProtected(
      const DesktopKnowledgeProtectedSearchRequest& request);
  Result<DesktopKnowledgeProtectedReveal> KnowledgeRevealProtected(const DesktopKnowledgeProtectedIDRequest& request);
  Error KnowledgeCopyProtected(const DesktopKnowledgeProtectedIDRequest& request);
  Result<DesktopKnowledgeProtectedMutationResult> KnowledgeDeleteProtected(
      const DesktopKnowledgeProtectedIDRequest& request);
  Result<std::vector<knowledge::vault::ProtectedAccessEvent>> KnowledgeProtectedAudit(
      const DesktopKnowledgeProtectedCapabilityRequest& request);
  // "knowledge:changed" of a "protected_*" kind; never a value in it.
  void EmitProtectedKnowledgeChanged(std::string_view kind, std::string_view id);
  // Places a copied value and arms its clearing, emptying the previous one first.
  Error PlaceProtectedClipboardValue(std::string_view value);
  // Whether a copied value waits to be cleared, for tests.
  bool ProtectedClipboardArmedForTesting();

 private:
  Time ProtectedNow() const;
  // The grant's "now", in UTC, from the protected clock.
  Time ProtectedGrantNow() const;
  void InitializeProtectedLocked(knowledge::Service* service, std::string_view state_dir);
  void ProtectedJournal(std::string_view step) const;
  // The archive export's steps, with the export lock held.
  Result<std::string> PickProtectedExportPath();
  Result<std::string> PickProtectedImportPath();
  std::pair<bool, Error> RunProtectedArchiveFinalizationLocked(const Context& ctx,
                                                               protectedArchiveFinalizeContinuation& continuation,
                                                               bool keep_pending);
  void EmitProtectedArchiveFinalizationResult(bool committed_unverified, const Error& err);
  Error FlushProtectedArchiveFinalizationLocked(const Context& ctx);
  // The grant of capability (spent), or none; with the protected lock held.
  std::optional<ProtectedCapabilityGrant> SpendCapabilityLocked(std::string_view capability);
  bool ConsumeGrant(std::string_view capability, const std::function<bool(const ProtectedCapabilityGrant&)>& fits);
  // With the protected lock held: every sensitive token void, the key wiped.
  void DropSensitiveAuthorizationsLocked();
  ProtectedClipboardClearResult ClearProtectedClipboardIfOwned(ProtectedClipboard& clipboard,
                                                               ProtectedClipboardClearState& state);
  void WipeClipboardToken(ProtectedClipboardClearState& state);
  void InstallProtectedClipboardClearState(std::shared_ptr<ProtectedClipboard> clipboard,
                                           std::shared_ptr<ProtectedClipboardClearState> state,
                                           std::chrono::milliseconds delay);
  void RunProtectedClipboardTimer(ProtectedClipboard& clipboard,
                                  const std::shared_ptr<ProtectedClipboardClearState>& state);
  std::shared_ptr<ProtectedClipboardClearState> DetachProtectedClipboardOwner(ProtectedClipboard& clipboard);
  void RearmProtectedClipboardOwner(std::shared_ptr<ProtectedClipboard> clipboard,
                                    const std::shared_ptr<ProtectedClipboardClearState>& previous,
                                    std::chrono::milliseconds delay);
  void ShutdownProtectedClipboard();
  // The bridge's BootContext and EmitKnowledgeChanged.
  Context BootContext();
  void EmitKnowledgeChanged(std::string_view kind, std::string_view id);

  KnowledgeDesktop& knowledge_;
  App& app_;
  const KnowledgeDesktopSeams& seams_;
  std::mutex& mu_;                                      // the bridge's: LockRank::kKnowledge
  const std::shared_ptr<knowledge::Service>& service_;  // the bridge's, under mu_

  std::mutex protected_mu_;  // LockRank::kProtected, inside mu_ when both are held
  ProtectedKnowledgeState protected_;
  std::map<std::string, ProtectedCapabilityGrant> protected_capabilities_;  // by SHA-256 of the text
  std::map<std::string, protectedOpaqueHandleGrant> protected_handles_;     // by SHA-256 of the text
  std::shared_ptr<ProtectedActionConfirmer> protected_confirmer_;
  std::mutex protected_confirmation_mu_;       // LockRank::kProtectedConfirmation, held while a dialog is open
  std::mutex protected_export_mu_;             // LockRank::kProtectedExport
  std::optional<protectedArchiveFinalizeContinuation> protected_archive_pending_;  // under the export lock
  std::mutex protected_clipboard_install_mu_;  // LockRank::kProtectedClipboardInstall

  ProtectedSensitiveState protected_sensitive_;                            // under protected_mu_
  std::shared_ptr<ProtectedClipboardClearState> protected_clipboard_active_;  // under protected_mu_
  // Last, so its timer tasks are joined before anything they touch goes.
  TaskGroup protected_clipboard_tasks_;
};

}  // namespace kestrune::desktop
