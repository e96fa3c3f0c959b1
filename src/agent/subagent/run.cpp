/*
 * Drives a sub-agent from prompt to final answer. An explicit step cap, or options without
 * renewable checkpoints, lead to a single agent run; otherwise a loop repeats such runs on one
 * session, and the transcript carries the work from one to the next. After each run the reply is
 * either returned as the answer or parsed as a checkpoint that supplies the next prompt. The
 * answer is read back from the session, so the state noted before the run decides which messages
 * may count.
 */
#include "agent/subagent/run.h"

#include <set>
#include <utility>

#include "agent/agent.h"
#include "agent/gate_chain.h"
#include "agent/subagent/run_checkpoint.h"
#include "base/format.h"
#include "base/strings.h"

namespace kestrune::agent {
namespace {

// Ends in a blank line because runSubAgentOnce puts the prompt directly behind it.
constexpr std::string_view kStartBlock =
    "<subagent-context event=\"SubagentStart\">\nBefore acting, check the available skills and tools. If a "
    "relevant skill is available, invoke it before continuing. Delegate to another sub-agent only when the task "
    "genuinely benefits from isolated context and the delegation tool is available.\n</subagent-context>\n\n";

// The envelope and its three keys must match what parseSubagentCheckpoint accepts: text around the
// envelope, an unknown key or a generic entry makes the checkpoint malformed.
constexpr std::string_view kTranchePrompt =
    "Do not call any more tools in this response. Decide whether the assigned task can now be answered at the "
    "same evidence standard as an ordinary completed sub-agent run.\nIf it can, return the normal concise, "
    "self-contained, evidence-backed final answer.\nIf concrete work is still required, return exactly one "
    "checkpoint envelope and nothing else:\n<subagent-continuation>{\"current_findings\":\"specific verified "
    "findings so far\",\"remaining\":[\"specific unresolved item\"],\"next_operations\":[\"specific next tool "
    "operation\"]}</subagent-continuation>\nThe payload must be valid JSON. Do not use generic entries such as "
    "\"continue\", \"more\", or \"keep working\".";

constexpr std::string_view kContinuePrompt =
    "The previous bounded tranche produced a valid progress checkpoint. Continue the same assigned task from "
    "this exact state. Prioritize the listed next operations and do not redo completed work.\nCheckpoint: ";

constexpr std::string_view kMalformedPrompt =
    "The previous continuation checkpoint was malformed, so it could not authorize more work. Continue from the "
    "evidence already collected. When this tranche ends, either return a normal evidence-backed final answer or "
    "emit one strictly valid checkpoint envelope using the required schema.";

// Serves twice in the last round, as its input and as its final-step prompt.
constexpr std::string_view kSynthesisPrompt =
    "Do not call tools unless one final read is indispensable. Return a normal concise, self-contained final "
    "answer from the evidence already collected. Do not emit a continuation checkpoint.";

constexpr int64_t kFirstTrancheSteps = 20;
constexpr int64_t kLaterTrancheSteps = 10;

// Where the run's own messages begin. While nothing rewrote the transcript that is
// the count before the run; after a rewrite (compaction) it is just behind the last
// user message carrying the run's input, or else behind the last user message.
size_t runStart(const Messages& messages, const Session::State& before, int64_t rewrite_now,
                std::string_view input) {
  // With 7 messages before the run and no rewrite, the run's own start at index 7. The size check
  // keeps a stale count from pointing past the end.
  if (rewrite_now == before.rewrite_version && before.messages <= messages.size()) return before.messages;
  // The size doubles as "no user message found yet", since no index can equal it.
  size_t last_user = messages.size();
  for (size_t i = messages.size(); i-- > 0;) {
    if (messages[i].role != provider::kRoleUser) continue;
    if (last_user == messages.size()) last_user = i;
    // Searches for the input inside the message, so text added around it does no harm. For system,
    // summary, input, answer the input is at index 2 and the result is 3.
    if (strings::Contains(messages[i].content, input)) return i + 1;
  }
  // With no user message left at all, the whole transcript counts as the run's own.
  return last_user == messages.size() ? 0 : last_user + 1;
}

std::optional<std::string> lastAnswer(const Messages& messages, size_t start) {
  // Scans backwards and stops at start, so trailing tool results and blank assistant messages are
  // skipped, and a start at or past the end yields nothing.
  for (size_t i = messages.size(); i-- > start;) {
    const provider::Message& m = messages[i];
    if (m.role == provider::kRoleAssistant && !strings::TrimSpace(m.content).empty()) return m.content;
  }
  return std::nullopt;
}

SubagentRunOptions trancheOptions(const SubagentRunOptions& opts, int64_t cap, std::string_view key,
                                  std::string_view final_prompt) {
  // Starts from a copy, so every tranche keeps the caller's sink, depth and other settings; only
  // the step limit and checkpoint fields change.
  SubagentRunOptions o = opts;
  o.max_steps = cap;
  o.max_steps_key = std::string(key);
  o.renewable_checkpoints = false;
  o.max_steps_final_prompt = std::string(final_prompt);
  return o;
}

}  // namespace

bool isFreshSubagentSession(const SessionPtr& session) {
  if (!session) return false;
  Messages messages = session->Snapshot();
  return messages.size() == 1 && messages[0].role == provider::kRoleSystem;
}

std::string subagentWorkspaceContext(std::string_view workspace_root) {
  std::string_view root = strings::TrimSpace(workspace_root);
  if (root.empty()) return "";
  return Sprintf(
      "<workspace-context event=\"SubagentWorkspace\">\nCurrent workspace: %q\nFile tools resolve relative paths "
      "against this workspace. For project inspection, prefer \".\" or relative paths unless the user explicitly "
      "named another absolute path.\n</workspace-context>",
      root);
}

Result<std::string> RunSubAgentWithSession(const Context& ctx, const provider::ProviderPtr& prov,
                                           const std::shared_ptr<tool::Registry>& registry,
                                           const SessionPtr& session, std::string_view prompt,
                                           const SubagentRunOptions& opts) {
  // A cap set by the caller always means one run, even with renewable checkpoints switched on.
  if (opts.max_steps != 0 || !opts.renewable_checkpoints)
    return runSubAgentOnce(ctx, prov, registry, session, prompt, opts);
  return runRenewableSubAgentWithSession(ctx, prov, registry, session, prompt, opts);
}

Result<std::string> runSubAgentOnce(const Context& ctx, const provider::ProviderPtr& prov,
                                    const std::shared_ptr<tool::Registry>& registry, const SessionPtr& session,
                                    std::string_view prompt, const SubagentRunOptions& opts) {
  if (!session) return Fail(Error::New("sub-agent session is nil"));
  Context run_ctx = opts.subagent_depth >= 1 ? WithSubagentDepth(ctx, opts.subagent_depth) : ctx;
  std::string input(prompt);
  // Needs the check before Run adds messages. In the tranche loop only the first tranche can get
  // the block, because later ones find a longer session.
  if (opts.subagent_depth > 0 && isFreshSubagentSession(session)) input = std::string(kStartBlock) + input;

  // Has to be taken before the run; afterwards the old message count and rewrite version could no
  // longer be told from the new ones.
  Session::State before = session->StateVersion();
  // The agent is new for each call, but the session is shared, so it sees the messages of earlier
  // tranches.
  AgentPtr agent = New(prov, registry, session, opts.sink, opts);
  if (Error err = agent->Run(run_ctx, input)) return Fail(Errorf("sub-agent: %w", err));

  Messages messages = session->Snapshot();
  // Passes the input with its start block, as that is the text the agent was given.
  auto answer = lastAnswer(messages, runStart(messages, before, session->RewriteVersion(), input));
  // A run can succeed and still leave only blank assistant messages, which is a failure for the
  // caller.
  if (!answer) return Fail(Error::New("sub-agent finished without producing a final answer"));
  return *std::move(answer);
}

Result<std::string> runRenewableSubAgentWithSession(const Context& ctx, const provider::ProviderPtr& prov,
                                                    const std::shared_ptr<tool::Registry>& registry,
                                                    const SessionPtr& session, std::string_view prompt,
                                                    const SubagentRunOptions& opts) {
  // Keeps the fingerprints of all tranches, so returning to an older checkpoint ends the loop just
  // as repeating the latest one does.
  std::set<std::string> seen;
  // Never reset: a valid checkpoint in between does not earn a second pardon.
  bool forgave_malformed = false;
  std::string current(prompt);
  int64_t cap = kFirstTrancheSteps;
  for (;;) {
    // An error in any tranche ends the whole run, and findings from earlier checkpoints are not
    // returned in its place.
    std::string answer = TRY(runSubAgentOnce(
        ctx, prov, registry, session, current,
        trancheOptions(opts, cap, "subagent.checkpoint_steps", kTranchePrompt)));
    // A reply without either tag is an ordinary answer and ends the loop, however few steps it
    // took.
    if (!hasSubagentContinuationTag(answer)) return answer;
    ParsedCheckpoint parsed = parseSubagentCheckpoint(answer);
    if (parsed.valid) {
      // The fingerprint leaves out the findings, so reworded findings with the same open items and
      // operations count as no progress.
      if (!seen.insert(fingerprint(parsed.checkpoint)).second) return parsed.checkpoint.current_findings;
      current = std::string(kContinuePrompt) + checkpointJSON(parsed.checkpoint);
      cap = kLaterTrancheSteps;
      continue;
    }
    if (forgave_malformed) break;
    forgave_malformed = true;
    current = std::string(kMalformedPrompt);
    cap = kLaterTrancheSteps;
  }

  // Reached only after a second malformed checkpoint; the cap of 1 leaves a single step for the
  // answer.
  std::string answer = TRY(runSubAgentOnce(
      ctx, prov, registry, session, kSynthesisPrompt,
      trancheOptions(opts, 1, "subagent.checkpoint_synthesis_steps", kSynthesisPrompt)));
  if (!hasSubagentContinuationTag(answer)) return answer;
  ParsedCheckpoint parsed = parseSubagentCheckpoint(answer);
  // No further tranche follows here, so even a valid checkpoint can only contribute its findings.
  if (parsed.valid) return parsed.checkpoint.current_findings;
  return Fail(Error::New("sub-agent repeatedly produced a malformed continuation checkpoint"));
}

}  // namespace kestrune::agent
