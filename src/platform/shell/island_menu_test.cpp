// The floating window's context menu in its real window under a private X server:
// a responder on the toolkit's loop finds the open menu and chooses from it as a
// person would. The menu waits for its choice on the window's own loop, never in a
// loop of its own, and one open when the window ends closes with it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/test_wait.h"
#include "platform/shell/island_native.h"
#include "platform/shell/island_window.h"
#include "platform/shell/xvfb_test.h"

namespace kestrune::shell {
namespace {

using std::chrono::steady_clock;

// Chooses the entry titled choose in the next menu that shows, noting how deep in
// main loops the toolkit's thread was while it stood open; with quit set it ends the
// window instead.
struct MenuResponder {
  std::string choose;
  Window* quit = nullptr;
  std::atomic<int> depth{0};
  std::atomic<bool> answered{false};
};

GtkWidget* OpenMenu() {
  GtkWidget* open = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l != nullptr; l = l->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
    if (child != nullptr && GTK_IS_MENU(child) && gtk_widget_get_visible(child)) open = child;
  }
  g_list_free(tops);
  return open;
}

gboolean AnswerMenu(gpointer data) {
  auto* r = static_cast<MenuResponder*>(data);
  GtkWidget* menu = OpenMenu();
  if (menu == nullptr) return G_SOURCE_CONTINUE;
  r->depth = g_main_depth();
  if (r->quit != nullptr) {
    r->quit->Quit();
  } else {
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* l = items; l != nullptr; l = l->next)
      if (GTK_IS_MENU_ITEM(l->data) && r->choose == gtk_menu_item_get_label(GTK_MENU_ITEM(l->data)))
        gtk_menu_shell_activate_item(GTK_MENU_SHELL(menu), GTK_WIDGET(l->data), TRUE);
    g_list_free(items);
  }
  r->answered = true;
  return G_SOURCE_REMOVE;
}

TEST(IslandMenu, TheMenuWaitsOnTheWindowsOwnLoopAndClosesWithTheWindow) {
  if (!shelltest::Xvfb::Get().ok()) GTEST_SKIP() << shelltest::Xvfb::Get().reason();
  const std::vector<IslandMenuEntry> entries = {
      {"First", "first", false, std::nullopt},
      {"", "", true, std::nullopt},
      {"Second", "second", false, std::nullopt},
      {"Quiet", "silence", false, true}};
  MenuResponder choosing{"Second"}, ending;
  std::vector<std::string> told;  // toolkit's thread
  std::atomic<bool> first_returned{false};
  bool told_before_return = false;
  std::atomic<int> first = -1, second = -1;
  std::thread worker;
  IslandOptions o;
  o.title = "island menu";
  o.size = {124, 54};
  o.input.menu_action = [&](const std::string& action) {
    told.push_back(action);
    told_before_return = !first_returned;
  };
  o.on_startup = [&](Window& w) {
    w.Show();
    ending.quit = &w;
    worker = std::thread([&] {
      IslandNative* island = w.Island();
      // Shown once the window is mapped, which the window system does in its time.
      auto show = [&](MenuResponder& r) {
        g_timeout_add(20, AnswerMenu, &r);
        for (auto until = steady_clock::now() + kTestEventWait; steady_clock::now() < until;) {
          if (island->ShowMenu(entries)) return 1;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 0;
      };
      first = show(choosing);
      first_returned = true;
      second = show(ending);
    });
  };
  ASSERT_FALSE(RunIsland(std::move(o)));
  worker.join();
  ASSERT_EQ(first.load(), 1) << "the menu never showed";
  EXPECT_TRUE(choosing.answered);
  EXPECT_EQ(choosing.depth.load(), 1) << "the menu ran a main loop of its own";
  EXPECT_EQ(told, std::vector<std::string>{"second"});
  EXPECT_TRUE(told_before_return) << "the choice was told after the menu's caller went on";
  // The window ended while the second menu was open: its caller was let go, and the
  // menu did not stay.
  EXPECT_EQ(second.load(), 1);
  EXPECT_TRUE(ending.answered);
  EXPECT_EQ(ending.depth.load(), 1);
}

}  // namespace
}  // namespace kestrune::shell

// What the toolkit keeps for the life of the process is no leak of the window's.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n";
}
