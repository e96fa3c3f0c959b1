// The main window's controls: showing and hiding it for the background, closing and
// quitting it, its saved state and zoom, the native confirmation, the diagnostic
// report, and the page's methods over them.
#include "desktop/window_controls.h"

#include <filesystem>
#include <string>
#include <utility>

#include "base/log.h"
#include "desktop/confirm_action.h"
#include "desktop/core/page_bind.h"
#include "desktop/core/state_files.h"
#include "desktop/diagnostic_report.h"
#include "event/event.h"
#include "platform/shell/shell.h"
#include "i18n/shown.h"
#include "platform/shell/window.h"

namespace kestrune::desktop {

WindowControls::WindowControls(Options options) : options_(std::move(options)) {}

void WindowControls::SaveWindowStateSync() {
  shell::Window* w = options_.window();
  if (w == nullptr) return;
  shell::Size size = w->GetSize();
  // When the window cannot tell its position, 0,0 is saved with the size.
  shell::Position at = w->GetPosition().value_or(shell::Position{});
  (void)SaveWindowState({size.width, size.height, at.x, at.y, w->IsMaximised()});
}

Error WindowControls::SaveWindowState(const DesktopWindowState& state) {
  // The qualifier is needed: the member hides the free function of the same name, and an
  // unqualified call would call itself without end.
  return desktop::SaveWindowState(state);
}

double WindowControls::GetDesktopZoomFactor() {
  return GetZoomFactor();
}

Error WindowControls::SetDesktopZoomFactor(double factor) {
  return SetZoomFactor(factor);
}

void WindowControls::MinimiseMainWindow() {
  if (shell::Window* w = options_.window()) w->Minimise();
}

void WindowControls::ToggleMaximiseMainWindow() {
  shell::Window* w = options_.window();
  if (w == nullptr) return;
  if (w->IsMaximised())
    w->Unmaximise();
  else
    w->Maximise();
}

bool WindowControls::IsMainWindowMaximised() {
  shell::Window* w = options_.window();
  return w != nullptr && w->IsMaximised();
}

Result<bool> WindowControls::ConfirmAction(const NativeConfirmRequest& req) {
  // A missing window is passed on as nullptr rather than answered here, so the free function
  // decides what that means.
  return desktop::ConfirmAction(options_.window(), req);
}

Result<std::string> WindowControls::BuildDiagnosticReport(std::string_view kind, std::string_view detail) {
  return desktop::BuildDiagnosticReport(kind, detail);
}

void WindowControls::HideForBackground(shell::Window& w) {
  w.Hide();
}

// A window that vanishes without a word looks like a program that quit, or one that
// hung; the person is told once, and is not told again at every close after.
void WindowControls::TellRunningInBackgroundOnce() {
  const std::string marker = detail::StateFilePath("desktop-background-close-told");
  // An empty path leaves nowhere to remember the telling, so nothing is said, rather than the same
  // notice at every close.
  if (marker.empty() || std::filesystem::exists(marker)) return;
  options_.send_notification(std::string(i18n::Say(i18n::text::kRunningInBackground)));
  // Written after the notice, so a failed write costs only a repeated notice, never a missed one.
  // The file is empty because only its existence is tested.
  if (Error err = detail::WriteStateFile(marker, ""))
    log::Warn("desktop: could not remember that the background close was explained", {{"err", err}});
}

void WindowControls::ShowFromBackground(shell::Window& w) {
  w.Show();
  w.Present();
}

void WindowControls::ShowMainWindow() {
  shell::Window* w = options_.window();
  if (w == nullptr) return;
  ShowFromBackground(*w);
}

void WindowControls::RelabelMenu() {
  // Unlike the other methods, this one allows both functions to be unset; calling an empty
  // std::function would throw.
  shell::Window* w = options_.window ? options_.window() : nullptr;
  if (w == nullptr || !options_.menu) return;
  w->SetMenuLabels(options_.menu());
}

void WindowControls::QuitApp() {
  shell::Window* w = options_.window();
  if (w == nullptr) return;
  // Set before Quit, because the close hook consumes the flag when the close reaches it. Set
  // afterwards, it would come too late for this close and be left over for a later one.
  force_quit_ = true;
  w->Quit();
}

void WindowControls::CloseMainWindow() {
  shell::Window* w = options_.window();
  if (w == nullptr) return;
  // The hook is asked first. If it keeps the window open, the flag stays untouched and a later
  // close is judged afresh. If it agrees, the flag lets the close that Quit causes go through
  // without a second decision.
  if (options_.before_close(*w)) return;
  force_quit_ = true;
  w->Quit();
}

namespace {

// The state's own decoder names what is wrong with it; only its absence is refused here.
Error windowStateArg(const Json* arg, DesktopWindowState* out) {
  // The message counts arguments from one and names the expected record in the interface's
  // language.
  if (arg == nullptr)
    return Error::New(
        i18n::SayF(i18n::text::kErrArgRecordFmt, 1, i18n::Say(i18n::text::kPageRecordWindowState)));
  return FromJson(*arg, out);
}

}  // namespace

// The names are those the page calls, so changing one breaks its callers. Each function captures
// this, so the controls must outlive every use of the methods in m.
void WindowControls::AddMethods(shell::Methods& m) {
  page::Bind<"MinimiseMainWindow">(m, [this] { MinimiseMainWindow(); });
  page::Bind<"ToggleMaximiseMainWindow">(m, [this] { ToggleMaximiseMainWindow(); });
  page::Bind<"IsMainWindowMaximised">(m, [this] { return IsMainWindowMaximised(); });
  page::Bind<"CloseMainWindow">(m, [this] { CloseMainWindow(); });
  page::Bind<"RestartApplication">(m, [this] { return RestartApplication(); });
  // windowStateArg judges the argument first, so a missing or undecodable state is refused and
  // never reaches the saved file.
  page::Bind<"SaveWindowState">(
      m, [this](page::Judged<DesktopWindowState, windowStateArg> s) { return SaveWindowState(s.value); });
  page::Bind<"GetDesktopZoomFactor">(m, [this] { return GetDesktopZoomFactor(); });
  page::Bind<"SetDesktopZoomFactor">(m, [this](double factor) { return SetDesktopZoomFactor(factor); });
  // The strings are taken by value and own their text, so the views made from them hold for the
  // whole call.
  page::Bind<"BuildDiagnosticReport">(
      m, [this](std::string kind, std::string detail) { return BuildDiagnosticReport(kind, detail); });
  page::Bind<"ConfirmAction">(m, [this](NativeConfirmRequest req) { return ConfirmAction(req); });
}

}  // namespace kestrune::desktop
