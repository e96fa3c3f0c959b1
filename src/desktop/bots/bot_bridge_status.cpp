// The chat-bot bridge's interface (services.h) answers, where no bridge answers for
// itself, with the status of a runtime that never started. It is kept with the bot
// runtime, whose view that is, so that the interfaces include none of the bots' files.
#include "desktop/bots/bot_runtime.h"
#include "desktop/core/services.h"

namespace kestrune::desktop {

BotRuntimeStatusView BotBridge::RuntimeStatus() { return BotRuntimeNotStarted(); }

}  // namespace kestrune::desktop
