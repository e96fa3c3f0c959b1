// Test doubles for the turn-side tests: a provider that answers each request with
// the next scripted reply, tools whose behaviour a test sets with a function, and
// gates and hooks that refuse on demand and record what they were asked.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent_steps.h"
#include "agent/collaborators.h"
#include "agent/gate.h"
#include "agent/steering.h"
#include "agent/test_util.h"
#include "base/format.h"
#include "base/strings.h"
#include "tool/tool.h"

namespace kestrune::agent::testing {

// Each Stream call takes the next reply; once they run out it answers "done".
class RoundsProvider : public provider::Provider, public provider::ReasoningOnlyStopPolicy {
 public:
  // With no script given, even the first Stream call gets the fallback "done" reply.
  explicit RoundsProvider(std::vector<std::vector<provider::Chunk>> replies = {})
      : replies_(std::move(replies)) {}
  std::string Name() const override { return "scripted"; }
  // Copies the next reply and records the request under the lock, then hands back a channel that
  // already holds the whole reply. Nothing is produced after the return.
  Result<provider::ChunkStream> Stream(const Context&, const provider::Request& request) override {
    std::vector<provider::Chunk> reply;
    {
      // One lock covers the request log and the reply index, so with concurrent callers the
      // request at position i still got the reply at position i.
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      if (next_ < replies_.size()) {
        reply = replies_[next_++];
      } else {
        reply = {TextChunk("done")};
      }
    }
    // Runs after the lock is released, so the callback may call requests() or calls(). The current
    // request is already counted: during the first Stream call, calls() gives 1.
    if (on_stream) on_stream(request);
    // The buffer must take every chunk before anyone reads, because the result of TrySend is not
    // checked. The extra slot keeps the capacity at 1 for an empty reply.
    auto ch = std::make_shared<Channel<provider::Chunk>>(reply.size() + 1);
    for (auto& c : reply) ch->TrySend(c);
    ch->Close();
    return ch;
  }
  bool AcceptsReasoningOnlyStop() const override { return accepts_reasoning_only_; }

  // Returns a copy, so a test can walk it while the turn is still adding requests.
  std::vector<provider::Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t calls() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }

  bool accepts_reasoning_only_ = false;
  // Read without mu_, so set it before the run starts.
  std::function<void(const provider::Request&)> on_stream;  // runs on the turn's task

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<provider::Chunk>> replies_;
  // Stops at replies_.size(); fallback answers do not advance it.
  size_t next_ = 0;
  std::vector<provider::Request> requests_;
};

inline provider::Chunk Call(std::string id, std::string name, std::string args = "{}") {
  return ToolCallChunk(provider::ChunkType::kToolCall, std::move(id), std::move(name), std::move(args));
}

inline provider::Chunk Usage(int64_t prompt, std::string finish) {
  // The prompt count goes in as both the first and the last argument. The finish reason is set
  // afterwards, on the usage part of the chunk.
  provider::Chunk c = UsageChunk(prompt, 10, 0, prompt);
  c.usage->finish_reason = std::move(finish);
  return c;
}

inline provider::ToolCall TC(std::string id, std::string name, std::string args = "{}") {
  return provider::ToolCall{std::move(id), std::move(name), std::move(args), "", 0, 0};
}

// A tool whose Execute runs a function (by default it answers "ok:<args>").
struct FuncTool : tool::Tool {
  using Fn = std::function<tool::ExecuteResult(const Context&, std::string_view)>;
  FuncTool(std::string name, bool read_only, Fn fn = nullptr)
      : name_(std::move(name)), read_only_(read_only), fn_(std::move(fn)) {}
  std::string Description() const override { return "test tool"; }
  tool::ExecuteResult Execute(const Context& ctx, std::string_view args) const override {
    // Counted before fn_ runs, so a call that ends in an error is counted too.
    calls_.fetch_add(1);
    if (fn_) return fn_(ctx, args);
    return {"ok:" + std::string(args), {}};
  }
  std::string Name() const override { return name_; }
  bool ReadOnly() const override { return read_only_; }
  std::string Schema() const override { return R"({"type":"object"})"; }

  std::string name_;
  bool read_only_;
  Fn fn_;
  // Mutable because Execute is const, and atomic so that parallel calls are counted without a
  // lock.
  mutable std::atomic<int> calls_{0};
};

// A writer that previews its change (or fails to).
struct PreviewTool : FuncTool, tool::Previewer {
  // Passes false for read_only, which makes the tool a writer.
  PreviewTool(std::string name, Fn fn = nullptr) : FuncTool(std::move(name), false, std::move(fn)) {}
  // Ignores its arguments. A set preview_err_ fails only the preview; Execute still works as in
  // FuncTool.
  Result<diff::Change> Preview(std::string_view) const override {
    if (preview_err_) return Fail(preview_err_);
    diff::Change c;
    c.path = "a.txt";
    // One line out and one line in, matching the added and removed counts below.
    c.diff = "@@ -1 +1 @@\n-a\n+b\n";
    c.added = 1;
    c.removed = 1;
    return c;
  }
  Error preview_err_;
};

// A gate that answers with a fixed decision and records the read-only hints.
class RecordingGate : public Gate {
 public:
  explicit RecordingGate(GateDecision d = {true, "", {}}) : decision_(std::move(d)) {}
  GateDecision Check(const Context&, std::string_view tool, std::string_view, bool read_only_hint) override {
    std::lock_guard lock(mu_);
    // Recorded whatever the decision is, so refused calls show up too. A read-only check of
    // read_file is stored as "read_file:ro".
    asked_.push_back(std::string(tool) + (read_only_hint ? ":ro" : ":rw"));
    return decision_;
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  GateDecision decision_;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> asked_;
};

// Hooks that log tool results and subagent stops, pass the model's text through unchanged and
// answer every PreToolUse with the same pre_.
class RecordingHooks : public ToolHooks {
 public:
  bool HasPostLLMCall() override { return false; }
  std::string PostLLMCall(const Context&, std::string_view r, int) override { return std::string(r); }
  void PostToolUse(const Context&, std::string_view tool, std::string_view,
                   std::string_view output) override {
    std::lock_guard lock(mu_);
    // Output "ok:{}" from read_file is stored as "read_file=ok:{}".
    post_.push_back(std::string(tool) + "=" + std::string(output));
  }
  std::string PreCompact(const Context&, std::string_view) override { return ""; }
  PreToolUseResult PreToolUse(const Context&, std::string_view, std::string_view) override { return pre_; }
  void SubagentStop(const Context&, std::string_view text) override {
    std::lock_guard lock(mu_);
    stops_.push_back(std::string(text));
  }
  std::vector<std::string> post() const {
    std::lock_guard lock(mu_);
    return post_;
  }
  std::vector<std::string> stops() const {
    std::lock_guard lock(mu_);
    return stops_;
  }
  // Read without mu_, so a test sets it before the run.
  PreToolUseResult pre_;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> post_, stops_;
};

// An agent over a registry of test tools with a recording sink; the gate allows
// everything unless a test sets another one.
struct TurnFixture {
  // Replaced in the constructor by a provider that carries the script.
  std::shared_ptr<RoundsProvider> prov = std::make_shared<RoundsProvider>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  SessionPtr session = NewSession("sys");
  std::shared_ptr<tool::Registry> registry = std::make_shared<tool::Registry>();
  TurnEnginePtr agent;

  explicit TurnFixture(AgentOptions opts = {}, std::vector<std::vector<provider::Chunk>> replies = {}) {
    prov = std::make_shared<RoundsProvider>(std::move(replies));
    // The default gate must be filled in before opts is moved into the engine below.
    if (!opts.gate) opts.gate = std::make_shared<RecordingGate>();
    // The engine shares these pointers with the fixture, so a test can inspect the session, sink
    // and provider after a run. The registry is still empty here; Add fills the same object later.
    agent = NewTurnEngine(prov, registry, session, sink, std::move(opts));
  }
  template <class T>
  std::shared_ptr<T> Add(std::shared_ptr<T> t) {
    // The tool is handed back with its concrete type, so a test can keep it and read calls_ or
    // change preview_err_.
    registry->Add(t);
    return t;
  }
  std::vector<std::string> Kinds() const {
    std::vector<std::string> out;
    for (const auto& e : sink->events()) out.emplace_back(event::KindName(e.kind));
    return out;
  }
  // Roles of the stored messages in transcript order, taken from a snapshot of the session.
  std::vector<std::string> Roles() const {
    std::vector<std::string> out;
    for (const auto& m : session->Snapshot()) out.push_back(m.role);
    return out;
  }
};

}  // namespace kestrune::agent::testing
