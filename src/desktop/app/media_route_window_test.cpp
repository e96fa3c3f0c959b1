// The media route and the image clipboard in the real window under a private X
// server: the page fetches registered media through the program's own scheme.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/test_wait.h"
#include "desktop/settings/media_route.h"
#include "desktop/settings/workspace_files_internal.h"
#include "desktop/settings/workspace_files_test_util.h"
#include "platform/shell/shell.h"
#include "platform/shell/xvfb_test.h"

namespace kestrune::desktop {
namespace {

std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(KESTRUNE_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class MediaWindow : public testing::WorkspaceTest {
 protected:
  std::string Url(const std::string& name, const std::string& bytes) {
    Write(W(name), bytes);
    return files_.ReadFile(name).url;
  }
};

TEST_F(MediaWindow, ThePageLoadsMediaThroughTheSchemeAndScriptNeverRuns) {
  if (!shell::shelltest::Xvfb::Get().ok()) GTEST_SKIP() << shell::shelltest::Xvfb::Get().reason();
  Json urls;
  urls["expired"] = Url("old.png", testing::TinyPNG());
  clock_.Advance(std::chrono::seconds(601));
  urls["png"] = Url("logo.png", testing::TinyPNG());
  urls["pdf"] = Url("doc.pdf", "%PDF-1.4\n" + std::string(200, 'x'));
  urls["cjk"] = Url("图.png", testing::TinyPNG());
  urls["svg"] =
      Url("evil.svg",
          "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>parent.kestrune.call(\"Pwned\")</script></svg>");
  Write(W("fake.png"), std::string("\x89PNG\r\n\x1a\n", 8) + "not really a picture");

  shell::Window* window = nullptr;
  window_ready_ = false;
  files_.copy_image_action = [&](std::string_view path) { return CopyImageFileToClipboard(window, path); };
  std::atomic<bool> pwned = false;
  Json report;
  shell::Options o;
  o.title = "media";
  o.size = {300, 200};
  o.assets = shell::Chain(
      {files_.MediaMiddleware()},
      shell::ServeFiles({{"index.html", "<!doctype html><body><script src=\"media_page.js\"></script>"},
                         {"media_page.js", ReadFixture("media_page.js")}}));
  o.methods["Urls"] = [&](const Context&, const Json&) -> Result<Json> { return urls; };
  o.methods["Pwned"] = [&](const Context&, const Json&) -> Result<Json> {
    pwned = true;
    return nullptr;
  };
  o.methods["Copy"] = [&](const Context&, const Json&) -> Result<Json> {
    return Json{files_.CopyWorkspaceImage("logo.png").Text(), files_.CopyWorkspaceImage("fake.png").Text()};
  };
  o.methods["Report"] = [&](const Context&, const Json& args) -> Result<Json> {
    report = args.at(0);
    window->Quit();
    return nullptr;
  };
  o.on_startup = [&](shell::Window& w) { window = &w; };
  std::atomic<bool> done = false;
  std::thread watchdog([&] {
    for (auto until = std::chrono::steady_clock::now() + kTestEventWait; !done && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!done && window != nullptr) window->Quit();
  });
  Error err = shell::Run(std::move(o));
  done = true;
  watchdog.join();
  ASSERT_FALSE(err) << err.Text();

  ASSERT_FALSE(report.is_null()) << "the page never reported";
  EXPECT_FALSE(report.contains("error")) << report.dump();
  EXPECT_EQ(report["get"], (Json{200, "image/png", testing::TinyPNG().size()}));
  EXPECT_NE(report["csp"].get<std::string>().find(kMediaContentSecurityPolicy), std::string::npos)
      << report["csp"];
  EXPECT_EQ(report["again"], 200);
  EXPECT_EQ(report["post"], 405);
  EXPECT_EQ(report["range"], (Json{206, "%PDF"}));
  EXPECT_EQ(report["head"], (Json{200, 0}));
  EXPECT_EQ(report["since"], 304);
  EXPECT_EQ(report["name"], "inline; filename*=utf-8''%E5%9B%BE.png");
  EXPECT_EQ(report["gone"][0], 404);
  EXPECT_NE(report["gone"][1].get<std::string>().find("sandbox"), std::string::npos);
  EXPECT_EQ(report["img"], (Json{1, 1}));
  EXPECT_FALSE(pwned) << "script in a workspace SVG ran in the program's origin";
  EXPECT_EQ(report["copy"], (Json{"", "copy image to clipboard"}));
}

}  // namespace
}  // namespace kestrune::desktop
