// The one desktop application object of the process. The window shell calls its
// lifecycle hooks (Startup when the shell starts, DomReady when the page has loaded,
// BeforeClose on a close request, Shutdown when the program ends); the page calls the
// methods bound by Methods(); the menu and a second launch show or quit it. A close
// hides the program to the background unless the user's close behaviour says quit;
// an explicit or system quit always ends it, and Shutdown then brings every tab's
// session to rest in order so that nothing is lost.
//
//   desktop::App app;                       // nothing runs yet
//   shell::Options o = desktop::ShellOptions(app, ...);   // main_window.h
//   shell::Run(std::move(o));               // Startup ... Shutdown
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "desktop/services.h"
#include "desktop/tab_rebuild_host.h"
#include "desktop/tab_registry.h"
#include "desktop/topic_title_limits.h"
#include "platform/shell/bridge.h"

// Types the App only names in declarations. Whoever defines or calls one of its
// methods includes the header of the types it uses, so the hundred and fifty files
// that include this one do not all parse them.
namespace kestrune {
class Clock;
class TaskGroup;
class Time;
}  // namespace kestrune
namespace kestrune::agent {
struct BranchMeta;
class Session;
class SessionLease;
}  // namespace kestrune::agent
namespace kestrune::config {
struct Config;
}  // namespace kestrune::config
namespace kestrune::control {
class Controller;
struct ExternalFolderRegistration;
class SessionAPI;
struct SessionDestroyHandle;
struct ToolResultData;
}  // namespace kestrune::control
namespace kestrune::desktop {
struct AuthorizedSettingsScope;
class BlankTabs;
class BotPages;
struct CheckpointMeta;
class DesktopAppearancePage;
struct DesktopTabsFile;
struct DesktopUserConfig;
class DetachedRuntimes;
class ExtensionsPages;
class GuardedTasks;
class IslandPage;
class KnowledgeDesktop;
struct LoadedTabSession;
class McpServersPage;
class MemoryPanel;
struct NewTabSessionState;
class Onboarding;
class PromptHistory;
class ProvidersPage;
class Reaper;
class Removals;
struct RemovalFallbackTarget;
struct RemovedRuntimeBindings;
struct RemovedSessionRuntime;
struct RewindPreviewView;
struct RewindResultView;
class RuntimeEventQueue;
struct SessionBinding;
class SessionHistory;
class SessionResets;
class SessionResume;
class SettingsOverviewPage;
class SettingsPages;
class SettingsSetters;
struct SettingsScope;
struct SettingsScopeTabFacts;
class SharedHosts;
struct SkillSuggestion;
struct StopWait;
class TabAgentSettings;
struct TabBootChoice;
class TabClosing;
class TabEventConsumers;
class TabEventSink;
struct TabMeta;
class TabOpening;
class TabSnapshots;
class TabStatusQueries;
class TabTasks;
class TabTurns;
class TelemetryRetries;
class TopicTitler;
class TopicsAndProjects;
class WindowControls;
class WorkspaceFiles;
class WorkspaceReviewPage;
class WorkspaceScope;
}  // namespace kestrune::desktop
namespace kestrune::notify {
class Sender;
}  // namespace kestrune::notify
namespace kestrune::provenance {
struct RejectPreview;
struct RejectResult;
}  // namespace kestrune::provenance
namespace kestrune::shell {
struct Menu;
class Window;
}  // namespace kestrune::shell
namespace kestrune::desktop {
// The names these types have where they are defined (session_removal.h, tabs_file.h,
// event_queue.h), given again so that this header need not include those.
using RemovedSessionRuntimes = std::vector<RemovedSessionRuntime>;
using TabsFileWriter = std::function<Error(const std::string& path, std::string_view data)>;
using RuntimeEventEmitFunc =
    std::function<void(shell::Window* window, const std::string& name, const Json& payload)>;
}  // namespace kestrune::desktop

namespace kestrune::desktop {

// "finish or cancel the current turn, answer pending prompts, and stop background
// jobs before changing <subject>": why a rebuild of a busy controller is refused.
Error RebuildControllerActiveWorkError(std::string_view subject);
// "Session save failed before <action>: ..." (or "Session autosave failed: ..."),
// with the advice to move storage when the cause is an invalid or too long path.
std::string SessionSnapshotErrorText(std::string_view action, const Error& err);

class App : private TabRebuildHost {
 public:
  explicit App(AppServices services = AppServices::StandIns());
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  // Waits for the App's own background tasks.
  ~App();

  // Always "linux".
  static std::string Platform() { return "linux"; }

  // Lifecycle hooks of the window shell.
  void Startup(shell::Window& window);
  void DomReady(shell::Window& window);
  bool BeforeClose(shell::Window& window);
  void Shutdown(shell::Window& window);
  // The runtime start that follows Startup: at once without a control-plane service,
  // else through the account gate.
  void BeginWorkingRuntime();

  // Starts the working runtime once per process; before Startup it does nothing and
  // a later call can still start it.
  void StartAuthenticatedRuntime();
  // A second launch of the program brings the main window forward.
  void SecondInstanceLaunch();
  // The main window's controls, its saved state and zoom, the native confirmation,
  // the diagnostic report and the restart (window_controls.h).
  WindowControls& window_controls() { return *window_controls_; }
  shell::Methods Methods();
  std::vector<shell::Menu> Menu();
  // The ordered shutdown for a caller that ends the process right after it (the
  // updater's install step); runs once, with or without a window.
  void ShutdownForExit();

  // Called by the shell's quit path before its close hook.
  static void MarkSystemQuit();
  static bool ConsumeSystemQuitRequested();

  // The tab registry (the tab subsystem fills it). A tab added without an autosave
  // quiesce hook gets TabSnapshots::QuiesceTabAutosave.
  void AddTab(std::shared_ptr<WorkspaceTab> tab);
  void AddDetachedSession(std::string key, std::shared_ptr<WorkspaceTab> tab);
  // Workspace files, previews, media, attachments and exports for the page; they act
  // on the tab registry's workspaces through the three below (workspace_files_app.cpp).
  WorkspaceFiles& workspace_files() { return *workspace_files_; }
  // The active tab's workspace root, once the tab agrees with its pinned session,
  // when it is not blank; else the global workspace, never the process's directory.
  std::string ActiveWorkspaceRoot();
  // The workspace base of the tab with the trimmed id (blank: the active tab, or the
  // global workspace without one); "tab %q not found" for any other id.
  Result<std::string> WorkspaceBaseForTab(std::string_view tab_id);
  // Registers an outside folder with the active tab's controller once that runs for
  // the tab's workspace (the repair's error is returned); kErrWorkspaceNotReady
  // without a tab or a controller.
  Result<control::ExternalFolderRegistration> RegisterExternalFolderWithActiveTab(std::string_view path);

  // Git of a workspace, its change list and the reject authority, its review and
  // the delivery of reviewed files (workspace_review_page.h).
  WorkspaceReviewPage& workspace_review() { return *workspace_review_; }

  // Tab events.
  // How the App records a tab's events beside the page: the usage record, the
  // display sidecars and, after a finished turn, the autosave of the session of the
  // tab the sink carries. A sink uses it, for one emission (it refers to the sink),
  // for every tab without consumers of its own.
  static std::shared_ptr<TabEventConsumers> TabEventRecording(const TabEventSink& sink);
  // Stores a word the project tree knows (else none) on that tab; true when it changed.
  bool SetTabActivityStatus(std::string_view tab_id, std::string_view status);
  void EmitProjectTreeChanged();
  // Application-wide events, through the App's own queue.
  void EmitRuntimeEvent(std::string_view name, Json payload);
  RuntimeEventQueue& runtime_events() { return *runtime_events_; }
  // "agent:ready" straight to the page, with the trimmed tab id when one is given;
  // a ready hook replaces the event.
  void EmitReady(shell::Window* ctx, std::optional<std::string_view> tab_id = std::nullopt);
  void SetReadyHook(std::function<void(std::optional<std::string> tab_id)> hook);

  // Session binding of tabs.
  // Every session directory the desktop knows, each once, the global one first.
  std::vector<std::string> KnownSessionDirs() const;
  // The newest session of the topic for a scope and root across the known session
  // directories (with content only, when asked), and the directory it lies in; both
  // empty when there is none. Equal times go to the smaller path.
  struct TopicSessionFound {
    std::string path, dir;
  };
  TopicSessionFound FindTopicSessionForTargetByContent(std::string_view scope, std::string_view root,
                                                       std::string_view topic_id, bool content_only) const;
  struct SessionOwner {
    std::string scope;  // "global" or "project"
    std::string root;   // the project's root
  };
  // Who a session directory belongs to; nullopt for a directory of no known scope.
  std::optional<SessionOwner> SessionOwnerForDir(std::string_view dir) const;
  // Writes the tab's scope, topic and settings into the session's branch meta;
  // defaults are left out, and other keys keep their values.
  Error SaveTabSessionMeta(WorkspaceTab* tab, std::string_view session_path);
  // The same with the App lock held by the caller, or for a tab not yet registered.
  Error SaveTabSessionMetaLocked(WorkspaceTab* tab, std::string_view session_path);
  struct TabMetaFields;
  static TabMetaFields TabMetaFieldsOf(const WorkspaceTab& tab);
  Error WriteTabSessionMeta(const TabMetaFields& fields, const std::string& path);
  // The meta of the session the tab shows now, unless it is read-only; under the App lock.
  Error SaveTabSessionMetaForCurrentSession(WorkspaceTab* tab);
  std::string TabSessionMetaPathForCurrentSession(WorkspaceTab* tab) const;
  // The global workspace's session directory, as a list of at most one.
  std::vector<std::string> GlobalWorkspaceSessionDirs() const;
  // The session directory of the tab's workspace; the controller's for a tab without
  // a root. The runtime's prefers the controller's while the tab's session lies in it.
  std::string TabSessionDir(const WorkspaceTab* tab) const;
  // The same from the tab's root and controller as the caller read them.
  std::string TabSessionDirFor(std::string_view root, const control::SessionAPI* ctrl) const;
  std::string TabRuntimeSessionDir(const WorkspaceTab* tab) const;
  std::optional<SessionBinding> SessionBindingInDir(std::string_view dir,
                                                    std::string_view session_path) const;
  std::vector<std::string> SessionBindingCandidateDirs(const agent::BranchMeta& meta) const;
  // The first known directory that claims the session, else its meta.
  std::optional<SessionBinding> ResolveSessionBinding(std::string_view session_path) const;
  // Moves the tab onto the binding's workspace, topic and path, with a warning
  // notice when the workspace changed. True when a registered tab changed; the tabs
  // file is saved then (a failed write is dropped: the old file stays whole).
  bool ApplySessionBindingToTab(WorkspaceTab* tab, const SessionBinding& binding);
  // The bound path when the session's binding was applied to the tab.
  std::optional<std::string> ReconcileTabWithSessionPath(WorkspaceTab* tab, std::string_view session_path);
  std::optional<std::string> ReconcileTabWithPinnedSessionMeta(WorkspaceTab* tab);
  // The canonical path becomes the tab's; the tabs file is saved when the tab is
  // registered. Persist first moves the tab onto the session's binding and writes
  // the tab into the session's branch meta (a failure of that write is ignored).
  void RememberTabSessionPath(WorkspaceTab* tab, std::string_view session_path);
  void PersistTabSessionPath(WorkspaceTab* tab, std::string_view session_path);
  // The saved id when it is free, else a new one; the caller holds the registry.
  std::string RestoredTabIDLocked(std::string_view saved) const;

  // The MCP host and mutation lease that the tabs of one workspace share, counted
  // per key ("__global__" for a tab without a root); shared_host.h.
  SharedHosts& shared_hosts() { return *shared_hosts_; }

  // The island's and the scheduled prompts' settings methods, the island's notice and
  // its host, with the tab contexts it reads (island_page.h).
  IslandPage& island_page() { return *island_page_; }

  // Session snapshots, their reports, the tab's notices and the session autosave
  // (tab_snapshots.h).
  TabSnapshots& tab_snapshots() { return *tab_snapshots_; }
  // The session the tab is bound to after reconciling it with its pinned metadata
  // (tab_snapshot.cpp).
  std::string ReconciledSessionPathForTab(WorkspaceTab* tab);

  // The workspace repair (tab_repair.cpp): rebuilds the tab's controller when it runs
  // in another workspace root, session directory or session than the tab's. A
  // controller is never replaced under a read hold of controller_mu: with kRead the
  // call only decides, and its true result says a rebuild is due, which the caller
  // makes after taking the lock for writing (kWrite rebuilds at once and answers false).
  enum class ControllerHold { kRead, kWrite };
  Result<bool> EnsureTabControllerWorkspace(const std::shared_ptr<WorkspaceTab>& tab, ControllerHold hold);
  // For a caller holding controller_mu for reading: when a rebuild is due, releases
  // the read hold, rebuilds under the write hold (deciding again there) and takes the
  // read hold again. The caller reads tab.ctrl anew afterwards.
  Error RepairTabWorkspaceUnderReadHold(const std::shared_ptr<WorkspaceTab>& tab,
                                        std::shared_lock<std::shared_mutex>& hold);

  // New tab records (tab_restore.cpp), not registered: the defaults of a new
  // session, a new id ("tab_" and 32 hex digits) unless one is given.
  std::shared_ptr<WorkspaceTab> CreateTabEntry(std::string_view scope, std::string_view root,
                                               std::string_view topic_id);
  std::shared_ptr<WorkspaceTab> CreateTabEntryWithID(std::string_view scope, std::string_view root,
                                                     std::string_view topic_id, std::string_view tab_id);
  // The user configuration's default model (trimmed) and normalised default approval
  // mode ("ask" without a configuration).
  std::pair<std::string, std::string> DesktopNewSessionDefaults();
  // Restores the saved tabs at start, or opens one global tab.
  void RestoreOrBuildTabs();

  // Settings scopes (settings_scope_app.cpp). Authorise checks the requested scope
  // against the active tab, copying the tab's facts under the App read lock and
  // examining the file system without it; Revalidate confirms that the active tab,
  // its student mode and what its root resolves to are still those the scope was
  // given, taking the App read lock (the Locked form expects the caller to hold it).
  // Every refusal is kErrSettingsScopeUnavailable.
  Result<AuthorizedSettingsScope> AuthorizeSettingsScope(const SettingsScope& requested) const;
  Error RevalidateSettingsScope(const AuthorizedSettingsScope& scope) const;
  Error RevalidateSettingsScopeLocked(const AuthorizedSettingsScope& scope) const;

  // The typed settings pages: their views, typed changes, snapshots and diagnostics.
  SettingsPages& settings_pages() { return *settings_pages_; }
  // Waits up to 500 ms, in 2 ms steps, for an open appearance transition to end; the
  // caller holds the settings write lock.
  Error RecoverSettingsAppearanceFenceWithRetry();
  // Every settings writer's locks in their one order: the stripe of stripe_id, the
  // settings write lock, the appearance fence, the App read lock with the scope checked
  // again under it, and the user file's write lock, under which op runs with the file's
  // path. no_user_file is the answer when there is no user configuration file.
  Error WithSettingsWriterLocks(const AuthorizedSettingsScope& scope, const std::string& stripe_id,
                                Error no_user_file, const std::function<Error(const std::string& path)>& op);
  // The fence's clock and pause, and the audit's clock; for tests, set before use.
  struct SettingsMutationClock {
    std::function<int64_t()> now_millis;
    std::function<void()> pause;
    std::function<Time()> audit_now;
  };
  void SetSettingsMutationClock(SettingsMutationClock clock) { settings_mutation_clock_ = std::move(clock); }

  // The one write path of the settings (settings_write_app.cpp). Every write holds
  // the settings write lock throughout and passes the appearance gate first; the
  // user file is loaded, changed and saved under its configuration file lock, which
  // comes after the App lock wherever both are held, and the active tab is rebuilt
  // only after that lock is let go. The workspace root a load merges is resolved
  // before the file lock, so nothing inside it looks the active tab up.
  //
  //   TRY(app.ApplyConfigChange([&](config::Config& cfg) { return AddRule(cfg, rule); }));
  using ConfigMutation = std::function<Error(config::Config&)>;
  // Refused while the active tab's controller works; saves, then rebuilds the active
  // tab (the file stays saved when the rebuild fails). A mutate error writes nothing.
  Error ApplyConfigChange(const ConfigMutation& mutate);
  // The same, with after_saved run once the file lock is let go and before the rebuild.
  Error ApplyConfigChange(const ConfigMutation& mutate, const std::function<void()>& after_saved);
  // Saves without a work check or a rebuild: settings no running session reads.
  Error ApplyConfigOnly(const ConfigMutation& mutate);
  // Runs op under the settings write lock once the appearance gate let it through;
  // every writer of the user configuration starts here.
  Error WithSettingsWrite(const std::function<Error()>& op);
  // The bot settings in the scope's workspace (the active one without a scope). With
  // a scope or a precheck the App lock is held for reading to the end; a student scope
  // or one that no longer holds gives "bot settings unavailable". With save unset
  // the file is not written. The follow-ups run in order, still under the locks.
  // precheck, mutate and the follow-ups run inside that hold and must not take the
  // App lock again: a writer queued meanwhile would deadlock them.
  Error WithBotSettingsConfigLock(const AuthorizedSettingsScope* scope, bool save,
                                  const std::function<Error()>& precheck, const ConfigMutation& mutate,
                                  const std::vector<std::function<void()>>& follow_ups);
  // Loads the user configuration for editing under its file lock and runs op with it
  // and the path a save goes to; op saves.
  Error WithDesktopUserConfigFileLock(const std::function<Error(config::Config&, const std::string&)>& op);
  // The save of the user configuration under that lock, through the settings write
  // steps a test may replace.
  Error SaveDesktopUserConfig(const config::Config& cfg, const std::string& path);
  Error EnsureActiveTabRebuildAllowed(std::string_view reason);
  // The same check over every tab's controller; a snapshot of their state.
  Error EnsureLiveControllersRuntimeMutationAllowed(std::string_view reason);
  // The merged user configuration of the active workspace (settings_write.h); reads
  // take no settings lock. Never call them holding the App lock.
  Result<DesktopUserConfig> LoadDesktopUserConfigForView();
  Result<DesktopUserConfig> LoadDesktopUserConfigForRead();
  // The settings pages' view and the window's start-up view of the configuration
  // (settings_view.h, settings_view_app.cpp); neither fails nor takes a settings lock.
  Json Settings();
  Json DesktopStartupSettings();
  // The same merge at a root the caller resolved before taking the file lock.
  Result<DesktopUserConfig> LoadDesktopUserConfigForMutationLockedAtRoot(std::string_view root);
  // Stores one credential (config::SetCredential: the owner-only credentials file,
  // never the process environment); the text is always empty.
  Result<std::string> SaveProviderCredential(std::string_view name, std::string_view value);
  // Replaces the active tab's controller with one built on the configuration now
  // saved, going on with the same conversation under a fresh system prompt. Nothing
  // happens before the window exists. When the build or the lease fails the tab is
  // left without a controller, its start-up error set and "agent:ready" announced.
  Error Rebuild();

  // The providers page (providers_page.h).
  ProvidersPage& providers_page() { return *providers_page_; }
  // Moves the open tabs off a provider that is deleted, or whose access is taken away
  // (access_only), under the settings write lock (settings_provider_removal_app.cpp):
  // they go to a fallback model of another provider, their sessions saved first; a
  // busy tab on it refuses the whole operation before anything is written.
  Error RemoveProviderAndRetargetTabs(std::string_view name, bool access_only);

  // The settings the pages change one at a time: the model and agent defaults, the
  // general settings and the execution-safety settings (settings_setters.h).
  SettingsSetters& settings_setters() { return *settings_setters_; }
  // The bot settings, the bot settings page, the bot runtime's reload and status, and
  // the installs, diagnosis and tests of connections, behind the standard bot-settings
  // access (bot_pages.h).
  BotPages& bot_pages() { return *bot_pages_; }
  // Whether the layout keeps one tab surface only; true when the user configuration
  // cannot be read.
  bool SingleSurfaceLayoutEnabled();
  // The page's appearance operations and the appearance gate of the settings writes
  // (desktop_appearance_page.h).
  DesktopAppearancePage& appearance() { return *appearance_; }
  // The steps that tests replace to inject faults into the write path.
  struct SettingsWriteSteps {
    std::function<Error(const config::Config&, const std::string& path)> save;
  };
  void SetSettingsWriteSteps(SettingsWriteSteps steps) { settings_write_steps_ = std::move(steps); }
  // The settings write lock, for writers of the user configuration built apart from
  // the App (the account's managed provider).
  std::mutex& SettingsWriteMutex() { return settings_write_mu_; }

  // The active tab's MCP servers and their edits (mcp_servers_page.h).
  McpServersPage& mcp_servers_page() { return *mcp_servers_page_; }
  // The skills, hooks and plugin packages pages and the composer's slash menus
  // (extensions_pages.h).
  ExtensionsPages& extensions_pages() { return *extensions_pages_; }

  // The turn API, and approvals, questions and modes (tab_turns.h).
  TabTurns& turns() { return *turns_; }
  // Gives a newly installed controller the recorder of its displayed texts; the
  // recorder lives in the controller and so never outlives it.
  void BindControllerDisplayRecorder(control::SessionAPI* ctrl);
  // "workspace failed to start: <err>" for a tab with a start-up error, else
  // "workspace is still starting" (also without a tab).
  Error WorkspaceNotReadyErr(const WorkspaceTab* tab) const;
  // A tab without a topic gets a new one before its first user turn.
  void EnsureTabTopicIndexedForUserTurn(const std::shared_ptr<WorkspaceTab>& tab);
  // Saves the tab layout when the tab is still the registered record for its id
  // (the modes' and the tab settings' changes); a failed save runs undo under the
  // same hold of the App lock.
  Error SaveTabIfStillRegistered(const std::shared_ptr<WorkspaceTab>& tab, const std::function<void()>& undo);

  // A tab's goal, tool approval, model, effort, token mode and student mode, its
  // notices and its "/effort" command (tab_agent_settings.h).
  TabAgentSettings& tab_agent_settings() { return *tab_agent_settings_; }

  // The tab's writer lease on its session file. Prepare takes a lease without
  // changing the tab (nothing when it holds that one already, or for a read-only
  // tab or a blank path); Commit swaps it in and releases the one it replaces;
  // Release gives back a prepared lease that was not committed.
  using LeaseCheck = std::function<Error(WorkspaceTab& tab, std::string_view path)>;
  Result<std::unique_ptr<agent::SessionLease>> PrepareSessionLease(const std::shared_ptr<WorkspaceTab>& tab,
                                                                   std::string_view path,
                                                                   const LeaseCheck& check);
  Error EnsureSessionLease(const std::shared_ptr<WorkspaceTab>& tab, std::string_view path);
  void CommitPreparedSessionLease(const std::shared_ptr<WorkspaceTab>& tab,
                                  std::unique_ptr<agent::SessionLease>& prepared);
  static void ReleasePreparedSessionLease(std::unique_ptr<agent::SessionLease>& prepared);

  // The tabs file (tabs_file.cpp). CollectTabs numbers a collection of the tab
  // list under the App lock; SaveTabsWriteStrict writes it, under the file's write
  // lock, unless a newer one was written already; SaveTabs does both. A failed
  // write leaves the old file and answers "save open tabs: ..." with the cause.
  TabsCollection CollectTabs(const std::string& override_id = "",
                             const DesktopTabEntry* override_entry = nullptr);
  Error SaveTabsWriteStrict(const TabsCollection& collection);
  [[nodiscard]] Error SaveTabs();
  uint64_t TabsLastWrittenVersion();
  void SetTabsFileWriter(TabsFileWriter writer);
  // The saved tabs, each session path kept only inside the entry's session
  // directories: the project's for a project entry, else the global session
  // directory and the global workspace's.
  DesktopTabsFile LoadSavedTabs();

  // desktopControllerSink (tab_controller_sink.cpp): sink itself when the settings
  // disable notifications, else a sink that passes every event on to it and raises
  // the system notifications the settings ask for. One sender serves every tab of
  // the process; it is made on first need unless one was set.
  event::SinkPtr DesktopControllerSink(event::SinkPtr sink, const config::NotificationsConfig& settings);
  void SetNotificationSender(std::shared_ptr<notify::Sender> sender);

  // The usage telemetry of tabs (tab_telemetry.cpp). Begin gives the tab its record
  // for the session a build has bound, and the hooks through which shutdown writes it
  // a last time; Record passes one of the tab's events to that record.
  void BeginTabTelemetryFor(const std::shared_ptr<WorkspaceTab>& tab, const std::string& session_path,
                            bool existed);
  void RecordTabEventTelemetry(const std::shared_ptr<WorkspaceTab>& tab, const event::Event& e);

  // Telemetry retry owners (telemetry_retry.h): the holders of the unsaved usage
  // records and writer leases of sessions that tabs gave up, until a write goes through.
  TelemetryRetries& telemetry_retries() { return *telemetry_retries_; }

  // The controller build (tab_build.cpp). The runtime context is the one the
  // controllers live in; until it is set, background builds run in the caller.
  void SetRuntimeContext(Context ctx);
  void StartTabControllerBuild(const std::shared_ptr<WorkspaceTab>& tab);
  void BuildTabController(const std::shared_ptr<WorkspaceTab>& tab);
  void BuildTabControllerWithContext(const std::shared_ptr<WorkspaceTab>& tab, const LoadedTabSession* loaded,
                                     const Context& ctx, uint64_t generation, const CancelFunc& cancel);
  // What the build and the autosave ask of the tab's neighbours
  // (tab_build_neighbours.cpp). Adopt gives the tab's event sink the identity of the
  // session at path (a new one drops what the page has not been given yet of the old);
  // IndexTabTopic lists the tab's topic with its title and title source for its scope
  // and root, true when that succeeded; InstallOverviewHooks has every write that
  // leaves the tab's usage record clean mark the usage overview stale.
  void AdoptTabSessionIdentity(WorkspaceTab& tab, std::string_view session_path);
  bool IndexTabTopic(WorkspaceTab& tab);
  void InstallOverviewHooks(WorkspaceTab& tab);

  // Automatic topic titles (topic_titler.h) and the timings of the titles and of the
  // sidebar tree (topics_and_projects.h), which the App hands them.
  TopicTitler& topic_titler() { return *topic_titler_; }
  // How long a model title may take and how long a tree waits for directory listings.
  struct ProjectTreeTimings {
    std::chrono::nanoseconds title_deadline = kTitleSummaryTimeout;
    std::chrono::nanoseconds listing_wait = std::chrono::seconds(5);
  };
  void SetProjectTreeTimings(ProjectTreeTimings timings);
  // Marks the tab removed and takes it out of the registry; a running build gives
  // up at its next check. The closing of tabs builds on this.
  void MarkTabRemoved(const std::shared_ptr<WorkspaceTab>& tab);
  // Waits for the tabs' background builds and saves started so far.
  void WaitTabTasks();
  // The tasks that send a scheduled run's events to the user's chats; they end before
  // the chat-bot runtime they send through stops.
  TaskGroup& BotForwardTasks() { return *bot_forward_tasks_; }

  // Opening, switching, ordering and listing tabs, and the settings a new tab starts
  // with (tab_opening.h).
  TabOpening& tab_opening() { return *tab_opening_; }
  // The known session directory that holds the session, and its validated path.
  struct KnownSessionPath {
    std::string dir, path;
  };
  Result<KnownSessionPath> SessionDirForPath(std::string_view session_path) const;
  // The known session directory whose trash holds the path, and its validated path;
  // else "trashed session path outside known session dirs: %s".
  Result<KnownSessionPath> TrashedSessionDir(std::string_view trashed_path) const;
  // The directory of the active tab's session (after reconciling the tab with its
  // pinned session), else its runtime's or workspace's; that of the working
  // directory without an active tab.
  std::string ActiveSessionDir();
  // The validated paths of the current sessions of every tab and detached runtime
  // that lie in dir.
  std::set<std::string> OpenSessionPaths(std::string_view dir) const;
  // The active tab's current session validated inside dir; "" when there is none.
  std::string ActiveSessionPath(std::string_view dir) const;
  // The gates of a session's removal and restore (session_gates.cpp), each under the
  // App lock for reading. Destroying: a controller of a runtime working in dir is
  // tearing the session's background jobs down. Open: a runtime has the session as
  // its current one. path is absolute, as ValidateSessionPath gives it.
  bool SessionDestroying(std::string_view dir, std::string_view path) const;
  bool SessionOpen(std::string_view dir, std::string_view path) const;
  // The usage overview for the settings page and the hard invalidation that every
  // operation changing session files holds (settings_overview_page.h).
  SettingsOverviewPage& settings_overview() { return *settings_overview_; }
  // The runtime context once SetRuntimeContext stored one, else one that never ends.
  Context BootContext();
  // The page's session list and trash list, and a tab's transcript whole or by
  // pages (session_history.h).
  SessionHistory& session_history() { return *session_history_; }
  // The composer's prompt history, one page per call from the kept tape, which every
  // change of the set of sessions drops (prompt_history.h).
  PromptHistory& prompt_history() { return *prompt_history_; }
  // Accepting a skill the memory panel proposed from a tab's recent sessions; a blank
  // tab id is the active tab (memory_suggestions_app.cpp).
  Result<std::string> AcceptSkillSuggestion(const SkillSuggestion& s);
  Result<std::string> AcceptSkillSuggestionForTab(std::string_view tab_id, const SkillSuggestion& s);
  // Binds an open tab to another session file (session_rebind.cpp): its session and
  // settings are saved, its controller closed or, while it still has work, detached
  // and left running, and a new one built for the session in this call. Failures
  // before the binding moves leave the tab on its old session; a failed build leaves
  // the new path with the start-up error and fails with "resume session: ...".
  Error RebindTabToSessionPath(const std::shared_ptr<WorkspaceTab>& tab, std::string_view session_path);
  // The same for a loaded session (none: it is loaded here); the Locked form expects
  // the caller to hold the tab's controller_mu for writing.
  Error RebindTabToLoadedSessionPath(const std::shared_ptr<WorkspaceTab>& tab, std::string_view session_path,
                                     std::shared_ptr<agent::Session> loaded);
  Error RebindTabToLoadedSessionPathLocked(const std::shared_ptr<WorkspaceTab>& tab, std::string_view session_path,
                                           std::shared_ptr<agent::Session> loaded);
  // The steps of a rebind that can fail, for tests to inject faults; each unset one
  // runs the normal step.
  struct RebindSteps {
    std::function<Error(WorkspaceTab& tab, const std::string& old_path)> flush_telemetry;
    std::function<Error(WorkspaceTab& tab)> save_session;
    std::function<Error(WorkspaceTab& tab, const std::string& path)> save_meta;
    std::function<Error(WorkspaceTab& tab, const std::string& old_path)> barrier_flush;
    std::function<bool(const std::shared_ptr<WorkspaceTab>& tab)> detach;
    std::function<void(const std::shared_ptr<WorkspaceTab>& tab, const LoadedTabSession& loaded)> build;
  };
  void SetRebindSteps(RebindSteps steps) { rebind_steps_ = std::move(steps); }
  // The session at path unless it is marked for clean-up ("session is pending cleanup").
  static Result<std::shared_ptr<agent::Session>> LoadResumableSession(std::string_view session_path);
  // Restoring, purging, renaming and resuming sessions for the page (session_resume.h).
  SessionResume& session_resume() { return *session_resume_; }
  // The memory panel and the memory suggestions (memory_panel.h), and the first
  // start's onboarding (onboarding.h).
  MemoryPanel& memory_panel() { return *memory_panel_; }
  Onboarding& onboarding() { return *onboarding_; }
  // Runtimes that outlive their tab: the detach of a busy runtime, its hand-over to
  // the tab that opens its session again, its end once idle, and the recovery
  // handlers that follow it (detached_runtimes.h).
  DetachedRuntimes& detached_runtimes() { return *detached_runtimes_; }
  // Takes the mode the tab's controller came to by itself (an approved plan leaves
  // plan mode) into the tab, saves it and tells the page; nothing when they agree.
  void FollowControllerMode(std::string_view tab_id);

  // The window context; nullptr until Startup.
  shell::Window* window() const { return window_.load(); }
  // The App's own knowledge bridge (knowledge_app.h); null when the services brought
  // a knowledge bridge of their own.
  KnowledgeDesktop* knowledge() const { return own_knowledge_.get(); }
  const AppServices& services() const { return services_; }
  // The tabs and detached runtimes with their lock and lookups (tab_registry.h).
  TabRegistry& tab_registry() { return registry_; }
  const TabRegistry& tab_registry() const { return registry_; }
  // What a tab's sink delivers to this App. Detaching a sink stops only the events
  // that start later, so each delivery is entered and left, and the App's destructor
  // waits for those entered to leave.
  void EnterSinkEmit();
  void LeaveSinkEmit();
  // How the page's runtime events leave the App (the window's emission).
  RuntimeEventEmitFunc RuntimeEventEmit() const;
  const std::string& appearance_startup_err() const { return appearance_startup_err_; }
  // How shutdown waits for controllers; tests give a pause that only counts.
  void SetStopWait(StopWait wait);

  // What the page polls of one tab, with its job and research actions and the
  // context panel (tab_status_queries.h).
  TabStatusQueries& tab_status() { return *tab_status_; }

  // New, cleared and compacted sessions of the active tab, its fork and its
  // summaries (session_resets.h).
  SessionResets& session_resets() { return *session_resets_; }
  // The clean-up of session files that the clears, the deletions and the builder share
  // (session_artifacts.cpp).
  // Removes every file a session owns, its sub-agent sessions and worker artifacts,
  // then its cleanup-pending mark; a blank path does nothing.
  static Error RemoveDesktopSessionArtifacts(std::string_view session_path);
  // After a failed removal: "<label>: <err>", with the session marked cleanup-pending
  // for intent (a failing mark joins "mark <intent> cleanup pending: ...").
  Error CleanupIntentAfterMutation(const std::string& session_path, std::string_view intent,
                                   std::string_view label, const Error& err);
  Error MarkCleanupPendingWithOverviewFence(const std::string& session_path, std::string_view intent);
  // The builder's reconciler: finishes the removals that the session directory's
  // cleanup-pending marks still announce.
  static Error ReconcileDesktopCleanupPending(const std::string& session_dir);
  // Waits for the delayed removals started so far: the cleanups of busy clears and
  // the trashes of deletions run as one set of tasks.
  void WaitSessionCleanups();
  // Blank conversations: the reuse of an idle blank tab or topic, and the files of a
  // transient blank session (blank_tabs.h).
  BlankTabs& blank_tabs() { return *blank_tabs_; }
  // Closing tabs and the single-surface layouts (tab_closing.h).
  TabClosing& tab_closing() { return *tab_closing_; }

  // Deleting a session, trashing a topic and removing a workspace, with their test
  // steps (removals.h).
  Removals& removals() { return *removals_; }
  // The topics, projects and workspaces of the sidebar (topics_and_projects.h); each
  // success announces the project tree, also when nothing had to change.
  TopicsAndProjects& topics_and_projects() { return *topics_and_projects_; }

 private:
  std::vector<std::shared_ptr<WorkspaceTab>> CollectRuntimeTabs();
  void StopForeground(const std::vector<std::shared_ptr<WorkspaceTab>>& tabs);
  void ReleaseTabs(const std::vector<std::shared_ptr<WorkspaceTab>>& tabs);
  void ShutdownSteps();
  void CloseSharedState();
  TabsCollection CollectTabsLocked(const std::string& override_id, const DesktopTabEntry* override_entry) override;
  [[nodiscard]] Error SaveTabsLocked() override;
  // Saves and, when that fails, runs undo before the App lock is let go, so that no
  // one sees a change the file does not hold.
  [[nodiscard]] Error SaveTabChangeLocked(const std::function<void()>& undo) override;
  // Writes the file as it will be once the tabs of removed have left and active is
  // the active tab, before anything of that happens: a failed write leaves them open.
  [[nodiscard]] Error SaveTabsBeforeRemovalLocked(const std::set<std::string>& removed,
                                                  const std::string& active);
  // For a change that already happened outside (a session bound, a model settled, a
  // runtime moved) and so cannot be undone: a failed save is logged and told in the
  // tab, and the next successful write of the file carries the change. Called
  // without the App lock.
  void NoteTabsKeptInMemory(WorkspaceTab* tab, const Error& err) override;
  static void ReleaseSessionLease(WorkspaceTab& tab);
  void ReleaseTabSessionLeaseLocked(WorkspaceTab& tab) override { ReleaseSessionLease(tab); }

  std::shared_ptr<KnowledgeDesktop> own_knowledge_;
  friend class WorkspaceChangesTestPeer;
  // The active tab's facts for a settings scope; none without one or while it is removed.
  std::optional<SettingsScopeTabFacts> SettingsScopeTabFactsLocked() const;
  // The services of services_ the page calls directly, those it has (bound_services.h).
  std::vector<BoundService*> JoinedServices() const;

  AppServices services_;
  std::atomic<shell::Window*> window_{nullptr};
  // Refers to this App only; the quit it holds is read by BeforeClose.
  std::unique_ptr<WindowControls> window_controls_;
  std::atomic<bool> runtime_started_{false};
  std::once_flag runtime_once_;
  std::string appearance_startup_err_;
  std::once_flag shutdown_once_;

  // The tabs, their order, the active one and the detached runtimes, with the App
  // lock: "mu_" in the comments of this class is registry_.mutex().
  TabRegistry registry_;
  // The detached runtimes' ending sessions, which the resumes, the builds and the
  // tabs' tasks wait on. Refers to the registry, so it is made after it and goes
  // before it; before everything else, so that it outlives what waits on it.
  std::unique_ptr<DetachedRuntimes> detached_runtimes_;
  // Holds no state; refers to the registry, so it is made after it and goes before
  // it, and before the owners that open or list tabs through it, so that it outlives
  // them.
  std::unique_ptr<TabOpening> tab_opening_;

  // Refers to the registry, so it is made after it and goes before it.
  std::unique_ptr<TelemetryRetries> telemetry_retries_;

  std::unique_ptr<SharedHosts> shared_hosts_;

  std::unique_ptr<WorkspaceFiles> workspace_files_;
  std::unique_ptr<TabStatusQueries> tab_status_;
  // Refers to the registry and window_controls_, so it is made after them and goes
  // before them; the island reaches its host until the destructor unsets it.
  std::unique_ptr<IslandPage> island_page_;
  // The scope that points workspace_files_ at the tab registry; it lives no longer
  // than the App that owns workspace_files_.
  std::shared_ptr<WorkspaceScope> TabRegistryWorkspaceScope();
  // How the owners start a task among the tabs' builds and saves (tab_tasks_), which
  // the App waits for before its state goes.
  std::function<void(std::string label, std::function<void()> fn)> TabTasksGo();
  std::function<void(std::optional<std::string>)> ready_hook_;  // under mu_
  std::unique_ptr<RuntimeEventQueue> runtime_events_;
  void WaitSinkEmits();
  std::mutex sink_emit_mu_;
  std::condition_variable sink_emit_idle_;
  int sink_emits_ = 0;  // under sink_emit_mu_
  std::mutex tabs_save_mu_;
  uint64_t tabs_save_version_ = 0;          // under mu_
  uint64_t tabs_last_written_version_ = 0;  // under tabs_save_mu_
  TabsFileWriter tabs_file_writer_;
  // The seams the App was given (AppServices::tab_seams).
  TabSeams tab_seams_;
  // Refers to the registry and tab_seams_, so it is made after them and goes before
  // them; it goes after the tab tasks its autosave runs among, so that they end first.
  std::unique_ptr<TabSnapshots> tab_snapshots_;
  // Refers to the registry and shared_hosts_, so it is made after them and goes
  // before them.
  std::unique_ptr<WorkspaceReviewPage> workspace_review_;
  // Refers to the registry, so it is made after it and goes before it.
  std::unique_ptr<TabTurns> turns_;

  std::optional<Context> RuntimeContext() override;
  bool BuildFailedLocked(WorkspaceTab& tab, const Error& err) override;
  void ReleaseTabSharedHostLocked(WorkspaceTab& tab);
  void EmitReady(const std::string& tab_id) override;
  // The controller as the tabs hold it. Its destructor waits for the controller's own
  // threads, so when its last holder lets go inside a ControllerThreadScope (a tab
  // that left the App meanwhile, held only by the delivery of one of its events), it
  // is destroyed on the reaper, which waits for that thread to return.
  std::shared_ptr<control::Controller> Reaped(std::shared_ptr<control::Controller> built) override;
  std::shared_ptr<Reaper> controller_reaper_;
  std::mutex runtime_ctx_mu_;
  std::optional<Context> runtime_ctx_;
  CancelFunc runtime_cancel_;  // ends runtime_ctx_ at shutdown; under runtime_ctx_mu_
  void EndRuntimeContext();
  friend class TabBuild;
  TabSeams& TabBuildSeams() override { return tab_seams_; }

  std::unique_ptr<MemoryPanel> memory_panel_;
  void BindSessionListMethods(shell::Methods& m);
  std::unique_ptr<PromptHistory> prompt_history_;
  std::unique_ptr<SessionHistory> session_history_;
  // Refers to the registry, prompt_history_ and session_history_, so it is made after
  // them and goes before them.
  std::unique_ptr<SessionResume> session_resume_;
  // The onboarding's rebuild of the active tab for a connected key
  // (tab_config_rebuild.cpp).
  void RebuildActiveTabForKey();
  void RecordKeyRebuildError(WorkspaceTab& tab, const Error& err);
  std::unique_ptr<Onboarding> onboarding_;

  std::mutex notify_mu_;
  std::shared_ptr<notify::Sender> notification_sender_;  // under notify_mu_

  // Tab restore and the workspace repair (tab_restore.cpp, tab_repair.cpp).
  void OpenGlobalStartTab();
  bool ControllerWorkspaceAgrees(const struct WorkspaceSides& sides);
  Error RebuildTabControllerInWorkspace(const std::shared_ptr<WorkspaceTab>& tab,
                                        const std::shared_ptr<control::SessionAPI>& ctrl,
                                        const std::string& pinned);

  // The automatic titles; their background requests run among tab_tasks_, which
  // end before it goes.
  std::unique_ptr<TopicTitler> topic_titler_;
  // After the titler it renames topics through, so that it goes first.
  std::unique_ptr<TopicsAndProjects> topics_and_projects_;
  std::mutex project_tree_timings_mu_;
  ProjectTreeTimings project_tree_timings_;  // under project_tree_timings_mu_

  std::unique_ptr<StopWait> stop_wait_;
  std::unique_ptr<TaskGroup> bot_forward_tasks_;
  // Last, so that its tasks end before the state they use goes.
  std::unique_ptr<GuardedTasks> tasks_;
  // After tasks_, so that the tabs' builds and saves end first.
  std::unique_ptr<TabTasks> tab_tasks_;

  // Refers to the registry, so it is made after it and goes before it; before the
  // extensions pages, which list the active tab's models through it, so that it
  // outlives them.
  std::unique_ptr<TabAgentSettings> tab_agent_settings_;
  // The settings view's bound methods.
  void BindSettingsMethods(shell::Methods& m);
  // The MCP servers page first, so that it outlives the capabilities view that reads it.
  std::unique_ptr<McpServersPage> mcp_servers_page_;
  std::unique_ptr<ExtensionsPages> extensions_pages_;
  // Held by every settings write for its whole run (settings_write_app.cpp).
  std::mutex settings_write_mu_;
  std::unique_ptr<ProvidersPage> providers_page_;
  std::unique_ptr<SettingsPages> settings_pages_;
  // Holds no state of its own; refers to the registry, so it goes before it.
  std::unique_ptr<SettingsSetters> settings_setters_;
  // One removal of a provider (settings_provider_removal_app.cpp).
  struct ProviderRemoval;
  // The usage overview's page and fence, with the job manager the App may have built
  // itself, which the destructor shuts down before the App's state goes.
  std::unique_ptr<SettingsOverviewPage> settings_overview_;
  // Refers to settings_write_mu_ and services_, so it is made after them and goes
  // before them.
  std::unique_ptr<DesktopAppearancePage> appearance_;
  SettingsWriteSteps settings_write_steps_;
  SettingsMutationClock settings_mutation_clock_;
  // The options of every build of a tab's runtime, the first build, the rebuilds and
  // the active clear alike: the choice's settings (the token mode normalised), then the
  // sink (through the controller-sink seam and the notifications), the workspace's
  // shared MCP host and mutation lease, the checkpoint-binding hook, the reconciler of
  // sessions whose clean-up is pending, the session-recovery handlers, the skill
  // runtime profile of the choice's root and mode, and, last, the tab's build-options
  // seam.
  boot::Options TabBootOptions(const std::shared_ptr<WorkspaceTab>& tab, const TabBootChoice& choice,
                               const config::NotificationsConfig& notifications, event::SinkPtr sink) override;
  // Refers to the registry and reaches the session teardown and the delayed removals
  // through this App, which waits for those removals before its members go.
  std::unique_ptr<SessionResets> session_resets_;
  RebindSteps rebind_steps_;
  // Takes back a registration whose save failed, with the active tab from before it
  // (TabOpening::UnregisterNewTabLocked).
  void UnregisterNewTabLocked(const WorkspaceTab& tab, const std::string& active_before) override;

  // The removal blocks of sessions and topics (session_removal_*.cpp). The caller
  // holds runtime_removal_mu_ and not mu_ throughout.
  RemovedRuntimeBindings RemoveSessionRuntimeBindings(const std::string& dir, const std::string& path);
  RemovedRuntimeBindings RemoveTopicRuntimeBindings(const std::string& topic_id);
  RemovedRuntimeBindings TakeOutRuntimesLocked(
      const std::function<bool(const WorkspaceTab&, RemovedSessionRuntime&)>& match);
  void RestoreRemovedSessionRuntimeBindings(const RemovedSessionRuntimes& removed);
  // Whether the runtimes were prepared (then they are closed on failure, else put back).
  struct RemovalPreparation {
    bool prepared = false;
    Error err;
  };
  RemovalPreparation PrepareRemovedSessionRuntimes(const RemovedSessionRuntimes& removed);
  // After a failed preparation: prepared runtimes are closed, the others put back.
  void UndoFailedRemovalPreparation(const RemovedSessionRuntimes& removed, const RemovalPreparation& prep);
  std::vector<control::SessionDestroyHandle> DestroyHandlesForSession(const std::string& dir,
                                                                      const std::string& path,
                                                                      const RemovedSessionRuntimes& removed);
  std::vector<control::SessionDestroyHandle> BeginDestroySessionJobs(const std::string& dir,
                                                                     const std::string& path);
  control::SessionDestroyHandle BeginDestroyOn(control::SessionAPI& ctrl, const std::string& path);
  // Whether a job is still running after each handle's grace; then Finish of each.
  bool WaitSessionDestroyHandles(const std::vector<control::SessionDestroyHandle>& handles);
  static void WaitAllSessionDestroyHandles(const std::vector<control::SessionDestroyHandle>& handles);
  static void FinishSessionDestroyHandles(const std::vector<control::SessionDestroyHandle>& handles);
  // Waits, with stop_wait_, for a controller that was cancelled to stop running; the
  // App lock is never held here. Removals, clears and shutdown all wait through it.
  Error WaitCancelledControllerStopped(const control::SessionAPI* ctrl);
  // One delayed removal of a session whose jobs outlived their grace (the trash of a
  // deletion, the cleanup of a clear): once every job of the handles ended, remove
  // runs (its failure logged as failure), the handles are finished, done runs, and the
  // lease, when there is one, is released last.
  struct DelayedSessionRemoval {
    std::string label;
    std::string path;
    std::vector<control::SessionDestroyHandle> handles;
    std::function<Error()> remove;
    std::string failure;
    std::function<void()> done;
    std::unique_ptr<agent::SessionLease> lease;
  };
  void StartDelayedSessionRemoval(DelayedSessionRemoval removal);
  // The cleanup of a busy clear among them (session_resets.h): after the handles' jobs
  // all ended, remove run, the handles finished, then done (may be empty), and the
  // lease (may be null) released last.
  void StartDelayedSessionCleanup(std::string old_path, std::vector<control::SessionDestroyHandle> handles,
                                  std::function<Error()> remove, std::unique_ptr<agent::SessionLease> lease,
                                  std::function<void()> done);
  using ClosedControllers = std::set<const control::SessionAPI*>;
  using ClosedTabs = std::set<const WorkspaceTab*>;
  void CloseRemovedSessionRuntimesForSessionAfterDestroy(const RemovedSessionRuntimes& removed,
                                                         const std::string& dir, const std::string& path,
                                                         ClosedControllers& closed);
  void CloseRemovedSessionRuntime(ClosedControllers* closed_ctrls, ClosedTabs* closed_tabs, bool after_destroy,
                                  const RemovedSessionRuntime& r);
  void CloseRemovedSessionRuntimes(const RemovedSessionRuntimes& removed, bool after_destroy,
                                   ClosedControllers* closed_ctrls);
  void InvalidateDynamicIslandRemoved(const RemovedSessionRuntimes& removed);
  RemovalFallbackTarget SessionDeleteFallbackTarget(RemovalFallbackTarget target) const;
  Error OpenFallbackRuntime(const RemovalFallbackTarget& target);
  Error OpenTransientBlankRuntime(std::string_view scope, std::string_view root);
  // Refers to the registry and runtime_removal_mu_ and is given the removal blocks
  // above; the delayed trashes it starts call into it, and the destructor waits for
  // them before any member goes.
  std::unique_ptr<Removals> removals_;
  // The delayed removals of StartDelayedSessionRemoval, joined before the App goes.
  std::unique_ptr<GuardedTasks> delayed_removals_;
  // Keeps the closes, the single-surface prunings and the removals (removals.h) from
  // overlapping; it comes before every tab controller lock.
  std::mutex runtime_removal_mu_;
  // Hold no state of their own but the single-surface lock; they refer to the
  // registry and runtime_removal_mu_, so they are made after them and go before them,
  // the closing first since it refers to the blank tabs.
  std::unique_ptr<BlankTabs> blank_tabs_;
  std::unique_ptr<TabClosing> tab_closing_;
  // Sets removed and hands back the pending build's cancel, to be called without mu_.
  static CancelFunc MarkTabRemovedLocked(WorkspaceTab& tab);
  void CloseWorkspaceChangeSnapshot(const std::string& tab_id) override;
  // The usage record written (else handed to a retry owner), the controller closed,
  // the sink retired and the lease released.
  void CloseTabRuntime(const std::shared_ptr<WorkspaceTab>& tab);
  // Quiesces autosave, cancels and closes ctrl and gives back the shared host.
  void ShutTabController(const std::shared_ptr<WorkspaceTab>& tab, control::SessionAPI& ctrl);

  // Checkpoints, rewinds, their undo and hunk rejection (tab_rewind.cpp). The
  // listings take a blank tab id for the active tab; the rest need the tab the page
  // previewed on, and hold its controller in place while they run. Apply and undo
  // fold the controller's error into the view; the one-step Rewind of the active tab
  // returns it, also when the rewind was refused and nothing changed.
 public:
  std::vector<CheckpointMeta> Checkpoints();
  std::vector<CheckpointMeta> CheckpointsForTab(std::string_view tab_id);
  std::optional<control::ToolResultData> ToolResultForTab(std::string_view tab_id, std::string_view call_id);
  Result<RewindPreviewView> PreviewRewind(int64_t turn, std::string_view scope);
  Result<RewindPreviewView> PreviewRewindForTab(std::string_view tab_id, int64_t turn,
                                                std::string_view scope);
  Result<RewindResultView> ApplyRewind(std::string_view plan_id, bool force);
  Result<RewindResultView> ApplyRewindForTab(std::string_view tab_id, std::string_view plan_id, bool force);
  Result<RewindResultView> UndoRewindForTab(std::string_view tab_id, std::string_view undo_id);
  Result<provenance::RejectPreview> PreviewRejectHunk(std::string_view tab_id, std::string_view snapshot_id,
                                                      std::string_view hunk_id);
  Result<provenance::RejectResult> ApplyRejectHunk(std::string_view tab_id, std::string_view preview_id,
                                                   bool force);
  Error Rewind(int64_t turn, std::string_view scope);

 private:
  void BindRewindMethods(shell::Methods& m);
  // The named tab with the controller it runs, and the read hold that keeps it there.
  struct SourceTab {
    std::shared_ptr<WorkspaceTab> tab;
    std::shared_ptr<control::SessionAPI> ctrl;
    std::shared_lock<std::shared_mutex> hold;
  };
  // Errors are worded "<family> unavailable: ..." for the operation's family.
  Result<SourceTab> CheckSourceTab(std::string_view tab_id, std::string_view family);
  Result<SourceTab> RejectHunkTarget(std::string_view tab_id);
  bool SourceTabCurrent(const SourceTab& src) const;
  std::string ActiveTabIDForRewind() const;

  // Last of the members, so that its install timers are gone (a running one waited
  // for) before anything a timer touches.
  std::unique_ptr<BotPages> bot_pages_;
};

}  // namespace kestrune::desktop
