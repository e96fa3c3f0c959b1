// The scheduled prompts page of the settings window against the started App and its
// real scheduler: what the page's timing forms write into heartbeat-tasks.json, the
// refusal of a timing the scheduler could not run, switching off and deleting, a run
// started by hand that the scripted model answers, a file edited by hand that the
// page shows as written and keeps so, and an App whose scheduler has not started.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "desktop/island/island_runtime.h"
#include "desktop/scheduled_prompts/scheduled_prompt_timetable.h"
#include "desktop/tabs/tab_controller_sink.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "event/event.h"
#include "pagetest/page_scenarios.h"
#include "notify/notify.h"

namespace kestrune::frontend::testing {
namespace {

class ScheduledPages : public Scenarios {
 public:
  using LiveApp::window_;
  std::string TasksPath() const { return State("heartbeat-tasks.json"); }
  Json Tasks() const { return Json::parse(Read(TasksPath()))["tasks"]; }
  void WriteTasks(const Json& tasks) const {
    std::filesystem::create_directories(dir_.Join("state"));
    Write(TasksPath(), Json{{"tasks", tasks}}.dump(2));
  }
};

ScheduledPages& Sched(Scenarios& s) { return static_cast<ScheduledPages&>(s); }

int64_t SchedNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A task the scheduler does not run by itself during a row: created now, it waits for
// its first daily slot, at the earliest hours away.
Json SchedTask(const std::string& id, const std::string& title, bool enabled = true) {
  return Json{{"id", id},           {"title", title},         {"prompt", "Prompt of " + title},
              {"interval", "24h|daily@09:00"}, {"enabled", enabled}, {"createdAt", SchedNowMs()},
              {"approvalMode", "ask"}};
}

void SchedOpen(Scenarios& s) { ASSERT_FALSE(s.page_.Emit("app:open-settings", Json::object())); }

// Opened as a person finds it: the settings window's page list.
Json SchedPage() {
  return Json::array({WaitFor("#settings:not([hidden]) .settings-nav-item"), Click(".settings-nav-item[data-page=scheduled-prompts]"),
                      WaitFor(".scheduled-prompts[data-state]"), WaitFor(".scheduled-prompts .settings-status:not([data-pending])")});
}

Json Fill(const std::string& selector, const std::string& text) {
  return Json{{"fill", {selector, text}}};
}
Json Choose(const std::string& selector, const std::string& value) {
  return Json{{"select", {selector, value}}};
}
// Saves the open form and waits for the page to settle with n tasks listed.
Json SaveAnd(int n) {
  return Json::array({Click(".hb-save"), WaitCount(".hb-task", n), WaitFor(".scheduled-prompts .settings-status:not([data-pending])")});
}
Json NewTask(const std::string& title) {
  return Json::array({Click(".hb-add"), Fill(".hb-f-title", title), Fill(".hb-f-prompt", "Prompt of " + title)});
}

constexpr const char* kSchedRows = R"js(() => [...document.querySelectorAll(".hb-task")].map((e) => ({
  id: e.dataset.task,
  title: e.querySelector(".hb-title").textContent,
  titleHTML: e.querySelector(".hb-title").innerHTML,
  enabled: e.querySelector(".hb-enabled").checked,
  timing: e.querySelector(".hb-timing").textContent,
  where: e.querySelector(".hb-where").textContent,
  last: e.querySelector(".hb-last-run").textContent,
  next: e.querySelector(".hb-next-run").textContent,
  approval: e.querySelector(".hb-approval").textContent,
})))js";

constexpr const char* kSchedFormError = "() => document.querySelector('.hb-form-error').textContent";
constexpr const char* kSchedStatus = ".scheduled-prompts .settings-status";
constexpr const char* kSchedHostile = "<img src=x onerror=\"window.__pwned.push('title')\">";

// The calls of a method the page sent in a run, with their arguments.
std::vector<Json> SchedSent(const BrowserRun& run, const std::string& method) {
  std::vector<Json> out;
  for (const Json& c : run.sent)
    if (c["name"] == method) out.push_back(c["args"]);
  return out;
}

const Json* SchedByTitle(const Json& tasks, const std::string& title) {
  for (const Json& t : tasks)
    if (t["title"] == title) return &t;
  return nullptr;
}

// Timing texts as a person may type them into the custom field, valid and not,
// judged by the page and by the scheduler's own reading.
constexpr const char* kSchedCustomTexts[] = {
    "30m",  "45",   "1.5",  "1h30m", "90s",  "+30m", ".5h", "5.h",  "5µs", " 30",  "30 m", "2d",  "0",   "-5m",
    "-0",   "",     ".",    "1e3m",  "99999999999999999999h", "24h|daily", "24h|daily@", "24h|daily@25:00",
    "168h|weekly:mon,MON,xyz@10:00", "30m|weekly@09:00", "x|weekly:mon@10:00", "720h|monthly:0@08:00",
    "8760h|yearly:13-5", "24h|Daily@09:00", "0|daily @09:00", "|daily@07 : 30", "|weekly@09:00", "9:5"};

// Types each text into a new task's custom field and saves it; each result is the
// form's refusal, or empty when the task was saved.
Json SchedCustomSteps() {
  Json steps = Json::array();
  for (size_t i = 0; i < std::size(kSchedCustomTexts); ++i)
    for (const Json& step :
         Steps({NewTask("Text " + std::to_string(i)), Choose(".hb-f-kind", "custom"), Fill(".hb-f-custom", kSchedCustomTexts[i]),
                Click(".hb-save"), WaitFor(".hb-form-area:empty, .hb-form-error:not(:empty)"),
                WaitFor(".scheduled-prompts .settings-status:not([data-pending])"),
                Eval("() => document.querySelector('.hb-form-error')?.textContent ?? ''"), Json{{"clickAll", ".hb-cancel"}}}))
      steps.push_back(step);
  return steps;
}

// The hints of the time window's two fields.
constexpr const char* kSchedWindowHints =
    "() => [...document.querySelectorAll('.hb-f-window-start, .hb-f-window-end')].map((f) => f.placeholder)";

// One page load: the language chosen on the general page with the save's answer held,
// the form's own refusal of a prompt without a title said meanwhile, then the answer
// let go; the results are the form's line before and after the window turned, then its
// refusal of a timing that cannot be read and the hints of its time window's fields,
// drawn before the window turned, in the language that landed.
Json SchedErrorSwitch(const std::string& language, const std::string& heading) {
  return Steps({WaitFor("#workbench:not([hidden])"), Click(".open-settings"), WaitFor("#settings:not([hidden]) .settings-nav-item"),
                Click(".settings-nav-item[data-page=general]"), WaitFor("[data-field=general-language]"),
                WaitFor(".settings-status:not([data-pending])"), Choose("[data-field=general-language]", language),
                WaitHeld("MutateSettings", 1), Click(".settings-nav-item[data-page=scheduled-prompts]"),
                WaitFor(".scheduled-prompts[data-state]"), WaitFor(".scheduled-prompts .settings-status:not([data-pending])"),
                Click(".hb-add"), Click(".hb-save"), WaitFor(".hb-form-error:not(:empty)"), Eval(kSchedFormError),
                Json{{"release", "MutateSettings"}}, WaitText("#settings .settings-header h1", heading), Eval(kSchedFormError),
                WaitAnswered("SetDesktopLanguage", 1), Fill(".hb-f-title", "Broken"), Fill(".hb-f-prompt", "Prompt"),
                Choose(".hb-f-kind", "custom"), Fill(".hb-f-custom", "2d"), Click(".hb-save"),
                WaitText(".hb-form-error", "\"2dm\""), Eval(kSchedFormError), Choose(".hb-f-kind", "interval"),
                Eval(kSchedWindowHints)});
}

const Scenario kScheduledRows[] = {
    // The form's own refusal follows a language that lands while the form is open (the
    // general page's save answered after the person went on to this page): English,
    // Simplified, Traditional, English, each page load from the language the last left.
    {"TheFormsOwnRefusalIsSaidInALanguageThatLandsWhileItIsOpen",
     [](Scenarios& s) { s.page_.SetHeldCalls({"MutateSettings"}); },
     {SchedErrorSwitch("zh", "设置"), SchedErrorSwitch("zh-TW", "設定"), SchedErrorSwitch("en", "Settings")},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       ASSERT_EQ(runs.size(), 3u);
       const std::vector<std::string> timing = {
           "无法读取此时间安排：时长 \"2dm\" 中的单位 \"dm\" 无法识别",
           "無法讀取此時間安排：時長 \"2dm\" 中的單位 \"dm\" 無法識別",
           "This timing cannot be read: time: unknown unit \"dm\" in duration \"2dm\""};
       const std::vector<std::pair<std::string, std::string>> said = {
           {"Give the prompt a title.", "请给提示起个标题。"},
           {"请给提示起个标题。", "請為提示取個標題。"},
           {"請為提示取個標題。", "Give the prompt a title."}};
       const std::vector<std::string> hint = {"时:分", "時:分", "HH:MM"};
       for (size_t i = 0; i < runs.size(); ++i) {
         const Json& r = runs[i].results;
         ASSERT_EQ(r.size(), 4u) << r;
         EXPECT_EQ(r[0], said[i].first) << "before the switch, run " << i;
         EXPECT_EQ(r[1], said[i].second) << "after the switch, run " << i;
         EXPECT_EQ(r[2], timing[i]) << "the timing, run " << i;
         EXPECT_EQ(r[3], Json::array({hint[i], hint[i]})) << "the time window's hints, run " << i;
       }
     }},
    {"EachTimingFormWritesTheSchedulersTextAndABadOneIsRefused",
     SchedOpen,
     {Steps({SchedPage(), WaitText(".hb-none", "No scheduled prompts yet."),
             NewTask("Morning summary"), SaveAnd(1),
             NewTask("Weekly check"), Choose(".hb-f-kind", "weekly"), Click("[data-day=wed]"), Click("[data-day=mon]"),
             Fill(".hb-f-clock", "18:30"), SaveAnd(2),
             NewTask("Night watch"), Choose(".hb-f-kind", "interval"), Fill(".hb-f-amount", "30"),
             Fill(".hb-f-window-start", "22:00"), Fill(".hb-f-window-end", "06:00"), SaveAnd(3),
             NewTask("Every two hours"), Choose(".hb-f-kind", "interval"), Fill(".hb-f-amount", "2"), Choose(".hb-f-unit", "h"),
             Choose(".hb-f-approval", "auto"), Click(".hb-f-new"), Click(".hb-f-notify"), SaveAnd(4),
             NewTask("Friday review"), Choose(".hb-f-kind", "biweekly"), Click("[data-day=fri]"), Fill(".hb-f-clock", "17:00"),
             SaveAnd(5),
             NewTask("Month end"), Choose(".hb-f-kind", "monthly"), Fill(".hb-f-month-day", "31"), Fill(".hb-f-clock", "08:00"),
             WaitFor(".hb-month-hint:not([hidden])"),
             Eval("() => document.querySelector('.hb-month-hint').textContent"), SaveAnd(6),
             NewTask("Leap day"), Choose(".hb-f-kind", "yearly"), Choose(".hb-f-month", "2"), Fill(".hb-f-year-day", "29"),
             SaveAnd(7),
             // Refused on the page, each with its reason; nothing is sent.
             NewTask("Broken"), Choose(".hb-f-kind", "custom"), Fill(".hb-f-custom", "2d"), Click(".hb-save"),
             WaitText(".hb-form-error", "unknown unit"), Eval(kSchedFormError),
             Fill(".hb-f-custom", "0"), Click(".hb-save"), WaitText(".hb-form-error", "never runs"), Eval(kSchedFormError),
             Choose(".hb-f-kind", "interval"), Fill(".hb-f-amount", "0"), Click(".hb-save"),
             WaitText(".hb-form-error", "above zero"), Eval(kSchedFormError),
             Choose(".hb-f-kind", "weekly"), Click(".hb-save"), WaitText(".hb-form-error", "at least one day"),
             Eval(kSchedFormError),
             Choose(".hb-f-kind", "interval"), Fill(".hb-f-amount", "30"), Fill(".hb-f-window-start", "22:00"),
             Choose(".hb-f-kind", "custom"), Fill(".hb-f-custom", "30m|weekly@09:00"), Click(".hb-save"),
             WaitFor(".scheduled-prompts .settings-status:not([data-pending])"), WaitCount(".hb-task", 8),
             Eval(kSchedRows),
             // The form at the end, for the screenshot.
             NewTask("Shown"), Choose(".hb-f-kind", "weekly"), Choose(".hb-f-approval", "yolo"),
             WaitFor(".hb-yolo-warning:not([hidden])")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 6u) << r;
       EXPECT_EQ(r[0], "Shorter months use their last day.");
       EXPECT_EQ(r[1], "This timing cannot be read: time: unknown unit \"dm\" in duration \"2dm\"");
       EXPECT_EQ(r[2], "This timing never runs by itself: the interval must be above zero.");
       EXPECT_EQ(r[3], "The interval must be a whole number above zero.");
       EXPECT_EQ(r[4], "Pick at least one day of the week.");
       // Eight saves, each of the whole list, none with a refused timing.
       auto saves = SchedSent(runs[0], "HeartbeatSaveTasks");
       ASSERT_EQ(saves.size(), 8u);
       for (size_t i = 0; i < saves.size(); ++i) EXPECT_EQ(saves[i][0].size(), i + 1) << saves[i];

       const Json tasks = Sched(s).Tasks();
       ASSERT_EQ(tasks.size(), 8u) << tasks.dump(2);
       const int64_t now = SchedNowMs();
       const std::regex id("[a-z0-9]{12}");
       for (const Json& t : tasks) {
         const bool options = t["title"] == "Every two hours";
         EXPECT_TRUE(std::regex_match(t["id"].get<std::string>(), id)) << t;
         EXPECT_EQ(t["approvalMode"], options ? "auto" : "ask") << t;
         EXPECT_EQ(t.contains("newConversationEachRun"), options) << t;
         EXPECT_EQ(t.contains("notifyChannels"), options) << t;
         if (options) {
           EXPECT_EQ(t["newConversationEachRun"], true);
           EXPECT_EQ(t["notifyChannels"], true);
         }
         EXPECT_EQ(t["enabled"], true) << t;
         EXPECT_GT(t["createdAt"].get<int64_t>(), now - 10 * 60 * 1000) << t;
         EXPECT_LE(t["createdAt"].get<int64_t>(), now) << t;
         EXPECT_FALSE(t.contains("scope")) << t;
         EXPECT_EQ(t["prompt"], "Prompt of " + t["title"].get<std::string>());
       }
       struct Want {
         const char* title;
         const char* interval;
         const char* start;
         const char* end;
         const char* words;
       };
       const Want want[] = {
           {"Morning summary", "24h|daily@09:00", nullptr, nullptr, "Every day at 09:00"},
           {"Weekly check", "168h|weekly:mon,wed@18:30", nullptr, nullptr, "Mondays and Wednesdays at 18:30"},
           {"Night watch", "30m", "22:00", "06:00", "Every 30 minutes between 22:00 and 06:00"},
           {"Every two hours", "2h", nullptr, nullptr, "Every 2 hours"},
           {"Friday review", "336h|biweekly:fri@17:00", nullptr, nullptr, "Fridays of every second week at 17:00"},
           {"Month end", "720h|monthly:31@08:00", nullptr, nullptr, "Every month on the 31st at 08:00 (the last day in shorter months)"},
           {"Leap day", "8760h|yearly:2-29@09:00", nullptr, nullptr, "Every year on 29 February at 09:00 (28 February in other years)"},
           // Written exactly as typed; the scheduler reads it as every 30 minutes, as the
           // page says, in the window typed before the timing was switched to custom.
           {"Broken", "30m|weekly@09:00", "22:00", nullptr, "Every 30 minutes from 22:00 until midnight"},
       };
       const Json& rows = r[5];
       ASSERT_EQ(rows.size(), 8u) << rows;
       for (size_t i = 0; i < 8; ++i) {
         const Want& w = want[i];
         const Json* t = SchedByTitle(tasks, w.title);
         ASSERT_NE(t, nullptr) << w.title;
         EXPECT_EQ((*t)["interval"], w.interval) << *t;
         EXPECT_EQ(t->contains("timeWindowStart") ? (*t)["timeWindowStart"] : Json(), w.start ? Json(w.start) : Json()) << *t;
         EXPECT_EQ(t->contains("timeWindowEnd") ? (*t)["timeWindowEnd"] : Json(), w.end ? Json(w.end) : Json()) << *t;
         EXPECT_EQ(rows[i]["title"], w.title);
         EXPECT_EQ(rows[i]["timing"], w.words) << rows[i];
         EXPECT_EQ(rows[i]["last"], "Last ran: never");
         EXPECT_EQ(rows[i]["where"], "In a global conversation");
         EXPECT_EQ(rows[i]["approval"], i == 3 ? "Tools: run safe tools, ask for the rest" : "Tools: ask before tools run");
       }
       // A schedule created now waits for its next slot, a time; an interval runs at
       // once unless its window is closed.
       EXPECT_TRUE(rows[0]["next"].get<std::string>().starts_with("Next run: ")) << rows[0];
       EXPECT_EQ(rows[0]["next"].get<std::string>().find("Within"), std::string::npos) << rows[0];
     }},

    {"TheCustomTimingIsJudgedAsTheSchedulerReadsIt",
     SchedOpen,
     {Steps({SchedPage(), SchedCustomSteps()})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), std::size(kSchedCustomTexts)) << r;
       size_t accepted = 0;
       for (size_t i = 0; i < std::size(kSchedCustomTexts); ++i) {
         const std::string text = kSchedCustomTexts[i];
         const std::string refusal = r[i];
         auto interval = desktop::scheduled_prompts::ParseInterval(text);
         const bool runs_by_itself = desktop::scheduled_prompts::ParseSchedule(text).has_value() ||
                                     (interval && *interval > std::chrono::nanoseconds(0));
         EXPECT_EQ(refusal.empty(), runs_by_itself) << "\"" << text << "\": " << refusal;
         if (!desktop::scheduled_prompts::ParseSchedule(text) && !interval) {
           EXPECT_EQ(refusal, "This timing cannot be read: " + interval.error().Text()) << text;
         }
         if (runs_by_itself) ++accepted;
       }
       // What was accepted is in the file exactly as typed.
       const Json tasks = Sched(s).Tasks();
       ASSERT_EQ(tasks.size(), accepted);
       for (const Json& t : tasks) {
         const size_t i = std::stoul(t["title"].get<std::string>().substr(5));
         EXPECT_EQ(t["interval"], kSchedCustomTexts[i]);
       }
     }},

    {"RunNowSendsThePromptIntoItsOwnConversation",
     [](Scenarios& s) {
       s.model_.Push(Answer("", {"Good morning: nothing is on fire."}));
       SchedOpen(s);
     },
     {Steps({SchedPage(), WaitFor(".hb-task[data-task=run000000001]"), Eval(kSchedRows),
             Click(".hb-task[data-task=run000000001] .hb-run"), WaitText(kSchedStatus, "was sent"),
             WaitFor(".scheduled-prompts .settings-status:not([data-pending])"), Eval(kSchedRows),
             Eval("() => document.querySelector('.scheduled-prompts .settings-status').textContent"),
             Click("#settings .settings-back"), WaitFor("#settings[hidden]"),
             WaitFor(".tree-topic[data-label='Scheduled: Morning summary']"),
             Click(".tree-topic[data-label='Scheduled: Morning summary'] .tree-row"),
             WaitText(".conversation:not([hidden]) .msg-assistant", "nothing is on fire"),
             WaitFor(".conversation:not([hidden]) .turn-end"),
             // The run's tab holds the prompt and the answer.
             Eval("() => kestrune.call('HistoryForTab', document.querySelector('.tab.active').dataset.tab).then((h) => JSON.stringify(h))")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 4u) << r;
       EXPECT_EQ(r[0][0]["last"], "Last ran: never");
       EXPECT_EQ(r[0][0]["next"], "Next run: Off: runs only when you run it now");
       EXPECT_NE(r[1][0]["last"], "Last ran: never");
       EXPECT_TRUE(r[1][0]["last"].get<std::string>().starts_with("Last ran: ")) << r[1];
       EXPECT_EQ(r[2], "“Morning summary” was sent; its conversation “Scheduled: Morning summary” is in the sidebar.");
       const Json& seen = runs[0].observed;
       EXPECT_NE(r[3].get<std::string>().find("Prompt of Morning summary"), std::string::npos) << r[3];
       EXPECT_NE(r[3].get<std::string>().find("nothing is on fire"), std::string::npos) << r[3];
       EXPECT_EQ(seen["answers"], Json::array({"Good morning: nothing is on fire."})) << seen;
       EXPECT_NE(s.Request(0).find("Prompt of Morning summary"), std::string::npos);
       const Json tasks = Sched(s).Tasks();
       ASSERT_EQ(tasks.size(), 1u);
       EXPECT_GT(tasks[0]["lastRunAt"].get<int64_t>(), 0);
       EXPECT_FALSE(tasks[0]["topicId"].get<std::string>().empty());
       EXPECT_EQ(tasks[0]["enabled"], false);
     },
     nullptr,
     [](Scenarios& s) { Sched(s).WriteTasks(Json::array({SchedTask("run000000001", "Morning summary", false)})); }},

    {"AProjectTaskRunsInItsFolder",
     [](Scenarios& s) { s.model_.Push(Answer("", {"The build is green."})); },
     {Steps({OpenProject("$ROOT/proj-alpha", 2), Click(".open-settings"), SchedPage(), NewTask("Build check"),
             Choose(".hb-f-where", "$ROOT/proj-alpha"), SaveAnd(1), Eval(kSchedRows),
             Click(".hb-task .hb-run"), WaitText(kSchedStatus, "was sent"),
             WaitFor(".scheduled-prompts .settings-status:not([data-pending])"), Eval(kSchedRows)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 2u) << r;
       EXPECT_EQ(r[0][0]["where"], "In the project folder proj-alpha");
       EXPECT_NE(r[1][0]["last"], "Last ran: never");
       const Json tasks = Sched(s).Tasks();
       ASSERT_EQ(tasks.size(), 1u);
       EXPECT_EQ(tasks[0]["scope"], "project");
       EXPECT_EQ(tasks[0]["workspaceRoot"], s.Dir("proj-alpha"));
       EXPECT_GT(tasks[0].value("lastRunAt", int64_t{0}), 0);
       // The run's tab is the project's, in the background.
       bool found = false;
       for (const auto& m : s.app_.tab_runtimes().opening().ListTabs())
         found = found || (m.scope == "project" && m.workspace_root == s.Dir("proj-alpha") && m.topic_title == "Scheduled: Build check");
       EXPECT_TRUE(found);
     },
     nullptr,
     [](Scenarios& s) { s.Dir("proj-alpha"); }},

    {"SwitchingOffAndDeletingEachSaveTheWholeList",
     [](Scenarios& s) {
       shell::RecordingWindow::Answers answers;
       answers.pressed_button = "Delete";
       Sched(s).window_.SetAnswers(std::move(answers));
       SchedOpen(s);
     },
     {Steps({SchedPage(), WaitCount(".hb-task", 3), Click(".hb-task[data-task=keep00000001] .hb-enabled"),
             WaitFor(".hb-task[data-task=keep00000001][data-enabled=false]"),
             WaitFor(".scheduled-prompts .settings-status:not([data-pending])"),
             Click(".hb-task[data-task=gone00000002] .hb-delete"), WaitGone(".hb-task[data-task=gone00000002]"),
             WaitFor(".scheduled-prompts .settings-status:not([data-pending])"),
             // A changed timing replaces the old one; what the form does not show stays.
             Click(".hb-task[data-task=also00000003] .hb-edit"), Choose(".hb-f-kind", "monthly"),
             Fill(".hb-f-month-day", "15"), Fill(".hb-f-clock", "07:45"), SaveAnd(2),
             WaitText(".hb-task[data-task=also00000003] .hb-timing", "15th"), Eval(kSchedRows)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       auto saves = SchedSent(runs[0], "HeartbeatSaveTasks");
       ASSERT_EQ(saves.size(), 3u);
       EXPECT_EQ(saves[0][0].size(), 3u);
       EXPECT_EQ(saves[1][0].size(), 2u);
       EXPECT_EQ(saves[2][0].size(), 2u);
       const Json tasks = Sched(s).Tasks();
       ASSERT_EQ(tasks.size(), 2u) << tasks.dump(2);
       EXPECT_EQ(tasks[0]["id"], "keep00000001");
       EXPECT_EQ(tasks[0]["enabled"], false);
       EXPECT_EQ(tasks[1]["id"], "also00000003");
       EXPECT_EQ(tasks[1]["enabled"], true);
       EXPECT_EQ(tasks[1]["title"], "Third");
       EXPECT_EQ(tasks[1]["interval"], "720h|monthly:15@07:45");
       EXPECT_EQ(tasks[1]["createdAt"], saves[0][0][2]["createdAt"]);
       EXPECT_EQ(tasks[1]["prompt"], "Prompt of Third");
       EXPECT_EQ(runs[0].results[0][1]["timing"], "Every month on the 15th at 07:45");
       // The confirmation named the task.
       auto dialogs = Sched(s).window_.MessageDialogs();
       ASSERT_EQ(dialogs.size(), 1u);
       EXPECT_NE(dialogs[0].message.find("Second"), std::string::npos) << dialogs[0].message;
       EXPECT_EQ(runs[0].results[0].size(), 2u);
     },
     nullptr,
     [](Scenarios& s) {
       Sched(s).WriteTasks(Json::array({SchedTask("keep00000001", "First"), SchedTask("gone00000002", "Second"),
                                        SchedTask("also00000003", "Third")}));
     }},

    {"AFailingSaveSaysTheSchedulersErrorAndShowsTheListItHolds",
     [](Scenarios& s) {
       // A folder where the scheduler's file goes: its write cannot put the file there.
       std::filesystem::create_directories(Sched(s).TasksPath() + "/in-the-way");
       SchedOpen(s);
     },
     {Steps({SchedPage(), NewTask("Cannot save"), Click(".hb-save"), WaitText(kSchedStatus, "were not saved"),
             WaitFor(".scheduled-prompts .settings-status:not([data-pending])"),
             Eval("() => document.querySelector('.scheduled-prompts .settings-status').textContent"), Eval(kSchedFormError),
             Eval(kSchedRows),
             // Saved again, the same task is sent again rather than a second one.
             Click(".notice-close"), Click(".hb-save"), WaitAnswered("HeartbeatSaveTasks", 2),
             WaitFor(".scheduled-prompts .settings-status:not([data-pending])"), Eval(kSchedRows)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 4u) << r;
       const std::string said = r[0];
       const std::string lead = "The scheduled prompts were not saved: ";
       EXPECT_TRUE(said.starts_with(lead)) << said;
       EXPECT_GT(said.size(), lead.size()) << said;
       // The form stays open with the same words, and the list is read again: the
       // scheduler holds the list it was given, which its file does not.
       EXPECT_EQ(r[1], said);
       EXPECT_EQ(r[2].size(), 1u) << r[2];
       ASSERT_EQ(r[3].size(), 1u) << r[3];
       EXPECT_EQ(r[3][0]["id"], r[2][0]["id"]);
       auto saves = SchedSent(runs[0], "HeartbeatSaveTasks");
       ASSERT_EQ(saves.size(), 2u);
       EXPECT_EQ(saves[1][0].size(), 1u) << saves[1];
       EXPECT_TRUE(std::filesystem::is_directory(Sched(s).TasksPath()));
     },
     "Saving the scheduled prompts failed: "},

    {"AFileWrittenByHandIsShownAsWrittenAndKeptSo",
     SchedOpen,
     {Steps({SchedPage(), WaitCount(".hb-task", 2), Eval(kSchedRows), Click(".hb-task[data-task=hand00000001] .hb-edit"),
             Eval(R"js(() => ({ kind: document.querySelector(".hb-f-kind").value,
                               custom: document.querySelector(".hb-f-custom").value,
                               approval: document.querySelector(".hb-f-approval").value,
                               stored: document.querySelector(".hb-stored-approval")?.textContent ?? "" }))js"),
             Fill(".hb-f-title", "New title"), SaveAnd(2), WaitText(".hb-title", "New title")}),
      Steps({SchedPage(), WaitCount(".hb-task", 2), Eval(kSchedRows), Click(".hb-reload"),
             WaitText(".hb-title", "Edited by hand"), WaitFor(".scheduled-prompts .settings-status:not([data-pending])"),
             Eval(kSchedRows), Eval("() => document.querySelector('.scheduled-prompts .settings-status').textContent")})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 2u) << r;
       const Json& hand = r[0][0];
       EXPECT_EQ(hand["timing"], "Every 45 minutes from 09:05 until midnight");
       EXPECT_EQ(hand["approval"], "Tools: ask before tools run (stored as “manual”)");
       EXPECT_EQ(r[1]["kind"], "custom");
       EXPECT_EQ(r[1]["custom"], "45");
       EXPECT_EQ(r[1]["approval"], "ask");
       EXPECT_EQ(r[1]["stored"], "Stored as “manual”, which runs as ask.");
       // Markup in a title is text.
       EXPECT_EQ(r[0][1]["title"], kSchedHostile);
       EXPECT_EQ(r[0][1]["titleHTML"].get<std::string>().find("<img"), std::string::npos);
       for (const auto& run : runs) EXPECT_EQ(run.observed["pwned"], Json::array());
       // The page changed the title alone.
       auto saves = SchedSent(runs[0], "HeartbeatSaveTasks");
       ASSERT_EQ(saves.size(), 1u);
       // The second page load shows the list the scheduler holds until it is read again
       // from the file, and then the file's.
       const Json& again = runs[1].results;
       ASSERT_EQ(again.size(), 3u) << again;
       EXPECT_EQ(again[0][0]["title"], "New title");
       EXPECT_EQ(again[1].size(), 3u) << again[1];
       EXPECT_EQ(again[1][0]["title"], "Edited by hand");
       EXPECT_EQ(again[1][2]["timing"], "Every day at 07:15");
       EXPECT_EQ(again[2], "The list was read again from its file: 3 scheduled prompts.");
     },
     nullptr,
     [](Scenarios& s) {
       Json hand = SchedTask("hand00000001", "Old title");
       hand["interval"] = "45";
       hand["approvalMode"] = "manual";
       hand["timeWindowStart"] = "9:5";
       Json hostile = SchedTask("mark00000002", kSchedHostile);
       hostile["prompt"] = kSchedHostile;
       Sched(s).WriteTasks(Json::array({hand, hostile}));
     },
     [](Scenarios& s, size_t) {
       SchedOpen(s);
       // What the title edit wrote: the timing and mode as they were.
       Json tasks = Sched(s).Tasks();
       ASSERT_EQ(tasks.size(), 2u);
       EXPECT_EQ(tasks[0]["title"], "New title");
       EXPECT_EQ(tasks[0]["interval"], "45");
       EXPECT_EQ(tasks[0]["approvalMode"], "manual");
       EXPECT_EQ(tasks[0]["timeWindowStart"], "9:5");
       tasks[0]["title"] = "Edited by hand";
       Json added = SchedTask("file00000003", "Added by hand");
       added["interval"] = "24h|daily@07:15";
       tasks.push_back(added);
       Sched(s).WriteTasks(tasks);
     }},
    {"AChangeMadeElsewhereMeanwhileIsNeverPutBack",
     // The page holds the list it read; the file is changed behind it (as another
     // process or a hand edit would) before each of the next two loads. A switch of
     // another task is saved over the change; an edit of the task changed elsewhere
     // is refused in words, its form kept, and the list shows the other change.
     SchedOpen,
     {Steps({SchedPage(), WaitCount(".hb-task", 2)}),
      Steps({SchedPage(), WaitCount(".hb-task", 2), Click(".hb-task[data-task=other0000002] .hb-enabled"),
             WaitFor(".hb-task[data-task=other0000002][data-enabled=false]"),
             WaitFor(".scheduled-prompts .settings-status:not([data-pending])"), Eval(kSchedRows),
             Eval("() => document.querySelector('.scheduled-prompts .settings-status').textContent")}),
      Steps({SchedPage(), WaitCount(".hb-task", 2), Click(".hb-task[data-task=both00000001] .hb-edit"),
             Fill(".hb-f-title", "Title from the page"), Click(".hb-save"), WaitFor(".hb-form-error:not(:empty)"),
             WaitFor(".scheduled-prompts .settings-status:not([data-pending])"), Eval(kSchedRows), Eval(kSchedFormError),
             Eval("() => document.querySelector('.hb-f-title').value"),
             Eval("() => document.querySelector('.scheduled-prompts .settings-status').textContent"),
             Click(".hb-save"), WaitFor(".hb-form-area:empty"), WaitFor(".scheduled-prompts .settings-status:not([data-pending])"),
             Eval(kSchedRows)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& switched = runs[1].results;
       ASSERT_EQ(switched.size(), 2u) << switched;
       EXPECT_EQ(switched[0][0]["title"], "Renamed elsewhere");
       EXPECT_EQ(switched[0][1]["enabled"], false);
       EXPECT_EQ(switched[1], "“Other” is off: it runs only when you run it now.");
       // The first save quoted the list the page read and was refused; the second
       // quoted the new one.
       auto saves = SchedSent(runs[1], "HeartbeatSaveTasks");
       ASSERT_EQ(saves.size(), 2u);
       EXPECT_NE(saves[0][1], saves[1][1]);
       const Json& edited = runs[2].results;
       ASSERT_EQ(edited.size(), 5u) << edited;
       EXPECT_EQ(edited[0][0]["title"], "Renamed again elsewhere") << "the list shows the other change";
       EXPECT_EQ(edited[1],
                 "“Renamed elsewhere” was changed elsewhere (in another Kestrune window or in its file) after this page "
                 "read it, so your change was not saved. The list now shows it as it is; your change is still in the "
                 "form: save again to put it over theirs.");
       EXPECT_EQ(edited[2], "Title from the page") << "the person's edit stays in the form";
       EXPECT_EQ(edited[3], edited[1]);
       EXPECT_EQ(edited[4][0]["title"], "Title from the page") << "saved again on the person's word";
       const Json tasks = Sched(s).Tasks();
       ASSERT_EQ(tasks.size(), 2u) << tasks.dump(2);
       EXPECT_EQ(tasks[0]["title"], "Title from the page");
       EXPECT_EQ(tasks[0]["prompt"], "Prompt of Both");
       EXPECT_EQ(tasks[1]["enabled"], false);
     },
     nullptr,
     [](Scenarios& s) {
       Sched(s).WriteTasks(Json::array({SchedTask("both00000001", "Both"), SchedTask("other0000002", "Other")}));
     },
     [](Scenarios& s, size_t load) {
       SchedOpen(s);
       Json tasks = Sched(s).Tasks();
       ASSERT_EQ(tasks.size(), 2u);
       tasks[0]["title"] = load == 0 ? "Renamed elsewhere" : "Renamed again elsewhere";
       Sched(s).WriteTasks(tasks);
     }},
};

class ScheduledPrompts : public ScheduledPages {};

TEST_P(ScheduledPrompts, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Settings, ScheduledPrompts, ::testing::ValuesIn(kScheduledRows), RowName);

// The notifications the App sends, kept for the row to read.
class SchedNotifications final : public notify::Sender {
 public:
  Error Send(const notify::Message& m) override {
    std::lock_guard lock(mu_);
    bodies_.push_back(m.body);
    return {};
  }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> bodies_;
};

std::shared_ptr<SchedNotifications> sched_notified;

constexpr const char* kSchedRunState = R"js((id) => {
  const row = document.querySelector(`.hb-task[data-task='${id}']`);
  return {
    last: row.querySelector(".hb-last-run").textContent,
    state: row.querySelector(".hb-run-state")?.dataset.state ?? "",
    words: row.querySelector(".hb-run-words")?.textContent ?? "",
    button: row.querySelector(".hb-open-run")?.textContent ?? "",
  };
})js";

// What the run's tab shows: its name in the strip and the tree, the message sent and
// the approval card in view.
constexpr const char* kSchedRunTab = R"js(async () => {
  const tab = document.querySelector("#tabs .tab.active");
  const conv = document.querySelector(".conversation:not([hidden])");
  // The run's tab is bound to its topic a moment after the tree drew the topic from
  // the topic's own change: read the tabs again until the active one names a topic.
  let active;
  for (;;) {
    active = await kestrune.call("ListTabs").then((tabs) => tabs.find((t) => t.active));
    if (active?.topicId) break;
    await new Promise((r) => setTimeout(r, 20));
  }
  return {
    tab: tab?.querySelector(".tab-title")?.textContent ?? "",
    tree: document.querySelector(`#project-tree .tree-topic[data-topic='${active?.topicId ?? ""}']`)?.dataset.label ?? "",
    users: [...conv.querySelectorAll(".msg-user")].filter((e) => !e.hidden).map((e) => e.textContent),
    approvals: [...conv.querySelectorAll(".card.approval:not(.answered)")].length,
  };
})js";

const Scenario kScheduledRunRows[] = {
    // A task whose approval mode was left out runs asking. Its run is started by hand;
    // another is started behind the list's back: the list follows both without being
    // read again. The approval reaches the person (a notification, the floating
    // window's "!", the list), is answered in the run's tab opened from the list, and
    // the list then says how the run ended.
    {"ARunWaitingForApprovalReachesThePersonAndIsAnsweredFromTheList",
     [](Scenarios& s) {
       sched_notified = std::make_shared<SchedNotifications>();
       s.app_.controllers().sink().SetNotificationSender(sched_notified);
       s.model_.Push(ToolCall("c1", "bash", Bash("mkdir made-by-schedule")));
       s.model_.Push(Answer("", {"Quiet night."}));
       s.model_.Push(Answer("", {"Made it."}));
       SchedOpen(s);
     },
     {Steps({SchedPage(), WaitFor(".hb-task[data-task=appr00000001]"), Click(".hb-task[data-task=appr00000001] .hb-run"),
             WaitFor(".hb-task[data-task=appr00000001] .hb-run-state[data-state=waiting_approval]"),
             Eval(kSchedRunState, "appr00000001"),
             // Started elsewhere than the list: the row follows all the same.
             Eval("() => kestrune.call('HeartbeatTriggerNow', 'note00000002').then(() => true)"),
             WaitFor(".hb-task[data-task=note00000002] .hb-run-state[data-state=completed]"),
             Eval(kSchedRunState, "note00000002"),
             // The way in: the run's tab, with what it sent and what it waits for.
             Click(".hb-task[data-task=appr00000001] .hb-open-run"), WaitFor("#settings[hidden]"),
             WaitFor(".conversation:not([hidden]) .card.approval:not(.answered)"),
             WaitFor(".conversation:not([hidden]) .msg-user:not([hidden])"),
             // The tree draws the run's topic when its change reaches the page.
             WaitFor("#project-tree .tree-topic[data-label='Scheduled: Night check']"), Eval(kSchedRunTab)}),
      Steps({SchedPage(), WaitFor(".hb-task[data-task=appr00000001] .hb-run-state[data-state=waiting_approval]"),
             Click(".hb-task[data-task=appr00000001] .hb-open-run"), WaitFor("#settings[hidden]"),
             Click(".conversation:not([hidden]) .card.approval:not(.answered) button:text-is('Allow')"),
             WaitText(".conversation:not([hidden]) .msg-assistant", "Made it."), Click(".open-settings"), SchedPage(),
             WaitFor(".hb-task[data-task=appr00000001] .hb-run-state[data-state=completed]"),
             Eval(kSchedRunState, "appr00000001")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       ASSERT_EQ(runs.size(), 2u);
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 4u) << r;
       EXPECT_NE(r[0]["last"], "Last ran: never") << r[0];
       EXPECT_TRUE(r[0]["words"].get<std::string>().starts_with("Waiting for your approval since ")) << r[0];
       EXPECT_NE(r[0]["words"].get<std::string>().find("within 30 minutes"), std::string::npos) << r[0];
       EXPECT_EQ(r[0]["button"], "Open its tab to approve or deny");
       EXPECT_NE(r[2]["last"], "Last ran: never") << r[2];
       EXPECT_TRUE(r[2]["words"].get<std::string>().starts_with("The last run finished at ")) << r[2];

       EXPECT_EQ(r[3]["tab"], "Scheduled: Night check") << r[3];
       EXPECT_EQ(r[3]["tree"], "Scheduled: Night check") << r[3];
       EXPECT_EQ(r[3]["users"], Json::array({"Prompt of Night check"})) << r[3];
       EXPECT_EQ(r[3]["approvals"], 1) << r[3];
       const Json& t = runs[1].results;
       ASSERT_EQ(t.size(), 1u) << t;
       EXPECT_TRUE(t[0]["words"].get<std::string>().starts_with("The last run finished at ")) << t[0];
       EXPECT_EQ(t[0]["button"], "Open its tab");
       EXPECT_EQ(s.Request(2).find("made-by-schedule") != std::string::npos, true) << "the allowed call ran and was reported";
     },
     nullptr,
     [](Scenarios& s) {
       Json ask = SchedTask("appr00000001", "Night check", false);
       ask.erase("approvalMode");
       Sched(s).WriteTasks(Json::array({ask, SchedTask("note00000002", "Quiet note", false)}));
     },
     [](Scenarios& s, size_t) {
       // Between the two loads the run still waits: the person was told, and the
       // floating window shows its "!" under the conversation's name.
       EXPECT_EQ(sched_notified->Bodies(), std::vector<std::string>{"The scheduled prompt “Night check” waits for your approval."});
       auto island = std::dynamic_pointer_cast<desktop::DynamicIslandRuntime>(s.app_.services().island);
       ASSERT_TRUE(island);
       const desktop::DynamicIslandSnapshotView shown = island->Snapshot();
       EXPECT_EQ(shown.badge, "!");
       EXPECT_EQ(shown.pending_kind, "approval");
       EXPECT_EQ(shown.task_title, "Scheduled: Night check");
       SchedOpen(s);
     }},
    // The page reads the runs again at each change the scheduler tells it of, and the
    // back end answers those reads side by side: the read asked when a run began,
    // answered only once the run's end is on the row, leaves the end there.
    {"AReadAnsweredLateNeverTakesTheRowBackFromARunsEnd",
     [](Scenarios& s) {
       s.page_.SetHeldAnswers({"HeartbeatRunStates"});
       s.model_.Push(HeldAnswer({"Quiet"}, {" night."}));
       SchedOpen(s);
     },
     {Steps({SchedPage(), WaitFor(".hb-task[data-task=note00000002]"), Json{{"hold", "HeartbeatRunStates"}},
             Eval("() => kestrune.call('HeartbeatTriggerNow', 'note00000002').then(() => true)"),
             WaitHeld("HeartbeatRunStates", 1), Json{{"pass", "HeartbeatRunStates"}}, Json{{"fetch", "$RELEASE"}},
             WaitFor(".hb-task[data-task=note00000002] .hb-run-state[data-state=completed]"),
             Eval(R"js(() => { window.__lateBefore = window.__handledAnswers.get("HeartbeatRunStates") ?? 0; return true; })js"),
             Json{{"releaseFirst", "HeartbeatRunStates"}},
             Eval(R"js(() => new Promise((done) => {
               const look = () => ((window.__handledAnswers.get("HeartbeatRunStates") ?? 0) > window.__lateBefore ? done(true) : setTimeout(look, 10));
               look();
             }))js"),
             Eval(kSchedRunState, "note00000002")})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 4u) << r.dump(1);
       EXPECT_EQ(r[3]["state"], "completed") << r[3];
       EXPECT_TRUE(r[3]["words"].get<std::string>().starts_with("The last run finished at ")) << r[3];
       // The late answer was the one given while the run went on.
       bool running = false;
       for (const Json& call : runs[0].sent)
         if (call.value("name", "") == "HeartbeatRunStates") {
           const Json answer = Json::parse(call.value("answer", "{}"));
           for (const Json& run : answer.value("result", Json::array()))
             if (run.value("taskId", "") == "note00000002" && run.value("state", "") == "running") running = true;
         }
       EXPECT_TRUE(running) << "no read answered while the run went on";
     },
     nullptr,
     [](Scenarios& s) { Sched(s).WriteTasks(Json::array({SchedTask("note00000002", "Quiet note", false)})); }},
};

class ScheduledRuns : public ScheduledPages {};

TEST_P(ScheduledRuns, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Settings, ScheduledRuns, ::testing::ValuesIn(kScheduledRunRows), RowName);

// Before the account's runtime starts there is no scheduler: the page says when
// scheduled prompts start and offers nothing to change.
class ScheduledSignedOut : public LiveApp {};

TEST_F(ScheduledSignedOut, ThePageSaysWhenScheduledPromptsStartAndSavesNothing) {
  REQUIRE_BROWSER();
  app_.Startup(window_);
  const std::string project = dir_.Join("by-hand");
  std::filesystem::create_directories(project);
  auto opened = page_.Run(OpenProject(project, 1), 0, "");
  ASSERT_TRUE(opened) << opened.error().Text();
  ASSERT_FALSE(page_.Emit("app:open-settings", Json{{"page", "scheduled-prompts"}}));
  auto run = page_.Run(Steps({WaitFor(".scheduled-prompts[data-state=signed-out]"),
                              Eval("() => ({ status: document.querySelector('.scheduled-prompts .settings-status').textContent,"
                                   " buttons: [...document.querySelectorAll('.scheduled-prompts button')].filter((b) => b.checkVisibility()).length,"
                                   " rows: document.querySelectorAll('.hb-task').length })")}),
                       0, OutputPath("scheduled-prompts-signed-out.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  const Json& seen = run->results[0];
  EXPECT_EQ(seen["status"], "Scheduled prompts start once you are signed in.");
  EXPECT_EQ(seen["buttons"], 0);
  EXPECT_EQ(seen["rows"], 0);
  for (const Json& c : run->calls) EXPECT_NE(c, "HeartbeatSaveTasks");
  EXPECT_FALSE(std::filesystem::exists(State("heartbeat-tasks.json")));
}

}  // namespace
}  // namespace kestrune::frontend::testing
