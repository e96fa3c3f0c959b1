// The rules of the bot settings the settings pages change outside the bot page's own
// save: which connection a request names, which tool-approval words a connection
// takes, and which credential names a bot secret may be stored under. A secret may
// only go under a name the bot configuration itself refers to, so the page can never
// write (or clear) a provider key or the program's own control token through it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/bot.h"
#include "config/config.h"

namespace kestrune::desktop {

// The id the running gateway knows a connection by: its id when set, else its
// provider with "-" and its domain when one is set; empty when both are blank.
std::string ConnectionRuntimeID(const config::BotConnectionConfig& connection);

// "ask", "auto" or "yolo" (full, bypass and full-access mean yolo), from the word
// trimmed and lower-cased; anything else gives "invalid bot tool approval mode %q"
// quoting the word as passed.
Result<std::string> ValidatedBotToolApprovalMode(std::string_view mode);

// A name of 1 to 128 bytes of A-Z, 0-9 and "_", starting with a capital, ending in
// "_BOT_APP_SECRET" or "_BOT_TOKEN".
bool BotSecretEnvName(std::string_view name);

// Whether the trimmed name is a bot secret name that the configuration refers to: one
// of the QQ, Feishu and WeChat sections' names or a connection's credential names.
bool BotSecretEnvAllowed(const config::Config* cfg, std::string_view name);

}  // namespace kestrune::desktop
