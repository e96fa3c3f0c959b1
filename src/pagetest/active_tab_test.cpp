// The page's reads and resumes of the tab it shows: through the methods of the active
// tab while the back end holds that tab active, and naming the tab while a switch to it
// is still on its way (the back end then holds another tab active, which the methods of
// the active tab would reach instead). Each row runs the built page in Chromium
// against the started App, its real controllers answered by the scripted model
// service on loopback, over sessions stored as the agent stores them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/store/session_store.h"
#include "desktop/app/session_pages.h"
#include "desktop/app/session_resume.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/settings/topic_operations.h"
#include "desktop/settings/topics_and_projects.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "event/event.h"
#include "pagetest/page_scenarios.h"
#include "memory/docs.h"

namespace kestrune::frontend {
namespace {

using namespace testing;  // NOLINT: the rows read as steps

// The arguments of every call of the method the page made, in order.
std::vector<Json> SentArgs(const BrowserRun& run, const std::string& name) {
  std::vector<Json> out;
  for (const auto& c : run.sent)
    if (c["name"] == name) out.push_back(c["args"]);
  return out;
}

// The global tab's session directory, where the stored sessions go.
std::string ActiveTabSessionDir(Scenarios& s) {
  for (const auto& tab : s.app_.tab_registry().OrderedTabs())
    if (tab->id == s.GlobalID() && tab->ctrl) return desktop::ControllerSessionDir(tab->ctrl.get());
  return "";
}

// A session of that many turns, each a user message "turn N" and an answer "answer N",
// stored in the global tab's directory; its path.
std::string StoreTurns(Scenarios& s, const std::string& file, int turns, const std::string& prefix = "turn") {
  const std::string path = ActiveTabSessionDir(s) + "/" + file;
  auto session = agent::NewSession("sys");
  int64_t at = 1767225600000;
  for (int t = 0; t < turns; ++t) {
    for (const auto& [role, text] : {std::pair{"user", prefix + " " + std::to_string(t)},
                                     std::pair{"assistant", "answer " + std::to_string(t)}}) {
      provider::Message m;
      m.role = role;
      m.content = text;
      m.created_at = ++at;
      session->Add(m);
    }
  }
  EXPECT_FALSE(agent::Save(*session, path));
  return path;
}

// Opens a second tab of the global directory for a topic of its own, which the App
// then holds active; the global tab is the other one in the strip.
void OpenSecondTab(Scenarios& s) {
  auto topic = s.app_.topics_and_projects().CreateTopic("global", "", "Second");
  ASSERT_TRUE(topic) << topic.error().Text();
  auto opened = s.app_.tab_runtimes().opening().OpenGlobalTab(topic->id);
  ASSERT_TRUE(opened) << opened.error().Text();
  ASSERT_TRUE(desktop::testing::WaitUntil([&] { return s.Listed(opened->id).ready; }));
}

// Which tab the App holds active, and the session of each tab by id.
std::string ActiveID(Scenarios& s) {
  for (const auto& m : s.app_.tab_runtimes().opening().ListTabs())
    if (m.active) return m.id;
  return "";
}
std::string SessionOf(Scenarios& s, const std::string& id) {
  return s.Listed(id).session_path;
}

// The user messages of the conversation shown.
constexpr const char* kShownUsers = R"js(() =>
  [...document.querySelectorAll(".conversation:not([hidden]) .msg-user")].map((e) => e.textContent))js";

std::vector<std::string> Turns(int from, int to, const std::string& prefix = "turn") {
  std::vector<std::string> out;
  for (int t = from; t < to; ++t) out.push_back(prefix + " " + std::to_string(t));
  return out;
}

// A tab shown while the switch to it waits: a click on the tab the App does not hold
// active, with the switch held back until the step releases it.
Json ShowOtherTab() {
  return Steps({WaitText(".status-ready", "Ready"), WaitCount(".tab", 2), Click(".tab:not(.active)")});
}
const Json kReleaseSwitch = Json::array({Json{{"release", "SetActiveTab"}}, WaitAnswered("SetActiveTab", 1)});

const std::string kRow = ".session-list .session-row";
Json OpenFold() {
  return Click("#session-sidebar > summary");
}
Json PreviewThenResume(const std::string& file) {
  const std::string row = kRow + "[data-path$='/" + file + "']";
  return Steps({WaitFor(row), Click(row + " .session-preview-open"),
                WaitFor(".session-preview[data-path$='/" + file + "']:not([hidden])"),
                Click(".session-preview .preview-resume"), WaitFor(".session-preview[hidden]")});
}
Json ResumeRow(const std::string& file) {
  const std::string row = kRow + "[data-path$='/" + file + "']";
  return Steps({WaitFor(row), Click(row + " .session-resume")});
}

const Scenario kActiveTabRows[] = {
    // 70 turns: the newest 60 come first, and the offer above them reads the other 10
    // from the whole history in one answer.
    {"TheHeldTabsEarlierTurnsComeFromTheActiveTabsHistory",
     [](Scenarios& s) {
       const std::string path = StoreTurns(s, "long.jsonl", 70);
       ASSERT_TRUE(s.app_.session_pages().resume().ResumeSessionForTab(s.GlobalID(), path));
     },
     {Steps({WaitText(".status-ready", "Ready"), WaitCount(".conversation:not([hidden]) .msg-user", 60),
             Eval(kShownUsers), Click(".history-all"), WaitFor(".history-start"), Eval(kShownUsers)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const BrowserRun& run = runs[0];
       EXPECT_EQ(run.results[0], Json(Turns(10, 70)));
       EXPECT_EQ(run.results[1], Json(Turns(0, 70)));
       EXPECT_EQ(SentArgs(run, "HistoryPage"), std::vector<Json>{Json::array({0, 60})});
       EXPECT_EQ(SentArgs(run, "History").size(), 1u);
       EXPECT_TRUE(SentArgs(run, "HistoryPageForTab").empty());
       EXPECT_TRUE(SentArgs(run, "HistoryForTab").empty());
     }},
    {"WhileTheSwitchWaitsTheShownTabsHistoryNamesTheTab",
     [](Scenarios& s) {
       const std::string path = StoreTurns(s, "long.jsonl", 70);
       ASSERT_TRUE(s.app_.session_pages().resume().ResumeSessionForTab(s.GlobalID(), path));
       OpenSecondTab(s);
       s.page_.SetHeldCalls({"SetActiveTab"});
     },
     {Steps({ShowOtherTab(), WaitCount(".conversation:not([hidden]) .msg-user", 60), Click(".history-all"),
             WaitFor(".history-start"), Eval(kShownUsers), kReleaseSwitch})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const BrowserRun& run = runs[0];
       EXPECT_EQ(run.results[0], Json(Turns(0, 70)));
       EXPECT_EQ(SentArgs(run, "HistoryPageForTab"), std::vector<Json>{Json::array({s.GlobalID(), 0, 60})});
       EXPECT_EQ(SentArgs(run, "HistoryForTab"), std::vector<Json>{Json::array({s.GlobalID()})});
       // The tab the App held active read its own page at the load; nothing more.
       for (const Json& args : SentArgs(run, "HistoryPage")) EXPECT_EQ(args, Json::array({0, 60}));
       EXPECT_TRUE(SentArgs(run, "History").empty());
       EXPECT_EQ(ActiveID(s), s.GlobalID());
     }},
    // A row's resume brings the newest page; the preview's resume the whole history
    // it showed.
    {"TheHeldTabResumesThroughTheActiveTabsMethods",
     [](Scenarios& s) {
       StoreTurns(s, "paged.jsonl", 3, "paged");
       StoreTurns(s, "whole.jsonl", 2, "whole");
     },
     {Steps({WaitText(".status-ready", "Ready"), OpenFold(), ResumeRow("paged.jsonl"),
             WaitText(".conversation:not([hidden]) .msg-user", "paged 0"), Eval(kShownUsers),
             PreviewThenResume("whole.jsonl"), WaitText(".conversation:not([hidden]) .msg-user", "whole 0"),
             Eval(kShownUsers)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const BrowserRun& run = runs[0];
       EXPECT_EQ(run.results[0], Json(Turns(0, 3, "paged")));
       EXPECT_EQ(run.results[1], Json(Turns(0, 2, "whole")));
       const std::string dir = ActiveTabSessionDir(s);
       EXPECT_EQ(SentArgs(run, "ResumeSessionPage"), std::vector<Json>{Json::array({dir + "/paged.jsonl", 20})});
       EXPECT_EQ(SentArgs(run, "ResumeSession"), std::vector<Json>{Json::array({dir + "/whole.jsonl"})});
       EXPECT_TRUE(SentArgs(run, "ResumeSessionPageForTab").empty());
       EXPECT_TRUE(SentArgs(run, "ResumeSessionForTab").empty());
       EXPECT_EQ(SessionOf(s, s.GlobalID()), dir + "/whole.jsonl");
     }},
    // The resumes land in the tab the person sees, not in the one the App still holds
    // active.
    {"WhileTheSwitchWaitsTheResumesNameTheShownTab",
     [](Scenarios& s) {
       StoreTurns(s, "paged.jsonl", 3, "paged");
       StoreTurns(s, "whole.jsonl", 2, "whole");
       OpenSecondTab(s);
       s.page_.SetHeldCalls({"SetActiveTab"});
     },
     {Steps({ShowOtherTab(), OpenFold(), PreviewThenResume("whole.jsonl"),
             WaitText(".conversation:not([hidden]) .msg-user", "whole 0"), Eval(kShownUsers),
             ResumeRow("paged.jsonl"), WaitText(".conversation:not([hidden]) .msg-user", "paged 0"),
             Eval(kShownUsers), kReleaseSwitch})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const BrowserRun& run = runs[0];
       EXPECT_EQ(run.results[0], Json(Turns(0, 2, "whole")));
       EXPECT_EQ(run.results[1], Json(Turns(0, 3, "paged")));
       const std::string dir = ActiveTabSessionDir(s);
       EXPECT_EQ(SentArgs(run, "ResumeSessionForTab"),
                 std::vector<Json>{Json::array({s.GlobalID(), dir + "/whole.jsonl"})});
       EXPECT_EQ(SentArgs(run, "ResumeSessionPageForTab"),
                 std::vector<Json>{Json::array({s.GlobalID(), dir + "/paged.jsonl", 20})});
       EXPECT_TRUE(SentArgs(run, "ResumeSession").empty());
       EXPECT_TRUE(SentArgs(run, "ResumeSessionPage").empty());
       EXPECT_EQ(SessionOf(s, s.GlobalID()), dir + "/paged.jsonl");
       for (const auto& m : s.app_.tab_runtimes().opening().ListTabs())
         EXPECT_TRUE(m.id == s.GlobalID() || !m.session_path.ends_with("d.jsonl")) << m.session_path;
     }},
    // A chat-bot session from its preview opens read-only with its whole history;
    // resumed to write, the held tab takes it through the active tab's page.
    {"AChatBotSessionFromItsPreviewOpensReadOnlyWhole",
     [](Scenarios& s) {
       const std::string path = StoreTurns(s, "bot.jsonl", 2, "chat");
       std::ofstream(s.Dir("config") + "/config.toml", std::ios::app)
           << "[[bot.connections]]\nprovider = \"weixin\"\nlabel = \"Team chat\"\n"
              "[[bot.connections.session_mappings]]\nremote_id = \"r1\"\nsession_id = \"path:"
           << path << "\"\nsession_source = \"auto\"\n";
     },
     {Steps({WaitText(".status-ready", "Ready"), OpenFold(),
             WaitText(kRow + "[data-path$='/bot.jsonl'] .session-channel", "Team chat"),
             PreviewThenResume("bot.jsonl"), WaitFor("#read-only-bar:not([hidden])"),
             WaitText(".conversation:not([hidden]) .msg-user", "chat 1"), Eval(kShownUsers),
             Click(".resume-to-write"), WaitFor("#composer:not([hidden])")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const BrowserRun& run = runs[0];
       EXPECT_EQ(run.results[0], Json(Turns(0, 2, "chat")));
       const std::string path = ActiveTabSessionDir(s) + "/bot.jsonl";
       EXPECT_EQ(SentArgs(run, "OpenChannelSessionForTab"), std::vector<Json>{Json::array({s.GlobalID(), path})});
       EXPECT_EQ(SentArgs(run, "ResumeSessionPage"), std::vector<Json>{Json::array({path, 20})});
       EXPECT_TRUE(SentArgs(run, "OpenChannelSessionPageForTab").empty());
       EXPECT_FALSE(s.Listed(s.GlobalID()).read_only);
       EXPECT_EQ(SessionOf(s, s.GlobalID()), path);
     }},
    // The memory panel of the tab shown while the switch waits: its suggestions and
    // their accepting name the tab.
    {"WhileTheSwitchWaitsTheMemoryPanelNamesTheShownTab",
     [](Scenarios& s) {
       const std::string dir = ActiveTabSessionDir(s);
       int64_t at = 1767225600000;
       for (const auto& [file, texts] :
            {std::pair{"first.jsonl", std::vector<std::string>{"Always run the unit tests before every commit.",
                                                               "tweak the desktop page spacing"}},
             std::pair{"second.jsonl", std::vector<std::string>{"Always run the unit tests before every commit.",
                                                                "the desktop page again"}}}) {
         auto session = agent::NewSession("sys");
         for (const auto& text : texts) {
           provider::Message m;
           m.role = "user";
           m.content = text;
           m.created_at = ++at;
           session->Add(m);
         }
         ASSERT_FALSE(agent::Save(*session, dir + "/" + file));
       }
       OpenSecondTab(s);
       s.page_.SetHeldCalls({"SetActiveTab"});
     },
     {Steps({ShowOtherTab(), Control("Memory"), WaitText(".memory-suggestion", "unit tests"),
             WaitText(".skill-suggestion", "desktop page"),
             Click(".memory-suggestion:has-text('unit tests') button:text-is('Accept')"),
             WaitText(".memory-fact", "unit tests"), WaitText(".skill-suggestion", "desktop page"),
             Click(".skill-suggestion button:text-is('Accept')"), WaitAnswered("AcceptSkillSuggestionForTab", 1),
             kReleaseSwitch})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const BrowserRun& run = runs[0];
       const std::vector<Json> suggested = SentArgs(run, "MemorySuggestionsForTab");
       ASSERT_GE(suggested.size(), 2u);
       for (const Json& args : suggested) EXPECT_EQ(args, Json::array({s.GlobalID()}));
       ASSERT_EQ(SentArgs(run, "AcceptMemorySuggestionForTab").size(), 1u);
       EXPECT_EQ(SentArgs(run, "AcceptMemorySuggestionForTab")[0][0], s.GlobalID());
       ASSERT_EQ(SentArgs(run, "AcceptSkillSuggestionForTab").size(), 1u);
       EXPECT_EQ(SentArgs(run, "AcceptSkillSuggestionForTab")[0][0], s.GlobalID());
       for (const char* m : {"MemorySuggestions", "AcceptMemorySuggestion", "AcceptSkillSuggestion"})
         EXPECT_TRUE(SentArgs(run, m).empty()) << m;
       // The memory went to the shown tab's store.
       std::shared_ptr<desktop::WorkspaceTab> tab;
       for (const auto& t : s.app_.tab_registry().OrderedTabs())
         if (t->id == s.GlobalID()) tab = t;
       ASSERT_TRUE(tab && tab->ctrl);
       auto set = tab->ctrl->Memory();
       ASSERT_NE(set, nullptr);
       bool saved = false;
       for (const auto& m : set->store.List()) saved = saved || m.description.find("unit tests") != std::string::npos;
       EXPECT_TRUE(saved);
     }},
};

class ActiveTabPages : public Scenarios {};

TEST_P(ActiveTabPages, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Workbench, ActiveTabPages, ::testing::ValuesIn(kActiveTabRows), RowName);

}  // namespace
}  // namespace kestrune::frontend
