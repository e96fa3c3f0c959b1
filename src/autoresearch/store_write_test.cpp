/*
 * Runs the store's writers and log readers on real task files and checks both what they return and
 * the exact text they leave on disk. Each test creates its own task, and later steps in a test
 * build on what earlier ones wrote. A writer returns an Error, which is true on failure, so
 * ASSERT_FALSE around it asserts success; a Result is true when it holds a value. Refusals are
 * checked twice, by their message and by the files staying as they were.
 */
#include <gtest/gtest.h>

#include "autoresearch/store.h"
#include "autoresearch/store_fixture.h"

namespace kestrune::autoresearch {
namespace {

using fileutil::testing::ReadFileOrDie;
using fileutil::testing::WriteFileOrDie;
using testing::MakeFinding;
using testing::StoreTest;

// The two halves of RecordEvidence differ on repeats: the id is linked only if the criterion lacks
// it, but the finding is appended on each call. So f1 sent twice gives one link and two log lines.
TEST_F(StoreTest, RecordEvidenceLinksOnceAndAppendsEveryTime) {
  Task task = Create();
  // The spaces around the criterion id are trimmed before the lookup, so both calls reach the same
  // criterion.
  ASSERT_FALSE(store_.RecordEvidence(task.id, " verification ", MakeFinding("f1", false)));
  ASSERT_FALSE(store_.RecordEvidence(task.id, "verification", MakeFinding("f1", true)));
  auto loaded = store_.LoadTask(task.id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->definition.success_criteria[1].evidence_ids, (std::vector<std::string>{"f1"}));
  EXPECT_EQ(loaded->definition.success_criteria[0].evidence_ids, std::nullopt);  // untouched stays null
  auto findings = store_.Findings(task.id, 0);
  ASSERT_TRUE(findings);
  ASSERT_EQ(findings->size(), 2u);
  EXPECT_TRUE((*findings)[0].accepted);  // newest first
  // The file keeps append order, the reverse of what Findings returns. The first f1 line stays as
  // written with accepted false; acceptance is recorded by a second line, not by changing the
  // first.
  EXPECT_EQ(ReadFileOrDie(TaskFile(task, "state/findings.jsonl")),
            R"({"id":"f1","kind":"manual","summary":"looked at it","source":"manual","accepted":false,)"
            R"("created_at":"2026-01-01T00:00:00Z"})"
            "\n"
            R"({"id":"f1","kind":"manual","summary":"looked at it","source":"manual","accepted":true,)"
            R"("created_at":"2026-01-01T00:00:00Z"})"
            "\n");
}

TEST_F(StoreTest, FindingsKeepOptionalFieldsWhenSet) {
  Task task = Create();
  Finding f = MakeFinding("f2", true);
  f.kind = "command";
  f.command = "make test <all>";
  f.paths = {"src/a.cpp"};
  ASSERT_FALSE(store_.AppendFinding(task.id, f));
  EXPECT_EQ(ReadFileOrDie(TaskFile(task, "state/findings.jsonl")),
            R"({"id":"f2","kind":"command","summary":"looked at it","source":"manual",)"
            R"("command":"make test \u003call\u003e","paths":["src/a.cpp"],"accepted":true,)"
            R"("created_at":"2026-01-01T00:00:00Z"})"
            "\n");
  auto back = store_.Findings(task.id, 1);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at(0), f);
}

TEST_F(StoreTest, WritersRefuseBadInputAndChangeNothing) {
  Task task = Create();
  const std::string spec_before = ReadFileOrDie(TaskFile(task, "state/task_spec.json"));
  // Starts from a finding that would be accepted and makes one change, so that change alone can
  // explain the refusal.
  auto with = [](auto change) {
    Finding f = MakeFinding("f1", true);
    change(f);
    return f;
  };
  // The writers run here, while the array is being filled, all on the same task; the loop below
  // only compares messages. Criterion ids are matched by case, so "Verification" is not found
  // although "verification" exists.
  struct Case {
    std::string name;
    Error got;
    std::string want;
  } cases[] = {
      {"blank id", store_.AppendFinding(task.id, with([](Finding& f) { f.id = " "; })),
       "autoresearch: finding id is required"},
      {"bad kind", store_.AppendFinding(task.id, with([](Finding& f) { f.kind = "File"; })),
       R"(autoresearch: finding kind "File" is invalid)"},
      {"blank summary",
       store_.RecordEvidence(task.id, "verification", with([](Finding& f) { f.summary = "\t"; })),
       "autoresearch: finding summary is required"},
      {"no time", store_.RecordEvidence(task.id, "verification", with([](Finding& f) { f.created_at = {}; })),
       "autoresearch: finding created_at is required"},
      {"no criterion", store_.RecordEvidence(task.id, " ", MakeFinding("f1", true)),
       "autoresearch: criterion id is required"},
      {"unknown criterion", store_.RecordEvidence(task.id, "Verification", MakeFinding("f1", true)),
       R"(autoresearch: criterion "Verification" not found)"},
      {"unsafe task", store_.RecordEvidence("../x", "verification", MakeFinding("f1", true)),
       R"(autoresearch: unsafe task id "../x")"},
      {"heartbeat status", store_.AppendHeartbeat(task.id, {"idle", 0, "", clock_.Now()}),
       R"(autoresearch: heartbeat status "idle" is invalid)"},
      {"heartbeat iteration", store_.AppendHeartbeat(task.id, {"warning", -1, "", clock_.Now()}),
       "autoresearch: heartbeat iteration must not be negative"},
      {"heartbeat time", store_.AppendHeartbeat(task.id, {"warning", 0, "", Time()}),
       "autoresearch: heartbeat created_at is required"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.Text(), c.want) << c.name;
  // Compared once after all the cases, so a write by any of them would show. RecordEvidence has to
  // validate the finding and find the criterion before it writes the definition, or a refused call
  // could leave a link behind.
  EXPECT_EQ(ReadFileOrDie(TaskFile(task, "state/task_spec.json")), spec_before);
  EXPECT_EQ(ReadFileOrDie(TaskFile(task, "state/findings.jsonl")), "");
  EXPECT_EQ(ReadFileOrDie(TaskFile(task, "logs/heartbeat.jsonl")), "");
}

TEST_F(StoreTest, LogLimitsAndOrder) {
  Task task = Create();
  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(store_.AppendFinding(task.id, MakeFinding("f" + std::to_string(i), i % 2 == 0)));
    // Only the last heartbeat has a message, which lets the limit of 1 below be checked by content
    // as well as by iteration.
    ASSERT_FALSE(store_.AppendHeartbeat(task.id, {"turn_done", i, i == 9 ? "last" : "", clock_.Now()}));
  }
  // A limit keeps the newest records. Of f0 to f9, a limit of 3 leaves f9, f8 and f7, in that
  // order.
  auto three = store_.Findings(task.id, 3);
  ASSERT_TRUE(three);
  ASSERT_EQ(three->size(), 3u);
  EXPECT_EQ((*three)[0].id, "f9");
  EXPECT_EQ((*three)[2].id, "f7");
  auto one = store_.Heartbeats(task.id, 1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].iteration, 9);
  EXPECT_EQ((*one)[0].message, "last");
  // A negative limit returns the whole log. Heartbeats come oldest first, so the front is
  // iteration 0, whereas Findings puts the newest first.
  auto all = store_.Heartbeats(task.id, -1);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 10u);
  EXPECT_EQ(all->front().iteration, 0);
  auto last = store_.LastHeartbeat(task.id);
  ASSERT_TRUE(last);
  ASSERT_TRUE(last->has_value());
  EXPECT_EQ((*last)->iteration, 9);
}

TEST_F(StoreTest, LogReadingEdgeCases) {
  Task task = Create();
  // A task with no heartbeat yet is not an error: the call succeeds and holds an empty optional.
  auto last = store_.LastHeartbeat(task.id);
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->has_value());

  const std::string line = R"({"status":"warning","iteration":1,"created_at":"2026-01-01T00:00:00Z"})";
  const std::string rel = task.id + "/logs/heartbeat.jsonl";
  // A damaged line is skipped (with a warning), never the lines around it; a line
  // is read whatever its length.
  struct Case {
    std::string name, content;
    // The unit of loss is the line: three records run together on one line all go, and only the
    // next line counts. A last line without a newline still counts if it is complete, but a record
    // cut after 20 characters does not.
    size_t want_count;
  } cases[] = {
      {"blank lines and spaces", "\n  " + line + "  \r\n\n\t" + line, 2},
      {"unknown keys, case-folded keys",
       R"({"STATUS":"warning","extra":[1],"created_at":"2026-01-01T00:00:00Z"})", 1},
      {"corrupt line", line + "\n{\"status\":\n" + line + "\n", 2},
      {"two records on one line", line + line.substr(0, 30) + line + "\n" + line + "\n", 1},
      {"append under way", line + "\n" + line.substr(0, 20), 1},
      {"unterminated complete line", line + "\n" + line, 2},
      {"unterminated line of the wrong type", line + "\n" + R"({"iteration":"one"})", 1},
      {"wrong type",
       R"({"iteration":"one"})"
       "\n" +
           line + "\n",
       1},
      {"bad time",
       R"({"created_at":"yesterday"})"
       "\n" +
           line + "\n",
       1},
      {"a line of 64 KiB and more", std::string(65536, ' ') + line + "\n" + line + "\n", 2},
  };
  // Each case replaces the whole log, so the counts do not add up from one case to the next.
  for (const auto& c : cases) {
    WriteFileOrDie(TaskFile(task, "logs/heartbeat.jsonl"), c.content);
    auto got = store_.Heartbeats(task.id, 0);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->size(), c.want_count) << c.name;
  }
  // The log goes first because rmdir removes only an empty directory. A missing log is an error to
  // a reader, unlike an empty one.
  ASSERT_EQ(::unlink(TaskFile(task, "logs/heartbeat.jsonl").c_str()), 0);
  EXPECT_EQ(store_.Heartbeats(task.id, 0).error().Text(),
            "autoresearch: open " + rel + ": openat " + rel + ": no such file or directory");
  // Appending makes the missing log (and its directory) again.
  ASSERT_EQ(::rmdir(TaskFile(task, "logs").c_str()), 0);
  ASSERT_FALSE(store_.AppendHeartbeat(task.id, {"starting_turn", 0, "", clock_.Now()}));
  EXPECT_EQ(store_.Heartbeats(task.id, 0)->size(), 1u);
}

// The steps share one task and must run in this order. The stale count goes 0, 1, 2, 3, 0, 1, 2,
// and the pivot count rises only where it arrives at 2, in the third and seventh steps.
TEST_F(StoreTest, RecordDirectionTracksStalenessAndPivots) {
  Task task = Create();
  struct Step {
    std::string summary;
    std::vector<std::string> accepted;
    int64_t want_iteration, want_stale, want_pivot;
  } steps[] = {
      {"Fix login!", {"f1"}, 1, 0, 0},         // new with evidence: progress
      {"fix-login", {"f2"}, 2, 1, 0},          // same fingerprint: stale even with evidence
      {"FIX login", {}, 3, 2, 1},              // second stale iteration in a row: a pivot
      {"Try the cache", {}, 4, 3, 1},          // new without evidence: still stale, no second pivot
      {"Profile the build", {"f3"}, 5, 0, 1},  // reset
      {"Profile, the build?", {}, 6, 1, 1},
      {"Profile the  build", {}, 7, 2, 2},  // reaches 2 again: pivots again
  };
  for (const auto& s : steps) {
    // Moving the clock gives each step its own time, so a stale updated_at from the step before
    // would be noticed.
    clock_.Advance(std::chrono::seconds(1));
    // The empty last field is a zero time, which makes RecordDirection take the clock's time. The
    // added spaces must be trimmed off.
    auto p = store_.RecordDirection(task.id, {"  " + s.summary + " ", s.accepted, {}});
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->iteration, s.want_iteration) << s.summary;
    EXPECT_EQ(p->stale_count, s.want_stale) << s.summary;
    EXPECT_EQ(p->pivot_count, s.want_pivot) << s.summary;
    // Only the ends are trimmed. Case, punctuation and the double space inside "Profile the
    // build" stay, since the fingerprint is used for matching alone.
    EXPECT_EQ(p->current_direction, s.summary);
    EXPECT_EQ(p->updated_at, clock_.Now());
  }
  // A repeat updates the count and the last iteration but keeps the first wording: "Fix login!",
  // "fix-login" and "FIX login" make one entry, first seen at 1, last at 3, count 3.
  EXPECT_EQ(ReadFileOrDie(TaskFile(task, "state/directions_tried.json")), R"([
  {
    "fingerprint": "fix-login",
    "summary": "Fix login!",
    "first_seen_iteration": 1,
    "last_seen_iteration": 3,
    "count": 3
  },
  {
    "fingerprint": "try-the-cache",
    "summary": "Try the cache",
    "first_seen_iteration": 4,
    "last_seen_iteration": 4,
    "count": 1
  },
  {
    "fingerprint": "profile-the-build",
    "summary": "Profile the build",
    "first_seen_iteration": 5,
    "last_seen_iteration": 7,
    "count": 3
  }
]
)");
  // A given time is stored in UTC.
  auto p = store_.RecordDirection(task.id, {"later", {}, Time::Date(2026, 5, 1, 12, 0, 0, 5, -3600)});
  ASSERT_TRUE(p);
  // The offset of -3600 seconds puts the given time an hour behind UTC, so 12:00 is stored as
  // 13:00, with its 5 nanoseconds kept.
  EXPECT_NE(ReadFileOrDie(TaskFile(task, "state/progress.json"))
                .find(R"("updated_at": "2026-05-01T13:00:00.000000005Z")"),
            std::string::npos);
  EXPECT_EQ(store_.RecordDirection(task.id, {" \n", {}, {}}).error().Text(),
            "autoresearch: direction summary is required");
}

TEST_F(StoreTest, RecordDirectionReadsBlankDirectionsFileAsNone) {
  Task task = Create();
  WriteFileOrDie(TaskFile(task, "state/directions_tried.json"), " \n\t");
  auto p = store_.RecordDirection(task.id, {"first", {"f1"}, {}});
  // With no earlier directions read from the blank file, "first" is new and has evidence, so the
  // stale count is 0.
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->stale_count, 0);
  // This is valid JSON but an object where a list is expected, so it must fail and not pass for an
  // empty list.
  WriteFileOrDie(TaskFile(task, "state/directions_tried.json"), "{}");
  const std::string progress_before = ReadFileOrDie(TaskFile(task, "state/progress.json"));
  auto bad = store_.RecordDirection(task.id, {"second", {}, {}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("parse " + task.id + "/state/directions_tried.json: json: "))
      << bad.error().Text();
  // RecordDirection raises the iteration in memory before it loads the directions, but writes
  // neither file until both are read, so the failure leaves progress as it was.
  EXPECT_EQ(ReadFileOrDie(TaskFile(task, "state/progress.json")), progress_before);
}

TEST_F(StoreTest, UpdateProgress) {
  Task task = Create();
  clock_.Advance(std::chrono::minutes(5));
  // An empty optional in the patch means leave the field alone; the given strings are trimmed
  // before they are validated and stored.
  auto p = store_.UpdateProgress(
      task.id, {.status = " blocked ", .current_direction = {}, .blocked_reason = " need a key "});
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->status, "blocked");
  EXPECT_EQ(p->blocked_reason, "need a key");
  EXPECT_EQ(p->updated_at, clock_.Now());
  // An empty patch still reads, validates and rewrites the progress, so it shows that the reason
  // reached the disk.
  auto loaded = store_.UpdateProgress(task.id, {});
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->blocked_reason, "need a key");  // absent fields stay

  const std::string before = ReadFileOrDie(TaskFile(task, "state/progress.json"));
  auto bad =
      store_.UpdateProgress(task.id, {.status = "done", .current_direction = {}, .blocked_reason = {}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "autoresearch: invalid progress patch: [{progress.json status status is invalid}]");
  // The patched progress is validated as a whole before the write, so a bad status never reaches
  // the file.
  EXPECT_EQ(ReadFileOrDie(TaskFile(task, "state/progress.json")), before);
}

}  // namespace
}  // namespace kestrune::autoresearch
