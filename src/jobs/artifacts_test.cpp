// Job files: their place and modes, the metadata record, migration when a session is
// bound to its transcript path, adoption of unscoped jobs, read-back after a restart,
// and file failures that leave the job complete but say why its log is not.
#include "jobs/artifacts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "fileutil/os_error.h"
#include "fileutil/test_children.h"
#include "fileutil/test_util.h"
#include "jobs/manager.h"
#include "jobs/test_util.h"

namespace kestrune::jobs {
namespace {

using namespace std::chrono_literals;
using fileutil::testing::Exists;
using fileutil::testing::ListNames;
using fileutil::testing::ModeOf;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;
using ::testing::ElementsAre;
using testing::GatedJob;
using ::testing::HasSubstr;
using testing::RecordingSink;
using ::testing::StartsWith;
using testing::WaitSettled;

using Names = std::vector<std::string>;

// A job that writes its output and ends at once. The lambda captures by value because it runs
// after this function has returned; an empty output makes no write call.
JobFunc Returns(std::string output, std::string result = "") {
  return [=](const Context&, const std::shared_ptr<proc::Writer>& out) {
    if (!output.empty()) out->Write(output);
    return JobOutcome{result, {}};
  };
}

// Gives each test a private directory that holds the transcripts' job directories and, under
// "tmp", the managers' temporary roots. Clock, sink and gate are shared pointers, since managers
// and job functions may use them beyond a single statement of the test.
class ArtifactsTest : public ::testing::Test {
 protected:
  // Several managers may be made in one test; they share the same parent for temporary roots, as
  // several runs on one machine would.
  ManagerPtr Make(std::vector<Option> extra = {}) {
    std::vector<Option> options = {WithClock(clock), WithTempRootParent(tmp.Join("tmp"))};
    options.insert(options.end(), extra.begin(), extra.end());
    return NewManager(sink, options);
  }
  void SetUp() override { ASSERT_EQ(::mkdir(tmp.Join("tmp").c_str(), 0700), 0); }
  // The transcript file itself is not created by these tests; its path alone decides where the
  // jobs directory goes.
  std::string Transcript(const std::string& sid) const { return tmp.Join(sid + ".jsonl"); }
  std::string JobsDir(const std::string& sid) const { return tmp.Join(sid + ".jobs"); }

  TempDir tmp;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<DoneSignal> gate = std::make_shared<DoneSignal>();
};

TEST(ArtifactDir, BesideTheTranscript) {
  EXPECT_EQ(ArtifactDir("/s/abc.jsonl"), "/s/abc.jobs");
  EXPECT_EQ(ArtifactDir(" /s/abc "), "/s/abc.jobs");
  EXPECT_EQ(ArtifactDir("  "), "");
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.Join("a.jobs").c_str(), 0700), 0);
  WriteFileOrDie(tmp.Join("a.jobs/bash-1.log"), "x");
  // An Error is true when something failed, so EXPECT_FALSE means success here.
  EXPECT_FALSE(RemoveArtifacts(tmp.Join("a.jsonl")));
  EXPECT_FALSE(Exists(tmp.Join("a.jobs")));
  EXPECT_FALSE(RemoveArtifacts(tmp.Join("a.jsonl")));  // already gone
  EXPECT_FALSE(RemoveArtifacts(""));
}

TEST_F(ArtifactsTest, MetadataRecordAndModes) {
  auto m = Make();
  m->SetActiveSessionPath("s1", Transcript("s1"));
  // The expected times follow from the two steps of the fake clock: startedAt holds this 1500 ms,
  // and the 2 s added inside the job take it from 1767225601500 to 1767225603500.
  clock->Advance(1500ms);
  auto job = m->StartForSession("s1", "bash", "echo \"hi\"",
                                [&](const Context&, const std::shared_ptr<proc::Writer>& out) {
                                  out->Write("hi\n");
                                  clock->Advance(2s);
                                  return JobOutcome{};
                                });
  ASSERT_TRUE(WaitSettled(job));
  EXPECT_EQ(ReadFileOrDie(JobsDir("s1") + "/bash-1.json"),
            "{\n"
            "  \"id\": \"bash-1\",\n"
            "  \"kind\": \"bash\",\n"
            "  \"label\": \"echo \\\"hi\\\"\",\n"
            "  \"sessionId\": \"s1\",\n"
            "  \"status\": \"done\",\n"
            "  \"startedAt\": 1767225601500,\n"
            "  \"finishedAt\": 1767225603500,\n"
            "  \"artifactComplete\": true,\n"
            "  \"logPath\": \"bash-1.log\"\n"
            "}\n");
  EXPECT_EQ(ReadFileOrDie(JobsDir("s1") + "/bash-1.log"), "hi\n");
  EXPECT_EQ(ModeOf(JobsDir("s1")), 0700);
  EXPECT_EQ(ModeOf(JobsDir("s1") + "/bash-1.log"), 0600);
  EXPECT_EQ(ModeOf(JobsDir("s1") + "/bash-1.json"), 0600);
  EXPECT_EQ(ModeOf(m->TempRoot()), 0700);
  EXPECT_THAT(filepath::Base(m->TempRoot()), StartsWith("kestrune-jobs-"));

  // The empty label, session id and log path and the zero finish time drop out of the text, while
  // the false completeness flag stays.
  ArtifactMeta unscoped{"task-2", "task", "", "", "killed", 5, 0, false, "why", ""};
  EXPECT_EQ(
      EncodeMeta(unscoped),
      "{\n  \"id\": \"task-2\",\n  \"kind\": \"task\",\n  \"status\": \"killed\",\n  \"startedAt\": 5,\n"
      "  \"artifactComplete\": false,\n  \"artifactError\": \"why\"\n}\n");
}

// Bound while one job runs: the finished job's files move at once, the running job's
// log stays where it is written and lands beside the transcript when the job ends.
TEST_F(ArtifactsTest, MigrationOfClosedAndRunningJobs) {
  auto m = Make();
  auto closed = m->StartForSession("s1", "bash", "", Returns("first"));
  ASSERT_TRUE(WaitSettled(closed));
  // The tap writes to the running job's log from the test's own thread, so the test decides what
  // is in the log before and after the binding.
  testing::WriterTap tap;
  auto running = m->StartForSession("s1", "bash", "", tap.Job(gate));
  tap.Write("abc");
  // This read moves the job's offset to 3, which is why the last read of this job returns "def"
  // and not "abcdef".
  EXPECT_EQ(m->OutputForSession("s1", "bash-2").text, "abc");
  const std::string temp = m->TempRoot() + "/s1";
  // The running job has a log but no metadata, since that is written when a job ends.
  EXPECT_EQ(ListNames(temp), (Names{"bash-1.json", "bash-1.log", "bash-2.log"}));

  // Binding happens while bash-2 still has its log open, so its file must not move yet.
  m->SetActiveSessionPath("s1", Transcript("s1"));
  EXPECT_EQ(ListNames(JobsDir("s1")), (Names{"bash-1.json", "bash-1.log"}));
  EXPECT_EQ(ListNames(temp), (Names{"bash-2.log"}));
  EXPECT_EQ(m->OutputForSession("s1", "bash-1").text, "first");  // read at its new place

  tap.Write("def");
  gate->Close();
  ASSERT_TRUE(WaitSettled(running));
  EXPECT_EQ(ListNames(JobsDir("s1")), (Names{"bash-1.json", "bash-1.log", "bash-2.json", "bash-2.log"}));
  EXPECT_FALSE(Exists(temp + "/bash-2.log"));
  EXPECT_EQ(m->OutputForSession("s1", "bash-2").text, "def");  // the read goes on from its offset
  EXPECT_EQ(ModeOf(JobsDir("s1") + "/bash-2.log"), 0600);
  // A planned move is no failure: none of the messages may call a log incomplete.
  for (const auto& text : sink->Texts()) EXPECT_THAT(text, ::testing::Not(HasSubstr("incomplete")));
}

// Jobs started without a session pass to the first session that is bound, finished and running
// ones alike, while a job of another unbound session stays with its owner. One counter numbers
// them all, hence bash-1 for s0 and bash-2 and task-3 for the unscoped jobs.
TEST_F(ArtifactsTest, FirstBoundSessionAdoptsUnscopedJobs) {
  auto m = Make();
  auto other = m->StartForSession("s0", "bash", "", Returns("other"));
  auto done = m->Start("bash", "", Returns("unscoped"));
  ASSERT_TRUE(WaitSettled(other));
  ASSERT_TRUE(WaitSettled(done));
  auto running = m->Start("task", "", testing::GatedJob(gate));
  m->SetActiveSessionPath("s1", Transcript("s1"));

  // Only bash-2 has moved: bash-1 belongs to s0, and the log of task-3 is still being written.
  EXPECT_EQ(ListNames(JobsDir("s1")), (Names{"bash-2.json", "bash-2.log"}));
  auto views = m->SnapshotForSession("s1");
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].id, "bash-2");
  EXPECT_EQ(views[1].id, "task-3");
  std::vector<std::string> order;
  // An empty session id lists the jobs of all sessions, in the order they were started.
  for (const auto& v : m->SnapshotForSession("")) order.push_back(v.id);
  EXPECT_EQ(order, (Names{"bash-1", "bash-2", "task-3"}));
  // The completion note follows the job to its new session; task-3 is not in it because it still
  // runs.
  EXPECT_EQ(
      m->DrainCompletedNoteForSession("s1"),
      "Background job updates since your last message: bash-2 — done. Read their output with bash_output "
      "or wait if you still need it.");
  gate->Close();
  ASSERT_TRUE(WaitSettled(running));
  EXPECT_THAT(m->DrainCompletedNoteForSession("s1"), HasSubstr("task-3 — done"));
  EXPECT_TRUE(Exists(JobsDir("s1") + "/task-3.log"));
  // The metadata names the session that adopted the job, not the empty one it was started under,
  // because the target is looked up when the job ends.
  EXPECT_THAT(ReadFileOrDie(JobsDir("s1") + "/task-3.json"), HasSubstr("\"sessionId\": \"s1\""));
  EXPECT_EQ(m->OutputForSession("s1", "bash-2").text, "unscoped");
  EXPECT_EQ(m->OutputForSession("s0", "bash-1").text, "other");
}

TEST_F(ArtifactsTest, BindingTwiceMovesAndReadsNothingAgain) {
  auto m = Make();
  m->SetActiveSessionPath("s1", Transcript("s1"));
  // A file that appears later is not read back by a second binding to the same path.
  WriteFileOrDie(JobsDir("s1") + "/bash-7.json", R"({"id":"bash-7","kind":"bash","status":"done"})", 0600);
  m->SetActiveSessionPath("s1", Transcript("s1"));
  // An empty list proves that the record of bash-7 was not loaded.
  EXPECT_TRUE(m->SnapshotForSession("s1").empty());
  // The number is 1 because the unscoped job's directory is still empty and the unread bash-7 did
  // not raise the counter.
  EXPECT_EQ(m->Start("bash", "", Returns(""))->ID(), "bash-1");
  // A missing source directory is a successful, empty migration.
  m->SetActiveSessionPath("s2", Transcript("s2"));
  for (const auto& text : sink->Texts()) EXPECT_THAT(text, ::testing::Not(HasSubstr("migration failed")));
}

TEST_F(ArtifactsTest, ReadBackAfterARestart) {
  {
    // The inner scope destroys the first manager, so the second one below knows these jobs from
    // their files alone.
    auto m = Make();
    m->SetActiveSessionPath("s1", Transcript("s1"));
    auto a = m->StartForSession("s1", "bash", "ls", Returns("listing"));
    auto b =
        m->StartForSession("s1", "task", "", [](const Context& ctx, const std::shared_ptr<proc::Writer>&) {
          ctx.Wait();
          return JobOutcome{};
        });
    ASSERT_TRUE(WaitSettled(a));
    // The killed job is included to show that its status comes back as "killed" and not as "done".
    ASSERT_TRUE(m->KillForSession("s1", "task-2"));
    ASSERT_TRUE(WaitSettled(b));
  }
  // Files of another kind: a record naming another log, a record without an id, and
  // one that does not decode.
  WriteFileOrDie(JobsDir("s1") + "/worker-9.json",
                 R"({"id":" worker-9 ","kind":"worker","status":"failed","logPath":"../elsewhere/w.log"})",
                 0644);
  // The record names "../elsewhere/w.log", yet the log is expected here: just the base name
  // counts, so a record cannot lead a read out of the jobs directory.
  WriteFileOrDie(JobsDir("s1") + "/w.log", "worker output", 0644);
  WriteFileOrDie(JobsDir("s1") + "/blank.json", R"({"id":"  ","kind":"bash"})");
  WriteFileOrDie(JobsDir("s1") + "/broken.json", "{");
  // A record without its log is still listed; the missing file shows when its output is read.
  WriteFileOrDie(JobsDir("s1") + "/gone-3.json", R"({"id":"gone-3","kind":"bash","status":"done"})");

  auto m = Make();
  m->SetActiveSessionPath("s1", Transcript("s1"));
  auto views = m->SnapshotForSession("s1");
  struct Want {
    std::string id;
    std::string status;
  };
  // The jobs come back in name order. The blank id and the broken record are missing without
  // disturbing the others, and " worker-9 " has lost its blanks.
  std::vector<Want> want = {
      {"bash-1", "done"}, {"gone-3", "done"}, {"task-2", "killed"}, {"worker-9", "failed"}};
  ASSERT_EQ(views.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(views[i].id, want[i].id);
    EXPECT_EQ(views[i].status, want[i].status);
    EXPECT_TRUE(views[i].settled);
  }
  EXPECT_EQ(views[0].label, "ls");
  // Jobs read back are history: none may count as running or unfinished, even the one that was
  // killed.
  EXPECT_TRUE(m->RunningForSession("s1").empty());
  EXPECT_FALSE(m->HasUnfinishedForSession("s1"));
  EXPECT_EQ(m->OutputForSession("s1", "bash-1").text, "listing");
  EXPECT_EQ(m->OutputForSession("s1", "worker-9").text, "worker output");
  // Both files were written with 0644, so reading them back has tightened their modes.
  EXPECT_EQ(ModeOf(JobsDir("s1") + "/w.log"), 0600);
  EXPECT_EQ(ModeOf(JobsDir("s1") + "/worker-9.json"), 0600);
  EXPECT_THAT(m->OutputForSession("s1", "gone-3").text, StartsWith("job artifact incomplete: open "));
  // False because the job has already ended, so there is nothing left to kill.
  EXPECT_FALSE(m->KillForSession("s1", "task-2"));
  EXPECT_EQ(m->DrainCompletedNoteForSession("s1"), "");  // never reported again
  // The highest number among the jobs read back is 9, from worker-9, and the count goes on from
  // there whatever the kind.
  EXPECT_EQ(m->StartForSession("s1", "bash", "", Returns(""))->ID(), "bash-10");
  // Success again shows as a false Error. Dismissing a job read back also deletes its log and
  // metadata.
  EXPECT_FALSE(m->DismissForSession("s1", "bash-1"));
  EXPECT_FALSE(Exists(JobsDir("s1") + "/bash-1.log"));
  EXPECT_FALSE(Exists(JobsDir("s1") + "/bash-1.json"));
}

// A manager killed while its job ran leaves that job's log beside the transcript
// without metadata, and a job started before its session is bound gets a number the
// earlier run used: neither takes over the earlier files.
TEST_F(ArtifactsTest, NewJobsNeverTakeOverFilesOfEarlierRuns) {
  std::mt19937 rng(1);
  // The child process is killed while bash-2 runs, so no destructor or finishing step can tidy up
  // after it.
  auto crashed = fileutil::testing::RunAndKillChild(
      [&](int, int out) {
        auto m = Make();
        m->SetActiveSessionPath("s1", Transcript("s1"));
        if (!WaitSettled(m->StartForSession("s1", "bash", "", Returns("finished before the crash"))))
          return 1;
        m->StartForSession("s1", "bash", "", GatedJob(gate, "running at the crash"));
        const auto until = std::chrono::steady_clock::now() + testing::kBound;
        // The job writes from its own thread, so the child waits until the text has reached the
        // file. The deadline turns a log that stays empty into a readable message instead of a
        // hang.
        while (ReadFileOrDie(JobsDir("s1") + "/bash-2.log").empty() &&
               std::chrono::steady_clock::now() < until)
          ::usleep(1000);
        const bool logged = !ReadFileOrDie(JobsDir("s1") + "/bash-2.log").empty();
        // The report must come after the log was seen, because the child may be killed as soon as
        // the parent has the line.
        fileutil::testing::Report(out, logged ? "running" : "the running job's log stayed empty");
        for (;;) ::pause();
      },
      0, rng);
  ASSERT_TRUE(crashed.killed());
  ASSERT_EQ(crashed.lines, Names{"running"});
  // The crashed job left a log without metadata, which is the case a check for ".json" alone would
  // overlook.
  ASSERT_EQ(ListNames(JobsDir("s1")), (Names{"bash-1.json", "bash-1.log", "bash-2.log"}));

  auto m = Make();
  // Before the binding the new manager looks in its own temporary directory, where nothing is
  // taken, so it gives out bash-1 a second time.
  auto early = m->Start("bash", "", Returns("started before binding"));  // bash-1 again
  ASSERT_EQ(early->ID(), "bash-1");
  ASSERT_TRUE(WaitSettled(early));
  // The early job is adopted by s1, but its log cannot move because bash-1.log exists there; the
  // copy after the refused rename fails too.
  m->SetActiveSessionPath("s1", Transcript("s1"));
  auto next = m->StartForSession("s1", "bash", "", Returns("after the restart"));
  // bash-1 is used and bash-2 is skipped because of its leftover log, so 3 is the first free
  // number.
  EXPECT_EQ(next->ID(), "bash-3");
  ASSERT_TRUE(WaitSettled(next));
  EXPECT_EQ(ReadFileOrDie(JobsDir("s1") + "/bash-1.log"), "finished before the crash");
  EXPECT_EQ(ReadFileOrDie(JobsDir("s1") + "/bash-2.log"), "running at the crash");
  EXPECT_EQ(ReadFileOrDie(JobsDir("s1") + "/bash-3.log"), "after the restart");
  // The early job keeps its own output and says why its files did not move.
  std::string early_output = m->OutputForSession("s1", "bash-1").text;
  EXPECT_THAT(early_output, StartsWith("started before binding"));
  EXPECT_THAT(early_output, HasSubstr("job artifact incomplete: migration: "));
  // The reason given is the EEXIST text, which shows that the move was refused and did not replace
  // the file.
  EXPECT_THAT(early_output, HasSubstr("file exists"));
}

// Each manager locks its temporary root for as long as it lives; a root nobody holds
// is a killed manager's and goes when the next manager starts.
TEST_F(ArtifactsTest, KilledManagersTemporaryRootGoesAtTheNextStart) {
  // Stays open through the whole test, so its root is locked when the later managers start and
  // look for abandoned ones.
  auto live = Make();
  ASSERT_FALSE(live->TempRoot().empty());
  std::mt19937 rng(1);
  auto killed = fileutil::testing::RunAndKillChild(
      [&](int, int out) -> int {
        auto m = Make();
        m->Start("bash", "", GatedJob(gate, "output"));
        // The root's path is passed to the parent as the reported line, since the child's manager
        // cannot be asked after the kill.
        fileutil::testing::Report(out, m->TempRoot());
        for (;;) ::pause();
      },
      0, rng);
  ASSERT_TRUE(killed.killed());
  ASSERT_EQ(killed.lines.size(), 1u);
  ASSERT_TRUE(Exists(killed.lines[0]));
  // Carries the prefix of a temporary root but is locked by nobody, so it must go like the killed
  // manager's.
  ASSERT_EQ(::mkdir(tmp.Join("tmp/kestrune-jobs-unlocked").c_str(), 0700), 0);  // an older version's
  // Lacks the prefix, so the cleaning must leave it alone.
  ASSERT_EQ(::mkdir(tmp.Join("tmp/unrelated").c_str(), 0700), 0);

  auto next = Make();
  EXPECT_FALSE(Exists(killed.lines[0]));
  EXPECT_FALSE(Exists(tmp.Join("tmp/kestrune-jobs-unlocked")));
  EXPECT_TRUE(Exists(live->TempRoot()));
  EXPECT_TRUE(Exists(next->TempRoot()));
  EXPECT_TRUE(Exists(tmp.Join("tmp/unrelated")));
  const std::string live_root = live->TempRoot();
  live->Close();
  // An orderly Close removes the manager's own root without waiting for another start.
  EXPECT_FALSE(Exists(live_root));
}

// Used as a bare directory name, "../escape" would land beside the manager's root and ".." would
// put files straight into its parent. The listing of "tmp" must therefore show the root and
// nothing else.
TEST_F(ArtifactsTest, HostileSessionIdsStayInsideTheTemporaryRoot) {
  auto m = Make();
  const std::string ids[] = {"../escape", "a/b", "..", ".", "default"};
  for (const auto& id : ids) ASSERT_TRUE(WaitSettled(m->StartForSession(id, "bash", "", Returns("x"))));
  ASSERT_TRUE(WaitSettled(m->Start("bash", "", Returns("y"))));
  EXPECT_EQ(ListNames(tmp.Join("tmp")), (Names{filepath::Base(m->TempRoot())}));
  auto names = ListNames(m->TempRoot());
  // Five odd ids and the unscoped job make six separate directories.
  EXPECT_EQ(names.size(), 6u);
  // The sixth job is the unscoped one. The session that is really called "default" had the fifth
  // job, and its files are not here because its id is spelled in hex.
  EXPECT_EQ(ListNames(m->TempRoot() + "/default"), (Names{"bash-6.json", "bash-6.log"}));
  for (const auto& id : ids)
    EXPECT_EQ(m->OutputForSession(id, m->SnapshotForSession(id)[0].id).text, "x") << id;
}

// Stands in for a rename between two file systems: it touches no file and reports EXDEV, which
// sends the move to the copy.
Error CrossDevice(const std::string& from, const std::string& to) {
  return fileutil::LinkError("rename", from, to, EXDEV);
}

// Whatever fails around the files, the job itself must end as done and be announced as finished;
// the failure shows as a note in its output.
TEST_F(ArtifactsTest, FileFailuresLeaveTheJobCompleteAndSayWhy) {
  // The hooks are given in the order rename, log write, metadata write. One left empty keeps the
  // usual file operation, so each case breaks a single step.
  struct Case {
    std::string name;
    ArtifactHooks hooks;
    bool bind_while_running;  // else bound before the job starts
    bool block_target;        // a directory where the moved log would go
    std::string want_note;    // "" for a complete log
  } cases[] = {
      {"log write",
       {{},
        [](fileutil::File&, std::string_view) { return fileutil::PathError("write", "x.log", ENOSPC); },
        {}},
       false,
       false,
       "write x.log: no space left on device"},
      {"cross-device move copies", {CrossDevice, {}, {}}, true, false, ""},
      {"cross-device move fails", {CrossDevice, {}, {}}, true, true, "migration: open "},
      {"metadata",
       {{}, {}, [](const std::string&, std::string_view, mode_t) { return Error::New("disk gone"); }},
       false,
       false,
       "metadata: disk gone"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses session "s" and job bash-1, so each needs a directory of its own.
    TempDir dir;
    auto s = std::make_shared<RecordingSink>();
    auto m = NewManager(s, {WithArtifactHooks(c.hooks), WithTempRootParent(tmp.Join("tmp"))});
    const std::string transcript = dir.Join("s.jsonl");
    if (!c.bind_while_running) m->SetActiveSessionPath("s", transcript);
    // A directory under the log's name makes the exclusive open of the copy fail. It is put there
    // before the job starts but does not change the id, because the unbound job takes its number
    // from the temporary directory.
    if (c.block_target) {
      ASSERT_EQ(::mkdir(dir.Join("s.jobs").c_str(), 0700), 0);
      ASSERT_EQ(::mkdir(dir.Join("s.jobs/bash-1.log").c_str(), 0700), 0);
    }
    auto g = std::make_shared<DoneSignal>();
    auto job = m->StartForSession("s", "bash", "", testing::GatedJob(g, "output"));
    // Binding while the gate is closed leaves the move to the end of the job, so these cases run
    // through FinishArtifactsLocked.
    if (c.bind_while_running) m->SetActiveSessionPath("s", transcript);
    g->Close();
    ASSERT_TRUE(WaitSettled(job));
    EXPECT_EQ(job->CurrentStatus(), kStatusDone);
    EXPECT_THAT(s->Texts().back(), HasSubstr("finished: bash-1"));
    const std::string text = m->OutputForSession("s", "bash-1").text;
    const std::string meta_path = dir.Join("s.jobs/bash-1.json");
    if (c.want_note.empty()) {
      EXPECT_EQ(text, "output");
      EXPECT_EQ(ReadFileOrDie(dir.Join("s.jobs/bash-1.log")), "output");
      EXPECT_THAT(ReadFileOrDie(meta_path), HasSubstr("\"artifactComplete\": true"));
      EXPECT_EQ(ListNames(m->TempRoot() + "/s"), Names{});  // the copy removed its source
      continue;
    }
    // The same reason must reach both ways of looking at a job, the output call and the
    // inspection.
    EXPECT_THAT(text, HasSubstr("job artifact incomplete: " + c.want_note));
    EXPECT_THAT(m->InspectForSession("s", "bash-1")->output,
                HasSubstr("job artifact incomplete: " + c.want_note));
    if (c.name == "metadata") {
      // The write failed, so the reason is known to the manager alone and there is no file to hold
      // it.
      EXPECT_FALSE(Exists(meta_path));
    } else if (c.name == "log write") {
      // The log failed before the metadata was written, so here the file itself records the
      // reason.
      EXPECT_THAT(ReadFileOrDie(meta_path), HasSubstr("\"artifactComplete\": false"));
      EXPECT_THAT(ReadFileOrDie(meta_path), HasSubstr("\"artifactError\": \"" + c.want_note));
    }
  }
}

// Here the job has ended before the binding, so its files are moved by SetActiveSessionPath. Both
// files exist in the temporary directory, and just the metadata file's name is taken in the
// target.
TEST_F(ArtifactsTest, FailedSessionMigrationMarksItsJobs) {
  auto m = Make({WithArtifactHooks({CrossDevice, {}, {}})});
  auto job = m->StartForSession("s1", "bash", "", Returns("x"));
  ASSERT_TRUE(WaitSettled(job));
  ASSERT_EQ(::mkdir(JobsDir("s1").c_str(), 0700), 0);
  // A directory in place of the metadata file makes the copy fail at open, which gives the "open "
  // in both messages.
  ASSERT_EQ(::mkdir((JobsDir("s1") + "/bash-1.json").c_str(), 0700), 0);
  m->SetActiveSessionPath("s1", Transcript("s1"));
  ASSERT_FALSE(sink->Texts().empty());
  // The failure is told twice: once as a warning about the session, and once in the output of the
  // job concerned.
  EXPECT_THAT(sink->Notices().back().text, StartsWith("job artifact migration failed: open "));
  EXPECT_EQ(sink->Notices().back().level, event::Level::kWarn);
  EXPECT_THAT(m->OutputForSession("s1", "bash-1").text,
              HasSubstr("job artifact incomplete: migration: open "));
  // A name taken in the target keeps its file behind; the others move.
  EXPECT_EQ(ListNames(m->TempRoot() + "/s1"), (Names{"bash-1.json"}));
  // The bash-1.json listed here is the blocking directory made above; the log beside it did move,
  // so one taken name does not stop the rest.
  EXPECT_EQ(ListNames(JobsDir("s1")), (Names{"bash-1.json", "bash-1.log"}));
}

}  // namespace
}  // namespace kestrune::jobs
