// What the floating status window needs of its window beyond the shell's own calls:
// its frame and the screens' visible parts in window-system coordinates, an animated
// move, the desktop's reduced-motion wish and a native context menu; and, once
// configured, the two events it sends the page by itself (a press outside the window,
// a chosen menu entry). A shell that cannot place its own windows offers none of it.
//
//   if (shell::IslandNative* native = window.Island()) native->Configure();
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::shell {

// Sent to the page as a DOM CustomEvent on window: {"action": word}, and {}.
inline constexpr std::string_view kIslandMenuActionEvent = "kestrune:dynamic-island-menu-action";
inline constexpr std::string_view kIslandOutsidePointerEvent = "kestrune:dynamic-island-outside-pointer";

struct Frame {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Frame&) const = default;
};

struct IslandScreen {
  Frame visible;  // the work area: the screen less its panels
  bool primary = false;
};

// One entry of the context menu: a separator, or a title sending action when chosen;
// a check entry shows checked.
struct IslandMenuEntry {
  std::string title;
  std::string action;
  bool separator = false;
  std::optional<bool> checked;
  bool operator==(const IslandMenuEntry&) const = default;
};

class IslandNative {
 public:
  virtual ~IslandNative() = default;
  // Makes the window the island's (transparent, above, on every workspace) and starts
  // hearing presses outside it; may run any number of times. False without a window.
  virtual bool Configure() = 0;
  // The window's frame; absent without a window.
  virtual std::optional<Frame> GetFrame() = 0;
  // Moves the window's frame there, over seconds when above 0 (not awaited); the size
  // is the window's own. False without a window.
  virtual bool MoveFrame(Frame frame, double seconds) = 0;
  virtual std::vector<IslandScreen> Screens() = 0;
  virtual bool ReduceMotion() = 0;
  // Pops the menu up at the pointer and returns once it has closed; false when it
  // could not be shown. The chosen entry reaches the page as kIslandMenuActionEvent.
  virtual bool ShowMenu(const std::vector<IslandMenuEntry>& entries) = 0;
};

}  // namespace kestrune::shell
