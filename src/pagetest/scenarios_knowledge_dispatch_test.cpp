// Knowledge requests and the context dispatch in the tab's knowledge panel, in the
// page against the started App and its real knowledge store: the plan of a typed
// request decides what is offered, hits show as text, and knowledge for this turn
// goes assemble, prepare, send, with the model receiving exactly the input the page
// showed, the transcript the display, and the answer's cited block recorded.
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_dispatch.h"
#include "desktop/tabs/tab_meta.h"
#include "event/event.h"
#include "pagetest/layout_check.h"
#include "pagetest/own_words.h"
#include "pagetest/page_scenarios.h"
#include "pagetest/simplified_only.h"
#include "i18n/language.h"
#include "i18n/messages.h"
#include "i18n/testing.h"
#include "i18n/shown.h"
#include "i18n/shown_texts.h"
#include "knowledge/capture/pipeline.h"
#include "knowledge/govern/receipts.h"
#include "knowledge/service_test_world.h"
#include "knowledge/validation_fixtures.h"

namespace kestrune::frontend {
namespace {

using namespace testing;  // NOLINT: the rows read as steps

constexpr const char* kDispatchAnswer = "部署步骤：先构建镜像，再用 systemd 部署服务。<img src=x onerror=\"window.__pwned.push('kctx')\">";

// A user-authored item about deploying, of the tab's project (none when the tab has
// no workspace), from a source that may be read.
void CommitDeployKnowledge(Scenarios& s) {
  auto service = s.app_.knowledge()->OrvelKnowledge();
  ASSERT_TRUE(service) << service.error().Text();
  knowledge::Source source = knowledge::testing::WorldSource("source-kdispatch", {"read", "index"}, "file");
  knowledge::KnowledgeItem item = knowledge::testing::WorldItem("knowledge-kdispatch", {source.id}, {});
  item.title = "部署手册";
  item.body = kDispatchAnswer;
  auto project = s.app_.knowledge()->KnowledgeProjectIDForTab(s.GlobalID());
  ASSERT_TRUE(project) << project.error().Text();
  item.project_ids.clear();
  if (!project->empty()) item.project_ids = {*project};
  item.valid_to.reset();  // current still
  std::vector<knowledge::CommitValue> values;
  for (auto v : {knowledge::MakeCommitValue("source", source.id, source),
                 knowledge::MakeCommitValue("knowledge_item", item.id, item)}) {
    ASSERT_TRUE(v) << v.error().Text();
    values.push_back(*v);
  }
  ASSERT_TRUE(knowledge::commitValues(Context::Background(), (*service)->store(), "", "test", values));
}

// Three items about deploying for the search options: a reference of the tab's
// project, and two decisions tagged "ops" of another project, one of them marked as
// conflicting, each from a source of its own.
void CommitOptionKnowledge(Scenarios& s) {
  auto service = s.app_.knowledge()->OrvelKnowledge();
  ASSERT_TRUE(service) << service.error().Text();
  auto project = s.app_.knowledge()->KnowledgeProjectIDForTab(s.GlobalID());
  ASSERT_TRUE(project) << project.error().Text();
  struct Made {
    const char* id;
    const char* title;
    const char* kind;
    bool ours;
    const char* conflict;
  };
  std::vector<knowledge::CommitValue> values;
  for (const Made& m : {Made{"kopt-1", "部署手册", "reference", true, "clear"},
                        Made{"kopt-2", "部署决定", "decision", false, "clear"},
                        Made{"kopt-3", "部署争议", "decision", false, "suspected"}}) {
    knowledge::Source source = knowledge::testing::WorldSource(std::string("source-") + m.id, {"read", "index"}, "file");
    knowledge::KnowledgeItem item = knowledge::testing::WorldItem(std::string("knowledge-") + m.id, {source.id}, {});
    item.title = m.title;
    item.kind = m.kind;
    item.body = std::string(m.title) + "：部署服务的步骤。";
    item.conflict_state = m.conflict;
    item.project_ids.clear();
    if (m.ours && !project->empty()) item.project_ids = {*project};
    if (!m.ours) {
      item.project_ids = {"project-elsewhere"};
      item.tags = {"ops"};
    }
    item.valid_to.reset();
    for (auto v : {knowledge::MakeCommitValue("source", source.id, source),
                   knowledge::MakeCommitValue("knowledge_item", item.id, item)}) {
      ASSERT_TRUE(v) << v.error().Text();
      values.push_back(*v);
    }
  }
  ASSERT_TRUE(knowledge::commitValues(Context::Background(), (*service)->store(), "", "test", values));
}

// Two items about deploying from one source of the tab's project, for the hits'
// lifecycle: archived, trashed and restored from the panel.
void CommitHitKnowledge(Scenarios& s) {
  auto service = s.app_.knowledge()->OrvelKnowledge();
  ASSERT_TRUE(service) << service.error().Text();
  auto project = s.app_.knowledge()->KnowledgeProjectIDForTab(s.GlobalID());
  ASSERT_TRUE(project) << project.error().Text();
  knowledge::Source source = knowledge::testing::WorldSource("source-khit", {"read", "index"}, "file");
  std::vector<knowledge::CommitValue> values;
  auto add = [&](auto type, const std::string& id, const auto& value) {
    auto v = knowledge::MakeCommitValue(type, id, value);
    ASSERT_TRUE(v) << v.error().Text();
    values.push_back(*v);
  };
  add("source", source.id, source);
  for (const auto& [id, title] : {std::pair{"knowledge-khit-1", "部署手册"}, std::pair{"knowledge-khit-2", "部署清单"}}) {
    knowledge::KnowledgeItem item = knowledge::testing::WorldItem(id, {source.id}, {});
    item.title = title;
    item.body = std::string(title) + "：部署服务的步骤。";
    item.project_ids.clear();
    if (!project->empty()) item.project_ids = {*project};
    item.valid_to.reset();
    add("knowledge_item", item.id, item);
  }
  ASSERT_TRUE(knowledge::commitValues(Context::Background(), (*service)->store(), "", "test", values));
}

// Two sets, one of the tab's project that matched both items, one of another project.
void CommitHitSets(Scenarios& s) {
  CommitHitKnowledge(s);
  auto service = s.app_.knowledge()->OrvelKnowledge();
  ASSERT_TRUE(service) << service.error().Text();
  auto project = s.app_.knowledge()->KnowledgeProjectIDForTab(s.GlobalID());
  ASSERT_TRUE(project) << project.error().Text();
  knowledge::KnowledgeSet ours = knowledge::testing::ValidKnowledgeSet("set-khit-ours");
  ours.name = "部署";
  ours.query = "部署";
  ours.project_id = *project;
  ours.materialized_object_ids = {"knowledge-khit-1", "knowledge-khit-2"};
  knowledge::KnowledgeSet theirs = knowledge::testing::ValidKnowledgeSet("set-khit-theirs");
  theirs.name = "别处";
  theirs.project_id = "project-elsewhere";
  theirs.materialized_object_ids = {"knowledge-khit-2"};
  std::vector<knowledge::CommitValue> values;
  for (const auto& set : {ours, theirs}) {
    auto v = knowledge::MakeCommitValue("knowledge_set", set.id, set);
    ASSERT_TRUE(v) << v.error().Text();
    values.push_back(*v);
  }
  ASSERT_TRUE(knowledge::commitValues(Context::Background(), (*service)->store(), "", "test", values));
}

// The sets listed, and what each object a set matched shows and offers.
constexpr const char* kSetObjectsShown = R"js(() => {
  const panel = document.querySelector(".session-panel .knowledge-panel");
  return {
    sets: [...panel.querySelectorAll(".knowledge-set")].map((e) => e.dataset.set),
    projects: [...panel.querySelectorAll(".knowledge-set-project")].map((e) => e.textContent),
    objects: [...panel.querySelectorAll(".knowledge-set-object")].map((e) =>
      e.dataset.object + ":" + [...e.querySelectorAll(".knowledge-set-object-state, .knowledge-set-object-source")].map((x) => x.textContent).join("") +
      "|" + [...e.querySelectorAll("button")].map((b) => b.textContent).join(",")),
  };
})js";

// The hits shown with their lifecycle buttons, and the items put aside from them.
constexpr const char* kHitLifecycleShown = R"js(() => {
  const panel = document.querySelector(".session-panel .knowledge-panel");
  return {
    hits: [...panel.querySelectorAll(".knowledge-hit")].map((e) =>
      e.dataset.object + ": " + [...e.querySelectorAll(".knowledge-hit-lifecycle button")].map((b) => b.textContent).join(",")),
    aside: [...panel.querySelectorAll(".knowledge-put-aside-item")].map((e) => e.textContent),
  };
})js";

std::vector<Json> DispatchSentTo(const BrowserRun& run, const std::string& method) {
  std::vector<Json> out;
  for (const Json& e : run.sent)
    if (e["name"] == method) out.push_back(e["args"]);
  return out;
}

// What the panel shows of the hits, the blocks and the prepared texts, as text.
constexpr const char* kDispatchShown = R"js(() => {
  const panel = document.querySelector(".session-panel .knowledge-panel");
  const texts = (sel) => [...panel.querySelectorAll(sel)].map((e) => e.textContent);
  return {
    explanation: panel.querySelector(".knowledge-explanation")?.textContent ?? "",
    hits: texts(".knowledge-hit-title"),
    snippets: texts(".knowledge-hit-snippet"),
    blocks: texts(".knowledge-block-title"),
    contents: texts(".knowledge-block-content"),
    display: panel.querySelector(".knowledge-prepared-display")?.textContent ?? null,
    input: panel.querySelector(".knowledge-prepared-input")?.textContent ?? null,
    active: [...panel.querySelectorAll("img, script, iframe, object, embed, svg")].map((e) => e.tagName),
  };
})js";

// The titles of the hits the panel shows.
constexpr const char* kOptionHits = R"js(() =>
  [...document.querySelectorAll(".session-panel .knowledge-hit-title")].map((e) => e.textContent))js";

// The panel's refusal, and the user messages the transcript shows.
constexpr const char* kDispatchRefusal = R"js(() => ({
  refusal: document.querySelector(".knowledge-refusal")?.textContent ?? "",
  users: [...document.querySelectorAll(".conversation:not([hidden]) .msg-user")].map((e) => e.textContent),
}))js";

// The request box shown now, marked so that a later step sees it drawn anew; whether
// the person is in it.
constexpr const char* kMarkRequestBox = R"js(() => {
  window.__requestBox = document.querySelector(".session-panel .knowledge-request");
  return document.activeElement === window.__requestBox;
})js";

// Waits until the panel drew another request box in place of the marked one, and
// says whether the person is in the new one.
constexpr const char* kRequestBoxRedrawn = R"js(() => new Promise((resolve) => {
  const box = () => document.querySelector(".session-panel .knowledge-request");
  const redrawn = () => box() && box() !== window.__requestBox;
  const done = () => resolve(document.activeElement === box());
  if (redrawn()) return done();
  new MutationObserver((_, o) => redrawn() && (o.disconnect(), done())).observe(document.body, { childList: true, subtree: true });
}))js";

constexpr const char* kRequestBoxShown = R"js(() => {
  const box = document.querySelector(".session-panel .knowledge-request");
  return { value: box.value, focused: document.activeElement === box };
})js";

// Items of the tab's project, each from a source of its own: id, title, body.
void CommitProjectItems(Scenarios& s, std::initializer_list<std::array<const char*, 3>> items) {
  auto service = s.app_.knowledge()->OrvelKnowledge();
  ASSERT_TRUE(service) << service.error().Text();
  auto project = s.app_.knowledge()->KnowledgeProjectIDForTab(s.GlobalID());
  ASSERT_TRUE(project) << project.error().Text();
  std::vector<knowledge::CommitValue> values;
  for (const auto& [id, title, body] : items) {
    knowledge::Source source = knowledge::testing::WorldSource(std::string("source-") + id, {"read", "index"}, "file");
    knowledge::KnowledgeItem item = knowledge::testing::WorldItem(std::string("knowledge-") + id, {source.id}, {});
    item.title = title;
    item.body = body;
    item.project_ids.clear();
    if (!project->empty()) item.project_ids = {*project};
    item.valid_to.reset();
    for (auto v : {knowledge::MakeCommitValue("source", source.id, source),
                   knowledge::MakeCommitValue("knowledge_item", item.id, item)}) {
      ASSERT_TRUE(v) << v.error().Text();
      values.push_back(*v);
    }
  }
  ASSERT_TRUE(knowledge::commitValues(Context::Background(), (*service)->store(), "", "test", values));
}

// The last user message the model was sent in its n-th request.
std::string LastUserMessage(Scenarios& s, int n) {
  Json body = Json::parse(s.Request(n), nullptr, false);
  std::string last_user;
  if (!body.is_object()) return last_user;
  for (const Json& m : body["messages"])
    if (m.value("role", "") == "user") last_user = m["content"].is_string() ? m["content"].get<std::string>() : "";
  return last_user;
}

// What the direct road shows: its words, the blocks found, the prepared texts.
constexpr const char* kDirectShown = R"js(() => {
  const panel = document.querySelector(".session-panel .knowledge-panel");
  const text = (sel) => panel.querySelector(sel)?.textContent ?? null;
  return {
    title: text(".knowledge-dispatch .card-title"),
    about: text(".knowledge-direct-about"),
    query: text(".knowledge-direct-query"),
    blocks: [...panel.querySelectorAll(".knowledge-block-title")].map((e) => e.textContent),
    empty: text(".knowledge-blocks .knowledge-empty"),
    display: text(".knowledge-prepared-display"),
    input: text(".knowledge-prepared-input"),
    composer: document.querySelector("#composer textarea").value,
  };
})js";

// An item of the tab's project from the source "Deploy runbook", resting on a passage
// the person said. The library may make a claim of that passage while the page
// starts; the block found is then the claim's, which names the same title, source
// and speaker, so the row holds either way.
void CommitSpokenKnowledge(Scenarios& s) {
  auto service = s.app_.knowledge()->OrvelKnowledge();
  ASSERT_TRUE(service) << service.error().Text();
  auto project = s.app_.knowledge()->KnowledgeProjectIDForTab(s.GlobalID());
  ASSERT_TRUE(project) << project.error().Text();
  knowledge::Source source = knowledge::testing::WorldSource("source-kspoken", {"read", "index"}, "file");
  source.title = "Deploy runbook";
  knowledge::Snapshot snap = knowledge::testing::WorldSnapshot("snap-kspoken", source.id);
  knowledge::EvidenceSpan said = knowledge::testing::WorldSpan("ev-kspoken-user", snap);
  said.speaker_role = "user";
  knowledge::KnowledgeItem item = knowledge::testing::WorldItem("knowledge-kspoken", {source.id}, {said.id});
  item.title = "Deploy steps";
  item.body = "Deploy the service: build the image, then start it with systemd.";
  item.project_ids.clear();
  if (!project->empty()) item.project_ids = {*project};
  item.valid_to.reset();
  std::vector<knowledge::CommitValue> values;
  for (auto v : {knowledge::MakeCommitValue("source", source.id, source),
                 knowledge::MakeCommitValue("snapshot", snap.id, snap),
                 knowledge::MakeCommitValue("evidence_span", said.id, said),
                 knowledge::MakeCommitValue("knowledge_item", item.id, item)}) {
    ASSERT_TRUE(v) << v.error().Text();
    values.push_back(*v);
  }
  ASSERT_TRUE(knowledge::commitValues(Context::Background(), (*service)->store(), "", "test", values));
}

// The window in language, from the desktop's language setting.
void DispatchInLanguage(Scenarios& s, const std::string& language, const std::string& more = "") {
  const std::string user = s.Dir("config") + "/config.toml";
  std::string text = s.Read(user);
  const auto at = text.find("[desktop]\n");
  ASSERT_NE(at, std::string::npos) << text;
  s.Write(user, text.insert(at + 10, "language = \"" + language + "\"\n" + more));
}
// The back end of these tests speaks Chinese unless told otherwise: an English
// window says so ("en").
void DispatchInSimplifiedChinese(Scenarios& s) { DispatchInLanguage(s, "zh"); }

// What each block found for the next message says of where it came from.
constexpr const char* kBlockOrigins = R"js(() => {
  const panel = document.querySelector(".session-panel .knowledge-panel");
  return [...panel.querySelectorAll(".knowledge-block")].map((b) => ({
    title: b.querySelector(".knowledge-block-title")?.textContent ?? "",
    sources: b.querySelector(".knowledge-block-sources")?.textContent ?? "",
    roles: b.querySelector(".knowledge-block-roles")?.textContent ?? "",
  }));
})js";

// The steps of "use my knowledge" from the composer, up to the blocks shown, with the
// number of times the search said the knowledge changed under it before they came.
// Right after the program starts the library's own organisation commits while the
// search reads; the program searches again then, so a row expects no such refusal.
// Should one come, the person tries again as they would: from the panel's "Assemble",
// which keeps their words (the composer gave its text to the panel at the first
// press). Gives null when the blocks never came.
constexpr const char* kUseUntilBlocks = R"js(async (changed) => {
  // Each refusal is a notice of its own, numbered as it came; a newer one means the
  // last try ended, so the next try never overlaps one still searching.
  const refusals = () =>
    Math.max(0, ...[...document.querySelectorAll(".notice")]
      .filter((n) => changed.some((c) => n.textContent.includes(c)))
      .map((n) => Number(n.dataset.notice)));
  const tick = () => new Promise((r) => setTimeout(r, 50));
  let refused = 0;
  for (const end = Date.now() + 120000; Date.now() < end; ) {
    const press = refused === 0
      ? document.querySelector("#composer .use-knowledge")
      : document.querySelector(".session-panel .knowledge-assemble:not(:disabled)");
    if (!press) {
      await tick();
      continue;
    }
    const before = refusals();
    press.click();
    for (;;) {
      await tick();
      if (document.querySelector(".knowledge-block")) return refused;
      if (refusals() > before) break;
      if (Date.now() >= end) return null;
    }
    refused++;
  }
  return null;
})js";

Json UseMyKnowledgeForDeploying() {
  const Json changed = Json::array({std::string(i18n::text::kRefusedSearchCorpusChanged.en),
                                    std::string(i18n::text::kRefusedSearchCorpusChanged.zh)});
  return Steps({Json{{"fill", {"#composer textarea", "How do I deploy the service?"}}},
                Eval(kUseUntilBlocks, changed), WaitFor(".knowledge-block"), Eval(kBlockOrigins)});
}

// A note of the tab's project the library made into claims as it kept it: each of its
// sentences stated "in the source", the predicate stored as the library writes it.
constexpr const char* kNoteTitle = "Deploy steps";
constexpr const char* kNoteSentence = "Build the image before you deploy the service.";
void CommitNoteMadeIntoClaims(Scenarios& s) {
  auto service = s.app_.knowledge()->OrvelKnowledge();
  ASSERT_TRUE(service) << service.error().Text();
  auto project = s.app_.knowledge()->KnowledgeProjectIDForTab(s.GlobalID());
  ASSERT_TRUE(project) << project.error().Text();
  knowledge::capture::CaptureRequest request;
  request.source_type = "file";
  request.title = kNoteTitle;
  request.location = "/notes/deploy-steps.md";
  request.mime = "text/markdown";
  request.text_status = "available";
  request.project_id = *project;
  request.content = kNoteSentence;
  request.compile_literal = true;
  auto kept = knowledge::capture::Capture(Context::Background(), **service, request);
  ASSERT_TRUE(kept) << kept.error().Text();
}

// The blocks found, each by its title and the content it shows.
constexpr const char* kBlocksShown = R"js(() => [...document.querySelectorAll(".session-panel .knowledge-block")].map((b) => ({
  title: b.querySelector(".knowledge-block-title").textContent, content: b.querySelector(".knowledge-block-content").textContent })))js";

// The tab's knowledge panel as it shows now, scrolled to the block of the claim: laid
// out in the window, its sides kept and the composer clear of it.
Json DispatchClaimLook(const std::string& view) {
  return Steps({Eval(R"js((sentence) => [...document.querySelectorAll(".session-panel .knowledge-block")]
                              .find((b) => b.textContent.includes(sentence))?.scrollIntoView({ block: "center" }))js",
                     kNoteSentence),
                Eval("() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))"),
                Eval(kLayoutFaults, view),
                Eval(kRunsPastItsSides, Json{{"view", view}, {"within", ".session-panel .knowledge-panel"}}),
                Json{{"screenshot", OutputPath("knowledge-claim-" + view + ".png")}}});
}

// "Use my knowledge" on the note's claim in a window of language ("en", "zh" or
// "zh-TW"), whose word for what the source states is predicate: the block shows the
// claim with that word and no word of the program's own in the other script (nor, in
// Traditional Chinese, a character only Simplified Chinese writes), while Prepare
// shows, and Send sends, the claim as the library stored it. Fitted, the window is at
// its smallest and the text at its largest, and the panel is read for its layout where
// the block shows, once found and once prepared.
Scenario DispatchClaimRow(const char* name, const std::string& language, const std::string& predicate, bool fit = false) {
  // What the person wrote and asked, the note's file, and the test's model service.
  const Json mask = Json::array({kNoteSentence, kNoteTitle, "How do I deploy the service?", "deploy-steps.md", "loop/m", "loop"});
  const bool chinese = language != "en";
  const std::string own_words = language == "zh-TW"
      ? std::string("(mask) => [...(") + kLatinWordsShown + ")(mask), ...(" + SimplifiedShown() + ")(mask)]"
      : std::string(chinese ? kLatinWordsShown : kHanShown);
  Json found = Steps({fit ? Json{{"viewport", {760, 480}}} : Json::array(), UseMyKnowledgeForDeploying(), Eval(kBlocksShown),
                      Eval(own_words.c_str(), mask), fit ? DispatchClaimLook(language + "-found") : Json::array()});
  Json prepared = Steps({Click(".knowledge-prepare"), WaitFor(".knowledge-prepared-input"), Eval(kBlocksShown), Eval(kDirectShown),
                         fit ? DispatchClaimLook(language + "-prepared") : Json::array(),
                         fit ? Eval(R"js(() => [innerWidth, innerHeight, getComputedStyle(document.documentElement).fontSize])js")
                             : Json::array()});
  Json steps = found;
  for (const Json& step : prepared) steps.push_back(step);
  for (const Json& step : Steps({Click(".knowledge-send"), WaitFor(".knowledge-sent"), WaitCount(".turn-end", 1)}))
    steps.push_back(step);
  return {name,
          [](Scenarios& s) {
            CommitNoteMadeIntoClaims(s);
            s.model_.Push(Answer("", {"Build the image first."}));
          },
          {steps},
          [predicate, fit](Scenarios& s, const std::vector<BrowserRun>& runs) {
            const Json& all = runs[0].results;
            // Each look gives a scroll, a frame, the layout and the panel's sides, the
            // first after the words, the second after Prepare; the window's size last.
            ASSERT_EQ(all.size(), fit ? 15u : 6u) << all.dump(1);
            Json r = all;
            if (fit) {
              for (const auto& [at, view] : {std::pair{4u, "found"}, std::pair{10u, "prepared"}}) {
                EXPECT_EQ(all[at + 2], Json::array()) << view << ": the layout";
                EXPECT_EQ(all[at + 3], Json::array()) << view << ": the panel's sides";
              }
              EXPECT_EQ(all[14], Json::array({760, 480, "18px"})) << "the window and text the panel was read in";
              r = Json::array({all[0], all[1], all[2], all[3], all[8], all[9]});
            }
            EXPECT_EQ(r[0], 0) << "the blocks came at the first press (null: never)";
            // The claim's block, in the reader's words; the note's own block, if the
            // search found it too, as the person wrote it.
            const std::string stored = std::string(kNoteTitle) + " " + std::string(i18n::text::kPredicateFromSource.zh) + " " + kNoteSentence;
            const std::string shown = std::string(kNoteTitle) + " " + predicate + " " + kNoteSentence;
            bool claim = false;
            for (const Json& b : r[2]) {
              if (shown != stored) {
                EXPECT_NE(b["content"], stored) << "the stored predicate shown: " << b;
              }
              claim |= b["content"] == shown;
            }
            EXPECT_TRUE(claim) << r[2];
            EXPECT_EQ(r[3], Json::array()) << "words of the program's own in the other script";
            EXPECT_EQ(r[4], r[2]) << "Prepare leaves the blocks as they were shown";
            // The exact text sent holds the claim as stored, and the model received it.
            const std::string input = r[5]["input"];
            EXPECT_NE(input.find(stored), std::string::npos) << input;
            if (shown != stored) {
              EXPECT_EQ(input.find(shown), std::string::npos) << input;
            }
            EXPECT_TRUE(LastUserMessage(s, 0).ends_with(input)) << LastUserMessage(s, 0);
          },
          nullptr,
          [language, fit](Scenarios& s) { DispatchInLanguage(s, language, fit ? "scale = \"xxlarge\"\n" : ""); }};
}

const Scenario kDispatchRows[] = {

    // A question the intent parser reads as no request at all is offered knowledge
    // straight from the composer: "Use my knowledge" shows what was found and the
    // exact text, and Send sends that text as the next turn; nothing goes before.
    {"TheComposerOffersKnowledgeForTheNextMessage",
     [](Scenarios& s) {
       CommitProjectItems(s, {{"kreboot", "Reboot order",
                               "After a kernel update, reboot build-02 first, then the database host."},
                              {"klunch", "Lunch menu", "Soup on Mondays."}});
       s.model_.Push(Answer("", {"Reboot build-02 first [K1]."}));
     },
     {Steps({Json{{"fill", {"#composer textarea", "Which machine do I reboot after the kernel update?"}}},
             Click("#composer .use-knowledge"), WaitFor(".knowledge-block"), Eval(kDirectShown),
             Click(".knowledge-prepare"), WaitFor(".knowledge-prepared-input"), Eval(kDirectShown),
             Click(".knowledge-send"), WaitFor(".knowledge-sent"), WaitCount(".turn-end", 1),
             WaitText(".conversation:not([hidden]) .msg-user", "Which machine do I reboot after the kernel update?"),
             Json{{"fill", {"#composer textarea", "灯塔"}}}, Click("#composer .use-knowledge"),
             WaitFor(".knowledge-blocks .knowledge-empty"), Eval(kDirectShown)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& found = runs[0].results[0];
       EXPECT_EQ(found["title"], "Knowledge for your next message") << found;
       EXPECT_EQ(found["query"], "Which machine do I reboot after the kernel update?");
       EXPECT_EQ(found["about"],
                 "What your knowledge base holds about these words is shown below. Nothing is sent until you press "
                 "Send.");
       EXPECT_EQ(found["blocks"], Json::array({"[K1] Reboot order"})) << found;
       EXPECT_EQ(found["composer"], "") << "the message leaves only from the panel";
       const Json& ready = runs[0].results[1];
       EXPECT_EQ(ready["display"], "Which machine do I reboot after the kernel update?");
       const std::string input = ready["input"];
       EXPECT_NE(input.find("reboot build-02 first"), std::string::npos) << input;
       EXPECT_EQ(input.find("Soup"), std::string::npos) << input;
       auto assembled = DispatchSentTo(runs[0], "KnowledgeAssembleTabContext");
       ASSERT_EQ(assembled.size(), 2u);
       EXPECT_EQ(assembled[0][0]["direct"], true) << assembled[0];
       EXPECT_TRUE(DispatchSentTo(runs[0], "SubmitTrackedToTab").empty()) << "nothing went the ordinary way";
       EXPECT_EQ(s.model_.Requests().size(), 1u) << "one turn, the prepared one";
       EXPECT_TRUE(LastUserMessage(s, 0).ends_with(input));
       // Words nothing holds say so and how to go on.
       const Json& none = runs[0].results[2];
       EXPECT_EQ(none["blocks"], Json::array()) << none;
       EXPECT_EQ(none["empty"],
                 "Nothing in your knowledge base matches these words, so there is nothing to add. Send your message "
                 "from the message box as usual.");
     },
     "The answer cited 1 knowledge block"},
    // The blocks offered for the next message name their sources by title and who
    // said what they rest on in words, never by the store's ids and codes.
    {"TheBlocksNameTheirSourcesAndSpeakersInWords",
     [](Scenarios& s) { CommitSpokenKnowledge(s); },
     {UseMyKnowledgeForDeploying()},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       EXPECT_EQ(runs[0].results[0], 0) << "the blocks came at the first press (null: never)";
       EXPECT_EQ(runs[0].results[1], Json::array({Json{{"title", "[K1] Deploy steps"},
                                                       {"sources", "Sources: Deploy runbook"},
                                                       {"roles", "Said by: you"}}}))
           << runs[0].results[1];
     }},
    {"TheBlocksNameTheirSourcesAndSpeakersInSimplifiedChinese",
     [](Scenarios& s) { CommitSpokenKnowledge(s); },
     {UseMyKnowledgeForDeploying()},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       EXPECT_EQ(runs[0].results[0], 0) << "the blocks came at the first press (null: never)";
       EXPECT_EQ(runs[0].results[1], Json::array({Json{{"title", "[K1] Deploy steps"},
                                                       {"sources", "来源：Deploy runbook"},
                                                       {"roles", "说话者：你"}}}))
           << runs[0].results[1];
     },
     nullptr, DispatchInSimplifiedChinese},
    DispatchClaimRow("AClaimTheLibraryMadeFromANoteIsShownInEnglishAndSentAsStored", "en",
                     std::string(i18n::text::kPredicateFromSource.en)),
    DispatchClaimRow("AClaimTheLibraryMadeFromANoteIsShownInSimplifiedChineseAndSentAsStored", "zh",
                     std::string(i18n::text::kPredicateFromSource.zh)),
    DispatchClaimRow("AClaimTheLibraryMadeFromANoteIsShownInTraditionalChineseAndSentAsStored", "zh-TW",
                     std::string(i18n::text::kPredicateFromSource.tw)),
    DispatchClaimRow("AClaimTheLibraryMadeFromANoteIsShownInSimplifiedChineseInTheSmallestWindowAtTheLargestText", "zh",
                     std::string(i18n::text::kPredicateFromSource.zh), true),
    // A knowledge project is named by its workspace folder: the bound method the
    // sets' project line reads gives the folder the tab's project was seen at.
    {"AKnowledgeProjectIsNamedByItsFolder",
     [](Scenarios& s) { CommitHitSets(s); },
     {Steps({Control("Knowledge"), WaitFor(".knowledge-set"),
             Eval(R"js(() => kestrune.call("KnowledgeProjectFolders"))js")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       auto project = s.app_.knowledge()->KnowledgeProjectIDForTab(s.GlobalID());
       ASSERT_TRUE(project && !project->empty());
       const Json& folders = runs[0].results[0];
       ASSERT_TRUE(folders.is_array()) << folders;
       bool named = false;
       for (const Json& f : folders) named |= f["projectId"] == *project && f["folder"] == s.Root();
       EXPECT_TRUE(named) << folders << " " << *project << " " << s.Root();
     }},
    // "Use in my next message" on one search result offers only what that result
    // holds, for the message the person writes; the typed road and the result's road
    // are the only ways in (sources are refused on a typed request, an empty direct
    // request is refused), and a plain question without the control still grants no
    // context.
    {"ASearchResultIsUsedInTheNextMessage",
     [](Scenarios& s) {
       CommitProjectItems(s, {{"kdeploy-a", "部署手册", "部署服务：先构建镜像，再用 systemd 启动。"},
                              {"kdeploy-b", "部署清单", "部署服务前检查磁盘空间和证书。"}});
       s.model_.Push(Answer("", {"先检查磁盘 [K1]。"}));
     },
     {Steps({Control("Knowledge"), WaitFor(".knowledge-request"),
             Json{{"fill", {".knowledge-request", "知识库里有没有跟部署相关的资料"}}}, Click(".knowledge-plan"),
             WaitCount(".knowledge-hit", 2), Click(".knowledge-hit[data-object='knowledge-kdeploy-b'] .knowledge-hit-use"),
             WaitFor(".knowledge-block"), Eval(kDirectShown),
             Json{{"fill", {".knowledge-display", "What do I check before deploying?"}}}, Click(".knowledge-prepare"),
             WaitFor(".knowledge-prepared-input"), Eval(kDirectShown), Click(".knowledge-send"),
             WaitFor(".knowledge-sent"), WaitCount(".turn-end", 1)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& found = runs[0].results[0];
       EXPECT_EQ(found["blocks"], Json::array({"[K1] 部署清单"})) << found;
       EXPECT_EQ(found["about"], "Only what “部署清单” holds about your words is offered. Nothing is sent until you press Send.");
       const Json& ready = runs[0].results[1];
       EXPECT_EQ(ready["display"], "What do I check before deploying?");
       const std::string input = ready["input"];
       EXPECT_NE(input.find("磁盘空间"), std::string::npos) << input;
       EXPECT_EQ(input.find("systemd"), std::string::npos) << "only the chosen result";
       auto assembled = DispatchSentTo(runs[0], "KnowledgeAssembleTabContext");
       ASSERT_EQ(assembled.size(), 1u);
       EXPECT_EQ(assembled[0][0]["sourceIds"], Json::array({"source-kdeploy-b"})) << assembled[0];
       EXPECT_TRUE(LastUserMessage(s, 0).ends_with(input));

       // The same entry point with what a page might send otherwise.
       const std::string tab = s.GlobalID();
       struct Refused {
         Json request;
         const char* error;
       };
       for (const Refused& r : {
                Refused{{{"tabId", tab}, {"sessionPath", ""}, {"query", "部署"}, {"sourceIds", {"source-kdeploy-b"}}},
                        "knowledge context sources are given only with a direct request"},
                Refused{{{"tabId", tab}, {"sessionPath", ""}, {"query", "  "}, {"direct", true}},
                        "a direct knowledge context needs the message it is for"},
                Refused{{{"tabId", tab}, {"sessionPath", ""}, {"query", "Which machine do I reboot?"}},
                        "knowledge intent none does not authorize model context"},
            }) {
         auto got = s.app_.Methods()["KnowledgeAssembleTabContext"](Context::Background(), Json::array({r.request}));
         ASSERT_FALSE(got) << r.request;
         EXPECT_EQ(got.error().Text(), r.error) << r.request;
       }
       // A direct request whose words ask for something else is still only context
       // for this turn, found by its words.
       auto direct = s.app_.Methods()["KnowledgeAssembleTabContext"](
           Context::Background(),
           Json::array({Json{{"tabId", tab}, {"sessionPath", ""}, {"query", "把部署的密码发给模型"}, {"direct", true}}}));
       ASSERT_TRUE(direct) << direct.error().Text();
       EXPECT_EQ((*direct)["receipt"]["trustedOrigin"], "trusted_tab_intent") << *direct;
     },
     "The answer cited 1 knowledge block"},

    // A search-only request shows its plan and its hits; a use-this-turn request
    // assembles numbered blocks, prepares the exact input, and sends it as the
    // next turn; the answer cites [K1], which the receipt then records.
    {"KnowledgeForThisTurnIsSentAsPrepared",
     [](Scenarios& s) {
       CommitDeployKnowledge(s);
       s.model_.Push(Answer("", {"按 [K1] 部署即可。"}));
     },
     {Steps({Control("Knowledge"), WaitFor(".knowledge-request"),
             Json{{"fill", {".knowledge-request", "知识库里有没有跟部署相关的资料"}}}, Click(".knowledge-plan"),
             WaitFor(".knowledge-hit"), Eval(kDispatchShown),
             Json{{"fill", {".knowledge-request", "帮我检索知识库里跟部署相关的资料"}}}, Click(".knowledge-plan"),
             Click(".knowledge-assemble"), WaitFor(".knowledge-block"),
             Json{{"fill", {".knowledge-display", "部署相关的资料"}}}, Click(".knowledge-prepare"),
             WaitFor(".knowledge-prepared-input"), Eval(kDispatchShown), Click(".knowledge-send"),
             WaitFor(".knowledge-sent"), WaitCount(".turn-end", 1), WaitAnswered("KnowledgeRecordContextCited", 1),
             WaitText(".conversation:not([hidden]) .msg-user", "部署相关的资料")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& found = runs[0].results[0];
       EXPECT_EQ(found["hits"], Json::array({"部署手册"})) << found;
       EXPECT_NE(found["snippets"][0].get<std::string>().find("systemd"), std::string::npos) << found;
       const Json& ready = runs[0].results[1];
       EXPECT_EQ(ready["blocks"], Json::array({"[K1] 部署手册"})) << ready;
       EXPECT_EQ(ready["display"], "部署相关的资料");
       EXPECT_EQ(ready["active"], Json::array()) << ready;
       const std::string input = ready["input"];
       EXPECT_NE(input.find("onerror"), std::string::npos) << "the context shows as text";

       auto submitted = DispatchSentTo(runs[0], "KnowledgeSubmitPreparedContextToTab");
       ASSERT_EQ(submitted.size(), 1u);
       EXPECT_EQ(submitted[0][0]["input"], input);
       EXPECT_EQ(submitted[0][0]["display"], "部署相关的资料");
       // The model's last user message ends with exactly the prepared input.
       Json body = Json::parse(s.Request(0), nullptr, false);
       ASSERT_TRUE(body.is_object());
       std::string last_user;
       for (const Json& m : body["messages"])
         if (m.value("role", "") == "user") last_user = m["content"].is_string() ? m["content"].get<std::string>() : "";
       EXPECT_TRUE(last_user.ends_with(input)) << last_user;

       // The page's own submission again: the receipt was spent by the first.
       auto again = s.app_.Methods()["KnowledgeSubmitPreparedContextToTab"](Context::Background(), submitted[0]);
       ASSERT_FALSE(again);
       EXPECT_EQ(again.error().Text(), i18n::Say(i18n::text::kRefusedContextDispatchConsumed));
       const auto* spent = again.error().As<shell::ReplyKind>();
       ASSERT_NE(spent, nullptr);
       EXPECT_EQ(spent->kind, desktop::kContextSpentReply);

       auto cited = DispatchSentTo(runs[0], "KnowledgeRecordContextCited");
       ASSERT_EQ(cited.size(), 1u);
       EXPECT_EQ(cited[0][0]["objectIds"], Json::array({"knowledge-kdispatch"})) << cited[0];
       auto service = s.app_.knowledge()->OrvelKnowledge();
       ASSERT_TRUE(service);
       auto receipt = knowledge::govern::GetContextReceipt(**service, submitted[0][0]["receiptId"].get<std::string>());
       ASSERT_TRUE(receipt) << receipt.error().Text();
       bool cited_entry = false;
       for (const auto& e : knowledge::govern::receiptEntries(*receipt))
         cited_entry |= e.stage == "cited" && e.object_id == "knowledge-kdispatch";
       EXPECT_TRUE(cited_entry);
     },
     "The answer cited 1 knowledge block"},
    // The search options: all knowledge, decisions tagged "ops", conflicting ones
    // shown, one hit a page; "load more" keeps the options; selected sources search
    // only the ticked one; a hit count out of range is refused before any search.
    {"SearchOptionsGoWithTheTabsSearch",
     [](Scenarios& s) { CommitOptionKnowledge(s); },
     {Steps({Control("Knowledge"), WaitFor(".knowledge-request"),
             Json{{"fill", {".knowledge-request", "知识库里有没有跟部署相关的资料"}}}, Click(".knowledge-plan"),
             WaitFor(".knowledge-hit"), Eval(kOptionHits), Click(".session-panel .knowledge-search-options summary"),
             Json{{"select", {".knowledge-search-scope", "all_knowledge"}}}, Click(".session-panel input[aria-label='Kind decision']"),
             Json{{"fill", {".session-panel input[aria-label='Search tags']", "ops"}}}, Click(".session-panel input[aria-label='Include conflicted']"),
             Json{{"fill", {".session-panel input[aria-label='Hits per page']", "1"}}}, Click(".knowledge-search-options-go"),
             WaitFor(".knowledge-load-more"), Eval(kOptionHits), Click(".knowledge-load-more"),
             WaitCount(".knowledge-hit", 2), Eval(kOptionHits),
             Json{{"select", {".knowledge-search-scope", "selected_sources"}}},
             WaitFor(".knowledge-search-sources input[value='source-kopt-3']"),
             Click(".knowledge-search-sources input[value='source-kopt-3']"),
             Json{{"fill", {".session-panel input[aria-label='Hits per page']", ""}}}, Click(".knowledge-search-options-go"),
             WaitText(".knowledge-hit-title", "部署争议"), WaitGone(".knowledge-hit[data-object='knowledge-kopt-2']"),
             Eval(kOptionHits), Json{{"fill", {".session-panel input[aria-label='Hits per page']", "501"}}},
             Click(".knowledge-search-options-go"), WaitFor(".notice"),
             Eval(R"js(() => [...document.querySelectorAll(".session-panel .knowledge-hit")].map((e) =>
               e.querySelector(".knowledge-hit-title").textContent + ": " + (e.querySelector(".knowledge-hit-conflict")?.textContent ?? "")))js")})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       EXPECT_EQ(r[0], Json::array({"部署手册"})) << "this project's only";
       ASSERT_EQ(r[1].size(), 1u) << r[1];
       ASSERT_EQ(r[2].size(), 2u) << r[2];
       EXPECT_EQ(std::set<Json>(r[2].begin(), r[2].end()), (std::set<Json>{"部署决定", "部署争议"})) << r[2];
       EXPECT_EQ(r[3], Json::array({"部署争议"})) << r[3];
       EXPECT_EQ(r[4], Json::array({"部署争议: This may contradict other knowledge; the knowledge library settles it."}))
           << "a conflicting hit says so";
       auto searched = DispatchSentTo(runs[0], "KnowledgeSearchTab");
       ASSERT_GE(searched.size(), 3u);
       const Json& last3 = searched[searched.size() - 3][1];
       EXPECT_EQ(last3["scope"], "all_knowledge") << last3;
       EXPECT_EQ(last3["kinds"], Json::array({"decision"}));
       EXPECT_EQ(last3["tags"], Json::array({"ops"}));
       EXPECT_EQ(last3["includeConflicted"], true);
       EXPECT_EQ(last3["limit"], 1);
       EXPECT_FALSE(last3.contains("cursor"));
       Json more = searched[searched.size() - 2][1];
       EXPECT_EQ(more["cursor"], "1") << more;
       more.erase("cursor");
       EXPECT_EQ(more, last3) << "load more keeps the options";
       const Json& chosen = searched.back()[1];
       EXPECT_EQ(chosen["scope"], "selected_sources");
       EXPECT_EQ(chosen["sourceIds"], Json::array({"source-kopt-3"}));
       EXPECT_FALSE(chosen.contains("limit"));
     },
     "The number of hits must be a whole number from 1 to 500."},
    // A hit's graph names the hit's neighbours, grouped by how they relate to it, as
    // the back end's focus graph gives its edges.
    {"AHitsGraphNamesItsNeighbours",
     [](Scenarios& s) { CommitDeployKnowledge(s); },
     {Steps({Control("Knowledge"), WaitFor(".knowledge-request"),
             Json{{"fill", {".knowledge-request", "知识库里有没有跟部署相关的资料"}}}, Click(".knowledge-plan"),
             WaitFor(".knowledge-hit"), Click(".knowledge-hit-graph"), WaitFor(".knowledge-graph-group"),
             Eval(R"js(() => [...document.querySelectorAll(".knowledge-graph-group")].map((e) => e.textContent))js")})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& groups = runs[0].results[0];
       ASSERT_TRUE(groups.is_array() && !groups.empty()) << groups;
       EXPECT_NE(groups, Json::array({"No neighbours."})) << groups;
       for (const Json& g : groups) EXPECT_NE(g.get<std::string>().find(": "), std::string::npos) << g;
     }},
    // A composer message that begins with "@知识" is a knowledge request: it is not
    // sent to the model but opens the panel with its plan and hits; an everyday
    // message that mentions the knowledge base is sent as it is.
    {"AnAtKnowledgeMessageBecomesThePanelsRequest",
     [](Scenarios& s) {
       CommitDeployKnowledge(s);
       s.model_.Push(Answer("", {"好的。"}));
     },
     {Steps({Type("@知识 部署"), WaitFor(".knowledge-hit"), Eval(kDispatchShown), Type("知识库真好用"),
             WaitCount(".turn-end", 1)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& shown = runs[0].results[0];
       EXPECT_EQ(shown["hits"], Json::array({"部署手册"})) << shown;
       auto sent = DispatchSentTo(runs[0], "SubmitTrackedToTab");
       ASSERT_EQ(sent.size(), 1u);
       EXPECT_EQ(sent[0][1]["input"], "知识库真好用");
       EXPECT_EQ(DispatchSentTo(runs[0], "KnowledgePlanIntent"), (std::vector<Json>{Json::array({s.GlobalID(), "@知识 部署"})}));
     }},
    // A send while the tab's turn still runs is refused by the controller after the
    // receipt was spent: the panel knows the refusal by its kind and says so in the
    // page's words, and assembling again sends a new receipt.
    {"ASendWhileATurnRunsIsRefusedAndAssembledAgain",
     [](Scenarios& s) {
       CommitDeployKnowledge(s);
       s.model_.Push(HeldAnswer({"Working. "}, {"Done."}));
       s.model_.Push(Answer("", {"好的。"}));
     },
     {Steps({Type("a long question"), WaitText(".msg-assistant", "Working"), Control("Knowledge"),
             WaitFor(".knowledge-request"), Json{{"fill", {".knowledge-request", "帮我检索知识库里跟部署相关的资料"}}},
             Click(".knowledge-plan"), Click(".knowledge-assemble"), WaitFor(".knowledge-block"),
             Click(".knowledge-prepare"), WaitFor(".knowledge-prepared-input"), Click(".knowledge-send"),
             WaitFor(".knowledge-refusal"), Eval(kDispatchRefusal), Json{{"fetch", "$RELEASE"}},
             WaitCount(".turn-end", 1), Click(".knowledge-assemble"), WaitFor(".knowledge-block"),
             Click(".knowledge-prepare"), WaitFor(".knowledge-prepared-input"), Click(".knowledge-send"),
             WaitFor(".knowledge-sent"), WaitCount(".turn-end", 2)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& refused = runs[0].results[0];
       // The back end of this program speaks Chinese (its global environment), the
       // page English: the page says the reason in its own language from the forms the
       // back end gave beside its words.
       EXPECT_EQ(refused["refusal"], "Not sent, because this tab's turn is still running (" +
                                         std::string(i18n::text::kErrTurnAlreadyRunning.en) +
                                         "). When it ends, assemble the context again to send it.")
           << refused;
       EXPECT_EQ(refused["users"], Json::array({"a long question"})) << "a refused send leaves no message";
       auto submitted = DispatchSentTo(runs[0], "KnowledgeSubmitPreparedContextToTab");
       ASSERT_EQ(submitted.size(), 2u);
       EXPECT_NE(submitted[0][0]["receiptId"], submitted[1][0]["receiptId"]);
       EXPECT_EQ(DispatchSentTo(runs[0], "KnowledgeAssembleTabContext").size(), 2u);
     }},
    // A set saved from the panel runs and completes as its events arrive, and a
    // cancel leaves it cancelled, in the tab's project.
    {"ASetSavedFromThePanelCompletesAndIsCancelled",
     [](Scenarios& s) { CommitDeployKnowledge(s); },
     {Steps({Control("Knowledge"), WaitFor(".knowledge-set-form"), Json{{"fill", {".knowledge-set-name", "部署"}}},
             Json{{"fill", {".knowledge-set-query", "部署"}}}, Json{{"fill", {".knowledge-set-exclude", "草稿, 旧版"}}},
             Click(".knowledge-set-save"), WaitFor(".notice"), WaitText(".knowledge-set-state", "complete"),
             Click(".knowledge-set-cancel"), WaitText(".knowledge-set-state", "cancelled")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       auto saved = DispatchSentTo(runs[0], "KnowledgeSaveSetForTab");
       ASSERT_EQ(saved.size(), 1u);
       EXPECT_EQ(saved[0][1]["exclude"], Json::array({"草稿", "旧版"}));
       auto service = s.app_.knowledge()->OrvelKnowledge();
       ASSERT_TRUE(service);
       auto sets = (*service)->ListKnowledgeSets();
       ASSERT_TRUE(sets && sets->size() == 1u);
       EXPECT_EQ(sets->front().evaluation_state, "cancelled");
       EXPECT_EQ(sets->front().project_id, *s.app_.knowledge()->KnowledgeProjectIDForTab(s.GlobalID()));
     },
     "Saved the knowledge set"},
    // A set whose words nothing holds completes with no match, and says why rather
    // than that nothing is there yet.
    {"ASetThatMatchedNothingSaysWhy",
     [](Scenarios& s) { CommitDeployKnowledge(s); },
     {Steps({Control("Knowledge"), WaitFor(".knowledge-set-form"), Json{{"fill", {".knowledge-set-name", "灯塔"}}},
             Json{{"fill", {".knowledge-set-query", "灯塔"}}}, Click(".knowledge-set-save"), WaitFor(".notice"),
             WaitText(".knowledge-set-state", "complete"),
             Eval(R"js(() => document.querySelector(".knowledge-set-objects .knowledge-empty").textContent)js")})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       EXPECT_TRUE(runs[0].results[0].get<std::string>().starts_with(
           "Nothing matched: a set reads only the knowledge items and wiki pages of its project, and none of them "
           "holds these words."))
           << runs[0].results[1];
     },
     "Saved the knowledge set"},
    // A hit's item archived from the panel leaves the results, which are searched
    // again on the change, and the panel says where it went and offers it back;
    // restored, it shows again; trashed, likewise. With its source stopped from the
    // other hit, the back end refuses to restore it, and the panel says so in the
    // back end's words and keeps it put aside.
    {"AHitsItemIsArchivedTrashedAndRestoredFromThePanel",
     [](Scenarios& s) { CommitHitKnowledge(s); },
     {Steps({Control("Knowledge"), WaitFor(".knowledge-request"),
             Json{{"fill", {".knowledge-request", "知识库里有没有跟部署相关的资料"}}}, Click(".knowledge-plan"),
             WaitCount(".knowledge-hit", 2), Eval(kHitLifecycleShown),
             Click(".knowledge-hit[data-object='knowledge-khit-1'] .knowledge-hit-archive"),
             WaitFor(".knowledge-put-aside-item[data-object='knowledge-khit-1']"), WaitAnswered("KnowledgeSearchIntentTab", 2),
             WaitCount(".knowledge-hit", 1), Eval(kHitLifecycleShown), Click(".knowledge-put-aside-restore"),
             WaitGone(".knowledge-put-aside-item"), WaitAnswered("KnowledgeSearchIntentTab", 3), WaitCount(".knowledge-hit", 2),
             Eval(kHitLifecycleShown), Click(".knowledge-hit[data-object='knowledge-khit-1'] .knowledge-hit-trash"),
             WaitFor(".knowledge-put-aside-item"), WaitAnswered("KnowledgeSearchIntentTab", 4), WaitCount(".knowledge-hit", 1),
             Eval(kHitLifecycleShown), Click(".knowledge-hit[data-object='knowledge-khit-2'] .knowledge-hit-stop"),
             WaitFor(".knowledge-empty"), WaitFor(".notice"), Click(".notice-close"), WaitGone(".notice"),
             Click(".knowledge-put-aside-restore"), WaitFor(".notice"),
             WaitFor(".knowledge-put-aside-restore:not([disabled])"), Eval(kHitLifecycleShown)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       EXPECT_EQ(r[0]["hits"], Json::array({"knowledge-khit-1: Archive,Trash", "knowledge-khit-2: Archive,Trash"})) << r[0];
       EXPECT_EQ(r[1]["hits"], Json::array({"knowledge-khit-2: Archive,Trash"})) << r[1];
       EXPECT_EQ(r[1]["aside"], Json::array({"“部署手册” is archived; it no longer shows in searches.Restore"})) << r[1];
       EXPECT_EQ(r[2]["hits"].size(), 2u) << r[2];
       EXPECT_EQ(r[2]["aside"], Json::array()) << r[2];
       EXPECT_EQ(r[3]["aside"], Json::array({"“部署手册” is in the trash; it no longer shows in searches.Restore"})) << r[3];
       EXPECT_EQ(r[4]["hits"], Json::array()) << r[4];
       EXPECT_EQ(r[4]["aside"], r[3]["aside"]) << "a refused restore keeps it put aside";
       EXPECT_EQ(DispatchSentTo(runs[0], "KnowledgeSetLifecycle"),
                 (std::vector<Json>{Json::array({"knowledge-khit-1", "archived"}), Json::array({"knowledge-khit-1", "active"}),
                                    Json::array({"knowledge-khit-1", "trashed"}), Json::array({"knowledge-khit-1", "active"})}));
       auto service = s.app_.knowledge()->OrvelKnowledge();
       ASSERT_TRUE(service);
       knowledge::KnowledgeItem first, second;
       ASSERT_TRUE((*service)->store().Get("knowledge_item", "knowledge-khit-1", &first));
       ASSERT_TRUE((*service)->store().Get("knowledge_item", "knowledge-khit-2", &second));
       EXPECT_EQ(first.lifecycle_state, "trashed");
       EXPECT_EQ(second.lifecycle_state, "active");
     },
     "Restoring “部署手册” failed: knowledge item knowledge-khit-1 is not authorized for reading"},
    // The panel opened before the tab listing came, and the listing came before the
    // panel's first answer: the request planned there is the tab's, so the redraw on
    // the store's change after an archive keeps it, searched again for the tab.
    {"AHitArchivedInAPanelOpenedAcrossTheListingKeepsTheRequest",
     [](Scenarios& s) {
       s.page_.SetHeldCalls({"ListTabs", "KnowledgeConversationState"});
       CommitHitKnowledge(s);
     },
     {Steps({Control("Knowledge"), Json{{"release", "ListTabs"}}, WaitFor(".tab.active"),
             Json{{"release", "KnowledgeConversationState"}}, WaitFor(".knowledge-request"),
             Json{{"fill", {".knowledge-request", "知识库里有没有跟部署相关的资料"}}}, Click(".knowledge-plan"),
             WaitCount(".knowledge-hit", 2), Click(".knowledge-hit[data-object='knowledge-khit-1'] .knowledge-hit-archive"),
             WaitFor(".knowledge-put-aside-item[data-object='knowledge-khit-1']"), WaitAnswered("KnowledgeSearchIntentTab", 2),
             WaitCount(".knowledge-hit", 1), Eval(kHitLifecycleShown)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       EXPECT_EQ(r[0]["hits"], Json::array({"knowledge-khit-2: Archive,Trash"})) << r[0];
       EXPECT_EQ(r[0]["aside"], Json::array({"“部署手册” is archived; it no longer shows in searches.Restore"})) << r[0];
       for (const char* method : {"KnowledgePlanIntent", "KnowledgeSearchIntentTab"})
         for (const Json& args : DispatchSentTo(runs[0], method)) EXPECT_EQ(args[0], s.GlobalID()) << method << args;
     }},
    // The person types the request in the panel opened before the tab listing came,
    // and goes on typing while the listing comes and the panel is drawn again for
    // the tab: the redrawn panel keeps them in the request box, so what they type
    // lands in it and the plan asked is of the whole text, for the tab.
    {"TypingAcrossTheListingStaysInTheRequestBox",
     [](Scenarios& s) {
       s.page_.SetHeldCalls({"ListTabs"});
       CommitDeployKnowledge(s);
     },
     {Steps({Control("Knowledge"), WaitFor(".knowledge-request"),
             Json{{"fill", {".knowledge-request", "帮我检索知识库里跟部署相关的资料"}}}, Eval(kMarkRequestBox),
             Json{{"release", "ListTabs"}}, Eval(kRequestBoxRedrawn), Key("?"), Eval(kRequestBoxShown),
             Click(".knowledge-plan"), WaitFor(".knowledge-assemble")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       EXPECT_EQ(r[0], true) << "in the box before the listing";
       EXPECT_EQ(r[1], true) << "in the box drawn for the tab";
       EXPECT_EQ(r[2]["value"], "帮我检索知识库里跟部署相关的资料?") << r[2];
       const auto planned = DispatchSentTo(runs[0], "KnowledgePlanIntent");
       ASSERT_EQ(planned.size(), 1u);
       EXPECT_EQ(planned[0], Json::array({s.GlobalID(), "帮我检索知识库里跟部署相关的资料?"}));
     }},
    // Only the sets of the tab's project are listed; what a set matched shows each
    // item's state and source, and an item archived there shows archived (it stays
    // matched) until restored; its source stopped shows stopped, for both items of it.
    {"ASetsMatchedItemIsArchivedAndRestoredAndItsSourceStopped",
     [](Scenarios& s) { CommitHitSets(s); },
     {Steps({Control("Knowledge"), WaitFor(".knowledge-set"), Click(".knowledge-set-objects summary"),
             WaitFor(".knowledge-set-object"), Eval(kSetObjectsShown),
             Click(".knowledge-set-object[data-object='knowledge-khit-1'] .knowledge-item-archive"),
             WaitFor(".knowledge-set-object[data-object='knowledge-khit-1'] .knowledge-item-restore"), Eval(kSetObjectsShown),
             Click(".knowledge-set-object[data-object='knowledge-khit-1'] .knowledge-item-restore"),
             WaitFor(".knowledge-set-object[data-object='knowledge-khit-1'] .knowledge-item-archive"),
             Click(".knowledge-set-object[data-object='knowledge-khit-1'] .knowledge-set-source-stop"),
             WaitCount(".knowledge-set-source-enable", 2), Eval(kSetObjectsShown),
             Click(".knowledge-set-object[data-object='knowledge-khit-2'] .knowledge-set-source-enable"),
             WaitCount(".knowledge-set-source-stop", 2), WaitCount(".notice", 2), Click(".notice-close"),
             Click(".notice-close"), WaitGone(".notice")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       EXPECT_EQ(r[0]["sets"], Json::array({"set-khit-ours"})) << r[0];
       EXPECT_EQ(r[0]["projects"], Json::array()) << "the tab's project goes without saying";
       EXPECT_EQ(r[0]["objects"], Json::array({"knowledge-khit-1: (active) Source: Notes |Archive,Trash,Stop its source",
                                               "knowledge-khit-2: (active) Source: Notes |Archive,Trash,Stop its source"}))
           << r[0];
       EXPECT_EQ(r[1]["objects"][0], "knowledge-khit-1: (archived) Source: Notes |Restore,Stop its source") << r[1];
       // A stopped source's items are no longer listed by the store: the rows say so
       // and offer the source back.
       EXPECT_EQ(r[2]["objects"],
                 Json::array({"knowledge-khit-1: (cannot be read now) Source: Notes (stopped) |Re-enable its source",
                              "knowledge-khit-2: (cannot be read now) Source: Notes (stopped) |Re-enable its source"}))
           << r[2];
       EXPECT_EQ(DispatchSentTo(runs[0], "KnowledgeSetLifecycle"),
                 (std::vector<Json>{Json::array({"knowledge-khit-1", "archived"}), Json::array({"knowledge-khit-1", "active"})}));
       EXPECT_EQ(DispatchSentTo(runs[0], "KnowledgeSetSourceAuthorization"),
                 (std::vector<Json>{Json::array({"source-khit", false}), Json::array({"source-khit", true})}));
       auto service = s.app_.knowledge()->OrvelKnowledge();
       ASSERT_TRUE(service);
       knowledge::KnowledgeItem item;
       ASSERT_TRUE((*service)->store().Get("knowledge_item", "knowledge-khit-1", &item));
       EXPECT_EQ(item.lifecycle_state, "active");
       knowledge::Source source;
       ASSERT_TRUE((*service)->store().Get("source", "source-khit", &source));
       EXPECT_EQ(source.authorized_ops, (std::vector<std::string>{"read", "index"}));
     }},
    // A plan that names something done elsewhere leads there and runs nothing
    // itself: saving the conversation comes with the plan's continuous sync, which
    // the save sends; importing opens "Add to knowledge".
    {"APlanLeadsToWhereItsActionIsDone",
     [](Scenarios& s) { s.model_.Push(Answer("", {"好的。"})); },
     {Steps({Type("hello"), WaitCount(".turn-end", 1), Control("Knowledge"), WaitFor(".knowledge-request"),
             Json{{"fill", {".knowledge-request", "把这个会话保存到知识库并持续同步"}}}, Click(".knowledge-plan"),
             WaitFor(".knowledge-plan-capture"),
             Eval(R"js(() => document.querySelector(".knowledge-plan-capture input[aria-label='Save with continuous sync']").checked)js"),
             Click(".knowledge-plan-capture .knowledge-save-conversation"),
             WaitText(".knowledge-state", "This conversation is saved in knowledge."), WaitFor(".notice"),
             Click(".notice-close"), Json{{"fill", {".knowledge-request", "导入 PDF 文件"}}}, Click(".knowledge-plan"),
             WaitFor(".knowledge-elsewhere-open"), Click(".knowledge-elsewhere-open"), WaitFor(".knowledge-sources")})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       EXPECT_EQ(runs[0].results[0], true) << "the plan's continuous sync";
       auto saved = DispatchSentTo(runs[0], "KnowledgeCaptureConversation");
       ASSERT_EQ(saved.size(), 1u);
       EXPECT_EQ(saved[0][0]["continuousSync"], true) << saved[0];
       EXPECT_EQ(DispatchSentTo(runs[0], "KnowledgeImportFiles").size(), 0u) << "nothing runs from the plan alone";
     }},
    // The library searched twice, the first search's answer coming last: the hits
    // shown stay those of the words searched last.
    {"AnEarlierLibrarySearchAnsweredLateLeavesTheHitsOfTheLastSearch",
     [](Scenarios& s) {
       CommitProjectItems(s, {{"kdeploy-a", "Deploy guide", "Build the image, then start it with systemd."},
                              {"kbackup-a", "Backup guide", "Copy the disks to the vault every night."}});
       s.page_.SetHeldAnswers({"KnowledgeSearch"});
     },
     {Steps({Control("Knowledge"), WaitText(".knowledge-library-summary", "The knowledge library holds"),
             Click(".knowledge-library-open"), WaitFor("#knowledge-library:not([hidden]) .knowledge-overview"),
             Json{{"hold", "KnowledgeSearch"}}, Json{{"fill", {"input[aria-label='Search knowledge']", "systemd"}}},
             Click(".knowledge-search-go"), WaitHeld("KnowledgeSearch", 1), Json{{"pass", "KnowledgeSearch"}},
             Json{{"fill", {"input[aria-label='Search knowledge']", "vault"}}}, Click(".knowledge-search-go"),
             WaitFor(".knowledge-search-results .knowledge-hit[data-id='knowledge-kbackup-a']"),
             Eval(R"js(() => { window.__lateBefore = window.__handledAnswers.get("KnowledgeSearch") ?? 0; return true; })js"),
             Json{{"releaseFirst", "KnowledgeSearch"}},
             Eval(R"js(() => new Promise((done) => {
               const look = () => ((window.__handledAnswers.get("KnowledgeSearch") ?? 0) > window.__lateBefore ? done(true) : setTimeout(look, 10));
               look();
             }))js"),
             Eval(R"js(() => [...document.querySelectorAll(".knowledge-search-results .knowledge-hit")].map((e) => e.dataset.id))js")})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 3u) << r;
       EXPECT_EQ(r[2], Json::array({"knowledge-kbackup-a"})) << r[2];
       // The late answer was the first search's, which found the other item.
       bool first = false;
       for (const Json& call : runs[0].sent)
         if (call.value("name", "") == "KnowledgeSearch" && call.value("answer", "").find("knowledge-kdeploy-a") != std::string::npos)
           first = true;
       EXPECT_TRUE(first) << "the first search found nothing";
     }},
};

class KnowledgeDispatchScenarios : public Scenarios {
  // A row that starts the program in a language of its own leaves the next to start
  // in this program's.
  i18n::testing::ScopedInterface language_{i18n::Current()};
};
TEST_P(KnowledgeDispatchScenarios, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}
INSTANTIATE_TEST_SUITE_P(Workbench, KnowledgeDispatchScenarios, ::testing::ValuesIn(kDispatchRows), RowName);

}  // namespace
}  // namespace kestrune::frontend
