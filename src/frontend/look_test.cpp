// How the workbench reads in Chromium against the real App: the contrast of its
// pickers, the answer of File › Settings on each page, and the tab strip's names.
#include <gtest/gtest.h>

#include <filesystem>

#include "frontend/live_app.h"
#include "frontend/test_output.h"

namespace kestrune::frontend {
namespace {

using testing::BrowserHarness;

// The contrast of every text of the mode, approval and token pickers against what it
// is painted on: the label on the page, the select's value in its box, and each
// option in the list the select opens. A colour that is not opaque lets through what
// lies under it: the ancestors' for the label and the box, and for an option the
// engine's own list colour under the page's colour scheme (a native list paints the
// options the page leaves transparent).
constexpr const char* kPickerContrast = R"js(() => {
  const parse = (c) => {
    const m = /rgba?\(([^)]+)\)/.exec(c);
    if (!m) return null;
    const p = m[1].split(/[\s,\/]+/).filter(Boolean).map(Number);
    return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 };
  };
  const lum = ({ r, g, b }) => {
    const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4));
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const ratio = (x, y) => {
    const [hi, lo] = [lum(x), lum(y)].sort((p, q) => q - p);
    return (hi + 0.05) / (lo + 0.05);
  };
  const canvas = (el) => {
    const probe = document.createElement("div");
    probe.style.colorScheme = getComputedStyle(el).colorScheme;
    probe.style.backgroundColor = "Canvas";
    document.body.append(probe);
    const c = parse(getComputedStyle(probe).backgroundColor);
    probe.remove();
    return c;
  };
  const under = (el) => {
    for (let e = el; e; e = e.parentElement) {
      const c = parse(getComputedStyle(e).backgroundColor);
      if (c && c.a === 1) return c;
    }
    return canvas(document.documentElement);
  };
  const out = [];
  const pickers = [...document.querySelectorAll("#session-controls .picker")];
  for (const label of pickers) {
    const select = label.querySelector("select");
    const name = select.getAttribute("aria-label");
    out.push({ what: `${name} label`, ratio: ratio(parse(getComputedStyle(label).color), under(label)) });
    out.push({ what: `${name} box`, ratio: ratio(parse(getComputedStyle(select).color), under(select)) });
    for (const o of select.options) {
      const own = parse(getComputedStyle(o).backgroundColor);
      const bg = own && own.a === 1 ? own : canvas(select);
      out.push({ what: `${name} option ${o.value}`, ratio: ratio(parse(getComputedStyle(o).color), bg) });
    }
  }
  return { names: pickers.map((p) => p.querySelector("select").getAttribute("aria-label")), out };
})js";

class Look : public desktop::testing::PrivateRootsTest {
 protected:
  std::shared_ptr<desktop::BoundServices> services_ = desktop::NewBoundServices();
  desktop::App app_{desktop::AppServices::StandIns(), desktop::SlotsFor(services_)};
  shell::Methods methods_ = testing::WindowMethods(app_, *services_);
};

TEST_F(Look, ThePickersReadAtFourAndAHalfToOne) {
  REQUIRE_BROWSER();
  testing::WriteUsableConfig(dir_, "http://127.0.0.1:9");
  BrowserHarness page(methods_);
  auto run = page.Run(Json::array({Json{{"eval", {kPickerContrast, nullptr}}}}), 0,
                      testing::OutputPath("workbench-pickers.png"));
  ASSERT_TRUE(run) << run.error().Text();
  testing::ExpectOnlyBoundCalls(methods_, *run);
  const Json& got = run->results[0];
  for (const char* name : {"Mode", "Approval", "Tokens"})
    EXPECT_NE(std::find(got["names"].begin(), got["names"].end(), name), got["names"].end()) << got["names"];
  ASSERT_FALSE(got["out"].empty());
  for (const Json& c : got["out"]) EXPECT_GE(c["ratio"].get<double>(), 4.5) << c["what"];
}

// File › Settings answers on the workbench and on the onboarding page, which hides
// the workbench: its notice is one the user sees.
TEST_F(Look, SettingsSayWhatTheyWillDoOnEveryPage) {
  REQUIRE_BROWSER();
  constexpr const char* kShown = R"js(() => [...document.querySelectorAll(".notice")]
      .filter((n) => n.checkVisibility()).map((n) => n.textContent))js";
  struct Case {
    const char* name;
    bool usable;
    const char* page;
  };
  for (const Case& c : {Case{"workbench", true, "#workbench:not([hidden])"}, Case{"onboarding", false, "#onboarding"}}) {
    if (c.usable) testing::WriteUsableConfig(dir_, "http://127.0.0.1:9");
    else std::filesystem::remove(dir_.Join("config") + "/config.toml");
    BrowserHarness page(methods_);
    ASSERT_FALSE(page.Emit("app:open-settings", Json::object()));
    auto run = page.Run(Json::array({Json{{"waitFor", c.page}}, Json{{"waitFor", ".notice"}},
                                     Json{{"eval", {kShown, nullptr}}}}),
                        0, testing::OutputPath(std::string("settings-") + c.name + ".png"));
    ASSERT_TRUE(run) << c.name << ": " << run.error().Text();
    testing::ExpectOnlyBoundCalls(methods_, *run);
    const Json& shown = run->results[0];
    ASSERT_EQ(shown.size(), 1u) << c.name << ": " << shown;
    const std::string text = shown[0];
    EXPECT_NE(text.find("File › Settings will open pages for providers"), std::string::npos) << text;
    EXPECT_NE(text.find("config.toml"), std::string::npos) << text;
  }
}

// A project tab's entry names its folder beside the topic's title; the global tab,
// whose title is its name, has none.
using LiveLook = testing::LiveApp;

TEST_F(LiveLook, AProjectTabShowsItsFolderBesideTheTitle) {
  REQUIRE_BROWSER();
  Start();
  const std::string project = dir_.Join("harbour-map");
  std::filesystem::create_directories(project);
  constexpr const char* kTabs = R"js(() => [...document.querySelectorAll("#tabs .tab")].map((t) => ({
      title: t.querySelector(".tab-title").textContent,
      folder: t.querySelector(".tab-folder")?.textContent ?? null})))js";
  auto run = page_.Run(Json::array({Json{{"waitFor", "#tabs .tab"}},
                                    Json{{"fill", {".open-path", project}}},
                                    Json{{"press", {".open-path", "Enter"}}},
                                    Json{{"waitText", {".tab-folder", "harbour-map"}}},
                                    Json{{"eval", {kTabs, nullptr}}}}),
                       0, testing::OutputPath("tabs-folder.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  const Json& tabs = run->results[0];
  ASSERT_EQ(tabs.size(), 2u) << tabs;
  EXPECT_TRUE(tabs[0]["folder"].is_null()) << tabs;
  EXPECT_EQ(tabs[1]["folder"], "harbour-map") << tabs;
  EXPECT_NE(tabs[1]["title"], "harbour-map") << tabs;
}

}  // namespace
}  // namespace kestrune::frontend
