// What the program says of a turn it steered itself: the checks it adds to a
// conversation are shown as its own, not as the person's, live and restored; a plan
// carried out whose steps the model never ticked ends with the open steps named and a
// way to go on; a model stream that breaks in the middle of an answer is shown cut and
// retried. Each row runs the built page in Chromium against the started App, its real
// controller answered by the scripted model service on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "pagetest/page_scenarios.h"

namespace kestrune::frontend {
namespace {

using namespace testing;  // NOLINT: the rows read as steps

bool Holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Every entry of the conversation in order: its kind and its text.
constexpr const char* kPlanConversation = R"js(() =>
  [...document.querySelectorAll(".conversation .msg, .conversation .notice, .conversation .turn-end, .conversation .retry, .conversation .program-note")]
    .map((e) => `${e.className}: ${e.textContent.trim()}`))js";

// An answer that ended before a frame drew it, and one restored before the Markdown
// renderer came, shows its text plain for a moment and is rendered in place next:
// the conversation is read once that is done, as a person reads it.
const Json kRendered = WaitGone(".conversation .msg-assistant.plain");

const std::string kReminder =
    "notice notice-info: Kestrune did not take this as the final answer yet: the plan's steps “Change the greeting”, "
    "“Check it” are not ticked off. It asked the model to finish them or tick them off.";

// The card a turn with open plan steps ends with: the steps it names and its offers.
constexpr const char* kOpenSteps = R"js(() => [...document.querySelectorAll(".conversation .turn-end.open-steps")].map((c) => ({
  steps: [...c.querySelectorAll("li")].map((li) => li.textContent),
  buttons: [...c.querySelectorAll("button")].map((b) => b.textContent),
})))js";

const Scenario kPlanStepRows[] = {
    // A plain model carries out an approved plan without ticking its steps: the
    // program's two reminders read as the program's, never as the person's words, and
    // the turn ends naming the open steps with Continue, live and restored. Continue
    // sends the person's message that goes on.
    {"AnUntickedPlanEndsWithItsOpenSteps",
     [](Scenarios& s) {
       s.model_.Push(ToolCall("w1", "write_file", Json{{"path", "hello.py"}, {"content", "print(1)\n"}}));
       s.model_.Push(Answer("", {"Wrote it."}));
       s.model_.Push(Answer("", {"1. Change the greeting\n2. Check it\n"}));
       s.model_.Push(ToolCall("e1", "edit_file", Json{{"path", "hello.py"}, {"old_string", "print(1)"}, {"new_string", "print(2)"}}));
       s.model_.Push(Answer("", {"Done."}));
       // Told to finish, the model edits the file again, from its stale anchor.
       s.model_.Push(ToolCall("e2", "edit_file", Json{{"path", "hello.py"}, {"old_string", "print(1)"}, {"new_string", "print(2)"}}));
       for (int i = 0; i < 2; ++i) s.model_.Push(Answer("", {"Done."}));
       s.model_.Push(Answer("", {"Both steps are done."}));
     },
     {Steps({WaitText(".status-ready", "Ready"), Type("write hello"), AnswerCard("Allow for this session", 1),
             WaitCount(".turn-end", 1), Select("Mode", "plan"), WaitAnswered("SetModeForTab", 1),
             Type("plan the greeting"), WaitFor(".card.approval.plan"),
             Click(".card.plan button:text-is('Approve plan')"), WaitCount(".turn-end", 2), kRendered,
             Eval(kPlanConversation), Eval(kOpenSteps), Click(".open-steps-continue"), WaitCount(".turn-end", 3),
             kRendered, Eval(kPlanConversation)}),
      Steps({WaitText(".status-ready", "Ready"), WaitText(".msg-assistant", "Both steps are done."),
             kRendered, Eval(kPlanConversation)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& live = runs[0].results[0];
       const Json want_live = {"msg msg-user savable: write hello",
                               "msg msg-assistant markdown savable: Wrote it.",
                               "turn-end: ",
                               "msg msg-user savable: plan the greeting",
                               "msg msg-assistant markdown savable: Change the greeting\nCheck it",
                               "msg msg-assistant markdown savable: Done.",
                               kReminder,
                               "msg msg-assistant markdown savable: Done.",
                               kReminder,
                               "msg msg-assistant markdown savable: Done.",
                               "turn-end open-steps: The work ran, but these plan steps are still open:Change the "
                               "greetingCheck itThe model stopped before ticking them off. Continue asks it to "
                               "finish them.Continue"};
       EXPECT_EQ(live, want_live) << live.dump(1);
       EXPECT_EQ(runs[0].results[1], Json::parse(R"([{"steps": ["Change the greeting", "Check it"], "buttons": ["Continue"]}])"))
           << runs[0].results[1];
       // Continue is the person's message, and the model hears it as theirs.
       const Json& after = runs[0].results[2];
       ASSERT_GE(after.size(), 2u);
       EXPECT_EQ(after[after.size() - 3], "msg msg-user savable: Continue with the open plan steps.") << after.dump(1);
       EXPECT_TRUE(Holds(s.Request(8), "Continue with the open plan steps.")) << s.Request(8);
       // The second edit came after the program's reminder, in the same turn, and the
       // refusal says so instead of leaving the model to take the reminder for a new turn.
       EXPECT_TRUE(Holds(s.Request(6), "already modified earlier this turn, before the latest message you were given"))
           << s.Request(6);
       // Restored, the session says the same: the reminders as the program's, the
       // open steps by name, no host text as the person's.
       const Json& restored = runs[1].results[0];
       EXPECT_EQ(std::count(restored.begin(), restored.end(), Json(kReminder)), 2) << restored.dump(1);
       EXPECT_NE(std::find(restored.begin(), restored.end(),
                           Json("notice notice-warn: The work ran, but these plan steps are still open: “Change the "
                                "greeting”, “Check it”. Send a message (for example “Continue”) to go on.")),
                 restored.end())
           << restored.dump(1);
       for (const Json& entry : restored)
         EXPECT_FALSE(Holds(entry.get<std::string>(), "readiness") || Holds(entry.get<std::string>(), "Plan approved")) << entry;
       EXPECT_EQ(s.FileText("hello.py"), "print(2)\n");
     }},
    // The open steps are the model's words, even where they read like the program's
    // own ("Save", "Delete"): a change of language says the card's words again and
    // leaves the steps as the model wrote them.
    {"TheOpenStepsStayAsTheModelWroteThemInEachLanguage",
     [](Scenarios& s) {
       s.model_.Push(ToolCall("w1", "write_file", Json{{"path", "hello.py"}, {"content", "print(1)\n"}}));
       s.model_.Push(Answer("", {"Wrote it."}));
       s.model_.Push(Answer("", {"1. Save\n2. Delete\n"}));
       s.model_.Push(ToolCall("e1", "edit_file", Json{{"path", "hello.py"}, {"old_string", "print(1)"}, {"new_string", "print(2)"}}));
       for (int i = 0; i < 3; ++i) s.model_.Push(Answer("", {"Done."}));
     },
     {[] {
       Json steps = Steps({WaitText(".status-ready", "Ready"), Type("write hello"), AnswerCard("Allow for this session", 1),
                           WaitCount(".turn-end", 1), Select("Mode", "plan"), WaitAnswered("SetModeForTab", 1),
                           Type("plan the greeting"), WaitFor(".card.approval.plan"),
                           Click(".card.plan button:text-is('Approve plan')"), WaitCount(".turn-end", 2),
                           WaitFor(".open-steps"), Eval(kOpenSteps)});
       for (const auto& [language, heading] : {std::pair{"zh", "设置"}, std::pair{"zh-TW", "設定"}, std::pair{"en", "Settings"}})
         for (const Json& step : Steps({Click(".open-settings"), WaitFor("#settings:not([hidden]) .settings-nav-item"),
                                        Click("#settings .settings-nav-item[data-page=general]"),
                                        WaitFor("#settings .settings-page[data-page=general] .settings-status:not([data-pending])"),
                                        Json{{"select", {"#settings [data-field=general-language]", language}}},
                                        WaitText("#settings .settings-header h1", heading),
                                        WaitFor("#settings .settings-status:not([data-pending])"), Click("#settings .settings-back"),
                                        WaitFor("#workbench:not([hidden])"), Eval(kOpenSteps)}))
           steps.push_back(step);
       return steps;
     }()},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 4u) << r.dump(1);
       const std::vector<std::string> buttons = {"Continue", "继续", "繼續", "Continue"};
       for (size_t i = 0; i < r.size(); ++i)
         EXPECT_EQ(r[i], (Json::array({Json{{"steps", {"Save", "Delete"}}, {"buttons", {buttons[i]}}}}))) << i;
     }},
    // The stream of an answer breaks in the middle: the part that came stays, marked
    // cut, the retry is said, and the retry's answer stands on its own, live and
    // restored.
    {"ABrokenStreamIsShownCutAndRetried",
     [](Scenarios& s) {
       s.model_.Push(CutAnswer({"High wa"}));
       s.model_.Push(Answer("", {"High water at noon."}));
     },
     {Steps({WaitText(".status-ready", "Ready"), Type("when is the tide"), WaitCount(".turn-end", 1), kRendered,
             Eval(kPlanConversation)}),
      Steps({WaitText(".status-ready", "Ready"), WaitText(".msg-assistant", "High wa"), kRendered,
             Eval(kPlanConversation)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const std::string cut =
           "notice notice-warn: The answer above was cut off: the model's stream broke, and Kestrune asked it again.";
       const Json want_live = {"msg msg-user savable: when is the tide",
                               "msg msg-assistant markdown savable cut: High wa",
                               "notice notice-warn answer-cut: The answer above was cut off: the model's stream broke, "
                               "and Kestrune asked it again.",
                               "retry: Retrying (1/3): the answer broke off",
                               "msg msg-assistant markdown savable: High water at noon.",
                               "turn-end: "};
       EXPECT_EQ(runs[0].results[0], want_live) << runs[0].results[0].dump(1);
       const Json want_restored = {"msg msg-user savable: when is the tide", "msg msg-assistant markdown savable: High wa", cut,
                                   "msg msg-assistant markdown savable: High water at noon."};
       EXPECT_EQ(runs[1].results[0], want_restored) << runs[1].results[0].dump(1);
     }},
};

class PlanStepPages : public Scenarios {};

TEST_P(PlanStepPages, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Workbench, PlanStepPages, ::testing::ValuesIn(kPlanStepRows), RowName);

}  // namespace
}  // namespace kestrune::frontend
