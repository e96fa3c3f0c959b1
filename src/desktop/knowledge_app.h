// The desktop's one way to the knowledge base ("Orvel Knowledge"): the App owns one
// KnowledgeDesktop, which opens the knowledge service quietly on the first call
// that needs it and keeps it (or the first failure to open it) for the life of the
// process, binds every knowledge action to the exact tab and session the user looks
// at, and tells the page "knowledge:changed" after each successful change. It binds
// the knowledge page's methods too, each over this bridge.
//
//   auto service = TRY(app.knowledge()->OrvelKnowledge());
//   auto tab = TRY(app.knowledge()->KnowledgeCaptureTab(tab_id, session_path));
//   std::string project = app.knowledge()->ProjectIDFor(&tab, request.scope);
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "config/roots.h"
#include "desktop/knowledge_protected_app.h"
#include "desktop/knowledge_protected_archive.h"
#include "desktop/knowledge_protected_call.h"
#include "desktop/knowledge_protected_handles.h"
#include "desktop/knowledge_protected_clipboard.h"
#include "desktop/knowledge_protected_items.h"
#include "desktop/knowledge_protected_key.h"
#include "desktop/knowledge_protected_settings.h"
#include "desktop/knowledge_sensitive_preflight.h"
#include "desktop/knowledge_sources.h"
#include "desktop/services.h"
#include "knowledge/capture/records.h"
#include "knowledge/service.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {

class App;
struct WorkspaceTab;
struct AIOrganizationSeams;
struct KeptKnowledgeAIContinuation;

// The fields of one tab that knowledge operations need, copied under the App's read
// lock so that no tab lock is held while the knowledge service works.
struct KnowledgeTabSnapshot {
  std::string id;
  std::string workspace_root;
  std::string topic_title;
  std::string session_path;
  bool read_only = false;
  std::string model_ref;  // normally "provider/model"
};

struct KnowledgeModelIdentity {
  std::string provider;
  std::string model;
};

inline const Error kErrKnowledgeClosed = Error::New("knowledge service is closed");
inline const Error kErrKnowledgeCaptureTab = Error::New("knowledge capture tab is unavailable");
inline const Error kErrKnowledgeExactSession = Error::New("knowledge capture requires the active exact sessionPath");
inline const Error kErrKnowledgeReadOnlySync =
    Error::New("read-only channel transcript cannot enable ongoing knowledge sync");
inline const Error kErrKnowledgeSearchTab = Error::New("knowledge search tab is unavailable");
inline const Error kErrKnowledgeDispatchTab = Error::New("knowledge dispatch tab is unavailable");
inline const Error kErrKnowledgeModelIdentity = Error::New("active session model identity is unavailable");

// The first of texts that is not blank, trimmed; "" when all are.
std::string CoalesceDesktop(std::span<const std::string_view> texts);
std::string CoalesceDesktop(std::initializer_list<std::string_view> texts);

// The provider and model a tab's model reference names: what the configuration of
// the tab's workspace resolves it to, else the two halves of "provider/model".
Result<KnowledgeModelIdentity> DesktopKnowledgeModelIdentity(const KnowledgeTabSnapshot* tab);

// The capture pipeline's entry (capture::Capture of the capture pipeline).
using KnowledgeCaptureFunc = std::function<Result<knowledge::capture::CaptureResult>(
    const Context&, knowledge::Service&, knowledge::capture::CaptureRequest)>;

// The parts of the lazy open that tests replace; an unset one does what the program
// does. Without a capture the bridge offers no capture.
struct KnowledgeDesktopSeams {
  std::function<Result<config::UserRoots>()> resolve_roots;
  std::function<Result<std::unique_ptr<knowledge::Service>>(std::string_view state_home)> open_service;
  std::function<Error(const Context&, knowledge::Service&)> backfill;
  KnowledgeCaptureFunc capture;
  // The protected vault's: the credential store its master key lives in (unset: the
  // user's keychain), the random source of a new key, the clock of the retry wait,
  // the device-owner authenticator (unset: PAM in the window's dialog) and a journal
  // of the close's steps.
  std::function<std::shared_ptr<keychain::SecretStore>()> protected_credential_store;
  ProtectedRandomSource protected_key_random;
  const Clock* protected_clock = nullptr;
  std::shared_ptr<PlatformProtectedAuthenticator> protected_authenticator;
  std::function<void(std::string_view step)> protected_close_journal;
  // The random source of one-time capabilities (unset: the kernel's) and the
  // confirmer of protected actions (unset: the App window's dialog).
  ProtectedRandomSource protected_capability_random;
  std::shared_ptr<ProtectedActionConfirmer> protected_confirmer;
  // The random source of protected tool handles (unset: the kernel's).
  ProtectedRandomSource protected_handle_random;
  // The archive export's dialog, file writer and the vault's two phases (unset: the
  // App window's save dialog, writeProtectedExportFile and the vault's own).
  ProtectedSaveDialog protected_save_dialog;
  ProtectedFileWriter protected_file_writer;
  ProtectedArchiveExporter protected_archive_exporter;
  ProtectedArchiveFinalizer protected_archive_finalizer;
  // The random source of sensitive-submission tokens and their key (unset: the
  // kernel's), the clipboard of protected values (unset: the App window's) and the
  // wait of its clearing timers (unset: real time).
  ProtectedRandomSource protected_sensitive_random;
  std::shared_ptr<ProtectedClipboard> protected_clipboard;
  ProtectedClipboardWait protected_clipboard_wait;
  // The vault's own options: its file steps and write hooks, where a test makes a
  // write fail at a chosen step (unset: the vault's defaults).
  std::optional<knowledge::vault::ProtectedVaultOptions> protected_vault_options;
};

// What the open (and every workbench load) runs after making the service: the
// built-in schema installed when absent, pages moved to the active schema and
// readable pages made for older knowledge; only its error matters here.
Error BackfillWikiProjections(const Context& ctx, knowledge::Service& service);

class KnowledgeDesktop final : public KnowledgeBridge {
 public:
  explicit KnowledgeDesktop(App& app, KnowledgeDesktopSeams seams = {});
  KnowledgeDesktop(const KnowledgeDesktop&) = delete;
  KnowledgeDesktop& operator=(const KnowledgeDesktop&) = delete;
  ~KnowledgeDesktop() override;

  // The knowledge methods for the page (app_methods_knowledge*.cpp); the App adds
  // them only for a bridge of its own.
  void AddMethods(shell::Methods& m);

  // The gate of every submission (knowledge_sensitive_preflight.cpp): text without a
  // secret passes only with a blank authorization, text with one only with an
  // unspent, unexpired token issued for this tab, this text and the tab's model and
  // project.
  Error RequireSensitiveSubmissionAuthorization(std::string_view tab_id, std::string_view text,
                                                std::string_view authorization) override;
  // At the App's shutdown: closes the protected vault (detached from the service
  // first), then the service (its background tasks are cancelled and joined); every
  // later knowledge call fails with kErrKnowledgeClosed and every protected one with
  // kErrProtectedKnowledgeUnavailable.
  void CloseProtectedKnowledge() override;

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

  // The one service, opened on first use: the user roots, the store of the state
  // home, the service, then the wiki backfill. The first failure is kept and
  // returned by every later call without touching the disk again.
  Result<std::shared_ptr<knowledge::Service>> OrvelKnowledge();
  // The App's runtime context once it runs, else one that never ends.
  Context BootContext();
  // "knowledge:changed" with {"kind", "id", "at"}, once the App has its window;
  // never call it holding a lock of this object or of the App.
  void EmitKnowledgeChanged(std::string_view kind, std::string_view id);
  // The result of a change unchanged, announced (kind, id_of(value)) when it succeeded.
  template <class T, class IdOf>
  Result<T> Announce(Result<T> result, std::string_view kind, IdOf id_of) {
    if (result) EmitKnowledgeChanged(kind, id_of(*result));
    return result;
  }
  Error Announce(Error err, std::string_view kind, std::string_view id) {
    if (!err) EmitKnowledgeChanged(kind, id);
    return err;
  }
  // The wiki projection backfill the open ran, for the workbench to run again.
  Error Backfill(const Context& ctx, knowledge::Service& service) { return seams_.backfill(ctx, service); }
  // For tests of the whole App: the given parts replace the bridge's before the
  // service is first opened (an unset part stays as it was); refused once it is open.
  Error ReplaceSeamsForTesting(KnowledgeDesktopSeams seams);
  // The capture pipeline; empty while the program has none.
  const KnowledgeCaptureFunc& capture() const { return seams_.capture; }

  // The tab (blank id: the active one) for a capture or a dispatch: its session must
  // be the given one (blank: its current one), and it may not be a channel tab.
  Result<KnowledgeTabSnapshot> KnowledgeCaptureTab(std::string_view tab_id, std::string_view session_path);
  // The tab's fields (blank id: the active tab), nullopt without such a tab.
  std::optional<KnowledgeTabSnapshot> SnapshotTab(std::string_view tab_id);
  // The fields of this very tab, read under the App's read lock.
  KnowledgeTabSnapshot SnapshotOf(const WorkspaceTab& tab);
  App& app() const { return app_; }
  // The project of the tab's workspace (trimmed id, blank: the active tab), whatever
  // the tab's scope; "" without a workspace root.
  Result<std::string> KnowledgeProjectIDForTab(std::string_view tab_id);
  // The project of a snapshot in a scope ("global" in any case gives "").
  std::string ProjectIDFor(const KnowledgeTabSnapshot* tab, std::string_view scope);

  // Imports and backups (knowledge_sources*.cpp): their replaceable parts, the user
  // roots as the open resolves them, and the window that shows their dialogs.
  KnowledgeSourceSeams SourceSeams();
  void ReplaceSourceSeamsForTesting(KnowledgeSourceSeams seams);
  Result<config::UserRoots> ResolveRoots() { return seams_.resolve_roots(); }
  // Knowledge sets' background evaluations (knowledge_sets_app.cpp). Each start runs
  // the set's evaluation in a task of the bridge and announces its one outcome; the
  // close cancels and joins them before the service closes, and a task cut short by
  // the close announces nothing. A start after the close runs nothing.
  void StartSetEvaluation(std::shared_ptr<knowledge::Service> service, std::string set_id);
  // Cancels the running evaluations and waits for them; later starts run nothing.
  void CloseSetEvaluations();

  // ---- AI organisation of a tab's knowledge (knowledge_ai_bridge.cpp).
  // The seams of this bridge's organisations, as a copy for one call.
  AIOrganizationSeams AIOrganizationSeamsNow();
  void ReplaceAIOrganizationSeamsForTesting(AIOrganizationSeams seams);
  // The organisations that go on in a later window, each under the one cursor that
  // continues it; an entry lapses with its cursor. Advancing replaces the entry of the
  // cursor a window was organised from (none for a first window) by next, if any.
  std::shared_ptr<const KeptKnowledgeAIContinuation> KeptKnowledgeAIContinuationFor(std::string_view cursor_hash,
                                                                                   Time now);
  void AdvanceKnowledgeAIContinuation(std::string_view from_cursor_hash,
                                      std::shared_ptr<const KeptKnowledgeAIContinuation> next, Time now);
  // Where the raw answers' audit key lives: the keyring (the protected seam's store
  // in tests) and the lock file of its first creation in the state home.
  std::shared_ptr<keychain::SecretStore> KnowledgeAuditSecretStore();
  std::string KnowledgeAuditKeyLockPath();

 private:
  // The protected settings of the settings window (app_methods_knowledge_protsettings.cpp).
  void BindKnowledgeProtectedSettingsMethods(shell::Methods& m);
  // The preview of a deletion (app_methods_knowledge_deletion.cpp).
  void BindKnowledgeDeletionMethods(shell::Methods& m);
  // Imports, backups and the legacy migration (app_methods_knowledge_sources.cpp).
  void BindKnowledgeSourceMethods(shell::Methods& m);
  // Protected tool handles and the archive export (app_methods_knowledge_vault.cpp).
  void BindKnowledgeVaultMethods(shell::Methods& m);
  // Protected items and the sensitive submission (app_methods_knowledge_protected.cpp).
  void BindKnowledgeProtectedItemMethods(shell::Methods& m);
  // Search, intents, the context dispatch and sets (app_methods_knowledge_search.cpp).
  void BindKnowledgeSearchMethods(shell::Methods& m);
  // AI organisation of a tab's knowledge (app_methods_knowledge_organise.cpp).
  void BindKnowledgeOrganiseMethods(shell::Methods& m);

  Result<std::unique_ptr<knowledge::Service>> OpenLocked();
  Time ProtectedNow() const;
  // The grant's "now", in UTC, from the protected clock.
  Time ProtectedGrantNow() const;
  void InitializeProtectedLocked(knowledge::Service* service, std::string_view state_dir);
  void ProtectedJournal(std::string_view step) const;
  void CloseProtectedVault();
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
  // The state home the open used, else the one the roots give now ("" when none).
  std::string StateHome();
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

  App& app_;
  KnowledgeDesktopSeams seams_;
  std::mutex mu_;  // the lazy open holds it throughout
  std::shared_ptr<knowledge::Service> service_;
  Error err_;
  bool closed_ = false;
  std::string state_home_;

  std::mutex protected_mu_;  // LockRank::kProtected, inside mu_ when both are held
  ProtectedKnowledgeState protected_;
  std::map<std::string, ProtectedCapabilityGrant> protected_capabilities_;  // by SHA-256 of the text
  std::map<std::string, protectedOpaqueHandleGrant> protected_handles_;     // by SHA-256 of the text
  std::shared_ptr<ProtectedActionConfirmer> protected_confirmer_;
  std::mutex protected_confirmation_mu_;       // LockRank::kProtectedConfirmation, held while a dialog is open
  std::mutex protected_export_mu_;             // LockRank::kProtectedExport
  std::optional<protectedArchiveFinalizeContinuation> protected_archive_pending_;  // under the export lock
  std::mutex protected_clipboard_install_mu_;  // LockRank::kProtectedClipboardInstall

  std::mutex source_seams_mu_;  // a leaf: nothing is called while it is held
  KnowledgeSourceSeams source_seams_;
  ProtectedSensitiveState protected_sensitive_;                            // under protected_mu_
  std::shared_ptr<ProtectedClipboardClearState> protected_clipboard_active_;  // under protected_mu_
  // Last, so its timer tasks are joined before anything they touch goes.
  TaskGroup protected_clipboard_tasks_;
  std::mutex set_tasks_mu_;  // guards set_tasks_closed_ and starts; never held while a task runs
  bool set_tasks_closed_ = false;
  TaskGroup set_tasks_;
  std::mutex ai_seams_mu_;  // a leaf: nothing is called while it is held
  std::shared_ptr<const AIOrganizationSeams> ai_seams_;
  std::mutex ai_continuations_mu_;  // a leaf: nothing is called while it is held
  std::map<std::string, std::shared_ptr<const KeptKnowledgeAIContinuation>, std::less<>> ai_continuations_;
};

}  // namespace kestrune::desktop
