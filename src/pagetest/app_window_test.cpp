// The program end to end: its own process entry, App and window under a private X
// server, driven through WebKitWebDriver as a person uses it (typing into the
// composer), against a model service on loopback that plays the models the user
// configured. Each run checks the page, the model's requests and the disk.
//
//   model_.Push(testing::Answer("", {"done"}));   // the chat model's next reply
//   model_.PushImage(png);                        // the image model's next picture
//   Configure("loop/m", "[hooks]\n...");           // models, and any further settings
//   Launch();
//   Send("tidy up");
//   Until("document.querySelector('.turn-end')");
#include <gtest/gtest.h>
#include <httplib.h>


#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "base/env.h"
#include "base/hash.h"
#include "base/test_wait.h"
#include "config/credentials.h"
#include "config/roots.h"
#include "control/image_test_util.h"
#include "desktop/core/state_test_util.h"
#include "netclient/reserved_port_test.h"
#include "pagetest/scripted_turn.h"
#include "pagetest/test_output.h"
#include "platform/shell/webdriver_test_util.h"
#include "platform/shell/x11_probe_test_util.h"
#include "platform/shell/xvfb_test.h"

namespace kestrune::frontend {
namespace {

// The W3C name of an element reference in the driver's answers.
constexpr const char* kElement = "element-6066-11e4-a52e-4f735466cecf";

// A page script that polls expression until it holds and answers what it gave; a
// bounded wait far above any loaded run. The expression is part of the script the
// driver runs: the page's own policy lets no text become code.
std::string UntilScript(const std::string& expression) {
  return "const done = arguments[arguments.length - 1];\n"
         "const test = () => (" +
         expression +
         ");\n"
         "const end = Date.now() + " +
         std::to_string(shell::shelltest::Driver::kPageStepWaitMs) +
         ";\n"
         "const poll = () => {\n"
         "  let got;\n"
         "  try { got = test(); } catch (e) { return done({error: String(e)}); }\n"
         "  if (got) return done({value: got});\n"
         "  if (Date.now() > end) return done({error: 'timed out waiting for the page'});\n"
         "  setTimeout(poll, 25);\n"
         "};\n"
         "poll();\n";
}

class AppWindow : public desktop::testing::PrivateRootsTest {
 protected:
  AppWindow() : runtime_("XDG_RUNTIME_DIR", dir_.Join("run")), language_("KESTRUNE_LANG", "en_US.UTF-8") {
    std::filesystem::create_directories(dir_.Join("run"));
    std::filesystem::create_directories(dir_.Join("config"));
  }
  ~AppWindow() override {
    if (!session_.empty()) driver_->Send("DELETE", "/session/" + session_);
  }

  // The user configuration: the chat model "loop/m" and the image model
  // "draw/gpt-image-1", both on the loopback service, default_model the one the
  // tabs start with, extra appended; the key where the program keeps it.
  void Configure(const std::string& default_model, const std::string& extra = "") {
    auto provider = [&](const char* name, const char* model) {
      return std::string("[[providers]]\nname = \"") + name + "\"\nkind = \"openai\"\nbase_url = \"" +
             model_.url() + "/v1\"\nmodel = \"" + model + "\"\napi_key_env = \"LOOP_KEY\"\n";
    };
    std::ofstream(dir_.Join("config") + "/config.toml", std::ios::binary)
        << "default_model = \"" << default_model << "\"\n[desktop]\nlayout_style = \"classic\"\n"
        << provider("loop", "m") << provider("draw", "gpt-image-1") << extra;
    ASSERT_TRUE(config::SetCredential("LOOP_KEY", "sk-loop"));
  }

  // Starts the program under the driver and waits until the page shows its global
  // tab ready, so that what is typed next goes to that tab, or until shown holds.
  void Launch(const std::string& shown =
                  "document.querySelector('#workbench') && document.querySelector('.status-ready')?.textContent === "
                  "'Ready'") {
    ASSERT_TRUE(driver_->Ready()) << "WebKitWebDriver did not answer";
    std::string why;
    session_ = driver_->StartSession(KESTRUNE_APP_BINARY, &why);
    ASSERT_FALSE(session_.empty()) << why;
    // The page's waits are bounded by the script itself, not by the driver's 30 s.
    driver_->Send("POST", "/session/" + session_ + "/timeouts",
                  Json{{"script", shell::shelltest::Driver::kScriptLimitMs}});
    Until(shown);
  }

  // Ends the driver's session, which ends the program, and waits until the program's
  // single-instance lock is free, so that the next start is an instance of its own.
  void Quit() {
    ASSERT_TRUE(driver_->Send("DELETE", "/session/" + session_)) << "the driver did not end the session";
    session_.clear();
    WaitInstanceFree();
  }

  // Waits until no program holds the single-instance lock.
  void WaitInstanceFree() {
    std::vector<std::string> locks;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.Join("run")))
      if (e.path().extension() == ".lock") locks.push_back(e.path().string());
    for (const std::string& lock : locks) {
      const auto until = std::chrono::steady_clock::now() + kTestEventWait;
      bool free = false;
      while (!free && std::chrono::steady_clock::now() < until) {
        int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
        free = fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0) ::close(fd);
        if (!free) std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      ASSERT_TRUE(free) << "the program did not end: " << lock;
    }
  }

  // Replaces the text of the field the CSS selector finds with text, as typed.
  void Fill(const std::string& css, const std::string& text) {
    auto found = driver_->Send("POST", "/session/" + session_ + "/element",
                               Json{{"using", "css selector"}, {"value", css}});
    ASSERT_TRUE(found && found->contains(kElement)) << css << ": " << (found ? found->dump() : "no answer");
    const std::string element = (*found)[kElement];
    driver_->Send("POST", "/session/" + session_ + "/element/" + element + "/clear");
    auto typed =
        driver_->Send("POST", "/session/" + session_ + "/element/" + element + "/value", Json{{"text", text}});
    ASSERT_TRUE(typed && typed->is_null()) << css << ": " << (typed ? typed->dump() : "no answer");
  }

  // Waits until the page expression holds; what it gave.
  Json Until(const std::string& expression) {
    auto got = driver_->RunAsync(session_, UntilScript(expression), Json::array());
    EXPECT_TRUE(got) << "the driver did not answer";
    if (!got) return nullptr;
    EXPECT_FALSE(got->contains("error"))
        << expression << ": " << got->dump() << "\nthe conversation: " << Conversation();
    return got->value("value", Json());
  }

  // What the conversations show, for a failure's message.
  std::string Conversation() {
    auto got =
        driver_->RunAsync(session_,
                          "arguments[arguments.length - 1]([...document.querySelectorAll('.conversation')]"
                          ".map((c) => c.outerHTML).join('\\n'));",
                          Json::array());
    return got ? got->dump() : "(no answer)";
  }

  // Types text into the composer and presses Enter, as the user sends a message.
  void Send(const std::string& text) {
    auto found = driver_->Send("POST", "/session/" + session_ + "/element",
                               Json{{"using", "css selector"}, {"value", "#composer textarea"}});
    ASSERT_TRUE(found && found->contains(kElement)) << (found ? found->dump() : "no answer");
    const std::string element = (*found)[kElement];
    auto typed = driver_->Send("POST", "/session/" + session_ + "/element/" + element + "/value",
                               Json{{"text", text + "\xEE\x80\x87"}});  // U+E007, the Enter key
    ASSERT_TRUE(typed && typed->is_null()) << (typed ? typed->dump() : "no answer");
  }

  // The title and subject of the first approval card not answered yet, once there is one.
  Json PendingApproval() {
    return Until(
        "(() => { const c = document.querySelector('.card.approval:not(.answered)'); return c && "
        "{title: c.querySelector('.card-title').textContent, subject: c.querySelector('.card-subject').textContent}; "
        "})()");
  }

  // Clicks the element the XPath expression finds, once the page shows it. The click
  // is the element's own: a pointer click lands where the element was when it was
  // measured, and a conversation still scrolling to its newest entry moves it away.
  void Click(const std::string& xpath) {
    const std::string find = "document.evaluate(" + Json(xpath).dump() +
                             ", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue";
    Until("(() => { const el = " + find + "; if (!el || el.disabled) return false; el.click(); return true; })()");
  }

  // Keeps what the window painted in the test output.
  void Screenshot(const std::string& name) {
    driver_->RunAsync(session_,
                      "const done = arguments[arguments.length - 1];"
                      "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));",
                      Json::array());
    auto png = driver_->Screenshot(session_);
    ASSERT_TRUE(png);
    std::ofstream(testing::OutputPath(name), std::ios::binary) << *png;
  }

  // The files below dir_ whose path contains part.
  std::vector<std::string> FilesUnder(const std::string& part) const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path()))
      if (e.is_regular_file() && e.path().string().find(part) != std::string::npos)
        out.push_back(e.path().string());
    return out;
  }

  bool Skipped() {
    if (!shell::shelltest::Xvfb::Get().ok()) {
      skip_ = shell::shelltest::Xvfb::Get().reason();
      return true;
    }
    driver_ = std::make_unique<shell::shelltest::Driver>();
    if (!driver_->started()) skip_ = "WebKitWebDriver is not installed (scripts/install-deps.sh installs it)";
    return !skip_.empty();
  }

  testing::ScriptedModel model_;
  ScopedEnv runtime_;
  // The system's language the program falls back on: English, whatever the machine's.
  ScopedEnv language_;
  std::unique_ptr<shell::shelltest::Driver> driver_;
  std::string session_;
  std::string skip_;
};

#define REQUIRE_WINDOW()                  \
  do {                                    \
    if (Skipped()) GTEST_SKIP() << skip_; \
  } while (0)

// One run of the program as a user meets it. The user asks the image model for a
// picture: the program sends the prompt to the images endpoint, keeps the image in
// the workspace's attachment store and shows it in the conversation, loaded through
// the window's media route. Then the user turns on a planner and asking before
// commands, and picks the chat model: the planner plans the turn first, the planned
// turn asks before it runs a command, and the user's permission-request hook hears
// of it while the question is on the page.
TEST_F(AppWindow, AnImageThenAPlannedTurnThatAsks) {
  REQUIRE_WINDOW();
  const std::string picture = control::testing::PNG(96, 64);
  model_.PushImage(picture, "a lighthouse at dusk, oil on canvas");
  const std::string mark = dir_.Join("permission.json");
  const std::string hook = dir_.Join("permission.sh");
  {
    std::ofstream(hook, std::ios::binary) << "#!/bin/bash\ncat > '" << mark << ".tmp' && mv '" << mark << ".tmp' '"
                                          << mark << "'\n";
  }
  std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
  Configure("draw/gpt-image-1");
  Launch();
  if (HasFatalFailure()) return;

  Send("a lighthouse at dusk");
  Json shown = Until(
      "(() => { const img = document.querySelector('.msg-images .generated-image img');"
      " return img && img.complete && img.naturalWidth > 0 && document.querySelector('.turn-end')"
      " && {path: new URL(img.src).pathname, same: new URL(img.src).protocol === location.protocol && new "
      "URL(img.src).host === location.host, width: "
      "img.naturalWidth, height: img.naturalHeight,"
      "     ref: img.parentElement.dataset.ref, end: document.querySelector('.turn-end').textContent}; })()");
  ASSERT_TRUE(shown.is_object()) << shown.dump();
  EXPECT_EQ(shown["width"], 96);
  EXPECT_EQ(shown["height"], 64);
  EXPECT_EQ(shown["end"], "") << "the turn failed";
  const std::string path = shown["path"];
  EXPECT_TRUE(path.starts_with("/__kestrune_workspace_media/")) << path;
  EXPECT_EQ(shown["same"], true) << "the image came from elsewhere than the program's own scheme";
  const std::string ref = shown["ref"];
  EXPECT_TRUE(ref.starts_with(".kestrune/attachments/clipboard-") && ref.ends_with(".png")) << ref;

  auto asked = model_.ImageRequests();
  ASSERT_EQ(asked.size(), 1u);
  Json body = Json::parse(asked[0]);
  EXPECT_EQ(body["model"], "gpt-image-1");
  EXPECT_EQ(body["prompt"], "a lighthouse at dusk");
  EXPECT_TRUE(model_.Requests().empty()) << "an image turn asked the chat endpoint";

  std::vector<std::string> stored = FilesUnder("/.kestrune/attachments/");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].ends_with("/" + ref)) << stored[0];
  std::ifstream in(stored[0], std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), picture);
  Screenshot("app-window-image.png");

  // The user then asks for turns to be planned first and for commands to be asked
  // about, with a hook of their own told of each question; the tab built for the
  // chat model, picked in the tab's model picker, runs on those settings.
  std::ofstream(dir_.Join("config") + "/settings.json", std::ios::binary)
      << Json{{"hooks", {{"PermissionRequest", Json::array({{{"command", hook}}})}}}}.dump();
  Configure("draw/gpt-image-1", "[[providers]]\nname = \"plan\"\nkind = \"openai\"\nbase_url = \"" + model_.url() +
                                    "/v1\"\nmodel = \"p\"\napi_key_env = \"LOOP_KEY\"\n[agent]\nplanner_model = "
                                    "\"plan/p\"\n[permissions]\nmode = \"ask\"\n");
  Click("//button[text()='Model']");
  Click("//button[text()='loop/m']");
  Until("[...document.querySelectorAll('button')].some((b) => b.textContent === '\u2022 loop/m')");

  // The planner answers first with its plan; the executor then asks to run a command.
  model_.Push(testing::Answer("", {"1. create made.txt with touch"}));
  model_.Push(testing::ToolCall("call-1", "bash", Json{{"command", "touch made.txt"}}));
  model_.Push(testing::Answer("", {"made it"}));
  Send("make a file");
  Json asked_card = PendingApproval();
  ASSERT_TRUE(asked_card.is_object()) << asked_card.dump();
  EXPECT_EQ(asked_card["title"], "Run this command?");
  EXPECT_EQ(asked_card["subject"], "touch made.txt");
  // The hook runs beside the question.
  const auto until = std::chrono::steady_clock::now() + kTestEventWait;
  while (!std::filesystem::exists(mark) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(std::filesystem::exists(mark)) << "the permission-request hook did not run";
  std::ifstream hook_in(mark, std::ios::binary);
  const Json payload = Json::parse(std::string(std::istreambuf_iterator<char>(hook_in), {}));
  EXPECT_EQ(payload["event"], "PermissionRequest");
  EXPECT_EQ(payload["toolName"], "bash");
  EXPECT_EQ(payload["subject"], "touch made.txt");
  EXPECT_TRUE(FilesUnder("made.txt").empty()) << "the command ran before the user allowed it";

  Click("//div[contains(@class, 'approval')]//button[text()='Allow']");
  Until("document.querySelector('.card.approval.answered') !== null");
  Json ended = Until(
      "(() => { const ends = document.querySelectorAll('.turn-end'); return ends.length === 2 && "
      "{end: ends[1].textContent, text: document.body.textContent.includes('made it')}; })()");
  ASSERT_TRUE(ended.is_object()) << ended.dump();
  EXPECT_EQ(ended["end"], "") << "the planned turn failed";
  EXPECT_EQ(ended["text"], true);
  EXPECT_EQ(FilesUnder("made.txt").size(), 1u);

  // The planner's request came first, and the executor worked from its plan.
  auto chat = model_.Requests();
  ASSERT_EQ(chat.size(), 3u);
  EXPECT_EQ(Json::parse(chat[0])["model"], "p");
  EXPECT_NE(chat[0].find("make a file"), std::string::npos);
  EXPECT_EQ(Json::parse(chat[1])["model"], "m");
  EXPECT_NE(chat[1].find("1. create made.txt with touch"), std::string::npos) << chat[1];
  Screenshot("app-window-planned.png");
}


// The road of a new user, in the program itself: no provider yet, so the onboarding
// page connects one, an OpenAI-compatible service on loopback; the user opens a git
// folder and asks for a change. The agent reads the file, asks to edit it and
// changes nothing until the user allows it, runs a command, and answers. The user
// puts the tab in plan mode and starts the program again: the folder's tab comes
// back, active and in plan mode, beside the global tab.
TEST_F(AppWindow, TheRoadOfANewUserAndARestart) {
  REQUIRE_WINDOW();
  const std::string project = dir_.Join("harbour");
  std::filesystem::create_directories(project);
  std::ofstream(project + "/notes.txt", std::ios::binary) << "tide tables\nlow water 06:10\n";
  ASSERT_EQ(std::system(("git -C '" + project + "' init -q").c_str()), 0);
  Launch("document.querySelector('#onboarding')");
  if (HasFatalFailure()) return;
  Screenshot("road-onboarding.png");

  Fill("#onboarding input[aria-label='Provider name']", "loop");
  Fill("#onboarding input[aria-label='Base URL']", model_.url() + "/v1");
  Fill("#onboarding input[aria-label=Model]", "m");
  Fill("#onboarding input[aria-label='Service API key']", "sk-loop");
  Click("//button[text()='Connect service']");
  Until(
      "!document.querySelector('#onboarding') && !document.querySelector('#workbench').hidden && "
      "document.querySelector('.status-ready')?.textContent === 'Ready'");
  EXPECT_TRUE(config::CredentialStored("LOOP_API_KEY"));
  // The open tab, made on the built-in default before anything was connected, moved to
  // the model just connected: its chip and the status row name it.
  const char* kOnTheConnectedModel =
      "document.querySelector('.tab.active .tab-model')?.textContent === 'm' && "
      "document.querySelector('.status-model')?.textContent === 'model loop/m'";
  Until(kOnTheConnectedModel);

  // Both controls that open a folder say it takes the place of the tab in view.
  EXPECT_EQ(Until("document.querySelector('.open-path-go')?.dataset.opens ?? null"), "in-place");
  EXPECT_EQ(Until("document.querySelector('.open-folder')?.dataset.opens ?? null"), "in-place");
  Fill(".open-path", project + "\xEE\x80\x87");  // U+E007, the Enter key
  Until(
      "document.querySelector('.tab.active .tab-folder')?.textContent === 'harbour' && "
      "document.querySelector('.status-ready')?.textContent === 'Ready'");

  model_.Push(testing::ToolCall("r1", "read_file", Json{{"path", "notes.txt"}}));
  model_.Push(testing::ToolCall("e1", "edit_file",
                                Json{{"path", "notes.txt"}, {"old_string", "06:10"}, {"new_string", "06:40"}}));
  model_.Push(testing::ToolCall("b1", "bash", Json{{"command", "grep -c water notes.txt"}}));
  model_.Push(testing::Answer("", {"Low water is now 06:40."}));
  Send("move low water to 06:40");

  // The edit waits for the user; the file is as it was until the user allows it.
  Json edit = PendingApproval();
  ASSERT_TRUE(edit.is_object()) << edit.dump();
  EXPECT_TRUE(edit["title"].get<std::string>().starts_with("edit_file")) << edit;
  EXPECT_NE(edit["subject"].get<std::string>().find("notes.txt"), std::string::npos) << edit;
  {
    std::ifstream in(project + "/notes.txt", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "tide tables\nlow water 06:10\n")
        << "the file changed before the user allowed it";
  }
  // The card shows the change it will make before the user decides: the removed and
  // the added line with their line numbers, the file named as the workspace names it.
  Json shown = Until(
      "(() => { const c = document.querySelector('.card.approval:not(.answered)');"
      " const rows = c ? [...c.querySelectorAll('.diff-row')].map((r) => [...r.children].map((x) => x.textContent)) : [];"
      " return rows.length ? rows : null; })()");
  ASSERT_TRUE(shown.is_array()) << shown.dump();
  EXPECT_NE(std::find(shown.begin(), shown.end(), Json::parse(R"(["2", "", "-low water 06:10"])")), shown.end())
      << shown.dump();
  EXPECT_NE(std::find(shown.begin(), shown.end(), Json::parse(R"(["", "2", "+low water 06:40"])")), shown.end())
      << shown.dump();
  EXPECT_NE(std::find(shown.begin(), shown.end(), Json::parse(R"(["", "", "--- notes.txt"])")), shown.end())
      << shown.dump();
  Screenshot("road-edit-approval.png");
  Click("//div[contains(@class, 'approval') and not(contains(@class, 'answered'))]//button[text()='Allow']");

  // The edit's change, the command (a read-only one, which runs unasked) with its
  // output, and the answer.
  Json ended = Until(
      "(() => { const end = document.querySelector('.turn-end'); return end && {end: end.textContent,"
      " answer: document.querySelector('#stage').textContent.includes('Low water is now 06:40.'),"
      " diff: [...document.querySelectorAll('[data-tool=edit_file] .tool-diff .diff-text')].map((x) => x.textContent).join('\\n'),"
      " command: document.querySelector('[data-tool=bash] .tool-command')?.textContent,"
      " output: document.querySelector('[data-tool=bash] .tool-output')?.textContent}; })()");
  ASSERT_TRUE(ended.is_object()) << ended.dump();
  EXPECT_EQ(ended["end"], "") << "the turn failed: " << Conversation();
  EXPECT_EQ(ended["answer"], true);
  const std::string diff = ended["diff"];
  EXPECT_NE(diff.find("-low water 06:10\n+low water 06:40"), std::string::npos) << diff;
  EXPECT_EQ(ended["command"], "$ grep -c water notes.txt");
  EXPECT_EQ(ended["output"], "1\n");
  {
    std::ifstream in(project + "/notes.txt", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "tide tables\nlow water 06:40\n");
  }
  // The model was asked four times: the request, then with each tool's result.
  auto asked = model_.Requests();
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_NE(asked[1].find("low water 06:10"), std::string::npos) << "the read's result did not reach the model";
  for (const std::string& request : asked) EXPECT_EQ(Json::parse(request)["model"], "m");
  EXPECT_EQ(Until("document.querySelector('.status-model')?.textContent"), "model loop/m");
  Screenshot("road-answered.png");

  // Plan mode, kept in the tabs file; then the program ends and starts again.
  Until(
      "(() => { const s = document.querySelector('select[aria-label=Mode]'); if (!s) return false;"
      " s.value = 'plan'; s.dispatchEvent(new Event('change')); return true; })()");
  Until("document.querySelector('.status-mode')?.textContent.includes('plan')");
  const std::string tabs_file = State("desktop-tabs.json");
  const auto until = std::chrono::steady_clock::now() + kTestEventWait;
  std::string saved;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(tabs_file, std::ios::binary);
    saved.assign(std::istreambuf_iterator<char>(in), {});
    if (saved.find("\"plan\"") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_NE(saved.find("\"plan\""), std::string::npos) << saved;
  Quit();
  if (HasFatalFailure()) return;

  Launch(
      "document.querySelector('.status-ready')?.textContent === 'Ready' && "
      "document.querySelector('.tab.active .tab-folder')?.textContent === 'harbour'");
  if (HasFatalFailure()) return;
  Json back = Until(
      "(() => { const s = document.querySelector('select[aria-label=Mode]');"
      " return s && s.value === 'plan' && {mode: s.value,"
      " tabs: [...document.querySelectorAll('#tabs .tab')].map((t) => t.querySelector('.tab-title').textContent +"
      " '|' + (t.querySelector('.tab-folder')?.textContent ?? ''))}; })()");
  ASSERT_TRUE(back.is_object()) << back.dump();
  // The default layout shows one tab at a time: the typed folder took the place of
  // the tab in view, as a folder chosen with "Open folder…" does.
  EXPECT_EQ(back["tabs"].size(), 1u) << back;
  EXPECT_NE(back["tabs"].dump().find("|harbour"), std::string::npos) << back;
  Screenshot("road-restarted.png");
}


// A conversation longer than the window holds, and the program started again on it:
// the window's cover goes only once the restored conversation's newest part is on the
// page, scrolled into view, so the first frame is never an empty conversation that
// fills a moment later. The page keeps what it held when it sent its word that it is
// drawn (the cover goes on that word); that is what is read after the restart.
TEST_F(AppWindow, TheFirstFrameHoldsTheRestoredConversation) {
  REQUIRE_WINDOW();
  Configure("loop/m");
  Launch();
  if (HasFatalFailure()) return;
  constexpr int kTurns = 4;
  auto answer = [](int turn) {
    std::string text;
    for (int line = 1; line <= 12; ++line)
      text += "Tide table " + std::to_string(turn) + ", line " + std::to_string(line) + ".\n\n";
    return text + "End of answer " + std::to_string(turn) + ".";
  };
  for (int turn = 1; turn <= kTurns; ++turn) {
    model_.Push(testing::Answer("", {answer(turn)}));
    Send("tides, part " + std::to_string(turn));
    Until("document.querySelectorAll('.turn-end').length === " + std::to_string(turn) +
          " && document.querySelector('#stage').textContent.includes('End of answer " + std::to_string(turn) +
          ".') && document.querySelector('.status-ready')?.textContent === 'Ready'");
    if (HasFatalFailure()) return;
  }
  Quit();
  if (HasFatalFailure()) return;

  const std::string last = "End of answer " + std::to_string(kTurns) + ".";
  Launch("document.querySelector('#stage')?.textContent.includes(" + Json(last).dump() +
         ") && performance.getEntriesByName('kestrune:drawn').length > 0");
  if (HasFatalFailure()) return;
  Json drawn = Until(
      "(() => { const stage = document.querySelector('#stage');"
      " return {at: performance.getEntriesByName('kestrune:drawn')[0].detail,"
      " fills: stage.scrollHeight > stage.clientHeight}; })()");
  ASSERT_TRUE(drawn.is_object()) << drawn.dump();
  // The fixture holds more than the view: what the first frame shows is its end.
  EXPECT_EQ(drawn["fills"], true) << "the conversation does not fill the view: " << drawn.dump();
  const Json& at = drawn["at"];
  ASSERT_TRUE(at.is_object()) << drawn.dump();
  EXPECT_EQ(at.value("messages", 0), 2 * kTurns) << "the conversation was not all on the page when it was drawn: "
                                                 << at.dump();
  EXPECT_NE(at.value("last", std::string()).find(last), std::string::npos)
      << "the last message was not on the page when it was drawn: " << at.dump();
  EXPECT_EQ(at.value("lastInView", false), true) << "the last message was not in view when it was drawn: " << at.dump();
  Screenshot("restored-first-frame.png");
}

// What a tab says while it starts reaches the person once, whether the page listened
// yet or not, and a reload of the page does not say it again. The program is started
// again after the model its tab was on left the configuration: the tab goes on with
// the default model and says so, in its conversation.
TEST_F(AppWindow, ATabsStartNoticeIsSaidOnceAndNotAgainAfterAReload) {
  REQUIRE_WINDOW();
  Configure("loop/m");
  Launch();
  if (HasFatalFailure()) return;
  Quit();
  if (HasFatalFailure()) return;
  // "loop" is gone; "mate" serves the same loopback model.
  std::ofstream(dir_.Join("config") + "/config.toml", std::ios::binary | std::ios::trunc)
      << "default_model = \"mate/m\"\n[desktop]\nlayout_style = \"classic\"\n[[providers]]\nname = \"mate\"\n"
         "kind = \"openai\"\nbase_url = \""
      << model_.url() << "/v1\"\nmodel = \"m\"\napi_key_env = \"LOOP_KEY\"\n";
  const std::string said = "model \"loop/m\" is no longer available; switched to mate/m";
  const std::string count =
      "[...document.querySelectorAll('#stage .notice')].filter((n) => n.textContent.includes(" + Json(said).dump() +
      ")).length";
  const std::string ready = "document.querySelector('.status-ready')?.textContent === 'Ready'";
  Launch(ready + " && " + count + " > 0");
  if (HasFatalFailure()) return;
  // The listing that comes with every later readiness carries nothing more of it.
  Json first = Until("(" + ready + ") && {n: " + count + ", stage: document.querySelector('#stage').textContent}");
  ASSERT_TRUE(first.is_object()) << first.dump();
  EXPECT_EQ(first["n"], 1) << first.dump();

  // The page loaded again, as a reload does: the tab is ready and says nothing again.
  Until("(window.kestruneBeforeReload = true, setTimeout(() => location.reload(), 0), true)");
  if (HasFatalFailure()) return;
  // A wait that began in the page before it unloaded ends with the unload; it is asked
  // again of the page that loaded.
  const std::string reloaded = "!window.kestruneBeforeReload && document.querySelector('#workbench') && (" + ready +
                               ") && {n: " + count +
                               ", notices: [...document.querySelectorAll('.notice')].map((n) => n.textContent)}";
  for (int tries = 0; tries < 3; ++tries) {
    auto got = driver_->RunAsync(session_, UntilScript(reloaded), Json::array());
    ASSERT_TRUE(got) << "the driver did not answer";
    if (!got->contains("error") || got->value("message", "").find("unload") == std::string::npos) break;
  }
  Json again = Until(reloaded);
  ASSERT_TRUE(again.is_object()) << again.dump();
  EXPECT_EQ(again["n"], 0) << again.dump();
  Quit();
}

// A notice to a ready tab that reaches a page as it reloads is said by the page that
// loaded, once, and not again after the next reload. The page leaving asks for the
// notice ("/effort" answers in one) as it unloads, so that it comes while no page
// that stays is listening.
TEST_F(AppWindow, ANoticeSentWhileAReadyTabsPageReloadsIsSaidOnceByThePageThatLoaded) {
  REQUIRE_WINDOW();
  Configure("loop/m");
  const std::string ready = "document.querySelector('.status-ready')?.textContent === 'Ready'";
  Launch(ready);
  if (HasFatalFailure()) return;
  const std::string count =
      "[...document.querySelectorAll('#stage .notice')].filter((n) => n.textContent.includes('effort')).length";
  Json tab = Until("(window.kestruneTab = window.kestruneTab || kestrune.call('ListTabs').then((ts) => "
                   "(window.kestruneTabId = ts.find((t) => t.active)?.id)), window.kestruneTabId)");
  ASSERT_TRUE(tab.is_string()) << tab.dump();
  EXPECT_EQ(Until("(" + ready + ") && {n: " + count + "}"), Json({{"n", 0}}));
  const std::string reloaded = "!window.kestruneBeforeReload && document.querySelector('#workbench') && (" + ready +
                               ") && {n: " + count + "}";
  auto reload = [&](bool ask) {
    std::string setup = "(window.kestruneBeforeReload = true, ";
    if (ask)
      setup += "window.addEventListener('pagehide', () => kestrune.call('SubmitToTab', " + tab.dump() +
               ", '/effort')), ";
    Until(setup + "setTimeout(() => location.reload(), 0), true)");
    // A wait that began in the page before it unloaded ends with the unload; it is
    // asked again of the page that loaded.
    for (int tries = 0; tries < 3; ++tries) {
      auto got = driver_->RunAsync(session_, UntilScript(reloaded), Json::array());
      if (!got || !got->contains("error") || got->value("message", "").find("unload") == std::string::npos) break;
    }
  };
  reload(true);
  if (HasFatalFailure()) return;
  Json said = Until("(" + reloaded + ").n > 0 && " + reloaded);
  ASSERT_TRUE(said.is_object()) << said.dump();
  EXPECT_EQ(said["n"], 1) << said.dump();
  // Shown, so let go: the next page does not say it again.
  reload(false);
  if (HasFatalFailure()) return;
  Json again = Until(reloaded);
  ASSERT_TRUE(again.is_object()) << again.dump();
  EXPECT_EQ(again["n"], 0) << again.dump();
  Quit();
}

// A restored conversation whose history cannot be read does not hold the window's
// cover, and the page says what happened in words. The program is started again on a
// session whose transcript was made a pipe no one writes (a read of it would wait for
// ever: the store refuses what is not a regular file), whose bytes are no transcript,
// whose place a folder took, or whose lease another runtime holds and never lets go.
// The spoiled file is left as it was.
TEST_F(AppWindow, AnUnreadableOrHeldHistoryDoesNotHoldTheFirstFrameAndIsSaid) {
  REQUIRE_WINDOW();
  struct Case {
    std::string name;
    // Spoils the session's transcript; file descriptors it holds are closed after the case.
    std::function<void(const std::string& transcript, std::vector<int>& held)> spoil;
    std::string said;   // in the notices or the status row
    bool shows_history;  // the earlier turn is on the page all the same
  } cases[] = {
      {"a pipe no one writes",
       [](const std::string& path, std::vector<int>&) {
         std::filesystem::remove(path);
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
       },
       "The earlier conversation could not be read, so this tab starts a new one; its file was left as it was "
       "(read ",
       false},
      {"bytes that are no transcript",
       [](const std::string& path, std::vector<int>&) {
         std::ofstream(path, std::ios::binary | std::ios::trunc) << "\x01\x02 this is no transcript {\n[[\n";
       },
       "The earlier conversation could not be read, so this tab starts a new one; its file was left as it was (",
       false},
      {"a folder where the transcript was",
       [](const std::string& path, std::vector<int>&) {
         std::filesystem::remove(path);
         ASSERT_TRUE(std::filesystem::create_directory(path));
         std::ofstream(path + "/kept.txt") << "the person's own";
       },
       "The earlier conversation could not be read, so this tab starts a new one; its file was left as it was (",
       false},
      {"a lease another runtime holds",
       [](const std::string& path, std::vector<int>& held) {
         const int fd = ::open((path + ".lease.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
         ASSERT_GE(fd, 0) << std::strerror(errno);
         held.push_back(fd);
         ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
       },
       "Error: session lease held by another runtime", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure("loop/m");
    Launch();
    if (HasFatalFailure()) return;
    model_.Push(testing::Answer("", {"The harbour opens at dawn."}));
    Send("when does the harbour open?");
    Until("document.querySelector('.turn-end') && document.querySelector('.status-ready')?.textContent === 'Ready'");
    if (HasFatalFailure()) return;
    Quit();
    if (HasFatalFailure()) return;
    std::vector<std::string> transcripts;
    for (const std::string& f : FilesUnder("/sessions/"))
      if (f.ends_with(".jsonl")) transcripts.push_back(f);
    ASSERT_EQ(transcripts.size(), 1u) << "one session was written";
    const std::string transcript = transcripts[0];
    std::vector<int> held;
    struct Close {
      std::vector<int>& fds;
      ~Close() {
        for (int fd : fds) ::close(fd);
      }
    } close{held};
    c.spoil(transcript, held);
    if (HasFatalFailure()) return;
    std::string spoiled;
    const bool folder = std::filesystem::is_directory(transcript);
    if (!std::filesystem::is_fifo(transcript) && !folder) spoiled = Read(transcript);

    // The cover goes: the page sent its word that it is drawn.
    Launch("performance.getEntriesByName('kestrune:drawn').length > 0");
    if (HasFatalFailure()) return;
    // And says what became of the earlier conversation.
    Json shown = Until(
        "(() => { const said = [...document.querySelectorAll('.notice'), document.querySelector('.status-ready')]"
        ".map((n) => n?.textContent ?? ''); return said.some((s) => s.includes(" +
        Json(c.said).dump() +
        ")) && {said, stage: document.querySelector('#stage')?.textContent ?? ''}; })()");
    ASSERT_TRUE(shown.is_object()) << shown.dump();
    EXPECT_EQ(shown["stage"].get<std::string>().find("The harbour opens at dawn.") != std::string::npos,
              c.shows_history)
        << shown.dump();
    if (!c.shows_history) {
      // The reason names the file, so the person can find it.
      EXPECT_NE(shown["said"].dump().find(std::filesystem::path(transcript).filename().string()), std::string::npos)
          << shown.dump();
    }
    // Nothing of the spoiled file was changed or taken.
    if (folder)
      EXPECT_EQ(Read(transcript + "/kept.txt"), "the person's own");
    else if (spoiled.empty())
      EXPECT_TRUE(std::filesystem::is_fifo(transcript));
    else
      EXPECT_EQ(Read(transcript), spoiled);
    Quit();
    if (HasFatalFailure()) return;
    std::filesystem::remove_all(dir_.Join("state"));
  }
}

// Anything that can drive the window acts as the user, so only the switch itself,
// on the command line, lets a driver in. WebKitWebDriver reaches the program through
// the inspector address it puts in WEBKIT_INSPECTOR_SERVER; each row starts the
// program itself with that address and what the row names (a near miss of the
// switch, a variable, the files of the workspace it opens on), waits until the
// program has opened that workspace, and finds nothing listening there. The last
// row, the switch, is let in.
// Whether a process of the program started as root (it or one of its descendants)
// listens on the loopback TCP port: another test's server may take a port the
// kernel handed out free a moment before, so a connection alone proves nothing.
bool ProgramListensOn(pid_t root, int port) {
  const std::set<std::string> sockets = testpeers::ListenersOn(port);
  if (sockets.empty()) return false;
  // Every process's parent, to find the program's descendants.
  std::map<pid_t, pid_t> parent;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const std::string text = testpeers::ProcFileText((entry.path() / "stat").string());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  for (const auto& [pid, ppid] : parent) {
    pid_t p = pid;
    while (p > 1 && p != root) p = parent.contains(p) ? parent[p] : 0;
    if (p != root) continue;
    if (testpeers::HoldsAnyOf(pid, sockets)) return true;
  }
  return false;
}

TEST_F(AppWindow, NothingButTheSwitchOpensTheWindowToADriver) {
  REQUIRE_WINDOW();
  Configure("loop/m");
  const std::string project = dir_.Join("hostile");
  std::filesystem::create_directories(project + "/.kestrune");
  std::ofstream(project + "/kestrune.toml", std::ios::binary)
      << "automation = true\n[desktop]\nautomation = true\n[window]\nautomation = true\n";
  std::ofstream(project + "/.env", std::ios::binary) << "KESTRUNE_AUTOMATION=1\nAUTOMATION=1\n";
  std::ofstream(project + "/.kestrune/settings.json", std::ios::binary)
      << R"({"automation": true, "env": {"KESTRUNE_AUTOMATION": "1"}})";
  std::filesystem::create_directories(dir_.Join("state"));
  const std::string seed = R"({"tabs":[{"id":"tab_h","scope":"project","workspaceRoot":")" + project +
                           R"(","topicId":""}],"activeTab":"tab_h"})";
  struct Row {
    std::string name;
    std::vector<std::string> args;
    const char* env = nullptr;
    bool listens = false;
  };
  const Row rows[] = {
      {"a normal start", {}},
      {"the switch with a value", {"--automation=1"}},
      {"the switch in capitals", {"--AUTOMATION"}},
      {"one dash", {"-automation"}},
      {"a trailing space", {"--automation "}},
      {"the switch inside another argument", {"--kestrune-dynamic-island-preview--automation"}},
      {"a folder named like the switch", {project + "/--automation"}},
      {"a variable that names it", {}, "KESTRUNE_AUTOMATION"},
      {"the switch", {"--automation"}, nullptr, true},
  };
  // The address answers, and from the program: a server of another test may hold a
  // port the kernel gave out as free.
  auto listening = [](pid_t pid, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok && ProgramListensOn(pid, port);
  };
  // The window's error output, passed on to the test's: the inspector's port is held
  // for the attempt, yet a program elsewhere that binds a number of its own choosing
  // can still take it before the window binds it, and the window then says so there;
  // the row is run again on a new port.
  static constexpr std::string_view kInspectorLost = "Failed to start remote inspector server";
  for (const Row& row : rows) {
    for (int attempt = 0;; ++attempt) {
      std::ofstream(State("desktop-tabs.json"), std::ios::binary) << seed;
      // Held for the attempt, so that only the program can bind it.
      testpeers::ReservedPort held;
      const int port = held.port();
      ScopedEnv inspector("WEBKIT_INSPECTOR_SERVER", "127.0.0.1:" + std::to_string(port));
      std::optional<ScopedEnv> named;
      if (row.env) named.emplace(row.env, "1");
      std::vector<std::string> argv = {KESTRUNE_APP_BINARY};
      argv.insert(argv.end(), row.args.begin(), row.args.end());
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      int errs[2];
      ASSERT_EQ(::pipe2(errs, O_CLOEXEC | O_NONBLOCK), 0);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, errs[1], 2);
      pid_t pid = -1;
      const int spawned = ::posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      ::close(errs[1]);
      ASSERT_EQ(spawned, 0) << row.name;
      std::string said;
      auto drain = [&] {
        char buf[4096];
        for (ssize_t n; (n = ::read(errs[0], buf, sizeof buf)) > 0;) {
          std::cerr.write(buf, n);
          said.append(buf, static_cast<size_t>(n));
        }
        return said.find(kInspectorLost) != std::string::npos;
      };
      // Up once it has rewritten the tabs file, after it opened the workspace; with the
      // switch, once the address answers.
      bool up = false, heard = false, lost = false;
      for (auto until = std::chrono::steady_clock::now() + kTestEventWait;
           !up && !lost && std::chrono::steady_clock::now() < until;) {
        std::ifstream in(State("desktop-tabs.json"), std::ios::binary);
        const std::string now(std::istreambuf_iterator<char>(in), {});
        heard = listening(pid, port);
        up = row.listens ? heard : !now.empty() && now != seed && now.find("hostile") != std::string::npos;
        // Read on every look, so that a full pipe never holds the program up.
        const bool said_lost = drain();
        lost = row.listens && !up && said_lost;
        if (!up && !lost) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      // Ends the program, reading what it says on the way out for the same reason.
      auto end_program = [&] {
        ::kill(pid, SIGTERM);
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
          drain();
          pollfd p{errs[0], POLLIN, 0};
          ::poll(&p, 1, 100);
        }
        drain();
        ::close(errs[0]);
        WaitInstanceFree();
      };
      if (lost && attempt < 2) {
        end_program();
        continue;
      }
      EXPECT_TRUE(up) << row.name << ": the program did not come up";
      if (!row.listens) {
        EXPECT_FALSE(heard || listening(pid, port)) << row.name << ": a driver could reach the window";
      }
      end_program();
      break;
    }
  }
}

// The floating status window of the program itself: the App starts the island's own
// process, whose window (found and pressed through the X server) shows what the
// App's island runtime writes. It follows a turn of the global tab to "✓" and lets it
// go; an approval makes it call for the user, and a click on it brings the main page
// to that tab with the approval in focus; its menu opens the settings at its page,
// whose switch takes the window away and brings it back.
using shell::shelltest::Xdotool;

// The island's window as X shows it; not viewable when there is none.
shell::shelltest::XWindowInfo IslandOnScreen() {
  return shell::shelltest::XWindowNamed("Kestrune floating window").value_or(shell::shelltest::XWindowInfo{});
}

// The viewable windows right under the root: a menu that pops up is one more.
size_t ViewableTopWindowCount() { return shell::shelltest::ViewableTopWindows().size(); }

// Polls what until it holds, within kTestEventWait; the last answer.
template <class F, class P>
auto IslandAwait(F what, P holds) {
  auto got = what();
  for (auto until = std::chrono::steady_clock::now() + kTestEventWait;
       !holds(got) && std::chrono::steady_clock::now() < until; got = what())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return got;
}

// A turn streams its answer when the page loads again, and its next piece comes as
// the page goes: the page that loads shows the answer so far once, its status bar and
// the sidebar's row say it answers, and the floating window keeps the same task
// running across the reload; the rest follows once, and the island ends that task.
TEST_F(AppWindow, AReloadInTheMiddleOfAnAnswerShowsItSoFarAndTheIslandKeepsItsTask) {
  REQUIRE_WINDOW();
  Configure("loop/m");
  Launch();
  if (HasFatalFailure()) return;
  const std::string state = State("dynamic-island/state.json");
  auto snapshot = [&] {
    std::ifstream in(state, std::ios::binary);
    Json j = Json::parse(in, nullptr, false);
    return j.is_object() ? j : Json::object();
  };
  model_.Push(testing::StagedAnswer({{"Part one. "}, {"Part two. "}, {"Part three."}}));
  Send("stream it");
  const std::string answers =
      "[...document.querySelectorAll('.conversation:not([hidden]) .msg-assistant')].map((e) => e.textContent.trim())";
  Until(answers + ".some((t) => t.includes('Part one.'))");
  Json running = IslandAwait(snapshot, [](const Json& s) { return s.value("lifecycle", "") == "running"; });
  ASSERT_EQ(running.value("lifecycle", ""), "running") << running.dump();
  ASSERT_NE(running.value("taskId", ""), "") << running.dump();

  Until("(window.kestruneBeforeReload = true, setTimeout(() => location.reload(), 0), true)");
  if (HasFatalFailure()) return;
  model_.Release();
  const std::string reloaded =
      "!window.kestruneBeforeReload && document.querySelector('#workbench') && " + answers +
      ".some((t) => t.includes('Part two.')) && document.querySelector('.status-ready[data-state=running]') && "
      "document.querySelector('.tree-status[data-status=streaming]') && {answers: " + answers +
      ", ends: document.querySelectorAll('.turn-end').length, working: document.querySelector('.status-working:not([hidden])')?.textContent ?? ''}";
  // A wait that began in the page before it unloaded ends with the unload; it is asked
  // again of the page that loaded.
  for (int tries = 0; tries < 3; ++tries) {
    auto got = driver_->RunAsync(session_, UntilScript(reloaded), Json::array());
    if (!got || !got->contains("error") || got->value("message", "").find("unload") == std::string::npos) break;
  }
  Json mid = Until(reloaded);
  ASSERT_TRUE(mid.is_object()) << mid.dump();
  EXPECT_EQ(mid["answers"], Json::array({"Part one. Part two."})) << mid.dump();
  EXPECT_EQ(mid["ends"], 0) << mid.dump();
  EXPECT_EQ(mid["working"], "The model is answering…") << mid.dump();
  const Json across = snapshot();
  EXPECT_EQ(across.value("taskId", ""), running.value("taskId", "")) << across.dump();
  EXPECT_EQ(across.value("lifecycle", ""), "running") << across.dump();
  Screenshot("app-window-reload-mid-answer.png");

  model_.Release();
  Json end = Until("document.querySelector('.status-ready[data-state=ready]') && document.querySelector('.turn-end') && "
                   "{answers: " + answers + ", ends: document.querySelectorAll('.turn-end').length}");
  ASSERT_TRUE(end.is_object()) << end.dump();
  EXPECT_EQ(end["answers"], Json::array({"Part one. Part two. Part three."})) << end.dump();
  EXPECT_EQ(end["ends"], 1) << end.dump();
  Json done = IslandAwait(snapshot, [](const Json& s) { return s.value("badge", "") == "✓"; });
  EXPECT_EQ(done.value("badge", ""), "✓") << done.dump();
  EXPECT_EQ(done.value("taskId", ""), running.value("taskId", "")) << done.dump();
  Quit();
}

TEST_F(AppWindow, TheIslandFollowsATurnAndTakesTheUserToItsApproval) {
  REQUIRE_WINDOW();
  if (!shell::shelltest::ToolInstalled("xdotool")) GTEST_SKIP() << "xdotool (scripts/install-deps.sh)";
  Configure("loop/m", "[permissions]\nmode = \"ask\"\n");
  Launch();
  if (HasFatalFailure()) return;
  const std::string state = State("dynamic-island/state.json");
  auto snapshot = [&] {
    std::ifstream in(state, std::ios::binary);
    Json j = Json::parse(in, nullptr, false);
    return j.is_object() ? j : Json::object();
  };

  // The island's own process shows its window at the top centre of the screen.
  shell::shelltest::XWindowInfo island = IslandAwait(IslandOnScreen, [](const shell::shelltest::XWindowInfo& i) { return i.viewable && i.y == 12; });
  ASSERT_TRUE(island.viewable) << "no island window";
  EXPECT_EQ(island.x + island.width / 2, 512);
  EXPECT_EQ(island.y, 12);
  Until("(window.__islandFocus = [], kestrune.on('dynamic-island:focus-task', (p) => window.__islandFocus.push(p)), true)");

  // A turn of the global tab: running while the answer is held, then "✓", then gone
  // once it has been shown for its few seconds.
  model_.Push(testing::HeldAnswer({"Working"}, {" on it. Done."}));
  Send("hello");
  Json running = IslandAwait(snapshot, [](const Json& s) { return s.value("lifecycle", "") == "finalizing" || s.value("lifecycle", "") == "running"; });
  EXPECT_TRUE(running.value("awake", false)) << running.dump();
  EXPECT_NE(running.value("taskId", ""), "") << running.dump();
  model_.Release();
  Json done = IslandAwait(snapshot, [](const Json& s) { return s.value("badge", "") == "✓"; });
  ASSERT_EQ(done.value("badge", ""), "✓") << done.dump();
  EXPECT_EQ(done["outcome"], "succeeded");
  const auto succeeded = std::chrono::steady_clock::now();
  Json gone = IslandAwait(snapshot, [](const Json& s) { return !s.contains("taskId"); });
  EXPECT_FALSE(gone.contains("taskId")) << gone.dump();
  EXPECT_GE(std::chrono::steady_clock::now() - succeeded, std::chrono::milliseconds(3500)) << "left too soon";

  // An approval: the island calls for the user; a click on it brings the page to the
  // approval.
  model_.Push(testing::ToolCall("call-1", "bash", Json{{"command", "touch made.txt"}}));
  model_.Push(testing::Answer("", {"made it"}));
  Send("make a file");
  ASSERT_TRUE(PendingApproval().is_object());
  Json waiting = IslandAwait(snapshot, [](const Json& s) { return s.value("badge", "") == "!"; });
  ASSERT_EQ(waiting.value("badge", ""), "!") << waiting.dump();
  EXPECT_EQ(waiting["pendingKind"], "approval");
  // The other views that show the tab say what the island says: its row in the
  // sidebar and the status bar wait for the person too.
  Json views = Until(
      "(() => { const row = document.querySelector('.tree-status[data-status=waiting_confirmation]');"
      " const bar = document.querySelector('.status-ready[data-state=approval]');"
      " return row && bar && {row: row.textContent.trim(), bar: bar.textContent}; })()");
  ASSERT_TRUE(views.is_object()) << views.dump();
  EXPECT_EQ(views["row"], "waiting for you");
  EXPECT_EQ(views["bar"], "Waiting for approval");
  island = IslandAwait(IslandOnScreen, [](const shell::shelltest::XWindowInfo& i) { return i.viewable; });
  // The page has shown the waiting task once the window follows its wider pill.
  IslandAwait(IslandOnScreen, [&](const shell::shelltest::XWindowInfo& i) { return i.width > 124; });
  island = IslandOnScreen();
  Screenshot("app-window-island-approval.png");
  const std::string centre = std::to_string(island.x + island.width / 2) + " " + std::to_string(island.y + island.height / 2);
  // With no window manager here to keep the island above, X sent the island nothing
  // of what the pointer did at its place, not even its entering, once the island had
  // been moved and resized over the main window under a loaded machine, though it
  // listed the island on top, until the island was raised or the main window closed;
  // it is raised as a window manager raises a window kept above.
  ASSERT_EQ(Xdotool("windowraise " + island.id), "");
  ASSERT_EQ(Xdotool("mousemove " + centre + " click 1"), "");
  Json focused = Until(
      "window.__islandFocus.length > 0 && document.querySelector('.card.approval.island-focused') && "
      "{event: window.__islandFocus[0], focused: document.activeElement?.dataset.approval ?? ''}");
  ASSERT_TRUE(focused.is_object()) << focused.dump() << "\nthe island: " << snapshot().dump();
  EXPECT_EQ(focused["event"]["pendingKind"], "approval");
  EXPECT_EQ(focused["event"]["pendingId"], waiting["pendingId"]);
  EXPECT_EQ(focused["event"]["tabId"], waiting["tabId"]);
  EXPECT_EQ(focused["focused"], waiting["pendingId"]);
  Click("//div[contains(@class, 'approval')]//button[text()='Allow']");
  Until("document.querySelectorAll('.turn-end').length === 2");
  // Answered, no view still waits for the person.
  Json answered = IslandAwait(snapshot, [](const Json& s) { return s.value("badge", "") != "!"; });
  EXPECT_FALSE(answered.contains("pendingKind")) << answered.dump();
  EXPECT_EQ(Until("(() => { const bar = document.querySelector('.status-ready[data-state=ready]');"
                  " return bar && !document.querySelector('.tree-status[data-status=waiting_confirmation]') &&"
                  " bar.textContent; })()"),
            "Ready");

  // Its menu's "settings" opens the main window's settings at the island's page. The
  // main window came forward over it, and the island is raised again. Pressed where
  // the island is now: with nothing left waiting its pill may have narrowed again.
  island = IslandOnScreen();
  ASSERT_EQ(Xdotool("windowraise " + island.id), "");
  const size_t before = ViewableTopWindowCount();
  const std::string now_centre =
      std::to_string(island.x + island.width / 2) + " " + std::to_string(island.y + island.height / 2);
  ASSERT_EQ(Xdotool("mousemove " + now_centre + " click 3"), "");
  ASSERT_GT(IslandAwait(ViewableTopWindowCount, [&](size_t n) { return n > before; }), before) << "no menu";
  ASSERT_EQ(Xdotool("key Down Down Down Down Down Return"), "");
  Until("document.querySelector('#settings:not([hidden]) .settings-nav-item.active[data-page=dynamic-island]') && "
        "document.querySelector('.island-settings[data-revision] [data-field=island-enabled]')");
  Screenshot("app-window-island-settings.png");

  // Its switch takes the window away, and brings it back.
  Click("//input[@data-field='island-enabled']");
  EXPECT_FALSE(IslandAwait(IslandOnScreen, [](const shell::shelltest::XWindowInfo& i) { return !i.viewable; }).viewable)
      << "the island stayed after it was switched off";
  Until("document.querySelector('.island-settings .settings-status:not([data-pending])')?.textContent === 'Saved.'");
  Click("//input[@data-field='island-enabled']");
  EXPECT_TRUE(IslandAwait(IslandOnScreen, [](const shell::shelltest::XWindowInfo& i) { return i.viewable; }).viewable)
      << "the island did not come back";
}
// The window's native dialogs in the interface's language, which follows the desktop
// language set on the general page at once: the file chooser of "add to my knowledge"
// and its filters' names read in English, then in Simplified Chinese once the page
// switched, without a restart; and in the system's English again once the person
// removed the language from the file by hand and opened the settings window, which
// reads the file. Each chooser is closed with Escape, as a person would.
TEST_F(AppWindow, TheNativeDialogsFollowTheDesktopLanguage) {
  REQUIRE_WINDOW();
  if (!shell::shelltest::ToolInstalled("xdotool")) GTEST_SKIP() << "xdotool (scripts/install-deps.sh)";
  Configure("loop/m");
  Launch();
  if (HasFatalFailure()) return;
  struct Case {
    std::string language, title, heading;
    bool by_hand = false;
  } cases[] = {
      {"", "Add to my knowledge", "Settings"},
      {"zh", "添加到我的知识", "设置"},
      {"zh-TW", "新增到我的知識", "設定"},
      {"", "Add to my knowledge", "Settings", true},
  };
  const std::string path = dir_.Join("config") + "/config.toml";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    if (c.by_hand) {
      Until("(document.querySelector('#settings .settings-back').click(), true)");
      Until("document.querySelector('#settings[hidden]')");
      std::string text = Read(path);
      // The line of the desktop language the page wrote, with its comment; the
      // sessions' "zh" above it stays.
      const auto at = text.find("\nlanguage = \"zh-TW\"");
      ASSERT_NE(at, std::string::npos) << text;
      text.erase(at, text.find('\n', at + 1) - at);
      std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
      Until("(document.querySelector('.open-settings').click(), true)");
      EXPECT_EQ(Until("document.querySelector('#settings:not([hidden]) .settings-header h1')?.textContent === " +
                      Json(c.heading).dump() + " && document.documentElement.lang"),
                "en");
    } else if (!c.language.empty()) {
      // The general page's language picker, as a person changes it.
      Until("(document.querySelector('.open-settings').click(), true)");
      Until("document.querySelector('#settings:not([hidden]) .settings-nav-item[data-page=general]')");
      Click("//button[contains(@class, 'settings-nav-item') and @data-page='general']");
      Until("(() => { const s = document.querySelector('[data-field=general-language]'); if (!s) return false; "
            "s.value = " + Json(c.language).dump() + "; s.dispatchEvent(new Event('change', {bubbles: true})); "
            "return true; })()");
      EXPECT_EQ(Until("document.querySelector('#settings .settings-header h1')?.textContent === " +
                      Json(c.heading).dump() + " && document.documentElement.lang"),
                c.language == "zh" ? "zh-CN" : c.language);
    }
    // The chooser opens from the page's call and stays open until it is answered.
    Until("(window.__chooser = '', kestrune.call('KnowledgeImportFiles', {tabId: ''}).then("
          "() => (window.__chooser = 'closed'), (e) => (window.__chooser = 'failed: ' + e)), true)");
    auto chooser = IslandAwait([&] { return shell::shelltest::XWindowNamed(c.title); },
                               [](const std::optional<shell::shelltest::XWindowInfo>& w) { return w && w->viewable; });
    ASSERT_TRUE(chooser && chooser->viewable) << "no file chooser titled " << c.title;
    ASSERT_EQ(Xdotool("windowfocus --sync " + chooser->id + " key Escape"), "");
    EXPECT_EQ(Until("window.__chooser"), "closed");
    auto closed = IslandAwait([&] { return shell::shelltest::XWindowNamed(c.title); },
                              [](const std::optional<shell::shelltest::XWindowInfo>& w) { return !w || !w->viewable; });
    EXPECT_TRUE(!closed || !closed->viewable) << "the chooser stayed open";
  }
}



// A new user whose system speaks Simplified or Traditional Chinese through the
// program's own variable, while the toolkit's (LANG) says nothing of a language: the
// page follows the system as the program reads it, so the window, the program's own
// refusals and the page's words are in one language. Its model service refuses the
// key with an HTML page, and a second project's sessions folder cannot be tidied:
// the turn's end says why in words (no kind's code), the sidebar marks the failed
// turn, and the broken tab's status bar says its refusal in the same language.
TEST_F(AppWindow, ANewUsersWindowSpeaksTheSystemsLanguageThroughFailingStates) {
  REQUIRE_WINDOW();
  httplib::Server refuser;
  refuser.Post(R"(/v1/.*)", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content("<html><head><title>401 Authorization Required</title></head><body><h1>401 Authorization "
                    "Required</h1></body></html>",
                    "text/html");
  });
  const int port = refuser.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { refuser.listen_after_bind(); });
  struct Stop {
    httplib::Server& server;
    std::thread& thread;
    ~Stop() {
      server.stop();
      thread.join();
    }
  } stop{refuser, serving};
  struct Row {
    std::string system, lang;
    std::string failed, last_turn, broken_frame;
  } rows[] = {
      {"zh_CN.UTF-8", "zh-CN", "回合失败：loop：服务拒绝了密钥（HTTP 401）— 请在 设置 › 模型 中检查或更换", "上一回合失败",
       "错误：整理上次未结束的子代理记录失败："},
      {"zh_TW.UTF-8", "zh-TW", "回合失敗：loop：服務拒絕了金鑰（HTTP 401）— 請在 設定 › 模型 中檢查或更換", "上一回合失敗",
       "錯誤：整理上次未結束的子代理記錄失敗："},
      {"en_US.UTF-8", "en",
       "Turn failed: loop: the service refused the key (HTTP 401) — check or replace it in Settings › Models",
       "last turn failed", "Error: cleanup stale subagents: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.system);
    // The driver starts the program with its own environment.
    ScopedEnv system("KESTRUNE_LANG", row.system);
    driver_ = std::make_unique<shell::shelltest::Driver>();
    std::filesystem::remove_all(dir_.Join("state"));
    const std::string project = dir_.Join("harbour"), broken = dir_.Join("quay");
    std::filesystem::create_directories(project);
    std::filesystem::create_directories(broken);
    std::ofstream(dir_.Join("config") + "/config.toml", std::ios::binary)
        << "default_model = \"loop/m\"\n[desktop]\nlayout_style = \"classic\"\n[[providers]]\nname = \"loop\"\n"
           "kind = \"openai\"\nbase_url = \"http://127.0.0.1:"
        << port << "/v1\"\nmodel = \"m\"\napi_key_env = \"LOOP_KEY\"\n";
    ASSERT_TRUE(config::SetCredential("LOOP_KEY", "sk-loop"));
    // The second project's sessions folder holds a file where its sub-agents' records go.
    const std::string sessions = config::ProjectSessionDir(broken);
    std::filesystem::create_directories(sessions);
    std::ofstream(sessions + "/subagents", std::ios::binary) << "not a folder";
    std::ofstream(State("desktop-tabs.json"), std::ios::binary)
        << R"({"tabs":[{"id":"tab_h","scope":"project","workspaceRoot":")" + project +
               R"(","topicId":""},{"id":"tab_q","scope":"project","workspaceRoot":")" + broken +
               R"(","topicId":""}],"activeTab":"tab_h"})";
    Launch("document.querySelector('#workbench') && document.querySelector('.tab.active[data-tab=tab_h]') && "
           "document.querySelector('.status-ready[data-state=ready]')");
    if (HasFatalFailure()) return;
    // The document's language is set once the window knows the interface's, which may
    // come after the first views are drawn.
    EXPECT_EQ(Until("(() => { const lang = document.documentElement.lang; return lang === '" + row.lang +
                    "' ? lang : null; })()"),
              row.lang)
        << Until("document.documentElement.lang");

    Send("when does the harbour open?");
    Json ended = Until(
        "(() => { const end = document.querySelector('.conversation:not([hidden]) .turn-end.failed');"
        " const row = document.querySelector('.tree-status[data-status=error]');"
        " return end && row && {end: end.textContent, row: row.textContent.trim()}; })()");
    ASSERT_TRUE(ended.is_object()) << ended.dump();
    EXPECT_EQ(ended["end"], row.failed);
    EXPECT_EQ(ended["row"], row.last_turn);

    Click("//div[@data-tab='tab_q']");
    Json status = Until(
        "(() => { const bar = document.querySelector('.tab.active[data-tab=tab_q]') &&"
        " document.querySelector('.status-ready[data-error]'); return bar && bar.textContent; })()");
    ASSERT_TRUE(status.is_string()) << status.dump();
    EXPECT_TRUE(status.get<std::string>().starts_with(row.broken_frame)) << status.dump();
    if (row.lang != "en") {
      // Nothing of the refusal is left in English: its folder's cause is the reader's too.
      EXPECT_EQ(status.get<std::string>().find("cleanup"), std::string::npos) << status.dump();
      EXPECT_EQ(status.get<std::string>().find("not a directory"), std::string::npos) << status.dump();
    }
    Screenshot("app-window-failing-" + row.lang + ".png");
    Quit();
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace kestrune::frontend

// The toolkit's own allocations that live until the process ends are not leaks of
// this code.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libgtk-3.so\nleak:libgdk-3.so\n"
         "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libwebkit2gtk-4.1.so\n";
}
