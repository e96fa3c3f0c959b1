// The window shell: one native window hosting the system web view, which shows the
// program's own front end served by an asset handler, gives the page the bound
// methods, carries named events to it and hands the program a Window to control.
// Run blocks on the calling thread, which becomes the toolkit's thread, until the
// shell ends.
//
//   shell::Options o;
//   o.title = "Kestrune";
//   o.assets = shell::Chain({media}, shell::ServeFiles(frontend));
//   o.methods = app.Methods();
//   o.on_startup = [&](shell::Window& w) { app.Startup(w); };
//   o.on_before_close = [&](shell::Window& w) { return app.BeforeClose(w); };
//   if (Error err = shell::Run(std::move(o))) ...
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/shell/assets.h"
#include "platform/shell/bridge.h"
#include "platform/shell/window.h"

namespace kestrune::shell {

// The scheme and host of the page's only origin.
inline constexpr std::string_view kScheme = "kestrune";
inline constexpr std::string_view kOrigin = "kestrune://app";

// The event that carries the absolute paths of items dropped on the window:
// {"paths": [text, ...]}.
inline constexpr std::string_view kFileDropEvent = "shell:file-drop";
// The event the page hears, once, when the window loaded it again because its
// renderer had ended (crashed or over its memory): {}.
inline constexpr std::string_view kViewReloadedEvent = "shell:view-reloaded";

// A menu entry: an action with an optional Ctrl shortcut, or a standard role that
// the shell carries out itself.
enum class Role {
  kNone,
  kSeparator,
  kUndo,
  kRedo,
  kCut,
  kCopy,
  kPaste,
  kPasteAndMatchStyle,
  kDelete,
  kSelectAll,
  kMinimise,
  kZoom,  // maximise or restore
  kFullScreen,
};

struct MenuItem {
  std::string label;
  char shortcut = 0;  // Ctrl with this key ('q', ','); 0 for none
  std::function<void()> action;
  Role role = Role::kNone;
};

struct Menu {
  std::string label;
  std::vector<MenuItem> items;
};

// The standard Edit and Window menus.
Menu EditMenu();
Menu WindowMenu();

struct Rgba {
  int red = 255, green = 255, blue = 255, alpha = 255;
};

struct SingleInstanceOptions {
  // Letters, digits, '.', '-' and '_'; names the lock of the instance.
  std::string id;
  // Where the lock and its socket live; empty means $XDG_RUNTIME_DIR.
  std::string directory;
  // Runs in the first instance, on the toolkit's thread, when another launch with
  // the same id hands over; that launch's Run then returns success at once.
  std::function<void(std::vector<std::string> args, std::string working_directory)> on_second_launch;
};

struct Options {
  std::string title;
  Size size{1240, 720};
  Size min_size{0, 0};
  Rgba background;
  // Drawn by the window itself, on the background, from the moment it maps until the
  // page's first frame is on screen: the web view shows nothing before that frame, which
  // can take seconds where its renderer starts slowly. Empty draws the background alone.
  // Over a see-through background the page shows through, and takes the presses.
  std::string loading_text;
  Rgba loading_colour{154, 154, 184, 255};
  // For a window whose page follows the system's light or dark style: the background
  // and loading colour it opens in instead where the toolkit's settings prefer dark,
  // read as the web view reads them for the page's prefers-color-scheme (a dark
  // variant asked for, a theme named dark), so that the window's first frame is in
  // the colours the page is then drawn in. None: always the ones above.
  struct DarkColours {
    Rgba background;
    Rgba loading_colour;
  };
  std::optional<DarkColours> system_dark;
  bool start_hidden = false;
  // Above zero: a window started hidden and asked to show before its page said it is
  // drawn maps only once the page says so, or once this long has passed, whichever
  // comes first. Its page is laid out at the window's size meanwhile, so the first
  // thing on screen is the drawn page rather than the cover in front of an empty one.
  // A window asked to maximise first shows when asked: its size is the display's
  // to give, and a page drawn at another size would be laid out again once it maps.
  std::chrono::milliseconds show_once_drawn{0};
  // Above zero: this long after the page first says it is drawn, when the start is
  // over, the memory the start left free goes back to the system: the allocator keeps
  // the free pages of every thread's arena otherwise, where threads that are idle from
  // then on never reuse them; and the pages of the program's own file that it never
  // writes (its code, its read-only data, the loader's tables), which idle barely uses,
  // are paged out (start_pages.h). Nothing the window shows or holds changes.
  std::chrono::milliseconds settle_after_drawn{0};
  // A window without a frame that the user cannot resize, kept above the others, off
  // the taskbar and pager, and on every workspace. A background with alpha below 255
  // is see-through where a compositor runs.
  bool resizable = true;
  bool decorated = true;
  bool keep_above = false;
  bool skip_taskbar = false;
  bool sticky = false;
  bool file_drop = false;
  double zoom = 1;
  // True draws the web view without GPU compositing, false composites on the GPU;
  // unset composites on the GPU unless the toolkit's GL renderer is a software one,
  // where compositing costs memory and first-frame time for no gain.
  std::optional<bool> disable_gpu;
  // Where the web view keeps its data; empty keeps nothing between runs.
  std::string data_directory;
  // The system's interface language as the program reads it ("en", "zh" or "zh-TW"):
  // a page that follows the system reads its language from the web view's, which the
  // toolkit takes from other variables than the program's, so where the two would
  // name different languages the web view is given this one. Empty leaves it as is.
  std::string system_language;

  // Answers every request of the page for its origin; nullptr answers 404.
  Handler assets;
  Methods methods;
  std::vector<Menu> menu;
  std::optional<SingleInstanceOptions> single_instance;

  // Lifecycle hooks, on the toolkit's thread in this order: startup once the window
  // exists, dom_ready each time the page has loaded (but for a load again after its
  // renderer ended, which leaves the window as it is), before_close on every close
  // request (true keeps the shell running), shutdown once before Run returns.
  std::function<void(Window&)> on_startup;
  std::function<void(Window&)> on_dom_ready;
  std::function<bool(Window&)> on_before_close;
  std::function<void(Window&)> on_shutdown;
  // Runs before the close hook when the quit came from the system (a signal, the
  // end of the session) or from Window::Quit.
  std::function<void()> on_system_quit;

  // Opens what the page may not navigate to; the default starts xdg-open.
  std::function<Error(std::string_view url)> open_external;
  // Allows WebDriver automation; only the automation switch turns it on. Without it
  // Run unsets WebKit's inspector variables of this process, so no inspector listens.
  bool automation = false;
  // WebKit's simulated microphone and camera in place of the system's, for tests.
  bool mock_capture_devices = false;
};

// Runs the shell until it ends. Fails when no display can be opened or the single
// instance cannot be checked; returns success at once after handing over to a first
// instance.
Error Run(Options options);

// Whether a GL renderer's name is a software rasteriser's, or Mesa is told to use one
// (`always_software`, the value of LIBGL_ALWAYS_SOFTWARE when set).
bool SoftwareGLRenderer(std::string_view renderer, std::optional<std::string_view> always_software);

}  // namespace kestrune::shell
