// The fold plan over the scanned groups, its checked application, and the Agent's
// attempt after each tool batch.
#include "agent/phase_fold.h"

#include <algorithm>
#include <set>

#include "agent/agent_steps.h"
#include "agent/compaction.h"
#include "agent/compaction_archive.h"
#include "agent/compaction_plan.h"
#include "agent/compaction_text.h"
#include "agent/narrowing.h"
#include "agent/token_estimate.h"
#include "base/strings.h"
#include "tool/registry.h"

namespace kestrune::agent {
namespace {

// The first foldable group that ends inside the region; nullopt on a veto or none.
std::optional<size_t> foldStart(const std::vector<completedToolGroup>& groups, size_t region_end,
                                const tool::Registry& registry) {
  // Groups come in transcript order, so the first one ending past the region ends the search.
  // Groups that may not be folded are skipped: with a writing group at [1, 3) and a reading one at
  // [4, 6), the fold starts at 4 and the write stays outside it. A veto before that point cancels
  // the fold; splitRegion looks for later ones.
  for (const auto& g : groups) {
    if (g.end > region_end) break;
    GroupFoldability f = completedGroupFoldable(g, registry);
    if (f.veto) return std::nullopt;
    if (f.foldable) return g.start;
  }
  return std::nullopt;
}

// Splits [plan.start, plan.end) into folded groups and kept messages; false on a veto,
// a stray tool result or a recovery re-prompt.
bool splitRegion(const Messages& messages, const completedToolGroups& scan, const tool::Registry& registry,
                 completedPhaseFoldPlan& plan) {
  // plan.start must be the start of a group and plan.end the end of one, so that jumping over
  // whole groups lands exactly on plan.end. Each index of the region goes to either folded or
  // kept, a split that applyCompletedPhaseFold counts again.
  size_t i = plan.start;
  while (i < plan.end) {
    if (auto at = scan.by_start.find(i); at != scan.by_start.end()) {
      const completedToolGroup& g = scan.groups[at->second];
      GroupFoldability f = completedGroupFoldable(g, registry);
      if (f.veto) return false;
      for (size_t j = g.start; j < g.end; ++j) {
        if (f.foldable) {
          plan.folded.push_back(messages[j]);
        } else {
          // Kept messages carry their index so they can be checked and put back in order; folded
          // ones need none, as they fill the gaps in sequence.
          plan.kept.push_back({j, messages[j]});
        }
      }
      i = g.end;
      continue;
    }
    // A successful scan leaves no tool message outside a group, so the role test matters only if
    // scan and messages do not belong together.
    if (messages[i].role == provider::kRoleTool || isCompletedPhaseRecoveryGuidance(messages[i]))
      return false;
    plan.kept.push_back({i, messages[i]});
    ++i;
  }
  return true;
}

}  // namespace

std::optional<completedPhaseFoldPlan> planCompletedPhaseFold(const Messages& messages,
                                                             const tool::Registry* registry,
                                                             int64_t min_saving_tokens) {
  if (messages.empty() || registry == nullptr) return std::nullopt;
  auto scan = scanCompletedToolGroups(messages);
  if (!scan) return std::nullopt;
  auto boundaries = completedBoundaries(scan->groups);
  if (!boundaries || boundaries->size() < 2) return std::nullopt;
  completedPhaseFoldPlan plan;
  // The region ends with the second-to-last sign-off, so the latest phase stays verbatim. With
  // sign-offs ending at 12, 30 and 44, plan.end is 30.
  plan.end = (*boundaries)[boundaries->size() - 2].group.end;
  auto start = foldStart(scan->groups, plan.end, *registry);
  if (!start || *start >= plan.end) return std::nullopt;
  plan.start = *start;
  if (!splitRegion(messages, *scan, *registry, plan) || plan.folded.empty()) return std::nullopt;
  std::vector<completedPhaseReceipt> receipts;
  for (const auto& b : *boundaries) {
    // Sign-offs before plan.start are not listed, since nothing around them is folded. With
    // sign-offs at [2, 4), [10, 12) and [20, 22) and the first foldable group at [5, 8), only the
    // second one is listed.
    if (plan.start <= b.group.start && b.group.end <= plan.end) receipts.push_back(b.receipt);
  }
  if (receipts.empty()) return std::nullopt;
  plan.receipt_text = renderCompletedPhaseReceipt(receipts);
  // The threshold is inclusive. With a minimum of 2000, folded messages of 2600 and a receipt of
  // 500 save 2096 and are folded; at 2400 the saving is 1896 and the plan is dropped.
  int64_t saving = estimateMessagesTokens(plan.folded) - estimateTextTokens(plan.receipt_text) - 4;
  if (saving < min_saving_tokens) return std::nullopt;
  return plan;
}

std::optional<Messages> applyCompletedPhaseFold(const Messages& messages, size_t start, size_t end,
                                                const Messages& folded,
                                                const std::vector<indexedMessage>& kept,
                                                std::string_view receipt_text) {
  // The range must hold before anything below indexes messages with it.
  if (start >= end || end > messages.size() || folded.empty() || strings::TrimSpace(receipt_text).empty()) {
    return std::nullopt;
  }
  std::vector<indexedMessage> ordered = kept;
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  std::set<size_t> kept_at;
  for (const auto& k : ordered) {
    // The bounds are tested before messages[k.index] is read, and a failed insert reveals an index
    // given twice.
    if (k.index < start || k.index >= end || !kept_at.insert(k.index).second ||
        !(k.message == messages[k.index])) {
      return std::nullopt;
    }
  }
  // This count keeps folded[next++] within bounds: a region from 10 to 16 with 2 kept messages
  // needs exactly 4 folded ones.
  if (end - start != folded.size() + kept.size()) return std::nullopt;
  size_t next = 0;
  for (size_t i = start; i < end; ++i) {
    if (kept_at.contains(i)) continue;
    if (!(messages[i] == folded[next++])) return std::nullopt;
  }
  // The receipt takes position start, ahead of the kept messages, which follow in transcript
  // order. Folding 4 messages out of 40 therefore leaves 37.
  Messages out(messages.begin(), messages.begin() + static_cast<ptrdiff_t>(start));
  out.push_back(completedPhaseReceiptMessage(receipt_text));
  for (auto& k : ordered) out.push_back(std::move(k.message));
  out.insert(out.end(), messages.begin() + static_cast<ptrdiff_t>(end), messages.end());
  return out;
}

provider::Message completedPhaseReceiptMessage(std::string_view receipt_text) {
  return contentMessage(
      provider::kRoleUser,
      std::string(kCompactionSummaryTag) +
          "\nHost-verified receipt for an older completed phase (read-only tool details were "
          "folded to save context):\n" +
          std::string(receipt_text) + "\n</compaction-summary>");
}

// Returns true only when the session was rewritten. A refusal before that point leaves the
// transcript as it was, and the turn simply goes on.
bool TurnEngine::maybeFoldCompletedPhase(const provider::Usage* usage) {
  SessionPtr session = Session();
  auto tools = Tools();
  // The null test must precede the reads through usage. A prompt below the soft compaction
  // threshold is left alone, as is one whose size was not reported.
  if (!settings_.completed_phase_folding || usage == nullptr || usage->prompt_tokens <= 0 ||
      settings_.context_window <= 0 || strings::TrimSpace(settings_.archive_dir).empty() ||
      session == nullptr || usage->prompt_tokens < compactionThresholds(settings_).soft) {
    return false;
  }
  Messages messages = session->Snapshot();
  auto plan = planCompletedPhaseFold(messages, tools.get(), kPhaseFoldMinSavingTokens);
  if (!plan) return false;
  // Checkpoint stamps are checked from the first message up to the end of the region, not just
  // inside it.
  Messages before(messages.begin(), messages.begin() + static_cast<ptrdiff_t>(plan->end));
  if (hasUnresolvedPhaseFoldAssociation(before)) return false;
  // The folded messages leave the session for good, so the archive must be written first; if that
  // fails, there is no fold.
  auto archive = archiveMessages(settings_.archive_dir, plan->folded);
  if (!archive) return false;
  auto folded =
      applyCompletedPhaseFold(messages, plan->start, plan->end, plan->folded, plan->kept, plan->receipt_text);
  if (!folded) return false;
  std::string trigger(kTriggerCompletedStep);
  // Announced after the last check that can refuse, so a started event is not left without its
  // done event.
  emitCompaction(event::Kind::kCompactionStarted, {trigger, 0, "", ""});
  session->ReplaceRewrite(std::move(*folded));
  emitCompaction(event::Kind::kCompactionDone,
                 {trigger, static_cast<int64_t>(plan->folded.size()), plan->receipt_text, *archive});
  return true;
}

// Replaces the reported prompt size, which described the transcript before the fold, with an
// estimate of the next request. With 3000 tokens of messages, 500 of schemas and 200 of
// completion, the prompt is 3500 and the total 3700.
std::optional<provider::Usage> TurnEngine::usageAfterPhaseFold(const provider::Usage* usage,
                                                          int next_round) const {
  if (usage == nullptr) return std::nullopt;
  provider::Usage out = *usage;
  SessionPtr session = Session();
  out.prompt_tokens = session ? estimateMessagesTokens(session->Snapshot()) : 0;
  if (auto tools = Tools(); tools && tool_surface_) {
    // The schemas are those of the coming round, as the surface may offer a different list then.
    out.prompt_tokens += schemaTokenEstimate(tool_surface_->schemas(tools.get(), next_round));
  }
  out.total_tokens = out.prompt_tokens + out.completion_tokens;
  // The whole prompt is counted as uncached, which keeps hits plus misses equal to prompt_tokens.
  out.cache_hit_tokens = 0;
  out.cache_miss_tokens = out.prompt_tokens;
  return out;
}

}  // namespace kestrune::agent
