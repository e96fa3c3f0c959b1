// Pages that say what is so, in Chromium against the started App: the usage overview
// on a fresh home, after a finished and a stopped turn, beside a session nothing ran
// in and beside a usage file that cannot be read; each time every part of the page
// that shows a count (totals, periods, chart, rankings, health) is read back.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/store/branch_meta.h"
#include "config/roots.h"
#include "desktop/settings/extensions_pages.h"
#include "desktop/settings/settings_area.h"
#include "desktop/telemetry/sidecar.h"
#include "pagetest/page_scenarios.h"

namespace kestrune::frontend {
namespace {

using namespace testing;  // NOLINT: the rows read as steps

namespace telemetry = desktop::telemetry;

std::string TruthDay(int64_t ms) {
  const time_t secs = static_cast<time_t>(ms / 1000);
  struct tm local {};
  localtime_r(&secs, &local);
  char out[16];
  strftime(out, sizeof out, "%Y-%m-%d", &local);
  return out;
}

int64_t TruthNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Every count the overview page shows, by part, and every "unknown" it says.
constexpr const char* kTruthOverview = R"js(() => {
  const o = document.querySelector(".settings-page[data-page=overview] .overview");
  const text = (e) => e?.textContent ?? "";
  const totals = {};
  for (const t of o.querySelectorAll(".overview-total")) totals[t.dataset.total] = [text(t.querySelector("dt")), text(t.querySelector("dd"))];
  const ranks = {};
  for (const s of o.querySelectorAll(".overview-rank")) ranks[s.dataset.kind] = [...s.querySelectorAll(".overview-rank-row")].map((r) => [...r.children].map(text));
  return {
    totals,
    heads: [...o.querySelectorAll(".overview-periods th")].map(text),
    periods: [...o.querySelectorAll(".overview-period")].map((r) => [...r.children].map(text)),
    bars: o.querySelectorAll(".overview-bar").length,
    unknownBars: o.querySelectorAll(".overview-bar-unknown").length,
    drawnBars: [...o.querySelectorAll(".overview-bar")].filter((b) => parseFloat(b.style.height) > 0).length,
    missing: (o.textContent.match(/part of the history is missing/g) ?? []).length,
    ranks,
    health: [...o.querySelectorAll(".overview-health-item")].map((i) => i.dataset.code),
    partial: [...o.querySelectorAll(".overview-partial-reasons li")].map(text),
    skipped: text(o.querySelector(".overview-skipped")),
  };
})js";

Json TruthOpenOverview() {
  return Json::array({Click(".open-settings"), WaitFor("#settings:not([hidden]) .settings-nav-item"),
                      Click(".settings-nav-item[data-page=overview]"),
                      WaitFor(".overview[data-request-key='ov1:30d:day:all'][data-state=ready]"), Eval(kTruthOverview)});
}

// A finished session of another day whose usage file holds bytes no writer left.
void TruthSeedUnreadable(Scenarios&) {
  const std::string dir = config::SessionDir();
  std::filesystem::create_directories(dir);
  const std::string session = dir + "/damaged.jsonl";
  std::ofstream(session, std::ios::binary) << R"({"role":"user","content":"old work"})" << "\n";
  agent::BranchMeta meta;
  meta.id = "damaged";
  meta.scope = "global";
  meta.created_at = Time::UnixMilli(TruthNowMs() - 3 * 24 * 3600 * 1000LL);
  meta.schema_version = 1;
  ASSERT_FALSE(agent::SaveBranchMeta(session, meta));
  std::ofstream(telemetry::TelemetrySidecarPath(session), std::ios::binary) << "{\"version\":4,\"runs\":[{\"compl";
}

// The global tab's usage file, once it holds n runs.
bool TruthRunsWritten(Scenarios& s, size_t n) {
  const std::string path = telemetry::TelemetrySidecarPath(s.Listed(s.GlobalID()).session_path);
  if (!std::filesystem::exists(path)) return false;
  const std::string text = s.Read(path);
  size_t runs = 0;
  for (size_t at = text.find("\"completedAt\""); at != std::string::npos; at = text.find("\"completedAt\"", at + 1)) ++runs;
  return runs >= n;
}

void TruthExpectAllKnownZero(const Json& r) {
  for (const auto& [key, shown] : r["totals"].items()) {
    if (key == "cacheHitRate" || key == "longestTaskMs") continue;  // nothing to divide, no run to time
    EXPECT_TRUE(shown[1] == "0" || shown[1] == "0 days") << key << " " << shown;
  }
  ASSERT_EQ(r["periods"].size(), 30u) << r;
  for (const auto& p : r["periods"]) {
    EXPECT_EQ(p[1], "0") << p;
    EXPECT_EQ(p[2], "0") << p;
  }
  EXPECT_EQ(r["unknownBars"], 0) << r;
}

const Scenario kOverviewRows[] = {
    // Nothing ran yet: every number is a definite zero, no day is unknown, nothing
    // is partial or unhealthy.
    {"AFreshHomeCountsZero",
     [](Scenarios&) {},
     {Steps({WaitText(".status-ready", "Ready"), TruthOpenOverview()})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results[0];
       TruthExpectAllKnownZero(r);
       EXPECT_EQ(r["missing"], 0) << r;
       EXPECT_EQ(r["totals"]["cacheHitRate"][1], "—unknown: too few requests to tell") << r;
       EXPECT_EQ(r["partial"], Json::array()) << r;
       EXPECT_EQ(r["health"], Json::array()) << r;
       EXPECT_EQ(r["skipped"], "") << r;
     }},
    // One finished turn, one stopped while it streamed, and a new session nothing ran
    // in: the totals are definite, the days before today count zero, today's row, the
    // chart and the models ranking count the same two turns.
    {"TurnsAndAnUnusedSessionGiveDefiniteCounts",
     [](Scenarios& s) {
       s.model_.Push(WithUsage(Answer("", {"Done."}), 100, 20));
       s.model_.Push(HeldAnswer({"Working"}, {" on it."}));
     },
     {Steps({WaitText(".status-ready", "Ready"), Type("one"), WaitCount(".turn-end", 1), Type("two"),
             WaitText(".msg-assistant:last-of-type", "Working"), Click("#composer .cancel"), WaitCount(".turn-end", 2),
             WaitText(".status-ready", "Ready")}),
      Steps({WaitText(".status-ready", "Ready"),
             Click("#project-tree .tree-project[data-label='Global'] > .tree-row .tree-new-topic"),
             WaitText("#tabs .tab.active .tab-title", "New session"), WaitText(".status-ready", "Ready"),
             TruthOpenOverview()})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[1].results[0];
       const Json& x = r["totals"];
       // The stopped turn's service never said what it used: the tokens are said to
       // be at least the finished turn's, for that reason and no other.
       EXPECT_EQ(x["totalTokens"][1], "—unknown: a run did not record its usage; at least 120") << r;
       EXPECT_EQ(x["taskCount"], Json::array({"Sessions worked in", "1"})) << r;
       EXPECT_EQ(x["activeDays"][1], "1") << r;
       EXPECT_EQ(x["currentStreakDays"][1], "1 day") << r;
       EXPECT_EQ(x["recoveryCount"][1], "0") << r;
       EXPECT_EQ(r["missing"], 0) << r;
       EXPECT_EQ(r["heads"], Json::array({"Period", "Tokens", "Turns", "Model", "Cost"})) << r;
       ASSERT_EQ(r["periods"].size(), 30u) << r;
       const Json& today = r["periods"][29];
       EXPECT_EQ(today[0], TruthDay(TruthNowMs())) << r;
       EXPECT_EQ(today[1], "—unknown: a run did not record its usage; at least 120") << r;
       EXPECT_EQ(today[2], "2") << r;
       for (size_t i = 0; i < 29; ++i) EXPECT_EQ(r["periods"][i][1], "0") << r["periods"][i];
       EXPECT_EQ(r["unknownBars"], 1) << r;
       // The models ranking counts each of the turns under the model that ran it.
       EXPECT_EQ(r["ranks"]["model"], Json::parse(R"([["loop/m","2","—does not apply","—does not apply"]])")) << r;
       EXPECT_EQ(r["partial"], Json::array({"Some runs did not record their usage."})) << r;
       EXPECT_EQ(r["health"], Json::array({"pricing_incomplete", "usage_incomplete"})) << r;
       // The new session was counted as the empty session it is: its metadata is
       // there, no usage file beside it.
       size_t unused = 0;
       const std::string folder = std::filesystem::path(s.Listed(s.GlobalID()).session_path).parent_path().string();
       for (const auto& e : std::filesystem::directory_iterator(folder)) {
         const std::string name = e.path().string();
         if (name.ends_with(".jsonl.meta") &&
             !std::filesystem::exists(telemetry::TelemetrySidecarPath(name.substr(0, name.size() - 5))))
           ++unused;
       }
       EXPECT_EQ(unused, 1u);
     },
     nullptr, nullptr,
     [](Scenarios& s, size_t) {
       ASSERT_TRUE(desktop::testing::WaitUntil([&] { return TruthRunsWritten(s, 2); })) << "the runs were not written";
     }},
    // A usage file that cannot be read leaves the history unknown, said so with the
    // floor of what was read, while the session nothing ran in adds nothing unknown.
    {"AnUnreadableUsageFileIsUnknownWithItsFloor",
     [](Scenarios& s) {
       TruthSeedUnreadable(s);
       s.model_.Push(WithUsage(Answer("", {"Done."}), 100, 20));
     },
     {Steps({WaitText(".status-ready", "Ready"), Type("one"), WaitCount(".turn-end", 1), WaitText(".status-ready", "Ready")}),
      Steps({WaitText(".status-ready", "Ready"), TruthOpenOverview()})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[1].results[0];
       EXPECT_EQ(r["totals"]["totalTokens"][1], "—unknown: part of the history is missing; at least 120") << r;
       EXPECT_EQ(r["totals"]["taskCount"][1], "—unknown: part of the history is missing; at least 1") << r;
       EXPECT_EQ(r["partial"], Json::array({"Part of the usage history is missing.", "Some session files are damaged."})) << r;
       EXPECT_EQ(r["skipped"], "1 record was skipped.") << r;
       EXPECT_EQ(r["health"], Json::array({"history_truncated", "pricing_incomplete"})) << r;
       EXPECT_EQ(r["ranks"]["model"], Json::parse(R"([["loop/m","1","—does not apply","—does not apply"]])")) << r;
     },
     nullptr, nullptr,
     [](Scenarios& s, size_t) {
       ASSERT_TRUE(desktop::testing::WaitUntil([&] { return TruthRunsWritten(s, 1); })) << "the run was not written";
     }},
};

class TruthOverviewPages : public Scenarios {};

TEST_P(TruthOverviewPages, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Settings, TruthOverviewPages, ::testing::ValuesIn(kOverviewRows), RowName);

// ---- Settings snapshots ----

constexpr const char* kTruthLight = "rgb(247, 247, 250)";
constexpr const char* kTruthDark = "rgb(26, 26, 46)";

// The workbench's background and, with the settings open, the settings window's.
constexpr const char* kTruthLook = R"js(() => ({
  root: getComputedStyle(document.documentElement).backgroundColor,
  settings: getComputedStyle(document.querySelector("#settings")).backgroundColor,
  workbench: getComputedStyle(document.querySelector("#workbench")).backgroundColor,
  scheme: getComputedStyle(document.documentElement).colorScheme,
}))js";

// Each snapshot's header parts and whether any two of them touch or overlap on the
// screen, and its change lines.
constexpr const char* kTruthSnapshots = R"js(() => [...document.querySelectorAll(".snapshot")].map((s) => {
  const parts = [".snapshot-reason", ".snapshot-time", ".snapshot-kind"].map((q) => s.querySelector(q));
  const boxes = parts.map((p) => p.getBoundingClientRect());
  let apart = true;
  for (let i = 1; i < boxes.length; i++) {
    const a = boxes[i - 1], b = boxes[i];
    const sameLine = Math.abs(a.top - b.top) < a.height / 2;
    if (sameLine && b.left - a.right < 4) apart = false;
  }
  return { head: parts.map((p) => p.textContent), apart, changes: [...s.querySelectorAll(".snapshot-changes li")].map((c) => c.textContent) };
}))js";

Json TruthSettingsPage(const std::string& id) {
  return Json::array({Click(".settings-nav-item[data-page=" + id + "]"), WaitFor(".settings-page[data-page=" + id + "]")});
}

const Scenario kSnapshotRows[] = {
    // A snapshot taken by hand while light; the theme made dark and the code larger
    // on the appearance page; the list shows both values of each; the restore shows
    // the light look at once, in the workbench and the settings, and the appearance
    // page reads the restored values.
    {"ARestoredAppearanceIsShownAtOnce",
     [](Scenarios& s) {
       shell::RecordingWindow::Answers answers;
       answers.pressed_button = "Restore";
       s.window_.SetAnswers(std::move(answers));
       ASSERT_FALSE(s.page_.Emit("app:open-settings", Json::object()));
     },
     {Steps({WaitFor("#settings:not([hidden]) .settings-nav-item"), TruthSettingsPage("snapshots"), Click(".snapshot-create"),
             WaitText(".settings-page .settings-status", "A snapshot of the current settings was taken."),
             TruthSettingsPage("appearance"), WaitFor(".appearance-apply"), Select("Theme", "dark"),
             Json{{"fill", {"input[aria-label='Code size']", "16"}}}, Click(".appearance-apply"),
             WaitText(".settings-status", "Applied and saved."), Eval(kTruthLook), TruthSettingsPage("snapshots"),
             WaitText(".snapshot-list .snapshot", "Taken by hand"), Eval(kTruthSnapshots),
             Click(".snapshot:has(.snapshot-reason:text('Taken by hand')) .snapshot-restore"),
             WaitText(".settings-page .settings-status", "The settings were restored."), Eval(kTruthLook),
             TruthSettingsPage("appearance"), WaitFor(".appearance-apply"),
             Eval("() => [document.querySelector('select[aria-label=Theme]').value, document.querySelector(\"input[aria-label='Code size']\").value]"),
             Click(".settings-back"), WaitFor("#settings[hidden]"), Eval(kTruthLook)}),
      // The next start shows what was restored, as the running window did.
      Steps({WaitText(".status-ready", "Ready"), Eval(kTruthLook)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 5u) << r;
       EXPECT_EQ(r[0]["root"], kTruthDark) << r[0];
       const Json& list = r[1];
       ASSERT_GE(list.size(), 1u) << list;
       const Json* manual = nullptr;
       for (const auto& item : list)
         if (item["head"][0] == "Taken by hand") manual = &item;
       ASSERT_NE(manual, nullptr) << list;
       EXPECT_TRUE((*manual)["apart"].get<bool>()) << *manual;
       EXPECT_EQ((*manual)["head"][2], "manual");
       EXPECT_EQ((*manual)["changes"], Json::array({"appearance › theme: now “dark”, restored “light”",
                                                   "appearance › code size: now “16”, restored “13”"}))
           << *manual;
       for (const auto& item : list) EXPECT_EQ(item.dump().find("not shown"), std::string::npos) << item;
       // At once, before anything is built or started again.
       EXPECT_EQ(r[2]["root"], kTruthLight) << r[2];
       EXPECT_EQ(r[2]["scheme"], "light") << r[2];
       EXPECT_EQ(r[3], Json::array({"light", "13"}));
       EXPECT_EQ(r[4]["root"], kTruthLight) << r[4];
       EXPECT_EQ(r[4]["workbench"], r[2]["workbench"]) << r[4];
       EXPECT_EQ(runs[1].results[0], r[4]) << runs[1].results[0];
     }},
};

class TruthSnapshotPages : public Scenarios {};

TEST_P(TruthSnapshotPages, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Settings, TruthSnapshotPages, ::testing::ValuesIn(kSnapshotRows), RowName);

// ---- The settings pages' own lists ----

// The skills page's folders and commands, and the "/" menu's custom commands.
constexpr const char* kTruthSkillsPage = R"js(() => ({
  roots: [...document.querySelectorAll(".skill-root:not(.skill-others)")].map((r) => [r.dataset.dir, r.dataset.status]),
  absent: document.querySelector(".skill-roots-absent summary")?.textContent ?? "",
  absentDirs: [...document.querySelectorAll(".skill-roots-absent li")].map((l) => l.textContent),
  commands: [...document.querySelectorAll(".custom-command")].map((c) => [...c.children].map((x) => x.textContent)),
  empty: document.querySelector(".custom-commands .settings-empty")?.textContent ?? "",
}))js";

constexpr const char* kTruthMenuCustom = R"js(async (want) => {
  const read = () => [...document.querySelectorAll(".slash-menu:not([hidden]) .slash-item[data-kind=custom]")].map((li) => li.dataset.label);
  for (const end = Date.now() + 60000; Date.now() < end && read().length < want;) await new Promise((r) => setTimeout(r, 25));
  return read();
})js";

// Each hook event's row as drawn: the labels of its fields.
constexpr const char* kTruthHookRows = R"js(() => Object.fromEntries([...document.querySelectorAll(".hook-event")].filter((g) => g.querySelector(".hook-row")).map((g) =>
  [g.dataset.event, [...g.querySelector(".hook-row").querySelectorAll(".settings-label")].map((l) => l.textContent)])))js";

const Scenario kPageRows[] = {
    // One custom command at start and one added while the program runs: the skills
    // page lists the first, "Reload commands" brings the second into the page and
    // the "/" menu alike; only skill folders that exist (or that the person added)
    // are drawn as folders.
    {"TheSkillsPageListsTheCustomCommandsAndOnlyFoldersThatExist",
     [](Scenarios& s) {
       std::filesystem::create_directories(s.Root() + "/.kestrune/commands");
       s.Write(s.Root() + "/.kestrune/commands/greet.md",
               "---\ndescription: Greets someone\nargument-hint: <who>\n---\nSay hello to $ARGUMENTS.\n");
       std::filesystem::create_directories(s.Root() + "/.kestrune/skills/otter");
       s.Write(s.Root() + "/.kestrune/skills/otter/SKILL.md", "---\nname: otter\ndescription: Swims\n---\nSwim.\n");
       ASSERT_FALSE(s.app_.settings().extensions().ReloadCommands());
       ASSERT_FALSE(s.app_.settings().extensions().RefreshSkills());
     },
     {Steps({WaitText(".status-ready", "Ready"), Click(".open-settings"), WaitFor("#settings:not([hidden]) .settings-nav-item"),
             // The folders and the commands come from reads of their own, drawn as each answers.
             TruthSettingsPage("skills"), WaitFor(".custom-command[data-command=greet]"),
             WaitFor(".skill-root:not(.skill-others)"), WaitFor(".skill-roots-absent li"), Eval(kTruthSkillsPage)}),
      Steps({WaitText(".status-ready", "Ready"), Click(".open-settings"), WaitFor("#settings:not([hidden]) .settings-nav-item"),
             TruthSettingsPage("skills"), WaitFor(".custom-command[data-command=greet]"),
             Click(".skills-actions button:text('Reload commands')"), WaitText(".settings-status", "Custom commands reloaded."),
             WaitFor(".custom-command[data-command='git:commit']"), Eval(kTruthSkillsPage), Click(".settings-back"),
             WaitFor("#settings[hidden]"), Json{{"fill", {"#composer textarea", "/"}}}, Eval(kTruthMenuCustom, 2)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& first = runs[0].results[0];
       EXPECT_EQ(first["commands"], Json::parse(R"([["/greet", "<who>", "Greets someone"]])")) << first;
       for (const auto& r : first["roots"]) EXPECT_NE(r[1], "missing") << first;
       bool project_skills = false;
       for (const auto& r : first["roots"])
         if (r[0].get<std::string>().ends_with("/.kestrune/skills")) project_skills = true;
       EXPECT_TRUE(project_skills) << first;
       // The places that do not exist are named under one line, folded.
       ASSERT_FALSE(first["absentDirs"].empty()) << first;
       EXPECT_NE(first["absent"].get<std::string>().find("searched once"), std::string::npos) << first;
       for (const auto& d : first["absentDirs"]) EXPECT_FALSE(std::filesystem::exists(d.get<std::string>())) << d;
       const Json& after = runs[1].results[0];
       EXPECT_EQ(after["commands"], Json::parse(R"([["/git:commit", "Commits"], ["/greet", "<who>", "Greets someone"]])")) << after;
       EXPECT_EQ(runs[1].results[1], Json::parse(R"(["/git:commit", "/greet"])")) << runs[1].results[1];
       (void)s;
     },
     nullptr, nullptr,
     [](Scenarios& s, size_t) {
       std::filesystem::create_directories(s.Root() + "/.kestrune/commands/git");
       s.Write(s.Root() + "/.kestrune/commands/git/commit.md", "---\ndescription: Commits\n---\nCommit the work.\n");
     }},
    // A new hook row offers a match only for the events that name a tool.
    {"AHookOffersAToolMatchOnlyWhereTheEventHasATool",
     [](Scenarios& s) { ASSERT_FALSE(s.page_.Emit("app:open-settings", Json::object())); },
     {Steps({WaitFor("#settings:not([hidden]) .settings-nav-item"), TruthSettingsPage("hooks"), WaitFor(".hook-event[data-event=Stop]"),
             Click(".hook-event[data-event=PreToolUse] .hook-add"), Click(".hook-event[data-event=Stop] .hook-add"),
             Click(".hook-event[data-event=SessionStart] .hook-add"), Click(".hook-event[data-event=PermissionRequest] .hook-add"),
             Eval(kTruthHookRows)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results[0];
       const Json with = Json::array({"Match", "Command", "Description", "Time-out (ms)", "Working folder"});
       const Json without = Json::array({"Command", "Description", "Time-out (ms)", "Working folder"});
       EXPECT_EQ(r["PreToolUse"], with) << r;
       EXPECT_EQ(r["PermissionRequest"], with) << r;
       EXPECT_EQ(r["Stop"], without) << r;
       EXPECT_EQ(r["SessionStart"], without) << r;
     }},
};

class TruthSettingsPages : public Scenarios {};

TEST_P(TruthSettingsPages, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Settings, TruthSettingsPages, ::testing::ValuesIn(kPageRows), RowName);

// ---- Restored history ----

// Each tool card as drawn: its tool, summary, the diff's rows and its output.
constexpr const char* kTruthToolCards = R"js(() => [...document.querySelectorAll(".conversation:not([hidden]) .tool")].map((c) => ({
  tool: c.dataset.tool,
  summary: c.querySelector(".tool-summary")?.textContent ?? "",
  diff: [...c.querySelectorAll(".diff .diff-row")].map((r) => [...r.querySelectorAll(".diff-text")].map((x) => x.textContent).join("")),
  output: c.querySelector(".tool-output")?.textContent ?? "",
})))js";

const Scenario kHistoryRows[] = {
    // An edit's card shows its change live; the session read back after a reload
    // shows the same change, not a count of lines alone.
    {"ARestoredEditCardShowsTheDiffItShowedLive",
     [](Scenarios& s) {
       s.Write(s.Root() + "/notes.txt", "tide tables\nsecond line\n");
       s.model_.Push(ToolCall("e1", "edit_file", Json{{"path", "notes.txt"}, {"old_string", "tide tables"}, {"new_string", "moon tables"}}));
       s.model_.Push(Answer("", {"Edited."}));
     },
     {Steps({WaitText(".status-ready", "Ready"), Select("Approval", "yolo"), WaitText(".status-mode", "yolo"), Type("edit it"),
             WaitCount(".turn-end", 1), WaitFor(".tool[data-tool=edit_file] .diff"), Eval(kTruthToolCards)}),
      Steps({WaitText(".status-ready", "Ready"), WaitAnswered("HistoryPage", 1), WaitFor(".tool[data-tool=edit_file]"),
             Eval(kTruthToolCards)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       EXPECT_EQ(s.FileText("notes.txt"), "moon tables\nsecond line\n");
       const Json& live = runs[0].results[0];
       const Json& restored = runs[1].results[0];
       ASSERT_EQ(live.size(), 1u) << live;
       ASSERT_EQ(restored.size(), 1u) << restored;
       ASSERT_FALSE(live[0]["diff"].empty()) << live;
       EXPECT_NE(live[0]["diff"].dump().find("moon tables"), std::string::npos) << live;
       EXPECT_EQ(restored[0]["diff"], live[0]["diff"]) << restored << live;
       EXPECT_EQ(restored[0]["tool"], "edit_file");
       // What the page read back is what the session's file keeps, not the tab's memory.
       const std::string transcript = s.Read(s.Listed(s.GlobalID()).session_path);
       EXPECT_NE(transcript.find("+moon tables"), std::string::npos) << transcript;
     }},
};

class TruthHistoryPages : public Scenarios {};

TEST_P(TruthHistoryPages, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Workbench, TruthHistoryPages, ::testing::ValuesIn(kHistoryRows), RowName);

}  // namespace
}  // namespace kestrune::frontend
