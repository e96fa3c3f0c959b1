// A new user's walk through peers that fail, in each of the interface's languages, in
// the smallest window at the largest text: a hook of the user's whose command fails
// while the agent runs a tool, a model service that refuses the key, a scheduled
// prompt whose project folder is gone, a file that is no document added to knowledge,
// and the models page's presets a new user reads first. What the window says of each
// is read where it shows, in the window's language: the program's own words in it (the
// hook's scope and decision, why the turn failed, why the run did not start and what
// mends it, what an id names) come from the catalogue, while commands, event names,
// ids and what the hook and the service wrote stay as they are, and the English lines
// keep their bytes.
#include <gtest/gtest.h>

#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "base/format.h"
#include "hook/settings.h"
#include "netclient/serve_test.h"
#include "pagetest/live_app.h"
#include "pagetest/own_words.h"
#include "pagetest/page_scenarios.h"
#include "pagetest/simplified_only.h"
#include "pagetest/test_output.h"
#include "pagetest/walk_check.h"

namespace kestrune::frontend::testing {
namespace {

// The hook's command, which writes a line and exits with a status that only warns.
constexpr const char* kHookCommand = "echo broken >&2; exit 3";

struct PeerWords {
  const char* language;
  const char* hook_line;    // the notice of the hook's failure, whole
  const char* turn_failed;  // how the failed turn's line starts, before the service's words
  const char* not_started;  // what a scheduled prompt's run whose folder is gone says, in part
  const char* add_to_knowledge;  // the control that opens the panel that adds to knowledge
  const char* source_detail;  // a file's line under "Details": its name, what its id names
  const char* web_page;  // the failed turn's line, whole, of a service whose address gave a web page (at %s)
};
constexpr PeerWords kPeerWords[] = {
    {"en", "hook [global/PreToolUse] echo broken >&2; exit 3 — warn: broken",
     "Turn failed: ", "could not start: its project folder ", "Add to knowledge", "tide.bin: source: ",
     "Turn failed: website: %s answered with a web page, not the model service's API — check the base URL in "
     "Settings › Models"},
    {"zh", "hooks [全局/PreToolUse] echo broken >&2; exit 3 — 警告：broken", "回合失败：",
     "的运行未能开始：它的项目文件夹 ", "加入知识库", "tide.bin：来源：",
     "回合失败：website：%s 返回的是网页，而不是模型服务的 API — 请在 设置 › 模型 中检查基础 URL"},
    {"zh-TW", "hooks [全域/PreToolUse] echo broken >&2; exit 3 — 警告：broken", "回合失敗：",
     "的執行未能開始：它的專案資料夾 ", "加入知識庫", "tide.bin：來源：",
     "回合失敗：website：%s 回傳的是網頁，而不是模型服務的 API — 請在 設定 › 模型 中檢查基礎 URL"},
};
void PrintTo(const PeerWords& w, std::ostream* os) { *os << w.language; }

// What the user, the model, the services and the test's configuration wrote.
Json PeerMask() {
  return Json::array({"run it", kHookCommand, "broken", "PreToolUse", "refuser", "website", "echo hi",
                      "Done.", "loop/m", "loop", "Harbour check", "Check the harbour", "harbour-project"});
}

// The shown texts of the conversation's notices and its failed turn.
constexpr const char* kConversationLines = R"js(() => [...document.querySelectorAll(
  ".conversation:not([hidden]) .notice, .conversation:not([hidden]) .turn-end.failed")].map((e) => e.textContent.trim()))js";

bool IsEnglish(const PeerWords& w) { return std::string(w.language) == "en"; }

class FailingPeers : public LiveApp, public ::testing::WithParamInterface<PeerWords> {
 protected:
  FailingPeers() {
    // A service that refuses every key, as an OpenAI-style service says so.
    server_.Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
      res.status = 401;
      res.set_content(R"({"error":{"message":"Incorrect API key provided","code":"invalid_api_key"}})", "application/json");
    });
    // A provider's website where its API was meant: its page, whatever is asked.
    server_.Post("/site/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!DOCTYPE html>\n<html><head><title>Models for everyone</title></head>\n"
          "<body>Sign up</body></html>\n",
          "text/html; charset=utf-8");
    });
    port_ = serving_.Start();
  }
  std::string SiteChatURL() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/site/v1/chat/completions";
  }
  // The walk's language and text size, the refusing service and the website as more
  // providers, one of which the user's default model names when given, and the user's
  // failing hook.
  void Arrange(const std::string& default_provider = "") {
    const std::string path = dir_.Join("config") + "/config.toml";
    WalkLanguageInConfig(path, GetParam().language);
    std::string text = Read(path);
    if (!default_provider.empty())
      text.replace(text.find("default_model = \"loop/m\""), 24,
                   "default_model = \"" + default_provider + "/m\"");
    const std::string base = "http://127.0.0.1:" + std::to_string(port_);
    text += "\n[[providers]]\nname = \"refuser\"\nkind = \"openai\"\nbase_url = \"" + base +
            "/v1\"\nmodel = \"m\"\napi_key_env = \"LOOP_KEY\"\n"
            "[[providers]]\nname = \"website\"\nkind = \"openai\"\nbase_url = \"" +
            base + "/site/v1\"\nmodel = \"m\"\napi_key_env = \"LOOP_KEY\"\n";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    const std::string hooks = hook::GlobalSettingsPath("");
    std::filesystem::create_directories(std::filesystem::path(hooks).parent_path());
    std::ofstream(hooks, std::ios::binary) << Json{{"hooks", {{"PreToolUse", Json::array({{{"command", kHookCommand}}})}}}}.dump();
  }
  // The line read whole where it shows, and the page's words around it in its language.
  Json ReadLine(const std::string& view, const std::string& shows, const std::string& line,
               const std::string& within = ".conversation:not([hidden])") const {
    static const std::string in_sight = WalkCheck(kTextInSight);
    const std::string language = GetParam().language;
    Json steps = Steps({Eval(in_sight.c_str(), Json{{"view", view},
                                                    {"shows", shows},
                                                    {"text", line},
                                                    {"within", within},
                                                    {"size", {760, 480, "18px"}},
                                                    {"scroll", true}})});
    if (language != "en") steps.push_back(Eval(kLatinWordsShown, PeerMask()));
    if (language == "zh-TW") {
      steps.push_back(Eval(SimplifiedShown(), PeerMask()));
      steps.push_back(Eval(SimplifiedFormsShown(), PeerMask()));
    }
    return steps;
  }
  // One turn typed in the walk's window, and the conversation's one notice or failed
  // end (shows, once ended shows) read whole where it shows, starting with line.
  void TurnAndRead(const std::string& view, const std::string& ended, const std::string& shows, const std::string& line) {
    const std::string name = view + "-" + GetParam().language;
    auto run = page_.Run(Steps({WalkWindow(), WaitFor(".status-ready"), Type("run it"), WaitFor(ended), Eval(kConversationLines),
                                ReadLine(name, shows, line)}),
                         0, OutputPath("failing-" + name + ".png"));
    ASSERT_TRUE(run) << run.error().Text();
    ExpectOnlyBoundCalls(*run);
    ExpectRead(*run, line);
  }
  // The conversation's lines, then every check found nothing.
  static void ExpectRead(const BrowserRun& run, const std::string& want_first) {
    ASSERT_GE(run.results.size(), 2u) << run.results.dump(1);
    const Json& lines = run.results[0];
    ASSERT_EQ(lines.size(), 1u) << lines;
    EXPECT_TRUE(lines[0].get<std::string>().starts_with(want_first)) << lines[0];
    for (size_t i = 1; i < run.results.size(); ++i) {
      const Json& r = run.results[i];
      EXPECT_EQ(r.is_object() ? r["walk"] : r, Json::array()) << "check " << i;
    }
  }

  httplib::Server server_;
  testpeers::ServeThread serving_{server_};
  int port_ = -1;
};

// The hook warns on the agent's tool call; its notice reads whole in the window's
// language.
TEST_P(FailingPeers, AHooksFailingCommandIsToldInTheWindowsLanguage) {
  REQUIRE_BROWSER();
  ASSERT_GT(port_, 0);
  Arrange();
  model_.Push(ToolCall("c1", "bash", Json{{"command", "echo hi"}}));
  model_.Push(Answer("", {"Done."}));
  Start();
  TurnAndRead("hook", ".turn-end", ".notice", GetParam().hook_line);
}

// The service refuses the key: the failed turn says why in the window's language,
// before the service's refusal and where to change the key.
TEST_P(FailingPeers, ARefusedKeyEndsTheTurnWithItsCauseInWords) {
  REQUIRE_BROWSER();
  ASSERT_GT(port_, 0);
  Arrange("refuser");
  Start();
  TurnAndRead("refused", ".turn-end.failed", ".turn-end.failed", GetParam().turn_failed);
}

// The provider's base URL names its website: the turn fails saying the address gave a
// web page where the service's API was meant, and where to check it, in the window's
// language, rather than that the service could not be reached.
TEST_P(FailingPeers, AWebsiteWhereTheServiceWasMeantEndsTheTurnSayingSo) {
  REQUIRE_BROWSER();
  ASSERT_GT(port_, 0);
  Arrange("website");
  Start();
  TurnAndRead("website", ".turn-end.failed", ".turn-end.failed", Sprintf(GetParam().web_page, SiteChatURL()));
}

// A scheduled prompt of a project whose folder was removed, run now: the page says
// that the run could not start and why, on the prompt's row and in the page's status,
// with what mends it, where it said before that the prompt was sent.
TEST_P(FailingPeers, AScheduledPromptWhoseFolderIsGoneSaysItCouldNotStart) {
  REQUIRE_BROWSER();
  Arrange();
  std::filesystem::create_directories(dir_.Join("state"));
  const std::string gone = dir_.Join("harbour-project");
  std::ofstream(dir_.Join("state") + "/heartbeat-tasks.json", std::ios::binary)
      << Json{{"tasks", Json::array({Json{{"id", "harbour000001"}, {"title", "Harbour check"}, {"prompt", "Check the harbour"},
                                          {"interval", "24h|daily@09:00"}, {"enabled", true}, {"scope", "project"},
                                          {"workspaceRoot", gone}, {"createdAt", 1772445600000}, {"approvalMode", "ask"}}})}}
             .dump(2);
  Start();
  const PeerWords& w = GetParam();
  constexpr const char* kRow = ".settings-page[data-page=scheduled-prompts] .hb-run-state[data-state=not_started] .hb-run-words";
  constexpr const char* kLines = R"js(() => [...document.querySelectorAll(
    ".settings-page[data-page=scheduled-prompts] .hb-run-words, .settings-page[data-page=scheduled-prompts] .settings-status")]
    .map((e) => e.textContent.trim()))js";
  EXPECT_FALSE(page_.Emit("app:open-settings", Json::object()));
  auto run = page_.Run(Steps({WalkWindow(), WaitFor("#settings:not([hidden]) .settings-nav-item[data-page=scheduled-prompts]"),
                              Click(".settings-nav-item[data-page=scheduled-prompts]"), WaitFor(".hb-run"), Click(".hb-run"),
                              WaitFor(kRow), WaitFor(".settings-page[data-page=scheduled-prompts] .settings-status-failed"),
                              Eval(kLines), ReadLine(std::string("not-started-") + w.language, kRow, w.not_started, "#settings")}),
                       0, OutputPath(std::string("failing-schedule-") + w.language + ".png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  ASSERT_GE(run->results.size(), 2u);
  // The row and the status say the same, with the folder as it was saved.
  const Json& lines = run->results[0];
  ASSERT_EQ(lines.size(), 2u) << lines;
  EXPECT_EQ(lines[0], lines[1]);
  EXPECT_NE(lines[0].get<std::string>().find(std::string(w.not_started) + gone), std::string::npos) << lines[0];
  for (size_t i = 1; i < run->results.size(); ++i) {
    const Json& r = run->results[i];
    EXPECT_EQ(r.is_object() ? r["walk"] : r, Json::array()) << "check " << i;
  }
  // Nothing was opened for the folder, nor was it made again.
  EXPECT_FALSE(std::filesystem::exists(gone));
  for (const auto& m : app_.tab_runtimes().opening().ListTabs()) EXPECT_NE(m.workspace_root, gone);
}

// A file that is no document added to knowledge: the outcome says its text could not
// be read, and the details under it name the store's id after what it is, in the
// window's language.
TEST_P(FailingPeers, AFileThatIsNoDocumentIsToldInWordsAndItsIdByWhatItNames) {
  REQUIRE_BROWSER();
  Arrange();
  std::filesystem::create_directories(dir_.Join("import"));
  {
    std::ofstream bytes(dir_.Join("import/tide.bin"), std::ios::binary);
    for (int i = 0; i < 4096; ++i) bytes.put(static_cast<char>(i * 7 % 256));
  }
  shell::RecordingWindow::Answers a;
  a.open_paths = {dir_.Join("import/tide.bin")};
  window_.SetAnswers(a);
  Start();
  const PeerWords& w = GetParam();
  constexpr const char* kDetails = R"js(() => [...document.querySelectorAll(".knowledge-outcome-details > div")].map((e) => e.textContent.trim()))js";
  Json mask = PeerMask();
  mask.push_back("tide.bin");
  // The store's ids are its data, as it names them: the check is given them as theirs.
  const std::string check = std::string(R"js((mask) => ()js") + kLatinWordsShown + R"js()([...mask,
    ...[...document.querySelectorAll(".knowledge-outcome-details > div")].flatMap((e) => e.textContent.match(/source-[0-9a-f]+/) ?? [])]))js";
  auto run = page_.Run(Steps({WalkWindow(), WaitFor(".status-ready"), Control(w.add_to_knowledge), WaitFor(".knowledge-add-files"),
                              Click(".knowledge-add-files"), WaitFor(".knowledge-outcome-details"),
                              Click(".knowledge-outcome-details > summary"), Eval(kDetails),
                              Eval(IsEnglish(w) ? "() => []" : check.c_str(), mask)}),
                       0, OutputPath(std::string("failing-import-") + w.language + ".png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  ASSERT_EQ(run->results.size(), 2u);
  EXPECT_EQ(run->results[1], Json::array());
  const Json& details = run->results[0];
  ASSERT_EQ(details.size(), 1u) << details;
  const std::string line = details[0];
  ASSERT_TRUE(line.starts_with(w.source_detail)) << line;
  // The rest is the id itself, as the store has it.
  const std::string id = line.substr(std::string(w.source_detail).size());
  EXPECT_TRUE(id.starts_with("source-") && id.find_first_not_of("0123456789abcdef", 7) == std::string::npos) << id;
}

// The models page a new user meets first: every preset's description in the window's
// language, the services' and models' names as their makers write them; in English
// each as the program keeps it.
TEST_P(FailingPeers, EveryPresetIsDescribedInTheWindowsLanguage) {
  REQUIRE_BROWSER();
  Arrange();
  Start();
  const PeerWords& w = GetParam();
  constexpr const char* kDescriptions = R"js(() => [...document.querySelectorAll(".settings-page[data-page=models] .preset")]
    .map((p) => [p.querySelector(".preset-label").textContent, p.querySelector(".preset-description").textContent]))js";
  EXPECT_FALSE(page_.Emit("app:open-settings", Json::object()));
  auto run = page_.Run(Steps({WalkWindow(), WaitFor("#settings:not([hidden]) .settings-nav-item[data-page=models]"),
                              Click(".settings-nav-item[data-page=models]"), WaitFor(".settings-page[data-page=models] .preset"),
                              Eval(kDescriptions)}),
                       0, OutputPath(std::string("presets-") + w.language + ".png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  ASSERT_EQ(run->results.size(), 1u);
  const Json& presets = run->results[0];
  ASSERT_GE(presets.size(), 30u) << presets;
  // The program's own words of an English description, which a Chinese one has none of.
  const std::regex english(R"(\b(endpoint|compatible|international|China|gateway|route|direct|standard|Hosted|relay|with|via)\b)");
  for (const Json& p : presets) {
    const std::string label = p[0], description = p[1];
    if (IsEnglish(w)) {
      EXPECT_TRUE(std::regex_search(description, english)) << label << ": " << description;
      continue;
    }
    EXPECT_FALSE(std::regex_search(description, english)) << label << ": " << description;
    EXPECT_FALSE(HanOf(description).empty()) << label << ": " << description;
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, FailingPeers, ::testing::ValuesIn(kPeerWords),
                         [](const ::testing::TestParamInfo<PeerWords>& info) {
                           std::string n = info.param.language;
                           std::erase(n, '-');
                           return n;
                         });

}  // namespace
}  // namespace kestrune::frontend::testing
