// The window's placement when the page is ready: where it was saved when that still
// fits the screens, else the primary screen's centre. Its controls are
// window_controls.cpp.
#include <algorithm>
#include <utility>

#include "desktop/app/app.h"
#include "desktop/confirm_action.h"
#include "desktop/core/state_files.h"
#include "desktop/diagnostic_report.h"
#include "desktop/window_controls.h"
#include "event/event.h"
#include "platform/shell/window.h"

namespace kestrune::desktop {

namespace {

// Whether a saved top-left corner lies within twice the largest screen, the widths
// and heights taken apart; an unknown screen list lets it through.
bool PositionFits(shell::Window& w, int64_t x, int64_t y) {
  auto screens = w.Screens();
  if (!screens || screens->empty()) return true;
  int max_w = 0, max_h = 0;
  for (const shell::Screen& s : *screens) {
    max_w = std::max(max_w, s.size.width);
    max_h = std::max(max_h, s.size.height);
  }
  return x <= 2 * int64_t(max_w) && y <= 2 * int64_t(max_h);
}

// Centres the window on the primary screen by moving it there, which holds for a
// window that is not shown yet; where positions are the display server's own, or no
// screen is known, the shell centres it.
void Centre(shell::Window& w) {
  auto screens = w.Screens();
  if (!w.GetPosition() || !screens || screens->empty()) return w.Centre();
  const shell::Screen* screen = &screens->front();
  for (const shell::Screen& s : *screens)
    if (s.primary) screen = &s;
  shell::Size size = w.GetSize();
  w.Move({screen->origin.x + std::max(0, (screen->size.width - size.width) / 2),
          screen->origin.y + std::max(0, (screen->size.height - size.height) / 2)});
}

}  // namespace

void App::DomReady(shell::Window& w) {
  std::optional<DesktopWindowState> saved = LoadWindowState();
  if (saved && saved->x >= 0 && saved->y >= 0 && PositionFits(w, saved->x, saved->y))
    w.Move({int(saved->x), int(saved->y)});
  else
    Centre(w);
  if (saved && saved->maximised) w.Maximise();
  w.Show();
}

}  // namespace kestrune::desktop
