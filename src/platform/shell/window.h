// What a running window shell offers the program: window control, screens, zoom,
// events to the page, dialogs, the clipboard and the user's browser and file
// manager. Every operation may be called from any thread; those that touch the
// window run on the toolkit's thread and are awaited. The Window lives until Run
// returns; once the shell has begun to end, operations do nothing and answer as for
// a hidden window.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "platform/shell/island_native.h"

namespace kestrune::shell {

struct Menu;  // shell.h

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

struct Position {
  int x = 0;
  int y = 0;
  bool operator==(const Position&) const = default;
};

// A screen in logical pixels (device pixels divided by the scale factor).
struct Screen {
  Position origin;
  Size size;
  bool primary = false;
};

struct SaveDialogOptions {
  std::string title;
  std::string default_directory;
  std::string default_name;
  // Name patterns such as "*.md"; empty offers every file.
  std::vector<std::string> patterns;
  // What the dialog calls the patterns ("Markdown (*.md)"); empty lets the toolkit name them.
  std::string filter_name;
};

// One named filter of an open dialog: "Markdown" with "*.md;*.markdown".
struct FileFilter {
  std::string name;
  std::string patterns;  // ";"-separated name patterns
};

struct OpenDialogOptions {
  std::string title;
  std::string default_directory;  // empty lets the toolkit choose
  std::string default_name;
  std::vector<FileFilter> filters;  // in the order offered; empty offers every file
  bool show_hidden = false;
  bool create_folders = false;
};

struct FolderDialogOptions {
  std::string title;
  std::string default_directory;  // empty lets the toolkit choose
};

// The device owner's password dialog: the program's own modal window over the main
// one, which the page can neither draw nor read. The caller gives every text of its
// own in the interface's language; the system's are shown as they come.
struct PasswordDialogOptions {
  std::string reason;     // why the program asks
  std::string prompt;     // the system's question, such as "Password: "
  std::string note;       // a line under the entry, such as a retry note; may be empty
  bool visible = false;   // the text may show as typed
  std::string title;      // the dialog's title
  std::string verify;     // the label of the button that hands the text on
  std::string cancel;     // the label of the button that cancels
};

inline const Error kErrClipboardUnavailable = Error::New("window shell: the clipboard is unavailable");
inline const Error kErrDialogUnavailable = Error::New("window shell: the open dialog is unavailable");
inline constexpr std::string_view kPasswordManagerHintTarget = "x-kde-passwordManagerHint";

enum class MessageKind { kInfo, kWarning, kError, kQuestion };

struct MessageDialogOptions {
  MessageKind kind = MessageKind::kInfo;
  std::string title;
  std::string message;
  std::vector<std::string> buttons;  // empty gives one "OK"
  std::string default_button;        // one of buttons, or empty
};

class Window {
 public:
  virtual ~Window() = default;

  virtual void Show() = 0;
  virtual void Hide() = 0;
  // Brings the window to the front, un-minimised; also the application's show, as
  // Linux has no application-level hide.
  virtual void Present() = 0;
  virtual void Minimise() = 0;
  virtual void Maximise() = 0;
  virtual void Unmaximise() = 0;
  virtual bool IsMaximised() = 0;
  virtual void ToggleFullScreen() = 0;
  virtual void Centre() = 0;
  // Absent where the display server keeps positions to itself (Wayland); Move then
  // leaves placement to it.
  virtual std::optional<Position> GetPosition() = 0;
  virtual void Move(Position position) = 0;
  virtual Size GetSize() = 0;
  virtual void SetSize(Size size) = 0;
  virtual Result<std::vector<Screen>> Screens() = 0;
  // The page's zoom factor, 1 meaning none.
  virtual double Zoom() = 0;
  virtual void SetZoom(double factor) = 0;
  // The GL renderer the toolkit reported when the window decided how to draw its page
  // (empty where it was not asked), and whether the page is composited on the GPU.
  virtual std::string GLRenderer() { return {}; }
  virtual bool GPUCompositing() { return true; }
  // A new title for the window, such as after a change of the interface's language.
  virtual void SetTitle(std::string_view /*title*/) {}
  // New labels for the menu bar, such as after a change of the interface's language:
  // menus and items by their place in the menus the window was made with; their
  // actions, shortcuts and roles stay as they were.
  virtual void SetMenuLabels(const std::vector<Menu>& /*menus*/) {}
  // Asks the shell to end: the close hook runs, and when it lets the close through
  // the shutdown hook follows and the shell returns.
  virtual void Quit() = 0;
  virtual void OpenInspector() = 0;

  // Delivers a named event to the page; events arrive in the order emitted. Fails
  // only for payloads JSON cannot hold.
  virtual Error Emit(std::string_view event, const Json& payload) = 0;

  // The chosen path, or nullopt when the user cancelled.
  virtual Result<std::optional<std::string>> SaveDialog(const SaveDialogOptions& options) = 0;
  // The chosen folder, or nullopt when the user cancelled.
  virtual Result<std::optional<std::string>> FolderDialog(const FolderDialogOptions& options) = 0;
  // The chosen file, or nullopt when the user cancelled.
  virtual Result<std::optional<std::string>> OpenFileDialog(const OpenDialogOptions& /*options*/) {
    return Fail(kErrDialogUnavailable);
  }
  // The chosen files in the order the toolkit gives them; empty when the user cancelled.
  virtual Result<std::vector<std::string>> OpenFilesDialog(const OpenDialogOptions& /*options*/) {
    return Fail(kErrDialogUnavailable);
  }
  // The label of the button pressed; the default button (or the last) when the
  // dialog was closed otherwise.
  virtual Result<std::string> MessageDialog(const MessageDialogOptions& options) = 0;
  // The text typed, which the caller wipes once used; none when the person cancelled
  // or closed the dialog. The dialog clears its own copy before it goes.
  virtual Result<std::optional<std::string>> AskPassword(const PasswordDialogOptions& options) = 0;
  // Puts an image (PNG or JPEG bytes) on the clipboard.
  virtual Error SetClipboardImage(std::string_view encoded) = 0;
  // The clipboard's text, whoever owns it. The owner has 2 seconds to answer; one that
  // does not is an error, never an empty text. Not from the toolkit's own thread.
  virtual Result<std::string> ReadClipboardText() { return Fail(kErrClipboardUnavailable); }
  // Offers text on the clipboard. A protected value is also marked with the target
  // "x-kde-passwordManagerHint" ("secret"), which clipboard managers that honour it
  // keep out of their history; nothing asks a manager to keep the text after exit.
  virtual Error WriteClipboardText(std::string_view /*text*/, bool /*protected_value*/) {
    return kErrClipboardUnavailable;
  }

  // Opens a web address in the user's browser, or a path with its default program.
  virtual Error OpenExternal(std::string_view url_or_path) = 0;
  // Shows a path selected in the file manager, or else opens its folder.
  virtual Error RevealPath(std::string_view path) = 0;

  // The floating status window's native layer; null where the shell has none.
  virtual IslandNative* Island() { return nullptr; }
};

}  // namespace kestrune::shell
