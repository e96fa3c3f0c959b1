// The built page in Chromium against a test build of the back end: bound methods and
// events go through the window shell's loopback transport, the page's files come from
// a loopback server of their own, and frontend/tests/browser.mjs drives Chromium
// through playwright-core. Events emitted before Run reach the page in order once it
// has loaded and listens. One runner and browser, started at the first Run, serve a
// harness's Runs one after another, each in a fresh browser context: a page load
// with nothing kept from an earlier one.
//
//   BrowserHarness page(app.Methods());
//   page.Emit("agent:event", event);
//   Result<BrowserRun> run = page.Run({{"click", "#composer .send"}});
//
// A started App talks to the page through a PageWindow: what it emits reaches the
// page of the Run in progress, as the window's event path would deliver it.
//
//   PageWindow window;
//   app.Startup(window);
//   BrowserHarness page(app.Methods(), &window);
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "platform/shell/assets.h"
#include "platform/shell/bridge.h"
#include "platform/shell/recording.h"

namespace kestrune::frontend::testing {

// What the page did: the names of the methods it called, the script errors it
// raised, what the runner read from its document and the values of its "eval"
// actions in order.
struct BrowserRun {
  Json calls;
  Json errors;
  Json observed;
  Json results;
  // Each call the page made, with its arguments: [{name, args}].
  Json sent;
};

// A window without a display whose events go to the page that is open, if any;
// between runs no page listens and they are dropped, as a closed page never hears
// them. Everything else is the recording window's.
class PageWindow final : public shell::Window {
 public:
  using Deliver = std::function<void(std::string_view, const Json&)>;
  void SetDeliver(Deliver deliver);
  // Keeps the events of that name back from the open page until ReleaseHeldEvents,
  // which delivers them in order and holds no more: a step can then see the page as
  // it is before they arrive, however fast the back end sends them.
  void HoldEvents(std::string name);
  void ReleaseHeldEvents();
  // How the native dialogs answer from now on: the button pressed, the folder chosen,
  // the passwords typed.
  void SetAnswers(shell::RecordingWindow::Answers answers) { rec_.SetAnswers(std::move(answers)); }
  // The message dialogs asked for so far, and what was handed to the user's browser.
  std::vector<shell::MessageDialogOptions> MessageDialogs() const { return rec_.MessageDialogs(); }
  std::vector<std::string> Opened() const { return rec_.Opened(); }
  std::vector<std::string> ClipboardImages() const { return rec_.ClipboardImages(); }
  std::vector<shell::PasswordDialogOptions> PasswordDialogs() const { return rec_.PasswordDialogs(); }
  std::vector<shell::OpenDialogOptions> OpenDialogs() const { return rec_.OpenDialogs(); }
  std::vector<shell::SaveDialogOptions> SaveDialogs() const { return rec_.SaveDialogs(); }
  std::vector<shell::FolderDialogOptions> FolderDialogs() const { return rec_.FolderDialogs(); }

  void Show() override { rec_.Show(); }
  void Hide() override { rec_.Hide(); }
  void Present() override { rec_.Present(); }
  void Minimise() override { rec_.Minimise(); }
  void Maximise() override { rec_.Maximise(); }
  void Unmaximise() override { rec_.Unmaximise(); }
  bool IsMaximised() override { return rec_.IsMaximised(); }
  void ToggleFullScreen() override { rec_.ToggleFullScreen(); }
  void Centre() override { rec_.Centre(); }
  std::optional<shell::Position> GetPosition() override { return rec_.GetPosition(); }
  void Move(shell::Position position) override { rec_.Move(position); }
  shell::Size GetSize() override { return rec_.GetSize(); }
  void SetSize(shell::Size size) override { rec_.SetSize(size); }
  Result<std::vector<shell::Screen>> Screens() override { return rec_.Screens(); }
  double Zoom() override { return rec_.Zoom(); }
  void SetZoom(double factor) override { rec_.SetZoom(factor); }
  void Quit() override { rec_.Quit(); }
  void OpenInspector() override { rec_.OpenInspector(); }
  Error Emit(std::string_view event, const Json& payload) override;
  Result<std::optional<std::string>> SaveDialog(const shell::SaveDialogOptions& options) override {
    return rec_.SaveDialog(options);
  }
  Result<std::optional<std::string>> FolderDialog(const shell::FolderDialogOptions& options) override {
    return rec_.FolderDialog(options);
  }
  Result<std::optional<std::string>> OpenFileDialog(const shell::OpenDialogOptions& options) override {
    return rec_.OpenFileDialog(options);
  }
  Result<std::vector<std::string>> OpenFilesDialog(const shell::OpenDialogOptions& options) override {
    return rec_.OpenFilesDialog(options);
  }
  Result<std::string> MessageDialog(const shell::MessageDialogOptions& options) override {
    return rec_.MessageDialog(options);
  }
  Result<std::optional<std::string>> AskPassword(const shell::PasswordDialogOptions& options) override {
    return rec_.AskPassword(options);
  }
  Error SetClipboardImage(std::string_view encoded) override { return rec_.SetClipboardImage(encoded); }
  Result<std::string> ReadClipboardText() override { return rec_.ReadClipboardText(); }
  Error WriteClipboardText(std::string_view text, bool protected_value) override {
    return rec_.WriteClipboardText(text, protected_value);
  }
  Error OpenExternal(std::string_view url_or_path) override { return rec_.OpenExternal(url_or_path); }
  Error RevealPath(std::string_view path) override { return rec_.RevealPath(path); }

 private:
  shell::RecordingWindow rec_;
  std::mutex mu_;
  Deliver deliver_;
  std::string held_name_;
  std::vector<std::pair<std::string, Json>> held_;
};

class BrowserHarness {
 public:
  // With a window, what the App emits on it during a Run reaches that Run's page.
  explicit BrowserHarness(shell::Methods methods, PageWindow* window = nullptr);
  ~BrowserHarness();

  // Why the browser tests cannot run here, or empty.
  static std::string Unavailable();

  // Command-line switches Chromium gets in the Runs from now on (a fake capture
  // device, say).
  void SetChromiumArgs(std::vector<std::string> args);
  // The locale the page's browser has in the Runs from now on, as a system's ("zh-CN"):
  // navigator.language and the format of dates written without a locale. Empty keeps
  // the browser's own.
  void SetLocale(std::string locale);
  // The size of the window the page loads in, in the Runs from now on (a reload of a
  // small window, which is small before anything is laid out); 0 keeps 1240×720.
  void SetWindowSize(int width, int height);
  // The page of the Runs from now on: what middleware serves in front of the built
  // files (the island window's page, say), and the element whose presence says it
  // loaded (the workbench's "#workbench" otherwise).
  void SetPage(shell::Middleware middleware, std::string ready_selector);
  // Bound methods whose calls the page makes in the Runs from now on wait, before
  // they reach the back end, until a "release" action names them: a step can then
  // happen while the page still waits for such an answer ("waitHeld" waits until the
  // page made such a call).
  void SetHeldCalls(std::vector<std::string> names);
  // Bound methods whose answers, from a "hold" action naming them on, the back end
  // gives at once but the page hears only when a "release" action names them
  // ("releaseFirst" lets the oldest one go, "pass" lets later calls through and keeps
  // those held): a step can then make an answer reach the page after what happened
  // since it was given ("waitHeld" waits until one is).
  void SetHeldAnswers(std::vector<std::string> names);
  // How long a notice of information stays on the pages of the Runs from now on, in
  // milliseconds; 0, the default, keeps each until closed, so a step reads it
  // whenever it gets to it.
  void SetNoticeLinger(int ms);
  // A script that runs in the pages of the Runs from now on before any of the page's
  // own: a step can then see what the page did before it could run (a watch of the
  // document from its start, say).
  void SetInitScript(std::string js);
  // Queues an event for the page of the next Run; fails for payloads JSON cannot hold.
  Error Emit(std::string_view event, const Json& payload);
  // Loads the page, waits for that many ended turns, carries out the actions in
  // order and reads the page; the screenshot goes to the test output when named.
  Result<BrowserRun> Run(const Json& actions, int wait_turn_ends = 0, const std::string& screenshot = "");

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune::frontend::testing
