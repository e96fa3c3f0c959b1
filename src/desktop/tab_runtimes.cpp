/*
 * Builds the owners of a tab's session bindings, detached runtimes, opening, telemetry retries and
 * shared hosts, and wires them to one another and to the App. They work on the same registry and
 * host, and reach the App's other parts through small functions that look the part up anew at each
 * call. The sessions service is dereferenced here, so the App's services must hold one before this
 * constructor runs. The opening takes the bindings by reference at once, so those must be made
 * first, while the detached runtimes find the telemetry retries through this object when asked.
 */
#include "desktop/tab_runtimes.h"

#include <functional>
#include <string>
#include <utility>

#include "desktop/app.h"
#include "desktop/app_events.h"
#include "desktop/app_tab_host.h"
#include "desktop/detached_runtimes.h"
#include "desktop/memory_panel.h"
#include "desktop/prompt_history.h"
#include "desktop/session_pages.h"
#include "desktop/session_bindings.h"
#include "desktop/settings_area.h"
#include "desktop/settings_overview_page.h"
#include "desktop/shared_host.h"
#include "desktop/tab_controller_builds.h"
#include "desktop/tab_controller_sink.h"
#include "desktop/tab_controllers.h"
#include "desktop/tab_opening.h"
#include "desktop/tab_persistence.h"
#include "desktop/tab_restore.h"
#include "desktop/tab_snapshots.h"
#include "desktop/tab_steps.h"
#include "desktop/tabs_file_store.h"
#include "desktop/telemetry_retry.h"

namespace kestrune::desktop {

// The tab steps, the controller builds and the controller sink are made after these
// owners; the functions handed to them reach those only when they are called.
TabRuntimes::TabRuntimes(App& app, TabRegistry& registry, AppTabHost& host)
    : bindings_(std::make_unique<SessionBindings>(
          registry, host, *app.services().sessions,
          SessionBindings::Options{
              .prompt_history = [&app]() -> PromptHistory& { return app.session_pages().prompts(); },
              .memory = [&app]() -> MemoryPanel& { return app.session_pages().memory(); },
          })),
      detached_(std::make_unique<DetachedRuntimes>(
          registry, host, *app.services().sessions, app,
          DetachedRuntimes::Options{
              .go = GoAmongTabTasks(app),
              .release_tab_shared_host_locked =
                  [&host](WorkspaceTab& tab) { host.ReleaseTabSharedHostLocked(tab); },
              .snapshots = [&app]() -> TabSnapshots& { return app.tab_persistence().snapshots(); },
              .tabs_file = [&app]() -> TabsFileStore& { return app.tab_persistence().file(); },
              .builds = [&app]() -> TabControllerBuilds& { return app.controllers().builds(); },
              .telemetry_retries = [this]() -> TelemetryRetries& { return *telemetry_retries_; },
              .events = [&app]() -> AppEvents& { return app.events(); },
              .prompt_history = [&app]() -> PromptHistory& { return app.session_pages().prompts(); },
              .begin_overview_hard_invalidation =
                  [&app] { return app.settings().overview().BeginSettingsOverviewHardInvalidation(); },
          })),
      opening_(std::make_unique<TabOpening>(
          registry, host, *app.services().sessions, *bindings_, app.services().workspace_changes.get(), app,
          TabOpening::Options{
              .window = [&app] { return app.window(); },
              .builds = [&app]() -> TabControllerBuilds& { return app.controllers().builds(); },
              .snapshots = [&app]() -> TabSnapshots& { return app.tab_persistence().snapshots(); },
              .restore = [&app]() -> TabRestore& { return app.tab_persistence().restore(); },
              .events = [&app]() -> AppEvents& { return app.events(); },
          })),
      telemetry_retries_(std::make_unique<TelemetryRetries>(
          registry,
          [&app](const std::shared_ptr<WorkspaceTab>& tab, std::unique_ptr<agent::SessionLease>& lease) {
            // The lease stays the retry's own pointer, handed on by reference, so the commit can
            // take it over or leave it with the retry. The builds are looked up at the call
            // because they do not exist yet when this function is made.
            app.controllers().builds().CommitPreparedSessionLease(tab, lease);
          },
          [&app](const std::shared_ptr<WorkspaceTab>& tab, const std::string& path, bool existed) {
            // Starts the usage record through the controller sink, with the path and the existed
            // flag passed on as the retry gave them.
            app.controllers().sink().BeginTabTelemetryFor(tab, path, existed);
          })),
      shared_hosts_(std::make_unique<SharedHosts>()) {}

// Defaulted here, where the headers above make the owned types complete, as unique_ptr needs to
// delete them. Members go in reverse order of declaration, so the bindings must be declared before
// the opening that refers to them.
TabRuntimes::~TabRuntimes() = default;

}  // namespace kestrune::desktop
