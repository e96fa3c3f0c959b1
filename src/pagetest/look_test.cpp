// How the workbench reads in Chromium against the real App: the contrast of its
// pickers, its Chinese texts, the answer of File › Settings on each page, and the tab
// strip's names.
#include <gtest/gtest.h>

#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "config/credentials.h"
#include "desktop/app/onboarding.h"
#include "desktop/app/session_pages.h"
#include "desktop/tabs/tab_meta.h"
#include "event/event.h"
#include "pagetest/live_app.h"
#include "pagetest/test_output.h"
#include "netclient/serve_test.h"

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
  desktop::App app_{desktop::WithBoundServices(desktop::AppServices::StandIns())};
  shell::Methods methods_ = testing::WindowMethods(app_);
};

TEST_F(Look, ThePickersReadAtFourAndAHalfToOne) {
  REQUIRE_BROWSER();
  testing::WriteUsableConfig(dir_, "http://127.0.0.1:9");
  BrowserHarness page(methods_);
  auto run = page.Run(Json::array({Json{{"eval", {kPickerContrast, nullptr}}},
                                   Json{{"eval", {"() => document.title", nullptr}}}}),
                      0, testing::OutputPath("workbench-pickers.png"));
  ASSERT_TRUE(run) << run.error().Text();
  testing::ExpectOnlyBoundCalls(methods_, *run);
  const Json& got = run->results[0];
  for (const char* name : {"Mode", "Approval", "Tokens"})
    EXPECT_NE(std::find(got["names"].begin(), got["names"].end(), name), got["names"].end()) << got["names"];
  ASSERT_FALSE(got["out"].empty());
  for (const Json& c : got["out"]) EXPECT_GE(c["ratio"].get<double>(), 4.5) << c["what"];
  // The window's title is the program's one name.
  EXPECT_EQ(run->results[1], "Kestrune");
}

// The program's Chinese texts ("新的会话" and the others) are drawn in the page's own
// font: two different characters must come out as two different shapes, and neither
// as the box of a character no installed font has (a private-use one).
constexpr const char* kCJKShapes = R"js(() => {
  const font = `32px ${getComputedStyle(document.body).fontFamily}`;
  const shape = (ch) => {
    const c = document.createElement("canvas");
    c.width = 48;
    c.height = 48;
    const g = c.getContext("2d");
    g.font = font;
    g.fillStyle = "#000";
    g.fillText(ch, 4, 36);
    const px = g.getImageData(0, 0, 48, 48).data;
    let inked = 0;
    for (let i = 3; i < px.length; i += 4) inked += px[i] > 0 ? 1 : 0;
    return { key: c.toDataURL(), inked };
  };
  const [xin, hui, none] = ["新", "会", "\uE000"].map(shape);
  return { inked: xin.inked > 0 && hui.inked > 0, distinct: xin.key !== hui.key,
           notMissing: xin.key !== none.key && hui.key !== none.key };
})js";

TEST_F(Look, ChineseTextsAreDrawnInRealGlyphs) {
  REQUIRE_BROWSER();
  testing::WriteUsableConfig(dir_, "http://127.0.0.1:9");
  BrowserHarness page(methods_);
  auto run = page.Run(Json::array({Json{{"eval", {kCJKShapes, nullptr}}}}), 0, "");
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->results[0], Json::parse(R"({"inked": true, "distinct": true, "notMissing": true})"))
      << "a CJK font (fonts-noto-cjk) is missing";
}

// A project tab's entry names its folder beside the topic's title; the global tab,
// whose title is its name, has none.
using LiveLook = testing::LiveApp;

// File › Settings opens the settings window over the workbench and over the
// onboarding page, which hides the workbench: the window is what the user sees, and
// its way back shows the page that was there, and only that one.
TEST_F(LiveLook, SettingsOpenOverEveryPageAndGiveItBack) {
  REQUIRE_BROWSER();
  Start();
  constexpr const char* kShown = R"js(() => {
    const seen = (s) => !!document.querySelector(s)?.checkVisibility();
    return { settings: seen("#settings"), workbench: seen("#workbench"), onboarding: seen("#onboarding"),
             pages: [...document.querySelectorAll("#settings .settings-nav-item")].filter((b) => b.checkVisibility()).length,
             notices: [...document.querySelectorAll(".notice")].filter((n) => n.checkVisibility()).map((n) => n.textContent) };
  })js";
  struct Case {
    const char* name;
    bool usable;
    const char* page;
  };
  // The page under the window is there (attached) before it is looked at.
  for (const Case& c : {Case{"workbench", true, "#workbench"}, Case{"onboarding", false, "#onboarding"}}) {
    if (!c.usable) std::filesystem::remove(dir_.Join("config") + "/config.toml");
    ASSERT_FALSE(page_.Emit("app:open-settings", Json::object()));
    auto run = page_.Run(Json::array({Json{{"waitFor", "#settings:not([hidden]) .settings-nav-item"}},
                                      Json{{"waitFor", c.page}},
                                      Json{{"eval", {kShown, nullptr}}},
                                      Json{{"click", "#settings .settings-back"}},
                                      Json{{"waitFor", "#settings[hidden]"}},
                                      Json{{"eval", {kShown, nullptr}}}}),
                         0, testing::OutputPath(std::string("settings-") + c.name + ".png"));
    ASSERT_TRUE(run) << c.name << ": " << run.error().Text();
    ExpectOnlyBoundCalls(*run);
    const Json& open = run->results[0];
    EXPECT_EQ(open["settings"], true) << c.name << ": " << open;
    EXPECT_EQ(open["workbench"], false) << c.name << ": " << open;
    EXPECT_EQ(open["onboarding"], false) << c.name << ": " << open;
    EXPECT_GT(open["pages"].get<int>(), 0) << c.name << ": " << open;
    EXPECT_EQ(open["notices"], Json::array()) << c.name << ": " << open;
    const Json& back = run->results[1];
    EXPECT_EQ(back["settings"], false) << c.name << ": " << back;
    EXPECT_EQ(back["workbench"], c.usable) << c.name << ": " << back;
    EXPECT_EQ(back["onboarding"], !c.usable) << c.name << ": " << back;
  }
}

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

namespace kestrune::frontend {
namespace {

// An OpenAI-compatible service on loopback that lists its models only for its own
// key, and a stand-in of the DeepSeek balance check that no named service's key may
// reach; each counts what it was asked.
class OnboardingServices {
 public:
  OnboardingServices() {
    service_.Get(R"(.*/models)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      service_keys_.push_back(req.get_header_value("Authorization"));
      if (req.get_header_value("Authorization") != "Bearer sk-local") {
        res.status = 401;
        res.set_content(R"({"error":{"message":"bad key"}})", "application/json");
        return;
      }
      res.set_content(R"({"object":"list","data":[{"id":"coder","object":"model"},{"id":"coder-large"},)"
                      R"({"id":"text-embedding-3-small"}]})",
                      "application/json");
    });
    vendor_.Get(R"(.*)", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++vendor_hits_;
      res.status = 500;
    });
    // Serving until the peers go, even when a test ends before asking either: a stop
    // that came before a loop began would leave it listening, and its join hanging.
    service_port_ = service_serving_.Start();
    vendor_port_ = vendor_serving_.Start();
  }
  std::string ServiceURL() const { return "http://127.0.0.1:" + std::to_string(service_port_) + "/v1"; }
  std::string VendorURL() const { return "https://127.0.0.1:" + std::to_string(vendor_port_); }
  std::vector<std::string> ServiceKeys() {
    std::lock_guard lock(mu_);
    return service_keys_;
  }
  int VendorHits() {
    std::lock_guard lock(mu_);
    return vendor_hits_;
  }

 private:
  httplib::Server service_, vendor_;
  int service_port_ = 0, vendor_port_ = 0;
  std::mutex mu_;
  std::vector<std::string> service_keys_;
  int vendor_hits_ = 0;
  // Stopped and joined before the servers and the state their handlers use go.
  testpeers::ServeThread service_serving_{service_}, vendor_serving_{vendor_};
};

std::string ReadConfigFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A new user connects their own OpenAI-compatible service from the onboarding page: a
// wrong key is refused by that service and stores nothing; the right one is stored
// under the service's name, the entry written as the default model, and the
// workbench opens. The DeepSeek check is never asked.
TEST_F(Look, TheOnboardingConnectsAnyOpenAICompatibleService) {
  REQUIRE_BROWSER();
  OnboardingServices peers;
  app_.session_pages().onboarding().SetKeyCheck({peers.VendorURL(), nullptr});
  auto steps = [&](const std::string& key) {
    return Json::array({Json{{"waitFor", "#onboarding"}},
                        Json{{"fill", {"#onboarding input[aria-label='Provider name']", "mine"}}},
                        Json{{"fill", {"#onboarding input[aria-label='Base URL']", peers.ServiceURL()}}},
                        Json{{"fill", {"#onboarding input[aria-label=Model]", "coder"}}},
                        Json{{"fill", {"#onboarding input[aria-label='Service API key']", key}}},
                        Json{{"click", "#onboarding button:text-is('Connect service')"}},
                        Json{{"waitFor", ".notice"}},
                        Json{{"eval", {"() => document.querySelector('.notice').textContent", nullptr}}}});
  };
  {
    BrowserHarness page(methods_);
    auto run = page.Run(steps("sk-wrong"), 0, testing::OutputPath("onboarding-service-refused.png"));
    ASSERT_TRUE(run) << run.error().Text();
    testing::ExpectOnlyBoundCalls(methods_, *run);
    const std::string notice = run->results[0];
    EXPECT_TRUE(notice.starts_with("Connecting the service failed: validate:")) << notice;
    EXPECT_EQ(notice.find("sk-wrong"), std::string::npos) << "the key was shown: " << notice;
    EXPECT_FALSE(config::CredentialStored("MINE_API_KEY"));
    EXPECT_EQ(ReadConfigFile(dir_.Join("config") + "/config.toml").find("mine"), std::string::npos);
    EXPECT_TRUE(app_.session_pages().onboarding().NeedsOnboarding());
  }
  {
    BrowserHarness page(methods_);
    auto run = page.Run(steps("sk-local"), 0, testing::OutputPath("onboarding-service.png"));
    ASSERT_TRUE(run) << run.error().Text();
    testing::ExpectOnlyBoundCalls(methods_, *run);
    EXPECT_EQ(run->results[0], "mine is connected; the workbench is ready.×");
  }
  EXPECT_FALSE(app_.session_pages().onboarding().NeedsOnboarding());
  EXPECT_TRUE(config::CredentialStored("MINE_API_KEY"));
  const std::string written = ReadConfigFile(dir_.Join("config") + "/config.toml");
  // Keys are aligned by the file's renderer: "name" and "=" stand apart.
  for (const std::string& part : std::vector<std::string>{
           R"(default_model\s*=\s*"mine/coder")", R"(name\s*=\s*"mine")",
           R"(base_url\s*=\s*"http://127\.0\.0\.1:\d+/v1")", R"(api_key_env\s*=\s*"MINE_API_KEY")",
           // Every chat model the service listed, for the model pickers to offer.
           R"(models\s*=\s*\["coder", "coder-large"\])", R"(default\s*=\s*"coder")"})
    EXPECT_TRUE(std::regex_search(written, std::regex(part))) << part << "\n" << written;
  EXPECT_EQ(written.find("sk-local"), std::string::npos) << "the key was written into config.toml";
  EXPECT_EQ(peers.ServiceKeys().size(), 2u);
  EXPECT_EQ(peers.VendorHits(), 0) << "a named service's key went to the DeepSeek check";
}

// What the service form refuses before anything is sent or stored.
TEST_F(Look, TheServiceFormRefusesBeforeSendingAKey) {
  OnboardingServices peers;
  struct Case {
    const char *name, *provider, *url, *model, *key, *error;
  };
  const std::string local = peers.ServiceURL();
  const Case cases[] = {
      {"no name", " ", local.c_str(), "coder", "sk-local", "name is required"},
      {"a name that is no reference", "a/b", local.c_str(), "coder", "sk-local", "name \"a/b\": use letters"},
      {"no model", "mine", local.c_str(), " ", "sk-local", "model is required"},
      {"no address", "mine", "", "coder", "sk-local", "base URL is required"},
      {"not http", "mine", "file:///etc/passwd", "coder", "sk-local", "an http or https address is required"},
      {"a key in the address", "mine", "http://u:sk-local@127.0.0.1:9/v1", "coder", "", "the key goes in its own field"},
      {"a key over plain http to another machine", "mine", "http://192.0.2.1/v1", "coder", "sk-local",
       "a key is sent only over https"},
      {"a local name that is not this machine", "mine", "http://127.0.0.1.example.com/v1", "coder", "sk-local",
       "a key is sent only over https"},
  };
  for (const Case& c : cases) {
    auto got = app_.session_pages().onboarding().ConnectProvider(c.provider, c.url, c.model, c.key);
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().Text().find(c.error), std::string::npos) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got.error().Text().find("sk-local"), std::string::npos) << c.name << ": " << got.error().Text();
  }
  EXPECT_TRUE(peers.ServiceKeys().empty());
  EXPECT_FALSE(config::CredentialStored("MINE_API_KEY"));
  // A local service without a key is asked without one, and counts as usable.
  auto keyless = app_.session_pages().onboarding().ConnectProvider("mine", local, "coder", "");
  EXPECT_FALSE(keyless) << "the service lists its models only for its key";
  EXPECT_EQ(peers.ServiceKeys(), std::vector<std::string>{""});
}

}  // namespace
}  // namespace kestrune::frontend
