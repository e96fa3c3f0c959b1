// The built page in the real WebKitGTK window under a private X server, driven
// through WebKitWebDriver: the page loads from the program, a turn streams in through
// the window's event path, the appearance page changes the window's look and puts it
// back, a window starting in Chinese is first shown in it, notices said before a change
// of language are said again in the new one, and screenshots stay in the test output.
#include <gtest/gtest.h>

#include <stb_image.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/hash.h"
#include "base/test_wait.h"
#include "config/credentials.h"
#include "desktop/core/state_test_util.h"
#include "pagetest/conversation_probe.h"
#include "pagetest/layout_check.h"
#include "pagetest/test_output.h"
#include "platform/shell/webdriver_test_util.h"
#include "platform/shell/x11_probe_test_util.h"
#include "platform/shell/xvfb_test.h"
#include "proc/command.h"

namespace kestrune::frontend {
namespace {

class Window : public desktop::testing::PrivateRootsTest {
 protected:
  Window() : runtime_("XDG_RUNTIME_DIR", dir_.Join("run")) {
    std::filesystem::create_directories(dir_.Join("run"));
  }
  ScopedEnv runtime_;

  // Starts the window program through a WebDriver of its own (driver_) and puts the
  // session's id in id; leaves id empty when the test is skipped (no X server, no
  // WebKitWebDriver) or failed. The driver is made once the X server is there, whose
  // display it passes on to the window.
  void OpenWindow(std::string* id) {
    if (!shell::shelltest::Xvfb::Get().ok()) GTEST_SKIP() << shell::shelltest::Xvfb::Get().reason();
    driver_ = std::make_unique<shell::shelltest::Driver>();
    if (!driver_->started()) GTEST_SKIP() << "WebKitWebDriver is not installed (scripts/install-deps.sh installs it)";
    ASSERT_TRUE(driver_->Ready());
    std::string why;
    *id = driver_->StartSession(KESTRUNE_WINDOW_FIXTURE, &why);
    ASSERT_FALSE(id->empty()) << why;
  }
  std::unique_ptr<shell::shelltest::Driver> driver_;
};

// Waits in the page for the workbench, streams the turn and waits for its end; then
// reads what the page shows. Each of the page's waits here may take as long as the
// driver's kPageStepWaitMs, below the script's own limit.
constexpr const char* kStreamTurn = R"js(
const done = arguments[arguments.length - 1];
const until = (test, ms = 360000) => new Promise((ok, fail) => {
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
  std::string id;
  OpenWindow(&id);
  if (id.empty()) return;
  shell::shelltest::Driver& d = *driver_;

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
  auto png = d.Screenshot(id);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->substr(1, 3), "PNG");
  std::ofstream(testing::OutputPath("workbench-window.png"), std::ios::binary) << *png;
  d.Send("DELETE", "/session/" + id);
}

// The steps of a strict item's reveal in the page, as a person takes them, by mode:
// "open" saves the item and opens the protected panel with its list shown; "reopen"
// opens it again on a reloaded page; "reveal" presses the reveal and awaits the
// panel's answer while the owner's dialogs are up; "press" only presses it, and
// "await" waits until the panel has answered that many presses (the second argument)
// since the last "press" began a count.
constexpr const char* kStrictRevealStep = R"js(
const done = arguments[arguments.length - 1];
const [mode, answers = 1] = arguments;
const until = (test, ms = 360000) => new Promise((ok, fail) => {
  const end = Date.now() + ms;
  const poll = () => test() ? ok() : Date.now() < end ? setTimeout(poll, 25) : fail(new Error("timed out: " + test));
  poll();
});
const control = (name) => [...document.querySelectorAll("#session-controls button")].find((b) => b.textContent.trim() === name);
const answered = () => window.__revealAnswers ?? 0;
(async () => {
  if (mode === "open" || mode === "reopen") {
    await until(() => document.querySelector("#workbench"));
    if (mode === "open") await kestrune.call("SaveTestStrictItem");
    document.querySelector("#session-controls .session-more > summary").click();
    await until(() => control("Protected"));
    control("Protected").click();
    await until(() => document.querySelector(".protected-panel .protected-unlock"));
    document.querySelector(".protected-panel .protected-unlock").click();
    await until(() => document.querySelector(".protected-item .protected-reveal"));
    return { ready: true };
  }
  const said = document.querySelector(".protected-panel .protected-said");
  if (mode === "press") {
    if (!window.__revealWatch) {
      // Each answer of the panel sets its words anew, the same words or not.
      window.__revealWatch = new MutationObserver(() => {
        if (said.textContent.includes("did not happen") || document.querySelector(".protected-revealed"))
          window.__revealAnswers = answered() + 1;
      });
      window.__revealWatch.observe(said, { childList: true, characterData: true, subtree: true });
      said.textContent = "";
      window.__revealAnswers = 0;
    }
    document.querySelector(".protected-item .protected-reveal").click();
    return { pressed: true };
  }
  if (mode === "await") {
    await until(() => answered() >= answers);
    const out = { said: said.textContent, answers: answered(), retry: document.querySelectorAll(".protected-panel .protected-retry").length };
    window.__revealWatch?.disconnect();
    window.__revealWatch = undefined;
    return out;
  }
  said.textContent = "";
  // A value an earlier reveal shows goes first, so that only this reveal's can end the wait.
  document.querySelectorAll(".protected-revealed .protected-hide").forEach((b) => b.click());
  document.querySelector(".protected-item .protected-reveal").click();
  await until(() => said.textContent.includes("did not happen") || said.textContent.includes("was not carried out") ||
    document.querySelector(".protected-revealed"));
  const shown = document.querySelector(".protected-revealed input");
  return { said: said.textContent, retry: document.querySelectorAll(".protected-panel .protected-retry").length,
           ...(shown ? { value: shown.value } : {}) };
})().then(done, (e) => done({ error: String((e && e.message) || e) }));
)js";

// The window's owner dialog shown now and not yet answered (other than last), or "".
std::string AnOwnerDialogUp(const std::string& last) {
  std::istringstream ids(
      shell::shelltest::ToolOutput("xdotool", {"search", "--onlyvisible", "--name", "Verify the device owner"}));
  for (std::string id; ids >> id;)
    if (id != last) return id;
  return "";
}

// How long the person reads a dialog before answering it: KESTRUNE_OWNER_ANSWER_MS,
// none by default. A person takes seconds each time, so that the page waits on its
// reveal for longer than the window's script engine stays idle before WebKit makes a
// new one; the default answers at once, which leaves that engine in use throughout.
std::chrono::milliseconds OwnerAnswerPause() {
  const char* wanted = std::getenv("KESTRUNE_OWNER_ANSWER_MS");
  return std::chrono::milliseconds(wanted != nullptr ? std::max(0, std::atoi(wanted)) : 0);
}

// Answers the next owner's dialog of the window as a person does, from the keyboard
// through the X server: a dialog other than the last one answered, focused, and
// typed ("wrong" unless told) and Return typed, or Escape pressed to close it. False
// when none came.
bool AnswerAnOwnerDialog(std::string& last, bool close = false, const std::string& typed = "wrong") {
  for (auto until = std::chrono::steady_clock::now() + kTestEventWait; std::chrono::steady_clock::now() < until;) {
    if (std::string id = AnOwnerDialogUp(last); !id.empty()) {
      last = id;
      std::this_thread::sleep_for(OwnerAnswerPause());
      shell::shelltest::ToolOutput("xdotool", {"windowfocus", "--sync", id});
      if (close) {
        shell::shelltest::ToolOutput("xdotool", {"key", "Escape"});
        return true;
      }
      shell::shelltest::ToolOutput("xdotool", {"type", "--delay", "60", typed});
      shell::shelltest::ToolOutput("xdotool", {"key", "Return"});
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool TypeAWrongOwnerPassword(std::string& last) { return AnswerAnOwnerDialog(last); }

// The login password of the user the test runs as, KESTRUNE_OWNER_PASSWORD, when it
// is known (a user made for a hunt of the owner's dialogs): a reveal answered with it
// shows the value. Unset, no dialog is answered with a right password.
std::optional<std::string> OwnerPassword() {
  const char* known = std::getenv("KESTRUNE_OWNER_PASSWORD");
  return known != nullptr && *known != '\0' ? std::optional<std::string>(known) : std::nullopt;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// The environment of the window program in a test of the owner's dialogs: protected
// knowledge whose strict item's every proof is the owner's real dialog, and, in the
// sanitizer build, WebKit's own objects on the C library's heap (Malloc=1), where the
// address sanitizer watches them. WebKit otherwise keeps them on an allocator of its
// own that the sanitizer does not see: a reply or a script value of the window used
// after it went would pass here unseen and end the program a person runs with a
// segfault inside WebKit's libraries and nothing said. An optimised build keeps
// WebKit's allocator, as the program a person runs does.
struct OwnerDialogProgram {
  static std::optional<std::string> WebKitHeap() {
    if (kAddressSanitizer) return "1";
    const char* set = std::getenv("Malloc");
    return set != nullptr ? std::optional<std::string>(set) : std::nullopt;
  }
  ScopedEnv env{{"KESTRUNE_FIXTURE_STRICT_OWNER", "1"}, {"Malloc", WebKitHeap()}};
};

// How many rounds a test of the owner's dialogs runs: KESTRUNE_OWNER_REVEAL_ROUNDS,
// a few by default, hundreds when a crash is hunted.
int OwnerRevealRounds(int by_default) {
  const char* wanted = std::getenv("KESTRUNE_OWNER_REVEAL_ROUNDS");
  return wanted != nullptr ? std::max(1, std::atoi(wanted)) : by_default;
}

// What the panel says of a reveal whose password the system did not accept.
constexpr const char* kWrongOwnerPasswordSaid =
    "Revealing the value did not happen: the password you typed was not accepted. It must be the password you log "
    "in to this computer with. Nothing was changed; try again to be asked once more.";

// The steps of the crash once seen: a strict item's reveal pressed in the page of the
// program's window, and three wrong passwords typed into the owner's real dialogs
// (checked by the system's own policy) while the page waits on the reveal, round
// after round (KESTRUNE_OWNER_REVEAL_ROUNDS, a few by default; hundreds when a crash
// is hunted). The program lives on and the panel says each time that it was the
// password, never that protected knowledge is unavailable. Where the test user's own
// password is known (OwnerPassword), each round ends with a reveal answered with it,
// which shows the value.
TEST_F(Window, ThreeWrongOwnerPasswordsForAStrictRevealInThePageSaySoRoundAfterRound) {
  if (!shell::shelltest::ToolInstalled("xdotool")) GTEST_SKIP() << "xdotool is missing";
  const int rounds = OwnerRevealRounds(2);
  OwnerDialogProgram owner_program;
  std::string id;
  OpenWindow(&id);
  if (id.empty()) return;
  shell::shelltest::Driver& d = *driver_;
  auto ready = d.RunAsync(id, kStrictRevealStep, Json::array({"open"}));
  ASSERT_TRUE(ready);
  ASSERT_EQ(*ready, Json({{"ready", true}})) << ready->dump();
  const std::string refused = kWrongOwnerPasswordSaid;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    int typed = 0;
    std::thread person([&] {
      std::string last;
      for (int i = 0; i < 3 && TypeAWrongOwnerPassword(last); ++i) ++typed;
    });
    auto shown = d.RunAsync(id, kStrictRevealStep, Json::array({"reveal"}));
    person.join();
    ASSERT_TRUE(shown) << "the program did not answer";
    // A user the system's check does not know is refused before anything is asked.
    if (round == 0 && typed == 0 && shown->value("said", "").find("would not check") != std::string::npos)
      GTEST_SKIP() << "the system's password policy asks this user nothing: " << shown->dump();
    EXPECT_EQ(typed, 3) << "a reveal asks three times";
    EXPECT_EQ(shown->value("said", ""), refused) << shown->dump();
    EXPECT_EQ(shown->value("retry", -1), 0) << "a wrong password offers a restart of protected knowledge";
    if (HasFailure()) break;
    if (const std::optional<std::string> right = OwnerPassword()) {
      bool answered = false;
      std::thread owner([&] {
        std::string last;
        answered = AnswerAnOwnerDialog(last, false, *right);
      });
      auto revealed = d.RunAsync(id, kStrictRevealStep, Json::array({"reveal"}));
      owner.join();
      ASSERT_TRUE(revealed) << "the program did not answer the right password";
      EXPECT_TRUE(answered) << "the reveal asked for no password";
      EXPECT_EQ(revealed->value("value", ""), "sk-strict-window-0123456789") << revealed->dump();
      if (HasFailure()) break;
    }
  }
  d.Send("DELETE", "/session/" + id);
}

// The owner's dialogs meeting what else a person may do while one is up, round after
// round (KESTRUNE_OWNER_REVEAL_ROUNDS times the table): a dialog closed at the first
// question or after a wrong password, a second reveal pressed while the first one's
// dialog is up (its dialogs come once the first reveal has its answer), and the page
// reloaded while the dialog is up (the old page's answer then has no page to reach;
// the new page reveals as before). The program lives on, no dialog is left up, and
// the panel says what happened each time.
TEST_F(Window, TheOwnersDialogsMeetACloseASecondRevealAndAReloadRoundAfterRound) {
  if (!shell::shelltest::ToolInstalled("xdotool")) GTEST_SKIP() << "xdotool is missing";
  const int rounds = OwnerRevealRounds(1);
  OwnerDialogProgram owner_program;
  std::string id;
  OpenWindow(&id);
  if (id.empty()) return;
  shell::shelltest::Driver& d = *driver_;
  auto ready = d.RunAsync(id, kStrictRevealStep, Json::array({"open"}));
  ASSERT_TRUE(ready);
  ASSERT_EQ(*ready, Json({{"ready", true}})) << ready->dump();
  const std::string refused = kWrongOwnerPasswordSaid;
  const std::string closed =
      "Revealing the value did not happen: the password window was closed without a password. Nothing was shown or "
      "changed.";
  // The person answers the dialogs as they come: true closes one, false types a
  // wrong password; what they answered is counted.
  int typed = 0;
  const auto person = [&](std::vector<bool> answers) {
    typed = 0;
    return std::thread([&typed, answers] {
      std::string last;
      for (bool close : answers) {
        if (!AnswerAnOwnerDialog(last, close)) return;
        ++typed;
      }
    });
  };
  // Waits until an owner's dialog is up, or with up false until none is.
  const auto dialog_up = [](bool up = true) {
    for (auto until = std::chrono::steady_clock::now() + kTestEventWait; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(100)))
      if (AnOwnerDialogUp("").empty() != up) return true;
    return false;
  };
  enum class Kind { kCloseFirst, kCloseAfterAWrongOne, kSecondReveal, kReload };
  struct Round {
    const char* name;
    Kind kind;
  };
  const std::vector<Round> table = {
      {"closed at the first question", Kind::kCloseFirst},
      {"closed after a wrong password", Kind::kCloseAfterAWrongOne},
      {"a second reveal while the dialog is up", Kind::kSecondReveal},
      {"the page reloaded while the dialog is up", Kind::kReload},
  };
  for (int round = 0; round < rounds; ++round) {
    for (const Round& r : table) {
      SCOPED_TRACE(std::string(r.name) + ", round " + std::to_string(round + 1));
      std::optional<Json> shown;
      switch (r.kind) {
        case Kind::kCloseFirst:
        case Kind::kCloseAfterAWrongOne: {
          std::thread p = person(r.kind == Kind::kCloseFirst ? std::vector<bool>{true} : std::vector<bool>{false, true});
          shown = d.RunAsync(id, kStrictRevealStep, Json::array({"reveal"}));
          p.join();
          ASSERT_TRUE(shown) << "the program did not answer";
          EXPECT_EQ(typed, r.kind == Kind::kCloseFirst ? 1 : 2);
          EXPECT_EQ(shown->value("said", ""), closed) << shown->dump();
          break;
        }
        case Kind::kSecondReveal: {
          ASSERT_TRUE(d.RunAsync(id, kStrictRevealStep, Json::array({"press"})));
          ASSERT_TRUE(dialog_up()) << "no owner's dialog came";
          ASSERT_TRUE(d.RunAsync(id, kStrictRevealStep, Json::array({"press"})));
          std::thread p = person(std::vector<bool>(6, false));
          shown = d.RunAsync(id, kStrictRevealStep, Json::array({"await", 2}));
          p.join();
          ASSERT_TRUE(shown) << "the program did not answer";
          EXPECT_EQ(typed, 6) << "each reveal asks three times, one after the other";
          EXPECT_EQ(shown->value("answers", 0), 2) << shown->dump();
          EXPECT_EQ(shown->value("said", ""), refused) << shown->dump();
          break;
        }
        case Kind::kReload: {
          ASSERT_TRUE(d.RunAsync(id, kStrictRevealStep, Json::array({"press"})));
          ASSERT_TRUE(dialog_up()) << "no owner's dialog came";
          ASSERT_TRUE(d.Send("POST", "/session/" + id + "/refresh", Json::object())) << "the page did not reload";
          // The old page's reveal still asks its three times; its answer reaches no page.
          std::thread p = person({false, false, false});
          p.join();
          EXPECT_EQ(typed, 3);
          // No page hears the end of that reveal: its last dialog going is the sign.
          ASSERT_TRUE(dialog_up(false)) << "the old page's reveal left its dialog up";
          auto again = d.RunAsync(id, kStrictRevealStep, Json::array({"reopen"}));
          ASSERT_TRUE(again) << "the program did not answer";
          ASSERT_EQ(*again, Json({{"ready", true}})) << again->dump();
          // The new page reveals as before.
          p = person({false, false, false});
          shown = d.RunAsync(id, kStrictRevealStep, Json::array({"reveal"}));
          p.join();
          ASSERT_TRUE(shown) << "the program did not answer";
          EXPECT_EQ(typed, 3);
          EXPECT_EQ(shown->value("said", ""), refused) << shown->dump();
          break;
        }
      }
      EXPECT_EQ(shown ? shown->value("retry", -1) : -1, 0) << "a restart of protected knowledge is offered";
      EXPECT_EQ(AnOwnerDialogUp(""), "") << "a dialog was left up";
      if (HasFailure()) break;
    }
    if (HasFailure()) break;
  }
  d.Send("DELETE", "/session/" + id);
}

// The steps of a reveal as the program takes them, its own confirmation dialog
// first: continued, then three wrong passwords; or cancelled, with no password asked.
TEST_F(Window, TheConfirmationThenTheOwnersDialogsOfARevealRoundAfterRound) {
  if (!shell::shelltest::ToolInstalled("xdotool") || !shell::shelltest::ToolInstalled("xprop"))
    GTEST_SKIP() << "xdotool or xprop is missing";
  const int rounds = OwnerRevealRounds(1);
  OwnerDialogProgram owner_program;
  ScopedEnv confirm("KESTRUNE_FIXTURE_WINDOW_CONFIRM", "1");
  std::string id;
  OpenWindow(&id);
  if (id.empty()) return;
  shell::shelltest::Driver& d = *driver_;
  // The question's buttons are Continue and Cancel, side by side along its bottom
  // edge: one is clicked. Answers the next question other than last; false when none
  // came before stop.
  const auto answer_the_question = [](bool go_on, std::string& last, const std::atomic<bool>* stop = nullptr) {
    for (auto until = std::chrono::steady_clock::now() + kTestEventWait;
         std::chrono::steady_clock::now() < until && !(stop != nullptr && *stop);
         std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
      // A question's window has no title of its own (its words are inside): the
      // window's other dialog, the owner's, has one.
      std::istringstream ids(shell::shelltest::ToolOutput("xdotool", {"search", "--onlyvisible", "--name", "^$"}));
      std::string dialog;
      for (std::string w; dialog.empty() && ids >> w;)
        if (w != last && shell::shelltest::ToolOutput("xprop", {"-id", w, "_NET_WM_WINDOW_TYPE"})
                                 .find("_NET_WM_WINDOW_TYPE_DIALOG") != std::string::npos)
          dialog = w;
      if (dialog.empty()) continue;
      last = dialog;
      int width = 0, height = 0;
      std::istringstream geometry(shell::shelltest::ToolOutput("xdotool", {"getwindowgeometry", "--shell", dialog}));
      for (std::string line; std::getline(geometry, line);) {
        if (line.rfind("WIDTH=", 0) == 0) width = std::atoi(line.c_str() + 6);
        if (line.rfind("HEIGHT=", 0) == 0) height = std::atoi(line.c_str() + 7);
      }
      if (width <= 0 || height <= 0) continue;
      shell::shelltest::ToolOutput("xdotool", {"mousemove", "--window", dialog,
                                               std::to_string(go_on ? width / 4 : width * 3 / 4),
                                               std::to_string(height - 14), "click", "1"});
      return true;
    }
    return false;
  };
  // Opening the panel lists its items, which is confirmed too.
  std::atomic<bool> opened{false};
  std::thread lister([&] {
    std::string last;
    while (!opened) answer_the_question(true, last, &opened);
  });
  auto ready = d.RunAsync(id, kStrictRevealStep, Json::array({"open"}));
  opened = true;
  lister.join();
  ASSERT_TRUE(ready);
  ASSERT_EQ(*ready, Json({{"ready", true}})) << ready->dump();
  const std::string refused = kWrongOwnerPasswordSaid;
  for (int round = 0; round < rounds; ++round) {
    for (bool go_on : {true, false}) {
      SCOPED_TRACE(std::string(go_on ? "continued" : "cancelled") + ", round " + std::to_string(round + 1));
      int typed = 0;
      bool questioned = false;
      std::thread person([&] {
        std::string asked;
        questioned = answer_the_question(go_on, asked);
        std::string last;
        for (int i = 0; go_on && i < 3 && TypeAWrongOwnerPassword(last); ++i) ++typed;
      });
      auto shown = d.RunAsync(id, kStrictRevealStep, Json::array({"reveal"}));
      person.join();
      ASSERT_TRUE(shown) << "the program did not answer";
      EXPECT_TRUE(questioned) << "no confirmation was asked";
      EXPECT_EQ(typed, go_on ? 3 : 0);
      // A question cancelled is the person's choice: the panel says so, and offers no
      // restart of protected knowledge, which is fine and would mend nothing.
      const std::string said = shown->value("said", "");
      if (go_on)
        EXPECT_EQ(said, refused) << shown->dump();
      else
        EXPECT_EQ(said,
                  "Revealing the value was not carried out: you cancelled it in the confirmation window. Nothing "
                  "was shown or changed.")
            << shown->dump();
      EXPECT_EQ(shown->value("retry", -1), 0) << shown->dump();
      EXPECT_EQ(AnOwnerDialogUp(""), "") << "a dialog was left up";
      if (HasFailure()) break;
    }
    if (HasFailure()) break;
  }
  d.Send("DELETE", "/session/" + id);
}

// The window program of this test: the fixture whose environment carries mark.
pid_t WindowProgramMarked(const std::string& mark) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path() / "exe", link_ec) != std::filesystem::path(KESTRUNE_WINDOW_FIXTURE))
      continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    const std::string environment((std::istreambuf_iterator<char>(in)), {});
    if (environment.find(std::string("\0") + mark + '\0') != std::string::npos ||
        environment.rfind(mark + '\0', 0) == 0)
      return static_cast<pid_t>(std::atoi(name.c_str()));
  }
  return 0;
}

// Whether the process has ended (gone, or a zombie its parent has not reaped yet).
bool Ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The program told to end (as the system's end of a session does) while the owner's
// dialog of a reveal is up: the dialog closes unanswered, the reveal's call ends with
// the window, its late answer is let go after the web view, and the program ends
// without a fault of the sanitizers (whose reports, a segfault's among them, go to a
// folder of the test's own).
TEST_F(Window, TheProgramToldToEndWhileTheOwnersDialogIsUpEndsCleanly) {
  if (!shell::shelltest::ToolInstalled("xdotool")) GTEST_SKIP() << "xdotool is missing";
  OwnerDialogProgram owner_program;
  const std::string reports = dir_.Join("sanitizer");
  std::filesystem::create_directories(reports);
  const char* options = std::getenv("ASAN_OPTIONS");
  ScopedEnv sanitizer("ASAN_OPTIONS", std::string(options != nullptr ? options : "") +
                                          (options != nullptr && *options != '\0' ? ":" : "") +
                                          "log_path=" + reports + "/report");
  const std::string mark = "KESTRUNE_WINDOW_TEST_MARK=" + std::to_string(::getpid()) + "-" + dir_.Join("");
  ScopedEnv marked("KESTRUNE_WINDOW_TEST_MARK", mark.substr(mark.find('=') + 1));
  std::string id;
  OpenWindow(&id);
  if (id.empty()) return;
  shell::shelltest::Driver& d = *driver_;
  auto ready = d.RunAsync(id, kStrictRevealStep, Json::array({"open"}));
  ASSERT_TRUE(ready);
  ASSERT_EQ(*ready, Json({{"ready", true}})) << ready->dump();
  const pid_t program = WindowProgramMarked(mark);
  ASSERT_GT(program, 0) << "the window program was not found";
  ASSERT_TRUE(d.RunAsync(id, kStrictRevealStep, Json::array({"press"})));
  bool up = false;
  for (auto until = std::chrono::steady_clock::now() + kTestEventWait;
       !up && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(100)))
    up = !AnOwnerDialogUp("").empty();
  ASSERT_TRUE(up) << "no owner's dialog came";
  ASSERT_GT(program, 0);
  ASSERT_EQ(::kill(program, SIGTERM), 0);
  bool ended = false;
  for (auto until = std::chrono::steady_clock::now() + kTestEventWait;
       !ended && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(50)))
    ended = Ended(program);
  EXPECT_TRUE(ended) << "the program did not end";
  std::string said;
  for (const auto& entry : std::filesystem::directory_iterator(reports)) {
    std::ifstream in(entry.path());
    said += std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // A leak report alone is the sanitizer's view of what a killed-off toolkit keeps.
  EXPECT_EQ(said.find("ERROR: AddressSanitizer"), std::string::npos) << said;
  EXPECT_EQ(said.find("SEGV"), std::string::npos) << said;
}

// In the window's own engine, whose regular expressions the page's Markdown lexer is
// tuned for: an answer sent in two pieces, split at every offset, ends as the whole
// text renders, for a text of each kind of block the lexer knows.
constexpr const char* kSplitInTheWindow = R"js(
const done = arguments[arguments.length - 1];
const [texts] = arguments;
const until = (test, ms = 360000) => new Promise((ok, fail) => {
  const end = Date.now() + ms;
  const poll = () => test() ? ok() : Date.now() < end ? setTimeout(poll, 25) : fail(new Error("timed out: " + test));
  poll();
});
const frame = () => new Promise((r) => requestAnimationFrame(r));
(async () => {
  await until(() => document.querySelector("#stage .conversation:not([hidden])"));
  // The events wait for the Markdown renderer, which comes after the first frame.
  await until(() => performance.getEntriesByName("kestrune:renderer").length > 0);
  const conv = document.querySelector("#stage .conversation:not([hidden])");
  const tabId = conv.dataset.tab ?? "";
  const send = (kind, text) => window.__kestruneDispatch([["agent:event", text === undefined ? { kind, tabId } : { kind, tabId, text }]]);
  const last = () => {
    const el = [...conv.querySelectorAll(".msg-assistant")].pop().cloneNode(true);
    el.querySelectorAll(".md-part, .code-part").forEach((p) => p.replaceWith(...p.childNodes));
    return el.innerHTML;
  };
  const clear = () => conv.querySelectorAll(".msg-assistant, .turn-end").forEach((n) => n.remove());
  const wrong = [];
  let runs = 0;
  for (const text of texts) {
    send("turn_started");
    send("text", text);
    send("turn_done");
    await frame();
    await frame();
    const whole = last();
    for (let at = 1; at < text.length; at++) {
      send("turn_started");
      send("text", text.slice(0, at));
      await frame();
      send("text", text.slice(at));
      await frame();
      send("turn_done");
      await frame();
      runs++;
      const streamed = last();
      if (streamed !== whole) wrong.push({ text, at, streamed, whole });
      if (runs % 40 === 0) clear();
    }
    clear();
  }
  return { runs, wrong: wrong.slice(0, 5), count: wrong.length };
})().then(done, (e) => done({ error: String(e && e.message || e) }));
)js";

TEST_F(Window, AnAnswerSplitAnywhereEndsAsTheWholeTextRendersInTheWindow) {
  std::string id;
  OpenWindow(&id);
  if (id.empty()) return;
  const std::vector<std::string> texts = {
      "# Head\n\npara **b**\n\n---\n\n> q\nlazy",
      "1. one\n\n2. two\n\n- [ ] t\n",
      "Title\n===\n\n| a | b |\n|---|---|\n| 1 | 2 |",
      "```go\nx := 1\n\n```\n\n    code\n\nend",
      "<div>\nraw\n</div>\n\n[d]: https://e.x\n\n[go][d]",
      "a\r\n\r\n~~~\r\nc\r\n~~~\r\nz",
  };
  auto got = driver_->RunAsync(id, kSplitInTheWindow, Json::array({texts}));
  ASSERT_TRUE(got);
  ASSERT_FALSE(got->contains("error")) << got->dump();
  size_t splits = 0;
  for (const auto& t : texts) splits += t.size() - 1;
  EXPECT_EQ((*got)["runs"], splits);
  EXPECT_EQ((*got)["count"], 0) << (*got)["wrong"].dump(1);
  driver_->Send("DELETE", "/session/" + id);
}

// The page's own steps on the appearance page, run in the window: open the settings
// from the menu event, choose values, apply, and wait for the page's words. Script
// errors and the page's console errors are kept for the test.
constexpr const char* kAppearanceSteps = R"js(
const done = arguments[arguments.length - 1];
const [choices, awaited, configText] = arguments;
const until = (test, ms = 360000) => new Promise((ok, fail) => {
  const end = Date.now() + ms;
  const poll = () =>
    test() ? ok() : Date.now() < end ? setTimeout(poll, 25) : fail(new Error("timed out: " + test));
  poll();
});
if (!window.__seen) {
  window.__seen = [];
  window.addEventListener("error", (e) => window.__seen.push(String(e.message)));
  window.addEventListener("unhandledrejection", (e) => window.__seen.push(String(e.reason)));
  const error = console.error.bind(console);
  console.error = (...a) => { window.__seen.push(a.map(String).join(" ")); error(...a); };
}
const apply = ".settings-page[data-page=appearance] .appearance-apply";
const shown = () => ({
  root: getComputedStyle(document.documentElement).backgroundColor,
  status: document.querySelector(".settings-status")?.textContent ?? "",
  notices: [...document.querySelectorAll(".notice span")].map((n) => n.textContent),
  errors: window.__seen,
});
(async () => {
  await until(() => document.querySelector("#workbench"));
  const painted = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  if (awaited === "") {
    await until(() => document.querySelector(".notice"));
    await painted();
    return shown();
  }
  if (!document.querySelector(apply)) {
    await kestrune.call("OpenTestSettings");
    const item = '.settings-nav-item[data-page="appearance"]';
    await until(() => document.querySelector(item));
    document.querySelector(item).click();
    await until(() => document.querySelector(apply));
  }
  if (configText) await kestrune.call("ArmTestConfigWriter", configText);
  for (const [label, value] of Object.entries(choices)) {
    const s = document.querySelector(`select[aria-label="${label}"]`);
    s.value = value;
    s.dispatchEvent(new Event("change", { bubbles: true }));
  }
  document.querySelector(".settings-status").textContent = "";
  document.querySelector(apply).click();
  await until(() => (document.querySelector(".settings-status")?.textContent ?? "").includes(awaited));
  await painted();
  return shown();
})().then(done, (e) => done({ error: e.message, ...shown() }));
)js";

constexpr const char* kWindowConfig =
    "default_model = \"loop/m\"\n[desktop]\nlayout_style = \"classic\"\n[[providers]]\nname = \"loop\"\n"
    "kind = \"openai\"\nbase_url = \"http://127.0.0.1:9/v1\"\nmodel = \"m\"\napi_key_env = \"LOOP_KEY\"\n";

// A long code block in the window, streamed in pieces and sent whole: both render the
// same, and with most of its lines away from the view (not laid out by the engine) it
// still selects, copies and finds as all of its text, and has the height and the width
// to scroll through that it has once every line is laid out.
constexpr const char* kLongBlock = R"js(
const done = arguments[arguments.length - 1];
const [code, piece] = arguments;
const until = (test, ms = 360000) => new Promise((ok, fail) => {
  const end = Date.now() + ms;
  const poll = () => test() ? ok() : Date.now() < end ? setTimeout(poll, 25) : fail(new Error("timed out: " + test));
  poll();
});
const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
(async () => {
  // The tab the workbench opens with, once it is shown: the conversation before it goes.
  await until(() => document.querySelector("#stage .conversation:not([hidden])")?.dataset.tab);
  // The events wait for the Markdown renderer, which comes after the first frame.
  await until(() => performance.getEntriesByName("kestrune:renderer").length > 0);
  const conv = document.querySelector("#stage .conversation:not([hidden])");
  const scroller = conv.parentElement;
  const tabId = conv.dataset.tab ?? "";
  const send = (kind, text) => window.__kestruneDispatch([["agent:event", text === undefined ? { kind, tabId } : { kind, tabId, text }]]);
  const text = "Before.\n\n```\n" + code + "```\n\nAfter.";
  const markup = (el) => {
    const c = el.cloneNode(true);
    c.querySelectorAll(".md-part, .code-part").forEach((p) => p.replaceWith(...p.childNodes));
    return c.innerHTML;
  };
  // Whether the engine skips each part, as it says when that changes.
  const skips = new Map();
  document.addEventListener("contentvisibilityautostatechange", (e) => skips.set(e.target, e.skipped), true);
  const answers = [];
  send("turn_started");
  send("text", text);
  send("turn_done");
  await frame();
  answers.push([...conv.querySelectorAll(".msg-assistant")].pop());
  send("turn_started");
  for (let at = 0; at < text.length; at += piece) {
    send("text", text.slice(at, at + piece));
    await frame();
  }
  send("turn_done");
  await frame();
  answers.push([...conv.querySelectorAll(".msg-assistant")].pop());
  const all = document.head.appendChild(document.createElement("style"));
  const seen = [];
  for (const answer of answers) {
    const pre = answer.querySelector("pre");
    const parts = [...pre.querySelectorAll(".code-part")];
    // The block's top in view: its last lines are far below it.
    scroller.scrollTop += pre.getBoundingClientRect().top - scroller.getBoundingClientRect().top;
    await frame();
    await frame();
    const skipped = parts.filter((p) => skips.get(p)).length;
    const size = [pre.getBoundingClientRect().height, pre.scrollWidth];
    const sel = getSelection();
    sel.removeAllRanges();
    const range = document.createRange();
    range.selectNodeContents(pre.querySelector("code"));
    sel.addRange(range);
    const selected = sel.toString();
    await frame();
    // Found from the top: the last line, which only the last part holds.
    sel.removeAllRanges();
    sel.collapse(answer, 0);
    const lastLine = code.trimEnd().split("\n").pop();
    const found = window.find(lastLine, true, false, false);
    const foundIn = found && parts[parts.length - 1].contains(sel.anchorNode);
    const foundText = sel.toString();
    // Every part laid out: the size the estimates stood for.
    all.textContent = ".code-part { content-visibility: visible !important; }";
    await frame();
    const laidOut = [pre.getBoundingClientRect().height, pre.scrollWidth];
    sel.removeAllRanges();
    range.selectNodeContents(pre.querySelector("code"));
    sel.addRange(range);
    const selectedLaidOut = sel.toString();
    all.textContent = "";
    await frame();
    seen.push({ selectedLaidOut, parts: parts.length, skipped, size, laidOut, selected, found, foundIn, foundText, markup: markup(answer) });
  }
  // Left selected for the copy that follows: the whole block of the streamed answer.
  const sel = getSelection();
  sel.removeAllRanges();
  const range = document.createRange();
  range.selectNodeContents(answers[1].querySelector("pre code"));
  sel.addRange(range);
  scroller.scrollTop += answers[1].querySelector("pre").getBoundingClientRect().top - scroller.getBoundingClientRect().top;
  await frame();
  return seen;
})().then(done, (e) => done({ error: String(e && e.message || e) }));
)js";

TEST_F(Window, ALongCodeBlockAwayFromTheViewSelectsCopiesAndFindsAllItsText) {
  // A usable provider, so the workbench shows the conversation.
  std::filesystem::create_directories(dir_.Join("config"));
  std::ofstream(dir_.Join("config") + "/config.toml", std::ios::binary)
      << "[[providers]]\nname = \"local\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:9/v1\"\n"
         "models = [\"m\"]\ndefault = \"m\"\n";
  std::string id;
  OpenWindow(&id);
  if (id.empty()) return;
  // Lines of every width the estimate of a part counts: tabs, wide characters, empty
  // lines, and now and then a line much wider than the view.
  std::string code;
  // Longer than the page's parser puts in one text node.
  for (int i = 0; i < 3000; ++i) {
    if (i % 41 == 7) code += std::string(90 + i % 53, 'w') + "\n";
    else if (i % 13 == 5) code += "\tif (x) {\t// 中文注释 " + std::to_string(i) + "\n";
    else if (i % 17 == 3) code += "\n";
    else code += "  line " + std::to_string(i) + " = <b>&amp;</b>;\n";
  }
  code += "the very last line\n";
  auto got = driver_->RunAsync(id, kLongBlock, Json::array({code, 211}));
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->is_array()) << got->dump();
  ASSERT_EQ(got->size(), 2u);
  for (const Json& a : *got) {
    const std::string how = &a == &(*got)[0] ? "sent whole" : "streamed";
    EXPECT_GT(a["parts"].get<int>(), 10) << how;
    EXPECT_GT(a["skipped"].get<int>(), 5) << how << ": the test needs parts not laid out";
    EXPECT_EQ(a["selected"], code) << how;
    EXPECT_EQ(a["selectedLaidOut"], code) << how;
    EXPECT_TRUE(a["found"].get<bool>()) << how;
    EXPECT_TRUE(a["foundIn"].get<bool>()) << how;
    EXPECT_EQ(a["foundText"], "the very last line") << how;
    EXPECT_NEAR(a["size"][0].get<double>(), a["laidOut"][0].get<double>(), 1) << how << ": height";
    EXPECT_NEAR(a["size"][1].get<double>(), a["laidOut"][1].get<double>(), 1) << how << ": width";
  }
  EXPECT_EQ((*got)[0]["markup"], (*got)[1]["markup"]);
  // A person's copy of the selected block, read back from the X clipboard, with most of
  // its parts not laid out and then with all of them laid out: the same text, the
  // whole code (the engine leaves out the line end the block ends with, either way).
  auto clipboard = []() {
    proc::Command read(Context::Background(), "/usr/bin/xclip", {"-o", "-selection", "clipboard"});
    return read.CombinedOutput();
  };
  auto copy = [&]() -> std::string {
    // The clipboard holds a mark of the test's own until the window's copy takes it.
    proc::Command mark(Context::Background(), "/bin/sh",
                       {"-c", "printf unset | /usr/bin/xclip -selection clipboard -i >/dev/null 2>&1"});
    EXPECT_FALSE(mark.CombinedOutput().err);
    Json keys = Json::array();
    for (const char* k : {"\xee\x80\x89", "c"}) keys.push_back({{"type", "keyDown"}, {"value", k}});
    for (const char* k : {"c", "\xee\x80\x89"}) keys.push_back({{"type", "keyUp"}, {"value", k}});
    auto acted = driver_->Send("POST", "/session/" + id + "/actions",
                               Json{{"actions", Json::array({{{"type", "key"}, {"id", "keys"}, {"actions", keys}}})}});
    EXPECT_TRUE(acted) << "the driver did not take the key presses";
    auto copied = clipboard();
    for (auto until = std::chrono::steady_clock::now() + kTestEventWait;
         copied.output == "unset" && std::chrono::steady_clock::now() < until;)
      copied = clipboard();
    EXPECT_FALSE(copied.err) << copied.output;
    return copied.output;
  };
  const std::string skipped = copy();
  EXPECT_EQ(skipped + "\n", code);
  auto shown = driver_->RunAsync(id, R"js(
    const done = arguments[arguments.length - 1];
    document.head.appendChild(document.createElement("style")).textContent =
        ".code-part { content-visibility: visible !important; }";
    requestAnimationFrame(() => setTimeout(() => done(getSelection().toString()), 0));
  )js", Json::array());
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, code);
  EXPECT_EQ(copy(), skipped);
  driver_->Send("DELETE", "/session/" + id);
}

// How much of the screen is painted in the dark and in the light background: a
// screenshot of the whole X screen, kept in the test output, read back pixel by pixel.
struct ScreenLook {
  double dark = 0, light = 0;
};
ScreenLook Screenshot(const std::string& name) {
  const std::string path = testing::OutputPath(name);
  proc::Command cmd(Context::Background(), "/usr/bin/import", {"-window", "root", "png:" + path});
  auto out = cmd.CombinedOutput();
  EXPECT_FALSE(out.err) << out.output;
  int w = 0, h = 0, n = 0;
  unsigned char* px = stbi_load(path.c_str(), &w, &h, &n, 3);
  if (px == nullptr) {
    ADD_FAILURE() << "no screenshot in " << path;
    return {};
  }
  auto near = [](const unsigned char* p, int r, int g, int b) {
    return std::abs(p[0] - r) <= 3 && std::abs(p[1] - g) <= 3 && std::abs(p[2] - b) <= 3;
  };
  long dark = 0, light = 0;
  const long all = static_cast<long>(w) * h;
  for (long i = 0; i < all; ++i) {
    dark += near(px + i * 3, 26, 26, 46);
    light += near(px + i * 3, 247, 247, 250);
  }
  stbi_image_free(px);
  return {static_cast<double>(dark) / all, static_cast<double>(light) / all};
}

// The screen once it shows what the page already drew: the window's compositing can
// lag the page's own frames on a loaded machine, so the screen is looked at again
// until it agrees or kTestEventWait passed; the last look is kept.
ScreenLook ScreenshotOnce(const std::string& name, const std::function<bool(const ScreenLook&)>& shows) {
  ScreenLook shot;
  for (auto until = std::chrono::steady_clock::now() + kTestEventWait; std::chrono::steady_clock::now() < until;) {
    shot = Screenshot(name);
    if (shows(shot)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return shot;
}

class AppearanceWindow : public Window {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.Join("config"));
    std::ofstream(Config(), std::ios::binary) << kWindowConfig;
    ASSERT_TRUE(config::SetCredential("LOOP_KEY", "sk-loop"));
  }
  std::string Config() const { return dir_.Join("config") + "/config.toml"; }
  std::string Journal() const { return dir_.Join("config") + "/.kestrune-desktop-appearance.pending.json"; }
  std::string ReadConfig() const { return Read(Config()); }

  // Runs the steps in the window; the page's answer, with no script error.
  Json Steps(shell::shelltest::Driver& d, const std::string& id, Json choices, const std::string& awaited,
             const std::string& other_writer = "") {
    auto seen = d.RunAsync(id, kAppearanceSteps, Json::array({std::move(choices), awaited, other_writer}));
    EXPECT_TRUE(seen);
    if (!seen) return Json::object();
    EXPECT_FALSE(seen->contains("error")) << seen->dump();
    EXPECT_EQ((*seen)["errors"], Json::array()) << seen->dump();
    return *seen;
  }
};

// In the window at the size it opens with: a turn streamed in, a message of one long
// unbroken line sent, then each panel opened from the toolbar's menu and the bots'
// dialog that adds a connection; the layout's faults of each view, read as the browser
// tests read them.
constexpr const char* kWindowLayout = R"js(
const done = arguments[arguments.length - 1];
const until = (test, ms = 360000) => new Promise((ok, fail) => {
  const end = Date.now() + ms;
  const poll = () =>
    test() ? ok() : Date.now() < end ? setTimeout(poll, 25) : fail(new Error("timed out: " + test));
  poll();
});
const painted = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const faults = [];
const look = async (view) => {
  await painted();
  faults.push(...layoutFaults(view));
};
let menuClosed = true;
const panel = async (name, shows) => {
  document.querySelector("#session-controls .session-more > summary").click();
  await painted();
  const item = [...document.querySelectorAll("#session-controls .session-more button")].find((b) => b.textContent === name);
  if (!item) throw new Error("no menu item " + name);
  item.click();
  menuClosed = menuClosed && !document.querySelector("#session-controls .session-more").open;
  await until(() => document.querySelector("#side-pane:not([hidden]) " + shows));
  await look("window-" + name);
};
(async () => {
  await until(() => document.querySelector("#workbench:not([hidden]):not(.loading) #composer"));
  await kestrune.call("EmitTestTurn");
  await until(() => document.querySelector(".turn-end"));
  const box = document.querySelector("#composer textarea");
  box.value = "Show me the prepared context of prepared-context:" + "x".repeat(400) + "/and/then/a/very/long/path/without/spaces";
  box.dispatchEvent(new Event("input", { bubbles: true }));
  [...document.querySelectorAll("#composer button")].find((b) => b.textContent === "Send").click();
  await until(() => document.querySelector(".conversation:not([hidden]) .msg-user"));
  await look("window-conversation");
  await panel("Jobs", ".session-panel .panel-close");
  await panel("Files", ".file-tree");
  await panel("Context", ".panel-context");
  await panel("Research", ".research-none");
  await panel("Protected", ".protected-items");
  await panel("Add to knowledge", ".knowledge-add-tags");
  document.querySelector(".open-settings").click();
  await until(() => document.querySelector("#settings:not([hidden]) .settings-nav-item[data-page=bots]"));
  document.querySelector(".settings-nav-item[data-page=bots]").click();
  await until(() => document.querySelector(".bot-add-connection"));
  document.querySelector(".bot-add-connection").click();
  await until(() => document.querySelector(".bot-install .bot-install-body"));
  await look("window-bot-install");
  return {
    size: [document.documentElement.clientWidth, document.documentElement.clientHeight],
    menuClosed,
    faults,
  };
})().then(done, (e) => done({ error: e.message }));
)js";

TEST_F(AppearanceWindow, TheWorkbenchKeepsItsLayoutInTheWindow) {
  std::string id;
  OpenWindow(&id);
  if (id.empty()) return;
  shell::shelltest::Driver& d = *driver_;
  // The check goes in as the script's own text: the page's policy runs no text as code.
  const std::string script = std::string("const layoutFaults = ") + testing::kLayoutFaults + ";\n" + kWindowLayout;
  auto seen = d.RunAsync(id, script, Json::array());
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->contains("error")) << seen->dump();
  // The window opens at the default size, 1240 by 720 with the window's menu bar
  // above the page; pressing the menu's item closed it.
  EXPECT_EQ((*seen)["size"][0], 1240) << seen->dump();
  EXPECT_GT((*seen)["size"][1].get<int>(), 600) << seen->dump();
  EXPECT_LE((*seen)["size"][1].get<int>(), 720) << seen->dump();
  EXPECT_EQ((*seen)["menuClosed"], true);
  EXPECT_EQ((*seen)["faults"], Json::array()) << (*seen)["faults"].dump(1);
  ScreenshotOnce("window-layout.png", [](const ScreenLook& s) { return s.light > 0.2; });
  d.Send("DELETE", "/session/" + id);
}

TEST_F(AppearanceWindow, TheAppearancePageAppliesTheDarkThemeAndPutsTheWindowBack) {
  std::string id;
  OpenWindow(&id);
  if (id.empty()) return;
  shell::shelltest::Driver& d = *driver_;

  Json dark = Steps(d, id, Json{{"Theme", "dark"}}, "Applied and saved.");
  EXPECT_EQ(dark["root"], "rgb(26, 26, 46)") << dark.dump();
  EXPECT_EQ(dark["notices"], Json::array()) << dark.dump();
  ScreenLook shot = ScreenshotOnce("appearance-dark-screen.png", [](const ScreenLook& l) { return l.dark > 0.3; });
  EXPECT_GT(shot.dark, 0.3) << shot.light;
  EXPECT_NE(ReadConfig().find("theme = \"dark\""), std::string::npos) << ReadConfig();

  // Another writer saves config.toml, back in the light theme, while the second change
  // commits: the commit finds the file changed, and the window shows the file's look.
  const std::string other = std::string(kWindowConfig) + "# saved by another program\n";
  Json back = Steps(d, id, Json{{"Style", "amber"}}, "config.toml was changed by another program", other);
  EXPECT_EQ(back["root"], "rgb(247, 247, 250)") << back.dump();
  EXPECT_EQ(back["notices"], Json::array()) << back.dump();
  shot = ScreenshotOnce("appearance-put-back-screen.png",
                        [](const ScreenLook& l) { return l.light > 0.3 && l.dark < 0.02; });
  EXPECT_GT(shot.light, 0.3) << shot.dark;
  EXPECT_LT(shot.dark, 0.02) << shot.light;
  EXPECT_EQ(ReadConfig(), other);
  EXPECT_FALSE(std::filesystem::exists(Journal()));
  d.Send("DELETE", "/session/" + id);
}

TEST_F(AppearanceWindow, AJournalLeftReadableByOthersShowsTheRecoveryMessage) {
  std::filesystem::permissions(dir_.Join("config"), std::filesystem::perms::owner_all);
  std::ofstream(Journal(), std::ios::binary) << "{}";
  ASSERT_EQ(chmod(Journal().c_str(), 0644), 0);
  std::string id;
  OpenWindow(&id);
  if (id.empty()) return;
  shell::shelltest::Driver& d = *driver_;

  Json seen = Steps(d, id, Json::object(), "");
  ASSERT_EQ(seen["notices"].size(), 1u) << seen.dump();
  const std::string text = seen["notices"][0];
  EXPECT_TRUE(text.starts_with("desktop appearance recovery is required")) << text;
  EXPECT_NE(text.find(".kestrune-desktop-appearance.pending.json"), std::string::npos) << text;
  EXPECT_NE(text.find("beside config.toml"), std::string::npos) << text;
  EXPECT_NE(text.find("Remove that file, or repair it, and start Kestrune again"), std::string::npos) << text;
  Screenshot("appearance-recovery-screen.png");
  // Nothing was changed: the journal and the configuration stay as they were.
  EXPECT_EQ(Read(Journal()), "{}");
  EXPECT_EQ(ReadConfig(), kWindowConfig);
  d.Send("DELETE", "/session/" + id);
}

// The settings window's pages and the knowledge library are loaded when they first
// open: the settings opened as the window's menu opens them, then a page that came
// with them, back to the workbench; the library opened from the tab's knowledge panel
// and closed, and each opened a second time. What each showed, and whether anything
// said it could not be loaded.
constexpr const char* kFirstOpens = R"js(
const done = arguments[arguments.length - 1];
const until = (test, ms = 360000) => new Promise((ok, fail) => {
  const end = Date.now() + ms;
  const poll = () =>
    test() ? ok() : Date.now() < end ? setTimeout(poll, 25) : fail(new Error("timed out: " + test));
  poll();
});
const shown = (sel) => { const e = document.querySelector(sel); return !!e && !e.closest("[hidden]"); };
const failures = () => [...document.querySelectorAll(".settings-load-failed, .knowledge-library-failed")].map((e) => e.textContent);
(async () => {
  await until(() => shown("#workbench:not(.loading) #composer"));
  const seen = { failures: [] };
  const settings = async () => {
    await kestrune.call("OpenTestSettings");
    await until(() => failures().length || (shown("#settings .settings-nav-item.active") && shown(".settings-page h2")));
    seen.failures.push(...failures());
    const pages = [...document.querySelectorAll("#settings .settings-nav-item")].map((b) => b.dataset.page);
    const scheduled = document.querySelector("#settings .settings-nav-item[data-page=scheduled-prompts]");
    scheduled?.click();
    await until(() => document.querySelector(".settings-page")?.dataset.page === "scheduled-prompts" && shown(".settings-page .hb-add"));
    const page = document.querySelector(".settings-page").dataset.page;
    document.querySelector(".settings-back").click();
    await until(() => shown("#workbench #composer") && document.querySelector("#settings").hidden);
    return { pages: pages.length, page, composerShown: shown("#composer") };
  };
  const library = async () => {
    document.querySelector("#session-controls .session-more > summary").click();
    const knowledge = [...document.querySelectorAll("#session-controls .session-more button")].find((b) => b.textContent === "Knowledge");
    if (!knowledge) throw new Error("no Knowledge control");
    knowledge.click();
    await until(() => shown(".knowledge-library-open"));
    document.querySelector(".knowledge-library-open").click();
    await until(() => failures().length || shown("#knowledge-library .knowledge-overview"));
    seen.failures.push(...failures());
    const view = { libraries: document.querySelectorAll("#knowledge-library").length, stageHidden: document.querySelector("#stage").hidden,
                   heading: document.querySelector("#knowledge-library .knowledge-library-header h2")?.textContent ?? "" };
    document.querySelector("#knowledge-library .knowledge-library-back").click();
    await until(() => !shown("#knowledge-library") && shown("#stage"));
    return view;
  };
  seen.settings = [await settings(), await settings()];
  seen.library = [await library(), await library()];
  return seen;
})().then(done, (e) => done({ error: String(e) }));
)js";

TEST_F(AppearanceWindow, TheSettingsAndTheLibraryOpenTheFirstTimeAndAgain) {
  std::string id;
  OpenWindow(&id);
  if (id.empty()) return;
  shell::shelltest::Driver& d = *driver_;
  auto seen = d.RunAsync(id, kFirstOpens, Json::array());
  ASSERT_TRUE(seen);
  ASSERT_FALSE(seen->contains("error")) << seen->dump();
  EXPECT_EQ((*seen)["failures"], Json::array()) << seen->dump();
  for (const Json& s : (*seen)["settings"]) {
    EXPECT_GT(s["pages"].get<int>(), 5) << seen->dump();
    EXPECT_EQ(s["page"], "scheduled-prompts") << seen->dump();
    EXPECT_EQ(s["composerShown"], true) << seen->dump();
  }
  for (const Json& l : (*seen)["library"]) {
    // One library in the page: the place it held while loading was taken by it.
    EXPECT_EQ(l["libraries"], 1) << seen->dump();
    EXPECT_EQ(l["stageHidden"], true) << seen->dump();
    EXPECT_EQ(l["heading"], "Knowledge library") << seen->dump();
  }
  d.Send("DELETE", "/session/" + id);
}

// A long conversation in the window's own WebKit, which has no idle callbacks: jumps
// across it land on rendered answers in order; sections far from the view are put
// back there too (checked, or the rest proves nothing), without waiting for the
// engine's word that it skips them, which is recorded but not relied on; a
// selection and a focused link in sections left far behind stay; and window.find
// finds answers in sections put back, which show them in order when gone to.
constexpr const char* kFarSectionsHead = R"js(
const done = arguments[arguments.length - 1];
(async () => {
  const until = (test) => new Promise((ok) => { const poll = () => (test() ? ok() : setTimeout(poll, 25)); poll(); });
  const shownTab = () => document.querySelector("#stage .conversation[data-tab^=tab_]:not([hidden])");
  await until(() => document.querySelector("#workbench") && !document.querySelector("#workbench.loading") && shownTab());
  const tab = shownTab().dataset.tab;
  const ev = (kind, text) => (text === undefined ? { kind, tabId: tab } : { kind, tabId: tab, text });
  const batch = [];
  for (let i = 0; i < 1500; i++)
    batch.push(["agent:event", ev("turn_started")],
               ["agent:event", ev("text", `Answer ${i} with a [link](https://example.com/${i}) in it.` + (i % 3 ? "\n\n- first\n- second" : ""))],
               ["agent:event", ev("turn_done")]);
  window.__kestruneDispatch(batch);
  const stage = document.querySelector("#stage");
  await until(() => stage.querySelectorAll(".turn-end").length === 1500);
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const task = () => new Promise((r) => setTimeout(r, 0));
  // Frames and the tasks after them, where the page does what it leaves for later.
  const settle = async () => { for (let i = 0; i < 8; i++) { await frame(); await task(); await task(); } };
)js";
constexpr const char* kFarSectionsTail = R"js(
  let reported = 0;
  stage.addEventListener("contentvisibilityautostatechange", (e) => { if (e.skipped) reported++; }, true);
  const look = () => {
    const answers = shown();
    const numbers = answers.map(number);
    return { count: answers.length, plain: answers.filter((a) => a.classList.contains("plain")).length,
             consecutive: numbers.every((n, i) => i === 0 || n === numbers[i - 1] + 1), numbers };
  };
  const jumps = [];
  // The page puts the answers of a section it lands on back in slices of its own
  // frames; on a loaded machine that takes more frames than a settle, so the state is
  // waited for, with a bound far above any machine's slowness.
  const landed = (l) => l.count > 1 && l.plain === 0 && l.consecutive;
  const jump = async (at) => {
    stage.scrollTop = Math.round((stage.scrollHeight - stage.clientHeight) * at);
    await settle();
    for (let i = 0; i < 600 && !landed(look()); i++) { await frame(); await task(); }
    jumps.push({ at, ...look() });
  };
  // The focus first: focusing a link takes WebKit's selection away.
  await jump(0.2);
  const link = shown()[1].querySelector("a");
  link.focus();
  await jump(0.5);
  const selected = shown()[1];
  const selectedText = selectParagraph(selected).toString();
  const held = [sectionOf(selected), sectionOf(link)];
  holding = true;
  for (const at of [0.9, 0, 0.7, 1, 0.35, 0.8]) await jump(at);
  // The selection's range, by its nodes: WebKit's own words for a selection in a
  // section it skipped are empty, whatever the page does.
  const sel = getSelection();
  const kept = {
    selection: sel.rangeCount === 1 && selected.contains(sel.getRangeAt(0).startContainer) && sel.getRangeAt(0).toString() === selectedText,
    focus: document.activeElement === link,
    heldPutBack: held.filter((i) => putBackSince.has(i)).length,
    putBack: putBack.size,
    reported,
  };
  const finds = [];
  for (const n of [1190, 870, 200]) {
    getSelection().removeAllRanges();
    stage.scrollTop = 0;
    await settle();
    const found = window.find(`Answer ${n} with`, false, false, true);
    const answer = getSelection().anchorNode?.parentElement?.closest(".msg-assistant");
    if (!found || !answer) { finds.push({ n, found }); continue; }
    const section = sectionOf(answer);
    const wasRendered = !answer.classList.contains("plain");
    answer.scrollIntoView({ block: "center" });
    await settle();
    // Found while still shown as text, it moves as it and the answers above it get
    // their rendered sizes: gone to again once they have them.
    if (!wasRendered) {
      answer.scrollIntoView({ block: "center" });
      await settle();
    }
    finds.push({ n, found, number: number(answer), putBack: putBack.has(section), ...look() });
  }
  return { jumps, kept, finds };
})().then(done, (e) => done({ error: String(e) }));
)js";

TEST_F(AppearanceWindow, ALongConversationsFarSectionsStayCorrectInTheWindow) {
  std::string id;
  OpenWindow(&id);
  if (id.empty()) return;
  shell::shelltest::Driver& d = *driver_;
  auto seen = d.RunAsync(id, testing::WithConversationProbe(kFarSectionsHead, kFarSectionsTail), Json::array());
  ASSERT_TRUE(seen);
  ASSERT_FALSE(seen->contains("error")) << seen->dump();
  for (const Json& j : (*seen)["jumps"]) {
    SCOPED_TRACE(j.dump());
    EXPECT_GT(j["count"].get<int>(), 1);
    EXPECT_EQ(j["plain"], 0);
    EXPECT_TRUE(j["consecutive"].get<bool>());
  }
  const Json& kept = (*seen)["kept"];
  // Whether the engine said it skips sections is only recorded: the page does not need it.
  RecordProperty("skipped_reports", kept["reported"].get<int>());
  EXPECT_GT(kept["putBack"].get<int>(), 2) << kept;
  EXPECT_TRUE(kept["selection"].get<bool>()) << kept;
  EXPECT_TRUE(kept["focus"].get<bool>()) << kept;
  EXPECT_EQ(kept["heldPutBack"], 0) << kept;
  int put_back_found = 0;
  for (const Json& f : (*seen)["finds"]) {
    SCOPED_TRACE(f.dump());
    ASSERT_TRUE(f["found"].get<bool>());
    EXPECT_EQ(f["number"], f["n"]);
    const Json& numbers = f["numbers"];
    EXPECT_NE(std::find(numbers.begin(), numbers.end(), f["n"]), numbers.end());
    EXPECT_EQ(f["plain"], 0);
    EXPECT_TRUE(f["consecutive"].get<bool>());
    put_back_found += f["putBack"].get<bool>();
  }
  EXPECT_GT(put_back_found, 0) << "no match was in a section put back";
  d.Send("DELETE", "/session/" + id);
}

// A value to compare whatever the order of its objects' keys: the driver answers them
// sorted, not in the order the page made them.
nlohmann::json Unordered(const Json& value) { return nlohmann::json::parse(value.dump()); }

// A window whose words are held by the program's file server (KESTRUNE_FIXTURE_HOLD_WORDS)
// until the page asks for them to be let go: once they were asked for and the
// workbench is on the page, whether the page is still covered and has not said it is
// drawn (the page's entry asks for the words as soon as it reads the start-up
// settings, which may be before the workbench's own script has run and put the cover
// on); then, once they are let go, what
// the composer reads at the moment the page is uncovered and at each word the page
// sends the window about its cover, the last of which takes the window's cover away.
constexpr const char* kFirstShown = R"js(
const done = arguments[arguments.length - 1];
const until = (test, ms = 360000) => new Promise((ok, fail) => {
  const end = Date.now() + ms;
  const poll = () => Promise.resolve(test()).then((v) =>
    v ? ok() : Date.now() < end ? setTimeout(poll, 25) : fail(new Error("timed out: " + test)));
  poll();
});
const covered = () => getComputedStyle(document.body).visibility === "hidden";
const text = (s) => document.querySelector(s)?.textContent ?? "";
const words = () => ({ send: text("#composer .send"), knowledge: text("#composer .use-knowledge"), lang: document.documentElement.lang });
(async () => {
  const arrived = performance.now();
  const fetches = async () => Number(await (await fetch("/__words-fetches")).text());
  await until(async () => document.getElementById("workbench") && (await fetches()) > 0);
  const held = { covered: covered(), drawn: performance.getEntriesByName("kestrune:drawn").length > 0, arrived };
  let shown = null;
  const look = () => { if (!shown && !covered()) shown = words(); };
  new MutationObserver(look).observe(document.body, { attributes: true, attributeFilter: ["style"] });
  look();
  // The window's own messenger, as the bridge holds it: each word it carries is seen
  // with what the page shows as it goes.
  const said = [];
  const painted = window.webkit?.messageHandlers?.kestrunePainted;
  if (painted) {
    const post = painted.postMessage.bind(painted);
    painted.postMessage = (message) => { said.push({ message, covered: covered(), ...words() }); return post(message); };
  }
  await fetch("/__release-words");
  await until(() => shown && said.some((s) => s.message === ""));
  return { held, shown, said };
})().then(done, (e) => done({ error: String((e && e.message) || e) }));
)js";

struct FirstShownRow {
  const char* name;
  const char* language;  // the desktop language in config.toml
  const char* chunk;     // its script's words come in a file whose name begins so
  const char* send;      // the composer's two buttons and the document's language tag
  const char* knowledge;
  const char* lang;
  friend void PrintTo(const FirstShownRow& row, std::ostream* out) { *out << row.name; }
};

class LanguageWindow : public AppearanceWindow, public ::testing::WithParamInterface<FirstShownRow> {
 protected:
  // Writes the desktop language into config.toml before the window starts.
  void StartIn(const std::string& language) {
    std::string text = ReadConfig();
    const auto at = text.find("[desktop]\n");
    ASSERT_NE(at, std::string::npos) << text;
    text.insert(at + 10, "language = \"" + language + "\"\n");
    std::ofstream(Config(), std::ios::binary) << text;
  }
};

TEST_P(LanguageWindow, AWindowStartingInChineseIsFirstShownInItsLanguage) {
  const FirstShownRow& row = GetParam();
  StartIn(row.language);
  ScopedEnv held("KESTRUNE_FIXTURE_HOLD_WORDS", row.chunk);
  std::string id;
  OpenWindow(&id);
  if (id.empty()) return;
  auto seen = driver_->RunAsync(id, kFirstShown, Json::array());
  ASSERT_TRUE(seen) << "the window did not answer";
  ASSERT_FALSE(seen->contains("error")) << seen->dump();
  // How long after the page began the test could look: the page shows itself in the
  // language it has once its own wait for the words is over.
  RecordProperty("script_arrived_ms", static_cast<int>((*seen)["held"]["arrived"].get<double>()));
  EXPECT_EQ((*seen)["held"]["covered"], true) << "shown before its words came: " << seen->dump();
  EXPECT_EQ((*seen)["held"]["drawn"], false) << "said drawn before its words came: " << seen->dump();
  const Json words = {{"send", row.send}, {"knowledge", row.knowledge}, {"lang", row.lang}};
  EXPECT_EQ(Unordered((*seen)["shown"]), Unordered(words)) << seen->dump();
  const Json& said = (*seen)["said"];
  ASSERT_EQ(said.size(), 2u) << "the window was not told of the page's frame: " << seen->dump();
  for (const Json& s : said) {
    SCOPED_TRACE(s.dump());
    EXPECT_EQ(s["covered"], false);
    EXPECT_EQ(s["send"], row.send);
    EXPECT_EQ(s["knowledge"], row.knowledge);
    EXPECT_EQ(s["lang"], row.lang);
  }
  EXPECT_EQ(said[0]["message"], "drawn");
  EXPECT_EQ(said[1]["message"], "");
  driver_->Send("DELETE", "/session/" + id);
}

// Once the page shows the settings' title given (the page's words in the language the
// page loaded in), asks for the knowledge's file chooser as the library's button does,
// without waiting for its answer, and says the document's language; a second call
// ("answer") says what the chooser's call answered once it is closed.
constexpr const char* kChooserAsked = R"js(
const done = arguments[arguments.length - 1];
const [mode, settings] = arguments;
const until = (test, ms = 360000) => new Promise((ok, fail) => {
  const end = Date.now() + ms;
  const poll = () => test() ? ok() : Date.now() < end ? setTimeout(poll, 25) : fail(new Error("timed out: " + test));
  poll();
});
if (mode === "answer") {
  window.__chooser.then(done);
} else {
  until(() => document.querySelector(`#workbench .open-settings[title='${settings}']`)).then(() => {
    window.__chooser = kestrune.call("KnowledgeImportFiles", { scope: "global", recursive: false })
      .then((r) => ({ result: r }), (e) => ({ error: String((e && e.message) || e) }));
    done({ lang: document.documentElement.lang });
  }, (e) => done({ error: e.message }));
}
)js";

// The desktop language rewritten in config.toml with the person's own editor while
// the window runs, Simplified, then Traditional, then English, and the page loaded
// again each time: the page shows its words in it, and the native file chooser the
// page asks for next is titled in it on the X server; closed, it imports nothing.
TEST_F(AppearanceWindow, ALanguageRewrittenInTheFileTitlesTheNativeChooserOnceThePageLoadsAgain) {
  if (!shell::shelltest::ToolInstalled("xdotool")) GTEST_SKIP() << "xdotool is missing";
  auto write = [&](const char* language) {
    std::string text = ReadConfig();
    const auto at = text.find("[desktop]\n");
    ASSERT_NE(at, std::string::npos) << text;
    const auto line = text.find("language = ", at);
    if (line != std::string::npos) text.erase(line, text.find('\n', line) + 1 - line);
    text.insert(at + 10, std::string("language = \"") + language + "\"\n");
    std::ofstream(Config(), std::ios::binary) << text;
  };
  write("zh");
  std::string id;
  OpenWindow(&id);
  if (id.empty()) return;
  shell::shelltest::Driver& d = *driver_;
  struct Load {
    const char* language;
    const char* settings;
    const char* lang;
    const char* chooser;
  } loads[] = {{"zh", "设置", "zh-CN", "添加到我的知识"},
               {"zh-TW", "設定", "zh-TW", "新增到我的知識"},
               {"en", "Settings", "en", "Add to my knowledge"}};
  for (const Load& load : loads) {
    SCOPED_TRACE(load.language);
    if (&load != &loads[0]) {
      write(load.language);
      ASSERT_TRUE(d.Send("POST", "/session/" + id + "/refresh", Json::object())) << "the page did not reload";
    }
    auto asked = d.RunAsync(id, kChooserAsked, Json::array({"ask", load.settings}));
    ASSERT_TRUE(asked) << "the window did not answer";
    ASSERT_EQ(*asked, Json({{"lang", load.lang}})) << asked->dump();
    // The chooser is up under its title, as a person's own tools see it; Escape closes it.
    std::string chooser;
    for (auto until = std::chrono::steady_clock::now() + kTestEventWait;
         chooser.empty() && std::chrono::steady_clock::now() < until;) {
      std::istringstream ids(shell::shelltest::ToolOutput("xdotool", {"search", "--onlyvisible", "--name", load.chooser}));
      ids >> chooser;
      if (chooser.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(chooser.empty()) << "no chooser titled " << load.chooser;
    shell::shelltest::ToolOutput("xdotool", {"windowfocus", "--sync", chooser});
    shell::shelltest::ToolOutput("xdotool", {"key", "Escape"});
    auto answered = d.RunAsync(id, kChooserAsked, Json::array({"answer"}));
    ASSERT_TRUE(answered) << "the chooser's call did not end";
    EXPECT_FALSE(answered->contains("error")) << answered->dump();
  }
  d.Send("DELETE", "/session/" + id);
}

INSTANTIATE_TEST_SUITE_P(
    Window, LanguageWindow,
    ::testing::Values(FirstShownRow{"Simplified", "zh", "zh-", "发送", "使用我的知识", "zh-CN"},
                      FirstShownRow{"Traditional", "zh-TW", "zh-TW-", "傳送", "使用我的知識", "zh-TW"}),
    [](const ::testing::TestParamInfo<FirstShownRow>& info) { return std::string(info.param.name); });

// Notices said before a change of language, said again in the new one. The steps, by
// mode: "say" asks the composer for knowledge with nothing typed (its hint is said)
// and opens the sandbox page of the settings, whose field the person then types in;
// "turn" waits for the refusal of what they typed, reads the notices in sight, and for
// each language of the second argument chooses it on the general page, waits for the
// settings window's title in it and reads them again: their words and their close
// button's title, in the order they were said.
constexpr const char* kNoticesTurned = R"js(
const done = arguments[arguments.length - 1];
const [mode, languages = []] = arguments;
const until = (test, ms = 360000) => new Promise((ok, fail) => {
  const end = Date.now() + ms;
  const poll = () => test() ? ok() : Date.now() < end ? setTimeout(poll, 25) : fail(new Error("timed out: " + test));
  poll();
});
const q = (s) => document.querySelector(s);
const settled = () => q("#settings .settings-status:not([data-pending])");
const page = async (id) => {
  q(`#settings .settings-nav-item[data-page=${id}]`).click();
  await until(() => q(`#settings .settings-page[data-page=${id}] [data-revision] > .settings-status`) && settled());
};
const notices = () => [...document.querySelectorAll("#notices .notice")].map((n) => ({
  text: n.querySelector("span").textContent, close: n.querySelector(".notice-close").title }));
(async () => {
  if (mode === "say") {
    await until(() => q("#workbench:not([hidden])") && q(".status-ready")?.textContent === "Ready");
    q("#composer .use-knowledge").click();
    await until(() => q(".notice"));
    q(".open-settings").click();
    await until(() => q("#settings:not([hidden]) .settings-nav-item"));
    await page("sandbox");
    const field = q("[data-field=sandbox-bash]");
    field.focus();
    field.select();
    return { ready: true };
  }
  await until(() => (q(".settings-status")?.textContent ?? "").includes("sandbox bash mode is invalid") && settled());
  const seen = [{ language: "en", notices: notices() }];
  for (const [language, title] of languages) {
    await page("general");
    const field = q("[data-field=general-language]");
    field.value = language;
    field.dispatchEvent(new Event("change", { bubbles: true }));
    await until(() => q("#settings .settings-header h1")?.textContent === title && settled());
    seen.push({ language, notices: notices() });
  }
  return seen;
})().then(done, (e) => done({ error: String((e && e.message) || e), notices: notices() }));
)js";

TEST_F(AppearanceWindow, NoticesSaidBeforeAChangeOfLanguageAreSaidInTheNewOne) {
  std::string id;
  OpenWindow(&id);
  if (id.empty()) return;
  shell::shelltest::Driver& d = *driver_;
  auto ready = d.RunAsync(id, kNoticesTurned, Json::array({"say"}));
  ASSERT_TRUE(ready);
  ASSERT_EQ(*ready, Json({{"ready", true}})) << ready->dump();
  // The person types a mode the sandbox does not know over the one shown, and Enter.
  auto field = d.Send("POST", "/session/" + id + "/element",
                      Json{{"using", "css selector"}, {"value", "[data-field=sandbox-bash]"}});
  ASSERT_TRUE(field && field->is_object() && !field->empty()) << (field ? field->dump() : "no answer");
  const std::string element = field->begin().value().get<std::string>();
  ASSERT_TRUE(d.Send("POST", "/session/" + id + "/element/" + element + "/value", Json{{"text", "enable\xee\x80\x87"}}))
      << "the driver did not type";
  auto seen = d.RunAsync(id, kNoticesTurned,
                         Json::array({"turn", Json::array({Json::array({"zh", "设置"}), Json::array({"zh-TW", "設定"}),
                                                           Json::array({"en", "Settings"})})}));
  ASSERT_TRUE(seen) << "the window did not answer";
  ASSERT_TRUE(seen->is_array()) << seen->dump();
  const auto said = [](const char* hint, const char* refused, const char* close) {
    return Json::array({Json{{"text", hint}, {"close", close}}, Json{{"text", refused}, {"close", close}}});
  };
  const Json english = said("Type your message first; the knowledge base is searched for its words.",
                            "Saving the setting failed: sandbox bash mode is invalid", "Dismiss");
  const std::vector<Json> expected = {
      english,
      said("请先输入你的消息；知识库会按其中的词语查找。", "保存设置失败：sandbox bash mode is invalid", "关闭"),
      said("請先輸入你的訊息；知識庫會依其中的詞語查找。", "儲存設定失敗：sandbox bash mode is invalid", "關閉"),
      english,
  };
  ASSERT_EQ(seen->size(), expected.size()) << seen->dump();
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(Unordered((*seen)[i]["notices"]), Unordered(expected[i])) << "in " << (*seen)[i]["language"];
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
