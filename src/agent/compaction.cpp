// The automatic checks of the context budget (after a round and before the first
// round on a bound session) and compaction itself.
#include "agent/compaction.h"

#include "agent/agent_steps.h"
#include "agent/compaction_archive.h"
#include "agent/compaction_plan.h"
#include "agent/compaction_text.h"
#include "agent/token_estimate.h"
#include "base/format.h"

namespace kestrune::agent {
namespace {

int64_t share(int64_t window, double ratio) {
  return static_cast<int64_t>(ratio * static_cast<double>(window));
}

// Turns bytes into estimated tokens: 10000 bytes at a ratio of 0.25 are 2500.
int64_t scaled(int64_t bytes, double ratio) {
  return static_cast<int64_t>(static_cast<double>(bytes) * ratio);
}

// A fold needs something to fold and, unless forced, enough of it to be worth a summary.
bool foldWorthIt(const FoldEstimate& e, bool force) {
  return e.plan.ok && e.folded > 0 && (force || e.folded_tokens >= kMinFoldTokens);
}

}  // namespace

CompactionThresholds compactionThresholds(const AgentSettings& s) {
  return {share(s.context_window, s.soft_compact_ratio), share(s.context_window, s.tool_result_snip_ratio),
          share(s.context_window, s.compact_ratio), share(s.context_window, s.compact_force_ratio)};
}

// Learns tokens per byte from the last reported prompt: 30000 tokens over 100000 bytes give 0.3.
// Without usage, a session or any bytes it returns 0.25, four bytes to a token, and likewise when
// the result is not strictly between 0.05 and 2.
double TurnEngine::tokPerChar() const {
  auto usage = last_usage_.load();
  SessionPtr session = Session();
  if (usage == nullptr || usage->prompt_tokens <= 0 || session == nullptr) return 0.25;
  int64_t bytes = 0;
  session->Read([&](const Messages& messages) {
    for (const auto& m : messages) bytes += messageBytes(m);
  });
  if (bytes <= 0) return 0.25;
  double ratio = static_cast<double>(usage->prompt_tokens) / static_cast<double>(bytes);
  return ratio > 0.05 && ratio < 2 ? ratio : 0.25;
}

CompactionBudget TurnEngine::compactionBudget() const {
  return {settings_.context_window, settings_.recent_keep, tokPerChar(), settings_.keep_policy};
}

int64_t TurnEngine::estimatedPromptTokens(const Messages& messages) const {
  int64_t total = estimateMessagesTokens(messages);
  if (auto tools = Tools()) total += estimateSchemasTokens(tools->Schemas());
  return total;
}

void TurnEngine::emitCompaction(event::Kind kind, event::Compaction record) {
  event::Event e;
  e.kind = kind;
  e.compaction = std::move(record);
  sink_->Emit(e);
}

// Acts on the prompt size the model reported. With thresholds of, say, 50000, 60000, 80000 and
// 90000 tokens, 55000 gives the one-time notice, 65000 snips, 85000 prunes and may fold, and 95000
// forces the fold.
void TurnEngine::maybeCompact(const Context& ctx, const provider::Usage* usage) {
  const int64_t window = settings_.context_window;
  if (window <= 0 || usage == nullptr || usage->prompt_tokens == 0) return;
  const int64_t prompt = usage->prompt_tokens;
  const CompactionThresholds t = compactionThresholds(settings_);
  if (prompt >= t.soft && prompt < t.snip && !compaction_.soft_noticed) {
    compaction_.soft_noticed = true;
    emitNotice(
        event::Level::kInfo,
        Sprintf("context reached %.0f%% of window; keeping cache-first prefix until compact threshold %.0f%%",
                settings_.soft_compact_ratio * 100, settings_.compact_ratio * 100));
    return;
  }
  // Both are compared because the shares are separate settings: if snip lies above compact, a
  // prompt at the compact threshold must still go on to fold. Falling below both ends the streak
  // and lifts the pause.
  if (prompt < t.snip && prompt < t.compact) {
    compaction_.consecutive = 0;
    compaction_.stuck = false;
    return;
  }
  if (prompt < t.compact) {
    // Taken before any tool result shrinks: the reported usage belongs to the transcript as it
    // was, and dividing it by fewer bytes would inflate the ratio.
    double ratio = tokPerChar();
    auto stats = maintainStaleToolResults(MaintainMode::kSnip);
    if (stats && stats->results > 0) {
      emitNotice(event::Level::kInfo,
                 Sprintf("snipped %d stale tool results (~%d tokens est.) before compaction", stats->results,
                         scaled(stats->saved_chars, ratio)));
    }
    return;
  }
  // While paused, this level neither prunes nor folds; snipping above is unaffected.
  if (compaction_.stuck) return;
  double ratio = tokPerChar();
  auto stats = maintainStaleToolResults(MaintainMode::kPrune);
  bool force = prompt >= t.force;
  if (stats && stats->results > 0) {
    int64_t saved = scaled(stats->saved_chars, ratio);
    emitNotice(
        event::Level::kInfo,
        Sprintf("pruned %d stale tool results (~%d tokens est.) before compaction", stats->results, saved));
    // Pruning may be enough: 82000 less 5000 saved is 77000, under a compact threshold of 80000,
    // so no summary is requested. At the force share the fold is tried whatever was saved.
    if (!force && prompt - saved < t.compact) return;
  }
  if (Error err = compact(ctx, kTriggerAuto, "", force)) {
    emitNotice(event::Level::kInfo, Sprintf("compaction skipped: %v", err));
    return;
  }
  // Also reached when compact found too little to fold, as that is no error. The second pass
  // without a prompt below both thresholds in between sets the pause.
  if (++compaction_.consecutive >= 2) {
    compaction_.stuck = true;
    emitNotice(
        event::Level::kWarn,
        Sprintf("context_window=%d is too small for compaction to help (the system prompt plus one turn "
                "already exceeds %.0f%% of it); raise context_window or shrink tool output. "
                "Auto-compaction paused until the prompt drops.",
                window, settings_.compact_ratio * 100));
  }
}

void TurnEngine::maybePreflightCompact(const Context& ctx) {
  // Reads and clears the flag in one step, so a pending check is used up even if the conditions
  // below then skip it.
  if (!preflight_compaction_pending_.exchange(false)) return;
  SessionPtr session = Session();
  if (settings_.context_window < 1 || compaction_.stuck || session == nullptr) return;
  const CompactionThresholds t = compactionThresholds(settings_);
  // The transcript is read in place; the tool schemas are estimated outside the
  // session's lock, which is held no longer than the reading needs.
  auto estimate_now = [&] {
    int64_t tokens = 0;
    session->Read([&](const Messages& messages) { tokens = estimateMessagesTokens(messages); });
    // Passing no messages adds the tool schemas without counting the transcript twice.
    return tokens + estimatedPromptTokens({});
  };
  int64_t estimate = estimate_now();
  if (estimate < t.compact) return;
  bool force = estimate >= t.force;
  auto stats = maintainStaleToolResults(MaintainMode::kPrune);
  if (stats && stats->results > 0) {
    int64_t after = estimate_now();
    // A transcript that began at the force share is compacted even if pruning shrank it below the
    // compact threshold, but force follows the new size. With thresholds of 80000 and 90000, going
    // from 92000 to 70000 still calls compact, unforced, so kMinFoldTokens applies.
    if (estimate < t.force && after < t.compact) return;
    force = after >= t.force;
  }
  int64_t version = session->RewriteVersion();
  if (Error err = compact(ctx, kTriggerAuto, "", force)) {
    emitNotice(event::Level::kWarn, Sprintf("preflight compaction skipped: %v", err));
    return;
  }
  // compact reports no error when it folds nothing, so the version, read after pruning, tells
  // whether it rewrote the session. Only a rewrite counts toward the pause in maybeCompact.
  if (session->RewriteVersion() != version) ++compaction_.consecutive;
}

// Forcing waives kMinFoldTokens, but with nothing to fold this still returns without an error or
// an event.
Error TurnEngine::CompactNow(const Context& ctx, std::string_view focus) {
  return compact(ctx, kTriggerManual, focus, true);
}

// Replaces the planned middle of the transcript with its kept messages and a summary of the
// others. A failed archive is the one error returned, and it comes before the session is changed;
// a failed summary only switches to the mechanical digest.
Error TurnEngine::compact(const Context& ctx, std::string_view trigger, std::string_view focus, bool force) {
  SessionPtr session = Session();
  if (session == nullptr) return {};
  CompactionBudget budget = compactionBudget();
  // Most checks fold nothing: decide on the transcript as it stands, and copy it
  // only to compact. The copy is planned afresh, as it may have grown meanwhile.
  FoldEstimate estimate;
  session->Read([&](const Messages& messages) { estimate = estimateFold(messages, budget); });
  if (!foldWorthIt(estimate, force)) return {};
  Messages messages = session->Snapshot();
  CompactionPlan plan = planCompaction(messages, 1, budget);
  if (!plan.ok) return {};
  // A view into messages, which must not be resized while region is in use.
  std::span<const provider::Message> region(messages.data() + plan.start, plan.end - plan.start);
  FoldPartition parts = partitionFold(region, keepIndexes(region, budget.keep_policy), budget);
  if (!foldWorthIt({plan, parts.folded.size(), estimateMessagesTokens(parts.folded)}, force)) return {};

  // From here on each return is preceded by kCompactionDone; a new early return must send it too,
  // or the start stays unmatched.
  emitCompaction(event::Kind::kCompactionStarted, {std::string(trigger), 0, "", ""});
  std::string instructions(focus);
  if (hooks_) {
    std::string extra = hooks_->PreCompact(ctx, trigger);
    if (!extra.empty()) instructions += (instructions.empty() ? "" : "\n") + extra;
  }
  std::string archive;
  if (!settings_.archive_dir.empty()) {
    // Written before the rewrite, because the folded messages then leave the transcript.
    auto path = archiveMessages(settings_.archive_dir, parts.folded);
    if (!path) {
      emitCompaction(event::Kind::kCompactionDone, {std::string(trigger), 0, "", ""});
      return Errorf("archive: %w", path.error());
    }
    archive = *path;
  }
  auto folded = static_cast<int64_t>(parts.folded.size());
  std::string summary;
  if (auto written = summarizeWithRetry(ctx, parts.folded, instructions)) {
    summary = std::move(*written);
  } else {
    emitNotice(event::Level::kWarn,
               "compaction summary unavailable (" + written.error().Text() + "); folded mechanically");
    summary = mechanicalFoldDigest(folded, archive);
  }

  // For 20 messages with start 2, end 15 and 3 kept, the result holds 2 + 3 + 1 + 5 = 11; the
  // summary stands after the kept messages and before the untouched tail.
  Messages out(messages.begin(), messages.begin() + static_cast<ptrdiff_t>(plan.start));
  out.insert(out.end(), parts.kept.begin(), parts.kept.end());
  out.push_back(compactionSummaryMessage(summary));
  out.insert(out.end(), messages.begin() + static_cast<ptrdiff_t>(plan.end), messages.end());
  session->ReplaceRewrite(std::move(out));
  emitCompaction(event::Kind::kCompactionDone, {std::string(trigger), folded, summary, archive});
  return {};
}

}  // namespace kestrune::agent
