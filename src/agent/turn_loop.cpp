// TurnEngine::Run: one user turn from the user's message through streamed rounds and
// tool batches to a final answer that passed the host's checks.
#include "agent/turn_loop.h"

#include "agent/agent_steps.h"
#include "agent/compaction.h"
#include "agent/transcript/transient_blocks.h"
#include "agent/context_values.h"
#include "agent/transcript/handoff.h"
#include "agent/image_request.h"
#include "agent/memory_injection.h"
#include "agent/readiness_error.h"
#include "agent/retry_reason.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "i18n/shown.h"
#include "provider/retry.h"

namespace kestrune::agent {

// Bookkeeping of a single Run call. A fresh one is made for each turn, so nothing in it carries
// over. The counters bound how often the loop may ask the model again, and the flags recovered and
// overflow_compacted limit their remedy to once per turn.
struct TurnEngine::TurnState {
  Context ctx;  // the caller's, with the turn's image-generation request
  std::shared_ptr<TurnImageRequest> image_request;
  std::string user_content;
  // Counts the rounds that ended without an error, including answers that were sent back. A failed
  // round is asked again under the same index, so retries do not use up the step cap.
  int64_t round_index = 0;
  // Set when a tool round uses up the cap. The next round may still answer, but a tool call in it
  // ends the turn with the pause error.
  bool grace = false;
  // Unlike the next two counters, this one is not reset by a tool round, so failed readiness
  // checks add up over the whole turn.
  int readiness_reprompts = 0;
  int empty_reprompts = 0;
  int interruption_retries = 0;
  int nudges = 0;
  bool tool_round_seen = false;
  bool recovered = false;
  bool handoff_guard = false;
  bool overflow_compacted = false;  // the transcript was folded once for a refused length
};

namespace {

int64_t nowMillis() {
  return SystemClock().Now().UnixMilli();
}

// Reasoning without visible text passes as an answer only if the provider allows it, the round
// reported usage with finish reason "stop", and the reasoning is not blank. A round without usage
// therefore never qualifies.
bool reasoningOnlyStopAccepted(const provider::Provider* prov, const RoundResult& round) {
  return provider::AcceptsReasoningOnlyStop(prov) && round.usage && round.usage->finish_reason == "stop" &&
         !strings::TrimSpace(round.reasoning).empty();
}

const provider::Usage* usageOf(const RoundResult& round) {
  return round.usage ? &*round.usage : nullptr;
}

// Any other reason, such as "stop" or "tool_calls", gives an empty view, which the caller takes as
// nothing to report.
std::string_view finishReasonNotice(std::string_view reason) {
  if (reason == "length") return "response truncated: hit max output tokens";
  if (reason == "content_filter") return "response blocked by content filter";
  if (reason == "repetition_truncation") return "response truncated: model repetition detected";
  return "";
}

}  // namespace

Error pauseError(int64_t max_steps, std::string_view key) {
  return Error::New(
      Sprintf("paused after %d tool-call rounds (%s) — the work so far is saved; send another message to "
              "continue, or set "
              "%s higher or to 0 for no limit",
              max_steps, key, key));
}

std::string gracePrompt(std::string_view key) {
  return Sprintf(
      "Do not call any more tools — your tool-call round limit (%s) has been reached. Instead, synthesize a "
      "final "
      "answer from all the work already completed: summarize what was accomplished, what remains to be done, "
      "and "
      "any decisions the user should make. The user can increase %s or continue in the next turn if more "
      "work is "
      "needed.",
      key, key);
}

// A tool call outranks visible text: after "Let me look" and the start of a call, the model is
// told to issue a fresh call, not to continue its sentence.
std::string_view continuationPrompt(bool tool_call_seen, bool partial_visible) {
  if (tool_call_seen) return kContinueAfterToolCall;
  if (partial_visible) return kContinueAfterPartial;
  return kContinueWithoutText;
}

void TurnEngine::emitNotice(event::Level level, std::string text) {
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.level = level;
  e.text = std::move(text);
  sink_->Emit(e);
}

// Remembers how many receipts the turn had when the loop last gave the model a message. Receipts
// below that count belong to work done before the message, those from it on to work done after.
void TurnEngine::markTurnMessage() {
  receipts_at_turn_message_.store(static_cast<int64_t>(evidence_.Receipts().size()));
}

void TurnEngine::addUserText(std::string_view text) {
  markTurnMessage();
  provider::Message m;
  m.role = std::string(provider::kRoleUser);
  m.content = withTurnPreferences(text);
  if (SessionPtr session = Session()) session->Add(std::move(m));
}

// Stores the round as an assistant message. Pass with_calls as false when the calls will not be
// run, as after a broken stream; stored calls would otherwise stand in the middle of the
// transcript without a tool message answering them.
void TurnEngine::addAssistant(const TurnState& turn, const RoundResult& round, bool with_calls) {
  provider::Message m;
  m.role = std::string(provider::kRoleAssistant);
  m.content = round.text;
  m.images = round.images;
  if (turn.image_request) m.image_generation = turn.image_request->Copy();
  m.reasoning_content = round.reasoning;
  m.reasoning_signature = round.signature;
  if (with_calls) m.tool_calls = round.tool_calls;
  if (compiler_turn_) m.memory_citations = compiler_turn_->MemoryCitations();
  m.created_at = nowMillis();
  if (SessionPtr session = Session()) session->Add(std::move(m));
}

void TurnEngine::recordAudit(std::string_view result, bool recovered, const FinalReadiness& r) {
  event::ReadinessAudit audit;
  audit.result = std::string(result);
  audit.recovered = recovered;
  audit.missing_project_checks = r.missing_project_checks;
  audit.incomplete_todos = r.incomplete_todos;
  audit.command_mismatch_missing = r.missing_project_checks;
  event::RecordReadinessAudit(sink_, audit);
}

// Clears what the previous turn left on the engine, announces the turn, stores the user message,
// and then leaves the work to runRounds. Both a returned error and a thrown exception end up in
// result, so the closing steps after the try block run either way.
Error TurnEngine::Run(const Context& ctx, std::string_view input) {
  successful_tool_this_run_.store(false);
  last_run_recovery_attempted_.store(false);
  if (tool_surface_) tool_surface_->beginTurn();
  beginSteering();
  evidence_.Reset();
  receipts_at_turn_message_.store(0);
  clearRepeatSuccess();

  TurnState turn;
  turn.ctx = ctx;
  // The context and the turn state share one request object through the shared pointer, while
  // events and messages each take a Copy of it.
  if (auto request = newImageGenerationRequest(ctx, prov_.get())) {
    turn.image_request = std::make_shared<TurnImageRequest>(*request);
    turn.ctx = WithImageGenerationRequest(ctx, turn.image_request);
  }
  event::Event started;
  started.kind = event::Kind::kTurnStarted;
  started.submission_id = event::SubmissionIDFromContext(ctx);
  if (turn.image_request) started.image_generation = turn.image_request->Copy();
  sink_->Emit(started);

  // Declared ahead of the message text because startMemoryCompilerTurn takes it as an argument;
  // Finish receives the turn's result further down.
  CompilerTurnEnd compiler_end(*this, turn.ctx);
  turn.user_content =
      withTurnPreferences(startMemoryCompilerTurn(turn.ctx, input, turn.image_request != nullptr, compiler_end));
  provider::Message user;
  user.role = std::string(provider::kRoleUser);
  user.content = turn.user_content;
  detail::CheckpointAssociation checkpoint = detail::checkpointAssociationFromContext(ctx);
  user.checkpoint_turn = checkpoint.turn;
  user.checkpoint_association_id = checkpoint.id;
  user.images = userImages(ctx);
  if (turn.image_request) user.image_generation = turn.image_request->Copy();
  user.created_at = nowMillis();
  if (SessionPtr session = Session()) session->Add(std::move(user));
  // Tested on the stored text, after startMemoryCompilerTurn and the preferences were applied.
  // Without the hand-off header the guard stays off for the whole turn, even when the engine has
  // it enabled.
  turn.handoff_guard = executor_handoff_guard_ && strings::Contains(turn.user_content, kHandoffHeader);

  Error result;
  try {
    result = runRounds(turn.ctx, turn);
  } catch (...) {
    // A collaborator that throws (a hook, a gate, a compactor) ends the turn with its
    // failure; the turn is still closed below, so steering and the memory compiler
    // do not count it as running.
    result = Errorf("turn failed: %w", ErrorFromCurrentException());
  }
  compiler_end.Finish(result);
  // Steering texts nobody took in still belong to the transcript.
  flushSteerQueue();
  return result;
}

// Each pass streams one round. A failed round goes to failedRoundStep and a round without calls to
// finalAnswerStep; both return true to stop with *result and false to ask again. A round with
// calls runs them, stores their results and loops.
Error TurnEngine::runRounds(const Context& ctx, TurnState& turn) {
  for (;;) {
    // Tool rounds that reach the cap set grace below and so pass this test. It stops a turn whose
    // last counted round was an answer sent back: with max_steps 1, an empty first answer makes
    // round_index 1 and the turn pauses here. A max_steps of 0 means no cap.
    if (settings_.max_steps > 0 && turn.round_index >= settings_.max_steps && !turn.grace) {
      return pauseError(settings_.max_steps, settings_.max_steps_key);
    }
    // Steering texts come in before compaction and streaming, so the coming round already sees
    // them and their length counts.
    takeSteer();
    maybePreflightCompact(ctx);
    std::vector<provider::ToolSchema> schemas;
    if (auto tools = Tools(); tools && tool_surface_) {
      schemas = tool_surface_->schemas(tools.get(), static_cast<int>(turn.round_index + 1));
    }
    PrefixShape current = capturePrefixShape(schemas);
    // With no earlier shape the current one is compared with itself, so the first round shows no
    // change. The shape is kept on the engine across turns and is replaced only after a round
    // without an error.
    PrefixShape previous = have_last_prefix_shape_ ? last_prefix_shape_ : current;
    RoundResult round = stream(ctx, static_cast<int>(turn.round_index + 1), schemas);
    Error result;
    if (round.err) {
      if (failedRoundStep(ctx, turn, round, &result)) return result;
      continue;
    }
    if (tool_surface_) tool_surface_->pinCalls(round.tool_calls);
    event::CacheDiagnostics diagnostics =
        CompareShape(previous, round.usage ? &*round.usage : nullptr, current);
    last_prefix_shape_ = current;
    have_last_prefix_shape_ = true;
    if (round.usage && round.usage->total_tokens > 0) {
      event::Event e;
      e.kind = event::Kind::kUsage;
      e.usage = round.usage;
      if (settings_.pricing) e.pricing = *settings_.pricing;
      e.usage_source = settings_.usage_source;
      e.cache_diagnostics = diagnostics;
      e.session_hit = sess_cache_hit_.load();
      e.session_miss = sess_cache_miss_.load();
      sink_->Emit(e);
    }
    if (round.usage) {
      if (auto notice = finishReasonNotice(round.usage->finish_reason); !notice.empty()) {
        emitNotice(event::Level::kWarn, std::string(notice));
      }
    }
    // Stored before the calls run, so that the tool messages follow the assistant message that
    // asked for them. In a grace round the calls stay there unanswered, because the turn ends just
    // below.
    addAssistant(turn, round, true);
    ++turn.round_index;
    if (round.tool_calls.empty()) {
      if (finalAnswerStep(ctx, turn, round, &result)) return result;
      continue;
    }
    // A tool round.
    if (turn.grace) return pauseError(settings_.max_steps, settings_.max_steps_key);
    // The loop below pairs results[i] with tool_calls[i], so executeBatch has to return one result
    // per call in call order, also for calls that failed or were cancelled.
    std::vector<std::string> results = executeBatch(ctx, round.tool_calls);
    if (SessionPtr session = Session()) {
      for (size_t i = 0; i < round.tool_calls.size(); ++i) {
        provider::Message m;
        m.role = std::string(provider::kRoleTool);
        m.content = results[i];
        m.tool_call_id = round.tool_calls[i].id;
        m.name = round.tool_calls[i].name;
        session->Add(std::move(m));
      }
    }
    // Cancellation is looked at only after the results are stored. Returning earlier would leave
    // the assistant's calls without answers in the transcript.
    if (Error err = ctx.Err()) return err;
    const provider::Usage* usage = usageOf(round);
    std::optional<provider::Usage> folded;
    // After a fold the provider's numbers describe a transcript that no longer exists, so
    // maybeCompact gets the figures of usageAfterPhaseFold, or null if there are none.
    if (maybeFoldCompletedPhase(usage)) {
      folded = usageAfterPhaseFold(usage, static_cast<int>(turn.round_index + 1));
      usage = folded ? &*folded : nullptr;
    }
    maybeCompact(ctx, usage);
    // With max_steps 2 the second tool round brings round_index to 2. The model then gets the
    // final prompt and a third round in which to answer.
    if (settings_.max_steps >= 1 && turn.round_index >= settings_.max_steps) {
      addUserText(settings_.max_steps_final_prompt.empty() ? gracePrompt(settings_.max_steps_key)
                                                           : settings_.max_steps_final_prompt);
      emitNotice(event::Level::kInfo, Sprintf("budget (%s=%d) exhausted: one grace round to finalize",
                                              settings_.max_steps_key, settings_.max_steps));
      turn.grace = true;
    } else {
      turn.grace = false;
    }
    turn.empty_reprompts = 0;
    turn.interruption_retries = 0;
    turn.tool_round_seen = true;
  }
}

// Returns true when the turn stops with *result.
bool TurnEngine::failedRoundStep(const Context& ctx, TurnState& turn, const RoundResult& round, Error* result) {
  // Images count as visible output even without text, while text made of whitespace does not.
  bool partial_visible = !strings::TrimSpace(round.text).empty() || !round.images.empty();
  if (round.interrupted) {
    // Three interruptions in a row are retried and the fourth ends the turn with the stream's
    // error. A tool round or a re-prompt in between starts the count again.
    if (turn.interruption_retries >= kMaxInterruptionRetries) {
      *result = round.err;
      return true;
    }
    // The partial answer goes in before the prompt, whose wording points to the message above it.
    // When nothing visible came through, only the prompt is added.
    if (partial_visible) addAssistant(turn, round, false);
    addUserText(continuationPrompt(round.tool_call_seen, partial_visible));
    ++turn.interruption_retries;
    event::Event e;
    e.kind = event::Kind::kRetrying;
    e.retry_attempt = turn.interruption_retries;
    e.retry_max = kMaxInterruptionRetries;
    e.text = RetryReason(round.err);
    sink_->Emit(e);
    return false;
  }
  // A service that refuses the conversation as longer than its window takes a folded
  // one: compact once and ask again. When nothing could be folded the refusal stands.
  if (!ctx.Done() && !turn.overflow_compacted &&
      provider::ClassifyFailure(round.err).code == "context_length") {
    // Set before compacting, so a compaction that fails or folds nothing is not tried a second
    // time in this turn.
    turn.overflow_compacted = true;
    SessionPtr session = Session();
    // compact can succeed without folding anything. Only a changed rewrite version shows that the
    // transcript differs from the refused one and that asking again makes sense.
    int64_t version = session ? session->RewriteVersion() : 0;
    if (Error err = compact(ctx, kTriggerAuto, "", true)) {
      emitNotice(event::Level::kWarn, Sprintf("compaction skipped: %v", err));
    } else if (session && session->RewriteVersion() != version) {
      return false;
    }
  }
  bool produced_nothing =
      round.text.empty() && round.reasoning.empty() && round.tool_calls.empty() && !round.tool_call_seen;
  // The silent retry needs a tool that already succeeded in this run, a retryable failure, and a
  // round that left neither text, reasoning nor calls. Nothing is added to the transcript, so the
  // model gets the same conversation again.
  if (!ctx.Done() && !turn.recovered && successful_tool_this_run_.load() && produced_nothing &&
      provider::ClassifyFailure(round.err).retryable) {
    last_run_recovery_attempted_.store(true);
    event::Event e;
    e.kind = event::Kind::kRetrying;
    e.retry_attempt = 1;
    e.retry_max = 1;
    sink_->Emit(e);
    turn.recovered = true;
    return false;
  }
  *result = round.err;
  return true;
}

// Returns true when the turn stops with *result (none for an accepted answer).
bool TurnEngine::finalAnswerStep(const Context& ctx, TurnState& turn, const RoundResult& round, Error* result) {
  // The checks run in a fixed order: readiness, visible text, the executor nudge, then waiting
  // steering texts. Each one that holds the answer back returns at once, so a round draws at most
  // one re-prompt.
  FinalReadiness readiness = finalReadinessCheck();
  if (!readiness.failure.empty()) {
    ++turn.readiness_reprompts;
    // Counted before the comparison: failures 1 and 2 re-prompt the model, and failure 3 returns
    // the error with the open steps.
    if (turn.readiness_reprompts >= kMaxReadinessChecks) {
      recordAudit(event::kReadinessErrored, false, readiness);
      *result = FinalReadinessError{kMaxReadinessChecks, readiness.missing_project_checks,
                                    readiness.incomplete_todos, readiness.failure, readiness.open_steps}
                    .ToError();
      return true;
    }
    recordAudit(event::kReadinessBlocked, false, readiness);
    addUserText(readinessPrompt(readiness.failure));
    // The reminder goes to the model as a user message; the person reads that the
    // program, not they, held the answer back, and why.
    emitNotice(event::Level::kInfo, readinessReminderWords(readiness));
    maybeCompact(ctx, usageOf(round));
    turn.interruption_retries = 0;
    return false;
  }
  bool visible = !strings::TrimSpace(round.text).empty() || !round.images.empty();
  if (!visible && !reasoningOnlyStopAccepted(prov_.get(), round)) {
    ++turn.empty_reprompts;
    if (turn.empty_reprompts >= kMaxEmptyAnswers) {
      *result =
          Error::New(Sprintf("model finished without a visible final answer %d times", kMaxEmptyAnswers));
      return true;
    }
    std::string finish =
        round.usage && !round.usage->finish_reason.empty() ? round.usage->finish_reason : "unknown";
    emitNotice(
        event::Level::kWarn,
        Sprintf("empty final answer blocked: %s returned no visible answer text (finish=%s, reasoning=%d "
                "chars); retrying",
                prov_ ? prov_->Name() : std::string(), finish, strings::RuneCount(round.reasoning)));
    addUserText(kEmptyAnswerPrompt);
    maybeCompact(ctx, usageOf(round));
    turn.interruption_retries = 0;
    return false;
  }
  // Requires that no tool round took place in the turn. Since nudges is then 1, a second answer in
  // text alone is accepted.
  if (turn.handoff_guard && !turn.tool_round_seen && turn.nudges == 0 &&
      !executorHandoffAllowsTextOnly(turn.user_content, round.text)) {
    emitNotice(event::Level::kWarn,
               "executor answered without taking any action; nudging it to use its tools");
    addUserText(kExecutorNudge);
    maybeCompact(ctx, usageOf(round));
    turn.interruption_retries = 0;
    ++turn.nudges;
    return false;
  }
  // The audit's recovered flag is true when an earlier answer in this turn was held back.
  if (readiness.applies) recordAudit(event::kReadinessAllowed, turn.readiness_reprompts > 0, readiness);
  // Steering closes only if no text is waiting. Otherwise the turn goes on, and takeSteer at the
  // top of the loop hands the text to the model. On acceptance *result stays empty, which means
  // success.
  if (closeSteeringIfIdle()) {
    maybeCompact(ctx, usageOf(round));
    return true;
  }
  turn.interruption_retries = 0;
  return false;
}

std::string readinessReminderWords(const FinalReadiness& readiness) {
  if (readiness.open_steps.empty()) return std::string(i18n::Say(i18n::text::kReadinessReminderChecks));
  return i18n::SayF(i18n::text::kReadinessReminderStepsFmt, QuotedPlanSteps(readiness.open_steps));
}

std::string QuotedPlanSteps(const std::vector<std::string>& steps) {
  std::vector<std::string> quoted;
  for (const std::string& s : steps) quoted.push_back(i18n::SayF(i18n::text::kPlanStepQuoteFmt, s));
  return strings::Join(quoted, ", ");
}

namespace {
// These pieces repeat the wording of readinessPrompt and of the failure text. If one side changes
// alone, OpenStepsOfReadinessPrompt no longer recognises the prompt or reads the wrong steps.
constexpr std::string_view kReadinessPromptHead =
    "Host final-answer readiness check failed. Before giving a final answer, address the missing "
    "host-observable receipts: ";
constexpr std::string_view kReadinessPromptTail = ". Run the required tool calls, then answer when readiness";
constexpr std::string_view kIncompleteTodosHead = "latest successful todo_write still has incomplete items: ";
}  // namespace

std::optional<std::vector<std::string>> OpenStepsOfReadinessPrompt(std::string_view stored) {
  std::string text = StripTransientUserBlocks(stored);
  // The views below point into text, so it has to stay alive until the steps have been copied out.
  std::string_view rest = strings::TrimSpace(text);
  if (!rest.starts_with(kReadinessPromptHead)) return std::nullopt;
  rest.remove_prefix(kReadinessPromptHead.size());
  if (size_t tail = rest.rfind(kReadinessPromptTail); tail != std::string_view::npos) rest = rest.substr(0, tail);
  std::vector<std::string> steps;
  if (!rest.starts_with(kIncompleteTodosHead)) return steps;
  rest.remove_prefix(kIncompleteTodosHead.size());
  // The project checks' parts follow the todo part after "; run ".
  if (size_t checks = rest.find("; run \""); checks != std::string_view::npos) rest = rest.substr(0, checks);
  for (const std::string& entry : strings::Split(rest, ", ")) {
    std::string_view e = entry;
    // Searching from the right removes only the status, so "docs: intro: pending" keeps "docs:
    // intro".
    if (size_t colon = e.rfind(": "); colon != std::string_view::npos) e = e.substr(0, colon);
    if (!strings::TrimSpace(e).empty()) steps.emplace_back(strings::TrimSpace(e));
  }
  return steps;
}

// Compares beginnings only, so text after the prompt does not matter, and transient blocks are
// stripped first.
bool IsInterruptionPrompt(std::string_view stored) {
  std::string text = StripTransientUserBlocks(stored);
  std::string_view rest = strings::TrimSpace(text);
  return rest.starts_with(kContinueAfterToolCall) || rest.starts_with(kContinueAfterPartial) ||
         rest.starts_with(kContinueWithoutText);
}

// The opening words and the sentence after the failure are what OpenStepsOfReadinessPrompt looks
// for, also in transcripts stored earlier. Change them together with the constants above.
std::string readinessPrompt(std::string_view failure) {
  return "Host final-answer readiness check failed. Before giving a final answer, address the missing "
         "host-observable receipts: " +
         std::string(failure) +
         ". Run the required tool calls, then answer when readiness is satisfied. If the blocked item needs "
         "user "
         "input, a user-owned choice, or manual review, call the ask tool with concrete options and wait for "
         "its "
         "tool result; do not ask in prose, and do not claim the user answered unless an actual ask tool "
         "result or "
         "a new user message says so.";
}

}  // namespace kestrune::agent
