// The tab's knowledge panel and the knowledge library's lists drawn anew while a person
// works in them, in the page against the started App and its real knowledge store:
// change events of the store and a change of the interface's language each draw them
// again, and what the person had open (a set's matches, a set's edit form, forms opened
// from the library's buttons, the words typed in their fields, the text selected in
// one, the panel's scroll) is there through every drawing, never gone for a moment,
// while the drawing shows the store's change and the new language.
#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "base/env.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_workbench.h"
#include "pagetest/outside_the_page.h"
#include "pagetest/page_scenarios.h"
#include "i18n/language.h"
#include "knowledge/seed_test_util.h"
#include "knowledge/service_test_world.h"
#include "knowledge/validation_fixtures.h"
#include "netclient/serve_test.h"

namespace kestrune::frontend {
namespace {

using namespace testing;  // NOLINT: the steps read as steps

constexpr const char* kRedrawSet = "set-kredraw";
constexpr const char* kRedrawItem = "knowledge-kredraw-1";

// Watches the open panel from now on: each time the page has changed it, whether what
// the person has open is all still there; the first few losses are kept, in words.
// Then scrolls the panel to its end and selects two characters of the request.
constexpr const char* kRedrawWatch = R"js(({ set, typed }) => {
  const pane = document.querySelector(".session-panel");
  const lost = (window.__keptLost = []);
  const check = () => {
    const say = (what) => lost.length < 12 && !lost.includes(what) && lost.push(what);
    const row = pane.querySelector(`.knowledge-set[data-set="${set}"]`);
    if (!row) return say("the set's row");
    if (row.querySelectorAll("details.knowledge-set-objects[open] .knowledge-set-object-state").length !== 2) say("the set's matches");
    if (!row.querySelector("details.knowledge-set-edit[open]")) say("the set's edit form");
    if (row.querySelector(".knowledge-set-edit-name")?.value !== typed.edit) say("the set's edited name");
    if (pane.querySelector(".knowledge-set-name")?.value !== typed.name) say("the new set's name");
    if (pane.querySelector(".knowledge-request")?.value !== typed.request) say("the request");
  };
  new MutationObserver(check).observe(pane, { subtree: true, childList: true, attributes: true, characterData: true });
  check();
  pane.scrollTop = pane.scrollHeight;
  const request = pane.querySelector(".knowledge-request");
  request.focus();
  request.setSelectionRange(2, 4);
  return { scroll: pane.scrollTop, room: pane.scrollHeight - pane.clientHeight };
})js";

// What the panel shows now of what the person had open.
constexpr const char* kRedrawShown = R"js((set) => {
  const pane = document.querySelector(".session-panel");
  const row = pane.querySelector(`.knowledge-set[data-set="${set}"]`);
  const active = document.activeElement;
  return {
    lost: window.__keptLost,
    titles: [...row.querySelectorAll(".knowledge-set-object-title")].map((e) => e.textContent),
    states: [...row.querySelectorAll(".knowledge-set-object-state")].map((e) => e.textContent),
    summary: pane.querySelector(".knowledge-library-summary").textContent,
    scroll: pane.scrollTop,
    focus: active?.classList.contains("knowledge-request") ? [active.selectionStart, active.selectionEnd] : null,
  };
})js";

class KnowledgePanelRedrawn : public Scenarios {
 protected:
  void TearDown() override { i18n::DetectLanguage("en"); }

  std::shared_ptr<knowledge::Service> Service() {
    auto service = app_.knowledge()->OrvelKnowledge();
    EXPECT_TRUE(service) << service.error().Text();
    return service.value_or(nullptr);
  }
  void Commit(const std::vector<knowledge::CommitValue>& values) {
    auto done = knowledge::commitValues(Context::Background(), Service()->store(), "", "redraw test", values);
    ASSERT_TRUE(done) << done.error().Text();
  }
  // Two items of the tab's project on one source, and a set of the project that
  // matched both.
  void SeedSet() {
    auto project = app_.knowledge()->KnowledgeProjectIDForTab(GlobalID());
    ASSERT_TRUE(project) << project.error().Text();
    knowledge::Source source = knowledge::testing::WorldSource("source-kredraw", {"read", "index"}, "file");
    std::vector<knowledge::CommitValue> values{knowledge::MakeCommitValue("source", source.id, source).value()};
    for (const auto& [id, title] : {std::pair{kRedrawItem, "部署手册"}, std::pair{"knowledge-kredraw-2", "部署清单"}}) {
      knowledge::KnowledgeItem item = knowledge::testing::WorldItem(id, {source.id}, {});
      item.title = title;
      item.body = std::string(title) + "：部署服务的步骤。";
      item.project_ids.clear();
      if (!project->empty()) item.project_ids = {*project};
      item.valid_to.reset();
      values.push_back(knowledge::MakeCommitValue("knowledge_item", item.id, item).value());
    }
    knowledge::KnowledgeSet set = knowledge::testing::ValidKnowledgeSet(kRedrawSet);
    set.name = "部署";
    set.query = "部署";
    set.project_id = *project;
    set.materialized_object_ids = {kRedrawItem, "knowledge-kredraw-2"};
    values.push_back(knowledge::MakeCommitValue("knowledge_set", set.id, set).value());
    Commit(values);
  }
};

TEST_F(KnowledgePanelRedrawn, WhatThePersonHasOpenStaysThroughChangeEventsAndALanguageChange) {
  REQUIRE_BROWSER();
  i18n::DetectLanguage("en");
  Start();
  Started();
  SeedSet();
  // Elsewhere, the first item is renamed; the store's change is announced three times
  // over, as a burst of late events does.
  OutsideThePage renamed([&] {
    knowledge::KnowledgeItem item;
    auto got = Service()->store().Get("knowledge_item", kRedrawItem, &item);
    ASSERT_TRUE(got) << got.error().Text();
    item.title = "部署手册（第二版）";
    Commit({knowledge::MakeCommitValue("knowledge_item", item.id, item).value()});
    for (int i = 0; i < 3; ++i) app_.knowledge()->EmitKnowledgeChanged("knowledge_item", kRedrawItem);
  });
  const Json typed{{"edit", "部署（草稿）"}, {"name", "半截的名字"}, {"request", "跟部署有关的资料"}};
  const std::string row = std::string(".session-panel .knowledge-set[data-set=") + kRedrawSet + "]";
  auto run = page_.Run(
      Steps({WaitText(".status-ready", "Ready"), Control("Knowledge"), WaitFor(row + " .knowledge-set-objects > summary"),
             Click(row + " .knowledge-set-objects > summary"), WaitCount(row + " .knowledge-set-object-state", 2),
             Click(row + " .knowledge-set-edit > summary"), Json{{"fill", {row + " .knowledge-set-edit-name", typed["edit"]}}},
             Json{{"fill", {".session-panel .knowledge-set-name", typed["name"]}}},
             Json{{"fill", {".session-panel .knowledge-request", typed["request"]}}},
             WaitText(".session-panel .knowledge-library-summary", "The knowledge library holds"),
             Eval(kRedrawWatch, Json{{"set", kRedrawSet}, {"typed", typed}}), Json{{"fetch", renamed.URL()}},
             WaitText(row + " .knowledge-set-object-title", "第二版"),
             Eval(kRedrawShown, kRedrawSet),
             // The language, changed in the settings while the panel stays open under them.
             Click(".open-settings"), WaitFor("#settings:not([hidden]) .settings-nav-item"),
             Click(".settings-nav-item[data-page=general]"), WaitFor("[data-field=general-language]"),
             WaitFor(".settings-status:not([data-pending])"), Json{{"select", {"[data-field=general-language]", "zh"}}},
             WaitText("#settings .settings-header h1", "设置"), Click(".settings-back"), WaitFor("#settings[hidden]"),
             WaitText(row + " .knowledge-set-object-state", "使用中"),
             WaitText(".session-panel .knowledge-library-summary", "知识库包含"), Eval(kRedrawShown, kRedrawSet)}),
      0, OutputPath("knowledge-panel-redrawn.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  ASSERT_EQ(run->results.size(), 3u) << Json(run->results).dump(1);
  const Json& before = run->results[0];
  ASSERT_GT(before["room"].get<int>(), 0) << "the panel must be taller than its pane to scroll: " << before;
  const Json& changed = run->results[1];
  EXPECT_EQ(changed["lost"], Json::array()) << changed;
  EXPECT_EQ(changed["titles"], Json::array({"部署手册（第二版）", "部署清单"})) << changed;
  EXPECT_EQ(changed["states"], Json::array({" (active)", " (active)"})) << changed;
  EXPECT_EQ(changed["scroll"], before["scroll"]) << changed;
  EXPECT_EQ(changed["focus"], Json::array({2, 4})) << changed;
  const Json& chinese = run->results[2];
  EXPECT_EQ(chinese["lost"], Json::array()) << chinese;
  EXPECT_EQ(chinese["titles"], Json::array({"部署手册（第二版）", "部署清单"})) << chinese;
  EXPECT_EQ(chinese["states"], Json::array({"（使用中）", "（使用中）"})) << chinese;
  EXPECT_EQ(chinese["scroll"], before["scroll"]) << chinese;
  EXPECT_EQ(run->observed["notices"], Json::array());
}

// What was typed and then saved is the store's from then on: the form for a new set
// starts empty once the set it made is listed, and a set's edit form left open shows
// the name the store holds after a change made elsewhere, not the words saved before.
TEST_F(KnowledgePanelRedrawn, WordsSavedAreNotKeptAsTypedWords) {
  REQUIRE_BROWSER();
  i18n::DetectLanguage("en");
  Start();
  Started();
  SeedSet();
  OutsideThePage renamed([&] {
    knowledge::KnowledgeSet set;
    auto got = Service()->store().Get("knowledge_set", kRedrawSet, &set);
    ASSERT_TRUE(got) << got.error().Text();
    set.name = "部署（别处改的）";
    Commit({knowledge::MakeCommitValue("knowledge_set", set.id, set).value()});
    app_.knowledge()->EmitKnowledgeChanged("knowledge_set", kRedrawSet);
  });
  const std::string row = std::string(".session-panel .knowledge-set[data-set=") + kRedrawSet + "]";
  constexpr const char* kForms = R"js((set) => {
    const pane = document.querySelector(".session-panel");
    return {
      name: pane.querySelector(".knowledge-set-name").value,
      query: pane.querySelector(".knowledge-set-query").value,
      edit: pane.querySelector(`.knowledge-set[data-set="${set}"] .knowledge-set-edit-name`).value,
      open: !!pane.querySelector(`.knowledge-set[data-set="${set}"] details.knowledge-set-edit[open]`),
    };
  })js";
  auto run = page_.Run(
      Steps({WaitText(".status-ready", "Ready"), Control("Knowledge"), WaitFor(row + " .knowledge-set-edit > summary"),
             Json{{"fill", {".session-panel .knowledge-set-name", "灯塔"}}}, Json{{"fill", {".session-panel .knowledge-set-query", "灯塔"}}},
             Click(".session-panel .knowledge-set-save"), WaitCount(".session-panel .knowledge-set", 2),
             WaitText(".session-panel .knowledge-set:not([data-set=set-kredraw]) .knowledge-set-state", "complete"),
             Eval(kForms, kRedrawSet),
             // The edit saved, then the set renamed elsewhere while its form stays open.
             Click(row + " .knowledge-set-edit > summary"), Json{{"fill", {row + " .knowledge-set-edit-name", "部署（这里改的）"}}},
             Click(row + " .knowledge-set-update"), WaitText(row + " .knowledge-set-title", "部署（这里改的）"),
             Json{{"fetch", renamed.URL()}}, WaitText(row + " .knowledge-set-title", "部署（别处改的）"),
             Eval(kForms, kRedrawSet)}),
      0, OutputPath("knowledge-panel-saved-words.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  ASSERT_EQ(run->results.size(), 2u) << Json(run->results).dump(1);
  EXPECT_EQ(run->results[0]["name"], "") << run->results[0];
  EXPECT_EQ(run->results[0]["query"], "") << run->results[0];
  EXPECT_EQ(run->results[1]["open"], true) << run->results[1];
  EXPECT_EQ(run->results[1]["edit"], "部署（别处改的）") << run->results[1];
}

// The language chosen on the general settings page, the window closed again once its
// header says it in that language.
Json SwitchLanguage(const std::string& language, const std::string& settings) {
  return Steps({Click(".open-settings"), WaitFor("#settings:not([hidden]) .settings-nav-item"),
                Click(".settings-nav-item[data-page=general]"), WaitFor("[data-field=general-language]"),
                WaitFor(".settings-status:not([data-pending])"), Json{{"select", {"[data-field=general-language]", language}}},
                WaitText("#settings .settings-header h1", settings), Click(".settings-back"), WaitFor("#settings[hidden]")});
}

// The panel in sight: whether it is still the drawing marked before the switch, and its
// summary line.
constexpr const char* kPanelSummary = R"js(() => {
  const panel = document.querySelector(".session-panel .knowledge-panel");
  return { before: panel?.dataset.drawnBefore === "", summary: panel?.querySelector(".knowledge-library-summary")?.textContent };
})js";
// Marks the panel in sight as the drawing from before the switch.
constexpr const char* kMarkPanel = R"js(() => { document.querySelector(".session-panel .knowledge-panel").dataset.drawnBefore = ""; return "marked"; })js";

// The language changed while the panel's own redraw waits for the library's counts:
// the panel in sight is the one drawn before, turned by the workbench's relabelling,
// and its summary (a text with counted values) reads whole in the new language, the
// counts' words with it; the redraw, once its counts come, says the same. Through
// Simplified, Traditional and back to English.
TEST_F(KnowledgePanelRedrawn, TheSummaryTurnedBeforeThePanelsOwnRedrawReadsWhollyInTheNewLanguage) {
  REQUIRE_BROWSER();
  i18n::DetectLanguage("en");
  Start();
  Started();
  SeedSet();
  page_.SetHeldCalls({"KnowledgeOverview"});
  const std::vector<std::tuple<std::string, std::string, std::string>> switches{
      {"zh", "设置", "知识库包含 2 个条目和 0 个 Wiki 页面。"},
      {"zh-TW", "設定", "知識庫包含 2 個條目和 0 個 Wiki 頁面。"},
      {"en", "Settings", "The knowledge library holds 2 items and 0 wiki pages."}};
  Json steps = Steps({WaitText(".status-ready", "Ready"), Control("Knowledge"), WaitHeld("KnowledgeOverview", 1),
                      Json{{"release", "KnowledgeOverview"}}, WaitText(".session-panel .knowledge-library-summary", "2 items"),
                      Eval(kPanelSummary)});
  int asked = 1;
  for (const auto& [language, settings, summary] : switches) {
    // Held from here on: the panel drawn anew for the language waits for its counts.
    steps.push_back(Json{{"hold", "KnowledgeOverview"}});
    steps.push_back(Eval(kMarkPanel));
    for (const Json& step : SwitchLanguage(language, settings)) steps.push_back(step);
    steps.push_back(WaitHeld("KnowledgeOverview", ++asked));
    steps.push_back(Eval(kPanelSummary));
    steps.push_back(Json{{"release", "KnowledgeOverview"}});
    steps.push_back(WaitFor(".session-panel .knowledge-panel:not([data-drawn-before])"));
    steps.push_back(WaitText(".session-panel .knowledge-library-summary", summary));
    steps.push_back(Eval(kPanelSummary));
  }
  auto run = page_.Run(steps, 0, OutputPath("knowledge-panel-turned-before-its-redraw.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  EXPECT_EQ(run->observed["notices"], Json::array());
  ASSERT_EQ(run->results.size(), 1 + 3 * switches.size()) << Json(run->results).dump(1);
  EXPECT_EQ(run->results[0], (Json{{"before", false}, {"summary", "The knowledge library holds 2 items and 0 wiki pages."}}));
  for (size_t i = 0; i < switches.size(); ++i) {
    const std::string& summary = std::get<2>(switches[i]);
    EXPECT_EQ(run->results[1 + 3 * i], "marked");
    EXPECT_EQ(run->results[2 + 3 * i], (Json{{"before", true}, {"summary", summary}})) << "turned, before the redraw";
    EXPECT_EQ(run->results[3 + 3 * i], (Json{{"before", false}, {"summary", summary}})) << "drawn anew";
  }
}

// Watches the open library from now on: each time the page has changed it, whether the
// two forms the person opened are there with what they typed; the first few losses
// are kept, in words. Then selects three characters of the merged title.
constexpr const char* kLibraryFormsWatch = R"js((typed) => {
  const lib = document.querySelector("#knowledge-library");
  const lost = (window.__libraryLost = []);
  const check = () => {
    const say = (what) => lost.length < 12 && !lost.includes(what) && lost.push(what);
    const alias = lib.querySelector(".knowledge-alias-form");
    if (!alias) say("the new alias rule's form");
    else {
      const [canonical, aliases] = alias.querySelectorAll("input[type=text]");
      if (canonical?.value !== typed.canonical) say("the canonical term");
      if (aliases?.value !== typed.aliases) say("the aliases");
    }
    const merge = lib.querySelector(".knowledge-conflict-group .knowledge-merge-form");
    if (!merge) say("the merge form");
    else {
      if (merge.querySelector("input")?.value !== typed.title) say("the merged title");
      if (merge.querySelector("textarea")?.value !== typed.body) say("the merged text");
    }
    if (lib.querySelectorAll(".knowledge-merge-form, .knowledge-alias-form").length !== 2) say("one form each");
  };
  new MutationObserver(check).observe(lib, { subtree: true, childList: true, attributes: true, characterData: true });
  check();
  // Each drawing of the lists replaces what they hold at once.
  const lists = lib.querySelector(".knowledge-library-lists");
  window.__libraryDrawn = 0;
  new MutationObserver(() => window.__libraryDrawn++).observe(lists, { childList: true });
  const title = lib.querySelector(".knowledge-merge-form input");
  title.focus();
  title.setSelectionRange(2, 5);
  return lost;
})js";

// Once the language's setter answered and the settings page read what it left, and the
// lists hold no load on its way: how often the lists were drawn since the count began.
constexpr const char* kLibrarySettled = R"js(async () => {
  const until = (done) =>
    new Promise((resolve) => {
      if (done()) return resolve();
      const o = new MutationObserver(() => done() && (o.disconnect(), resolve()));
      o.observe(document.body, { subtree: true, attributes: true, attributeFilter: ["data-pending", "aria-busy"] });
    });
  await until(() => !document.querySelector(".settings-status[data-pending]"));
  await until(() => !document.querySelector("#knowledge-library .knowledge-library-lists[aria-busy]"));
  return window.__libraryDrawn;
})js";

// What the library shows now of the forms the person opened, in its words.
constexpr const char* kLibraryFormsShown = R"js(() => {
  const lib = document.querySelector("#knowledge-library");
  const active = document.activeElement;
  const alias = lib.querySelector(".knowledge-alias-form");
  const merge = lib.querySelector(".knowledge-merge-form");
  return {
    lost: window.__libraryLost,
    items: [...lib.querySelectorAll(".knowledge-items .knowledge-item")].map((e) => e.dataset.id).sort(),
    heading: lib.querySelector(".knowledge-aliases h3")?.textContent ?? null,
    alias: alias ? [...alias.querySelectorAll("input[type=text]")].map((i) => [i.getAttribute("aria-label"), i.value]) : null,
    aliasSave: alias?.querySelector(".knowledge-alias-save")?.textContent ?? null,
    merge: merge ? [merge.querySelector("input").getAttribute("aria-label"), merge.querySelector("input").value, merge.querySelector("textarea").value] : null,
    focus: active === merge?.querySelector("input") ? [active.selectionStart, active.selectionEnd] : null,
  };
})js";

class KnowledgeLibraryRedrawn : public Scenarios {
 protected:
  void TearDown() override { i18n::DetectLanguage("en"); }

  std::shared_ptr<knowledge::Service> LibService() {
    auto service = app_.knowledge()->OrvelKnowledge();
    EXPECT_TRUE(service) << service.error().Text();
    return service.value_or(nullptr);
  }
  void LibCommit(const knowledge::testing::SeedNote& note) {
    auto done = knowledge::commitValues(Context::Background(), LibService()->store(), "", "library redraw test",
                                        knowledge::testing::SeedNoteValues(note));
    ASSERT_TRUE(done) << done.error().Text();
  }
  // A note of one source; two of one title whose projects overlap make a conflict.
  void LibNote(const std::string& key, const std::string& title, const std::string& body, const std::string& conflict) {
    LibCommit({.key = key,
               .title = title,
               .sources = {{key, title + " notes", body}},
               .at = Time::Date(2026, 3, 2, 10, 0, 0, 0),
               .conflict_state = conflict,
               .project_ids = {"proj-harbour"}});
  }
};

// The person opens a new alias rule and the merge of two contradicting items and types
// in both; the store changes elsewhere, a health check is written, and the language
// changes, the store changing again before the back end's word that it took it. Every
// drawing of the lists keeps both forms with what was typed (and the selection), says
// them in the new language, and the lists are not read again for the back end's word,
// having been read in its language already. Then both are sent as they stand.
TEST_F(KnowledgeLibraryRedrawn, FormsOpenedFromItsButtonsStayThroughChangeEventsAndALanguageChange) {
  REQUIRE_BROWSER();
  i18n::DetectLanguage("en");
  Start();
  Started();
  LibNote("libdusk", "Harbour hours", "The harbour closes at dusk.", "suspected");
  LibNote("libnine", "Harbour hours", "The harbour closes at nine.", "suspected");
  int added = 0;
  OutsideThePage elsewhere([&] {
    static constexpr const char* kKeys[] = {"liblight", "libferry", "libbuoy"};
    static constexpr const char* kTitles[] = {"Lighthouse", "Ferry", "Buoy"};
    const int n = added++ % 3;
    const std::string key = kKeys[n];
    LibNote(key, kTitles[n], "Noted elsewhere.", "clear");
    app_.knowledge()->EmitKnowledgeChanged("knowledge_item", "item-" + key);
  });
  const Json typed{{"canonical", "harbour"},
                   {"aliases", "port, quay"},
                   {"title", "Harbour closing"},
                   {"body", "The harbour closes at nine, at dusk in winter."}};
  page_.SetHeldCalls({"SetDesktopLanguage", "KnowledgeSaveAliasRule"});
  auto run = page_.Run(
      Steps({WaitText(".status-ready", "Ready"), Control("Knowledge"),
             WaitText(".knowledge-library-summary", "The knowledge library holds"), Click(".knowledge-library-open"),
             WaitFor("#knowledge-library:not([hidden]) .knowledge-conflict-group .knowledge-conflict-merge"),
             Click(".knowledge-alias-new"), Json{{"fill", {".knowledge-alias-form label:nth-child(1) input", typed["canonical"]}}},
             Json{{"fill", {".knowledge-alias-form label:nth-child(2) input", typed["aliases"]}}},
             Click(".knowledge-conflict-merge"), Json{{"fill", {".knowledge-merge-form input", typed["title"]}}},
             Json{{"fill", {".knowledge-merge-form textarea", typed["body"]}}},
             Eval(kLibraryFormsWatch, typed),
             // Elsewhere, a note is saved.
             Json{{"fetch", elsewhere.URL()}}, WaitFor(".knowledge-item[data-id=item-liblight]"),
             Eval(kLibraryFormsShown),
             // A health check, whose event is listed once the lists were read again.
             Click(".knowledge-run-check"), WaitFor(".knowledge-event[data-kind=lint]"),
             // The language, changed in the settings while the library stays open under them.
             Click(".open-settings"), WaitFor("#settings:not([hidden]) .settings-nav-item"),
             Click(".settings-nav-item[data-page=general]"), WaitFor("[data-field=general-language]"),
             WaitFor(".settings-status:not([data-pending])"), Json{{"select", {"[data-field=general-language]", "zh"}}},
             WaitText("#settings .settings-header h1", "设置"), Click(".settings-back"), WaitFor("#settings[hidden]"),
             // The store changes again before the back end's word comes.
             Json{{"fetch", elsewhere.URL()}}, WaitFor(".knowledge-item[data-id=item-libferry]"),
             WaitText(".knowledge-aliases h3", "别名规则"), Eval(kLibraryFormsShown),
             Eval("() => (window.__libraryDrawn = 0)"), Json{{"release", "SetDesktopLanguage"}},
             WaitAnswered("SetDesktopLanguage", 1), Eval(kLibrarySettled),
             // The rule is sent as typed, and the store changes while its answer is on
             // its way: the form drawn anew waits with it, and goes once it is added;
             // the merge stays open.
             Click(".knowledge-alias-save"), Json{{"fetch", elsewhere.URL()}}, WaitFor(".knowledge-item[data-id=item-libbuoy]"),
             Eval(R"js(() => [...document.querySelectorAll("#knowledge-library .knowledge-alias-form button, #knowledge-library .knowledge-merge-form button")].map((b) => [b.textContent, b.disabled]))js"),
             Json{{"release", "KnowledgeSaveAliasRule"}}, WaitFor(".knowledge-aliases .knowledge-alias"), WaitGone(".knowledge-alias-form"),
             Eval(R"js(() => [...document.querySelectorAll("#knowledge-library .knowledge-merge-form input, #knowledge-library .knowledge-merge-form textarea")].map((f) => f.value))js"),
             Click(".knowledge-merge-save"), WaitGone(".knowledge-conflict-group")}),
      0, OutputPath("knowledge-library-forms-redrawn.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  EXPECT_EQ(run->observed["notices"], Json::array());
  ASSERT_EQ(run->results.size(), 7u) << Json(run->results).dump(1);
  EXPECT_EQ(run->results[0], Json::array());
  const Json& changed = run->results[1];
  EXPECT_EQ(changed["lost"], Json::array()) << changed;
  EXPECT_EQ(changed["items"], Json::array({"item-libdusk", "item-liblight", "item-libnine"})) << changed;
  EXPECT_EQ(changed["alias"], Json::array({Json::array({"Canonical term", "harbour"}), Json::array({"Aliases", "port, quay"})}))
      << changed;
  EXPECT_EQ(changed["merge"], Json::array({"Merged title", typed["title"], typed["body"]})) << changed;
  EXPECT_EQ(changed["focus"], Json::array({2, 5})) << changed;
  const Json& chinese = run->results[2];
  EXPECT_EQ(chinese["lost"], Json::array()) << chinese;
  EXPECT_EQ(chinese["items"], Json::array({"item-libdusk", "item-libferry", "item-liblight", "item-libnine"})) << chinese;
  EXPECT_EQ(chinese["alias"], Json::array({Json::array({"标准术语", "harbour"}), Json::array({"别名", "port, quay"})})) << chinese;
  EXPECT_EQ(chinese["aliasSave"], "添加规则") << chinese;
  EXPECT_EQ(chinese["merge"], Json::array({"合并后的标题", typed["title"], typed["body"]})) << chinese;
  // Read in Chinese for the store's change, the lists were not read again for the back
  // end's word that it speaks Chinese.
  EXPECT_EQ(run->results[4], 0) << "times the lists were drawn after the back end's word";
  EXPECT_EQ(run->results[5], Json::array({Json::array({"添加规则", true}), Json::array({"合并", false})}));
  EXPECT_EQ(run->results[6], Json::array({typed["title"], typed["body"], ""}));
  // Both were sent as typed.
  auto rules = desktop::ListKnowledgeAliasRules(*LibService());
  ASSERT_TRUE(rules) << rules.error().Text();
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ(rules->front().canonical, "harbour");
  EXPECT_EQ(rules->front().aliases, (std::optional<std::vector<std::string>>{{"port", "quay", "harbour"}}));
  std::vector<std::string> merged;
  for (const Json& c : run->sent)
    if (c["name"] == "KnowledgeResolveConflict") merged.push_back(c["args"][0].value("mergedTitle", ""));
  EXPECT_EQ(merged, std::vector<std::string>{"Harbour closing"});
}

// Switched from Chinese to following the system (English here, for the program as for
// the browser), the back end speaks the system's language from the save on, as the
// page does: a health check run at once, while the setters the page calls after the
// save have not reached the back end, is said in English in the library's events,
// beside the page's own words.
TEST_F(KnowledgeLibraryRedrawn, FollowingTheSystemTheBackEndSpeaksItFromTheSaveAsThePageDoes) {
  REQUIRE_BROWSER();
  ScopedEnv system("KESTRUNE_LANG", "en_US.UTF-8");
  const std::string config = dir_.Join("config") + "/config.toml";
  std::string settings = Read(config);
  const auto at = settings.find("[desktop]\n");
  ASSERT_NE(at, std::string::npos) << settings;
  Write(config, settings.insert(at + 10, "language = \"zh\"\n"));
  Start();
  Started();
  LibNote("libdusk", "Harbour hours", "The harbour closes at dusk.", "suspected");
  page_.SetHeldCalls({"SetDesktopLanguage", "SetTrayLocale"});
  auto run = page_.Run(
      Steps({WaitFor(".status-ready"), Control("知识"), WaitText(".knowledge-library-summary", "知识库包含"),
             Click(".knowledge-library-open"), WaitFor("#knowledge-library:not([hidden]) .knowledge-overview"),
             Click(".open-settings"), WaitFor("#settings:not([hidden]) .settings-nav-item"),
             Click(".settings-nav-item[data-page=general]"), WaitFor("[data-field=general-language]"),
             WaitFor(".settings-status:not([data-pending])"), Json{{"select", {"[data-field=general-language]", "auto"}}},
             WaitText("#settings .settings-header h1", "Settings"), Click(".settings-back"), WaitFor("#settings[hidden]"),
             Click(".knowledge-run-check"), WaitFor(".knowledge-event[data-kind=lint] .knowledge-event-summary"),
             Eval(R"js(() => [document.querySelector(".knowledge-events h3").textContent,
                              document.querySelector(".knowledge-event[data-kind=lint]").textContent])js"),
             Json{{"release", "SetDesktopLanguage"}}, Json{{"release", "SetTrayLocale"}}, WaitAnswered("SetTrayLocale", 1)}),
      0, OutputPath("knowledge-library-follows-the-system.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  EXPECT_EQ(run->observed["notices"], Json::array());
  ASSERT_EQ(run->results.size(), 1u) << Json(run->results).dump(1);
  const Json& said = run->results[0];
  EXPECT_TRUE(said[0].get<std::string>().starts_with("Recent knowledge events (")) << said;
  EXPECT_TRUE(said[1].get<std::string>().starts_with("Health check: Knowledge health check finished: score ")) << said;
}

}  // namespace
}  // namespace kestrune::frontend
