// Research tasks behind goals, over the real task store in a temporary workspace:
// attaching, creating and resuming a task, the evidence blocks of replies, finding
// ids, readiness holding back completion, marking the task when the goal ends, and
// store failures that never fail a turn.
#include <gtest/gtest.h>

#include <filesystem>

#include "autoresearch/store.h"
#include "control/goal_test_util.h"

namespace kestrune::control::testing {
namespace {

// Six blocks go in and three entries come out: the array gives a and b, the object gives c. The
// text that is not JSON, the numeric summary, the blank block and the unterminated last one give
// nothing, and none of them stops the blocks after it from being read.
TEST(EvidenceBlocks, ParsedInOrderBrokenOnesSkipped) {
  const std::string reply =
      "found it\n<autoresearch-evidence>[{\"criterion_id\":\"a\",\"summary\":\"one\",\"accepted\":true},"
      "{\"criterion_id\":\"b\",\"summary\":\"two\",\"paths\":[\"x.go\"]}]</autoresearch-evidence>\n"
      "<autoresearch-evidence>not json</autoresearch-evidence>"
      "<autoresearch-evidence>{\"criterion_id\":\"a\",\"summary\":7}</autoresearch-evidence>"
      "<autoresearch-evidence> </autoresearch-evidence>"
      "<autoresearch-evidence>{\"Criterion_ID\":\"c\",\"summary\":\"three\",\"kind\":\"test\"}"
      "</autoresearch-evidence>\nmore\n<autoresearch-evidence>{\"criterion_id\":\"d\",\"summary\":\"lost\"}";
  auto blocks = ParseAutoResearchEvidenceBlocks(reply);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].criterion_id, "a");
  EXPECT_TRUE(blocks[0].evidence.accepted);
  EXPECT_EQ(blocks[1].evidence.paths, std::vector<std::string>{"x.go"});
  // The key was written "Criterion_ID" in the reply, so this entry shows that key names match
  // whatever their case.
  EXPECT_EQ(blocks[2].criterion_id, "c");
  EXPECT_EQ(blocks[2].evidence.kind, "test");
  // Only the tags and what lies between them go; the line breaks around them stay. That leaves one
  // break after "found it", one between the first block and the next four, and one before "more".
  EXPECT_EQ(StripAutoResearchEvidenceBlocks(reply), "found it\n\n\nmore\n");
}

TEST(EvidenceBlocks, DirectionSummary) {
  // The 158 letters and the first é fill exactly 160 bytes. The second é would need bytes 161 and
  // 162, so it is dropped with the tail.
  const std::string long_line = std::string(158, 'a') + "éé tail";  // é is two bytes
  struct Case {
    std::string name, reply, want;
  };
  // Blank lines are passed over and the chosen line is trimmed. Blocks are taken out before a line
  // is picked, so "profiled" counts although it shares its line with one, and the marker is known
  // in capitals too.
  const std::vector<Case> cases = {
      {"first plain line", "\n  Tried the cache  \nthen more\n[goal:continue]", "Tried the cache"},
      {"markers are never a direction",
       "[GOAL:continue]\n<autoresearch-evidence>{}</autoresearch-evidence>\n", "turn completed"},
      {"evidence is left out", "<autoresearch-evidence>{}</autoresearch-evidence>profiled\n", "profiled"},
      {"an unterminated block hides the rest", "<autoresearch-evidence>\nnot a direction", "turn completed"},
      {"cut at a whole character", long_line, std::string(158, 'a') + "é"},
      {"empty", "", "turn completed"},
  };
  for (const auto& c : cases) EXPECT_EQ(AutoResearchDirectionSummary(c.reply), c.want) << c.name;
}

// Empty when the current goal has no task. The id is returned by value, so a test can keep it
// after the goal has changed or ended.
std::string TaskOf(const GoalFixture& f) {
  return f.ctl->goalMode().Snapshot().task_id;
}

// No turn is run here: setting the goal is enough to create, resume or refuse a task.
TEST(ResearchGoal, CreatedResumedAndRefused) {
  GoalFixture f({Said("x")});
  f.ctl->SetGoalWithResearchMode("investigate the slow start", GoalResearchMode::kResearch);
  const std::string id = TaskOf(f);
  ASSERT_FALSE(id.empty());
  // The id doubles as the directory name, which is what lets a goal's text name a task by its
  // path.
  EXPECT_TRUE(std::filesystem::is_directory(f.tmp.Join(".kestrune/autoresearch/" + id)));
  auto summary = f.ctl->AutoResearchSummary();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->goal, "investigate the slow start");
  // A new task opens with these two criteria, in this order. The readiness test below expects the
  // same ids, in the same order, in its failure text.
  EXPECT_EQ(summary->open_criteria.size(), 2u);
  EXPECT_EQ(summary->open_criteria[0].id, "objective_evidence");
  EXPECT_EQ(summary->open_criteria[1].id, "verification");
  // The same running goal keeps its task and says nothing.
  f.ctl->SetGoalWithResearchMode("investigate the slow start", GoalResearchMode::kResearch);
  EXPECT_EQ(TaskOf(f), id);

  struct Case {
    std::string name, goal;
    GoalResearchMode mode;
    // An empty notice means that setting the goal must add none at all.
    std::string task, status, notice;  // notice: the newest one's opening
  };
  const std::string ref = ".kestrune/autoresearch/" + id;
  // The cases run in order on one controller, each replacing the goal before it. The missing task
  // has to come last, because the checks after the loop rely on the blocked goal it leaves. That
  // goal is blocked rather than given a new task in place of the one it named.
  const std::vector<Case> cases = {
      {"named in a default goal", "go on with " + ref + " please", GoalResearchMode::kAuto, id, "running",
       "autoresearch task resumed: " + id},
      {"named in a simple goal", "look at " + ref, GoalResearchMode::kSimple, "", "running", ""},
      {"a plain default goal", "fix the typo", GoalResearchMode::kAuto, "", "running", ""},
      {"a named task that is missing", "resume .kestrune/autoresearch/nope-1", GoalResearchMode::kAuto, "",
       "blocked", "autoresearch resume failed: "},
  };
  for (const auto& c : cases) {
    // The sink keeps the notices of earlier cases, so each case is judged by how many it adds.
    const size_t before = NoticeTexts(*f.sink).size();
    f.ctl->SetGoalWithResearchMode(c.goal, c.mode);
    EXPECT_EQ(TaskOf(f), c.task) << c.name;
    EXPECT_EQ(f.ctl->GoalStatus(), c.status) << c.name;
    auto notices = NoticeTexts(*f.sink);
    if (c.notice.empty()) {
      EXPECT_EQ(notices.size(), before) << c.name;
    } else {
      ASSERT_EQ(notices.size(), before + 1) << c.name;
      EXPECT_TRUE(notices.back().starts_with(c.notice)) << c.name << ": " << notices.back();
    }
  }
  EXPECT_EQ(f.ctl->Goal(), "resume .kestrune/autoresearch/nope-1");  // a blocked goal keeps its text
  EXPECT_FALSE(f.ctl->AutoResearchSummary());                        // not running: no current task
  EXPECT_EQ(f.ctl->RecordAutoResearchEvidence("verification", {}).Text(), "autoresearch: no active task");
  auto list = f.ctl->AutoResearchList();
  ASSERT_TRUE(list);
  // Still the one task from the start of the test: the simple goal, the plain one and the failed
  // resume created none, and the task stays listed though no goal is using it.
  EXPECT_EQ(list->size(), 1u);
}

// Two turns come out of one RunTurn. The first reply claims completion with both criteria open, so
// the goal goes on and the model is told what is missing; the second reply brings evidence for
// both and completes.
TEST(ResearchGoal, ReadinessHoldsBackCompletionUntilTheEvidenceIsIn) {
  // The last block has an empty criterion id. It is refused and logged, yet the two good entries
  // are kept and completion is not held back by it.
  const std::string evidence =
      "Measured it.\n<autoresearch-evidence>[{\"criterion_id\":\"objective_evidence\",\"summary\":\"startup "
      "profile\",\"accepted\":true},{\"criterion_id\":\"verification\",\"kind\":\"test\",\"summary\":\"bench "
      "passes\",\"command\":\"make bench\",\"accepted\":true}]</autoresearch-evidence>\n"
      "<autoresearch-evidence>{\"criterion_id\":\"\",\"summary\":\"no criterion\"}</autoresearch-evidence>\n"
      "[goal:complete]";
  GoalFixture f({Said("done already\n[goal:complete]"), Said(evidence)});
  f.ctl->SetGoalWithResearchMode("investigate the slow start", GoalResearchMode::kResearch);
  const std::string id = TaskOf(f);
  // Set up before the turn, since the refused block is logged while the turn runs.
  LogCapture logs;
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means that the turn
  // succeeded.
  ASSERT_FALSE(f.ctl->RunTurn(Context::Background(), "start"));

  // One flag for each request: the readiness text is absent from the first and present in the
  // second, which also shows that just two requests were made.
  EXPECT_EQ(f.Sent("AutoResearch readiness check failed: missing criteria: objective_evidence, verification"),
            (std::vector<bool>{false, true}));
  auto notices = NoticeTexts(*f.sink);
  ASSERT_GE(notices.size(), 3u);
  // The task is marked complete before the goal's own notice goes out, so the order of the last
  // two matters.
  EXPECT_EQ(std::vector<std::string>(notices.end() - 3, notices.end()),
            (std::vector<std::string>{"autoresearch readiness blocked completion",
                                      "autoresearch task completed: " + id, "goal complete"}));
  EXPECT_NE(logs.text().find("controller: record autoresearch evidence block"), std::string::npos);

  // A second store over the same workspace reads what reached the disk, not what the controller
  // holds in memory.
  autoresearch::Store store(f.tmp.path());
  auto findings = store.Findings(id, 0);
  ASSERT_TRUE(findings);
  ASSERT_EQ(findings->size(), 2u);  // newest first
  // The reply gave this entry no id, kind or source, so the id was numbered and the other two fell
  // back to "manual".
  EXPECT_EQ((*findings)[1].id, "f1");
  EXPECT_EQ((*findings)[1].kind, "manual");
  EXPECT_EQ((*findings)[1].source, "manual");
  EXPECT_EQ((*findings)[0].id, "f2");
  EXPECT_EQ((*findings)[0].command, "make bench");
  auto summary = store.Summary(id);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->status, "complete");
  // One step for each finished turn, the held back one included; the direction is that of the
  // latest reply, without its evidence and marker.
  EXPECT_EQ(summary->iteration, 2);
  EXPECT_EQ(summary->current_direction, "Measured it.");
  auto beats = store.Heartbeats(id, 0);
  ASSERT_TRUE(beats);
  std::vector<std::string> statuses;
  for (const auto& b : *beats) statuses.push_back(b.status);
  // Heartbeats come back oldest first, unlike findings. Each turn leaves a pair, one at its start
  // and one at its end.
  EXPECT_EQ(statuses, (std::vector<std::string>{"starting_turn", "turn_done", "starting_turn", "turn_done"}));
}

TEST(ResearchGoal, AGoalWhoseTaskCannotBeMadeRunsWithoutOne) {
  GoalFixture f({Said("x")});
  // A plain file where the folder should be makes creating the task's directory fail.
  fileutil::testing::WriteFileOrDie(f.tmp.Join(".kestrune"), "not a folder");
  LogCapture logs;
  f.ctl->SetGoalWithResearchMode("investigate the slow start", GoalResearchMode::kResearch);
  EXPECT_EQ(f.ctl->GoalStatus(), "running");
  EXPECT_EQ(TaskOf(f), "");
  // The failure goes to the log alone; the user gets no notice, and the goal runs as an ordinary
  // one.
  EXPECT_TRUE(NoticeTexts(*f.sink).empty());
  EXPECT_NE(logs.text().find("controller: create autoresearch task"), std::string::npos) << logs.text();
}

TEST(ResearchGoal, AFailedTurnBeatsAWarning) {
  GoalFixture f({Refused()});
  f.ctl->SetGoalWithResearchMode("investigate the slow start", GoalResearchMode::kResearch);
  const std::string id = TaskOf(f);
  // Here the error is expected: the refused request fails the turn itself, but the goal stays
  // running and can be tried again.
  EXPECT_TRUE(f.ctl->RunTurn(Context::Background(), "start"));
  EXPECT_EQ(f.ctl->GoalStatus(), "running");
  auto beats = autoresearch::Store(f.tmp.path()).Heartbeats(id, 0);
  ASSERT_TRUE(beats);
  // The warning takes the place of "turn_done", so a failed turn still closes the pair its start
  // opened.
  ASSERT_EQ(beats->size(), 2u);
  EXPECT_EQ((*beats)[0].status, "starting_turn");
  EXPECT_EQ((*beats)[1].status, "warning");
  EXPECT_FALSE((*beats)[1].message.empty());
  EXPECT_EQ(autoresearch::Store(f.tmp.path()).Summary(id)->iteration, 0);  // no direction recorded
}

// Covers evidence recorded by hand, without a turn: how ids are numbered, which blanks are filled
// in, and which criteria are refused.
TEST(ResearchGoal, FindingIDsAndManualEvidence) {
  GoalFixture f({Said("x")});
  f.ctl->SetGoalWithResearchMode("investigate the slow start", GoalResearchMode::kResearch);
  // The gap at f3 is deliberate. Three findings exist, so numbering by count would give f4, which
  // is taken, and filling the gap would give f3; the next id must be f5, one past the highest.
  for (std::string id : {"f1", "f2", "f4"}) {
    ASSERT_FALSE(f.ctl->RecordAutoResearchEvidence("verification", {id, "", "seen " + id, "", "", {}, true}));
  }
  // An id and a kind of spaces alone count as not given, so both are filled in. Evidence that is
  // not accepted is stored all the same.
  ASSERT_FALSE(
      f.ctl->RecordAutoResearchEvidence("verification", {" ", " ", "fresh", "", "", {"a.txt"}, false}));
  auto newest = f.ctl->AutoResearchFindings(1);
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->size(), 1u);
  EXPECT_EQ((*newest)[0].id, "f5");
  EXPECT_EQ((*newest)[0].kind, "manual");
  EXPECT_EQ((*newest)[0].paths, std::vector<std::string>{"a.txt"});
  // A count of 0 asks for all of them: the three with given ids and the fresh one.
  EXPECT_EQ(f.ctl->AutoResearchFindings(0)->size(), 4u);
  EXPECT_EQ(f.ctl->RecordAutoResearchEvidence("", {"", "", "x", "", "", {}, true}).Text(),
            "autoresearch: criterion id is required");
  // A criterion the task does not have is refused as well; only the failure is checked, not its
  // wording.
  EXPECT_FALSE(f.ctl->RecordAutoResearchEvidence("nope", {"", "", "x", "", "", {}, true}).ok());
}

// The reason in the reply's marker travels on: it ends the goal's notice and becomes the task's
// blocker, without the "goal blocked: " in front.
TEST(ResearchGoal, TheTaskIsMarkedWhenTheGoalBlocks) {
  GoalFixture f({Said("[goal:blocked:need the key]")});
  f.ctl->SetGoalWithResearchMode("investigate the slow start", GoalResearchMode::kResearch);
  const std::string id = TaskOf(f);
  ASSERT_FALSE(f.ctl->RunTurn(Context::Background(), "start"));
  EXPECT_EQ(f.ctl->GoalStatus(), "blocked");
  auto notices = NoticeTexts(*f.sink);
  EXPECT_EQ(std::vector<std::string>(notices.end() - 2, notices.end()),
            (std::vector<std::string>{"autoresearch task blocked: " + id, "goal blocked: need the key"}));
  autoresearch::Store store(f.tmp.path());
  EXPECT_EQ(store.Summary(id)->status, "blocked");
  EXPECT_EQ(store.Summary(id)->blocker, "need the key");
}

TEST(ResearchTasks, FinalisingByNotice) {
  fileutil::testing::TempDir tmp;
  autoresearch::Store store(tmp.path());
  std::vector<std::string> notices;
  AutoResearchTasks tasks(
      &store, [] { return SystemClock().Now(); }, [&](std::string t, bool) { notices.push_back(t); });
  struct Case {
    std::string notice, status, blocker, said;
  };
  // The notice alone decides the outcome. A block without a reason keeps the trimmed notice as its
  // blocker, so the field is not left empty, and a notice that is not a known ending leaves the
  // task running and says nothing.
  const std::vector<Case> cases = {
      {"goal continuation limit reached", "blocked", "goal continuation limit reached",
       "autoresearch task blocked: "},
      {"goal blocked: ", "blocked", "goal blocked:", "autoresearch task blocked: "},
      {"goal complete", "complete", "", "autoresearch task completed: "},
      {"something else", "running", "", ""},
  };
  for (const auto& c : cases) {
    // A new task for each case, so a status set by one cannot pass for the result of the next.
    auto task = store.CreateTask("look into " + c.notice);
    ASSERT_TRUE(task);
    notices.clear();
    tasks.Finalize(task->id, c.notice);
    auto summary = store.Summary(task->id);
    EXPECT_EQ(summary->status, c.status) << c.notice;
    EXPECT_EQ(summary->blocker, c.blocker) << c.notice;
    EXPECT_EQ(notices,
              c.said.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.said + task->id})
        << c.notice;
  }
  // No store: nothing to keep, evidence refused.
  AutoResearchTasks none(
      nullptr, [] { return SystemClock().Now(); }, [](std::string, bool) {});
  // The judge is an empty function, which would throw if called; without a store Ensure returns
  // before it needs one.
  EXPECT_EQ(none.Ensure("investigate", GoalResearchMode::kResearch, "", {}).task_id, "");
  EXPECT_EQ(none.RecordEvidence("t", "c", {}).Text(), "autoresearch: no active task");
  EXPECT_FALSE(none.List());
}

TEST(ResearchGoal, StoreFailuresNeverFailTheTurn) {
  GoalFixture f({Said("working\n[goal:blocked:wait]")});
  f.ctl->SetGoalWithResearchMode("investigate the slow start", GoalResearchMode::kResearch);
  const std::string id = TaskOf(f);
  const std::string dir = f.tmp.Join(".kestrune/autoresearch/" + id);
  // The directory has to go first, as a file cannot take its name while it stands. With a file
  // there, reads and writes below that path fail for the rest of the test.
  std::filesystem::remove_all(dir);
  fileutil::testing::WriteFileOrDie(dir, "not a task");
  LogCapture logs;
  EXPECT_FALSE(f.ctl->RunTurn(Context::Background(), "start"));
  EXPECT_EQ(f.ctl->GoalStatus(), "blocked");
  // Three separate steps of the turn fail and are logged, which shows that one failure does not
  // keep the later ones from being tried.
  for (std::string_view line :
       {"controller: append autoresearch heartbeat", "controller: read autoresearch findings",
        "controller: record autoresearch direction"}) {
    EXPECT_NE(logs.text().find(line), std::string::npos) << line;
  }
  auto notices = NoticeTexts(*f.sink);
  ASSERT_GE(notices.size(), 2u);
  // Marking the task at the goal's end is the failure the user does hear of, just ahead of the
  // goal's own notice, which is unchanged.
  EXPECT_TRUE(notices[notices.size() - 2].starts_with("autoresearch task blocked update failed: "))
      << notices[notices.size() - 2];
  EXPECT_EQ(notices.back(), "goal blocked: wait");
}

TEST(ResearchGoal, AnUnreadableTaskShowsAsInvalid) {
  GoalFixture f({Said("x")});
  f.ctl->SetGoalWithResearchMode("investigate the slow start", GoalResearchMode::kResearch);
  const std::string id = TaskOf(f);
  // Only the state folder goes. The task's directory stays, so the task is still found but can no
  // longer be read.
  std::filesystem::remove_all(f.tmp.Join(".kestrune/autoresearch/" + id + "/state"));
  auto summary = f.ctl->AutoResearchSummary();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->task_id, id);
  EXPECT_EQ(summary->status, "invalid");
  // The blocker carries the reason the task could not be read, so the desktop has something to
  // show.
  EXPECT_FALSE(summary->blocker.empty());
  // An empty list, not nullopt: the store and the task id are still there.
  EXPECT_EQ(f.ctl->AutoResearchFindings(5)->size(), 0u);
}

}  // namespace
}  // namespace kestrune::control::testing
