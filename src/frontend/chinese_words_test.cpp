// A guard on the Chinese interface: started with the desktop's language set to
// Simplified Chinese, and again to Traditional Chinese, every view a person reaches
// is read in Chromium against the started App (the workbench after a turn, each
// settings page with an MCP server, a bot connection and a scheduled prompt in it,
// the session's menu and its panels over a changed file, the knowledge panel, and
// the knowledge library after a health check, with the new alias rule's form and
// with a wiki page open, and the window's confirmations the page asks for) for Latin
// words of the program's own. Any Latin word counts, one alone too, unless it is what
// the person or the model wrote, a path, a command, a settings key, an address, or
// one of the few names the list below allows with its reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "desktop/knowledge/knowledge_app.h"
#include "frontend/every_settings_page.h"
#include "frontend/live_app.h"
#include "frontend/page_scenarios.h"
#include "frontend/scripted_turn.h"
#include "i18n/language.h"
#include "knowledge/seed_test_util.h"
#include "knowledge/service.h"
#include "platform/shell/recording.h"
#include "proc/command.h"

namespace kestrune::frontend {
namespace {

using namespace testing;  // NOLINT: the steps read as steps

// The page's own Latin words in view, each with the class of the element it is in.
// mask holds what the person, the model and the test's configuration wrote.
constexpr const char* kLatinWordsShown = R"js((mask) => {
  // Names a Chinese text keeps as they are:
  const allowed = new Set([
    "Kestrune",                         // the program's name
    "MCP", "API", "URL", "HTTP", "HTTPS", "JSON", "TOML", "PDF", "Markdown", "Webhook",  // protocols and formats, named so in Chinese
    "QQ", "Lark", "DeepSeek", "OpenAI", // the chat platforms and model services by their own names
    "YOLO",                             // the approval mode's name
    "Bash",                             // the tool's name, as rules write it
    "Enter", "Shift", "Esc", "Escape", "Ctrl", "Alt", "Tab",  // keys, as their caps say
    "shell", "bash", "git", "powershell", "pwsh",  // programs the person runs by these names
    "auto", "enforce", "off",           // values a setting takes, typed as the hint says them
    "ID", "AI", "Wiki", "token",        // terms Chinese interfaces write in Latin letters
  ]);
  // Names of more than one word.
  const names = ["Orvel Knowledge"];     // the knowledge engine's name
  // Paths, commands, settings keys, environment names, addresses and placeholders
  // like {name} are the program's data, written as they are typed.
  const data = [
    /[A-Za-z]+:\/\/\S+/g,                     // addresses
    /(?:~|\.{1,2}|\$\w+)?\/[\w.\/~$<>|:-]*/g, // paths and commands
    /\$\{?\w+\}?/g,                           // environment names
    /\b[\w-]+(?:[._][\w-]+)+\b/g,             // settings keys, file names, snake_case
    /(?<![\w-])--?[a-z][\w-]*/g,              // a command's options
    /\b[A-Z]\w*\([^()]*\)/g,                 // permission rules: Tool(words)
    /\b[A-Z][A-Z0-9]*_[A-Z0-9_]+\b/g,         // variables
    /<[^<>]*>/g,                              // placeholders of a usage
  ];
  const strip = (s) => {
    let t = [...mask, ...names].reduce((acc, m) => acc.split(m).join(" "), s);
    for (const re of data) t = t.replace(re, " ");
    return t;
  };
  const words = (s) => (strip(s).match(/[A-Za-z][A-Za-z'’]+/g) ?? []).filter((w) => !allowed.has(w));
  const shown = (el) => el && el.getClientRects().length > 0;
  // What the person typed and the program's data shown as code.
  const theirs = (el) => el.closest("code, pre, kbd, input, textarea, .msg-user, .msg-assistant, .markdown, .tool-output");
  const found = new Set();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const el = n.parentElement;
    if (!shown(el) || el.closest("script, style") || theirs(el)) continue;
    const w = words(n.textContent);
    if (w.length) found.add(`${el.className || el.tagName}: ${w.join(" ")} ← ${n.textContent.trim().slice(0, 120)}`);
  }
  for (const el of document.querySelectorAll("[placeholder], [title], [aria-label]")) {
    if (!shown(el)) continue;
    for (const a of ["placeholder", "title", "aria-label"]) {
      const v = el.getAttribute(a);
      const w = v ? words(v) : [];
      if (w.length) found.add(`${el.className || el.tagName} [${a}]: ${w.join(" ")} ← ${v.slice(0, 120)}`);
    }
  }
  return [...found];
})js";

// A note the person keeps in knowledge.
constexpr const char* kLatinNoteTitle = "Harbour hours";
constexpr const char* kLatinNoteBody = "The harbour closes at dusk.";

// What the person types and the model answers.
constexpr const char* kLatinPersonLine = "when does the tide turn?";
constexpr const char* kLatinModelAnswer = "The tide turns at noon.";

// The test's own configuration names its model service "loop" and its model "m";
// the person's line is also the session's title, cut short where it is narrow.
// The names the person gave an MCP server, a bot connection, a scheduled prompt, a
// note and a file.
Json LatinMask() {
  return Json::array({kLatinPersonLine, kLatinModelAnswer, "when does the tide", "loop/m", "loop", "LOOP_KEY", "harbour-tools",
                      "Harbour bot", "Prompt of Harbour check", "Harbour check", kLatinNoteBody, kLatinNoteTitle, "harbour.txt",
                      // the repository's branch, named by git
                      "master"});
}

// The session menu's words a walk presses, and the status line once the tab is ready,
// in one Chinese script.
struct LatinWalkWords {
  const char* ready;
  const char* context;
  const char* memory;
  const char* changes;
  const char* research;
  const char* jobs;
  const char* knowledge;
};

class ChineseInterfaceWords : public LiveApp {
 protected:
  // The desktop's language setting the program starts with.
  virtual const char* Language() const { return "zh"; }
  void Walk(const LatinWalkWords& w);
  void Confirmations(const std::string& cancel);
  void SetUp() override {
    const std::string path = dir_.Join("config") + "/config.toml";
    std::string text = Read(path);
    const auto at = text.find("[desktop]\n");
    ASSERT_NE(at, std::string::npos) << text;
    text.insert(at + 10, std::string("language = \"") + Language() + "\"\n");
    // Pages with rows in them: an MCP server whose program is missing, a bot
    // connection on the Lark domain without its secret, a scheduled prompt.
    text += "\n[[plugins]]\nname = \"harbour-tools\"\ncommand = \"/nonexistent/harbour-mcp\"\nauto_start = true\n"
            "[[bot.connections]]\nid = \"harbour\"\nprovider = \"feishu\"\ndomain = \"lark\"\nlabel = \"Harbour bot\"\nenabled = true\n"
            "[bot.connections.credential]\napp_secret_env = \"LATIN_UNSET_BOT_SECRET\"\n";
    std::ofstream(path, std::ios::binary) << text;
    std::filesystem::create_directories(dir_.Join("state"));
    std::ofstream(dir_.Join("state") + "/heartbeat-tasks.json", std::ios::binary)
        << Json{{"tasks", Json::array({Json{{"id", "harbour000001"},
                                            {"title", "Harbour check"},
                                            {"prompt", "Prompt of Harbour check"},
                                            {"interval", "24h|daily@09:00"},
                                            {"enabled", true},
                                            {"createdAt", 1772445600000},
                                            {"approvalMode", "ask"}}})}}
               .dump(2);
  }
  void TearDown() override { i18n::DetectLanguage("en"); }

  // A repository in the tab's folder with a changed file, for the changes panel.
  void ChangedFile(const std::string& root) {
    std::ofstream(root + "/harbour.txt", std::ios::binary) << "closed\n";
    for (std::vector<std::string> args : {std::vector<std::string>{"init", "-q"}, {"add", "."}, {"commit", "-qm", "harbour"}}) {
      args.insert(args.begin(), {"-c", "user.name=T Tester", "-c", "user.email=t@example.com"});
      proc::Command git(Context::Background(), "/usr/bin/git", std::move(args));
      git.dir = root;
      git.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir_.Join("config"), "GIT_CONFIG_NOSYSTEM=1"};
      auto r = git.CombinedOutput();
      ASSERT_FALSE(r.err) << r.output;
    }
    std::ofstream(root + "/harbour.txt", std::ios::binary) << "open\n";
  }
  // The note in the App's store made into its wiki page, as the library's load makes it.
  void KnowledgeNote() {
    auto service = app_.knowledge()->OrvelKnowledge();
    ASSERT_TRUE(service) << service.error().Text();
    auto done = knowledge::commitValues(
        Context::Background(), (*service)->store(), "", "words test",
        knowledge::testing::SeedNoteValues({.key = "tide",
                                            .title = kLatinNoteTitle,
                                            .sources = {{"tide", kLatinNoteTitle, kLatinNoteBody}},
                                            .at = Time::Date(2026, 3, 2, 10, 0, 0, 0)}));
    ASSERT_TRUE(done) << done.error().Text();
    ASSERT_FALSE(desktop::BackfillWikiProjections(Context::Background(), **service));
  }
};

// The same walk with the program started in Traditional Chinese.
class TraditionalInterfaceWords : public ChineseInterfaceWords {
 protected:
  const char* Language() const override { return "zh-TW"; }
};

void ChineseInterfaceWords::Walk(const LatinWalkWords& w) {
  model_.Push(testing::Answer("", {kLatinModelAnswer}));
  Start();
  auto tab = GlobalTab();
  ASSERT_TRUE(tab);
  ChangedFile(tab->place.workspace_root);
  KnowledgeNote();
  const Json look = Eval(kLatinWordsShown, LatinMask());
  auto panel = [&](const char* button, const char* shows) {
    return Steps({Control(button), WaitFor(shows), look});
  };
  const std::string ready = w.ready;
  auto run = page_.Run(
      Steps({WaitText(".status-ready", ready), look, Type(kLatinPersonLine), WaitFor(".turn-end"), look,
             // The session's menu open, then each panel it opens.
             Click("#session-controls .session-more > summary"), WaitFor("#session-controls .session-more[open]"), look,
             Click("#session-controls .session-more > summary"), panel(w.context, ".panel-context"),
             panel(w.memory, ".remember"), panel(w.changes, ".changes-panel .change-file"),
             panel(w.research, "#side-pane .research-none"), panel(w.jobs, "#side-pane"),
             // The sessions list.
             Click("#session-sidebar > summary"), WaitFor(".session-row"), look,
             // The tab's knowledge panel and the library.
             Control(w.knowledge), WaitFor(".knowledge-library-open"), look, Click(".knowledge-library-open"),
             WaitFor("#knowledge-library:not([hidden]) .knowledge-overview"), look,
             // After a health check, and with the note's wiki page open.
             Click(".knowledge-run-check"), WaitFor(".knowledge-health-score"), look,
             // The new alias rule's form open.
             Click(".knowledge-alias-new"), WaitFor(".knowledge-alias-form .knowledge-alias-save"), look,
             Click(".knowledge-page-open"),
             WaitFor(".knowledge-wiki-page .knowledge-wiki-state"), look,
             Click(".knowledge-library-back"), WaitFor("#knowledge-library[hidden]"),
             // Every settings page: models, bots, MCP servers, extensions, scheduled prompts and the rest.
             Click(".open-settings"), WaitFor("#settings:not([hidden]) .settings-nav-item"),
             Eval(kEverySettingsPage, Json{{"mask", LatinMask()}, {"check", kLatinWordsShown}})}),
      0, OutputPath(std::string("chinese-words-") + Language() + ".png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  const auto& r = run->results;
  ASSERT_FALSE(r.empty());
  for (size_t i = 0; i + 1 < r.size(); ++i) EXPECT_EQ(r[i], Json::array()) << "view " << i;
  EXPECT_GE(r.back().size(), 10u) << r.back();
  for (const auto& [page, found] : r.back().items()) EXPECT_EQ(found, Json::array()) << "settings page " << page;
}

// The window's own confirmations the page asks for, answered with Cancel: deleting a
// session and removing a bot connection. Their titles, questions, details and buttons
// are the page's words, shown by the window where the page cannot read them.
void ChineseInterfaceWords::Confirmations(const std::string& cancel) {
  model_.Push(testing::Answer("", {kLatinModelAnswer}));
  shell::RecordingWindow::Answers answers;
  answers.pressed_button = cancel;
  window_.SetAnswers(std::move(answers));
  Start();
  auto run = page_.Run(
      Steps({WaitFor(".status-ready"), Type(kLatinPersonLine), WaitFor(".turn-end"),
             Click("#session-sidebar > summary"), WaitFor(".session-row .session-delete"),
             Click(".session-row .session-delete"), WaitAnswered("ConfirmAction", 1),
             Click(".open-settings"), WaitFor("#settings:not([hidden]) .settings-nav-item"),
             Click(".settings-nav-item[data-page=bots]"), WaitFor(".bot-connection-remove"),
             Click(".bot-connection-remove"), WaitAnswered("ConfirmAction", 2)}),
      0, OutputPath(std::string("chinese-confirmations-") + Language() + ".png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  for (const auto& c : run->calls) {
    EXPECT_NE(c, "DeleteSession");
    EXPECT_NE(c, "SaveBotSettings");
  }
  const auto dialogs = window_.MessageDialogs();
  ASSERT_EQ(dialogs.size(), 2u);
  // Any Latin word but what the person named (the session's title is their line, the
  // connection's label theirs) and the platforms' own names.
  const std::regex latin("[A-Za-z][A-Za-z'’]+");
  const std::vector<std::string> theirs = {kLatinPersonLine, "when does the tide", "Harbour bot", "Lark", "QQ"};
  for (const auto& d : dialogs) {
    std::vector<std::string> texts = {d.title, d.message};
    texts.insert(texts.end(), d.buttons.begin(), d.buttons.end());
    for (std::string text : texts) {
      const std::string shown = text;
      for (const auto& name : theirs)
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name)) text.replace(at, name.size(), " ");
      EXPECT_FALSE(std::regex_search(text, latin)) << d.title << ": " << shown;
    }
    EXPECT_FALSE(d.title.empty());
    EXPECT_NE(std::find(d.buttons.begin(), d.buttons.end(), cancel), d.buttons.end()) << d.title;
  }
}

TEST_F(ChineseInterfaceWords, EveryViewAPersonReachesHoldsNoLatinWordOfTheProgramsOwn) {
  REQUIRE_BROWSER();
  Walk({"就绪", "上下文", "记忆", "更改", "研究", "任务", "知识"});
}

TEST_F(ChineseInterfaceWords, TheWindowsConfirmationsThePageAsksForHoldNoLatinWordOfTheProgramsOwn) {
  REQUIRE_BROWSER();
  Confirmations("取消");
}

TEST_F(TraditionalInterfaceWords, EveryViewAPersonReachesHoldsNoLatinWordOfTheProgramsOwn) {
  REQUIRE_BROWSER();
  Walk({"就緒", "上下文", "記憶", "變更", "研究", "工作", "知識"});
}

TEST_F(TraditionalInterfaceWords, TheWindowsConfirmationsThePageAsksForHoldNoLatinWordOfTheProgramsOwn) {
  REQUIRE_BROWSER();
  Confirmations("取消");
}

}  // namespace
}  // namespace kestrune::frontend
