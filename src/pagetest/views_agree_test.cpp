// One piece of state shown alike in every view that shows it: a person changes it
// through the page, and then the tab strip, the sidebar's tree and session list, the
// status row, the conversation and the floating window are read back, not only the
// view the change was made in. Each row runs the built page in Chromium against the
// started App, its real controllers answered by the scripted model service on loopback.
#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/island/island_runtime.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/workspace/workspace_change_hooks.h"
#include "desktop/workspace/workspace_review_page.h"
#include "pagetest/page_scenarios.h"
#include "netclient/serve_test.h"
#include "proc/command.h"

namespace kestrune::frontend {
namespace {

using namespace testing;  // NOLINT: the rows read as steps

// The title every view gives the tab shown: its tab, its topic in the tree, its row
// in the session list (the fold opened first when it is closed); read until all of
// them say want, or as they stand after a long wait.
constexpr const char* kShownTitles = R"js(async (want) => {
  const fold = document.querySelector("#session-sidebar");
  if (!fold.open) fold.querySelector("summary").click();
  const text = (s) => document.querySelector(s)?.textContent ?? null;
  const read = async () => {
    const active = await kestrune.call("ListTabs").then((tabs) => tabs.find((t) => t.active));
    const row = [...document.querySelectorAll(".session-list .session-row")].find((r) => r.dataset.path === active.sessionPath);
    return {
      tab: text("#tabs .tab.active .tab-title"),
      tree: text(`#project-tree .tree-topic[data-topic='${active.topicId}'] .tree-label`),
      session: row?.querySelector(".session-title")?.textContent ?? null,
    };
  };
  let now = await read();
  for (const end = Date.now() + 60000; Date.now() < end && Object.values(now).some((v) => v !== want); now = await read())
    await new Promise((r) => setTimeout(r, 25));
  return now;
})js";

Json AllTitled(const std::string& title) {
  return Eval(kShownTitles, title);
}

// The floating window's task title, as its snapshot holds it.
std::string IslandTitle(Scenarios& s) {
  auto island = std::dynamic_pointer_cast<desktop::DynamicIslandRuntime>(s.app_.services().island);
  return island ? island->Snapshot().task_title : "(no island)";
}

const std::string kCurrentRow = ".session-list .session-row:has(.session-marks:text('current'))";

const Scenario kNameRows[] = {
    // The first message names the new session's topic: its tab, the tree and the list
    // say so; renamed in the list while a turn runs, every view and the floating
    // window take the new name at once.
    {"ANameReachesEveryViewAtOnce",
     [](Scenarios& s) {
       s.model_.Push(Answer("", {"Noted."}));
       s.model_.Push(HeldAnswer({"Working"}, {" on it."}));
     },
     {Steps({WaitText(".status-ready", "Ready"), Click("#project-tree .tree-project[data-label='Global'] > .tree-row .tree-new-topic"),
             WaitText("#tabs .tab.active .tab-title", "New session"),
             WaitText(".status-ready", "Ready"), Type("Fix the lexer"), WaitCount(".turn-end", 1), AllTitled("Fix the lexer"), Type("And the parser"), WaitText(".msg-assistant", "Working"),
             Click(kCurrentRow + " .session-rename"),
             Json{{"fill", {".session-rename-field", "Release notes"}}}, Press(".session-rename-field", "Enter"),
             AllTitled("Release notes"),
             Json{{"fetch", "$RELEASE"}}, WaitCount(".turn-end", 2)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const BrowserRun& run = runs[0];
       const Json named = {{"tab", "Fix the lexer"},
                           {"tree", "Fix the lexer"},
                           {"session", "Fix the lexer"}};
       EXPECT_EQ(run.results[0], named);
       const Json renamed = {{"tab", "Release notes"}, {"tree", "Release notes"}, {"session", "Release notes"}};
       EXPECT_EQ(run.results[1], renamed);
       EXPECT_EQ(IslandTitle(s), "Release notes");
       // A manual name is kept: the next turn's save does not title the topic again.
       for (const auto& m : s.app_.tab_runtimes().opening().ListTabs()) {
         if (m.active) {
           EXPECT_EQ(m.topic_title, "Release notes");
         }
       }
     }},
};

// What the status row says of usage, and the floating window's task: whose tab and
// binding it is, once the row reads want (or as they stand after a long wait).
constexpr const char* kUsageShown = R"js(async (want) => {
  const usage = () => document.querySelector(".status-usage")?.textContent ?? "";
  for (const end = Date.now() + 60000; Date.now() < end && usage() !== want; )
    await new Promise((r) => setTimeout(r, 25));
  return usage();
})js";

Json UsageReads(const std::string& want) {
  return Eval(kUsageShown, want);
}

const Scenario kSwitchRows[] = {
    // The first session spends 42,640 tokens, the new one 2,760; New clears the turn's
    // count, and resuming the first brings its own total back, not the other's.
    {"TheStatusRowAndTheIslandFollowTheSessionInView",
     [](Scenarios& s) {
       s.model_.Push(WithUsage(Answer("", {"First."}), 40000, 2640));
       s.model_.Push(WithUsage(Answer("", {"Second."}), 2700, 60));
     },
     {Steps({WaitText(".status-ready", "Ready"), Type("the first"), WaitCount(".turn-end", 1),
             UsageReads("turn 42,640 tokens · session 42,640 tokens"), Control("New"), WaitCount(".turn-end", 0),
             UsageReads("session 0 tokens")}),
      Steps({WaitText(".status-ready", "Ready"), Type("the second"), WaitCount(".turn-end", 1),
             UsageReads("turn 2,760 tokens · session 2,760 tokens"), Click("#session-sidebar > summary"),
             Click(".session-list .session-row:not(:has(.session-marks)) .session-resume"),
             WaitText(".conversation:not([hidden]) .msg-user", "the first"), UsageReads("session 42,640 tokens")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       EXPECT_EQ(runs[0].results, Json::array({"turn 42,640 tokens · session 42,640 tokens", "session 0 tokens"}));
       EXPECT_EQ(runs[1].results, Json::array({"turn 2,760 tokens · session 2,760 tokens", "session 42,640 tokens"}));
       ExpectIslandOfSessionInView(s);
     },
     nullptr, nullptr,
     // Right after New, before the next turn.
     [](Scenarios& s, size_t) { ExpectIslandOfSessionInView(s); }},
};

class SwitchPages : public Scenarios {};

TEST_P(SwitchPages, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Workbench, SwitchPages, ::testing::ValuesIn(kSwitchRows), RowName);

// The approval cards as a person sees them: whether any button still answers, what
// the card says at its end, and whether it stands before its call's result.
constexpr const char* kApprovalCards = R"js(() => [...document.querySelectorAll(".conversation:not([hidden]) .card.approval")].map((c) => {
  const tool = c.closest(".tool");
  const out = tool?.querySelector(".tool-output");
  return {
    live: [...c.querySelectorAll("button")].filter((b) => !b.disabled).map((b) => b.textContent),
    closed: c.querySelector(".card-closed")?.textContent ?? "",
    inCall: !!tool,
    beforeResult: !out || !!(c.compareDocumentPosition(out) & Node.DOCUMENT_POSITION_FOLLOWING),
  };
}))js";

const Scenario kEndedTurnRows[] = {
    // Stop while the approval waits: the card closes saying the turn was stopped, and
    // it stands inside its call, above what the call reported.
    {"AStoppedTurnsApprovalClosesSayingSo",
     [](Scenarios& s) { s.model_.Push(ToolCall("c1", "bash", Bash("mkdir never-made"))); },
     {Steps({WaitText(".status-ready", "Ready"), Type("make it"), WaitFor(".card.approval"), Eval(kApprovalCards),
             Click("#composer .cancel"), WaitCount(".turn-end", 1), WaitFor(".card.approval.answered"),
             Eval(kApprovalCards), WaitText(".status-ready", "Ready")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 2u) << r;
       ASSERT_EQ(r[0].size(), 1u) << r[0];
       EXPECT_EQ(r[0][0]["live"].front(), "Allow") << r[0];
       EXPECT_EQ(r[0][0]["live"].back(), "Deny") << r[0];
       EXPECT_TRUE(r[0][0]["inCall"]) << r[0];
       ASSERT_EQ(r[1].size(), 1u) << r[1];
       EXPECT_EQ(r[1][0]["live"], Json::array()) << r[1];
       EXPECT_EQ(r[1][0]["closed"], "Closed: the turn was stopped before this was answered.") << r[1];
       EXPECT_TRUE(r[1][0]["beforeResult"]) << r[1];
       EXPECT_FALSE(std::filesystem::exists(s.Root() + "/never-made"));
     }},
};

class EndedTurnPages : public Scenarios {};

TEST_P(EndedTurnPages, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Workbench, EndedTurnPages, ::testing::ValuesIn(kEndedTurnRows), RowName);

// The active tab's topic in the tree, beside the status row, once the row of the topic
// reads want (or as they stand after a long wait).
constexpr const char* kTopicState = R"js(async (want) => {
  const read = async () => {
    const active = await kestrune.call("ListTabs").then((tabs) => tabs.find((t) => t.active));
    const row = document.querySelector(`#project-tree .tree-topic[data-topic='${active.topicId}'] .tree-choose`);
    return {
      marks: row?.querySelector(".tree-marks")?.textContent.trim() ?? "",
      status: row?.querySelector(".tree-status")?.textContent.trim() ?? "",
      bar: document.querySelector(".status-ready").textContent,
    };
  };
  let now = await read();
  for (const end = Date.now() + 60000; Date.now() < end && JSON.stringify(now) !== JSON.stringify(want); now = await read())
    await new Promise((r) => setTimeout(r, 25));
  return now;
})js";

Json TopicReads(const std::string& marks, const std::string& status, const std::string& bar) {
  return Eval(kTopicState, Json{{"marks", marks}, {"status", status}, {"bar", bar}});
}

const Scenario kTopicStateRows[] = {
    // A new topic has done nothing; a stopped turn did not fail; a failed one says so
    // in words while the session is idle, and none of them is running.
    {"TheTreeShowsATopicAsItIsNow",
     [](Scenarios& s) { s.model_.Push(HeldAnswer({"Working"}, {" on it."})); },
     {Steps({WaitText(".status-ready", "Ready"),
             Click("#project-tree .tree-project[data-label='Global'] > .tree-row .tree-new-topic"),
             WaitText("#tabs .tab.active .tab-title", "New session"), WaitText(".status-ready", "Ready"),
             TopicReads("open", "", "Ready"), Type("first"), WaitText(".msg-assistant", "Working"),
             TopicReads("open, running", "answering", "Running"), Click("#composer .cancel"),
             WaitCount(".turn-end", 1), TopicReads("open", "", "Ready"), Type("second"), WaitCount(".turn-end", 2),
             TopicReads("open", "last turn failed", "Ready")})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 4u) << r;
       EXPECT_EQ(r[0], (Json{{"marks", "open"}, {"status", ""}, {"bar", "Ready"}}));
       EXPECT_EQ(r[1], (Json{{"marks", "open, running"}, {"status", "answering"}, {"bar", "Running"}}));
       EXPECT_EQ(r[2], (Json{{"marks", "open"}, {"status", ""}, {"bar", "Ready"}}));
       EXPECT_EQ(r[3], (Json{{"marks", "open"}, {"status", "last turn failed"}, {"bar", "Ready"}}));
     }},
};

class TopicStatePages : public Scenarios {};

TEST_P(TopicStatePages, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Workbench, TopicStatePages, ::testing::ValuesIn(kTopicStateRows), RowName);

// The review's files as listed, each with whether it is ticked and what is said of
// its lines.
constexpr const char* kReviewFiles = R"js(() => [...document.querySelectorAll(".review-panel .review-file")].map((f) => ({
  path: f.dataset.path,
  ticked: !!f.querySelector(".review-pick")?.checked,
  unavailable: f.querySelector(".review-unavailable")?.textContent ?? "",
})))js";

// A repository at dir with base.txt committed.
void CommittedRepo(Scenarios& s, const std::string& dir) {
  s.Git(dir, {"init", "-q"});
  s.Write(dir + "/base.txt", "base\n");
  s.Git(dir, {"add", "base.txt"});
  s.Git(dir, {"commit", "-qm", "first"});
}

// The review's latest turn (its prompt, and each file's lines or why they cannot be
// shown) beside the list's rows (the turns and the latest prompt of each file).
constexpr const char* kLatestTurnShown = R"js(() => ({
  prompt: document.querySelector(".review-panel .review-prompt")?.textContent ?? null,
  review: [...document.querySelectorAll(".review-panel .review-file")].map((f) => ({
    path: f.dataset.path,
    hunks: [...f.querySelectorAll(".review-hunk")].map((h) => h.innerText),
    unavailable: f.querySelector(".review-unavailable")?.textContent ?? "",
  })),
  list: [...document.querySelectorAll(".changes-files .change-file")].map((f) => ({
    path: f.dataset.path,
    turns: f.querySelector(".change-turns").textContent,
    prompt: f.querySelector(".change-prompt")?.textContent ?? "",
  })),
}))js";

const Scenario kReviewRows[] = {
    // The agent writes story.txt and the person drops notes.txt beside it. Committed
    // from the review, story.txt leaves the list at once and after a refresh; notes.txt,
    // which the agent never wrote, says so in words.
    {"TheReviewFollowsTheRepositoryAfterACommit",
     [](Scenarios& s) {
       const std::string repo = s.Dir("repo");
       s.Git(repo, {"init", "-q"});
       s.Git(repo, {"config", "user.name", "R Reviewer"});
       s.Git(repo, {"config", "user.email", "r@example.com"});
       s.Write(repo + "/base.txt", "base\n");
       s.Git(repo, {"add", "base.txt"});
       s.Git(repo, {"commit", "-qm", "first"});
       s.Write(repo + "/notes.txt", "the person's own notes\n");
       s.model_.Push(ToolCall("w1", "write_file", Json{{"path", "story.txt"}, {"content", "once upon a time\n"}}));
       s.model_.Push(Answer("", {"Written."}));
     },
     {Steps({OpenProject("$ROOT/repo", 2), Select("Approval", "auto"), WaitText(".status-mode", "auto"),
             Type("write the story"), WaitCount(".turn-end", 1), Control("Changes"), Click(".changes-review-open"),
             WaitFor(".review-panel[data-shown=turn]"), Select("'Review scope'", "workspace"),
             WaitFor(".review-panel[data-shown=workspace]"), Eval(kReviewFiles),
             Select("'Review scope'", "session"), WaitFor(".review-panel[data-shown=session]"), Eval(kReviewFiles),
             Json{{"fill", {".review-message", "Add the story"}}}, Click(".review-preview"), WaitFor(".review-plan"),
             Click(".review-apply"), WaitFor(".review-done"), WaitFor(".review-panel[data-shown=session]"),
             Eval(kReviewFiles), Click(".review-refresh"), WaitFor(".review-panel[data-shown=session]"),
             Eval(kReviewFiles)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 4u) << r;
       Json notes;
       for (const Json& f : r[0])
         if (f["path"] == "notes.txt") notes = f;
       ASSERT_FALSE(notes.is_null()) << r[0];
       EXPECT_EQ(notes["unavailable"],
                 "Its lines cannot be shown: the agent did not write this file, so there is no record of what it "
                 "held before.")
           << notes;
       EXPECT_EQ(r[1], Json::parse(R"([{"path": "story.txt", "ticked": true,
                                        "unavailable": "Its lines cannot be shown: the agent made it as a new file."}])"))
           << r[1];
       EXPECT_EQ(r[2], Json::array()) << r[2];
       EXPECT_EQ(r[3], Json::array()) << r[3];
       EXPECT_EQ(s.Git(s.Dir("repo"), {"log", "-1", "--format=%s"}), "Add the story");
     }},
    // The review shows the latest turn; the agent then changes the file in a turn of
    // its own, and no watch of the files tells the page during the turn (the watch's
    // events are held back: a folder the system cannot watch, say). The end of the
    // turn alone brings the review to that turn, its lines and its prompt, as it
    // brings the list, without a press of Refresh.
    {"TheReviewFollowsTheLatestTurnAtItsEndWithoutAWatch",
     [](Scenarios& s) {
       CommittedRepo(s, s.Dir("repo"));
       s.model_.Push(ToolCall("w1", "write_file", Json{{"path", "notes.txt"}, {"content", "first draft\n"}}));
       s.model_.Push(Answer("", {"Written."}));
       s.model_.Push(ToolCall("e1", "edit_file", Json{{"path", "notes.txt"}, {"old_string", "first draft"}, {"new_string", "second draft"}}));
       s.model_.Push(Answer("", {"Changed."}));
       s.window_.HoldEvents("workspace:files-changed");
     },
     {Steps({OpenProject("$ROOT/repo", 2), Select("Approval", "auto"), WaitText(".status-mode", "auto"),
             Type("write the notes"), WaitCount(".turn-end", 1), Control("Changes"),
             WaitFor(".changes-files .change-file[data-path='notes.txt']"), Click(".changes-review-open"),
             WaitFor(".review-panel[data-shown=turn] .review-file[data-path='notes.txt']"), Eval(kLatestTurnShown),
             // The panel reads the review before the list, so the list showing the
             // turn's prompt comes after the review's read.
             Type("change the notes"), WaitCount(".turn-end", 2),
             WaitText(".changes-files .change-file[data-path='notes.txt'] .change-prompt", "change the notes"),
             Eval(kLatestTurnShown)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 2u) << r;
       EXPECT_EQ(r[0]["prompt"], "write the notes") << r[0];
       // Each time one file, with the one hunk of that turn.
       const auto hunk = [](const Json& shown) -> std::string {
         if (shown["review"].size() != 1 || shown["review"][0]["path"] != "notes.txt" ||
             shown["review"][0]["unavailable"] != "" || shown["review"][0]["hunks"].size() != 1)
           return "";
         return shown["review"][0]["hunks"][0];
       };
       const std::string made = hunk(r[0]), changed = hunk(r[1]);
       EXPECT_NE(made.find("+first draft"), std::string::npos) << r[0];
       EXPECT_EQ(r[1]["prompt"], "change the notes") << r[1];
       EXPECT_NE(changed.find("-first draft"), std::string::npos) << r[1];
       EXPECT_NE(changed.find("+second draft"), std::string::npos) << r[1];
       // The list's turns are numbered from the first as its checkpoints are.
       EXPECT_EQ(r[1]["list"], Json::parse(R"([{"path": "notes.txt", "turns": "Turns 0, 1", "prompt": "change the notes"}])"))
           << r[1];
     }},
};

class ReviewPages : public Scenarios {};

TEST_P(ReviewPages, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Workbench, ReviewPages, ::testing::ValuesIn(kReviewRows), RowName);

// Another program in the workspace (an editor, a build, git in a terminal): asked
// for its nth step by the page's runner, it runs that shell script in dir as a
// process of its own and answers once the script has ended.
class OtherProgramInTheWorkspace {
 public:
  OtherProgramInTheWorkspace(std::string dir, std::vector<std::string> steps) {
    server_.Get(R"(/step/(\d+))", [dir = std::move(dir), steps = std::move(steps)](const httplib::Request& req,
                                                                                    httplib::Response& res) {
      const size_t n = std::stoul(req.matches[1]);
      proc::Command cmd(Context::Background(), "/bin/sh", {"-c", n < steps.size() ? steps[n] : "exit 9"});
      cmd.dir = dir;
      cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM=1", "HOME=" + dir + "/..",
                                         "GIT_AUTHOR_NAME=O Other",  "GIT_AUTHOR_EMAIL=o@example.com",
                                         "GIT_COMMITTER_NAME=O Other", "GIT_COMMITTER_EMAIL=o@example.com"};
      auto r = cmd.CombinedOutput();
      res.status = r.err ? 500 : 200;
      res.set_content(r.output, "text/plain");
    });
    port_ = serving_.Start();
  }
  std::string URL(size_t n) const { return "http://127.0.0.1:" + std::to_string(port_) + "/step/" + std::to_string(n); }

 private:
  httplib::Server server_;
  int port_ = 0;
  testpeers::ServeThread serving_{server_};
};

// What the changes list and the review show, and what the person typed.
constexpr const char* kFollowShown = R"js(() => ({
  changes: [...document.querySelectorAll(".changes-files .change-file")].map((f) => f.dataset.path),
  review: [...document.querySelectorAll(".review-panel .review-file")].map((f) => f.dataset.path + (f.querySelector(".review-pick")?.checked ? " ticked" : "")),
  message: document.querySelector(".review-message")?.value ?? null,
  replan: document.querySelector(".review-replan")?.textContent ?? null,
}))js";

class ReviewFollowPages : public Scenarios {};

// The changes list and the review open on the project, the person has typed a
// commit message and unticked a file; another program then writes files and commits
// in a terminal. Without a Refresh both views follow every change (each step waits
// for the view to show it), the message and the untick stay, and a preview that the
// other program's edit outdated says so.
TEST_F(ReviewFollowPages, TheChangesAndTheReviewFollowAFileAnotherProgramChanged) {
  REQUIRE_BROWSER();
  OtherProgramInTheWorkspace other(Dir("repo"), {
      "printf 'draft\\n' > draft.txt && printf 'more\\n' >> base.txt",
      "printf 'later\\n' >> notes.txt",
      "git add -A && git commit -qm 'from a terminal'",
  });
  const auto changes = [](const std::string& path) { return ".changes-files .change-file[data-path='" + path + "']"; };
  const auto review = [](const std::string& path) { return ".review-panel .review-file[data-path='" + path + "']"; };
  const Scenario sc{
      "TheChangesAndTheReviewFollowAFileAnotherProgramChanged",
      [](Scenarios& s) {
        const std::string repo = s.Dir("repo");
        s.Git(repo, {"init", "-q"});
        s.Git(repo, {"config", "user.name", "R Reviewer"});
        s.Git(repo, {"config", "user.email", "r@example.com"});
        s.Write(repo + "/base.txt", "base\n");
        s.Git(repo, {"add", "base.txt"});
        s.Git(repo, {"commit", "-qm", "first"});
        s.Write(repo + "/notes.txt", "the person's own notes\n");
        s.Write(repo + "/scratch.txt", "kept out\n");
      },
      {Steps({OpenProject("$ROOT/repo", 2), Control("Changes"), WaitFor(".changes-panel[data-shown=workspace]"),
              WaitFor(changes("notes.txt")), Click(".changes-review-open"), WaitFor(".review-panel[data-shown=turn]"),
              Select("'Review scope'", "workspace"), WaitFor(".review-panel[data-shown=workspace]"),
              Json{{"fill", {".review-message", "Add the notes"}}}, Click(review("scratch.txt") + " .review-pick"),
              Eval(kFollowShown),
              // Another program writes a new file and edits a committed one.
              Json{{"fetch", other.URL(0)}}, WaitFor(changes("draft.txt")), WaitFor(changes("base.txt")),
              WaitFor(review("draft.txt")), WaitFor(review("base.txt")), Eval(kFollowShown),
              // Previewed, then the other program edits a file the preview takes.
              Click(".review-preview"), WaitFor(".review-plan"), Json{{"fetch", other.URL(1)}},
              WaitFor(".review-replan"), Eval(kFollowShown),
              // It commits everything in a terminal: nothing is left to list.
              Json{{"fetch", other.URL(2)}}, WaitGone(".changes-files .change-file"), WaitGone(".review-panel .review-file"),
              WaitFor(".changes-none"), Eval(kFollowShown)})},
      [](Scenarios& s, const std::vector<BrowserRun>& runs) {
        const Json& r = runs[0].results;
        ASSERT_EQ(r.size(), 4u) << r;
        EXPECT_EQ(r[0], Json::parse(R"({"changes": ["notes.txt", "scratch.txt"],
                                         "review": ["notes.txt ticked", "scratch.txt"],
                                         "message": "Add the notes", "replan": null})"))
            << r[0];
        EXPECT_EQ(r[1], Json::parse(R"({"changes": ["base.txt", "draft.txt", "notes.txt", "scratch.txt"],
                                         "review": ["base.txt ticked", "draft.txt ticked", "notes.txt ticked", "scratch.txt"],
                                         "message": "Add the notes", "replan": null})"))
            << r[1];
        EXPECT_EQ(r[2]["replan"], "The commit changed since its preview: preview it again.") << r[2];
        EXPECT_EQ(r[2]["message"], "Add the notes") << r[2];
        EXPECT_EQ(r[3]["changes"], Json::array()) << r[3];
        EXPECT_EQ(r[3]["review"], Json::array()) << r[3];
        EXPECT_EQ(s.Git(s.Dir("repo"), {"log", "-1", "--format=%s"}), "from a terminal");
      }};
  RunRow(sc);
}

// The moment a project tab's session becomes ready while the page's first read of
// its changes is under way, made to happen every time: the tab's build waits, just
// before its controller is set, until that read has gathered the list and is about to
// publish it; the read then waits there until the tab said it is ready. Its answer is
// out of date ("tab-authority-changed"), as it is when the person is quick.
class ReadyDuringRead {
 public:
  void Arm() { Set(&ReadyDuringRead::armed_); }
  // The build of a tab other than the global one, before its controller is set.
  void BuildWaits(const desktop::WorkspaceTab& tab) {
    if (tab.place.scope == "global" || !Is(&ReadyDuringRead::armed_)) return;
    building_held_ = Wait(&ReadyDuringRead::read_held_);
  }
  // A read of the changes about to publish: the first once armed lets the build go on
  // and waits for its ready.
  void ReadWaits() {
    {
      std::lock_guard lock(mu_);
      if (!armed_ || read_held_) return;
      read_held_ = true;
    }
    cv_.notify_all();
    ready_while_read_held_ = Wait(&ReadyDuringRead::ready_);
  }
  void Ready() {
    if (Is(&ReadyDuringRead::read_held_)) Set(&ReadyDuringRead::ready_);
  }
  // Whether the build waited for the read and the read for the ready, as arranged.
  bool HappenedAsArranged() {
    std::lock_guard lock(mu_);
    return building_held_ && ready_while_read_held_;
  }

 private:
  bool Is(bool ReadyDuringRead::*flag) {
    std::lock_guard lock(mu_);
    return this->*flag;
  }
  void Set(bool ReadyDuringRead::*flag) {
    {
      std::lock_guard lock(mu_);
      this->*flag = true;
    }
    cv_.notify_all();
  }
  // Far above any machine's slowness; a row whose page never reads lets the build go
  // on rather than keep the App from stopping.
  bool Wait(bool ReadyDuringRead::*flag) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(3), [&] { return this->*flag; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false, read_held_ = false, ready_ = false;
  bool building_held_ = false, ready_while_read_held_ = false;
};

class ChangesReadyPages : public Scenarios {
 public:
  ChangesReadyPages() : ChangesReadyPages(std::make_shared<ReadyDuringRead>()) {}

 protected:
  // Shared with the App's seams, which may run as the App stops after the test, and
  // made before the App is.
  std::shared_ptr<ReadyDuringRead> race_;

 private:
  explicit ChangesReadyPages(std::shared_ptr<ReadyDuringRead> race)
      : Scenarios(nullptr,
                  [this, race](desktop::AppServices& services) {
                    services.tab_seams.prepare_controller = [race](desktop::WorkspaceTab& tab, control::SessionAPI&) {
                      race->BuildWaits(tab);
                    };
                    services.tab_seams.ready = [this, race](const std::string& id) {
                      race->Ready();
                      app_.events().EmitReady(&window_, std::string_view(id));
                    };
                  }),
        race_(std::move(race)) {}
};

// The person opens a project and at once its Changes panel, before the tab's session
// has started; the first read is answered out of date because the session became
// ready meanwhile. The panel reads the list again by itself once the tab is ready:
// the project's changed files are listed and no out-of-date notice stays, without a
// press of Refresh.
TEST_F(ChangesReadyPages, TheChangesPanelReadsItsListAgainOnceTheTabIsReady) {
  REQUIRE_BROWSER();
  const Scenario sc{
      "TheChangesPanelReadsItsListAgainOnceTheTabIsReady",
      [race = race_](Scenarios& s) {
        const std::string repo = s.Dir("proj");
        CommittedRepo(s, repo);
        s.Write(repo + "/base.txt", "base\nedited\n");
        s.Write(repo + "/draft.txt", "a draft\n");
        desktop::WorkspaceChangeHooks hooks;
        hooks.before_publish = [race] { race->ReadWaits(); };
        s.app_.workspace_review().SetWorkspaceChangeHooks(std::move(hooks));
        race->Arm();
      },
      {Steps({Json{{"fill", {".open-path", "$ROOT/proj"}}}, Press(".open-path", "Enter"), WaitCount(".tab", 2),
              Control("Changes"), WaitFor(".changes-panel[data-shown=workspace] .change-file[data-path='draft.txt']"),
              WaitText(".status-ready", "Ready"),
              Eval(R"js(() => ({
                files: [...document.querySelectorAll(".changes-files .change-file")].map((f) => f.dataset.path),
                stale: document.querySelectorAll(".changes-stale").length,
              }))js")})},
      [race = race_](Scenarios&, const std::vector<BrowserRun>& runs) {
        EXPECT_TRUE(race->HappenedAsArranged());
        EXPECT_EQ(runs[0].results[0], Json::parse(R"({"files": ["base.txt", "draft.txt"], "stale": 0})"))
            << runs[0].results;
        // Read once as the panel opened and once more when the tab was ready; the
        // person pressed nothing.
        EXPECT_GE(std::ranges::count(runs[0].calls, Json("WorkspaceChanges")), 2) << runs[0].calls;
      }};
  RunRow(sc);
}

// The agent writes story.txt; the Changes panel shows the session's files and the
// review the session's. The person types "/new": the tab moves to a session that
// wrote nothing, and both views follow it by themselves, with nothing listed.
TEST_F(ReviewFollowPages, TheChangesAndTheReviewFollowTheTabToANewSession) {
  REQUIRE_BROWSER();
  const auto changes = [](const std::string& path) { return ".changes-files .change-file[data-path='" + path + "']"; };
  const auto review = [](const std::string& path) { return ".review-panel .review-file[data-path='" + path + "']"; };
  const Scenario sc{
      "TheChangesAndTheReviewFollowTheTabToANewSession",
      [](Scenarios& s) {
        CommittedRepo(s, s.Dir("repo"));
        s.model_.Push(ToolCall("w1", "write_file", Json{{"path", "story.txt"}, {"content", "once upon a time\n"}}));
        s.model_.Push(Answer("", {"Written."}));
      },
      {Steps({OpenProject("$ROOT/repo", 2), Select("Approval", "auto"), WaitText(".status-mode", "auto"),
              Type("write the story"), WaitCount(".turn-end", 1), Control("Changes"),
              Select("'Changes scope'", "session"), WaitFor(".changes-panel[data-shown=session]"),
              WaitFor(changes("story.txt")), Click(".changes-review-open"), WaitFor(".review-panel[data-shown=turn]"),
              Select("'Review scope'", "session"), WaitFor(".review-panel[data-shown=session]"),
              WaitFor(review("story.txt")), Type("/new"), WaitGone(changes("story.txt")), WaitGone(review("story.txt")),
              WaitFor(".changes-none"), WaitFor(".review-panel[data-shown=session]"), Eval(kFollowShown)})},
      [](Scenarios&, const std::vector<BrowserRun>& runs) {
        const Json& r = runs[0].results;
        ASSERT_EQ(r.size(), 1u) << r;
        EXPECT_EQ(r[0]["changes"], Json::array()) << r[0];
        EXPECT_EQ(r[0]["review"], Json::array()) << r[0];
      }};
  RunRow(sc);
}

// The messages waiting in the queue, and what the message box holds.
constexpr const char* kQueueShown = R"js(() => ({
  queued: [...document.querySelectorAll(".conversation:not([hidden]) .queued-messages .msg-user")].map((e) => e.firstChild.textContent),
  box: document.querySelector("#composer textarea").value,
}))js";

// The same, once the queue holds exactly want (or as it stands after a long wait).
constexpr const char* kQueueWait = R"js(async (want) => {
  const queued = () => [...document.querySelectorAll(".conversation:not([hidden]) .queued-messages .msg-user")].map((e) => e.firstChild.textContent);
  for (const end = Date.now() + 60000; Date.now() < end && JSON.stringify(queued()) !== JSON.stringify(want); )
    await new Promise((r) => setTimeout(r, 25));
  return { queued: queued(), box: document.querySelector("#composer textarea").value };
})js";

Json QueueReads(std::vector<std::string> want) {
  return Eval(kQueueWait, Json(std::move(want)));
}

std::string QueuedRow(const std::string& text) {
  return ".queued-messages .queued-item:has-text('" + text + "')";
}

// The texts the model was sent as the person's messages, in order.
std::vector<std::string> SentUsers(Scenarios& s) {
  std::vector<std::string> out;
  for (const std::string& body : s.model_.Requests()) {
    const Json req = Json::parse(body, nullptr, false);
    if (!req.is_object()) continue;
    const Json& last = req["messages"].back();
    if (last["role"] == "user") out.push_back(last["content"].is_string() ? last["content"].get<std::string>() : last["content"].dump());
  }
  return out;
}

const Scenario kQueueRows[] = {
    // Three wait behind the running turn: one is removed, one taken back into the box;
    // Stop says the last one is kept, and it is the only one sent after.
    {"AQueuedMessageIsRemovedOrEditedAndStopSaysWhatIsKept",
     [](Scenarios& s) {
       s.model_.Push(HeldAnswer({"Working"}, {" on it."}));
       s.model_.Push(Answer("", {"Two done."}));
     },
     {Steps({WaitText(".status-ready", "Ready"), Type("one"), WaitText(".msg-assistant", "Working"), Type("two"),
             Type("three"), Type("four"), WaitCount(".queued-messages .queued-remove", 3),
             Click(QueuedRow("three") + " .queued-remove"), QueueReads({"two", "four"}),
             Click(QueuedRow("four") + " .queued-edit"), QueueReads({"two"}),
             Click("#composer .cancel"), WaitText(".phase", "Stopping."), WaitCount(".turn-end", 2),
             WaitText(".msg-assistant", "Two done."), Eval(kQueueShown),
             Eval("() => [...document.querySelectorAll('.phase')].map((e) => e.textContent)")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 4u) << r;
       EXPECT_EQ(r[0], (Json{{"queued", {"two", "four"}}, {"box", ""}}));
       EXPECT_EQ(r[1], (Json{{"queued", {"two"}}, {"box", "four"}}));
       EXPECT_EQ(r[2], (Json{{"queued", Json::array()}, {"box", "four"}}));
       EXPECT_EQ(r[3], Json::array({"Stopping. The queued message is kept and starts next; Remove takes it out."}));
       EXPECT_EQ(SentUsers(s), (std::vector<std::string>{"one", "two"}));
     }},
    // Clear queue takes every waiting message out with one action: Stop then ends
    // the running turn and nothing follows it.
    {"ClearQueueTakesThemAllOut",
     [](Scenarios& s) { s.model_.Push(HeldAnswer({"Working"}, {" on it."})); },
     {Steps({WaitText(".status-ready", "Ready"), Type("one"), WaitText(".msg-assistant", "Working"), Type("two"),
             Type("three"), WaitCount(".queued-messages .queued-remove", 2), WaitText(".queue-bar", "2 messages wait."),
             Click(".queue-clear"), WaitGone(".queued-messages .msg-user"), WaitFor(".queue-bar[hidden]"),
             Click("#composer .cancel"), WaitCount(".turn-end", 1), WaitText(".status-ready", "Ready")})},
     [](Scenarios& s, const std::vector<BrowserRun>&) {
       EXPECT_EQ(SentUsers(s), (std::vector<std::string>{"one"}));
       EXPECT_FALSE(s.app_.tab_registry().CtrlByTabID(s.GlobalID())->Running());
     }},
};

class QueuePages : public Scenarios {};

TEST_P(QueuePages, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Workbench, QueuePages, ::testing::ValuesIn(kQueueRows), RowName);

class NamePages : public Scenarios {};

TEST_P(NamePages, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Workbench, NamePages, ::testing::ValuesIn(kNameRows), RowName);

}  // namespace
}  // namespace kestrune::frontend
