// A Window that records what is asked of it and keeps the state a real window would,
// for tests of code that drives the window shell without a display.
//
//   shell::RecordingWindow w;
//   app.DomReady(w);
//   EXPECT_EQ(w.Calls(), (std::vector<std::string>{"Centre", "Show"}));
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/shell/window.h"

namespace kestrune::shell {

struct RecordedEvent {
  std::string name;
  Json payload;
};

class RecordingWindow final : public Window {
 public:
  // Answers the tests set up; read under the window's own lock.
  struct Answers {
    std::vector<Screen> screens{Screen{{0, 0}, {1920, 1080}, true}};
    Error screens_error;
    std::optional<std::string> save_path;
    std::string pressed_button;   // empty: the default button
    bool positions_known = true;  // false plays a Wayland session
    Error message_error;          // what MessageDialog fails with, when set
    std::optional<std::string> folder_path = {};  // what FolderDialog chooses; none cancels
    Error folder_error = {};                      // what FolderDialog fails with, when set
    std::vector<std::string> open_paths = {};     // what the open dialogs choose; none cancels
    Error open_error = {};                        // what the open dialogs fail with, when set
    // What AskPassword answers, in order (none cancels); once used up it cancels.
    std::vector<std::optional<std::string>> passwords = {};
    Error password_error = {};  // what AskPassword fails with, when set
    Error clipboard_read_error = {};  // what ReadClipboardText fails with, when set
    // Pressed in order by the message dialogs before pressed_button answers the rest,
    // so that one run can go on at one dialog and cancel the next.
    std::vector<std::string> pressed_buttons = {};
  };

  void SetAnswers(Answers answers);

  // Operations in the order asked, such as "Show", "Move 10 20", "SetZoom 1.5".
  std::vector<std::string> Calls() const;
  std::vector<RecordedEvent> Events() const;
  std::vector<std::string> Opened() const;  // OpenExternal and RevealPath arguments

  // Every save dialog asked for, and every image put on the clipboard.
  std::vector<SaveDialogOptions> SaveDialogs() const;
  std::vector<std::string> ClipboardImages() const;
  std::vector<MessageDialogOptions> MessageDialogs() const;
  std::vector<FolderDialogOptions> FolderDialogs() const;
  std::vector<OpenDialogOptions> OpenDialogs() const;
  std::vector<PasswordDialogOptions> PasswordDialogs() const;
  bool Visible() const;
  // The clipboard's text and whether it was written as a protected value; another
  // program writing it is played by SetClipboardTextFromElsewhere.
  std::string ClipboardText() const;
  bool ClipboardProtected() const;
  void SetClipboardTextFromElsewhere(std::string text);

  void Show() override;
  void Hide() override;
  void Present() override;
  void Minimise() override;
  void Maximise() override;
  void Unmaximise() override;
  bool IsMaximised() override;
  void ToggleFullScreen() override;
  void Centre() override;
  std::optional<Position> GetPosition() override;
  void Move(Position position) override;
  Size GetSize() override;
  void SetSize(Size size) override;
  Result<std::vector<Screen>> Screens() override;
  double Zoom() override;
  void SetZoom(double factor) override;
  void SetTitle(std::string_view title) override;
  void Quit() override;
  void OpenInspector() override;
  Error Emit(std::string_view event, const Json& payload) override;
  Result<std::optional<std::string>> SaveDialog(const SaveDialogOptions& options) override;
  Result<std::optional<std::string>> FolderDialog(const FolderDialogOptions& options) override;
  Result<std::optional<std::string>> OpenFileDialog(const OpenDialogOptions& options) override;
  Result<std::vector<std::string>> OpenFilesDialog(const OpenDialogOptions& options) override;
  Result<std::string> MessageDialog(const MessageDialogOptions& options) override;
  Result<std::optional<std::string>> AskPassword(const PasswordDialogOptions& options) override;
  Error SetClipboardImage(std::string_view encoded) override;
  Result<std::string> ReadClipboardText() override;
  Error WriteClipboardText(std::string_view text, bool protected_value) override;
  Error OpenExternal(std::string_view url_or_path) override;
  Error RevealPath(std::string_view path) override;

 private:
  void Record(std::string call);

  mutable std::mutex mu_;
  Answers answers_;
  std::vector<std::string> calls_;
  std::vector<RecordedEvent> events_;
  std::vector<std::string> opened_;
  std::vector<SaveDialogOptions> save_dialogs_;
  std::vector<std::string> clipboard_images_;
  std::string clipboard_text_;
  bool clipboard_protected_ = false;
  std::vector<MessageDialogOptions> message_dialogs_;
  std::vector<FolderDialogOptions> folder_dialogs_;
  std::vector<OpenDialogOptions> open_dialogs_;
  std::vector<PasswordDialogOptions> password_dialogs_;
  size_t passwords_used_ = 0;
  size_t buttons_used_ = 0;
  bool visible_ = false;
  bool maximised_ = false;
  bool minimised_ = false;
  bool full_screen_ = false;
  Position position_;
  Size size_{1240, 720};
  double zoom_ = 1;
};

}  // namespace kestrune::shell
