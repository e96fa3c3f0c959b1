/*
 * Opens the knowledge service on first use, keeps it or the error of the failed open, and works
 * out which model, project and session a tab stands for. The open runs through three replaceable
 * seams in turn: the roots, the service and the wiki backfill. mu_ guards the service, the kept
 * error, the closed flag and the state folder; tabs are read under the registry's own lock, and
 * the dialog folder and source seams have a mutex each. Closing is final: it takes the service
 * out, ends its tasks, and later requests for it fail.
 */
#include "desktop/knowledge/knowledge_app.h"

#include <sys/stat.h>

#include <chrono>

#include "base/filepath.h"
#include "base/strings.h"
#include "config/load.h"
#include "config/providers.h"
#include "desktop/core/app_events.h"
#include "desktop/core/lock_order.h"
#include "desktop/knowledge/knowledge_host.h"
#include "desktop/knowledge/knowledge_project_id.h"
#include "desktop/knowledge/knowledge_shown.h"
#include "desktop/knowledge/protected_knowledge_desktop.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/settings/workspace_files.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_rebuild_host.h"
#include "desktop/tabs/tab_registry.h"
#include "event/event.h"
#include "i18n/shown.h"
#include "knowledge/assembly/assembly.h"
#include "knowledge/capture/pipeline.h"
#include "knowledge/search/wiki_backfill.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {

// Gives the first text that is not blank, trimmed: "  ", " a ", "b" gives "a". No texts, or only
// blank ones, give an empty string.
std::string CoalesceDesktop(std::span<const std::string_view> texts) {
  for (std::string_view t : texts)
    if (!strings::TrimSpace(t).empty()) return strings::Trimmed(t);
  return "";
}

std::string CoalesceDesktop(std::initializer_list<std::string_view> texts) {
  return CoalesceDesktop(std::span<const std::string_view>(texts.begin(), texts.size()));
}

// The workspace's configuration is asked first, since it can map a short reference to a provider
// and model. If it does not load, has no such entry, or the entry lacks either name, the reference
// itself is split instead.
Result<KnowledgeModelIdentity> DesktopKnowledgeModelIdentity(const KnowledgeTabSnapshot* tab) {
  if (tab == nullptr) return Fail(kErrKnowledgeDispatchTab);
  const std::string ref = strings::Trimmed(tab->model_ref);
  if (auto cfg = config::LoadForRoot(tab->workspace_root)) {
    if (auto entry = config::ResolveModel(*cfg, ref)) {
      std::string provider = strings::Trimmed(entry->name), model = strings::Trimmed(entry->model);
      if (!provider.empty() && !model.empty()) return KnowledgeModelIdentity{provider, model};
    }
  }
  // Only the first slash splits, so "a/b/c" gives provider "a" and model "b/c". A reference such
  // as "a/" leaves the model empty and ends in the error below.
  if (size_t slash = ref.find('/'); slash != std::string::npos) {
    std::string provider = strings::Trimmed(std::string_view(ref).substr(0, slash));
    std::string model = strings::Trimmed(std::string_view(ref).substr(slash + 1));
    if (!provider.empty() && !model.empty()) return KnowledgeModelIdentity{provider, model};
  }
  return Fail(kErrKnowledgeModelIdentity);
}

// Keeps only the error of the backfill, which is the shape the backfill seam needs; what was
// changed is dropped.
Error BackfillWikiProjections(const Context& ctx, knowledge::Service& service) {
  auto changed = knowledge::search::BackfillWikiProjections(ctx, service);
  return changed ? Error{} : changed.error();
}

// Only the seams a caller left empty get a default here, so a test can pass in just those it wants
// to control.
KnowledgeDesktop::KnowledgeDesktop(KnowledgeHost& host, KnowledgeDesktopSeams seams)
    : host_(host), seams_(std::move(seams)) {
  if (!seams_.resolve_roots) seams_.resolve_roots = [] { return config::ResolveUserRoots(); };
  if (!seams_.open_service) seams_.open_service = [](std::string_view state_home) {
    return knowledge::assembly::OpenService(state_home);
  };
  if (!seams_.backfill) seams_.backfill = BackfillWikiProjections;
  if (!seams_.capture) seams_.capture = knowledge::capture::Capture;
  if (!seams_.protected_clipboard_wait) seams_.protected_clipboard_wait = [](const Context& ctx, std::chrono::milliseconds d) {
    return !ctx.WaitFor(d);
  };
  // Made after the defaults are filled in, because it is handed the seams. It also shares mu_ with
  // this object, so its locking counts as part of this class's lock order.
  protected_knowledge_ = std::make_unique<ProtectedKnowledgeDesktop>(*this, seams_, mu_, service_);
}

KnowledgeDesktop::~KnowledgeDesktop() {
  // Set before the close begins: from here on BootContext gives the background context and no
  // longer calls the host.
  destroying_ = true;
  CloseProtectedKnowledge();
}

// An empty seam in the argument leaves the present one in place. The swap is refused once an open
// has succeeded or failed, because its outcome is kept and new seams could not change it, and also
// after closing.
Error KnowledgeDesktop::ReplaceSeamsForTesting(KnowledgeDesktopSeams seams) {
  LockRankGuard rank(LockRank::kKnowledge);
  std::lock_guard lock(mu_);
  if (service_ || err_ || closed_) return Error::New("knowledge service was already opened");
  if (seams.resolve_roots) seams_.resolve_roots = std::move(seams.resolve_roots);
  if (seams.open_service) seams_.open_service = std::move(seams.open_service);
  if (seams.backfill) seams_.backfill = std::move(seams.backfill);
  if (seams.capture) seams_.capture = std::move(seams.capture);
  if (seams.assemble_between_watermarks) seams_.assemble_between_watermarks = std::move(seams.assemble_between_watermarks);
  if (seams.protected_credential_store) seams_.protected_credential_store = std::move(seams.protected_credential_store);
  if (seams.protected_key_random) seams_.protected_key_random = std::move(seams.protected_key_random);
  if (seams.protected_clock) seams_.protected_clock = seams.protected_clock;
  if (seams.protected_authenticator) seams_.protected_authenticator = std::move(seams.protected_authenticator);
  if (seams.protected_close_journal) seams_.protected_close_journal = std::move(seams.protected_close_journal);
  if (seams.protected_capability_random) seams_.protected_capability_random = std::move(seams.protected_capability_random);
  if (seams.protected_confirmer) seams_.protected_confirmer = std::move(seams.protected_confirmer);
  if (seams.protected_sensitive_random) seams_.protected_sensitive_random = std::move(seams.protected_sensitive_random);
  if (seams.protected_clipboard) seams_.protected_clipboard = std::move(seams.protected_clipboard);
  if (seams.protected_clipboard_wait) seams_.protected_clipboard_wait = std::move(seams.protected_clipboard_wait);
  if (seams.protected_archive_exporter) seams_.protected_archive_exporter = std::move(seams.protected_archive_exporter);
  if (seams.protected_vault_options)
    seams_.protected_vault_options = std::move(seams.protected_vault_options);
  return {};
}

Error KnowledgeDesktop::RequireSensitiveSubmissionAuthorization(std::string_view tab_id, std::string_view text,
                                                                std::string_view authorization) {
  return protected_knowledge_->sensitive_submissions().RequireSensitiveSubmissionAuthorization(tab_id, text,
                                                                                               authorization);
}

// The set evaluations and the protected vault are closed first, while the service is still in
// place and before mu_ is taken here. A second call, such as the destructor's after an explicit
// close, finds no service left and has no tasks to end.
void KnowledgeDesktop::CloseProtectedKnowledge() {
  CloseSetEvaluations();
  protected_knowledge_->CloseProtectedVault();
  std::shared_ptr<knowledge::Service> service;
  {
    LockRankGuard rank(LockRank::kKnowledge);
    std::lock_guard lock(mu_);
    closed_ = true;
    // Moved out under the lock but ended after it is released: waiting with mu_ held would never
    // finish if one of the tasks needed mu_ itself.
    service = std::move(service_);
  }
  // A call still running keeps the object alive; its tasks end here all the same.
  if (service) {
    service->tasks().Cancel();
    (void)service->tasks().Wait();
  }
}

// The first call opens the service and later calls share it. The open runs with mu_ held, so
// callers arriving together wait and get the one result. A failed open is not tried again: its
// error is kept and given to each later call.
Result<std::shared_ptr<knowledge::Service>> KnowledgeDesktop::OrvelKnowledge() {
  LockRankGuard rank(LockRank::kKnowledge);
  std::lock_guard lock(mu_);
  if (closed_) return Fail(kErrKnowledgeClosed);
  if (service_) return service_;
  if (err_) return Fail(err_);
  auto opened = OpenLocked();
  if (!opened) {
    // The reply kind is added before the error is kept, so the first caller and the later ones get
    // the same error.
    err_ = shell::WithReplyKind(opened.error(), kKnowledgeUnopenedReply);
    return Fail(err_);
  }
  service_ = std::move(*opened);
  // Comes after OpenLocked has set state_home_, which is passed on here. The pointer is a plain
  // one; ownership stays with service_.
  protected_knowledge_->InitializeProtectedKnowledge(service_.get(), state_home_);
  return service_;
}

// The caller must hold mu_. state_home_ is written only after the service is open and the backfill
// has passed or failed just in part, so a failed open leaves it as it was.
Result<std::unique_ptr<knowledge::Service>> KnowledgeDesktop::OpenLocked() {
  auto roots = seams_.resolve_roots();
  if (!roots) return Fail(i18n::SayKeptError(i18n::text::kKnowledgeUnavailableFmt, KeptKnowledgeRefusal(roots.error())));
  // An error from open_service leaves here as it is, without the text that is put around a roots
  // or backfill error.
  std::unique_ptr<knowledge::Service> service = TRY(seams_.open_service(roots->state_home));
  // A backfill that only left some pages or items behind does not close the library
  // for good: the workbench's load runs it again and names what it could not do.
  if (Error err = seams_.backfill(BootContext(), *service); err && !knowledge::search::wikiBackfillOnlyPartly(err)) {
    // The service already runs its deletions and set refresh: it is closed, its
    // tasks joined, before it goes.
    service.reset();
    return Fail(i18n::SayKeptError(i18n::text::kKnowledgeMigrationUnavailableFmt, KeptKnowledgeRefusal(err)));
  }
  state_home_ = roots->state_home;
  return service;
}

Context KnowledgeDesktop::BootContext() {
  if (destroying_) return Context::Background();
  return host_.KnowledgeBootContext();
}

// Without a window the event is dropped, not kept for later. The time in it is in milliseconds
// since the Unix epoch.
void KnowledgeDesktop::EmitKnowledgeChanged(std::string_view kind, std::string_view id) {
  if (host_.KnowledgeWindow() == nullptr) return;
  const int64_t at = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  host_.KnowledgeEvents().EmitRuntimeEvent("knowledge:changed", Json{{"kind", kind}, {"id", id}, {"at", at}});
}

namespace {

// The values are given by position, so their order must follow the fields of KnowledgeTabSnapshot.
// The caller must hold the tab registry's reading lock, as both callers below do.
KnowledgeTabSnapshot SnapshotFields(const WorkspaceTab& tab) {
  return KnowledgeTabSnapshot{
      tab.id,        tab.place.workspace_root, tab.place.topic_title, tab.session_path,
      tab.read_only, tab.settings.model};
}

}  // namespace

// All fields are read under one hold of the lock, so they belong to the same moment even if the
// tab changes right after. An unknown id gives no snapshot.
std::optional<KnowledgeTabSnapshot> KnowledgeDesktop::SnapshotTab(std::string_view tab_id) {
  LockRankGuard rank(LockRank::kApp);
  auto lock = host_.KnowledgeTabs().LockForReading();
  std::shared_ptr<WorkspaceTab> tab = host_.KnowledgeTabs().TabByIDLocked(tab_id);
  if (!tab) return std::nullopt;
  return SnapshotFields(*tab);
}

KnowledgeTabSnapshot KnowledgeDesktop::SnapshotOf(const WorkspaceTab& tab) {
  LockRankGuard rank(LockRank::kApp);
  auto lock = host_.KnowledgeTabs().LockForReading();
  return SnapshotFields(tab);
}

// Checks whether a tab's session may be captured. A blank session_path accepts the session the tab
// has; any other must name the same path. A tab without a session is refused even when no path was
// asked for, and that is reported before a read-only tab is.
Result<KnowledgeTabSnapshot> KnowledgeDesktop::KnowledgeCaptureTab(std::string_view tab_id,
                                                                  std::string_view session_path) {
  std::optional<KnowledgeTabSnapshot> tab = SnapshotTab(tab_id);
  if (!tab) return Fail(kErrKnowledgeCaptureTab);
  std::string_view requested = strings::TrimSpace(session_path);
  if (strings::TrimSpace(tab->session_path).empty()) return Fail(kErrKnowledgeExactSession);
  if (!requested.empty() && !SameDesktopPath(requested, strings::TrimSpace(tab->session_path)))
    return Fail(kErrKnowledgeExactSession);
  if (tab->read_only) return Fail(kErrKnowledgeReadOnlySync);
  return *tab;
}

Result<std::string> KnowledgeDesktop::KnowledgeProjectIDForTab(std::string_view tab_id) {
  std::optional<KnowledgeTabSnapshot> tab = SnapshotTab(strings::TrimSpace(tab_id));
  if (!tab) return Fail(kErrKnowledgeSearchTab);
  // ProjectIDFor reads only the workspace root, so nothing else of the tab is passed on.
  KnowledgeTabSnapshot root_only;
  root_only.workspace_root = tab->workspace_root;
  return ProjectIDFor(&root_only, "project");
}

Result<std::map<std::string, std::string>> KnowledgeDesktop::ProjectFolders() {
  return KnowledgeProjectRoots(StateHome());
}

// The lock covers just the copy of the remembered folder; looking for one that exists happens
// after it is released.
std::string KnowledgeDesktop::DialogFolder() {
  std::string last;
  {
    std::lock_guard lock(dialog_folder_mu_);
    last = dialog_folder_;
  }
  // The nearest folder that still exists, else the home folder.
  return detail::dialogDefaultDirectory(last);
}

void KnowledgeDesktop::RememberDialogChoice(std::string_view path) {
  const std::string_view chosen = strings::TrimSpace(path);
  // A blank path, as when nothing was chosen, keeps the earlier folder.
  if (chosen.empty()) return;
  struct stat st{};
  const std::string cleaned = filepath::Clean(chosen);
  // A folder is remembered as itself, anything else by its parent: the file "/a/b.txt" gives "/a".
  // A path that does not exist yet, such as a new file to save, also gives its parent.
  std::string folder = ::stat(cleaned.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? cleaned : filepath::Dir(cleaned);
  std::lock_guard lock(dialog_folder_mu_);
  dialog_folder_ = std::move(folder);
}

// After a failed open StateHome is empty, and the project id is then asked for with an empty state
// folder. No tab gives an empty id.
std::string KnowledgeDesktop::ProjectIDFor(const KnowledgeTabSnapshot* tab, std::string_view scope) {
  if (tab == nullptr) return "";
  return DesktopKnowledgeProjectIDForRoot(tab->workspace_root, scope, StateHome());
}

std::string KnowledgeDesktop::StateHome() {
  {
    LockRankGuard rank(LockRank::kKnowledge);
    std::lock_guard lock(mu_);
    // Asked before the closed flag, so a library that was opened still gives its folder after
    // closing.
    if (!state_home_.empty()) return state_home_;
    // After a failed open nothing is kept in the knowledge base, so no identity is bound.
    if (err_ || closed_) return "";
  }
  // Before the first open the roots are resolved without opening the service. The result is not
  // stored, so the open still sets state_home_ itself; roots that cannot be resolved give an empty
  // text.
  auto roots = seams_.resolve_roots();
  return roots ? roots->state_home : "";
}

// Gives a copy, so work already under way keeps its seams when a test replaces them.
KnowledgeSourceSeams KnowledgeDesktop::SourceSeams() {
  std::lock_guard lock(source_seams_mu_);
  return source_seams_;
}

// Replaces the whole set, empty seams included, and at any time, unlike ReplaceSeamsForTesting.
void KnowledgeDesktop::ReplaceSourceSeamsForTesting(KnowledgeSourceSeams seams) {
  std::lock_guard lock(source_seams_mu_);
  source_seams_ = std::move(seams);
}

}  // namespace kestrune::desktop
