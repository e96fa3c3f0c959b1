// The GTK and WebKitGTK window behind Run. Private to this package: only its .cpp
// files include it, so the rest of the build never reads the toolkit's headers.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/task_group.h"
#include "platform/shell/shell.h"
#include "platform/shell/single_instance.h"
#include "platform/shell/toolkit_calls.h"

namespace kestrune::shell::gtk {

// Why the shell is asked to close.
enum class CloseCause { kWindow, kQuit, kSystem };

// Whether the toolkit's settings ask for a dark style, as the web view reads them for
// the page's prefers-color-scheme; GTK must be initialised (gtk_cover.cpp).
bool SystemPrefersDark();

class Shell final : public Window {
 public:
  explicit Shell(Options options);
  ~Shell() override;

  // Builds the window and runs the loop until the shell ends.
  Error Run();

  // Window.
  void Show() override;
  void Hide() override;
  void Present() override;
  void Minimise() override;
  void Maximise() override;
  void Unmaximise() override;
  bool IsMaximised() override;
  void ToggleFullScreen() override;
  void Centre() override;
  std::optional<Position> GetPosition() override;
  void Move(Position position) override;
  Size GetSize() override;
  void SetSize(Size size) override;
  Result<std::vector<Screen>> Screens() override;
  double Zoom() override;
  std::string GLRenderer() override { return gl_renderer_; }
  bool GPUCompositing() override;
  void SetZoom(double factor) override;
  void SetTitle(std::string_view title) override;
  void SetMenuLabels(const std::vector<Menu>& menus) override;  // gtk_menu.cpp
  void Quit() override;
  void OpenInspector() override;
  Error Emit(std::string_view event, const Json& payload) override;
  Result<std::optional<std::string>> SaveDialog(const SaveDialogOptions& options) override;
  Result<std::optional<std::string>> FolderDialog(const FolderDialogOptions& options) override;
  Result<std::optional<std::string>> OpenFileDialog(const OpenDialogOptions& options) override;
  Result<std::vector<std::string>> OpenFilesDialog(const OpenDialogOptions& options) override;
  Result<std::string> MessageDialog(const MessageDialogOptions& options) override;
  Result<std::optional<std::string>> AskPassword(const PasswordDialogOptions& options) override;
  Error SetClipboardImage(std::string_view encoded) override;
  Result<std::string> ReadClipboardText() override;   // gtk_clipboard.cpp
  Error WriteClipboardText(std::string_view text, bool protected_value) override;
  Error OpenExternal(std::string_view url_or_path) override;
  Error RevealPath(std::string_view path) override;

  // Runs fn on the toolkit's thread and waits for it; false when the shell has
  // ended and fn did not run. Never runs fn on another thread, not even while the
  // window starts before its loop runs (toolkit_calls.h).
  bool OnMain(std::function<void()> fn);
  // Calls of other threads waiting for the toolkit's thread to begin them.
  size_t CallsWaiting() const { return calls_.Waiting(); }
  // Shows a modal dialog and waits for its answer without a loop of its own: no
  // nested main loop ever runs, so nothing the toolkit or the web view is in the
  // middle of runs again beneath it. open builds the dialog on the toolkit's thread
  // and shows it (a GtkDialog, or a GtkNativeDialog whose reference it hands over:
  // both answer by "response"); read(dialog, response) then runs there with its
  // answer, and the dialog goes.
  // Dialogs of every kind open one at a time, each caller waiting its turn. False,
  // without read, when the shell ended before or while the dialog was open, and for
  // a caller on the toolkit's own thread, which cannot wait for itself.
  bool RunDialog(const std::function<GObject*()>& open, const std::function<void(GObject*, int)>& read);

  // Runs a close request through the hooks; used by the window, Quit and signals.
  void RequestClose(CloseCause cause);

  // Parts wired up by the other files of this package.
  void BuildWebView();             // gtk_webview.cpp
  void BuildMenu(GtkWidget* box);  // gtk_menu.cpp
  GtkWidget* CoveredView();        // gtk_cover.cpp: the view under its cover
  // Takes the cover away: from_page once the page's first frame is on screen.
  void Uncover(bool from_page);
  // The page said it is drawn: a show waiting for that word happens now.
  void PageDrawn();
  // Shows the window if a show waits (for the page's word or its time).
  void ShowHeld();
  void HandleScheme(WebKitURISchemeRequest* request);
  void HandleMessage(JSCValue* value, WebKitScriptMessageReply* reply);
  // Answers a call of the page with its reply text (toolkit's thread only).
  void ReturnAnswer(WebKitScriptMessageReply* reply, const std::string& answer);
  // Stops a debug build at a call of the toolkit, the web view or its script engine
  // made off the toolkit's thread; what names the call.
  void CheckToolkitThread(std::string_view what) const;
  bool DecidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void DrainEvents();
  // A new document is committed: events its predecessor had no bridge for go now.
  void ResendOnCommit();
  void RunRole(Role role);
  // The page's renderer ended by itself (not on the shell's request): the page is
  // loaded again, unless it ended too often lately (gtk_webview.cpp).
  void RendererEnded();
  // The page's document has loaded: the dom-ready hook runs, or, for the page loaded
  // again after its renderer ended, the page hears why.
  void PageLoaded();

  const Options& options() const { return options_; }
  bool IsOwnPage() const;
  GtkWidget* native_window() const { return window_; }
  WebKitWebView* native_view() const { return view_; }
  // The size last asked for (main thread only): the toolkit reports a new size only
  // once the display server has applied it.
  Size requested_size() const { return requested_size_; }

 private:
  Error Start();
  void ApplyWindowKind();
  void InstallSignals();
  void End();

  Options options_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string gl_renderer_;
  GtkWidget* cover_ = nullptr;
  // Whether the page said it is drawn since the window started, whether a show waits
  // for that word, the timer that ends the wait, and whether a maximise was asked
  // before the window was first shown.
  bool drawn_ = false;
  bool show_held_ = false;
  guint show_timer_ = 0;
  guint settle_timer_ = 0;
  bool maximise_first_ = false;
  GtkWidget* box_ = nullptr;
  // The menu bar's menus and, by place, their items (nullptr for a separator).
  struct MenuWidgets {
    GtkWidget* top = nullptr;
    std::vector<GtkWidget*> items;
  };
  std::vector<MenuWidgets> menu_widgets_;
  Size requested_size_;
  std::thread::id main_thread_;
  ToolkitCalls calls_;
  GMainLoop* loop_ = nullptr;
  std::atomic<bool> running_{false};
  bool ended_ = false;
  std::vector<guint> signal_sources_;
  GtkApplication* session_app_ = nullptr;
  std::unique_ptr<InstanceLock> instance_;
  // When the page's renderer ended lately, whether the page now loading was loaded
  // again after such an end, and the window's own message once it is no longer
  // reloaded (toolkit's thread only).
  std::vector<std::chrono::steady_clock::time_point> renderer_ends_;
  bool reloaded_after_end_ = false;
  bool loaded_once_ = false;
  GtkWidget* ended_message_ = nullptr;

  // Held by the caller whose dialog is open (RunDialog).
  std::mutex dialog_mu_;
  // The dialog open now (toolkit's thread only); the shell's end closes it.
  struct OpenDialog;
  std::shared_ptr<OpenDialog> open_dialog_;
  // A native chooser to open files, shown (gtk_desktop.cpp).
  GObject* OpenChooser(const OpenDialogOptions& options, bool many);
  static void OnDialogResponse(GObject* dialog, gint response, gpointer data);
  static void OnDialogDestroyed(GObject* dialog, gpointer data);
  void EndDialog(int response, bool closed);

  // Replies to the page's calls whose answer came after the shell ended
  // (HandleMessage): released on the toolkit's thread when the shell goes, after its
  // workers, so that none is kept for the life of the process.
  std::mutex held_mu_;
  std::vector<WebKitScriptMessageReply*> held_replies_;
  void ReleaseHeldReplies();

  std::mutex events_mu_;
  std::vector<EncodedEvent> pending_events_;
  bool drain_scheduled_ = false;
  // One evaluation of queued events at a time (main thread only): what arrives while
  // the page runs one goes in the next, so a fast stream costs the page a few large
  // evaluations instead of hundreds of small ones a second that it cannot keep up with.
  bool events_in_flight_ = false;
  // The batch being evaluated, kept until the page says its bridge took it: evaluated
  // before the page's document is there (at start-up, or between a reload's unload and
  // the new document), it found no bridge and is sent again, first, once the next
  // document is committed.
  std::vector<EncodedEvent> events_sent_;
  bool events_await_page_ = false;
  GCancellable* events_cancel_ = nullptr;
  static void OnEventsEvaluated(GObject* source, GAsyncResult* result, gpointer data);

  // Last, so that it is destroyed first: calls still running end before the window.
  std::unique_ptr<TaskGroup> workers_;
};

}  // namespace kestrune::shell::gtk
