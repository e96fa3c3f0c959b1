/*
 * Plays a window in memory: an operation is noted as text, changes a little state, and is answered
 * from what the test set up beforehand. Operations and dialogs go into one list of calls, while
 * events and opened addresses have lists of their own. One mutex guards the answers, the lists and
 * the state, so code under test may use the window from several threads while the test reads it.
 * The readers hand out copies, which later calls do not change.
 */
#include "platform/shell/recording.h"

#include <fmt/format.h>

namespace kestrune::shell {

// Replaces the whole set, so a field left out goes back to its default. The scripted message
// buttons start again from the first; calls recorded so far and the window's state stay.
void RecordingWindow::SetAnswers(Answers answers) {
  std::lock_guard lock(mu_);
  answers_ = std::move(answers);
  buttons_used_ = 0;
}

std::vector<std::string> RecordingWindow::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<RecordedEvent> RecordingWindow::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> RecordingWindow::Opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

bool RecordingWindow::Visible() const {
  std::lock_guard lock(mu_);
  return visible_;
}

// Takes no lock itself: the caller must already hold mu_, which is not recursive, so locking here
// again would hang.
void RecordingWindow::Record(std::string call) {
  calls_.push_back(std::move(call));
}

void RecordingWindow::Show() {
  std::lock_guard lock(mu_);
  Record("Show");
  visible_ = true;
}

void RecordingWindow::Hide() {
  std::lock_guard lock(mu_);
  Record("Hide");
  visible_ = false;
}

// Unlike Show, this also brings the window back from being minimised.
void RecordingWindow::Present() {
  std::lock_guard lock(mu_);
  Record("Present");
  visible_ = true;
  minimised_ = false;
}

void RecordingWindow::Minimise() {
  std::lock_guard lock(mu_);
  Record("Minimise");
  minimised_ = true;
}

void RecordingWindow::Maximise() {
  std::lock_guard lock(mu_);
  Record("Maximise");
  maximised_ = true;
}

void RecordingWindow::Unmaximise() {
  std::lock_guard lock(mu_);
  Record("Unmaximise");
  maximised_ = false;
}

bool RecordingWindow::IsMaximised() {
  std::lock_guard lock(mu_);
  return maximised_;
}

void RecordingWindow::ToggleFullScreen() {
  std::lock_guard lock(mu_);
  Record("ToggleFullScreen");
  full_screen_ = !full_screen_;
}

void RecordingWindow::Centre() {
  std::lock_guard lock(mu_);
  Record("Centre");
}

std::optional<Position> RecordingWindow::GetPosition() {
  std::lock_guard lock(mu_);
  if (!answers_.positions_known) return std::nullopt;
  return position_;
}

void RecordingWindow::Move(Position position) {
  std::lock_guard lock(mu_);
  Record(fmt::format("Move {} {}", position.x, position.y));
  // The request is recorded either way, but with positions unknown the stored place stays as it
  // was, as GetPosition would not tell it.
  if (answers_.positions_known) position_ = position;
}

Size RecordingWindow::GetSize() {
  std::lock_guard lock(mu_);
  return size_;
}

void RecordingWindow::SetTitle(std::string_view title) {
  std::lock_guard lock(mu_);
  Record(fmt::format("SetTitle {}", title));
}

void RecordingWindow::SetSize(Size size) {
  std::lock_guard lock(mu_);
  Record(fmt::format("SetSize {} {}", size.width, size.height));
  // A size without area is recorded and otherwise ignored: after SetSize {0, 600} on a new window,
  // GetSize still gives 1240 by 720.
  if (size.width > 0 && size.height > 0) size_ = size;
}

Result<std::vector<Screen>> RecordingWindow::Screens() {
  std::lock_guard lock(mu_);
  if (answers_.screens_error) return Fail(answers_.screens_error);
  return answers_.screens;
}

double RecordingWindow::Zoom() {
  std::lock_guard lock(mu_);
  return zoom_;
}

void RecordingWindow::SetZoom(double factor) {
  std::lock_guard lock(mu_);
  Record(fmt::format("SetZoom {}", factor));
  // Zero, negative and NaN factors fail this test, so they are recorded but leave the zoom
  // unchanged.
  if (factor > 0) zoom_ = factor;
}

void RecordingWindow::Quit() {
  std::lock_guard lock(mu_);
  Record("Quit");
}

void RecordingWindow::OpenInspector() {
  std::lock_guard lock(mu_);
  Record("OpenInspector");
}

// The payload is checked before the lock is taken, and a refused event is not kept. Events do not
// appear among Calls, so their order relative to operations is not recorded.
Error RecordingWindow::Emit(std::string_view event, const Json& payload) {
  // The real window refuses what JSON cannot hold; so does the double.
  if (Result<std::string> text = Marshal(payload); !text) return text.error();
  std::lock_guard lock(mu_);
  events_.push_back(RecordedEvent{std::string(event), payload});
  return {};
}

// The options are kept whole for SaveDialogs, while Calls gets only the title. An unset save_path
// plays a cancelled dialog, which is a result and not an error.
Result<std::optional<std::string>> RecordingWindow::SaveDialog(const SaveDialogOptions& options) {
  std::lock_guard lock(mu_);
  Record("SaveDialog " + options.title);
  save_dialogs_.push_back(options);
  return answers_.save_path;
}

Result<std::optional<std::string>> RecordingWindow::FolderDialog(const FolderDialogOptions& options) {
  std::lock_guard lock(mu_);
  Record("FolderDialog " + options.title);
  folder_dialogs_.push_back(options);
  if (answers_.folder_error) return Fail(answers_.folder_error);
  return answers_.folder_path;
}

Result<std::optional<std::string>> RecordingWindow::OpenFileDialog(const OpenDialogOptions& options) {
  std::lock_guard lock(mu_);
  Record("OpenFileDialog " + options.title);
  open_dialogs_.push_back(options);
  if (answers_.open_error) return Fail(answers_.open_error);
  // Cancelling is an empty optional, apart from the error above. With several paths set only the
  // first is chosen: {"a", "b"} gives "a" here and both from OpenFilesDialog.
  if (answers_.open_paths.empty()) return std::optional<std::string>();
  return std::optional<std::string>(answers_.open_paths.front());
}

Result<std::vector<std::string>> RecordingWindow::OpenFilesDialog(const OpenDialogOptions& options) {
  std::lock_guard lock(mu_);
  Record("OpenFilesDialog " + options.title);
  // Shares its list with OpenFileDialog, so OpenDialogs shows both kinds in the order asked.
  open_dialogs_.push_back(options);
  if (answers_.open_error) return Fail(answers_.open_error);
  return answers_.open_paths;
}

Result<std::string> RecordingWindow::MessageDialog(const MessageDialogOptions& options) {
  std::lock_guard lock(mu_);
  Record("MessageDialog " + options.title);
  message_dialogs_.push_back(options);
  if (answers_.message_error) return Fail(answers_.message_error);
  // Scripted buttons come first, one for each dialog, then pressed_button, then the dialog's own
  // default, then its last button, and "OK" when it has none. With pressed_buttons {"Yes"} and
  // pressed_button "No", the first dialog gives "Yes" and later ones "No". A dialog failed by
  // message_error uses up no scripted button.
  if (buttons_used_ < answers_.pressed_buttons.size()) return answers_.pressed_buttons[buttons_used_++];
  if (!answers_.pressed_button.empty()) return answers_.pressed_button;
  if (!options.default_button.empty()) return options.default_button;
  return options.buttons.empty() ? std::string("OK") : options.buttons.back();
}

Result<std::optional<std::string>> RecordingWindow::AskPassword(const PasswordDialogOptions& options) {
  std::lock_guard lock(mu_);
  Record("AskPassword");
  password_dialogs_.push_back(options);
  if (answers_.password_error) return Fail(answers_.password_error);
  // Running out of answers cancels, so code that asks again after a wrong password comes to an
  // end. An empty entry in the list also cancels, and counts as used.
  if (passwords_used_ >= answers_.passwords.size()) return std::optional<std::string>();
  return answers_.passwords[passwords_used_++];
}

Error RecordingWindow::SetClipboardImage(std::string_view encoded) {
  std::lock_guard lock(mu_);
  // Calls notes only the length; the bytes themselves are kept as given, without being decoded.
  Record(fmt::format("SetClipboardImage {} bytes", encoded.size()));
  clipboard_images_.emplace_back(encoded);
  return {};
}

Result<std::string> RecordingWindow::ReadClipboardText() {
  std::lock_guard lock(mu_);
  Record("ReadClipboardText");
  if (answers_.clipboard_read_error) return Fail(answers_.clipboard_read_error);
  return clipboard_text_;
}

Error RecordingWindow::WriteClipboardText(std::string_view text, bool protected_value) {
  std::lock_guard lock(mu_);
  // The call notes that the value was protected but never the text, which a test reads through
  // ClipboardText.
  Record(protected_value ? "WriteClipboardText protected" : "WriteClipboardText");
  clipboard_text_ = std::string(text);
  clipboard_protected_ = protected_value;
  return {};
}

std::string RecordingWindow::ClipboardText() const {
  std::lock_guard lock(mu_);
  return clipboard_text_;
}

bool RecordingWindow::ClipboardProtected() const {
  std::lock_guard lock(mu_);
  return clipboard_protected_;
}

// Adds nothing to Calls, since the code under test did not ask for it. The protected mark goes, as
// it belonged to the text now replaced.
void RecordingWindow::SetClipboardTextFromElsewhere(std::string text) {
  std::lock_guard lock(mu_);
  clipboard_text_ = std::move(text);
  clipboard_protected_ = false;
}

Error RecordingWindow::OpenExternal(std::string_view url_or_path) {
  std::lock_guard lock(mu_);
  opened_.emplace_back(url_or_path);
  return {};
}

Error RecordingWindow::RevealPath(std::string_view path) {
  std::lock_guard lock(mu_);
  // Shares the list with OpenExternal, and the prefix tells them apart: "/tmp/a" is kept as
  // "reveal /tmp/a".
  opened_.push_back("reveal " + std::string(path));
  return {};
}

}  // namespace kestrune::shell

namespace kestrune::shell {

std::vector<SaveDialogOptions> RecordingWindow::SaveDialogs() const {
  std::lock_guard lock(mu_);
  return save_dialogs_;
}

std::vector<std::string> RecordingWindow::ClipboardImages() const {
  std::lock_guard lock(mu_);
  return clipboard_images_;
}

std::vector<FolderDialogOptions> RecordingWindow::FolderDialogs() const {
  std::lock_guard lock(mu_);
  return folder_dialogs_;
}

std::vector<OpenDialogOptions> RecordingWindow::OpenDialogs() const {
  std::lock_guard lock(mu_);
  return open_dialogs_;
}

std::vector<PasswordDialogOptions> RecordingWindow::PasswordDialogs() const {
  std::lock_guard lock(mu_);
  return password_dialogs_;
}

std::vector<MessageDialogOptions> RecordingWindow::MessageDialogs() const {
  std::lock_guard lock(mu_);
  return message_dialogs_;
}

}  // namespace kestrune::shell
