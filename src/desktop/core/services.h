// The subsystems the App calls that are built apart from it, one interface each
// (sessions and topics, settings, appearance recovery, workspace changes, the usage
// overview, protected knowledge, bots and the prompt scheduler, the floating status
// window), with stand-ins that keep the program working until the subsystem itself
// replaces them. AppServices::StandIns() gives a full set, the usage overview and
// the knowledge bridge aside: the App builds its own of each when none is given.
// AppServices also holds the seams where a test joins a tab's build (TabSeams).
// The interfaces sit in the desktop's core so that every owner can be handed them;
// the default bodies that need more live with what they need (the usage overview's in
// overview/, the bots', the island's and the workspace's in their folders).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/shell/bridge.h"

// The interfaces name these types only in declarations: whoever calls or implements a
// method includes the header of its types.
namespace kestrune {
class Context;
}
namespace kestrune::shell {
class Window;
}
namespace kestrune::boot {
struct Options;
}
namespace kestrune::control {
class SessionAPI;
}
namespace kestrune::event {
struct Event;
class Sink;
using SinkPtr = std::shared_ptr<Sink>;
enum class Level : int;
}  // namespace kestrune::event
namespace kestrune::provider {
struct Message;
}
namespace kestrune::skill {
struct RuntimeProfile;
}
namespace kestrune::desktop::overview {
struct SettingsOverviewView;
struct NormalizedSettingsOverviewRequest;
}  // namespace kestrune::desktop::overview
namespace kestrune::desktop {
struct BotRuntimeStatusView;
class DesktopBotRuntime;
struct DynamicIslandSettingsView;
class DynamicIslandHost;
struct HistoryMessage;
struct ValidatedSessionPath;
struct WorkspaceTab;
}  // namespace kestrune::desktop

namespace kestrune::desktop {

class SessionsService {
 public:
  virtual ~SessionsService() = default;
  // The project session directory of root (the working directory when blank), else
  // the global session directory.
  virtual std::string DesktopSessionDir(std::string_view root) = 0;
  // Accepts only a ".jsonl" file inside dir (a relative path is taken inside it),
  // also after following links; a missing file is accepted.
  virtual Result<ValidatedSessionPath> ValidateSessionPath(std::string_view dir, std::string_view path) = 0;
  // The stored title, else "Global" for the global scope, else "新的会话".
  virtual std::string TopicTitleForTab(std::string_view scope, std::string_view root,
                                       std::string_view topic_id) = 0;
  virtual Error SetTopicTitleWithSource(std::string_view root, std::string_view topic_id,
                                        std::string_view title, std::string_view source) = 0;
  // Tells the page that the project tree changed, when HasProjectTreeHook; else the
  // App queues "project-tree:changed" for its window itself.
  virtual void EmitProjectTreeChanged() = 0;
  virtual bool HasProjectTreeHook() { return true; }
  // Drops the cached topic-to-session index of the session's directory.
  virtual void InvalidateTopicSessionIndexForPath(std::string_view /*session_path*/) {}
  // The roots of the projects the desktop lists, in their order.
  virtual std::vector<std::string> ProjectRoots() { return {}; }
  // Lists a project (a root already listed stays where it is).
  virtual void AddProject(std::string_view /*root*/) {}
  // A title taken from the session for a topic that has none of its own yet.
  struct TopicTitleFallback {
    std::string title, source;  // source "manual" or "auto"
  };
  virtual std::optional<TopicTitleFallback> TopicTitleFallbackForOpen(std::string_view /*root*/,
                                                                      std::string_view /*topic_id*/,
                                                                      std::string_view /*session_path*/) {
    return std::nullopt;
  }
  // The global workspace's title ("Global" unless one is stored) and colour, and a
  // project's colour ("" when none is stored).
  virtual std::string GlobalProjectTitle() { return "Global"; }
  virtual std::string GlobalProjectColor() { return ""; }
  virtual std::string ProjectColor(std::string_view /*root*/) { return ""; }
  // Stores the topic's title with its source and puts it first in the project's list.
  virtual Error EnsureTopicIndexed(std::string_view /*scope*/, std::string_view /*root*/,
                                   std::string_view /*topic_id*/, std::string_view /*title*/,
                                   std::string_view /*source*/) {
    return {};
  }
  // Keeps the displayed text of a sent message in the session directory's display
  // sidecar when the two differ and neither the display nor the path is blank.
  virtual Error RecordSessionDisplay(std::string_view dir, std::string_view session_path,
                                     std::string_view sent, std::string_view displayed);

  // The display side files beside a session (dir is its session directory,
  // session_side_files.h). A planner turn is appended under the user text's hash;
  // nothing for a blank path or text or no messages.
  virtual Error RecordSessionPlannerDisplay(std::string_view dir, std::string_view session_path,
                                            std::string_view user_text,
                                            const std::vector<HistoryMessage>& messages);
  // A user turn's display, merged into a stored turn with the same text and time.
  virtual Error RecordSessionTranscriptDisplay(std::string_view dir, std::string_view session_path,
                                               std::string_view user_content, int64_t user_created_at,
                                               const std::vector<HistoryMessage>& messages);
  // A user message the transcript shows as a turn of its own.
  virtual bool IsVisibleHistoryUser(std::string_view dir, std::string_view session_path,
                                    const provider::Message& m);
  // The display messages of the span of messages that follows one user message, by
  // the transcript conversion (history_pages.h) without recorded displays; todo_args
  // are task-list arguments by call id, tool_results the results by call id.
  virtual std::vector<HistoryMessage> HistoryDisplayMessages(
      std::string_view dir, std::string_view session_path, std::span<const provider::Message> span,
      const std::map<std::string, std::string>& todo_args,
      const std::map<std::string, const provider::Message*>& tool_results);
  // Task-list arguments by call id, with the steps finished later marked complete.
  virtual std::map<std::string, std::string> HistoryTodoArgsWithCompleteSteps(
      const std::vector<provider::Message>& history);

  // What a blank conversation needs of topics and sessions. root is blank for the
  // global scope. The stored source of a topic's title: "manual", "auto" or "".
  virtual std::string TopicTitleSource(std::string_view /*root*/, std::string_view /*topic_id*/) {
    return "";
  }
  // Forgets how an automatic title was derived, so that it is derived again.
  virtual void DeleteTopicAutoTitleMeta(std::string_view /*root*/, std::string_view /*topic_id*/) {}
  // The topics listed for the global scope, or for the project whose root is exactly
  // root (none when no such project is listed), followed by the other titled topics
  // of that root in sorted order; each once.
  virtual std::vector<std::string> OrderedTopicIDs(std::string_view scope, std::string_view root) = 0;
  // Puts the topic first in the project's (blank root: the global) topic list.
  virtual void PrependTopicInProjectsFile(std::string_view /*root*/, std::string_view /*topic_id*/) {}
  // Whether a session file of the topic in dir holds conversation content; an error
  // when the directory cannot be read (a missing one holds nothing).
  virtual Result<bool> TopicHasContentInDir(std::string_view dir, std::string_view topic_id);
  // Removes every file and folder the session owns; missing ones are no error.
  virtual Error RemoveDesktopSessionArtifacts(std::string_view session_path);
};

class SettingsService {
 public:
  virtual ~SettingsService() = default;
  // The skill runtime profile a controller of the workspace is built with in the
  // mode ("student" or standard); none leaves the build's own.
  virtual std::optional<skill::RuntimeProfile> SkillRuntimeProfileForMode(std::string_view workspace_root,
                                                                          bool student_mode) = 0;
};

class DesktopAppearanceService;

class AppearanceRecovery {
 public:
  virtual ~AppearanceRecovery() = default;
  // The page's appearance operations (appearance_journal.h), when this is the
  // program's appearance service; a stand-in has none.
  virtual DesktopAppearanceService* Operations() { return nullptr; }
  // Recovers an interrupted appearance change once; "desktop appearance recovery is
  // required" while that is not done.
  virtual Error EnsureStartupRecovery() = 0;
  // The gate of every settings write, for the user configuration file at path:
  // settles a pending appearance change under that file's lock; "desktop appearance
  // recovery is required" when its journal is unsafe or its lease cannot be taken,
  // "desktop appearance transition is active" while another holder has the lease.
  virtual Error RecoverLocked(const std::string& /*user_config_path*/) { return {}; }
  // Whether this App began an appearance change it has not closed yet.
  virtual bool HasActiveTransition() const { return false; }
};

class WorkspaceChangeSnapshotCache;

class WorkspaceChanges {
 public:
  virtual ~WorkspaceChanges() = default;
  // The snapshot cache behind the change lists and hunk rejects; null when there is
  // none, and then no list is published and no reject authorised.
  virtual WorkspaceChangeSnapshotCache* Snapshots() { return nullptr; }
  // Drops the tab's workspace-change snapshot.
  virtual void CloseTab(std::string_view tab_id) = 0;
  // The branch checked out in the workspace root; "" outside a repository or on a
  // detached head.
  virtual std::string WorkspaceGitBranch(std::string_view root);
  // Closes the snapshot cache and removes every cached snapshot.
  virtual void Shutdown() = 0;
};

class UsageOverview {
 public:
  virtual ~UsageOverview() = default;
  // Stops its jobs once and waits until its worker has ended.
  virtual void Shutdown() = 0;
  // A session's usage record was written: unless it is shut down, every cached
  // overview is stale from now on.
  virtual void SoftInvalidate() {}
  // Sessions are about to be removed or brought back: no overview computed from now
  // until the returned end runs may be kept. The end is run once.
  virtual std::function<void()> BeginHardInvalidation() {
    return [] {};
  }
  // The overview for a normalised request; settings_overview_unavailable where no
  // overview can be computed.
  virtual Result<overview::SettingsOverviewView> Get(const Context& /*ctx*/,
                                                     const overview::NormalizedSettingsOverviewRequest& /*request*/);
};

class KnowledgeBridge {
 public:
  virtual ~KnowledgeBridge() = default;
  // Text with protected content passes only by consuming a matching one-time
  // authorization; text without passes only when the authorization is blank.
  virtual Error RequireSensitiveSubmissionAuthorization(std::string_view tab_id, std::string_view text,
                                                        std::string_view authorization) = 0;
  // Drops grants, clears protected clipboard content and closes the vault.
  virtual void CloseProtectedKnowledge() = 0;
};

class BotPages;
class ScheduledPromptEngine;
struct ScheduledPromptUses;

class BotBridge {
 public:
  virtual ~BotBridge() = default;
  // Makes and starts the prompt scheduler over what its runs use, once; stops it for
  // good.
  virtual void StartScheduler(const ScheduledPromptUses& uses) = 0;
  virtual void StopScheduler() = 0;
  // The scheduler the page edits; none before StartScheduler.
  virtual std::shared_ptr<ScheduledPromptEngine> Scheduler() { return nullptr; }
  // Reads the bot settings through pages and starts, restarts or stops the chat-bot
  // gateway.
  virtual void RefreshBotRuntime(BotPages& pages) = 0;
  virtual void StopBotRuntime(std::string_view status, std::string_view message) = 0;
  // The chat-bot gateway's status for the settings page.
  virtual BotRuntimeStatusView RuntimeStatus();
  // The runtime scheduled runs send through; none without a chat-bot runtime.
  virtual std::shared_ptr<DesktopBotRuntime> Runtime() { return nullptr; }
  // Switches a running connection's tool approval at once; false when no gateway runs
  // or it has no such connection (the saved setting then applies at its next start).
  virtual bool UpdateConnectionToolApprovalMode(std::string_view runtime_id, std::string_view mode) = 0;
};

inline const Error kErrIslandRuntimeUnavailable = Error::New("dynamic island runtime is unavailable");

class DynamicIsland {
 public:
  virtual ~DynamicIsland() = default;
  virtual void Start(shell::Window& window) = 0;
  // Cancels its timer and watcher and ends the child process.
  virtual void Stop() = 0;
  // The settings in force, for the settings page; without a runtime, the defaults.
  virtual Result<DynamicIslandSettingsView> Settings();
  // Saves settings read at the current revision; without a runtime nothing can be saved.
  virtual Error SetSettings(const DynamicIslandSettingsView& /*view*/) { return kErrIslandRuntimeUnavailable; }
  // When (Unix milliseconds) the window was given up on for closing as soon as it
  // opened, again and again; none while it runs or is tried.
  virtual std::optional<int64_t> WindowGaveUpAt() { return std::nullopt; }
  // Why the window's own program could not be started the last time it was tried, in
  // the interface's words; none once it started or while it was never tried.
  virtual std::optional<std::string> WindowStartFailure() { return std::nullopt; }
  // Tries the window again after it was given up on.
  virtual Error RestartWindow() { return kErrIslandRuntimeUnavailable; }
  // How the island tells the main window about a notice code; the App sets it when
  // it is built.
  virtual void SetNotice(std::function<void(std::string_view code)> /*notice*/) {}
  // Projects a tab's event into its task; events of another binding are ignored.
  virtual void HandleEvent(std::string_view /*tab_id*/, std::string_view /*binding_id*/,
                           const event::Event&) {}
  // The tabs left the App with their sessions: their tasks go.
  virtual void InvalidateTabs(const std::vector<std::string>& /*tab_ids*/) {}
  // A tab's topic or folder was named anew: the tasks take the names their tabs have
  // now, so the window says what the tab strip and the tree say.
  virtual void NamesChanged() {}
  // Where tab contexts, the main window and its page are reached; the App sets itself
  // when it is built and nullptr when it ends, which waits for calls into it to end.
  virtual void SetHost(DynamicIslandHost* /*host*/) {}
};

// What a bound service reaches of the App while it is joined: the window of the
// moment, the program's quit, the active tab's workspace root, the start of the
// working runtime and the lock every write of the user configuration takes.
struct BoundServiceHost {
  std::function<shell::Window*()> window;
  std::function<void()> quit;
  std::function<std::string()> active_workspace_root;
  std::function<void()> start_runtime;
  std::mutex* settings_write_mu = nullptr;
};

// A service whose methods the page calls directly, beside the App's own: the
// updater, voice input, the account session (bound_services.h). It reaches the window
// of the moment and the App's settings through the host the App joins it with when
// the App is made, and lets go of it when the App ends.
class BoundService {
 public:
  virtual ~BoundService() = default;
  // The App calls this once, from its constructor; what host's steps reach is
  // reached until Leave. A service serves one App: the services of another are made
  // anew.
  virtual void Join(const BoundServiceHost& /*host*/) {}
  // The App's end: nothing of the service runs over the App from here on.
  virtual void Leave() {}
  // Adds the service's methods to m; called by App::Methods.
  virtual void AddMethods(shell::Methods& /*m*/) {}
};

// The signed-in account, where the App's start and end meet it.
class AccountGate : public BoundService {
 public:
  // Runs at start-up when a control-plane service is configured: restores or waits
  // for the signed-in account and then starts the working runtime through the
  // host's start_runtime it was joined with. Without a control-plane service the
  // runtime starts at once and this is not called.
  virtual void Gate() = 0;
  // The first step of shutdown: stops the account refresh loop and forgets the
  // managed access token.
  virtual void StopRefresh() = 0;
};

// Where the tab's neighbours join the registry, the build and the autosave: the
// event sink and its notices, the session binding, the telemetry record, the topic
// index and the usage overview. An empty seam takes the default named beside it.
struct TabSeams {
  // The sink the tab's controller emits into (before notifications wrap it);
  // default: the tab's event sink.
  std::function<event::SinkPtr(WorkspaceTab&)> controller_sink;
  // A notice of the tab; default: a "notice" event through the tab's event sink
  // (logged when the tab has none).
  std::function<void(WorkspaceTab&, event::Level, const std::string&)> notice;
  // Replaces the "agent:ready" emission (the App's ready hook); default: the event
  // "agent:ready" with the tab id through the window.
  std::function<void(const std::string& tab_id)> ready;
  // The pause between autosave retries; default: sleeping.
  std::function<void(std::chrono::milliseconds)> pause;
  // May give the topic an automatic title after a save; true when it did (and so
  // announced the project tree itself). Default: TopicTitler::MaybeAutoTitleTopic.
  std::function<bool(WorkspaceTab&)> auto_title_topic;
  // Moves the tab onto the binding its session records before a build; default:
  // SessionBindings::ReconcileTabWithPinnedSessionMeta.
  std::function<void(WorkspaceTab&)> reconcile_pinned_session;
  // Adopts a runtime that serves path already; true when it did. Default:
  // DetachedRuntimes::AttachExistingSessionRuntime.
  std::function<bool(WorkspaceTab&, const std::string& path)> attach_existing_runtime;
  // The sink's session identity from the path; default:
  // TabControllerBuilds::AdoptTabSessionIdentity.
  std::function<void(WorkspaceTab&, const std::string& path)> adopt_event_sink;
  // Binds the built controller's session path to the tab (its binding, branch meta
  // and the tabs file); default: SessionBindings::PersistTabSessionPath.
  std::function<void(WorkspaceTab&, const std::string& path)> persist_session_path;
  // The topic is indexed for the tab's scope and root; true when that succeeded.
  // Default: TabControllerBuilds::IndexTabTopic.
  std::function<bool(WorkspaceTab&)> index_topic;
  // The usage record of the tab's new session (restored, empty or reset); default:
  // TabControllerSink::BeginTabTelemetryFor.
  std::function<void(WorkspaceTab&, const std::string& path, bool existed)> init_telemetry;
  // Joins the tab's usage record to the usage overview before every background
  // build; default: TabControllerBuilds::InstallOverviewHooks.
  std::function<void(WorkspaceTab&)> install_overview_hooks;
  // Changes the build options after the build's own (a test's resolver in place of
  // the App's reject resolver, say); runs last. Default: nothing.
  std::function<void(WorkspaceTab&, boot::Options&)> build_options;
  // Runs first on a new controller, before the tab's modes are applied (the
  // display recorder joins here); default: nothing.
  std::function<void(WorkspaceTab&, control::SessionAPI&)> prepare_controller;
};

struct AppServices {
  std::shared_ptr<SessionsService> sessions;
  std::shared_ptr<SettingsService> settings;
  std::shared_ptr<AppearanceRecovery> appearance;
  std::shared_ptr<WorkspaceChanges> workspace_changes;
  std::shared_ptr<UsageOverview> overview;
  std::shared_ptr<KnowledgeBridge> knowledge;
  std::shared_ptr<BotBridge> bots;
  std::shared_ptr<DynamicIsland> island;
  // None without an account service; the program's (bound_services.h) also binds the
  // methods the page signs in through.
  std::shared_ptr<AccountGate> account;
  // Restores or builds the tabs when the working runtime starts (a guarded task,
  // after the working directory is settled); when empty the App restores the tabs
  // of the tabs file or builds the first. Tests that make their own tabs replace it.
  std::function<void()> restore_tabs;
  // The updater and voice input the page calls (bound_services.h); without them their
  // methods are not bound.
  std::shared_ptr<BoundService> updater;
  std::shared_ptr<BoundService> voice;
  // Where a test joins the tabs' build and autosave (above); an empty seam takes the
  // App's own step.
  TabSeams tab_seams;

  // The desktop's sessions service, workspace-change snapshot cache and floating
  // status window runtime (island_runtime.h), no usage overview (the App builds its
  // job manager), no knowledge bridge (the App makes its own, knowledge_app.h), the
  // real chat-bot bridge (scheduled_prompts/bot_bridge.h: the prompt scheduler and the
  // bot runtime), and every other service by its stand-in; project_tree_changed is how
  // the sessions service tells the page. Both sets are made where the App is composed
  // (app/app_services.cpp): the bridge sits above the desktop's owners.
  static AppServices StandIns(std::function<void()> project_tree_changed = nullptr);
  // The program's services: the stand-ins, with the real appearance service
  // (appearance_journal.h) in place of its stand-in.
  static AppServices Program(std::function<void()> project_tree_changed = nullptr);
};

// The refusal of a message that holds a secret and has no authorisation of its own:
// the page asks the person to confirm sending it, and knows this refusal by its kind
// alone, never by its words, so no other refusal (nor a text a peer wrote) can start
// that confirmation. The words stay the back end's English for callers and logs.
inline constexpr std::string_view kSensitiveAuthorizationReply = "sensitive-authorization-required";
inline const Error kErrSensitiveAuthorization =
    Error::WithDetail("sensitive submission requires explicit authorization",
                      shell::ReplyKind{std::string(kSensitiveAuthorizationReply)});

}  // namespace kestrune::desktop
