// The GTK and WebKitGTK window behind Run. Private to this package: only its .cpp
// files include it, so the rest of the build never reads the toolkit's headers.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/task_group.h"
#include "platform/shell/shell.h"
#include "platform/shell/single_instance.h"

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
  // ended and fn did not run.
  bool OnMain(std::function<void()> fn);
  // OnMain for a function that runs a modal dialog: dialogs of every kind open one
  // at a time, each caller waiting its turn off the toolkit's thread. A dialog runs
  // a nested main loop, and one opened from inside it would stack over the first,
  // which could not return before the second did. From the toolkit's own thread,
  // which cannot wait for itself, fn runs at once.
  bool OnMainDialog(std::function<void()> fn);

  // Runs a close request through the hooks; used by the window, Quit and signals.
  void RequestClose(CloseCause cause);

  // Parts wired up by the other files of this package.
  void BuildWebView();             // gtk_webview.cpp
  void BuildMenu(GtkWidget* box);  // gtk_menu.cpp
  GtkWidget* CoveredView();        // gtk_cover.cpp: the view under its cover
  // Takes the cover away: from_page once the page's first frame is on screen.
  void Uncover(bool from_page);
  void HandleScheme(WebKitURISchemeRequest* request);
  void HandleMessage(JSCValue* value, WebKitScriptMessageReply* reply);
  bool DecidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void DrainEvents();
  // A new document is committed: events its predecessor had no bridge for go now.
  void ResendOnCommit();
  void RunRole(Role role);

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
  GtkWidget* box_ = nullptr;
  Size requested_size_;
  std::thread::id main_thread_;
  GMainLoop* loop_ = nullptr;
  std::atomic<bool> running_{false};
  bool ended_ = false;
  std::vector<guint> signal_sources_;
  GtkApplication* session_app_ = nullptr;
  std::unique_ptr<InstanceLock> instance_;

  // Held by the caller whose dialog is open (OnMainDialog).
  std::mutex dialog_mu_;

  // Replies to the page's calls whose answer came after the shell ended, with the
  // script context each holds (HandleMessage): released on the toolkit's thread when
  // the shell goes, after its workers, so that none is kept for the life of the
  // process.
  struct HeldReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };
  std::mutex held_mu_;
  std::vector<HeldReply> held_replies_;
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
