// The page's methods of the bot settings page: reading and saving it, installing a
// connection by QR code, and diagnosing or testing a saved one.
#include "desktop/app.h"
#include "desktop/app_method_args.h"
#include "desktop/bot_connection_diagnosis.h"
#include "desktop/bot_connection_install.h"
#include "desktop/bot_settings_domain.h"
#include "desktop/page_bind.h"
#include "event/event.h"

namespace kestrune::desktop {

using methods::Done;
using methods::RecordArg;
using methods::StringArg;

void App::BindBotConnectionMethods(shell::Methods& m) {
  page::Bind<"BotSettings">(m, [this](SettingsScope scope) { return BotSettings(scope); });
  page::Bind<"SaveBotSettings">(m, [this](BotSettingsSaveRequest request) -> Result<Json> {
    return Json(TRY(SaveBotSettings(request)));
  });
  page::Bind<"StartBotConnectionInstall">(
      m, [this](const Context& ctx, std::string provider, std::string domain) {
        return StartBotConnectionInstall(ctx, provider, domain);
      });
  page::Bind<"PollBotConnectionInstall">(
      m, [this](const Context& ctx, std::string id) { return PollBotConnectionInstall(ctx, id); });
  page::Bind<"CancelBotConnectionInstall">(m,
                                           [this](std::string id) { return CancelBotConnectionInstall(id); });
  page::Bind<"DiagnoseBotConnection">(m, [this](std::string id) { return DiagnoseBotConnection(id); });
  page::Bind<"TestBotConnection">(m, [this](const Context& ctx, std::string id, std::string target) {
    return TestBotConnection(ctx, id, target);
  });
}

}  // namespace kestrune::desktop
