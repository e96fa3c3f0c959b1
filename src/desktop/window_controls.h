// The main window's controls: showing, minimising, maximising, closing and quitting
// it, its saved state and zoom, the native confirmation, the diagnostic report and the
// restart of the program, with the status-bar item this build does not have. It
// holds the quit a control asked for until the close hook consumes it, and the
// restart's steps a test replaces; the window itself, the close hook and the ordered
// shutdown stay the App's, handed to it as the steps of its Options.
//
//   WindowControls& controls = app.window_controls();
//   controls.ShowMainWindow();           // nothing before Startup
//   if (controls.IsMainWindowMaximised()) controls.ToggleMaximiseMainWindow();
//   controls.QuitApp();                  // the close hook lets this close through
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/shell/bridge.h"

namespace kestrune::shell {
class Window;
struct Menu;
}  // namespace kestrune::shell

namespace kestrune::desktop {

struct DesktopWindowState;
struct NativeConfirmRequest;

class WindowControls {
 public:
  // What the controls need of the program that holds the window; each must stay
  // callable while the controls are.
  struct Options {
    // The main window; nullptr until Startup and after shutdown.
    std::function<shell::Window*()> window;
    // The close hook (App::BeforeClose): true when it kept the window open.
    std::function<bool(shell::Window&)> before_close;
    // The ordered shutdown before the process ends (App::ShutdownForExit).
    std::function<void()> shutdown_for_exit;
    // A system notification (TabControllerSink::SendNotification).
    std::function<void(const std::string& body)> send_notification;
    // The menu bar in the interface's language of the moment (App::Menu).
    std::function<std::vector<shell::Menu>()> menu;
  };
  explicit WindowControls(Options options);
  WindowControls(const WindowControls&) = delete;
  WindowControls& operator=(const WindowControls&) = delete;

  // Nothing happens without a window.
  void ShowMainWindow();
  void QuitApp();

  // Bound for the page.
  void MinimiseMainWindow();
  void ToggleMaximiseMainWindow();
  bool IsMainWindowMaximised();
  void CloseMainWindow();
  Error SaveWindowState(const DesktopWindowState& state);
  double GetDesktopZoomFactor();
  Error SetDesktopZoomFactor(double factor);
  Result<std::string> BuildDiagnosticReport(std::string_view kind, std::string_view detail);
  // Runs the ordered shutdown, starts the executable again with the same arguments
  // and ends this process; returns only when the executable cannot be started.
  Error RestartApplication();
  // The page's native confirmation, through the window (app_window.cpp).
  Result<bool> ConfirmAction(const NativeConfirmRequest& req);

  // Where RestartApplication's new process comes from; tests replace the exit.
  struct Restarter {
    std::function<Error()> start;
    std::function<void()> exit;
  };
  void SetRestarter(Restarter r) { restarter_ = std::move(r); }

  // No status-bar item exists in this build: StartTray makes none and reports false,
  // and the others find nothing to act on.
  bool StartTray() { return false; }
  void StopTray() {}
  void UpdateTrayLocale(std::string_view) {}
  // Says the menu bar again in the interface's language, after a change of it.
  void RelabelMenu();

  // The close hook's part. Whether QuitApp or CloseMainWindow asked for a quit since
  // the last call, which clears it.
  bool ConsumeForceQuit() { return force_quit_.exchange(false); }
  // Saves the window's size, position and maximised state as they are now; nothing
  // without a window, and a failed write is dropped.
  void SaveWindowStateSync();
  void HideForBackground(shell::Window& w);
  // The first hiding ever says, in a notification, that the program still runs and
  // where to quit it; a marker in the state root remembers that it was said.
  void TellRunningInBackgroundOnce();

  // The controls' bound methods above, added to m (app_methods.cpp).
  void AddMethods(shell::Methods& m);

 private:
  void ShowFromBackground(shell::Window& w);

  Options options_;
  std::atomic<bool> force_quit_{false};
  Restarter restarter_;
};

}  // namespace kestrune::desktop
