// The ends of tabs and their sessions as the App composes them, without the App: the
// tab owners (tabs/tab_owners_test_util.h) with the tab ends over them (the runtime
// removal steps, the session resets, the removals, the blank tabs and the closing, as
// tab_ends.h makes them), the session pages whose prompt history the ends invalidate
// and the topics and projects whose entries a removal deletes, each made and handed
// its neighbours as the App does; the tab owners reach the ends', the pages' and the
// topics' parts as the App's do (a topic's automatic title included). The owners above
// are stand-ins as the tab owners' are: a knowledge bridge with nothing protected
// (unless a test hands one in), the usage overview's fence without its page, no
// credential to save and so no tab rebuilt for a provider connected at the first start
// (unless the settings above hand in their credential save), and no appearance
// recovery at the shell's start.
//
//   TabEndsOwners owners({.window = &window});
//   auto meta = owners.tab_runtimes().opening().OpenProjectTab(root, "topic_a");
//   TRY(owners.tab_ends().removals().DeleteSession(session_path));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "desktop/app/onboarding.h"
#include "desktop/app/removals.h"
#include "desktop/app/session_history.h"
#include "desktop/app/session_pages.h"
#include "desktop/app/session_resets.h"
#include "desktop/app/session_resume.h"
#include "desktop/app/tab_ends.h"
#include "desktop/core/app_events.h"
#include "desktop/sessions/desktop_sessions.h"
#include "desktop/sessions/prompt_history.h"
#include "desktop/settings/memory_panel.h"
#include "desktop/settings/topic_titler.h"
#include "desktop/settings/topics_and_projects.h"
#include "desktop/tabs/detached_runtimes.h"
#include "desktop/tabs/runtime_removal_steps.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/tab_closing.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_owners_test_util.h"
#include "desktop/tabs/tab_persistence.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/tabs/tab_turns.h"
#include "desktop/tabs/tabs_file_store.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop::testing {

class TabEndsOwners : public TabOwners {
 public:
  struct Parts {
    std::shared_ptr<SessionsService> sessions = NewDesktopSessions();
    // The window the owners emit into; it outlives them.
    shell::Window* window = nullptr;
    TabSeams seams = {};
    // The floating window a tab's events also go to; it outlives them.
    DynamicIsland* island = nullptr;
    // The usage overview the builds record into and a removal's fence stands over.
    std::shared_ptr<UsageOverview> overview = nullptr;
    // The knowledge bridge a turn asks and a topic's model title is judged by, one
    // bridge for both as in the App; one with nothing protected unless a test brings
    // its own.
    std::shared_ptr<KnowledgeBridge> knowledge = std::make_shared<NothingProtected>();
    // What a composition above the ends (the settings') hands the tab owners, each
    // reached only once a tab is at work: its write path, its skill profiles, its
    // workspace files' way to show a path and its overview page's fence
    // (TabOwners::Parts says what stands in for each when unset).
    std::function<UserConfigWrites&()> writes = {};
    std::shared_ptr<SettingsService> settings = nullptr;
    std::function<Error(std::string_view path)> reveal_path = {};
    std::function<UsageOverviewFence&()> fence = {};
    // The change cache of a composition above the tabs (the program's snapshot
    // cache); one that only reads the branch when unset.
    std::shared_ptr<WorkspaceChanges> workspace_changes = nullptr;
    // The workspace review page of a composition above the ends, which a build's
    // reject resolver asks once a tab is at work; no change snapshots when unset.
    std::function<RejectHunkAuthorities&()> workspace_review = {};
    // The settings' saving of a provider's credential, through which a key connected
    // at the first start is stored, after which the tabs of that provider are rebuilt
    // as the App rebuilds them; refused, and no tab rebuilt, when unset.
    std::function<Result<std::string>(std::string_view name, std::string_view value)> save_credential = {};
  };

  TabEndsOwners() : TabEndsOwners(Parts{}) {}
  explicit TabEndsOwners(Parts parts)
      : TabOwners(TabOwners::Parts{.sessions = std::move(parts.sessions),
                                   .window = parts.window,
                                   .seams = std::move(parts.seams),
                                   .island = parts.island,
                                   .writes = std::move(parts.writes),
                                   .settings = std::move(parts.settings),
                                   .knowledge = [this]() -> KnowledgeBridge& { return *knowledge_; },
                                   .reveal_path = std::move(parts.reveal_path),
                                   .workspace_changes = std::move(parts.workspace_changes),
                                   .workspace_review = std::move(parts.workspace_review),
                                   .prompts = [this]() -> PromptHistory& { return pages_->prompts(); },
                                   .memory = [this]() -> MemoryPanel& { return pages_->memory(); },
                                   .overview = std::move(parts.overview),
                                   .fence = std::move(parts.fence)},
                  EndsAbove{}),
        knowledge_(std::move(parts.knowledge)),
        pages_(std::make_unique<SessionPages>(
            tab_registry(), tab_host(), tab_runtimes().bindings(), tab_runtimes().detached(),
            tab_persistence().file(), events(),
            SessionPages::Options{
                .begin_overview_hard_invalidation =
                    [this] { return overview_fence().BeginSettingsOverviewHardInvalidation(); },
                .rename_topic =
                    [this](std::string_view topic_id, std::string_view title) {
                      return topics_->RenameTopic(topic_id, title);
                    },
                .rebind_tab_to_loaded_session_locked =
                    [this](const std::shared_ptr<WorkspaceTab>& tab, std::string_view session_path,
                           std::shared_ptr<agent::Session> loaded) {
                      return controllers().builds().RebindTabToLoadedSessionPathLocked(tab, session_path,
                                                                                      std::move(loaded));
                    },
                .island = [this] { return island(); },
                .save_credential =
                    [save = parts.save_credential](std::string_view name,
                                                   std::string_view value) -> Result<std::string> {
                  if (!save) return Fail(Error::New("no credentials to save"));
                  return save(name, value);
                },
                .rebuild_tabs =
                    [this, rebuild = static_cast<bool>(parts.save_credential)](
                        const std::function<bool(const config::ProviderEntry&)>& connected) {
                      if (rebuild) controllers().builds().RebuildTabsForConnection(connected);
                    },
            })),
        ends_(std::make_unique<TabEnds>(
            tab_registry(), tab_host(),
            TabEnds::Owners{.persistence = tab_persistence(),
                            .runtimes = tab_runtimes(),
                            .overview = overview_fence(),
                            .writes = writes(),
                            .controllers = controllers(),
                            .prompt_history = pages_->prompts(),
                            .events = events(),
                            .turns = turns(),
                            .sessions = sessions(),
                            .route = *this},
            TabEnds::Options{
                .delete_topic_entries = [this](const std::string& id) { return topics_->DeleteTopicEntries(id); },
                .window = [this] { return window(); },
                .island = [this] { return island(); },
            })),
        topics_(std::make_unique<TopicsAndProjects>(
            tab_registry(), sessions(), *knowledge_,
            TopicsAndProjects::Options{
                .project_tree_changed = [this] { events().EmitProjectTreeChanged(); },
                .window = [this] { return window(); },
                .open_project_topic = [this](std::string_view root,
                                             std::string_view topic_id) -> Result<std::string> {
                  Result<TabMeta> tab = writes().SingleSurfaceLayoutEnabled()
                                            ? ends_->closing().ActivateTopic("project", root, topic_id, "")
                                            : tab_runtimes().opening().OpenProjectTab(root, topic_id);
                  if (!tab) return Fail(tab.error());
                  return tab->workspace_root;
                },
                .known_session_dirs = [this] { return tab_runtimes().bindings().KnownSessionDirs(); },
                .go = [this](std::string label,
                             std::function<void()> fn) { tab_steps().Go(std::move(label), std::move(fn)); },
            })) {
    HoldEnds(ends_->removal_steps(), ends_->blank_tabs(), ends_->closing());
  }

  // As the App goes: a model title waiting for its reply would hold the tab tasks up
  // to its deadline; the tabs' tasks, the delayed removals and trashes, the events on
  // their way and the controllers let go on other threads reach the ends, the pages
  // and the topics, which go before the tab owners do.
  ~TabEndsOwners() override {
    topics_->titler().CancelRequests();
    tab_steps().WaitTabTasks();
    ends_->removals().WaitSessionTrashes();
    ends_->removal_steps().WaitSessionCleanups();
    events().WaitSinkEmits();
    tab_host().CloseReaper();
  }

  // The shell's start as the App takes it: the window from now on.
  void Startup(shell::Window& window) { SetWindow(&window); }
  // The App's shutdown as far as the ends see it: the tabs' tasks end, their
  // controllers close, and the window is forgotten.
  void ShutdownForExit() {
    CloseTabs();
    ForgetWindow();
  }

  // Named as the App names them, so a test reads the same over either.
  TabEnds& tab_ends() { return *ends_; }
  SessionPages& session_pages() { return *pages_; }
  TopicsAndProjects& topics_and_projects() { return *topics_; }

  // The page methods of the tab owners, the ends, the session pages and the topics
  // and projects, as the App binds them.
  shell::Methods Methods() {
    shell::Methods m = TabOwners::Methods();
    ends_->resets().AddMethods(m);
    ends_->removals().AddMethods(m);
    pages_->memory().AddMethods(m);
    pages_->onboarding().AddMethods(m);
    tab_runtimes().bindings().AddMethods(m);
    pages_->history().AddMethods(m);
    pages_->resume().AddMethods(m);
    topics_->AddMethods(m);
    return m;
  }

 private:
  // A topic's automatic titles, as the App asks its topics for them.
  bool ComposedAutoTitleTopic(WorkspaceTab& tab) override { return topics_->titler().MaybeAutoTitleTopic(tab); }
  bool ComposedAutoTitleTopicFromUserInput(const std::shared_ptr<WorkspaceTab>& tab,
                                           std::string_view text) override {
    return topics_->titler().MaybeAutoTitleTopicFromUserInput(tab, text);
  }

  const std::shared_ptr<KnowledgeBridge> knowledge_;
  // Made before the ends, whose removals invalidate its prompt history.
  std::unique_ptr<SessionPages> pages_;
  std::unique_ptr<TabEnds> ends_;
  // Made after the ends, as the App makes them; a removal reaches its entries only
  // when it runs.
  std::unique_ptr<TopicsAndProjects> topics_;
};

}  // namespace kestrune::desktop::testing
