// The program's chat-bot bridge: the real prompt scheduler (heartbeat_app.h) and the
// desktop bot runtime (bot_runtime.h), whose gateway restarts from the App's bot
// settings. The constructor table lets tests run fake adapters through the real
// gateway.
//
//   services.bots = NewDesktopBots();
#pragma once

#include <memory>

#include "botruntime/bindings.h"
#include "desktop/services.h"

namespace kestrune::desktop {

std::shared_ptr<BotBridge> NewDesktopBots(
    botruntime::AdapterConstructors constructors = botruntime::ProductionConstructors());

}  // namespace kestrune::desktop
