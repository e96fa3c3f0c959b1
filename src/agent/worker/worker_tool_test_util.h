// Shared by the worker tool tests: one conversation with a worker tool over real
// stores, a real job manager and the loopback model, whose replies follow the last
// line of each assignment:
//   "block ..."  waits until the test opens the gate, then answers;
//   "hang ..."   holds its stream open until the client goes away, the first time only;
//   "fail ..."   calls read_file every round, also when told to stop (a worker
//                capped at one step fails);
//   "tool ..."   calls read_file once, then answers;
//   anything else answers "answer to <task>" at once.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/context_values.h"
#include "agent/gate.h"
#include "agent/subagent/run_test_server.h"
#include "agent/subagent/task_tool.h"
#include "agent/test_util.h"
#include "agent/turn_test_util.h"
#include "agent/worker/worker_test_util.h"
#include "agent/worker/worker_tool.h"
#include "base/format.h"
#include "base/json.h"
#include "fileutil/test_util.h"
#include "jobs/job_context.h"
#include "jobs/manager.h"

namespace kestrune::agent::testing {

inline constexpr std::string_view kConversation = "conv-1";

// Opens once; every waiter returns from then on.
class OpenGate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The assignment a request carries: the last line of its last user message, passing
// over the notice that a run has used up its tool-call rounds.
inline std::string AssignmentOf(const Json& body) {
  auto messages = Messages(body);
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    if (m->role != "user" || m->content.starts_with("Do not call any more tools")) continue;
    return m->content.substr(m->content.rfind('\n') + 1);
  }
  return "";
}

// Whether a request shows the model an earlier message with this content.
inline bool Shows(const Json& body, std::string_view content) {
  for (const auto& m : Messages(body)) {
    if (m.content == content) return true;
  }
  return false;
}

// No wait of these tests for what must happen outlasts this, however loaded the
// machine (the sanitizers, every test at once).
inline constexpr std::chrono::seconds kWorkerBound{60};

// Waits for a condition that the system under test brings about by itself; the
// bound only stops a broken build from hanging.
inline bool Eventually(const std::function<bool()>& done) {
  auto give_up = std::chrono::steady_clock::now() + kWorkerBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Writes through a WriteBlocker, and after the chosen write failed puts the file
// back as it was, as a failed atomic replacement leaves it.
inline WorkerFileWriter RestoringWriter(WriteBlocker& blocker) {
  return [inner = blocker.Writer()](const std::string& path, std::string_view data, mode_t perm) {
    std::string before = std::filesystem::is_regular_file(path) ? ReadFileOrDie(path) : "";
    Error err = inner(path, data, perm);
    if (err && std::filesystem::is_directory(path)) {
      std::filesystem::remove_all(path);
      if (!before.empty()) WriteFileOrDie(path, before, 0600);
    }
    return err;
  };
}

class WorkerToolFixture {
 public:
  explicit WorkerToolFixture(int64_t parent_cap = 0)
      : server_([this](const Json& body) { return reply(body); }) {
    parent->Add(std::make_shared<FuncTool>("read_file", true));
    parent->Add(std::make_shared<FuncTool>("write_file", false));
    task = NewTaskTool({.provider = server_.Provider(), .parent_registry = parent, .max_steps = parent_cap,
                        .gate = AllowAllGate()});
    task->WithTranscripts(NewSubagentStore(dir.Join("subagents")), "/work", "m", "");
    store = NewWorkerStore(dir.Join("workers"), WorkerStoreOptions{nullptr, RestoringWriter(blocker)});
    tool = NewWorkerTool(store, task);
  }
  ~WorkerToolFixture() {
    gate.Open();
    manager->Close();
  }

  // A call of the conversation's model with the session's job manager; every call
  // has a tool call id of its own (which is also its default submission id).
  Context Call(std::string call_id = "") {
    if (call_id.empty()) call_id = Sprintf("call-%d", ++calls_);
    return jobs::WithSession(jobs::WithManager(Bare(call_id), manager), kConversation);
  }
  // The same call without a job manager.
  Context Bare(std::string call_id = "call-0") const {
    Context ctx = WithParentSession(Context::Background(), kConversation);
    return WithCallContext(ctx, CallRecord{std::move(call_id), sink, nullptr, false});
  }

  tool::ExecuteResult Execute(const Context& ctx, const Json& args) const {
    return tool->Execute(ctx, MustMarshal(args));
  }
  // The answer of a call that must succeed, decoded.
  Json Ok(const Context& ctx, const Json& args) const {
    tool::ExecuteResult r = Execute(ctx, args);
    EXPECT_FALSE(r.err) << MustMarshal(args) << ": " << r.err.Text();
    auto parsed = ParseJson(r.text);
    EXPECT_TRUE(parsed) << r.text;
    return parsed.value_or(Json::object());
  }
  Json Ok(const Json& args) { return Ok(Call(), args); }

  std::string Create(std::string label, Json extra = Json::object()) {
    extra["action"] = "create";
    extra["label"] = std::move(label);
    return Ok(extra)["worker"].value("id", "");
  }
  static Json Send(const std::string& id, std::string prompt, std::string submission_id = "") {
    Json args = {{"action", "send"}, {"worker_id", id}, {"prompt", std::move(prompt)}};
    if (!submission_id.empty()) args["submission_id"] = std::move(submission_id);
    return args;
  }

  PersistentWorker Worker(const std::string& id) const {
    auto w = store.Get(kConversation, id);
    EXPECT_TRUE(w) << w.error().Text();
    return w.value_or(PersistentWorker{});
  }
  std::vector<WorkerQueuedAssignment> Queue(const std::string& id) const {
    auto q = store.ListQueue(kConversation, id);
    EXPECT_TRUE(q) << q.error().Text();
    return q.value_or(std::vector<WorkerQueuedAssignment>{});
  }
  std::string RecordPath(const std::string& id) const {
    return WorkerArtifactsDir(dir.path(), kConversation) + "/" + id + ".json";
  }
  std::string QueuePath(const std::string& id) const {
    return WorkerArtifactsDir(dir.path(), kConversation) + "/" + id + ".queue.json";
  }

  // The settled job.
  jobs::JobResult Job(const std::string& job_id) {
    auto results =
        manager->WaitForSession(Context::Background(), kConversation, {job_id}, kWorkerBound.count());
    EXPECT_EQ(results.size(), 1u) << job_id;
    return results.empty() ? jobs::JobResult{} : results[0];
  }
  // Waits until every job of the conversation has settled, follow-ups included.
  void Settle() {
    for (int round = 0; round < 1000; ++round) {
      std::vector<std::string> unsettled;
      for (const auto& job : manager->SnapshotForSession(kConversation)) {
        if (!job.settled) unsettled.push_back(job.id);
      }
      if (unsettled.empty()) return;
      manager->WaitForSession(Context::Background(), kConversation, unsettled, kWorkerBound.count());
    }
    ADD_FAILURE() << "jobs still running";
  }
  size_t JobCount() { return manager->SnapshotForSession(kConversation).size(); }

  // The requests that carried an assignment, in arrival order.
  std::vector<Json> RequestsFor(std::string_view assignment) const {
    std::vector<Json> out;
    for (const Json& body : server_.Requests()) {
      if (AssignmentOf(body) == assignment) out.push_back(body);
    }
    return out;
  }
  int Hanging() const { return server_.Hanging(); }

  fileutil::testing::TempDir dir;
  WriteBlocker blocker;
  OpenGate gate;

 private:
  ModelReply reply(const Json& body) {
    std::string assignment = AssignmentOf(body);
    if (assignment.starts_with("block")) gate.Wait();
    if (assignment.starts_with("hang")) {
      std::lock_guard lock(mu_);
      if (hung_.insert(assignment).second) return Hang();
    }
    if (assignment.starts_with("fail")) return CallTool("read_file", "{}");
    if (assignment.starts_with("tool") && !Messages(body).empty() && Messages(body).back().role != "tool") {
      return CallTool("read_file", "{}");
    }
    return Say("answer to " + assignment);
  }

  std::mutex mu_;
  std::set<std::string> hung_;
  int calls_ = 0;
  ModelServer server_;

 public:
  std::shared_ptr<tool::Registry> parent = tool::NewRegistry();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<TaskTool> task;
  WorkerStore store;
  std::shared_ptr<WorkerTool> tool;
  jobs::ManagerPtr manager = jobs::NewManager(nullptr);
};

}  // namespace kestrune::agent::testing
