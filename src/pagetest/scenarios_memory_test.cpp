// The memory panel's suggestions from the conversation itself: rules the user states in
// scripted turns of the global tab are offered with their type, reason and evidence
// once the session is saved, and accepting one saves it among the memories. A rule
// holding markup is offered as the text it is.
#include <gtest/gtest.h>

#include "agent/store/session_store.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/tabs/tab_meta.h"
#include "event/event.h"
#include "pagetest/page_scenarios.h"
#include "memory/docs.h"

namespace kestrune::frontend {
namespace {

using namespace testing;  // NOLINT: the rows read as steps

constexpr const char* kMemoryRule = "Always run the unit tests before every commit.";
constexpr const char* kMemoryHostileRule = "Remember: <img src=x onerror=window.__pwned.push('rule')> stays text";

// Waits until the saved session yields the suggestion holding the text (the session is
// written after its turn ends), or gives what there is after a long wait.
constexpr const char* kMemorySuggested = R"js(async (text) => {
  let v;
  for (const end = Date.now() + 60000; Date.now() < end;) {
    v = await kestrune.call("MemorySuggestionsForTab", "");
    if (v.memories.some((m) => m.description.includes(text))) break;
    await new Promise((r) => setTimeout(r, 25));
  }
  return v.memories.map((m) => m.description);
})js";

// The panel's offers and facts, and whatever in it could run script.
constexpr const char* kMemoryPanel = R"js(() => {
  const panel = document.querySelector(".session-panel");
  return {
    offers: [...panel.querySelectorAll(".memory-suggestion")].map((e) => ({
      head: e.querySelector(".suggestion-head").textContent,
      evidence: [...e.querySelectorAll(".suggestion-evidence li")].map((li) => li.textContent),
    })),
    facts: [...panel.querySelectorAll(".memory-fact")].map((e) => e.textContent),
    handlers: [...panel.querySelectorAll("*")].flatMap((e) => [...e.attributes].filter((x) => x.name.startsWith("on")).map((x) => e.tagName)),
    active: [...panel.querySelectorAll("img, script, iframe, object, embed, svg")].map((e) => e.tagName),
  };
})js";

// Waits until the suggestions offer a skill, or gives what there is after a long wait.
constexpr const char* kSkillSuggested = R"js(async () => {
  let v;
  for (const end = Date.now() + 60000; Date.now() < end;) {
    v = await kestrune.call("MemorySuggestionsForTab", "");
    if (v.skills.length) break;
    await new Promise((r) => setTimeout(r, 25));
  }
  return v.skills.map((s) => s.name);
})js";

// An earlier session of the tab's directory holding one user message.
void StoreEarlierSession(Scenarios& s, const std::string& text) {
  auto tab = s.GlobalTab();
  ASSERT_TRUE(tab && tab->ctrl);
  auto session = agent::NewSession("sys");
  provider::Message m;
  m.role = "user";
  m.content = text;
  m.created_at = 1767225600000;
  session->Add(m);
  ASSERT_FALSE(agent::Save(*session, desktop::ControllerSessionDir(tab->ctrl.get()) + "/earlier.jsonl"));
}

bool MemoryRowHas(const Json& j, const std::string& part) {
  return (j.is_string() ? j.get<std::string>() : j.dump()).find(part) != std::string::npos;
}

// The panel's memories by name, the instructions files it shows and their text.
constexpr const char* kMemoryKept = R"js(() => {
  const panel = document.querySelector(".session-panel");
  return {
    facts: [...panel.querySelectorAll(".memory-fact")].map((e) => e.dataset.name),
    docs: [...panel.querySelectorAll(".memory-doc")].map((e) => ({ path: e.dataset.path, body: e.querySelector("pre").textContent })),
    scopes: [...panel.querySelectorAll(".remember select option")].map((o) => o.value),
  };
})js";

const Scenario kMemoryRows[] = {
    {"ARuleStatedInTheTurnsIsSuggestedAndAccepted",
     [](Scenarios& s) {
       s.model_.Push(Answer("", {"Noted."}));
       s.model_.Push(Answer("", {"Understood."}));
     },
     {Steps({Type(kMemoryRule), WaitCount(".turn-end", 1), Type(kMemoryHostileRule), WaitCount(".turn-end", 2),
             Eval(kMemorySuggested, "stays text"), Control("Memory"), WaitText(".memory-suggestion", "unit tests"),
             WaitText(".memory-suggestion", "stays text"), Eval(kMemoryPanel),
             Click(".memory-suggestion:has-text('unit tests') button:text-is('Accept')"),
             WaitText(".memory-fact", "unit tests"), WaitText(".memory-suggestion", "stays text"), Eval(kMemoryPanel)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 3u) << r;
       EXPECT_TRUE(MemoryRowHas(r[0], "unit tests")) << r[0];
       const Json& before = r[1];
       ASSERT_EQ(before["offers"].size(), 2u) << before;
       // Offered with its type and the reason of its lead word in words (not the codes
       // the back end keeps), and the user's own words in its evidence; the markup as
       // its characters.
       bool rule = false;
       for (const Json& o : before["offers"]) {
         if (!MemoryRowHas(o["head"], "unit tests")) continue;
         rule = true;
         EXPECT_TRUE(MemoryRowHas(o["head"], "(how to work) a lasting working rule")) << o;
         ASSERT_EQ(o["evidence"].size(), 1u) << o;
         EXPECT_TRUE(MemoryRowHas(o["evidence"][0], kMemoryRule)) << o;
       }
       EXPECT_TRUE(rule) << before;
       EXPECT_TRUE(MemoryRowHas(before, "<img src=x onerror=")) << before;
       const Json& after = r[2];
       for (const Json* shown : {&before, &after}) {
         EXPECT_EQ((*shown)["handlers"], Json::array()) << *shown;
         EXPECT_EQ((*shown)["active"], Json::array()) << *shown;
       }
       // Saved: among the memories, no longer offered; the other offer stays.
       EXPECT_TRUE(MemoryRowHas(after["facts"], "unit tests")) << after;
       ASSERT_EQ(after["offers"].size(), 1u) << after;
       EXPECT_TRUE(MemoryRowHas(after["offers"][0], "stays text")) << after;
       auto tab = s.GlobalTab();
       ASSERT_TRUE(tab && tab->ctrl);
       auto set = tab->ctrl->Memory();
       ASSERT_NE(set, nullptr);
       std::string saved;
       for (const auto& m : set->store.List())
         if (MemoryRowHas(Json(m.description), "unit tests")) saved = s.Read(set->store.Path(m.name));
       EXPECT_TRUE(MemoryRowHas(Json(saved), kMemoryRule)) << saved;
     }},
    // A note typed into the panel is remembered in the scope chosen, where the agent
    // reads it from then on; a saved memory is forgotten into the archive. Markup in a
    // note stays the text it is.
    {"ANoteIsRememberedAndAMemoryForgotten",
     [](Scenarios& s) {
       auto tab = s.GlobalTab();
       ASSERT_TRUE(tab && tab->ctrl);
       memory::Memory m;
       m.name = "prefer-tabs";
       m.description = "Indent Go files with tabs";
       m.type = "feedback";
       m.body = "Go files are indented with tabs.";
       ASSERT_TRUE(tab->ctrl->SaveMemory(m));
     },
     {Steps({Control("Memory"), WaitFor(".memory-fact[data-name='prefer-tabs']"), Eval(kMemoryKept),
             Json{{"fill", {".remember-note", "Run <b>go vet</b> before pushing"}}},
             Click(".remember button:text-is('Remember')"), WaitText(".memory-doc pre", "go vet"),
             Click(".memory-fact[data-name='prefer-tabs'] button:text-is('Forget')"),
             WaitGone(".memory-fact[data-name='prefer-tabs']"), Eval(kMemoryKept), Eval(kMemoryPanel)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 3u) << r;
       EXPECT_EQ(r[0]["facts"], Json::array({"prefer-tabs"})) << r[0];
       ASSERT_FALSE(r[0]["scopes"].empty()) << r[0];
       EXPECT_EQ(r[0]["scopes"][0], "project") << r[0];
       EXPECT_EQ(r[1]["facts"], Json::array()) << r[1];
       ASSERT_EQ(r[1]["docs"].size(), 1u) << r[1];
       EXPECT_TRUE(MemoryRowHas(r[1]["docs"][0]["body"], "Run <b>go vet</b> before pushing")) << r[1];
       EXPECT_EQ(r[2]["handlers"], Json::array()) << r[2];
       EXPECT_EQ(r[2]["active"], Json::array()) << r[2];
       // On disk: the note in the project's instructions file the panel named, and
       // the memory moved to the archive.
       const std::string doc = r[1]["docs"][0]["path"];
       EXPECT_TRUE(MemoryRowHas(Json(s.Read(doc)), "Run <b>go vet</b> before pushing")) << doc;
       auto tab = s.GlobalTab();
       ASSERT_TRUE(tab && tab->ctrl);
       auto set = tab->ctrl->Memory();
       ASSERT_NE(set, nullptr);
       for (const auto& m : set->store.List()) EXPECT_NE(m.name, "prefer-tabs");
       bool archived = false;
       for (const auto& a : set->store.ListArchived()) archived = archived || a.name == "prefer-tabs";
       EXPECT_TRUE(archived);
     }},
    // A workflow of two sessions is offered as a skill; the skill store refuses to write
    // it (its folder is a file), and the refusal shows as a notice with the offer kept.
    {"ASkillTheStoreRefusesShowsTheRefusal",
     [](Scenarios& s) {
       StoreEarlierSession(s, "tweak the desktop page spacing");
       std::filesystem::create_directories(s.Root() + "/.kestrune");
       s.Write(s.Root() + "/.kestrune/skills", "not a folder\n");
       s.model_.Push(Answer("", {"Done."}));
     },
     {Steps({Type("the desktop page again"), WaitCount(".turn-end", 1), Eval(kSkillSuggested), Control("Memory"),
             WaitText(".skill-suggestion", "desktop-ui-iteration"),
             Click(".skill-suggestion button:text-is('Accept')"), WaitFor(".notice"),
             WaitFor(".skill-suggestion button:text-is('Accept'):enabled"), Eval(kMemoryPanel)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       EXPECT_EQ(runs[0].results[0], Json::array({"desktop-ui-iteration"})) << runs[0].results;
       const Json& notices = runs[0].observed["notices"];
       ASSERT_EQ(notices.size(), 1u) << notices;
       EXPECT_TRUE(MemoryRowHas(notices[0], ".kestrune/skills")) << notices;
       EXPECT_EQ(s.FileText(".kestrune/skills"), "not a folder\n");
     },
     "Creating the skill failed:"},
};

class MemoryScenarios : public Scenarios {};
TEST_P(MemoryScenarios, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}
INSTANTIATE_TEST_SUITE_P(Workbench, MemoryScenarios, ::testing::ValuesIn(kMemoryRows), RowName);

}  // namespace
}  // namespace kestrune::frontend
