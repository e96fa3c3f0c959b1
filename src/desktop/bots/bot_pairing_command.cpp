// "kestrune bot pairing ...": the owner's approval on the machine that the pairing
// reply names. It runs beside a running App over the same files: the pairing file
// under its directory's lock and the user configuration under the configuration
// file's write lock, the locks the App's own writes take, so neither side's change
// is lost. The running App's bots read the new allowlist when they restart.
#include <cstdio>

#include "base/format.h"
#include "base/timeutil.h"
#include "config/config.h"
#include "config/lock.h"
#include "config/roots.h"
#include "config/save.h"
#include "desktop/bots/bot_pairing.h"
#include "desktop/tabs/settings_write.h"
#include "i18n/language.h"
#include "i18n/messages.h"

namespace kestrune::desktop {
namespace {

// The interface's language of the user's settings, else the system's.
void chooseLanguage() { i18n::DetectLanguage(UserDesktopLanguage()); }

Error editUserConfig(const std::function<Error(config::Config&)>& edit) {
  const std::string path = config::UserConfigPath();
  if (path.empty()) return Error::New("cannot resolve user config directory");
  return config::WithFileWriteLock(path, [&]() -> Error {
    DesktopUserConfig loaded = TRY(LoadDesktopUserConfigAtRoot(path, ""));
    TRY(edit(loaded.config));
    return config::SaveToLocked(loaded.config, loaded.path);
  });
}

std::string whoOf(const bot::PairingRequest& r) {
  // A platform that knows no name sends the id as the name.
  return r.user_name.empty() || r.user_name == r.user_id ? r.user_id : Sprintf("%s (%s)", r.user_name, r.user_id);
}

std::string platformName(const std::string& platform) {
  const i18n::Messages& m = i18n::Current();
  if (platform == "qq") return m.BotPlatformQQ;
  if (platform == "feishu") return m.BotPlatformFeishu;
  if (platform == "weixin") return m.BotPlatformWeixin;
  return platform;
}

int list(std::FILE* out, std::FILE* err) {
  const i18n::Messages& m = i18n::Current();
  auto requests = bot::ListPairingRequests();
  if (!requests) {
    std::fprintf(err, "%s\n", Sprintf(m.BotPairingFailedFmt, requests.error().Text()).c_str());
    return 1;
  }
  if (requests->empty()) std::fprintf(out, "%s\n", m.BotPairingNoneWaiting.c_str());
  for (const auto& r : *requests) {
    const std::string expires = r.expires_at.IsZero() ? m.BotPairingNeverExpires
                                                      : bot::detail::formatPairingExpiry(r.expires_at);
    const std::string via = r.connection_id.empty() ? "" : Sprintf(" [%s]", r.connection_id);
    std::fprintf(out, "%s\n", Sprintf(m.BotPairingRowFmt, r.code, platformName(r.platform), whoOf(r), via, expires).c_str());
  }
  return 0;
}

}  // namespace

bool BotCommandRequested(const std::vector<std::string>& args) { return !args.empty() && args[0] == "bot"; }

int RunBotCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  chooseLanguage();
  const i18n::Messages& m = i18n::Current();
  const bool known = args.size() >= 3 && args[0] == "bot" && args[1] == "pairing";
  const std::string verb = known ? args[2] : "";
  if (verb == "list" && args.size() == 3) return list(out, err);
  if ((verb != "approve" && verb != "refuse") || args.size() != 4) {
    std::fprintf(err, "%s\n", m.BotPairingUsage.c_str());
    return 2;
  }
  auto done = verb == "approve" ? ApproveBotPairing(args[3], editUserConfig) : RefuseBotPairing(args[3]);
  if (!done) {
    std::fprintf(err, "%s\n", Sprintf(m.BotPairingFailedFmt, done.error().Text()).c_str());
    return 1;
  }
  if (verb == "approve") {
    std::fprintf(out, "%s\n%s\n", Sprintf(m.BotPairingApprovedFmt, platformName(done->platform), whoOf(*done)).c_str(),
                 m.BotPairingRunningNote.c_str());
  } else {
    std::fprintf(out, "%s\n", Sprintf(m.BotPairingRefusedFmt, platformName(done->platform), whoOf(*done)).c_str());
  }
  return 0;
}

}  // namespace kestrune::desktop
