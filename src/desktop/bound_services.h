// The services whose methods the page calls directly, beside the App's own: the
// updater, voice input and the account session. Each joins the App when the App is
// made and reaches the window through it, so each call sees the window of the moment
// (none before start-up or after shutdown).
//
//   App app(WithBoundServices(AppServices::Program()));
//   shell::Methods methods = app.Methods();  // their methods among the App's
#pragma once

#include <functional>
#include <memory>

#include "desktop/core/services.h"

namespace kestrune::desktop::update {
class Updater;
}

namespace kestrune::desktop {

// "Version", "CheckUpdate", "OpenDownloadPage", "DownloadUpdate", "InstallUpdate" and
// "ApplyUpdate". quit ends the process after an install; none: the App's window
// controls' QuitApp.
std::shared_ptr<BoundService> NewUpdaterService(std::function<void()> quit = nullptr);
// Those six methods of the updater u, which must outlive methods.
void BindUpdater(const update::Updater& u, shell::Methods& methods);
// "VoiceInputCapabilities", "TranscribeVoiceInput" and "OpenMicrophoneSettings", in
// the active tab's workspace.
std::shared_ptr<BoundService> NewVoiceService();
// The "Account..." methods, among them "AccountRequired" (a control-plane service is
// configured). The page signs in through them and the session starts the runtime, so
// the gate itself has nothing to do; its shutdown step stops the session.
std::shared_ptr<AccountGate> NewAccountService();

// services with the three of them.
AppServices WithBoundServices(AppServices services);

}  // namespace kestrune::desktop
