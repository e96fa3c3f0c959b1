// The store against a hostile workspace and a concurrent writer in another process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "autoresearch/records.h"
#include "autoresearch/store.h"
#include "autoresearch/store_fixture.h"
#include "base/strings.h"
#include "fileutil/root.h"

namespace kestrune::autoresearch {
namespace {

namespace fs = std::filesystem;
using fileutil::testing::ReadFileOrDie;
using testing::MakeFinding;
using testing::StoreTest;

// Every file below dir with its content, links as their targets.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  // Keys are paths relative to dir and std::map compares by key and value, so comparing two
  // snapshots shows a file added, removed or changed. Directories get an entry of their own, which
  // makes even a new empty one count as a difference.
  std::map<std::string, std::string> out;
  // With its default options the iterator doesn't descend into linked directories, so a link that
  // leads back up the tree can't make this loop.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(entry.path(), dir).string();
    // The link check has to come first: is_regular_file follows links, so a link to a file would
    // otherwise be recorded with its target's content.
    if (entry.is_symlink()) out[rel] = "-> " + fs::read_symlink(entry.path()).string();
    else if (entry.is_regular_file()) out[rel] = ReadFileOrDie(entry.path().string());
    else out[rel] = "<dir>";
  }
  return out;
}

// Moves path into the outside directory (so what a write would hit there is a working
// copy of the real thing) and leaves a link to it in its place.
void PlantLink(const std::string& path, const std::string& outside) {
  std::string target = outside + "/" + fs::path(path).filename().string();
  // These overloads throw on failure, so a link that couldn't be planted ends the test instead of
  // letting it pass with nothing planted.
  fs::rename(path, target);
  fs::create_symlink(target, path);
}

// The parameter picks how paths are opened: true turns openat2 off, false leaves it on. TearDown
// sets the switch back, as it outlives the test object and would otherwise carry over into later
// tests.
class ConfinementTest : public StoreTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { fileutil::detail::ForceNoOpenat2ForTest(GetParam()); }
  void TearDown() override { fileutil::detail::ForceNoOpenat2ForTest(false); }
};

TEST_P(ConfinementTest, PlantedLinksNeverLeadWritesOutside) {
  struct Case {
    std::string name;
    std::string planted;  // below the workspace; TASK stands for the task directory
    bool in_workspace;    // the link leads elsewhere in the workspace, not out of it
  } cases[] = {
      {"task directory", "TASK", false},
      {"state directory", "TASK/state", false},
      {"state directory to the workspace", "TASK/state", true},
      {"logs directory", "TASK/logs", false},
      {"logs directory to the workspace", "TASK/logs", true},
      {"progress file", "TASK/state/progress.json", false},
      {"progress file to the workspace", "TASK/state/progress.json", true},
      {"definition file", "TASK/state/task_spec.json", false},
      {"directions file", "TASK/state/directions_tried.json", false},
      {"findings log", "TASK/state/findings.jsonl", false},
      {"heartbeat log", "TASK/logs/heartbeat.jsonl", false},
      {"store directory", ".kestrune/autoresearch", false},
      {"store directory to the workspace", ".kestrune/autoresearch", true},
      {"workspace state directory", ".kestrune", false},
  };
  for (const auto& c : cases) {
    fileutil::testing::TempDir workspace;
    fileutil::testing::TempDir elsewhere;
    // A link to src stays below the workspace root yet leaves the store's own directories, so a
    // check against the root alone would let it through.
    const std::string outside = c.in_workspace ? workspace.Join("src") : elsewhere.path();
    fs::create_directories(outside);
    Store store(workspace.path(), clock_);
    // The task must exist before the link is planted: PlantLink moves real files, and the id is
    // needed to complete the path.
    auto task = store.CreateTask("Plant " + c.name, {.now = nullptr,
                                                       .scope = std::nullopt,
                                                       .non_goals = std::nullopt,
                                                       .allowed_operations = {},
                                                       .success_criteria = testing::DefaultCriteria()});
    ASSERT_TRUE(task) << task.error().Text();
    std::string planted = c.planted;
    // Replaces the four letters of TASK, so "TASK/logs" becomes ".kestrune/autoresearch/", the id
    // and "/logs". Paths that begin with .kestrune stay as they are.
    if (planted.starts_with("TASK")) planted.replace(0, 4, ".kestrune/autoresearch/" + task->id);
    PlantLink(workspace.Join(planted), outside);
    // Taken after planting, because PlantLink itself adds the moved entry to outside.
    const auto before = Snapshot(outside);

    // Results are collected first and judged per case below, since a planted link needn't stop
    // every call. An Error is true on failure, while the results of the calls after it are true on
    // success. The order matters: errs[2] is the heartbeat.
    std::vector<Error> errs = {
        store.AppendFinding(task->id, MakeFinding("f1", true)),
        store.RecordEvidence(task->id, "verification", MakeFinding("f2", true)),
        store.AppendHeartbeat(task->id, {"starting_turn", 0, "", clock_.Now()}),
    };
    auto direction = store.RecordDirection(task->id, {"dig", {"f2"}, {}});
    auto progress = store.UpdateProgress(task->id, {.status = "complete", .current_direction = {}, .blocked_reason = {}});
    auto created = store.CreateTask("Another goal");
    auto summary = store.Summary(task->id);
    auto ready = store.Readiness(task->id);

    EXPECT_EQ(Snapshot(outside), before) << c.name;
    // The write aimed at the planted name itself is refused, not redirected.
    if (strings::Contains(c.planted, "progress") || c.planted == "TASK/state" || c.planted == "TASK" ||
        c.planted.starts_with(".kestrune")) {
      EXPECT_FALSE(progress) << c.name;
      EXPECT_FALSE(summary) << c.name;
    }
    // These links sit above every task directory, so creating another task must fail too. With a
    // link inside one task, the outcome of the creation is left unchecked.
    if (c.planted.starts_with(".kestrune")) {
      EXPECT_FALSE(created) << c.name;
      for (const Error& err : errs) EXPECT_TRUE(err) << c.name;
    }
    // Readiness itself still has to return a report here, one that says not ready, while the
    // append to the linked log fails.
    if (c.planted == "TASK/logs/heartbeat.jsonl") {
      EXPECT_TRUE(errs[2]) << c.name;
      EXPECT_FALSE(ready->ready) << c.name;  // reported, not followed
    }
  }
}

INSTANTIATE_TEST_SUITE_P(OpenPaths, ConfinementTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

TEST_F(StoreTest, UnsafeNamesNeverReachTheFileSystem) {
  Task task = Create();
  fs::create_directories(dir_.Join("victim/state"));
  // Covers a step to the parent, a bare "..", an absolute path, a climb after an ordinary
  // component, padding with spaces, and a path that ends where it began.
  const std::string ids[] = {"../victim", "..", "/tmp", "a/../../victim", " ../victim ", "victim/.."};
  for (const std::string& id : ids) {
    EXPECT_TRUE(store_.AppendFinding(id, MakeFinding("f1", true))) << id;
    EXPECT_FALSE(store_.UpdateProgress(id, {})) << id;
    EXPECT_FALSE(store_.RecordDirection(id, {"x", {}, {}})) << id;
  }
  EXPECT_TRUE(fileutil::testing::ListNames(dir_.Join("victim/state")).empty());
}

// A writer in another process rewrites the progress file and appends heartbeats in a
// loop; every read here must see a whole file and whole lines.
TEST_F(StoreTest, ReaderInAnotherProcessNeverSeesAPartialFile) {
  // Created before the fork, so both processes share the id and the first read finds a progress
  // file.
  Task task = Create();
  const std::string big(20000, 'b');  // several pages, so a torn write would show
  constexpr int kRewrites = 50;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on every path, so it never runs the parent's fixture
  // destructors or returns into the test runner. Status 1 means a progress update failed, 2 a
  // heartbeat.
  if (child == 0) {
    Store writer(dir_.path());
    for (int i = 0; i < kRewrites; ++i) {
      ProgressPatch patch;
      // Alternating 20000 bytes with 5 makes the file grow and shrink by turns, so both a short
      // write and a leftover tail would show.
      patch.current_direction = i % 2 == 0 ? big : "small";
      if (!writer.UpdateProgress(task.id, patch)) ::_exit(1);
      if (writer.AppendHeartbeat(task.id, {"turn_done", i, big.substr(0, 3000 + i), Time::Unix(1767225600)})) {
        ::_exit(2);
      }
    }
    ::_exit(0);
  }
  const std::string progress_path = TaskFile(task, "state/progress.json");
  int reads = 0;
  int status = 0;
  bool exited = false;
  for (int round = 0; round < 1000000 && !exited; ++round) {
    // WNOHANG gives 0 while the child runs. Polling before the reads means that the round which
    // sees the exit still checks the final files.
    exited = ::waitpid(child, &status, WNOHANG) == child;
    std::string bytes = ReadFileOrDie(progress_path);
    auto parsed = ParseJson(bytes);
    ASSERT_TRUE(parsed) << "round " << round << ": " << bytes.size() << " bytes";
    // JSON that lacks only its last newline still parses, so the ending is checked separately.
    ASSERT_TRUE(bytes.ends_with("}\n"));
    Progress p;
    ASSERT_FALSE(FromJson(*parsed, &p));
    // Empty is the value before the writer's first update.
    ASSERT_TRUE(p.current_direction.empty() || p.current_direction == big || p.current_direction == "small");
    auto beats = store_.Heartbeats(task.id, 0);
    ASSERT_TRUE(beats) << beats.error().Text();
    // The writer stores its loop counter as the iteration, so a lost, repeated or reordered line
    // breaks the match with the index.
    for (size_t i = 0; i < beats->size(); ++i) ASSERT_EQ((*beats)[i].iteration, static_cast<int64_t>(i));
    ++reads;
  }
  // Waits only if the loop ran out of rounds; a child already reaped can't be waited for again.
  if (!exited) {
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GT(reads, 1);
  EXPECT_EQ(store_.Heartbeats(task.id, 0)->size(), size_t{kRewrites});
  // The rewrites leave no temporary file behind.
  EXPECT_EQ(fileutil::testing::ListNames(TaskFile(task, "state")).size(), 5u);
}

}  // namespace
}  // namespace kestrune::autoresearch
