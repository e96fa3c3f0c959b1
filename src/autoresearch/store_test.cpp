/*
 * Runs a real Store over a temporary workspace and checks what it returns as well as the bytes,
 * modes and names it leaves on disk. The tests cover creation, loading, resuming from a goal text
 * and validation. Failure cases first damage the store by hand, then compare the error text. The
 * fixture's clock does not advance by itself, so identifiers share the prefix "20260101-000000"
 * and equal goals compete for one name.
 */
#include "autoresearch/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "autoresearch/store_fixture.h"

namespace kestrune::autoresearch {
namespace {

using fileutil::testing::Exists;
using fileutil::testing::ModeOf;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::WriteFileOrDie;
using testing::StoreTest;

// Compared byte for byte, so key order, the two-space indent, null for lists that were never
// filled and the final newline are all part of the file format.
constexpr std::string_view kWantDefinition = R"({
  "task_id": "20260101-000000-find-the-leak",
  "goal": "Find the leak",
  "scope": null,
  "non_goals": null,
  "allowed_operations": {
    "write": true,
    "network": false,
    "publish": false
  },
  "success_criteria": [
    {
      "id": "objective_evidence",
      "description": "The goal outcome is supported by direct evidence.",
      "required": true,
      "evidence_ids": null
    },
    {
      "id": "verification",
      "description": "The result has relevant verification evidence.",
      "required": true,
      "evidence_ids": null
    }
  ]
}
)";

// Zero counters and empty strings are written out, not left out.
constexpr std::string_view kWantProgress = R"({
  "status": "running",
  "iteration": 0,
  "current_direction": "",
  "stale_count": 0,
  "pivot_count": 0,
  "blocked_reason": "",
  "updated_at": "2026-01-01T00:00:00Z"
}
)";

TEST_F(StoreTest, CreateTaskWritesEveryFile) {
  // 01:00 at an offset of 3600 seconds is 00:00 UTC, so the identifier must read 000000, not
  // 010000.
  clock_.Set(Time::Date(2026, 1, 1, 1, 0, 0, 0, 3600));  // the id and times are in UTC
  Task task = Create("  Find the leak \n");
  EXPECT_EQ(task.id, "20260101-000000-find-the-leak");
  EXPECT_EQ(task.root, StoreRoot() + "/" + task.id);
  EXPECT_EQ(task.definition.goal, "Find the leak");
  EXPECT_EQ(ReadFileOrDie(TaskFile(task, "state/task_spec.json")), kWantDefinition);
  EXPECT_EQ(ReadFileOrDie(TaskFile(task, "state/progress.json")), kWantProgress);
  // Zero bytes is the expected start even for directions_tried.json, which later holds a JSON
  // list.
  for (std::string empty : {"state/directions_tried.json", "state/findings.jsonl", "state/iteration_log.jsonl",
                            "logs/heartbeat.jsonl"}) {
    EXPECT_EQ(ReadFileOrDie(TaskFile(task, empty)), "") << empty;
  }
  // The umask can only be read by setting it, so it is set to 0 and put straight back.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // The progress file must have exactly 0644 whatever the umask is, while the log and the folder
  // get their mode through it. Under a umask of 077 the log would be 0600 and progress.json still
  // 0644.
  EXPECT_EQ(ModeOf(TaskFile(task, "state/progress.json")), 0644);
  EXPECT_EQ(ModeOf(TaskFile(task, "logs/heartbeat.jsonl")), 0644 & ~mask);
  EXPECT_EQ(ModeOf(TaskFile(task, "state")), 0755 & ~mask);
  // Nothing but the task's files: no temporary file is left behind.
  EXPECT_EQ(fileutil::testing::ListNames(TaskFile(task, "state")),
            (std::vector<std::string>{"directions_tried.json", "findings.jsonl", "iteration_log.jsonl",
                                      "progress.json", "task_spec.json"}));
}

TEST_F(StoreTest, CreateTaskKeepsEmptyListsApartFromNull) {
  CreateOptions opts;
  // An engaged but empty list must come out as [], while one left unset comes out as null.
  opts.scope = std::vector<std::string>{};
  // The blanks inside an item must survive, although the goal itself is trimmed.
  opts.non_goals = std::vector<std::string>{" keep as passed "};
  auto task = store_.CreateTask("g", opts);
  ASSERT_TRUE(task) << task.error().Text();
  std::string written = ReadFileOrDie(TaskFile(*task, "state/task_spec.json"));
  EXPECT_NE(written.find(R"("scope": [],)"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("non_goals": [
    " keep as passed "
  ],)"), std::string::npos) << written;
  // success_criteria is a plain vector with no unset state, so it is [] here and not null.
  EXPECT_NE(written.find(R"("success_criteria": [])"), std::string::npos) << written;
  auto loaded = store_.LoadTask(task->id);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  // The comparison tells nullopt from an empty list, so it also proves that [] is read back as an
  // empty list.
  EXPECT_EQ(loaded->definition, task->definition);
}

TEST_F(StoreTest, CreateTaskIdentifiers) {
  // This goal yields nothing for the slug, which falls back to "task".
  EXPECT_EQ(Create("修复登录问题").id, "20260101-000000-task");
  EXPECT_EQ(Create("Same goal").id, "20260101-000000-same-goal");
  EXPECT_EQ(Create("Same goal").id, "20260101-000000-same-goal-2");
  // Case and punctuation are lost in the slug, so this goal collides with the two before it and
  // takes the suffix 3.
  EXPECT_EQ(Create("same GOAL!").id, "20260101-000000-same-goal-3");
  // Any existing name is taken, a plain file or a dangling link as much as a directory.
  WriteFileOrDie(StoreRoot() + "/20260101-000000-file", "x");
  EXPECT_EQ(Create("file").id, "20260101-000000-file-2");
  // mkdir does not follow a link at the final name, so the name counts as taken even though its
  // target does not exist.
  ASSERT_EQ(::symlink("/nonexistent", (StoreRoot() + "/20260101-000000-link").c_str()), 0);
  EXPECT_EQ(Create("link").id, "20260101-000000-link-2");
  std::string long_goal(70, 'z');
  // Of the 70 letters the slug keeps 56.
  EXPECT_EQ(Create(long_goal).id, "20260101-000000-" + std::string(56, 'z'));
}

TEST_F(StoreTest, CreateTaskErrors) {
  EXPECT_EQ(store_.CreateTask(" \n").error().Text(), "autoresearch: goal is required");
  // A file where the ".kestrune" directory should be.
  WriteFileOrDie(dir_.Join(".kestrune"), "");
  // Making ".kestrune" reports that the name exists, which is tolerated. Opening it as a directory
  // then fails, so the error comes from the step that makes the store.
  auto task = store_.CreateTask("g");
  ASSERT_FALSE(task);
  EXPECT_TRUE(task.error().Text().starts_with("autoresearch: create root dir: ")) << task.error().Text();
}

// Creations racing on one goal in the same second each reserve their own directory.
TEST_F(StoreTest, ConcurrentCreationsNeverShareAnIdentifier) {
  constexpr int kWriters = 8;
  // Each thread writes only its own slot, so the vectors need no lock.
  std::vector<std::string> ids(kWriters);
  std::vector<std::string> errors(kWriters);
  {
    // The jthreads join when this scope closes, so the slots are complete before they are read
    // below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&, i] {
        auto task = store_.CreateTask("Race");
        if (task) ids[i] = task->id;
        else errors[i] = task.error().Text();
      });
    }
  }
  std::set<std::string> distinct;
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_EQ(errors[i], "");
    distinct.insert(ids[i]);
  }
  EXPECT_EQ(distinct.size(), size_t{kWriters});
  EXPECT_TRUE(distinct.contains("20260101-000000-race"));
  // A creation moves to the next number only when the one before is taken, so eight creations must
  // fill the plain name and -2 to -8 without a gap.
  EXPECT_TRUE(distinct.contains("20260101-000000-race-8"));
  for (const std::string& id : ids) {
    // A valid report for each identifier shows that every creation filled its own directory
    // completely.
    auto report = store_.ValidateTask(id);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->valid) << id;
  }
}

TEST_F(StoreTest, LoadTaskErrors) {
  Task task = Create();
  WriteFileOrDie(StoreRoot() + "/plainfile", "");
  // The link leads to an intact task, so the refusal can only be due to the link itself.
  ASSERT_EQ(::symlink(task.root.c_str(), (StoreRoot() + "/linked").c_str()), 0);
  // Passes the directory checks and fails only when the definition is read.
  std::filesystem::create_directories(StoreRoot() + "/nospec/state");
  struct Case {
    std::string id, want_prefix;
  } cases[] = {
      {"missing", "autoresearch: task missing not found"},
      {"plainfile", "autoresearch: task plainfile is not a directory"},
      {"linked", "autoresearch: task linked is a symlink"},
      {"nospec", "read nospec/state/task_spec.json: openat nospec/state/task_spec.json: no such file"},
      {"../x", R"(autoresearch: unsafe task id "../x")"},
      {"", "autoresearch: task id is required"},
  };
  for (const auto& c : cases) {
    auto got = store_.LoadTask(c.id);
    ASSERT_FALSE(got) << c.id;
    // Only the start is compared because system error text may continue after it.
    EXPECT_TRUE(got.error().Text().starts_with(c.want_prefix)) << c.id << ": " << got.error().Text();
  }
  auto loaded = store_.LoadTask(task.id);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->definition, task.definition);
}

TEST(StoreWithoutDirectory, ReportsTaskNotFound) {
  fileutil::testing::TempDir dir;
  // The workspace itself is absent, so its path cannot be resolved and is used as given. Reading
  // one task then reports it as not found, while listing succeeds with nothing.
  Store store(dir.Join("no-workspace"));
  EXPECT_EQ(store.LoadTask("abc").error().Text(), "autoresearch: task abc not found");
  EXPECT_EQ(store.Findings("abc", 0).error().Text(), "autoresearch: task abc not found");
  auto list = store.ListSummaries();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_FALSE(Exists(dir.Join("no-workspace")));  // reading creates nothing
}

TEST_F(StoreTest, ResumeFromGoalText) {
  Task task = Create();
  Task broken = Create("broken");
  // LoadTask does not look at this file, so the broken task loads and the error has to come from
  // the validation step.
  ASSERT_EQ(::unlink(TaskFile(broken, "state/iteration_log.jsonl").c_str()), 0);
  // A path without ".kestrune/" in front does not name a task, whereas an unsafe or missing
  // identifier still counts as named and brings an error. The doubled space in the last message is
  // the empty field between file and error.
  struct Case {
    std::string text;
    bool named;
    std::string want_id, want_err;
  } cases[] = {
      {"continue " + task.root + "/ and finish", true, task.id, ""},
      {"no path in this goal", false, "", ""},
      {"/w/autoresearch/" + task.id + "/", false, "", ""},
      {".kestrune/autoresearch/a..b/", true, "", R"(autoresearch: unsafe task id "a..b")"},
      {".kestrune/autoresearch/gone/", true, "", "autoresearch: task gone not found"},
      {".kestrune/autoresearch/" + broken.id, true, "",
       "autoresearch: task " + broken.id + " is invalid: [{iteration_log.jsonl  statat " + broken.id +
           "/state/iteration_log.jsonl: no such file or directory}]"},
  };
  for (const auto& c : cases) {
    ResumeResult got = store_.ResumeFromGoalText(c.text);
    EXPECT_EQ(got.named, c.named) << c.text;
    EXPECT_EQ(got.err.Text(), c.want_err) << c.text;
    EXPECT_EQ(got.task ? got.task->id : "", c.want_id) << c.text;
  }
}

TEST_F(StoreTest, ValidateTaskFindsEveryProblem) {
  // damage changes a freshly created task, and an empty want means the report must be valid. "ID"
  // in an expected error stands for the task's identifier, which is known only once the task
  // exists.
  struct Case {
    std::string name;
    std::function<void(const Task&)> damage;
    std::vector<ValidationError> want;
  } cases[] = {
      {"intact", [](const Task&) {}, {}},
      {"foreign task id",
       [&](const Task& t) {
         // The keys left out take zero values that pass, so the foreign identifier is the only
         // error.
         WriteFileOrDie(TaskFile(t, "state/task_spec.json"), R"({"task_id":"other","goal":"g"})");
       },
       {{"task_spec.json", "task_id", "task id must match directory"}}},
      {"blank definition",
       [&](const Task& t) {
         // A blank task_id is reported as missing, not as a mismatch. The second criterion breaks
         // two rules, a repeated id and a blank description, so three criteria give three errors
         // in list order.
         WriteFileOrDie(TaskFile(t, "state/task_spec.json"),
                        R"({"task_id":" ","goal":"","success_criteria":[{"id":"a","description":"d"},)"
                        R"({"id":"a","description":" "},{"id":" ","description":"x"}]})");
       },
       {{"task_spec.json", "task_id", "task id is required"},
        {"task_spec.json", "goal", "goal is required"},
        {"task_spec.json", "success_criteria", "criterion id must be unique"},
        {"task_spec.json", "success_criteria", "criterion description is required"},
        {"task_spec.json", "success_criteria", "criterion id is required"}}},
      {"bad progress",
       [&](const Task& t) {
         // updated_at is left out and so reads as the zero time, which gives the fifth error.
         WriteFileOrDie(TaskFile(t, "state/progress.json"),
                        R"({"status":"paused","iteration":-1,"stale_count":-2,"pivot_count":-3})");
       },
       {{"progress.json", "status", "status is invalid"},
        {"progress.json", "iteration", "iteration must not be negative"},
        {"progress.json", "stale_count", "stale count must not be negative"},
        {"progress.json", "pivot_count", "pivot count must not be negative"},
        {"progress.json", "updated_at", "updated_at is required"}}},
      {"missing logs",
       [&](const Task& t) {
         ::unlink(TaskFile(t, "state/findings.jsonl").c_str());
         ::unlink(TaskFile(t, "logs/heartbeat.jsonl").c_str());
       },
       {{"findings.jsonl", "", "statat ID/state/findings.jsonl: no such file or directory"},
        {"heartbeat.jsonl", "", "statat ID/logs/heartbeat.jsonl: no such file or directory"}}},
      {"unreadable records",
       [&](const Task& t) {
         // Neither file parses, and both must be reported: a failure in the first does not end the
         // validation.
         WriteFileOrDie(TaskFile(t, "state/task_spec.json"), "{");
         // The string "1" is not converted to a number.
         WriteFileOrDie(TaskFile(t, "state/progress.json"), R"({"iteration":"1"})");
       },
       {{"task_spec.json", "", "parse ID/state/task_spec.json: json: "},
        {"progress.json", "", "parse ID/state/progress.json: json: cannot unmarshal string into field "
                              "\"iteration\" of type int64"}}},
      {"task is a file",
       [&](const Task& t) {
         std::filesystem::remove_all(t.root);
         WriteFileOrDie(t.root, "");
       },
       {{"task", "", "task path is not a directory"}}},
      {"task is a link",
       [&](const Task& t) {
         std::filesystem::rename(t.root, t.root + ".real");
         // A failed ASSERT_EQ leaves only this lambda, and the checks in the loop below still run.
         ASSERT_EQ(::symlink((t.root + ".real").c_str(), t.root.c_str()), 0);
       },
       {{"task", "", "task directory must not be a symlink"}}},
      {"task is gone", [&](const Task& t) { std::filesystem::remove_all(t.root); },
       {{"task", "", "statat ID: no such file or directory"}}},
  };
  for (const auto& c : cases) {
    // The case name doubles as the goal, which keeps the directories of the cases apart.
    Task task = Create(c.name);
    c.damage(task);
    auto report = store_.ValidateTask(task.id);
    ASSERT_TRUE(report) << c.name << ": " << report.error().Text();
    EXPECT_EQ(report->valid, c.want.empty()) << c.name;
    // Stops the test on a wrong count, since the loop below indexes errors by the size of want.
    ASSERT_EQ(report->errors.size(), c.want.size()) << c.name << ": " << FormatValidationErrors(report->errors);
    for (size_t i = 0; i < c.want.size(); ++i) {
      const ValidationError& got = report->errors[i];
      std::string want_error = c.want[i].error;
      // Replaces the first "ID" only, which is enough because no expected text holds more than
      // one.
      if (auto at = want_error.find("ID"); at != std::string::npos) want_error.replace(at, 2, task.id);
      EXPECT_EQ(got.file, c.want[i].file) << c.name;
      EXPECT_EQ(got.field, c.want[i].field) << c.name;
      // A prefix match, because the JSON parser's own detail may follow the expected text.
      EXPECT_TRUE(got.error.starts_with(want_error)) << c.name << ": " << got.error;
    }
  }
  // A malformed identifier fails the call itself and does not become an entry in a report.
  EXPECT_EQ(store_.ValidateTask("a/b").error().Text(), R"(autoresearch: unsafe task id "a/b")");
}

}  // namespace
}  // namespace kestrune::autoresearch
