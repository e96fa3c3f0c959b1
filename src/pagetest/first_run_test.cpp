// The first start on an empty home, in Chromium against the started App: the
// onboarding form checks what it is given, connects a local OpenAI-compatible service
// on loopback, the open tab moves to that service's model with its chip, status row
// and context window, and the first message is answered there.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "netclient/serve_test.h"
#include "pagetest/live_app.h"
#include "pagetest/test_output.h"
#include "pagetest/walk_check.h"

namespace kestrune::frontend {
namespace {

using testing::Answer;
using testing::BrowserRun;

Json FirstRunClick(const std::string& s) { return Json{{"click", s}}; }
Json FirstRunWaitFor(const std::string& s) { return Json{{"waitFor", s}}; }
Json FirstRunWaitText(const std::string& s, const std::string& t) { return Json{{"waitText", {s, t}}}; }
Json FirstRunFill(const std::string& s, const std::string& t) { return Json{{"fill", {s, t}}}; }
Json FirstRunEval(const char* script) { return Json{{"eval", {script, nullptr}}}; }

// The line under each field of the onboarding, by the field's label.
constexpr const char* kFieldMessages = R"js(() => Object.fromEntries(
    [...document.querySelectorAll("#onboarding .onboarding-field")].map((f) =>
        [f.querySelector("input").getAttribute("aria-label"), f.querySelector(".onboarding-field-error").textContent])))js";
// The active tab's chip, the status row's model and context items, what the back end
// counts for that tab's context, and whether any retry line was shown.
constexpr const char* kTabShown = R"js(async () => {
    const tab = (await kestrune.call("ListTabs")).find((t) => t.active);
    const context = await kestrune.call("ContextUsageForTab", tab.id);
    return {
      chip: document.querySelector(".tab.active .tab-model")?.textContent ?? "",
      model: document.querySelector(".status-model")?.textContent ?? "",
      context: document.querySelector(".status-context")?.textContent ?? "",
      window: context.window,
      retried: document.querySelectorAll(".retry").length,
      notices: [...document.querySelectorAll("#stage .notice")].map((n) => n.textContent),
    };
})js";

class FirstRunTest : public testing::LiveApp {
 protected:
  std::string ConfigPath() const { return dir_.Join("config") + "/config.toml"; }
  std::string ReadConfig() const {
    std::ifstream in(ConfigPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(FirstRunTest, AnEmptyHomeConnectsALocalServiceAndItsModelAnswersTheFirstMessage) {
  REQUIRE_BROWSER();
  // An empty home: no configuration, so the tab starts on the built-in default, whose
  // provider has no key.
  std::filesystem::remove(ConfigPath());
  Start();
  const std::string tab = GlobalTab()->id;
  const std::string before = Listed(tab).label;
  // A folder's tab opened as well, on the same default: it is the active one, and the
  // global tab stands behind it on a provider without a key.
  const std::string project = dir_.Join("harbour");
  std::filesystem::create_directories(project);
  auto opened = methods_.at("OpenProjectTab")(Context::Background(), Json::array({project, ""}));
  ASSERT_TRUE(opened) << opened.error().Text();
  const std::string folder_tab = (*opened)["id"];
  ASSERT_TRUE(desktop::testing::WaitUntil([&] { return Listed(folder_tab).ready; }));
  model_.Push(Answer("", {"answered by the local service."}));
  const std::string url = model_.url() + "/v1";
  auto run = page_.Run(
      Json::array({
          FirstRunWaitFor("#onboarding"),
          // The status row under the onboarding page, once it has read the tab's model.
          FirstRunEval(R"js(async () => {
              const item = () => document.querySelector(".status-model").textContent;
              for (let i = 0; i < 1200 && !item(); i++) await new Promise((r) => setTimeout(r, 50));
              return item();
          })js"),
          FirstRunFill("#onboarding input[aria-label='Base URL']", url),
          // An empty model: said under the field, nothing sent.
          FirstRunClick("#onboarding button:text-is('Connect service')"),
          FirstRunWaitText("#onboarding .onboarding-field-error", "The model is required."),
          FirstRunEval(kFieldMessages),
          // A model the service does not list: refused, with the ones it lists to pick.
          FirstRunFill("#onboarding input[aria-label=Model]", "wrong-model"),
          FirstRunClick("#onboarding button:text-is('Connect service')"),
          FirstRunWaitFor("#onboarding .onboarding-model-choice"),
          FirstRunEval(kFieldMessages),
          FirstRunClick("#onboarding .onboarding-model-choice:text-is('m')"),
          FirstRunEval(R"js(() => document.querySelector("#onboarding input[aria-label=Model]").value)js"),
          FirstRunClick("#onboarding button:text-is('Connect service')"),
          FirstRunWaitFor("#workbench:not([hidden])"),
          FirstRunWaitFor(".tab.active .tab-model:text-is('m')"),
          FirstRunWaitText(".status-model", "local/m"),
          FirstRunEval(kTabShown),
          FirstRunFill("#composer textarea", "hello"),
          Json{{"press", {"#composer textarea", "Enter"}}},
          FirstRunWaitText(".msg-assistant", "answered by the local service."),
          FirstRunWaitFor(".turn-end"),
          FirstRunEval(kTabShown),
          FirstRunEval(R"js(async () => (await kestrune.call("ListTabs")).map((t) => t.label))js"),
      }),
      0, testing::OutputPath("first-run.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  const Json& r = run->results;
  ASSERT_EQ(r.size(), 7u) << r;
  // Both open tabs moved to the model just connected, the one behind too.
  EXPECT_EQ(r[6], Json::parse(R"(["m", "m"])")) << r[6];
  EXPECT_EQ(r[1], Json::parse(R"({"DeepSeek API key": "", "Provider name": "", "Base URL": "",
                                  "Model": "The model is required."})")) << r[1];
  EXPECT_EQ(r[2]["Model"], "model \"wrong-model\" is not offered by local. Pick one it lists: m") << r[2];
  EXPECT_EQ(r[3], "m");
  // The connect was asked twice (the wrong model, then the listed one), never empty.
  int connects = 0;
  for (const Json& c : run->sent)
    if (c["name"] == "ConnectProvider") {
      ++connects;
      EXPECT_NE(c["args"][2], "") << c;
    }
  EXPECT_EQ(connects, 2);
  for (size_t i : {4u, 5u}) {
    EXPECT_EQ(r[i]["chip"], "m") << r[i];
    EXPECT_EQ(r[i]["model"], "model local/m") << r[i];
    EXPECT_EQ(r[i]["retried"], 0) << r[i];
    // The context item speaks of the local model's window, as the back end counts it.
    const int64_t window = r[i]["window"].get<int64_t>();
    if (window > 0) {
      std::string shown = r[i]["context"];
      std::string digits;
      for (char ch : shown.substr(shown.rfind(" of ") + 4))
        if (ch >= '0' && ch <= '9') digits += ch;
      EXPECT_EQ(digits, std::to_string(window)) << r[i];
    }
  }
  // Before anything was typed the status row said the tab's model could not be used;
  // once a provider was connected the conversation said where the tab moved.
  EXPECT_EQ(r[0], "model cannot be used — Settings › Models");
  const std::string notices = r[5]["notices"].dump();
  EXPECT_NE(notices.find("has no key; switched to local/m"), std::string::npos) << notices;
  EXPECT_NE(before, "m");
  EXPECT_EQ(Listed(tab).label, "m");
  EXPECT_EQ(Listed(folder_tab).label, "m");
  // The one chat request went to the local service, on its model.
  ASSERT_EQ(model_.Requests().size(), 1u);
  EXPECT_EQ(Json::parse(model_.Request(0)).value("model", std::string()), "m");
  const std::string saved = ReadConfig();
  EXPECT_TRUE(std::regex_search(saved, std::regex(R"(default_model\s*=\s*"local/m")"))) << saved;
  EXPECT_EQ(saved.find("wrong-model"), std::string::npos) << saved;
}

// In a Simplified Chinese interface, a model the service does not list is refused in
// Chinese with the models it lists to pick (before, the page found them by the English
// words of the refusal and offered none here); a choice fills the field and connects.
TEST_F(FirstRunTest, AModelTheServiceDoesNotListOffersItsModelsInSimplifiedChinese) {
  REQUIRE_BROWSER();
  // No provider: only the interface's language is set.
  std::filesystem::remove(ConfigPath());
  testing::WalkLanguageInConfig(ConfigPath(), "zh");
  Start();
  const std::string url = model_.url() + "/v1";
  auto run = page_.Run(
      Json::array({
          FirstRunWaitFor("#onboarding"),
          FirstRunFill("#onboarding input[aria-label='基础 URL']", url),
          FirstRunFill("#onboarding input[aria-label='模型']", "wrong-model"),
          FirstRunClick("#onboarding button:text-is('连接服务')"),
          FirstRunWaitFor("#onboarding .onboarding-model-choice"),
          FirstRunEval(kFieldMessages),
          FirstRunClick("#onboarding .onboarding-model-choice:text-is('m')"),
          FirstRunEval(R"js(() => document.querySelector("#onboarding input[aria-label='模型']").value)js"),
          FirstRunClick("#onboarding button:text-is('连接服务')"),
          FirstRunWaitFor("#workbench:not([hidden])"),
      }),
      0, testing::OutputPath("first-run-zh.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  const Json& r = run->results;
  ASSERT_EQ(r.size(), 2u) << r;
  EXPECT_EQ(r[0]["模型"], "模型 \"wrong-model\" 不在 local 提供的模型中。请选择它列出的一个：m") << r[0];
  EXPECT_EQ(r[1], "m");
  EXPECT_TRUE(std::regex_search(ReadConfig(), std::regex(R"(default_model\s*=\s*"local/m")"))) << ReadConfig();
}

// A first start whose base URL names the provider's website: the connect is refused
// saying the address answered with a web page where the service's API was meant, and
// to check the base URL, in the interface's language (before, it read as a decoder's
// complaint about a '<'); nothing is saved and the onboarding stays for another try.
class FirstRunAtAWebsite : public FirstRunTest, public ::testing::WithParamInterface<const char*> {
 protected:
  FirstRunAtAWebsite() {
    server_.Get(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!DOCTYPE html>\n<html><head><title>Models for everyone</title></head><body>Sign up</body></html>",
          "text/html; charset=utf-8");
    });
    port_ = serving_.Start();
  }
  ~FirstRunAtAWebsite() override { serving_.Stop(); }
  httplib::Server server_;
  testpeers::ServeThread serving_{server_};
  int port_ = 0;
};

TEST_P(FirstRunAtAWebsite, IsToldTheAddressGaveAWebPage) {
  REQUIRE_BROWSER();
  ASSERT_GT(port_, 0);
  const bool zh = std::string(GetParam()) == "zh";
  std::filesystem::remove(ConfigPath());
  testing::WalkLanguageInConfig(ConfigPath(), GetParam());
  Start();
  const std::string site = "http://127.0.0.1:" + std::to_string(port_) + "/v1";
  const std::string said =
      zh ? "验证失败：获取模型列表失败：" + site +
               "/models 返回的是网页，而不是模型服务的 API — 请检查基础 URL"
         : "validate: fetch models: " + site +
               "/models answered with a web page, not the model service's API — check the base URL";
  auto run = page_.Run(
      Json::array({
          FirstRunWaitFor("#onboarding"),
          FirstRunFill(
              zh ? "#onboarding input[aria-label='基础 URL']" : "#onboarding input[aria-label='Base URL']",
              site),
          FirstRunFill(zh ? "#onboarding input[aria-label='模型']" : "#onboarding input[aria-label=Model]",
                       "m"),
          FirstRunClick(zh ? "#onboarding button:text-is('连接服务')"
                           : "#onboarding button:text-is('Connect service')"),
          FirstRunWaitText(".notice", said),
          FirstRunEval(R"js(() => [...document.querySelectorAll(".notice")].map((n) => n.textContent))js"),
          FirstRunEval(
              R"js(() => !!document.querySelector("#onboarding") && document.querySelector("#workbench").hidden)js"),
      }),
      0, testing::OutputPath(std::string("first-run-website-") + GetParam() + ".png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  const Json& r = run->results;
  ASSERT_EQ(r.size(), 2u) << r;
  // Beside the start-up notice of the built-in model without a key, the one of the
  // connect, which says the refusal whole.
  std::string notice;
  for (const Json& n : r[0])
    if (n.get<std::string>().find(said) != std::string::npos) notice = n;
  ASSERT_FALSE(notice.empty()) << r[0];
  EXPECT_TRUE(notice.starts_with((zh ? "连接服务失败：" : "Connecting the service failed: ") + said))
      << notice;
  EXPECT_EQ(notice.find(zh ? "invalid" : "decode"), std::string::npos) << notice;
  EXPECT_EQ(r[1], true);
  EXPECT_FALSE(std::regex_search(ReadConfig(), std::regex(R"(default_model\s*=\s*"local)"))) << ReadConfig();
}

INSTANTIATE_TEST_SUITE_P(Languages, FirstRunAtAWebsite, ::testing::Values("en", "zh"));

}  // namespace
}  // namespace kestrune::frontend
