// The page's methods of the bot settings page: reading and saving it, installing a
// connection by QR code, and diagnosing or testing a saved one.
#include "desktop/app.h"
#include "desktop/app_method_args.h"

namespace kestrune::desktop {

using methods::Done;
using methods::RecordArg;
using methods::StringArg;

void App::BindBotConnectionMethods(shell::Methods& m) {
  m["BotSettings"] = [this](const Context&, const Json& args) -> Result<Json> {
    SettingsScope scope = TRY(RecordArg<SettingsScope>(args, 0, "a settings scope"));
    return Json(TRY(BotSettings(scope)));
  };
  m["SaveBotSettings"] = [this](const Context&, const Json& args) -> Result<Json> {
    BotSettingsSaveRequest request =
        TRY(RecordArg<BotSettingsSaveRequest>(args, 0, "a bot settings save"));
    return Json(TRY(SaveBotSettings(request)));
  };
  m["StartBotConnectionInstall"] = [this](const Context& ctx, const Json& args) -> Result<Json> {
    std::string provider = TRY(StringArg(args, 0));
    std::string domain = TRY(StringArg(args, 1));
    return Json(TRY(StartBotConnectionInstall(ctx, provider, domain)));
  };
  m["PollBotConnectionInstall"] = [this](const Context& ctx, const Json& args) -> Result<Json> {
    std::string id = TRY(StringArg(args, 0));
    return Json(TRY(PollBotConnectionInstall(ctx, id)));
  };
  m["CancelBotConnectionInstall"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string id = TRY(StringArg(args, 0));
    return Done(CancelBotConnectionInstall(id));
  };
  m["DiagnoseBotConnection"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string id = TRY(StringArg(args, 0));
    return Json(TRY(DiagnoseBotConnection(id)));
  };
  m["TestBotConnection"] = [this](const Context& ctx, const Json& args) -> Result<Json> {
    std::string id = TRY(StringArg(args, 0));
    std::string target = TRY(StringArg(args, 1));
    return Json(TRY(TestBotConnection(ctx, id, target)));
  };
}

}  // namespace kestrune::desktop
