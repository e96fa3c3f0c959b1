/*
 * Drives the tool end to end against a local server that plays the model, then checks the combined
 * text, the events and what is left running. ParallelFixture ties together the server, the parent
 * registry, a recording sink and the two tools, and each test picks the behaviour of the model by
 * passing a responder. The tests cover refused arguments, mixed results, the limit on items
 * running at once, and cancellation with real child processes. With
 * KESTRUNE_CONCURRENCY_TESTS_ONLY defined, only the two tests that cancel a running call are
 * built.
 */
#include "agent/subagent/parallel_tasks.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/context_values.h"
#include "agent/gate.h"
#include "agent/subagent/run_test_server.h"
#include "agent/test_util.h"
#include "agent/turn_test_util.h"
#include "base/format.h"
#include "tool/builtin/bash_tool.h"
#include "tool/builtin/shell_env_test_util.h"

#ifdef KESTRUNE_CONCURRENCY_TESTS_ONLY
// The HTTP server library playing the model service is not built with
// ThreadSanitizer, so hand-offs between its own worker threads look like races.
extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }
#endif

namespace kestrune::agent {
namespace {

using namespace std::chrono_literals;
using testing::FirstUser;
using testing::ModelReply;
using testing::ModelServer;
using testing::Say;

// The item's own task: the last line of the sub-agent's first message.
std::string ItemTask(const Json& body) {
  std::string first = FirstUser(body);
  // Without a newline, rfind gives npos, and adding 1 wraps to 0, so the whole message is
  // returned.
  return first.substr(first.rfind('\n') + 1);
}

// Linux lists each thread of the process as a directory under /proc/self/task; names starting with
// a dot are the directory's own entries.
int ThreadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// Used only to explain a failed thread count. Each comm file ends with a newline, so the names
// come out one per line.
std::string ThreadNames() {
  std::string out;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    out += fileutil::testing::ReadFileOrDie(std::string("/proc/self/task/") + e->d_name + "/comm");
  }
  closedir(d);
  return out;
}

// The provider lambda captures this, so a fixture must stay where it was built. The server is
// declared first, so it is ready before the tools that use it and destroyed after them.
struct ParallelFixture {
  explicit ParallelFixture(ModelServer::Responder responder, std::shared_ptr<tool::Registry> parent = nullptr)
      : server(std::move(responder)), parent(parent ? parent : tool::NewRegistry()) {
    // The constructor parameter hides the member of the same name and may be null; this->parent is
    // the one that is always set.
    this->parent->Add(std::make_shared<testing::FuncTool>("read_file", true));
    TaskToolConfig cfg{.provider = server.Provider(), .parent_registry = this->parent, .gate = AllowAllGate()};
    cfg.resolve_provider = [this](std::string_view model, std::string_view) -> Result<SubagentRuntime> {
      // The model is resolved when an item runs, not while arguments are checked, so this fails
      // one item and not the whole call.
      if (model == "missing") return Fail(Error::New("no such model"));
      return SubagentRuntime{server.Provider(), nullptr, 0};
    };
    task = NewTaskTool(cfg);
    tool = NewParallelTasksTool(task, this->parent);
  }
  // The id "p1" becomes the prefix of the nested ids, as in "p1/sub-1". The sink is read at each
  // call, so a test may swap it between calls.
  Context Call() const { return WithCallContext(Context::Background(), CallRecord{"p1", sink, nullptr, false}); }
  // Each element must already be a JSON object in text form; nothing is quoted or escaped here.
  static std::string Items(std::vector<std::string> items) {
    return "{\"tasks\":[" + strings::Join(items, ",") + "]}";
  }

  ModelServer server;
  std::shared_ptr<tool::Registry> parent;
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  std::shared_ptr<TaskTool> task;
  std::shared_ptr<ParallelTasksTool> tool;
};

// An item with prompt "alpha" is answered "found alpha", which ties each section of the text to
// its item.
ModelReply Echo(const Json& body) { return Say("found " + ItemTask(body)); }

#ifndef KESTRUNE_CONCURRENCY_TESTS_ONLY
TEST(ParallelTasks, ArgumentRefusals) {
  ParallelFixture f(Echo);
  // The same configuration with a finite parent cap, so that a request of 11 steps goes over it.
  TaskToolConfig capped = f.task->config();
  capped.max_steps = 10;
  auto capped_tool = NewParallelTasksTool(NewTaskTool(capped), f.parent);
  struct Case {
    const tool::Tool* tool;
    std::string args;
    std::string want;
  } cases[] = {
      {f.tool.get(), R"({"tasks":[]})", "at least one task is required"},
      {f.tool.get(), "{}", "at least one task is required"},
      {f.tool.get(), R"({"tasks":[{"prompt":"a"}]})",
       "parallel_tasks with a single task is equivalent to task; use task instead"},
      {f.tool.get(), R"({"tasks":[{"prompt":"a","priority":1},{"prompt":"b"}]})",
       "invalid args: json: unknown field \"priority\""},
      {f.tool.get(), R"({"tasks":[{"prompt":"a"}],"extra":1})", "invalid args: json: unknown field \"extra\""},
      {f.tool.get(), R"({"tasks":[{"prompt":"a"},{"prompt":"  "}]})", "task 2: prompt is required"},
      {f.tool.get(), R"({"tasks":"a"})",
       "invalid args: json: cannot unmarshal string into field \"tasks\" of type array"},
      {capped_tool.get(), R"({"tasks":[{"prompt":"a","max_steps":11},{"prompt":"b"}]})",
       "task 1: sub-agent max_steps 11 exceeds parent cap 10"},
  };
  // The cases also fix the order of the checks: the one with "extra" holds a single item, yet the
  // unknown field is reported, because decoding comes before counting.
  for (const auto& c : cases) EXPECT_EQ(c.tool->Execute(f.Call(), c.args).err.Text(), c.want) << c.args;
  // The arguments here are valid, so the call gets as far as the check for a missing task tool.
  EXPECT_EQ(ParallelTasksTool(nullptr, nullptr).Execute(f.Call(), R"({"tasks":[{"prompt":"a"},{"prompt":"b"}]})").err.Text(),
            "parallel_tasks is not configured");
  // No refusal may reach the model, not even for the valid items beside a bad one.
  EXPECT_TRUE(f.server.Requests().empty());
  EXPECT_EQ(*effectiveParallelSubagentMaxSteps(0, 0), 20);
  EXPECT_EQ(*effectiveParallelSubagentMaxSteps(0, 10), 5);
}
#endif

#ifndef KESTRUNE_CONCURRENCY_TESTS_ONLY
// The middle item names a model that does not resolve. Its error must fill its own section while
// both neighbours finish and the call itself returns no error.
TEST(ParallelTasks, AggregateWithAFailedItem) {
  ParallelFixture f(Echo);
  tool::ExecuteResult r = f.tool->Execute(
      f.Call(), ParallelFixture::Items({R"({"prompt":"alpha","description":"first"})",
                                        R"({"prompt":"beta","model":"missing"})", R"({"prompt":"gamma"})"}));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.text,
            "Completed 3 parallel tasks:\n── task-1 ──\nfound alpha\n── task-2 ──\n[FAILED] no such model\n── "
            "task-3 ──\nfound gamma\n");

  std::vector<std::string> dispatched, results;
  for (const auto& e : f.sink->of(event::Kind::kToolDispatch)) {
    dispatched.push_back(e.tool.id + "|" + e.tool.parent_id + "|" + e.tool.name + "|" + e.tool.args + "|" +
                         (e.tool.read_only ? "ro" : "rw") + "|" + e.tool.capability->kind + ":" +
                         e.tool.capability->name);
  }
  // Compared without sorting, since all dispatches are emitted in item order before any work
  // starts. Items without a description are labelled by position, as "task-2".
  EXPECT_EQ(dispatched, (std::vector<std::string>{
                            R"(p1/sub-1|p1|task|{"description":"first","prompt":"alpha"}|ro|tool:task)",
                            R"(p1/sub-2|p1|task|{"description":"task-2","prompt":"beta"}|ro|tool:task)",
                            R"(p1/sub-3|p1|task|{"description":"task-3","prompt":"gamma"}|ro|tool:task)"}));
  for (const auto& e : f.sink->of(event::Kind::kToolResult)) results.push_back(e.tool.id + "|" + e.tool.output + "|" + e.tool.err);
  // Items finish in any order, so the results are sorted before they are compared.
  std::sort(results.begin(), results.end());
  EXPECT_EQ(results, (std::vector<std::string>{"p1/sub-1|found alpha|", "p1/sub-2||no such model",
                                               "p1/sub-3|found gamma|"}));
  // Each item is a read-only sub-agent with the read-only prompt and the workspace-less task.
  for (const auto& body : f.server.Requests())
    EXPECT_TRUE(testing::Messages(body).at(0).content.starts_with("You are a read-only research sub-agent"));
}
#endif

#ifndef KESTRUNE_CONCURRENCY_TESTS_ONLY
// A plain context carries no call record, so the tool still answers but the fixture's sink must
// see nothing.
TEST(ParallelTasks, WithoutCallRecord) {
  ParallelFixture f(Echo);
  tool::ExecuteResult r =
      f.tool->Execute(Context::Background(), ParallelFixture::Items({R"({"prompt":"a"})", R"({"prompt":"b"})"}));
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(r.text.starts_with("Completed 2 parallel tasks:\n"));
  EXPECT_TRUE(f.sink->events().empty());
}
#endif

// Eleven items are three more than may run at once. The model never answers, so no place comes
// free before the cancellation.
TEST(ParallelTasks, AtMostEightAtOnce) {
  ParallelFixture f([](const Json&) { return testing::Hang(); });
  std::vector<std::string> items(11, R"({"prompt":"wait"})");
  auto [ctx, cancel] = WithCancel(f.Call());
  tool::ExecuteResult r;
  // Execute blocks until every item has ended, so it needs its own thread while this one watches
  // the server.
  std::thread call([&, ctx = ctx] { r = f.tool->Execute(ctx, ParallelFixture::Items(items)); });
  // Bounds the wait, so that a missing request shows up as a failed check and not as a test that
  // never ends.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (f.server.Hanging() < 8 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  EXPECT_GE(f.server.Hanging(), 8) << "eight tasks never reached the model at once";
  std::this_thread::sleep_for(50ms);  // room for a ninth that does not wait its turn
  EXPECT_EQ(f.server.Requests().size(), 8u) << "the others wait their turn";
  cancel();
  // The result is written on the other thread and may be read only after the join.
  call.join();
  EXPECT_TRUE(r.err.Is(kErrCanceled));
  EXPECT_TRUE(r.text.starts_with("Cancelled parallel tasks after completing 0 of 11 tasks:\n"));
  // Eight items were cut off while waiting for the model and three never started; all eleven must
  // be listed as cancelled.
  EXPECT_EQ(strings::Count(r.text, "[CANCELLED] "), 11u);
  EXPECT_EQ(f.sink->of(event::Kind::kToolResult).size(), 11u) << "every item reports its end";
}

// Two items block in a real shell command until the call is cancelled; the third
// has finished by then.
class ParallelCancel : public tool::builtin::testing::ShellEnvTest {};

TEST_F(ParallelCancel, LeavesNoThreadOrProcessBehind) {
  // Opening a FIFO for reading blocks until someone opens it for writing, and nobody does, so each
  // cat stays alive until it is killed.
  std::string fifo = Work() + "/never-written";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto parent = tool::NewRegistry();
  parent->Add(tool::builtin::NewBash({.work_dir = Work()}));
  ParallelFixture f(
      [&](const Json& body) -> ModelReply {
        // The quick item answers at once. Any other item first asks for the blocking command; if a
        // tool result ever comes back, the command has ended by itself, which the expected text
        // would show.
        if (ItemTask(body) == "quick") return Say("quick result");
        if (testing::Messages(body).back().role == "tool") return Say("unexpected");
        return testing::CallTool("bash", MustMarshal(Json{{"command", "cat never-written"}}));
      },
      parent);
  // A first call that finishes starts what lives on by design (the server's
  // workers, the shared timer thread); the count after it is the baseline.
  ASSERT_FALSE(f.tool->Execute(f.Call(), ParallelFixture::Items({R"({"prompt":"quick"})", R"({"prompt":"quick"})"})).err);
  // The first call used the same ids, so its "p1/sub-1" result in the old sink would make
  // quick_done true too early.
  f.sink = std::make_shared<testing::RecordingSink>();
  int threads_before = ThreadCount();
  std::string names_before = ThreadNames();

  auto [ctx, cancel] = WithCancel(f.Call());
  tool::ExecuteResult r;
  std::thread call([&, ctx = ctx] {
    r = f.tool->Execute(ctx, ParallelFixture::Items({R"({"prompt":"quick"})", R"({"prompt":"slow one"})",
                                                     R"({"prompt":"slow two"})"}));
  });
  auto quick_done = [&] {
    for (const auto& e : f.sink->of(event::Kind::kToolResult))
      if (e.tool.id == "p1/sub-1") return true;
    return false;
  };
  // Cancels only once both commands are running and the quick item has reported; sooner, the
  // expected count of one completed task would not be certain.
  for (auto until = std::chrono::steady_clock::now() + proc::testing::kBound;
       (proc::testing::ChildrenOfSelf().size() < 2 || !quick_done()) &&
       std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(2ms);
  ASSERT_EQ(proc::testing::ChildrenOfSelf().size(), 2u);
  cancel();
  call.join();

  EXPECT_TRUE(r.err.Is(kErrCanceled)) << r.err.Text();
  // Whether an item sees the cancellation inside its agent run ("sub-agent: ...")
  // or just after it depends on timing; either way it is reported cancelled.
  std::string text = r.text;
  // The mark "[CANCELLED] " is 12 characters long and "sub-agent: " is 11, so this removes just
  // the inner prefix. Each pass removes one match, so the loop ends.
  for (size_t at; (at = text.find("[CANCELLED] sub-agent: ")) != std::string::npos;)
    text.erase(at + 12, 11);
  EXPECT_EQ(text,
            "Cancelled parallel tasks after completing 1 of 3 tasks:\n── task-1 ──\nquick result\n── task-2 "
            "──\n[CANCELLED] context canceled\n── task-3 ──\n[CANCELLED] context canceled\n");
  std::vector<std::string> errs;
  // Ids such as "p1/sub-2" have 8 characters, and the first 11 of the error are the "cancelled: "
  // prefix; what follows depends on timing and is left out.
  for (const auto& e : f.sink->of(event::Kind::kToolResult))
    if (!e.tool.err.empty() && e.tool.id.size() == 8) errs.push_back(e.tool.id + " " + e.tool.err.substr(0, 11));
  std::sort(errs.begin(), errs.end());
  EXPECT_EQ(errs, (std::vector<std::string>{"p1/sub-2 cancelled: ", "p1/sub-3 cancelled: "}));
  // Cleanup of killed commands may go on in the background, so it is waited for before the
  // children are counted.
  proc::WaitForBackgroundCleanup();
  EXPECT_TRUE(proc::testing::ChildrenOfSelf().empty());
  // Threads may take a moment to disappear; 30000 rounds of 2 ms allow about a minute. Fewer
  // threads than the baseline is fine, as some of those may have ended too.
  for (int i = 0; i < 30000 && ThreadCount() > threads_before; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_LE(ThreadCount(), threads_before) << names_before << "---\n" << ThreadNames();
}

#ifndef KESTRUNE_CONCURRENCY_TESTS_ONLY
TEST(ParallelTasks, AggregateFormat) {
  // The status picks the mark, not the error: the deadline error is shown as cancelled because its
  // status says so. The padded "  a \n" comes out as "a".
  EXPECT_EQ(formatParallelTasksAggregate({"  a \n", "", ""}, {Error(), Error::New("boom"), kErrDeadlineExceeded},
                                         {"completed", "failed", "cancelled"}, true),
            "Cancelled parallel tasks after completing 1 of 3 tasks:\n── task-1 ──\na\n── task-2 ──\n[FAILED] "
            "boom\n── task-3 ──\n[CANCELLED] context deadline exceeded\n");
}
#endif

}  // namespace
}  // namespace kestrune::agent
