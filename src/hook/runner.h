// A session's access to its hooks: one operation per event builds the payload, runs
// the event's hooks, reports every outcome that did not pass through the notify
// callback and gives the caller what the event is for (a block and its reason,
// context texts, a replacement text, a completion verdict). It never changes after
// it is built, so its operations may run at once from several tasks; the notify
// callback must allow that. A null runner behaves as one without hooks.
//
//   auto runner = std::make_shared<Runner>(Load(root, "", trusted), root, notify);
//   agent_options.hooks = runner;
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/collaborators.h"
#include "base/context.h"
#include "base/error.h"
#include "hook/completion.h"
#include "hook/run.h"

namespace kestrune::hook {

// What the runner reports of an outcome: the line as the Part gives it (text, which a
// callback that only shows text takes as a string), and the same line with its words
// kept (said), for a reader that shows it in the interface's language.
struct Notice {
  std::string text;
  Error said;
  operator const std::string&() const { return text; }  // NOLINT: a notice reads as its line
};
using Notify = std::function<void(const Notice&)>;

struct Block {
  bool blocked = false;
  std::string reason;
};

class Runner : public agent::ToolHooks {
 public:
  // An empty spawner means DefaultSpawner.
  Runner(std::vector<ResolvedHook> hooks, std::string cwd, Notify notify, Spawner spawner = nullptr);

  const std::vector<ResolvedHook>& Hooks() const { return hooks_; }
  bool Enabled() const { return !hooks_.empty(); }
  bool Has(std::string_view event) const;

  bool HasPostLLMCall() override { return Has("PostLLMCall"); }
  std::string PostLLMCall(const Context& ctx, std::string_view reasoning, int round) override;
  void PostToolUse(const Context& ctx, std::string_view tool, std::string_view args,
                   std::string_view output) override;
  std::string PreCompact(const Context& ctx, std::string_view trigger) override;
  PreToolUseResult PreToolUse(const Context& ctx, std::string_view tool, std::string_view args) override;
  void SubagentStop(const Context& ctx, std::string_view text) override;

  void PermissionRequest(const Context& ctx, std::string_view tool, std::string_view subject,
                         std::string_view args);
  Block PromptSubmit(const Context& ctx, std::string_view prompt, int64_t turn);
  void Stop(const Context& ctx, std::string_view last_assistant, int64_t turn);
  std::vector<std::string> SessionStart(const Context& ctx);
  void SessionEnd(const Context& ctx);
  void Notification(const Context& ctx, std::string_view message);
  CompletionVerdict CompletionGate(const Context& ctx, const CompletionGatePayload& payload);

 private:
  Payload payload(std::string_view event) const;
  RunResult run(const Context& ctx, const Payload& p) const;
  Block handle(const RunResult& r) const;
  void report(const Outcome& o) const;

  const std::vector<ResolvedHook> hooks_;
  const std::string cwd_;
  const Notify notify_;
  const Spawner spawner_;
};

}  // namespace kestrune::hook
