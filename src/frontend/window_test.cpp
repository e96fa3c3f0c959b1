// The built page in the real WebKitGTK window under a private X server, driven
// through WebKitWebDriver: the page loads from the program, a turn streams in through
// the window's event path, and a screenshot stays in the test output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/env.h"
#include "base/hash.h"
#include "desktop/state_test_util.h"
#include "frontend/test_output.h"
#include "platform/shell/webdriver_test_util.h"
#include "platform/shell/xvfb_test.h"

namespace kestrune::frontend {
namespace {

class Window : public desktop::testing::PrivateRootsTest {
 protected:
  Window() : runtime_("XDG_RUNTIME_DIR", dir_.Join("run")) {
    std::filesystem::create_directories(dir_.Join("run"));
  }
  ScopedEnv runtime_;
};

// Waits in the page for the workbench, streams the turn and waits for its end; then
// reads what the page shows.
constexpr const char* kStreamTurn = R"js(
const done = arguments[arguments.length - 1];
const until = (test, ms = 60000) => new Promise((ok, fail) => {
  const end = Date.now() + ms;
  const poll = () =>
    test() ? ok() : Date.now() < end ? setTimeout(poll, 25) : fail(new Error("timed out: " + test));
  poll();
});
until(() => document.querySelector("#workbench"))
  .then(() => kestrune.call("EmitTestTurn"))
  .then(() => until(() => document.querySelector(".turn-end")))
  .then(() => done({
    strong: [...document.querySelectorAll(".msg-assistant strong")].map((e) => e.textContent),
    tool: document.querySelector(".tool")?.dataset.state ?? "",
    end: document.querySelector(".turn-end").textContent,
    platform: document.body.dataset.platform ?? "",
  }), (e) => done({error: e.message}));
)js";

TEST_F(Window, TheBuiltPageLoadsAndATurnStreams) {
  if (!shell::shelltest::Xvfb::Get().ok()) GTEST_SKIP() << shell::shelltest::Xvfb::Get().reason();
  shell::shelltest::Driver d;
  if (!d.started()) GTEST_SKIP() << "WebKitWebDriver is not installed (scripts/install-deps.sh installs it)";
  ASSERT_TRUE(d.Ready());
  std::string why;
  std::string id = d.StartSession(KESTRUNE_WINDOW_FIXTURE, &why);
  ASSERT_FALSE(id.empty()) << why;

  auto seen = d.RunAsync(id, kStreamTurn, Json::array());
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->contains("error")) << seen->dump();
  EXPECT_EQ((*seen)["strong"], Json::array({"fixed"}));
  EXPECT_EQ((*seen)["tool"], "tool_result");
  EXPECT_EQ((*seen)["end"], "Turn failed (provider_error): the model service went away");
  EXPECT_EQ((*seen)["platform"], "linux");

  // The screenshot shows what was painted: let the page paint the turn first.
  d.RunAsync(id,
             "const done = arguments[arguments.length - 1];"
             "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));",
             Json::array());
  auto shot = d.Send("GET", "/session/" + id + "/screenshot");
  ASSERT_TRUE(shot && shot->is_string());
  auto png = Base64StdDecode(shot->get<std::string>());
  ASSERT_TRUE(png) << png.error().Text();
  EXPECT_EQ(png->substr(1, 3), "PNG");
  std::ofstream(testing::OutputPath("workbench-window.png"), std::ios::binary) << *png;
  d.Send("DELETE", "/session/" + id);
}

}  // namespace
}  // namespace kestrune::frontend

// The toolkit's own allocations that live until the process ends are not leaks of
// this code.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libgtk-3.so\nleak:libgdk-3.so\n"
         "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libwebkit2gtk-4.1.so\n";
}
