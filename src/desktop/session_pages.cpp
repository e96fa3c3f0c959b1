/*
 * Builds the five owners behind the page's session features and wires each to the rest of the App
 * through callbacks. Most callbacks capture the App by reference and walk its accessors anew on
 * each call, so a call that reaches a part of the App needs that part to exist only by then. The
 * resume owner is the exception: it takes references to the session bindings, the events, the
 * history and the prompts at once, which fixes what must be made before it.
 */
#include "desktop/session_pages.h"

#include "desktop/app.h"
#include "desktop/app_events.h"
#include "desktop/app_tab_host.h"
#include "desktop/detached_runtimes.h"
#include "desktop/memory_panel.h"
#include "desktop/onboarding.h"
#include "desktop/prompt_history.h"
#include "desktop/session_bindings.h"
#include "desktop/session_history.h"
#include "desktop/session_resume.h"
#include "desktop/settings_area.h"
#include "desktop/settings_overview_page.h"
#include "desktop/settings_writes.h"
#include "desktop/tab_controller_builds.h"
#include "desktop/tab_controllers.h"
#include "desktop/tab_persistence.h"
#include "desktop/tab_runtimes.h"
#include "desktop/tabs_file_store.h"
#include "desktop/topics_and_projects.h"

namespace kestrune::desktop {

// The members are initialised in the order the class declares them, and resume_ dereferences
// history_ and prompts_ here, so moving it ahead of them in the class would read null pointers.
// The calls to app.tab_runtimes().bindings() and app.events() in its argument list also run during
// construction, unlike those inside the lambdas, so both must already be usable when this is made.
SessionPages::SessionPages(App& app, TabRegistry& registry, AppTabHost& host)
    : memory_(std::make_unique<MemoryPanel>(
          registry,
          MemoryPanel::Options{
              .reconcile_pinned_session =
                  [&app](WorkspaceTab* tab) {
                    return app.tab_runtimes().bindings().ReconcileTabWithPinnedSessionMeta(tab);
                  },
              .runtime_session_dir =
                  [&app](const WorkspaceTab* tab) {
                    return app.tab_runtimes().bindings().TabRuntimeSessionDir(tab);
                  },
          })),
      prompts_(std::make_unique<PromptHistory>(
          [&app] { return app.tab_runtimes().bindings().ActiveSessionDir(); },
          [&app](std::string_view dir) { return app.tab_runtimes().bindings().ActiveSessionPath(dir); })),
      history_(std::make_unique<SessionHistory>(
          registry,
          SessionHistory::Options{
              .tab_session_dir =
                  [&app](const WorkspaceTab* tab) { return app.tab_runtimes().bindings().TabSessionDir(tab); },
              .session_dir_for_path =
                  [&app](std::string_view session_path) -> Result<SessionHistory::SessionInDir> {
                // A path the bindings cannot place ends the lambda through TRY, and the history
                // gets that error in place of a directory. On success the pair is moved into the
                // history's own type, field by field.
                SessionBindings::KnownSessionPath known =
                    TRY(app.tab_runtimes().bindings().SessionDirForPath(session_path));
                return SessionHistory::SessionInDir{std::move(known.dir), std::move(known.path)};
              },
              .active_session_dir = [&app] { return app.tab_runtimes().bindings().ActiveSessionDir(); },
              .open_session_paths =
                  [&app](std::string_view dir) { return app.tab_runtimes().bindings().OpenSessionPaths(dir); },
              .active_session_path =
                  [&app](std::string_view dir) { return app.tab_runtimes().bindings().ActiveSessionPath(dir); },
              .known_session_dirs = [&app] { return app.tab_runtimes().bindings().KnownSessionDirs(); },
          })),
      resume_(std::make_unique<SessionResume>(
          registry, app.tab_runtimes().bindings(), app.events(), *history_, *prompts_,
          SessionResume::Options{
              .wait_for_ending_runtime =
                  [&app](std::string_view session_path) {
                    // The detached runtimes are looked up at the time of the wait, not when the
                    // owner is made, and the call gives nothing back.
                    app.tab_runtimes().detached().WaitForEndingRuntime(session_path);
                  },
              .save_tab_change_locked =
                  [&app](const std::function<void()>& undo) {
                    // The undo function is passed through untouched; whether and when it runs is
                    // decided by the tabs file.
                    return app.tab_persistence().file().SaveTabChangeLocked(undo);
                  },
              .begin_overview_hard_invalidation =
                  [&app] { return app.settings().overview().BeginSettingsOverviewHardInvalidation(); },
              .rename_topic =
                  [&app](std::string_view topic_id, std::string_view title) {
                    return app.topics_and_projects().RenameTopic(topic_id, title);
                  },
              .rebind_tab_to_loaded_session_locked =
                  [&app](const std::shared_ptr<WorkspaceTab>& tab, std::string_view session_path,
                         std::shared_ptr<agent::Session> loaded) {
                    // The loaded session is moved on, so this lambda keeps no share in it after
                    // the call.
                    return app.controllers().builds().RebindTabToLoadedSessionPathLocked(tab, session_path,
                                                                                       std::move(loaded));
                  },
              .island = [&app] { return app.services().island.get(); },
          })),
      onboarding_(std::make_unique<Onboarding>(
          registry,
          Onboarding::Options{
              .runtime_context = [&host] { return host.RuntimeContext(); },
              .save_credential = [&app](std::string_view name, std::string_view value) {
                // Goes through the settings write path, so onboarding never writes a credential by
                // itself.
                return app.settings().writes().SaveProviderCredential(name, value);
              },
              .rebuild_tabs =
                  [&app](const std::function<bool(const config::ProviderEntry&)>& connected) {
                    // The predicate picks by provider entry, and is handed to the controller
                    // builds as it came.
                    app.controllers().builds().RebuildTabsForConnection(connected);
                  },
          })) {}

// Defined here because the header only forward-declares the owners: a unique_ptr needs the
// complete type to delete it, and the includes above supply it. Defaulting it in the header would
// not compile for its users.
SessionPages::~SessionPages() = default;

}  // namespace kestrune::desktop
