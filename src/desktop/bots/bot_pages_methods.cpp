// The page's methods of the bots: the bot setters of the settings pages, the bot
// runtime's status, reading and saving the bot settings page, installing a connection
// by QR code, and diagnosing or testing a saved one.
#include "desktop/bots/bot_connection_checks.h"
#include "desktop/bots/bot_connection_diagnosis.h"
#include "desktop/bots/bot_connection_install.h"
#include "desktop/bots/bot_connection_installs.h"
#include "desktop/bots/bot_feishu_webhook.h"
#include "desktop/bots/bot_pages.h"
#include "desktop/bots/bot_pairing.h"
#include "desktop/bots/bot_runtime.h"
#include "desktop/bots/bot_settings_domain.h"
#include "desktop/core/app_method_args.h"
#include "desktop/core/page_bind.h"
#include "event/event.h"

namespace kestrune::desktop {

using methods::Done;
using methods::RecordArg;
using methods::StringArg;

// Each handler keeps a bare this, so these pages must outlive the calls made through m. No handler
// checks bot-settings access itself; that is left to the method it calls.
void BotPages::AddMethods(shell::Methods& m) {
  // Never read: the answer is the same whatever the page sends.
  page::Bind<"SetBotSettings">(m, [this](const Json& settings) { return SetBotSettings(settings); });
  // The handler owns both strings and the setter sees them as views, valid only until it returns.
  page::Bind<"SetBotConnectionToolApprovalMode">(
      m, [this](std::string id, std::string mode) { return SetBotConnectionToolApprovalMode(id, mode); });
  page::Bind<"SetBotSecret">(
      m, [this](std::string name, std::string value) { return SetBotSecret(name, value); });
  page::Bind<"ClearBotSecret">(m, [this](std::string v) { return ClearBotSecret(v); });
  page::Bind<"BotRuntimeStatus">(m, [this] { return BotRuntimeStatus(); });
  page::Bind<"BotSettings">(m, [this](SettingsScope scope) { return BotSettings(scope); });
  // The return type is spelled out because TRY may leave with an error while the normal path gives
  // a Json.
  page::Bind<"SaveBotSettings">(m, [this](BotSettingsSaveRequest request) -> Result<Json> {
    return Json(TRY(SaveBotSettings(request)));
  });
  // The page sends only provider and domain, such as "weixin" and an empty domain; ctx comes from
  // the binding.
  page::Bind<"StartBotConnectionInstall">(
      m, [this](const Context& ctx, std::string provider, std::string domain) {
        return installs_->StartBotConnectionInstall(ctx, provider, domain);
      });
  page::Bind<"PollBotConnectionInstall">(
      m, [this](const Context& ctx, std::string id) { return installs_->PollBotConnectionInstall(ctx, id); });
  // Cancelling goes by the install's id alone and takes no ctx, unlike starting and polling.
  page::Bind<"CancelBotConnectionInstall">(
      m, [this](std::string id) { return installs_->CancelBotConnectionInstall(id); });
  page::Bind<"SubmitBotConnectionInstallCode">(m, [this](std::string id, std::string code) {
    return installs_->SubmitBotConnectionInstallCode(id, code);
  });
  page::Bind<"BotPairing">(m, [this] { return BotPairing(); });
  page::Bind<"ApproveBotPairing">(m, [this](std::string code) { return ApproveBotPairing(code); });
  page::Bind<"RefuseBotPairing">(m, [this](std::string code) { return RefuseBotPairing(code); });
  // Access is checked before the configuration is loaded and again after, since the active tab may
  // change meanwhile.
  page::Bind<"BotFeishuWebhook">(m, [this] { return BotFeishuWebhook(); });
  // The answer is read back from the configuration after the write, not echoed from view. If
  // access is lost in between, the page gets an error although the section was saved and the
  // restart requested.
  page::Bind<"SaveBotFeishuWebhook">(
      m, [this](BotFeishuWebhookView view) { return SaveBotFeishuWebhook(view); });
  page::Bind<"DiagnoseBotConnection">(m,
                                      [this](std::string id) { return checks_->DiagnoseBotConnection(id); });
  // Passes ctx on to the test, while the diagnosis above takes only the id.
  page::Bind<"TestBotConnection">(m, [this](const Context& ctx, std::string id, std::string target) {
    return checks_->TestBotConnection(ctx, id, target);
  });
}

}  // namespace kestrune::desktop
