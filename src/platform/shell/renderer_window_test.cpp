// The real window when its page's renderer ends: the renderer is WebKit's own web
// process, a child of this test's process, ended as a crash ends it (SIGKILL) or
// through WebKit's call for ending it, as the program itself would.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/test_wait.h"
#include "i18n/language.h"
#include "platform/shell/assets.h"
#include "platform/shell/shell.h"
#include "platform/shell/web_process_test_util.h"
#include "platform/shell/xvfb_test.h"

namespace kestrune::shell {
namespace {

// Quits the window if what it waits for never comes, so that a window that is never
// brought back fails the test instead of hanging it.
class Watchdog {
 public:
  explicit Watchdog(std::atomic<Window*>& window) {
    thread_ = std::thread([this, &window] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, kTestEventWait, [this] { return stop_; }) && window.load() != nullptr) {
        fired_ = true;
        window.load()->Quit();
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool fired() const { return fired_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<bool> fired_ = false;
  std::thread thread_;
};

// What the window's own message said, read off the toolkit's windows on its loop.
struct Message {
  std::string title, text, button;
  bool answered = false;
};

// Notes the first message dialog shown and presses its one button.
gboolean PressMessage(gpointer data) {
  auto* m = static_cast<Message*>(data);
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l != nullptr && !m->answered; l = l->next) {
    if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
    gchar *title = nullptr, *text = nullptr;
    g_object_get(l->data, "text", &title, "secondary-text", &text, nullptr);
    m->title = title != nullptr ? title : "";
    m->text = text != nullptr ? text : "";
    g_free(title);
    g_free(text);
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(l->data), GTK_RESPONSE_ACCEPT);
    if (button != nullptr) m->button = gtk_button_get_label(GTK_BUTTON(button));
    m->answered = true;
    gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_ACCEPT);
  }
  g_list_free(tops);
  return m->answered ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

// The page says each load, and once it was told it had been loaded again after its
// renderer ended, that it is ready.
constexpr const char* kPage = R"(<body><p>page</p><script>
  const told = new Promise((done) => kestrune.on("shell:view-reloaded", done));
  kestrune.call("Loaded").then(async (n) => {
    if (n > 1) await told;
    kestrune.call("Ready", n);
  });
</script>)";

// The renderer that crashes is replaced and the page loaded again, which is told so;
// its third crash within the minute is not followed by a fourth load but by the
// window's own message in the interface's language, whose button quits. The window's
// dom-ready hook (which places and shows it) ran for the first load alone.
TEST(ShellRenderer, ACrashedRendererReloadsThePageUntilItsThirdEndGivesTheWindowsOwnMessage) {
  if (!shelltest::Xvfb::Get().ok()) GTEST_SKIP() << shelltest::Xvfb::Get().reason();
  i18n::DetectLanguage("zh");
  std::atomic<int> loads = 0, dom_ready = 0;
  std::atomic<Window*> window = nullptr;
  std::mutex mu;
  std::vector<int> ready;      // the loads that said they were ready
  std::vector<size_t> killed;  // how many web processes each kill ended
  Message message;
  Options o;
  o.size = {400, 300};
  o.assets = ServeFiles({{"index.html", kPage}});
  o.methods["Loaded"] = [&](const Context&, const Json&) -> Result<Json> { return ++loads; };
  o.methods["Ready"] = [&](const Context&, const Json& args) -> Result<Json> {
    std::vector<pid_t> pids = shelltest::WebProcessesBelowThisOne();
    std::lock_guard lock(mu);
    ready.push_back(args.at(0).get<int>());
    killed.push_back(pids.size());
    if (ready.size() == 3) g_timeout_add(20, PressMessage, &message);
    for (pid_t pid : pids) kill(pid, SIGKILL);
    return nullptr;
  };
  o.on_dom_ready = [&](Window&) { ++dom_ready; };
  o.on_startup = [&](Window& w) { window = &w; };
  o.on_shutdown = [&](Window&) { window = nullptr; };
  Error err;
  {
    Watchdog watchdog(window);
    err = shell::Run(std::move(o));
    EXPECT_FALSE(watchdog.fired()) << "the window was never brought back, or its message never shown";
  }
  i18n::DetectLanguage("en");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(loads.load(), 3) << "loaded again after each of the first two ends, not after the third";
  EXPECT_EQ(ready, (std::vector<int>{1, 2, 3})) << "each load again was told why";
  for (size_t n : killed) EXPECT_GE(n, 1u) << "no web process was found below the window";
  EXPECT_EQ(dom_ready.load(), 1);
  ASSERT_TRUE(message.answered);
  EXPECT_EQ(message.title, "Kestrune 的窗口无法显示其内容");
  EXPECT_NE(message.text.find("请退出 Kestrune 后重新启动"), std::string::npos) << message.text;
  EXPECT_NE(message.text.find("关闭一些其他程序"), std::string::npos) << message.text;
  EXPECT_EQ(message.button, "退出 Kestrune(_Q)");
}

// The window's web view, found among the toolkit's windows.
WebKitWebView* FindView(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next)
    found = FindView(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

struct Ended {
  Window* window = nullptr;
  WebKitWebView* view = nullptr;
  bool signalled = false, message = true;
  std::set<pid_t> before;      // the web processes before the end
  std::vector<pid_t> started;  // those started since, as the end is reported
};

// Runs after the shell's own handler of the same signal: a load the shell begins
// there has WebKit start a new web process at once, before the handler returns.
void NoteEnd(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* e = static_cast<Ended*>(data);
  e->signalled = reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API;
  for (pid_t pid : shelltest::WebProcessesBelowThisOne())
    if (!e->before.contains(pid)) e->started.push_back(pid);
  e->message = false;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l != nullptr; l = l->next)
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) e->message = true;
  g_list_free(tops);
  // Quit once WebKit's own handling of the end, which goes on after this signal in
  // events of its own, has run: a window torn down in the middle of it crashed in the
  // toolkit's dispose.
  g_idle_add(
      [](gpointer data) {
        static_cast<Ended*>(data)->window->Quit();
        return G_SOURCE_REMOVE;
      },
      e);
}

// A renderer the program ends through WebKit's own call stays ended: no load again,
// no message.
TEST(ShellRenderer, ARendererEndedOnTheProgramsOwnRequestIsNotBroughtBack) {
  if (!shelltest::Xvfb::Get().ok()) GTEST_SKIP() << shelltest::Xvfb::Get().reason();
  std::atomic<int> loads = 0;
  Ended ended;
  Options o;
  o.size = {400, 300};
  o.assets = ServeFiles({{"index.html", "<p>page</p>"}});
  o.on_dom_ready = [&](Window&) {
    ++loads;
    g_idle_add(
        [](gpointer data) {
          auto* e = static_cast<Ended*>(data);
          GList* tops = gtk_window_list_toplevels();
          for (GList* l = tops; l != nullptr && e->view == nullptr; l = l->next)
            e->view = FindView(GTK_WIDGET(l->data));
          g_list_free(tops);
          if (e->view == nullptr) {
            e->window->Quit();
            return G_SOURCE_REMOVE;
          }
          g_signal_connect(e->view, "web-process-terminated", G_CALLBACK(NoteEnd), e);
          for (pid_t pid : shelltest::WebProcessesBelowThisOne()) e->before.insert(pid);
          webkit_web_view_terminate_web_process(e->view);
          return G_SOURCE_REMOVE;
        },
        &ended);
  };
  std::atomic<Window*> window = nullptr;
  o.on_startup = [&](Window& w) { window = ended.window = &w; };
  o.on_shutdown = [&](Window&) { window = nullptr; };
  Error err;
  {
    Watchdog watchdog(window);
    err = shell::Run(std::move(o));
    EXPECT_FALSE(watchdog.fired()) << "the renderer's end was never reported";
  }
  ASSERT_FALSE(err) << err.Text();
  ASSERT_NE(ended.view, nullptr) << "the window's web view was not found";
  EXPECT_TRUE(ended.signalled);
  EXPECT_FALSE(ended.before.empty()) << "the page's web process was not found below the window";
  EXPECT_TRUE(ended.started.empty()) << "a web process was started for the page again";
  EXPECT_FALSE(ended.message);
  EXPECT_EQ(loads.load(), 1);
}

}  // namespace
}  // namespace kestrune::shell
