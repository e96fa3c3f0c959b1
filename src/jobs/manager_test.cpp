// The job manager's life of a job: ids, final states and their notices, stall
// warnings, completion notes per session, reads, waits and dismissals.
#include "jobs/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>
#include <thread>

#include "fileutil/test_util.h"
#include "jobs/artifacts.h"
#include "jobs/job_context.h"
#include "jobs/test_util.h"
#include "proc/run.h"

namespace kestrune::jobs {
namespace {

using namespace std::chrono_literals;
using fileutil::testing::Exists;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;
using testing::FakeTimers;
using ::testing::HasSubstr;
using testing::Notice;
using testing::RecordingSink;
using ::testing::StartsWith;
using testing::WaitSettled;
using testing::WriterTap;

// The outcome and output are captured by value, because the job function may still run after
// Start's arguments are gone. Empty output is not written at all, so such a job's text can come
// only from its result or its error.
JobFunc ReturnsOutcome(std::string output, JobOutcome outcome) {
  return [=](const Context&, const std::shared_ptr<proc::Writer>& out) {
    if (!output.empty()) out->Write(output);
    return outcome;
  };
}

// Managers are locals of the test bodies, so they are destroyed before these members. Several
// managers in one test share the same clock, sink and directory, and what one leaves there is
// visible to the next.
class ManagerTest : public ::testing::Test {
 protected:
  ManagerPtr Make(std::vector<Option> extra = {}) {
    std::vector<Option> options = {WithClock(timers.clock()), WithTimer(timers.Func()),
                                   WithTempRootParent(tmp.path())};
    // Extra options go after the defaults so that they win. ReadsWithoutALogReportWhy relies on
    // this when it passes a second WithTempRootParent.
    options.insert(options.end(), extra.begin(), extra.end());
    return NewManager(sink, options);
  }

  TempDir tmp;
  FakeTimers timers;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  // Gated jobs run until this closes. A test that uses it must close it and wait for the job to
  // settle before it ends.
  std::shared_ptr<DoneSignal> gate = std::make_shared<DoneSignal>();
};

TEST_F(ManagerTest, IdsCountAcrossKindsAndSessions) {
  auto m = Make();
  EXPECT_EQ(m->Start("bash", "", ReturnsOutcome("", {}))->ID(), "bash-1");
  EXPECT_EQ(m->StartForSession("s1", "task", "", ReturnsOutcome("", {}))->ID(), "task-2");
  // The number comes from one counter for the whole manager, so the third start is 3 whatever its
  // kind or session. The spaces around the session id are trimmed, which is why the next line
  // finds the job under "s2".
  EXPECT_EQ(m->StartForSession(" s2 ", "worker", "", ReturnsOutcome("", {}))->ID(), "worker-3");
  EXPECT_EQ(m->SnapshotForSession("s2").size(), 1u);
  // An empty session id selects the jobs of every session, while an unknown one selects none.
  EXPECT_EQ(m->SnapshotForSession("").size(), 3u);
  EXPECT_TRUE(m->SnapshotForSession("s3").empty());
}

TEST_F(ManagerTest, FinalStatesAndTheirNotices) {
  struct Case {
    std::string name;
    JobFunc fn;
    bool kill;
    Status want_status;
    // Compared with StartsWith, so text may follow it. The empty prefix of the killed case matches
    // anything and leaves that output unchecked.
    std::string want_output_prefix;
    Notice want_notice;
  } cases[] = {
      {"returns",
       ReturnsOutcome("out ", {"answer", {}}),
       false,
       Status(kStatusDone),
       "out answer",
       {event::Level::kInfo, "background bash finished: bash-1"}},
      {"fails with empty result",
       ReturnsOutcome("", {"", Error::New("exit status 2")}),
       false,
       Status(kStatusFailed),
       "exit status 2",
       {event::Level::kWarn, "background bash failed: bash-1 — exit status 2"}},
      {"throws",
       [](const Context&, const std::shared_ptr<proc::Writer>&) -> JobOutcome {
         // An exception must end as a failed job with its message in the output, not escape from
         // the thread that runs the function.
         throw std::runtime_error("boom");
       },
       false,
       Status(kStatusFailed),
       "internal error: panic: boom\n",
       {event::Level::kWarn, "background bash failed: bash-1 — internal error: panic: boom\n"}},
      {"killed, then errors",
       [](const Context& ctx, const std::shared_ptr<proc::Writer>&) {
         // Blocks until Kill cancels the context. The function then returns an error, yet the job
         // must count as killed and not as failed.
         ctx.Wait();
         return JobOutcome{"", ctx.Err()};
       },
       true,
       Status(kStatusKilled),
       "",
       {event::Level::kInfo, "background bash killed: bash-1"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = std::make_shared<RecordingSink>();
    // A fresh manager and sink for each case restart the numbering, so each job is bash-1 and the
    // notice count below covers this job alone.
    auto m = NewManager(s, {WithTempRootParent(tmp.path())});
    auto job = m->Start("bash", "label", c.fn);
    if (c.kill) {
      EXPECT_TRUE(m->Kill("bash-1"));
      // A kill is accepted once. The second answers false, whether or not the function has
      // returned by then.
      EXPECT_FALSE(m->Kill("bash-1"));
    }
    ASSERT_TRUE(WaitSettled(job));
    EXPECT_EQ(job->CurrentStatus(), c.want_status);
    auto inspected = m->InspectForSession("", "bash-1");
    ASSERT_TRUE(inspected);
    EXPECT_THAT(inspected->output, StartsWith(c.want_output_prefix));
    auto notices = s->Notices();
    // Exactly one start notice and one final notice, so nothing is reported twice, even for a job
    // that was killed and also returned an error.
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0], (Notice{event::Level::kInfo, "background bash started: bash-1 (label)"}));
    EXPECT_EQ(notices[1].level, c.want_notice.level);
    EXPECT_THAT(notices[1].text, StartsWith(c.want_notice.text));
  }
}

// The sink runs with no lock held, so it may call back into the manager; a kill that
// arrives once the function has returned leaves the job finished everywhere.
TEST_F(ManagerTest, KillAfterReturnKeepsTheFinishedState) {
  auto m = Make();
  Manager* raw = m.get();
  // Starts as true so that the check below also fails if the hook never runs.
  bool kill_answer = true;
  sink->on_emit = [&](const event::Event& e) {
    // The start notice passes through here too. A kill at that point could still succeed, so only
    // the final notice goes on.
    if (e.text.find("finished") == std::string::npos) return;
    kill_answer = raw->Kill("bash-1");
    (void)raw->SnapshotForSession("");
    (void)raw->HasUnfinishedForSession("");
  };
  // Bound before the start, so the job's files belong in s1.jobs beside s1.jsonl from the
  // beginning and nothing has to be moved.
  m->SetActiveSessionPath("s1", tmp.Join("s1.jsonl"));
  auto job = m->StartForSession("s1", "bash", "", ReturnsOutcome("x", {}));
  ASSERT_TRUE(WaitSettled(job));
  EXPECT_FALSE(kill_answer);
  EXPECT_EQ(job->CurrentStatus(), kStatusDone);
  EXPECT_THAT(ReadFileOrDie(tmp.Join("s1.jobs/bash-1.json")), HasSubstr("\"status\": \"done\""));
  EXPECT_THAT(m->DrainCompletedNoteForSession("s1"), HasSubstr("bash-1 — done"));
  // The hook holds a raw pointer to this manager, and the next manager reports to the same sink.
  // Left in place, it could call into a destroyed object.
  sink->on_emit = nullptr;
  m.reset();
  // A second manager bound to the same transcript knows the job only from the metadata on disk, so
  // this checks that the saved state is done as well.
  auto again = Make();
  again->SetActiveSessionPath("s1", tmp.Join("s1.jsonl"));
  auto views = again->SnapshotForSession("s1");
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].status, kStatusDone);
}

TEST_F(ManagerTest, StallWarnedOnceAtExactlyTheThreshold) {
  auto m = Make({WithStalledWarningAfter(15min)});
  auto job = m->StartForSession("s1", "bash", "sleep", testing::GatedJob(gate));
  // The clock may move only once the monitor has armed its timer. An earlier advance could pass
  // before there was anything to fire.
  ASSERT_TRUE(timers.WaitArmed(1));
  timers.Advance(15min - 1ms);
  // One millisecond short of the limit the timer is still pending. The next millisecond makes the
  // silence equal to the limit, and equality is enough for the warning.
  EXPECT_EQ(timers.Armed().size(), 1u);
  timers.Advance(1ms);
  ASSERT_TRUE(sink->WaitFor("may be stalled"));
  ASSERT_TRUE(timers.WaitArmed(0));  // reported once; the monitor has stopped
  EXPECT_EQ(
      sink->Notices().back(),
      (Notice{event::Level::kWarn,
              "background bash may be stalled: bash-1 — still running after 15m0s with no visible output; "
              "inspect with wait/bash_output or stop with kill_shell"}));
  // A stall is queued as a note for the session too, and it can be drained while the job is still
  // running.
  EXPECT_EQ(
      m->DrainCompletedNoteForSession("s1"),
      "Background job updates since your last message: bash-1 (sleep) may be stalled — still running after "
      "15m0s with no visible output. Inspect it with wait or bash_output, or stop it with kill_shell.. Read "
      "their output with bash_output or wait if you still need it.");
  gate->Close();
  ASSERT_TRUE(WaitSettled(job));
}

TEST_F(ManagerTest, OutputPostponesTheStallCheck) {
  auto m = Make({WithStalledWarningAfter(10s)});
  WriterTap tap;
  auto job = m->Start("bash", "", tap.Job(gate));
  ASSERT_TRUE(timers.WaitArmed(1));
  timers.Advance(4s);
  // With a 10s limit, output at 4s moves the deadline to 14s. The timer set at the start still
  // fires at 10s, finds only 6s of silence and is armed again for the remaining 4s.
  tap.Write("tick");
  timers.Advance(6s);
  ASSERT_TRUE(timers.WaitArmed(1));
  EXPECT_EQ(timers.Armed(), std::vector<std::chrono::nanoseconds>{4s});
  timers.Advance(4s);
  ASSERT_TRUE(sink->WaitFor("may be stalled"));
  gate->Close();
  ASSERT_TRUE(WaitSettled(job));
}

TEST_F(ManagerTest, NoStallForReturnedJobsOrWithChecksOff) {
  {
    auto m = Make({WithStalledWarningAfter(10s)});
    auto job = m->Start("bash", "", ReturnsOutcome("", {}));
    ASSERT_TRUE(WaitSettled(job));
    ASSERT_TRUE(timers.WaitArmed(0));
    timers.Advance(1h);
  }
  // The first manager used the same fake timers, so the count is compared with this baseline and
  // not with zero. A limit of 0s must create no timer at all.
  const size_t created = timers.Created();
  auto m = Make({WithStalledWarningAfter(0s)});
  auto job = m->Start("bash", "", ReturnsOutcome("", {}));
  ASSERT_TRUE(WaitSettled(job));
  EXPECT_EQ(timers.Created(), created);
  // The sink is shared by both managers, so this also covers the hour that passed after the first
  // job had returned.
  for (const auto& text : sink->Texts()) EXPECT_THAT(text, ::testing::Not(HasSubstr("stalled")));
}

TEST_F(ManagerTest, NotesAreQueuedPerSessionAndNoticesShownForTheActiveOne) {
  auto m = Make();
  m->SetActiveSession("s2");
  auto j1 = m->StartForSession("s1", "bash", "ls", ReturnsOutcome("", {}));
  ASSERT_TRUE(WaitSettled(j1));
  // Neither the start nor the finish of an s1 job is shown while s2 is active, but its note still
  // waits under s1.
  EXPECT_TRUE(sink->Texts().empty());
  EXPECT_EQ(m->DrainCompletedNoteForSession("s2"), "");
  EXPECT_EQ(m->DrainCompletedNoteForSession("s1"),
            "Background job updates since your last message: bash-1 (ls) — done. Read their output with "
            "bash_output or wait if you still need it.");
  EXPECT_EQ(m->DrainCompletedNoteForSession("s1"), "");

  auto j2 = m->StartForSession("s1", "bash", "", ReturnsOutcome("", {}));
  auto j3 = m->StartForSession("s2", "task", "", ReturnsOutcome("", {"", Error::New("bad")}));
  ASSERT_TRUE(WaitSettled(j2));
  ASSERT_TRUE(WaitSettled(j3));
  EXPECT_EQ(sink->Texts(), (std::vector<std::string>{"background task started: task-3",
                                                     "background task failed: task-3 — bad"}));
  std::string all = m->DrainCompletedNote();
  // The two jobs finish independently, so their notes may be queued in either order. Draining
  // without a session collects both, whichever session is active.
  EXPECT_TRUE(
      all ==
          "Background job updates since your last message: bash-2 — done; task-3 — failed. Read their "
          "output with bash_output or wait if you still need it." ||
      all ==
          "Background job updates since your last message: task-3 — failed; bash-2 — done. Read their "
          "output with bash_output or wait if you still need it.")
      << all;
  EXPECT_EQ(m->DrainCompletedNote(), "");
}

TEST_F(ManagerTest, ReadsMoveTheirOffsetInBoundedPieces) {
  auto m = Make();
  WriterTap tap;
  auto job = m->StartForSession("s1", "bash", "", tap.Job(gate));
  tap.Write("one");
  // Each read returns only what was written since the one before, so a read with no write in
  // between is empty.
  struct Step {
    std::string write;
    std::string want;
  } steps[] = {{"", "one"}, {"", ""}, {"two", "two"}, {"", ""}};
  for (const auto& s : steps) {
    if (!s.write.empty()) tap.Write(s.write);
    auto read = m->OutputForSession("s1", "bash-1");
    EXPECT_TRUE(read.found);
    EXPECT_EQ(read.status, kStatusRunning);
    EXPECT_EQ(read.text, s.want);
  }
  EXPECT_EQ(m->InspectForSession("s1", "bash-1")->output, "onetwo");  // inspection does not move it
  EXPECT_EQ(m->OutputForSession("s1", "bash-1").text, "");

  std::string big;
  // The numbered lines make the text differ along its length, so a piece cut at a wrong offset
  // would not match. The text must be longer than kTailBytes, or the second substr below would
  // throw.
  for (int i = 0; big.size() < 100 * 1024; ++i) big += std::to_string(i) + "\n";
  tap.Write(big);
  EXPECT_EQ(m->OutputForSession("s1", "bash-1").text, big.substr(0, kTailBytes));
  EXPECT_EQ(m->OutputForSession("s1", "bash-1").text, big.substr(kTailBytes));
  // The whole log is 6 + big.size() bytes long, "onetwo" included. Inspection shows its last
  // kTailBytes, whereas a read continues from its own offset.
  EXPECT_EQ(m->InspectForSession("s1", "bash-1")->output,
            ("onetwo" + big).substr(6 + big.size() - kTailBytes));
  gate->Close();
  ASSERT_TRUE(WaitSettled(job));
  auto last = m->OutputForSession("s1", "bash-1");
  EXPECT_EQ(last.text, "");
  EXPECT_EQ(last.status, kStatusDone);
  EXPECT_FALSE(m->OutputForSession("s2", "bash-1").found);
  EXPECT_FALSE(m->InspectForSession("s1", "bash-9"));
}

TEST_F(ManagerTest, ReadsWithoutALogReportWhy) {
  // No temporary root: the tail serves the reads, the result is given once.
  {
    auto m = Make({WithTempRootParent(tmp.Join("missing/parent"))});
    EXPECT_EQ(m->TempRoot(), "");
    auto job = m->Start("task", "", ReturnsOutcome("partial ", {"answer", {}}));
    ASSERT_TRUE(WaitSettled(job));
    EXPECT_EQ(m->Output("task-1").text,
              "partial answer\njob artifact incomplete: artifact directory unavailable");
    EXPECT_EQ(m->Output("task-1").text, "job artifact incomplete: artifact directory unavailable");
  }
  // A log that cannot be made: the kept result, then the note alone.
  auto m = Make();
  // Jobs without a session keep their files in "default". A plain file of that name, put there
  // before the start, makes creating the directory fail.
  WriteFileOrDie(m->TempRoot() + "/default", "a file where the directory goes");
  auto job = m->Start("task", "", ReturnsOutcome("", {"answer", {}}));
  ASSERT_TRUE(WaitSettled(job));
  auto first = m->Output("task-1").text;
  EXPECT_THAT(first, StartsWith("answer\njob artifact incomplete: mkdir "));
  EXPECT_THAT(first, HasSubstr("default: not a directory"));
  // Cutting off "answer\n" leaves the reason alone. The result is given once, but the reason comes
  // back on later reads.
  EXPECT_EQ(m->Output("task-1").text, first.substr(std::string("answer\n").size()));
}

TEST_F(ManagerTest, Waits) {
  auto m = Make();
  auto [done_ctx, cancel] = WithCancel(Context::Background());
  EXPECT_TRUE(m->Wait(done_ctx, {}, 0).empty());  // nothing running: at once

  auto finished = m->StartForSession("s1", "task", "t", ReturnsOutcome("all ", {"of it", {}}));
  ASSERT_TRUE(WaitSettled(finished));
  // This read uses up the job's offset, so the later wait can show that it returns the whole
  // output regardless.
  EXPECT_EQ(m->OutputForSession("s1", "task-1").text, "all of it");
  WriterTap tap;
  auto running = m->StartForSession("s1", "bash", "", tap.Job(gate));
  tap.Write("so far");

  std::vector<JobResult> got;
  std::thread waiter([&] {
    // Runs on its own thread because it blocks until the fake clock passes one second, and the
    // test has to move that clock. The join must come before got is read.
    got = m->WaitForSession(Context::Background(), "s1", {"bash-2", "nope", "task-1"}, 1);
  });
  ASSERT_TRUE(timers.WaitArmed(1));
  EXPECT_EQ(timers.Armed(), std::vector<std::chrono::nanoseconds>{1s});
  timers.Advance(1s);
  waiter.join();
  // The unknown id "nope" is left out without an error, and the other two keep the order in which
  // they were asked for.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "bash-2");
  EXPECT_EQ(got[0].status, kStatusRunning);
  EXPECT_EQ(got[0].output, "so far");
  EXPECT_EQ(got[1].id, "task-1");
  EXPECT_EQ(got[1].label, "t");
  EXPECT_EQ(got[1].output, "all of it");  // whole output, though already read

  cancel();
  // A context that is already cancelled ends the wait at once, and the job is still returned in
  // its running state.
  auto cancelled = m->WaitForSession(done_ctx, "s1", {}, 0);  // running jobs only
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].id, "bash-2");

  std::thread closer([&] { gate->Close(); });
  // Zero seconds sets no time limit, so this returns only when bash-2 is done, whether the gate
  // closes before or during the wait.
  auto all = m->WaitForSession(Context::Background(), "s1", {"bash-2"}, 0);
  closer.join();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].status, kStatusDone);
}

TEST_F(ManagerTest, Dismissals) {
  auto m = Make();
  auto running = m->StartForSession("s1", "bash", "", testing::GatedJob(gate));
  auto stubborn_gate = std::make_shared<DoneSignal>();
  // This job goes on after its kill until its own gate opens, which holds it in the state between
  // killed and settled.
  auto stubborn = m->StartForSession("s1", "bash", "", testing::GatedJob(stubborn_gate, "", {}, true));
  auto done = m->StartForSession("s1", "task", "", ReturnsOutcome("x", {}));
  ASSERT_TRUE(WaitSettled(done));
  ASSERT_TRUE(m->KillForSession("s1", "bash-2"));
  struct Case {
    std::string id;
    std::string want;
  } cases[] = {{"bash-1", "background job \"bash-1\" is still running"},
               {" bash-2 ", "background job \"bash-2\" is still stopping"},
               {"bash-7", "background job \"bash-7\" not found"}};
  for (const auto& c : cases) EXPECT_EQ(m->DismissForSession("s1", c.id).Text(), c.want) << c.id;
  EXPECT_TRUE(m->HasUnfinishedForSession("s1"));

  const std::string log = m->TempRoot() + "/s1/task-3.log";
  const std::string meta = m->TempRoot() + "/s1/task-3.json";
  ASSERT_TRUE(Exists(log));
  ASSERT_TRUE(Exists(meta));
  auto views = m->SnapshotForSession("s1");
  ASSERT_EQ(views.size(), 3u);
  // Both times are equal because the fake clock never moves in this test. The running job below
  // has no finishedAt at all.
  EXPECT_EQ(MustMarshal(Json(views[2])),
            R"({"id":"task-3","kind":"task","label":"","status":"done","startedAt":1767225600000,)"
            R"("finishedAt":1767225600000,"hasOutput":true,"settled":true})");
  EXPECT_EQ(MustMarshal(Json(views[0])),
            R"({"id":"bash-1","kind":"bash","label":"","status":"running","startedAt":1767225600000,)"
            R"("hasOutput":false,"settled":false})");
  // The returned error converts to false when there is none, so this expects the dismissal to
  // succeed.
  EXPECT_FALSE(m->DismissForSession("s1", "task-3"));
  EXPECT_FALSE(Exists(log));
  EXPECT_FALSE(Exists(meta));
  EXPECT_EQ(m->SnapshotForSession("s1").size(), 2u);
  // Two jobs remain, but the killed one no longer counts as running, although it is unfinished
  // until its function returns.
  EXPECT_EQ(m->RunningForSession("s1").size(), 1u);
  EXPECT_EQ(m->DismissForSession("s1", "task-3").Text(), "background job \"task-3\" not found");

  gate->Close();
  stubborn_gate->Close();
  ASSERT_TRUE(WaitSettled(running));
  ASSERT_TRUE(WaitSettled(stubborn));
  EXPECT_EQ(stubborn->CurrentStatus(), kStatusKilled);
  EXPECT_FALSE(m->HasUnfinishedForSession("s1"));
  // An empty session id finds the job in any session. Once settled, the killed job can be
  // dismissed.
  EXPECT_FALSE(m->DismissForSession("", "bash-2"));
}

// A shell job as the bash tool runs one: the job's writer takes the command's output,
// and a kill ends the whole process tree.
JobFunc Shell(std::string script) {
  return [script](const Context& ctx, const std::shared_ptr<proc::Writer>& out) {
    auto cmd = std::make_shared<proc::Command>(ctx, "bash", std::vector<std::string>{"-c", script});
    cmd->env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    cmd->std_out = proc::Stdio::To(out);
    // Both streams go to one writer, so the output keeps the order in which the command wrote it.
    cmd->std_err = proc::Stdio::SameAsStdout();
    proc::RunOptions options;
    options.track = true;
    return JobOutcome{"", proc::RunCommand(ctx, cmd, options).err};
  };
}

TEST_F(ManagerTest, ShellJobsThroughProc) {
  auto m = Make();
  auto ok = m->Start("bash", "echo", Shell("echo out; echo err >&2"));
  auto bad = m->Start("bash", "exit 3", Shell("exit 3"));
  ASSERT_TRUE(WaitSettled(ok));
  ASSERT_TRUE(WaitSettled(bad));
  EXPECT_EQ(ok->CurrentStatus(), kStatusDone);
  EXPECT_EQ(m->Output("bash-1").text, "out\nerr\n");
  EXPECT_EQ(bad->CurrentStatus(), kStatusFailed);
  // The script printed nothing and the result is empty, so the error text becomes the job's
  // output.
  EXPECT_EQ(m->Output("bash-2").text, "exit status 3");

  // The shell starts sleep as a separate child and waits for it. Ending bash alone would leave
  // that child alive with the job's output still open.
  auto slow = m->Start("bash", "sleep", Shell("echo ready; sleep 30 & wait"));
  // Killing before "ready" has arrived could lose the line expected below. The poll uses real
  // time, since the fake clock does not follow a real process, and gives up after kBound.
  for (auto until = std::chrono::steady_clock::now() + testing::kBound;
       m->InspectForSession("", "bash-3")->output.empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(m->Kill("bash-3"));
  ASSERT_TRUE(WaitSettled(slow));
  EXPECT_EQ(slow->CurrentStatus(), kStatusKilled);
  EXPECT_EQ(m->Output("bash-3").text, "ready\n");
}

TEST(JobContext, CarriesManagerAndSession) {
  // A manager can be made without a sink.
  auto m = NewManager(nullptr);
  Context ctx = WithSession(WithManager(Context::Background(), m), "  s1 ");
  EXPECT_EQ(FromContext(ctx), m);
  EXPECT_EQ(SessionFromContext(ctx), "s1");
  EXPECT_EQ(FromContext(Context::Background()), nullptr);
  EXPECT_EQ(SessionFromContext(Context::Background()), "");
}

TEST(StalledWarningForSetting, Bounds) {
  struct Case {
    std::optional<int64_t> seconds;
    // An unset or negative value gives 900s, zero stays zero and so turns the check off, and
    // anything above 86400 is cut to that.
    std::chrono::seconds want;
  } cases[] = {{std::nullopt, 900s}, {-1, 900s}, {0, 0s}, {30, 30s}, {86400, 86400s}, {86401, 86400s}};
  for (const auto& c : cases) EXPECT_EQ(StalledWarningForSetting(c.seconds), c.want);
}

TEST(TailBuffer, KeepsTheLastBytes) {
  TailBuffer tail(4);
  struct Step {
    std::string add;
    // With room for 4 bytes, adding "e" to "abcd" drops the "a". Adding "fghij", longer than the
    // buffer, leaves only its own last four bytes.
    std::string want;
  } steps[] = {{"ab", "ab"}, {"cd", "abcd"}, {"e", "bcde"}, {"fghij", "ghij"}, {"", "ghij"}, {"k", "hijk"}};
  for (const auto& s : steps) {
    tail.Append(s.add);
    EXPECT_EQ(tail.Bytes(), s.want);
  }
  // End counts all bytes ever appended, not those still held: 2 + 2 + 1 + 5 + 0 + 1 = 11.
  EXPECT_EQ(tail.End(), 11);
  // A buffer of size zero accepts data but keeps none of it.
  TailBuffer none(0);
  none.Append("x");
  EXPECT_TRUE(none.Empty());
}

}  // namespace
}  // namespace kestrune::jobs
