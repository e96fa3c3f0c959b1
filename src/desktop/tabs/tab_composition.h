// The composition that holds the tab owners (the App, and the compositions of the
// tabs alone that the tabs' tests build), as the owners reach it once they are all
// made (tab_wiring.h makes them).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "desktop/tabs/tab_event_route.h"

namespace kestrune::shell {
class Window;
}  // namespace kestrune::shell

namespace kestrune::desktop {

class AppEvents;
class KnowledgeBridge;
class PromptHistory;
class TabAgentSettings;
class TabControllers;
class TabPersistence;
class TabRuntimes;
class TabSteps;
class UsageOverviewFence;
class UserConfigWrites;
struct WorkspaceTab;

// The composition that holds the tab owners, as they reach it once they are all
// made: the tab owners made after the one that asks, and the owners above the tabs.
// It is also the route of every tab event sink the owners make.
class TabComposition : public TabEventRoute {
 public:
  // The tab owners.
  virtual TabRuntimes& ComposedRuntimes() = 0;
  virtual AppEvents& ComposedEvents() = 0;
  virtual TabPersistence& ComposedPersistence() = 0;
  virtual TabControllers& ComposedControllers() = 0;
  virtual TabSteps& ComposedSteps() = 0;
  virtual TabAgentSettings& ComposedAgentSettings() = 0;
  // The window the owners emit into; none before the shell starts.
  virtual shell::Window* ComposedWindow() const = 0;

  // The owners above the tabs: the composer's prompt history, the one write path of
  // the user configuration, the usage overview's fence, the knowledge bridge a turn
  // asks, the automatic titles of topics and the appearance's start-up refusal.
  virtual PromptHistory& ComposedPrompts() = 0;
  virtual UserConfigWrites& ComposedWrites() = 0;
  virtual UsageOverviewFence& ComposedOverview() = 0;
  virtual KnowledgeBridge& ComposedKnowledge() = 0;
  virtual bool ComposedAutoTitleTopic(WorkspaceTab& tab) = 0;
  virtual bool ComposedAutoTitleTopicFromUserInput(const std::shared_ptr<WorkspaceTab>& tab,
                                                   std::string_view text) = 0;
  virtual const std::string& ComposedAppearanceStartupErr() = 0;
};

}  // namespace kestrune::desktop
