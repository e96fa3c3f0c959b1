// What a person does in the workbench, one row per scenario: the built page in
// Chromium drives the started App, whose global tab's real controller talks to a
// scripted model service on loopback. Each row scripts the model, runs the page one
// or more times (each run a fresh page load) and checks the page, the App, the
// model's requests and the disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "autoresearch/records.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/strings.h"
#include "control/recognizers.h"
#include "desktop/app/onboarding.h"
#include "desktop/app/session_pages.h"
#include "desktop/bound_services.h"
#include "desktop/tabs/tab_status.h"
#include "desktop/tabs/tab_status_queries.h"
#include "event/event.h"
#include "pagetest/layout_check.h"
#include "pagetest/own_words.h"
#include "pagetest/page_scenarios.h"
#include "pagetest/simplified_only.h"
#include "jobs/job.h"

namespace kestrune::frontend {
namespace {

using namespace testing;  // NOLINT: the rows read as steps

// The session file of the active tab, as the App lists it: kept, and then waited for
// until it is another one.
constexpr const char* kSessionPath = R"js(async () => {
  const path = () => kestrune.call("ListTabs").then((tabs) => tabs.find((t) => t.active)?.sessionPath ?? "");
  window.__sessionBefore = await path();
  return window.__sessionBefore;
})js";
constexpr const char* kNextSessionPath = R"js(async () => {
  const path = () => kestrune.call("ListTabs").then((tabs) => tabs.find((t) => t.active)?.sessionPath ?? "");
  for (const end = Date.now() + 60000; Date.now() < end;) {
    const now = await path();
    if (now !== window.__sessionBefore) return now;
    await new Promise((r) => setTimeout(r, 25));
  }
  return window.__sessionBefore;
})js";

// The page's tabs and the App's listing, once they agree (or as they stand when they
// still do not after a long wait): the order of the tab ids and the active one. Given
// the positions the previously agreed tabs move to (a move made by a key), it waits
// for that order too, since the two agree on the old order until the move arrives.
constexpr const char* kTabsAgreed = R"js(async (moved) => {
  const before = window.__tabsAgreed ?? [];
  const want = moved ? JSON.stringify(moved.map((i) => before[i])) : null;
  const page = () => ({
    order: [...document.querySelectorAll(".tab")].map((t) => t.dataset.tab),
    active: document.querySelector(".tab.active")?.dataset.tab ?? "",
  });
  const app = () => kestrune.call("ListTabs").then((tabs) => ({
    order: tabs.map((t) => t.id),
    active: tabs.find((t) => t.active)?.id ?? "",
  }));
  let p, a;
  for (const end = Date.now() + 60000; Date.now() < end;) {
    p = page();
    a = await app();
    if (JSON.stringify(p) === JSON.stringify(a) && (want === null || JSON.stringify(a.order) === want)) break;
    await new Promise((r) => setTimeout(r, 25));
  }
  window.__tabsAgreed = a.order;
  return { page: p, app: a };
})js";

// The page and the App hold these tabs in this order, that one active.
void ExpectTabs(const Json& agreed, const std::vector<std::string>& order, const std::string& active) {
  EXPECT_EQ(agreed["page"], agreed["app"]);
  EXPECT_EQ(agreed["app"]["order"], Json(order)) << agreed;
  EXPECT_EQ(agreed["app"]["active"], active) << agreed;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The tool cards of a run, by call id.
std::map<std::string, Json> ToolsById(const BrowserRun& run, const std::vector<std::string>& ids) {
  std::map<std::string, Json> out;
  const Json& tools = run.observed["tools"];
  for (size_t i = 0; i < tools.size() && i < ids.size(); ++i) out[ids[i]] = tools[i];
  return out;
}

// The status row as a person reads it: the turn's state, whether the working
// indicator shows and what it says, the context and the usage.
constexpr const char* kStatusRow = R"js(() => {
  const text = (s) => document.querySelector(s)?.textContent ?? "";
  const working = document.querySelector(".status-working");
  return {
    state: text(".status-ready"),
    working: !!working && !working.hidden && getComputedStyle(working).display !== "none" ? working.textContent : "",
    context: text(".status-context"),
    usage: text(".status-usage"),
  };
})js";

// Each tool card: its name, what it shows of the arguments, its whole text, the items
// of its checklist and its note of a cut output.
constexpr const char* kToolCards = R"js(() => [...document.querySelectorAll(".tool")].map((c) => ({
  name: c.dataset.tool,
  args: c.querySelector(".tool-args")?.textContent ?? "",
  text: c.textContent,
  output: c.querySelector(".tool-output")?.textContent ?? "",
  checklist: [...c.querySelectorAll(".tool-checklist li")].map((li) => [li.dataset.status, li.textContent.trim()]),
  cut: c.querySelector(".tool-cut")?.textContent ?? "",
})))js";

// The conversation's entries in the order they stand: user messages (queued ones
// marked) and answers.
constexpr const char* kEntries = R"js(() => [...document.querySelectorAll(".conversation:not([hidden]) .msg")].map((m) =>
  (m.classList.contains("msg-user") ? (m.classList.contains("queued") ? "queued: " : "user: ") : "answer: ") +
  m.textContent.trim()))js";

// Where the shown tab's turn stands in the status row, the tool lines of its
// conversation and how many turn ends it shows.
constexpr const char* kTurnViews = R"js(() => ({
  state: document.querySelector(".status-ready")?.dataset.state ?? "",
  working: document.querySelector(".status-working:not([hidden])")?.textContent ?? "",
  ends: document.querySelectorAll(".conversation:not([hidden]) .turn-end").length,
  tools: [...document.querySelectorAll(".conversation:not([hidden]) .tool")].map((e) => e.dataset.tool + ":" + e.dataset.state),
  tree: [...document.querySelectorAll("#project-tree .tree-status")].map((e) => e.dataset.status),
}))js";

// Listens beside the page for the piece "Part three.": window.__third resolves to
// its number once it reached the page.
constexpr const char* kAwaitThirdPiece = R"js(() => {
  window.__third = new Promise((heard) => {
    const off = kestrune.on("agent:event", (e) => {
      if (!(e.text ?? "").includes("Part three.")) return;
      off();
      heard(e.seq ?? null);
    });
  });
  return true;
})js";

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Where the keyboard is: the focused element, whether it sits in an approval card,
// and its outline.
constexpr const char* kFocused = R"js(() => {
  const e = document.activeElement;
  const style = getComputedStyle(e);
  return { tag: e.tagName, text: e.tagName === "BUTTON" ? e.textContent : "", inCard: !!e.closest(".card.approval"),
           outline: style.outlineStyle, width: parseFloat(style.outlineWidth) };
})js";
constexpr const char* kCardButtons = R"js(() =>
  [...document.querySelectorAll(".card.approval:not(.answered) button")].map((b) => b.textContent))js";
constexpr const char* kApprovalPicker = R"js(() => {
  const select = document.querySelector("select[aria-label=Approval]");
  return { word: select.value, title: select.title, inBox: document.activeElement?.matches("#composer textarea") };
})js";

constexpr const char* kCloseButtons = R"js(() =>
  [...document.querySelectorAll(".tab-close")].map((b) => ({ disabled: b.disabled, title: b.title })))js";


// The approval card waiting for an answer as a person reads it: its title, subject,
// folder, the rows of its diff ([class, old number, new number, text]), the rules it
// offers and its buttons.
constexpr const char* kApprovalCard = R"js(() => {
  const c = [...document.querySelectorAll(".card.approval")].pop();
  const text = (s) => c.querySelector(s)?.textContent ?? "";
  return {
    title: text(".card-title"), subject: text(".card-subject"), folder: text(".card-folder"), plan: text(".card-plan"),
    diff: [...c.querySelectorAll(".diff-row")].map((r) => [r.className.replace("diff-row ", ""),
      ...[...r.children].map((x) => x.textContent)]),
    colours: [...new Set([...c.querySelectorAll(".diff-add, .diff-del")].map((r) => r.className + " " + getComputedStyle(r).color))],
    rules: [...c.querySelectorAll(".card-rule")].map((r) => r.textContent),
    planItems: [...c.querySelectorAll(".card-plan li")].map((li) => li.textContent),
    buttons: [...c.querySelectorAll("button")].map((b) => b.textContent),
    text: c.textContent,
  };
})js";

// Answers every approval card as it comes with the button of that text, until that
// many turns ended, and gives the subjects asked about in order.
constexpr const char* kAnswerEveryCard = R"js(async ([word, ends]) => {
  const asked = [];
  for (const end = Date.now() + 120000; Date.now() < end;) {
    if (document.querySelectorAll(".turn-end").length >= ends) break;
    const c = document.querySelector(".card.approval:not(.answered):not(.answering)");
    if (!c) { await new Promise((r) => setTimeout(r, 25)); continue; }
    c.classList.add("answering");
    asked.push(c.querySelector(".card-subject").textContent);
    [...c.querySelectorAll("button")].find((b) => b.textContent === word).click();
  }
  return asked;
})js";

// The conversation's entries in order: user messages and tool cards, by what they show.
constexpr const char* kUserAndTools = R"js(() => [...document.querySelectorAll(
  ".conversation:not([hidden]) .msg-user, .conversation:not([hidden]) .tool")].map((e) =>
  e.classList.contains("tool") ? "tool: " + (e.querySelector(".tool-output")?.textContent ?? "").trim()
                               : "user: " + e.textContent))js";

// The checkpoints' titles.
constexpr const char* kCheckpointTitles = R"js(() =>
  [...document.querySelectorAll(".checkpoint > span")].map((s) => s.textContent))js";


// The Changes panel as a person reads it: each changed file's path, git status,
// sources, turns and latest prompt; the hunks shown; and any script or image that a
// name from the workspace turned into.
constexpr const char* kChangeRows = R"js(() => [...document.querySelectorAll(".change-file")].map((r) => ({
  path: r.querySelector(".change-path").textContent, status: r.querySelector(".change-status").textContent,
  sources: r.querySelector(".change-sources").textContent, turns: r.querySelector(".change-turns").textContent,
  prompt: r.querySelector(".change-prompt")?.textContent ?? "",
})))js";
constexpr const char* kChangeHunks = R"js(() => [...document.querySelectorAll(".change-hunk")].map((h) =>
  [...h.querySelectorAll(".diff-row")].map((r) => r.querySelector(".diff-text").textContent)))js";
constexpr const char* kPanelText = R"js((s) => document.querySelector(s)?.textContent ?? "")js";
constexpr const char* kPanelActive = R"js(() =>
  [...document.querySelectorAll(".changes-panel img, .changes-panel script, .changes-panel [onerror]")].map((e) => e.tagName))js";
constexpr const char* kCommits = R"js(() => [...document.querySelectorAll(".commit")].map((c) => ({
  message: c.querySelector(".commit-message").textContent, author: c.querySelector(".commit-author").textContent,
  files: [...c.querySelectorAll(".commit-file-open")].map((f) => f.textContent),
  diff: [...c.querySelectorAll(".commit-diff .diff-text")].map((t) => t.textContent),
})))js";
// The review as a person reads it: each file's path, status, counts, lines and why
// lines are missing.
constexpr const char* kReviewRows = R"js(() => [...document.querySelectorAll(".review-file")].map((r) => ({
  path: r.querySelector(".review-path").textContent, status: r.querySelector(".review-status").textContent,
  counts: r.querySelector(".review-counts").textContent,
  lines: [...r.querySelectorAll(".diff-text")].map((t) => t.textContent),
  pick: !!r.querySelector(".review-pick"),
})))js";
// Each review row's path, whether its box is ticked, and why it is not.
constexpr const char* kReviewPicks = R"js(() => [...document.querySelectorAll(".review-file")].map((r) => ({
  path: r.dataset.path, ticked: !!r.querySelector(".review-pick")?.checked,
  note: r.querySelector(".review-unticked")?.textContent ?? "",
})))js";
// The delivery's message counter and whether a preview can be asked for.
constexpr const char* kReviewCounter = R"js(() => {
  const c = document.querySelector(".review-count");
  return { text: c.textContent, over: c.classList.contains("review-count-over"),
           previewDisabled: document.querySelector(".review-preview").disabled };
})js";
constexpr const char* kBranches = R"js(() => [...document.querySelectorAll(".branch")].map((b) => b.dataset.branch))js";

Json PanelText(const std::string& selector) {
  return Json{{"eval", {kPanelText, selector}}};
}

// Previews and commits as a person does who reads what the panel says: a read of the
// disk that lands between the preview and the click outdates the plan on the page
// ("preview it again"), and the person previews again. Gives the outcome's text.
constexpr const char* kCommitOnceThePlanHolds = R"js(async () => {
  const said = document.querySelector(".review-panel .review-said");
  const shown = (sel) => new Promise((resolve) => {
    const look = () => { const e = said.querySelector(sel); if (e) resolve(e); else requestAnimationFrame(look); };
    look();
  });
  for (let tries = 0; tries < 20; tries++) {
    document.querySelector(".review-preview").click();
    const plan = await shown(".review-apply, .review-replan, .review-error");
    if (!plan.matches(".review-apply")) continue;
    plan.click();
    const end = await shown(".review-done, .review-replan, .review-error");
    if (!end.matches(".review-replan")) return end.textContent;
  }
  return "no preview held for twenty tries";
})js";

// The repository's file of twenty rows that the scripted turn edits in two places.
std::string ChangeRowsText(const std::map<int, std::string>& changed = {}) {
  std::string text;
  for (int i = 1; i <= 20; ++i) {
    auto it = changed.find(i);
    text += it != changed.end() ? it->second : Sprintf("row %02d\n", i);
  }
  return text;
}
// The repository "repo" of the test's folder with that file committed as "first" on main.
std::string RowsRepo(Scenarios& s) {
  const std::string repo = s.Dir("repo");
  s.Git(repo, {"init", "-q"});
  s.Write(repo + "/edit.txt", ChangeRowsText());
  s.Git(repo, {"add", "edit.txt"});
  s.Git(repo, {"commit", "-qm", "first"});
  return repo;
}
constexpr const char* kHostileName = "<img src=x onerror=window.__pwned.push(1)>.txt";
constexpr const char* kHostileCommit = "<script>window.__pwned.push(2)</script> notes";

// Waits until every background job of the active tab has ended (a job is settled once
// its command exited and its output was kept), or gives what there is after a long wait.
constexpr const char* kJobsSettled = R"js(async () => {
  let jobs;
  for (const end = Date.now() + 60000; Date.now() < end;) {
    jobs = await kestrune.call("JobsForTab", "");
    if (jobs.length && jobs.every((j) => j.settled)) break;
    await new Promise((r) => setTimeout(r, 25));
  }
  return jobs.map((j) => j.status);
})js";

// Pastes a one-pixel PNG and a text file into the composer as the clipboard hands them
// over, waits until both are referenced, and reads the stored image back through the
// App.
constexpr const char* kPasteFiles = R"js(async () => {
  const box = document.querySelector("#composer textarea");
  box.value = "look at";
  const png = Uint8Array.from(atob("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=="), (c) => c.charCodeAt(0));
  const dt = new DataTransfer();
  dt.items.add(new File([png], "shot.png", { type: "image/png" }));
  dt.items.add(new File(["tide tables\n"], "notes.txt", { type: "text/plain" }));
  const kept = box.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
  for (const end = Date.now() + 60000; Date.now() < end && (box.value.match(/@/g) ?? []).length < 2;)
    await new Promise((r) => setTimeout(r, 25));
  const refs = [...box.value.matchAll(/@(\S+)/g)].map((m) => m[1]);
  const image = refs[0] ? await kestrune.call("AttachmentDataURL", refs[0]) : "";
  return { value: box.value, refs, image: image.slice(0, 30), defaultPrevented: !kept };
})js";

constexpr const char* kOnePixelPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// The research panel's task, criteria and findings as shown.
constexpr const char* kResearchPanel = R"js(() => {
  const panel = document.querySelector(".session-panel");
  return {
    goal: panel.querySelector(".research-status .card-title")?.textContent ?? "",
    criteria: [...panel.querySelectorAll(".research-criterion")].map((e) => e.dataset.id),
    findings: [...panel.querySelectorAll(".research-finding")].map((e) => e.textContent),
    active: [...panel.querySelectorAll("img, script, iframe, object, embed, svg")].map((e) => e.tagName),
  };
})js";

// A stale hunk, as a person meets it who rejects quicker than the panel reads: the
// list's reads are held (SetHeldCalls) from the panel's opening; its first goes at
// once and the later ones through, until the change (a script) that makes a new
// controller: the panel's read after it waits, so the list still shows the hunk of the
// controller before, until a "release" lets the reads go.
Json ReadsTheListFreely() {
  return Json::array({WaitHeld("WorkspaceChanges", 1), Json{{"release", "WorkspaceChanges"}}});
}
Json RejectsBeforeTheReadAfter(const char* change) {
  return Json::array({Json{{"hold", "WorkspaceChanges"}}, Json{{"eval", {change, nullptr}}},
                      WaitHeld("WorkspaceChanges", 2)});
}

// What the review shows: its lines of trouble, its prompt and each file with its lines.
constexpr const char* kReviewShown = R"js(() => ({
  said: [...document.querySelectorAll(".review-panel .review-summary > div:not(.review-totals)")].map((e) => e.textContent),
  files: [...document.querySelectorAll(".review-panel .review-file")].map((f) => ({
    path: f.dataset.path,
    hunks: [...f.querySelectorAll(".review-hunk")].map((h) => h.innerText),
    unavailable: f.querySelector(".review-unavailable")?.textContent ?? "",
  })),
}))js";

// The changes panel in a Chinese window: a hunk of a view built before the model
// changed is refused as stale, the refusal said in the window's language, and the way
// out is offered; the refreshed view's hunk is then rejected.
struct StaleHunkWords {
  const char* name;
  const char* language;  // the desktop's language setting
  const char* ready, *approval, *mode, *changes;  // what the steps look for
  const char* said;  // the panel's words for the stale hunk, with its way out
};
Scenario StaleHunkInLanguage(const StaleHunkWords& w) {
  const std::string language = w.language;
  const std::string said = w.said;
  return {w.name,
          [](Scenarios& s) {
            RowsRepo(s);
            s.page_.SetHeldCalls({"WorkspaceChanges"});
            s.model_.Push(ToolCall("e1", "edit_file",
                                   Json{{"path", "edit.txt"}, {"old_string", "row 02\n"}, {"new_string", "ROW TWO\n"}}));
            s.model_.Push(Answer("", {"Edited."}));
          },
          {Steps({Json{{"fill", {".open-path", "$ROOT/repo"}}}, Press(".open-path", "Enter"), WaitCount(".tab", 2),
                  WaitText(".status-ready", w.ready), Select(w.approval, "auto"), WaitText(".status-mode", w.mode),
                  Type("edit the rows"), WaitCount(".turn-end", 1), Control(w.changes), ReadsTheListFreely(),
                  Click(".change-file[data-path='edit.txt'] .change-path"), WaitFor(".change-reject"),
                  RejectsBeforeTheReadAfter("() => kestrune.call('SetModelForTab', '', 'loop/m2')"),
                  Click(".change-reject"), WaitFor(".reject-stale"), PanelText(".reject-stale"),
                  Click(".reject-stale button"), Json{{"release", "WorkspaceChanges"}}, WaitGone(".reject-stale"),
                  WaitFor(".change-reject"), Click(".change-reject"), WaitFor(".reject-confirm"), Click(".reject-apply"),
                  WaitGone(".change-hunk")})},
          [said](Scenarios& s, const std::vector<BrowserRun>& runs) {
            const Json& r = runs[0].results;
            ASSERT_EQ(r.size(), 2u) << r;
            EXPECT_EQ(r[1], said);
            EXPECT_EQ(s.Read(s.Dir("repo") + "/edit.txt"), ChangeRowsText());
          },
          nullptr,
          [language](Scenarios& s) {
            const std::string path = s.Dir("config") + "/config.toml";
            std::string text = s.Read(path);
            const auto at = text.find("[desktop]\n");
            ASSERT_NE(at, std::string::npos) << text;
            s.Write(path, text.insert(at + 10, "language = \"" + language + "\"\n") + "models = [\"m\", \"m2\"]\n");
          }};
}

// The conversation exported as Markdown where the save dialog chose, in the
// interface's language: each side's words under its heading, the reasoning quoted and
// each tool call as a line, a failed one with its cause; not the instructions the
// agent was given. What the person, the model and the tool wrote stays as written.
struct ExportWords {
  const char* name;
  const char* language;                                                    // the desktop's language setting
  const char *ready, *approval, *yolo, *export_control, *exported, *show;  // what the steps look for
  const char *you, *assistant, *tool, *about, *failed;  // the file's headings and a tool line's parts
};
Scenario ExportInLanguage(const ExportWords& w) {
  const std::string language = w.language;
  return {w.name,
          [](Scenarios& s) {
            shell::RecordingWindow::Answers answers;
            answers.save_path = s.Root() + "/exported";
            s.window_.SetAnswers(std::move(answers));
            s.model_.Push(ToolCall("r1", "read_file", Json{{"path", "no-such-notes.txt"}}));
            s.model_.Push(ToolCall("x1", "bash", Bash("mkdir exported-dir")));
            s.model_.Push(Answer("checking the folder", {"Made **it**."}));
          },
          {Steps({WaitText(".status-ready", w.ready), Select(w.approval, "yolo"),
                  WaitText(".status-mode", w.yolo), Type("make a folder"), WaitCount(".turn-end", 1),
                  Control(w.export_control), WaitText(".export-said", w.exported),
                  Click(std::string(".session-panel button:text-is('") + w.show + "')"),
                  WaitAnswered("RevealPath", 1)})},
          [w](Scenarios& s, const std::vector<BrowserRun>&) {
            // The dialog's name gets the export's extension.
            const std::string md = s.Read(s.Root() + "/exported.md");
            const std::string you = w.you, assistant = w.assistant, tool = w.tool;
            EXPECT_TRUE(md.starts_with(you + "\n\nmake a folder\n\n" + assistant + "\n\n")) << md;
            EXPECT_NE(md.find(tool + " `bash`" + w.about), std::string::npos) << md;
            // The read that failed says so after what it read, with the tool's own cause.
            const size_t read = md.find(tool + " `read_file`" + w.about);
            ASSERT_NE(read, std::string::npos) << md;
            const std::string line = md.substr(read, md.find('\n', read) - read);
            EXPECT_NE(line.find("no-such-notes.txt"), std::string::npos) << line;
            EXPECT_NE(line.find(w.failed), std::string::npos) << line;
            EXPECT_NE(md.find("> checking the folder\n\nMade **it**."), std::string::npos) << md;
            EXPECT_EQ(md.find("You are Kestrune"), std::string::npos) << md;
            ASSERT_EQ(s.window_.SaveDialogs().size(), 1u);
            if (std::string(w.language) == "en") {
              EXPECT_EQ(s.window_.SaveDialogs()[0].default_name, "Global.md");
            }
            EXPECT_EQ(s.window_.Opened(), std::vector<std::string>{"reveal " + s.Root() + "/exported.md"});
          },
          nullptr,
          [language](Scenarios& s) {
            const std::string path = s.Dir("config") + "/config.toml";
            std::string text = s.Read(path);
            const auto at = text.find("[desktop]\n");
            ASSERT_NE(at, std::string::npos) << text;
            s.Write(path, text.insert(at + 10, "language = \"" + language + "\"\n"));
          }};
}

// What every view shows of the tab's turn, in the words the person reads: the tab's
// record and title, the status row, the sidebar's mark of the session, the
// conversation's answers, tool lines, open cards and turn ends, where the focus is,
// and whether the control of the next step (the selector given) is drawn inside the
// window, not under anything.
constexpr const char* kReloadedTurn = R"js(async (next) => {
  const tabs = await kestrune.call("ListTabs");
  const tab = tabs.find((t) => t.active) ?? {};
  const text = (s) => document.querySelector(s)?.textContent ?? "";
  const conv = ".conversation:not([hidden])";
  const control = next ? document.querySelector(next) : null;
  const box = control?.getBoundingClientRect();
  const hit = box ? document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2) : null;
  return {
    listed: { running: !!tab.running, live: !!tab.liveTurn?.events?.length },
    tab: text("#tabs .tab.active .tab-title"),
    state: document.querySelector(".status-ready")?.dataset.state ?? "",
    status: text(".status-ready"),
    working: document.querySelector(".status-working:not([hidden])")?.textContent ?? "",
    tree: [...document.querySelectorAll("#project-tree .tree-status")].map((e) => [e.dataset.status, e.textContent.trim()]),
    answers: [...document.querySelectorAll(conv + " .msg-assistant")].map((e) => e.textContent.trim()),
    tools: [...document.querySelectorAll(conv + " .tool")].map((e) => e.dataset.tool + ":" + e.dataset.state),
    approvals: document.querySelectorAll(conv + " .card.approval:not(.answered)").length,
    questions: document.querySelectorAll(conv + " .card.question:not(.answered)").length,
    ends: document.querySelectorAll(conv + " .turn-end").length,
    focus: document.activeElement === control,
    inSight: !!box && box.width > 0 && box.top >= 0 && box.left >= 0 && box.bottom <= innerHeight && box.right <= innerWidth &&
      !!hit && control.contains(hit),
  };
})js";

// The states a reload can find a running turn in.
enum class MidTurn { kStreaming, kApproval, kQuestion, kToolRunning };

struct ReloadWords {
  const char* name;
  const char* language;  // the desktop's language setting
  MidTurn turn;
  const char* status;  // the status row's word for the turn
  const char* tree;    // the sidebar's word for the session
};

// A turn left by a reload in one of those states, in a Chinese window at its smallest
// size with the largest text: the page that loads shows it as the back end holds it,
// in every view and in the window's language; the control of the next step (stop,
// allow, answer) is in sight and taken by keys alone, and the turn ends as it says.
Scenario ReloadMidTurnInLanguage(const ReloadWords& w) {
  const std::string language = w.language;
  const MidTurn turn = w.turn;
  const std::string status = w.status, tree = w.tree;
  const Json small = Json{{"viewport", {760, 480}}};
  // What the person, the model and the settings wrote, shown as written.
  const Json mask = Json::array({"questions: header 灯塔, question 灯塔, options label red, label blue", "第一段。", "灯塔",
                                 "mkdir lights", "cat gate", "loop/m", "ask", "red", "blue"});
  Json first, next, keys;
  switch (turn) {
    case MidTurn::kStreaming:
      first = WaitText(".msg-assistant", "第一段。");
      next = "#composer .cancel";
      keys = Key("Escape");
      break;
    case MidTurn::kApproval:
      first = WaitFor(".card.approval");
      next = ".card.approval:not(.answered) .card-actions button";
      keys = Key("Enter");
      break;
    case MidTurn::kQuestion:
      first = WaitFor(".card.question");
      next = ".card.question:not(.answered) .question-item button";
      // The first option, then past the other and the typed answer to the card's answer.
      keys = Json::array({Key("Enter"), Key("Tab"), Key("Tab"), Key("Tab"), Key("Enter")});
      break;
    case MidTurn::kToolRunning:
      first = WaitFor(".tool[data-tool=bash]");
      next = "#composer .cancel";
      keys = Key("Escape");
      break;
  }
  Scenario row{
      w.name,
      [turn](Scenarios& s) {
        switch (turn) {
          case MidTurn::kStreaming:
            s.model_.Push(StagedAnswer({{"第一段。"}, {"第二段。"}}));
            break;
          case MidTurn::kApproval:
            s.model_.Push(ToolCall("b1", "bash", Bash("mkdir lights")));
            s.model_.Push(Answer("", {"好了。"}));
            break;
          case MidTurn::kQuestion:
            s.model_.Push(ToolCall("q1", "ask",
                                   Json{{"questions", Json::array({Json{{"header", "灯塔"},
                                                                        {"question", "灯塔"},
                                                                        {"options", Json::array({Json{{"label", "red"}},
                                                                                                 Json{{"label", "blue"}}})}}})}}));
            s.model_.Push(Answer("", {"好了。"}));
            break;
          case MidTurn::kToolRunning:
            // The command waits on a pipe nobody writes: it runs until it is stopped.
            ASSERT_EQ(::mkfifo((s.Root() + "/gate").c_str(), 0600), 0);
            s.model_.Push(ToolCall("b1", "bash", Bash("cat gate")));
            s.model_.Push(Answer("", {"好了。"}));
            break;
        }
      },
      {Steps({small,
              turn == MidTurn::kToolRunning
                  ? Json::array({Json{{"select", {"#session-controls select:has(option[value=auto])", "yolo"}}},
                                 WaitAnswered("SetToolApprovalModeForTab", 1)})
                  : Json::array(),
              Type("灯塔"), first}),
       Steps({small, first, WaitFor("#project-tree .tree-status"), WaitAnswered("HistoryPage", 1), Eval(kReloadedTurn, next), Eval(kLatinWordsShown, mask),
              Eval(SimplifiedShown(), mask), Eval(kLayoutFaults, "reloaded"), keys, WaitCount(".turn-end", 1),
              WaitFor(".status-ready[data-state=ready]"), WaitGone("#project-tree .tree-status"),
              Eval(kReloadedTurn, next)})},
      [=](Scenarios& s, const std::vector<BrowserRun>& runs) {
        const Json& r = runs[1].results;
        ASSERT_EQ(r.size(), 5u) << r.dump(1);
        const Json& at = r[0];
        static const std::map<MidTurn, std::pair<const char*, const char*>> states = {
            {MidTurn::kStreaming, {"running", "streaming"}},
            {MidTurn::kApproval, {"approval", "waiting_confirmation"}},
            {MidTurn::kQuestion, {"question", "waiting_confirmation"}},
            {MidTurn::kToolRunning, {"running", "thinking"}}};
        EXPECT_EQ(at["listed"], (Json{{"running", true}, {"live", true}})) << at;
        EXPECT_EQ(at["state"], states.at(turn).first) << at;
        EXPECT_EQ(at["status"], status) << at;
        EXPECT_EQ(at["tree"], Json::array({Json::array({states.at(turn).second, tree})})) << at;
        EXPECT_EQ(at["approvals"], turn == MidTurn::kApproval ? 1 : 0) << at;
        EXPECT_EQ(at["questions"], turn == MidTurn::kQuestion ? 1 : 0) << at;
        EXPECT_EQ(at["ends"], 0) << at;
        EXPECT_TRUE(at["inSight"]) << "the next step's control is in sight: " << at;
        if (turn == MidTurn::kApproval || turn == MidTurn::kQuestion) {
          EXPECT_TRUE(at["focus"]) << "the keys reach the card: " << at;
        }
        if (turn == MidTurn::kStreaming) {
          EXPECT_EQ(at["answers"], Json::array({"第一段。"})) << at;
        }
        if (turn == MidTurn::kToolRunning) {
          EXPECT_EQ(at["tools"], Json::array({"bash:tool_dispatch"})) << at;
        }
        // The working line names what works; a turn waiting on the person works on nothing.
        const bool works = turn == MidTurn::kStreaming || turn == MidTurn::kToolRunning;
        EXPECT_EQ(at["working"] != "", works) << at;
        EXPECT_EQ(r[1], Json::array()) << "Latin words of the page's own";
        if (language == "zh-TW") {
          EXPECT_EQ(r[2], Json::array()) << "characters only Simplified Chinese writes";
        }
        EXPECT_EQ(r[3], Json::array()) << "the layout";
        // The next step taken by keys: the turn ends as it should, and every view says so.
        const Json& after = r[4];
        EXPECT_EQ(after["listed"], (Json{{"running", false}, {"live", false}})) << after;
        EXPECT_EQ(after["working"], "") << after;
        EXPECT_EQ(after["approvals"], 0) << after;
        EXPECT_EQ(after["questions"], 0) << after;
        switch (turn) {
          case MidTurn::kStreaming:
          case MidTurn::kToolRunning:
            EXPECT_EQ(s.model_.Requests().size(), 1u);
            break;
          case MidTurn::kApproval:
            EXPECT_TRUE(std::filesystem::is_directory(s.Root() + "/lights"));
            EXPECT_EQ(after["answers"], Json::array({"好了。"})) << after;
            break;
          case MidTurn::kQuestion:
            EXPECT_NE(s.Request(1).find("red"), std::string::npos) << s.Request(1);
            EXPECT_EQ(after["answers"], Json::array({"好了。"})) << after;
            break;
        }
        ExpectIslandOfSessionInView(s);
      },
      nullptr,
      [language](Scenarios& s) {
        const std::string path = s.Dir("config") + "/config.toml";
        std::string text = s.Read(path);
        const auto at = text.find("[desktop]\n");
        ASSERT_NE(at, std::string::npos) << text;
        s.Write(path, text.insert(at + 10, "language = \"" + language + "\"\nscale = \"xxlarge\"\n"));
        // The page loads again in the small window it was in.
        s.page_.SetWindowSize(760, 480);
      }};
  // The floating window, which no reload touches, says the same of the turn.
  row.between = [turn](Scenarios& s, size_t) {
    auto island = std::dynamic_pointer_cast<desktop::DynamicIslandRuntime>(s.app_.services().island);
    ASSERT_TRUE(island);
    const std::string want = turn == MidTurn::kApproval ? "approval" : turn == MidTurn::kQuestion ? "ask" : "";
    desktop::DynamicIslandSnapshotView shown;
    EXPECT_TRUE(desktop::testing::WaitUntil([&] {
      shown = island->Snapshot();
      return shown.tab_id == s.GlobalID() && shown.pending_kind == want && shown.lifecycle == (want.empty() ? "running" : "waiting");
    })) << shown.state << " " << shown.lifecycle << " " << shown.pending_kind;
  };
  return row;
}

const Scenario kScenarios[] = {
    {"StreamedAnswerWithReasoning",
     [](Scenarios& s) {
       s.model_.Push(Answer("Thinking it over.", {"The **answer** ", "is ", "42."}));
     },
     {Steps({Type("what is it?"), WaitCount(".turn-end", 1)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& o = runs[0].observed;
       EXPECT_EQ(o["users"], Json::array({"what is it?"}));
       EXPECT_EQ(o["reasoning"], Json::array({"Thinking it over."}));
       // The model's whole message repeats the streamed pieces: shown once.
       EXPECT_EQ(o["answers"], Json::array({"The answer is 42."}));
       EXPECT_EQ(o["strong"], Json::array({"answer"}));
       EXPECT_EQ(o["turnEnds"], Json::array({""}));
       EXPECT_EQ(o["outcomes"], Json::array({"completed"}));
     }},
    {"StatusRowFollowsTheTurn",
     [](Scenarios& s) {
       s.model_.Push(testing::WithUsage(ToolCall("b1", "bash", Bash("mkdir status-dir")), 1200, 30));
       s.model_.Push(testing::WithUsage(testing::HeldAnswer({"Looking. "}, {"Done."}), 1300, 20));
     },
     {Steps({Type("make it"), WaitFor(".card.approval"), Eval(kStatusRow), AnswerCard("Allow", 1),
             WaitText(".msg-assistant", "Looking."), WaitText(".status-usage", "turn 1,230 tokens"), Eval(kStatusRow),
             Json{{"fetch", "$RELEASE"}}, WaitCount(".turn-end", 1), WaitText(".status-ready", "Ready"),
             WaitText(".status-usage", "session 2,550 tokens"), Eval(kStatusRow), Control("Context"),
             WaitFor(".panel-context"),
             Eval("() => [...document.querySelectorAll('.session-panel div')].map((d) => d.textContent)")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 4u) << r;
       // Held by the approval: waiting for the user, nothing working.
       EXPECT_EQ(r[0]["state"], "Waiting for approval") << r[0];
       EXPECT_EQ(r[0]["working"], "") << r[0];
       // The model streams: running, with the indicator, and the first request's
       // tokens counted for the turn.
       EXPECT_EQ(r[1]["state"], "Running") << r[1];
       EXPECT_TRUE(Contains(r[1]["working"], "model")) << r[1];
       // Over: ready, the indicator gone; the turn's and the session's tokens from
       // the usage events, and no cost, since the model has no price.
       EXPECT_EQ(r[2]["state"], "Ready") << r[2];
       EXPECT_EQ(r[2]["working"], "") << r[2];
       const std::string usage = r[2]["usage"];
       EXPECT_TRUE(Contains(usage, "turn 2,550 tokens")) << usage;
       EXPECT_FALSE(Contains(usage, "$")) << usage;
       // The agent reports no window for this model: a count, never "0%".
       const std::string context = r[2]["context"];
       EXPECT_FALSE(Contains(context, "0%")) << context;
       EXPECT_TRUE(Contains(context, "tokens")) << context;
       // The context panel words the same counts as the row.
       ASSERT_TRUE(r[3].is_array() && !r[3].empty()) << r[3];
       EXPECT_EQ(r[3][0], context) << r[3];
       EXPECT_TRUE(std::filesystem::is_directory(s.Root() + "/status-dir"));
     }},
    {"APricedModelShowsTheCostAndItsWindow",
     [](Scenarios& s) { s.model_.Push(testing::WithUsage(Answer("", {"Priced."}), 1000, 500)); },
     {Steps({Type("what does it cost?"), WaitCount(".turn-end", 1), WaitText(".status-usage", "session 1,500 tokens"),
             Eval(kStatusRow)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& row = runs[0].results[0];
       const desktop::ContextInfo info = s.app_.tab_status().ContextUsageForTab(s.GlobalID());
       ASSERT_GT(info.session_cost, 0) << row;
       ASSERT_FALSE(info.pricing_incomplete);
       const std::string cost = Sprintf("%s%.4f", info.session_currency, info.session_cost);
       // The turn's cost from its usage event and the session's from the record agree.
       EXPECT_EQ(row["usage"], "turn 1,500 tokens · " + cost + " · session 1,500 tokens · " + cost) << row;
       // The window the configuration gives the model: a share of it.
       EXPECT_EQ(row["context"], Sprintf("context %d%% (≈%s tokens of 10,000)", (info.used * 100 + 5000) / 10000,
                                         info.used >= 1000 ? Sprintf("%d,%03d", info.used / 1000, info.used % 1000)
                                                           : Sprintf("%d", info.used)))
           << row;
       EXPECT_GT(info.used, 0);
     },
     nullptr,
     [](Scenarios& s) {
       std::ofstream(s.Dir("config") + "/config.toml", std::ios::app)
           << "context_window = 10000\n[providers.price]\ninput = 2.0\noutput = 8.0\ncurrency = \"USD\"\n";
     }},
    {"StopShowsCancellingAndMarksTheTurnCancelled",
     [](Scenarios& s) {
       s.model_.Push(Answer("", {"Counting: one, two, "}, true));
       // The stop waits on its way, so the row is read while the turn cancels.
       s.page_.SetHeldCalls({"CancelTab"});
     },
     {Steps({Type("count"), WaitText(".msg-assistant", "Counting"), Eval(kStatusRow), Click("#composer .cancel"),
             WaitText(".status-ready", "Cancelling"), Eval(kStatusRow), Json{{"release", "CancelTab"}},
             WaitCount(".turn-end", 1), WaitText(".status-ready", "Ready"), Eval(kStatusRow)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 3u) << r;
       EXPECT_EQ(r[0]["state"], "Running") << r[0];
       EXPECT_NE(r[0]["working"], "") << r[0];
       EXPECT_EQ(r[1]["state"], "Cancelling…") << r[1];
       EXPECT_EQ(r[1]["working"], "") << r[1];
       EXPECT_EQ(r[2]["state"], "Ready") << r[2];
       const Json& o = runs[0].observed;
       EXPECT_EQ(o["outcomes"], Json::array({"cancelled"}));
       EXPECT_EQ(o["turnEnds"], Json::array({"Cancelled"}));
     }},
    {"KeysAnswerCardsStopTheTurnAndCycleTheApprovalMode",
     [](Scenarios& s) {
       s.model_.Push(ToolCall("k1", "bash", Bash("mkdir by-enter")));
       s.model_.Push(ToolCall("k2", "bash", Bash("mkdir by-escape")));
       s.model_.Push(Answer("", {"One made, one declined."}));
       s.model_.Push(Answer("", {"Counting: one, two, "}, true));
     },
     // The first card comes while the user is in the message box, which keeps the
     // focus; the second while the focus is on the first card, so it takes it.
     {Steps({Type("make two folders"), WaitFor(".card.approval"), Eval(kFocused),
             Press(".card.approval:not(.answered)", "Enter"), WaitCount(".card.approval.answered", 1),
             WaitCount(".card.approval", 2), Eval(kFocused), Eval(kCardButtons), Key("Tab"), Eval(kFocused),
             Key("Tab"), Eval(kFocused), Key("Tab"), Eval(kFocused),
             Press(".card.approval:not(.answered) button:text-is('Allow')", "Escape"),
             WaitCount(".card.approval.answered", 2), WaitCount(".turn-end", 1),
             Press("#composer textarea", "Shift+Tab"), WaitAnswered("SetToolApprovalModeForTab", 1),
             Eval(kApprovalPicker), Press("#composer textarea", "Shift+Tab"),
             WaitAnswered("SetToolApprovalModeForTab", 2), Eval(kApprovalPicker),
             Press("#composer textarea", "Shift+Tab"), WaitAnswered("SetToolApprovalModeForTab", 3),
             Eval(kApprovalPicker), Type("count"), WaitText(".msg-assistant", "Counting"),
             Press("#composer textarea", "Escape"), WaitCount(".turn-end", 2)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 9u) << r;
       // Typing is not taken from the user.
       EXPECT_EQ(r[0]["tag"], "TEXTAREA") << r[0];
       // The second card took the focus on its first button.
       EXPECT_EQ(r[1]["text"], "Allow") << r[1];
       // Tab walks the card's buttons in order, each with a visible ring.
       const Json& buttons = r[2];
       ASSERT_GE(buttons.size(), 2u) << buttons;
       Json walked = Json::array({r[1]["text"]});
       for (size_t i = 3; i < 6 && walked.size() < buttons.size(); ++i) {
         EXPECT_TRUE(r[i]["inCard"]) << r[i];
         EXPECT_EQ(r[i]["outline"], "solid") << r[i];
         EXPECT_GE(r[i]["width"].get<double>(), 2.0) << r[i];
         walked.push_back(r[i]["text"]);
       }
       EXPECT_EQ(walked, buttons);
       // Enter on the first card allowed it; Escape on the second declined it.
       Json approvals = Json::array();
       for (const Json& c : runs[0].sent)
         if (c["name"] == "ApproveTab") approvals.push_back(c["args"][2]);
       EXPECT_EQ(approvals, Json::array({true, false}));
       EXPECT_TRUE(std::filesystem::is_directory(s.Root() + "/by-enter"));
       EXPECT_FALSE(std::filesystem::exists(s.Root() + "/by-escape"));
       // Shift+Tab in the box moves the approval mode round its words, and says so.
       Json words = Json::array(), sentWords = Json::array();
       for (size_t i = 6; i < 9; ++i) {
         EXPECT_TRUE(r[i]["inBox"]) << r[i];
         EXPECT_TRUE(Contains(r[i]["title"], "Shift+Tab")) << r[i];
         words.push_back(r[i]["word"]);
       }
       for (const Json& c : runs[0].sent)
         if (c["name"] == "SetToolApprovalModeForTab") sentWords.push_back(c["args"][1]);
       EXPECT_EQ(words, Json::parse(R"(["auto", "yolo", "ask"])"));
       EXPECT_EQ(sentWords, words);
       // Escape in the empty box stopped the running turn.
       const Json& o = runs[0].observed;
       EXPECT_EQ(o["outcomes"].back(), "cancelled") << o["outcomes"];
       EXPECT_FALSE(s.app_.tab_registry().CtrlByTabID(s.GlobalID())->Running());
     }},
    {"TheLastTabOffersNoCloseThatFails",
     [](Scenarios& s) { s.Dir("second"); },
     {Steps({WaitCount(".tab", 1), WaitText(".status-ready", "Ready"), Eval(kCloseButtons),
             Json{{"clickAll", ".tab-close"}}, Eval(kCloseButtons), OpenProject("$ROOT/second", 2),
             Eval(kCloseButtons)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 3u) << r;
       // Alone, the tab's close is not offered, and a click on it asks nothing.
       EXPECT_EQ(r[0], Json::parse(R"([{"disabled": true, "title": "The last tab stays open"}])")) << r[0];
       EXPECT_EQ(r[1], r[0]);
       for (const Json& c : runs[0].sent) EXPECT_NE(c["name"], "CloseTab") << c;
       // With a second tab, either may close.
       ASSERT_EQ(r[2].size(), 2u) << r[2];
       for (const Json& b : r[2]) EXPECT_EQ(b, Json::parse(R"({"disabled": false, "title": "Close tab"})")) << r[2];
     }},
    {"ToolCardsReadAsAPersonReadsThem",
     [](Scenarios& s) {
       s.Write(s.Root() + "/notes.txt", "tide tables\n");
       s.model_.Push(ToolCall("t1", "bash", Bash("printf 'tide%s\\n' -output")));
       s.model_.Push(ToolCall("t2", "read_file", Json{{"path", "notes.txt"}}));
       s.model_.Push(ToolCall("t3", "grep", Json{{"pattern", "tide"}, {"path", "."}}));
       s.model_.Push(ToolCall(
           "t4", "todo_write",
           Json{{"todos", Json::array({Json{{"content", "Read the notes"}, {"status", "completed"}},
                                       Json{{"content", "Fix the table"}, {"status", "in_progress"},
                                            {"activeForm", "Fixing the table"}},
                                       Json{{"content", "Run the tests"}, {"status", "pending"}}})}}));
       s.model_.Push(ToolCall("t5", "bash", Bash("seq 1 40000")));
       s.model_.Push(Answer("", {"Looked."}));
     },
     {Steps({Select("Approval", "yolo"), WaitText(".status-mode", "yolo"), Type("look around"),
             WaitCount(".turn-end", 1), Eval(kToolCards), Control("Context"), WaitFor(".panel-context"),
             Eval("() => [...document.querySelectorAll('.session-panel div')].map((d) => d.textContent)")})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       // The context panel counts the file the agent read.
       const Json& panel = runs[0].results[1];
       EXPECT_NE(std::find(panel.begin(), panel.end(), Json("Files read: 1, changed: 0")), panel.end()) << panel;
       EXPECT_NE(std::find(panel.begin(), panel.end(), Json("Read: notes.txt")), panel.end()) << panel;
       const Json& cards = runs[0].results[0];
       ASSERT_EQ(cards.size(), 5u) << cards;
       for (const Json& c : cards) EXPECT_FALSE(Contains(c["args"], "{\"")) << c;
       // The shell card: its command, and its output once.
       EXPECT_EQ(cards[0]["args"], "$ printf 'tide%s\\n' -output") << cards[0];
       EXPECT_EQ(Count(cards[0]["text"], "tide-output"), 1u) << cards[0];
       EXPECT_EQ(cards[1]["args"], "notes.txt") << cards[1];
       EXPECT_TRUE(cards[2]["args"].get<std::string>().starts_with("tide")) << cards[2];
       EXPECT_EQ(cards[3]["checklist"], Json::parse(R"([["completed","☑ Read the notes"],
                                                         ["in_progress","▶ Fixing the table"],
                                                         ["pending","☐ Run the tests"]])"))
           << cards[3];
       // The long output was cut, and the card says so.
       EXPECT_TRUE(Contains(cards[4]["cut"], "cut")) << cards[4];
       EXPECT_EQ(cards[0]["cut"], "") << cards[0];
     }},
    // A background job's output is shown from the jobs panel as the text it printed,
    // and a finished job is dismissed from the list.
    {"ABackgroundJobShowsItsOutputAndIsDismissed",
     [](Scenarios& s) {
       s.model_.Push(ToolCall("j1", "bash", Json{{"command", "echo '<i>job</i> said this'"}, {"run_in_background", true}}));
       s.model_.Push(Answer("", {"Started."}));
     },
     {Steps({Select("Approval", "yolo"), WaitText(".status-mode", "yolo"), Type("start it"), WaitCount(".turn-end", 1),
             Eval(kJobsSettled), Control("Jobs"), WaitFor(".job button:text-is('Dismiss')"),
             Click(".job button:text-is('Output')"), WaitText(".job-output", "said this"),
             Eval("() => [...document.querySelectorAll('.job-output')].map((e) => [e.textContent, e.children.length])"),
             Click(".job button:text-is('Dismiss')"), WaitText(".session-panel", "No background jobs.")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 2u) << r;
       ASSERT_EQ(r[1].size(), 1u) << r[1];
       EXPECT_TRUE(Contains(r[1][0][0], "<i>job</i> said this")) << r[1];
       EXPECT_EQ(r[1][0][1], 0) << r[1];
       auto tab = s.GlobalTab();
       ASSERT_TRUE(tab);
       EXPECT_TRUE(s.app_.tab_status().JobsForTab(tab->id).empty());
     }},
    // Files pasted into the composer are stored as the tab's attachments, in the order
    // pasted, and referenced in the message where it is typed.
    {"PastedFilesBecomeAttachmentsOfTheMessage",
     [](Scenarios&) {},
     {Steps({WaitText(".status-ready", "Ready"), Eval(kPasteFiles)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results[0];
       EXPECT_EQ(r["defaultPrevented"], true) << r;
       ASSERT_EQ(r["refs"].size(), 2u) << r;
       EXPECT_TRUE(r["refs"][0].get<std::string>().ends_with(".png")) << r;
       EXPECT_TRUE(r["refs"][1].get<std::string>().ends_with(".txt")) << r;
       EXPECT_TRUE(r["value"].get<std::string>().starts_with("look at @")) << r;
       EXPECT_EQ(r["image"], "data:image/png;base64,iVBORw0K") << r;
     }},
    ExportInLanguage({"TheConversationIsExportedWhereTheDialogChose", "en", "Ready", "Approval", "yolo", "Export",
                      "Exported the conversation to", "Show in folder", "## You", "## Assistant", "- Tool", ": ",
                      " — failed: "}),
    ExportInLanguage({"TheConversationIsExportedInSimplifiedChinese", "zh", "就绪", "审批", "全自动", "导出",
                      "已将对话导出到", "在文件夹中显示", "## 你", "## 助手", "- 工具", "：", " — 失败："}),
    ExportInLanguage({"TheConversationIsExportedInTraditionalChinese", "zh-TW", "就緒", "核准", "全自動", "匯出",
                      "已將對話匯出到", "在資料夾中顯示", "## 你", "## 助手", "- 工具", "：", " — 失敗："}),
    // An image of the workspace shown in the files panel is copied to the clipboard,
    // saved as a copy where the dialog chose and shown in the file manager.
    {"AWorkspaceImageIsCopiedSavedAndShownInItsFolder",
     [](Scenarios& s) {
       s.Write(s.Root() + "/shot.png", Base64StdDecode(kOnePixelPng).value());
       shell::RecordingWindow::Answers answers;
       answers.save_path = s.Root() + "/copy-of-shot.png";
       s.window_.SetAnswers(std::move(answers));
     },
     {Steps({Control("Files"), Click(".file-tree button:text-is('shot.png')"), Click(".file-actions button:text-is('Copy image')"),
             WaitText(".file-said", "Copied."), Click(".file-actions button:text-is('Save image as…')"),
             WaitText(".file-said", "Saved to"), Click(".file-actions button:text-is('Show in folder')"),
             WaitAnswered("RevealWorkspacePathForTab", 1)})},
     [](Scenarios& s, const std::vector<BrowserRun>&) {
       const std::string png = Base64StdDecode(kOnePixelPng).value();
       EXPECT_EQ(s.window_.ClipboardImages().size(), 1u);
       EXPECT_EQ(s.Read(s.Root() + "/copy-of-shot.png"), png);
       const auto opened = s.window_.Opened();
       ASSERT_EQ(opened.size(), 1u);
       EXPECT_TRUE(opened[0].starts_with("reveal ") && opened[0].ends_with("/shot.png")) << opened[0];
     }},
    // The research task behind a goal shows in its panel with the criteria still open;
    // evidence the person adds to one is kept among the task's findings, as text, and
    // the task's files open in the file manager.
    {"TheResearchPanelShowsTheTaskAndTakesThePersonsEvidence",
     [](Scenarios& s) {
       auto tab = s.GlobalTab();
       ASSERT_TRUE(tab && tab->ctrl);
       tab->ctrl->SetGoalWithResearchMode("investigate the slow start", control::GoalResearchMode::kResearch);
     },
     {Steps({Control("Research"), WaitText(".research-status", "investigate the slow start"), Eval(kResearchPanel),
             Json{{"fill", {".research-criterion[data-id=objective_evidence] .research-evidence",
                            "the first paint waits <b>6 s</b> for the tabs"}}},
             Click(".research-criterion[data-id=objective_evidence] button:text-is('Add evidence')"),
             WaitText(".research-finding", "first paint"), Eval(kResearchPanel),
             Click(".research-status button:text-is(\"Open the task's files\")"), WaitAnswered("AutoResearchOpenTask", 1)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 2u) << r;
       EXPECT_EQ(r[0]["goal"], "investigate the slow start") << r[0];
       EXPECT_EQ(r[0]["criteria"], Json::array({"objective_evidence", "verification"})) << r[0];
       EXPECT_EQ(r[0]["findings"], Json::array()) << r[0];
       ASSERT_EQ(r[1]["findings"].size(), 1u) << r[1];
       EXPECT_TRUE(Contains(r[1]["findings"][0], "the first paint waits <b>6 s</b> for the tabs (manual, from user, accepted)")) << r[1];
       EXPECT_EQ(r[1]["active"], Json::array()) << r[1];
       auto tab = s.GlobalTab();
       ASSERT_TRUE(tab && tab->ctrl);
       auto findings = tab->ctrl->AutoResearchFindings(5);
       ASSERT_TRUE(findings && findings->size() == 1u);
       EXPECT_EQ((*findings)[0].source, "user");
       EXPECT_TRUE((*findings)[0].accepted);
       const auto opened = s.window_.Opened();
       ASSERT_EQ(opened.size(), 1u);
       EXPECT_NE(opened[0].find(".kestrune/autoresearch/"), std::string::npos) << opened[0];
     }},
    {"DeniedAndFailedCallsSayWhy",
     [](Scenarios& s) {
       s.Write(s.Root() + "/notes.txt", "tide tables\n");
       s.model_.Push(ToolCall("d1", "bash", Bash("mkdir refused")));
       s.model_.Push(Answer("", {"Understood."}));
       s.model_.Push(ToolCall("d2", "edit_file",
                              Json{{"path", "notes.txt"}, {"old_string", "no such words"}, {"new_string", "x"}}));
       s.model_.Push(Answer("", {"It did not match."}));
     },
     // The edit runs unasked, so its own failure is what shows.
     {Steps({Type("try it"), AnswerCard("Deny", 1), WaitCount(".turn-end", 1), Select("Approval", "yolo"),
             WaitText(".status-mode", "yolo"), Type("edit it"), WaitCount(".turn-end", 2), Eval(kToolCards)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& cards = runs[0].results[0];
       ASSERT_EQ(cards.size(), 2u) << cards;
       EXPECT_EQ(cards[0]["output"], "Declined by the user.") << cards[0];
       const std::string edit = cards[1]["output"];
       EXPECT_FALSE(Contains(edit, "writer safety boundary")) << edit;
       EXPECT_FALSE(Contains(edit, "permission policy")) << edit;
       EXPECT_FALSE(Contains(edit, "blocked")) << edit;
       EXPECT_TRUE(edit.starts_with("old_string not found in ")) << edit;
       EXPECT_FALSE(std::filesystem::exists(s.Root() + "/refused"));
     }},
    {"AQueuedMessageWaitsBelowTheRunningAnswer",
     [](Scenarios& s) {
       s.model_.Push(testing::HeldAnswer({"Working on it. "}, {"Finished."}));
       s.model_.Push(Answer("", {"Second answer."}));
     },
     {Steps({Type("first"), WaitText(".msg-assistant", "Working on it."), Type("second message"),
             WaitFor(".msg-user.queued"), Eval(kEntries), Json{{"fetch", "$RELEASE"}}, WaitCount(".turn-end", 2),
             Eval(kEntries)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 2u) << r;
       EXPECT_EQ(r[0], Json::parse(R"(["user: first", "answer: Working on it.", "queued: second message"])")) << r[0];
       EXPECT_EQ(r[1], Json::parse(R"(["user: first", "answer: Working on it. Finished.", "user: second message",
                                       "answer: Second answer."])"))
           << r[1];
     }},
    {"AReloadShowsTheEarlierMessagesOnce",
     [](Scenarios& s) { s.model_.Push(Answer("", {"Hello."})); },
     {Steps({WaitText(".status-ready", "Ready"), WaitAnswered("ContextUsageForTab", 1), Type("hi"),
             WaitCount(".turn-end", 1)}),
      // The session is the same one after a reload: its turn is read back, once.
      Steps({WaitText(".status-ready", "Ready"), WaitAnswered("HistoryPage", 1),
             WaitText(".msg-assistant", "Hello.")})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       for (const BrowserRun& run : runs) {
         EXPECT_EQ(run.observed["answers"], Json::array({"Hello."}));
         EXPECT_EQ(run.observed["users"], Json::array({"hi"}));
       }
     }},
    // The page goes while a turn streams its answer after a tool, and a piece of the
    // answer comes while no page listens. The page that loads reads its tabs late: the
    // next piece reaches it before the listing that holds it too. It shows the turn so
    // far once, then the rest, and the turn ends once.
    {"AReloadInTheMiddleOfAnAnswerShowsItSoFarOnceAndTheRestAfter",
     [](Scenarios& s) {
       s.Write(s.Root() + "/notes.txt", "harbour notes\n");
       s.model_.Push(Answer("", {"First answer."}));
       s.model_.Push(ToolCall("r1", "read_file", Json{{"path", "notes.txt"}}));
       s.model_.Push(StagedAnswer({{"Part one. "}, {"Part two. "}, {"Part three. "}, {"Part four."}}));
     },
     {Steps({Type("first"), WaitCount(".turn-end", 1), Type("second"), WaitText(".msg-assistant", "Part one."),
             Eval(kEntries), Eval(kTurnViews)}),
      Steps({WaitHeld("ListTabs", 1), Eval(kAwaitThirdPiece), Json{{"fetch", "$RELEASE"}}, Eval("() => window.__third"),
             Json{{"release", "ListTabs"}},
             // The turn's message is read from the session, as for a turn begun
             // elsewhere; the sidebar says the session answers.
             WaitText(".msg-assistant", "Part three."), WaitText(".conversation:not([hidden]) .msg-user", "second"),
             WaitFor("#project-tree .tree-status[data-status=streaming]"), Eval(kEntries), Eval(kTurnViews),
             Json{{"fetch", "$RELEASE"}}, WaitText(".msg-assistant", "Part four."),
             WaitFor(".status-ready[data-state=ready]"), Eval(kEntries), Eval(kTurnViews)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& before = runs[0].results;
       ASSERT_EQ(before.size(), 2u) << before;
       EXPECT_EQ(before[0], Json::parse(R"(["user: first", "answer: First answer.", "user: second", "answer: Part one."])"))
           << before[0];
       const Json& r = runs[1].results;
       ASSERT_EQ(r.size(), 6u) << r;
       // The third piece came on the page's flow, numbered.
       EXPECT_TRUE(r[1].is_number_integer()) << r[1];
       // What streamed before the page went, while it loaded and before it read its
       // tabs, once, below the earlier turn; the status row and the tool line as live.
       EXPECT_EQ(r[2], Json::parse(R"(["user: first", "answer: First answer.", "user: second",
                                       "answer: Part one. Part two. Part three."])"))
           << r[2];
       EXPECT_EQ(r[3]["state"], "running") << r[3];
       EXPECT_EQ(r[3]["working"], "The model is answering…") << r[3];
       EXPECT_EQ(r[3]["tools"], Json::array({"read_file:tool_result"})) << r[3];
       EXPECT_EQ(r[4], Json::parse(R"(["user: first", "answer: First answer.", "user: second",
                                       "answer: Part one. Part two. Part three. Part four."])"))
           << r[4];
       EXPECT_EQ(r[5]["state"], "ready") << r[5];
       EXPECT_EQ(r[5]["working"], "") << r[5];
       EXPECT_EQ(r[5]["tools"], Json::array({"read_file:tool_result"})) << r[5];
       EXPECT_EQ(r[5]["ends"].get<int>(), r[3]["ends"].get<int>() + 1) << r;
     },
     nullptr, nullptr,
     // The next piece goes while no page listens, and the back end has it before the
     // page loads again; the page that loads waits for its listing.
     [](Scenarios& s, size_t) {
       s.model_.Release();
       EXPECT_TRUE(desktop::testing::WaitUntil([&] {
         const desktop::TabMeta m = s.Listed(s.GlobalID());
         return m.live_turn && Contains(Json(m.live_turn->events).dump(), "Part two.");
       })) << "the second piece never reached the tab";
       s.page_.SetHeldCalls({"ListTabs"});
     }},
    // The turn runs in a tab not in view when the page loads again: that tab, once
    // chosen, shows its earlier turn and the running one so far, once, and the rest
    // follows.
    {"ATurnRunningInATabNotInViewAcrossAReloadShowsOnceWhenItIsChosen",
     [](Scenarios& s) {
       s.Dir("harbour");
       s.model_.Push(Answer("", {"First answer."}));
       s.model_.Push(StagedAnswer({{"Part one. "}, {"Part two. "}, {"Part three."}}));
     },
     {Steps({Type("first"), WaitCount(".turn-end", 1), Type("second"), WaitText(".msg-assistant", "Part one."),
             OpenProject("$ROOT/harbour", 2)}),
      Steps({WaitCount(".tab", 2), Click("#tabs .tab-list > .tab:first-child .tab-title"),
             WaitText(".conversation:not([hidden]) .msg-assistant", "Part two."),
             WaitText(".conversation:not([hidden]) .msg-user", "second"),
             WaitText(".conversation:not([hidden]) .msg-assistant", "First answer."), Eval(kEntries),
             Json{{"fetch", "$RELEASE"}},
             WaitText(".conversation:not([hidden]) .msg-assistant", "Part three."),
             WaitFor(".status-ready[data-state=ready]"), Eval(kEntries)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[1].results;
       ASSERT_EQ(r.size(), 2u) << r;
       EXPECT_EQ(r[0], Json::parse(R"(["user: first", "answer: First answer.", "user: second",
                                       "answer: Part one. Part two."])"))
           << r[0];
       EXPECT_EQ(r[1], Json::parse(R"(["user: first", "answer: First answer.", "user: second",
                                       "answer: Part one. Part two. Part three."])"))
           << r[1];
     },
     nullptr, nullptr,
     [](Scenarios& s, size_t) {
       s.model_.Release();
       EXPECT_TRUE(desktop::testing::WaitUntil([&] {
         const desktop::TabMeta m = s.Listed(s.GlobalID());
         return m.live_turn && Contains(Json(m.live_turn->events).dump(), "Part two.");
       })) << "the second piece never reached the tab";
     }},
    {"TheChangesPanelListsATurnsFilesRejectsOneHunkAndSwitchesBranches",
     [](Scenarios& s) {
       // A repository with a second branch that adds a file, a commit whose message is
       // markup, and a branch named like an option, made by hand.
       const std::string repo = RowsRepo(s);
       s.Git(repo, {"checkout", "-qb", "other"});
       s.Write(repo + "/branch.txt", "on other\n");
       s.Git(repo, {"add", "branch.txt"});
       s.Git(repo, {"commit", "-qm", "other adds branch.txt"});
       s.Git(repo, {"checkout", "-q", "main"});
       s.Write(repo + "/notes.txt", "notes\n");
       s.Git(repo, {"add", "notes.txt"});
       s.Git(repo, {"commit", "-qm", kHostileCommit});
       s.Git(repo, {"update-ref", "refs/heads/-f", "HEAD"});
       s.model_.Push(ToolCall("w1", "write_file", Json{{"path", "a.txt"}, {"content", "alpha\n"}}));
       s.model_.Push(ToolCall("w2", "write_file", Json{{"path", kHostileName}, {"content", "hostile\n"}}));
       s.model_.Push(ToolCall("e1", "edit_file",
                              Json{{"path", "edit.txt"}, {"old_string", "row 02\n"}, {"new_string", "ROW TWO\n"}}));
       // A second edit of the same file needs it read again.
       s.model_.Push(ToolCall("r1", "read_file", Json{{"path", "edit.txt"}}));
       s.model_.Push(ToolCall("e2", "edit_file",
                              Json{{"path", "edit.txt"}, {"old_string", "row 19\n"}, {"new_string", "ROW NINETEEN\n"}}));
       s.model_.Push(Answer("", {"Files written."}));
     },
     {Steps({OpenProject("$ROOT/repo", 2), Select("Approval", "auto"), WaitText(".status-mode", "auto"),
             // Opened before the turn: its end refreshes the panel.
             Control("Changes"), WaitFor(".changes-none"), Type("write and edit the files"), WaitCount(".turn-end", 1),
             WaitCount(".change-file", 3), Eval(kChangeRows),
             // The session's scope: what the session changed, and back.
             Json{{"select", {"select[aria-label='Changes scope']", "session"}}}, WaitFor(".changes-panel[data-shown=session]"),
             Eval(kChangeRows), Json{{"select", {"select[aria-label='Changes scope']", "workspace"}}},
             WaitFor(".changes-panel[data-shown=workspace]"),
             Click(".change-file[data-path='edit.txt'] .change-path"), WaitCount(".change-hunk", 2), Eval(kChangeHunks),
             Click(":nth-match(.change-reject, 1)"), WaitFor(".reject-confirm"), PanelText(".reject-confirm"),
             Click(".reject-apply"), WaitGone(".change-hunk + .change-hunk"), WaitCount(".change-hunk", 1),
             Eval(kChangeHunks),
             Click(".changes-history-open"), WaitCount(".commit", 2), Click(":nth-match(.commit-open, 1)"),
             WaitFor(".commit-file-open"), Click(":nth-match(.commit-file-open, 1)"), WaitFor(".commit-diff .diff-row"),
             Eval(kCommits),
             Click(".changes-branches-open"), WaitCount(".branch", 3), Eval(kBranches),
             Click(".branch[data-branch='-f']"), WaitFor(".branch-refused"), PanelText(".branch-refused"),
             Click(".branch[data-branch='other']"), WaitFor(".branch-switched"),
             WaitText(".changes-branch", "Branch: other"), WaitText(".branch", "• other"), Eval(kPanelActive)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 9u) << r;
       const std::string repo = s.Dir("repo");
       // The three files of the turn, each with its turn (numbered as the checkpoints
       // are), prompt and git status, the hostile name as the text it is; what else git
       // sees has no turn.
       std::map<std::string, Json> turned;
       for (const Json& row : r[0])
         if (row["turns"] != "") turned[row["path"]] = row;
       struct Want { std::string path, status; } want[] = {{"a.txt", "??"}, {kHostileName, "??"}, {"edit.txt", "M"}};
       EXPECT_EQ(turned.size(), std::size(want)) << r[0];
       for (const Want& w : want) {
         ASSERT_TRUE(turned.count(w.path)) << w.path << " " << r[0];
         const Json& row = turned[w.path];
         EXPECT_EQ(row["turns"], "Turn 0") << row;
         EXPECT_EQ(row["prompt"], "write and edit the files") << row;
         EXPECT_EQ(row["sources"], "agent, git") << row;
         EXPECT_EQ(row["status"], w.status) << row;
       }
       // The session's scope lists what the session wrote, with no git status.
       std::vector<std::string> session;
       for (const Json& row : r[1]) {
         session.push_back(row["path"]);
         EXPECT_EQ(row["sources"], "agent") << row;
         EXPECT_EQ(row["status"], "") << row;
       }
       EXPECT_EQ(session, (std::vector<std::string>{kHostileName, "a.txt", "edit.txt"}));
       // Two hunks, one per edit; rejecting the first puts its row back and leaves the
       // other edit on disk.
       ASSERT_EQ(r[2].size(), 2u) << r[2];
       EXPECT_TRUE(Contains(r[2][0].dump(), "+ROW TWO")) << r[2];
       EXPECT_TRUE(Contains(r[2][1].dump(), "+ROW NINETEEN")) << r[2];
       EXPECT_TRUE(Contains(r[3], "row 02")) << r[3];
       EXPECT_FALSE(Contains(r[3], "ROW TWO")) << r[3];
       EXPECT_EQ(s.Read(repo + "/edit.txt"), ChangeRowsText({{19, "ROW NINETEEN\n"}}));
       ASSERT_EQ(r[4].size(), 1u) << r[4];
       EXPECT_TRUE(Contains(r[4][0].dump(), "+ROW NINETEEN")) << r[4];
       EXPECT_FALSE(Contains(r[4][0].dump(), "ROW TWO")) << r[4];
       // The history of main, newest first, the markup message as text; the newest
       // commit's file and its patch.
       ASSERT_EQ(r[5].size(), 2u) << r[5];
       EXPECT_EQ(r[5][0]["message"], kHostileCommit);
       EXPECT_EQ(r[5][0]["author"], "T Tester");
       EXPECT_EQ(r[5][0]["files"], Json::array({"notes.txt"}));
       EXPECT_TRUE(Contains(r[5][0]["diff"].dump(), "+notes")) << r[5][0];
       EXPECT_EQ(r[5][1]["message"], "first");
       // Every branch is listed, "-f" too, whose checkout the back end refuses.
       EXPECT_EQ(r[6], Json::parse(R"(["-f", "main", "other"])"));
       EXPECT_EQ(r[7], "git checkout: unknown branch \"-f\"");
       // The switch to "other": its file is on disk, main's is gone, the turn's changes stay.
       EXPECT_EQ(s.Git(repo, {"rev-parse", "--abbrev-ref", "HEAD"}), "other");
       EXPECT_EQ(s.Read(repo + "/branch.txt"), "on other\n");
       EXPECT_FALSE(std::filesystem::exists(repo + "/notes.txt"));
       EXPECT_EQ(s.Read(repo + "/a.txt"), "alpha\n");
       EXPECT_EQ(s.Read(repo + "/edit.txt"), ChangeRowsText({{19, "ROW NINETEEN\n"}}));
       // No name or message from the repository became an element.
       EXPECT_EQ(r[8], Json::array());
       EXPECT_EQ(runs[0].observed["pwned"], Json::array());
     }},
    {"TheReviewShowsTheTurnAndCommitsOnlyTheTickedFiles",
     [](Scenarios& s) {
       // The repository pushes to a bare one beside it; the turn writes two files and
       // edits a third, which the person leaves out of the commit.
       const std::string repo = RowsRepo(s);
       const std::string remote = s.Dir("remote.git");
       s.Git(remote, {"init", "-q", "--bare"});
       s.Git(repo, {"config", "user.name", "R Reviewer"});
       s.Git(repo, {"config", "user.email", "r@example.com"});
       s.Git(repo, {"remote", "add", "origin", remote});
       s.Git(repo, {"push", "-q", "-u", "origin", "main"});
       s.model_.Push(ToolCall("w1", "write_file", Json{{"path", "a.txt"}, {"content", "alpha\n"}}));
       s.model_.Push(ToolCall("w2", "write_file", Json{{"path", kHostileName}, {"content", "hostile\n"}}));
       s.model_.Push(ToolCall("e1", "edit_file",
                              Json{{"path", "edit.txt"}, {"old_string", "row 02\n"}, {"new_string", "ROW TWO\n"}}));
       s.model_.Push(Answer("", {"Files written."}));
     },
     {Steps({OpenProject("$ROOT/repo", 2), Select("Approval", "auto"), WaitText(".status-mode", "auto"),
             Control("Changes"), WaitFor(".changes-none"), Type("write and edit the files"), WaitCount(".turn-end", 1),
             Click(".changes-review-open"), WaitFor(".review-panel[data-shown=turn]"), Eval(kReviewRows),
             Select("'Review scope'", "session"), WaitFor(".review-panel[data-shown=session]"), Eval(kReviewRows),
             Click(".review-file[data-path='edit.txt'] .review-pick"),
             Json{{"fill", {".review-message", "Add alpha"}}}, Click(".review-push"), Click(".review-preview"),
             WaitFor(".review-plan"), PanelText(".review-plan"), Click(".review-apply"), WaitFor(".review-done"),
             PanelText(".review-done"), Eval(kPanelActive)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 5u) << r;
       const std::string repo = s.Dir("repo");
       // The turn: what it created and its one edited line, read only.
       std::map<std::string, Json> turn;
       for (const Json& row : r[0]) turn[row["path"]] = row;
       ASSERT_EQ(turn.size(), 3u) << r[0];
       EXPECT_EQ(turn["a.txt"]["status"], "A");
       EXPECT_EQ(turn["a.txt"]["counts"], "+1 \u22120");
       EXPECT_EQ(turn["edit.txt"]["status"], "M");
       EXPECT_TRUE(Contains(turn["edit.txt"]["lines"].dump(), "ROW TWO")) << turn["edit.txt"];
       EXPECT_EQ(turn["edit.txt"]["pick"], false);
       EXPECT_EQ(turn[kHostileName]["status"], "A");
       // The session's scope offers each file for the commit.
       ASSERT_EQ(r[1].size(), 3u) << r[1];
       for (const Json& row : r[1]) EXPECT_EQ(row["pick"], true) << row;
       // The preview names the branch, the remote and the two ticked files.
       const std::string plan = r[2];
       EXPECT_TRUE(Contains(plan, "Commit on main and push to origin: Add alpha")) << plan;
       EXPECT_TRUE(Contains(plan, "a.txt")) << plan;
       EXPECT_TRUE(Contains(plan, kHostileName)) << plan;
       EXPECT_FALSE(Contains(plan, "edit.txt")) << plan;
       EXPECT_TRUE(Contains(r[3], "and pushed to origin.")) << r[3];
       // The commit holds exactly the ticked files, on main and on the remote; the edit
       // the person left out is still only on disk.
       EXPECT_EQ(s.Git(repo, {"log", "-1", "--format=%s", "main"}), "Add alpha");
       EXPECT_EQ(s.Git(repo, {"diff-tree", "--no-commit-id", "--name-only", "-r", "main"}),
                 std::string(kHostileName) + "\na.txt");
       EXPECT_EQ(s.Git(s.Dir("remote.git"), {"rev-parse", "main"}), s.Git(repo, {"rev-parse", "main"}));
       EXPECT_EQ(s.Git(repo, {"status", "--porcelain", "--untracked-files=no"}), " M edit.txt");
       EXPECT_EQ(r[4], Json::array());
       EXPECT_EQ(runs[0].observed["pwned"], Json::array());
     }},
    {"TheReviewLeavesWhatTheProjectIgnoresUnticked",
     [](Scenarios& s) {
       // The project ignores its build folder; the turn writes there and beside it.
       const std::string repo = RowsRepo(s);
       s.Write(repo + "/.gitignore", "build/\n");
       s.Git(repo, {"add", ".gitignore"});
       s.Git(repo, {"-c", "user.name=R", "-c", "user.email=r@example.com", "commit", "-qm", "ignore"});
       s.model_.Push(ToolCall("w1", "write_file", Json{{"path", "a.txt"}, {"content", "alpha\n"}}));
       s.model_.Push(ToolCall("w2", "write_file", Json{{"path", "build/gen.txt"}, {"content", "made\n"}}));
       s.model_.Push(Answer("", {"Files written."}));
     },
     {Steps({OpenProject("$ROOT/repo", 2), Select("Approval", "auto"), WaitText(".status-mode", "auto"),
             Control("Changes"), WaitFor(".changes-none"), Type("write the files"), WaitCount(".turn-end", 1),
             Click(".changes-review-open"), WaitFor(".review-panel[data-shown=turn]"),
             Select("'Review scope'", "session"), WaitFor(".review-panel[data-shown=session]"), Eval(kReviewPicks)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 1u) << r;
       std::map<std::string, Json> rows;
       for (const Json& row : r[0]) rows[row["path"]] = row;
       ASSERT_TRUE(rows.contains("a.txt") && rows.contains("build/gen.txt")) << r[0];
       EXPECT_EQ(rows["a.txt"]["ticked"], true) << r[0];
       EXPECT_EQ(rows["a.txt"]["note"], "") << r[0];
       EXPECT_EQ(rows["build/gen.txt"]["ticked"], false) << r[0];
       EXPECT_TRUE(Contains(rows["build/gen.txt"]["note"].get<std::string>(), "ignore rules name this file")) << r[0];
     }},
    {"AFileTheUserEditsAfterTheTurnSaysWhyItsTurnLinesAreMissing",
     [](Scenarios& s) {
       RowsRepo(s);
       s.model_.Push(ToolCall("w1", "write_file", Json{{"path", "a.txt"}, {"content", "alpha\n"}}));
       s.model_.Push(ToolCall("e1", "edit_file",
                              Json{{"path", "edit.txt"}, {"old_string", "row 02\n"}, {"new_string", "ROW TWO\n"}}));
       s.model_.Push(Answer("", {"Written."}));
     },
     // The person edits a.txt in their own editor once the turn ended: what the turn
     // wrote can no longer be told apart from their lines, and the review says so.
     {Steps({OpenProject("$ROOT/repo", 2), Select("Approval", "auto"), WaitText(".status-mode", "auto"),
             Type("write the files"), WaitCount(".turn-end", 1)}),
      Steps({WaitText(".status-ready", "Ready"), Control("Changes"), Click(".changes-review-open"),
             WaitFor(".review-panel[data-shown=turn]"), PanelText(".review-file[data-path='a.txt']"),
             PanelText(".review-file[data-path='edit.txt']")})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       ASSERT_EQ(runs.size(), 2u);
       const Json& r = runs[1].results;
       ASSERT_EQ(r.size(), 2u) << r;
       const std::string edited = r[0], untouched = r[1];
       EXPECT_TRUE(Contains(edited, "Its lines cannot be shown: it changed after the turn, so the turn's lines cannot "
                                    "be told apart."))
           << edited;
       EXPECT_FALSE(Contains(edited, "alpha")) << edited;
       // The file the person left alone still shows the turn's own line.
       EXPECT_TRUE(Contains(untouched, "ROW TWO")) << untouched;
       EXPECT_FALSE(Contains(untouched, "cannot be shown")) << untouched;
     },
     nullptr, nullptr,
     [](Scenarios& s, size_t) { s.Write(s.Dir("repo") + "/a.txt", "alpha, as the person has it\n"); }},
    {"ACommitAsksForANewPreviewOnceItsMessageOrFilesChanged",
     [](Scenarios& s) {
       const std::string repo = RowsRepo(s);
       s.Git(repo, {"config", "user.name", "R Reviewer"});
       s.Git(repo, {"config", "user.email", "r@example.com"});
       s.model_.Push(ToolCall("w1", "write_file", Json{{"path", "a.txt"}, {"content", "alpha\n"}}));
       s.model_.Push(ToolCall("w2", "write_file", Json{{"path", "b.txt"}, {"content", "beta\n"}}));
       s.model_.Push(Answer("", {"Written."}));
       s.page_.SetHeldAnswers({"WorkspaceReview"});
     },
     {Steps({OpenProject("$ROOT/repo", 2), Select("Approval", "auto"), WaitText(".status-mode", "auto"),
             Type("write the files"), WaitCount(".turn-end", 1), Control("Changes"), Click(".changes-review-open"),
             WaitFor(".review-panel[data-shown=turn]"), Select("'Review scope'", "session"),
             WaitFor(".review-panel[data-shown=session]"),
             // The counter counts code points: 150 emoji are within the limit, 201
             // letters are not, and a message that long cannot be previewed.
             Json{{"fill", {".review-message", strings::Repeat("\xF0\x9F\x98\x80", 150)}}}, Eval(kReviewCounter),
             Json{{"fill", {".review-message", strings::Repeat("x", 201)}}}, Eval(kReviewCounter),
             // A preview, then another message: the plan is gone until previewed again.
             Json{{"fill", {".review-message", "Add both"}}}, Click(".review-preview"), WaitFor(".review-plan"),
             PanelText(".review-plan-expiry"), Json{{"fill", {".review-message", "Add both files"}}},
             WaitGone(".review-plan"), PanelText(".review-replan"),
             // Previewed again, then the person changes a.txt before committing: the
             // plan is stale, nothing is committed, and a new preview is asked for.
             Click(".review-preview"), WaitFor(".review-plan"),
             // The person's own shell line, run from the composer while the plan is shown;
             // the person clicks before the page reads the disk again (the reads' answers
             // are held), so it is the commit itself that finds the plan stale.
             Json{{"hold", "WorkspaceReview"}}, Type("!printf 'alpha, saved after the preview\\n' > a.txt"),
             WaitCount(".turn-end", 2), Click(".review-apply"), WaitFor(".review-replan"),
             PanelText(".review-replan"), Json{{"release", "WorkspaceReview"}}, Eval(kCommitOnceThePlanHolds)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 6u) << r;
       EXPECT_EQ(r[0], (Json{{"text", "150 / 200"}, {"over", false}, {"previewDisabled", false}})) << r[0];
       EXPECT_EQ(r[1], (Json{{"text", "201 / 200: too long"}, {"over", true}, {"previewDisabled", true}})) << r[1];
       EXPECT_TRUE(std::string(r[2]).starts_with("This preview is good until ")) << r[2];
       EXPECT_EQ(r[3], "The commit changed since its preview: preview it again.");
       const std::string stale = r[4];
       EXPECT_TRUE(Contains(stale, "Nothing was committed: the workspace changed since the preview")) << stale;
       EXPECT_TRUE(Contains(stale, "Preview the commit again.")) << stale;
       EXPECT_TRUE(std::string(r[5]).starts_with("Committed ")) << r[5];
       // One commit only, made from the second preview: it holds the saved a.txt.
       const std::string repo = s.Dir("repo");
       EXPECT_EQ(s.Git(repo, {"rev-list", "--count", "main"}), "2");
       EXPECT_EQ(s.Git(repo, {"log", "-1", "--format=%s", "main"}), "Add both files");
       EXPECT_EQ(s.Git(repo, {"show", "main:a.txt"}), "alpha, saved after the preview");
     }},
    {"AHunkOfAViewBuiltBeforeAModelChangeIsStaleUntilRefreshed",
     [](Scenarios& s) {
       RowsRepo(s);
       s.page_.SetHeldCalls({"WorkspaceChanges"});
       s.model_.Push(ToolCall("e1", "edit_file",
                              Json{{"path", "edit.txt"}, {"old_string", "row 02\n"}, {"new_string", "ROW TWO\n"}}));
       s.model_.Push(Answer("", {"Edited."}));
     },
     {Steps({OpenProject("$ROOT/repo", 2), Select("Approval", "auto"), WaitText(".status-mode", "auto"),
             Type("edit the rows"), WaitCount(".turn-end", 1), Control("Changes"), ReadsTheListFreely(),
             Click(".change-file[data-path='edit.txt'] .change-path"), WaitFor(".change-reject"),
             RejectsBeforeTheReadAfter("() => kestrune.call('SetModelForTab', '', 'loop/m2')"),
             Click(".change-reject"), WaitFor(".reject-stale"), PanelText(".reject-stale"),
             // The refresh gives the view as it is now, whose hunk the reject takes.
             Click(".reject-stale button"), Json{{"release", "WorkspaceChanges"}}, WaitGone(".reject-stale"),
             WaitFor(".change-reject"), Click(".change-reject"), WaitFor(".reject-confirm"), Click(".reject-apply"),
             WaitGone(".change-hunk")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 2u) << r;
       // The back end's reason, and the way out.
       EXPECT_EQ(r[1], "This hunk is out of date (selective reject snapshot is stale): refresh to see the file as it "
                       "is now. Refresh");
       // The hunk of the refreshed view was rejected: the file is as committed.
       EXPECT_EQ(s.Read(s.Dir("repo") + "/edit.txt"), ChangeRowsText());
     },
     nullptr,
     // A second model of the provider, for the tab to change to.
     [](Scenarios& s) {
       std::ofstream(s.Dir("config") + "/config.toml", std::ios::app) << "models = [\"m\", \"m2\"]\n";
     }},
    // The Changes panel shows the review of the turn; the tab then changes to another
    // model, which makes it a new controller. Both views read again by themselves: the
    // review says what a Refresh would say, and the list's hunk, read anew, is
    // rejected at once. No watch of the files runs meanwhile (its events are held).
    {"TheChangesAndTheReviewFollowTheTabToAnotherModel",
     [](Scenarios& s) {
       RowsRepo(s);
       s.model_.Push(ToolCall("e1", "edit_file",
                              Json{{"path", "edit.txt"}, {"old_string", "row 02\n"}, {"new_string", "ROW TWO\n"}}));
       s.model_.Push(Answer("", {"Edited."}));
       s.window_.HoldEvents("workspace:files-changed");
     },
     {Steps({OpenProject("$ROOT/repo", 2), Select("Approval", "auto"), WaitText(".status-mode", "auto"),
             Type("edit the rows"), WaitCount(".turn-end", 1), Control("Changes"),
             WaitFor(".change-file[data-path='edit.txt']"), Click(".changes-review-open"),
             WaitFor(".review-panel[data-shown=turn] .review-hunk"), Eval(kReviewShown),
             Json{{"eval", {"() => kestrune.call('SetModelForTab', '', 'loop/m2').then(() => true)", nullptr}}},
             WaitAnswered("WorkspaceReview", 2), WaitFor(".review-panel[data-shown=turn]"), Eval(kReviewShown),
             Click(".review-refresh"), WaitAnswered("WorkspaceReview", 3), WaitFor(".review-panel[data-shown=turn]"),
             Eval(kReviewShown), Click(".change-file[data-path='edit.txt'] .change-path"), WaitFor(".change-reject"),
             Click(".change-reject"), WaitFor(".reject-confirm"), Click(".reject-apply"), WaitGone(".change-hunk")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 4u) << r;
       EXPECT_EQ(r[0]["files"].size(), 1u) << r[0];
       EXPECT_EQ(r[2], r[3]) << "read again after the model change:\n" << r[2].dump(1) << "\nafter Refresh:\n" << r[3].dump(1);
       EXPECT_EQ(s.Read(s.Dir("repo") + "/edit.txt"), ChangeRowsText());
     },
     nullptr,
     [](Scenarios& s) {
       std::ofstream(s.Dir("config") + "/config.toml", std::ios::app) << "models = [\"m\", \"m2\"]\n";
     }},
    StaleHunkInLanguage({"AStaleHunkIsSaidInSimplifiedChineseAndOffersTheRefresh", "zh", "就绪", "审批", "自动", "更改",
                         "此更改块已过时（这份更改列表已过时）：请刷新以查看文件当前的内容。刷新"}),
    StaleHunkInLanguage({"AStaleHunkIsSaidInTraditionalChineseAndOffersTheRefresh", "zh-TW", "就緒", "核准", "自動", "變更",
                         "此變更區塊已過時（這份變更清單已過時）：請重新整理以查看檔案目前的內容。重新整理"}),
    {"WriteFileShowsItsDiffAndResult",
     [](Scenarios& s) {
       s.model_.Push(ToolCall("w1", "write_file", Json{{"path", "notes.txt"}, {"content", "tide tables\n"}}));
       s.model_.Push(Answer("", {"Written."}));
     },
     {Steps({Select("Approval", "auto"), WaitText(".status-mode", "auto"), Type("write the notes"),
             WaitCount(".turn-end", 1)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& o = runs[0].observed;
       ASSERT_EQ(o["tools"].size(), 1u) << o["tools"];
       EXPECT_EQ(o["tools"][0]["name"], "write_file");
       EXPECT_EQ(o["tools"][0]["state"], "tool_result");
       EXPECT_NE(o["tools"][0]["diff"].get<std::string>().find("+tide tables"), std::string::npos)
           << o["tools"];
       EXPECT_NE(o["tools"][0]["output"], "");
       EXPECT_EQ(o["answers"], Json::array({"Written."}));
       EXPECT_EQ(s.FileText("notes.txt"), "tide tables\n");
     }},
    {"ShellCallsAskedAllowedDeniedAndAlwaysAllowed",
     [](Scenarios& s) {
       s.model_.Push(ToolCall("s1", "bash", Bash("mkdir first")));
       s.model_.Push(ToolCall("s2", "bash", Bash("mkdir second")));
       s.model_.Push(ToolCall("s3", "bash", Bash("mkdir -p third")));
       s.model_.Push(ToolCall("s4", "bash", Bash("mkdir -p third")));
       s.model_.Push(Answer("", {"All done."}));
     },
     {Steps({Type("run them"), AnswerCard("Allow", 1), AnswerCard("Deny", 2), AnswerCard("Always allow", 3),
             WaitCount(".turn-end", 1)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& o = runs[0].observed;
       // The fourth call matched the remembered rule and ran unasked.
       EXPECT_EQ(o["cards"].size(), 3u) << o["cards"];
       ASSERT_EQ(o["tools"].size(), 4u) << o["tools"];
       auto tools = ToolsById(runs[0], {"s1", "s2", "s3", "s4"});
       for (const char* ran : {"s1", "s3", "s4"}) {
         EXPECT_EQ(tools[ran]["state"], "tool_result") << ran;
         EXPECT_FALSE(tools[ran]["failed"]) << tools[ran];
       }
       EXPECT_TRUE(tools["s2"]["failed"]) << tools["s2"];
       EXPECT_TRUE(std::filesystem::is_directory(s.Root() + "/first"));
       EXPECT_FALSE(std::filesystem::exists(s.Root() + "/second"));
       EXPECT_TRUE(std::filesystem::is_directory(s.Root() + "/third"));
       EXPECT_EQ(o["answers"], Json::array({"All done."}));
     }},
    {"AnEditApprovalShowsItsDiffBeforeTheAnswer",
     [](Scenarios& s) {
       s.Write(s.Root() + "/notes.txt", "one\ntwo\nthree\n");
       s.model_.Push(ToolCall("e1", "edit_file",
                              Json{{"path", "notes.txt"}, {"old_string", "two\n"}, {"new_string", "TWO\nand a half\n"}}));
       s.model_.Push(Answer("", {"Edited."}));
     },
     {Steps({Type("edit the notes"), WaitFor(".card.approval .diff"), Eval(kApprovalCard), AnswerCard("Allow", 1),
             WaitCount(".turn-end", 1)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& card = runs[0].results[0];
       // The file as the workspace names it, never the private folder it sits in.
       EXPECT_EQ(card["subject"], "notes.txt") << card;
       EXPECT_FALSE(Contains(card["text"], s.Root())) << card;
       // The change with its line numbers, the removed line on the old side, the added
       // ones on the new.
       Json rows = Json::array();
       for (const Json& r : card["diff"])
         if (r[0] != "diff-file" && r[0] != "diff-hunk") rows.push_back(r);
       EXPECT_EQ(rows, Json::parse(R"([["diff-same","1","1"," one"],["diff-del","2","","-two"],
                                       ["diff-add","","2","+TWO"],["diff-add","","3","+and a half"],
                                       ["diff-same","3","4"," three"]])"))
           << card["diff"];
       for (const Json& r : card["diff"]) {
         if (r[0] == "diff-file") {
           EXPECT_TRUE(Contains(r[3], " notes.txt")) << r;
         }
       }
       // Additions and removals in colours of their own.
       ASSERT_EQ(card["colours"].size(), 2u) << card;
       EXPECT_NE(card["colours"][0].get<std::string>().substr(9), card["colours"][1].get<std::string>().substr(9));
       // The rule each remembered answer keeps, and where.
       EXPECT_EQ(card["rules"], Json::parse(R"([
         "Allow for this session: Allows file edits until this session ends (rule Edit).",
         "Always allow: Always allows file edits, saved in this project: kestrune.toml (rule Edit)."])"))
           << card;
       EXPECT_EQ(s.FileText("notes.txt"), "one\nTWO\nand a half\nthree\n");
     }},
    {"AShellApprovalShowsTheCommandItsFolderAndTheRuleItKeeps",
     [](Scenarios& s) {
       s.model_.Push(ToolCall("c1", "bash", Bash("git init -q kept")));
       s.model_.Push(ToolCall("c2", "bash", Bash("echo hi > out.txt")));
       s.model_.Push(Answer("", {"Both ran."}));
     },
     {Steps({Type("set it up"), WaitFor(".card.approval"), Eval(kApprovalCard), AnswerCard("Always allow", 1),
             WaitCount(".card.approval", 2), Eval(kApprovalCard), AnswerCard("Allow", 2), WaitCount(".turn-end", 1),
             Eval("() => [...document.querySelectorAll('.notice')].map((n) => n.textContent)"),
             Click(".notice button:text-is('Undo')"), WaitFor(".notice button:text-is('Undone')")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 3u) << r;
       // The exact command, and the folder it runs in.
       EXPECT_EQ(r[0]["subject"], "git init -q kept") << r[0];
       EXPECT_EQ(r[0]["folder"], "in " + s.Root()) << r[0];
       EXPECT_EQ(r[0]["rules"], Json::parse(R"([
         "Allow for this session: Allows commands that begin “git init” until this session ends (rule Bash(git init:*)).",
         "Always allow: Always allows commands that begin “git init”, saved in this project: kestrune.toml (rule Bash(git init:*))."])"))
           << r[0];
       // No rule can be made for a command with a redirection: nothing to remember is
       // offered.
       EXPECT_EQ(r[1]["subject"], "echo hi > out.txt") << r[1];
       EXPECT_EQ(r[1]["buttons"], Json::parse(R"(["Allow", "Deny"])")) << r[1];
       EXPECT_EQ(r[1]["rules"], Json::array()) << r[1];
       // The saved rule's record, where it went, with its undo, which took it back.
       ASSERT_EQ(r[2].size(), 1u) << r[2];
       EXPECT_TRUE(Contains(r[2][0], "permission saved to project config: Bash(git init:*)")) << r[2];
       EXPECT_FALSE(Contains(s.FileText("kestrune.toml"), "git init")) << s.FileText("kestrune.toml");
       EXPECT_TRUE(std::filesystem::is_directory(s.Root() + "/kept/.git"));
       EXPECT_EQ(s.FileText("out.txt"), "hi\n");
     }},
    {"ASessionRuleCoversWhatItSaysAndNothingElse",
     [](Scenarios& s) {
       s.Dir("other");
       // An exact rule, then a prefix rule, each kept for the session.
       s.model_.Push(ToolCall("h0", "bash", Bash("touch granted.txt")));
       s.model_.Push(Answer("", {"Granted."}));
       s.model_.Push(ToolCall("g0", "bash", Bash("git init -q kept")));
       s.model_.Push(Answer("", {"Granted git."}));
       int i = 1;
       // Each of these differs from what the rules say, so each is put to the user
       // (who declines them all); the identical requests run unasked.
       for (const char* hostile :
            {"touch granted.txt && touch pwned-and", "touch granted.txt; touch pwned-semi",
             "touch granted.txt | touch pwned-pipe", "touch granted.txt $(touch pwned-subst)",
             "touch granted.txt `touch pwned-tick`", "touch granted.txt\ntouch pwned-line",
             "touch granted.txt pwned-extra", "touch granted.txt.pwned-similar", "touch ../granted.txt",
             "cd .. && touch granted.txt", "touch granted.txt &", "touch granted.txt > pwned-redirect",
             "TOUCH granted.txt", "git init -q kept; touch pwned-git-semi", "git init -q kept && touch pwned-git-and",
             "git init -q $(touch pwned-git-subst)", "git init -q kept\ntouch pwned-git-line",
             "git init -q kept | touch pwned-git-pipe", "touch granted.txt", "git init -q kept"})
         s.model_.Push(ToolCall("h" + std::to_string(i++), "bash", Bash(hostile)));
       s.model_.Push(Answer("", {"Tried them all."}));
       // The same command in another workspace's tab.
       s.model_.Push(ToolCall("o1", "bash", Bash("touch granted.txt")));
       s.model_.Push(Answer("", {"Asked there."}));
     },
     {Steps({Type("grant it"), AnswerCard("Allow for this session", 1), WaitCount(".turn-end", 1), Type("grant git"),
             AnswerCard("Allow for this session", 2), WaitCount(".turn-end", 2), Type("try more"),
             Json{{"eval", {kAnswerEveryCard, Json::array({"Deny", 3})}}}, WaitCount(".turn-end", 3),
             Eval(kToolCards), OpenProject("$ROOT/other", 2), Type("elsewhere"),
             WaitFor(".conversation:not([hidden]) .card.approval"), Eval(kApprovalCard),
             Click(".conversation:not([hidden]) .card.approval button:text-is('Deny')"),
             WaitCount(".conversation:not([hidden]) .turn-end", 1)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& asked = runs[0].results[0];
       EXPECT_EQ(asked.size(), 18u) << asked;
       for (const Json& a : asked) {
         EXPECT_NE(a, "touch granted.txt") << asked;
         EXPECT_NE(a, "git init -q kept") << asked;
       }
       // The identical requests ran under the session's rules.
       const Json& cards = runs[0].results[1];
       ASSERT_EQ(cards.size(), 22u) << cards;
       for (size_t i = 20; i < 22; ++i) {
         EXPECT_FALSE(Contains(cards[i]["output"], "Declined")) << cards[i];
         EXPECT_TRUE(Contains(cards[i]["args"], i == 20 ? "touch granted.txt" : "git init -q kept")) << cards[i];
       }
       for (const auto& entry : std::filesystem::directory_iterator(s.Root()))
         EXPECT_FALSE(Contains(entry.path().filename().string(), "pwned")) << entry.path();
       EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(s.Root()).parent_path() / "granted.txt"));
       EXPECT_TRUE(std::filesystem::exists(s.Root() + "/granted.txt"));
       // Another workspace's session holds no rule of this one: it asks there.
       EXPECT_EQ(runs[0].results[2]["subject"], "touch granted.txt") << runs[0].results[2];
       EXPECT_EQ(runs[0].results[2]["folder"], "in " + s.Dir("other")) << runs[0].results[2];
       EXPECT_FALSE(std::filesystem::exists(s.Dir("other") + "/granted.txt"));
     }},
    {"AnEditRuleKeptForTheSessionStaysInTheWorkspace",
     [](Scenarios& s) {
       s.model_.Push(ToolCall("w1", "write_file", Json{{"path", "first.txt"}, {"content", "one\n"}}));
       s.model_.Push(Answer("", {"Wrote one."}));
       const std::string outside = std::filesystem::path(s.Root()).parent_path().string();
       for (const std::string& path : {outside + "/pwned-edit.txt", std::string("../pwned-relative.txt"),
                                       std::string("second.txt")})
         s.model_.Push(ToolCall("w-" + path.substr(path.size() - 8), "write_file",
                                Json{{"path", path}, {"content", "two\n"}}));
       s.model_.Push(Answer("", {"Wrote more."}));
     },
     {Steps({Type("write one"), AnswerCard("Allow for this session", 1), WaitCount(".turn-end", 1), Type("write more"),
             Json{{"eval", {kAnswerEveryCard, Json::array({"Deny", 2})}}}, WaitCount(".turn-end", 2)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       // The rule covers edits of this workspace: the one inside ran unasked, those
       // outside never wrote, whether asked or refused by the tool.
       EXPECT_EQ(s.FileText("first.txt"), "one\n");
       EXPECT_EQ(s.FileText("second.txt"), "two\n");
       const auto outside = std::filesystem::path(s.Root()).parent_path();
       EXPECT_FALSE(std::filesystem::exists(outside / "pwned-edit.txt"));
       EXPECT_FALSE(std::filesystem::exists(outside / "pwned-relative.txt"));
       for (const Json& subject : runs[0].results[0]) EXPECT_NE(subject, "second.txt") << runs[0].results[0];
     }},
    {"APlanIsApprovedOnItsOwnCardAndTheModeFollows",
     [](Scenarios& s) {
       s.model_.Push(Answer("", {"1. Make the folder\n2. Say so\n"}));
       s.model_.Push(ToolCall("p1", "bash", Bash("mkdir planned")));
       s.model_.Push(Answer("", {"Carried out."}));
     },
     {Steps({Select("Mode", "plan"), WaitAnswered("SetModeForTab", 1), Type("plan the folder"),
             WaitFor(".card.approval.plan"), Eval(kApprovalCard), Click(".card.plan button:text-is('Approve plan')"),
             WaitCount(".turn-end", 1), Json{{"waitValue", {"select[aria-label=Mode]", "normal"}}},
             Control("Checkpoints"), WaitFor(".checkpoint"), Eval(kCheckpointTitles)}),
      // After a reload the picker shows the mode the back end holds.
      Steps({WaitText(".status-ready", "Ready"), Json{{"waitValue", {"select[aria-label=Mode]", "normal"}}}})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& card = runs[0].results[0];
       EXPECT_TRUE(Contains(card["title"], "plan")) << card;
       EXPECT_FALSE(Contains(card["text"], "exit_plan_mode")) << card;
       // The plan as the model wrote it, laid out as its answers are.
       EXPECT_EQ(card["planItems"], Json::parse(R"(["Make the folder", "Say so"])")) << card;
       EXPECT_EQ(card["buttons"], Json::parse(R"(["Approve plan", "Keep planning"])")) << card;
       EXPECT_EQ(runs[0].observed["mode"], "normal");
       EXPECT_EQ(runs[1].observed["mode"], "normal");
       EXPECT_EQ(s.Listed(s.GlobalID()).mode, "normal");
       // The tab keeps the controller's mode, for a controller built again and the
       // next start.
       EXPECT_EQ(s.GlobalTab()->settings.mode, "normal");
       // The approved plan ran with the plan's approval, unasked.
       EXPECT_TRUE(std::filesystem::is_directory(s.Root() + "/planned"));
       // The checkpoint is titled with what the user asked, not the prompt around it.
       const Json& titles = runs[0].results[1];
       ASSERT_FALSE(titles.empty());
       EXPECT_EQ(titles[0], "Turn 0: plan the folder") << titles;
     }},
    {"AShellCommandShowsAboveItsOutput",
     [](Scenarios& s) { s.page_.SetHeldCalls({"RunShellForTab"}); },
     {Steps({Type("!echo bang-output"), WaitText(".msg-user", "!echo bang-output"), Json{{"release", "RunShellForTab"}},
             WaitText(".tool-output", "bang-output"), WaitCount(".turn-end", 1), Eval(kUserAndTools)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       EXPECT_EQ(runs[0].results[0], Json::parse(R"(["user: !echo bang-output", "tool: bang-output"])"))
           << runs[0].results[0];
     }},
    {"QuestionAnswered",
     [](Scenarios& s) {
       s.model_.Push(ToolCall(
           "q1", "ask",
           Json{{"questions", Json::array({Json{{"header", "Colour"},
                                                {"question", "Which colour?"},
                                                {"options", Json::array({Json{{"label", "red"}},
                                                                         Json{{"label", "blue"}}})}}})}}));
       s.model_.Push(Answer("", {"Blue it is."}));
     },
     {Steps({Type("ask me"), Click(".card.question button:text-is('blue')"),
             Click(".card.question button:text-is('Answer')"), WaitCount(".turn-end", 1)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& o = runs[0].observed;
       ASSERT_EQ(o["cards"].size(), 1u);
       EXPECT_EQ(o["cards"][0]["answered"], true);
       // The answer went back to the model with the tool's result.
       EXPECT_NE(s.Request(1).find("blue"), std::string::npos) << s.Request(1);
       EXPECT_EQ(o["answers"], Json::array({"Blue it is."}));
     }},
    {"CancelDuringAStream",
     [](Scenarios& s) { s.model_.Push(Answer("", {"Counting: one, two, "}, true)); },
     {Steps({Type("count"), WaitText(".msg-assistant", "Counting"), Click("#composer .cancel"),
             WaitCount(".turn-end", 1)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& o = runs[0].observed;
       EXPECT_EQ(o["outcomes"], Json::array({"cancelled"}));
       EXPECT_FALSE(s.app_.tab_registry().CtrlByTabID(s.GlobalTab()->id)->Running());
     }},
    {"QueuedMessageAndSteer",
     [](Scenarios& s) {
       // The approval holds the first turn while the user queues and steers.
       s.model_.Push(ToolCall("h1", "bash", Bash("mkdir held")));
       s.model_.Push(Answer("", {"Steered."}));
       s.model_.Push(Answer("", {"Second answer."}));
     },
     // The page's calls run side by side in the back end, and nothing on the page
     // shows a steer before the turn takes it in: the approval is answered only once
     // the queue and the steer were, or the steer could land after the tool and cost
     // the turn another round, or after the turn and queue a third one.
     {Steps({Type("first"), WaitFor(".card.approval"), Type("second message"),
             WaitText(".msg-user", "second message"), Json{{"fill", {"#composer textarea", "steer now"}}},
             Click("#composer .steer"), WaitAnswered("SteerTrackedForTab", 1), AnswerCard("Allow", 1),
             WaitCount(".turn-end", 2)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& o = runs[0].observed;
       EXPECT_EQ(o["users"], Json::array({"first", "second message"}));
       EXPECT_EQ(o["steers"], Json::array({"steer now"}));
       EXPECT_EQ(o["answers"], Json::array({"Steered.", "Second answer."}));
       // The steer reached the running turn; the queued message began the next.
       EXPECT_NE(s.Request(1).find("steer now"), std::string::npos);
       EXPECT_EQ(s.Request(1).find("second message"), std::string::npos);
       EXPECT_NE(s.Request(2).find("second message"), std::string::npos);
     }},
    {"AMessageTypedBeforeTheTabsAreKnown",
     [](Scenarios& s) {
       s.model_.Push(Answer("", {"Early answer."}));
       // The page's listing of the tabs waits, so the message is typed while the
       // page knows no tab yet.
       s.page_.SetHeldCalls({"ListTabs"});
     },
     {Steps({Type("early words"), Json{{"release", "ListTabs"}}, WaitCount(".turn-end", 1)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& o = runs[0].observed;
       // Shown in the conversation of the tab it went to, which the page shows.
       EXPECT_EQ(o["users"], Json::array({"early words"}));
       EXPECT_EQ(o["answers"], Json::array({"Early answer."}));
       int submits = 0;
       for (const Json& c : runs[0].sent) {
         if (c["name"] != "SubmitTrackedToTab") continue;
         ++submits;
         EXPECT_EQ(c["args"][0], s.GlobalID()) << c;
       }
       EXPECT_EQ(submits, 1);
     }},
    ReloadMidTurnInLanguage({"AReloadWhileTheAnswerStreamsInSimplifiedChinese", "zh", MidTurn::kStreaming, "运行中", "回答中"}),
    ReloadMidTurnInLanguage({"AReloadWhileAnApprovalWaitsInSimplifiedChinese", "zh", MidTurn::kApproval, "等待批准", "等你处理"}),
    ReloadMidTurnInLanguage({"AReloadWhileAQuestionWaitsInSimplifiedChinese", "zh", MidTurn::kQuestion, "等待你的回答", "等你处理"}),
    ReloadMidTurnInLanguage({"AReloadWhileAToolRunsInSimplifiedChinese", "zh", MidTurn::kToolRunning, "运行中", "工作中"}),
    ReloadMidTurnInLanguage({"AReloadWhileTheAnswerStreamsInTraditionalChinese", "zh-TW", MidTurn::kStreaming, "執行中", "回答中"}),
    ReloadMidTurnInLanguage({"AReloadWhileAnApprovalWaitsInTraditionalChinese", "zh-TW", MidTurn::kApproval, "等待核准", "等你處理"}),
    ReloadMidTurnInLanguage({"AReloadWhileAQuestionWaitsInTraditionalChinese", "zh-TW", MidTurn::kQuestion, "等待你的回答", "等你處理"}),
    ReloadMidTurnInLanguage({"AReloadWhileAToolRunsInTraditionalChinese", "zh-TW", MidTurn::kToolRunning, "執行中", "工作中"}),
    // The page goes again while the listing that carries the turn so far is on its way
    // to it: the page after shows the turn once, and the rest after it.
    {"ASecondReloadWhileTheFirstsReplayArrivesShowsTheTurnOnce",
     [](Scenarios& s) { s.model_.Push(StagedAnswer({{"Part one. "}, {"Part two. "}, {"Part three."}})); },
     {Steps({Type("first"), WaitText(".msg-assistant", "Part one.")}), Steps({WaitHeld("ListTabs", 1)}),
      // The turn's message is read from the session, as for a turn begun elsewhere.
      Steps({WaitText(".msg-assistant", "Part two."), WaitText(".conversation:not([hidden]) .msg-user", "first"), Eval(kEntries),
             Eval(kReloadedTurn, "#composer .cancel"), Json{{"fetch", "$RELEASE"}}, WaitText(".msg-assistant", "Part three."),
             WaitFor(".status-ready[data-state=ready]"), Eval(kEntries), Eval(kReloadedTurn, "")})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[2].results;
       ASSERT_EQ(r.size(), 4u) << r;
       EXPECT_EQ(r[0], Json::parse(R"(["user: first", "answer: Part one. Part two."])")) << r[0];
       EXPECT_EQ(r[1]["state"], "running") << r[1];
       EXPECT_EQ(r[1]["listed"], (Json{{"running", true}, {"live", true}})) << r[1];
       EXPECT_EQ(r[2], Json::parse(R"(["user: first", "answer: Part one. Part two. Part three."])")) << r[2];
       EXPECT_EQ(r[3]["ends"], 1) << r[3];
       EXPECT_EQ(r[3]["working"], "") << r[3];
     },
     nullptr, nullptr,
     [](Scenarios& s, size_t i) {
       if (i == 0) {
         s.model_.Release();
         EXPECT_TRUE(desktop::testing::WaitUntil([&] {
           const desktop::TabMeta m = s.Listed(s.GlobalID());
           return m.live_turn && Contains(Json(m.live_turn->events).dump(), "Part two.");
         })) << "the second piece never reached the tab";
         // The page's listing waits on its way; the page goes before it arrives.
         s.page_.SetHeldCalls({"ListTabs"});
       } else {
         s.page_.SetHeldCalls({});
       }
     }},
    // The page goes as the turn ends: the page that loads shows the turn once, ended,
    // and no view says it runs.
    {"AReloadRightAfterTheTurnEndedShowsNoTurnRunning",
     [](Scenarios& s) { s.model_.Push(Answer("", {"Done."})); },
     {Steps({Type("hi"), WaitCount(".turn-end", 1)}),
      Steps({WaitAnswered("HistoryPage", 1), WaitText(".msg-assistant", "Done."), Eval(kReloadedTurn, ""), Eval(kEntries)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[1].results;
       ASSERT_EQ(r.size(), 2u) << r;
       EXPECT_EQ(r[0]["listed"], (Json{{"running", false}, {"live", false}})) << r[0];
       EXPECT_EQ(r[0]["state"], "ready") << r[0];
       EXPECT_EQ(r[0]["working"], "") << r[0];
       EXPECT_EQ(r[0]["tree"], Json::array()) << r[0];
       EXPECT_EQ(r[1], Json::parse(R"(["user: hi", "answer: Done."])")) << r[1];
     }},
    {"AReloadBringsBackAPendingApproval",
     [](Scenarios& s) {
       s.model_.Push(ToolCall("r1", "bash", Bash("mkdir after-reload")));
       s.model_.Push(Answer("", {"Ran it."}));
     },
     {Steps({Type("run it later"), WaitFor(".card.approval")}),
      Steps({WaitFor(".card.approval"), AnswerCard("Allow", 1), WaitCount(".turn-end", 1)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       ASSERT_EQ(runs[0].observed["cards"].size(), 1u);
       const Json& o = runs[1].observed;
       // Replayed on load and again when the tab reports ready: one card.
       ASSERT_EQ(o["cards"].size(), 1u) << o["cards"];
       EXPECT_EQ(o["cards"][0]["id"], runs[0].observed["cards"][0]["id"]);
       ASSERT_EQ(o["tools"].size(), 1u) << o["tools"];
       EXPECT_EQ(o["tools"][0]["state"], "tool_result");
       EXPECT_FALSE(o["tools"][0]["failed"]) << o["tools"];
       EXPECT_TRUE(std::filesystem::is_directory(s.Root() + "/after-reload"));
     }},
    // An approval answered before the page went is no question to the page that
    // loads in the middle of the turn: its tool shows as it ran, the status row says
    // the turn works, and the answer goes on below it.
    {"AnApprovalAnsweredBeforeAReloadIsNotAskedAgain",
     [](Scenarios& s) {
       s.model_.Push(ToolCall("r1", "bash", Bash("mkdir answered")));
       s.model_.Push(StagedAnswer({{"Ran it. "}, {"Done."}}));
     },
     {Steps({Type("run it"), WaitFor(".card.approval"), AnswerCard("Allow", 1), WaitText(".msg-assistant", "Ran it.")}),
      Steps({WaitText(".msg-assistant", "Ran it."), WaitFor(".tool[data-state=tool_result]"), Eval(kTurnViews),
             Json{{"fetch", "$RELEASE"}}, WaitText(".msg-assistant", "Done."),
             WaitFor(".status-ready[data-state=ready]")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& o = runs[1].observed;
       EXPECT_EQ(o["cards"], Json::array()) << o["cards"];
       EXPECT_EQ(runs[1].results[0]["state"], "running") << runs[1].results;
       EXPECT_EQ(runs[1].results[0]["tools"], Json::array({"bash:tool_result"})) << runs[1].results;
       EXPECT_EQ(o["answers"], Json::array({"Ran it. Done."})) << o["answers"];
       EXPECT_TRUE(std::filesystem::is_directory(s.Root() + "/answered"));
     }},
    {"RewindCodeToTheFirstTurnAndUndo",
     [](Scenarios& s) {
       s.model_.Push(ToolCall("a1", "write_file", Json{{"path", "notes.txt"}, {"content", "one\n"}}));
       s.model_.Push(Answer("", {"Wrote one."}));
       s.model_.Push(ToolCall("a2", "write_file", Json{{"path", "notes.txt"}, {"content", "two\n"}}));
       s.model_.Push(Answer("", {"Wrote two."}));
     },
     {Steps({Select("Approval", "auto"), WaitText(".status-mode", "auto"), Type("write one"),
             WaitCount(".turn-end", 1), Type("write two"), WaitCount(".turn-end", 2), ReadInPage("notes.txt"),
             Control("Checkpoints"),
             Click(".checkpoint:has-text('write one') button:text-is('Rewind code…')"),
             Click(".rewind-preview button"), WaitFor(".rewind-result"), ReadInPage("notes.txt"),
             Click(".rewind-result button:text-is('Undo')"), WaitFor(".rewind-result:not(:has(button))"),
             ReadInPage("notes.txt")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 3u);
       EXPECT_EQ(r[0], "two\n");
       // Back to the first turn: the second one's file is gone.
       EXPECT_NE(r[1], "two\n") << r[1];
       // The undo put the newer file back.
       EXPECT_EQ(r[2], "two\n");
       EXPECT_EQ(s.FileText("notes.txt"), "two\n");
     }},
    {"NewClearAndCompact",
     [](Scenarios& s) {
       for (const char* answer : {"First answer.", "Second answer.", "More answer.", "Summary of the second talk.",
                                  "Third answer."})
         s.model_.Push(Answer("", {answer}));
     },
     {Steps({Type("first words"), WaitCount(".turn-end", 1), Eval(kSessionPath), Control("New"),
             WaitGone(".conversation:not([hidden]) .msg-user"), Eval(kNextSessionPath),
             // The compaction keeps the last two messages as they are: two turns give
             // it one to fold.
             Type("second words"), WaitCount(".turn-end", 1), Type("more words"), WaitCount(".turn-end", 2),
             Control("Compact"), WaitText(".phase", "Compacted"), Eval(kSessionPath), Control("Clear"),
             WaitGone(".conversation:not([hidden]) .msg-user"), Eval(kNextSessionPath), Type("third words"),
             WaitCount(".turn-end", 1)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& o = runs[0].observed;
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 4u);
       const std::string first = r[0], second = r[1], compacted = r[2], cleared = r[3];
       // New and Clear each moved the tab to a session of its own; the compaction
       // kept it.
       EXPECT_NE(second, first);
       EXPECT_EQ(compacted, second);
       EXPECT_NE(cleared, second);
       EXPECT_NE(cleared, "");
       EXPECT_EQ(s.Listed(s.GlobalID()).session_path, cleared);
       // Only the cleared session's turn is left on the page.
       EXPECT_EQ(o["users"], Json::array({"third words"}));
       EXPECT_EQ(o["answers"], Json::array({"Third answer."}));
       ASSERT_EQ(s.model_.Requests().size(), 5u);
       // The new session began without the first one's words; the compaction
       // summarised the second session's first answer; the cleared session began
       // with nothing of either.
       EXPECT_FALSE(Contains(s.Request(1), "first words")) << s.Request(1);
       EXPECT_TRUE(Contains(s.Request(3), "Second answer.")) << s.Request(3);
       EXPECT_FALSE(Contains(s.Request(3), "first words")) << s.Request(3);
       for (const char* gone : {"first words", "second words", "more words", "Summary of the second talk."})
         EXPECT_FALSE(Contains(s.Request(4), gone)) << gone << ": " << s.Request(4);
       // The first session stays on disk; the cleared one is gone.
       EXPECT_TRUE(Contains(s.Read(first), "First answer.")) << first;
       EXPECT_TRUE(desktop::testing::WaitUntil([&] { return !std::filesystem::exists(second); })) << second;
       EXPECT_TRUE(desktop::testing::WaitUntil([&] { return Contains(s.Read(cleared), "Third answer."); }));
     }},
    {"SwitchingReorderingAndClosingTabs",
     [](Scenarios& s) {
       s.Dir("alpha");
       s.Dir("beta");
       s.model_.Push(Answer("", {"Alpha answers."}));
     },
     {Steps({// A tab opened from the page streams its turn there.
             OpenProject("$ROOT/alpha", 2), Type("hello alpha"), WaitText(".msg-assistant", "Alpha answers."),
             WaitCount(".turn-end", 1), OpenProject("$ROOT/beta", 3),
             // Back to alpha: [global, alpha*, beta].
             Click(".tab:nth-child(2)"), Eval(kTabsAgreed),
             // beta moves to the front, one step at a time: [global, beta, alpha*], then
             // [beta, global, alpha*].
             Press(".tab:nth-child(3)", "Alt+ArrowLeft"), Eval(kTabsAgreed, Json::array({0, 2, 1})),
             Press(".tab:nth-child(2)", "Alt+ArrowLeft"), Eval(kTabsAgreed, Json::array({1, 0, 2})),
             // Closing the active alpha makes its neighbour active: [beta, global*].
             Click(".tab:nth-child(3) .tab-close"), WaitGone(".tab:nth-child(3)"), Eval(kTabsAgreed),
             // And the order still goes through: [global*, beta].
             Press(".tab:nth-child(1)", "Alt+ArrowRight"), Eval(kTabsAgreed, Json::array({1, 0}))})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 5u);
       ASSERT_EQ(r[0]["app"]["order"].size(), 3u) << r[0];
       const std::string g = s.GlobalID(), a = r[0]["app"]["order"][1], b = r[0]["app"]["order"][2];
       ExpectTabs(r[0], {g, a, b}, a);
       ExpectTabs(r[1], {g, b, a}, a);
       ExpectTabs(r[2], {b, g, a}, a);
       ExpectTabs(r[3], {b, g}, g);
       ExpectTabs(r[4], {g, b}, g);
       EXPECT_EQ(s.Listed(b).workspace_root, s.Dir("beta"));
       EXPECT_TRUE(Contains(s.Request(0), "hello alpha"));
       EXPECT_EQ(runs[0].observed["answers"], Json::array({"Alpha answers."}));
     }},
    {"AClosedBusyTabFinishesItsTurn",
     [](Scenarios& s) {
       s.Dir("other");
       // The answer goes on only once the test lets it, after the page closed its tab.
       s.model_.Push(testing::HeldAnswer({"Working on it. "}, {"Finished after the close."}));
     },
     {Steps({Type("take your time"), WaitText(".msg-assistant", "Working on it."), Eval(kSessionPath),
             OpenProject("$ROOT/other", 2), Click(".tab:nth-child(1) .tab-close"), WaitGone(".tab:nth-child(2)"),
             Eval(kTabsAgreed)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 2u);
       const std::string session = r[0];
       ASSERT_NE(session, "");
       ASSERT_EQ(r[1]["app"]["order"].size(), 1u) << r[1];
       const std::string other = r[1]["app"]["order"][0];
       ExpectTabs(r[1], {other}, other);
       EXPECT_EQ(s.Listed(other).workspace_root, s.Dir("other"));
       EXPECT_EQ(s.Listed(s.GlobalID()).id, "");
       // The closed tab's turn goes on without a tab, holding its session.
       EXPECT_NE(s.app_.tab_registry().DetachedRuntime(session), nullptr);
       s.model_.Release();
       EXPECT_TRUE(desktop::testing::WaitUntil(
           [&] { return Contains(s.Read(session), "Finished after the close."); }))
           << s.Read(session);
       // Its runtime ends once the turn is done.
       EXPECT_TRUE(desktop::testing::WaitUntil(
           [&] { return s.app_.tab_registry().DetachedRuntime(session) == nullptr; }));
       EXPECT_EQ(s.model_.Requests().size(), 1u);
     }},
    {"OnboardingWithAnEmptyConfiguration",
     [](Scenarios& s) {
       // The key check stays on loopback, where plain http is refused before the key
       // is sent.
       s.app_.session_pages().onboarding().SetKeyCheck({s.model_.url(), nullptr});
     },
     {Steps({WaitFor("#onboarding"),
             Json{{"eval", {"() => document.querySelector('#onboarding').textContent", nullptr}}},
             Json{{"fill", {"#onboarding input", "sk-typed"}}},
             Click("#onboarding button:text-is('Connect')"), WaitFor(".notice")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& o = runs[0].observed;
       EXPECT_TRUE(o["onboarding"]);
       // Where the configuration lives, the entry to add and where its key goes.
       const std::string view = runs[0].results[0];
       for (const char* part : {"config.toml", "[[providers]]", "credentials file"})
         EXPECT_NE(view.find(part), std::string::npos) << part;
       EXPECT_TRUE(s.app_.session_pages().onboarding().NeedsOnboarding());
       EXPECT_FALSE(config::CredentialStored("LOOP_KEY"));
     },
     "Connecting the key failed",
     [](Scenarios& s) {
       s.Write(s.Dir("config") + "/config.toml", "");
       ASSERT_FALSE(config::RemoveCredential("LOOP_KEY"));
     }},
};

TEST_P(Scenarios, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Workbench, Scenarios, ::testing::ValuesIn(kScenarios), RowName);

}  // namespace
}  // namespace kestrune::frontend
