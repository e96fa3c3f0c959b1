/*
 * Builds the five owners behind one object, in the order the header declares its members. The
 * order matters because the tab opening is handed a reference to the session bindings, which must
 * exist by then. Owners that come later are passed as functions and looked up at the moment of a
 * call. That includes the telemetry retries, which the detached runtimes reach through this
 * object, so that function may not run before the constructor has filled the member.
 */
#include "desktop/tabs/tab_runtimes.h"

#include <functional>
#include <string>
#include <utility>

#include "desktop/tabs/app_tab_host.h"
#include "desktop/tabs/detached_runtimes.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/shared_host.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controller_sink.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/telemetry_retry.h"

namespace kestrune::desktop {

// The tab steps, the controller builds and the controller sink are made after these
// owners; the functions handed to them reach those only when they are called.
TabRuntimes::TabRuntimes(TabRegistry& registry, AppTabHost& host, SessionsService& sessions,
                         WorkspaceChanges* workspace_changes, TabEventRoute& route, Options options)
    : bindings_(std::make_unique<SessionBindings>(
          registry, host, sessions,
          SessionBindings::Options{
              .prompt_history = options.prompt_history,
              .memory = options.memory,
          })),
      detached_(std::make_unique<DetachedRuntimes>(
          registry, host, sessions, route,
          DetachedRuntimes::Options{
              .go = options.go,
              .release_tab_shared_host_locked =
                  [&host](WorkspaceTab& tab) { host.ReleaseTabSharedHostLocked(tab); },
              .snapshots = options.snapshots,
              .tabs_file = options.tabs_file,
              .builds = options.builds,
              .telemetry_retries = [this]() -> TelemetryRetries& { return *telemetry_retries_; },
              .events = options.events,
              .prompt_history = options.prompt_history,
              .begin_overview_hard_invalidation = options.begin_overview_hard_invalidation,
          })),
      opening_(std::make_unique<TabOpening>(registry, host, sessions, *bindings_, workspace_changes, route,
                                            TabOpening::Options{
                                                .window = options.window,
                                                .builds = options.builds,
                                                .snapshots = options.snapshots,
                                                .restore = options.restore,
                                                .events = options.events,
                                            })),
      telemetry_retries_(std::make_unique<TelemetryRetries>(
          registry,
          [builds = options.builds](const std::shared_ptr<WorkspaceTab>& tab,
                                    std::unique_ptr<agent::SessionLease>& lease) {
            // The function holds its own copy of options.builds, since the options parameter is
            // gone once the constructor returns. The lease goes on by reference, so its unique_ptr
            // stays the caller's unless the callee moves from it.
            builds().CommitPreparedSessionLease(tab, lease);
          },
          [sink = options.sink](const std::shared_ptr<WorkspaceTab>& tab, const std::string& path, bool existed) {
            sink().BeginTabTelemetryFor(tab, path, existed);
          })),
      shared_hosts_(std::make_unique<SharedHosts>()) {}

// Defaulted here, where the included headers complete the five types that tab_runtimes.h merely
// declares; unique_ptr needs the complete type to delete. The opening goes before the bindings it
// refers to.
TabRuntimes::~TabRuntimes() = default;

}  // namespace kestrune::desktop
