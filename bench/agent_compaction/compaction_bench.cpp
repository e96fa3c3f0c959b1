// One round's context-budget check on a long transcript (up to 5,000 messages and
// 20 MB): the tokens-per-byte ratio, the compaction plan with its keep flags and
// the token estimate of what would be folded, as compact() decides before it copies
// the transcript to fold it, and the estimate of the whole prompt. The check reads
// the session's list in place. Beside it a plain pass that takes a snapshot of the
// same messages and adds up their bytes: both should grow linearly with the
// transcript's size, and the check should stay within a small factor of the plain
// pass.
#include <benchmark/benchmark.h>

#include <string>

#include "agent/agent.h"
#include "agent/agent_steps.h"
#include "agent/compaction_plan.h"
#include "agent/token_estimate.h"

namespace {

using namespace kestrune;

constexpr size_t kBytesPerMessage = 4000;  // 5,000 messages: about 20 MB

agent::Messages makeTranscript(int64_t messages) {
  agent::Messages out;
  provider::Message system;
  system.role = "system";
  system.content = "system prompt";
  out.push_back(system);
  std::string text;
  while (text.size() < kBytesPerMessage) text += "line of a file or of command output, é and 字 included\n";
  text.resize(kBytesPerMessage);
  for (int64_t i = 1; i < messages; ++i) {
    provider::Message m;
    switch (i % 3) {
      case 1:
        m.role = "user";
        m.content = i % 30 == 1 ? "error handling please" : text;
        break;
      case 2:
        m.role = "assistant";
        m.content = "reading";
        m.tool_calls = {{"call" + std::to_string(i), "read_file", R"({"path":"src/main.cpp"})", "", 0, 0}};
        break;
      default:
        m.role = "tool";
        m.tool_call_id = "call" + std::to_string(i - 1);
        m.name = "read_file";
        m.content = i % 10 == 0 ? "error: no such file" : text;
    }
    out.push_back(std::move(m));
  }
  return out;
}

int64_t transcriptBytes(const agent::Messages& messages) {
  int64_t bytes = 0;
  for (const auto& m : messages) bytes += agent::messageBytes(m);
  return bytes;
}

void BM_BudgetCheck(benchmark::State& state) {
  agent::AgentOptions opts;
  opts.context_window = 200000;
  opts.keep_policy = agent::kKeepErrors | agent::kKeepUserMarked;
  auto session = agent::NewSessionWithMessages(makeTranscript(state.range(0)));
  auto a = agent::NewTurnEngine(nullptr, nullptr, session, nullptr, opts);
  for (auto _ : state) {
    agent::CompactionBudget budget = a->compactionBudget();
    session->Read([&](const agent::Messages& messages) {
      benchmark::DoNotOptimize(agent::estimateFold(messages, budget));
      benchmark::DoNotOptimize(agent::estimateMessagesTokens(messages));
    });
  }
  state.SetBytesProcessed(state.iterations() * transcriptBytes(session->Snapshot()));
}
BENCHMARK(BM_BudgetCheck)->Arg(1250)->Arg(2500)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_PlainByteCount(benchmark::State& state) {
  auto session = agent::NewSessionWithMessages(makeTranscript(state.range(0)));
  for (auto _ : state) {
    agent::Messages messages = session->Snapshot();
    benchmark::DoNotOptimize(transcriptBytes(messages));
  }
  state.SetBytesProcessed(state.iterations() * transcriptBytes(session->Snapshot()));
}
BENCHMARK(BM_PlainByteCount)->Arg(1250)->Arg(2500)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
