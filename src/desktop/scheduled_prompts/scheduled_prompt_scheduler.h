// The scheduled prompt engine over the desktop's owners: their operations as the
// engine's host (scheduled_prompt_engine.h), and the one engine of the process, made and
// started when the signed-in runtime starts and stopped at shutdown.
#pragma once

#include <memory>
#include <mutex>

#include "desktop/scheduled_prompts/scheduled_prompt_engine.h"

namespace kestrune::desktop {

class AppEvents;
class BotBridge;
class BotPages;
class TabAgentSettings;
class TabControllerSink;
class TabOpening;
class TabRegistry;
class TabSteps;
class TabTurns;
class TopicsAndProjects;

// What a scheduled run does with the desktop: make its topic and open its tab, set the
// tab's approval, submit and cancel its turn, watch and forward its events, tell the
// page and the person. All outlive the scheduler's engine.
struct ScheduledPromptUses {
  TopicsAndProjects& topics;
  TabOpening& opening;
  TabRegistry& registry;
  TabAgentSettings& agent_settings;
  TabTurns& turns;
  AppEvents& events;
  TabControllerSink& sink;
  BotPages& bot_pages;
  TabSteps& steps;
  // The chat-bot runtime runs forward through; none without one.
  BotBridge* bots = nullptr;
};

class ScheduledPromptScheduler {
 public:
  // options.path defaults to ScheduledPromptsPath() at Start.
  explicit ScheduledPromptScheduler(std::function<ScheduledPromptEngineOptions()> options = nullptr);
  ~ScheduledPromptScheduler();
  // Makes and starts the engine over uses, once per set of tabs (named by their
  // registry); a stopped one is not started again. Another App's tabs (services handed
  // to a second App) get an engine of their own.
  void Start(const ScheduledPromptUses& uses);
  void Stop();
  // None before Start.
  std::shared_ptr<ScheduledPromptEngine> Engine();

 private:
  std::function<ScheduledPromptEngineOptions()> options_;
  std::mutex mu_;
  const TabRegistry* registry_ = nullptr;
  // Shares the life of a bundle with its host, so that a holder of the engine never
  // outlives the host it runs on.
  std::shared_ptr<ScheduledPromptEngine> engine_;
};

}  // namespace kestrune::desktop
