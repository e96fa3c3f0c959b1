// The models page of the settings window and the tab menu's model and student-mode
// controls, in Chromium against the started App: a preset added with a key lists the
// models of its (loopback) service and, deleted while the tab runs on it, moves the
// tab to another provider's model; defaults picked on the page or in the tab menu
// land in config.toml; a student-mode switch keeps the conversation and narrows the
// window to the student pages. Keys never reach the page, and hostile provider names
// stay text.
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/tabs/tab_meta.h"
#include "event/event.h"
#include "i18n/language.h"
#include "netclient/reserved_port_test.h"
#include "netclient/serve_test.h"
#include "pagetest/live_app.h"
#include "pagetest/test_output.h"
#include "platform/shell/shell.h"

namespace kestrune::frontend {
namespace {

using testing::Answer;
using testing::BrowserRun;

// What the page shows, its fields' values included (a typed key sits in a value, not
// in the markup).
constexpr const char* kModelsPageText = R"js(() => document.documentElement.outerHTML + "\n" +
    [...document.querySelectorAll("input, textarea, select")].map((e) => e.value).join("\n"))js";
constexpr const char* kModelsNavPages =
    R"js(() => [...document.querySelectorAll(".settings-nav-item")].map((b) => b.dataset.page))js";
constexpr const char* kModelsFieldLabels = R"js(() => [...document.querySelectorAll(
    ".settings-page[data-page=models] .settings-model-defaults .settings-label")].map((l) => l.textContent))js";

constexpr const char* kModelsPresetKey = "sk-nim-page-7731-do-not-show";

Json ModelsClick(const std::string& s) { return Json{{"click", s}}; }
Json ModelsWaitFor(const std::string& s) { return Json{{"waitFor", s}}; }
Json ModelsWaitText(const std::string& s, const std::string& t) { return Json{{"waitText", {s, t}}}; }
Json ModelsFill(const std::string& s, const std::string& t) { return Json{{"fill", {s, t}}}; }
Json ModelsEval(const char* script) { return Json{{"eval", {script, nullptr}}}; }

// The started App with, beside the scripted model service, a loopback service that
// lists models (recording the Authorization it was sent) and an address whose request
// chooses File › Settings in the App's menu, as a person does while the page runs.
class ModelsPageTest : public testing::LiveApp {
 protected:
  struct ReadyGate {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;  // under mu
    void Set(bool hold) {
      {
        std::lock_guard lock(mu);
        held = hold;
      }
      cv.notify_all();
    }
    void Wait() {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !held; });
    }
  };

  ModelsPageTest() : ModelsPageTest(std::make_shared<ReadyGate>()) {}
  // The gate outlives this fixture's members, for builds that end as the App stops.
  explicit ModelsPageTest(std::shared_ptr<ReadyGate> gate) : LiveApp([gate] { gate->Wait(); }), gate_(gate) {
    server_.Get("/v1/models", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        auth_.push_back(req.get_header_value("Authorization"));
      }
      res.set_content(R"({"object": "list", "data": [{"id": "lan-alpha"}, {"id": "text-embedding-3-small"},
                         {"id": "lan-beta"}]})",
                      "application/json");
    });
    // A service that refuses every key, echoing it back as JSON writes it, and one
    // whose answer is a proxy's page in place of a model list.
    server_.Get("/refuse/v1/models", [](const httplib::Request& req, httplib::Response& res) {
      std::string key = req.get_header_value("Authorization");
      if (key.starts_with("Bearer ")) key.erase(0, 7);
      res.status = 401;
      res.set_content(Json{{"error", {{"message", "Incorrect API key provided: " + key}, {"code", "invalid_api_key"}}}}.dump(),
                      "application/json");
    });
    server_.Get("/garbage/v1/models", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><body>502 Bad Gateway</body></html>", "text/html");
    });
    // A provider's website where its API was meant, which answers every address with
    // its page, and one that answers with its page of a page not found; a server that
    // answers in plain words; a JSON answer that is no model list.
    server_.Get(R"(/site/.*)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!DOCTYPE html>\n<html><head><title>Models for everyone</title></head><body>Sign up</body></html>",
          "text/html; charset=utf-8");
    });
    server_.Get(R"(/lost/.*)", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("<html><body><h1>Page not found</h1></body></html>", "text/html");
    });
    server_.Get(R"(/plain/.*)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("It works!", "text/plain");
    });
    server_.Get("/shape/v1/models", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"data": "none"})", "application/json");
    });
    server_.Get("/open-settings", [this](const httplib::Request&, httplib::Response& res) {
      for (auto& menu : app_.Menu())
        for (auto& item : menu.items)
          if (item.label == "Settings") item.action();
      res.set_content("ok", "text/plain");
    });
    // A tab's "agent:ready" waits, while readies are held, until this is asked for.
    server_.Get("/release-ready", [this](const httplib::Request&, httplib::Response& res) {
      gate_->Set(false);
      res.set_content("ok", "text/plain");
    });
    port_ = serving_.Start();
    EXPECT_GT(port_, 0);
  }
  // The ready hook uses this fixture's members: builds still running finish before
  // they go, and later ones announce themselves as the program does.
  ~ModelsPageTest() override {
    gate_->Set(false);
    // The server stops before the state its handlers read goes.
    serving_.Stop();
  }
  // The tabs' readies wait from now on until the page's run asks for ReleaseReadyURL.
  void HoldReady() { gate_->Set(true); }
  std::string ReleaseReadyURL() const { return ServiceURL() + "/release-ready"; }
  std::string ServiceURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string OpenSettingsURL() const { return ServiceURL() + "/open-settings"; }
  std::string ConfigPath() const { return dir_.Join("config") + "/config.toml"; }
  void AppendConfig(const std::string& text) { Write(ConfigPath(), Read(ConfigPath()) + text); }
  // A second provider with a key, so a default can move between two.
  void AddAltProvider() {
    AppendConfig("[[providers]]\nname = \"alt\"\nkind = \"openai\"\nbase_url = \"" + model_.url() +
                 "/v1\"\nmodel = \"a2\"\napi_key_env = \"ALT_KEY\"\nsupported_efforts = [\"low\", \"high\"]\n");
    ASSERT_TRUE(config::SetCredential("ALT_KEY", "sk-alt-page-secret"));
  }
  std::vector<std::string> Auth() {
    std::lock_guard lock(mu_);
    return auth_;
  }
  // One page load through the actions, with what every run checks: only bound calls,
  // no script error, no hostile text run, and the notices expected (none by default).
  BrowserRun RunPage(const Json& actions, const std::string& shot, const std::vector<std::string>& notices = {}) {
    auto run = page_.Run(actions, 0, testing::OutputPath("settings-models-" + shot + ".png"));
    EXPECT_TRUE(run) << run.error().Text();
    if (!run) return {};
    ExpectOnlyBoundCalls(*run);
    EXPECT_EQ(run->observed["pwned"], Json::array());
    const Json& seen = run->observed["notices"];
    EXPECT_EQ(seen.size(), notices.size()) << seen;
    for (size_t i = 0; i < notices.size() && i < seen.size(); ++i)
      EXPECT_NE(seen[i].get<std::string>().find(notices[i]), std::string::npos) << seen[i];
    return *run;
  }
  // The secret appears in no text the page showed or held and in no answer of its calls.
  static void ExpectNowhere(const BrowserRun& run, const std::string& secret) {
    for (const Json& r : run.results) EXPECT_EQ(r.dump().find(secret), std::string::npos);
    EXPECT_EQ(run.observed.dump().find(secret), std::string::npos);
    bool settings_read = false;
    for (const Json& c : run.sent) {
      const std::string answer = c.value("answer", std::string());
      EXPECT_EQ(answer.find(secret), std::string::npos) << c["name"];
      settings_read |= c["name"] == "Settings" && answer.find("providerPresets") != std::string::npos;
    }
    // The answers were there to search.
    EXPECT_TRUE(settings_read);
  }
  // The value of key in the saved user file's table (the top level by default), as
  // its line shows it without the program's note after it; "" when absent.
  std::string Saved(const std::string& key, const std::string& table = "") {
    std::istringstream in(Read(ConfigPath()));
    std::string line, at;
    while (std::getline(in, line)) {
      if (line.starts_with("[")) {
        at = line;
        continue;
      }
      if (at != (table.empty() ? "" : "[" + table + "]") || !line.starts_with(key)) continue;
      const size_t eq = line.find_first_not_of(' ', key.size());
      if (eq == std::string::npos || line[eq] != '=') continue;
      std::string value = line.substr(line.find_first_not_of(' ', eq + 1));
      if (size_t note = value.find("   #"); note != std::string::npos) value.resize(note);
      return value;
    }
    return "";
  }

  httplib::Server server_;
  testpeers::ServeThread serving_{server_};
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> auth_;  // under mu_
  std::shared_ptr<ReadyGate> gate_;
};

TEST_F(ModelsPageTest, APresetAddedWithAKeyListsItsServicesModelsAndItsDeletionMovesTheTabToTheFallback) {
  REQUIRE_BROWSER();
  Start();
  const std::string tab = GlobalTab()->id;
  const std::string nim = ".provider[data-provider=nvidia]";
  ASSERT_FALSE(page_.Emit("app:open-settings", Json::object()));
  BrowserRun added = RunPage(
      Json::array({
          ModelsWaitFor(".settings-page[data-page=models] .preset[data-preset=nvidia]"),
          ModelsFill(".preset[data-preset=nvidia] input[type=password]", kModelsPresetKey),
          ModelsClick(".preset[data-preset=nvidia] button:text-is('Add')"),
          ModelsWaitText(nim + " .provider-added", "Added"),
          ModelsWaitFor(".preset[data-preset=nvidia][data-status=installed]"),
          ModelsEval(kModelsPageText),
          // Pointed at the loopback service, saved, then asked for its models.
          ModelsClick(nim + " .provider-edit"),
          ModelsFill(nim + " input[aria-label='Base URL']", ServiceURL() + "/v1"),
          ModelsClick(nim + " .provider-form button:text-is('Save')"),
          ModelsWaitText(".settings-status", "nvidia was saved."),
          ModelsClick(nim + " .provider-edit"),
          ModelsClick(nim + " button:text-is('Fetch models')"),
          Json{{"waitValue", {nim + " textarea[aria-label=Models]", "lan-beta"}}},
          ModelsClick(nim + " .provider-form button:text-is('Save')"),
          ModelsWaitText(nim + " .provider-models", "lan-alpha, lan-beta"),
          // The default for new sessions, which the active tab takes at once.
          Json{{"select", {"select[aria-label='Default model (this tab and new sessions)']", "nvidia/lan-alpha"}}},
          ModelsWaitText(".settings-status", "Saved default model"),
          ModelsWaitText(".settings-current-model", "lan-alpha"),
          ModelsWaitFor(".tab.active .tab-model:text-is('lan-alpha')"),
          ModelsEval(kModelsPageText),
      }),
      "preset");
  // The key went to its own service, and only there; the file never holds it.
  ASSERT_FALSE(Auth().empty());
  for (const auto& a : Auth()) EXPECT_EQ(a, std::string("Bearer ") + kModelsPresetKey);
  const std::string saved = Read(ConfigPath());
  EXPECT_EQ(Saved("default_model"), "\"nvidia/lan-alpha\"") << saved;
  EXPECT_NE(saved.find("\"lan-alpha\", \"lan-beta\""), std::string::npos) << saved;
  EXPECT_EQ(saved.find("embedding"), std::string::npos) << saved;
  EXPECT_EQ(saved.find(kModelsPresetKey), std::string::npos);
  EXPECT_EQ(Listed(tab).label, "lan-alpha");
  ExpectNowhere(added, kModelsPresetKey);
  ExpectNowhere(added, "sk-loop");

  ASSERT_FALSE(page_.Emit("app:open-settings", Json::object()));
  HoldReady();
  BrowserRun deleted = RunPage(Json::array({
                                   ModelsWaitFor(nim),
                                   ModelsClick(nim + " button:text-is('Delete')"),
                                   // Answered, but the moved tab has not said it is ready:
                                   // the page still waits, however many answers come meanwhile.
                                   Json{{"waitAnswered", {"DeleteProvider", 1}}},
                                   ModelsEval(R"js(async () => {
                                       for (let i = 0; i < 5; i++) await kestrune.call("SettingsSummary", { kind: "global" });
                                       await new Promise((r) => requestAnimationFrame(r));
                                       return document.querySelector(".settings-status").textContent;
                                   })js"),
                                   Json{{"fetch", ReleaseReadyURL()}},
                                   Json{{"waitGone", nim}},
                                   ModelsWaitText(".settings-status", "nvidia was deleted."),
                                   ModelsEval(R"js(() => kestrune.call("ListTabs").then((tabs) => tabs.map((t) =>
                                       ({ ready: t.ready, label: t.label }))))js"),
                                   ModelsClick(".settings-back"),
                                   ModelsWaitFor(".tab.active .tab-model:text-is('m')"),
                                   ModelsEval(kModelsPageText),
                               }),
                               "deleted");
  EXPECT_EQ(deleted.results[0], "Deleting nvidia…");
  EXPECT_EQ(deleted.results[1], Json::parse(R"([{"ready": true, "label": "m"}])")) << deleted.results[1];
  EXPECT_EQ(Listed(tab).label, "m");
  EXPECT_TRUE(Listed(tab).ready);
  const std::string after = Read(ConfigPath());
  EXPECT_EQ(after.find("nvidia"), std::string::npos) << after;
  EXPECT_TRUE(Saved("default_model").starts_with("\"loop")) << after;
  ExpectNowhere(deleted, kModelsPresetKey);
}

// In Simplified Chinese, a provider whose key is in the credentials file says where
// the key is in Chinese, and a model list the service refuses (echoing the key) or
// answers with a proxy's page is said in Chinese on the page's status line and in the
// notice; the key reaches nothing the page shows or is answered.
TEST_F(ModelsPageTest, InSimplifiedChineseTheKeysSourceAndAFailedModelListReadInChinese) {
  REQUIRE_BROWSER();
  const std::string key = "sk-page-\"echo\"-7731/refused";
  AppendConfig("[[providers]]\nname = \"refuser\"\nkind = \"openai\"\nbase_url = \"" + ServiceURL() +
               "/refuse/v1\"\nmodel = \"r1\"\napi_key_env = \"REFUSER_KEY\"\n"
               "[[providers]]\nname = \"garbled\"\nkind = \"openai\"\nbase_url = \"" + ServiceURL() +
               "/garbage/v1\"\nmodel = \"g1\"\napi_key_env = \"REFUSER_KEY\"\n");
  ASSERT_TRUE(config::SetCredential("REFUSER_KEY", key));
  std::string text = Read(ConfigPath());
  const auto at = text.find("[desktop]\n");
  ASSERT_NE(at, std::string::npos) << text;
  Write(ConfigPath(), text.insert(at + 10, "language = \"zh\"\n"));
  // The process's language goes back for the tests after this one, however it ends.
  struct BackToEnglish {
    ~BackToEnglish() { i18n::DetectLanguage("en"); }
  } back;
  Start();
  const std::string refuser = ".provider[data-provider=refuser]", garbled = ".provider[data-provider=garbled]";
  constexpr const char* kStatus = "() => document.querySelector('.settings-page[data-page=models] .settings-status').textContent";
  ASSERT_FALSE(page_.Emit("app:open-settings", Json::object()));
  BrowserRun run = RunPage(
      Json::array({
          ModelsWaitFor(refuser + " .provider-key"),
          ModelsEval(("() => document.querySelector(\"" + refuser + " .provider-key\").textContent").c_str()),
          ModelsClick(refuser + " .provider-edit"),
          ModelsClick(refuser + " button:text-is('获取模型列表')"),
          ModelsWaitText(".settings-status", "获取模型列表失败：服务返回状态码 401"),
          ModelsEval(kStatus),
          ModelsClick(garbled + " .provider-edit"),
          ModelsClick(garbled + " button:text-is('获取模型列表')"),
          ModelsWaitText(".settings-status", "返回的是网页"),
          ModelsEval(kStatus),
          ModelsEval(kModelsPageText),
      }),
      "failed-list-zh",
      {"获取模型列表失败：服务返回状态码 401",
       "获取模型列表失败：" + ServiceURL() + "/garbage/v1/models 返回的是网页"});
  ASSERT_EQ(run.results.size(), 4u) << run.results.dump(1);
  // Each notice says the step once, as the refusal itself begins.
  for (const Json& notice : run.observed["notices"]) {
    const std::string said = notice.get<std::string>();
    EXPECT_EQ(said.rfind("获取模型列表失败：", 0), 0u) << said;
    EXPECT_EQ(said.find("获取模型列表失败", 1), std::string::npos) << said;
  }
  EXPECT_EQ(run.results[0].get<std::string>().rfind("密钥来自 Kestrune 凭据（.env），", 0), 0u) << run.results[0];
  EXPECT_EQ(run.results[1],
            "获取模型列表失败：服务返回状态码 401：{\"error\":{\"message\":\"Incorrect API key provided: [redacted]\","
            "\"code\":\"invalid_api_key\"}}");
  EXPECT_EQ(run.results[2], "获取模型列表失败：" + ServiceURL() +
                                "/garbage/v1/models 返回的是网页，而不是模型服务的 API — 请检查基础 URL");
  const std::string shown = run.results[3].get<std::string>();
  for (const char* english : {"fetch models", "Kestrune credentials", "Key from"})
    EXPECT_EQ(shown.find(english), std::string::npos) << english;
  ExpectNowhere(run, key);
  ExpectNowhere(run, Json(key).dump().substr(1, Json(key).dump().size() - 2));
}

// A model list asked of an address that answers as no API does, or that fails on its
// way, as the models page says it on its status line and in its notice, in English and
// in Simplified Chinese: a website where the service was meant (its page, or its page
// of a page not found) and a server answering in plain words are named with the
// address asked and what to check; a JSON answer of another shape is said as not a
// model list; a port where nothing listens is said by its cause, in Chinese without the
// client's request line.
class ModelListFailures : public ModelsPageTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ModelListFailures, AreSaidByWhatTheAddressAnswered) {
  REQUIRE_BROWSER();
  const bool zh = std::string(GetParam()) == "zh";
  testpeers::ReservedPort nobody;
  const std::string down = "http://127.0.0.1:" + std::to_string(nobody.port());
  const std::string site = ServiceURL() + "/site", lost = ServiceURL() + "/lost/v1",
                    plain = ServiceURL() + "/plain/v1";
  struct Case {
    std::string provider, base_url;
    std::string status;  // the status line, whole, or how it begins (prefix)
    bool prefix = false;
  } cases[] = {
      {"website", site,
       zh ? "获取模型列表失败：" + site + "/models 返回的是网页，而不是模型服务的 API — 请检查基础 URL"
          : "fetch models: " + site +
                "/models answered with a web page, not the model service's API — check the base URL",
       false},
      {"lost", lost,
       zh ? "获取模型列表失败：" + lost +
                "/models 以 HTTP 404 返回了网页，而不是模型服务的 API — 请检查基础 URL"
          : "fetch models: " + lost +
                "/models answered HTTP 404 with a web page, not the model service's API — check the base URL",
       false},
      {"plain", plain,
       zh ? "获取模型列表失败：" + plain + "/models 返回的内容不是模型服务的 API — 请检查基础 URL"
          : "fetch models: " + plain +
                "/models answered with something other than the model service's API — check the base URL",
       false},
      {"shape", ServiceURL() + "/shape/v1",
       zh ? "获取模型列表失败：服务的回应不是模型列表：" : "fetch models: decode response: ", true},
      {"down", down + "/v1",
       zh ? "获取模型列表失败：请求未能完成："
          : "fetch models: request failed: Get \"" + down + "/v1/models\": ",
       true},
  };
  std::string providers;
  for (const Case& c : cases)
    providers += "[[providers]]\nname = \"" + c.provider + "\"\nkind = \"openai\"\nbase_url = \"" +
                 c.base_url + "\"\nmodel = \"x1\"\n";
  AppendConfig(providers);
  std::string text = Read(ConfigPath());
  const auto at = text.find("[desktop]\n");
  ASSERT_NE(at, std::string::npos) << text;
  Write(ConfigPath(), text.insert(at + 10, "language = \"" + std::string(GetParam()) + "\"\n"));
  struct BackToEnglish {
    ~BackToEnglish() { i18n::DetectLanguage("en"); }
  } back;
  Start();
  constexpr const char* kStatus =
      "() => document.querySelector('.settings-page[data-page=models] .settings-status').textContent";
  ASSERT_FALSE(page_.Emit("app:open-settings", Json::object()));
  Json steps = Json::array({ModelsWaitFor(".provider[data-provider=down] .provider-edit")});
  std::vector<std::string> notices;
  for (const Case& c : cases) {
    const std::string p = ".provider[data-provider=" + c.provider + "]";
    steps.push_back(ModelsClick(p + " .provider-edit"));
    steps.push_back(
        ModelsClick(p + (zh ? " button:text-is('获取模型列表')" : " button:text-is('Fetch models')")));
    // Each line is told from the one before it by what it says.
    steps.push_back(ModelsWaitText(".settings-status", c.status));
    steps.push_back(ModelsEval(kStatus));
    notices.push_back(c.status);
  }
  BrowserRun run = RunPage(steps, std::string("failed-answers-") + GetParam(), notices);
  ASSERT_EQ(run.results.size(), std::size(cases)) << run.results.dump(1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string shown = run.results[i];
    if (!c.prefix) {
      EXPECT_EQ(shown, c.status) << c.provider;
      continue;
    }
    EXPECT_TRUE(shown.starts_with(c.status) && shown.size() > c.status.size()) << c.provider << ": " << shown;
    if (!zh) continue;
    for (const char* english : {"fetch", "decode", "Get", "127.0.0.1", "json"})
      EXPECT_EQ(shown.find(english), std::string::npos) << c.provider << ": " << shown;
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, ModelListFailures, ::testing::Values("en", "zh"));

TEST_F(ModelsPageTest, SetAsDefaultInTheTabsModelMenuLandsInConfigAndSwitchesTheTab) {
  REQUIRE_BROWSER();
  AddAltProvider();
  Start();
  const std::string tab = GlobalTab()->id;
  RunPage(Json::array({
              ModelsClick("#session-controls button:text-is('Model')"),
              ModelsWaitFor(".model-choice"),
              ModelsClick(".model-choice:has-text('alt/a2') .model-default"),
              ModelsWaitText(".model-said", "New sessions start on alt/a2."),
              ModelsWaitFor(".model-choice button:text-is('• alt/a2')"),
          }),
          "set-as-default");
  EXPECT_EQ(Saved("default_model"), "\"alt/a2\"") << Read(ConfigPath());
  EXPECT_EQ(Listed(tab).label, "a2");
}

// The line the model menu says after "Set as default" is written once the menu's
// models are read again: it turns with each language the person switches to while the
// menu stays open, Simplified, Traditional and English, the model's name as written.
TEST_F(ModelsPageTest, WhatSetAsDefaultSaidTurnsWithTheLanguageWhileTheMenuIsOpen) {
  REQUIRE_BROWSER();
  AddAltProvider();
  Start();
  Json steps = Json::array({ModelsClick("#session-controls button:text-is('Model')"), ModelsWaitFor(".model-choice"),
                            ModelsClick(".model-choice:has-text('alt/a2') .model-default"),
                            ModelsWaitText(".model-said", "New sessions start on alt/a2."),
                            ModelsEval("() => document.querySelector('.model-said').textContent")});
  for (const auto& [language, heading] : std::vector<std::pair<std::string, std::string>>{
           {"zh", "设置"}, {"zh-TW", "設定"}, {"en", "Settings"}}) {
    for (const Json& step :
         {ModelsClick(".open-settings"), ModelsWaitFor("#settings:not([hidden]) .settings-nav-item"),
          ModelsClick(".settings-nav-item[data-page=general]"), ModelsWaitFor("[data-field=general-language]"),
          ModelsWaitFor(".settings-status:not([data-pending])"),
          Json{{"select", {"[data-field=general-language]", language}}},
          ModelsWaitText("#settings .settings-header h1", heading), ModelsClick(".settings-back"),
          ModelsWaitFor("#settings[hidden]"),
          ModelsEval("() => [...document.querySelectorAll('.model-said')].map((e) => e.textContent)")})
      steps.push_back(step);
  }
  BrowserRun run = RunPage(steps, "set-as-default-turned");
  ASSERT_EQ(run.results.size(), 4u) << run.results.dump(1);
  EXPECT_EQ(run.results[0], "New sessions start on alt/a2.");
  EXPECT_EQ(run.results[1], Json::array({"新会话将使用 alt/a2。"}));
  EXPECT_EQ(run.results[2], Json::array({"新的工作階段將使用 alt/a2。"}));
  EXPECT_EQ(run.results[3], Json::array({"New sessions start on alt/a2."}));
}

// A default model picked and a preset added while the tab runs a turn are refused as
// the back end says, and nothing is written; the page keeps the pick and says why.
TEST_F(ModelsPageTest, ABusyTabsRefusalIsShownAndTheFileStaysAsItWas) {
  REQUIRE_BROWSER();
  AddAltProvider();
  model_.Push(testing::HeldAnswer({"Working. "}, {"Done."}));
  Start();
  const std::string before = Read(ConfigPath());
  BrowserRun run = RunPage(
      Json::array({
          Json{{"fill", {"#composer textarea", "go on"}}},
          Json{{"press", {"#composer textarea", "Enter"}}},
          ModelsWaitText(".msg-assistant", "Working."),
          Json{{"fetch", OpenSettingsURL()}},
          Json{{"select", {"select[aria-label='Default model (this tab and new sessions)']", "alt/a2"}}},
          ModelsWaitText(".settings-status.settings-status-failed", "finish or cancel the current turn"),
          Json{{"eval", {"() => document.querySelector(\"select[aria-label='Default model (this tab and new sessions)']\").value",
                         nullptr}}},
          // A key typed for a preset the busy tab refuses: sent, then gone from the
          // field, and stored nowhere.
          ModelsFill(".preset[data-preset=kimi-cn] input[type=password]", kModelsPresetKey),
          ModelsClick(".preset[data-preset=kimi-cn] button:text-is('Add')"),
          ModelsWaitText(".settings-status.settings-status-failed", "provider access"),
          ModelsEval(kModelsPageText),
          ModelsClick(".settings-back"),
          Json{{"fetch", model_.release_url()}},
          Json{{"waitCount", {".turn-end", 1}}},
      }),
      "busy", {"Changing the default model", "Adding Kimi CN API failed: finish or cancel the current turn"});
  EXPECT_EQ(run.results[0], "alt/a2");
  EXPECT_EQ(Read(ConfigPath()), before);
  ExpectNowhere(run, kModelsPresetKey);
  EXPECT_FALSE(config::CredentialStored("KIMI_API_KEY"));
}

TEST_F(ModelsPageTest, StudentModeKeepsTheConversationAndLeavesOnlyTheStudentPages) {
  REQUIRE_BROWSER();
  model_.Push(Answer("", {"Hello, student."}));
  Start();
  const std::string tab = GlobalTab()->id;
  BrowserRun run = RunPage(
      Json::array({
          Json{{"fill", {"#composer textarea", "teach me"}}},
          Json{{"press", {"#composer textarea", "Enter"}}},
          Json{{"waitCount", {".turn-end", 1}}},
          // The standard tab's window: every field of the models page.
          Json{{"fetch", OpenSettingsURL()}},
          ModelsWaitFor("select[aria-label='Planner model']"),
          ModelsEval(kModelsFieldLabels),
          ModelsClick(".settings-back"),
          ModelsClick("#session-controls .session-more > summary"),
          ModelsClick("input[aria-label='Student mode']"),
          Json{{"waitAnswered", {"SetStudentModeForTab", 1}}},
          ModelsWaitText(".msg-assistant", "Hello, student."),
          Json{{"fetch", OpenSettingsURL()}},
          ModelsWaitFor(".settings-page[data-page=models] select[aria-label='Knowledge model']"),
          ModelsEval(kModelsNavPages),
          ModelsEval(kModelsFieldLabels),
          // The student's scope reaches the knowledge model, a typed change.
          Json{{"select", {"select[aria-label='Knowledge model']", "loop/m"}}},
          ModelsWaitText(".settings-status", "Saved."),
          ModelsClick(".settings-back"),
          ModelsEval("() => document.querySelector(\"input[aria-label='Student mode']\").checked"),
      }),
      "student");
  const Json& r = run.results;
  ASSERT_EQ(r.size(), 4u);
  EXPECT_NE(r[0].dump().find("Planner model"), std::string::npos) << r[0];
  EXPECT_NE(r[0].dump().find("Memory compiler"), std::string::npos) << r[0];
  // Only the student pages are offered, the models page among them.
  EXPECT_NE(r[1].dump().find("\"models\""), std::string::npos) << r[1];
  for (const Json& page : r[1]) EXPECT_TRUE(page == "models" || page == "skills") << page;
  EXPECT_EQ(r[2], Json::parse(R"j(["Default model (this tab and new sessions)", "Knowledge model"])j")) << r[2];
  EXPECT_EQ(r[3], true);
  // The conversation stayed on screen through the switch.
  EXPECT_EQ(run.observed["users"], Json::array({"teach me"}));
  EXPECT_EQ(run.observed["answers"], Json::array({"Hello, student."}));
  EXPECT_EQ(Saved("model_mode", "knowledge"), "\"fixed\"") << Read(ConfigPath());
  EXPECT_EQ(Saved("model", "knowledge"), "\"loop/m\"") << Read(ConfigPath());
  auto listed = Listed(tab);
  EXPECT_TRUE(listed.student_mode);
  EXPECT_EQ(listed.skill_profile, "student");
}

// Each control of the page reaches the setting it names, and the page shows the
// saved value once read again.
TEST_F(ModelsPageTest, TheAgentDefaultsLandInTheUserFile) {
  REQUIRE_BROWSER();
  AddAltProvider();
  Start();
  ASSERT_FALSE(page_.Emit("app:open-settings", Json::object()));
  auto pick = [](const std::string& label, const std::string& value, const std::string& what) {
    return Json::array({Json{{"select", {"select[aria-label='" + label + "']", value}}},
                        ModelsWaitText(".settings-status", "Saved " + what + ".")});
  };
  Json actions = Json::array({ModelsWaitFor("select[aria-label='Planner model']")});
  for (const Json& step : {pick("Planner model", "alt/a2", "planner model"),
                           pick("Sub-agent model", "alt/a2", "sub-agent model"),
                           pick("Sub-agent effort", "high", "sub-agent effort"),
                           pick("Sub-agent depth", "1", "sub-agent depth"),
                           pick("Tool approval of new tabs", "auto", "tool approval of new tabs"),
                           Json::array({ModelsClick("input[aria-label='Memory compiler']"),
                                        ModelsWaitText(".settings-status", "Saved memory compiler.")}),
                           Json::array({ModelsClick("input[aria-label='Auto-plan']"),
                                        ModelsWaitText(".settings-status", "Saved auto-plan.")})})
    for (const Json& a : step) actions.push_back(a);
  actions.push_back(ModelsEval(R"js(() => ["Planner model", "Sub-agent model", "Sub-agent effort", "Sub-agent depth",
      "Tool approval of new tabs"].map((l) => document.querySelector(`select[aria-label='${l}']`).value).concat(
      ["Memory compiler", "Auto-plan"].map((l) => document.querySelector(`input[aria-label='${l}']`).checked)))js"));
  BrowserRun run = RunPage(actions, "agent");
  EXPECT_EQ(run.results[0], Json::parse(R"(["alt/a2", "alt/a2", "high", "1", "auto", false, true])"));
  EXPECT_EQ(Saved("planner_model", "agent"), "\"alt/a2\"");
  EXPECT_EQ(Saved("subagent_model", "agent"), "\"alt/a2\"");
  EXPECT_EQ(Saved("subagent_effort", "agent"), "\"high\"");
  EXPECT_EQ(Saved("max_subagent_depth", "agent"), "1");
  EXPECT_EQ(Saved("default_tool_approval_mode", "desktop"), "\"auto\"");
  EXPECT_NE(Saved("memory_compiler", "agent").find("enabled = false"), std::string::npos) << Read(ConfigPath());
  EXPECT_EQ(Saved("auto_plan", "agent"), "\"on\"");
}

// The official provider added with a key, its key replaced and cleared, its access
// taken away while its entry stays; a preset added without a key and reset.
TEST_F(ModelsPageTest, TheOfficialProviderAndAPresetAreAddedKeyedAndTakenBack) {
  REQUIRE_BROWSER();
  Start();
  const std::string ds = ".provider[data-provider=deepseek]";
  const std::string first_key = "sk-ds-first-4411-hidden", second_key = "sk-ds-second-9922-hidden";
  ASSERT_FALSE(page_.Emit("app:open-settings", Json::object()));
  BrowserRun run = RunPage(
      Json::array({
          ModelsWaitFor(".provider-official[data-official=deepseek]"),
          ModelsFill(".provider-official[data-official=deepseek] input[type=password]", first_key),
          ModelsClick(".provider-official[data-official=deepseek] button:text-is('Add')"),
          ModelsWaitText(ds + " .provider-added", "Added"),
          ModelsWaitText(ds + " .provider-head", "(official)"),
          ModelsWaitText(ds + " .provider-key", "Key from"),
          ModelsFill(ds + " input[type=password]", second_key),
          ModelsClick(ds + " button:text-is('Set key')"),
          ModelsWaitText(".settings-status", "The key in DEEPSEEK_API_KEY was set."),
          ModelsEval(kModelsPageText),
          ModelsClick(ds + " button:text-is('Remove access')"),
          ModelsWaitText(ds + " .provider-added", "Not added"),
          ModelsClick(ds + " button:text-is('Clear key')"),
          ModelsWaitText(ds + " .provider-key", "No key"),
          ModelsClick(".preset[data-preset=kimi-cn] button:text-is('Add')"),
          ModelsWaitFor(".preset[data-preset=kimi-cn][data-status=installed]"),
          ModelsClick(".preset[data-preset=kimi-cn] button:text-is('Reset')"),
          ModelsWaitText(".settings-status", "Kimi CN API was reset."),
          ModelsEval(kModelsPageText),
      }),
      "official");
  ExpectNowhere(run, first_key);
  ExpectNowhere(run, second_key);
  const std::string saved = Read(ConfigPath());
  EXPECT_NE(saved.find("= \"deepseek\"\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("= \"kimi-cn\"\n"), std::string::npos) << saved;
  EXPECT_EQ(saved.find(first_key), std::string::npos);
  EXPECT_EQ(saved.find(second_key), std::string::npos);
  // The access list names the preset only; the official provider's entry stayed.
  const std::string access = Saved("provider_access", "desktop");
  EXPECT_NE(access.find("\"kimi-cn\""), std::string::npos) << saved;
  EXPECT_EQ(access.find("deepseek"), std::string::npos) << saved;
  EXPECT_FALSE(config::CredentialStored("DEEPSEEK_API_KEY"));
}

TEST_F(ModelsPageTest, HostileProviderAndModelNamesStayText) {
  REQUIRE_BROWSER();
  const std::string name = "<img src=x onerror=\\\"__pwned.push('provider')\\\">";
  AppendConfig("[[providers]]\nname = \"" + name + "\"\nkind = \"openai\"\nbase_url = \"" + model_.url() +
               "/v1\"\nmodels = [\"<svg onload=__pwned.push('model')>\", \"x\\\" onmouseover=\\\"__pwned.push('attr')\"]"
               "\napi_key_env = \"LOOP_KEY\"\n");
  Start();
  ASSERT_FALSE(page_.Emit("app:open-settings", Json::object()));
  BrowserRun run = RunPage(Json::array({
                               ModelsWaitFor(".provider-name:has-text('<img')"),
                               ModelsClick(".provider:has-text('<img') .provider-edit"),
                               ModelsWaitFor(".provider-form"),
                               Json{{"eval", {R"js(() => ({
                                   names: [...document.querySelectorAll(".provider-name")].map((n) => n.textContent),
                                   options: [...document.querySelectorAll("select[aria-label='Planner model'] option")]
                                       .map((o) => o.textContent),
                                   markup: document.querySelectorAll(".settings-page img, .settings-page svg").length}))js",
                                              nullptr}}},
                           }),
                           "hostile");
  const Json& shown = run.results[0];
  EXPECT_NE(shown["names"].dump().find("<img src=x onerror="), std::string::npos) << shown;
  EXPECT_NE(shown["options"].dump().find("<svg onload="), std::string::npos) << shown;
  EXPECT_EQ(shown["markup"], 0);
}

}  // namespace
}  // namespace kestrune::frontend

namespace kestrune::frontend {
namespace {

// What names the active tab's model on the page: its chip and the status row's item.
constexpr const char* kModelShown = R"js(() => ({
    chip: document.querySelector(".tab.active .tab-model")?.textContent ?? "",
    status: document.querySelector(".status-model")?.textContent ?? ""}))js";

// The Add-provider form: its kind follows the address until the user picks one, the
// default model it names is saved, and a card says "Needs no key" only for a provider
// declared without one, never for one whose key is not set yet.
TEST_F(ModelsPageTest, TheAddProviderFormFollowsTheAddressAndSavesItsDefault) {
  REQUIRE_BROWSER();
  AppendConfig("[[providers]]\nname = \"lan\"\nkind = \"openai\"\nbase_url = \"" + model_.url() +
               "/v1\"\nmodel = \"m\"\napi_key_env = \"LAN_KEY\"\n[[providers]]\nname = \"open\"\nkind = "
               "\"openai\"\nbase_url = \"" +
               model_.url() + "/v1\"\nmodel = \"m\"\n");
  Start();
  const std::string form = ".provider-form";
  constexpr const char* kKind = R"js(() => document.querySelector(".provider-form select[aria-label=Kind]").value)js";
  ASSERT_FALSE(page_.Emit("app:open-settings", Json::object()));
  BrowserRun run = RunPage(
      Json::array({
          ModelsWaitFor(".provider[data-provider=open]"),
          ModelsEval(R"js(() => ["lan", "open"].map((n) =>
              document.querySelector(`.provider[data-provider=${n}] .provider-key`).textContent))js"),
          ModelsClick(".provider-new"),
          ModelsWaitFor(form),
          ModelsEval(kKind),
          ModelsFill(form + " input[aria-label=Name]", "mine"),
          ModelsFill(form + " input[aria-label='Base URL']", "https://api.anthropic.com"),
          ModelsEval(kKind),
          ModelsFill(form + " input[aria-label='Base URL']", model_.url() + "/v1"),
          ModelsEval(kKind),
          ModelsFill(form + " input[aria-label='Default model']", "coder"),
          ModelsClick(form + " button:text-is('Save')"),
          ModelsWaitText(".settings-status", "mine was saved."),
          ModelsWaitFor(".provider[data-provider=mine]"),
          ModelsEval(R"js(() => document.querySelector(".provider[data-provider=mine] .provider-models").textContent)js"),
      }),
      "add-provider");
  ASSERT_EQ(run.results.size(), 5u) << run.results;
  EXPECT_EQ(run.results[0], Json::parse(R"(["No key", "Needs no key"])")) << run.results[0];
  EXPECT_EQ(run.results[1], "openai") << "a new provider starts on the OpenAI-compatible kind";
  EXPECT_EQ(run.results[2], "anthropic");
  EXPECT_EQ(run.results[3], "openai");
  EXPECT_NE(run.results[4].get<std::string>().find("coder"), std::string::npos) << run.results[4];
  const std::string saved = Read(ConfigPath());
  std::smatch mine;
  ASSERT_TRUE(std::regex_search(saved, mine, std::regex(R"(name\s*=\s*"mine"\n(?:(?!\[\[)[\s\S])*)"))) << saved;
  const std::string entry = mine.str();
  EXPECT_TRUE(std::regex_search(entry, std::regex(R"(kind\s*=\s*"openai")"))) << entry;
  EXPECT_TRUE(std::regex_search(entry, std::regex(R"(default\s*=\s*"coder")"))) << entry;
}

// Each way of changing the tab's model, one after another in one page load (a reload
// would read everything afresh and hide a view left behind): after each, the chip and
// the status row name the model, and the next request goes to it.
TEST_F(ModelsPageTest, AfterEachChangeOfModelTheChipTheStatusRowAndTheNextRequestAgree) {
  REQUIRE_BROWSER();
  AddAltProvider();
  Start();
  struct Way {
    std::string name;
    Json steps;
    std::string ref, chip, requested;
  } ways[] = {
      {"the tab's model picker",
       Json::array({ModelsClick("#session-controls button:text-is('Model')"),
                    ModelsClick(".model-choice button:text-is('alt/a2')"),
                    ModelsWaitFor(".model-choice button:text-is('• alt/a2')")}),
       "alt/a2", "a2", "a2"},
      {"the models page's default",
       Json::array({Json{{"fetch", OpenSettingsURL()}}, ModelsWaitFor(".settings-page[data-page=models] select"),
                    Json{{"select", {"select[aria-label='Default model (this tab and new sessions)']", "loop/m"}}},
                    ModelsWaitText(".settings-status", "Saved default model"), ModelsClick(".settings-back"),
                    ModelsWaitFor("#workbench:not([hidden])")}),
       "loop/m", "m", "m"},
      {"set as default in the tab's model menu",
       Json::array({ModelsClick("#session-controls button:text-is('Model')"),
                    ModelsClick(".model-choice:has-text('alt/a2') .model-default"),
                    ModelsWaitText(".model-said", "New sessions start on alt/a2.")}),
       "alt/a2", "a2", "a2"},
      {"the tab's provider deleted",
       Json::array({Json{{"fetch", OpenSettingsURL()}}, ModelsWaitFor(".provider[data-provider=alt]"),
                    ModelsClick(".provider[data-provider=alt] button:text-is('Delete')"),
                    Json{{"waitGone", ".provider[data-provider=alt]"}}, ModelsClick(".settings-back"),
                    ModelsWaitFor("#workbench:not([hidden])")}),
       "loop/m", "m", "m"},
  };
  Json actions = Json::array();
  int turn = 0;
  for (const Way& w : ways) {
    model_.Push(Answer("", {"answered after " + w.name}));
    for (const Json& step : w.steps) actions.push_back(step);
    actions.push_back(ModelsWaitFor(".tab.active .tab-model:text-is('" + w.chip + "')"));
    actions.push_back(ModelsWaitText(".status-model", w.ref));
    actions.push_back(ModelsEval(kModelShown));
    actions.push_back(ModelsFill("#composer textarea", "which model answers?"));
    actions.push_back(Json{{"press", {"#composer textarea", "Enter"}}});
    actions.push_back(Json{{"waitCount", {".turn-end", ++turn}}});
    actions.push_back(ModelsEval(kModelShown));
  }
  BrowserRun run = RunPage(actions, "each-change");
  ASSERT_EQ(run.results.size(), 2 * std::size(ways));
  for (size_t i = 0; i < std::size(ways); ++i) {
    const Way& w = ways[i];
    for (size_t at : {2 * i, 2 * i + 1}) {
      EXPECT_EQ(run.results[at]["chip"], w.chip) << w.name;
      EXPECT_EQ(run.results[at]["status"], "model " + w.ref) << w.name;
    }
    auto sent = Json::parse(model_.Request(i), nullptr, false);
    EXPECT_EQ(sent.value("model", std::string()), w.requested) << w.name << ": " << model_.Request(i);
  }
}

// The tab's model chosen twice in its model menu, the status row and the menu reading
// the model again after each choice: the reads of the first choice, answered last,
// leave both on the model chosen last.
TEST_F(ModelsPageTest, AnEarlierChoicesModelReadsAnsweredLateLeaveTheStatusRowAndTheMenuOnTheLastModel) {
  REQUIRE_BROWSER();
  AddAltProvider();
  AppendConfig("[[providers]]\nname = \"far\"\nkind = \"openai\"\nbase_url = \"" + model_.url() +
               "/v1\"\nmodel = \"f3\"\n");
  Start();
  page_.SetHeldAnswers({"ModelsForTab"});
  constexpr const char* kHandledBefore =
      R"js(() => { window.__lateBefore = window.__handledAnswers.get("ModelsForTab") ?? 0; return true; })js";
  // Both held answers of the first choice were handled.
  constexpr const char* kLateHandled = R"js(() => new Promise((done) => {
    const look = () => ((window.__handledAnswers.get("ModelsForTab") ?? 0) >= window.__lateBefore + 2 ? done(true) : setTimeout(look, 10));
    look();
  }))js";
  constexpr const char* kShown = R"js(() => ({
    status: document.querySelector(".status-model")?.textContent ?? "",
    bullet: [...document.querySelectorAll(".model-choice button")].map((b) => b.textContent).filter((t) => t.startsWith("•")),
  }))js";
  BrowserRun run = RunPage(
      Json::array({
          ModelsWaitText(".status-model", "loop/m"),
          ModelsClick("#session-controls button:text-is('Model')"),
          ModelsWaitFor(".model-choice button:text-is('far/f3')"),
          Json{{"hold", "ModelsForTab"}},
          ModelsClick(".model-choice button:text-is('alt/a2')"),
          Json{{"waitHeld", {"ModelsForTab", 2}}},
          Json{{"pass", "ModelsForTab"}},
          // The menu drawn before the first choice is still the one on screen.
          ModelsClick(".model-choice button:text-is('far/f3')"),
          ModelsWaitText(".status-model", "far/f3"),
          ModelsWaitFor(".model-choice button:text-is('• far/f3')"),
          ModelsEval(kHandledBefore),
          Json{{"release", "ModelsForTab"}},
          ModelsEval(kLateHandled),
          ModelsEval(kShown),
      }),
      "late-model-reads");
  ASSERT_EQ(run.results.size(), 3u) << run.results;
  EXPECT_EQ(run.results[2]["status"], std::string("model far/f3")) << run.results[2];
  EXPECT_EQ(run.results[2]["bullet"], Json::array({"• far/f3"})) << run.results[2];
  // The late answers named the first choice's model as the tab's.
  bool first = false;
  for (const Json& call : run.sent)
    if (call.value("name", "") == "ModelsForTab") {
      const Json answer = Json::parse(call.value("answer", "{}"), nullptr, false);
      if (!answer.is_object()) continue;
      for (const Json& m : answer.value("result", Json::array()))
        if (m.value("current", false) && m.value("ref", "") == "alt/a2") first = true;
    }
  EXPECT_TRUE(first) << "no read answered with the first choice's model";
}

// The effort chosen twice in the tab's effort menu, which reads the levels again after
// each choice: the read of the first choice, answered last, leaves the bullet on the
// level chosen last.
TEST_F(ModelsPageTest, AnEarlierChoicesEffortReadAnsweredLateLeavesTheMenuOnTheLastLevel) {
  REQUIRE_BROWSER();
  AddAltProvider();
  Start();
  page_.SetHeldAnswers({"EffortForTab"});
  constexpr const char* kHandledBefore =
      R"js(() => { window.__lateBefore = window.__handledAnswers.get("EffortForTab") ?? 0; return true; })js";
  constexpr const char* kLateHandled = R"js(() => new Promise((done) => {
    const look = () => ((window.__handledAnswers.get("EffortForTab") ?? 0) > window.__lateBefore ? done(true) : setTimeout(look, 10));
    look();
  }))js";
  constexpr const char* kBullet = R"js(() => [...document.querySelectorAll(".session-panel button")]
    .map((b) => b.textContent).filter((t) => t.startsWith("•")))js";
  BrowserRun run = RunPage(
      Json::array({
          ModelsClick("#session-controls button:text-is('Model')"),
          ModelsClick(".model-choice button:text-is('alt/a2')"),
          ModelsWaitFor(".model-choice button:text-is('• alt/a2')"),
          ModelsClick("#session-controls button:text-is('Effort')"),
          ModelsWaitFor(".session-panel button:text-is('high')"),
          Json{{"hold", "EffortForTab"}},
          ModelsClick(".session-panel button:text-is('low')"),
          Json{{"waitHeld", {"EffortForTab", 1}}},
          Json{{"pass", "EffortForTab"}},
          // The menu drawn before the first choice is still the one on screen.
          ModelsClick(".session-panel button:text-is('high')"),
          ModelsWaitFor(".session-panel button:text-is('• high')"),
          ModelsEval(kHandledBefore),
          Json{{"releaseFirst", "EffortForTab"}},
          ModelsEval(kLateHandled),
          ModelsEval(kBullet),
      }),
      "late-effort-read");
  ASSERT_EQ(run.results.size(), 3u) << run.results;
  EXPECT_EQ(run.results[2], Json::array({"• high"})) << run.results[2];
  // The late answer named the first choice's level as the tab's.
  bool first = false;
  for (const Json& call : run.sent)
    if (call.value("name", "") == "EffortForTab") {
      const Json answer = Json::parse(call.value("answer", "{}"), nullptr, false);
      if (answer.is_object() && answer.value("result", Json::object()).value("current", "") == "low") first = true;
    }
  EXPECT_TRUE(first) << "no read answered with the first choice's level";
}

}  // namespace
}  // namespace kestrune::frontend
