// A tab's transcript on a conversation of 2,000 user turns and 20,000 messages, with
// a planner and a transcript display recorded for every turn and a checkpoint for the
// newest 64: the newest page of 60 turns (HistoryPageForTab) beside the whole history
// (HistoryForTab). Goal: a page costs at most a quarter of the whole, since only its
// window is converted; the task lists and results are still taken over everything.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "desktop/app/app.h"
#include "desktop/app/session_history.h"
#include "desktop/app/session_pages.h"
#include "desktop/sessions/session_stub_test.h"
#include "desktop/sessions/history_pages.h"
#include "desktop/sessions/session_side_files.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_steps.h"
#include "event/event.h"

namespace {

using namespace kestrune;
using namespace kestrune::desktop;

// Each turn makes ten messages: one user prompt, four pairs of tool call and result, and one
// closing answer. 2,000 turns therefore give 20,000 messages.
constexpr int kTurns = 2000;

provider::Message HistoryBenchMessage(std::string role, std::string content) {
  provider::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// A controller that answers with a fixed conversation and checkpoint list.
class HistoryBenchSession : public control::stub::StubSession {
 public:
  // Builds the whole conversation up front, so none of this work falls inside a timed loop. The
  // directory and path are members of the base class, hence assigned in the body.
  HistoryBenchSession(std::string dir, std::string path) {
    dir_ = std::move(dir);
    session_path_ = std::move(path);
    for (int t = 0; t < kTurns; ++t) {
      const std::string id = "call_" + std::to_string(t);
      // This wording is repeated in the checkpoint prompts below and in the text hashed by Tab().
      // Change all three together, or the recorded displays will no longer carry the key of these
      // prompts.
      provider::Message user = HistoryBenchMessage("user", "turn " + std::to_string(t) + ": look at the parser again");
      // The transcript display for turn t is saved with the same number, so the two agree in time
      // as well as in hash.
      user.created_at = 1767225600000 + t;
      messages_.push_back(user);
      // The first call of each turn writes a task list and the other three read a file, so task
      // lists are spread over the whole conversation.
      for (int k = 0; k < 4; ++k) {
        provider::Message call = HistoryBenchMessage("assistant", "");
        provider::ToolCall c;
        c.id = id + "_" + std::to_string(k);
        c.name = k == 0 ? "todo_write" : "read_file";
        c.arguments = k == 0 ? R"({"todos":[{"content":"read","status":"in_progress"},{"content":"fix","status":"pending"}]})"
                             : R"({"path":"src/parser.cc"})";
        call.tool_calls.push_back(c);
        messages_.push_back(call);
        provider::Message result = HistoryBenchMessage("tool", std::string(600, 'r'));
        // Ties the result to its call: in turn 7 the third pair shares the id "call_7_2". Ids are
        // unique across the conversation.
        result.tool_call_id = c.id;
        result.name = c.name;
        messages_.push_back(result);
      }
      messages_.push_back(HistoryBenchMessage("assistant", std::string(300, 'a')));
    }
    // Covers turns 1936 to 1999. The newest 60 turns, 1940 to 1999, all lie inside that range.
    for (int t = kTurns - 64; t < kTurns; ++t) {
      checkpoint::Meta m;
      m.turn = t;
      m.prompt = "turn " + std::to_string(t) + ": look at the parser again";
      checkpoints_.push_back(m);
    }
  }
  // Returns by value, so each call copies all 20,000 messages.
  std::vector<provider::Message> History() const override { return messages_; }
  std::vector<checkpoint::Meta> Checkpoints() const override { return checkpoints_; }
  size_t Messages() const { return messages_.size(); }

 private:
  std::vector<provider::Message> messages_;
  std::vector<checkpoint::Meta> checkpoints_;
};

// Keeps the controller under its concrete type, because Messages() is not part of the base
// interface; the tab holds the same object.
struct HistoryBenchTab {
  std::unique_ptr<App> app;
  std::shared_ptr<HistoryBenchSession> ctrl;
};

HistoryBenchTab& Tab() {
  // Built once, on the first call, and shared by both benchmarks. The object is never deleted, so
  // no App destructor runs at program exit.
  static HistoryBenchTab* tab = [] {
    std::string tmpl = "/tmp/kestrune-history-pages-XXXXXX";
    std::string dir = ::mkdtemp(tmpl.data());
    const std::string path = dir + "/s.jsonl";
    auto* out = new HistoryBenchTab;
    out->ctrl = std::make_shared<HistoryBenchSession>(dir, path);
    SessionPlannerDisplayMap planner;
    SessionTranscriptDisplayMap transcript;
    for (int t = 0; t < kTurns; ++t) {
      const std::string hash = MessageDisplayKey("turn " + std::to_string(t) + ": look at the parser again");
      // The map key is the file name of the session path set above, without its directory.
      planner["s.jsonl"].push_back({hash, {HistoryMessage::Of("assistant", "planned " + std::to_string(t))}});
      transcript["s.jsonl"].push_back(
          {hash, 1767225600000 + t, {HistoryMessage::Of("assistant", "shown " + std::to_string(t))}});
    }
    (void)SaveSessionPlannerDisplays(dir, planner);
    (void)SaveSessionTranscriptDisplays(dir, transcript);
    // The side files are already on disk by the time the app and its tab exist.
    out->app = std::make_unique<App>(AppServices::StandIns());
    // This local hides the static pointer of the same name; the lambda hands back out, not this
    // tab.
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = "tab_1";
    tab->place.scope = "global";
    tab->session_path = path;
    tab->ctrl = out->ctrl;
    // Added only once its id, path and controller are filled in. Both benchmarks look it up by
    // "tab_1".
    out->app->tab_steps().AddTab(tab);
    return out;
  }();
  return *tab;
}

void BM_HistoryPageForTab(benchmark::State& state) {
  // The setup runs here, ahead of the loop, and so stays out of the measured time.
  HistoryBenchTab& t = Tab();
  for (auto _ : state)
    benchmark::DoNotOptimize(t.app->session_pages().history().HistoryPageForTab("tab_1", 0, 60));
  state.counters["messages"] = static_cast<double>(t.ctrl->Messages());
}
BENCHMARK(BM_HistoryPageForTab)->Unit(benchmark::kMillisecond);

void BM_HistoryForTab(benchmark::State& state) {
  HistoryBenchTab& t = Tab();
  for (auto _ : state) benchmark::DoNotOptimize(t.app->session_pages().history().HistoryForTab("tab_1"));
}
BENCHMARK(BM_HistoryForTab)->Unit(benchmark::kMillisecond);

}  // namespace
