// What the floating status window needs of its window beyond the shell's own calls:
// its frame and the screens' visible parts in window-system coordinates, an animated
// move, the desktop's reduced-motion wish, a native context menu and what it draws;
// and what the person does on it, told back as IslandInput (island_window.h). A shell
// that cannot place its own windows offers none of it.
//
//   if (shell::IslandNative* native = window.Island()) native->Draw(drawing);
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::shell {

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

// A button of the island: its words, the action it files and its kind ("more",
// "open", "stop", "resume"), which its look follows.
struct IslandButton {
  std::string label;
  std::string action;
  std::string kind;
  std::string tooltip;
  bool operator==(const IslandButton&) const = default;
};

// A line of the card; its kind ("project", "title", "activity", "stage", "waiting",
// "resume-hint") sets its look.
struct IslandLine {
  std::string kind;
  std::string text;
  bool operator==(const IslandLine&) const = default;
};

// Everything the island shows, already in the person's language: a pill (or the
// asleep dot), under it a card when expanded, and under both what the last action
// that failed said.
struct IslandDrawing {
  std::string form;   // "asleep", "compact" or "expanded"
  std::string state;  // the dot's colour, and whether it pulses
  std::string skin;   // "icy" (light) or "vorl" (dark)
  std::string badge;  // "", "!", "✓", "×" or another short mark
  std::string label;  // the pill's words; empty for the asleep dot
  std::string tooltip;
  bool task = false;  // a task's pill is wider, with room for its name
  std::optional<IslandButton> more;
  bool card = false;
  std::vector<IslandLine> lines;
  std::vector<IslandButton> buttons;
  std::string failure;
  bool operator==(const IslandDrawing&) const = default;
};

class IslandNative {
 public:
  virtual ~IslandNative() = default;
  // Starts hearing presses outside the window; may run any number of times. False
  // without a window.
  virtual bool Configure() = 0;
  // Shows drawing from now on; the size it asks for is told as IslandInput::fits.
  virtual void Draw(const IslandDrawing& drawing) = 0;
  // The window's frame; absent without a window.
  virtual std::optional<Frame> GetFrame() = 0;
  // Moves the window's frame there, over seconds when above 0 (not awaited); the size
  // is the window's own. False without a window.
  virtual bool MoveFrame(Frame frame, double seconds) = 0;
  virtual std::vector<IslandScreen> Screens() = 0;
  virtual bool ReduceMotion() = 0;
  // Pops the menu up at the pointer and returns once it has closed; false when it
  // could not be shown. The chosen entry is told as IslandInput::menu_action.
  virtual bool ShowMenu(const std::vector<IslandMenuEntry>& entries) = 0;
};

}  // namespace kestrune::shell
