#include "desktop/app/session_pages.h"

#include "desktop/app/onboarding.h"
#include "desktop/app/session_history.h"
#include "desktop/app/session_resume.h"
#include "desktop/core/app_events.h"
#include "desktop/sessions/prompt_history.h"
#include "desktop/settings/memory_panel.h"
#include "desktop/tabs/app_tab_host.h"
#include "desktop/tabs/detached_runtimes.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/tabs_file_store.h"

namespace kestrune::desktop {

SessionPages::SessionPages(TabRegistry& registry, AppTabHost& host, SessionBindings& bindings,
                           DetachedRuntimes& detached, TabsFileStore& tabs_file, AppEvents& events,
                           Options options)
    : memory_(std::make_unique<MemoryPanel>(
          registry,
          MemoryPanel::Options{
              .reconcile_pinned_session =
                  [&bindings](WorkspaceTab* tab) { return bindings.ReconcileTabWithPinnedSessionMeta(tab); },
              .runtime_session_dir =
                  [&bindings](const WorkspaceTab* tab) { return bindings.TabRuntimeSessionDir(tab); },
          })),
      prompts_(std::make_unique<PromptHistory>(
          [&bindings] { return bindings.ActiveSessionDir(); },
          [&bindings](std::string_view dir) { return bindings.ActiveSessionPath(dir); })),
      history_(std::make_unique<SessionHistory>(
          registry,
          SessionHistory::Options{
              .tab_session_dir = [&bindings](const WorkspaceTab* tab) { return bindings.TabSessionDir(tab); },
              .session_dir_for_path =
                  [&bindings](std::string_view session_path) -> Result<SessionHistory::SessionInDir> {
                SessionBindings::KnownSessionPath known = TRY(bindings.SessionDirForPath(session_path));
                return SessionHistory::SessionInDir{std::move(known.dir), std::move(known.path)};
              },
              .active_session_dir = [&bindings] { return bindings.ActiveSessionDir(); },
              .open_session_paths =
                  [&bindings](std::string_view dir) { return bindings.OpenSessionPaths(dir); },
              .active_session_path =
                  [&bindings](std::string_view dir) { return bindings.ActiveSessionPath(dir); },
              .known_session_dirs = [&bindings] { return bindings.KnownSessionDirs(); },
          })),
      resume_(std::make_unique<SessionResume>(
          registry, bindings, events, *history_, *prompts_,
          SessionResume::Options{
              .wait_for_ending_runtime =
                  [&detached](std::string_view session_path) { detached.WaitForEndingRuntime(session_path); },
              .save_tab_change_locked =
                  [&tabs_file](const std::function<void()>& undo) {
                    return tabs_file.SaveTabChangeLocked(undo);
                  },
              .begin_overview_hard_invalidation = std::move(options.begin_overview_hard_invalidation),
              .rename_topic = std::move(options.rename_topic),
              .rebind_tab_to_loaded_session_locked = std::move(options.rebind_tab_to_loaded_session_locked),
              .island = std::move(options.island),
          })),
      onboarding_(std::make_unique<Onboarding>(
          registry,
          Onboarding::Options{
              .runtime_context = [&host] { return host.RuntimeContext(); },
              .save_credential = std::move(options.save_credential),
              .rebuild_tabs = std::move(options.rebuild_tabs),
          })) {}

SessionPages::~SessionPages() = default;

}  // namespace kestrune::desktop
