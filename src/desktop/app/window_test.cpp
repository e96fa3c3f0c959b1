// The real window under a private X server: the App wired into the window shell as
// the program runs it, watched from outside with xwininfo.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "base/test_wait.h"
#include "desktop/app/main_window.h"
#include "desktop/app/x_close_test_util.h"
#include "desktop/core/state_test_util.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_protected_auth.h"
#include "desktop/knowledge/knowledge_protected_testing.h"
#include "desktop/knowledge/protected_knowledge_desktop.h"
#include "desktop/tabs/tab_controller_sink.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/window_controls.h"
#include "i18n/language.h"
#include "i18n/shown.h"
#include "notify/test_bus.h"
#include "platform/shell/bridge.h"
#include "platform/shell/x11_probe_test_util.h"
#include "platform/shell/xvfb_test.h"
#include "proc/command.h"

namespace kestrune::desktop {
namespace {

#define REQUIRE_DISPLAY()                                                                            \
  do {                                                                                               \
    if (!shell::shelltest::Xvfb::Get().ok()) GTEST_SKIP() << shell::shelltest::Xvfb::Get().reason(); \
  } while (0)

// What X says of the main window; absent while it has no X window.
using WindowInfo = shell::shelltest::XWindowInfo;

std::optional<WindowInfo> QueryWindow() { return shell::shelltest::XWindowNamed("Kestrune"); }

// Waits, at most kTestEventWait, until X shows the window as wanted.
std::optional<WindowInfo> AwaitWindow(bool viewable) {
  for (auto until = std::chrono::steady_clock::now() + kTestEventWait; std::chrono::steady_clock::now() < until;) {
    auto info = QueryWindow();
    if (viewable ? info && info->viewable : !info || !info->viewable) return info;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

class Window : public testing::PrivateRootsTest {
 protected:
  Window() : runtime_("XDG_RUNTIME_DIR", dir_.Join("run")) {
    std::filesystem::create_directories(dir_.Join("run"));
    std::filesystem::create_directories(dir_.Join("state"));
    std::filesystem::create_directories(dir_.Join("config"));
  }

  // Runs the window as the program does, with worker run on a thread of its own once
  // the page is ready; a watchdog quits a window that does not end by itself.
  // at_dom_ready, when given, runs on the toolkit's thread once the page is ready.
  Error RunWindow(App& app, std::function<void(App&)> worker, std::function<void()> at_dom_ready = nullptr) {
    shell::Options o = ShellOptions(app, *CurrentDesktopRuntimePaths(), SavedInitialWindow());
    auto dom_ready = o.on_dom_ready;
    std::thread work;
    o.on_dom_ready = [&](shell::Window& w) {
      dom_ready(w);
      if (at_dom_ready) at_dom_ready();
      if (!work.joinable()) work = std::thread([&] { worker(app); });
    };
    auto startup = o.on_startup;
    o.on_startup = [&](shell::Window& w) {
      at_startup_ = QueryWindow();
      startup(w);
    };
    std::atomic<bool> done = false;
    std::thread watchdog([&] {
      for (auto until = std::chrono::steady_clock::now() + kTestEventWait; !done && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!done) app.window_controls().QuitApp();
    });
    Error err = shell::Run(std::move(o));
    done = true;
    watchdog.join();
    if (work.joinable()) work.join();
    return err;
  }

  std::optional<WindowInfo> at_startup_;
  ScopedEnv runtime_;
};

// The window is drawn in the page's own background from its first frame, in the
// theme the user chose, so nothing of another colour shows before the page does; a
// theme that follows the system gives the window the dark colours too, which it takes
// where the toolkit prefers dark once it has started (the shell's own window test).
TEST_F(Window, OpensInTheBackgroundOfTheChosenTheme) {
  const shell::Rgba dark{26, 26, 46, 255}, light{247, 247, 250, 255};
  struct Case {
    std::string config;
    std::optional<std::string> gtk_theme;
    shell::Rgba want;
    bool follows_system = false;
  } cases[] = {
      {"", std::nullopt, light},
      {"[desktop]\ntheme = \"dark\"\n", std::nullopt, dark},
      {"[desktop]\ntheme = \"Dark\"\n", std::nullopt, dark},
      {"[desktop]\ntheme = \"light\"\n", "Adwaita:dark", light},
      {"[desktop]\ntheme = \"auto\"\n", "Adwaita:dark", light, true},
      {"[desktop]\ntheme = \"auto\"\n", std::nullopt, light, true},
      {"[desktop]\ntheme = \"purple\"\n", std::nullopt, light},
      // A file that does not parse opens as the default does.
      {"[desktop\ntheme = \"dark\"\n", std::nullopt, light},
  };
  for (const Case& c : cases) {
    ScopedEnv theme({{"GTK_THEME", c.gtk_theme}});
    Write(dir_.Join("config") + "/config.toml", c.config);
    App app;
    shell::Options o = ShellOptions(app, *CurrentDesktopRuntimePaths(), SavedInitialWindow());
    const shell::Rgba& bg = o.background;
    EXPECT_EQ(std::tie(bg.red, bg.green, bg.blue, bg.alpha), std::tie(c.want.red, c.want.green, c.want.blue, c.want.alpha))
        << c.config << " " << c.gtk_theme.value_or("");
    // The loading words stay readable on it: dark on light and light on dark.
    const bool dark_text = o.loading_colour.red < 128;
    EXPECT_EQ(dark_text, c.want.red > 128) << c.config;
    ASSERT_EQ(o.system_dark.has_value(), c.follows_system) << c.config;
    if (o.system_dark) {
      const shell::Rgba& d = o.system_dark->background;
      EXPECT_EQ(std::tie(d.red, d.green, d.blue, d.alpha), std::tie(dark.red, dark.green, dark.blue, dark.alpha));
      EXPECT_GE(o.system_dark->loading_colour.red, 128) << "light words on the dark cover";
    }
  }
}

TEST_F(Window, StartsHiddenAndShowsWherePlacedOnPageReady) {
  REQUIRE_DISPLAY();
  // The test screen is 1024 wide: a corner up to 2048 is kept, beyond it centred.
  struct Case {
    std::optional<std::string> saved;
    int x, y, width, height;
  };
  std::vector<Case> cases = {
      {R"({"width":800,"height":600,"x":300,"y":200})", 300, 200, 800, 600},
      {R"({"width":800,"height":600,"x":2040,"y":100})", 2040, 100, 800, 600},
      {R"({"width":800,"height":600,"x":2060,"y":100})", 112, 84, 800, 600},
      {R"({"width":800,"height":600,"x":-20,"y":100,"maximised":true})", 112, 84, 800, 600},
  };
  for (const Case& c : cases) {
    if (c.saved) Write(State("desktop-window.json"), *c.saved);
    App app;
    std::optional<WindowInfo> shown;
    ASSERT_FALSE(RunWindow(app, [&](App& a) {
      shown = AwaitWindow(true);
      a.window_controls().QuitApp();
    }));
    EXPECT_FALSE(at_startup_ && at_startup_->viewable) << "the window was shown before the page was ready";
    ASSERT_TRUE(shown) << c.saved.value_or("");
    EXPECT_EQ(shown->x, c.x) << *c.saved;
    EXPECT_EQ(shown->y, c.y) << *c.saved;
    EXPECT_EQ(shown->width, c.width);
    EXPECT_EQ(shown->height, c.height);
  }
}

// Starts the program again with this process's environment: a second launch.
int SecondLaunch() {
  pid_t pid = fork();
  if (pid == 0) {
    execl(KESTRUNE_PROGRAM, KESTRUNE_PROGRAM, nullptr);
    _exit(127);
  }
  int status = 0;
  for (auto until = std::chrono::steady_clock::now() + kTestEventWait;
       std::chrono::steady_clock::now() < until && waitpid(pid, &status, WNOHANG) == 0;)
    usleep(10000);
  if (kill(pid, 0) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Window, TheCloseControlHidesASecondLaunchShowsAndQuitCloses) {
  REQUIRE_DISPLAY();
  App app;
  std::optional<WindowInfo> hidden, shown_again;
  int second = -2;
  ASSERT_FALSE(RunWindow(app, [&](App&) {
    if (!AwaitWindow(true)) return;
    // The window's close control, as a window manager reports a click on it.
    if (!testing::SendWindowClose("Kestrune")) return;
    hidden = AwaitWindow(false);
    second = SecondLaunch();
    shown_again = AwaitWindow(true);
    Write(dir_.Join("config") + "/config.toml", "[desktop]\nclose_behavior = \" Quit \"\n");
    testing::SendWindowClose("Kestrune");
  }));
  EXPECT_TRUE(hidden) << "the close did not hide the window";
  EXPECT_EQ(second, 0);
  EXPECT_TRUE(shown_again) << "the second launch did not show the window";
  EXPECT_EQ(app.window(), nullptr) << "the close with the quit behaviour did not end the program";
  EXPECT_TRUE(std::filesystem::exists(State("desktop-window.json")));
}

// The first close of the real window that keeps the program running says so through
// the program's own notification path: the session bus (here one of the test's own)
// and the desktop's notification service on it, which records what it is sent. It is
// remembered: the close after the window was shown again says nothing new, as the
// marker that another sender puts on the bus after it shows (one connection's calls
// arrive in order, and the program's sender keeps one).
TEST_F(Window, TheFirstCloseToTheBackgroundSaysSoOnTheSessionBus) {
  REQUIRE_DISPLAY();
  notify::testing::PrivateBus bus(KESTRUNE_SESSION_BUS_CONF);
  ASSERT_FALSE(bus.address().empty());
  notify::testing::RecordingService service(bus.address());
  ScopedEnv session({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  App app;
  std::optional<WindowInfo> hidden, hidden_again;
  std::vector<notify::testing::RecordingService::Call> first, after;
  ASSERT_FALSE(RunWindow(app, [&](App& a) {
    if (!AwaitWindow(true)) return;
    if (!testing::SendWindowClose("Kestrune")) return;
    hidden = AwaitWindow(false);
    first = service.WaitFor(1);
    a.window_controls().ShowMainWindow();
    if (!AwaitWindow(true)) return;
    testing::SendWindowClose("Kestrune");
    hidden_again = AwaitWindow(false);
    // The program's own sender, once more: anything the second close sent came before.
    a.controllers().sink().SendNotification("marker");
    after = service.WaitFor(2);
    a.window_controls().QuitApp();
  }));
  ASSERT_TRUE(hidden) << "the close did not hide the window";
  ASSERT_TRUE(hidden_again) << "the second close did not hide the window";
  ASSERT_EQ(first.size(), 1u) << "the first close said nothing on the bus";
  EXPECT_NE(first[0].message.body.find("Kestrune keeps running in the background"), std::string::npos)
      << first[0].message.body;
  EXPECT_NE(first[0].message.body.find("Quit Kestrune"), std::string::npos) << first[0].message.body;
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].message.body, "marker") << "the second close said it again";
  EXPECT_TRUE(std::filesystem::exists(State("desktop-background-close-told")));
}

TEST_F(Window, TheMenusQuitClosesInTheBackgroundMode) {
  REQUIRE_DISPLAY();
  App app;
  ASSERT_FALSE(RunWindow(app, [&](App& a) {
    AwaitWindow(true);
    for (const shell::Menu& m : a.Menu())
      for (const shell::MenuItem& item : m.items)
        if (item.label == "Quit Kestrune") item.action();
  }));
  EXPECT_EQ(app.window(), nullptr) << "the shutdown hook did not run";
}

// The labels of a menu bar's menus and of their items, each menu's as "Menu: item, item".
void MenuBarLabels(GtkWidget* widget, std::vector<std::string>& out) {
  if (GTK_IS_MENU_BAR(widget)) {
    GList* tops = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* t = tops; t != nullptr; t = t->next) {
      std::string line = gtk_menu_item_get_label(GTK_MENU_ITEM(t->data));
      line += ":";
      if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(t->data))) {
        GList* items = gtk_container_get_children(GTK_CONTAINER(sub));
        for (GList* i = items; i != nullptr; i = i->next)
          if (!GTK_IS_SEPARATOR_MENU_ITEM(i->data)) line += std::string(" ") + gtk_menu_item_get_label(GTK_MENU_ITEM(i->data));
        g_list_free(items);
      }
      out.push_back(line);
    }
    g_list_free(tops);
    return;
  }
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c != nullptr; c = c->next) MenuBarLabels(GTK_WIDGET(c->data), out);
  g_list_free(children);
}

// The window's menu bar in the system's language as the program reads it: the menus
// and the items the notice of a window closed to the background names ("choose Quit
// Kestrune in the File menu") read as that notice says them, in each language.
TEST_F(Window, TheMenuBarSpeaksTheInterfacesLanguage) {
  REQUIRE_DISPLAY();
  struct Row {
    const char* system;
    std::vector<std::string> menus;
    std::string file, quit;  // as the notice names them
  } rows[] = {
      {"zh_CN.UTF-8",
       {"文件: 设置 切换开发者工具 显示 Kestrune 退出 Kestrune", "编辑: 撤销 重做 剪切 复制 粘贴 粘贴为纯文本 删除 全选",
        "窗口: 最小化 缩放 全屏"},
       "“文件”菜单", "“退出 Kestrune”"},
      {"zh_TW.UTF-8",
       {"檔案: 設定 切換開發人員工具 顯示 Kestrune 結束 Kestrune", "編輯: 復原 取消復原 剪下 複製 貼上 貼上為純文字 刪除 全選",
        "視窗: 最小化 縮放 全螢幕"},
       "「檔案」選單", "「結束 Kestrune」"},
      {"en_US.UTF-8",
       {"File: Settings Toggle Developer Tools Show Kestrune Quit Kestrune",
        "Edit: Undo Redo Cut Copy Paste Paste and Match Style Delete Select All", "Window: Minimize Zoom Full Screen"},
       "the File menu", "choose Quit Kestrune"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.system);
    ScopedEnv system("KESTRUNE_LANG", row.system);
    i18n::DetectLanguage("");
    App app;
    std::vector<std::string> menus;
    ASSERT_FALSE(RunWindow(
        app, [&](App& a) { a.window_controls().QuitApp(); },
        [&] {
          GList* windows = gtk_window_list_toplevels();
          for (GList* w = windows; w != nullptr; w = w->next) MenuBarLabels(GTK_WIDGET(w->data), menus);
          g_list_free(windows);
        }));
    EXPECT_EQ(menus, row.menus);
    // The notice that names them says the same words.
    const std::string notice(i18n::Say(i18n::text::kRunningInBackground));
    for (const std::string& named : {row.file, row.quit})
      EXPECT_NE(notice.find(named), std::string::npos) << named << " in " << notice;
  }
  i18n::DetectLanguage("");
}

// The interface's language changed on the general settings page while the window
// runs: the menu bar says its menus and items in the new language at once, as the
// page does, with no restart; "" turns it back to the system's.
TEST_F(Window, TheMenuBarTurnsWithTheLanguageChosenWhileItRuns) {
  REQUIRE_DISPLAY();
  ScopedEnv system("KESTRUNE_LANG", "en_US.UTF-8");
  i18n::DetectLanguage("");
  App app;
  // The menu bar's labels as the window's thread has them now.
  auto labels = [] {
    std::promise<std::vector<std::string>> read;
    auto future = read.get_future();
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          std::vector<std::string> menus;
          GList* windows = gtk_window_list_toplevels();
          for (GList* w = windows; w != nullptr; w = w->next) MenuBarLabels(GTK_WIDGET(w->data), menus);
          g_list_free(windows);
          static_cast<std::promise<std::vector<std::string>>*>(data)->set_value(std::move(menus));
          return G_SOURCE_REMOVE;
        },
        &read);
    if (future.wait_for(kTestEventWait) != std::future_status::ready) return std::vector<std::string>{"(no answer)"};
    return future.get();
  };
  const struct {
    const char* chosen;
    std::vector<std::string> menus;
  } steps[] = {
      {"zh-TW",
       {"檔案: 設定 切換開發人員工具 顯示 Kestrune 結束 Kestrune", "編輯: 復原 取消復原 剪下 複製 貼上 貼上為純文字 刪除 全選",
        "視窗: 最小化 縮放 全螢幕"}},
      {"zh",
       {"文件: 设置 切换开发者工具 显示 Kestrune 退出 Kestrune", "编辑: 撤销 重做 剪切 复制 粘贴 粘贴为纯文本 删除 全选",
        "窗口: 最小化 缩放 全屏"}},
      {"",
       {"File: Settings Toggle Developer Tools Show Kestrune Quit Kestrune",
        "Edit: Undo Redo Cut Copy Paste Paste and Match Style Delete Select All", "Window: Minimize Zoom Full Screen"}},
  };
  std::vector<std::vector<std::string>> seen;
  std::vector<std::string> answers;
  ASSERT_FALSE(RunWindow(app, [&](App& a) {
    shell::Methods m = a.Methods();
    for (const auto& step : steps) {
      answers.push_back(shell::Dispatch(m, Context::Background(),
                                        Json{{"name", "SetDesktopLanguage"}, {"args", Json::array({step.chosen})}}.dump()));
      seen.push_back(labels());
    }
    a.window_controls().QuitApp();
  }));
  ASSERT_EQ(seen.size(), std::size(steps));
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(steps[i].chosen);
    EXPECT_EQ(answers[i], R"({"result":null})");
    EXPECT_EQ(seen[i], steps[i].menus);
  }
  i18n::DetectLanguage("");
}

TEST_F(Window, SigtermCloses) {
  REQUIRE_DISPLAY();
  App app;
  ASSERT_FALSE(RunWindow(app, [&](App&) {
    AwaitWindow(true);
    raise(SIGTERM);
  }));
  EXPECT_EQ(app.window(), nullptr);
  EXPECT_TRUE(std::filesystem::exists(State("desktop-window.json")));
}

struct AcceptingConfirmer final : ProtectedActionConfirmer {
  Error Confirm(const ProtectedNativeConfirmationRequest&) override { return {}; }
};
struct AcceptingOwner final : PlatformProtectedAuthenticator {
  Error Authenticate(std::string_view) override { return {}; }
};

// The clearing timers' waits, each ending when the test fires it (or its context ends).
struct FiredWaits {
  std::mutex mu;
  std::condition_variable cv;
  int asked = 0, fired = 0;
  bool Wait(const Context& ctx, std::chrono::milliseconds) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard l(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    const int mine = asked++;
    cv.notify_all();
    cv.wait(lock, [&] { return fired > mine || ctx.Done(); });
    return fired > mine;
  }
  // Once n waits have begun, lets the n-th end.
  bool FireWhenAsked(int n) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kTestEventWait, [&] { return asked >= n; })) return false;
    fired = n;
    cv.notify_all();
    return true;
  }
};

// What another client of the display pastes, once it is want (or after kTestEventWait,
// what it last pasted).
std::string PastedOnceItIs(const std::string& want) {
  std::string got;
  for (auto until = std::chrono::steady_clock::now() + kTestEventWait; std::chrono::steady_clock::now() < until;) {
    got = shell::shelltest::ToolOutput("xclip", {"-selection", "clipboard", "-o"});
    if (got == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return got;
}

bool ClearingEnded(KnowledgeDesktop& bridge) {
  for (auto until = std::chrono::steady_clock::now() + kTestEventWait;
       std::chrono::steady_clock::now() < until && bridge.protected_knowledge().clipboard().ProtectedClipboardArmedForTesting();)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !bridge.protected_knowledge().clipboard().ProtectedClipboardArmedForTesting();
}

// A protected value copied from the vault reaches the display's clipboard for other
// clients to paste, and after the clearing delay is gone from it; a second value
// copied before the delay replaces the first and is cleared on its own timer; when
// another client took the clipboard meanwhile, what that client put there stays.
TEST_F(Window, ACopiedProtectedValueLeavesTheDisplaysClipboardUnlessReplaced) {
  REQUIRE_DISPLAY();
  ASSERT_TRUE(shell::shelltest::ToolInstalled("xclip")) << "xclip is missing";
  const std::string secret = "sk-proj-window-clipboard-0123456789";
  const std::string second = "sk-proj-window-clipboard-second-9876543210";
  App app;
  auto waits = std::make_shared<FiredWaits>();
  KnowledgeDesktopSeams seams;
  seams.protected_credential_store = [k = std::make_shared<testing::MemoryKeychain>()] { return k; };
  seams.protected_confirmer = std::make_shared<AcceptingConfirmer>();
  seams.protected_authenticator = std::make_shared<AcceptingOwner>();
  seams.protected_clipboard_wait = [waits](const Context& ctx, std::chrono::milliseconds d) {
    return waits->Wait(ctx, d);
  };
  ASSERT_FALSE(app.knowledge()->ReplaceSeamsForTesting(std::move(seams)));
  std::string placed, after_delay, replaced, after_second, theirs, after_theirs;
  bool cleared = false, second_cleared = false, left_alone = false;
  ASSERT_FALSE(RunWindow(app, [&](App& a) {
    auto m = a.Methods();
    auto call = [&](const std::string& method, Json request) {
      auto got = m[method](Context::Background(), Json::array({std::move(request)}));
      EXPECT_TRUE(got) << method << ": " << got.error().Text();
      return got ? *got : Json();
    };
    auto capability = [&](const std::string& purpose, const std::string& item) {
      return call("KnowledgeConfirmProtectedAction",
                  Json{{"purpose", purpose}, {"itemId", item}})["capability"];
    };
    auto save = [&](const std::string& value) {
      const Json saved = call("KnowledgeSaveProtected", Json{{"capability", capability("save", "")},
                                                             {"category", "api_key"},
                                                             {"service", "GitHub"},
                                                             {"secret", value}});
      return saved.is_object() ? saved["item"]["id"].get<std::string>() : "";
    };
    const std::string id = save(secret), other = save(second);
    auto copy = [&](const std::string& item) {
      call("KnowledgeCopyProtected", Json{{"capability", capability("copy", item)}, {"id", item}});
    };

    copy(id);
    placed = PastedOnceItIs(secret);
    if (waits->FireWhenAsked(1)) cleared = ClearingEnded(*a.knowledge());
    after_delay = PastedOnceItIs("");

    // The first value's timer (wait 2) ends unfired when the second is copied.
    copy(id);
    copy(other);
    replaced = PastedOnceItIs(second);
    if (waits->FireWhenAsked(3)) second_cleared = ClearingEnded(*a.knowledge());
    after_second = PastedOnceItIs("");

    copy(id);
    PastedOnceItIs(secret);
    // xclip serves its text from the background until another owner comes.
    proc::Command offer(Context::Background(), "xclip", {"-selection", "clipboard", "-i"});
    offer.std_in = proc::Stdio::From("words of my own");
    EXPECT_FALSE(offer.Run());
    theirs = PastedOnceItIs("words of my own");
    if (waits->FireWhenAsked(4)) left_alone = ClearingEnded(*a.knowledge());
    after_theirs = shell::shelltest::ToolOutput("xclip", {"-selection", "clipboard", "-o"});
    (void)a.window()->WriteClipboardText("done", false);  // ends the xclip in the background
    a.window_controls().QuitApp();
  }));
  EXPECT_EQ(placed, secret) << "the copied value never reached the display's clipboard";
  EXPECT_TRUE(cleared) << "the clearing never ended";
  EXPECT_EQ(after_delay, "") << "the value stayed after its delay";
  EXPECT_EQ(replaced, second);
  EXPECT_TRUE(second_cleared) << "the second value's clearing never ended";
  EXPECT_EQ(after_second, "") << "the second value stayed after its delay";
  EXPECT_EQ(theirs, "words of my own");
  EXPECT_TRUE(left_alone) << "the second clearing never ended";
  EXPECT_EQ(after_theirs, "words of my own") << "the clearing took what another client copied";
}

// The save of a strict item is let through (its password is no test's to know); every
// later proof is the program's own: the device owner's dialog in the App's window,
// checked by the system's PAM policy.
struct OwnerAfterTheSave final : PlatformProtectedAuthenticator {
  explicit OwnerAfterTheSave(App& a) : app(a) {}
  Error Authenticate(std::string_view reason) override {
    if (calls++ == 0) return {};
    return NewWindowProtectedAuthenticator(app.window())->Authenticate(reason);
  }
  App& app;
  std::atomic<int> calls{0};
};

// Answers the next password dialog of the window as a person does, from the keyboard
// through the X server: a dialog other than the last one answered, focused, "wrong"
// and Return typed. False when none came.
bool TypeAWrongPassword(std::string& last) {
  for (auto until = std::chrono::steady_clock::now() + kTestEventWait; std::chrono::steady_clock::now() < until;) {
    std::istringstream ids(shell::shelltest::ToolOutput(
        "xdotool", {"search", "--onlyvisible", "--name", std::string(i18n::Say(i18n::text::kOwnerPasswordTitle))}));
    std::string id;
    if (ids >> id && id != last) {
      last = id;
      shell::shelltest::ToolOutput("xdotool", {"windowfocus", "--sync", id});
      shell::shelltest::ToolOutput("xdotool", {"type", "--delay", "60", "wrong"});
      shell::shelltest::ToolOutput("xdotool", {"key", "Return"});
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// A strict item's reveal in the App's window with three wrong owner passwords, typed
// into the real dialog and checked by the system's own policy: the program lives on
// and says the password was not accepted, round after round (KESTRUNE_OWNER_REVEAL_
// ROUNDS, a few by default).
TEST_F(Window, ThreeWrongOwnerPasswordsForAStrictRevealSaySo) {
  REQUIRE_DISPLAY();
  ASSERT_TRUE(shell::shelltest::ToolInstalled("xdotool")) << "xdotool is missing";
  const char* wanted = std::getenv("KESTRUNE_OWNER_REVEAL_ROUNDS");
  const int rounds = wanted != nullptr ? std::max(1, std::atoi(wanted)) : 2;
  App app;
  auto owner = std::make_shared<OwnerAfterTheSave>(app);
  KnowledgeDesktopSeams seams;
  seams.protected_credential_store = [k = std::make_shared<testing::MemoryKeychain>()] { return k; };
  seams.protected_confirmer = std::make_shared<AcceptingConfirmer>();
  seams.protected_authenticator = owner;
  ASSERT_FALSE(app.knowledge()->ReplaceSeamsForTesting(std::move(seams)));
  std::vector<std::string> answers;
  int typed = 0;
  bool unknown_user = false;
  ASSERT_FALSE(RunWindow(app, [&](App& a) {
    auto m = a.Methods();
    auto call = [&](const std::string& method, Json request) {
      return m[method](Context::Background(), Json::array({std::move(request)}));
    };
    auto capability = [&](const std::string& purpose, const std::string& item) {
      auto got = call("KnowledgeConfirmProtectedAction", Json{{"purpose", purpose}, {"itemId", item}});
      return got ? (*got)["capability"] : Json();
    };
    auto saved = call("KnowledgeSaveProtected", Json{{"capability", capability("save", "")},
                                                       {"category", "api_key"},
                                                       {"service", "GitHub"},
                                                       {"secret", "sk-strict-reveal-0123456789"},
                                                       {"localMode", "strict"}});
    EXPECT_TRUE(saved) << saved.error().Text();
    const std::string id = saved ? (*saved)["item"]["id"].get<std::string>() : "";
    for (int round = 0; saved && round < rounds && !unknown_user; ++round) {
      std::string last;
      std::thread person([&] {
        for (int i = 0; i < 3 && TypeAWrongPassword(last); ++i) ++typed;
      });
      auto shown = call("KnowledgeRevealProtected", Json{{"capability", capability("reveal", id)}, {"id", id}});
      person.join();
      answers.push_back(shown ? shown->dump() : shown.error().Text());
      // A user the system's check does not know is refused before anything is asked,
      // and a policy may refuse without asking: then there is no dialog to try.
      unknown_user = typed == 0 && !shown;
    }
    a.window_controls().QuitApp();
  }));
  if (unknown_user) GTEST_SKIP() << "the system's password policy asks this user nothing: " << answers.back();
  ASSERT_EQ(answers.size(), size_t(rounds));
  EXPECT_EQ(typed, 3 * rounds) << "each reveal asks three times";
  for (const std::string& answer : answers) EXPECT_EQ(answer, kErrProtectedOwnerPasswordRefused.Text());
}

}  // namespace
}  // namespace kestrune::desktop

// The toolkit's own allocations that live until the process ends (font caches, the
// script engine's per-thread data) are not leaks of this code.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libgtk-3.so\nleak:libgdk-3.so\n"
         "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libwebkit2gtk-4.1.so\n";
}
