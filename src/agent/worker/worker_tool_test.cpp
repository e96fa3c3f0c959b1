/*
 * Drives the worker tool with JSON arguments and checks each result against the answer text, the
 * worker's stored record and queue, and the job manager's list. The fixture supplies the store,
 * the task tool, the manager and a model whose behaviour follows the prompt: "block" prompts are
 * held until the gate opens, "hang" prompts stay unanswered, and others are answered or fail. Jobs
 * run on other threads, so the tests wait through Job, Settle or Eventually before reading state
 * that a job may still change. The two race tests are built in both configurations; defining
 * KESTRUNE_CONCURRENCY_TESTS_ONLY leaves out the rest.
 */
#include "agent/worker/worker_tool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/gate_chain.h"
#include "agent/worker/worker_run.h"
#include "agent/worker/worker_tool_test_util.h"
#include "base/format.h"
#include "base/strings.h"

#ifdef KESTRUNE_CONCURRENCY_TESTS_ONLY
// The HTTP server library playing the model service is not built with
// ThreadSanitizer, so hand-offs between its own worker threads look like races.
extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }
#endif

namespace kestrune::agent {
namespace {

using testing::kConversation;
using Fixture = testing::WorkerToolFixture;

// Compared whole with the answer to a send that started a job, so the tool's wording and this text
// have to change together.
constexpr std::string_view kStarted =
    "Worker assignment started in the background. Successful completion automatically starts the next private "
    "queued assignment.";
// Ends in a space because the expectations append the job id and a full stop, as in "worker-2.".
// It appears only at the end of the output of a job whose success started a follow-up.
constexpr std::string_view kChained = "\n\nStarted the next private queued assignment as background job ";

// A send the model answers at once, while the job that runs it may finish, attach
// and start its follow-up in any order with the send's own return: every send is
// accepted, every assignment runs once and the worker always ends idle.
TEST(WorkerToolRace, SendReportsTheRealOutcome) {
  Fixture f;
  std::string id = f.Create("racer");
  constexpr int kRounds = 6, kPerRound = 3;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i) {
      // Round and index make each prompt unique, for example "quick 2.1", so the model's requests
      // can be counted per assignment at the end.
      std::string prompt = Sprintf("quick %d.%d", round, i);
      tool::ExecuteResult r = f.Execute(f.Call(), Fixture::Send(id, prompt));
      ASSERT_FALSE(r.err) << prompt << ": " << r.err.Text();
      Json answer = ParseJson(r.text).value();
      // Unequal booleans mean exactly one key is present: the send either started a job or queued
      // an item. An answer with both, or with neither, fails.
      EXPECT_NE(answer.contains("jobId"), answer.contains("queueItemId")) << r.text;
    }
    // The last send may return while its assignment is still running or queued, so the record and
    // the queue are compared only after the jobs have settled.
    f.Settle();
    PersistentWorker w = f.Worker(id);
    ASSERT_EQ(w.status, kWorkerDone) << "round " << round;
    EXPECT_EQ(w.active_job_id, "");
    EXPECT_EQ(f.Queue(id).size(), 0u) << "round " << round;
  }
  // A queued assignment gets a job of its own when its turn comes, so 6 rounds of 3 sends give 18
  // jobs however many of them started at once.
  auto jobs = f.manager->SnapshotForSession(kConversation);
  EXPECT_EQ(jobs.size(), size_t{kRounds * kPerRound});
  for (const auto& job : jobs) EXPECT_EQ(job.status, jobs::kStatusDone) << job.id;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i) {
      // A lost assignment would show as 0 requests and one run twice as 2, even where the job
      // count happened to come out right.
      EXPECT_EQ(f.RequestsFor(Sprintf("quick %d.%d", round, i)).size(), 1u) << round << "." << i;
    }
  }
}

// The interleaving the loop above can only hope for, forced: a second send queues a
// follow-up and the first job's run ends, both before the first send has recorded
// its job on the worker. The send still reports the job that ran its assignment,
// and the follow-up starts only once that job is recorded.
TEST(WorkerToolRace, AJobThatEndsBeforeItsStartIsRecorded) {
  Fixture f;
  std::string id = f.Create("w");
  // Shared by the test and the job's thread. The two flags touched across threads are atomic;
  // queued is written and read on the test thread alone and needs no lock.
  struct Hook {
    std::thread::id test_thread = std::this_thread::get_id();
    std::atomic<bool> armed{true};
    std::atomic<bool> job_used_store{false};
    Json queued;
  };
  auto hook = std::make_shared<Hook>();
  // Every store operation asks this first, before it takes the store's lock.
  f.store.WithDestroyedChecker([&f, hook, id](std::string_view) {
    // This check comes first so that a job's thread only leaves its mark and goes on. It must not
    // reach the code below, which sends an assignment and waits.
    if (std::this_thread::get_id() != hook->test_thread) {
      hook->job_used_store = true;
      return false;
    }
    // Only the send's attachment runs on this thread while its job exists.
    if (!hook->armed || f.manager->RunningForSession(kConversation).empty()) return false;
    // Disarmed before the nested send, because that send also uses the store and enters this
    // checker again on the same thread. Left armed, it would send "second" from within itself
    // without end.
    hook->armed = false;
    // The first send has reserved the worker but not yet recorded its job, so this assignment
    // finds the worker busy and lands at queue position 1.
    hook->queued = f.Ok(f.Call(), Fixture::Send(id, "second"));
    // The model having received "first" proves that the job is running its assignment while the
    // outer send is still held inside this checker.
    EXPECT_TRUE(testing::Eventually([&] { return !f.RequestsFor("first").empty(); }));
    // Time for the job to finish its run; a job that does not wait for its record
    // touches the store meanwhile.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    // Leaves early once another thread uses the store. When the job does wait for its record, the
    // loop runs for the full 200 milliseconds.
    while (!hook->job_used_store && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  });
  tool::ExecuteResult sent = f.Execute(f.Call(), Fixture::Send(id, "first"));
  ASSERT_FALSE(sent.err) << sent.err.Text();
  EXPECT_EQ(ParseJson(sent.text).value()["jobId"], "worker-1");
  // Guards against a hollow pass: if the checker never fired while the job existed, the remaining
  // expectations would say nothing about this ordering.
  EXPECT_FALSE(hook->armed) << "the interleaving was not reached";
  EXPECT_EQ(hook->queued.value("queuePosition", 0), 1);
  f.Settle();
  // The follow-up is named in the first job's output, which shows that the success of worker-1
  // started worker-2 and not some later send.
  EXPECT_TRUE(f.Job("worker-1").output.ends_with(std::string(kChained) + "worker-2."));
  EXPECT_EQ(f.Job("worker-2").status, jobs::kStatusDone);
  EXPECT_EQ(f.JobCount(), 2u);
  EXPECT_EQ(f.Worker(id).status, kWorkerDone);
  EXPECT_EQ(f.Queue(id).size(), 0u);
  // The checker holds a reference to the fixture, so it is removed while the fixture is still
  // whole.
  f.store.WithDestroyedChecker(nullptr);
}

#ifndef KESTRUNE_CONCURRENCY_TESTS_ONLY

// Each refusal must come with its exact text and leave no trace. Three workers cover the states
// that matter: never run, running with a job id recorded, and reserved with no job id yet.
TEST(WorkerTool, Refusals) {
  Fixture f;
  std::string idle = f.Create("idle");
  std::string busy = f.Create("busy");
  std::string unattached = f.Create("unattached");
  // Runs recorded by the store alone, as another call of the tool leaves them.
  auto run = f.store.BeginRun(kConversation, busy, "x");
  ASSERT_TRUE(run);
  // No job called worker-9 exists in the fixture's manager; the id only puts the record into the
  // attached state. That is why the job count below can still be expected to be 0.
  ASSERT_TRUE(f.store.AttachRun(kConversation, busy, run->run_token, "worker-9", ""));
  // Reserved but not attached: the worker counts as running, yet there is no job id to kill, so
  // stop asks for a retry.
  ASSERT_TRUE(f.store.BeginRun(kConversation, unattached, "x"));

  // One complete context and three that each break one condition: no job manager, a job session
  // that differs from the conversation, and no conversation at all.
  Context full = f.Call();
  Context no_manager = f.Bare();
  Context other_session = jobs::WithSession(jobs::WithManager(f.Bare(), f.manager), "conv-2");
  Context no_conversation = WithCallContext(jobs::WithManager(Context::Background(), f.manager),
                                            CallRecord{"call-x", f.sink, nullptr, false});
  // An unknown action is quoted as it was written, spaces and capitals included, while a worker id
  // is trimmed first: " id " is reported as id. Blank text counts as missing, so a worker_id of
  // two spaces gets the same answer as none.
  struct Case {
    const Context* ctx;
    std::string args;
    std::string want;
  } cases[] = {
      {&full, R"({"action":1})", "invalid args: json: cannot unmarshal number into field \"action\" of type string"},
      {&no_conversation, R"({"action":"list"})", "persistent Workers require an active saved conversation"},
      {&full, R"({"action":" Launch "})", "unsupported worker action \" Launch \""},
      {&full, R"({"action":""})", "unsupported worker action \"\""},
      {&full, R"({"action":"send"})", "worker_id is required for send"},
      {&full, R"({"action":"send","worker_id":"  ","prompt":"x"})", "worker_id is required for send"},
      {&full, Sprintf(R"({"action":"send","worker_id":"%s","prompt":" \n "})", idle), "prompt is required for send"},
      {&full, R"({"action":"queue_resume","worker_id":" "})", "worker_id is required for queue_resume"},
      {&full, Sprintf(R"({"action":"stop","worker_id":" %s "})", idle), Sprintf("worker %q is not running", idle)},
      {&full, Sprintf(R"({"action":"stop","worker_id":"%s"})", unattached),
       Sprintf("worker %q has not attached its background job yet; retry stop", unattached)},
      {&no_manager, Sprintf(R"({"action":"stop","worker_id":"%s"})", busy),
       "background Worker control is unavailable in this context"},
      {&no_manager, Sprintf(R"({"action":"send","worker_id":"%s","prompt":"x"})", idle),
       "background Worker execution is unavailable in this context"},
      {&other_session, Sprintf(R"({"action":"send","worker_id":"%s","prompt":"x"})", idle),
       "background Worker session does not match the active conversation"},
      {&no_manager, Sprintf(R"({"action":"queue_resume","worker_id":"%s"})", idle),
       "background Worker execution is unavailable in this context"},
  };
  // Calls the tool with raw text, which lets a case send a value of the wrong type, such as the
  // number 1 for action.
  for (const auto& c : cases) EXPECT_EQ(f.tool->Execute(*c.ctx, c.args).err.Text(), c.want) << c.args;

  // Nothing was submitted or started by any refusal.
  EXPECT_EQ(f.Worker(idle).status, kWorkerIdle);
  // Sending to an idle worker must not even create an empty queue file when the send is refused.
  EXPECT_FALSE(std::filesystem::exists(f.QueuePath(idle)));
  EXPECT_EQ(f.JobCount(), 0u);
  // The stop refused for lack of a job manager must not have marked the busy worker as
  // interrupted.
  EXPECT_EQ(f.Worker(busy).status, kWorkerRunning);

  // The action is matched trimmed and in lower case.
  tool::ExecuteResult listed = f.tool->Execute(full, R"({"action":" LIST ","include_archived":true})");
  ASSERT_FALSE(listed.err) << listed.err.Text();
  EXPECT_EQ(ParseJson(listed.text).value()["workers"].size(), 3u);

  // Without its store, task tool or transcript store the tool cannot run at all.
  auto bare_task = NewTaskTool({.parent_registry = f.parent});
  // Construction succeeds with a piece missing; the refusal comes from Execute, even for a plain
  // list. The third tool has a task tool that was built with no transcript store.
  for (const auto& broken : {NewWorkerTool(WorkerStore{}, f.task), NewWorkerTool(f.store, nullptr),
                             NewWorkerTool(f.store, bare_task)}) {
    EXPECT_EQ(broken->Execute(full, R"({"action":"list"})").err.Text(), "persistent Worker runtime is unavailable");
  }
}

TEST(WorkerTool, ListWithoutWorkersIsAnEmptyList) {
  Fixture f;
  tool::ExecuteResult r = f.tool->Execute(f.Call(), R"({"action":"list"})");
  ASSERT_FALSE(r.err) << r.err.Text();
  // Pins the key being present with an empty array, and not left out or null, along with the
  // two-space indentation.
  EXPECT_EQ(r.text, "{\n  \"workers\": []\n}");
}

TEST(WorkerTool, CreateChecksTheCapability) {
  // With no max_steps, a parent cap of 40 stores 20, a cap of 6 stores 5, and a cap of 0 stores no
  // limit. An explicit 40 under a cap of 40 passes and 50 is refused. Tool names are trimmed, and
  // blanks and repeats dropped: four entries come out as read_file and write_file.
  struct Case {
    int64_t parent_cap;
    std::string args;
    std::string want;  // the stored capability, or the refusal
  } cases[] = {
      {40, R"({})", R"({"access":"read_only","maxSteps":20})"},
      {6, R"({})", R"({"access":"read_only","maxSteps":5})"},
      {0, R"({})", R"({"access":"read_only"})"},
      {40, R"({"max_steps":40,"access":" writer "})", R"({"access":"writer","maxSteps":40})"},
      {40, R"({"max_steps":50})", "Worker capability: sub-agent max_steps 50 exceeds parent cap 40"},
      {0, R"({"tools":["read_file","nope"]})", "Worker tool \"nope\" is not available"},
      {0, R"({"tools":["write_file"]})", "Worker tool \"write_file\" is not allowed by the read_only capability boundary"},
      {0, R"({"access":"writer","tools":[" write_file","read_file","write_file",""]})",
       R"({"access":"writer","tools":["read_file","write_file"]})"},
      {0, R"({"access":"root"})", "unsupported worker access \"root\""},
      {0, R"({"max_steps":-2})", "worker max steps cannot be negative"},
  };
  for (const auto& c : cases) {
    // The parent cap is fixed when the fixture is built, so each case needs a fresh one. That also
    // makes the empty list expected after a refusal meaningful.
    Fixture f(c.parent_cap);
    Json args = ParseJson(c.args).value();
    args["action"] = "create";
    args["label"] = "w";
    tool::ExecuteResult r = f.Execute(f.Call(), args);
    // The want column serves both outcomes. A case that should succeed but is refused fails here,
    // because an error text never equals its capability JSON.
    if (r.err) {
      EXPECT_EQ(r.err.Text(), c.want) << c.args;
      // Archived workers are included in this listing, so a refused create cannot hide a half-made
      // record there.
      EXPECT_EQ(f.store.List(kConversation, true)->size(), 0u) << c.args;
      continue;
    }
    Json answer = ParseJson(r.text).value();
    EXPECT_EQ(MustMarshal(answer["worker"]["capability"]), c.want) << c.args;
    PersistentWorker stored = f.Worker(answer["worker"]["id"]);
    // The answer and the stored record are compared separately, since the answer is a reduced view
    // and could differ from what later runs will use.
    EXPECT_EQ(MustMarshal(Json(stored.capability)), c.want) << c.args;
    EXPECT_EQ(stored.workspace_root, "/work");
  }
}

TEST(WorkerTool, AnswersHideTheRecordsInternals) {
  Fixture f;
  tool::ExecuteResult r = f.tool->Execute(f.Call(), R"({"action":"create","label":"<a&b>","role":"reviewer"})");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(r.text.starts_with("{\n  \"worker\": {\n    \"id\": \"wk_")) << r.text;
  EXPECT_NE(r.text.find("\n    \"label\": \"\\u003ca\\u0026b\\u003e\",\n"), std::string::npos) << r.text;
  Json answer = ParseJson(r.text).value();
  EXPECT_EQ(answer["message"], "Worker created. Use worker send with its worker_id to assign work.");
  std::string id = answer["worker"]["id"];
  EXPECT_EQ(f.Worker(id).workspace_root, "/work") << "kept in the record";

  // A run leaves a token, a submission and the recent ids in the record: none shows.
  f.Ok(Fixture::Send(id, "look", "sub-1"));
  f.Settle();
  // Makes the absence checks below worth something: the record really does hold submission ids by
  // now.
  ASSERT_FALSE(f.Worker(id).recent_submission_ids.empty());
  // Queued through the store after the worker has settled, so nothing starts it and the item is
  // still there for queue_list to show.
  ASSERT_TRUE(f.store.Enqueue(kConversation, id, "later", ""));
  // Status, list and queue_list each build their answer from stored data, so an internal field
  // could leak through one of them and not the others.
  std::vector<Json> shown = {f.Ok({{"action", "status"}, {"worker_id", id}})["worker"],
                             f.Ok({{"action", "list"}})["workers"][0],
                             f.Ok({{"action", "queue_list"}, {"worker_id", id}})["queue"][0]};
  for (const Json& j : shown) {
    for (const char* key : {"version", "ownerSession", "workspaceRoot", "activeRunToken", "activeSubmissionId",
                            "recentSubmissionIds", "submissionId", "runToken"}) {
      EXPECT_FALSE(j.contains(key)) << key << " in " << MustMarshal(j);
    }
  }
  EXPECT_EQ(shown[0]["label"], "<a&b>");
  EXPECT_EQ(shown[2]["prompt"], "later");
}

TEST(WorkerTool, SendStartsQueuesAndDeduplicates) {
  Fixture f;
  std::string id = f.Create("w");
  // The model holds this answer until the gate opens, which keeps the worker busy for all the
  // sends that follow.
  Json first = f.Ok(Fixture::Send(id, "block one", "s1"));
  EXPECT_EQ(first["jobId"], "worker-1");
  EXPECT_EQ(first["message"], kStarted);
  EXPECT_EQ(first["worker"]["status"], "running");

  Json second = f.Ok(Fixture::Send(id, "two", "s2"));
  EXPECT_FALSE(second.contains("jobId"));
  EXPECT_EQ(second["queuePosition"], 1);
  EXPECT_EQ(second["message"], "Worker is busy; the assignment was added to its private FIFO queue.");
  std::string item = second["queueItemId"];

  // A repeated submission id is recognised while its job is still running, and the answer points
  // to that job. Without this, the busy worker would have queued "block one" a second time.
  Json again = f.Ok(Fixture::Send(id, "block one", "s1"));
  EXPECT_EQ(again["jobId"], "worker-1");
  EXPECT_EQ(again["deduplicated"], true);
  EXPECT_EQ(again["message"], "This submission was already accepted; no duplicate execution was started.");

  // The submission id is compared trimmed, so " s2 " finds the item queued under s2 and returns
  // its id and position unchanged.
  Json queued_again = f.Ok(Fixture::Send(id, "two", " s2 "));
  EXPECT_EQ(queued_again["queueItemId"], item);
  EXPECT_EQ(queued_again["queuePosition"], 1);
  EXPECT_EQ(queued_again["deduplicated"], true);
  EXPECT_EQ(queued_again["message"], "This submission was already present in the private FIFO queue; no duplicate was added.");
  EXPECT_EQ(f.JobCount(), 1u);
  EXPECT_EQ(f.Queue(id).size(), 1u);

  // The running job's success starts the queued one by itself.
  f.gate.Open();
  // From here the chain runs by itself: worker-1 succeeds, starts the item queued as "two" as
  // worker-2, and adds the notice to its own output. The output of worker-2 ends at the answer
  // because nothing was left in the queue.
  jobs::JobResult one = f.Job("worker-1");
  EXPECT_EQ(one.status, jobs::kStatusDone);
  EXPECT_EQ(one.kind, "worker");
  EXPECT_TRUE(one.output.starts_with(Sprintf("Worker: %s (w)\n", id))) << one.output;
  EXPECT_TRUE(one.output.ends_with("Final answer:\nanswer to block one" + std::string(kChained) + "worker-2."))
      << one.output;
  jobs::JobResult two = f.Job("worker-2");
  EXPECT_EQ(two.status, jobs::kStatusDone);
  EXPECT_TRUE(two.output.ends_with("Final answer:\nanswer to two")) << two.output;
  f.Settle();
  EXPECT_EQ(f.Worker(id).status, kWorkerDone);
  EXPECT_EQ(f.Queue(id).size(), 0u);

  // A finished submission is still recognised and runs no second time.
  Json late = f.Ok(Fixture::Send(id, "block one", "s1"));
  EXPECT_EQ(late["deduplicated"], true);
  EXPECT_FALSE(late.contains("jobId"));
  EXPECT_EQ(f.JobCount(), 2u);

  // Without a submission id the call id is one: a replayed call starts nothing.
  Json by_call = f.Ok(f.Call("call-replayed"), Fixture::Send(id, "three"));
  ASSERT_EQ(by_call["jobId"], "worker-3");
  f.Settle();
  Json replayed = f.Ok(f.Call("call-replayed"), Fixture::Send(id, "three"));
  EXPECT_EQ(replayed["deduplicated"], true);
  EXPECT_EQ(f.JobCount(), 3u);
}

TEST(WorkerTool, TranscriptContinuesOnlyAfterASuccess) {
  Fixture f;
  // A limit of one step is enough here, since each of these prompts takes a single model answer or
  // fails.
  std::string id = f.Create("w", {{"max_steps", 1}});
  auto run = [&](const std::string& prompt) {
    // Expects the worker to be free: a queued send has no jobId and could not be read as a string.
    // Waiting for each job before the next send keeps that true.
    std::string job = f.Ok(Fixture::Send(id, prompt))["jobId"];
    return f.Job(job);
  };
  ASSERT_EQ(run("first").status, jobs::kStatusDone);
  std::string ref = f.Worker(id).transcript_ref;
  ASSERT_FALSE(ref.empty());
  ASSERT_EQ(run("second").status, jobs::kStatusDone);
  // The second request shows the first answer, so the model was given the earlier exchange and not
  // just the new prompt.
  EXPECT_TRUE(testing::Shows(f.RequestsFor("second").at(0), "answer to first"));
  EXPECT_EQ(f.Worker(id).transcript_ref, ref);

  // The failing run still works on the shared transcript: its output names the same reference as
  // before, and that transcript is then marked failed.
  jobs::JobResult failed = run("fail hard");
  EXPECT_EQ(failed.status, jobs::kStatusFailed);
  EXPECT_TRUE(failed.output.starts_with(Sprintf("Worker: %s (w)\nSubagent reference (failed): %s", id, ref)))
      << failed.output;
  EXPECT_EQ(f.Worker(id).status, kWorkerFailed);
  EXPECT_EQ(f.task->transcripts().LoadMeta(ref)->status, kSubagentFailed);

  // A failed transcript is left behind. The next run starts with a new reference and without the
  // earlier answers, and the worker returns to done.
  ASSERT_EQ(run("third").status, jobs::kStatusDone);
  EXPECT_FALSE(testing::Shows(f.RequestsFor("third").at(0), "answer to first")) << "a fresh transcript";
  EXPECT_NE(f.Worker(id).transcript_ref, ref);
  EXPECT_EQ(f.Worker(id).status, kWorkerDone);
}

TEST(WorkerTool, StopInterruptsAndPausesTheQueue) {
  Fixture f;
  std::string id = f.Create("w");
  ASSERT_EQ(f.Ok(Fixture::Send(id, "block a"))["jobId"], "worker-1");
  std::string b = f.Ok(Fixture::Send(id, "hang b"))["queueItemId"];
  f.gate.Open();
  EXPECT_TRUE(f.Job("worker-1").output.ends_with(std::string(kChained) + "worker-2."));
  // The stop has to hit an assignment that is really running, so the test first waits until the
  // model holds the request for "hang b".
  ASSERT_TRUE(testing::Eventually([&] { return f.Hanging() == 1; }));

  Json stopped = f.Ok({{"action", "stop"}, {"worker_id", id}});
  EXPECT_EQ(stopped["jobId"], "worker-2");
  EXPECT_EQ(stopped["message"], "Worker stop requested; its current assignment is interrupted.");
  EXPECT_EQ(stopped["worker"]["status"], "interrupted");
  EXPECT_EQ(f.Job("worker-2").status, jobs::kStatusKilled);
  PersistentWorker w = f.Worker(id);
  EXPECT_EQ(w.status, kWorkerInterrupted);
  EXPECT_EQ(f.task->transcripts().LoadMeta(w.transcript_ref)->status, kSubagentInterrupted);
  // The stopped assignment stays at the head of the queue, marked interrupted, and is neither lost
  // nor rerun. This is what pauses the queue.
  EXPECT_EQ(f.Queue(id).at(0).state, kQueueInterrupted);
  EXPECT_EQ(f.tool->Execute(f.Call(), Sprintf(R"({"action":"stop","worker_id":"%s"})", id)).err.Text(),
            Sprintf("worker %q is not running", id));

  // The paused queue takes more work but runs none of it on its own.
  Json paused = f.Ok(Fixture::Send(id, "c"));
  // The interrupted item still takes position 1, so the new assignment becomes the second,
  // although no job is running.
  EXPECT_EQ(paused["queuePosition"], 2);
  EXPECT_EQ(paused["message"],
            "Worker has a paused private queue; the assignment was appended. Resolve the queue head, then use "
            "queue_resume.");
  EXPECT_EQ(f.JobCount(), 2u);
  // Resuming does not skip or silently rerun an interrupted head: the item has to be retried or
  // cancelled by name first.
  EXPECT_EQ(f.tool->Execute(f.Call(), Sprintf(R"({"action":"queue_resume","worker_id":"%s"})", id)).err.Text(),
            Sprintf("queued assignment %q is interrupted; retry or cancel it explicitly", b));
  // Retry only changes the item back to pending. The job count stays at 2 until queue_resume is
  // called.
  Json retried = f.Ok({{"action", "queue_retry"}, {"worker_id", id}, {"queue_item_id", " " + b + " "}});
  EXPECT_EQ(retried["queueItem"]["state"], "pending");
  EXPECT_EQ(retried["message"], "Queued assignment is pending again. Use queue_resume to run it.");
  EXPECT_EQ(f.JobCount(), 2u);

  // Resuming runs "hang b" again as worker-3, and its success starts "c" as worker-4, so one
  // resume empties the queue.
  Json resumed = f.Ok({{"action", "queue_resume"}, {"worker_id", id}});
  EXPECT_EQ(resumed["jobId"], "worker-3");
  EXPECT_EQ(resumed["message"],
            "The private queue resumed. Successful completion automatically starts the next queued assignment.");
  EXPECT_TRUE(f.Job("worker-3").output.ends_with(std::string(kChained) + "worker-4."));
  f.Settle();
  EXPECT_EQ(f.Worker(id).status, kWorkerDone);
  EXPECT_EQ(f.Queue(id).size(), 0u);
  // Two requests are expected: the interrupted one from worker-2 and the retry from worker-3. The
  // second must not contain earlier answers, because an interrupted transcript is dropped just as
  // a failed one is.
  auto retries = f.RequestsFor("hang b");
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_FALSE(testing::Shows(retries[1], "answer to block a")) << "the interrupted transcript is not continued";
  EXPECT_TRUE(testing::Shows(f.RequestsFor("c").at(0), "answer to hang b"));
}

TEST(WorkerTool, QueueItemAndLifecycleActions) {
  Fixture f;
  std::string id = f.Create("w");
  // Items put straight into the store start no job, so they remain pending and can be edited and
  // cancelled at leisure.
  std::string first = f.store.Enqueue(kConversation, id, "one", "")->item.id;
  std::string second = f.store.Enqueue(kConversation, id, "two", "")->item.id;
  // Worker id, item id, prompt and description are all padded here, and the update both finds the
  // item and stores the trimmed texts.
  Json updated = f.Ok({{"action", "queue_update"}, {"worker_id", " " + id}, {"queue_item_id", first + " "},
                       {"prompt", "  one, revised  "}, {"description", " d "}});
  EXPECT_EQ(updated["queueItem"]["prompt"], "one, revised");
  EXPECT_EQ(updated["queueItem"]["description"], "d");
  EXPECT_EQ(updated["message"], "Queued assignment updated.");
  Json cancelled = f.Ok({{"action", "queue_cancel"}, {"worker_id", id}, {"queue_item_id", second}});
  EXPECT_EQ(cancelled["queueItem"]["id"], second);
  EXPECT_EQ(cancelled["message"], "Queued assignment cancelled.");
  Json listed = f.Ok({{"action", "queue_list"}, {"worker_id", id}});
  ASSERT_EQ(listed["queue"].size(), 1u);
  EXPECT_EQ(listed["queue"][0]["prompt"], "one, revised");

  // Store refusals reach the model as they are.
  EXPECT_EQ(f.Execute(f.Call(), {{"action", "archive"}, {"worker_id", id}}).err.Text(),
            Sprintf("worker %q queue is not empty; cancel queued assignments before archiving", id));
  // An archive needs an empty queue, so the last item is cancelled before the second attempt.
  f.Ok({{"action", "queue_cancel"}, {"worker_id", id}, {"queue_item_id", first}});
  EXPECT_EQ(f.Ok({{"action", "queue_list"}, {"worker_id", id}})["queue"], Json::array());
  Json archived = f.Ok({{"action", "archive"}, {"worker_id", id}});
  EXPECT_EQ(archived["worker"]["status"], "archived");
  EXPECT_EQ(archived["message"], "Worker archived.");
  // Archived workers are left out of a list unless include_archived is given.
  EXPECT_EQ(f.Ok({{"action", "list"}})["workers"], Json::array());
  EXPECT_EQ(f.Execute(f.Call(), Fixture::Send(id, "x")).err.Text(), Sprintf("worker %q is archived", id));
  Json restored = f.Ok({{"action", "restore"}, {"worker_id", id}});
  EXPECT_EQ(restored["message"], "Worker restored and ready for assignments.");
  EXPECT_EQ(f.Job(f.Ok(Fixture::Send(id, "back"))["jobId"]).status, jobs::kStatusDone);
}

TEST(WorkerTool, StatusReadsTheQueueAndTheActiveJob) {
  Fixture f;
  std::string id = f.Create("w");
  // What an unreadable queue looks like: available is false and the counts are 0. Status still
  // succeeds and shows the worker, so damage to the queue file does not hide it.
  Json zero = {{"available", false}, {"depth", 0}, {"pending", 0}, {"consuming", 0}, {"interrupted", 0}};
  // A queue file that cannot be read: garbage, then a directory.
  fileutil::testing::WriteFileOrDie(f.QueuePath(id), "{not json");
  Json status = f.Ok({{"action", "status"}, {"worker_id", id}});
  EXPECT_EQ(status["queueSummary"], zero);
  EXPECT_EQ(status["worker"]["id"], id);
  std::filesystem::remove(f.QueuePath(id));
  // A directory in place of the file makes reading fail in a different way from bad JSON, with the
  // same summary expected.
  std::filesystem::create_directories(f.QueuePath(id) + "/x");
  EXPECT_EQ(f.Ok({{"action", "status"}, {"worker_id", id}})["queueSummary"], zero);
  std::filesystem::remove_all(f.QueuePath(id));
  // A queue file that does not exist is an ordinary empty queue, not an unreadable one.
  EXPECT_EQ(f.Ok({{"action", "status"}, {"worker_id", id}})["queueSummary"]["available"], true);

  // A job of the session that writes while it runs, attached to the worker's run.
  struct Probe {
    std::promise<void> wrote_first, wrote_second;
    std::atomic<bool> more{false};
  };
  // Shared ownership keeps the promises and the flag alive for the job's function, which may
  // outlast a test that ends early.
  auto probe = std::make_shared<Probe>();
  auto job = f.manager->StartForSession(kConversation, "worker", "probe",
                                        [probe](const Context& ctx, const std::shared_ptr<proc::Writer>& out) {
                                          out->Write("first\n");
                                          probe->wrote_first.set_value();
                                          // Polls for the test's signal but also ends when the
                                          // context is cancelled, so killing the job cannot leave
                                          // this loop spinning.
                                          while (!probe->more && !ctx.WaitFor(std::chrono::milliseconds(1))) {
                                          }
                                          out->Write("second\n");
                                          // Set after the write, so a status call made once the
                                          // future is ready is sure to find the text.
                                          probe->wrote_second.set_value();
                                          // Keeps the job running until it is cancelled; the stop
                                          // at the end of the test is what releases it.
                                          ctx.Wait();
                                          return jobs::JobOutcome{};
                                        });
  auto run = f.store.BeginRun(kConversation, id, "probe");
  ASSERT_TRUE(run);
  ASSERT_TRUE(f.store.AttachRun(kConversation, id, run->run_token, job->ID(), ""));
  probe->wrote_first.get_future().wait();
  EXPECT_EQ(f.Ok({{"action", "status"}, {"worker_id", id}})["output"], "first\n");
  probe->more = true;
  probe->wrote_second.get_future().wait();
  // Only the text written since the previous status call is returned: "second" without "first".
  // Each status call therefore consumes output.
  EXPECT_EQ(f.Ok({{"action", "status"}, {"worker_id", id}})["output"], "second\n");
  EXPECT_FALSE(f.Ok(f.Bare(), {{"action", "status"}, {"worker_id", id}}).contains("output")) << "no job manager";

  Json stopped = f.Ok({{"action", "stop"}, {"worker_id", id}});
  EXPECT_EQ(stopped["jobId"], job->ID());
  EXPECT_EQ(f.Job(job->ID()).status, jobs::kStatusKilled);
  // The probe's function never touches the store, so this status was written by the stop itself.
  EXPECT_EQ(f.Worker(id).status, kWorkerInterrupted);
}

TEST(WorkerTool, StopAfterTheJobEndedReportsTheWorkerAsRead) {
  Fixture f;
  std::string id = f.Create("w");
  auto job = f.manager->StartForSession(kConversation, "worker", "gone",
                                        [](const Context&, const std::shared_ptr<proc::Writer>&) {
                                          return jobs::JobOutcome{"gone", {}};
                                        });
  // The job has to be over before stop is called; otherwise the stop could still find it running
  // and interrupt it.
  f.Job(job->ID());
  auto run = f.store.BeginRun(kConversation, id, "gone");
  ASSERT_TRUE(run);
  // Leaves a record that says running while its job has already ended, as seen between a job's end
  // and the update of the worker. Stop then returns the worker as read and does not mark it
  // interrupted.
  ASSERT_TRUE(f.store.AttachRun(kConversation, id, run->run_token, job->ID(), ""));
  Json answer = f.Ok({{"action", "stop"}, {"worker_id", id}});
  EXPECT_EQ(answer["jobId"], job->ID());
  EXPECT_EQ(answer["worker"]["status"], "running");
  EXPECT_EQ(answer["message"], "Worker assignment had already finished before the stop request.");
}

TEST(WorkerTool, NestedEventsReachTheParentUnderTheCall) {
  Fixture f;
  std::string id = f.Create("w");
  std::string job = f.Ok(f.Call("call-77"), Fixture::Send(id, "tool use"))["jobId"];
  ASSERT_EQ(f.Job(job).status, jobs::kStatusDone);
  auto results = f.sink->of(event::Kind::kToolResult);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].tool.parent_id, "call-77");
  // The nested id is the parent call's id, a slash and the worker's own call id, so it cannot
  // clash with calls of the parent conversation.
  EXPECT_EQ(results[0].tool.id, "call-77/call_0");
  EXPECT_EQ(results[0].tool.name, "read_file");
  // The worker's answer text is not passed to the parent's sink; it is found in the job's output
  // instead.
  EXPECT_TRUE(f.sink->of(event::Kind::kText).empty());
  for (const auto& e : f.sink->of(event::Kind::kUsage)) EXPECT_EQ(e.usage_source, "subagent");
}

// A parent sink that throws while the worker runs: the job fails as a whole and
// leaves the worker and its transcript failed, never running.
TEST(WorkerTool, AThrowInsideTheJobFailsTheRun) {
  // Throws on a tool result only, so the run is well under way, with its transcript open, when the
  // failure strikes.
  struct ThrowingSink : event::Sink {
    void Emit(const event::Event& e) override {
      if (e.kind == event::Kind::kToolResult) throw std::runtime_error("sink broke");
    }
  };
  Fixture f;
  auto notices = std::make_shared<testing::RecordingSink>();
  // Replaces the manager so that its notices can be read. This must come before the context is
  // built, because the context carries the manager it was given.
  f.manager = jobs::NewManager(notices);
  std::string id = f.Create("w");
  ASSERT_TRUE(f.store.Enqueue(kConversation, id, "tool one", ""));
  // Must never run: it stays pending behind the failed head and shows that a failure does not
  // continue the queue.
  ASSERT_TRUE(f.store.Enqueue(kConversation, id, "never", ""));
  Context ctx = jobs::WithSession(
      jobs::WithManager(WithCallContext(WithParentSession(Context::Background(), kConversation),
                                        CallRecord{"call-t", std::make_shared<ThrowingSink>(), nullptr, false}),
                        f.manager),
      kConversation);
  std::string job = f.Ok(ctx, {{"action", "queue_resume"}, {"worker_id", id}})["jobId"];
  jobs::JobResult result = f.Job(job);
  EXPECT_EQ(result.status, jobs::kStatusFailed);
  PersistentWorker w = f.Worker(id);
  EXPECT_TRUE(result.output.starts_with(Sprintf("Worker: %s (w)\nSubagent reference (failed): %s", id, w.transcript_ref)))
      << result.output;
  EXPECT_EQ(result.output.find("Final answer"), std::string::npos);
  bool reported = false;
  // The job's output carries no error text to look for, so the cause is searched for in the
  // manager's notices.
  for (const auto& e : notices->events())
    reported |= e.text.find("turn failed: sink broke") != std::string::npos;
  EXPECT_TRUE(reported) << "the job's error names the failure";
  EXPECT_EQ(w.status, kWorkerFailed);
  EXPECT_EQ(f.task->transcripts().LoadMeta(w.transcript_ref)->status, kSubagentFailed);
  auto queue = f.Queue(id);
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].state, kQueueInterrupted);
  EXPECT_EQ(queue[1].state, kQueuePending);
  EXPECT_EQ(f.JobCount(), 1u);
}

TEST(WorkerTool, FailedAttachKillsTheJobAndStartsNoFollowUp) {
  // "quick" may finish by itself before the kill arrives, while "hang" can end only by being
  // killed. Both must leave the same record and queue.
  struct Case {
    std::string head;  // the assignment the failed start runs
  } cases[] = {{"quick"}, {"hang"}};
  for (const auto& c : cases) {
    Fixture f;
    std::string id = f.Create("w");
    ASSERT_TRUE(f.store.Enqueue(kConversation, id, c.head, ""));
    ASSERT_TRUE(f.store.Enqueue(kConversation, id, "next", ""));
    f.blocker.Block(f.RecordPath(id), 1);  // the reservation lands, the attachment does not
    tool::ExecuteResult r = f.Execute(f.Call(), {{"action", "queue_resume"}, {"worker_id", id}});
    EXPECT_TRUE(r.err.Text().starts_with(Sprintf("save worker %q: ", id))) << c.head << ": " << r.err.Text();
    // A single line means that only the failed save was reported, with no second error joined to
    // it.
    EXPECT_EQ(r.err.Text().find('\n'), std::string::npos) << "the reservation was finished: " << r.err.Text();
    f.Settle();
    EXPECT_EQ(f.JobCount(), 1u) << c.head;
    // The exact status is left open because the quick assignment can end before the kill. What
    // matters is that no job keeps running for a worker that does not know its id.
    EXPECT_NE(f.Job("worker-1").status, jobs::kStatusRunning);
    PersistentWorker w = f.Worker(id);
    EXPECT_EQ(w.status, kWorkerInterrupted) << c.head;
    EXPECT_EQ(w.active_job_id, "");
    auto queue = f.Queue(id);
    ASSERT_EQ(queue.size(), 2u) << c.head;
    // The head is marked interrupted even if its run had ended, so it needs an explicit retry, and
    // "next" was not started in its place.
    EXPECT_EQ(queue[0].state, kQueueInterrupted);
    EXPECT_EQ(queue[1].state, kQueuePending);
  }
}

// The depth limit is met only after the worker has been reserved, which is why the worker ends as
// failed and not idle. If the run were left open, the worker would look busy for good with no job
// to stop.
TEST(WorkerTool, RuntimeFailureFinishesTheReservation) {
  Fixture f;
  std::string id = f.Create("w");
  Context too_deep = WithSubagentDepth(f.Call(), 2);
  EXPECT_EQ(f.Execute(too_deep, Fixture::Send(id, "x")).err.Text(),
            "subagent delegation depth limit reached (max_subagent_depth=2)");
  PersistentWorker w = f.Worker(id);
  EXPECT_EQ(w.status, kWorkerFailed) << "not left running without a job";
  EXPECT_EQ(w.active_run_token, "");
  EXPECT_EQ(f.JobCount(), 0u);
  // The worker takes the next assignment normally.
  std::string job = f.Ok(Fixture::Send(id, "y"))["jobId"];
  EXPECT_EQ(f.Job(job).status, jobs::kStatusDone);
}

// A job killed after its run had completed (a stop landing just then) records the
// completion but leaves the queue waiting.
TEST(WorkerTool, KilledJobStartsNoFollowUp) {
  Fixture f;
  std::string id = f.Create("w");
  // The closed gate holds this run, giving time to queue "second" and install the checker before
  // the run can complete.
  EXPECT_EQ(f.Ok(Fixture::Send(id, "block first"))["jobId"], "worker-1");
  EXPECT_EQ(f.Ok(Fixture::Send(id, "second")).value("queuePosition", 0), 1);
  auto test_thread = std::this_thread::get_id();
  std::atomic<bool> killed{false};
  // The job's first store call after its run is the one that finishes it.
  f.store.WithDestroyedChecker([&](std::string_view) {
    // The exchange lets the kill happen once, on the first store call from another thread; later
    // calls pass straight through.
    if (std::this_thread::get_id() != test_thread && !killed.exchange(true)) {
      EXPECT_TRUE(f.manager->KillForSession(kConversation, "worker-1"));
    }
    return false;
  });
  f.gate.Open();
  f.Settle();
  EXPECT_TRUE(killed);
  EXPECT_EQ(f.JobCount(), 1u);
  EXPECT_EQ(f.Job("worker-1").status, jobs::kStatusKilled);
  // The job and the worker end differently on purpose: the job is killed, yet the assignment had
  // completed, so the worker is done.
  EXPECT_EQ(f.Worker(id).status, kWorkerDone);
  auto queue = f.Queue(id);
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].state, kQueuePending);
  // The checker refers to local variables of this test, so it must be gone before they are.
  f.store.WithDestroyedChecker(nullptr);
}

TEST(WorkerSystemPrompt, OpeningIdentityAndRole) {
  // The id is fixed so that the expected identity sentence can be a constant; only access, label
  // and role vary.
  auto worker = [](std::string access, std::string label, std::string role) {
    PersistentWorker w;
    w.id = "wk_20260101_120000_000000000_0123456789abcdef";
    w.label = std::move(label);
    w.role = std::move(role);
    w.capability.access = std::move(access);
    return w;
  };
  std::string identity = "\n\nYou are a persistent Kestrune Worker with stable identity "
                         "wk_20260101_120000_000000000_0123456789abcdef and label ";
  std::string tail = ". Continue prior context when present and focus on assignments within your capability profile.";
  // A read_only worker gets the read-only prompt even when a base is given. For a writer, a blank
  // base such as "  \n" falls back to the default, and any other is trimmed. The label is quoted
  // with its quotes, backslashes and newlines escaped, so it stays on one line. The role line
  // appears only when a role is set.
  struct Case {
    std::string base;
    PersistentWorker w;
    std::string want;
  } cases[] = {
      {"Custom base.", worker("read_only", "scout", ""),
       std::string(kReadOnlyTaskSystemPrompt) + identity + "\"scout\"" + tail},
      {"", worker("writer", "say \"hi\"\\\n", "reviewer"),
       std::string(kTaskSystemPrompt) + identity + "\"say \\\"hi\\\"\\\\\\n\"" + tail + "\nYour assigned role: reviewer"},
      {"  \n", worker("writer", "b", ""), std::string(kTaskSystemPrompt) + identity + "\"b\"" + tail},
      {"  Custom base.\n", worker("writer", "b", "r"), "Custom base." + identity + "\"b\"" + tail + "\nYour assigned role: r"},
  };
  for (const auto& c : cases) EXPECT_EQ(workerSystemPrompt(c.base, c.w), c.want) << c.w.label;
}

#endif  // KESTRUNE_CONCURRENCY_TESTS_ONLY

}  // namespace
}  // namespace kestrune::agent
