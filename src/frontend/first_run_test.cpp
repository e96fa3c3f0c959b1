// The first start on an empty home, in Chromium against the started App: the
// onboarding form checks what it is given, connects a local OpenAI-compatible service
// on loopback, the open tab moves to that service's model with its chip, status row
// and context window, and the first message is answered there.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "frontend/live_app.h"
#include "frontend/test_output.h"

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
// The chip, the status row's model and context items, what the back end counts for
// the tab's context, and whether any retry line was shown.
constexpr const char* kTabShown = R"js(async () => {
    const tab = (await kestrune.call("ListTabs")).find((t) => t.scope === "global");
    const context = await kestrune.call("ContextUsageForTab", tab.id);
    return {
      chip: document.querySelector(".tab.active .tab-model")?.textContent ?? "",
      model: document.querySelector(".status-model")?.textContent ?? "",
      context: document.querySelector(".status-context")?.textContent ?? "",
      window: context.window,
      retried: document.querySelectorAll(".retry").length,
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
  model_.Push(Answer("", {"answered by the local service."}));
  const std::string url = model_.url() + "/v1";
  auto run = page_.Run(
      Json::array({
          FirstRunWaitFor("#onboarding"),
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
      }),
      0, testing::OutputPath("first-run.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  const Json& r = run->results;
  ASSERT_EQ(r.size(), 5u) << r;
  EXPECT_EQ(r[0], Json::parse(R"({"DeepSeek API key": "", "Provider name": "", "Base URL": "",
                                  "Model": "The model is required."})")) << r[0];
  EXPECT_EQ(r[1]["Model"], "model \"wrong-model\" is not offered by local. Pick one it lists: m") << r[1];
  EXPECT_EQ(r[2], "m");
  // The connect was asked twice (the wrong model, then the listed one), never empty.
  int connects = 0;
  for (const Json& c : run->sent)
    if (c["name"] == "ConnectProvider") {
      ++connects;
      EXPECT_NE(c["args"][2], "") << c;
    }
  EXPECT_EQ(connects, 2);
  for (size_t i : {3u, 4u}) {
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
  EXPECT_NE(before, "m");
  EXPECT_EQ(Listed(tab).label, "m");
  // The one chat request went to the local service, on its model.
  ASSERT_EQ(model_.Requests().size(), 1u);
  EXPECT_EQ(Json::parse(model_.Request(0)).value("model", std::string()), "m");
  const std::string saved = ReadConfig();
  EXPECT_TRUE(std::regex_search(saved, std::regex(R"(default_model\s*=\s*"local/m")"))) << saved;
  EXPECT_EQ(saved.find("wrong-model"), std::string::npos) << saved;
}

}  // namespace
}  // namespace kestrune::frontend
