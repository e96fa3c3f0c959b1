// Where a tab's neighbours join its build and its autosave, for the tests that
// replace one of them: an App is given its seams when it is made (services.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace kestrune::boot {
struct Options;
}
namespace kestrune::control {
class SessionAPI;
}
namespace kestrune::event {
class Sink;
using SinkPtr = std::shared_ptr<Sink>;
enum class Level : int;
}  // namespace kestrune::event

namespace kestrune::desktop {

struct WorkspaceTab;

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
  // announced the project tree itself). Default: App::MaybeAutoTitleTopic.
  std::function<bool(WorkspaceTab&)> auto_title_topic;
  // Moves the tab onto the binding its session records before a build; default:
  // App::ReconcileTabWithPinnedSessionMeta.
  std::function<void(WorkspaceTab&)> reconcile_pinned_session;
  // Adopts a runtime that serves path already; true when it did. Default:
  // App::AttachExistingSessionRuntime.
  std::function<bool(WorkspaceTab&, const std::string& path)> attach_existing_runtime;
  // The sink's session identity from the path; default: App::AdoptTabSessionIdentity.
  std::function<void(WorkspaceTab&, const std::string& path)> adopt_event_sink;
  // Binds the built controller's session path to the tab (its binding, branch meta
  // and the tabs file); default: App::PersistTabSessionPath.
  std::function<void(WorkspaceTab&, const std::string& path)> persist_session_path;
  // The topic is indexed for the tab's scope and root; true when that succeeded.
  // Default: App::IndexTabTopic.
  std::function<bool(WorkspaceTab&)> index_topic;
  // The usage record of the tab's new session (restored, empty or reset); default:
  // App::BeginTabTelemetryFor.
  std::function<void(WorkspaceTab&, const std::string& path, bool existed)> init_telemetry;
  // Joins the tab's usage record to the usage overview before every background
  // build; default: App::InstallOverviewHooks.
  std::function<void(WorkspaceTab&)> install_overview_hooks;
  // Changes the build options after the build's own (a test's resolver in place of
  // the App's reject resolver, say); runs last. Default: nothing.
  std::function<void(WorkspaceTab&, boot::Options&)> build_options;
  // Runs first on a new controller, before the tab's modes are applied (the
  // display recorder joins here); default: nothing.
  std::function<void(WorkspaceTab&, control::SessionAPI&)> prepare_controller;
};

}  // namespace kestrune::desktop
