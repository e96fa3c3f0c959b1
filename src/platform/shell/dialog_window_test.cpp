// The real window's folder and message dialogs under a private X server. A
// responder on the GTK main loop (which a modal dialog keeps running in its nested
// loop) finds the open dialog and answers or cancels it as a person would; that it
// runs at all while the dialog is open shows the loop is not blocked.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/shell/assets.h"
#include "platform/shell/shell.h"
#include "platform/shell/xvfb_test.h"

namespace kestrune::shell {
namespace {

// Answers the next dialog that shows up: response for a file chooser once it shows
// folder, else response for any other dialog.
struct Responder {
  int response = GTK_RESPONSE_CANCEL;
  std::string folder;  // wait until the chooser shows this folder before answering
  std::atomic<int> ticks{0};
  std::atomic<bool> answered{false};
};

gboolean Respond(gpointer data) {
  auto* r = static_cast<Responder*>(data);
  ++r->ticks;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l != nullptr; l = l->next) {
    if (!GTK_IS_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
    if (GTK_IS_FILE_CHOOSER(l->data) && !r->folder.empty()) {
      gchar* at = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(l->data));
      bool there = at != nullptr && r->folder == at;
      g_free(at);
      if (!there) continue;
    }
    gtk_dialog_response(GTK_DIALOG(l->data), r->response);
    r->answered = true;
    break;
  }
  g_list_free(tops);
  return r->answered ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

TEST(ShellDialogs, TheFolderAndMessageDialogsOpenAndAreAnsweredOrCancelled) {
  if (!shelltest::Xvfb::Get().ok()) GTEST_SKIP() << shelltest::Xvfb::Get().reason();
  unsetenv("GTK_USE_PORTAL");  // the toolkit's own chooser, not a desktop portal
  const std::string folder = std::filesystem::temp_directory_path().string();
  Responder pick{GTK_RESPONSE_ACCEPT, folder}, cancel{GTK_RESPONSE_CANCEL, folder}, press{1, ""},
      close{GTK_RESPONSE_DELETE_EVENT, ""};
  Result<std::optional<std::string>> picked = std::nullopt, cancelled = std::nullopt;
  Result<std::string> pressed = std::string(), closed = std::string();
  std::thread worker;
  Options o;
  o.size = {400, 300};
  o.assets = ServeFiles({{"index.html", "<p>dialogs</p>"}});
  o.on_dom_ready = [&](Window& w) {
    worker = std::thread([&] {
      auto ask_folder = [&](Responder& r) {
        g_timeout_add(20, Respond, &r);
        return w.FolderDialog({"Choose working folder", folder});
      };
      picked = ask_folder(pick);
      cancelled = ask_folder(cancel);
      MessageDialogOptions m{MessageKind::kQuestion,
                             "Delete session?",
                             "It moves to the trash.",
                             {"Cancel", "Delete"},
                             "Cancel"};
      g_timeout_add(20, Respond, &press);
      pressed = w.MessageDialog(m);
      g_timeout_add(20, Respond, &close);
      closed = w.MessageDialog(m);
      w.Quit();
    });
  };
  ASSERT_FALSE(shell::Run(std::move(o)));
  worker.join();
  ASSERT_TRUE(picked) << picked.error().Text();
  ASSERT_TRUE(picked->has_value()) << "the chosen folder comes back";
  EXPECT_EQ(std::filesystem::path(**picked), std::filesystem::path(folder));
  ASSERT_TRUE(cancelled) << cancelled.error().Text();
  EXPECT_FALSE(cancelled->has_value()) << "a cancelled dialog chooses nothing";
  ASSERT_TRUE(pressed);
  EXPECT_EQ(*pressed, "Delete");
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, "Cancel") << "closing it otherwise gives the default button";
  for (Responder* r : {&pick, &cancel, &press, &close}) EXPECT_TRUE(r->answered);
}

}  // namespace
}  // namespace kestrune::shell

// The toolkit's own allocations that live until the process ends (font caches, the
// script engine's per-thread data) are not leaks of this code.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libgtk-3.so\nleak:libgdk-3.so\n"
         "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libwebkit2gtk-4.1.so\n";
}
