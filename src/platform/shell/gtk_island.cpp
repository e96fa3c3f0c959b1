// The floating status window on GTK and X11, without a web view: a window with an
// alpha visual drawn by the toolkit's own widgets (a pill, the asleep dot, a card)
// styled by one style sheet, the presses on it told as clicks, drags and releases,
// the frame and the work areas of the monitors, a move stepped on the window's frame
// clock along an easing curve, presses anywhere on the display heard as XInput 2 raw
// events on the root window (no grab, so other programs keep their clicks) and the
// context menu, which waits for its choice on the window's own loop.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/shell/island_window.h"
#include "platform/shell/start_pages.h"
#include "platform/shell/toolkit_calls.h"

namespace kestrune::shell {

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

// A press that moves less than this is a click, not a drag.
constexpr double kDragFromPx = 4;
// The release speed is read over the pointer's last moves within this span.
constexpr guint32 kVelocitySpanMs = 100;
// The pulse of a working task's dot: a full breath, and how faint it gets.
constexpr double kPulseSeconds = 1.2;
constexpr double kPulseFaintest = 0.35;

// The island's look: two skins, "icy" (light glass) and "vorl" (dark), transparent
// around its shape so that only the pill or the card shows.
constexpr char kIslandStyle[] = R"css(
.island, .island * {
  font-family: system-ui, "Noto Sans CJK SC", "Noto Sans", sans-serif;
  font-size: 13px;
  color: #14202e;
  text-shadow: none;
  -gtk-icon-shadow: none;
}
.island.vorl, .island.vorl * { color: #eeeef4; }
.island-pill, .island-card, .island-failed {
  background-color: rgba(236, 244, 252, 0.96);
  background-image: none;
  border: 1px solid rgba(20, 32, 46, 0.16);
}
.vorl .island-pill, .vorl .island-card, .vorl .island-failed {
  background-color: rgba(18, 18, 24, 0.96);
  border-color: rgba(255, 255, 255, 0.14);
}
.island-pill { border-radius: 22px; padding: 0 14px; }
.island-card { border-radius: 16px; padding: 10px 14px; }
.island-project, .island-stage { color: #4a5a6c; font-size: 12px; }
.vorl .island-project, .vorl .island-stage { color: #a8a8bc; }
.island-title { font-weight: 600; }
.island-waiting { color: #b87400; font-weight: 600; }
.island-badge { font-weight: 700; }
.island-badge.attention { color: #e09a1f; }
.island-badge.done { color: #2f9e44; }
.island-badge.failed { color: #d63a3a; }
.island button {
  background-color: transparent;
  background-image: none;
  border: 1px solid rgba(20, 32, 46, 0.16);
  border-radius: 10px;
  box-shadow: none;
  padding: 2px 10px;
  min-height: 0;
  min-width: 0;
  outline: none;
}
.vorl button { border-color: rgba(255, 255, 255, 0.14); }
.island button:hover { background-color: rgba(127, 127, 127, 0.14); }
.island button.island-more { border: none; padding: 0 6px; }
.island-failed {
  border-radius: 12px;
  padding: 6px 12px;
  border-color: #d63a3a;
}
.island .island-failed { color: #b02a2a; }
.island.vorl .island-failed { color: #ff8a8a; }
)css";

struct Rgb {
  double r, g, b;
};

Rgb Hex(unsigned v) {
  return {((v >> 16) & 0xff) / 255.0, ((v >> 8) & 0xff) / 255.0, (v & 0xff) / 255.0};
}

// The dot's colour for a state, and whether it pulses.
Rgb DotColour(const std::string& state, bool dark, bool* pulses) {
  *pulses = state == "calibrating" || state == "crystallizing" || state == "flow";
  if (*pulses) return Hex(dark ? 0x8fb4ff : 0x2a6fdb);
  if (state == "attention") return Hex(0xe09a1f);
  if (state == "done") return Hex(0x2f9e44);
  if (state == "error" || state == "failed") return Hex(0xd63a3a);
  return Hex(dark ? 0xa8a8bc : 0x4a5a6c);
}

std::string_view BadgeClass(const std::string& badge) {
  if (badge == "!") return "attention";
  if (badge == "✓") return "done";
  if (badge == "×") return "failed";
  return "";
}

void AddClass(GtkWidget* w, std::string_view name) {
  if (!name.empty()) gtk_style_context_add_class(gtk_widget_get_style_context(w), std::string(name).c_str());
}

class IslandShell;

// The island's own layer over its window.
class GtkIsland final : public IslandNative {
 public:
  explicit GtkIsland(IslandShell& shell);
  ~GtkIsland() override;

  bool Configure() override;
  void Draw(const IslandDrawing& drawing) override;
  std::optional<Frame> GetFrame() override;
  bool MoveFrame(Frame frame, double seconds) override;
  std::vector<IslandScreen> Screens() override;
  bool ReduceMotion() override;
  bool ShowMenu(const std::vector<IslandMenuEntry>& entries) override;

  // The window's presses, moves and crossings (main thread).
  gboolean Press(GdkEventButton* e);
  gboolean Motion(GdkEventMotion* e);
  gboolean Release(GdkEventButton* e);
  void Enter(GdkEventCrossing* e);
  void Configured();
  // Closes the menu if one is open and lets its caller go (main thread); the window's
  // end runs it.
  void CloseMenu();

 private:
  std::optional<Frame> FrameNow() const;
  void StopAnimation();
  static gboolean OnTick(GtkWidget* w, GdkFrameClock* clock, gpointer data);
  void HearPresses();
  static GdkFilterReturn OnXEvent(GdkXEvent* xevent, GdkEvent*, gpointer data);
  void CheckOutside();
  // A caller waiting for the menu it asked for to close.
  struct OpenMenu {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  bool PopUp(const std::vector<IslandMenuEntry>& entries, const std::shared_ptr<OpenMenu>& open);
  static void OnMenuDeactivated(GtkMenuShell* menu, gpointer data);
  static gboolean OnMenuClose(gpointer data);

  // Building what it shows (main thread).
  void Build();
  GtkWidget* Pill();
  GtkWidget* Card();
  GtkWidget* Button(const IslandButton& b);
  GtkWidget* Line(const std::string& text, std::string_view cls, bool wraps);
  static gboolean OnDrawDot(GtkWidget* w, cairo_t* cr, gpointer data);
  static gboolean OnPulse(GtkWidget* w, GdkFrameClock* clock, gpointer data);

  IslandShell& shell_;
  // Main thread only.
  bool filtering_ = false;
  int xi_opcode_ = -1;
  bool menu_open_ = false;
  // The menu shown, the caller waiting for it to close, and the close queued once it
  // deactivated.
  GtkWidget* menu_ = nullptr;
  std::shared_ptr<OpenMenu> open_menu_;
  guint menu_close_ = 0;
  // The press that asked for the next menu. Popped up with it, the menu knows the
  // button held and when the click began, so that the click's own release, which
  // reaches the menu when the button is still down as it shows, ends the click
  // instead of closing the menu as a release over none of its entries.
  struct FreeEvent {
    void operator()(GdkEvent* e) const { gdk_event_free(e); }
  };
  std::unique_ptr<GdkEvent, FreeEvent> menu_press_;
  guint tick_ = 0;
  Frame from_, to_;
  double seconds_ = 0;
  gint64 start_us_ = -1;

  std::optional<IslandDrawing> drawn_;
  GtkWidget* content_ = nullptr;
  GtkCssProvider* style_ = nullptr;
  double dot_alpha_ = 1;
  gint64 pulse_start_us_ = -1;

  struct Drag {
    double start_x = 0, start_y = 0, last_x = 0, last_y = 0;
    double dx = 0, dy = 0;  // moved so far but not yet told
    bool dragging = false;
    std::deque<std::pair<guint32, double>> samples;  // time, x
  };
  std::optional<Drag> drag_;
  std::optional<std::pair<int, int>> last_place_;
};

class IslandShell final : public Window {
 public:
  explicit IslandShell(IslandOptions options) : options_(std::move(options)) {}
  ~IslandShell() override {
    island_.reset();
    if (window_ != nullptr) gtk_widget_destroy(window_);
    if (loop_ != nullptr) g_main_loop_unref(loop_);
  }

  Error Run();

  void Show() override {
    OnMain([this] { gtk_widget_show(window_); });
  }
  void Hide() override {
    OnMain([this] { gtk_widget_hide(window_); });
  }
  void Present() override {
    OnMain([this] {
      gtk_widget_show(window_);
      gtk_window_present(GTK_WINDOW(window_));
    });
  }
  void Minimise() override {}
  void Maximise() override {}
  void Unmaximise() override {}
  bool IsMaximised() override { return false; }
  void ToggleFullScreen() override {}
  void Centre() override {
    OnMain([this] { gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER_ALWAYS); });
    OnMain([this] { gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_NONE); });
  }
  std::optional<Position> GetPosition() override {
    std::optional<Position> position;
    OnMain([&] {
      Position p;
      gtk_window_get_position(GTK_WINDOW(window_), &p.x, &p.y);
      position = p;
    });
    return position;
  }
  void Move(Position position) override {
    OnMain([&] { gtk_window_move(GTK_WINDOW(window_), position.x, position.y); });
  }
  Size GetSize() override {
    Size size;
    OnMain([&] { gtk_window_get_size(GTK_WINDOW(window_), &size.width, &size.height); });
    return size;
  }
  void SetSize(Size size) override {
    if (size.width <= 0 || size.height <= 0) return;
    OnMain([&] {
      // A window the user cannot resize takes its content's size: the frame asks for it.
      gtk_widget_set_size_request(frame_, size.width, size.height);
      gtk_window_resize(GTK_WINDOW(window_), size.width, size.height);
      requested_size_ = size;
    });
  }
  Result<std::vector<Screen>> Screens() override {
    std::vector<Screen> screens;
    bool ran = OnMain([&] {
      GdkDisplay* display = gtk_widget_get_display(window_);
      for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle g;
        gdk_monitor_get_geometry(monitor, &g);
        screens.push_back(Screen{{g.x, g.y}, {g.width, g.height}, gdk_monitor_is_primary(monitor) != FALSE});
      }
    });
    if (!ran) return Fail(Error::New("window shell: the window has closed"));
    return screens;
  }
  double Zoom() override { return 1; }
  void SetZoom(double) override {}
  void SetTitle(std::string_view title) override {
    const std::string text(title);
    OnMain([&] { gtk_window_set_title(GTK_WINDOW(window_), text.c_str()); });
  }
  void Quit() override {
    OnMain([this] { RequestClose(false); });
  }
  void OpenInspector() override {}
  Error Emit(std::string_view, const Json&) override { return Error::New("window shell: the island has no page"); }
  Result<std::optional<std::string>> SaveDialog(const SaveDialogOptions&) override {
    return Fail(kErrDialogUnavailable);
  }
  Result<std::optional<std::string>> FolderDialog(const FolderDialogOptions&) override {
    return Fail(kErrDialogUnavailable);
  }
  Result<std::string> MessageDialog(const MessageDialogOptions&) override { return Fail(kErrDialogUnavailable); }
  Result<std::optional<std::string>> AskPassword(const PasswordDialogOptions&) override {
    return Fail(kErrDialogUnavailable);
  }
  Error SetClipboardImage(std::string_view) override { return kErrClipboardUnavailable; }
  Error OpenExternal(std::string_view) override { return Error::New("window shell: the island opens nothing"); }
  Error RevealPath(std::string_view) override { return Error::New("window shell: the island opens nothing"); }
  IslandNative* Island() override { return island_.get(); }
  bool OnToolkitThread() const { return calls_.OnToolkitThread(); }

  // Runs fn on the toolkit's thread and waits for it; false once the window has ended.
  // Never runs fn on another thread, not even while the window starts before its loop
  // runs (toolkit_calls.h).
  bool OnMain(std::function<void()> fn) {
    return calls_.Run(
        [this, &fn] {
          if (ended_) return false;
          CheckToolkitThread("a call of the floating window");
          fn();
          return true;
        },
        running_);
  }

  // Stops a debug build at a call of the toolkit made off its thread; what names it.
  void CheckToolkitThread(std::string_view what) const {
#ifndef NDEBUG
    // The toolkit is not safe from any other thread, and a call from one fails only
    // now and then, far from its cause: a debug build stops at the first, naming it.
    if (calls_.OnToolkitThread()) return;
    std::fprintf(stderr, "window shell: %.*s was made off the toolkit's thread\n", int(what.size()), what.data());
    std::abort();
#else
    (void)what;
#endif
  }

  void RequestClose(bool from_window) {
    if (ended_) return;
    if (!from_window && options_.on_system_quit) options_.on_system_quit();
    if (options_.on_before_close && options_.on_before_close(*this)) return;
    // A menu still open closes, so that its caller, a worker the end may wait for,
    // is let go.
    if (island_) island_->CloseMenu();
    if (options_.on_shutdown) options_.on_shutdown(*this);
    ended_ = true;
    running_ = false;
    g_main_loop_quit(loop_);
  }

  const IslandInput& input() const { return options_.input; }
  GtkWidget* native_window() const { return window_; }
  GtkWidget* frame() const { return frame_; }
  Size requested_size() const { return requested_size_; }

 private:
  static gboolean OnSignal(gpointer data) {
    static_cast<IslandShell*>(data)->RequestClose(false);
    return G_SOURCE_CONTINUE;
  }
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<IslandShell*>(data)->RequestClose(true);
    return TRUE;
  }
  // Clears the window to nothing before its widgets draw: only their shapes show.
  static gboolean OnDrawWindow(GtkWidget*, cairo_t* cr, gpointer) {
    cairo_save(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
    return FALSE;
  }

  IslandOptions options_;
  GtkWidget* window_ = nullptr;
  GtkWidget* frame_ = nullptr;
  Size requested_size_;
  gtk::ToolkitCalls calls_;
  GMainLoop* loop_ = nullptr;
  guint settle_ = 0;
  std::atomic<bool> running_{false};
  bool ended_ = false;
  std::unique_ptr<GtkIsland> island_;
};

Error IslandShell::Run() {
  calls_.Bind();
  if (!gtk_init_check(nullptr, nullptr)) return Error::New("window shell: cannot open a display");
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default()))
    return Error::New("window shell: the floating window needs an X11 display");
  loop_ = g_main_loop_new(nullptr, FALSE);
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, options_.title.c_str());
  gtk_window_set_default_size(w, options_.size.width, options_.size.height);
  gtk_window_set_resizable(w, FALSE);
  gtk_window_set_decorated(w, FALSE);
  gtk_window_set_keep_above(w, TRUE);
  gtk_window_set_skip_taskbar_hint(w, TRUE);
  gtk_window_set_skip_pager_hint(w, TRUE);
  // A tool window: no focus stealing, no place in the window switcher.
  gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_stick(w);
  // See-through needs a visual with alpha; without one the corners are opaque.
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_)))
    gtk_widget_set_visual(window_, rgba);
  gtk_widget_set_app_paintable(window_, TRUE);
  g_signal_connect(window_, "draw", G_CALLBACK(OnDrawWindow), nullptr);
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);

  // The whole window takes the island's presses; its buttons take their own.
  frame_ = gtk_event_box_new();
  gtk_event_box_set_visible_window(GTK_EVENT_BOX(frame_), FALSE);
  gtk_widget_add_events(frame_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                    GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
  gtk_widget_set_size_request(frame_, options_.size.width, options_.size.height);
  requested_size_ = options_.size;
  gtk_container_add(GTK_CONTAINER(window_), frame_);
  island_ = std::make_unique<GtkIsland>(*this);
  g_signal_connect(frame_, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer d) {
                     return static_cast<GtkIsland*>(d)->Press(e);
                   }),
                   island_.get());
  g_signal_connect(frame_, "motion-notify-event", G_CALLBACK(+[](GtkWidget*, GdkEventMotion* e, gpointer d) {
                     return static_cast<GtkIsland*>(d)->Motion(e);
                   }),
                   island_.get());
  g_signal_connect(frame_, "button-release-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer d) {
                     return static_cast<GtkIsland*>(d)->Release(e);
                   }),
                   island_.get());
  g_signal_connect(frame_, "enter-notify-event", G_CALLBACK(+[](GtkWidget*, GdkEventCrossing* e, gpointer d) {
                     static_cast<GtkIsland*>(d)->Enter(e);
                     return FALSE;
                   }),
                   island_.get());
  g_signal_connect(window_, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) {
                     static_cast<GtkIsland*>(d)->Configured();
                     return FALSE;
                   }),
                   island_.get());
  gtk_widget_show(frame_);

  std::vector<guint> signals;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) signals.push_back(g_unix_signal_add(sig, OnSignal, this));
  running_ = true;
  if (options_.on_startup) options_.on_startup(*this);
  // Once its start is over the island runs only a few of its program's functions (a
  // poll's read of the exchange files, a redraw): the rest of its file's pages go, as
  // the main window's do once it has settled.
  settle_ = g_timeout_add_seconds(
      2,
      [](gpointer data) {
        static_cast<IslandShell*>(data)->settle_ = 0;
        (void)PageOutProgramFile();
        return G_SOURCE_REMOVE;
      },
      this);
  if (!ended_) g_main_loop_run(loop_);
  running_ = false;
  if (settle_ != 0) g_source_remove(settle_);
  settle_ = 0;
  if (options_.on_stopped) options_.on_stopped();
  for (guint id : signals) g_source_remove(id);
  island_.reset();
  gtk_widget_destroy(window_);
  window_ = nullptr;
  frame_ = nullptr;
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return {};
}

GtkIsland::GtkIsland(IslandShell& shell) : shell_(shell) {
  style_ = gtk_css_provider_new();
  gtk_css_provider_load_from_data(style_, kIslandStyle, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(shell_.native_window()), GTK_STYLE_PROVIDER(style_),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

GtkIsland::~GtkIsland() {
  CloseMenu();
  if (filtering_) gdk_window_remove_filter(nullptr, OnXEvent, this);
  StopAnimation();
  if (style_ != nullptr) {
    gtk_style_context_remove_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(style_));
    g_object_unref(style_);
  }
}

bool GtkIsland::Configure() {
  bool ok = false;
  shell_.OnMain([&] {
    if (shell_.native_window() == nullptr) return;
    ok = true;
    if (!filtering_) HearPresses();
  });
  return ok;
}

void GtkIsland::Draw(const IslandDrawing& drawing) {
  shell_.OnMain([&] {
    if (drawn_ == drawing) return;
    drawn_ = drawing;
    Build();
  });
}

std::optional<Frame> GtkIsland::GetFrame() {
  std::optional<Frame> frame;
  shell_.OnMain([&] { frame = FrameNow(); });
  return frame;
}

bool GtkIsland::MoveFrame(Frame frame, double seconds) {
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

std::vector<IslandScreen> GtkIsland::Screens() {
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

bool GtkIsland::ReduceMotion() {
  gboolean animations = TRUE;
  shell_.OnMain([&] { g_object_get(gtk_settings_get_default(), "gtk-enable-animations", &animations, nullptr); });
  return animations == FALSE;
}

bool GtkIsland::ShowMenu(const std::vector<IslandMenuEntry>& entries) {
  if (shell_.OnToolkitThread()) {
    // The toolkit's thread cannot wait for the menu it would have to run.
    std::fprintf(stderr, "window shell: the floating window's menu was asked for on the toolkit's thread\n");
    return false;
  }
  auto open = std::make_shared<OpenMenu>();
  bool shown = false;
  shell_.OnMain([&] { shown = PopUp(entries, open); });
  if (!shown) return false;
  // Ended on the toolkit's thread once the menu has closed and told its choice, or by
  // the window's end (CloseMenu), which comes before the loop stops: it always ends.
  std::unique_lock lock(open->mu);
  open->cv.wait(lock, [&] { return open->done; });
  return true;
}

std::optional<Frame> GtkIsland::FrameNow() const {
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

void GtkIsland::StopAnimation() {
  if (tick_ != 0 && shell_.native_window() != nullptr) gtk_widget_remove_tick_callback(shell_.native_window(), tick_);
  tick_ = 0;
}

gboolean GtkIsland::OnTick(GtkWidget* w, GdkFrameClock* clock, gpointer data) {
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
void GtkIsland::HearPresses() {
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

GdkFilterReturn GtkIsland::OnXEvent(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkIsland*>(data);
  auto* ev = static_cast<XEvent*>(xevent);
  if (ev->type == GenericEvent && ev->xcookie.extension == self->xi_opcode_ &&
      ev->xcookie.evtype == XI_RawButtonPress)
    self->CheckOutside();
  return GDK_FILTER_CONTINUE;
}

void GtkIsland::CheckOutside() {
  GtkWidget* w = shell_.native_window();
  if (menu_open_ || w == nullptr || !gtk_widget_get_visible(w)) return;
  std::optional<Frame> f = FrameNow();
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(w)));
  int px = 0, py = 0;
  gdk_device_get_position(pointer, nullptr, &px, &py);
  if (f && px >= f->x && px < f->x + f->width && py >= f->y && py < f->y + f->height) return;
  if (shell_.input().outside_press) shell_.input().outside_press();
}

namespace {

struct Chosen {
  const IslandInput* input;
  std::string action;
};

void OnActivate(GtkMenuItem*, gpointer data) {
  auto* chosen = static_cast<Chosen*>(data);
  if (!chosen->action.empty() && chosen->input->menu_action) chosen->input->menu_action(chosen->action);
}

}  // namespace

void GtkIsland::OnMenuDeactivated(GtkMenuShell*, gpointer data) {
  auto* self = static_cast<GtkIsland*>(data);
  // A chosen entry is activated after the menu deactivates, in the same dispatch: the
  // menu goes, and its caller hears of it, only once that has run.
  if (self->menu_close_ == 0) self->menu_close_ = g_idle_add(OnMenuClose, self);
}

gboolean GtkIsland::OnMenuClose(gpointer data) {
  auto* self = static_cast<GtkIsland*>(data);
  self->menu_close_ = 0;
  self->CloseMenu();
  return G_SOURCE_REMOVE;
}

void GtkIsland::CloseMenu() {
  if (menu_close_ != 0) g_source_remove(menu_close_);
  menu_close_ = 0;
  std::shared_ptr<OpenMenu> open = std::move(open_menu_);
  open_menu_.reset();
  if (menu_ != nullptr) {
    g_signal_handlers_disconnect_by_data(menu_, this);
    gtk_menu_popdown(GTK_MENU(menu_));
    gtk_menu_detach(GTK_MENU(menu_));
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
    menu_ = nullptr;
  }
  menu_open_ = false;
  if (!open) return;
  {
    std::lock_guard lock(open->mu);
    open->done = true;
  }
  open->cv.notify_all();
}

// Shows the menu and returns; it waits for its choice on the window's own loop, never
// in a loop of its own beneath whatever the toolkit was doing when it was asked for.
bool GtkIsland::PopUp(const std::vector<IslandMenuEntry>& entries, const std::shared_ptr<OpenMenu>& open) {
  GtkWidget* w = shell_.native_window();
  GtkWidget* anchor = shell_.frame();
  // A press serves the one menu it asked for.
  std::unique_ptr<GdkEvent, FreeEvent> press = std::move(menu_press_);
  if (w == nullptr || anchor == nullptr || menu_open_ || !gtk_widget_get_mapped(w)) return false;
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
          item, "activate", G_CALLBACK(OnActivate), new Chosen{&shell_.input(), e.action},
          [](gpointer data, GClosure*) { delete static_cast<Chosen*>(data); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  gtk_menu_attach_to_widget(GTK_MENU(menu), anchor, nullptr);

  GdkWindow* at = gtk_widget_get_window(anchor);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(w)));
  GdkRectangle rect{0, 0, 1, 1};
  gdk_window_get_device_position(at, pointer, &rect.x, &rect.y, nullptr);
  menu_ = menu;
  menu_open_ = true;
  g_signal_connect(menu, "deactivate", G_CALLBACK(OnMenuDeactivated), this);
  gtk_menu_popup_at_rect(GTK_MENU(menu), at, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, press.get());
  // A menu that could not take the pointer and keyboard never shows.
  if (!gtk_widget_get_visible(menu)) {
    CloseMenu();
    return false;
  }
  open_menu_ = open;
  return true;
}

// --- What it shows ------------------------------------------------------------

GtkWidget* GtkIsland::Line(const std::string& text, std::string_view cls, bool wraps) {
  GtkWidget* label = gtk_label_new(text.c_str());
  AddClass(label, cls);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  if (wraps) {
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    // Room for the card's width, less its padding.
    gtk_label_set_max_width_chars(GTK_LABEL(label), 34);
  }
  return label;
}

GtkWidget* GtkIsland::Button(const IslandButton& b) {
  GtkWidget* button = gtk_button_new_with_label(b.label.c_str());
  AddClass(button, "island-" + b.kind);
  gtk_widget_set_focus_on_click(button, FALSE);
  if (!b.tooltip.empty()) gtk_widget_set_tooltip_text(button, b.tooltip.c_str());
  g_signal_connect_data(
      button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
        auto* chosen = static_cast<Chosen*>(data);
        if (chosen->input->button) chosen->input->button(chosen->action);
      }),
      new Chosen{&shell_.input(), b.action}, [](gpointer data, GClosure*) { delete static_cast<Chosen*>(data); },
      GConnectFlags(0));
  return button;
}

gboolean GtkIsland::OnDrawDot(GtkWidget* w, cairo_t* cr, gpointer data) {
  auto* self = static_cast<GtkIsland*>(data);
  if (!self->drawn_) return FALSE;
  bool pulses = false;
  Rgb c = DotColour(self->drawn_->state, self->drawn_->skin == "vorl", &pulses);
  double size = std::min(gtk_widget_get_allocated_width(w), gtk_widget_get_allocated_height(w));
  cairo_set_source_rgba(cr, c.r, c.g, c.b, pulses ? self->dot_alpha_ : 1.0);
  cairo_arc(cr, gtk_widget_get_allocated_width(w) / 2.0, gtk_widget_get_allocated_height(w) / 2.0, size / 2, 0,
            2 * G_PI);
  cairo_fill(cr);
  return TRUE;
}

gboolean GtkIsland::OnPulse(GtkWidget* w, GdkFrameClock* clock, gpointer data) {
  auto* self = static_cast<GtkIsland*>(data);
  gint64 now = gdk_frame_clock_get_frame_time(clock);
  if (self->pulse_start_us_ < 0) self->pulse_start_us_ = now;
  double t = std::fmod(double(now - self->pulse_start_us_) / 1e6, kPulseSeconds) / kPulseSeconds;
  self->dot_alpha_ = 1 - (1 - kPulseFaintest) * (0.5 - 0.5 * std::cos(2 * G_PI * t));
  gtk_widget_queue_draw(w);
  return G_SOURCE_CONTINUE;
}

GtkWidget* GtkIsland::Pill() {
  const IslandDrawing& d = *drawn_;
  const bool asleep = d.form == "asleep";
  GtkWidget* pill = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  AddClass(pill, "island-pill");
  if (d.task) AddClass(pill, "island-task");
  if (asleep) AddClass(pill, "island-asleep");
  gtk_widget_set_size_request(pill, d.task ? 180 : 114, 44);
  if (!d.tooltip.empty()) gtk_widget_set_tooltip_text(pill, d.tooltip.c_str());
  if (asleep) gtk_widget_set_opacity(pill, 0.8);

  GtkWidget* dot = gtk_drawing_area_new();
  gtk_widget_set_size_request(dot, 10, 10);
  gtk_widget_set_valign(dot, GTK_ALIGN_CENTER);
  g_signal_connect(dot, "draw", G_CALLBACK(OnDrawDot), this);
  bool pulses = false;
  (void)DotColour(d.state, false, &pulses);
  dot_alpha_ = 1;
  pulse_start_us_ = -1;
  // The desktop's wish for less motion keeps the dot still.
  gboolean animations = TRUE;
  g_object_get(gtk_settings_get_default(), "gtk-enable-animations", &animations, nullptr);
  if (pulses && animations) gtk_widget_add_tick_callback(dot, OnPulse, this, nullptr);

  GtkBox* box = GTK_BOX(pill);
  // The asleep dot sits in the middle of its pill.
  GtkWidget* inner = pill;
  if (asleep) {
    inner = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_widget_set_halign(inner, GTK_ALIGN_CENTER);
    gtk_box_pack_start(box, inner, TRUE, FALSE, 0);
  }
  gtk_box_pack_start(GTK_BOX(inner), dot, FALSE, FALSE, 0);
  if (!d.badge.empty()) {
    GtkWidget* badge = gtk_label_new(d.badge.c_str());
    AddClass(badge, "island-badge");
    AddClass(badge, BadgeClass(d.badge));
    gtk_widget_set_size_request(badge, 18, -1);
    gtk_box_pack_start(GTK_BOX(inner), badge, FALSE, FALSE, 0);
  }
  if (!d.label.empty()) {
    GtkWidget* label = gtk_label_new(d.label.c_str());
    AddClass(label, "island-label");
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    // The pill is at most 440 points wide.
    gtk_label_set_max_width_chars(GTK_LABEL(label), 52);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_box_pack_start(GTK_BOX(inner), label, FALSE, FALSE, 0);
  }
  if (d.more) {
    GtkWidget* more = Button(*d.more);
    gtk_widget_set_valign(more, GTK_ALIGN_CENTER);
    gtk_box_pack_end(box, more, FALSE, FALSE, 0);
  }
  return pill;
}

GtkWidget* GtkIsland::Card() {
  const IslandDrawing& d = *drawn_;
  GtkWidget* card = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  AddClass(card, "island-card");
  gtk_widget_set_size_request(card, 280, -1);
  for (const IslandLine& l : d.lines) gtk_box_pack_start(GTK_BOX(card), Line(l.text, "island-" + l.kind, true), FALSE, FALSE, 0);
  if (!d.buttons.empty()) {
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_widget_set_margin_top(row, 6);
    for (const IslandButton& b : d.buttons) gtk_box_pack_start(GTK_BOX(row), Button(b), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(card), row, FALSE, FALSE, 0);
  }
  return card;
}

void GtkIsland::Build() {
  if (content_ != nullptr) gtk_widget_destroy(content_);
  const IslandDrawing& d = *drawn_;
  content_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  AddClass(content_, "island");
  if (d.skin == "vorl") AddClass(content_, "vorl");
  gtk_widget_set_margin_start(content_, 5);
  gtk_widget_set_margin_end(content_, 5);
  gtk_widget_set_margin_top(content_, 5);
  gtk_widget_set_margin_bottom(content_, 5);
  gtk_widget_set_halign(content_, GTK_ALIGN_START);
  gtk_widget_set_valign(content_, GTK_ALIGN_START);
  gtk_box_pack_start(GTK_BOX(content_), Pill(), FALSE, FALSE, 0);
  if (d.card) gtk_box_pack_start(GTK_BOX(content_), Card(), FALSE, FALSE, 0);
  if (!d.failure.empty()) {
    GtkWidget* failed = Line(d.failure, "island-failed", true);
    gtk_label_set_max_width_chars(GTK_LABEL(failed), 38);
    gtk_widget_set_halign(failed, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(content_), failed, FALSE, FALSE, 0);
  }
  gtk_container_add(GTK_CONTAINER(shell_.frame()), content_);
  gtk_widget_show_all(content_);
  // The window takes the drawing's size, margins included.
  GtkRequisition natural{};
  gtk_widget_get_preferred_size(content_, nullptr, &natural);
  if (shell_.input().fits) shell_.input().fits(natural.width, natural.height);
}

// --- The presses ----------------------------------------------------------------

gboolean GtkIsland::Press(GdkEventButton* e) {
  if (e->type != GDK_BUTTON_PRESS) return TRUE;  // a double press's second is one more press already told
  if (gdk_event_triggers_context_menu(reinterpret_cast<GdkEvent*>(e))) {
    drag_.reset();
    menu_press_.reset(gdk_event_copy(reinterpret_cast<GdkEvent*>(e)));
    if (shell_.input().context_menu) shell_.input().context_menu();
    return TRUE;
  }
  if (e->button != GDK_BUTTON_PRIMARY) return FALSE;
  Drag d;
  d.start_x = d.last_x = e->x_root;
  d.start_y = d.last_y = e->y_root;
  d.samples.push_back({e->time, e->x_root});
  drag_ = d;
  return TRUE;
}

gboolean GtkIsland::Motion(GdkEventMotion* e) {
  if (!drag_) return FALSE;
  Drag& d = *drag_;
  // Screen coordinates: the window moves under the pointer, the screen does not.
  d.dx += e->x_root - d.last_x;
  d.dy += e->y_root - d.last_y;
  d.last_x = e->x_root;
  d.last_y = e->y_root;
  d.samples.push_back({e->time, e->x_root});
  while (d.samples.size() > 2 && e->time - d.samples.front().first > kVelocitySpanMs) d.samples.pop_front();
  if (!d.dragging && std::hypot(e->x_root - d.start_x, e->y_root - d.start_y) < kDragFromPx) return TRUE;
  d.dragging = true;
  const int dx = int(std::lround(d.dx));
  const int dy = int(std::lround(d.dy));
  if (dx == 0 && dy == 0) return TRUE;
  d.dx -= dx;
  d.dy -= dy;
  if (shell_.input().drag) shell_.input().drag(dx, dy);
  return TRUE;
}

gboolean GtkIsland::Release(GdkEventButton* e) {
  if (e->button != GDK_BUTTON_PRIMARY || !drag_) return FALSE;
  Drag d = std::move(*drag_);
  drag_.reset();
  const IslandInput& in = shell_.input();
  if (!d.dragging) {
    if (in.click) in.click();
    return TRUE;
  }
  // What is still untold goes before the release.
  const int dx = int(std::lround(d.dx + e->x_root - d.last_x));
  const int dy = int(std::lround(d.dy + e->y_root - d.last_y));
  if ((dx != 0 || dy != 0) && in.drag) in.drag(dx, dy);
  const auto& first = d.samples.front();
  const double span = double(e->time) - double(first.first);
  const int velocity = span > 0 ? int(std::lround((e->x_root - first.second) / span * 1000)) : 0;
  if (in.dropped) in.dropped(velocity);
  return TRUE;
}

void GtkIsland::Enter(GdkEventCrossing* e) {
  // Coming back from one of its own buttons is no arrival.
  if (e->detail == GDK_NOTIFY_INFERIOR) return;
  if (shell_.input().entered) shell_.input().entered();
}

void GtkIsland::Configured() {
  GtkWidget* w = shell_.native_window();
  if (w == nullptr || drag_) return;
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(w), &x, &y);
  const bool first = !last_place_;
  if (!first && *last_place_ == std::pair{x, y}) return;
  last_place_ = {x, y};
  if (!first && shell_.input().moved) shell_.input().moved();
}

}  // namespace

Error RunIsland(IslandOptions options) {
  IslandShell shell(std::move(options));
  return shell.Run();
}

}  // namespace kestrune::shell
