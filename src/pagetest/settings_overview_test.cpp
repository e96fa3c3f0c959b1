// The usage overview page of the settings window against the started App: session
// folders seeded by the session store's and the telemetry's own writers give the
// totals, periods and rankings it shows; a scan large enough shows its progress; each
// range, period and profile shows its own answer and an earlier one comes back from
// memory; an answer for a request no longer shown is ignored; unknown numbers are
// said to be unknown with their lower bound; hostile names stay text; a turn of the
// global tab refreshes the page in place; a cleared session leaves the numbers; and a
// student-mode tab is offered no overview.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/store/branch_meta.h"
#include "base/strings.h"
#include "config/roots.h"
#include "desktop/app/settings_overview_app.h"
#include "desktop/overview/request.h"
#include "desktop/overview/view.h"
#include "desktop/settings/settings_area.h"
#include "desktop/settings/settings_overview_page.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/telemetry/sidecar.h"
#include "event/event.h"
#include "pagetest/page_scenarios.h"
#include "pagetest/walk_check.h"
#include "netclient/serve_test.h"

namespace kestrune::frontend::testing {
namespace {

namespace telemetry = desktop::telemetry;

int64_t OvNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr int64_t kOvDayMs = 24 * 60 * 60 * 1000;

// The local date of a moment as the overview names its day periods.
std::string OvLocalDay(int64_t ms) {
  const time_t secs = static_cast<time_t>(ms / 1000);
  struct tm local {};
  localtime_r(&secs, &local);
  char out[16];
  strftime(out, sizeof out, "%Y-%m-%d", &local);
  return out;
}

struct OvRun {
  int64_t at = 0;
  std::string model;
  std::string profile = "standard";
  int64_t prompt = 0;
  int64_t completion = 0;
  int64_t hit = 0;
  int64_t miss = 0;
  int64_t requests = 1;
  bool usage_known = true;
  // A price in this currency ("" for none).
  std::string currency;
  double cost = 0;
  int64_t duration_ms = 1000;
};

struct OvUse {
  std::string kind;
  std::string name;
  std::string profile;
  int64_t at = 0;
  bool failed = false;
};

// One session in dir as the program leaves it: a transcript, its metadata sidecar
// and its usage telemetry, each written by the writer the program itself uses.
void OvSeed(const std::string& dir, const std::string& name, const std::vector<OvRun>& runs,
            const std::vector<OvUse>& uses = {}) {
  std::filesystem::create_directories(dir);
  const std::string session = dir + "/" + name + ".jsonl";
  {
    std::ofstream(session, std::ios::binary) << R"({"role":"user","content":"seeded work"})" << "\n";
  }
  int64_t oldest = 0;
  for (const auto& r : runs) oldest = oldest == 0 ? r.at : std::min(oldest, r.at);
  for (const auto& u : uses) oldest = oldest == 0 ? u.at : std::min(oldest, u.at);

  agent::BranchMeta meta;
  meta.id = name;
  meta.scope = "global";
  meta.created_at = Time::UnixMilli(oldest);
  meta.schema_version = 1;
  ASSERT_FALSE(agent::SaveBranchMeta(session, meta));

  telemetry::TabTelemetrySnapshot snap = telemetry::EmptyUnknownSnapshot();
  snap.generation = 1;
  snap.history_unknown = false;
  for (const auto& r : runs) {
    telemetry::SessionRunUsage run;
    run.completed_at = r.at;
    run.duration_ms = r.duration_ms;
    run.model = r.model;
    run.profile = r.profile;
    run.outcome = "completed";
    run.request_count = r.requests;
    run.usage_known = r.usage_known;
    run.pricing_known = !r.currency.empty();
    run.mixed_currency = false;
    run.prompt_tokens = r.prompt;
    run.completion_tokens = r.completion;
    run.cache_hit_tokens = r.hit;
    run.cache_miss_tokens = r.miss;
    run.cost = r.cost;
    run.currency = r.currency;
    snap.runs.push_back(run);
    if (r.usage_known) snap.usage.total_tokens += r.prompt + r.completion;
  }
  for (const auto& u : uses) {
    telemetry::SessionCapabilityUsageEvent e;
    e.kind = u.kind;
    e.name = u.name;
    e.profile = u.profile;
    e.used_at = u.at;
    e.result_known = true;
    e.duration_known = true;
    e.failed = u.failed;
    e.duration_ms = 10;
    snap.capability_events.push_back(e);
  }
  snap.retention.oldest_retained_at = oldest;
  const telemetry::TelemetrySaveResult saved =
      telemetry::DefaultTelemetrySave(telemetry::TelemetrySidecarPath(session), snap);
  ASSERT_TRUE(saved.written) << saved.err.Text();
}

// Where the seeded sessions go: the session folder of global work, one the program
// always knows.
std::string OvSessions() { return config::SessionDir(); }

class OvPages : public Scenarios {
 public:
  using LiveApp::window_;
  // The telemetry of the global tab's session, once its first run is in it.
  bool GlobalUsageWritten() {
    const std::string path = telemetry::TelemetrySidecarPath(Listed(GlobalID()).session_path);
    return std::filesystem::exists(path) && Read(path).find("\"runs\":[{") != std::string::npos;
  }
};

OvPages& OvFixture(Scenarios& s) { return static_cast<OvPages&>(s); }

void OvOpenSettings(Scenarios& s) { ASSERT_FALSE(s.page_.Emit("app:open-settings", Json::object())); }

constexpr const char* kOvNav = ".settings-nav-item[data-page=overview]";

Json OvShowPage() {
  return Json::array({WaitFor("#settings:not([hidden]) .settings-nav-item"), Click(kOvNav),
                      WaitFor(".settings-page[data-page=overview] .overview")});
}

// Waits until the page shows the answer of that request, read and current.
Json OvReady(const std::string& key) {
  return WaitFor(".overview[data-request-key='" + key + "'][data-state=ready]");
}

// Keeps every state the page passes through, however briefly: its state, request,
// status line and token total, one entry per change.
constexpr const char* kOvRecord = R"js(() => {
  window.__ov = [];
  const note = () => {
    const o = document.querySelector(".settings-page[data-page=overview] .overview");
    if (!o) return;
    const entry = {
      state: o.dataset.state ?? "",
      key: o.dataset.requestKey ?? "",
      refreshing: o.dataset.refreshing ?? "",
      line: o.querySelector(".overview-state")?.textContent ?? "",
      tokens: o.querySelector("[data-total=totalTokens] dd")?.textContent ?? "",
    };
    const last = window.__ov[window.__ov.length - 1];
    if (!last || JSON.stringify(last) !== JSON.stringify(entry)) window.__ov.push(entry);
  };
  new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  return true;
})js";

constexpr const char* kOvLog = "() => window.__ov";

// What the page shows, by part.
constexpr const char* kOvRead = R"js(() => {
  const o = document.querySelector(".settings-page[data-page=overview] .overview");
  const text = (e) => e?.textContent ?? "";
  const cells = (r) => [...r.children].map(text);
  const totals = {};
  for (const t of o.querySelectorAll(".overview-total")) totals[t.dataset.total] = text(t.querySelector("dd"));
  const ranks = {};
  for (const s of o.querySelectorAll(".overview-rank")) ranks[s.dataset.kind] = [...s.querySelectorAll(".overview-rank-row")].map(cells);
  return {
    key: o.dataset.requestKey,
    cacheHit: o.dataset.cacheHit,
    line: text(o.querySelector(".overview-state")),
    totals,
    periods: [...o.querySelectorAll(".overview-period")].map(cells),
    bars: o.querySelectorAll(".overview-bar").length,
    ranks,
    health: [...o.querySelectorAll(".overview-health-item")].map((i) => [i.dataset.code, i.dataset.severity, text(i.querySelector(".overview-health-text")), text(i.querySelector(".overview-health-action, .overview-health-later"))]),
    healthEmpty: text(o.querySelector(".overview-section:last-child .settings-empty")),
    partial: [...o.querySelectorAll(".overview-partial-reasons li")].map(text),
    skipped: text(o.querySelector(".overview-skipped")),
  };
})js";

// The overview requests the page sent, in order.
std::vector<Json> OvRequests(const BrowserRun& run) {
  std::vector<Json> out;
  for (const auto& c : run.sent)
    if (c["name"] == "SettingsOverview") out.push_back(c["args"][0]);
  return out;
}

// The overviews the back end answered to the page after it called that method.
std::vector<Json> OvAnswersAfter(const BrowserRun& run, const std::string& method) {
  std::vector<Json> out;
  bool after = false;
  for (const auto& c : run.sent) {
    if (c["name"] == method) after = true;
    if (!after || c["name"] != "SettingsOverview") continue;
    auto answer = ParseJson(c["answer"].get<std::string>());
    if (answer) out.push_back((*answer)["result"]);
  }
  return out;
}

bool OvHasEntry(const Json& log, const std::function<bool(const Json&)>& pred) {
  return std::any_of(log.begin(), log.end(), pred);
}

// Two sessions of standard and student work today and yesterday, and one of 40 days
// ago that only the longer ranges hold.
void OvSeedWork(Scenarios&) {
  const int64_t now = OvNowMs();
  const int64_t today = now - 1000;
  const int64_t yesterday = now - kOvDayMs;
  OvSeed(OvSessions(), "standard-work",
         {{today, "alpha", "standard", 1000, 200, 300, 700, 3, true, "$", 0.25, 90000},
          {yesterday, "alpha", "standard", 500, 100, 0, 500, 2, true, "$", 0.5, 30000}},
         {{"tool", "read_file", "standard", today, false}, {"tool", "read_file", "standard", today, false},
          {"tool", "bash", "standard", today, true}, {"skill", "pdf", "standard", today, false},
          {"mcp", "github", "standard", today, false}});
  OvSeed(OvSessions(), "student-work", {{today, "beta", "student", 2000, 300, 1000, 1000, 4, true, "$", 1.0, 45000}},
         {{"tool", "read_file", "student", today, false}});
  OvSeed(OvSessions(), "older-work", {{now - 40 * kOvDayMs, "gamma", "standard", 7000, 700, 0, 0, 1, true, "$", 2.0, 1000}});
}

const Json kOvNotApplicable = "—does not apply";

void OvExpectWork30(const Json& r) {
  EXPECT_EQ(r["key"], "ov1:30d:day:all");
  const Json& x = r["totals"];
  EXPECT_EQ(x["totalTokens"], "4,100") << x;
  EXPECT_EQ(x["cacheHitRate"], "37.1%") << x;
  EXPECT_EQ(x["taskCount"], "2") << x;
  EXPECT_EQ(x["longestTaskMs"], "1 min 30 s") << x;
  EXPECT_EQ(x["activeDays"], "2") << x;
  EXPECT_EQ(x["currentStreakDays"], "2 days") << x;
  EXPECT_EQ(x["longestStreakDays"], "2 days") << x;
  EXPECT_EQ(x["recoveryCount"], "0") << x;
  // Thirty days, oldest first, ending today; a day without runs has no cost to give.
  const Json& p = r["periods"];
  ASSERT_EQ(p.size(), 30u) << p;
  EXPECT_EQ(r["bars"], 30);
  const int64_t now = OvNowMs();
  EXPECT_EQ(p[29], Json::array({OvLocalDay(now), "3,500", "2", "alpha", "$1.25"}));
  EXPECT_EQ(p[28], Json::array({OvLocalDay(now - kOvDayMs), "600", "1", "alpha", "$0.50"}));
  EXPECT_EQ(p[0], Json::array({OvLocalDay(now - 29 * kOvDayMs), "0", "0", "", kOvNotApplicable}));
  const Json& k = r["ranks"];
  EXPECT_EQ(k["model"], Json::parse(R"([["alpha","2","—does not apply","—does not apply"],["beta","1","—does not apply","—does not apply"]])"));
  EXPECT_EQ(k["tool"], Json::parse(R"([["read_file","3","0","100%"],["bash","1","1","0%"]])"));
  EXPECT_EQ(k["skill"], Json::parse(R"([["pdf","1","0","100%"]])"));
  EXPECT_EQ(k["mcp"], Json::parse(R"([["github","1","0","100%"]])"));
  EXPECT_EQ(r["health"], Json::array());
  EXPECT_EQ(r["healthEmpty"], "Nothing needs your attention.");
  EXPECT_EQ(r["partial"], Json::array());
}

// Names with markup, as a session file may hold them.
constexpr const char* kOvHostileModel = R"x(<img src=x onerror="__pwned.push('model')">)x";
constexpr const char* kOvHostileTool = R"x(<svg onload="__pwned.push('tool')">)x";
constexpr const char* kOvHostileSkill = "<script>__pwned.push('skill')</script>";
constexpr const char* kOvHostileServer = "</td><img src=x onerror=__pwned.push('mcp')>";

// A run of a few tokens with nothing else known about it but its usage.
OvRun OvPlain(int64_t at, const std::string& model, int64_t prompt, int64_t completion) {
  OvRun r;
  r.at = at;
  r.model = model;
  r.prompt = prompt;
  r.completion = completion;
  return r;
}

const Scenario kOvRows[] = {
    {"TheSeededTotalsPeriodsAndRankingsAreShown",
     [](Scenarios& s) {
       OvSeedWork(s);
       OvOpenSettings(s);
     },
     {Steps({OvShowPage(), OvReady("ov1:30d:day:all"), Eval(kOvRead)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       OvExpectWork30(runs[0].results[0]);
       EXPECT_EQ(runs[0].results[0]["cacheHit"], "false");
       // Asked once, for the last 30 days by day of every profile.
       const auto asked = OvRequests(runs[0]);
       ASSERT_EQ(asked.size(), 1u);
       EXPECT_EQ(asked[0], Json::parse(R"({"requestKey":"ov1:30d:day:all","range":"30d","granularity":"day","profile":"all","force":false})"));
     }},

    {"EachRequestShowsItsOwnAnswerAndAnEarlierOneComesBackFromMemory",
     [](Scenarios& s) {
       OvSeedWork(s);
       OvOpenSettings(s);
     },
     {Steps({OvShowPage(), OvReady("ov1:30d:day:all"), Eval(kOvRead),
             Select("Range", "90d"), OvReady("ov1:90d:day:all"), Eval(kOvRead),
             Select("Period", "week"), OvReady("ov1:90d:week:all"),
             Select("Profile", "student"), OvReady("ov1:90d:week:student"), Eval(kOvRead),
             Select("Profile", "all"), OvReady("ov1:90d:week:all"), Select("Period", "day"), OvReady("ov1:90d:day:all"),
             Select("Range", "30d"), OvReady("ov1:30d:day:all"), Eval(kOvRead)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       OvExpectWork30(r[0]);
       // Ninety days hold the older session too.
       EXPECT_EQ(r[1]["totals"]["totalTokens"], "11,800") << r[1];
       EXPECT_EQ(r[1]["totals"]["taskCount"], "3") << r[1];
       EXPECT_EQ(r[1]["periods"].size(), 90u);
       // The student's work alone, by week: too few requests to tell a cache-hit rate.
       const Json& student = r[2];
       EXPECT_EQ(student["totals"]["totalTokens"], "2,300") << student;
       EXPECT_EQ(student["totals"]["taskCount"], "1") << student;
       EXPECT_EQ(student["totals"]["cacheHitRate"], "—unknown: too few requests to tell") << student;
       EXPECT_EQ(student["ranks"]["model"], Json::parse(R"([["beta","1","—does not apply","—does not apply"]])"));
       EXPECT_EQ(student["ranks"]["tool"], Json::parse(R"([["read_file","1","0","100%"]])"));
       ASSERT_GE(student["periods"].size(), 13u);
       const Json& week = student["periods"].back();
       EXPECT_TRUE(week[0].get<std::string>().starts_with("Week of ")) << week;
       EXPECT_EQ(week[1], "2,300");
       // Back where it started: the same numbers, from memory.
       OvExpectWork30(r[3]);
       EXPECT_EQ(r[3]["cacheHit"], "true");
       std::vector<std::string> keys;
       for (const auto& q : OvRequests(runs[0])) keys.push_back(q["requestKey"]);
       EXPECT_EQ(keys, (std::vector<std::string>{"ov1:30d:day:all", "ov1:90d:day:all", "ov1:90d:week:all",
                                                 "ov1:90d:week:student", "ov1:90d:week:all", "ov1:90d:day:all",
                                                 "ov1:30d:day:all"}));
     }},

    {"AnAnswerForARequestNoLongerShownIsIgnored",
     [](Scenarios& s) {
       OvSeedWork(s);
       OvOpenSettings(s);
       s.page_.SetHeldCalls({"SettingsOverview"});
     },
     // The first answers wait until the person has moved on to a year and back.
     {Steps({WaitFor("#settings:not([hidden]) .settings-nav-item"), Eval(kOvRecord), Click(kOvNav),
             WaitFor(".overview select[aria-label=Range]"), Select("Range", "365d"), Select("Range", "30d"),
             Json{{"release", "SettingsOverview"}}, WaitAnswered("SettingsOverview", 3), OvReady("ov1:30d:day:all"),
             Eval(kOvRead), Eval(kOvLog)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       OvExpectWork30(runs[0].results[1]);
       const Json& log = runs[0].results[2];
       EXPECT_FALSE(OvHasEntry(log, [](const Json& e) { return e["key"] == "ov1:365d:day:all"; })) << log;
       EXPECT_EQ(OvRequests(runs[0]).size(), 3u);
     }},

    {"AScanOfManySessionsShowsItsProgressAndRefreshShowsItAgain",
     [](Scenarios& s) {
       const int64_t at = OvNowMs() - 1000;
       for (int i = 0; i < 300; ++i) OvSeed(OvSessions(), "many-" + std::to_string(i), {OvPlain(at, "alpha", 8, 2)});
       OvOpenSettings(s);
     },
     {Steps({WaitFor("#settings:not([hidden]) .settings-nav-item"), Eval(kOvRecord), Click(kOvNav),
             OvReady("ov1:30d:day:all"), Eval(kOvRead), Eval("() => { window.__ov = []; return true; }"),
             Click(".overview-refresh"), WaitAnswered("SettingsOverview", 2), OvReady("ov1:30d:day:all"),
             Eval(kOvLog), Eval(kOvRead)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       // r[0] is the recorder's own answer.
       const Json& first = r[1];
       EXPECT_EQ(first["totals"]["totalTokens"], "3,000") << first;
       EXPECT_EQ(first["totals"]["taskCount"], "300") << first;
       const Json& log = r[3];
       const auto read250 = [](const Json& e) {
         return e["state"] == "progress" && e["line"] == "Reading the sessions: 250 records read…";
       };
       // The refresh computed afresh and read its records again, with the figures
       // of before on screen meanwhile.
       EXPECT_TRUE(OvHasEntry(log, read250)) << log;
       EXPECT_TRUE(OvHasEntry(log, [](const Json& e) { return e["line"] == "Computing afresh…" && e["tokens"] == "3,000"; })) << log;
       EXPECT_EQ(r[4]["totals"]["totalTokens"], "3,000");
       EXPECT_EQ(r[4]["cacheHit"], "false");
       const auto asked = OvRequests(runs[0]);
       ASSERT_EQ(asked.size(), 2u);
       EXPECT_EQ(asked[0]["force"], false);
       EXPECT_EQ(asked[1]["force"], true);
       EXPECT_EQ(asked[1]["requestKey"], "ov1:30d:day:all");
     }},

    {"ARunWithoutItsUsageLeavesTheTokensUnknownWithTheirLowerBound",
     [](Scenarios& s) {
       const int64_t at = OvNowMs() - 1000;
       OvSeed(OvSessions(), "counted", {OvPlain(at, "alpha", 100, 20)});
       OvRun blind = OvPlain(at, "alpha", 0, 0);
       blind.usage_known = false;
       OvSeed(OvSessions(), "uncounted", {blind});
       OvOpenSettings(s);
     },
     {Steps({OvShowPage(), OvReady("ov1:30d:day:all"), Eval(kOvRead), Click(".overview-health-action"),
             WaitFor(".settings-page[data-page=models]")})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results[0];
       EXPECT_EQ(r["totals"]["totalTokens"], "—unknown: a run did not record its usage; at least 120") << r;
       EXPECT_EQ(r["totals"]["cacheHitRate"], "—unknown: a run did not record its usage") << r;
       // What is known stays known.
       EXPECT_EQ(r["totals"]["taskCount"], "2") << r;
       EXPECT_EQ(r["periods"].back()[1], "—unknown: a run did not record its usage; at least 120");
       EXPECT_EQ(r["periods"].back()[4], "—unknown: a run had no usable price");
       EXPECT_EQ(r["health"], Json::parse(R"([
         ["pricing_incomplete","warning","Some runs had no usable price: set the prices of their models to see what they cost.","Open the models page"],
         ["usage_incomplete","warning","Some runs did not record their usage, so the token numbers are incomplete.",""]])"));
       EXPECT_EQ(r["partial"], Json::array({"Some runs did not record their usage."}));
       EXPECT_EQ(r["skipped"], "");
     }},

    {"ADamagedUsageFileIsSkippedAndLeavesTheHistoryUnknown",
     [](Scenarios& s) {
       const int64_t at = OvNowMs() - 1000;
       OvSeed(OvSessions(), "whole", {OvPlain(at, "alpha", 300, 40)});
       OvSeed(OvSessions(), "cut-short", {OvPlain(at, "alpha", 5000, 500)});
       // What a disk that failed mid-write leaves: the file's first half.
       const std::string sidecar = telemetry::TelemetrySidecarPath(OvSessions() + "/cut-short.jsonl");
       const std::string text = s.Read(sidecar);
       s.Write(sidecar, text.substr(0, text.size() / 2));
       OvOpenSettings(s);
     },
     {Steps({OvShowPage(), OvReady("ov1:30d:day:all"), Eval(kOvRead)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results[0];
       // Never the smaller number of the file that could be read alone.
       EXPECT_EQ(r["totals"]["totalTokens"], "—unknown: part of the history is missing; at least 340") << r;
       EXPECT_EQ(r["totals"]["taskCount"], "—unknown: part of the history is missing; at least 1") << r;
       EXPECT_EQ(r["totals"]["activeDays"], "—unknown: part of the history is missing; at least 1") << r;
       EXPECT_EQ(r["periods"].back()[1], "—unknown: part of the history is missing; at least 340");
       EXPECT_EQ(r["partial"], Json::array({"Part of the usage history is missing.", "Some session files are damaged."}));
       EXPECT_EQ(r["skipped"], "1 record was skipped.");
       ASSERT_FALSE(r["health"].empty());
       EXPECT_EQ(r["health"][0][0], "history_truncated");
     }},

    {"HostileNamesFromSessionFilesStayText",
     [](Scenarios& s) {
       const int64_t at = OvNowMs() - 1000;
       OvSeed(OvSessions(), "hostile", {OvPlain(at, kOvHostileModel, 10, 1)},
              {{"tool", kOvHostileTool, "standard", at, false},
               {"skill", kOvHostileSkill, "standard", at, false},
               {"mcp", kOvHostileServer, "standard", at, false}});
       OvOpenSettings(s);
     },
     {Steps({OvShowPage(), OvReady("ov1:30d:day:all"), Eval(kOvRead),
             Eval("() => document.querySelectorAll('.overview img, .overview svg, .overview script').length")})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results[0];
       EXPECT_EQ(r["ranks"]["model"][0][0], kOvHostileModel) << r;
       EXPECT_EQ(r["ranks"]["tool"][0][0], kOvHostileTool);
       EXPECT_EQ(r["ranks"]["skill"][0][0], kOvHostileSkill);
       EXPECT_EQ(r["ranks"]["mcp"][0][0], kOvHostileServer);
       EXPECT_EQ(r["periods"].back()[3], kOvHostileModel);
       EXPECT_EQ(runs[0].results[1], 0);
       EXPECT_EQ(runs[0].observed["pwned"], Json::array());
     }},

    {"AClearedSessionLeavesTheNumbersComputedAfresh",
     [](Scenarios& s) {
       OvSeed(OvSessions(), "kept", {OvPlain(OvNowMs() - 1000, "alpha", 50, 5)});
       s.model_.Push(WithUsage(Answer("", {"Done."}), 100, 20));
     },
     {Steps({Type("count this turn"), WaitCount(".turn-end", 1)}),
      Steps({OvShowPage(), OvReady("ov1:30d:day:all"), Eval(kOvRead), Click(".settings-back"), Control("Clear"),
             WaitAnswered("ClearSession", 1), Eval(kOvRecord), Click(".open-settings"), OvShowPage(),
             OvReady("ov1:30d:day:all"), Eval(kOvRead), Eval(kOvLog)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       EXPECT_EQ(runs[1].results[0]["totals"]["totalTokens"], "175");
       // Not even for a moment were the numbers from before the clear shown again.
       const Json& log = runs[1].results[3];
       EXPECT_FALSE(OvHasEntry(log, [](const Json& e) { return e["tokens"] == "175"; })) << log;
       const Json& after = runs[1].results[2];
       EXPECT_EQ(after["totals"]["totalTokens"], "55") << after;
       EXPECT_EQ(after["totals"]["taskCount"], "1") << after;
       // Every answer after the clear is without that session, the first computed
       // afresh rather than served from what was kept before it.
       const auto answers = OvAnswersAfter(runs[1], "ClearSession");
       ASSERT_FALSE(answers.empty());
       EXPECT_EQ(answers[0]["cacheHit"], false) << answers[0].dump().substr(0, 300);
       // An answer without figures (a refusal) fails here with its text, not in the JSON library.
       for (const auto& a : answers)
         EXPECT_EQ(a.value(Json::json_pointer("/totals/totalTokens/value"), Json()), 55) << a.dump().substr(0, 300);
     },
     nullptr,
     nullptr,
     // The refreshed overview is kept back from the page: numbers of before the
     // clear, served from memory, would stay on screen instead of passing by.
     [](Scenarios& s, size_t) {
       ASSERT_TRUE(desktop::testing::WaitUntil([&] { return OvFixture(s).GlobalUsageWritten(); })) << "no usage written";
       OvFixture(s).window_.HoldEvents("settings:overview-updated");
       OvOpenSettings(s);
     }},

    {"AStudentModeTabIsOfferedNoOverview",
     [](Scenarios&) {},
     {Steps({Click(".open-settings"), WaitFor("#settings:not([hidden]) .settings-nav-item"),
             Eval("() => [...document.querySelectorAll('.settings-nav-item')].map((b) => b.dataset.page)"),
             Click(".settings-back"), Click("#session-controls .session-more > summary"), Click(".session-switch input"),
             WaitAnswered("SetStudentModeForTab", 1)}),
      Steps({WaitFor("#settings:not([hidden]) .settings-nav-item"),
             Eval("() => [...document.querySelectorAll('.settings-nav-item')].map((b) => b.dataset.page)")})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& before = runs[0].results[0];
       EXPECT_NE(std::find(before.begin(), before.end(), "overview"), before.end()) << before;
       EXPECT_EQ(runs[1].results[0], Json::array({"models", "skills"}));
       for (const auto& run : runs)
         for (const auto& q : run.calls) EXPECT_NE(q, "SettingsOverview");
     },
     nullptr,
     nullptr,
     // The switch rebuilt the tab; the window opens on it once it is ready again.
     [](Scenarios& s, size_t) {
       ASSERT_TRUE(desktop::testing::WaitUntil([&] {
         auto m = s.Listed(s.GlobalID());
         return m.student_mode && m.ready;
       })) << "the tab did not come back in student mode";
       OvOpenSettings(s);
     }},
};

// A turn of the global tab, seen by a page that stays open: the page load is the
// person's, the turn and the file it leaves are the program's own.
class OvLive : public LiveApp {
 protected:
  explicit OvLive(const std::function<void(desktop::AppServices&)>& adjust = nullptr) : LiveApp(nullptr, adjust) {
    gate_.Get("/release-events", [this](const httplib::Request&, httplib::Response& res) {
      window_.ReleaseHeldEvents();
      res.set_content("released", "text/plain");
    });
    gate_.Get("/quit", [this](const httplib::Request&, httplib::Response& res) {
      app_.ShutdownForExit();
      res.set_content("quit", "text/plain");
    });
    // A change of session files, begun and ended by the page's steps as a deletion
    // would hold it.
    gate_.Get("/fence", [this](const httplib::Request&, httplib::Response& res) {
      std::function<void()> end = app_.settings().overview().BeginSettingsOverviewHardInvalidation();
      std::lock_guard lock(fence_mu_);
      fence_end_ = std::move(end);
      res.set_content("fenced", "text/plain");
    });
    gate_.Get("/unfence", [this](const httplib::Request&, httplib::Response& res) {
      std::function<void()> end;
      {
        std::lock_guard lock(fence_mu_);
        end = std::exchange(fence_end_, nullptr);
      }
      if (end) end();
      res.set_content("unfenced", "text/plain");
    });
    gate_port_ = gate_serving_.Start();
  }
  ~OvLive() override {
    std::lock_guard lock(fence_mu_);
    if (fence_end_) fence_end_();
  }
  // Where a page step lets the held events go, or ends the program's work under
  // the page as quitting does.
  std::string GateUrl() const { return "http://127.0.0.1:" + std::to_string(gate_port_) + "/release-events"; }
  std::string QuitUrl() const { return "http://127.0.0.1:" + std::to_string(gate_port_) + "/quit"; }
  std::string GateUrl(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(gate_port_) + std::string(path);
  }
  bool GlobalUsageWritten() {
    const std::string path = telemetry::TelemetrySidecarPath(Listed(GlobalTab()->id).session_path);
    return std::filesystem::exists(path) && Read(path).find("\"runs\":[{") != std::string::npos;
  }
  Result<BrowserRun> RunPage(const Json& steps, const std::string& shot) {
    auto run = page_.Run(steps, 0, OutputPath(shot));
    if (run) {
      ExpectOnlyBoundCalls(*run);
      EXPECT_EQ(run->observed["notices"], Json::array());
    }
    return run;
  }

  std::mutex fence_mu_;
  std::function<void()> fence_end_;  // under fence_mu_
  httplib::Server gate_;
  testpeers::ServeThread gate_serving_{gate_};
  int gate_port_ = -1;
};

TEST_F(OvLive, ATurnOfTheGlobalTabRefreshesTheOpenOverviewInPlace) {
  REQUIRE_BROWSER();
  ASSERT_GT(gate_port_, 0);
  Start();
  OvSeed(OvSessions(), "earlier", {OvPlain(OvNowMs() - 1000, "alpha", 50, 5)});
  model_.Push(WithUsage(Answer("", {"Done."}), 100, 20));
  // The overview read for two ranges, then a turn with its usage.
  auto first = RunPage(Steps({Click(".open-settings"), OvShowPage(), OvReady("ov1:30d:day:all"), Eval(kOvRead),
                              Select("Range", "90d"), OvReady("ov1:90d:day:all"), Click(".settings-back"),
                              Type("count this turn"), WaitCount(".turn-end", 1)}),
                       "overview-turn-0.png");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->results[0]["totals"]["totalTokens"], "55");
  // The usage reaches its file a moment after the turn; from then on the cached
  // overviews are stale, as the other range served from memory says.
  ASSERT_TRUE(desktop::testing::WaitUntil([&] { return GlobalUsageWritten(); })) << "no usage written";
  ASSERT_TRUE(desktop::testing::WaitUntil([&] {
    auto view = app_.settings().overview().SettingsOverview({"ov1:90d:day:all", "90d", "day", "all", false});
    return view && view->refreshing;
  })) << "the overview was not marked stale";

  // Shown again: the numbers of before at once, said to be refreshing, and then the
  // new ones in place when the refreshed overview arrives, without asking again.
  window_.HoldEvents("settings:overview-updated");
  ASSERT_FALSE(page_.Emit("app:open-settings", Json::object()));
  auto second = RunPage(
      Steps({WaitFor("#settings:not([hidden]) .settings-nav-item"), Eval(kOvRecord), Click(kOvNav),
             WaitFor(".overview[data-request-key='ov1:30d:day:all'][data-state=refreshing]"), Eval(kOvRead),
             Json{{"fetch", GateUrl()}}, WaitText(".overview[data-state=ready] [data-total=totalTokens] dd", "175"),
             Eval(kOvRead), Eval(kOvLog)}),
      "overview-turn-1.png");
  ASSERT_TRUE(second) << second.error().Text();
  const Json& stale = second->results[1];
  EXPECT_EQ(stale["totals"]["totalTokens"], "55") << stale;
  EXPECT_EQ(stale["cacheHit"], "true");
  EXPECT_NE(stale["line"].get<std::string>().find("refreshing"), std::string::npos) << stale;
  const Json& now = second->results[2];
  EXPECT_EQ(now["totals"]["taskCount"], "2") << now;
  EXPECT_EQ(now["ranks"]["model"], Json::parse(R"([["alpha","1","—does not apply","—does not apply"],["loop/m","1","—does not apply","—does not apply"]])"));
  // The turn's run has no price: the page says so and leads to the models page.
  ASSERT_EQ(now["health"].size(), 1u) << now;
  EXPECT_EQ(now["health"][0][0], "pricing_incomplete");
  EXPECT_EQ(OvRequests(*second).size(), 1u);
}

// Where the scans of the usage overview wait while the test keeps them closed: a
// refresh begun meanwhile cannot end, so the overview stays shown from memory for as
// long as the test wants.
struct OvScanGate {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;  // under mu
  int waiting = 0;      // under mu: scans held now
};

// The App's own overview, whose scans pass the gate.
class OvHeldRefresh : public OvLive {
 protected:
  OvHeldRefresh() : OvHeldRefresh(std::make_shared<OvScanGate>()) {}
  ~OvHeldRefresh() override { Open(); }

  void Close() {
    std::lock_guard lock(scans_->mu);
    scans_->closed = true;
  }
  void Open() {
    std::lock_guard lock(scans_->mu);
    scans_->closed = false;
    scans_->cv.notify_all();
  }
  bool ScanWaits() {
    std::lock_guard lock(scans_->mu);
    return scans_->waiting > 0;
  }

 private:
  explicit OvHeldRefresh(std::shared_ptr<OvScanGate> scans)
      : OvLive([this, scans](desktop::AppServices& services) {
          // app_ is referred to only once the App is made and a scan runs.
          desktop::overview::SettingsOverviewManagerDeps deps = desktop::AppSettingsOverviewDeps(app_);
          deps.scan_and_aggregate = [scans, scan = deps.scan_and_aggregate](
                                        const Context& ctx, const desktop::overview::NormalizedSettingsOverviewRequest& request,
                                        const desktop::overview::SettingsOverviewEnvironment& env,
                                        const desktop::overview::SettingsOverviewProgress& progress) {
            {
              std::unique_lock lock(scans->mu);
              ++scans->waiting;
              // A scan stopped meanwhile (the App quitting) leaves at once.
              while (scans->closed && !ctx.Done()) scans->cv.wait_for(lock, std::chrono::milliseconds(50));
              --scans->waiting;
            }
            return scan(ctx, request, env, progress);
          };
          services.overview = desktop::NewManagedUsageOverview(std::move(deps));
        }),
        scans_(std::move(scans)) {}

  std::shared_ptr<OvScanGate> scans_;
};

// An overview shown from memory while its refresh cannot end: each change of the
// window's language, taken while the page shows it (the setting's answer held until
// the overview is on show again), says its line again in the new language.
TEST_F(OvHeldRefresh, TheLineOfAnOverviewShownFromMemoryTurnsWithEachLanguageWhileItShows) {
  REQUIRE_BROWSER();
  Start();
  OvSeed(OvSessions(), "earlier", {OvPlain(OvNowMs() - 1000, "alpha", 50, 5)});
  model_.Push(WithUsage(Answer("", {"Done."}), 100, 20));
  auto first = RunPage(Steps({Click(".open-settings"), OvShowPage(), OvReady("ov1:30d:day:all"), Click(".settings-back"),
                              Type("count this turn"), WaitCount(".turn-end", 1)}),
                       "overview-language-0.png");
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(desktop::testing::WaitUntil([&] { return GlobalUsageWritten(); })) << "no usage written";
  // From here on no scan ends: the overview asked for is the one of before, refreshing.
  Close();
  ASSERT_TRUE(desktop::testing::WaitUntil([&] {
    auto view = app_.settings().overview().SettingsOverview({"ov1:30d:day:all", "30d", "day", "all", false});
    return view && view->refreshing;
  })) << "the overview was not marked stale";
  ASSERT_TRUE(desktop::testing::WaitUntil([&] { return ScanWaits(); })) << "no refresh began";

  page_.SetHeldCalls({"MutateSettings"});
  ASSERT_FALSE(page_.Emit("app:open-settings", Json::object()));
  const char* line = R"js(() => {
    const o = document.querySelector(".settings-page[data-page=overview] .overview");
    return { state: o?.dataset.state ?? "", line: o?.querySelector(".overview-state")?.textContent ?? "" };
  })js";
  const char* refreshing = ".overview[data-request-key='ov1:30d:day:all'][data-state=refreshing]";
  struct Language {
    const char* code;
    const char* heading;
    const char* line;
  } const languages[] = {{"zh", "设置", "显示的是内存中的结果；正在刷新…"},
                         {"zh-TW", "設定", "顯示的是記憶體中的結果；正在重新整理…"},
                         {"en", "Settings", "Shown from memory; refreshing…"}};
  Json steps = Steps({WaitFor("#settings:not([hidden]) .settings-nav-item"), Click(kOvNav), WaitFor(refreshing), Eval(line)});
  int switched = 0;
  for (const Language& l : languages) {
    for (const Json& step :
         Steps({Click(".settings-nav-item[data-page=general]"), WaitFor("[data-field=general-language]"),
                WaitFor(".settings-status:not([data-pending])"), Json{{"hold", "MutateSettings"}},
                Json{{"select", {"[data-field=general-language]", l.code}}}, WaitHeld("MutateSettings", ++switched),
                Click(kOvNav), WaitFor(refreshing), Json{{"release", "MutateSettings"}},
                WaitText("#settings .settings-header h1", l.heading), Eval(line)}))
      steps.push_back(step);
  }
  auto run = RunPage(steps, "overview-language-1.png");
  ASSERT_TRUE(run) << run.error().Text();
  const Json& r = run->results;
  ASSERT_EQ(r.size(), 1 + std::size(languages)) << r.dump(1);
  EXPECT_EQ(r[0], (Json{{"state", "refreshing"}, {"line", "Shown from memory; refreshing…"}}));
  for (size_t i = 0; i < std::size(languages); ++i)
    EXPECT_EQ(r[i + 1], (Json{{"state", "refreshing"}, {"line", languages[i].line}})) << languages[i].code;
  // One request each time the page was shown; no change of language asked for another.
  EXPECT_EQ(OvRequests(*run).size(), 1 + std::size(languages));
  Open();
}

// The line of an overview shown from memory as a person meets it, in the smallest
// window at the largest text in each of the interface's languages: read whole on the
// page, and Tab from the control before it reaches the refresh, in sight.
struct OvMemoryLine {
  const char* language;
  const char* line;
};
constexpr OvMemoryLine kOvMemoryLines[] = {{"en", "Shown from memory; refreshing…"},
                                           {"zh", "显示的是内存中的结果；正在刷新…"},
                                           {"zh-TW", "顯示的是記憶體中的結果；正在重新整理…"}};

void PrintTo(const OvMemoryLine& l, std::ostream* os) { *os << l.language; }

class OvHeldRefreshWalk : public OvHeldRefresh, public ::testing::WithParamInterface<OvMemoryLine> {};

TEST_P(OvHeldRefreshWalk, TheLineShownFromMemoryIsReadWholeAndTheRefreshReachedByKeyboard) {
  REQUIRE_BROWSER();
  const OvMemoryLine& l = GetParam();
  WalkLanguageInConfig(dir_.Join("config") + "/config.toml", l.language);
  Start();
  OvSeed(OvSessions(), "earlier", {OvPlain(OvNowMs() - 1000, "alpha", 50, 5)});
  model_.Push(WithUsage(Answer("", {"Done."}), 100, 20));
  auto first = RunPage(Steps({Click(".open-settings"), OvShowPage(), OvReady("ov1:30d:day:all"),
                              Eval("() => document.querySelector('[data-total=totalTokens] dt').textContent"),
                              Click(".settings-back"), Type("count this turn"), WaitCount(".turn-end", 1),
                              Eval("() => document.querySelector('.status-usage').textContent")}),
                       std::string("overview-walk-") + l.language + "-0.png");
  ASSERT_TRUE(first) << first.error().Text();
  // The overview names the model's tokens with the word the status row counts them in.
  ASSERT_EQ(first->results.size(), 2u) << first->results;
  const std::string tokens = strings::ToLower(first->results[0].get<std::string>());
  EXPECT_TRUE(first->results[1].get<std::string>().find(tokens) != std::string::npos) << first->results;
  ASSERT_TRUE(desktop::testing::WaitUntil([&] { return GlobalUsageWritten(); })) << "no usage written";
  // From here on no scan ends: the overview asked for is the one of before, refreshing.
  Close();
  ASSERT_TRUE(desktop::testing::WaitUntil([&] {
    auto view = app_.settings().overview().SettingsOverview({"ov1:30d:day:all", "30d", "day", "all", false});
    return view && view->refreshing;
  })) << "the overview was not marked stale";
  ASSERT_TRUE(desktop::testing::WaitUntil([&] { return ScanWaits(); })) << "no refresh began";
  ASSERT_FALSE(page_.Emit("app:open-settings", Json::object()));
  auto run = RunPage(Steps({WalkWindow(), WaitFor("#settings:not([hidden]) .settings-nav-item"), Click(kOvNav),
                            WaitFor(".overview[data-request-key='ov1:30d:day:all'][data-state=refreshing]"),
                            WalkText({std::string("overview-memory-") + l.language, ".overview-state", l.line,
                                      ".settings-page[data-page=overview]", ".overview-refresh"})}),
                     std::string("overview-walk-") + l.language + "-1.png");
  ASSERT_TRUE(run) << run.error().Text();
  ExpectWalked(*run, 1);
  Open();
}

INSTANTIATE_TEST_SUITE_P(Languages, OvHeldRefreshWalk, ::testing::ValuesIn(kOvMemoryLines),
                         [](const ::testing::TestParamInfo<OvMemoryLine>& info) {
                           std::string n = info.param.language;
                           std::erase(n, '-');
                           return n;
                         });

// While session files change (a deletion, a restore, a clear), an overview asked for
// waits, and the page says what it waits for rather than looking stuck; the answer
// comes once the change is over.
TEST_F(OvLive, ARequestDuringASessionChangeSaysWhatItWaitsFor) {
  REQUIRE_BROWSER();
  ASSERT_GT(gate_port_, 0);
  Start();
  OvSeed(OvSessions(), "earlier", {OvPlain(OvNowMs() - 1000, "alpha", 50, 5)});
  ASSERT_FALSE(page_.Emit("app:open-settings", Json::object()));
  auto run = RunPage(Steps({OvShowPage(), OvReady("ov1:30d:day:all"), Json{{"fetch", GateUrl("/fence")}},
                            Click(".overview-refresh"), WaitFor(".overview[data-state=waiting]"),
                            Eval("() => document.querySelector('.overview').dataset.state + ': ' + "
                                 "document.querySelector('.overview-state').textContent"),
                            Json{{"fetch", GateUrl("/unfence")}}, WaitAnswered("SettingsOverview", 2),
                            WaitFor(".overview[data-state=ready]"), Eval(kOvRead)}),
                     "overview-waiting.png");
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->results[0], "waiting: Waiting for a session change to finish…");
  EXPECT_EQ(run->results[1]["totals"]["totalTokens"], "55") << run->results[1];
  const auto asked = OvRequests(*run);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1]["force"], true);
}

// Once the program has stopped computing overviews, a request is refused: the page
// says why in a notice with a way to try again, and no figure stays on screen.
TEST_F(OvLive, ARefusedRequestLeavesNoFigureAndOffersToTryAgain) {
  REQUIRE_BROWSER();
  ASSERT_GT(gate_port_, 0);
  Start();
  OvSeed(OvSessions(), "earlier", {OvPlain(OvNowMs() - 1000, "alpha", 50, 5)});
  ASSERT_FALSE(page_.Emit("app:open-settings", Json::object()));
  auto run = page_.Run(
      Steps({OvShowPage(), OvReady("ov1:30d:day:all"), Json{{"fetch", QuitUrl()}}, Click(".overview-refresh"),
             WaitFor(".overview[data-state=failed]"),
             Eval(R"js(() => ({
               figures: document.querySelectorAll(".overview-total, .overview-period, .overview-rank-row").length,
               error: document.querySelector(".overview-error")?.textContent ?? "",
               notice: [...document.querySelectorAll(".notice")].map((n) => n.textContent).find((t) => t.includes("usage overview")) ?? "",
               retry: document.querySelectorAll(".notice .overview-retry").length,
             }))js"),
             Click(".overview-error .overview-retry"), WaitFor(".overview[data-state=failed]"),
             WaitAnswered("SettingsOverview", 3)}),
      0, OutputPath("overview-refused.png"));
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->errors, Json::array());
  const Json& r = run->results[0];
  EXPECT_EQ(r["figures"], 0) << r;
  // The back end's own words for the refusal (its ended context answers first),
  // in the page and in the notice.
  const std::string error = r["error"];
  ASSERT_TRUE(error.ends_with("Try again")) << r;
  const std::string why = error.substr(0, error.size() - 9);
  EXPECT_FALSE(why.empty()) << r;
  EXPECT_EQ(r["notice"], "The usage overview could not be read: " + why + "Try again×") << r;
  EXPECT_EQ(r["retry"], 1) << r;
  // The second try was sent, and refused alike.
  const auto asked = OvRequests(*run);
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[1]["force"], true);
  EXPECT_EQ(asked[2]["force"], false);
}

class OverviewPages : public OvPages {};
TEST_P(OverviewPages, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}
INSTANTIATE_TEST_SUITE_P(Settings, OverviewPages, ::testing::ValuesIn(kOvRows), RowName);

}  // namespace
}  // namespace kestrune::frontend::testing
