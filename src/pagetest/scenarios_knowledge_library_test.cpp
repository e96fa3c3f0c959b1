// The knowledge library in the page against the started App and its real knowledge
// store: opened from a tab's knowledge panel in place of the conversation, it shows
// the store's overview and the health check the back end ran; a wiki page edited on
// the page has a new revision in the store and an older revision restored brings
// its body back; a page body holding markup and a script link stays text; an alias rule added on the page widens the search, whose hit opens a
// focus graph a person can read; switched off, the store holds it off; a wiki page a
// model proposed is accepted into the wiki from the page, another rejected.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/knowledge/knowledge_app.h"
#include "desktop/tabs/tab_meta.h"
#include "event/event.h"
#include "fileutil/os_error.h"
#include "pagetest/page_scenarios.h"
#include "pagetest/walk_check.h"
#include "i18n/shown.h"
#include "knowledge/capture/aliases.h"
#include "knowledge/ids.h"
#include "knowledge/search/ai_synthesis.h"
#include "knowledge/search/lint.h"
#include "knowledge/search/wiki.h"
#include "knowledge/search/wiki_backfill.h"
#include "knowledge/seed_test_util.h"
#include "knowledge/store.h"

namespace kestrune::frontend {
namespace {

using namespace testing;  // NOLINT: the rows read as steps

constexpr const char* kLibraryBody = "The harbour closes at dusk. Boats leave at dawn.";
constexpr const char* kLibraryHostileBody =
    "The quay is shut.\n\n<img src=x onerror=\"window.__pwned.push('library-img')\"> stays text, and "
    "[the map](javascript:window.__pwned.push('library-link')) goes nowhere; [the chart](https://example.com/chart) "
    "is a web link.";

std::shared_ptr<knowledge::Service> LibraryService(Scenarios& s) {
  auto service = s.app_.knowledge()->OrvelKnowledge();
  EXPECT_TRUE(service) << service.error().Text();
  return service.value_or(nullptr);
}

// An item of the given body in the App's store, made into its readable wiki page as
// the library's load would make it (unless told not to).
void SeedLibraryItem(Scenarios& s, const std::string& suffix, const std::string& title, const std::string& body,
                     bool backfill = true, std::vector<std::string> tags = {}) {
  auto service = LibraryService(s);
  ASSERT_NE(service, nullptr);
  auto done = knowledge::commitValues(
      Context::Background(), service->store(), "", "library test",
      knowledge::testing::SeedNoteValues({.key = suffix, .title = title, .sources = {{suffix, title + " notes", body}},
                                          .at = Time::Date(2026, 3, 2, 10, 0, 0, 0), .tags = std::move(tags)}));
  ASSERT_TRUE(done) << done.error().Text();
  if (!backfill) return;
  Error err = desktop::BackfillWikiProjections(Context::Background(), *service);
  ASSERT_FALSE(err) << err.Text();
}

// A second item whose page the store refuses at every load: the operation its
// backfill would commit was already committed with other changes.
void SeedLibraryRefusedItem(Scenarios& s) {
  SeedLibraryItem(s, "lib", "Harbour hours", kLibraryBody);
  SeedLibraryItem(s, "ferry", "Ferry times", "The ferry leaves at nine.", /*backfill=*/false);
  auto service = LibraryService(s);
  ASSERT_NE(service, nullptr);
  auto source = service->store().Get("source", "src-ferry");
  ASSERT_TRUE(source) << source.error().Text();
  knowledge::Snapshot snap;
  ASSERT_TRUE(service->store().Get("snapshot", "snap-ferry", &snap));
  const std::string op = knowledge::search::wikiBackfillOperationID("item-ferry", "ev-ferry", source->object_hash);
  std::vector<knowledge::CommitValue> values;
  values.push_back(knowledge::MakeCommitValue("snapshot", snap.id, snap).value());
  auto done = knowledge::commitValues(Context::Background(), service->store(), op, "another change", values);
  ASSERT_TRUE(done) << done.error().Text();
}

// The stored page of the given title.
knowledge::WikiPage LibraryPage(Scenarios& s, const std::string& title) {
  auto service = LibraryService(s);
  auto pages = knowledge::search::ListWikiPages(*service, {.project_id = "", .include_archived = true, .include_trashed = true});
  EXPECT_TRUE(pages) << pages.error().Text();
  for (const knowledge::WikiPage& p : pages.value_or(std::vector<knowledge::WikiPage>{}))
    if (p.title == title) return p;
  ADD_FAILURE() << "no wiki page titled " << title;
  return {};
}

// A wiki page a model proposed from the seeded item's evidence, staged for review
// under the given candidate id; its title carries markup.
void StageLibrarySynthesis(Scenarios& s, const std::string& candidate_id, const std::string& title,
                           const std::string& target_page_id = "") {
  auto service = LibraryService(s);
  ASSERT_NE(service, nullptr);
  knowledge::search::AIWikiSynthesisRequest r;
  r.target_page_id = target_page_id;
  r.page_kind = "topic";
  r.title = title;
  r.summary = "When the harbour is open.";
  r.body = "The harbour closes at dusk.\nFerries wait for the tide.";
  r.source_ids = {"src-lib"};
  r.claims = {{"harbour", "closes at", "dusk", {}, {"ev-lib"}}};
  r.provider = "openai";
  r.model = "gpt-test";
  r.prompt_template_hash = std::string(64, 'a');
  r.input_policy_decision_id = "decision-in-" + candidate_id;
  r.input_manifest_hash = std::string(64, 'b');
  r.policy_decision_id = "decision-out-" + candidate_id;
  r.risk = "medium";
  knowledge::Candidate c;
  c.id = candidate_id;
  c.workflow = "ai_wiki_synthesis";
  c.proposed_type = "wiki_page";
  c.proposed_object.bytes = Marshal(Json(r)).value();
  c.evidence_ids = std::vector<std::string>{"ev-lib"};
  c.risk = "medium";
  c.reason = "AI 建议更新知识内容，需要核验";
  c.created_at = Time::Date(2026, 3, 2, 11, 0, 0, 0);
  auto done = service->store().Save(Context::Background(), "op-stage-" + candidate_id, "library test", "candidate", c.id, c);
  ASSERT_TRUE(done) << done.error().Text();
}

// The candidates listed: what each row says, its decision buttons, and any markup
// that became elements.
constexpr const char* kLibraryCandidatesShown = R"js(() => [...document.querySelectorAll(".knowledge-candidate")].map((c) => ({
  id: c.dataset.id,
  what: c.querySelector("strong").textContent,
  buttons: [...c.querySelectorAll("button")].map((b) => b.textContent),
  elements: [...c.querySelector("strong").querySelectorAll("*")].map((e) => e.tagName),
  proposal: {
    kind: c.querySelector(".knowledge-proposal-kind")?.textContent ?? "",
    body: c.querySelector(".knowledge-proposal-body")?.textContent ?? "",
    diff: [...c.querySelectorAll(".knowledge-diff > div")].map((d) => `${d.className.replace("knowledge-diff-", "")} ${d.textContent}`),
  },
})))js";

Json OpenLibrary() {
  return Steps({Control("Knowledge"), WaitText(".knowledge-library-summary", "The knowledge library holds"),
                Click(".knowledge-library-open"), WaitFor("#knowledge-library:not([hidden]) .knowledge-overview")});
}

// What the library shows of the store, and what it covers.
constexpr const char* kLibraryShown = R"js(() => {
  const lib = document.querySelector("#knowledge-library");
  const all = (s) => [...lib.querySelectorAll(s)].map((e) => e.textContent);
  return {
    stats: all(".knowledge-stats li"),
    store: lib.querySelector(".knowledge-store-status")?.textContent ?? "",
    health: lib.querySelector(".knowledge-health-report")?.textContent ?? "",
    pages: all(".knowledge-page-open"),
    aliases: all(".knowledge-alias"),
    covered: ["#stage", "#session-controls", "#composer"].map((s) => document.querySelector(s).hidden),
  };
})js";

// The open wiki page: its body as text, what in it could run, its links and revisions.
constexpr const char* kLibraryPageShown = R"js(() => {
  const page = document.querySelector(".knowledge-wiki-page");
  const body = page.querySelector(".knowledge-wiki-body");
  return {
    title: page.querySelector(".knowledge-wiki-title").textContent,
    state: page.querySelector(".knowledge-wiki-state").textContent,
    body: body.textContent.trim(),
    active: [...body.querySelectorAll("img, script, iframe, object, embed, svg, style, form")].map((e) => e.tagName),
    handlers: [...body.querySelectorAll("*")].flatMap((e) => [...e.attributes].filter((x) => x.name.startsWith("on")).map((x) => e.tagName)),
    hrefs: [...body.querySelectorAll("a")].map((a) => a.getAttribute("href")),
    revisions: [...page.querySelectorAll(".knowledge-revision")].map((e) => e.textContent),
  };
})js";

// The claims the open wiki page lists.
constexpr const char* kLibraryClaimsShown = R"js(() =>
  [...document.querySelectorAll(".knowledge-wiki-page .knowledge-claim")].map((e) => e.textContent))js";

// Marks the tab strip's entries as they are now: a listing of the tabs draws them anew.
constexpr const char* kLibraryMarkTabs = R"js(() => document.querySelectorAll(".tab").forEach((t) => (t.dataset.drawn = "before")))js";

// The focus graph drawn: its counts, the nodes drawn and the neighbours listed.
constexpr const char* kLibraryGraphShown = R"js(() => {
  const g = document.querySelector(".knowledge-graph");
  return {
    title: g.querySelector("h3").textContent,
    explanation: g.querySelector(".knowledge-graph-explanation").textContent,
    nodes: [...g.querySelectorAll(".knowledge-graph-node")].map((n) => n.dataset.id),
    centre: g.querySelector(".knowledge-graph-node.node-centre")?.dataset.id ?? "",
    relations: [...g.querySelectorAll(".knowledge-graph-neighbours dt")].map((e) => e.textContent),
    // A neighbour listed twice under one relation.
    repeated: (() => {
      const seen = new Set(), twice = [];
      let relation = "";
      for (const e of g.querySelectorAll(".knowledge-graph-neighbours dt, .knowledge-graph-neighbours dd")) {
        if (e.tagName === "DT") relation = e.textContent;
        else if (seen.has(relation + "|" + e.textContent)) twice.push(relation + ": " + e.textContent);
        else seen.add(relation + "|" + e.textContent);
      }
      return twice;
    })(),
    // Labels that run past the drawing's edges, where they are cut.
    cut: [...g.querySelectorAll(".knowledge-graph-drawing text")].filter((t) => {
      const b = t.getBBox(), v = t.ownerSVGElement.viewBox.baseVal;
      return b.x < v.x || b.x + b.width > v.x + v.width;
    }).map((t) => t.textContent),
  };
})js";

// Overwrites the stored bytes of an object of the type with others of the same length, as a
// failing disk leaves them.
void DamageStoredObject(Scenarios& s, const std::string& type) {
  auto service = LibraryService(s);
  ASSERT_NE(service, nullptr);
  const std::vector<std::string> types = {type};
  auto pointers = service->store().ListPointers(types);
  ASSERT_TRUE(pointers && !pointers->empty()) << type;
  const std::string hash = pointers->front().object_hash;
  const std::string path = service->store().Root() + "/objects/" + hash.substr(0, 2) + "/" + hash + ".json";
  const auto size = std::filesystem::file_size(path);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(size, 'x');
}

// A store damaged so that it cannot open (its folder is a file now), met in a Chinese
// interface in the smallest window at the largest text: the library says the store's
// own reason in the interface's language, whole, and what to do next; Tab from the
// control before it reaches the way back, in sight, the one step left.
struct UnopenableStore {
  const char* name;
  const char* language;
  const char* control;  // the knowledge panel's control
  const char* summary;  // the panel's line for a store that cannot open
  const char* reason;   // the store's own reason
  const char* failed;   // what comes before it in the library
  const char* next;     // the next step
  const char* notice;   // the panel's notice
};
Scenario UnopenableStoreRow(const UnopenableStore& u) {
  const std::string language = u.language, reason = u.reason, failed = u.failed, next = u.next;
  return {u.name,
          [](Scenarios&) {},
          {Steps({WalkWindow(), Control(u.control), WaitText(".knowledge-library-summary", u.summary),
                  Click(".knowledge-library-open"), WaitFor(".knowledge-library-failed"),
                  WaitText(".knowledge-library-failed", reason),
                  WalkText({"library-unopenable-" + language, ".knowledge-library-failed", reason, "#knowledge-library",
                            ".knowledge-library-back"}),
                  Eval(R"js(() => ({ said: document.querySelector(".knowledge-library-failed").textContent,
                               next: document.querySelector(".knowledge-library-next-step").textContent,
                               retry: !!document.querySelector(".knowledge-library-retry") }))js")})},
          [failed, reason, next](Scenarios& s, const std::vector<BrowserRun>& runs) {
            ASSERT_EQ(runs.size(), 1u);
            ExpectWalked(runs[0], 1);
            const Json& shown = runs[0].results.back();
            EXPECT_EQ(shown["said"], failed + reason + "：" + s.Dir("state") + "/knowledge/v1") << shown;
            EXPECT_EQ(shown["next"], next) << shown;
            EXPECT_EQ(shown["retry"], false) << shown;
          },
          u.notice,
          [language](Scenarios& s) {
            WalkLanguageInConfig(s.Dir("config") + "/config.toml", language);
            std::ofstream(s.Dir("state/knowledge") + "/v1") << "not a folder";
          }};
}

const Scenario kLibraryRows[] = {
    // A check that cannot read the store says what failed and what to do, in words;
    // the store's own report, with its record and file, only under "Details".
    {"AHealthCheckThatCannotFinishSaysWhatFailed",
     [](Scenarios& s) {
       SeedLibraryItem(s, "lib", "Harbour hours", kLibraryBody);
       // One the health check reads and the library's lists do not.
       DamageStoredObject(s, "wiki_revision");
     },
     {Steps({OpenLibrary(), Click(".knowledge-run-check"), WaitFor(".notice-warn"),
             Eval(R"js(() => {
               const n = document.querySelector(".notice-warn");
               return { said: n.querySelector("span").textContent,
                        details: [...n.querySelectorAll(".notice-detail")].map((e) => e.textContent),
                        open: n.querySelector("details").open };
             })js")})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results[0];
       EXPECT_EQ(r["said"],
                 "The health check could not finish: a record of the knowledge base is damaged. Nothing was changed. "
                 "Restore the knowledge base from a backup under “Backups and saved memories” and run the check "
                 "again.")
           << r;
       ASSERT_EQ(r["details"].size(), 1u) << r;
       EXPECT_NE(r["details"][0].get<std::string>().find("knowledge store is corrupt"), std::string::npos) << r;
       EXPECT_EQ(r["open"], false) << "the ids and paths stay folded away";
     },
     "The health check could not finish: a record of the knowledge base is damaged."},
    // The overview counts and the store's state as the back end gives them, none of
    // the check before it ran and its score after "run check", the conversation
    // covered until "back" brings it again.
    {"TheLibraryShowsTheStoreAndItsHealthCheck",
     [](Scenarios& s) { SeedLibraryItem(s, "lib", "Harbour hours", kLibraryBody); },
     {Steps({OpenLibrary(), Eval(kLibraryShown), Click(".knowledge-run-check"),
             WaitFor(".knowledge-health-score"), Eval(kLibraryShown), Click(".knowledge-library-back"),
             WaitFor("#knowledge-library[hidden]"), WaitFor("#stage:not([hidden])"), WaitFor("#composer:not([hidden])")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& before = runs[0].results[0];
       auto service = LibraryService(s);
       auto overview = service->Overview();
       ASSERT_TRUE(overview) << overview.error().Text();
       EXPECT_EQ(before["stats"][0], std::to_string(overview->stats.knowledge_items) + " knowledge items") << before;
       EXPECT_EQ(before["stats"][1], std::to_string(overview->stats.wiki_pages) + " wiki pages") << before;
       EXPECT_EQ(overview->stats.wiki_pages, 1);
       EXPECT_TRUE(before["store"].get<std::string>().starts_with("The store is open.")) << before;
       EXPECT_EQ(before["health"], "No check has run yet.");
       EXPECT_EQ(before["pages"], Json::array({"Harbour hours"}));
       EXPECT_EQ(before["covered"], Json::array({true, true, true}));
       auto report = knowledge::search::LatestWikiLintReport(*service);
       ASSERT_TRUE(report) << report.error().Text();
       const std::string health = runs[0].results[1]["health"];
       EXPECT_TRUE(health.starts_with("Health " + std::to_string(report->health_score) + " of 100 (" + report->status +
                                      "): " + std::to_string(report->errors) + " errors, " +
                                      std::to_string(report->warnings) + " warnings"))
           << health;
     }},
    // The page's edit reaches the store as a new revision; the first revision's restore
    // asks first, and declined changes nothing; confirmed, it brings its body back as a
    // third revision whose claims are the restored text's, not the edit's; archived,
    // the store holds it archived.
    {"AWikiPageIsEditedRestoredAndArchived",
     [](Scenarios& s) {
       SeedLibraryItem(s, "lib", "Harbour hours", kLibraryBody);
       shell::RecordingWindow::Answers a;
       a.pressed_buttons = {"Cancel"};
       a.pressed_button = "Restore";
       s.window_.SetAnswers(a);
     },
     {Steps({OpenLibrary(), Click(".knowledge-page-open"), WaitFor(".knowledge-wiki-page"), Eval(kLibraryPageShown),
             Click(".knowledge-wiki-edit"), WaitFor(".knowledge-wiki-form"),
             Json{{"fill", {"textarea[aria-label='Wiki body']", "The harbour closes at nine. Boats leave at six."}}},
             Json{{"fill", {"input[aria-label='Change note']", "later closing"}}}, Click(".knowledge-wiki-save"),
             WaitText(".knowledge-wiki-body", "closes at nine"), Eval(kLibraryPageShown),
             Click(".knowledge-revision[data-revision='1'] .knowledge-revision-restore"),
             WaitFor(".knowledge-revision[data-revision='1'] .knowledge-revision-restore:enabled"),
             Eval(kLibraryPageShown), Click(".knowledge-revision[data-revision='1'] .knowledge-revision-restore"),
             WaitCount(".knowledge-revision", 3), Eval(kLibraryPageShown), Eval(kLibraryClaimsShown),
             Click(".knowledge-wiki-archived"),
             WaitText(".knowledge-wiki-state", "archived"), Eval(kLibraryPageShown)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       EXPECT_EQ(r[0]["title"], "Harbour hours");
       EXPECT_EQ(r[0]["revisions"].size(), 1u) << r[0];
       EXPECT_EQ(r[1]["body"], "The harbour closes at nine. Boats leave at six.");
       ASSERT_EQ(r[1]["revisions"].size(), 2u) << r[1];
       EXPECT_TRUE(r[1]["revisions"][0].get<std::string>().starts_with("Revision 2")) << r[1];
       EXPECT_NE(r[1]["revisions"][0].get<std::string>().find("later closing"), std::string::npos) << r[1];
       // Declined: still the edit's two revisions, and nothing was sent.
       EXPECT_EQ(r[2]["revisions"].size(), 2u) << r[2];
       EXPECT_EQ(r[2]["body"], "The harbour closes at nine. Boats leave at six.");
       int restores = 0;
       for (const Json& sent : runs[0].sent) restores += sent["name"] == "KnowledgeRestoreWikiRevision";
       EXPECT_EQ(restores, 1);
       auto dialogs = s.window_.MessageDialogs();
       ASSERT_EQ(dialogs.size(), 2u);
       EXPECT_EQ(dialogs[0].title, "Restore revision 1?");
       EXPECT_EQ(r[3]["body"], kLibraryBody);
       EXPECT_EQ(r[5]["state"], "This page is archived.");
       // The claims shown after the restore are the restored text's sentences, as the
       // store holds them for the page.
       const Json& claims = r[4];
       ASSERT_EQ(claims.size(), 2u) << claims;
       for (const Json& c : claims) {
         const std::string t = c;
         EXPECT_TRUE(t.ends_with("The harbour closes at dusk.") || t.ends_with("Boats leave at dawn.")) << claims;
       }
       const knowledge::WikiPage stored = LibraryPage(s, "Harbour hours");
       EXPECT_EQ(stored.body, kLibraryBody);
       EXPECT_EQ(stored.lifecycle_state, "archived");
       auto detail = knowledge::search::GetWikiPage(*LibraryService(s), stored.id);
       ASSERT_TRUE(detail) << detail.error().Text();
       ASSERT_EQ(detail->revisions.size(), 3u);
       ASSERT_EQ(detail->claims.size(), 2u);
       for (const auto& c : detail->claims) {
         EXPECT_TRUE(c.value == "The harbour closes at dusk." || c.value == "Boats leave at dawn.") << c.value;
         EXPECT_EQ(c.lifecycle_state, "active");
       }
       EXPECT_EQ(detail->revisions[1].body, "The harbour closes at nine. Boats leave at six.");
       EXPECT_EQ(detail->revisions[1].change_summary, "later closing");
       for (const Json& sent : runs[0].sent) {
         if (sent["name"] == "KnowledgeUpdateWikiPage") {
           EXPECT_EQ(sent["args"][0]["pageId"], stored.id);
         }
       }
     }},
    // A tag the program filed by itself reads in the interface's language on the page
    // and in its edit form, while a save sends and keeps the stored tag; a tag the user
    // wrote stays as written, even one that reads like the program's own.
    {"AProgramsOwnTagReadsInTheInterfacesLanguageAndIsStoredAsItWas",
     [](Scenarios& s) {
       SeedLibraryItem(s, "lib", "Harbour hours", kLibraryBody, /*backfill=*/true,
                       {"会话收藏", "harbour", "saved conversation"});
     },
     {Steps({OpenLibrary(), Click(".knowledge-page-open"), WaitFor(".knowledge-wiki-tags"),
             Eval(R"js(() => document.querySelector(".knowledge-wiki-tags").textContent)js"),
             Click(".knowledge-wiki-edit"), WaitFor(".knowledge-wiki-form"),
             Eval(R"js(() => document.querySelector("input[aria-label='Wiki tags']").value)js"),
             Json{{"fill", {"textarea[aria-label='Wiki body']", "The harbour closes at nine. Boats leave at six."}}},
             Click(".knowledge-wiki-save"), WaitText(".knowledge-wiki-body", "closes at nine"),
             Eval(R"js(() => document.querySelector(".knowledge-wiki-tags").textContent)js")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       EXPECT_EQ(r[0], "Tags: saved conversation, harbour, saved conversation");
       EXPECT_EQ(r[1], "saved conversation, harbour, saved conversation");
       EXPECT_EQ(r[2], "Tags: saved conversation, harbour, saved conversation");
       int saves = 0;
       for (const Json& sent : runs[0].sent)
         if (sent["name"] == "KnowledgeUpdateWikiPage") {
           ++saves;
           EXPECT_EQ(sent["args"][0]["tags"], Json::array({"会话收藏", "harbour", "saved conversation"})) << sent;
         }
       EXPECT_EQ(saves, 1);
       EXPECT_EQ(LibraryPage(s, "Harbour hours").tags, (std::vector<std::string>{"会话收藏", "harbour", "saved conversation"}));
     }},
    // Markup in a stored body is shown as text, its script link as its words only, and
    // nothing runs; a web link keeps its address.
    {"AHostilePageBodyStaysText",
     [](Scenarios& s) { SeedLibraryItem(s, "quay", "Quay notice", kLibraryHostileBody); },
     {Steps({OpenLibrary(), Click(".knowledge-page-open"), WaitFor(".knowledge-wiki-page"), Eval(kLibraryPageShown)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& shown = runs[0].results[0];
       EXPECT_NE(shown["body"].get<std::string>().find("<img src=x onerror="), std::string::npos) << shown;
       EXPECT_EQ(shown["active"], Json::array()) << shown;
       EXPECT_EQ(shown["handlers"], Json::array()) << shown;
       // The script link is its words only; the web link keeps its address.
       EXPECT_NE(shown["body"].get<std::string>().find("the map goes nowhere"), std::string::npos) << shown;
       EXPECT_EQ(shown["hrefs"], Json::array({"https://example.com/chart"})) << shown;
       EXPECT_EQ(runs[0].observed["pwned"], Json::array());
       EXPECT_TRUE(runs[0].errors.empty()) << runs[0].errors;
     }},
    // An alias rule added on the page makes "quay" find the harbour's page; the hit's
    // focus graph is drawn around it with its neighbours by relation; the rule
    // switched off is off in the store.
    {"AnAliasWidensTheSearchWhoseHitOpensItsGraph",
     [](Scenarios& s) { SeedLibraryItem(s, "lib", "Harbour hours", kLibraryBody); },
     {Steps({OpenLibrary(), Click(".knowledge-alias-new"),
             Json{{"fill", {".knowledge-alias-form input[aria-label='Canonical term']", "harbour"}}},
             Json{{"fill", {".knowledge-alias-form input[aria-label='Aliases']", "port, quay"}}},
             Click(".knowledge-alias-save"), WaitText(".knowledge-alias", "harbour = port, quay"),
             Json{{"fill", {"input[aria-label='Search knowledge']", "quay"}}},
             Press("input[aria-label='Search knowledge']", "Enter"), WaitFor(".knowledge-hit"),
             Click(".knowledge-hit .knowledge-hit-graph"), WaitFor(".knowledge-graph-drawing"), Eval(kLibraryGraphShown),
             Click(".knowledge-alias-toggle"), WaitText(".knowledge-alias-state", "(off)"), Eval(kLibraryShown)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& graph = runs[0].results[0];
       EXPECT_FALSE(graph["nodes"].empty()) << graph;
       EXPECT_NE(graph["centre"], "") << graph;
       EXPECT_FALSE(graph["explanation"].get<std::string>().empty()) << graph;
       EXPECT_FALSE(graph["relations"].empty()) << graph;
       EXPECT_EQ(graph["repeated"], Json::array()) << graph;
       EXPECT_EQ(graph["cut"], Json::array()) << graph;
       auto rules = knowledge::capture::ListAliasRules(*LibraryService(s));
       ASSERT_TRUE(rules) << rules.error().Text();
       ASSERT_EQ(rules->size(), 1u);
       EXPECT_EQ(rules->at(0).canonical, "harbour");
       // The store keeps the canonical term among the aliases.
       EXPECT_EQ(rules->at(0).aliases, (std::vector<std::string>{"port", "quay", "harbour"}));
       EXPECT_FALSE(rules->at(0).active);
       // The switch sent the rule whole, with its id.
       std::vector<Json> saves;
       for (const Json& sent : runs[0].sent)
         if (sent["name"] == "KnowledgeSaveAliasRule") saves.push_back(sent["args"][0]);
       ASSERT_EQ(saves.size(), 2u);
       EXPECT_EQ(saves[1], (Json{{"id", rules->at(0).id}, {"canonical", "harbour"}, {"aliases", {"port", "quay", "harbour"}}, {"active", false}}));
     }},
    // A proposed page accepted on the page is written into the wiki and listed among
    // its pages; another, which would change the page there, shows that page's lines
    // it would take out and add, and rejected stays out and leaves its trace among the
    // library's events; both are decided in the store.
    {"AProposedWikiPageIsAcceptedAndAnotherRejected",
     [](Scenarios& s) {
       SeedLibraryItem(s, "lib", "Harbour hours", kLibraryBody);
       StageLibrarySynthesis(s, "candidate-harbour-1", "Harbour <b>timetable</b>");
       StageLibrarySynthesis(s, "candidate-harbour-2", "Harbour rumours", LibraryPage(s, "Harbour hours").id);
     },
     {Steps({OpenLibrary(), WaitCount(".knowledge-candidate", 2),
             WaitFor(".knowledge-candidate[data-id='candidate-harbour-2'] .knowledge-diff"), Eval(kLibraryCandidatesShown),
             Click(".knowledge-candidate[data-id='candidate-harbour-1'] .knowledge-candidate-accept"),
             WaitGone(".knowledge-candidate[data-id='candidate-harbour-1']"), Eval(kLibraryCandidatesShown),
             Eval(kLibraryShown), Click(".knowledge-candidate[data-id='candidate-harbour-2'] .knowledge-candidate-reject"),
             WaitGone(".knowledge-candidate"), Eval(kLibraryShown),
             WaitFor(".knowledge-event[data-kind='proposal_rejected']"),
             Eval(R"js(() => document.querySelector(".knowledge-event[data-kind='proposal_rejected']").textContent)js")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& before = runs[0].results[0];
       ASSERT_EQ(before.size(), 2u) << before;
       // Before any verdict: the new page's text, and the change to the page there.
       EXPECT_EQ(before[0]["proposal"], (Json{{"kind", "It would make a new page."},
                                              {"body", "The harbour closes at dusk.\nFerries wait for the tide."},
                                              {"diff", Json::array()}}))
           << before;
       EXPECT_EQ(before[1]["proposal"],
                 (Json{{"kind", "It would change the page “Harbour hours”."},
                       {"body", "The harbour closes at dusk.\nFerries wait for the tide."},
                       {"diff", {"del − The harbour closes at dusk. Boats leave at dawn.",
                                 "add + The harbour closes at dusk.", "add + Ferries wait for the tide."}}}))
           << before;
       EXPECT_TRUE(runs[0].results[4].get<std::string>().starts_with("A proposed wiki page was rejected: Harbour rumours"))
           << runs[0].results[4];
       for (const Json& c : before) {
         EXPECT_EQ(c["buttons"], Json::array({"Accept", "Reject"})) << c;
         EXPECT_EQ(c["elements"], Json::array()) << c;
       }
       EXPECT_EQ(before[0]["what"], "Wiki page “Harbour <b>timetable</b>” written by a model") << before;
       // Decided candidates leave the list; the accepted page joins the wiki's pages.
       const Json& after = runs[0].results[1];
       ASSERT_EQ(after.size(), 1u) << after;
       EXPECT_EQ(after[0]["id"], "candidate-harbour-2");
       const Json& pages = runs[0].results[2]["pages"];
       EXPECT_NE(std::find(pages.begin(), pages.end(), Json("Harbour <b>timetable</b>")), pages.end()) << pages;
       EXPECT_EQ(runs[0].results[3]["pages"], pages) << "nothing written for the rejected one";
       auto service = LibraryService(s);
       knowledge::Candidate accepted, rejected;
       ASSERT_TRUE(service->store().Get("candidate", "candidate-harbour-1", &accepted));
       ASSERT_TRUE(service->store().Get("candidate", "candidate-harbour-2", &rejected));
       EXPECT_EQ(accepted.resolution, "accepted");
       EXPECT_EQ(rejected.resolution, "rejected");
       const knowledge::WikiPage page = LibraryPage(s, "Harbour <b>timetable</b>");
       EXPECT_EQ(page.assertion_state, "ai_synthesized");
       EXPECT_EQ(page.source_ids, std::vector<std::string>{"src-lib"});
       std::vector<Json> decided;
       for (const Json& sent : runs[0].sent)
         if (sent["name"] == "KnowledgeResolveAIWikiSynthesis") decided.push_back(sent["args"]);
       EXPECT_EQ(decided, (std::vector<Json>{Json::array({"candidate-harbour-1", true}),
                                              Json::array({"candidate-harbour-2", false})}));
     }},
    // The library stays while the tabs are listed again showing the same tab (as after
    // the settings window closes), and gives way to another tab opened.
    {"TheLibraryStaysUntilAnotherTabIsShown",
     [](Scenarios& s) {
       SeedLibraryItem(s, "lib", "Harbour hours", kLibraryBody);
       s.Dir("second");
     },
     {Steps({OpenLibrary(), Eval(kLibraryMarkTabs), Click(".open-settings"), WaitFor("#settings:not([hidden])"),
             Click(".settings-back"), WaitGone(".tab[data-drawn]"), Eval(kLibraryShown),
             OpenProject("$ROOT/second", 2), WaitFor("#knowledge-library[hidden]"), WaitFor("#composer:not([hidden])"),
             Eval(kLibraryShown)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       EXPECT_EQ(runs[0].results[1]["covered"], Json::array({true, true, true})) << runs[0].results[1];
       EXPECT_EQ(runs[0].results[2]["covered"], Json::array({false, false, false})) << runs[0].results[2];
     }},
    // One item whose page the store refuses: the library opens all the same, lists the
    // other's page and says, in words, which item has none yet; the same at the next
    // opening, since nothing changed the refusal.
    {"AnItemWhosePageCannotBeMadeIsSaidAndTheRestShows",
     SeedLibraryRefusedItem,
     {Steps({OpenLibrary(), WaitFor(".knowledge-backfill-problems"),
             Eval(R"js(() => ({ said: [...document.querySelectorAll(".knowledge-backfill-problems p")].map((e) => e.textContent),
                               pages: [...document.querySelectorAll("#knowledge-library .knowledge-page-open")].map((e) => e.textContent) }))js")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results[0];
       // The back end's sentence in the interface's language (this program's cases
       // run the App in Simplified Chinese).
       EXPECT_EQ(r["said"], Json::array({i18n::SayF(i18n::text::kWikiBackfillItemLeftFmt, "Ferry times")})) << r;
       EXPECT_EQ(r["pages"], Json::array({"Harbour hours"})) << r;
       auto again = desktop::BackfillWikiProjections(Context::Background(), *LibraryService(s));
       EXPECT_TRUE(knowledge::search::wikiBackfillOnlyPartly(again)) << again.Text();
     }},
    // A store that cannot open: the panel still leads to the library, which shows the
    // back end's text and what to do next; no "try again", as asking again gets the same
    // failure, kept until Kestrune starts again.
    {"AStoreThatCannotOpenSaysToStartAgain",
     [](Scenarios& s) {
       desktop::KnowledgeDesktopSeams seams;
       seams.open_service = [](std::string_view) -> Result<std::unique_ptr<knowledge::Service>> {
         return Fail(Error::New("knowledge store is locked by another program"));
       };
       Error err = s.app_.knowledge()->ReplaceSeamsForTesting(std::move(seams));
       ASSERT_FALSE(err) << err.Text();
     },
     {Steps({Control("Knowledge"), WaitText(".knowledge-library-summary", "cannot be opened"),
             Click(".knowledge-library-open"), WaitFor(".knowledge-library-failed"),
             WaitFor(".knowledge-library-next-step"),
             Eval(R"js(() => document.querySelector(".knowledge-library-failed").textContent)js"),
             Eval(R"js(() => document.querySelector(".knowledge-library-next-step").textContent)js"),
             Eval(R"js(() => !!document.querySelector(".knowledge-library-retry"))js")})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const std::string shown = runs[0].results[0];
       EXPECT_TRUE(shown.starts_with("The knowledge library cannot be shown: ")) << shown;
       EXPECT_NE(shown.find("knowledge store is locked by another program"), std::string::npos) << shown;
       EXPECT_EQ(runs[0].results[1], "Asking again will not help: Kestrune keeps this failure until it is started "
                                     "again. Put right what is named above, then quit Kestrune and start it again.");
       EXPECT_EQ(runs[0].results[2], false) << "no retry of a kept failure";
       EXPECT_EQ(runs[0].observed["notices"].size(), 1u) << runs[0].observed["notices"];
     },
     "The knowledge panel failed"},
    // In Chinese, an edit whose commit the disk refuses (full as the page's new text is
    // written) is said with the store's step and the system's cause in Chinese, and
    // the page keeps its body.
    {"InChineseAnEditTheDiskRefusesIsSaidInChinese",
     [](Scenarios& s) {
       SeedLibraryItem(s, "lib", "Harbour hours", kLibraryBody);
       auto& ops = knowledge::detail::knowledgeStoreFileOps();
       ops.atomic_write = [real = ops.atomic_write](const std::string& path, std::string_view data, mode_t perm) {
         if (data.find("closes at ten") != std::string_view::npos) return fileutil::SystemErrnoError(ENOSPC);
         return real(path, data, perm);
       };
     },
     {Steps({Control("知识"), WaitFor(".knowledge-library-open"), Click(".knowledge-library-open"),
             WaitFor("#knowledge-library:not([hidden]) .knowledge-overview"), Click(".knowledge-page-open"),
             WaitFor(".knowledge-wiki-page"), Click(".knowledge-wiki-edit"), WaitFor(".knowledge-wiki-form"),
             Json{{"fill", {".knowledge-wiki-form textarea", "The harbour closes at ten."}}},
             Click(".knowledge-wiki-save"), WaitFor(".notice-warn"),
             Eval(R"js(() => document.querySelector(".notice-warn").textContent)js")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       knowledge::detail::knowledgeStoreFileOps() = knowledge::detail::defaultKnowledgeStoreFileOps();
       const std::string notice = runs[0].results.back().get<std::string>();
       const std::string head = "保存知识页面失败：无法写入知识对象 ";
       EXPECT_NE(notice.find(head), std::string::npos) << notice;
       EXPECT_NE(notice.find("：设备上没有空间"), std::string::npos) << notice;
       EXPECT_EQ(notice.find("knowledge write"), std::string::npos) << notice;
       EXPECT_EQ(LibraryPage(s, "Harbour hours").body, kLibraryBody);
     },
     "保存知识页面失败",
     [](Scenarios& s) { WalkLanguageInConfig(s.Dir("config") + "/config.toml", "zh"); }},
    UnopenableStoreRow({"AStoreThatCannotOpenIsSaidInChineseWithTheWayBackByKeyboard", "zh", "知识", "无法打开知识库",
                        "知识库文件夹不安全", "无法显示知识库：",
                        "再次尝试无济于事：Kestrune 在重新启动前会一直保留这个错误。请先解决上面提到的问题，然后退出并重新启动 "
                        "Kestrune。",
                        "知识面板"}),
    UnopenableStoreRow({"AStoreThatCannotOpenIsSaidInTraditionalChineseWithTheWayBackByKeyboard", "zh-TW", "知識",
                        "無法開啟知識庫", "知識庫資料夾不安全", "無法顯示知識庫：",
                        "再次嘗試無濟於事：Kestrune 在重新啟動前會一直保留這個錯誤。請先解決上面提到的問題，然後結束並重新啟動 "
                        "Kestrune。",
                        "知識面板"}),
};

class KnowledgeLibraryScenarios : public Scenarios {};
TEST_P(KnowledgeLibraryScenarios, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}
INSTANTIATE_TEST_SUITE_P(Workbench, KnowledgeLibraryScenarios, ::testing::ValuesIn(kLibraryRows), RowName);

}  // namespace
}  // namespace kestrune::frontend
