#include "platform/shell/gtk_shell.h"

#include <glib-unix.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/log.h"

namespace kestrune::shell {

namespace gtk {

namespace {

gboolean OnSignal(gpointer data) {
  static_cast<Shell*>(data)->RequestClose(CloseCause::kSystem);
  return G_SOURCE_CONTINUE;
}

void OnQueryEnd(GtkApplication*, gpointer data) {
  static_cast<Shell*>(data)->RequestClose(CloseCause::kSystem);
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Shell*>(data)->RequestClose(CloseCause::kWindow);
  // The shell destroys the window itself once the hooks have run.
  return TRUE;
}

}  // namespace

Shell::Shell(Options options) : options_(std::move(options)) {}

Shell::~Shell() {
  workers_.reset();
  ReleaseHeldReplies();
  if (events_cancel_ != nullptr) {
    g_cancellable_cancel(events_cancel_);
    g_object_unref(events_cancel_);
  }
  if (window_ != nullptr) gtk_widget_destroy(window_);
  if (loop_ != nullptr) g_main_loop_unref(loop_);
}

bool Shell::OnMain(std::function<void()> fn) {
  // Once the shell has ended the window is gone; a late call does nothing.
  return calls_.Run(
      [this, &fn] {
        if (ended_) return false;
        CheckToolkitThread("a call of the window");
        fn();
        return true;
      },
      running_);
}

struct Shell::OpenDialog {
  GObject* dialog = nullptr;  // our reference, while open
  const std::function<void(GObject*, int)>* read = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool answered = false;  // read ran; false when the shell ended it
};

bool Shell::RunDialog(const std::function<GObject*()>& open, const std::function<void(GObject*, int)>& read) {
  if (std::this_thread::get_id() == main_thread_) {
    log::Warn("window shell: a dialog was asked for on the toolkit's thread, which cannot wait for it");
    return false;
  }
  std::lock_guard turn(dialog_mu_);
  auto run = std::make_shared<OpenDialog>();
  run->read = &read;
  bool shown = OnMain([&] {
    CheckToolkitThread("a dialog");
    GObject* dialog = open();
    if (dialog == nullptr) return;
    // A toolkit window is the toolkit's own until destroyed; a native dialog is the
    // caller's, whose reference passes here.
    run->dialog = GTK_IS_WIDGET(dialog) ? G_OBJECT(g_object_ref(dialog)) : dialog;
    open_dialog_ = run;
    g_signal_connect(dialog, "response", G_CALLBACK(OnDialogResponse), this);
    if (GTK_IS_WIDGET(dialog)) g_signal_connect(dialog, "destroy", G_CALLBACK(OnDialogDestroyed), this);
  });
  if (!shown || run->dialog == nullptr) return false;
  // Ended on the toolkit's thread by its answer, or by the shell's end (End), which
  // comes before the loop stops: this wait always ends.
  std::unique_lock lock(run->mu);
  run->cv.wait(lock, [&] { return run->done; });
  return run->answered;
}

void Shell::OnDialogResponse(GObject*, gint response, gpointer data) {
  static_cast<Shell*>(data)->EndDialog(response, false);
}

void Shell::OnDialogDestroyed(GObject*, gpointer data) {
  // Destroyed without an answer, as with the window it belongs to.
  static_cast<Shell*>(data)->EndDialog(GTK_RESPONSE_DELETE_EVENT, true);
}

void Shell::EndDialog(int response, bool closed) {
  CheckToolkitThread("the end of a dialog");
  std::shared_ptr<OpenDialog> run = std::move(open_dialog_);
  open_dialog_.reset();
  if (!run) return;
  GObject* dialog = run->dialog;
  g_signal_handlers_disconnect_by_data(dialog, this);
  if (!closed) (*run->read)(dialog, response);
  if (GTK_IS_NATIVE_DIALOG(dialog)) {
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(dialog));
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
  } else if (GTK_IS_WIDGET(dialog)) {
    gtk_widget_destroy(GTK_WIDGET(dialog));
  }
  g_object_unref(dialog);
  {
    std::lock_guard lock(run->mu);
    run->answered = !closed;
    run->done = true;
  }
  run->cv.notify_all();
}

void Shell::ReleaseHeldReplies() {
  std::vector<WebKitScriptMessageReply*> held;
  {
    std::lock_guard lock(held_mu_);
    held.swap(held_replies_);
  }
  if (held.empty()) return;
  CheckToolkitThread("the release of late answers");
  for (WebKitScriptMessageReply* reply : held) {
    ReturnAnswer(reply, ErrorReply("the window has closed"));
    webkit_script_message_reply_unref(reply);
  }
}

void Shell::CheckToolkitThread(std::string_view what) const {
#ifndef NDEBUG
  // The toolkit, the web view and its script engine are not safe from any other
  // thread, and a call from one fails only now and then, far from its cause: a debug
  // build stops at the first such call, naming it.
  if (std::this_thread::get_id() == main_thread_) return;
  std::fprintf(stderr, "window shell: %.*s was made off the toolkit's thread\n", int(what.size()), what.data());
  std::abort();
#else
  (void)what;
#endif
}

void Shell::RequestClose(CloseCause cause) {
  if (ended_) return;
  if (cause != CloseCause::kWindow && options_.on_system_quit) options_.on_system_quit();
  if (options_.on_before_close && options_.on_before_close(*this)) return;
  End();
}

void Shell::End() {
  if (ended_) return;
  // A dialog still open ends unanswered, so that its caller, a worker the end waits
  // for, is let go.
  EndDialog(GTK_RESPONSE_DELETE_EVENT, true);
  if (options_.on_shutdown) options_.on_shutdown(*this);
  ended_ = true;
  running_ = false;
  g_main_loop_quit(loop_);
}

void Shell::InstallSignals() {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) signal_sources_.push_back(g_unix_signal_add(sig, OnSignal, this));
  // The session manager's end of the session arrives through an application that is
  // registered with it; only where a session bus runs, so that none is started here.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return;
  session_app_ = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  g_object_set(session_app_, "register-session", TRUE, nullptr);
  g_signal_connect(session_app_, "query-end", G_CALLBACK(OnQueryEnd), this);
  if (!g_application_register(G_APPLICATION(session_app_), nullptr, nullptr)) {
    g_object_unref(session_app_);
    session_app_ = nullptr;
  }
}

void Shell::ApplyWindowKind() {
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_resizable(w, options_.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(w, options_.decorated ? TRUE : FALSE);
  gtk_window_set_keep_above(w, options_.keep_above ? TRUE : FALSE);
  if (options_.skip_taskbar) {
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    gtk_window_set_skip_pager_hint(w, TRUE);
    // A window kept off the taskbar is a tool window: no focus stealing, no place in
    // the window switcher.
    gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
  }
  if (options_.sticky) gtk_window_stick(w);
  if (options_.background.alpha < 255) {
    // See-through needs a visual with alpha; without one the background is opaque.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_)))
      gtk_widget_set_visual(window_, rgba);
    gtk_widget_set_app_paintable(window_, TRUE);
  }
}

Error Shell::Start() {
  // WebKit opens a remote inspector, in this process, on the address either of these
  // names when its web context is made, whoever set them: anyone on the machine who
  // reaches it drives the page and every bound method. Only a start with automation
  // keeps them, since WebKitWebDriver reaches the window through WEBKIT_INSPECTOR_SERVER.
  // Unset here, before the toolkit starts threads of its own that read the environment.
  if (!options_.automation) {
    ::unsetenv("WEBKIT_INSPECTOR_SERVER");
    ::unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
  if (options_.single_instance) {
    const SingleInstanceOptions& si = *options_.single_instance;
    std::string dir = si.directory.empty() ? InstanceDirectory("") : si.directory;
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    auto lock = TRY(InstanceLock::TakeOrHandOver(dir, si.id, {}, cwd));
    if (!lock) return {};  // handed over
    instance_ = std::move(lock);
  }
  main_thread_ = std::this_thread::get_id();
  calls_.Bind();
  if (!gtk_init_check(nullptr, nullptr)) return Error::New("window shell: cannot open a display");
  if (options_.system_dark && SystemPrefersDark()) {
    options_.background = options_.system_dark->background;
    options_.loading_colour = options_.system_dark->loading_colour;
  }
  loop_ = g_main_loop_new(nullptr, FALSE);
  workers_ = std::make_unique<TaskGroup>();

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), options_.size.width, options_.size.height);
  if (options_.min_size.width > 0 || options_.min_size.height > 0) {
    GdkGeometry hints{};
    hints.min_width = options_.min_size.width;
    hints.min_height = options_.min_size.height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
  ApplyWindowKind();

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  box_ = box;
  // A window the user cannot resize takes its content's size: the content asks for it.
  if (!options_.resizable) gtk_widget_set_size_request(box, options_.size.width, options_.size.height);
  gtk_container_add(GTK_CONTAINER(window_), box);
  BuildMenu(box);
  BuildWebView();
  gtk_box_pack_start(GTK_BOX(box), CoveredView(), TRUE, TRUE, 0);
  gtk_widget_show_all(box);
  if (!options_.start_hidden) gtk_widget_show(window_);
  // Realised, the window gives the view its size before it maps, so a page drawn
  // while the window waits to show is laid out as it will be seen.
  else if (options_.show_once_drawn.count() > 0) gtk_widget_realize(window_);
  InstallSignals();
  return {};
}

Error Shell::Run() {
  TRY(Start());
  if (loop_ == nullptr) return {};  // another instance took over
  running_ = true;
  if (instance_) {
    instance_->Listen([this](Handover h) {
      OnMain([&] {
        if (options_.single_instance->on_second_launch)
          options_.single_instance->on_second_launch(std::move(h.args), std::move(h.working_directory));
      });
    });
  }
  // The page's load goes first: its web process takes a while to start, and the
  // program's own start runs meanwhile. No file of the page nor call of it reaches the
  // program before the loop below runs, after that start.
  std::string uri = std::string(kOrigin) + "/";
  webkit_web_view_load_uri(view_, uri.c_str());
  if (options_.on_startup) options_.on_startup(*this);
  g_main_loop_run(loop_);
  for (guint id : signal_sources_) g_source_remove(id);
  signal_sources_.clear();
  if (show_timer_ != 0) g_source_remove(show_timer_);
  show_timer_ = 0;
  if (settle_timer_ != 0) g_source_remove(settle_timer_);
  settle_timer_ = 0;
  if (session_app_ != nullptr) g_object_unref(session_app_);
  session_app_ = nullptr;
  instance_.reset();
  // Calls still running see their context end; their replies go nowhere.
  workers_.reset();
  gtk_widget_destroy(window_);
  window_ = nullptr;
  view_ = nullptr;
  cover_ = nullptr;
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return {};
}

}  // namespace gtk

Error Run(Options options) {
  gtk::Shell shell(std::move(options));
  return shell.Run();
}

}  // namespace kestrune::shell
