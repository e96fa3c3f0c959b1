// The floating status window's own shell: one small native window of the toolkit,
// without a web view, that draws what IslandNative::Draw hands it and tells what the
// person does on it. Run blocks on the calling thread, which becomes the toolkit's
// thread, until the window ends.
//
//   shell::IslandOptions o;
//   o.input.click = [&] { ... };
//   o.on_startup = [&](shell::Window& w) { w.Island()->Draw(drawing); w.Show(); };
//   if (Error err = shell::RunIsland(std::move(o))) ...
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "platform/shell/window.h"

namespace kestrune::shell {

// What the person does on the island, each told on the toolkit's thread (the handlers
// may be empty). A press that moves less than a few points is a click.
struct IslandInput {
  std::function<void()> click;                  // the island itself, not one of its buttons
  std::function<void(int dx, int dy)> drag;     // moved by this since the last, in screen points
  std::function<void(int velocity_x)> dropped;  // a drag let go: the pointer's speed, points a second
  std::function<void(const std::string& action)> button;
  std::function<void()> entered;                // the pointer came onto the island
  std::function<void()> context_menu;
  std::function<void(const std::string& action)> menu_action;
  std::function<void()> outside_press;          // a press anywhere else on the display
  std::function<void(int width, int height)> fits;  // the size the drawing asks for
  std::function<void()> moved;                  // its place changed other than by a drag
};

struct IslandOptions {
  std::string title;
  Size size;
  IslandInput input;
  // On the toolkit's thread: startup once the window exists (hidden), before_close on
  // every close request (true keeps it running), shutdown once before Run returns;
  // system_quit before the close hook when the quit came from a signal or Window::Quit.
  std::function<void(Window&)> on_startup;
  std::function<bool(Window&)> on_before_close;
  std::function<void(Window&)> on_shutdown;
  std::function<void()> on_system_quit;
  // Once the loop has ended, before the window goes: calls into the window made from
  // other threads now return at once, so the threads that make them can be joined.
  std::function<void()> on_stopped;
};

// Fails when no display can be opened, or where the display is not X11 (the island
// places its own window, which only X lets a client do).
Error RunIsland(IslandOptions options);

}  // namespace kestrune::shell
