/*
 * Cleans up usage snapshots and does the arithmetic by which single events change their totals.
 * The functions keep no state of their own: what must last between calls, such as a source's last
 * session counts or the mixed-currency flag, lives in the structure passed in. A snapshot passes
 * the name rule first and the bounds second, so a bad name is counted even in a record that is
 * then cut. For a reply, the pair from CacheTokenDelta feeds AddTelemetryTokens, while its cost
 * takes a separate path.
 */
#include "desktop/telemetry/record_rules.h"

#include <algorithm>

#include "base/context.h"
#include "base/strings.h"

namespace kestrune::desktop::telemetry {

std::string NormalizeTelemetryName(std::string_view name, TelemetryRetention* retention) {
  // An empty name passes without being counted. The limit is in bytes, so 96 letters stay and 97
  // become "other"; checking the size first spares overlong names the UTF-8 scan.
  if (name.empty() || (name.size() <= kMaxTelemetryNameBytes && strings::ValidUTF8(name))) {
    return std::string(name);
  }
  if (retention != nullptr) ++retention->names_dropped;
  return "other";
}

void NormalizeTelemetrySnapshotNames(TabTelemetrySnapshot* snapshot) {
  // The replacement "other" passes the rule itself, so running this again on the same snapshot
  // counts nothing twice.
  for (auto& run : snapshot->runs) run.model = NormalizeTelemetryName(run.model, &snapshot->retention);
  for (auto& ev : snapshot->capability_events)
    ev.name = NormalizeTelemetryName(ev.name, &snapshot->retention);
}

void CountDroppedProfile(TelemetryProfileCounts* counts, std::string_view profile) {
  // The match is exact: "Student" counts as unknown here, although TelemetryProfile accepts it.
  if (profile == "standard") {
    ++counts->standard;
  } else if (profile == "student") {
    ++counts->student;
  } else {
    ++counts->unknown;
  }
}

namespace {

// Cuts the list to its last bound entries; at(entry) is the time the entry counts
// for, the newest of which is remembered as the newest dropped.
template <class T, class At>
void CutFront(std::vector<T>* list, size_t bound, TelemetryProfileCounts* counts, int64_t* newest, At at) {
  // Also keeps the unsigned subtraction below from wrapping round.
  if (list->size() <= bound) return;
  // With 515 entries and a bound of 512, cut is 3 and the entries at 0 to 2 go, so the list must
  // be ordered oldest first.
  const size_t cut = list->size() - bound;
  // The profiles and times have to be read before the erase. Taking the maximum keeps a later time
  // left by an earlier cut or by the other list.
  for (size_t i = 0; i < cut; ++i) {
    CountDroppedProfile(counts, (*list)[i].profile);
    *newest = std::max(*newest, at((*list)[i]));
  }
  list->erase(list->begin(), list->begin() + static_cast<ptrdiff_t>(cut));
}

}  // namespace

int64_t OldestRetainedAt(const std::vector<SessionRunUsage>& runs,
                         const std::vector<SessionCapabilityUsageEvent>& events) {
  // Tells "nothing seen yet" from a real time of 0.
  bool any = false;
  int64_t oldest = 0;
  auto take = [&](int64_t t) {
    if (!any || t < oldest) oldest = t;
    any = true;
  };
  for (const auto& run : runs) take(run.completed_at);
  for (const auto& ev : events) take(ev.used_at);
  return oldest;
}

void NormalizeTelemetrySnapshotBounds(TabTelemetrySnapshot* snapshot) {
  auto& retention = snapshot->retention;
  CutFront(&snapshot->runs, kMaxRuns, &retention.dropped_runs, &retention.newest_dropped_at,
           [](const SessionRunUsage& r) { return r.completed_at; });
  CutFront(&snapshot->capability_events, kMaxCapabilityEvents, &retention.dropped_capability_events,
           &retention.newest_dropped_at, [](const SessionCapabilityUsageEvent& e) { return e.used_at; });
  // Must follow both cuts, or it could name the time of a record just removed.
  retention.oldest_retained_at = OldestRetainedAt(snapshot->runs, snapshot->capability_events);
}

void NormalizeTelemetrySnapshot(TabTelemetrySnapshot* snapshot) {
  if (snapshot == nullptr) return;
  NormalizeTelemetrySnapshotNames(snapshot);
  NormalizeTelemetrySnapshotBounds(snapshot);
}

std::string TelemetryProfile(bool student_mode, std::string_view skill_profile) {
  return student_mode || strings::EqualFold(skill_profile, "student") ? "student" : "standard";
}

std::string NormalizedSessionRunOutcome(const event::Event& ev) {
  if (ev.run_outcome == event::kRunCompleted || ev.run_outcome == event::kRunFailed ||
      ev.run_outcome == event::kRunCancelled) {
    return ev.run_outcome;
  }
  // Tested before the general error check, which a cancellation would also satisfy.
  if (ev.err.Is(kErrCanceled)) return std::string(event::kRunCancelled);
  if (ev.err) return std::string(event::kRunFailed);
  return std::string(event::kRunCompleted);
}

std::string CapabilityCallKey(std::string_view call_id, std::string_view tool_name) {
  // The prefixes keep a call whose id is "read" apart from a call of the tool "read".
  if (auto id = strings::TrimSpace(call_id); !id.empty()) return "id:" + std::string(id);
  if (auto name = strings::TrimSpace(tool_name); !name.empty()) return "tool:" + std::string(name);
  return {};
}

std::pair<int64_t, int64_t> CacheTokenDelta(SessionUsageStats* stats, std::string_view source,
                                            const provider::Usage* usage, int64_t session_hit,
                                            int64_t session_miss) {
  const std::pair<int64_t, int64_t> fallback =
      usage != nullptr ? std::pair{usage->cache_hit_tokens, usage->cache_miss_tokens}
                       : std::pair<int64_t, int64_t>{};
  // Returning here leaves the remembered session counts untouched.
  if ((source != "executor" && source != "planner") || session_hit + session_miss <= 0) return fallback;
  auto [it, fresh] = stats->source_session_cache.try_emplace(std::string(source));
  // A copy, because the next line overwrites the entry.
  const SourceSessionCacheCounters previous = it->second;
  it->second = {session_hit, session_miss};
  if (fresh) return {session_hit, session_miss};
  // Both counts must have held or grown: 150/70 after 100/50 gives 50/20.
  if (session_hit >= previous.hit && session_miss >= previous.miss) {
    return {session_hit - previous.hit, session_miss - previous.miss};
  }
  // After a restart without own counts, the new session counts are taken whole, as a series begun
  // from zero.
  if (fallback.first + fallback.second > 0) return fallback;
  return {session_hit, session_miss};
}

int64_t ReplyCacheMissTokens(const provider::Usage& usage) {
  if (usage.cache_hit_tokens == 0 && usage.cache_miss_tokens == 0 && usage.prompt_tokens > 0) {
    return usage.prompt_tokens;
  }
  if (usage.cache_miss_tokens != 0) return usage.cache_miss_tokens;
  // A prompt of 1000 with 800 hits leaves 200; hits at or above the prompt give 0, never a
  // negative count.
  if (usage.prompt_tokens > usage.cache_hit_tokens) return usage.prompt_tokens - usage.cache_hit_tokens;
  return 0;
}

void MergeTelemetryCost(UsageCost* stats, double cost, std::string_view symbol) {
  // Both flags are final here. Without this return, the cleared currency would look like a first
  // cost and the total would start again from a part.
  if (stats->mixed_currency || stats->pricing_incomplete) return;
  if (stats->session_currency.empty()) {
    stats->session_cost = cost;
    stats->session_cost_usd = cost;
    stats->session_currency = symbol;
  } else if (stats->session_currency == symbol) {
    stats->session_cost += cost;
    stats->session_cost_usd = stats->session_cost;
  } else {
    stats->session_cost = 0;
    stats->session_cost_usd = 0;
    stats->session_currency.clear();
    stats->mixed_currency = true;
  }
}

void MarkTelemetryPricingIncomplete(UsageCost* stats) {
  stats->session_cost = 0;
  stats->session_cost_usd = 0;
  stats->session_currency.clear();
  stats->pricing_incomplete = true;
}

void AddTelemetryTokens(UsageTokens* tokens, const provider::Usage& usage,
                        std::pair<int64_t, int64_t> cache) {
  tokens->prompt_tokens += usage.prompt_tokens;
  tokens->completion_tokens += usage.completion_tokens;
  tokens->total_tokens += usage.total_tokens;
  tokens->reasoning_tokens += usage.reasoning_tokens;
  tokens->cache_hit_tokens += cache.first;
  tokens->cache_miss_tokens += cache.second;
  // Counts one request per call, so a reply must be added to the same totals only once.
  ++tokens->request_count;
}

}  // namespace kestrune::desktop::telemetry
