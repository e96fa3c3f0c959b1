/*
 * Drives Readiness, Summary and ListSummaries through a store supplied by the fixture. Each test
 * makes tasks with Create, changes them through store calls or by writing their files directly,
 * and then compares the reports with expected values. Together the tests pin down how evidence,
 * blocking and repeated directions decide readiness and the next action, and which kinds of damage
 * are reported, passed over or returned as an error.
 */
#include "autoresearch/summary.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "autoresearch/store.h"
#include "autoresearch/store_fixture.h"

namespace kestrune::autoresearch {
namespace {

using fileutil::testing::WriteFileOrDie;
using testing::MakeFinding;
using testing::StoreTest;

// Each row runs against its own task in the shared store, so evidence and directions recorded for
// one row do not count in the next.
TEST_F(StoreTest, ReadinessAndSummaryCases) {
  // With required false, this criterion leaves a task ready without evidence, and the rows that
  // use it expect an empty open list too.
  SuccessCriterion optional{"nice_to_have", "Optional extra.", false, std::nullopt};
  struct Case {
    std::string name;
    std::vector<SuccessCriterion> criteria;
    // Returns void because the ASSERT macros inside the lambdas leave with a plain return. A
    // failed one ends only the lambda, so the checks of that row still run.
    std::function<void(Store&, const Task&)> act;
    bool want_ready;
    std::vector<std::string> want_missing;
    std::string want_blocked;
    std::vector<std::string> want_open;
    std::string want_action;
  } cases[] = {
      {"fresh",
       testing::DefaultCriteria(),
       [](Store&, const Task&) {},
       false,
       {"objective_evidence", "verification"},
       "",
       {"objective_evidence", "verification"},
       std::string(kActionContinue)},
      {"unaccepted evidence",
       testing::DefaultCriteria(),
       [](Store& s, const Task& t) {
         // Recording an unaccepted finding succeeds, but it does not satisfy the criterion:
         // "verification" stays missing while "objective_evidence", backed by an accepted one,
         // drops out.
         ASSERT_FALSE(s.RecordEvidence(t.id, "verification", MakeFinding("f1", false)));
         ASSERT_FALSE(s.RecordEvidence(t.id, "objective_evidence", MakeFinding("f2", true)));
       },
       false,
       {"verification"},
       "",
       {"verification"},
       std::string(kActionContinue)},
      {"accepted later under the same id",
       testing::DefaultCriteria(),
       [](Store& s, const Task& t) {
         // Both records carry the id f1. Evidence is matched by finding id, so the accepted record
         // under "objective_evidence" also satisfies "verification", which had named f1 while it
         // was unaccepted.
         ASSERT_FALSE(s.RecordEvidence(t.id, "verification", MakeFinding("f1", false)));
         ASSERT_FALSE(s.RecordEvidence(t.id, "objective_evidence", MakeFinding("f1", true)));
       },
       true,
       {},
       "",
       {},
       std::string(kActionContinue)},
      {"blocked without reason",
       testing::DefaultCriteria(),
       [](Store& s, const Task& t) {
         // With no reason given, the report must fall back to "task is blocked". No missing
         // criteria are expected in it, although the summary still lists both as open.
         ASSERT_TRUE(
             s.UpdateProgress(t.id, {.status = "blocked", .current_direction = {}, .blocked_reason = {}}));
         // Five repeats would call for another action on a running task, so this row shows that
         // the blocker takes precedence over staleness.
         for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.RecordDirection(t.id, {"same", {}, {}}));
       },
       false,
       {},
       "task is blocked",
       {"objective_evidence", "verification"},
       std::string(kActionResolveBlocker)},
      {"blocked with reason",
       {optional},
       [](Store& s, const Task& t) {
         // The given reason replaces the fallback text and must come back unchanged.
         ASSERT_TRUE(s.UpdateProgress(
             t.id, {.status = "blocked", .current_direction = {}, .blocked_reason = "no key"}));
       },
       false,
       {},
       "no key",
       {},
       std::string(kActionResolveBlocker)},
      {"stale twice",
       {optional},
       [](Store& s, const Task& t) {
         // Two repeats are the lowest count that demands a pivot. Readiness is unaffected: a stale
         // task can still be ready.
         for (int i = 0; i < 2; ++i) ASSERT_TRUE(s.RecordDirection(t.id, {"same", {}, {}}));
       },
       true,
       {},
       "",
       {},
       std::string(kActionPivot)},
      {"stale three times",
       {optional},
       [](Store& s, const Task& t) {
         // Three repeats still ask for a pivot, which fixes the upper side of that range, since
         // the next row with four expects a different action.
         for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.RecordDirection(t.id, {"same", {}, {}}));
       },
       true,
       {},
       "",
       {},
       std::string(kActionPivot)},
      {"stale four times, complete",
       {optional},
       [](Store& s, const Task& t) {
         // At four repeats the expected action changes from a pivot to asking for input, and
         // setting the status to complete afterwards does not hide it.
         for (int i = 0; i < 4; ++i) ASSERT_TRUE(s.RecordDirection(t.id, {"same", {}, {}}));
         ASSERT_TRUE(
             s.UpdateProgress(t.id, {.status = "complete", .current_direction = {}, .blocked_reason = {}}));
       },
       true,
       {},
       "",
       {},
       std::string(kActionAskForInput)},
      {"only optional criteria",
       {optional},
       [](Store&, const Task&) {},
       true,
       {},
       "",
       {},
       std::string(kActionContinue)},
  };
  for (const auto& c : cases) {
    Task task = Create(c.name, c.criteria);
    c.act(store_, task);
    auto ready = store_.Readiness(task.id);
    // A failed ASSERT here ends the whole test, because the result cannot be dereferenced without
    // a value. The EXPECT lines below let the remaining rows run.
    ASSERT_TRUE(ready) << c.name << ": " << ready.error().Text();
    EXPECT_EQ(ready->ready, c.want_ready) << c.name;
    EXPECT_EQ(ready->missing_criteria, c.want_missing) << c.name;
    EXPECT_EQ(ready->blocked_reason, c.want_blocked) << c.name;
    // Being blocked or lacking evidence is not a validation problem, so errors stays empty in
    // every row.
    EXPECT_TRUE(ready->errors.empty()) << c.name;

    auto summary = store_.Summary(task.id);
    ASSERT_TRUE(summary) << c.name << ": " << summary.error().Text();
    // Identifiers are collected in the order reported, so the comparison below checks the order of
    // the open criteria as well as their presence.
    std::vector<std::string> open;
    for (const CriterionSummary& cs : summary->open_criteria) {
      open.push_back(cs.id);
      EXPECT_EQ(cs.status, kCriterionOpen);
      // Holds for the "unaccepted evidence" row as well: f1 is attached to "verification" but is
      // not counted, because it is not accepted.
      EXPECT_EQ(cs.evidence_count, 0);
    }
    EXPECT_EQ(open, c.want_open) << c.name;
    EXPECT_EQ(summary->next_required_action, c.want_action) << c.name;
    // Ties the flag to the count in every row, blocked and complete ones included: 1 gives false,
    // 2 gives true.
    EXPECT_EQ(summary->pivot_required, summary->stale_count >= 2) << c.name;
  }
}

// Builds one task with a known history and checks every field of its encoded summary at once.
TEST_F(StoreTest, SummaryFigures) {
  Task task = Create();
  // The accepted f1 closes "verification", which is why only "objective_evidence" remains in the
  // expected open list.
  ASSERT_FALSE(store_.RecordEvidence(task.id, "verification", MakeFinding("f1", true)));
  // f2 belongs to no criterion and is unaccepted, yet it counts towards finding_count, which is
  // therefore 2.
  ASSERT_FALSE(store_.AppendFinding(task.id, MakeFinding("f2", false)));
  auto first = store_.Summary(task.id);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->last_heartbeat_at.IsZero());  // no heartbeat yet, and no error

  // The 7 nanoseconds must survive storage and encoding, giving the fraction .000000007 in the
  // expected text.
  Time beat = Time::Date(2026, 2, 3, 4, 5, 6, 7);
  // This heartbeat carries iteration 0 while the summary is expected to show 1, so the summary's
  // figure is not taken from the heartbeat.
  ASSERT_FALSE(store_.AppendHeartbeat(task.id, {"starting_turn", 0, "", beat}));
  ASSERT_TRUE(store_.RecordDirection(task.id, {"look around", {}, {}}));
  // No status is passed, so the task stays "running". A blocker text alone must not change the
  // next action to resolving a blocker.
  ASSERT_TRUE(
      store_.UpdateProgress(task.id, {.status = {}, .current_direction = {}, .blocked_reason = "waiting"}));
  auto s = store_.Summary(task.id);
  ASSERT_TRUE(s) << s.error().Text();
  const Json want{{"task_id", task.id},
                  {"goal", "Find the leak"},
                  {"status", "running"},
                  {"iteration", 1},
                  {"current_direction", "look around"},
                  {"stale_count", 1},
                  {"pivot_count", 0},
                  {"pivot_required", false},
                  {"last_heartbeat_at", "2026-02-03T04:05:06.000000007Z"},
                  {"finding_count", 2},
                  {"open_criteria",
                   Json::array({Json{{"id", "objective_evidence"},
                                     {"description", "The goal outcome is supported by direct evidence."},
                                     {"required", true},
                                     {"evidence_count", 0},
                                     {"status", "open"}}})},
                  {"blocker", "waiting"},  // whatever the status
                  {"task_path", task.root},
                  {"next_required_action", "continue with the next evidence-producing step"}};
  // Comparing the encoded text makes an added, dropped or differently formatted field fail, not
  // just a wrong value.
  EXPECT_EQ(Json(*s).dump(), want.dump());
}

// Readiness turns damage in a task's files into entries of errors, while an unusable task id makes
// the call itself fail.
TEST_F(StoreTest, ReadinessReportsBrokenFilesInsteadOfFailing) {
  Task task = Create();
  ASSERT_EQ(::unlink(TaskFile(task, "state/iteration_log.jsonl").c_str()), 0);
  // The task_id matches the directory and the goal is a single space, so the blank goal is the
  // only problem expected from this file.
  WriteFileOrDie(TaskFile(task, "state/task_spec.json"), R"({"task_id":")" + task.id + R"(","goal":" "})");
  auto ready = store_.Readiness(task.id);
  ASSERT_TRUE(ready) << ready.error().Text();
  EXPECT_FALSE(ready->ready);
  // Problems of the task definition come before those of the log. A problem with a whole file has
  // an empty field name, hence the two adjacent colons.
  EXPECT_EQ(ready->errors,
            (std::vector<std::string>{"task_spec.json:goal: goal is required",
                                      "iteration_log.jsonl:: statat " + task.id +
                                          "/state/iteration_log.jsonl: no such file or directory"}));
  // A finding line that does not decode is passed over; the others still count.
  Task other = Create("other", {{"c", "the criterion", true, {{"f1"}}}});
  // The first line ends in a line feed, so it counts as damage and is skipped with a warning
  // rather than taken for an append under way. The second supplies f1, the evidence the criterion
  // names.
  WriteFileOrDie(TaskFile(other, "state/findings.jsonl"),
                 "not json\n" + MustMarshal(MakeFinding("f1", true)) + "\n");
  auto damaged = store_.Readiness(other.id);
  ASSERT_TRUE(damaged) << damaged.error().Text();
  EXPECT_TRUE(damaged->ready);
  auto summary = store_.Summary(other.id);
  ASSERT_TRUE(summary) << summary.error().Text();
  EXPECT_EQ(summary->finding_count, 1);
  EXPECT_EQ(store_.Readiness("a..b").error().Text(), R"(autoresearch: unsafe task id "a..b")");
}

// Covers a missing and an empty store directory, the order of the list, the entries left out of
// it, and the one kind of entry that makes it fail.
TEST_F(StoreTest, ListSummaries) {
  auto none = store_.ListSummaries();
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());  // no store directory at all
  std::filesystem::create_directories(StoreRoot());
  none = store_.ListSummaries();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());  // an empty one

  Task older = Create("older");
  // A day between the tasks gives their identifiers different dates. The clock is not advanced
  // again between the next two, which also share a goal, so their order must be settled without
  // it.
  clock_.Advance(std::chrono::hours(24));
  Task newer = Create("newer");
  Task same_second = Create("newer");
  // Skipped: a link to a task, a plain file, and a directory with an unsafe name.
  ASSERT_EQ(::symlink(newer.root.c_str(), (StoreRoot() + "/zz-link").c_str()), 0);
  // The names zz-link and zz-file both fit the identifier pattern, so it is their file type that
  // keeps them out. The name .hidden fails on its leading dot.
  WriteFileOrDie(StoreRoot() + "/zz-file", "");
  std::filesystem::create_directories(StoreRoot() + "/.hidden");
  auto list = store_.ListSummaries();
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<std::string> ids;
  for (const auto& s : *list) ids.push_back(s.task_id);
  EXPECT_EQ(ids, (std::vector<std::string>{same_second.id, newer.id, older.id}));

  // One broken task that passes the name check fails the whole listing.
  std::filesystem::create_directories(StoreRoot() + "/broken");
  // Done last, because the directory without a task definition would make every later listing fail
  // as well.
  auto broken = store_.ListSummaries();
  ASSERT_FALSE(broken);
  // Only the start is compared. It is the prefix readJSONFile adds, and the cause follows it.
  EXPECT_TRUE(broken.error().Text().starts_with("read broken/state/task_spec.json: "))
      << broken.error().Text();
}

}  // namespace
}  // namespace kestrune::autoresearch
