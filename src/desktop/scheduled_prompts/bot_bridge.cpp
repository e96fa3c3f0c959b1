// The program's chat-bot bridge: the prompt scheduler beside the desktop bot runtime,
// whose gateway restarts from the bot settings the pages load.
#include "desktop/scheduled_prompts/bot_bridge.h"

#include <memory>
#include <string_view>
#include <utility>

#include "desktop/bots/bot_pages.h"
#include "desktop/bots/bot_runtime.h"
#include "desktop/scheduled_prompts/scheduled_prompt_scheduler.h"

namespace kestrune::desktop {

namespace {

class DesktopBots final : public BotBridge {
 public:
  explicit DesktopBots(botruntime::AdapterConstructors constructors)
      : runtime_(std::make_shared<DesktopBotRuntime>(std::move(constructors))) {}
  void StartScheduler(const ScheduledPromptUses& uses) override { scheduler_.Start(uses); }
  void StopScheduler() override { scheduler_.Stop(); }
  std::shared_ptr<ScheduledPromptEngine> Scheduler() override { return scheduler_.Engine(); }
  void RefreshBotRuntime(BotPages& pages) override { pages.RefreshBotRuntime(*runtime_); }
  void StopBotRuntime(std::string_view status, std::string_view message) override { runtime_->Stop(status, message); }
  bool UpdateConnectionToolApprovalMode(std::string_view runtime_id, std::string_view mode) override {
    return runtime_->UpdateConnectionToolApprovalMode(runtime_id, mode);
  }
  BotRuntimeStatusView RuntimeStatus() override { return runtime_->Snapshot(); }
  std::shared_ptr<DesktopBotRuntime> Runtime() override { return runtime_; }

 private:
  ScheduledPromptScheduler scheduler_;
  std::shared_ptr<DesktopBotRuntime> runtime_;
};

}  // namespace

std::shared_ptr<BotBridge> NewDesktopBots(botruntime::AdapterConstructors constructors) {
  return std::make_shared<DesktopBots>(std::move(constructors));
}

}  // namespace kestrune::desktop
