// A guard on the Chinese interface: started with the desktop's language set to
// Simplified Chinese, and again to Traditional Chinese, every view a person reaches
// is read in Chromium against the started App (the workbench after a turn, each
// settings page with an MCP server, a bot connection and a scheduled prompt in it,
// the session's menu and its panels over a changed file, the knowledge panel, and
// the knowledge library after a health check, with the new alias rule's form and
// with a wiki page open, and the window's confirmations the page asks for) for Latin
// words of the program's own. Any Latin word counts, one alone too, unless it is what
// the person or the model wrote, a path, a command, a settings key, an address, or
// one of the few names the list below allows with its reason. The same walks run in
// English on a desktop whose system speaks Simplified, then Traditional Chinese, read
// for Chinese of the program's own; and in each language, the onboarding in the
// smallest window at the largest text, a rewind's preview and the effort picker.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "desktop/knowledge/knowledge_app.h"
#include "desktop/settings/plugin_packages.h"
#include "pagetest/every_settings_page.h"
#include "pagetest/layout_check.h"
#include "pagetest/live_app.h"
#include "pagetest/own_words.h"
#include "pagetest/page_scenarios.h"
#include "pagetest/scripted_turn.h"
#include "i18n/language.h"
#include "i18n/shown.h"
#include "i18n/shown_texts.h"
#include "knowledge/ids.h"
#include "knowledge/search/wiki.h"
#include "knowledge/seed_test_util.h"
#include "knowledge/service.h"
#include "platform/shell/recording.h"
#include "proc/command.h"

namespace kestrune::frontend {
namespace {

using namespace testing;  // NOLINT: the steps read as steps

// A note the person keeps in knowledge.
constexpr const char* kLatinNoteTitle = "Harbour hours";
constexpr const char* kLatinNoteBody = "The harbour closes at dusk.";

// Two notes of the person's that say different things, and an item proposed to them.
constexpr const char* kLatinPierTitle = "Pier hours";
constexpr const char* kLatinPierSource = "Pier board";
constexpr const char* kLatinPierDusk = "The pier opens at six.";
constexpr const char* kLatinPierNine = "The pier opens at seven.";
constexpr const char* kLatinFerryTitle = "Ferry times";
constexpr const char* kLatinFerryBody = "The ferry leaves at seven.";
// The person's edit of the note's wiki page.
constexpr const char* kLatinEditedBody = "The harbour closes at nine.";

// What the Lark platform last answered the person's connection, as it wrote it, and
// when the connection was made and last changed, as the settings store them.
constexpr const char* kLatinPeerError = "app ticket expired";
constexpr const char* kLatinConnectionMade = "2026-03-01T08:30:00Z";
constexpr const char* kLatinConnectionChanged = "2026-03-02T17:45:00Z";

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
                      kLatinPeerError,
                      // the repository's branch, named by git
                      "master",
                      // the language picker names each language in its own words
                      "简体中文", "繁體中文"});
}

// The session menu's words a walk presses, and the status line once the tab is ready,
// in one Chinese script.
// A window whose words came after its first frame draws its tabs again from a fresh
// listing once they are in, one round trip after the status row: the walk reads the
// tabs once that listing is drawn.
// Read as a view: what is still English when the bound is reached.
constexpr const char* kTabsRedrawnInTheLanguage = R"js(async () => {
  const english = () =>
    [...document.querySelectorAll("#tabs .tab-title")].map((e) => e.textContent).filter((t) => t === "Global");
  for (const end = Date.now() + 120000; Date.now() < end; await new Promise((r) => setTimeout(r, 50)))
    if (!english().length) return [];
  return english();
})js";

struct LatinWalkWords {
  const char* ready;
  const char* context;
  const char* memory;
  const char* changes;
  const char* research;
  const char* jobs;
  const char* knowledge;
};

// The buttons a walk of the window's dialogs presses, in one Chinese script.
struct LatinDialogWords {
  const char* cancel;
  const char* delete_session;
  const char* install;
  const char* remove;
  const char* choose_folder;
  const char* plan_install;
};

// What a rewind's preview and the effort picker say, in one language: the controls a
// walk presses, and the words the back end's codes are said in.
struct RewindWords {
  const char* approval;     // the approval picker's label
  const char* checkpoints;  // the session menu's entry
  const char* rewind_code;  // a checkpoint's offer to take the files back
  const char* effort;       // the effort control
  const char* write_back;   // a file the rewind writes, before its path
  const char* deleted;      // a file the rewind deletes, before its path
  const char* applied;      // the outcome, before its counts
  std::vector<std::string> efforts;  // "auto" and the provider's three levels, in words
};

class ChineseInterfaceWords : public LiveApp {
 protected:
  // The desktop's language setting the program starts with.
  virtual const char* Language() const { return "zh"; }
  // The page script that finds, in what is in view, the words of the other language
  // than the window's, given what the person, the model and the test wrote.
  virtual const char* OtherLanguageShown() const { return kLatinWordsShown; }
  void Walk(const LatinWalkWords& w);
  void Confirmations(const std::string& cancel);
  void RewindAndEffort(const struct RewindWords& w);
  void Onboarding();
  void LibraryWalk(const std::string& restore, const std::string& knowledge, const std::string& sources);
  void OtherDialogs(const LatinDialogWords& w);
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
            // It ran once and failed, as the bridge stored it: the platform's words and its dates.
            "status = \"error\"\nlast_error = \"" + std::string(kLatinPeerError) + "\"\n"
            "created_at = \"" + kLatinConnectionMade + "\"\nupdated_at = \"" + kLatinConnectionChanged + "\"\n"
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
  // What the library holds for a person to settle: two items that say different
  // things, two claims of the note's page that contradict each other and a proposed
  // item. The conflict's and the proposal's reasons are the library's own, stored in
  // English, as they are when it ran in an English interface before the switch.
  void LibraryVerdicts() {
    auto service = app_.knowledge()->OrvelKnowledge();
    ASSERT_TRUE(service) << service.error().Text();
    const Time at = Time::Date(2026, 3, 2, 10, 0, 0, 0);
    auto commit = [&](const std::vector<knowledge::CommitValue>& values) {
      auto done = knowledge::commitValues(Context::Background(), (*service)->store(), "", "words test", values);
      ASSERT_TRUE(done) << done.error().Text();
    };
    for (const auto& [key, body] : {std::pair{"dusk", kLatinPierDusk}, std::pair{"nine", kLatinPierNine}})
      commit(knowledge::testing::SeedNoteValues(
          {.key = key, .title = kLatinPierTitle, .sources = {{key, kLatinPierSource, body}}, .at = at, .conflict_state = "suspected"}));
    auto pages = knowledge::search::ListWikiPages(**service, {});
    ASSERT_TRUE(pages && !pages->empty());
    commit(knowledge::testing::SeedDisputeValues({
        .page_id = pages->front().id,
        .subject = "the pier",
        .predicate = "opens at",
        .first = {"words-claim-six", "six"},
        .second = {"words-claim-seven", "seven"},
        .source_id = "src-tide",
        .evidence_id = "ev-tide",
        .conflict_id = "words-conflict",
        .conflict_reason = std::string(i18n::text::kConflictSameSubjectReason.en),
        .proposed_id = "words-proposed",
        .proposed_title = kLatinFerryTitle,
        .proposed_body = kLatinFerryBody,
        .candidate_id = "words-candidate",
        .candidate_reason = std::string(i18n::text::kSameTitleNote.en),
        .at = at,
    }));
  }
};

// The same walk in English on a desktop whose system speaks Simplified Chinese: the
// environment's locale and the browser's language say Chinese, the setting English.
// What follows the setting shows no Chinese but what the person wrote, and the
// languages' own names in the language picker.
class EnglishOnAChineseDesktop : public ChineseInterfaceWords {
 protected:
  const char* Language() const override { return "en"; }
  const char* OtherLanguageShown() const override { return kHanShown; }
  // The system's locale, as the browser and the environment name it.
  virtual const char* SystemLocale() const { return "zh-CN"; }
  void SetUp() override {
    ChineseInterfaceWords::SetUp();
    std::string posix = SystemLocale();
    posix.replace(2, 1, "_");
    posix += ".UTF-8";
    for (const char* name : {"LANG", "LC_ALL", "LC_MESSAGES", "LANGUAGE"}) {
      if (const char* was = std::getenv(name)) saved_.emplace_back(name, was);
      setenv(name, posix.c_str(), 1);
    }
    unsetenv("KESTRUNE_LANG");
    page_.SetChromiumArgs({std::string("--lang=") + SystemLocale()});
    page_.SetLocale(SystemLocale());
  }
  void TearDown() override {
    for (const char* name : {"LANG", "LC_ALL", "LC_MESSAGES", "LANGUAGE"}) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    ChineseInterfaceWords::TearDown();
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

// And on a desktop whose system writes Traditional Chinese, whose times carry words of
// their own (上午, 下午).
class EnglishOnATraditionalDesktop : public EnglishOnAChineseDesktop {
 protected:
  const char* SystemLocale() const override { return "zh-TW"; }
};

// The window's dialogs hold no Latin word but what the person named (theirs) and the
// platforms' own names; each has a title and offers the button named.
void ExpectNoLatinInDialogs(const std::vector<shell::MessageDialogOptions>& dialogs, std::vector<std::string> theirs,
                            const std::string& button) {
  const std::regex latin("[A-Za-z][A-Za-z'’]+");
  theirs.insert(theirs.end(), {"Lark", "QQ", "Kestrune", "MCP", "Wiki"});
  theirs.insert(theirs.end(), std::begin(kLatinTermsInChinese), std::end(kLatinTermsInChinese));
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
    EXPECT_NE(std::find(d.buttons.begin(), d.buttons.end(), button), d.buttons.end()) << d.title;
  }
}

// Han ideographs and the punctuation and full-width forms Chinese texts use.
bool HoldsHan(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (n == 3 && i + 2 < text.size()) {
      const unsigned cp = ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                          (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
      if ((cp >= 0x3000 && cp <= 0x303F) || (cp >= 0x3400 && cp <= 0x9FFF) || (cp >= 0xFF00 && cp <= 0xFFEF)) return true;
    }
    i += n;
  }
  return false;
}

// The English window's dialogs hold no Chinese: the fixture's names are all Latin.
void ExpectNoHanInDialogs(const std::vector<shell::MessageDialogOptions>& dialogs, const std::string& button) {
  for (const auto& d : dialogs) {
    std::vector<std::string> texts = {d.title, d.message};
    texts.insert(texts.end(), d.buttons.begin(), d.buttons.end());
    for (const std::string& text : texts) EXPECT_FALSE(HoldsHan(text)) << d.title << ": " << text;
    EXPECT_FALSE(d.title.empty());
    EXPECT_NE(std::find(d.buttons.begin(), d.buttons.end(), button), d.buttons.end()) << d.title;
  }
}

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
  const Json look = Eval(OtherLanguageShown(), LatinMask());
  auto panel = [&](const char* button, const char* shows) {
    return Steps({Control(button), WaitFor(shows), look});
  };
  const std::string ready = w.ready;
  auto run = page_.Run(
      Steps({WaitText(".status-ready", ready),
             // "Global" is the tab's own name in English.
             Language() == std::string("en") ? Eval("() => []") : Eval(kTabsRedrawnInTheLanguage), look, Type(kLatinPersonLine),
             WaitFor(".turn-end"), look,
             // The composer's menu of the program's own slash commands and of some
             // commands' arguments, then closed again.
             Json{{"fill", {"#composer textarea", "/m"}}}, WaitFor(".slash-item[data-label='/theme']"), look,
             Json{{"fill", {"#composer textarea", "/hoo"}}}, WaitFor(".slash-item[data-label='/hooks']"), look,
             Json{{"fill", {"#composer textarea", "/sk"}}}, WaitFor(".slash-item[data-label='/skill']"), look,
             Json{{"fill", {"#composer textarea", "/skill "}}}, WaitFor(".slash-item:not([data-kind])"), look,
             Json{{"fill", {"#composer textarea", ""}}}, WaitGone(".slash-item"),
             Json{{"fill", {"#composer textarea", "/hooks "}}}, WaitFor(".slash-item:not([data-kind])"), look,
             Json{{"fill", {"#composer textarea", ""}}}, WaitGone(".slash-item"),
             Json{{"fill", {"#composer textarea", "/goal "}}}, WaitFor(".slash-item:not([data-kind])"), look,
             Json{{"fill", {"#composer textarea", ""}}}, WaitGone(".slash-item"),
             Json{{"fill", {"#composer textarea", "/theme "}}}, WaitFor(".slash-item[data-label=glacier]"), look,
             Json{{"fill", {"#composer textarea", ""}}}, WaitGone(".slash-item"),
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
             Eval(kEverySettingsPage, Json{{"mask", LatinMask()}, {"check", OtherLanguageShown()}}),
             // The connection's failure and dates, beside the same dates as the window's
             // language writes them.
             Click(".settings-nav-item[data-page=bots]"), WaitFor(".bot-connection[data-connection=harbour] [data-fact=created]"),
             Eval(R"js((stored) => {
               const fact = (k) => document.querySelector(`.bot-connection[data-connection=harbour] [data-fact=${k}]`).textContent;
               const lang = document.documentElement.lang;
               return [fact("created"), fact("updated"), fact("last-error"), ...stored.map((d) => new Date(d).toLocaleString(lang)), lang];
             })js",
                  Json::array({kLatinConnectionMade, kLatinConnectionChanged}))}),
      0, OutputPath(std::string("chinese-words-") + Language() + ".png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  const auto& r = run->results;
  ASSERT_GE(r.size(), 2u);
  for (size_t i = 0; i + 2 < r.size(); ++i) EXPECT_EQ(r[i], Json::array()) << "view " << i;
  const Json& settings = r[r.size() - 2];
  EXPECT_GE(settings.size(), 10u) << settings;
  for (const auto& [page, found] : settings.items()) EXPECT_EQ(found, Json::array()) << "settings page " << page;
  // The dates in the interface's way of writing them, not as stored; the platform's
  // words as it wrote them, inside the page's own sentence.
  const Json& facts = r.back();
  ASSERT_EQ(facts.size(), 6u) << facts;
  const std::string language = Language();
  EXPECT_EQ(facts[5], language == "zh" ? "zh-CN" : language == "zh-TW" ? "zh-TW" : "en");
  EXPECT_EQ(facts[0], facts[3]) << facts;
  EXPECT_EQ(facts[1], facts[4]) << facts;
  const std::string error = facts[2];
  EXPECT_TRUE(error.ends_with(kLatinPeerError) && error.size() > std::string(kLatinPeerError).size()) << error;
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
  // The session's title is the person's line, the connection's label theirs.
  if (Language() == std::string("en")) {
    ExpectNoHanInDialogs(dialogs, cancel);
  } else {
    ExpectNoLatinInDialogs(dialogs, {kLatinPersonLine, "when does the tide", "Harbour bot"}, cancel);
  }
}

// The library with something to settle in it, walked as a person settles it: the
// conflicting items and their merge form, the contradicting claims with their reason
// and the scope form, "keep both" refused while their scopes overlap, the proposed
// item with its reason, a health check's findings; then the note's wiki page edited
// and its first revision restored (the window asks first), with the revisions' notes,
// and its focus graph.
void ChineseInterfaceWords::LibraryWalk(const std::string& restore, const std::string& knowledge, const std::string& sources) {
  shell::RecordingWindow::Answers answers;
  answers.pressed_button = restore;
  window_.SetAnswers(std::move(answers));
  Start();
  KnowledgeNote();
  LibraryVerdicts();
  Json mask = LatinMask();
  for (const char* mine : {kLatinPierDusk, kLatinPierNine, kLatinPierTitle, kLatinPierSource, kLatinFerryBody, kLatinFerryTitle, kLatinEditedBody,
                           "the pier opens at six", "the pier opens at seven"})
    mask.push_back(mine);
  const Json look = Eval(OtherLanguageShown(), mask);
  auto run = page_.Run(
      Steps({WaitFor(".status-ready"), Control(knowledge), WaitFor(".knowledge-library-open"), Click(".knowledge-library-open"),
             WaitFor("#knowledge-library:not([hidden]) .knowledge-overview"), WaitFor(".knowledge-conflict-group"),
             WaitFor(".knowledge-claim-conflict"), WaitFor(".knowledge-candidate"), look,
             Eval(R"js(() => ({
               reason: document.querySelector(".knowledge-claim-conflict > strong")?.textContent,
               candidate: document.querySelector(".knowledge-candidate")?.textContent,
               sources: [...document.querySelectorAll(".knowledge-conflict-item > div:last-child")].map((e) => e.textContent),
             }))js"),
             // A health check's findings.
             Click(".knowledge-run-check"), WaitFor(".knowledge-finding"), look,
             // The merge form and the claims' scope form.
             Click(".knowledge-conflict-merge"), WaitFor(".knowledge-merge-form"), Click(".knowledge-claim-scopes"),
             WaitFor(".knowledge-claim-scope-form"), look,
             // Both claims kept while their scopes overlap: refused, nothing changed.
             Click(".knowledge-claim-keep-both"), Json{{"waitNotices", 1}}, WaitFor(".knowledge-claim-keep-both:not([disabled])"),
             look,
             // The note's wiki page, edited, and its first revision restored.
             Click(".knowledge-page-row:has-text('Harbour hours') .knowledge-page-open"),
             WaitFor(".knowledge-wiki-page .knowledge-wiki-state"), Click(".knowledge-wiki-edit"), WaitFor(".knowledge-wiki-form"),
             look, Json{{"fill", {".knowledge-wiki-body-field", kLatinEditedBody}}}, Click(".knowledge-wiki-save"),
             WaitCount(".knowledge-revision", 2), Click(".knowledge-revision[data-revision='1'] .knowledge-revision-restore"),
             WaitCount(".knowledge-revision", 3), look,
             Eval(R"js(() => [...document.querySelectorAll(".knowledge-revision-note")].map((e) => e.textContent))js"),
             // Its focus graph.
             Click(".knowledge-wiki-graph"), WaitFor(".knowledge-graph-drawing"), look,
             Eval(R"js(() => [...document.querySelectorAll(".knowledge-graph h3, .knowledge-graph-explanation, .knowledge-graph-counts, .knowledge-graph-neighbours dt")].map((e) => e.textContent))js")}),
      0, OutputPath(std::string("chinese-library-") + Language() + ".png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  const auto& r = run->results;
  ASSERT_EQ(r.size(), 10u) << Json(r).dump(1);
  for (size_t i : {0, 2, 3, 4, 5, 6, 8}) EXPECT_EQ(r[i], Json::array()) << "view " << i << "\n" << Json(r).dump(1);
  // The reasons the library stored in English read in the interface's language, and
  // the conflicting items' sources by their titles.
  EXPECT_EQ(r[1]["reason"], i18n::Say(i18n::text::kConflictSameSubjectReason)) << r[1];
  EXPECT_NE(r[1]["candidate"].get<std::string>().find(i18n::Say(i18n::text::kSameTitleNote)), std::string::npos) << r[1];
  EXPECT_EQ(r[1]["sources"], Json::array({sources + kLatinPierSource, sources + kLatinPierSource})) << r[1];
  // The notes of the restore, the edit and the page's making, newest first.
  EXPECT_EQ(r[7], Json::array({" · " + i18n::SayF(i18n::text::kWikiRestoreNoteFmt, 1), " · " + std::string(i18n::Say(i18n::text::kWikiUserEditNote)),
                               " · " + std::string(i18n::Say(i18n::text::kCompilerFirstNote))}));
  // The graph's summary line and its groups' headings, the sources' among them.
  ASSERT_EQ(r[9].size(), 5u) << r[9];
  EXPECT_EQ(r[9][4], Json(i18n::Say(i18n::text::kRelationSource))) << r[9];
  const bool english = Language() == std::string("en");
  // Of the other language: Chinese in an English window, the fixture's names being
  // all Latin; Latin words in a Chinese one, but for the note's title and "Wiki".
  auto other_language = [&](std::string text) {
    if (english) return HoldsHan(text);
    for (const std::string name : {kLatinNoteTitle, "Wiki"})
      for (auto at = text.find(name); at != std::string::npos; at = text.find(name)) text.erase(at, name.size());
    return std::regex_search(text, std::regex("[A-Za-z]{2,}"));
  };
  EXPECT_FALSE(other_language(r[9].dump())) << r[9];
  for (const Json& n : run->observed["notices"]) EXPECT_FALSE(other_language(n.get<std::string>())) << n;
  // The restore's question, answered with its own button.
  if (english) {
    ExpectNoHanInDialogs(window_.MessageDialogs(), restore);
  } else {
    ExpectNoLatinInDialogs(window_.MessageDialogs(), {}, restore);
  }
  EXPECT_EQ(window_.MessageDialogs().size(), 1u);
}

// A file written over two turns taken back to the first one from the session's
// checkpoints, and the effort picker of a provider that names its levels: the
// preview's files, the outcome and the levels are said in the window's language, not
// by the back end's codes ("write", "delete", "applied", "xhigh").
void ChineseInterfaceWords::RewindAndEffort(const RewindWords& w) {
  const std::string path = dir_.Join("config") + "/config.toml";
  std::string text = Read(path);
  const std::string key = "api_key_env = \"LOOP_KEY\"\n";
  const auto at = text.find(key);
  ASSERT_NE(at, std::string::npos) << text;
  text.insert(at + key.size(), "supported_efforts = [\"low\", \"medium\", \"xhigh\"]\n");
  std::ofstream(path, std::ios::binary) << text;
  model_.Push(testing::ToolCall("a1", "write_file", Json{{"path", "tide.txt"}, {"content", "1\n"}}));
  model_.Push(testing::Answer("", {"Wrote one."}));
  model_.Push(testing::ToolCall("a2", "write_file", Json{{"path", "tide.txt"}, {"content", "2\n"}}));
  model_.Push(testing::Answer("", {"Wrote two."}));
  model_.Push(testing::ToolCall("a3", "write_file", Json{{"path", "ebb.txt"}, {"content", "3\n"}}));
  model_.Push(testing::Answer("", {"Wrote ebb."}));
  Start();
  // The person's lines, the model's answers, the files it wrote and the argument of the
  // tool it wrote them with, which its card names as the tool does.
  Json mask = LatinMask();
  for (const char* mine : {"write one", "write two", "write ebb", "Wrote one.", "Wrote two.", "Wrote ebb.", "tide.txt", "ebb.txt", "content"})
    mask.push_back(mine);
  const Json look = Eval(OtherLanguageShown(), mask);
  const std::string approval = w.approval;
  auto run = page_.Run(
      Steps({WaitFor(".status-ready"), Json{{"select", {"select[aria-label=" + approval + "]", "auto"}}},
             WaitAnswered("SetToolApprovalModeForTab", 1), Type("write one"), WaitCount(".turn-end", 1), Type("write two"),
             WaitCount(".turn-end", 2), Type("write ebb"), WaitCount(".turn-end", 3), Control(w.checkpoints),
             Click(std::string(".checkpoint:has-text('write two') button:text-is('") + w.rewind_code + "')"),
             WaitFor(".rewind-preview div"), look,
             Eval(R"js(() => [...document.querySelectorAll(".rewind-preview > div")].map((e) => e.textContent).sort())js"),
             Click(".rewind-preview button"), WaitFor(".rewind-result"), look,
             Eval(R"js(() => document.querySelector(".rewind-result").firstChild.textContent)js"),
             Click(".session-panel .panel-close"), WaitGone(".session-panel button"),
             Click(std::string("#session-controls button:text-is('") + w.effort + "')"),
             WaitFor(".session-panel button:not(.panel-close)"), look,
             Eval(R"js(() => [...document.querySelectorAll(".session-panel button:not(.panel-close)")].map((e) => e.textContent.replace(/^• /, "")))js")}),
      0, OutputPath(std::string("chinese-rewind-") + Language() + ".png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  const auto& r = run->results;
  ASSERT_EQ(r.size(), 6u) << Json(r).dump(1);
  for (size_t i : {0, 2, 4}) EXPECT_EQ(r[i], Json::array()) << "view " << i << "\n" << Json(r).dump(1);
  // Back to the second turn's checkpoint: tide.txt written back, ebb.txt, which the third
  // turn made, deleted.
  std::vector<std::string> files = {std::string(w.deleted) + "ebb.txt", std::string(w.write_back) + "tide.txt"};
  std::sort(files.begin(), files.end());
  EXPECT_EQ(r[1], Json(files)) << r[1];
  const std::string root = GlobalTab()->place.workspace_root;
  EXPECT_TRUE(std::filesystem::exists(root + "/tide.txt"));
  EXPECT_FALSE(std::filesystem::exists(root + "/ebb.txt"));
  EXPECT_TRUE(r[3].get<std::string>().starts_with(w.applied)) << r[3];
  EXPECT_EQ(r[5], Json(w.efforts)) << r[5];
}

// The first start on an empty home, in the smallest window at the largest text: the
// onboarding as it opens, and with the errors of a service connected with its fields
// empty, in the window's language and fitting the window.
void ChineseInterfaceWords::Onboarding() {
  // No provider: the tab starts on the built-in default, which has no key.
  std::ofstream(dir_.Join("config") + "/config.toml", std::ios::binary)
      << "[desktop]\nlanguage = \"" << Language() << "\"\nscale = \"xxlarge\"\n";
  Start();
  // The service's name is its own, and the sample entry the configuration's.
  Json mask = LatinMask();
  mask.push_back("DeepSeek");
  const Json look = Eval(OtherLanguageShown(), mask);
  const Json fits = Eval(kLayoutFaults, "onboarding");
  // Read once the window is shown: the onboarding may be drawn before the language's
  // words are in, while the window is still hidden, and is said again once they are.
  auto run = page_.Run(Steps({Json{{"viewport", {760, 480}}}, WaitShown("#onboarding .service-form button"), look, fits,
                              Click("#onboarding .service-form button"), WaitFor("#onboarding .onboarding-field-error:not(:empty)"),
                              look, fits,
                              Eval(R"js(() => [innerWidth, innerHeight, getComputedStyle(document.documentElement).fontSize])js"),
                              Eval("() => navigator.language")}),
                       0, OutputPath(std::string("chinese-onboarding-") + Language() + ".png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  const auto& r = run->results;
  ASSERT_EQ(r.size(), 6u) << Json(r).dump(1);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(r[i], Json::array()) << "view " << i << "\n" << Json(r).dump(1);
  EXPECT_EQ(r[4], Json::array({760, 480, "18px"}));
  // The English window's system speaks Chinese, as the fixture set it.
  if (Language() == std::string("en")) {
    EXPECT_TRUE(r[5].get<std::string>().starts_with("zh-")) << r[5];
  }
}

// The window's other dialogs: the confirmations the page asks for (a trashed session
// purged, the workspace removed from the sidebar, a topic trashed, an MCP server, a scheduled prompt,
// a plugin package, a snapshot restored), each answered with Cancel so nothing is
// sent; the plugin's install, which the back end asks itself; and every file and
// folder chooser the back end opens for the page, each cancelled. Their titles,
// questions, buttons and filters' names are read where the window shows them.
void ChineseInterfaceWords::OtherDialogs(const LatinDialogWords& w) {
  model_.Push(testing::Answer("", {kLatinModelAnswer}));
  // A plugin package of the person's, and an image of theirs in the workspace.
  const std::string pkg = dir_.Join("packages/harbour-pack");
  std::filesystem::create_directories(pkg + "/skills/tide");
  Write(pkg + "/skills/tide/SKILL.md", "---\nname: tide\ndescription: tide tables\n---\nbody\n");
  Write(pkg + "/kestrune-plugin.json", Json{{"name", "harbour-pack"},
                                             {"version", "1.0"},
                                             {"skills", Json::array({"skills"})},
                                             {"hooks", {{"Stop", Json::array({{{"command", "echo harbour"}}})}}}}
                                            .dump());
  desktop::InstallExtensionConfigSources();
  shell::RecordingWindow::Answers first;
  // The session is deleted and the package installed; any other question is declined.
  first.pressed_buttons = {w.delete_session, w.install};
  first.pressed_button = w.cancel;
  first.folder_path = pkg;
  window_.SetAnswers(first);
  Start();
  auto tab = GlobalTab();
  ASSERT_TRUE(tab);
  const std::string work = dir_.Join("harbour-work");
  std::filesystem::create_directories(work);
  Write(tab->place.workspace_root + "/harbour.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, '\0'));
  Write(tab->place.workspace_root + "/harbour.jpg", std::string("\xFF\xD8\xFF\xE0", 4) + std::string(32, '\0'));
  // The plan names the package, its folder and its hook as the package's author wrote
  // them; the hook's event keeps its name, as the hooks page writes it.
  Json plan_mask = LatinMask();
  for (const std::string& mine : {pkg, std::string("harbour-pack"), std::string("echo harbour"), std::string("Stop")}) plan_mask.push_back(mine);
  auto run = page_.Run(
      Steps({WaitFor(".status-ready"), Type(kLatinPersonLine), WaitFor(".turn-end"),
             // The session deleted, to the trash.
             Click("#session-sidebar > summary"), WaitFor(".session-row .session-delete"), Click(".session-row .session-delete"),
             WaitAnswered("DeleteSession", 1),
             // A folder of the person's opened, which the sidebar's workspaces then list.
             Json{{"fill", {".open-path", work}}}, Press(".open-path", "Enter"), WaitCount(".tab", 2),
             // The plugin package planned from its folder and installed.
             Click(".open-settings"), WaitFor("#settings:not([hidden]) .settings-nav-item"),
             Click(".settings-nav-item[data-page=plugins]"), WaitFor(".plugin-none"),
             Click(std::string(".plugin-install button:text-is('") + w.choose_folder + "')"),
             Json{{"waitValue", {".plugin-install input", "packages/harbour-pack"}}},
             Click(std::string(".plugin-install button:text-is('") + w.plan_install + "')"),
             WaitFor(".plugin-plan[data-status=planned]"), Eval(OtherLanguageShown(), plan_mask),
             Click(std::string(".plugin-plan button:text-is('") + w.install + "')"),
             WaitFor(".plugin-row[data-name=harbour-pack]"),
             // A snapshot of the settings, to restore, listed with its time.
             Click(".settings-nav-item[data-page=snapshots]"), WaitFor(".snapshot-create"), Click(".snapshot-create"),
             WaitFor(".snapshot .snapshot-restore"), Eval(OtherLanguageShown(), plan_mask)}),
      0, OutputPath(std::string("chinese-dialogs-first-") + Language() + ".png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  ASSERT_EQ(run->results.size(), 2u);
  EXPECT_EQ(run->results[0], Json::array()) << "the plugin's plan";
  EXPECT_EQ(run->results[1], Json::array()) << "the snapshots";

  // Deleting the session closed its tab; the workspace's tab now is another.
  tab = GlobalTab();
  ASSERT_TRUE(tab);
  shell::RecordingWindow::Answers declined;
  declined.pressed_button = w.cancel;
  window_.SetAnswers(declined);
  const std::string remove = std::string(" button:text-is('") + w.remove + "')";
  // Every chooser the back end opens for the page, each cancelled by the window.
  constexpr const char* kChoosers = R"js(async (tab) => {
    const out = [];
    for (const [m, ...a] of [["PickWorkspace"], ["PickSkillFolder"], ["PickPluginFolder"], ["KnowledgeImportFiles", { tabId: "" }],
                             ["KnowledgeImportFolder", { tabId: "" }], ["KnowledgeExportBackup"], ["KnowledgeRestoreBackup"],
                             ["PickExportFile", "harbour.md", "text/markdown"], ["SaveWorkspaceImageAsForTab", tab, "harbour.png"],
                             ["SaveWorkspaceImageAsForTab", tab, "harbour.jpg"]])
      out.push(await kestrune.call(m, ...a).then(() => "", (e) => `${m}: ${e}`));
    return out;
  })js";
  auto second = page_.Run(
      Steps({WaitFor(".status-ready"),
             // The trashed session purged, and the workspace removed from the sidebar.
             Click("#session-sidebar > summary"), WaitFor(".trash-list .session-purge"), Click(".trash-list .session-purge"),
             WaitAnswered("ConfirmAction", 1), Click(".workspaces > summary"), WaitFor(".workspace-row .workspace-remove"),
             Click(".workspace-row .workspace-remove"), WaitAnswered("ConfirmAction", 2),
             // A topic of the tree trashed with its sessions.
             WaitFor("#project-tree .tree-topic .tree-menu"), Click("#project-tree .tree-topic .tree-menu > summary"),
             Click("#project-tree .tree-topic .tree-trash"), WaitAnswered("ConfirmAction", 3), Eval(kChoosers, tab->id),
             // In the settings: the MCP server, the scheduled prompt, the plugin package, the snapshot.
             Click(".open-settings"), WaitFor("#settings:not([hidden]) .settings-nav-item"),
             Click(".settings-nav-item[data-page=mcp]"), WaitFor(".mcp-server[data-server=harbour-tools]"),
             Click(".mcp-server[data-server=harbour-tools]" + remove), WaitAnswered("ConfirmAction", 4),
             Click(".settings-nav-item[data-page=scheduled-prompts]"), WaitFor(".hb-delete"), Click(".hb-delete"),
             WaitAnswered("ConfirmAction", 5), Click(".settings-nav-item[data-page=plugins]"),
             WaitFor(".plugin-row[data-name=harbour-pack]"), Click(".plugin-row[data-name=harbour-pack]" + remove),
             WaitAnswered("ConfirmAction", 6), Click(".settings-nav-item[data-page=snapshots]"),
             WaitFor(".snapshot .snapshot-restore"), Click(".snapshot .snapshot-restore"), WaitAnswered("ConfirmAction", 7)}),
      0, OutputPath(std::string("chinese-dialogs-") + Language() + ".png"));
  ASSERT_TRUE(second) << second.error().Text();
  ExpectOnlyBoundCalls(*second);
  // Each chooser was cancelled, and nothing the person declined was done.
  ASSERT_EQ(second->results.size(), 1u);
  EXPECT_EQ(second->results[0], Json(std::vector<std::string>(10, ""))) << second->results[0];
  for (const auto& c : second->calls)
    for (const char* done : {"PurgeTrashedSession", "RemoveWorkspace", "TrashTopic", "RemoveMCPServer", "HeartbeatSaveTasks", "RemovePlugin",
                             "RestoreSettingsSnapshot"})
      EXPECT_NE(c, done);
  // Deleting the session, the plugin's install, then the seven declined.
  const auto dialogs = window_.MessageDialogs();
  ASSERT_EQ(dialogs.size(), 9u);
  const bool english = Language() == std::string("en");
  if (english) {
    // The fixture's names are all Latin: the English window's dialogs hold no Chinese.
    ExpectNoHanInDialogs({dialogs[0]}, w.delete_session);
    ExpectNoHanInDialogs({dialogs[1]}, w.install);
    ExpectNoHanInDialogs({dialogs.begin() + 2, dialogs.end()}, w.cancel);
  } else {
    ExpectNoLatinInDialogs({dialogs[0]}, {kLatinPersonLine, "when does the tide"}, w.delete_session);
    // The install names the package, its folder, and the hook's event and command as
    // the package's author wrote them; the shell the hook runs in keeps its name.
    ExpectNoLatinInDialogs({dialogs[1]}, {pkg, "harbour-pack", "echo harbour", "Stop", "shell"}, w.install);
    // The purge names the session by its title; the workspace its folder's name and
    // path; the server, prompt and package are named as the person named them.
    ExpectNoLatinInDialogs({dialogs.begin() + 2, dialogs.end()},
                           {kLatinPersonLine, "when does the tide", work, "harbour-work", "harbour-tools", "Harbour check", "harbour-pack"},
                           w.cancel);
  }
  // The choosers' titles and their filters' names.
  std::vector<std::string> said;
  for (const auto& d : window_.FolderDialogs()) said.push_back(d.title);
  for (const auto& d : window_.OpenDialogs()) {
    said.push_back(d.title);
    for (const auto& f : d.filters) said.push_back(f.name);
  }
  for (const auto& d : window_.SaveDialogs()) said.insert(said.end(), {d.title, d.filter_name});
  // The plugin's folder at the start, then the eight of the page's calls that choose a file.
  EXPECT_EQ(window_.FolderDialogs().size() + window_.OpenDialogs().size() + window_.SaveDialogs().size(), 11u);
  const std::regex latin("[A-Za-z][A-Za-z'’]+");
  const std::regex patterns(R"(\(\*[^()]*\))");
  for (std::string text : said) {
    if (english) {
      EXPECT_FALSE(text.empty() || HoldsHan(text)) << text;
      continue;
    }
    const std::string shown = text;
    // The patterns a filter offers, as "(*.md)", are the names of files.
    text = std::regex_replace(text, patterns, " ");
    std::vector<std::string> names = {"Markdown", "PNG", "JPG", "Kestrune"};
    names.insert(names.end(), std::begin(kLatinTermsInChinese), std::end(kLatinTermsInChinese));
    for (const std::string& name : names)
      for (auto at = text.find(name); at != std::string::npos; at = text.find(name)) text.replace(at, name.size(), " ");
    EXPECT_FALSE(text.empty() || std::regex_search(text, latin)) << shown;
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

TEST_F(ChineseInterfaceWords, TheLibrarysVerdictsFindingsRevisionsAndGraphHoldNoLatinWordOfTheProgramsOwn) {
  REQUIRE_BROWSER();
  LibraryWalk("恢复", "知识", "来源：");
}

TEST_F(TraditionalInterfaceWords, TheLibrarysVerdictsFindingsRevisionsAndGraphHoldNoLatinWordOfTheProgramsOwn) {
  REQUIRE_BROWSER();
  LibraryWalk("還原", "知識", "來源：");
}

TEST_F(ChineseInterfaceWords, TheWindowsOtherDialogsAndFileChoosersHoldNoLatinWordOfTheProgramsOwn) {
  REQUIRE_BROWSER();
  OtherDialogs({"取消", "删除", "安装", "删除", "选择文件夹…", "制定安装计划"});
}

TEST_F(TraditionalInterfaceWords, TheWindowsOtherDialogsAndFileChoosersHoldNoLatinWordOfTheProgramsOwn) {
  REQUIRE_BROWSER();
  OtherDialogs({"取消", "刪除", "安裝", "移除", "選擇資料夾…", "擬定安裝計劃"});
}

TEST_F(TraditionalInterfaceWords, EveryViewAPersonReachesHoldsNoLatinWordOfTheProgramsOwn) {
  REQUIRE_BROWSER();
  Walk({"就緒", "上下文", "記憶", "變更", "研究", "工作", "知識"});
}

TEST_F(TraditionalInterfaceWords, TheWindowsConfirmationsThePageAsksForHoldNoLatinWordOfTheProgramsOwn) {
  REQUIRE_BROWSER();
  Confirmations("取消");
}

TEST_F(ChineseInterfaceWords, ARewindsPreviewAndTheEffortLevelsAreSaidInWords) {
  REQUIRE_BROWSER();
  RewindAndEffort({"审批", "检查点", "回退代码…", "推理强度", "写回 ", "删除 ", "已应用", {"自动", "低", "中", "很高"}});
}

TEST_F(TraditionalInterfaceWords, ARewindsPreviewAndTheEffortLevelsAreSaidInWords) {
  REQUIRE_BROWSER();
  RewindAndEffort({"核准", "檢查點", "回退程式碼…", "推理強度", "寫回 ", "刪除 ", "已套用", {"自動", "低", "中", "很高"}});
}

TEST_F(EnglishOnAChineseDesktop, ARewindsPreviewAndTheEffortLevelsAreSaidInWords) {
  REQUIRE_BROWSER();
  RewindAndEffort({"Approval", "Checkpoints", "Rewind code…", "Effort", "Write back ", "Delete ", "Applied", {"auto", "low", "medium", "xhigh"}});
}

TEST_F(ChineseInterfaceWords, TheOnboardingSpeaksTheWindowsLanguageAndFitsTheSmallestWindow) {
  REQUIRE_BROWSER();
  Onboarding();
}

TEST_F(TraditionalInterfaceWords, TheOnboardingSpeaksTheWindowsLanguageAndFitsTheSmallestWindow) {
  REQUIRE_BROWSER();
  Onboarding();
}

TEST_F(EnglishOnAChineseDesktop, TheOnboardingSpeaksTheWindowsLanguageAndFitsTheSmallestWindow) {
  REQUIRE_BROWSER();
  Onboarding();
}

TEST_F(EnglishOnATraditionalDesktop, TheOnboardingSpeaksTheWindowsLanguageAndFitsTheSmallestWindow) {
  REQUIRE_BROWSER();
  Onboarding();
}

TEST_F(EnglishOnATraditionalDesktop, ARewindsPreviewAndTheEffortLevelsAreSaidInWords) {
  REQUIRE_BROWSER();
  RewindAndEffort({"Approval", "Checkpoints", "Rewind code…", "Effort", "Write back ", "Delete ", "Applied", {"auto", "low", "medium", "xhigh"}});
}

TEST_F(EnglishOnATraditionalDesktop, TheWindowsConfirmationsThePageAsksForHoldNoChineseOfTheProgramsOwn) {
  REQUIRE_BROWSER();
  Confirmations("Cancel");
}

TEST_F(EnglishOnAChineseDesktop, EveryViewAPersonReachesHoldsNoChineseOfTheProgramsOwn) {
  REQUIRE_BROWSER();
  Walk({"Ready", "Context", "Memory", "Changes", "Research", "Jobs", "Knowledge"});
}

TEST_F(EnglishOnATraditionalDesktop, EveryViewAPersonReachesHoldsNoChineseOfTheProgramsOwn) {
  REQUIRE_BROWSER();
  Walk({"Ready", "Context", "Memory", "Changes", "Research", "Jobs", "Knowledge"});
}

TEST_F(EnglishOnAChineseDesktop, TheWindowsConfirmationsThePageAsksForHoldNoChineseOfTheProgramsOwn) {
  REQUIRE_BROWSER();
  Confirmations("Cancel");
}

TEST_F(EnglishOnAChineseDesktop, TheLibrarysVerdictsFindingsRevisionsAndGraphHoldNoChineseOfTheProgramsOwn) {
  REQUIRE_BROWSER();
  LibraryWalk("Restore", "Knowledge", "Sources: ");
}

TEST_F(EnglishOnATraditionalDesktop, TheLibrarysVerdictsFindingsRevisionsAndGraphHoldNoChineseOfTheProgramsOwn) {
  REQUIRE_BROWSER();
  LibraryWalk("Restore", "Knowledge", "Sources: ");
}

TEST_F(EnglishOnAChineseDesktop, TheWindowsOtherDialogsAndFileChoosersHoldNoChineseOfTheProgramsOwn) {
  REQUIRE_BROWSER();
  OtherDialogs({"Cancel", "Delete", "Install", "Remove", "Choose folder…", "Plan install"});
}

TEST_F(EnglishOnATraditionalDesktop, TheWindowsOtherDialogsAndFileChoosersHoldNoChineseOfTheProgramsOwn) {
  REQUIRE_BROWSER();
  OtherDialogs({"Cancel", "Delete", "Install", "Remove", "Choose folder…", "Plan install"});
}

}  // namespace
}  // namespace kestrune::frontend
