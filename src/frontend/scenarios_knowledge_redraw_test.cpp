// The tab's knowledge panel drawn anew while a person works in it, in the page against
// the started App and its real knowledge store: change events of the store and a
// change of the interface's language each draw the panel again, and what the person
// had open (a set's matches, a set's edit form, the words typed in three fields, the
// text selected in one, the panel's scroll) is there through every drawing, never
// gone for a moment, while the drawing shows the store's change and the new language.
#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <string>
#include <vector>

#include "desktop/knowledge/knowledge_app.h"
#include "frontend/page_scenarios.h"
#include "i18n/language.h"
#include "knowledge/service_test_world.h"
#include "knowledge/validation_fixtures.h"
#include "netclient/serve_test.h"

namespace kestrune::frontend {
namespace {

using namespace testing;  // NOLINT: the steps read as steps

constexpr const char* kRedrawSet = "set-kredraw";
constexpr const char* kRedrawItem = "knowledge-kredraw-1";

// What the test does outside the page when the page's runner asks for it.
class RedrawOutside {
 public:
  explicit RedrawOutside(std::function<void()> act) {
    server_.Get("/act", [act = std::move(act)](const httplib::Request&, httplib::Response& res) {
      act();
      res.set_content("done", "text/plain");
    });
    port_ = serving_.Start();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/act"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  testpeers::ServeThread serving_{server_};
};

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
  RedrawOutside renamed([&] {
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
  RedrawOutside renamed([&] {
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

}  // namespace
}  // namespace kestrune::frontend
