// The program's chat-bot bridge: the real prompt scheduler (scheduled_prompt_scheduler.h)
// and the desktop bot runtime (bot_runtime.h), whose gateway restarts from the App's
// bot settings. It lives beside the scheduler, which forwards its runs through the bot
// runtime and so sits above it. The constructor table lets tests run fake adapters
// through the real gateway.
//
//   services.bots = NewDesktopBots();
#pragma once

#include <memory>

#include "botruntime/bindings.h"
#include "desktop/core/services.h"

namespace kestrune::desktop {

std::shared_ptr<BotBridge> NewDesktopBots(
    botruntime::AdapterConstructors constructors = botruntime::ProductionConstructors());

}  // namespace kestrune::desktop
