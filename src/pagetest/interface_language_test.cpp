// One language on the page: the workbench and every settings page walked in Chromium
// against the started App, with the knowledge library, the usage overview and the
// bots page holding content the back end made (a health check, revisions, a search
// with its reasons, a focus graph, a bot check, what a deletion and a merge stored). In an English interface no Chinese
// shows but what the user or the model wrote; switched to Simplified Chinese on the
// general page, the settings window redraws at once and leaves none of its own
// English words behind, nor does the workbench under it once the window closes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "agent/store/branch_meta.h"
#include "agent/store/session_store.h"
#include "base/env.h"
#include "checkpoint/names.h"
#include "config/roots.h"
#include "desktop/account/control_plane_test.h"
#include "desktop/app/session_pages.h"
#include "desktop/app/session_resume.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/settings/settings_area.h"
#include "desktop/settings/settings_domains.h"
#include "desktop/settings/settings_pages.h"
#include "desktop/tabs/rewind_pages.h"
#include "pagetest/layout_check.h"
#include "pagetest/own_words.h"
#include "pagetest/every_settings_page.h"
#include "pagetest/page_scenarios.h"
#include "pagetest/scripted_turn.h"
#include "pagetest/simplified_only.h"
#include "i18n/language.h"
#include "i18n/shown.h"
#include "i18n/shown_texts.h"
#include "knowledge/capture/pipeline.h"
#include "knowledge/govern/deletion_jobs.h"
#include "knowledge/govern/knowledge_sets.h"
#include "knowledge/govern/lifecycle.h"
#include "knowledge/ids.h"
#include "knowledge/search/context_assembly.h"
#include "knowledge/search/wiki.h"
#include "knowledge/seed_test_util.h"
#include "knowledge/service_test_world.h"
#include "knowledge/validation_fixtures.h"
#include "memory/store.h"
#include "platform/keychain/keychain.h"
#include "platform/shell/assets.h"
#include "platform/keychain/test_keyring.h"

namespace kestrune::frontend {
namespace {

using namespace testing;  // NOLINT: the rows read as steps

// What the user and the model wrote, shown as written in either language.
constexpr const char* kLangUserTitle = "港口时刻";
constexpr const char* kLangUserBody = "The harbour closes at dusk. Boats leave at dawn.";
constexpr const char* kLangModelAnswer = "The tide turns at noon.";
constexpr const char* kLangModelQuestion = "Which colour should the harbour lights be?";

class LanguagePages : public Scenarios {
 public:
  std::string ConfigPath() const { return dir_.Join("config") + "/config.toml"; }
  void Append(const std::string& toml) { Write(ConfigPath(), Read(ConfigPath()) + toml); }
  // A line of the desktop's settings, as its pages save it, read at the start.
  void Desktop(const std::string& line) {
    std::string text = Read(ConfigPath());
    const auto at = text.find("[desktop]\n");
    ASSERT_NE(at, std::string::npos) << text;
    text.insert(at + 10, line + "\n");
    Write(ConfigPath(), text);
  }
  // The desktop language as the person rewrote it in the settings file, with their own
  // editor, while the program ran.
  void EditDesktopLanguage(const std::string& was, const std::string& now) {
    std::string text = Read(ConfigPath());
    const std::string line = "[desktop]\nlanguage = \"" + was + "\"\n";
    const auto at = text.find(line);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, line.size(), "[desktop]\nlanguage = \"" + now + "\"\n");
    Write(ConfigPath(), text);
  }
};

// A note in the App's store made into its wiki page, as the library's load makes it.
void LangSeedItem(Scenarios& s, const std::string& suffix, const std::string& title, const std::string& body) {
  auto service = s.app_.knowledge()->OrvelKnowledge();
  ASSERT_TRUE(service) << service.error().Text();
  auto done = knowledge::commitValues(
      Context::Background(), (*service)->store(), "", "language test",
      knowledge::testing::SeedNoteValues(
          {.key = suffix, .title = title, .sources = {{suffix, title, body}}, .at = Time::Date(2026, 3, 2, 10, 0, 0, 0)}));
  ASSERT_TRUE(done) << done.error().Text();
  ASSERT_FALSE(desktop::BackfillWikiProjections(Context::Background(), **service));
}

// An item resting on two sources, its page made from the first; the second deleted,
// so that the deletion rewrites the page, its revision and its claim with the
// library's own stored texts.
void LangSeedPartlyDeleted(Scenarios& s) {
  auto service = s.app_.knowledge()->OrvelKnowledge();
  ASSERT_TRUE(service) << service.error().Text();
  auto done = knowledge::commitValues(
      Context::Background(), (*service)->store(), "", "language test",
      knowledge::testing::SeedNoteValues({.key = "charts",
                                          .title = "Charts",
                                          .sources = {{"kept", "Harbour guide", "The channel is deep."},
                                                      {"gone", "Old charts", "The reef lies north."}},
                                          .at = Time::Date(2026, 3, 3, 10, 0, 0, 0)}));
  ASSERT_TRUE(done) << done.error().Text();
  ASSERT_FALSE(desktop::BackfillWikiProjections(Context::Background(), **service));
  const std::vector<std::string> gone{"src-gone"};
  auto job = knowledge::govern::StartDeletion(Context::Background(), **service, gone);
  ASSERT_TRUE(job) << job.error().Text();
  auto verified = knowledge::govern::ResumeDeletion(Context::Background(), **service, job->id);
  ASSERT_TRUE(verified) << verified.error().Text();
  ASSERT_EQ(verified->phase, "verified");
}

// The settings page's own words that stayed English in a Chinese window: runs of two
// or more English words in its texts, placeholders, titles and labels, once what the
// user, the model and the back end said is taken out.
constexpr const char* kLangEnglishShown = R"js((mask) => {
  const english = /[A-Za-z]{2,}[’']?[a-z]*(?:[ -][A-Za-z]{2,}[’']?[a-z]*)+/;
  const strip = (s) => mask.reduce((t, m) => t.split(m).join(""), s);
  const shown = (el) => el && el.getClientRects().length > 0;
  // What the back end and the person wrote, and the product's and protocols' names.
  const theirs = (el) => el.closest("code, pre, .settings-path, [data-fact], .settings-backend, .bot-report-text, input, textarea");
  const found = new Set();
  const root = document.querySelector("#settings:not([hidden])") ?? document.body;
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const el = n.parentElement;
    if (!shown(el) || theirs(el)) continue;
    const text = strip(n.textContent);
    if (english.test(text)) found.add(`${el.className || el.tagName}: ${text.trim().slice(0, 160)}`);
  }
  for (const el of root.querySelectorAll("[placeholder], [title], [aria-label]")) {
    if (!shown(el)) continue;
    for (const a of ["placeholder", "title", "aria-label"]) {
      const v = el.getAttribute(a);
      if (v && english.test(strip(v))) found.add(`${el.className || el.tagName} [${a}]: ${v}`);
    }
  }
  return [...found];
})js";

// The workbench's own words that stayed English in a Chinese window, as the settings
// check finds them, beside what the user, the model and the back end named there (the
// tab's title and model, the tree's folders, the sessions' titles, the turn's text).
constexpr const char* kLangEnglishWorkbench = R"js((mask) => {
  const english = /[A-Za-z]{2,}[’']?[a-z]*(?:[ -][A-Za-z]{2,}[’']?[a-z]*)+/;
  const strip = (s) => mask.reduce((t, m) => t.split(m).join(""), s);
  const shown = (el) => el && el.getClientRects().length > 0;
  const theirs = (el) => el.closest(
    "code, pre, input, textarea, .msg-user, .msg-assistant, .markdown, .reasoning-body, .tool-name, .tool-output, " +
    ".tab-title, .tab-model, .tab-folder, .tree-label, .session-title, .preview-title, .session-row > .session-when, " +
    ".status-model, .status-workspace, .status-branch, .workspace-name, .panel-files, .change-path, " +
    ".change-sources, .memory-doc, .knowledge-panel, #knowledge-library, #settings, .tool-arg, .review-prompt, " +
    // A command's name is typed as it is; a user's skill's description is its author's,
    // written for the model that picks it (the program's own skills' are its words).
    ".slash-label, .slash-item[data-kind=skill]:not([data-bundled]) .slash-description");
  const found = new Set();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const el = n.parentElement;
    if (!shown(el) || theirs(el)) continue;
    const text = strip(n.textContent);
    if (english.test(text)) found.add(`${el.className || el.tagName}: ${text.trim().slice(0, 160)}`);
  }
  for (const el of document.body.querySelectorAll("[placeholder], [title], [aria-label]")) {
    if (!shown(el) || (theirs(el) && !el.matches("input, textarea"))) continue;
    if (el.closest("#settings, #knowledge-library, .knowledge-panel, .session-row, .tab, .tree-project")) continue;
    for (const a of ["placeholder", "title", "aria-label"]) {
      const v = el.getAttribute(a);
      if (v && english.test(strip(v))) found.add(`${el.className || el.tagName} [${a}]: ${v}`);
    }
  }
  return [...found];
})js";

// User and model words, the languages' own names in the language picker, and the
// rule and the file name written as the program's files write them.
Json LangMask() {
  return Json::array({kLangUserTitle, kLangModelAnswer, kLangModelQuestion, "简体中文", "繁體中文", "Bash(git status)", "heartbeat-tasks.json"});
}

// Beside those, the command the model asked to run and the folder it runs in.
Json LangCardsMask() {
  Json mask = LangMask();
  mask.push_back("rm -rf build");
  mask.push_back("$ROOT/state/global-workspace");
  return mask;
}

Json LangOpenLibrary() {
  return Steps({Control("Knowledge"), WaitFor(".knowledge-library-open"), Eval(kHanShown, LangMask()),
                Click(".knowledge-library-open"), WaitFor("#knowledge-library:not([hidden]) .knowledge-overview")});
}

Json LangOpenSettings() {
  return Steps({Click(".open-settings"), WaitFor("#settings:not([hidden]) .settings-nav-item")});
}

// Everything the English interface shows holds no Chinese of the program's own.
void LangExpectNoHan(const Json& results, const std::string& where) {
  for (const Json& r : results) {
    if (r.is_array()) {
      EXPECT_EQ(r, Json::array()) << where;
    } else if (r.is_object()) {
      for (const auto& [page, found] : r.items()) EXPECT_EQ(found, Json::array()) << where << ", page " << page;
    }
  }
}

// What the person wrote into the library for the small window's walk, and the names
// of the model service, shown as written.
Json LangLibraryMask() {
  Json mask = LangMask();
  // Whole sentences before the words in them.
  for (const char* mine : {kLangUserBody, "The harbour closes at dusk.", "Boats leave at dawn.", "The harbour closes at nine.",
                           "The old ferry ran on Sundays.", "later closing", "Harbour hours", "Old ferry notes", "部署清单",
                           "Harbour set", "Notes", "harbour", "port", "quay", "loop/m"})
    mask.push_back(mine);
  return mask;
}

// The library's own words that stayed English in a Chinese window: any Latin word but
// the names a Chinese text keeps (Wiki, Markdown, PDF, AI, the program's), once what the
// person, the model and the back end wrote is taken out. The parts of the library the
// person wrote (a page's body, the fields), the back end's stored summaries (written in
// the language of the moment they happened) and the controls drawn by the verdicts' and
// the deletions' code are not the ones looked at here.
constexpr const char* kLangLibraryEnglish = R"js(({ mask, within }) => {
  const word = /[A-Za-z]{2,}/g;
  const names = new Set(["Wiki", "Markdown", "PDF", "Kestrune", "AI"]);
  const strip = (s) => mask.reduce((t, m) => t.split(m).join(""), s);
  const english = (s) => (strip(s).match(word) ?? []).filter((w) => !names.has(w));
  const shown = (el) => el && el.getClientRects().length > 0;
  const theirs = (el) => el.closest(
    "code, pre, input, textarea, .knowledge-wiki-body, .knowledge-event-summary, .knowledge-revision-note, .knowledge-receipt-model, " +
    ".knowledge-backups-slot, .knowledge-protected-slot");
  const found = new Set();
  for (const root of document.querySelectorAll(within)) {
    if (!shown(root)) continue;
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!shown(el) || theirs(el)) continue;
      const words = english(n.textContent);
      if (words.length) found.add(`${el.className?.baseVal ?? el.className ?? el.tagName}: ${words.join(" ")} in ${n.textContent.trim().slice(0, 120)}`);
    }
    for (const el of [root, ...root.querySelectorAll("*")]) {
      if (!shown(el) || (theirs(el) && !el.matches("input, textarea"))) continue;
      for (const a of ["placeholder", "title", "aria-label"]) {
        const v = el.getAttribute(a);
        if (v && english(v).length) found.add(`${el.className?.baseVal ?? el.className} [${a}]: ${v}`);
      }
    }
  }
  return [...found];
})js";

// The library as the view whose sides are read.
Json LangLibraryOverflow(const std::string& view) {
  return Eval(testing::kRunsPastItsSides, Json{{"view", view}, {"within", "#knowledge-library"}});
}

// The library's own words and its layout in the view shown now. The tab's panel is
// looked at from its top, where its close button stays drawn over what scrolls under it.
Json LangLibraryLook(const std::string& view, const std::string& within) {
  return Steps({Eval("() => document.querySelector('#side-pane .session-panel')?.scrollTo(0, 0)"),
                Eval("() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))"),
                Eval(kLangLibraryEnglish, Json{{"mask", LangLibraryMask()}, {"within", within}}),
                LangLibraryOverflow(view), Eval(testing::kLayoutFaults, view),
                Json{{"screenshot", OutputPath("language-library-" + view + ".png")}}});
}

// The library's parts drawn by the code of its lists, its pages and its graph.
constexpr const char* kLangLibraryLists =
    "#knowledge-library .knowledge-library-header, #knowledge-library .knowledge-overview, #knowledge-library .knowledge-health, "
    "#knowledge-library .knowledge-pages, #knowledge-library .knowledge-aliases, #knowledge-library .knowledge-items, "
    "#knowledge-library .knowledge-sources, #knowledge-library .knowledge-sets, #knowledge-library .knowledge-deletions, "
    "#knowledge-library .knowledge-receipts, #knowledge-library .knowledge-events";
constexpr const char* kLangLibraryView = "#knowledge-library .knowledge-library-view";

// The open wiki page's own words and the title of the library's list of items.
constexpr const char* kLangOpenPageWords = R"js(() => [
  document.querySelector(".knowledge-view-close")?.textContent,
  document.querySelector(".knowledge-wiki-state")?.textContent,
  document.querySelector(".knowledge-wiki-edit")?.textContent,
  document.querySelector(".knowledge-wiki-revisions h3")?.textContent,
  document.querySelector(".knowledge-items h3")?.textContent])js";

// In a Traditional window: the view shown now holds no English words of the
// workbench's own, and no Simplified-only character.
Json LangTraditionalLook() {
  return Steps({Eval(kLangEnglishWorkbench, LangCardsMask()), Eval(SimplifiedShown(), LangLibraryMask())});
}

// The library's own words and script in the Traditional window.
Json LangTraditionalLibrary(const char* within) {
  return Steps({Eval(kLangLibraryEnglish, Json{{"mask", LangLibraryMask()}, {"within", within}}),
                Eval(SimplifiedShown(), LangLibraryMask())});
}

// The scheduled prompts' list-then-save, when another change came first, in a Chinese
// window at its smallest size and the largest text: three loads of the settings'
// page, the tasks file changed behind each of the last two, as another window or a hand
// edit would. A switch of another task is saved over the change; an edit of the task
// changed elsewhere is refused in words, its form kept, then saved again.
Json LangSchedTask(const std::string& id, const std::string& title) {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return Json{{"id", id},          {"title", title},      {"prompt", "Prompt of " + title}, {"interval", "24h|daily@09:00"},
              {"enabled", true},   {"createdAt", now},    {"approvalMode", "ask"}};
}

std::string LangSchedPath(Scenarios& s) { return s.Dir("state") + "/heartbeat-tasks.json"; }

Json LangSchedMask() {
  Json mask = LangMask();
  for (const char* m : {"Renamed again elsewhere", "Renamed elsewhere", "Title from the page", "Prompt of Both", "Prompt of Other",
                        "Both", "Other"})
    mask.push_back(m);
  return mask;
}

// The fields of the page whose value does not fit them, each with what it holds: a
// person would see it cut.
// A time, date or number field's parts are laid out by the browser inside it, so its
// own width is compared with the one it takes where nothing narrows it.
constexpr const char* kLangSchedCutFields = R"js(() => {
  const natural = (e) => {
    const c = e.cloneNode();
    c.style.cssText = "position: absolute; visibility: hidden; width: auto; min-width: 0; max-width: none; flex: none";
    e.parentElement.append(c);
    const w = c.offsetWidth;
    c.remove();
    return w;
  };
  const needs = (e) => (e.matches("[type=time], [type=date], [type=number]") ? natural(e) : e.scrollWidth);
  return [...document.querySelectorAll(".scheduled-prompts :is(input:not([type=checkbox]), select)")]
    .filter((e) => e.getClientRects().length && needs(e) > e.offsetWidth + 1)
    .map((e) => `${e.className || e.type}: ${e.value} needs ${needs(e)} px in ${e.offsetWidth}`);
})js";

// The page's own words (and in a Traditional window its script) and its layout now.
Json LangSchedLook(const std::string& view, bool traditional) {
  Json steps = Steps({Eval("() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))"),
                      Eval(kLangEnglishShown, LangSchedMask()), Eval(testing::kLayoutFaults, view), Eval(kLangSchedCutFields)});
  if (traditional) steps.push_back(Eval(SimplifiedShown(), LangSchedMask()));
  steps.push_back(Json{{"screenshot", OutputPath("language-scheduled-" + view + ".png")}});
  return steps;
}

Scenario LangSchedConflictRow(const char* name, const char* language, const char* refusal) {
  const bool traditional = std::string(language) == "zh-TW";
  const std::string tag = traditional ? "tw" : "cn";
  auto open = [](Scenarios& s) { ASSERT_FALSE(s.page_.Emit("app:open-settings", Json::object())); };
  auto page = [] {
    return Steps({Json{{"viewport", {760, 480}}}, WaitFor("#settings:not([hidden]) .settings-nav-item"),
                  Click(".settings-nav-item[data-page=scheduled-prompts]"), WaitFor(".scheduled-prompts[data-state]"),
                  WaitFor(".scheduled-prompts .settings-status:not([data-pending])"), WaitCount(".hb-task", 2)});
  };
  constexpr const char* kStatus = "() => document.querySelector('.scheduled-prompts .settings-status').textContent";
  Json switched = page();
  for (const Json& step : Steps({Click(".hb-task[data-task=other0000002] .hb-enabled"),
                                 WaitFor(".hb-task[data-task=other0000002][data-enabled=false]"),
                                 WaitFor(".scheduled-prompts .settings-status:not([data-pending])"), Eval(kStatus)}))
    switched.push_back(step);
  for (const Json& step : LangSchedLook(tag + "-switched", traditional)) switched.push_back(step);
  Json edited = page();
  for (const Json& step : Steps({Click(".hb-task[data-task=both00000001] .hb-edit"),
                                 Json{{"fill", {".hb-f-title", "Title from the page"}}}, Click(".hb-save"),
                                 WaitFor(".hb-form-error:not(:empty)"), WaitFor(".scheduled-prompts .settings-status:not([data-pending])"),
                                 Eval("() => document.querySelector('.hb-form-error').textContent"),
                                 Eval("() => document.querySelector('.hb-f-title').value"), Eval(kStatus)}))
    edited.push_back(step);
  for (const Json& step : LangSchedLook(tag + "-refused", traditional)) edited.push_back(step);
  for (const Json& step : Steps({Eval("() => document.querySelector('.hb-form-error').scrollIntoView()")}))
    edited.push_back(step);
  for (const Json& step : LangSchedLook(tag + "-refused-form", traditional)) edited.push_back(step);
  for (const Json& step : Steps({Click(".hb-save"), WaitFor(".hb-form-area:empty"),
                                 WaitFor(".scheduled-prompts .settings-status:not([data-pending])"),
                                 Eval("() => [...document.querySelectorAll('.hb-task .hb-title')].map((e) => e.textContent)")}))
    edited.push_back(step);
  for (const Json& step : LangSchedLook(tag + "-saved", traditional)) edited.push_back(step);
  const size_t looks = traditional ? 4 : 3;
  Scenario row{name,
               open,
               {page(), switched, edited},
               [refusal = std::string(refusal), looks](Scenarios& s, const std::vector<BrowserRun>& runs) {
                 // Each look: a frame, the English words, the layout, the fields, (the script), a picture.
                 auto found = [&](const Json& results, size_t from) {
                   std::vector<Json> out;
                   for (size_t i = from; i < results.size(); ++i)
                     if (results[i].is_array()) out.push_back(results[i]);
                   return out;
                 };
                 const Json& switched = runs[1].results;
                 ASSERT_GE(switched.size(), 1u);
                 EXPECT_FALSE(std::regex_search(switched[0].get<std::string>(), std::regex("[A-Za-z]{2,} [A-Za-z]{2,}")))
                     << switched[0];
                 for (const Json& f : found(switched, 1)) EXPECT_EQ(f, Json::array()) << "after the switch";
                 const Json& edited = runs[2].results;
                 ASSERT_GE(edited.size(), 4u) << edited;
                 EXPECT_EQ(edited[0], refusal);
                 EXPECT_EQ(edited[1], "Title from the page") << "the person's edit stays in the form";
                 EXPECT_EQ(edited[2], refusal);
                 const std::vector<Json> all = found(edited, 3);
                 // Three looks, and the titles listed after the second save among them.
                 ASSERT_EQ(all.size(), 3 * looks + 1) << edited.dump(1);
                 for (size_t i = 0; i < all.size(); ++i) {
                   if (i == 2 * looks) continue;
                   EXPECT_EQ(all[i], Json::array()) << "look " << i / looks << ", check " << i % looks;
                 }
                 EXPECT_EQ(all[2 * looks], Json::array({"Title from the page", "Other"}));
                 const Json tasks = Json::parse(s.Read(LangSchedPath(s)))["tasks"];
                 ASSERT_EQ(tasks.size(), 2u) << tasks.dump(2);
                 EXPECT_EQ(tasks[0]["title"], "Title from the page");
                 EXPECT_EQ(tasks[1]["enabled"], false);
               }};
  row.prepare = [language = std::string(language)](Scenarios& s) {
    static_cast<LanguagePages&>(s).Desktop("language = \"" + language + "\"\nscale = \"xxlarge\"");
    s.Write(LangSchedPath(s),
            Json{{"tasks", Json::array({LangSchedTask("both00000001", "Both"), LangSchedTask("other0000002", "Other")})}}.dump(2));
  };
  row.between = [open](Scenarios& s, size_t load) {
    open(s);
    Json file = Json::parse(s.Read(LangSchedPath(s)));
    file["tasks"][0]["title"] = load == 0 ? "Renamed elsewhere" : "Renamed again elsewhere";
    s.Write(LangSchedPath(s), file.dump(2));
  };
  return row;
}

// The program a Traditional Chinese walk looks at: a changed file in a repository,
// a wiki page, and a turn that asks for approval, asks a question and answers.
void LangTraditionalWorld(Scenarios& s) {
  i18n::DetectLanguage("en");
  // Protected knowledge keeps its key in a keyring of the test's own.
  keychain::TestKeyring& keyring = keychain::TestKeyring::Shared();
  ASSERT_FALSE(keyring.error()) << keyring.error().Text();
  ASSERT_FALSE(keyring.Reset());
  std::shared_ptr<keychain::SecretStore> secrets = keychain::NewSecretServiceStore();
  desktop::KnowledgeDesktopSeams seams;
  seams.protected_credential_store = [secrets] { return secrets; };
  ASSERT_FALSE(s.app_.knowledge()->ReplaceSeamsForTesting(std::move(seams)));
  s.Git(s.Root(), {"init", "-q"});
  s.Write(s.Root() + "/harbour.txt", "closed\n");
  s.Git(s.Root(), {"add", "."});
  s.Git(s.Root(), {"commit", "-qm", "harbour"});
  s.Write(s.Root() + "/harbour.txt", "open\n");
  LangSeedItem(s, "tide", "Harbour hours", kLangUserBody);
  s.model_.Push(ToolCall("b1", "bash", Bash("rm -rf build")));
  s.model_.Push(ToolCall("q1", "ask",
                         Json{{"questions", Json::array({Json{{"header", "Colour"},
                                                              {"question", kLangModelQuestion},
                                                              {"options", Json::array({Json{{"label", "red"}},
                                                                                       Json{{"label", "blue"}}})}}})}}));
  s.model_.Push(testing::Answer("", {kLangModelAnswer}));
}

// Every settings page laid out, each as the layout check reads it.
std::string LangSettingsFit() {
  return std::string("(mask) => (") + testing::kLayoutFaults + ")(\"settings\")";
}

// Switched to Traditional Chinese, the walk of every settings page and of the
// workbench's, sessions' and knowledge views, each looked at for English words of the
// program's own and Simplified-only characters. Fitted, it walks a 760×480 window and
// also reads each view's layout (and the library's sides) for what runs over or is
// cut off without a sign.
Json LangTraditionalWalk(bool fit) {
  int views = 0;
  const auto name = [&views] { return "view " + std::to_string(views++); };
  const auto look = [&] { return fit ? Steps({LangTraditionalLook(), Eval(testing::kLayoutFaults, name())}) : LangTraditionalLook(); };
  const auto library = [&](const char* within) {
    if (!fit) return LangTraditionalLibrary(within);
    const std::string view = name();
    const bool in_library = std::string_view(within).starts_with("#knowledge-library");
    return Steps({LangTraditionalLibrary(within), Eval(testing::kLayoutFaults, view),
                  in_library ? LangLibraryOverflow(view) : Json::array()});
  };
  static const std::string settings_fit = LangSettingsFit();
  const auto settings = [&] {
    return fit ? Eval(kEverySettingsPage, Json{{"mask", LangMask()}, {"check", settings_fit}}) : Json::array();
  };
  const Json small = fit ? Json{{"viewport", {760, 480}}} : Json::array();
  return Steps({WaitText(".status-ready", "Ready"), small, LangOpenSettings(), Click(".settings-nav-item[data-page=general]"),
         WaitFor("[data-field=general-language]"), WaitFor(".settings-status:not([data-pending])"),
         Json{{"select", {"[data-field=general-language]", "zh-TW"}}}, WaitText("#settings .settings-header h1", "設定"),
         Eval(kEverySettingsPage, Json{{"mask", LangMask()}, {"check", kLangEnglishShown}}),
         Eval(kEverySettingsPage, Json{{"mask", LangMask()}, {"check", SimplifiedShown()}}), settings(),
         Click(".settings-back"), WaitFor("#settings[hidden]"), WaitText(".status-ready", "就緒"), look(),
         // The cards of a turn and its end, the turn asked in the person's Traditional Chinese.
         Type("請列出這些檔案"), WaitFor(".card.approval"), look(), AnswerCard("拒絕", 1),
         WaitFor(".card.question"), look(), Click(".card.question button:text-is('blue')"),
         Click(".card.question button:text-is('回答')"), WaitCount(".turn-end", 1), look(),
         // The slash menu and the session's menu.
         Json{{"fill", {"#composer textarea", "/"}}}, WaitFor(".slash-menu .slash-item"), look(),
         Json{{"fill", {"#composer textarea", ""}}}, WaitGone(".slash-menu .slash-item"),
         Click("#session-controls .session-more > summary"), WaitFor("#session-controls .session-more[open]"),
         look(),
         // The panels it opens.
         Click("#session-controls button:text-is('變更')"), WaitFor(".changes-panel .change-file"), look(),
         Click(".changes-review-open"), WaitFor(".review-panel[data-shown]"), look(),
         Control("研究"), WaitFor("#side-pane .research-none"), look(),
         Control("工作"), WaitText("#side-pane", "沒有背景工作。"), look(),
         Control("上下文"), WaitFor(".panel-context"), look(),
         Control("記憶"), WaitFor(".remember"), look(),
         Control("受保護"), WaitFor("#side-pane .protected-items"), WaitAnswered("KnowledgeProtectedVaultState", 1), look(),
         // The sessions list and a row's preview.
         Click("#session-sidebar > summary"), WaitFor(".session-row"), look(),
         Click(".session-row .session-preview-open"), WaitFor(".session-preview .preview-head"), look(),
         // The knowledge panel, then the library's lists after a health check.
         Control("知識"), WaitFor(".knowledge-library-open"), library(".session-panel .knowledge-panel"),
         Click(".knowledge-library-open"), WaitFor("#knowledge-library:not([hidden]) .knowledge-overview"),
         Click(".knowledge-run-check"), WaitFor(".knowledge-health-score"), library(kLangLibraryLists),
         // A wiki page and its focus graph.
         Click(".knowledge-page-open"), WaitFor(".knowledge-wiki-page .knowledge-wiki-state"),
         library(kLangLibraryView), Click(".knowledge-wiki-graph"), WaitFor(".knowledge-graph-drawing"),
         library(kLangLibraryView),
         fit ? Eval(R"js(() => [innerWidth, innerHeight, getComputedStyle(document.documentElement).fontSize])js")
             : Json::array()});
}

// A tab started in a Chinese window, in the smallest window at the largest text, in a
// workspace that is not trusted and whose file names a planner: the start's notice,
// held on the tab until the page listens, says in the conversation what was held back
// and how to trust the workspace, in the interface's script, fitting the window; the
// page tells the back end it showed it.
Scenario LangHeldNoticeRow(const char* name, const std::string& language, const std::string& ready,
                           const std::string& want) {
  Scenario row{name, [](Scenarios&) {},
               {Steps({Json{{"viewport", {760, 480}}}, WaitText(".status-ready", ready),
                       WaitFor(".conversation:not([hidden]) .notice-warn"), WaitAnswered("TabNoticesShown", 1),
                       Eval(R"js(() => [...document.querySelectorAll(".conversation:not([hidden]) .notice")].map((e) => e.textContent))js"),
                       Eval(kLangEnglishWorkbench, Json::array({"agent.planner_model", "/hooks trust"})),
                       Eval(SimplifiedShown(), LangLibraryMask()), Eval(testing::kLayoutFaults, "held notice"),
                       Eval(R"js(() => [innerWidth, innerHeight, getComputedStyle(document.documentElement).fontSize])js")})},
               [language, want](Scenarios&, const std::vector<BrowserRun>& runs) {
                 const Json& r = runs[0].results;
                 ASSERT_EQ(r.size(), 5u) << r.dump(1);
                 EXPECT_EQ(r[0], Json::array({want}));
                 EXPECT_EQ(r[1], Json::array()) << "English words of the page's own";
                 if (language == "zh-TW") {
                   EXPECT_EQ(r[2], Json::array()) << "characters only Simplified Chinese writes";
                 }
                 EXPECT_EQ(r[3], Json::array()) << "the layout";
                 EXPECT_EQ(r[4], Json::array({760, 480, "18px"}));
                 std::vector<Json> shown;
                 for (const Json& e : runs[0].sent)
                   if (e["name"] == "TabNoticesShown") shown.push_back(e["args"]);
                 ASSERT_EQ(shown.size(), 1u) << runs[0].sent.dump(1);
                 EXPECT_EQ(shown[0][1].size(), 1u) << shown[0];
               }};
  row.prepare = [language](Scenarios& s) {
    static_cast<LanguagePages&>(s).Desktop("language = \"" + language + "\"\nscale = \"xxlarge\"");
    // The global tab's workspace, which the App opens at the start.
    s.Write(s.Dir("state/global-workspace") + "/kestrune.toml", "[agent]\nplanner_model = \"loop/m\"\n");
  };
  return row;
}

// A tab whose settings name a planner no provider serves cannot start: in a Chinese
// window at its smallest size and the largest text, the status row says why in the
// interface's language, the name the settings gave as written, and a message sent is
// refused in it too.
Scenario LangFailedStartRow(const char* name, const std::string& language, const std::string& why,
                            const char* refused, const std::string& not_started) {
  Scenario row{name, [](Scenarios&) {},
               {Steps({Json{{"viewport", {760, 480}}}, WaitText(".status-ready", why),
                       Eval(R"js(() => [document.querySelector(".status-ready").textContent, document.querySelector(".status-ready").title])js"),
                       Eval(testing::kLayoutFaults, "failed start"), Type("hello"), Json{{"waitNotices", 1}},
                       Eval(R"js(() => [...document.querySelectorAll(".notice span")].map((e) => e.textContent))js")})},
               [why, not_started](Scenarios&, const std::vector<BrowserRun>& runs) {
                 const Json& r = runs[0].results;
                 ASSERT_EQ(r.size(), 3u) << r.dump(1);
                 EXPECT_NE(r[0][0].get<std::string>().find(why), std::string::npos) << r[0];
                 // Where the row has no room for all of it, its title holds it whole.
                 EXPECT_EQ(r[0][1], r[0][0]) << r[0];
                 EXPECT_EQ(r[1], Json::array()) << "the layout";
                 ASSERT_EQ(r[2].size(), 1u) << r[2];
                 EXPECT_NE(r[2][0].get<std::string>().find(not_started + why), std::string::npos) << r[2];
               },
               refused};
  row.prepare = [language](Scenarios& s) {
    static_cast<LanguagePages&>(s).Desktop("language = \"" + language + "\"\nscale = \"xxlarge\"");
    static_cast<LanguagePages&>(s).Append("[agent]\nplanner_model = \"nope\"\n");
  };
  return row;
}

// An unknown slash command typed in a Chinese window at its smallest size and the
// largest text: the conversation says so in the interface's language, with the line as
// the person typed it, and the notice fits the window.
Scenario LangUnknownCommandRow(const char* name, const std::string& language, const std::string& ready,
                               const std::string& want) {
  Scenario row{name, [](Scenarios&) {},
               {Steps({Json{{"viewport", {760, 480}}}, WaitText(".status-ready", ready), Type("/nope 看看"),
                       WaitText(".conversation:not([hidden]) .notice", "/nope 看看"),
                       Eval(R"js(() => [...document.querySelectorAll(".conversation:not([hidden]) .notice")].map((e) => e.textContent).filter((t) => t.includes("/nope")))js"),
                       Eval(testing::kLayoutFaults, "unknown command"),
                       Eval(R"js(() => [innerWidth, innerHeight, getComputedStyle(document.documentElement).fontSize])js")})},
               [want](Scenarios&, const std::vector<BrowserRun>& runs) {
                 const Json& r = runs[0].results;
                 ASSERT_EQ(r.size(), 3u) << r.dump(1);
                 EXPECT_EQ(r[0], Json::array({want}));
                 EXPECT_EQ(r[1], Json::array()) << "the layout";
                 EXPECT_EQ(r[2], Json::array({760, 480, "18px"}));
               }};
  row.prepare = [language](Scenarios& s) {
    static_cast<LanguagePages&>(s).Desktop("language = \"" + language + "\"\nscale = \"xxlarge\"");
  };
  return row;
}

// The session's own commands typed in a Chinese window: what each answers is said in
// the interface's language, with the names the person typed as typed, and nothing in
// the window (the conversation, the notices above it, the status row, the sidebar)
// holds a run of English words of the program's own.
constexpr const char* kLangCommandLines[] = {"/mcp", "/mcp connect nope", "/branch", "/tree", "/rewind 1 sideways",
                                             "/skills enable nope"};

Scenario LangSessionCommandsRow(const char* name, const std::string& language, const std::string& ready,
                                std::vector<std::string> want) {
  Json steps = Json::array({WaitText(".status-ready", ready)});
  int n = 0;
  for (const char* line : kLangCommandLines) {
    for (Json& step : Type(line)) steps.push_back(std::move(step));
    steps.push_back(WaitCount(".conversation:not([hidden]) .notice", ++n));
  }
  Json mask = LangMask();
  for (const char* word : {"nope", "sideways", "MCP", "/mcp", "/skills", "/branch", "/rewind"}) mask.push_back(word);
  steps.push_back(
      Eval(R"js(() => [...document.querySelectorAll(".conversation:not([hidden]) .notice")].map((e) => e.textContent))js"));
  steps.push_back(Eval(kLangEnglishWorkbench, mask));
  Scenario row{name, [](Scenarios&) {}, {steps},
               [want](Scenarios&, const std::vector<BrowserRun>& runs) {
                 const Json& r = runs[0].results;
                 ASSERT_EQ(r.size(), 2u) << r.dump(1);
                 EXPECT_EQ(r[0], Json(want)) << r[0].dump(1);
                 EXPECT_EQ(r[1], Json::array()) << "English words in the window";
               }};
  row.prepare = [language](Scenarios& s) { static_cast<LanguagePages&>(s).Desktop("language = \"" + language + "\""); };
  return row;
}

// What every view shows of the tab: the session it is bound to, the status row, the
// tab's title and the sessions list's rows with their marks. The first read is kept;
// a later one waits until every view shows another session than that one: the tab
// bound elsewhere, the status row counting again, and the session left listed without
// the marks it had.
constexpr const char* kLangBoundViews = R"js(async () => {
  const base = (p) => (p ?? "").split("/").pop();
  const read = async () => {
    const tabs = await kestrune.call("ListTabs");
    return {
      path: tabs.find((t) => t.active)?.sessionPath ?? "",
      status: document.querySelector(".status-usage")?.textContent ?? "",
      tab: document.querySelector("#tabs .tab.active .tab-title")?.textContent ?? "",
      rows: [...document.querySelectorAll(".session-list .session-row")].map((r) => [
        base(r.dataset.path), r.querySelector(".session-marks")?.textContent ?? ""]),
    };
  };
  const first = window.__langBefore;
  const marksOf = (s, path) => s.rows.find((r) => r[0] === base(path))?.[1];
  const settled = (s) =>
    s.status && s.rows.length &&
    (!first || (s.path !== first.path && s.tab !== first.tab && marksOf(s, first.path) !== undefined &&
                marksOf(s, first.path) !== marksOf(first, first.path)));
  let now = await read();
  for (const end = Date.now() + 120000; Date.now() < end && !settled(now); now = await read())
    await new Promise((r) => setTimeout(r, 25));
  window.__langBefore ??= now;
  return now;
})js";

// "/new" typed in a Chinese window at its smallest size and the largest text: the tab
// moves to a new session, and the conversation, the tab, the sessions list (the session
// left still there, not marked current), the status row and the floating window show
// it, in the interface's language and inside the window.
Scenario LangNewSessionRow(const char* name, const std::string& language, const std::string& ready,
                           const std::string& notice, const std::string& title) {
  Scenario row{name, [](Scenarios& s) { s.model_.Push(testing::Answer("", {"First answer."})); },
               {Steps({Json{{"viewport", {760, 480}}}, WaitText(".status-ready", ready), Type("first words"),
                       WaitCount(".turn-end", 1), Click("#session-sidebar > summary"), WaitFor(".session-row"),
                       Eval(kLangBoundViews), Type("/new"),
                       WaitText(".conversation:not([hidden]) .notice", notice), Eval(kLangBoundViews),
                       Eval(kLangEnglishWorkbench, Json::array({"Kestrune", "tokens", "first words"})),
                       Eval(testing::kLayoutFaults, "after /new"),
                       Eval(R"js(() => [innerWidth, innerHeight, getComputedStyle(document.documentElement).fontSize])js")})},
               [title](Scenarios& s, const std::vector<BrowserRun>& runs) {
                 const Json& r = runs[0].results;
                 ASSERT_EQ(r.size(), 5u) << r.dump(1);
                 const Json& before = r[0];
                 const Json& after = r[1];
                 const std::string left = std::filesystem::path(std::string(before["path"])).filename().string();
                 const std::string now = std::filesystem::path(std::string(after["path"])).filename().string();
                 EXPECT_NE(now, left) << after;
                 EXPECT_EQ(std::filesystem::path(s.GlobalTab()->ctrl->SessionPath()).filename().string(), now);
                 EXPECT_NE(after["status"], "") << "the status row counts the new session: " << after;
                 EXPECT_EQ(after["tab"], title) << "the tab is named as a new session in the interface's language";
                 // The session left keeps its row, without the mark it had as the current one.
                 auto marks = [&](const Json& shown) -> std::optional<std::string> {
                   for (const Json& row : shown["rows"])
                     if (row[0] == left) return row[1].get<std::string>();
                   return std::nullopt;
                 };
                 ASSERT_TRUE(marks(before) && marks(after)) << before << "\n" << after;
                 EXPECT_NE(*marks(after), *marks(before)) << after["rows"];
                 ExpectIslandOfSessionInView(s);
                 EXPECT_EQ(r[2], Json::array()) << "English words of the page's own";
                 EXPECT_EQ(r[3], Json::array()) << "the layout";
                 EXPECT_EQ(r[4], Json::array({760, 480, "18px"}));
               }};
  row.prepare = [language](Scenarios& s) {
    static_cast<LanguagePages&>(s).Desktop("language = \"" + language + "\"\nscale = \"xxlarge\"");
  };
  return row;
}

// A fork asked for while the tab's next turn runs, in a Chinese window: the refusal is
// said in the interface's language, and the page knows it as a refusal of the running
// turn by its kind, not by its words, so the notice goes when the turn ends.
Scenario LangForkWhileATurnRunsRow(const char* name, const std::string& language, const std::string& ready,
                                   const std::string& checkpoints, const std::string& fork, const char* want) {
  Scenario row{name,
               [](Scenarios& s) {
                 s.model_.Push(testing::Answer("", {"First answer."}));
                 s.model_.Push(testing::HeldAnswer({"Working on it. "}, {"Finished."}));
               },
               {Steps({WaitText(".status-ready", ready), Type("first words"), WaitCount(".turn-end", 1),
                       Type("second words"), WaitText(".msg-assistant", "Working on it."), Control(checkpoints),
                       Click(".checkpoint:has-text('first words') button:text-is('" + fork + "')"),
                       Json{{"waitNotices", 1}},
                       Eval(R"js(() => [...document.querySelectorAll(".notice")].filter((e) => e.parentElement.id === "notices").map((e) => e.firstChild.textContent))js"),
                       // The conversation keeps its own line of the refusal; the notice above goes.
                       Json{{"fetch", "$RELEASE"}}, WaitCount(".turn-end", 2), WaitGone("#notices .notice-warn")})},
               [want = std::string(want)](Scenarios&, const std::vector<BrowserRun>& runs) {
                 const Json& r = runs[0].results;
                 ASSERT_EQ(r.size(), 1u) << r.dump(1);
                 EXPECT_EQ(r[0], Json::array({want}));
               },
               want};
  row.prepare = [language](Scenarios& s) { static_cast<LanguagePages&>(s).Desktop("language = \"" + language + "\""); };
  return row;
}

// A slash command typed while the turn runs, in a Chinese window: the back end's queue
// takes only the model's turns and refuses it in the interface's language; the line
// goes back into the box, and the page knows the refusal as one of the running turn
// by its kind, so the notice goes with the turn; then the same line is answered (the
// branch tree, which now holds the turn).
Scenario LangCommandWhileATurnRunsRow(const char* name, const std::string& language, const std::string& ready,
                                      const char* want, const std::string& answered) {
  Scenario row{name,
               [](Scenarios& s) { s.model_.Push(testing::HeldAnswer({"Working on it. "}, {"Finished."})); },
               {Steps({WaitText(".status-ready", ready), Type("first words"),
                       WaitText(".msg-assistant", "Working on it."), Type("/tree"), Json{{"waitNotices", 1}},
                       Eval(R"js(() => [...document.querySelectorAll(".notice")].filter((e) => e.parentElement.id === "notices").map((e) => e.firstChild.textContent))js"),
                       Eval(R"js(() => document.querySelector("#composer textarea").value)js"),
                       Json{{"fetch", "$RELEASE"}}, WaitCount(".turn-end", 1), WaitGone("#notices .notice-warn"),
                       Press("#composer textarea", "Enter"),
                       WaitText(".conversation:not([hidden]) .notice", answered),
                       Eval(R"js(() => document.querySelector("#composer textarea").value)js")})},
               [want = std::string(want)](Scenarios&, const std::vector<BrowserRun>& runs) {
                 const Json& r = runs[0].results;
                 ASSERT_EQ(r.size(), 3u) << r.dump(1);
                 EXPECT_EQ(r[0], Json::array({want}));
                 EXPECT_EQ(r[1], "/tree") << "the refused line is kept for the person";
                 EXPECT_EQ(r[2], "") << "sent once the turn was over";
               },
               want};
  row.prepare = [language](Scenarios& s) { static_cast<LanguagePages&>(s).Desktop("language = \"" + language + "\""); };
  return row;
}

// The page's Markdown renderer, whose first fetch fails: the rest of the page is
// served as built.
shell::Middleware LangRendererFailsOnce() {
  auto fetches = std::make_shared<std::atomic<int>>(0);
  return [fetches](const shell::Request& r, const shell::Handler& next) {
    const std::string name = r.path.substr(r.path.rfind('/') + 1);
    if (r.path.starts_with("/assets/") && name.starts_with("markdown-") && name.ends_with(".js") && (*fetches)++ == 0)
      return shell::TextResponse(404, "not found");
    return next(r);
  };
}

// Where the notice that says so lies: inside the window, clear of the composer.
constexpr const char* kLangRendererNotice = R"js((prefix) => {
  const n = [...document.querySelectorAll("#notices .notice")].find((e) => e.textContent.startsWith(prefix));
  if (!n) return "no notice";
  const r = n.getBoundingClientRect(), c = document.querySelector("#composer").getBoundingClientRect();
  return {
    text: n.firstChild.textContent,
    inside: r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight && r.width > 0,
    overComposer: !(r.bottom <= c.top || r.top >= c.bottom || r.right <= c.left || r.left >= c.right),
  };
})js";

// The renderer comes later, and once it is in it is marked.
constexpr const char* kLangRendererIn = R"js(async () => {
  for (const end = Date.now() + 120000; Date.now() < end && !performance.getEntriesByName("kestrune:renderer").length;)
    await new Promise((r) => setTimeout(r, 20));
  return performance.getEntriesByName("kestrune:renderer").length > 0;
})js";

// The conversation's formatting failing to load, in a Chinese window at its smallest
// size and the largest text: the notice says so in the interface's language, in
// words a person reads rather than the engine's address of a chunk, inside the
// window and clear of the composer, and the renderer still comes in when tried again.
Scenario LangRendererFailedRow(const char* name, const std::string& language, const std::string& ready,
                               const char* want) {
  Scenario row{name, [](Scenarios& s) { s.page_.SetPage(LangRendererFailsOnce(), "#workbench"); },
               {Steps({Json{{"viewport", {760, 480}}}, WaitText(".status-ready", ready), Json{{"waitNotices", 1}},
                       Eval(kLangRendererNotice, want), Eval(testing::kLayoutFaults, "formatting failed"),
                       Eval(kLangEnglishWorkbench, LangMask()),
                       Eval(R"js(() => [innerWidth, innerHeight, getComputedStyle(document.documentElement).fontSize])js"),
                       Eval(kLangRendererIn)})},
               [want = std::string(want)](Scenarios&, const std::vector<BrowserRun>& runs) {
                 const Json& r = runs[0].results;
                 ASSERT_EQ(r.size(), 5u) << r.dump(1);
                 EXPECT_EQ(r[0], (Json{{"text", want}, {"inside", true}, {"overComposer", false}})) << r[0].dump(1);
                 EXPECT_EQ(r[1], Json::array()) << "the layout";
                 EXPECT_EQ(r[2], Json::array()) << "English words in the window";
                 EXPECT_EQ(r[3], Json::array({760, 480, "18px"}));
                 EXPECT_EQ(r[4], true) << "the renderer was not tried again";
               },
               want};
  row.prepare = [language](Scenarios& s) {
    static_cast<LanguagePages&>(s).Desktop("language = \"" + language + "\"\nscale = \"xxlarge\"");
  };
  return row;
}

// Two notes under one title whose claims, made with the library's fixed predicate,
// conflict; the library's page over them is made as its load makes it.
void LangSeedConflictingSources(Scenarios& s) {
  auto service = s.app_.knowledge()->OrvelKnowledge();
  ASSERT_TRUE(service) << service.error().Text();
  for (const auto& [key, body] : {std::pair{"dusk", "The harbour closes at dusk."}, std::pair{"nine", "The harbour closes at nine."}}) {
    auto done = knowledge::commitValues(
        Context::Background(), (*service)->store(), "", "language test",
        knowledge::testing::SeedNoteValues({.key = key, .title = "Harbour hours", .sources = {{key, "Harbour hours", body}},
                                            .at = Time::Date(2026, 3, 2, 10, 0, 0, 0), .conflict_state = "suspected"}));
    ASSERT_TRUE(done) << done.error().Text();
  }
  ASSERT_FALSE(desktop::BackfillWikiProjections(Context::Background(), **service));
}

// The person keeps one of two conflicting claims in a window of the language given
// from the start (in the smallest window at the largest text where small), and the
// page written again from its claims is read in the list, on its page and in its edit.
// Each look gives what the library shows of its own in the other script (and, in a
// Traditional window, in Simplified script) and, small, what of it runs past its
// sides and the window's layout faults: each empty.
Scenario LangClaimsRow(const char* name, const std::string& language, bool small) {
  const bool english = language == "en", traditional = language == "zh-TW";
  const std::string ready = english ? "Ready" : traditional ? "就緒" : "就绪";
  const std::string knowledge = english ? "Knowledge" : traditional ? "知識" : "知识";
  // The claim as a person reads it: the library's fixed predicate in the interface's
  // words (a Simplified window reads the stored ones).
  const std::string predicate = english ? "— in the source:" : traditional ? "原文陳述" : "原文陈述";
  const std::string shown = "Harbour hours " + predicate + " The harbour closes at nine.";
  const std::string view = "claims-" + language + (small ? "-small" : "");
  auto look = [=](const std::string& where) {
    Json steps = Steps({Eval("() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))")});
    if (english)
      steps.push_back(Eval(kHanShown, LangMask()));
    else
      steps.push_back(Eval(kLangLibraryEnglish, Json{{"mask", LangLibraryMask()}, {"within", "#knowledge-library"}}));
    if (traditional) steps.push_back(Eval(SimplifiedShown(), LangLibraryMask()));
    if (small) {
      steps.push_back(LangLibraryOverflow(view + "-" + where));
      steps.push_back(Eval(testing::kLayoutFaults, view + "-" + where));
    }
    steps.push_back(Json{{"screenshot", OutputPath("language-" + view + "-" + where + ".png")}});
    return steps;
  };
  Json steps = Steps({small ? Json{{"viewport", {760, 480}}} : Json::array(), WaitText(".status-ready", ready),
                      Control(knowledge), WaitFor(".knowledge-library-open"), Click(".knowledge-library-open"),
                      WaitFor("#knowledge-library:not([hidden]) .knowledge-overview"), WaitFor(".knowledge-claim-conflict"),
                      Eval(R"js(() => ({ window: [innerWidth, innerHeight], text: getComputedStyle(document.documentElement).fontSize }))js"),
                      look("conflict"), Click(".knowledge-claim-keep:has-text('closes at nine')"),
                      WaitGone(".knowledge-claim-conflict"), WaitText(".knowledge-page-row .knowledge-page-summary", shown),
                      look("list"), Click(".knowledge-page-row:has-text('closes at nine') .knowledge-page-open"),
                      WaitText(".knowledge-wiki-body", "closes at nine"), look("page"),
                      Eval(R"js(() => ({ summary: document.querySelector(".knowledge-wiki-summary").textContent,
                                         body: document.querySelector(".knowledge-wiki-body").textContent.trim() }))js"),
                      Click(".knowledge-wiki-edit"), WaitFor(".knowledge-wiki-form"), look("edit"),
                      Eval("() => document.querySelector('.knowledge-wiki-body-field').value")});
  Scenario row{name,
               [english](Scenarios& s) {
                 if (english) i18n::DetectLanguage("en");
                 LangSeedConflictingSources(s);
               },
               {steps},
               [shown, small](Scenarios& s, const std::vector<BrowserRun>& runs) {
                 const Json& r = runs[0].results;
                 const std::string stored = "- Harbour hours 原文陈述 The harbour closes at nine.";
                 Json page, field, size;
                 size_t looked = 0;
                 for (const Json& x : r) {
                   if (x.is_array()) {
                     EXPECT_EQ(x, Json::array()) << "look " << looked;
                     ++looked;
                   } else if (x.is_object() && x.contains("window")) {
                     size = x;
                   } else if (x.is_object()) {
                     page = x;
                   } else if (x.is_string()) {
                     field = x;
                   }
                 }
                 // Four looks of one or two checks (three with the script), and two more small.
                 EXPECT_GE(looked, small ? 12u : 4u) << r.dump(1);
                 if (small) {
                   EXPECT_EQ(size, (Json{{"window", {760, 480}}, {"text", "18px"}}));
                 }
                 EXPECT_EQ(page, (Json{{"summary", "- " + shown}, {"body", shown}})) << r.dump(1);
                 EXPECT_EQ(field, stored) << "the edit starts from the stored body";
                 auto service = s.app_.knowledge()->OrvelKnowledge();
                 ASSERT_TRUE(service) << service.error().Text();
                 auto pages = knowledge::search::ListWikiPages(**service, {});
                 ASSERT_TRUE(pages) << pages.error().Text();
                 std::vector<std::string> bodies;
                 for (const auto& p : *pages) bodies.push_back(p.body + " | " + p.summary);
                 EXPECT_NE(std::ranges::find(bodies, stored + " | " + stored), bodies.end()) << Json(bodies).dump(1);
               }};
  row.prepare = [language, small](Scenarios& s) {
    if (language != "en" || small)
      static_cast<LanguagePages&>(s).Desktop((language != "en" ? "language = \"" + language + "\"\n" : std::string()) +
                                             (small ? "scale = \"xxlarge\"" : ""));
  };
  return row;
}

// What the checkpoints panel says of checkpoints it cannot read: what, why, the next
// step and the button that takes it.
constexpr const char* kLangUnreadCheckpoints = R"js(() => {
  const box = document.querySelector(".checkpoints-unread");
  const text = (sel) => box?.querySelector(sel)?.textContent ?? null;
  return [text(".checkpoints-unread-what"), text(".checkpoints-unread-why"), text(".checkpoints-unread-next"),
          text(".checkpoints-reopen")];
})js";

// The page's language switched in the settings while the session's pane stays open.
Json LangSwitchTo(const std::string& language, const std::string& heading) {
  return Steps({LangOpenSettings(), Click(".settings-nav-item[data-page=general]"),
                WaitFor("[data-field=general-language]"), WaitFor(".settings-status:not([data-pending])"),
                Json{{"select", {"[data-field=general-language]", language}}},
                WaitText("#settings .settings-header h1", heading), Click(".settings-back"),
                WaitFor("#settings[hidden]")});
}

// The notices in sight: each one's words and its close button's title.
constexpr const char* kLangNoticesInSight = R"js(() =>
  [...document.querySelectorAll("#notices .notice")].map((n) => [n.querySelector(".notice-words").textContent,
                                                                  n.querySelector(".notice-close").title]))js";

// A notice in sight when the language changes: the formatting's failed load, said in a
// Simplified window, turns whole with each language the person switches to (to
// Traditional, then English), its name, its reason and its close button alike, and
// stays the one notice.
Scenario LangNoticeTurnsRow() {
  const std::vector<std::pair<const char*, const char*>> said{
      {"加载对话的格式失败：在此期间回答以纯文本显示，稍后会自动重试", "关闭"},
      {"載入對話的格式失敗：在此期間回答以純文字顯示，稍後會自動重試", "關閉"},
      {"Loading the conversation's formatting failed: answers show as plain text meanwhile, and it is tried again by itself",
       "Dismiss"}};
  Scenario row{"ANoticeInSightTurnsWithEachLanguageTheWindowSwitchesTo",
               [](Scenarios& s) { s.page_.SetPage(LangRendererFailsOnce(), "#workbench"); },
               {Steps({WaitText(".status-ready", "就绪"), Json{{"waitNotices", 1}}, Eval(kLangNoticesInSight),
                       LangSwitchTo("zh-TW", "設定"), Eval(kLangNoticesInSight), LangSwitchTo("en", "Settings"),
                       Eval(kLangNoticesInSight)})},
               [said](Scenarios&, const std::vector<BrowserRun>& runs) {
                 const Json& r = runs[0].results;
                 ASSERT_EQ(r.size(), said.size()) << r.dump(1);
                 for (size_t i = 0; i < said.size(); ++i)
                   EXPECT_EQ(r[i], Json::array({Json::array({said[i].first, said[i].second})})) << i;
               },
               "Loading the conversation's formatting failed"};
  row.prepare = [](Scenarios& s) { static_cast<LanguagePages&>(s).Desktop("language = \"zh\""); };
  return row;
}

// A fork refused while the tab's turn runs, said in a Simplified window, with the
// refusal in sight when the language changes: the back end's reason turns with the
// page's frame of it, to Traditional and then English, the one notice each time; it
// still goes when the turn ends.
Scenario LangForkRefusalTurnsRow() {
  const std::vector<std::pair<const char*, const char*>> said{{"分叉失败：回合进行中，无法分叉", "关闭"},
                                                              {"分叉失敗：回合進行中，無法分叉", "關閉"},
                                                              {"Forking failed: cannot fork while a turn is running", "Dismiss"}};
  Scenario row{"AForkRefusedWhileATurnRunsTurnsWithEachLanguageTheWindowSwitchesTo",
               [](Scenarios& s) {
                 s.model_.Push(testing::Answer("", {"First answer."}));
                 s.model_.Push(testing::HeldAnswer({"Working on it. "}, {"Finished."}));
               },
               {Steps({WaitText(".status-ready", "就绪"), Type("first words"), WaitCount(".turn-end", 1),
                       Type("second words"), WaitText(".msg-assistant", "Working on it."), Control("检查点"),
                       Click(".checkpoint:has-text('first words') button:text-is('分叉')"), Json{{"waitNotices", 1}},
                       Eval(kLangNoticesInSight), LangSwitchTo("zh-TW", "設定"), Eval(kLangNoticesInSight),
                       LangSwitchTo("en", "Settings"), Eval(kLangNoticesInSight), Json{{"fetch", "$RELEASE"}},
                       WaitCount(".turn-end", 2), WaitGone("#notices .notice-warn"), Eval(kLangNoticesInSight)})},
               [said](Scenarios&, const std::vector<BrowserRun>& runs) {
                 const Json& r = runs[0].results;
                 ASSERT_EQ(r.size(), said.size() + 1) << r.dump(1);
                 for (size_t i = 0; i < said.size(); ++i)
                   EXPECT_EQ(r[i], Json::array({Json::array({said[i].first, said[i].second})})) << i;
                 EXPECT_EQ(r[said.size()], Json::array()) << "the refusal went with the turn";
               },
               "Forking failed: cannot fork while a turn is running"};
  row.prepare = [](Scenarios& s) { static_cast<LanguagePages&>(s).Desktop("language = \"zh\""); };
  return row;
}

// The conversation's own lines of commands the back end refused (one it does not know,
// one typed wrong), said in a Simplified window, turn with each language the person
// switches to (Traditional, then English) while they are in sight, with the line as the
// person typed it; the conversation's other lines stay as they came.
constexpr const char* kLangTranscriptNotices = R"js(() =>
  [...document.querySelectorAll(".conversation:not([hidden]) .notice")].map((n) => n.textContent))js";

Scenario LangTranscriptRefusalTurnsRow() {
  const i18n::Text& unknown = i18n::text::kNoticeUnknownCommandFmt;
  const i18n::Text& rewind = i18n::text::kNoticeRewindUsage;
  auto said = [&](std::string_view unknown_form, std::string_view rewind_form) {
    return Json::array({Sprintf(unknown_form, "/nope 看看"), std::string(rewind_form)});
  };
  const Json want = Json::array(
      {said(unknown.zh, rewind.zh), said(unknown.tw, rewind.tw), said(unknown.en, rewind.en)});
  Scenario row{"ACommandsRefusalInTheConversationTurnsWithEachLanguageTheWindowSwitchesTo",
               [](Scenarios&) {},
               {Steps({WaitText(".status-ready", "就绪"), Type("/nope 看看"),
                       WaitCount(".conversation:not([hidden]) .notice", 1), Type("/rewind 1 sideways"),
                       WaitCount(".conversation:not([hidden]) .notice", 2), Eval(kLangTranscriptNotices),
                       LangSwitchTo("zh-TW", "設定"), Eval(kLangTranscriptNotices), LangSwitchTo("en", "Settings"),
                       Eval(kLangTranscriptNotices)})},
               [want](Scenarios&, const std::vector<BrowserRun>& runs) {
                 const Json& r = runs[0].results;
                 ASSERT_EQ(r.size(), want.size()) << r.dump(1);
                 for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(r[i], want[i]) << i;
               }};
  row.prepare = [](Scenarios& s) { static_cast<LanguagePages&>(s).Desktop("language = \"zh\""); };
  return row;
}

// A settings page's line of a refusal says the back end's reason in the window's
// language: the person chose Traditional in the settings file with their own editor
// while the program ran, and the page loaded again speaks it (the back end takes it
// from the page's read of the file, ALanguageRewrittenInTheFileIsSpokenByThePageAndTheBackEndOnceReloaded).
Scenario LangSettingsRefusalInTheWindowsLanguageRow() {
  auto reload = [](const char* ready) {
    return Steps({WaitFor(std::string(".open-settings[title='") + ready + "']"), LangOpenSettings(),
                  Click(".settings-nav-item[data-page=skills]"), WaitFor(".skills-settings .skills-actions"),
                  Click(".skills-actions > button:last-child"),
                  WaitFor(".skills-settings .settings-status.settings-status-failed"),
                  Eval("() => document.querySelector('.skills-settings .settings-status').textContent")});
  };
  Json first = Steps({WaitText(".status-ready", "就绪"), Type("first words"), WaitText(".msg-assistant", "Working on it.")});
  for (const Json& step : reload("设置")) first.push_back(step);
  Json second = reload("設定");
  for (const Json& step : Steps({Click(".settings-back"), WaitFor("#settings[hidden]"), Json{{"fetch", "$RELEASE"}},
                                 WaitCount(".turn-end", 1)}))
    second.push_back(step);
  Scenario row{"ASettingsRefusalSaysTheBackEndsReasonInTheWindowsLanguage",
               [](Scenarios& s) { s.model_.Push(testing::HeldAnswer({"Working on it. "}, {"Finished."})); },
               {first, second},
               [](Scenarios&, const std::vector<BrowserRun>& runs) {
                 ASSERT_EQ(runs.size(), 2u);
                 const i18n::Text& wait = i18n::text::kWaitForTurnThenRetry;
                 EXPECT_EQ(runs[0].results, Json::array({std::string(wait.zh)})) << runs[0].results.dump(1);
                 EXPECT_EQ(runs[1].results, Json::array({std::string(wait.tw)})) << runs[1].results.dump(1);
                 // Its notice says the same, in the same language.
                 EXPECT_EQ(runs[0].observed["notices"], Json::array({"重新载入命令失败：" + std::string(wait.zh)}));
                 EXPECT_EQ(runs[1].observed["notices"], Json::array({"重新載入命令失敗：" + std::string(wait.tw)}));
               },
               // What the notices of both scripts begin with; the check reads them whole.
               "重新"};
  row.prepare = [](Scenarios& s) { static_cast<LanguagePages&>(s).Desktop("language = \"zh\""); };
  row.between = [](Scenarios& s, size_t) { static_cast<LanguagePages&>(s).EditDesktopLanguage("zh", "zh-TW"); };
  return row;
}

// The desktop language rewritten in the settings file with the person's own editor
// while the program runs, Simplified, then Traditional, then English, and the page
// loaded again each time: the page's words, the back end's refusal as the back end
// words it (its answer's own text, not only the forms the page may pick from), its
// notice, and what the back end titles the floating window and the native file
// chooser with are all in the file's language. A turn runs throughout, so the reload
// of the commands is refused each time.
Scenario LangRewrittenInTheFileRow() {
  struct Load {
    const char* language;
    const char* settings;  // the settings' title in it
    const char* reload_failed;
  };
  static const Load kLoads[] = {{"zh", "设置", "重新载入命令失败："},
                                {"zh-TW", "設定", "重新載入命令失敗："},
                                {"en", "Settings", "Reloading the commands failed: "}};
  auto refused = [](const char* settings) {
    return Steps({WaitFor(std::string(".open-settings[title='") + settings + "']"), LangOpenSettings(),
                  WaitText("#settings .settings-header h1", settings), Click(".settings-nav-item[data-page=skills]"),
                  WaitFor(".skills-settings .skills-actions"), Click(".skills-actions > button:last-child"),
                  WaitFor(".skills-settings .settings-status.settings-status-failed"),
                  Eval(R"js(() => [document.documentElement.lang, document.querySelector("#settings .settings-header h1").textContent,
                                  document.querySelector(".skills-settings .settings-status").textContent,
                                  document.querySelector(".settings-nav-item[data-page=general]").textContent])js"),
                  Click(".settings-back"), WaitFor("#settings[hidden]")});
  };
  std::vector<Json> runs;
  for (const Load& load : kLoads) runs.push_back(refused(load.settings));
  runs[0].insert(runs[0].begin(), Steps({WaitText(".status-ready", "就绪"), Type("first words"),
                                         WaitText(".msg-assistant", "Working on it.")}));
  for (const Json& step : Steps({Json{{"fetch", "$RELEASE"}}, WaitCount(".turn-end", 1)})) runs[2].push_back(step);
  // What the back end says in its own language at each load, read once the load is over.
  auto backEnd = []() {
    return Json::array({std::string(i18n::ActiveLanguage()), std::string(i18n::Say(i18n::text::kIslandWindowTitle)),
                        std::string(i18n::Say(i18n::text::kAddToKnowledgeTitle))});
  };
  auto seen = std::make_shared<std::vector<Json>>();
  Scenario row{"ALanguageRewrittenInTheFileIsSpokenByThePageAndTheBackEndOnceReloaded",
               [](Scenarios& s) { s.model_.Push(testing::HeldAnswer({"Working on it. "}, {"Finished."})); },
               runs,
               [seen, backEnd](Scenarios&, const std::vector<BrowserRun>& runs) {
                 seen->push_back(backEnd());
                 ASSERT_EQ(runs.size(), 3u);
                 const i18n::Text& wait = i18n::text::kWaitForTurnThenRetry;
                 const i18n::Text& island = i18n::text::kIslandWindowTitle;
                 const i18n::Text& chooser = i18n::text::kAddToKnowledgeTitle;
                 const std::string_view waits[] = {wait.zh, wait.tw, wait.en};
                 const Json shown[] = {Json::array({"zh-CN", "设置", waits[0], "通用"}), Json::array({"zh-TW", "設定", waits[1], "一般"}),
                                       Json::array({"en", "Settings", waits[2], "General"})};
                 const Json back[] = {Json::array({"zh", island.zh, chooser.zh}), Json::array({"zh-TW", island.tw, chooser.tw}),
                                      Json::array({"en", island.en, chooser.en})};
                 for (size_t i = 0; i < 3; ++i) {
                   SCOPED_TRACE(kLoads[i].language);
                   EXPECT_EQ(runs[i].results, Json::array({shown[i]})) << runs[i].results.dump(1);
                   EXPECT_EQ(runs[i].observed["notices"], Json::array({kLoads[i].reload_failed + std::string(waits[i])}));
                   // The refusal as the back end said it.
                   std::vector<std::string> said;
                   for (const Json& call : runs[i].sent)
                     if (call.value("name", "") == "ReloadCommands") said.push_back(Json::parse(call.value("answer", "{}")).value("error", ""));
                   EXPECT_EQ(said, std::vector<std::string>{std::string(waits[i])});
                   EXPECT_EQ((*seen)[i], back[i]);
                 }
               },
               // The notices of the three languages share no beginning; the check reads them whole.
               ""};
  row.prepare = [](Scenarios& s) { static_cast<LanguagePages&>(s).Desktop("language = \"zh\""); };
  row.between = [seen, backEnd](Scenarios& s, size_t load) {
    seen->push_back(backEnd());
    static_cast<LanguagePages&>(s).EditDesktopLanguage(kLoads[load].language, kLoads[load + 1].language);
  };
  return row;
}

// The general page's read of its view after a change of language (Simplified to
// Traditional), answered by the back end at once but reaching the page only after the
// person opened the settings again and chose English, once the back end took it: the
// late answer names the language the window left, and the window stays in the one
// chosen since, the settings, the workbench behind them and the back end alike.
Scenario LangLateReadRow() {
  const char* handled = R"js(() => { window.__lateBefore = window.__handledAnswers.get("SettingsDomain") ?? 0; return true; })js";
  const char* late_handled = R"js(() => new Promise((done) => {
    const look = () => ((window.__handledAnswers.get("SettingsDomain") ?? 0) > window.__lateBefore ? done(true) : setTimeout(look, 10));
    look();
  }))js";
  const char* shown = R"js(() => [document.querySelector("#settings .settings-header h1").textContent,
    document.querySelector("[data-field=general-language]").value, document.documentElement.lang,
    document.querySelector(".settings-nav-item[data-page=general]").textContent])js";
  auto general = []() {
    return Steps({LangOpenSettings(), Click(".settings-nav-item[data-page=general]"), WaitFor("[data-field=general-language]"),
                  WaitFor(".settings-general .settings-status:not([data-pending])")});
  };
  Scenario row{"ALateReadOfTheLanguageNeverTurnsTheWindowBackFromTheChoiceMadeSince",
               [](Scenarios& s) { s.page_.SetHeldAnswers({"SettingsDomain"}); },
               {Steps({WaitText(".status-ready", "就绪"), general(), Json{{"hold", "SettingsDomain"}},
                       Json{{"select", {"[data-field=general-language]", "zh-TW"}}},
                       WaitText("#settings .settings-header h1", "設定"), WaitHeld("SettingsDomain", 1),
                       Json{{"pass", "SettingsDomain"}}, Click(".settings-back"), WaitFor("#settings[hidden]"), general(),
                       Json{{"select", {"[data-field=general-language]", "en"}}},
                       WaitText("#settings .settings-header h1", "Settings"),
                       WaitFor(".settings-general .settings-status:not([data-pending])"), Eval(shown), Eval(handled),
                       Json{{"releaseFirst", "SettingsDomain"}}, Eval(late_handled), Eval(shown), Click(".settings-back"),
                       WaitFor("#settings[hidden]"),
                       Eval(R"js(() => [document.querySelector(".status-ready").textContent, document.documentElement.lang])js")})},
               [](Scenarios& s, const std::vector<BrowserRun>& runs) {
                 const Json& r = runs[0].results;
                 ASSERT_EQ(r.size(), 5u) << r.dump(1);
                 const Json english = Json::array({"Settings", "en", "en", "General"});
                 EXPECT_EQ(r[0], english) << "once chosen";
                 EXPECT_EQ(r[2], true) << "the late answer was handled";
                 EXPECT_EQ(r[3], english) << "after the late answer";
                 EXPECT_EQ(r[4], Json::array({"Ready", "en"}));
                 // The late answer named the language the window left.
                 std::vector<std::string> named;
                 for (const Json& call : runs[0].sent)
                   if (call.value("name", "") == "SettingsDomain" && call["args"].size() == 2 && call["args"][1] == "general") {
                     const Json answer = Json::parse(call.value("answer", "{}"));
                     ASSERT_TRUE(answer.contains("result") && answer["result"].contains("general")) << answer.dump();
                     named.push_back(answer["result"]["general"].value("language", ""));
                   }
                 EXPECT_NE(std::find(named.begin(), named.end(), "zh-TW"), named.end()) << Json(named).dump();
                 EXPECT_EQ(i18n::ActiveLanguage(), "en");
                 auto view = s.app_.settings().pages().SettingsDomain(desktop::SettingsScope{"global", "", ""}, "general");
                 ASSERT_TRUE(view && view->general) << (view ? "" : view.error().Text());
                 EXPECT_EQ(view->general->language, "en");
               }};
  row.prepare = [](Scenarios& s) { static_cast<LanguagePages&>(s).Desktop("language = \"zh\""); };
  return row;
}

// A slash command typed while the turn runs, refused in a Simplified window, with the
// refusal in sight when the window turns to English: the back end's reason turns too.
Scenario LangCommandRefusalTurnsRow() {
  const std::string english = "Sending messages failed: tracked turn queue does not accept local commands";
  Scenario row{"ACommandRefusedWhileATurnRunsTurnsWithTheLanguageTheWindowSwitchesTo",
               [](Scenarios& s) { s.model_.Push(testing::HeldAnswer({"Working on it. "}, {"Finished."})); },
               {Steps({WaitText(".status-ready", "就绪"), Type("first words"),
                       WaitText(".msg-assistant", "Working on it."), Type("/tree"), Json{{"waitNotices", 1}},
                       Eval(kLangNoticesInSight), LangSwitchTo("en", "Settings"), Eval(kLangNoticesInSight),
                       Json{{"fetch", "$RELEASE"}}, WaitCount(".turn-end", 1), WaitGone("#notices .notice-warn")})},
               [english](Scenarios&, const std::vector<BrowserRun>& runs) {
                 const Json& r = runs[0].results;
                 ASSERT_EQ(r.size(), 2u) << r.dump(1);
                 EXPECT_EQ(r[0], Json::array({Json::array(
                                     {"发送消息失败：回合进行中，本地命令（以 / 或 ! 开头）不能排队，请在回合结束后再输入", "关闭"})}));
                 EXPECT_EQ(r[1], Json::array({Json::array({english, "Dismiss"})}));
               },
               "Sending messages failed: tracked turn queue does not accept local commands"};
  row.prepare = [](Scenarios& s) { static_cast<LanguagePages&>(s).Desktop("language = \"zh\""); };
  return row;
}

// A session whose checkpoint journal cannot be read when it opens (a file in the
// folder's place; root is not kept out by permissions), in the smallest window at the
// largest text: the checkpoints panel says that none can be read, why in the store's
// own words and what to do, in each language the person switches to while it shows,
// fitting the window; with the folder back, the step it offers (opening the session
// again) lists the checkpoint once more and draws the conversation with its rewind.
Scenario LangUnreadCheckpointsRow() {
  const Json small = Json{{"viewport", {760, 480}}};
  const char* fits = R"js(() => [innerWidth, innerHeight, getComputedStyle(document.documentElement).fontSize])js";
  Scenario row{
      "ACheckpointJournalThatCannotBeReadSaysWhyInEachLanguageAndOpensAgain",
      [](Scenarios& s) {
        i18n::DetectLanguage("en");
        s.model_.Push(testing::ToolCall("w1", "write_file", Json{{"path", "notes.txt"}, {"content", "one\n"}}));
        s.model_.Push(testing::Answer("", {"Wrote one."}));
      },
      {Steps({small, WaitText(".status-ready", "Ready"), Select("Approval", "auto"), WaitText(".status-mode", "auto"),
              Type("write one"), WaitCount(".turn-end", 1), Control("Checkpoints"), WaitFor(".checkpoint")}),
       Steps({small, WaitText(".status-ready", "Ready"), Control("Checkpoints"), WaitFor(".checkpoints-unread"),
              Eval(kLangUnreadCheckpoints), Eval(testing::kLayoutFaults, "unread checkpoints"), Eval(fits),
              LangSwitchTo("zh", "设置"), WaitText(".checkpoints-unread-why", "检查点的恢复受阻"),
              Eval(kLangUnreadCheckpoints), Eval(testing::kLayoutFaults, "unread checkpoints, zh"),
              LangSwitchTo("zh-TW", "設定"), WaitText(".checkpoints-unread-why", "檢查點的復原受阻"),
              Eval(kLangUnreadCheckpoints), Eval(testing::kLayoutFaults, "unread checkpoints, zh-TW"), Eval(fits),
              // The restored conversation offers no rewind it could not make.
              Eval(R"js(() => document.querySelectorAll("#stage .history-rewind").length)js")}),
       Steps({small, WaitText(".status-ready", "就緒"), Control("檢查點"), WaitFor(".checkpoints-unread"),
              Click(".checkpoints-reopen"), WaitFor(".checkpoint"),
              Eval(R"js(() => [...document.querySelectorAll(".checkpoint > span")].map((s) => s.textContent))js"),
              Eval(R"js(() => document.querySelectorAll(".checkpoints-unread").length)js"),
              // The conversation is drawn anew with its turn's rewind, which offers it.
              WaitFor("#stage .history-rewind"), Click("#stage .history-rewind"), WaitFor(".rewind-offer")})},
      [](Scenarios& s, const std::vector<BrowserRun>& runs) {
        ASSERT_EQ(runs.size(), 3u);
        const Json& r = runs[1].results;
        ASSERT_EQ(r.size(), 9u) << r.dump(1);
        EXPECT_EQ(r[8], 0);
        const std::tuple<size_t, std::string, std::string, std::string, std::string> said[] = {
            {0, "This session's checkpoints cannot be read, so none are listed.",
             "checkpoint recovery blocked: recover interrupted workspace rewind: scan workspace rewind recovery: ",
             "Put back what the reason names (the session's checkpoint folder beside its transcript), then open the "
             "session again.",
             "Open the session again"},
            {3, "无法读取此会话的检查点，因此没有列出任何检查点。", "检查点的恢复受阻：恢复中断的回退：查找回退的恢复记录：",
             "把原因中提到的内容（会话记录旁的检查点文件夹）放回原处，然后重新打开会话。", "重新打开会话"},
            {5, "無法讀取此工作階段的檢查點，因此沒有列出任何檢查點。", "檢查點的復原受阻：復原中斷的回退：尋找回退的復原記錄：",
             "把原因中提到的內容（工作階段記錄旁的檢查點資料夾）放回原處，然後重新開啟工作階段。", "重新開啟工作階段"}};
        for (const auto& [at, what, why, next, reopen] : said) {
          const Json& shown = r[at];
          ASSERT_EQ(shown.size(), 4u) << shown;
          EXPECT_EQ(shown[0], what);
          EXPECT_TRUE(shown[1].get<std::string>().starts_with(why)) << shown[1];
          EXPECT_GT(shown[1].get<std::string>().size(), why.size()) << "the cause follows the frame";
          EXPECT_EQ(shown[2], next);
          EXPECT_EQ(shown[3], reopen);
          EXPECT_EQ(r[at + 1], Json::array()) << "the layout, " << at;
        }
        // English words stay English, the cause's too.
        EXPECT_EQ(r[1], Json::array()) << "the layout";
        EXPECT_EQ(r[2], Json::array({760, 480, "18px"}));
        EXPECT_EQ(r[7], Json::array({760, 480, "18px"}));
        for (const Json& line : r[0]) {
          const std::string text = line.get<std::string>();
          EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
              << text;
        }
        const Json& again = runs[2].results;
        ASSERT_EQ(again.size(), 2u) << again.dump(1);
        ASSERT_EQ(again[0].size(), 1u) << again[0];
        EXPECT_NE(again[0][0].get<std::string>().find("write one"), std::string::npos) << again[0];
        EXPECT_EQ(again[1], 0);
        EXPECT_EQ(s.app_.rewind_pages().CheckpointsBlockedForTab(s.GlobalID()), "");
        EXPECT_EQ(s.FileText("notes.txt"), "one\n");
      }};
  row.prepare = [](Scenarios& s) {
    static_cast<LanguagePages&>(s).Desktop("language = \"en\"\nscale = \"xxlarge\"");
  };
  // Between the loads, what happens to the folder outside the program: the first
  // time it becomes a file and the session is opened anew (another, then this one),
  // so its store reads the journal; the second time the folder is put back.
  row.between = [](Scenarios& s, size_t load) {
    const std::string first = s.GlobalTab()->ctrl->SessionPath();
    const std::string journal = checkpoint::JournalDirForTranscript(first);
    const std::string aside = journal + ".aside";
    auto& resume = s.app_.session_pages().resume();
    if (load == 0) {
      provider::Message user;
      user.role = "user";
      user.content = "elsewhere";
      const std::string other = s.GlobalTab()->ctrl->SessionDir() + "/other.jsonl";
      ASSERT_FALSE(agent::Save(*agent::NewSessionWithMessages({user}), other));
      ASSERT_TRUE(resume.ResumeSessionForTab(s.GlobalID(), other));
      std::filesystem::rename(journal, aside);
      s.Write(journal, "not a folder\n");
      ASSERT_TRUE(resume.ResumeSessionForTab(s.GlobalID(), first));
      ASSERT_NE(s.app_.rewind_pages().CheckpointsBlockedForTab(s.GlobalID()), "");
    } else {
      std::filesystem::remove(journal);
      std::filesystem::rename(aside, journal);
    }
  };
  return row;
}

// The outcome of a delivery whose push the target refused, as the review shows it.
constexpr const char* kLangDelivered = R"js(() => document.querySelector(".review-done")?.textContent ?? null)js";

// A commit delivered whose push the target refuses (its branch is checked out there):
// the review says the outcome and, as a text of its own, what git said; each language
// the person switches to while it shows turns the outcome and the frame of git's words,
// and git's words stay as git wrote them.
Scenario LangPushRefusedRow() {
  Scenario row{
      "ARefusedPushsOutcomeAndWhatGitSaidTurnWithEachLanguage",
      [](Scenarios& s) {
        i18n::DetectLanguage("en");
        const std::string repo = s.Dir("repo");
        s.Git(repo, {"init", "-q", "-b", "main"});
        s.Git(repo, {"config", "user.name", "R Reviewer"});
        s.Git(repo, {"config", "user.email", "r@example.com"});
        s.Write(repo + "/a.txt", "alpha\n");
        s.Git(repo, {"add", "a.txt"});
        s.Git(repo, {"commit", "-qm", "first"});
        const std::string target = s.Dir("target");
        s.Git(s.Dir(""), {"clone", "-q", repo, target});
        s.Git(repo, {"remote", "add", "origin", target});
        s.Git(repo, {"fetch", "-q", "origin"});
        s.Git(repo, {"branch", "-q", "--set-upstream-to=origin/main", "main"});
        s.model_.Push(testing::ToolCall("w1", "write_file", Json{{"path", "a.txt"}, {"content", "alpha, delivered\n"}}));
        s.model_.Push(testing::Answer("", {"Written."}));
      },
      {Steps({OpenProject("$ROOT/repo", 2), Select("Approval", "auto"), WaitText(".status-mode", "auto"),
              Type("write the file"), WaitCount(".turn-end", 1), Control("Changes"), Click(".changes-review-open"),
              WaitFor(".review-panel[data-shown=turn]"), Select("'Review scope'", "session"),
              WaitFor(".review-panel[data-shown=session]"), Json{{"fill", {".review-message", "Deliver a"}}},
              Click(".review-push"), Click(".review-preview"), WaitFor(".review-plan"), Click(".review-apply"),
              WaitFor(".review-done"), Eval(kLangDelivered), LangSwitchTo("zh", "设置"),
              WaitText(".review-done", "Git 的说明"), Eval(kLangDelivered), LangSwitchTo("zh-TW", "設定"),
              WaitText(".review-done", "Git 的說明"), Eval(kLangDelivered), LangSwitchTo("en", "Settings"),
              WaitText(".review-done", "Git said"), Eval(kLangDelivered)})},
      [](Scenarios& s, const std::vector<BrowserRun>& runs) {
        const Json& r = runs[0].results;
        ASSERT_EQ(r.size(), 4u) << r.dump(1);
        const std::string hash = s.Git(s.Dir("repo"), {"rev-parse", "--short=10", "HEAD"});
        const std::string git_said = "(branch is currently checked out)";
        const std::string english = "Committed " + hash + " on main, needs attention: the push to origin failed. Git said: ";
        const std::pair<std::string, std::string> said[] = {
            {english, ""},
            {"已提交 main 上的 " + hash + "，需要处理：推送到 origin 失败。 Git 的说明：", "Git said"},
            {"已提交 main 上的 " + hash + "，需要處理：推送到 origin 失敗。 Git 的說明：", "Git said"},
            {english, "Git 的"},
        };
        for (size_t i = 0; i < r.size(); ++i) {
          const std::string text = r[i].is_string() ? r[i].get<std::string>() : r[i].dump();
          EXPECT_TRUE(text.starts_with(said[i].first)) << i << ": " << text;
          EXPECT_NE(text.find(git_said), std::string::npos) << i << ": " << text;
          if (!said[i].second.empty()) {
            EXPECT_EQ(text.find(said[i].second), std::string::npos) << i << ": " << text;
          }
        }
        // The commit stays, and the target's branch is as it was.
        EXPECT_EQ(s.Git(s.Dir("repo"), {"show", "HEAD:a.txt"}), "alpha, delivered");
        EXPECT_EQ(s.Git(s.Dir("target"), {"rev-list", "--count", "main"}), "1");
      }};
  return row;
}

// The refusal a commit's preview met, as the review shows it: its words and whether it
// offers a new preview.
constexpr const char* kLangReplan = R"js(() => {
  const el = document.querySelector(".review-said > div");
  return el ? [el.className, el.textContent] : null;
})js";

// A commit previewed in a Simplified window, then the branch moves on (a commit the
// person made from the composer): the apply is refused in the interface's language,
// nothing is committed, and the review offers a new preview, which it knows by the
// refusal's mark rather than by words that are no longer English.
Scenario LangStalePlanRow() {
  Scenario row{
      "AStalePlanIsSaidInSimplifiedChineseAndOffersANewPreview",
      [](Scenarios& s) {
        i18n::DetectLanguage("en");
        const std::string repo = s.Dir("repo");
        s.Git(repo, {"init", "-q", "-b", "main"});
        s.Git(repo, {"config", "user.name", "R Reviewer"});
        s.Git(repo, {"config", "user.email", "r@example.com"});
        s.Write(repo + "/a.txt", "alpha\n");
        s.Git(repo, {"add", "a.txt"});
        s.Git(repo, {"commit", "-qm", "first"});
        s.model_.Push(
            testing::ToolCall("w1", "write_file", Json{{"path", "a.txt"}, {"content", "alpha, reviewed\n"}}));
        s.model_.Push(testing::Answer("", {"Written."}));
      },
      {Steps({OpenProject("$ROOT/repo", 2), Select("Approval", "auto"), WaitText(".status-mode", "auto"),
              Type("write the file"), WaitCount(".turn-end", 1), LangSwitchTo("zh", "设置"), Control("更改"),
              Click(".changes-review-open"), WaitFor(".review-panel[data-shown=turn]"),
              Select("'审查范围'", "session"), WaitFor(".review-panel[data-shown=session]"),
              Json{{"fill", {".review-message", "Deliver a"}}}, Click(".review-preview"),
              WaitFor(".review-plan"), Type("!git commit -q --allow-empty -m 'moved on'"),
              WaitCount(".turn-end", 2), Click(".review-apply"), WaitFor(".review-replan"),
              Eval(kLangReplan),
              // In sight while the person switches the language, the line turns whole,
              // the back end's reason with it.
              LangSwitchTo("zh-TW", "設定"), Eval(kLangReplan), LangSwitchTo("en", "Settings"),
              Eval(kLangReplan)})},
      [](Scenarios& s, const std::vector<BrowserRun>& runs) {
        const Json& r = runs[0].results;
        ASSERT_EQ(r.size(), 3u) << r.dump(1);
        EXPECT_EQ(r[0], Json::array({"review-replan notice-warn",
                                     "没有提交任何内容：工作区自预览后已变化（这次提交的预览已过时：HEAD "
                                     "已改变）。请重新预览提交。"}))
            << r[0];
        EXPECT_EQ(r[1], Json::array({"review-replan notice-warn",
                                     "沒有提交任何內容：工作區自預覽後已變更（這次提交的預覽已過時：HEAD "
                                     "已改變）。請重新預覽提交。"}))
            << r[1];
        EXPECT_EQ(r[2], Json::array({"review-replan notice-warn",
                                     "Nothing was committed: the workspace changed since the preview (review "
                                     "delivery plan is stale: HEAD changed). Preview the commit again."}))
            << r[2];
        // Only the person's own commit is on the branch; the file is as the agent left
        // it, and nothing is staged.
        const std::string repo = s.Dir("repo");
        EXPECT_EQ(s.Git(repo, {"log", "--format=%s", "main"}), "moved on\nfirst");
        EXPECT_EQ(s.Git(repo, {"diff", "--name-only"}), "a.txt");
        EXPECT_EQ(s.Git(repo, {"diff", "--cached", "--name-only"}), "");
      }};
  return row;
}

// The global tab's conversation cannot be described on disk (a folder took the place
// of its description's file): its close, asked for in a Simplified window, is refused
// with the reason in the interface's language; the tab stays, and the notice in sight
// turns whole into Traditional Chinese with the language.
Scenario LangRefusedCloseRow() {
  Scenario row{
      "ARefusedCloseIsSaidInEachChineseAndTheTabStays",
      [](Scenarios& s) {
        i18n::DetectLanguage("en");
        s.Dir("work");
        const std::string path = s.GlobalTab()->session_path;
        ASSERT_FALSE(path.empty());
        const std::string meta = agent::BranchMetaPath(path);
        std::filesystem::remove(meta);
        std::filesystem::create_directories(meta + "/kept");
      },
      {Steps({OpenProject("$ROOT/work", 2), LangSwitchTo("zh", "设置"), Click(".tab:not(.active) .tab-close"),
              WaitFor("#notices .notice"), Eval(kLangNoticesInSight), LangSwitchTo("zh-TW", "設定"),
              Eval(kLangNoticesInSight), Eval(R"js(() => document.querySelectorAll("#tabs .tab").length)js")})},
      [](Scenarios& s, const std::vector<BrowserRun>& runs) {
        const Json& r = runs[0].results;
        ASSERT_EQ(r.size(), 3u) << r.dump(1);
        const std::string meta = agent::BranchMetaPath(s.GlobalTab()->session_path);
        EXPECT_EQ(r[0], Json::array({Json::array({"关闭标签页失败：关闭标签页前保存当前会话的信息：读取 " + meta +
                                                      "：这不是普通文件",
                                                  "关闭"})}))
            << r[0];
        EXPECT_EQ(r[1], Json::array({Json::array({"關閉分頁失敗：關閉分頁前儲存目前工作階段的資訊：讀取 " + meta +
                                                      "：這不是一般檔案",
                                                  "關閉"})}))
            << r[1];
        EXPECT_EQ(r[2], 2);
        EXPECT_NE(s.app_.tab_registry().TabByID(s.GlobalID()), nullptr);
        EXPECT_TRUE(std::filesystem::is_directory(meta + "/kept"));
      }};
  // The notice as the load left it, in the language it ended in.
  row.notice = "關閉分頁失敗：";
  return row;
}

// A rewind's plan applied, then applied again from the same preview, in each view that
// offers it (the checkpoints panel, then, once the page loads again, the conversation's
// turn): the second apply is refused, and the refusal, said in the window's language
// of then (English, then Traditional Chinese), turns whole with each language the
// person switches to while it is in sight; the file stays as the first rewind left it.
Scenario LangRefusedRewindRow() {
  constexpr const char* kWarnings =
      R"js(() => [...document.querySelectorAll("#notices .notice-warn .notice-words")].map((e) => e.textContent))js";
  Scenario row{
      "ARefusedRewindTurnsWithTheLanguage",
      [](Scenarios& s) {
        i18n::DetectLanguage("en");
        s.model_.Push(testing::ToolCall("w1", "write_file", Json{{"path", "notes.txt"}, {"content", "one\n"}}));
        s.model_.Push(testing::Answer("", {"Wrote one."}));
      },
      {Steps({WaitText(".status-ready", "Ready"), Select("Approval", "auto"), WaitText(".status-mode", "auto"),
              Type("write one"), WaitCount(".turn-end", 1), Control("Checkpoints"),
              Click(".checkpoint:has-text('write one') button:text-is('Rewind code…')"),
              WaitFor(".checkpoint .rewind-preview > button"), Click(".checkpoint .rewind-preview > button"),
              WaitFor(".checkpoint .rewind-result"), Click(".checkpoint .rewind-preview > button"),
              WaitFor("#notices .notice-warn"), Eval(kWarnings), LangSwitchTo("zh", "设置"), Eval(kWarnings),
              LangSwitchTo("zh-TW", "設定"), Eval(kWarnings)}),
       Steps({WaitText(".status-ready", "就緒"), Click("#stage .history-rewind"),
              Click(".rewind-offer button:text-is('回退程式碼…')"), WaitFor(".rewind-offer .rewind-preview > button"),
              Click(".rewind-offer .rewind-preview > button"), WaitFor(".rewind-offer .rewind-result"),
              Click(".rewind-offer .rewind-preview > button"), WaitFor("#notices .notice-warn"), Eval(kWarnings),
              LangSwitchTo("en", "Settings"), Eval(kWarnings), LangSwitchTo("zh-TW", "設定"), Eval(kWarnings)})},
      [](Scenarios& s, const std::vector<BrowserRun>& runs) {
        ASSERT_EQ(runs.size(), 2u);
        const Json en = Json::array({"restore plan not found"});
        const Json zh = Json::array({"找不到这次回退的计划"});
        const Json tw = Json::array({"找不到這次回退的計劃"});
        EXPECT_EQ(runs[0].results, Json::array({en, zh, tw})) << runs[0].results.dump(1);
        EXPECT_EQ(runs[1].results, Json::array({tw, en, tw})) << runs[1].results.dump(1);
        EXPECT_FALSE(std::filesystem::exists(s.GlobalTab()->place.workspace_root + "/notes.txt"));
      }};
  // Each load's refusal as it left it, in the language it ended in.
  row.notice = "找不到這次回退的計劃";
  return row;
}

const Scenario kLanguageRows[] = {
    LangRefusedCloseRow(),
    LangRefusedRewindRow(),
    LangPushRefusedRow(),
    LangStalePlanRow(),
    LangUnreadCheckpointsRow(),
    {"AnEnglishInterfaceShowsNoChineseOfItsOwn",
     [](Scenarios& s) {
       i18n::DetectLanguage("en");
       // The revision's restore asks first in the window's own dialog.
       shell::RecordingWindow::Answers confirm;
       confirm.pressed_button = "Restore";
       s.window_.SetAnswers(confirm);
       s.model_.Push(testing::Answer("", {kLangModelAnswer}));
       LangSeedItem(s, "tide", "Harbour hours", kLangUserBody);
       LangSeedItem(s, "port", kLangUserTitle, "Ferries run hourly from the north quay.");
       static_cast<LanguagePages&>(s).Append(
           "[[bot.connections]]\nid = \"off\"\nprovider = \"feishu\"\nlabel = \"Off bot\"\nenabled = false\n"
           "[[bot.connections]]\nid = \"nosecret\"\nprovider = \"feishu\"\nlabel = \"No secret\"\nenabled = true\n"
           "status = \"connected\"\n[bot.connections.credential]\napp_secret_env = \"LANG_UNSET_BOT_SECRET\"\n");
     },
     {Steps({WaitText(".status-ready", "Ready"), Type("when does the tide turn?"), WaitFor(".turn-end"),
             Eval(kHanShown, LangMask()),
             // The knowledge panel and the library with the back end's own texts in it.
             LangOpenLibrary(), Eval(kHanShown, LangMask()), Click(".knowledge-run-check"),
             WaitFor(".knowledge-health-score"), Eval(kHanShown, LangMask()),
             Click(".knowledge-page-open"), WaitFor(".knowledge-wiki-page"), Click(".knowledge-wiki-edit"),
             WaitFor(".knowledge-wiki-form"),
             Json{{"fill", {"textarea[aria-label='Wiki body']", "The harbour closes at nine. Boats leave at six."}}},
             Click(".knowledge-wiki-save"), WaitText(".knowledge-wiki-body", "closes at nine"),
             Click(".knowledge-revision[data-revision='1'] .knowledge-revision-restore"),
             WaitCount(".knowledge-revision", 3), Eval(kHanShown, LangMask()),
             Json{{"fill", {"input[aria-label='Search knowledge']", "harbour"}}},
             Press("input[aria-label='Search knowledge']", "Enter"), WaitFor(".knowledge-hit"),
             WaitFor(".knowledge-search-plan"), Eval(kHanShown, LangMask()),
             Click(".knowledge-hit .knowledge-hit-graph"), WaitFor(".knowledge-graph-drawing"),
             Eval(kHanShown, LangMask()), Click(".knowledge-library-back"), WaitFor("#knowledge-library[hidden]"),
             // Every settings page, then the bots page's check of each connection.
             LangOpenSettings(), Eval(kEverySettingsPage, Json{{"mask", LangMask()}, {"check", kHanShown}}),
             Click(".settings-nav-item[data-page=bots]"), WaitFor(".bot-connection[data-connection=off] .bot-diagnose"),
             Click(".bot-connection[data-connection=off] .bot-diagnose"),
             Click(".bot-connection[data-connection=nosecret] .bot-diagnose"),
             WaitFor(".bot-connection[data-connection=off] .bot-check-result:not([data-pending]) [data-fact=code]"),
             WaitFor(".bot-connection[data-connection=nosecret] .bot-check-result:not([data-pending]) [data-fact=code]"),
             Eval(kHanShown, LangMask()),
             Eval(R"js(() => [...document.querySelectorAll(".bot-check-result [data-fact=message]")].map((e) => e.textContent))js")})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 10u) << r;
       for (size_t i = 0; i + 1 < r.size(); ++i) LangExpectNoHan(Json::array({r[i]}), "step " + std::to_string(i));
       // The bot checks said what they found in English.
       // The variable's name is kept from the page, as every secret's name is.
       EXPECT_EQ(r[9], Json::array({"The connection is saved but not turned on.", "[redacted-env] is not set."}))
           << r[9];
       // The pages walked were all of them.
       EXPECT_GE(r[7].size(), 10u) << r[7];
     }},
    // Two sources say different things under one title: their claims, made from the
    // sources with the library's fixed predicate, conflict; the person keeps one, and
    // the page is written again from its claims. The list and the page read it in the
    // interface's language, while the stored page keeps the bytes searches and the
    // model read, and the edit starts from them; in the smallest window at the largest
    // text the library's views keep their layout.
    LangClaimsRow("AnEnglishLibraryShowsAPageWrittenFromItsClaimsInEnglish", "en", false),
    LangClaimsRow("ASimplifiedChineseLibraryShowsAPageWrittenFromItsClaimsInSimplifiedChinese", "zh", false),
    LangClaimsRow("ATraditionalChineseLibraryShowsAPageWrittenFromItsClaimsInTraditionalChinese", "zh-TW", false),
    LangClaimsRow("APageWrittenFromItsClaimsReadsInEnglishInTheSmallestWindowAtTheLargestText", "en", true),
    LangClaimsRow("APageWrittenFromItsClaimsReadsInSimplifiedChineseInTheSmallestWindowAtTheLargestText", "zh", true),
    LangClaimsRow("APageWrittenFromItsClaimsReadsInTraditionalChineseInTheSmallestWindowAtTheLargestText", "zh-TW", true),
    {"AnEnglishLibraryShowsWhatTheLibraryStoredInEnglish",
     [](Scenarios& s) {
       i18n::DetectLanguage("en");
       LangSeedItem(s, "tide", "Harbour hours", kLangUserBody);
       LangSeedItem(s, "port", "Ferry times", "Ferries run hourly from the north quay.");
       LangSeedPartlyDeleted(s);
       // Two items merged without a title take the library's stored fallback title.
       auto service = s.app_.knowledge()->OrvelKnowledge();
       ASSERT_TRUE(service) << service.error().Text();
       knowledge::govern::ResolveConflictRequest merge;
       merge.item_ids = {"item-tide", "item-port"};
       merge.resolution = "merge";
       merge.merged_body = "Boats and ferries keep to the tide.";
       auto merged = knowledge::govern::ResolveConflict(Context::Background(), **service, merge);
       ASSERT_TRUE(merged) << merged.error().Text();
       ASSERT_EQ(merged->back().title, "合并后的知识");
     },
     {Steps({WaitText(".status-ready", "Ready"), LangOpenLibrary(), Eval(kHanShown, LangMask()),
             Click(".knowledge-page-open:text-is('Harbour guide')"), WaitFor(".knowledge-wiki-page"),
             WaitFor(".knowledge-revision"), Eval(kHanShown, LangMask()),
             Eval(R"js(() => ({
               revisions: [...document.querySelectorAll(".knowledge-revision")].map((e) => e.textContent),
               library: document.querySelector("#knowledge-library").textContent.includes("Merged knowledge"),
             }))js")})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 4u) << r;
       for (size_t i = 0; i + 1 < r.size(); ++i) LangExpectNoHan(Json::array({r[i]}), "step " + std::to_string(i));
       // What was shown is the stored texts' English, not their absence.
       ASSERT_EQ(r[3]["revisions"].size(), 1u) << r[3];
       EXPECT_NE(r[3]["revisions"][0].get<std::string>().find("Removed a deleted source and what was made from it"),
                 std::string::npos)
           << r[3];
       EXPECT_EQ(r[3]["library"], true) << r[3];
     }},
    {"SwitchedToChineseTheSettingsLeaveNoEnglishWordsOfTheirOwn",
     [](Scenarios&) { i18n::DetectLanguage("en"); },
     {Steps({WaitText(".status-ready", "Ready"), LangOpenSettings(), Click(".settings-nav-item[data-page=general]"),
             WaitFor("[data-field=general-language]"), WaitFor(".settings-status:not([data-pending])"),
             Json{{"select", {"[data-field=general-language]", "zh"}}}, WaitText("#settings .settings-header h1", "设置"),
             Eval(kEverySettingsPage, Json{{"mask", LangMask()}, {"check", kLangEnglishShown}})})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 1u) << r;
       EXPECT_GE(r[0].size(), 10u) << r[0];
       for (const auto& [page, found] : r[0].items()) EXPECT_EQ(found, Json::array()) << "page " << page;
       // The back end's catalogue switched with the page.
       EXPECT_EQ(i18n::ActiveLanguage(), "zh");
     }},
    {"SwitchedToChineseTheWorkbenchLeavesNoEnglishWordsOfItsOwn",
     [](Scenarios& s) {
       i18n::DetectLanguage("en");
       s.model_.Push(testing::Answer("", {kLangModelAnswer}));
     },
     {Steps({WaitText(".status-ready", "Ready"), Type("when does the tide turn?"), WaitFor(".turn-end"),
             LangOpenSettings(), Click(".settings-nav-item[data-page=general]"),
             WaitFor("[data-field=general-language]"), WaitFor(".settings-status:not([data-pending])"),
             Json{{"select", {"[data-field=general-language]", "zh"}}}, WaitText("#settings .settings-header h1", "设置"),
             Click(".settings-back"), WaitFor("#settings[hidden]"), WaitText(".status-ready", "就绪"),
             // The frame, the conversation, the composer, the tab strip and the status row.
             Eval(kLangEnglishWorkbench, LangMask()),
             // The session's menu, and the panels it opens.
             Click("#session-controls .session-more > summary"), WaitFor("#session-controls .session-more[open]"),
             Eval(kLangEnglishWorkbench, LangMask()),
             Click("#session-controls button:text-is('上下文')"), WaitFor(".panel-context"),
             Eval(kLangEnglishWorkbench, LangMask()),
             Click("#session-controls .session-more > summary"), Click("#session-controls button:text-is('记忆')"),
             WaitFor(".remember"), Eval(kLangEnglishWorkbench, LangMask()),
             // The sessions list, its rows and a row's preview.
             Click("#session-sidebar > summary"), WaitFor(".session-row"), Eval(kLangEnglishWorkbench, LangMask()),
             Click(".session-row .session-preview-open"), WaitFor(".session-preview .preview-head"),
             Eval(kLangEnglishWorkbench, LangMask()),
             Eval(R"js(() => [document.querySelector("#composer .send")?.textContent, document.querySelector("#composer textarea")?.placeholder,
                             document.querySelector(".tree-project .tree-label")?.textContent, document.querySelector(".status-workspace")?.textContent])js")})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 7u) << r;
       for (size_t i = 0; i + 1 < r.size(); ++i) EXPECT_EQ(r[i], Json::array()) << "step " << i;
       // The composer built before the language changed is drawn again in it.
       // The global folder the back end names by its fixed word shows by what it is.
       EXPECT_EQ(r[6], Json::array({"发送", "给代理发消息   （Enter 发送，! 运行 shell 命令）", "全局", "全局"})) << r[6];
       EXPECT_EQ(i18n::ActiveLanguage(), "zh");
     }},
    // At the smallest window and the largest text, switched to Chinese: the library
    // filled through the back end (notes made into wiki pages, a context receipt, a
    // knowledge set, a deletion left unfinished, a health check, an alias rule), a wiki
    // page with its revisions, its edit and its archive, its focus graph, and a search
    // hit put aside in the tab's panel, each without an English word of the page's own
    // and with nothing running past the library's sides.
    {"SwitchedToChineseTheLibrarysViewsAtTheSmallestWindowAndLargestTextSpeakChineseAndFit",
     [](Scenarios& s) {
       LangSeedItem(s, "tide", "Harbour hours", kLangUserBody);
       LangSeedItem(s, "gone", "Old ferry notes", "The old ferry ran on Sundays.");
       auto service = s.app_.knowledge()->OrvelKnowledge();
       ASSERT_TRUE(service) << service.error().Text();
       knowledge::search::AssembleContextRequest assemble;
       assemble.search.query = "harbour";
       assemble.provider = "loop";
       assemble.model = "m";
       auto assembled = knowledge::search::AssembleContext(Context::Background(), **service, assemble);
       ASSERT_TRUE(assembled) << assembled.error().Text();
       ASSERT_FALSE(assembled->blocks.empty());
       auto set = knowledge::govern::SaveKnowledgeSet(Context::Background(), **service, {.name = "Harbour set", .query = "harbour"});
       ASSERT_TRUE(set) << set.error().Text();
       std::vector<std::string> gone{"item-gone"};
       auto job = knowledge::govern::StartDeletion(Context::Background(), **service, gone);
       ASSERT_TRUE(job) << job.error().Text();
       // Of the tab's project, where the tab's panel searches.
       auto project = s.app_.knowledge()->KnowledgeProjectIDForTab(s.GlobalID());
       ASSERT_TRUE(project) << project.error().Text();
       // A note the person wrote, with no evidence of its own, so that it stays an item
       // and the panel's search finds the item itself.
       knowledge::Source source = knowledge::testing::WorldSource("src-deploy", {"read", "index"}, "file");
       knowledge::KnowledgeItem item = knowledge::testing::WorldItem("item-deploy", {source.id}, {});
       item.title = "部署清单";
       item.body = "部署清单：部署服务的步骤。";
       item.project_ids = {*project};
       item.valid_to.reset();
       std::vector<knowledge::CommitValue> values{knowledge::MakeCommitValue("source", source.id, source).value(),
                                                  knowledge::MakeCommitValue("knowledge_item", item.id, item).value()};
       ASSERT_TRUE(knowledge::commitValues(Context::Background(), (*service)->store(), "", "language test", values));
     },
     {Steps({WaitText(".status-ready", "Ready"), LangOpenSettings(), Click(".settings-nav-item[data-page=general]"),
             WaitFor("[data-field=general-language]"), WaitFor(".settings-status:not([data-pending])"),
             Json{{"select", {"[data-field=general-language]", "zh"}}}, WaitText("#settings .settings-header h1", "设置"),
             Click(".settings-back"), WaitFor("#settings[hidden]"), WaitText(".status-ready", "就绪"),
             Json{{"viewport", {760, 480}}},
             // A hit of the tab's panel put aside: its line and the way back.
             Control("知识"), WaitFor(".knowledge-request"),
             Json{{"fill", {".knowledge-request", "知识库里有没有跟部署相关的资料"}}}, Click(".knowledge-plan"),
             WaitFor(".knowledge-hit[data-object='item-deploy'] .knowledge-hit-archive"),
             LangLibraryLook("hit", ".knowledge-hit-lifecycle"),
             Click(".knowledge-hit[data-object='item-deploy'] .knowledge-hit-archive"),
             WaitFor(".knowledge-put-aside-item[data-object='item-deploy']"),
             LangLibraryLook("put-aside", ".knowledge-put-aside"),
             // The library's lists, after a health check and a new alias rule.
             WaitFor(".knowledge-library-open"), Click(".knowledge-library-open"),
             WaitFor("#knowledge-library:not([hidden]) .knowledge-overview"), Click(".knowledge-run-check"),
             WaitFor(".knowledge-health-score"), Click(".knowledge-alias-new"),
             Json{{"fill", {".knowledge-alias-form label:nth-child(1) input", "harbour"}}},
             Json{{"fill", {".knowledge-alias-form label:nth-child(2) input", "port, quay"}}},
             Click(".knowledge-alias-save"), WaitFor(".knowledge-aliases .knowledge-alias"),
             WaitFor(".knowledge-deletions .knowledge-deletion-resume"), WaitFor(".knowledge-receipts .knowledge-receipt"),
             LangLibraryLook("lists", kLangLibraryLists),
             // A wiki page, edited once, then archived.
             Click(".knowledge-page-row:has-text('Harbour hours') .knowledge-page-open"), WaitFor(".knowledge-wiki-page"),
             Click(".knowledge-wiki-edit"), WaitFor(".knowledge-wiki-form"), LangLibraryLook("edit", kLangLibraryView),
             Json{{"fill", {".knowledge-wiki-body-field", "The harbour closes at nine."}}},
             Json{{"fill", {".knowledge-wiki-form label:nth-child(6) input", "later closing"}}},
             Click(".knowledge-wiki-save"), WaitCount(".knowledge-revision", 2), LangLibraryLook("page", kLangLibraryView),
             // Its focus graph.
             Click(".knowledge-wiki-graph"), WaitFor(".knowledge-graph-drawing"), LangLibraryLook("graph", kLangLibraryView),
             Eval(R"js(() => [document.querySelector(".knowledge-graph h3").textContent,
                             document.querySelector(".knowledge-graph-counts").textContent])js"),
             // The page opened again from the list and archived.
             Click(".knowledge-page-row:has-text('Harbour hours') .knowledge-page-open"), WaitFor(".knowledge-wiki-archived"),
             Click(".knowledge-wiki-archived"), WaitText(".knowledge-wiki-state", "已归档"),
             LangLibraryLook("archived", kLangLibraryView)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       std::vector<Json> found;
       for (const Json& r : runs[0].results)
         if (r.is_array()) found.push_back(r);
       // Seven views, each read for its words, measured whole and laid out; after the
       // sixth, the graph's own words.
       ASSERT_EQ(found.size(), 7u * 3u + 1u) << Json(runs[0].results).dump(1);
       const Json graph = found[18];
       found.erase(found.begin() + 18);
       for (size_t i = 0; i < found.size(); ++i) EXPECT_EQ(found[i], Json::array()) << "view " << i / 3 << ", check " << i % 3;
       EXPECT_EQ(graph[0], "“Harbour hours”的焦点图") << graph;
       EXPECT_TRUE(std::regex_match(graph[1].get<std::string>(), std::regex(R"(\d+ 个对象，\d+ 条连接，\d+ 个分组)"))) << graph;
       EXPECT_EQ(i18n::ActiveLanguage(), "zh");
     },
     nullptr,
     // The largest text the appearance page offers.
     [](Scenarios& s) { static_cast<LanguagePages&>(s).Desktop("scale = \"xxlarge\""); }},
    // A wiki page left open in the library while the language changes is said again in
    // the new one, as are the library's lists (the back end's texts in them read again)
    // and the view's close button.
    {"AWikiPageLeftOpenFollowsAChangeOfLanguage",
     [](Scenarios& s) {
       i18n::DetectLanguage("en");
       LangSeedItem(s, "tide", "Harbour hours", kLangUserBody);
     },
     {Steps({WaitText(".status-ready", "Ready"), LangOpenLibrary(), Click(".knowledge-run-check"),
             WaitText(".knowledge-event[data-kind=lint] .knowledge-event-summary", "Knowledge health check finished"),
             Click(".knowledge-page-open"),
             WaitFor(".knowledge-wiki-page .knowledge-wiki-state"), Eval(kLangOpenPageWords), LangOpenSettings(),
             Click(".settings-nav-item[data-page=general]"), WaitFor("[data-field=general-language]"),
             WaitFor(".settings-status:not([data-pending])"), Json{{"select", {"[data-field=general-language]", "zh"}}},
             WaitText("#settings .settings-header h1", "设置"), Click(".settings-back"), WaitFor("#settings[hidden]"),
             WaitText(".knowledge-wiki-state", "此页面处于使用中。"), WaitText(".knowledge-items h3", "知识条目"),
             // What the back end says in the lists (an event's summary) is read again in the new language.
             WaitText(".knowledge-event[data-kind=lint] .knowledge-event-summary", "知识健康检查完成"),
             Eval(kLangOpenPageWords)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 3u) << r;
       EXPECT_EQ(r[0], Json::array()) << "the English panel holds no Chinese of its own";
       EXPECT_EQ(r[1], Json::array({"Close", "This page is active.", "Edit", "Revisions, newest first", "Knowledge items (1)"})) << r[1];
       EXPECT_EQ(r[2], Json::array({"关闭", "此页面处于使用中。", "编辑", "修订，最新的在前", "知识条目 (1)"})) << r[2];
     }},
    {"SwitchedToChineseTheCardsPanelsAndMenusLeaveNoEnglishWordsOfTheirOwn",
     [](Scenarios& s) {
       i18n::DetectLanguage("en");
       // A repository with a changed file, for the changes and their review.
       s.Git(s.Root(), {"init", "-q"});
       s.Write(s.Root() + "/harbour.txt", "closed\n");
       s.Git(s.Root(), {"add", "."});
       s.Git(s.Root(), {"commit", "-qm", "harbour"});
       s.Write(s.Root() + "/harbour.txt", "open\n");
       // A command that waits for approval, refused; then a question, answered.
       s.model_.Push(ToolCall("b1", "bash", Bash("rm -rf build")));
       s.model_.Push(ToolCall("q1", "ask",
                              Json{{"questions", Json::array({Json{{"header", "Colour"},
                                                                   {"question", kLangModelQuestion},
                                                                   {"options", Json::array({Json{{"label", "red"}},
                                                                                            Json{{"label", "blue"}}})}}})}}));
       s.model_.Push(testing::Answer("", {kLangModelAnswer}));
     },
     {Steps({WaitText(".status-ready", "Ready"), LangOpenSettings(), Click(".settings-nav-item[data-page=general]"),
             WaitFor("[data-field=general-language]"), WaitFor(".settings-status:not([data-pending])"),
             Json{{"select", {"[data-field=general-language]", "zh"}}}, WaitText("#settings .settings-header h1", "设置"),
             Click(".settings-back"), WaitFor("#settings[hidden]"), WaitText(".status-ready", "就绪"),
             // The approval card, the question card, and the turn's end after them.
             Type("list the files"), WaitFor(".card.approval"), Eval(kLangEnglishWorkbench, LangCardsMask()),
             AnswerCard("拒绝", 1), WaitFor(".card.question"), Eval(kLangEnglishWorkbench, LangCardsMask()),
             Click(".card.question button:text-is('blue')"), Click(".card.question button:text-is('回答')"),
             WaitCount(".turn-end", 1), Eval(kLangEnglishWorkbench, LangCardsMask()),
             // The slash menu.
             Json{{"fill", {"#composer textarea", "/"}}}, WaitFor(".slash-menu .slash-item"),
             Eval(kLangEnglishWorkbench, LangCardsMask()), Json{{"fill", {"#composer textarea", ""}}},
             WaitGone(".slash-menu .slash-item"),
             // The changes, their review, the research and the jobs.
             Click("#session-controls .session-more > summary"), Click("#session-controls button:text-is('更改')"),
             WaitFor(".changes-panel .change-file"), Eval(kLangEnglishWorkbench, LangCardsMask()),
             Click(".changes-review-open"), WaitFor(".review-panel[data-shown]"),
             Eval(kLangEnglishWorkbench, LangCardsMask()),
             Click("#session-controls .session-more > summary"), Click("#session-controls button:text-is('研究')"),
             WaitFor("#side-pane .research-none"), Eval(kLangEnglishWorkbench, LangCardsMask()),
             Click("#session-controls .session-more > summary"), Click("#session-controls button:text-is('任务')"),
             WaitText("#side-pane", "没有后台任务。"), Eval(kLangEnglishWorkbench, LangCardsMask()),
             // The session menu's Compact, drawn in English first, is the compaction's word, not the density's.
             Eval(R"js(() => document.querySelector("#session-controls [data-words-context=conversation]")?.textContent)js")})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 9u) << r;
       for (size_t i = 0; i + 1 < r.size(); ++i) EXPECT_EQ(r[i], Json::array()) << "step " << i;
       EXPECT_EQ(r[8], "压缩");
     }},

    // Switched to Traditional Chinese, the whole program: every settings page, the
    // workbench with its cards, menus and panels, the sessions list, and the knowledge
    // panel and library with a health check, a wiki page and its focus graph. No view
    // keeps an English word of its own or a character only Simplified Chinese writes.
    {"SwitchedToTraditionalChineseEveryViewSpeaksItWithNoSimplifiedForms",
     [](Scenarios& s) {
       LangTraditionalWorld(s);
     },
     {LangTraditionalWalk(false)},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       // The turn typed in the Traditional window asks the model to answer in
       // Traditional Chinese, though the settings store "zh" for either script.
       const std::vector<std::string> requests = s.model_.Requests();
       ASSERT_FALSE(requests.empty());
       EXPECT_NE(requests.front().find("use Traditional Chinese for user-facing replies"), std::string::npos)
           << requests.front().substr(0, 2000);
       EXPECT_EQ(requests.front().find("use Simplified Chinese"), std::string::npos);
       // Its reasoning, Chinese taken from the person's words, is asked for in
       // Traditional Chinese too.
       const std::string asked = Json::parse(requests.front())["messages"].back().value("content", "");
       EXPECT_TRUE(asked.starts_with("<reasoning-language>\n")) << asked;
       EXPECT_NE(asked.find("請使用繁體中文"), std::string::npos) << asked;
       EXPECT_EQ(asked.find("请使用简体中文"), std::string::npos) << asked;
       const Json& r = runs[0].results;
       // Two walks of the settings, then two checks of each of the nineteen views.
       ASSERT_EQ(r.size(), 2u + 19u * 2u) << r.dump(1);
       for (size_t i = 0; i < 2; ++i) {
         EXPECT_GE(r[i].size(), 10u) << r[i];
         for (const auto& [page, found] : r[i].items()) EXPECT_EQ(found, Json::array()) << "settings walk " << i << ", page " << page;
       }
       for (size_t i = 2; i < r.size(); ++i) EXPECT_EQ(r[i], Json::array()) << "view " << (i - 2) / 2 << ", check " << (i - 2) % 2;
       EXPECT_EQ(i18n::ActiveLanguage(), "zh-TW");
       // The check knows the characters it looks for.
       EXPECT_NE(SimplifiedOnly().find("设"), std::string::npos);
       EXPECT_EQ(SimplifiedOnly().find("設"), std::string::npos);
     }},
    LangSchedConflictRow("AScheduledPromptChangedElsewhereIsSaidInSimplifiedChineseInTheSmallestWindowAtTheLargestText", "zh",
                         "“Renamed elsewhere”在本页读取之后已在别处（另一个 Kestrune 窗口或其文件中）被更改，因此您的更改没有保存。"
                         "列表现在显示它的当前内容；您的更改仍在表单中：再次保存即可用您的更改覆盖。"),
    LangSchedConflictRow("AScheduledPromptChangedElsewhereIsSaidInTraditionalChineseInTheSmallestWindowAtTheLargestText", "zh-TW",
                         "「Renamed elsewhere」在本頁讀取之後已在別處（另一個 Kestrune 視窗或其檔案中）被變更，因此您的變更沒有儲存。"
                         "清單現在顯示它的目前內容；您的變更仍在表單中：再次儲存即可用您的變更覆蓋。"),
    // The same walk in the smallest window at the largest text the appearance page
    // offers: nothing runs past its box or the window, nothing is cut off without a
    // sign, and the words are still all Traditional Chinese.
    LangHeldNoticeRow("AStartsHeldNoticeIsSaidInSimplifiedChineseInTheSmallestWindowAtTheLargestText", "zh", "就绪",
                      "此工作区不受信任，因此未应用它的设置 agent.planner_model。如要信任它，在其中运行 /hooks "
                      "trust，或在设置的“hooks”页面中信任它"),
    LangHeldNoticeRow("AStartsHeldNoticeIsSaidInTraditionalChineseInTheSmallestWindowAtTheLargestText", "zh-TW", "就緒",
                      "此工作區不受信任，因此未套用它的設定 agent.planner_model。如要信任它，在其中執行 /hooks "
                      "trust，或在設定的「hooks」頁面中信任它"),
    LangFailedStartRow("AStartThatFailedIsSaidInSimplifiedChineseInTheSmallestWindowAtTheLargestText", "zh",
                       "planner_model \"nope\" 不是已配置的模型", "发送", "工作区未能启动："),
    LangFailedStartRow("AStartThatFailedIsSaidInTraditionalChineseInTheSmallestWindowAtTheLargestText", "zh-TW",
                       "planner_model \"nope\" 不是已設定的模型", "傳送", "工作區未能啟動："),
    LangUnknownCommandRow("AnUnknownCommandIsSaidInSimplifiedChineseInTheSmallestWindowAtTheLargestText", "zh", "就绪",
                          "未知命令：/nope 看看"),
    LangUnknownCommandRow("AnUnknownCommandIsSaidInTraditionalChineseInTheSmallestWindowAtTheLargestText", "zh-TW", "就緒",
                          "未知命令：/nope 看看"),
    LangNewSessionRow("ANewSessionTypedInSimplifiedChineseIsShownInEveryViewInTheSmallestWindowAtTheLargestText",
                      "zh", "就绪", std::string(i18n::text::kNoticeNewSession.zh),
                      std::string(i18n::text::kIslandTitleNewSession.zh)),
    LangNewSessionRow("ANewSessionTypedInTraditionalChineseIsShownInEveryViewInTheSmallestWindowAtTheLargestText",
                      "zh-TW", "就緒", std::string(i18n::text::kNoticeNewSession.tw),
                      std::string(i18n::text::kIslandTitleNewSession.tw)),
    LangForkWhileATurnRunsRow("AForkWhileATurnRunsIsRefusedInSimplifiedChineseAndPassesWithTheTurn", "zh", "就绪",
                              "检查点", "分叉", "分叉失败：回合进行中，无法分叉"),
    LangForkWhileATurnRunsRow("AForkWhileATurnRunsIsRefusedInTraditionalChineseAndPassesWithTheTurn", "zh-TW", "就緒",
                              "檢查點", "分叉", "分叉失敗：回合進行中，無法分叉"),
    LangRendererFailedRow("AFailedLoadOfTheFormattingIsSaidInSimplifiedChineseInTheSmallestWindowAtTheLargestText", "zh",
                          "就绪", "加载对话的格式失败：在此期间回答以纯文本显示，稍后会自动重试"),
    LangRendererFailedRow("AFailedLoadOfTheFormattingIsSaidInTraditionalChineseInTheSmallestWindowAtTheLargestText",
                          "zh-TW", "就緒", "載入對話的格式失敗：在此期間回答以純文字顯示，稍後會自動重試"),
    LangNoticeTurnsRow(),
    LangForkRefusalTurnsRow(),
    LangCommandRefusalTurnsRow(),
    LangTranscriptRefusalTurnsRow(),
    LangSettingsRefusalInTheWindowsLanguageRow(),
    LangRewrittenInTheFileRow(),
    LangLateReadRow(),
    LangCommandWhileATurnRunsRow("ACommandTypedWhileATurnRunsIsRefusedInSimplifiedChineseAndAnsweredAfterIt", "zh",
                                 "就绪", "发送消息失败：回合进行中，本地命令（以 / 或 ! 开头）不能排队，请在回合结束后再输入",
                                 "1 轮"),
    LangCommandWhileATurnRunsRow("ACommandTypedWhileATurnRunsIsRefusedInTraditionalChineseAndAnsweredAfterIt", "zh-TW",
                                 "就緒", "傳送訊息失敗：回合進行中，本機命令（以 / 或 ! 開頭）不能排隊，請在回合結束後再輸入",
                                 "1 輪"),
    LangSessionCommandsRow("TheSessionsCommandsAnswerInSimplifiedChinese", "zh", "就绪",
                           {"未连接 MCP 服务器 — 在 kestrune.toml（[[plugins]]）或项目 .mcp.json 中添加",
                            "连接 MCP 服务器失败：没有名为 \"nope\" 的已配置 MCP 服务器", "还没有可以分支的内容", "分支：无",
                            "用法：/rewind [轮次] [code|conversation|both]", "启用 skill 失败：未知 skill：nope"}),
    LangSessionCommandsRow("TheSessionsCommandsAnswerInTraditionalChinese", "zh-TW", "就緒",
                           {"未連線 MCP 伺服器 — 在 kestrune.toml（[[plugins]]）或專案 .mcp.json 中新增",
                            "連線 MCP 伺服器失敗：沒有名為 \"nope\" 的已設定 MCP 伺服器", "還沒有可以分支的內容", "分支：無",
                            "用法：/rewind [輪次] [code|conversation|both]", "啟用 skill 失敗：未知 skill：nope"}),
    {"SwitchedToTraditionalChineseAtTheSmallestWindowAndLargestTextEveryViewFits",
     [](Scenarios& s) { LangTraditionalWorld(s); },
     {LangTraditionalWalk(true)},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       // Two walks of the settings for their words and one for their layout; then the
       // fifteen views of the workbench and the four of the knowledge (three of them
       // the library's, read for its sides too), each read for words and layout.
       ASSERT_EQ(r.size(), 3u + 15u * 3u + 3u + 3u * 4u + 1u) << r.dump(1);
       EXPECT_EQ(r.back(), Json::array({760, 480, "18px"})) << "the window and text the walk was made in";
       for (size_t i = 0; i < 3; ++i) {
         EXPECT_GE(r[i].size(), 10u) << r[i];
         for (const auto& [page, found] : r[i].items()) EXPECT_EQ(found, Json::array()) << "settings walk " << i << ", page " << page;
       }
       for (size_t i = 3; i + 1 < r.size(); ++i) EXPECT_EQ(r[i], Json::array()) << "result " << i;
       EXPECT_EQ(i18n::ActiveLanguage(), "zh-TW");
     },
     nullptr,
     [](Scenarios& s) { static_cast<LanguagePages&>(s).Desktop("scale = \"xxlarge\""); }},
};

class InterfaceLanguage : public LanguagePages {};
TEST_P(InterfaceLanguage, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
  i18n::DetectLanguage("en");
}
INSTANTIATE_TEST_SUITE_P(Pages, InterfaceLanguage, ::testing::ValuesIn(kLanguageRows), RowName);

// The first views a new user meets, with the interface set to Simplified Chinese
// before the start: the onboarding with its errors, and the sign-in in each of its
// forms with the service's refusal.
class FirstViewsInChinese : public LiveApp {
 protected:
  void SetUp() override {
    const std::string path = dir_.Join("config") + "/config.toml";
    std::string text = Read(path);
    const auto at = text.find("[desktop]\n");
    ASSERT_NE(at, std::string::npos) << text;
    text.insert(at + 10, "language = \"zh\"\n");
    std::ofstream(path, std::ios::binary) << text;
  }
  void TearDown() override { i18n::DetectLanguage("en"); }
  static Json Found(const BrowserRun& run) {
    Json found = Json::array();
    for (const Json& r : run.results)
      if (r.is_array())
        for (const Json& f : r) found.push_back(f);
    return found;
  }
};

TEST_F(FirstViewsInChinese, TheOnboardingLeavesNoEnglishWordsOfItsOwn) {
  REQUIRE_BROWSER();
  // No provider: the tab starts on the built-in default, which has no key.
  std::ofstream(dir_.Join("config") + "/config.toml", std::ios::binary) << "[desktop]\nlanguage = \"zh\"\n";
  Start();
  // The service's name is its own.
  Json mask = LangMask();
  mask.push_back("DeepSeek");
  auto run = page_.Run(Steps({WaitFor("#onboarding"), WaitText("#onboarding h1", "连接"), Eval(kLangEnglishWorkbench, mask),
                              Click("#onboarding button:text-is('连接服务')"), WaitFor("#onboarding .onboarding-field-error:not(:empty)"),
                              Eval(kLangEnglishWorkbench, mask)}),
                       0, OutputPath("language-onboarding-zh.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  EXPECT_EQ(Found(*run), Json::array()) << Found(*run).dump(1);
}

TEST_F(FirstViewsInChinese, TheSignInLeavesNoEnglishWordsOfItsOwn) {
  REQUIRE_BROWSER();
  keychain::TestKeyring& keyring = keychain::TestKeyring::Shared();
  if (keyring.error()) GTEST_SKIP() << "no keyring for the test: " << keyring.error().Text();
  ASSERT_FALSE(keyring.Reset());
  constexpr const char* kRefusal = "The password is wrong.";
  desktop::account::ControlPlane service;
  service.Route("/api/v1/auth/login", desktop::account::ControlPlane::Answer(
                                          401, Json{{"error", {{"userMessage", kRefusal}}}}.dump()));
  ScopedEnv control_plane("KESTRUNE_CONTROL_PLANE_URL", service.URL());
  app_.Startup(window_);
  app_.BeginWorkingRuntime();
  Json mask = LangMask();
  mask.push_back(kRefusal);
  Json steps = Steps({WaitFor("#signin input[type=password]"), Eval(kLangEnglishWorkbench, mask),
                      Json{{"fill", {"#signin input[type=tel]", "13800000000"}}},
                      Json{{"fill", {"#signin input[type=password]", "pw-secret"}}},
                      Press("#signin input[type=password]", "Enter"), WaitText("#signin .signin-message", kRefusal),
                      Eval(kLangEnglishWorkbench, mask)});
  // Each of the other forms the sign-in offers, reached by its link from the
  // password's form, and the way back.
  for (int i = 0; i < 3; ++i)
    for (const Json& a : Steps({Click("#signin .signin-link >> nth=" + std::to_string(i)), WaitCount("#signin .signin-link", 1),
                                Eval(kLangEnglishWorkbench, mask), Click("#signin .signin-link"),
                                WaitCount("#signin .signin-link", 3)}))
      steps.push_back(a);
  auto run = page_.Run(steps, 0, OutputPath("language-signin-zh.png"));
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(Found(*run), Json::array()) << Found(*run).dump(1);
}

// The knowledge library's backups and the move of older saved memories, walked in a
// Simplified Chinese interface: the section's title, buttons and every outcome line
// are the catalogue's Chinese, counts included; only the memory's own title and the
// chosen file stay as they are.
constexpr const char* kLangBackupsTexts = R"js(() => {
  const box = document.querySelector("#knowledge-library .knowledge-backups");
  return [...box.querySelectorAll(".card-title, button, .knowledge-outcome-line, .knowledge-legacy-copy")].map((e) => e.textContent);
})js";

// The library's header, its sections' titles and empty lines and the overview's counts.
constexpr const char* kLangLibraryHeads = R"js(() =>
  [...document.querySelectorAll("#knowledge-library :is(h2, h3, .knowledge-library-back, .knowledge-stats li, .knowledge-empty)")]
    .map((e) => e.textContent))js";

// The tab's knowledge sets with none saved: the title, the form's fields and buttons,
// the empty line.
// The panel may be filled again meanwhile: its section's list is read once it answered.
constexpr const char* kLangSetsTexts = R"js(async () => {
  const answered = () => document.querySelector(".knowledge-sets-section .knowledge-sets .knowledge-empty");
  while (!answered()) await new Promise((r) => requestAnimationFrame(r));
  const box = document.querySelector(".knowledge-sets-section");
  const out = [...box.querySelectorAll(".card-title, button, label, summary, .knowledge-empty")].map((e) => e.textContent);
  for (const e of box.querySelectorAll("[placeholder], [aria-label], [title]"))
    for (const a of ["placeholder", "aria-label", "title"]) if (e.getAttribute(a)) out.push(e.getAttribute(a));
  return out;
})js";

TEST_F(FirstViewsInChinese, TheKnowledgeBackupsAndSavedMemoriesSpeakChinese) {
  REQUIRE_BROWSER();
  Start();
  auto tab = GlobalTab();
  ASSERT_TRUE(tab);
  auto roots = config::ResolveUserRoots();
  ASSERT_TRUE(roots) << roots.error().Text();
  const memory::Store store = memory::StoreFor(roots->state_home, tab->place.workspace_root);
  ASSERT_FALSE(store.Save(memory::Memory{.name = "release", .title = "Release steps", .description = "how a release goes",
                                         .type = "project", .body = "Tag, build, then announce."})
                   .err);
  std::filesystem::create_directories(dir_.Join("backups"));
  const std::string file = dir_.Join("backups") + "/mine.kestrune-knowledge.json";
  shell::RecordingWindow::Answers a;
  a.save_path = dir_.Join("backups") + "/mine";
  a.open_paths = {file};
  window_.SetAnswers(a);
  auto run = page_.Run(
      Steps({WaitFor(".tab.active"), Control("知识"), WaitFor(".knowledge-library-open"), Click(".knowledge-library-open"),
             WaitFor("#knowledge-library:not([hidden]) .knowledge-backups"), Eval(kLangBackupsTexts),
             Click(".knowledge-export-backup"), WaitText(".knowledge-backups-outcome", "已写入"), Eval(kLangBackupsTexts),
             Click(".knowledge-restore-backup"), WaitText(".knowledge-backups-outcome", "已恢复"), Eval(kLangBackupsTexts),
             Click(".knowledge-legacy-inventory"), WaitText(".knowledge-backups-outcome", "已保存的记忆"),
             Eval(kLangBackupsTexts), Click(".knowledge-legacy-shadow"), WaitFor(".knowledge-legacy-complete"),
             Eval(kLangBackupsTexts), Click(".knowledge-legacy-complete"),
             WaitText(".knowledge-backups-outcome", "已纳入知识库"), Eval(kLangBackupsTexts), Eval(kLangLibraryHeads),
             WaitFor(".knowledge-sets .knowledge-empty"), Eval(kLangSetsTexts)}),
      0, OutputPath("language-knowledge-backups-zh.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  ASSERT_EQ(run->results.size(), 8u) << Json(run->results).dump(1);
  const Json sets = run->results[7];
  const Json heads = run->results[6];
  run->results.erase(run->results.size() - 1);
  run->results.erase(run->results.size() - 1);
  EXPECT_NE(std::find(sets.begin(), sets.end(), Json("保存知识集")), sets.end()) << sets.dump(1);
  EXPECT_NE(std::find(sets.begin(), sets.end(), Json("还没有知识集。")), sets.end()) << sets.dump(1);
  EXPECT_NE(std::find(heads.begin(), heads.end(), Json("知识库")), heads.end()) << heads.dump(1);
  const std::regex two_words("[A-Za-z]{2,}[ -][A-Za-z]{2,}");
  for (const Json& head : heads) EXPECT_FALSE(std::regex_search(head.get<std::string>(), two_words)) << head;
  for (const Json& said : sets) EXPECT_FALSE(std::regex_search(said.get<std::string>(), two_words)) << said;
  const Json buttons = Json::array({"导出备份…", "恢复备份…", "查找已保存的记忆", "复制以供审阅"});
  Json first = Json::array({"备份与已保存的记忆"});
  for (const Json& b : buttons) first.push_back(b);
  EXPECT_EQ(run->results[0], first);
  auto outcome = [&](size_t i) {
    Json lines = run->results[i];
    lines.erase(lines.begin(), lines.begin() + 5);
    return lines;
  };
  EXPECT_EQ(outcome(1), Json::array({"知识库备份已写入 " + file + "。"}));
  ASSERT_EQ(outcome(2).size(), 1u) << run->results[2];
  EXPECT_TRUE(outcome(2)[0].get<std::string>().starts_with("已恢复 0 个对象；")) << run->results[2];
  EXPECT_EQ(outcome(3), Json::array({"1 条已保存的记忆，其中 1 条尚未进入知识库。", "尚未进入：Release steps"}));
  // The copy waiting for review and its button, then the copy's outcome.
  const Json& review = run->results[4];
  ASSERT_GE(review.size(), 7u) << review;
  EXPECT_EQ(review.back(), "已复制 1 条记忆以供审阅；0 条已在知识库中。") << review;
  EXPECT_EQ(review[review.size() - 2], "将这份副本纳入知识库") << review;
  EXPECT_EQ(outcome(5), Json::array({"1 条已保存的记忆已纳入知识库。"}));
  // Nothing of the section's own in English: only the memory's title and the files
  // (the backup, the memory's own) are as they are.
  const std::regex english("[A-Za-z]{2,}[ -][A-Za-z]{2,}");
  const std::regex path("/[^\\s（]+");
  for (const Json& shown : run->results)
    for (const Json& line : shown) {
      std::string text = line.get<std::string>();
      for (const std::string& mine : {std::string("Release steps"), file})
        for (auto at = text.find(mine); at != std::string::npos; at = text.find(mine)) text.erase(at, mine.size());
      text = std::regex_replace(text, path, "");
      EXPECT_FALSE(std::regex_search(text, english)) << line;
    }
}

// The knowledge panel's and the library's views, with what the back end made in them,
// walked in a Simplified Chinese interface: the panel with the conversation's state,
// an organisation's preview and result, a search request's plan, hits, focus graph and
// options, the knowledge sets with what one matched, the adding of material; in the
// library the compilations and their withdrawal, the candidates, the claim conflicts
// and their scope form, contradicting items and their merge form, an item's place,
// and a deletion from its preview to its checks. No view leaves an English word of
// the page's own; what the person wrote is Chinese here, and the store's ids are left
// out of the count.
constexpr const char* kKViewEnglish = R"js(({ roots, mask }) => {
  const english = /[A-Za-z]{2,}[’']?[a-z]*(?:[ -][A-Za-z]{2,}[’']?[a-z]*)+/;
  const strip = (s) => mask.reduce((t, m) => t.split(m).join(""), s).replace(/\S*\d\S*/g, " ");
  const shown = (el) => el && el.getClientRects().length > 0;
  // What the person, the model and the files hold, and a conflict's reason as the back
  // end stored it in the language it was found in.
  const theirs = (el) => el.closest("code, pre, input, textarea, .knowledge-hit-snippet, .knowledge-proposal-body, .knowledge-diff, " +
    ".knowledge-claim-conflict > strong");
  const found = new Set();
  const places = [...document.querySelectorAll(roots)];
  if (!places.length) return [`nothing shows ${roots}`];
  for (const root of places) {
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!shown(el) || theirs(el)) continue;
      const text = strip(n.textContent);
      if (english.test(text)) found.add(`${el.className || el.tagName}: ${n.textContent.trim().slice(0, 160)}`);
    }
    for (const el of [root, ...root.querySelectorAll("[placeholder], [title], [aria-label]")]) {
      if (!shown(el)) continue;
      for (const a of ["placeholder", "title", "aria-label"]) {
        const v = el.getAttribute(a);
        if (v && english.test(strip(v))) found.add(`${el.className || el.tagName} [${a}]: ${v}`);
      }
    }
  }
  return [...found];
})js";

// The person's words in the views: titles, bodies and a set's name.
constexpr const char* kKViewTitle = "港口时刻";
constexpr const char* kKViewOther = "码头公告";

class KnowledgeViewsInChinese : public Scenarios {
 protected:
  void TearDown() override { i18n::DetectLanguage("en"); }

  std::shared_ptr<knowledge::Service> Service() {
    auto service = app_.knowledge()->OrvelKnowledge();
    EXPECT_TRUE(service) << service.error().Text();
    return service.value_or(nullptr);
  }
  void Commit(const std::vector<knowledge::CommitValue>& values) {
    auto done = knowledge::commitValues(Context::Background(), Service()->store(), "", "language test", values);
    ASSERT_TRUE(done) << done.error().Text();
  }
  // An item of the tab's project on a source of its own, with the conflict state given.
  void Item(const std::string& suffix, const std::string& title, const std::string& body, const std::string& conflict) {
    auto project = app_.knowledge()->KnowledgeProjectIDForTab(GlobalID());
    ASSERT_TRUE(project) << project.error().Text();
    const Time at = Time::Date(2026, 3, 2, 10, 0, 0, 0);
    knowledge::Source src;
    src.id = "kvsrc" + suffix;
    src.type = "file";
    src.title = title;
    src.lineage_id = "kvlineage" + suffix;
    src.authorized_ops = {"read", "index"};
    src.created_at = src.updated_at = at;
    knowledge::Snapshot snap;
    snap.id = "kvsnap" + suffix;
    snap.source_id = src.id;
    snap.content = body;
    snap.content_hash = knowledge::hashBytes(body);
    snap.mime = "text/markdown";
    snap.observed_at = at;
    snap.version = 1;
    knowledge::EvidenceSpan span;
    span.id = "kvev" + suffix;
    span.snapshot_id = snap.id;
    span.end = static_cast<int64_t>(body.size());
    span.line_start = span.line_end = 1;
    span.span_hash = knowledge::hashBytes(body);
    knowledge::KnowledgeItem item;
    item.id = "kvitem" + suffix;
    item.kind = "note";
    item.capture_mode = "user_saved";
    item.title = title;
    item.body = body;
    if (!project->empty()) item.project_ids = {*project};
    item.source_ids = {src.id};
    item.evidence_ids = {span.id};
    item.assertion_state = "extracted";
    item.support_state = "single_lineage";
    item.conflict_state = conflict;
    item.validity_state = "current";
    item.lifecycle_state = "active";
    item.created_at = item.updated_at = at;
    Commit({knowledge::MakeCommitValue("source", src.id, src).value(),
            knowledge::MakeCommitValue("snapshot", snap.id, snap).value(),
            knowledge::MakeCommitValue("evidence_span", span.id, span).value(),
            knowledge::MakeCommitValue("knowledge_item", item.id, item).value()});
  }
  // Two contradicting claims on the first wiki page, and a proposed item.
  void ClaimsAndProposal() {
    ASSERT_FALSE(desktop::BackfillWikiProjections(Context::Background(), *Service()));
    auto pages = knowledge::search::ListWikiPages(*Service(), {});
    ASSERT_TRUE(pages && !pages->empty());
    const Time at = Time::Date(2026, 3, 2, 10, 0, 0, 0);
    Commit(knowledge::testing::SeedDisputeValues({
        .page_id = pages->front().id,
        .subject = "港口",
        .predicate = "关闭于",
        .first = {"kvclaimdusk", "黄昏"},
        .second = {"kvclaimnine", "九点"},
        .source_id = "kvsrcpier",
        .evidence_id = "kvevpier",
        .conflict_id = "kvconflict",
        .conflict_reason = "同一主题与陈述类型在重叠范围内出现不同值",
        .proposed_id = "kvproposed",
        .proposed_title = "渡轮时刻",
        .proposed_body = "渡轮七点出发。",
        .candidate_id = "kvcandidate",
        .candidate_reason = "码头公告中提到",
        .at = at,
    }));
  }
  // A set of the tab's project that matched the item of suffix when it was evaluated.
  void SetOf(const std::string& suffix, const std::string& name) {
    auto project = app_.knowledge()->KnowledgeProjectIDForTab(GlobalID());
    ASSERT_TRUE(project) << project.error().Text();
    knowledge::KnowledgeSet set = knowledge::testing::ValidKnowledgeSet("kvset" + suffix);
    set.name = name;
    set.query = name;
    set.project_id = *project;
    set.materialized_object_ids = {"kvitem" + suffix};
    Commit({knowledge::MakeCommitValue("knowledge_set", set.id, set).value()});
  }
  // A file of the tab's project kept as it is, for the organisation.
  void KeepFile(const std::string& title, const std::string& content) {
    knowledge::capture::CaptureRequest request;
    request.source_type = "file";
    request.title = title;
    request.location = "/notes/" + title;
    request.mime = "text/markdown";
    request.text_status = "available";
    auto project = app_.knowledge()->KnowledgeProjectIDForTab(GlobalID());
    ASSERT_TRUE(project) << project.error().Text();
    request.project_id = *project;
    request.content = content;
    auto kept = knowledge::capture::Capture(Context::Background(), *Service(), request);
    ASSERT_TRUE(kept) << kept.error().Text();
  }
  // The model's answer to the organisation the page will preview: one page of the
  // tab's project with one claim on the first evidence, covering every input.
  void ScriptOrganisation(const std::string& title, const std::string& sentence) {
    auto preview = app_.Methods()["KnowledgePreviewAIOrganization"](
        Context::Background(), Json::array({Json{{"tabId", GlobalID()}, {"sessionPath", ""}}}));
    ASSERT_TRUE(preview) << preview.error().Text();
    const Json& manifest = (*preview)["compilationManifest"];
    Json evidence = Json::array();
    for (const Json& unit : manifest["inputs"])
      for (const Json& id : unit["evidenceIds"]) evidence.push_back(id);
    ASSERT_FALSE(evidence.empty()) << manifest;
    Json page{{"action", "create"},
              {"pageKind", "topic"},
              {"title", title},
              {"summary", sentence},
              {"projectIds", Json::array({manifest["projectId"]})},
              {"blocks", Json::array({Json{{"kind", "paragraph"}, {"text", sentence}, {"claimIndexes", {0}}}})},
              {"claims", Json::array({Json{{"subject", title}, {"predicate", "是"}, {"value", sentence}, {"evidenceIds", {evidence.at(0)}}}})}};
    model_.Push(testing::Answer("", {MustMarshal(Json{{"pages", Json::array({page})},
                                                      {"relations", Json::array()},
                                                      {"coverage", Json{{"sourceIds", manifest["sourceIds"]},
                                                                        {"evidenceIds", evidence},
                                                                        {"processedUnits", evidence.size()},
                                                                        {"totalUnits", evidence.size()},
                                                                        {"failedUnits", Json::array()}}}})}));
  }
  // The same organisation made at once, as the page makes it after its preview.
  void OrganiseNow(const std::string& title, const std::string& sentence) {
    ScriptOrganisation(title, sentence);
    auto preview = app_.Methods()["KnowledgePreviewAIOrganization"](
        Context::Background(), Json::array({Json{{"tabId", GlobalID()}, {"sessionPath", ""}}}));
    ASSERT_TRUE(preview) << preview.error().Text();
    auto made = app_.Methods()["KnowledgeOrganizeTabKnowledgeWithAI"](
        Context::Background(), Json::array({Json{{"tabId", GlobalID()},
                                                 {"sessionPath", ""},
                                                 {"expectedPreviewManifestHash", (*preview)["previewManifestHash"]}}}));
    ASSERT_TRUE(made) << made.error().Text();
  }
};

// A view: what leads to it from the one before, where it is drawn, whether it
// shows states (a set's, a matched item's, a deletion's checks) read while it shows,
// and whether the window is in Traditional Chinese by then, and read for characters
// only Simplified Chinese writes too.
struct KnowledgeView {
  const char* name;
  Json steps;
  const char* roots;
  bool states = false;
  bool traditional = false;
};

TEST_F(KnowledgeViewsInChinese, EveryViewLeavesNoEnglishWordsOfItsOwn) {
  REQUIRE_BROWSER();
  i18n::DetectLanguage("en");
  keychain::TestKeyring& keyring = keychain::TestKeyring::Shared();
  ASSERT_FALSE(keyring.error()) << keyring.error().Text();
  ASSERT_FALSE(keyring.Reset());
  Start();
  Started();
  std::shared_ptr<keychain::SecretStore> secrets = keychain::NewSecretServiceStore();
  desktop::KnowledgeDesktopSeams seams;
  seams.protected_credential_store = [secrets] { return secrets; };
  ASSERT_FALSE(app_.knowledge()->ReplaceSeamsForTesting(std::move(seams)));
  Item("dusk", kKViewTitle, "港口在黄昏关闭。", "suspected");
  Item("nine", kKViewTitle, "港口在九点关闭。", "suspected");
  Item("pier", kKViewOther, "码头五月粉刷。", "clear");
  ClaimsAndProposal();
  SetOf("pier", kKViewOther);
  // An organisation made before the page opens, of a file of its own, for the
  // withdrawal in Traditional Chinese; then the one the page makes.
  KeepFile("灯塔.md", "灯塔每晚八点亮灯。");
  OrganiseNow("灯塔亮灯", "灯塔每晚八点亮灯。");
  KeepFile("港口.md", "港口每天早上六点开放。");
  ScriptOrganisation("港口开放", "港口每天早上六点开放。");
  // The withdrawals' confirmations are answered with their own button, the same in
  // both Chinese scripts.
  shell::RecordingWindow::Answers confirm;
  confirm.pressed_button = "撤回";
  window_.SetAnswers(confirm);

  const std::vector<KnowledgeView> views = {
      // Opened before the switch, the panel was drawn anew in the new language.
      {"the knowledge panel", Steps({WaitText(".session-panel .knowledge-library-summary", "知识库包含"),
                                     WaitFor(".session-panel .knowledge-set")}),
       ".session-panel .knowledge-panel"},
      // Asked for while the language setter the page calls after the save has not
      // reached the back end, the preview's own words from the back end read in Chinese.
      {"an organisation's preview", Steps({Click(".session-panel .knowledge-organise-start"), WaitFor(".session-panel .knowledge-organise-send")}),
       ".session-panel .knowledge-organise"},
      {"an organisation's result", Steps({Json{{"release", "SetDesktopLanguage"}}, WaitAnswered("SetDesktopLanguage", 1),
                                          Click(".session-panel .knowledge-organise-send"), WaitFor(".session-panel .knowledge-organise-result")}),
       ".session-panel .knowledge-organise"},
      {"a search request's plan, hits and focus graph",
       Steps({Json{{"fill", {".session-panel .knowledge-request", "知识库里有没有跟港口相关的资料"}}}, Click(".session-panel .knowledge-plan"),
              WaitFor(".session-panel .knowledge-hit"), Click(".session-panel .knowledge-hit .knowledge-hit-graph"), WaitFor(".session-panel .knowledge-graph-group")}),
       ".session-panel .knowledge-requests"},
      {"the search options",
       Steps({Click(".session-panel .knowledge-search-options > summary"), Json{{"select", {".session-panel .knowledge-search-scope", "selected_sources"}}},
              WaitFor(".session-panel .knowledge-search-sources .knowledge-check"), Click(".session-panel .knowledge-search-options-go"),
              Json{{"fill", {".session-panel .knowledge-search-options input[type=number]", "0"}}}, Json{{"select", {".session-panel .knowledge-search-scope", "all_knowledge"}}},
              Click(".session-panel .knowledge-search-options-go")}),
       ".session-panel .knowledge-search-options"},
      // Saved with neither a name nor a query, the set is refused by the back end in
      // the interface's words.
      {"a knowledge set refused",
       Steps({Click(".session-panel .knowledge-set-save"), WaitFor(".notice:has-text('保存知识集失败')"),
              WaitFor(".session-panel .knowledge-set-save:enabled")}),
       ".session-panel .knowledge-sets-section"},
      {"a knowledge set and what it matched",
       Steps({Json{{"fill", {".session-panel .knowledge-set-name", "港口集"}}}, Json{{"fill", {".session-panel .knowledge-set-query", "码头"}}},
              // The set saved here, not the one already complete beside it: its
              // evaluation's events come while the next steps read the panel.
              Click(".session-panel .knowledge-set-save"),
              WaitText(".session-panel .knowledge-set:not([data-set=kvsetpier]) .knowledge-set-state", "已完成"),
              Click(".session-panel .knowledge-set[data-set=kvsetpier] .knowledge-set-objects > summary"),
              WaitFor(".session-panel .knowledge-set-object-state")}),
       ".session-panel .knowledge-sets-section", true},
      {"a plan done elsewhere",
       Steps({Json{{"fill", {".session-panel .knowledge-request", "导入文件"}}}, Click(".session-panel .knowledge-plan"), WaitFor(".session-panel .knowledge-elsewhere-open")}),
       ".session-panel .knowledge-plan-view"},
      {"the adding of material",
       Steps({Click(".session-panel .knowledge-elsewhere-open"), WaitFor(".session-panel .knowledge-sources .knowledge-add-web"), Click(".session-panel .knowledge-add-web"),
              WaitFor(".session-panel .knowledge-sources-outcome .knowledge-outcome-line")}),
       ".session-panel .knowledge-sources"},
      {"the library's verdicts, candidates and compilations",
       Steps({Control("知识"), WaitFor(".knowledge-library-open"), Click(".knowledge-library-open"),
              WaitFor("#knowledge-library:not([hidden]) .knowledge-compilation"), WaitFor(".knowledge-candidate"),
              WaitFor(".knowledge-claim-conflict"), WaitFor(".knowledge-conflict-actions")}),
       ".knowledge-compilations, .knowledge-rollbacks, .knowledge-candidates, .knowledge-claim-conflicts, "
       ".knowledge-conflict-actions, .knowledge-item-lifecycle, #knowledge-library .knowledge-delete"},
      {"the claims' scope form and the items' merge form",
       Steps({Click(".knowledge-claim-scopes"), WaitFor(".knowledge-claim-scope-form"), Click(".knowledge-conflict-merge"),
              WaitFor(".knowledge-merge-form")}),
       ".knowledge-claim-scope-form, .knowledge-merge-form"},
      // The library's search asked with no words, then of ticked sources with none
      // ticked: the back end's refusals read in Chinese.
      {"the library's search refused",
       Steps({Click("#knowledge-library .knowledge-search-go"), WaitFor(".notice:has-text('搜索知识需要输入查询内容')"),
              Json{{"fill", {"#knowledge-library .knowledge-search input[type=search]", "港口"}}},
              Click("#knowledge-library .knowledge-search .knowledge-search-options > summary"),
              Json{{"select", {"#knowledge-library .knowledge-search select", "selected_sources"}}},
              Click("#knowledge-library .knowledge-search-go"),
              WaitFor(".notice:has-text('按所选来源搜索时需要至少选择一个来源')")}),
       "#knowledge-library .knowledge-search"},
      {"a withdrawn compilation",
       Steps({Click(".knowledge-compilation-withdraw"), WaitFor(".knowledge-rollback-result"), WaitFor(".knowledge-rollback-row")}),
       ".knowledge-rollback, .knowledge-compilations, .knowledge-rollbacks"},
      {"a deletion's preview",
       Steps({Click(".knowledge-items .knowledge-delete"), WaitFor(".knowledge-deletion-preview")}), ".knowledge-deletion"},
      {"a deletion's checks",
       Steps({Click(".knowledge-delete-confirm"), WaitFor(".knowledge-deletion-verified li")}), ".knowledge-deletion", true},
      // Switched to Traditional Chinese, the organisation made before the page opened
      // is withdrawn too; the whole library, open across the switch, is in its words.
      {"a withdrawn compilation in Traditional Chinese",
       Steps({LangOpenSettings(), Click(".settings-nav-item[data-page=general]"), WaitFor("[data-field=general-language]"),
              WaitFor(".settings-status:not([data-pending])"), Json{{"select", {"[data-field=general-language]", "zh-TW"}}},
              WaitText("#settings .settings-header h1", "設定"), Click(".settings-back"), WaitFor("#settings[hidden]"),
              WaitText("#knowledge-library .knowledge-compilations", "頁面："), Click(".knowledge-compilation-withdraw"),
              WaitCount(".knowledge-rollback-row", 2), WaitFor(".knowledge-rollback-result")}),
       "#knowledge-library", false, true},
  };
  // In English first: the panel, and a plan whose action and explanation it says.
  Json steps = Steps({WaitText(".status-ready", "Ready"), Control("Knowledge"),
                      WaitText(".session-panel .knowledge-library-summary", "The knowledge library holds"),
                      Json{{"fill", {".session-panel .knowledge-request", "知识库里有没有跟港口相关的资料"}}},
                      Click(".session-panel .knowledge-plan"), WaitFor(".session-panel .knowledge-action"),
                      Eval(R"js(() => [...document.querySelectorAll(".session-panel :is(.knowledge-action, .knowledge-explanation, .knowledge-library-summary)")]
                                         .map((e) => e.textContent))js"),
                      LangOpenSettings(), Click(".settings-nav-item[data-page=general]"),
                      WaitFor("[data-field=general-language]"), WaitFor(".settings-status:not([data-pending])"),
                      Json{{"select", {"[data-field=general-language]", "zh"}}}, WaitText("#settings .settings-header h1", "设置"),
                      Click(".settings-back"), WaitFor("#settings[hidden]"), WaitText(".status-ready", "就绪")});
  // The person's words beside them (the files organised and the pages made of them, the
  // items, claims, set and proposal the test put in the library), in Simplified Chinese
  // as the person wrote them; the knowledge engine keeps its name.
  const Json mask = Json::array({kKViewTitle, kKViewOther, "loop/m", "pdftoppm", "Orvel Knowledge", "灯塔每晚八点亮灯。", "灯塔亮灯", "灯塔.md",
                                 "港口每天早上六点开放。", "港口开放", "港口.md", "港口在黄昏关闭。", "港口在九点关闭。",
                                 "码头五月粉刷。", "渡轮七点出发。", "渡轮时刻", "码头公告中提到", "港口集", "关闭于", "黄昏", "九点"});
  // Where each view's findings are among the results; the words a view says of its
  // own state are read beside them, while it shows.
  constexpr const char* kStates = R"js(() => [...document.querySelectorAll(
      ".session-panel .knowledge-set-state, .session-panel .knowledge-set-object-state, .knowledge-deletion-verified li")].map((e) => e.textContent))js";
  std::vector<size_t> at;
  std::vector<size_t> states;
  std::vector<size_t> simplified;
  size_t results = 1;
  for (const KnowledgeView& v : views) {
    for (const Json& s : v.steps) steps.push_back(s);
    steps.push_back(Eval(kKViewEnglish, Json{{"roots", v.roots}, {"mask", mask}}));
    at.push_back(results++);
    if (v.traditional) {
      steps.push_back(Eval(SimplifiedShown(), Json{{"roots", v.roots}, {"mask", mask}}));
      simplified.push_back(results++);
    }
    if (v.states) {
      steps.push_back(Eval(kStates));
      states.push_back(results++);
    }
  }
  // The language setter is held until the organisation's preview has been read.
  page_.SetHeldCalls({"SetDesktopLanguage"});
  auto run = page_.Run(steps, 0, OutputPath("language-knowledge-views-zh.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  ASSERT_EQ(run->results.size(), results) << Json(run->results).dump(1);
  // The withdrawals' questions, in the window's own dialog, hold no English word but
  // the model's name and the program's; the second, asked in Traditional Chinese, no
  // character only Simplified Chinese writes.
  const auto asked = window_.MessageDialogs();
  ASSERT_EQ(asked.size(), 2u);
  for (const auto& d : asked) {
    for (std::string said : {d.title, d.message}) {
      const std::string shown = said;
      for (const std::string name : {"loop/m", "Kestrune"})
        for (auto at = said.find(name); at != std::string::npos; at = said.find(name)) said.erase(at, name.size());
      EXPECT_FALSE(std::regex_search(said, std::regex("[A-Za-z]{2,}"))) << shown;
    }
    EXPECT_EQ(d.buttons, (std::vector<std::string>{"撤回", "取消"}));
  }
  for (char32_t c : HanOf(asked[1].title + asked[1].message))
    EXPECT_EQ(SimplifiedOnly().find(Utf8Of(c)), std::string::npos) << asked[1].title << ": " << asked[1].message;
  // English reads as the program's own words.
  const Json& in_english = run->results[0];
  ASSERT_EQ(in_english.size(), 3u) << in_english;
  EXPECT_EQ(in_english[0], "Shows the results here in the knowledge panel; nothing is sent to the model.");
  EXPECT_EQ(in_english[1], "Action: search only");
  EXPECT_TRUE(in_english[2].get<std::string>().starts_with("The knowledge library holds 3 items and ")) << in_english;
  for (size_t i = 0; i < views.size(); ++i) EXPECT_EQ(run->results[at[i]], Json::array()) << views[i].name;
  ASSERT_EQ(simplified.size(), 1u);
  EXPECT_EQ(run->results[simplified[0]], Json::array()) << "Simplified forms in the Traditional window";
  // The notices the views said (a set saved and refused, options refused, the
  // library's search refused, an organisation made).
  const std::regex english("[A-Za-z]{2,}[ -][A-Za-z]{2,}");
  for (const Json& n : run->observed["notices"]) EXPECT_FALSE(std::regex_search(n.get<std::string>(), english)) << n;
  EXPECT_GE(run->observed["notices"].size(), 3u) << run->observed["notices"];
  // The states are the interface's words, not the store's codes.
  ASSERT_EQ(states.size(), 2u);
  const Json& set = run->results[states[0]];
  EXPECT_NE(std::find(set.begin(), set.end(), Json("已完成")), set.end()) << set;
  EXPECT_NE(std::find(set.begin(), set.end(), Json("（使用中）")), set.end()) << set;
  const Json& checks = run->results[states[1]];
  EXPECT_NE(std::find(checks.begin(), checks.end(), Json("搜索索引中已不再包含它。")), checks.end()) << checks;
}

}  // namespace
}  // namespace kestrune::frontend
