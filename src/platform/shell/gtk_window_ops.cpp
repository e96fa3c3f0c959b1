// The window operations, each run on the toolkit's thread.
#include <gdk/gdkx.h>

#include "base/free_memory.h"
#include "platform/shell/gtk_shell.h"
#include "platform/shell/start_pages.h"

namespace kestrune::shell::gtk {

void Shell::Show() {
  OnMain([this] {
    if (options_.show_once_drawn.count() > 0 && !drawn_ && !maximise_first_ && !gtk_widget_get_visible(window_)) {
      if (show_held_) return;
      show_held_ = true;
      show_timer_ = g_timeout_add(
          guint(options_.show_once_drawn.count()),
          [](gpointer data) {
            auto* shell = static_cast<Shell*>(data);
            shell->show_timer_ = 0;
            shell->ShowHeld();
            return G_SOURCE_REMOVE;
          },
          this);
      return;
    }
    ShowHeld();
    gtk_widget_show(window_);
  });
}

void Shell::ShowHeld() {
  if (show_timer_ != 0) g_source_remove(show_timer_);
  show_timer_ = 0;
  if (!show_held_) return;
  show_held_ = false;
  gtk_widget_show(window_);
}

void Shell::PageDrawn() {
  if (!drawn_ && options_.settle_after_drawn.count() > 0 && settle_timer_ == 0)
    settle_timer_ = g_timeout_add(
        guint(options_.settle_after_drawn.count()),
        [](gpointer data) {
          auto* shell = static_cast<Shell*>(data);
          shell->settle_timer_ = 0;
          GiveBackFreeMemory();
          // As the program's own code and read-only data, of which idle runs and reads
          // a few hundred kB.
          (void)PageOutProgramFile();
          return G_SOURCE_REMOVE;
        },
        this);
  drawn_ = true;
  const bool held = show_held_;
  ShowHeld();
  // Drawn without GPU compositing, a view mapped after its page was drawn shows that
  // page in its first frame (its first draw takes the page's paint at its new size),
  // or else its background, the cover's colour: the cover would only hold the page's
  // frame back by two more.
  if (held && !GPUCompositing()) Uncover(false);
}

void Shell::Hide() {
  OnMain([this] {
    // A show still waiting for the page is taken back too.
    if (show_timer_ != 0) g_source_remove(show_timer_);
    show_timer_ = 0;
    show_held_ = false;
    gtk_widget_hide(window_);
  });
}

void Shell::Present() {
  OnMain([this] {
    ShowHeld();
    gtk_widget_show(window_);
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
  });
}

void Shell::Minimise() {
  OnMain([this] { gtk_window_iconify(GTK_WINDOW(window_)); });
}

void Shell::Maximise() {
  OnMain([this] {
    if (!gtk_widget_get_visible(window_)) maximise_first_ = true;
    gtk_window_maximize(GTK_WINDOW(window_));
  });
}

void Shell::Unmaximise() {
  OnMain([this] { gtk_window_unmaximize(GTK_WINDOW(window_)); });
}

bool Shell::IsMaximised() {
  bool maximised = false;
  OnMain([&] { maximised = gtk_window_is_maximized(GTK_WINDOW(window_)); });
  return maximised;
}

void Shell::ToggleFullScreen() {
  OnMain([this] {
    GdkWindow* w = gtk_widget_get_window(window_);
    bool full = w != nullptr && (gdk_window_get_state(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    if (full)
      gtk_window_unfullscreen(GTK_WINDOW(window_));
    else
      gtk_window_fullscreen(GTK_WINDOW(window_));
  });
}

void Shell::Centre() {
  OnMain([this] { gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER_ALWAYS); });
  OnMain([this] { gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_NONE); });
}

std::optional<Position> Shell::GetPosition() {
  std::optional<Position> position;
  OnMain([&] {
    // Only X lets a client read where its window is.
    if (!GDK_IS_X11_DISPLAY(gtk_widget_get_display(window_))) return;
    Position p;
    gtk_window_get_position(GTK_WINDOW(window_), &p.x, &p.y);
    position = p;
  });
  return position;
}

void Shell::Move(Position position) {
  OnMain([&] {
    if (GDK_IS_X11_DISPLAY(gtk_widget_get_display(window_)))
      gtk_window_move(GTK_WINDOW(window_), position.x, position.y);
  });
}

Size Shell::GetSize() {
  Size size;
  OnMain([&] { gtk_window_get_size(GTK_WINDOW(window_), &size.width, &size.height); });
  return size;
}

void Shell::SetTitle(std::string_view title) {
  const std::string text(title);
  OnMain([&] {
    gtk_window_set_title(GTK_WINDOW(window_), text.c_str());
    options_.title = text;
  });
}

void Shell::SetSize(Size size) {
  if (size.width <= 0 || size.height <= 0) return;
  OnMain([&] {
    if (!options_.resizable) gtk_widget_set_size_request(box_, size.width, size.height);
    gtk_window_resize(GTK_WINDOW(window_), size.width, size.height);
    requested_size_ = size;
  });
}

Result<std::vector<Screen>> Shell::Screens() {
  std::vector<Screen> screens;
  bool ran = OnMain([&] {
    GdkDisplay* display = gtk_widget_get_display(window_);
    int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      GdkRectangle g;
      // GTK reports monitor geometry in logical pixels already.
      gdk_monitor_get_geometry(monitor, &g);
      screens.push_back(Screen{{g.x, g.y}, {g.width, g.height}, gdk_monitor_is_primary(monitor) != FALSE});
    }
  });
  if (!ran) return Fail(Error::New("window shell: the window has closed"));
  return screens;
}

double Shell::Zoom() {
  double zoom = 1;
  OnMain([&] { zoom = webkit_web_view_get_zoom_level(view_); });
  return zoom;
}

void Shell::SetZoom(double factor) {
  if (!(factor > 0)) return;
  OnMain([&] { webkit_web_view_set_zoom_level(view_, factor); });
}

void Shell::Quit() {
  OnMain([this] { RequestClose(CloseCause::kQuit); });
}

void Shell::OpenInspector() {
  OnMain([this] {
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), TRUE);
    webkit_web_inspector_show(webkit_web_view_get_inspector(view_));
  });
}

}  // namespace kestrune::shell::gtk
