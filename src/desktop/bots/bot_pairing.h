// Letting in a chat user who asked to pair: the requests waiting in the state home's
// pairing file, approved (the sender joins its platform's allowlist, then the request
// leaves the file) or refused (it only leaves). The bots page and the command line
// "kestrune bot pairing" both end here; each runs the allowlist edit under the locks
// the App's settings writes take, so an approval made while the App runs neither
// loses a change of the page nor is lost by one.
//
//   auto req = TRY(ApproveBotPairing(code, [&](const auto& edit) {
//     return writes.WithBotSettingsConfigLock(scope, true, nullptr, edit, {});
//   }));
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "bot/pairing.h"

namespace kestrune::config {
struct Config;
}  // namespace kestrune::config

namespace kestrune::desktop {

// Runs one edit of the user configuration under its locks and saves it.
using BotConfigEditor = std::function<Error(const std::function<Error(config::Config&)>& edit)>;

// Adds the request's sender to the users of its platform's allowlist (once) and turns
// the allowlist on, which lets nobody else in: with it off and nobody allowed, every
// stranger was refused before.
Error AllowPairedSender(config::Config& cfg, const bot::PairingRequest& req);

Result<bot::PairingRequest> ApproveBotPairing(std::string_view code, const BotConfigEditor& edit_config);
Result<bot::PairingRequest> RefuseBotPairing(std::string_view code);

// One waiting request as the page shows it.
struct BotPairingRequestView {
  std::string code;
  std::string platform;
  std::string connection_id;
  std::string user_id;
  std::string user_name;
  std::string created_at;  // RFC 3339
  std::string expires_at;  // RFC 3339; empty when it never expires
};
// Who may run a platform's admin commands: nobody when ids is empty.
struct BotAdminView {
  std::string platform;
  std::vector<std::string> ids;
};
// The bots page's part on who gets in: the waiting requests and the admins of every
// platform the bots use.
struct BotPairingView {
  bool pairing_enabled = false;
  std::vector<BotPairingRequestView> requests;
  std::vector<BotAdminView> admins;
};
void to_json(Json& j, const BotPairingView& v);
BotPairingView BotPairingViewOf(const config::Config& cfg, const std::vector<bot::PairingRequest>& requests);

// argv without the program's name starts with "bot".
bool BotCommandRequested(const std::vector<std::string>& args);
// "kestrune bot pairing list|approve <code>|refuse <code>" over the user's own
// configuration and state; the answer goes to out, a failure to err (status 1, 2
// for a command it does not know).
int RunBotCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace kestrune::desktop
