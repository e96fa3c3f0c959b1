// The text of the page's controls grows with the text scale: every button and field
// on the workbench, on each settings page and in the knowledge library is drawn at
// the size it had at the default scale, times the scale, so that a person who chose
// the largest text reads the buttons as they read the text around them.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "pagetest/every_settings_page.h"
#include "pagetest/layout_check.h"
#include "pagetest/live_app.h"
#include "pagetest/page_scenarios.h"
#include "pagetest/test_output.h"
#include "pagetest/walk_check.h"

namespace kestrune::frontend {
namespace {

using namespace testing;

// The share of the text scale each kind of control is drawn at, the first kind a
// control is of counting: what the controls were at the default text (14 px), where
// the page makes some smaller on purpose (the session toolbar, the sidebar's tools),
// and buttons at the 13.33 px the engine gave them. A control drawn at any other
// size, at any scale, is named with what it got.
constexpr const char* kShares = R"js([
  ["#session-controls select, #session-controls .menu-face", 12 / 14],
  [".tree-actions > button, .tree-menu > summary", 0.85],
  ["input, select, textarea, summary", 1],
  ["button", 40 / 42]
])js";

// Every shown button and field in the root that is drawn at another size than its
// kind's share of the root's text: what it is (its parent's first class, its tag and
// its own first class or label), the size it has and the one it should have; and how
// many were read, so that a page with none does not pass.
constexpr const char* kControlSizes = R"js((root) => {
  const shares = SHARES;
  const scope = root ? document.querySelector(root) : document;
  const rootPx = parseFloat(getComputedStyle(document.documentElement).fontSize);
  const wrong = [];
  let read = 0;
  for (const e of scope ? scope.querySelectorAll("button, input, select, textarea, summary") : []) {
    if (!e.checkVisibility({ checkVisibilityCSS: true })) continue;
    if (e.tagName === "INPUT" && /^(checkbox|radio|range|color|file|hidden)$/.test(e.type)) continue;
    ++read;
    const [, share] = shares.find(([kind]) => e.matches(kind));
    const px = parseFloat(getComputedStyle(e).fontSize);
    if (Math.abs(px - share * rootPx) > 0.05) {
      const name = e.classList[0] ?? e.getAttribute("aria-label") ?? e.textContent.trim().slice(0, 24);
      const parent = e.parentElement?.classList[0] ?? e.parentElement?.id ?? "";
      wrong.push(`${parent} > ${e.tagName.toLowerCase()}.${name}: ${px}px, not ${(share * rootPx).toFixed(2)}px`);
    }
  }
  return { read, wrong, root: rootPx, text: read ? "" : (scope?.textContent ?? "").trim().slice(0, 120) };
})js";

std::string SizesCheck() {
  std::string check = kControlSizes;
  check.replace(check.find("SHARES"), 6, kShares);
  return check;
}

struct Scale {
  const char* name;
  const char* language;
  bool largest;
  double root_px;
  // The session toolbar's knowledge control in that language.
  const char* knowledge;
};

class ControlSizes : public LiveApp, public ::testing::WithParamInterface<Scale> {};

TEST_P(ControlSizes, GrowWithTheTextScale) {
  REQUIRE_BROWSER();
  const Scale& s = GetParam();
  if (s.largest) WalkLanguageInConfig(dir_.Join("config") + "/config.toml", s.language);
  Start();
  const std::string check = SizesCheck();
  // Each page is read once the window is shown: in Chinese it stays hidden until the
  // words are in, and no control is in sight before then.
  auto workbench = page_.Run(Steps({WalkWindow(), WaitShown(".status-ready"), Eval(check.c_str(), nullptr),
                                    Eval(kLayoutFaults, "workbench")}), 0,
                             OutputPath(std::string("control-sizes-workbench-") + s.name + ".png"));
  ASSERT_TRUE(workbench) << workbench.error().Text();
  ExpectOnlyBoundCalls(*workbench);
  ASSERT_FALSE(page_.Emit("app:open-settings", Json::object()));
  auto settings = page_.Run(Steps({WalkWindow(), WaitShown("#settings:not([hidden]) .settings-nav-item"),
                                   Eval(kEverySettingsPage, Json{{"mask", ".settings-page:not([hidden])"}, {"check", check}}),
                                   Eval(kEverySettingsPage, Json{{"mask", "settings"}, {"check", kLayoutFaults}}),
                                   Click("#settings .settings-back"), WaitFor("#settings[hidden]")}),
                            0, OutputPath(std::string("control-sizes-settings-") + s.name + ".png"));
  ASSERT_TRUE(settings) << settings.error().Text();
  ExpectOnlyBoundCalls(*settings);
  auto library = page_.Run(Steps({WalkWindow(), Control(s.knowledge), WaitFor(".knowledge-library-open"), Click(".knowledge-library-open"),
                                  WaitFor("#knowledge-library:not([hidden]) .knowledge-overview"),
                                  Eval(check.c_str(), "#knowledge-library"), Eval(kLayoutFaults, "knowledge library")}),
                           0, OutputPath(std::string("control-sizes-library-") + s.name + ".png"));
  ASSERT_TRUE(library) << library.error().Text();
  ExpectOnlyBoundCalls(*library);

  // Each page's controls, by page: the workbench, each settings page, the library.
  std::map<std::string, Json> pages{{"workbench", workbench->results[0]}, {"knowledge library", library->results[0]}};
  ASSERT_TRUE(settings->results[0].is_object()) << settings->results[0];
  for (const auto& [id, got] : settings->results[0].items()) pages["settings " + id] = got;
  EXPECT_GT(pages.size(), 10u) << "settings pages read";
  for (const auto& [page, got] : pages) {
    ASSERT_TRUE(got.is_object()) << page << ": " << got;
    EXPECT_EQ(got["root"], s.root_px) << page;
    EXPECT_EQ(got["wrong"], Json::array()) << page << " at " << s.name << ":\n" << got["wrong"].dump(1);
  }
  // And in the smallest window nothing runs past its box or is hidden by it.
  EXPECT_EQ(workbench->results[1], Json::array()) << s.name << ": " << workbench->results[1].dump(1);
  EXPECT_EQ(library->results[1], Json::array()) << s.name << ": " << library->results[1].dump(1);
  ASSERT_EQ(settings->results[1].size(), settings->results[0].size()) << settings->results[1];
  for (const auto& [id, faults] : settings->results[1].items())
    EXPECT_EQ(faults, Json::array()) << s.name << " settings " << id << ": " << faults.dump(1);
  for (const char* page : {"workbench", "knowledge library", "settings general", "settings plugins", "settings overview"})
    EXPECT_GT(pages[page]["read"].get<int>(), 2) << page << ": its controls were not read: " << pages[page]["text"];
}

constexpr Scale kScales[] = {
    {"default_en", "en", false, 14, "Knowledge"}, {"largest_en", "en", true, 18, "Knowledge"}, {"largest_zh", "zh", true, 18, "知识"}};
INSTANTIATE_TEST_SUITE_P(Scales, ControlSizes, ::testing::ValuesIn(kScales),
                         [](const ::testing::TestParamInfo<Scale>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune::frontend
