// The real window whose page follows the system's light or dark style, under a
// private X server: its cover is drawn in the dark colours exactly where the page's
// prefers-color-scheme is dark, as the toolkit's settings say (the settings a
// desktop's settings daemon or settings.ini give, set here on the toolkit itself).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/test_wait.h"
#include "platform/shell/assets.h"
#include "platform/shell/shell.h"
#include "platform/shell/x11_probe_test_util.h"
#include "platform/shell/xvfb_test.h"

namespace kestrune::shell {
namespace {

// The page's colours: orange where it is drawn light, blue where dark.
constexpr const char* kSchemePage = R"(<style>body{margin:0;background:#FF8000}
@media (prefers-color-scheme: dark){body{background:#0080FF}}</style><img src="held.png">)";

struct SchemeRow {
  const char* name;
  gboolean prefer_dark;
  // The toolkit's theme name; null leaves it.
  const char* theme_name;
  const char* cover;
  const char* page;
};

const SchemeRow kSchemeRows[] = {
    {"NoDarkWish", FALSE, nullptr, "#F7F7FA", "#FF8000"},
    {"ADarkVariantAskedFor", TRUE, nullptr, "#1A1A2E", "#0080FF"},
    {"AThemeNamedDark", FALSE, "Adwaita-dark", "#1A1A2E", "#0080FF"},
};

class WindowScheme : public ::testing::TestWithParam<SchemeRow> {};

TEST_P(WindowScheme, TheCoverIsDarkWhereThePageIsDark) {
  if (!shelltest::Xvfb::Get().ok()) GTEST_SKIP() << shelltest::Xvfb::Get().reason();
  const SchemeRow& row = GetParam();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkSettings* settings = gtk_settings_get_default();
  gboolean was_dark = FALSE;
  gchar* was_theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &was_dark, "gtk-theme-name", &was_theme, nullptr);
  g_object_set(settings, "gtk-application-prefer-dark-theme", row.prefer_dark, nullptr);
  if (row.theme_name != nullptr) g_object_set(settings, "gtk-theme-name", row.theme_name, nullptr);

  std::mutex mu;
  std::condition_variable cv;
  bool covered = false;
  std::string cover_pixel, page_pixel;
  Window* window = nullptr;
  std::thread watcher;
  // Reads the screen until the pixel is one of want. Both reads share one bound, far
  // above any loaded run and below the test program's own limit, so that a window
  // that never shows the cover still ends the test with what it showed.
  const auto until = std::chrono::steady_clock::now() + kTestEventWait;
  auto await_pixel = [until](const std::set<std::string>& want) {
    std::string seen;
    while (std::chrono::steady_clock::now() < until && !want.contains(seen)) seen = shelltest::ScreenPixel(200, 150);
    return seen;
  };
  Options o;
  o.size = {400, 300};
  o.background = {247, 247, 250, 255};
  o.loading_colour = {87, 92, 108, 255};
  o.system_dark = Options::DarkColours{{26, 26, 46, 255}, {154, 154, 184, 255}};
  Handler files = ServeFiles({{"index.html", kSchemePage}});
  // The page's load waits on its image until the cover was read, so the cover is up.
  o.assets = [&](const Request& r) {
    if (r.path != "/held.png") return files(r);
    std::unique_lock lock(mu);
    cv.wait_for(lock, kTestEventWait, [&] { return covered; });
    return TextResponse(404, "no image");
  };
  o.on_startup = [&](Window& w) {
    window = &w;
    watcher = std::thread([&] {
      cover_pixel = await_pixel({"#F7F7FA", "#1A1A2E"});
      {
        std::lock_guard lock(mu);
        covered = true;
      }
      cv.notify_all();
      page_pixel = await_pixel({"#FF8000", "#0080FF"});
      window->Quit();
    });
  };
  const Error err = shell::Run(std::move(o));
  if (watcher.joinable()) watcher.join();
  g_object_set(settings, "gtk-application-prefer-dark-theme", was_dark, nullptr);
  if (row.theme_name != nullptr) g_object_set(settings, "gtk-theme-name", was_theme, nullptr);
  g_free(was_theme);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(cover_pixel, row.cover) << "the cover";
  EXPECT_EQ(page_pixel, row.page) << "the page";
}

INSTANTIATE_TEST_SUITE_P(Toolkit, WindowScheme, ::testing::ValuesIn(kSchemeRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune::shell
