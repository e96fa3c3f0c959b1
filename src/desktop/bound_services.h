// The bound methods of the services that live beside the App rather than in it: the
// updater, voice input and the account session. They reach the window through the
// App, so each call sees the window of the moment (none before start-up or after
// shutdown).
//
//   auto services = NewBoundServices();
//   App app(WithAccountGate(AppServices::StandIns(), services));
//   BindServices(*services, app, options.methods, [&app] { app.QuitApp(); });
#pragma once

#include <functional>
#include <memory>

#include "platform/shell/bridge.h"

namespace kestrune::desktop {

class App;
class AccountGate;
struct AppServices;

// Keeps the services alive for as long as the methods that call them; made before
// the App, whose shutdown reaches the account session through its gate.
struct BoundServices;
std::shared_ptr<BoundServices> NewBoundServices();
// The App's account gate over the account session of services: the page signs in
// (AccountBootstrap, AccountLogin, ...) and the session starts the runtime, so the
// gate itself has nothing to do; its shutdown step stops the session.
std::shared_ptr<AccountGate> AccountGateFor(const std::shared_ptr<BoundServices>& services);
// app_services with that gate as its account.
AppServices WithAccountGate(AppServices app_services, const std::shared_ptr<BoundServices>& services);

// Makes the services over app and adds their methods: "Version", "CheckUpdate",
// "OpenDownloadPage", "DownloadUpdate", "InstallUpdate", "ApplyUpdate",
// "VoiceInputCapabilities", "TranscribeVoiceInput", "OpenMicrophoneSettings" and the
// "Account..." methods, among them "AccountRequired" (a control-plane service is
// configured). quit ends the process after an install.
void BindServices(BoundServices& services, App& app, shell::Methods& methods, std::function<void()> quit);

}  // namespace kestrune::desktop
