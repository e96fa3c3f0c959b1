// The floating status window's native layer on GTK and X11: the frame and the work
// areas of the monitors, a move stepped on the window's frame clock along an easing
// curve, presses anywhere on the display heard as XInput 2 raw events on the root
// window (no grab, so other programs keep their clicks), the context menu in a nested
// main loop, and the two events it sends into the page by script.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>

#include <cmath>

#include "base/json.h"
#include "platform/shell/gtk_shell.h"

namespace kestrune::shell::gtk {

namespace {

// The easing of the snap: a cubic Bézier from (0, 0) to (1, 1) with control points
// (0.2, 0.82) and (0.2, 1.0), read as progress for the share of time elapsed.
double Bezier(double a, double b, double s) {
  double r = 1 - s;
  return 3 * r * r * s * a + 3 * r * s * s * b + s * s * s;
}

double SnapEasing(double t) {
  if (t <= 0) return 0;
  if (t >= 1) return 1;
  double lo = 0, hi = 1;
  for (int i = 0; i < 40; ++i) {  // x(s) rises monotonically: bisection converges
    double mid = (lo + hi) / 2;
    (Bezier(0.2, 0.2, mid) < t ? lo : hi) = mid;
  }
  return Bezier(0.82, 1.0, (lo + hi) / 2);
}

class GtkIsland final : public IslandNative {
 public:
  explicit GtkIsland(Shell& shell) : shell_(shell) {}
  ~GtkIsland() override {
    if (filtering_) gdk_window_remove_filter(nullptr, OnXEvent, this);
    StopAnimation();
  }

  bool Configure() override {
    bool ok = false;
    shell_.OnMain([&] {
      if (shell_.native_window() == nullptr) return;
      ok = true;
      if (!filtering_) HearPresses();
    });
    return ok;
  }

  std::optional<Frame> GetFrame() override {
    std::optional<Frame> frame;
    shell_.OnMain([&] { frame = FrameNow(); });
    return frame;
  }

  bool MoveFrame(Frame frame, double seconds) override {
    bool ok = false;
    shell_.OnMain([&] {
      GtkWidget* w = shell_.native_window();
      if (w == nullptr) return;
      ok = true;
      StopAnimation();
      std::optional<Frame> from = FrameNow();
      if (seconds <= 0 || !from || !gtk_widget_get_mapped(w)) {
        gtk_window_move(GTK_WINDOW(w), frame.x, frame.y);
        return;
      }
      from_ = *from;
      to_ = frame;
      seconds_ = seconds;
      start_us_ = -1;
      tick_ = gtk_widget_add_tick_callback(w, OnTick, this, nullptr);
    });
    return ok;
  }

  std::vector<IslandScreen> Screens() override {
    std::vector<IslandScreen> screens;
    shell_.OnMain([&] {
      GdkDisplay* display = gtk_widget_get_display(shell_.native_window());
      for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle a;
        gdk_monitor_get_workarea(monitor, &a);
        screens.push_back({{a.x, a.y, a.width, a.height}, gdk_monitor_is_primary(monitor) != FALSE});
      }
    });
    return screens;
  }

  bool ReduceMotion() override {
    gboolean animations = TRUE;
    shell_.OnMain([&] { g_object_get(gtk_settings_get_default(), "gtk-enable-animations", &animations, nullptr); });
    return animations == FALSE;
  }

  bool ShowMenu(const std::vector<IslandMenuEntry>& entries) override {
    bool shown = false;
    shell_.OnMain([&] { shown = PopUp(entries); });
    return shown;
  }

 private:
  std::optional<Frame> FrameNow() const {
    GtkWidget* w = shell_.native_window();
    if (w == nullptr) return std::nullopt;
    Frame f;
    gtk_window_get_position(GTK_WINDOW(w), &f.x, &f.y);
    Size asked = shell_.requested_size();
    if (asked.width > 0 && asked.height > 0) {
      f.width = asked.width;
      f.height = asked.height;
    } else {
      gtk_window_get_size(GTK_WINDOW(w), &f.width, &f.height);
    }
    return f;
  }

  void StopAnimation() {
    if (tick_ != 0 && shell_.native_window() != nullptr)
      gtk_widget_remove_tick_callback(shell_.native_window(), tick_);
    tick_ = 0;
  }

  static gboolean OnTick(GtkWidget* w, GdkFrameClock* clock, gpointer data) {
    auto* self = static_cast<GtkIsland*>(data);
    gint64 now = gdk_frame_clock_get_frame_time(clock);
    if (self->start_us_ < 0) self->start_us_ = now;
    double t = double(now - self->start_us_) / (self->seconds_ * 1e6);
    double p = SnapEasing(t);
    int x = int(std::lround(self->from_.x + (self->to_.x - self->from_.x) * p));
    int y = int(std::lround(self->from_.y + (self->to_.y - self->from_.y) * p));
    gtk_window_move(GTK_WINDOW(w), t >= 1 ? self->to_.x : x, t >= 1 ? self->to_.y : y);
    if (t < 1) return G_SOURCE_CONTINUE;
    self->tick_ = 0;
    return G_SOURCE_REMOVE;
  }

  // Raw presses reach the root window for every program's clicks, without a grab.
  void HearPresses() {
    GdkDisplay* display = gtk_widget_get_display(shell_.native_window());
    if (!GDK_IS_X11_DISPLAY(display)) return;
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    int event = 0, error = 0;
    if (!XQueryExtension(x, "XInputExtension", &xi_opcode_, &event, &error)) return;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawButtonPress);
    XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
    XISelectEvents(x, DefaultRootWindow(x), &mask, 1);
    gdk_window_add_filter(nullptr, OnXEvent, this);
    filtering_ = true;
  }

  static GdkFilterReturn OnXEvent(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkIsland*>(data);
    auto* ev = static_cast<XEvent*>(xevent);
    if (ev->type == GenericEvent && ev->xcookie.extension == self->xi_opcode_ &&
        ev->xcookie.evtype == XI_RawButtonPress)
      self->CheckOutside();
    return GDK_FILTER_CONTINUE;
  }

  void CheckOutside() {
    GtkWidget* w = shell_.native_window();
    if (menu_open_ || w == nullptr || !gtk_widget_get_visible(w)) return;
    std::optional<Frame> f = FrameNow();
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(w)));
    int px = 0, py = 0;
    gdk_device_get_position(pointer, nullptr, &px, &py);
    if (f && px >= f->x && px < f->x + f->width && py >= f->y && py < f->y + f->height) return;
    Dispatch(kIslandOutsidePointerEvent, Json::object());
  }

  void Dispatch(std::string_view event, const Json& detail) {
    WebKitWebView* view = shell_.native_view();
    if (view == nullptr) return;
    // The name is one of this file's constants; the detail is written by the JSON
    // encoder, which escapes what could end the script early.
    std::string script = "window.dispatchEvent(new CustomEvent('" + std::string(event) +
                         "',{detail:" + detail.dump(-1, ' ', true) + "}))";
    webkit_web_view_evaluate_javascript(view, script.data(), gssize(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

  struct Chosen {
    GtkIsland* self;
    std::string action;
  };

  static void OnActivate(GtkMenuItem*, gpointer data) {
    auto* chosen = static_cast<Chosen*>(data);
    if (!chosen->action.empty()) chosen->self->Dispatch(kIslandMenuActionEvent, Json{{"action", chosen->action}});
  }

  static void OnDeactivate(GtkMenuShell*, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); }

  bool PopUp(const std::vector<IslandMenuEntry>& entries) {
    GtkWidget* w = shell_.native_window();
    WebKitWebView* view = shell_.native_view();
    if (w == nullptr || view == nullptr || menu_open_ || !gtk_widget_get_mapped(w)) return false;
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    for (const IslandMenuEntry& e : entries) {
      GtkWidget* item = nullptr;
      if (e.separator) {
        item = gtk_separator_menu_item_new();
      } else if (e.checked) {
        item = gtk_check_menu_item_new_with_label(e.title.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), *e.checked ? TRUE : FALSE);
      } else {
        item = gtk_menu_item_new_with_label(e.title.c_str());
      }
      if (!e.separator)
        g_signal_connect_data(
            item, "activate", G_CALLBACK(OnActivate), new Chosen{this, e.action},
            [](gpointer data, GClosure*) { delete static_cast<Chosen*>(data); }, GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(view), nullptr);

    GdkWindow* at = gtk_widget_get_window(GTK_WIDGET(view));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(w)));
    GdkRectangle rect{0, 0, 1, 1};
    gdk_window_get_device_position(at, pointer, &rect.x, &rect.y, nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    gulong closed = g_signal_connect(menu, "deactivate", G_CALLBACK(OnDeactivate), loop);
    menu_open_ = true;
    gtk_menu_popup_at_rect(GTK_MENU(menu), at, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
    // A menu that could not take the pointer and keyboard never shows.
    bool shown = gtk_widget_get_visible(menu) != FALSE;
    if (shown) g_main_loop_run(loop);
    menu_open_ = false;
    g_signal_handler_disconnect(menu, closed);
    g_main_loop_unref(loop);
    gtk_menu_detach(GTK_MENU(menu));
    gtk_widget_destroy(menu);
    g_object_unref(menu);
    return shown;
  }

  Shell& shell_;
  // Main thread only.
  bool filtering_ = false;
  int xi_opcode_ = -1;
  bool menu_open_ = false;
  guint tick_ = 0;
  Frame from_, to_;
  double seconds_ = 0;
  gint64 start_us_ = -1;
};

}  // namespace

std::unique_ptr<IslandNative> NewGtkIsland(Shell& shell) {
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return nullptr;
  return std::make_unique<GtkIsland>(shell);
}

IslandNative* Shell::Island() {
  return island_.get();
}

}  // namespace kestrune::shell::gtk
