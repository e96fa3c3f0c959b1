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

#include <atomic>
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
#include "desktop/core/services.h"
#include "desktop/knowledge/knowledge_protected_app.h"
#include "desktop/knowledge/knowledge_protected_archive.h"
#include "desktop/knowledge/knowledge_protected_clipboard.h"
#include "desktop/knowledge/knowledge_protected_key.h"
#include "desktop/knowledge/knowledge_sources.h"
#include "knowledge/capture/records.h"
#include "knowledge/service.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {

class KnowledgeHost;
class ProtectedActionConfirmer;
class ProtectedKnowledgeDesktop;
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

// The kind of the refusal of every knowledge call once the store failed to open (the
// error reply's kind): the failure is kept for the life of the process, so asking
// again cannot help; the page says to mend the cause and start Kestrune again.
inline constexpr std::string_view kKnowledgeUnopenedReply = "knowledge-unopened";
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
  // Run inside each search of a context assembly between its two watermark reads
  // (unset: nothing); a test commits there as another writer would.
  std::function<void()> assemble_between_watermarks;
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
  explicit KnowledgeDesktop(KnowledgeHost& host, KnowledgeDesktopSeams seams = {});
  KnowledgeDesktop(const KnowledgeDesktop&) = delete;
  KnowledgeDesktop& operator=(const KnowledgeDesktop&) = delete;
  ~KnowledgeDesktop() override;

  // The knowledge methods for the page (app_methods_knowledge*.cpp); the App adds
  // them only for a bridge of its own.
  void AddMethods(shell::Methods& m);

  // The KnowledgeBridge's gate of every submission, the protected knowledge's
  // (SensitiveSubmissions::RequireSensitiveSubmissionAuthorization).
  Error RequireSensitiveSubmissionAuthorization(std::string_view tab_id, std::string_view text,
                                                std::string_view authorization) override;
  // At the App's shutdown: closes the protected vault (detached from the service
  // first), then the service (its background tasks are cancelled and joined); every
  // later knowledge call fails with kErrKnowledgeClosed and every protected one with
  // kErrProtectedKnowledgeUnavailable.
  void CloseProtectedKnowledge() override;
  // The protected vault, its capabilities, handles, archive, settings, items,
  // clipboard and sensitive submissions (protected_knowledge_desktop.h).
  ProtectedKnowledgeDesktop& protected_knowledge() { return *protected_knowledge_; }

  // The one service, opened on first use: the user roots, the store of the state
  // home, the service, then the wiki backfill. The first failure is kept and
  // returned by every later call without touching the disk again; a backfill that
  // went through and only left some pages or items behind is no failure of the open.
  Result<std::shared_ptr<knowledge::Service>> OrvelKnowledge();
  // The App's runtime context once it runs, else one that never ends; one that never
  // ends too while this bridge is destroyed, the App's last member to go, when the
  // App has nothing left to ask.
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
  const std::function<void()>& assemble_between_watermarks() const { return seams_.assemble_between_watermarks; }

  // The tab (blank id: the active one) for a capture or a dispatch: its session must
  // be the given one (blank: its current one), and it may not be a channel tab.
  Result<KnowledgeTabSnapshot> KnowledgeCaptureTab(std::string_view tab_id, std::string_view session_path);
  // The tab's fields (blank id: the active tab), nullopt without such a tab.
  std::optional<KnowledgeTabSnapshot> SnapshotTab(std::string_view tab_id);
  // The fields of this very tab, read under the App's read lock.
  KnowledgeTabSnapshot SnapshotOf(const WorkspaceTab& tab);
  // What the bridge reaches of the program (knowledge_host.h).
  KnowledgeHost& host() const { return host_; }
  // The project of the tab's workspace (trimmed id, blank: the active tab), whatever
  // the tab's scope; "" without a workspace root.
  Result<std::string> KnowledgeProjectIDForTab(std::string_view tab_id);
  // The project of a snapshot in a scope ("global" in any case gives "").
  std::string ProjectIDFor(const KnowledgeTabSnapshot* tab, std::string_view scope);
  // The workspace root each knowledge project identity is bound to, by identity.
  Result<std::map<std::string, std::string>> ProjectFolders();
  // Where the knowledge dialogs (imports, backups, sealed archives) open: the folder
  // of the last file chosen in one of them while it still exists, else the home
  // folder; never the folder the process started in.
  std::string DialogFolder();
  // The file (or folder) a knowledge dialog gave; a blank choice changes nothing.
  void RememberDialogChoice(std::string_view path);

  // Imports and backups (knowledge_sources*.cpp): their replaceable parts, the user
  // roots as the open resolves them, and the window that shows their dialogs.
  KnowledgeSourceSeams SourceSeams();
  void ReplaceSourceSeamsForTesting(KnowledgeSourceSeams seams);
  Result<config::UserRoots> ResolveRoots() { return seams_.resolve_roots(); }
  // Knowledge sets' background evaluations (knowledge_desktop_sets.cpp). Each start runs
  // the set's evaluation in a task of the bridge and announces its one outcome; the
  // close cancels and joins them before the service closes, and a task cut short by
  // the close announces nothing. A start after the close runs nothing.
  void StartSetEvaluation(std::shared_ptr<knowledge::Service> service, std::string set_id);
  // Cancels the running evaluations and waits for them; later starts run nothing.
  void CloseSetEvaluations();

  // ---- AI organisation of a tab's knowledge (knowledge_desktop_ai_bridge.cpp).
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
  // The preview of a deletion (knowledge_desktop_deletion_methods.cpp).
  void BindKnowledgeDeletionMethods(shell::Methods& m);
  // Imports, backups and the legacy migration (knowledge_desktop_sources_methods.cpp).
  void BindKnowledgeSourceMethods(shell::Methods& m);
  // Search, intents, the context dispatch and sets (knowledge_desktop_search_methods.cpp).
  void BindKnowledgeSearchMethods(shell::Methods& m);
  // AI organisation of a tab's knowledge (knowledge_desktop_organise_methods.cpp).
  void BindKnowledgeOrganiseMethods(shell::Methods& m);

  Result<std::unique_ptr<knowledge::Service>> OpenLocked();
  // The state home the open used, else the one the roots give now ("" when none).
  std::string StateHome();

  KnowledgeHost& host_;
  std::atomic<bool> destroying_{false};  // set first in the destructor, read by BootContext
  KnowledgeDesktopSeams seams_;
  std::mutex mu_;  // the lazy open holds it throughout
  std::shared_ptr<knowledge::Service> service_;
  Error err_;
  bool closed_ = false;
  std::string state_home_;

  // After the lock and the service it refers to, so that it goes first.
  std::unique_ptr<ProtectedKnowledgeDesktop> protected_knowledge_;

  std::mutex source_seams_mu_;  // a leaf: nothing is called while it is held
  KnowledgeSourceSeams source_seams_;
  std::mutex set_tasks_mu_;  // guards set_tasks_closed_ and starts; never held while a task runs
  bool set_tasks_closed_ = false;
  TaskGroup set_tasks_;
  std::mutex ai_seams_mu_;  // a leaf: nothing is called while it is held
  std::mutex dialog_folder_mu_;  // a leaf
  std::string dialog_folder_;
  std::shared_ptr<const AIOrganizationSeams> ai_seams_;
  std::mutex ai_continuations_mu_;  // a leaf: nothing is called while it is held
  std::map<std::string, std::shared_ptr<const KeptKnowledgeAIContinuation>, std::less<>> ai_continuations_;
};

}  // namespace kestrune::desktop
