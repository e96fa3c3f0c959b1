// The bot pages of the desktop as the App composes them, without the App: the settings
// owners (settings/settings_owners_test_util.h) with the bot pages over their
// registry, settings write path and tab host, handed the bridge a test brings, and
// the settings views projecting those pages' bot section. The start of the working
// runtime is the App's as far as the bot pages see it: the runtime context, the flag
// the pages' background restarts wait for, and the bridge's first refresh.
//
//   BotOwners owners({.bots = bridge});
//   owners.Startup(window);
//   owners.StartAuthenticatedRuntime();
//   owners.bot_pages().BotSettings(scope);
//   owners.ShutdownForExit();
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "desktop/bots/bot_pages.h"
#include "desktop/core/crash_guard.h"
#include "desktop/core/lock_order.h"
#include "desktop/core/services.h"
#include "desktop/settings/desktop_appearance_page.h"
#include "desktop/settings/settings_owners_test_util.h"
#include "desktop/settings/settings_writes.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop::testing {

// The bot bridge of a desktop whose chat-bot gateway never starts: no scheduler, no
// runtime, and the status of one not started.
class NoBotRuntime final : public BotBridge {
 public:
  void StartScheduler(const ScheduledPromptUses&) override {}
  void StopScheduler() override {}
  void RefreshBotRuntime(BotPages&) override {}
  void StopBotRuntime(std::string_view, std::string_view) override {}
  bool UpdateConnectionToolApprovalMode(std::string_view, std::string_view) override { return false; }
};

class BotOwners : public SettingsOwners {
 public:
  struct Parts {
    // The floating window a tab's events also go to; it outlives them.
    DynamicIsland* island = nullptr;
    // The bot bridge; one whose gateway never starts when unset.
    std::shared_ptr<BotBridge> bots = std::make_shared<NoBotRuntime>();
    // The appearance service the settings writes ask first; one whose recovery has
    // nothing left to do unless a test brings its own.
    std::shared_ptr<AppearanceRecovery> appearance = std::make_shared<SteadyAppearance>();
  };

  BotOwners() : BotOwners(Parts{}) {}

  explicit BotOwners(Parts parts)
      : SettingsOwners(SettingsOwners::Parts{.island = parts.island,
                                             .appearance = std::move(parts.appearance),
                                             .bot_section = [this]() -> LegacyBotSection& { return *bot_pages_; }}),
        bots_(std::move(parts.bots)),
        bot_pages_(std::make_unique<BotPages>(
            tab_registry(),
            BotPages::AppParts{
                .tasks = tasks_,
                .runtime_started = runtime_started_,
                .tab_facts_locked = [this] { return settings().writes().SettingsScopeTabFactsLocked(); },
                .writes = settings().writes(),
                .host = tab_host(),
                .bots = bots_.get(),
                .refresh_bot_runtime = [this] { bots_->RefreshBotRuntime(*bot_pages_); }})) {}

  // As the App goes: the tabs' tasks and the bot runtime's restarts first, since they
  // reach the pages.
  ~BotOwners() override {
    tab_steps().WaitTabTasks();
    removal_steps().WaitSessionCleanups();
    events().WaitSinkEmits();
    tasks_.Wait();
    if (bots_) bots_->StopBotRuntime("stopped", "bot runtime stopped");
  }

  // The shell's start as the App takes it: the window, once the appearance recovery
  // the settings writes wait for let it through.
  void Startup(shell::Window& window) {
    SetWindow(&window);
    Error gate;
    {
      LockRankGuard rank(LockRank::kSettingsWrite);
      std::lock_guard lock(settings().writes().SettingsWriteMutex());
      gate = appearance_recovery().EnsureStartupRecovery();
    }
    if (gate) settings().appearance().SetStartupErr("desktop appearance recovery is required");
  }
  // The working runtime's start as the bot pages see it: the context the tabs build
  // in, the flag their background restarts wait for, and the bridge's first refresh.
  void StartAuthenticatedRuntime() {
    if (window() == nullptr) return;
    std::call_once(runtime_once_, [&] {
      runtime_started_ = true;
      tab_host().StartRuntimeContext(WithCancel(Context::Background()));
      tasks_.Go("refreshBotRuntime", [this] { bots_->RefreshBotRuntime(*bot_pages_); });
    });
  }

  // The App's shutdown as far as the bot pages see it: the tabs' tasks end, their
  // controllers close, the bridge's scheduler and gateway stop, and the window is
  // forgotten.
  void ShutdownForExit() {
    CloseTabs();
    tasks_.Wait();
    bots_->StopScheduler();
    bots_->StopBotRuntime("stopped", "bot runtime stopped");
    ForgetWindow();
  }

  // Named as the App names it, so a test reads the same over either.
  BotPages& bot_pages() { return *bot_pages_; }

 private:
  std::shared_ptr<BotBridge> bots_;
  GuardedTasks tasks_;
  std::atomic<bool> runtime_started_{false};
  std::once_flag runtime_once_;
  std::unique_ptr<BotPages> bot_pages_;
};

}  // namespace kestrune::desktop::testing
