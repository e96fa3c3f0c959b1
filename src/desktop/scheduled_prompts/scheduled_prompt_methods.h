// The scheduled prompts' methods for the settings page: the list with its revision,
// the reload, the save, a run by hand, the runs' states and a new task's id, over the
// engine of the chat-bot bridge's scheduler.
//
//   AddScheduledPromptMethods(methods, [&] { return services.bots.get(); });
#pragma once

#include <functional>

#include "platform/shell/bridge.h"

namespace kestrune::desktop {

class BotBridge;

// bots is read at every call, and may answer null (a program without a bridge).
// Before the engine exists the lists answer null, and a save or a run by hand is
// refused in words: nothing would keep or run a task.
void AddScheduledPromptMethods(shell::Methods& m, std::function<BotBridge*()> bots);

}  // namespace kestrune::desktop
