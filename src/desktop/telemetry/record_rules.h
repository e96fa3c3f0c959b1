// The rules every copy of a usage record obeys, whether live, saved, loaded or
// restored: names that are kept or replaced, the bounds of the histories and how
// what they drop is counted, and the small computations by which events change the
// totals (run outcomes, call keys, cache deltas, costs in one currency).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/telemetry/snapshot.h"
#include "event/event.h"
#include "provider/usage.h"

namespace kestrune::desktop::telemetry {

inline constexpr size_t kMaxRuns = 512;
inline constexpr size_t kMaxCapabilityEvents = 2048;
inline constexpr size_t kMaxPendingCalls = 1024;
inline constexpr size_t kMaxTelemetryNameBytes = 96;

// The name when it is empty, or valid UTF-8 of at most 96 bytes; else "other",
// counted in retention->names_dropped when retention is given.
std::string NormalizeTelemetryName(std::string_view name, TelemetryRetention* retention);

// The name rule over every run and event of the snapshot, counting into its own
// retention record.
void NormalizeTelemetrySnapshotNames(TabTelemetrySnapshot* snapshot);
// Keeps the last 512 runs and 2048 events, counts what is cut under its profile and
// recomputes oldest_retained_at.
void NormalizeTelemetrySnapshotBounds(TabTelemetrySnapshot* snapshot);
// Names, then bounds; a null snapshot is left alone.
void NormalizeTelemetrySnapshot(TabTelemetrySnapshot* snapshot);

// Counts one dropped record under "standard", "student" or, for any other profile
// (older files hold anything), "unknown".
void CountDroppedProfile(TelemetryProfileCounts* counts, std::string_view profile);

// "student" when the tab's student mode is on or its skill profile reads "student"
// in any letter case, else "standard".
std::string TelemetryProfile(bool student_mode, std::string_view skill_profile);

// "completed", "failed" or "cancelled" for a turn-done event: its own outcome when
// it is one of those, else judged from its error.
std::string NormalizedSessionRunOutcome(const event::Event& ev);

// "id:<call id>", else "tool:<tool name>", both trimmed; empty when both are blank.
std::string CapabilityCallKey(std::string_view call_id, std::string_view tool_name);

// The cache-hit and cache-miss tokens one reply adds to the totals. Executor and
// planner report cumulative session counts, so their deltas are taken against what
// the source reported last (remembered in stats); a series that starts again falls
// back to the reply's own counts. Others use the reply's own counts.
std::pair<int64_t, int64_t> CacheTokenDelta(SessionUsageStats* stats, std::string_view source,
                                            const provider::Usage* usage, int64_t session_hit,
                                            int64_t session_miss);

// The prompt tokens of one reply that were not served from the cache: reported
// misses, else what the hits leave of the prompt, else the whole prompt when the
// reply reports no cache figures at all.
int64_t ReplyCacheMissTokens(const provider::Usage& usage);

// Adds one reply's cost in the currency with the given symbol. Costs in two
// currencies cannot be added, so the totals then give none (mixed_currency).
void MergeTelemetryCost(UsageCost* stats, double cost, std::string_view symbol);
// A reply without a price: no cost can be given any more.
void MarkTelemetryPricingIncomplete(UsageCost* stats);
// Adds one reply's tokens, with the cache tokens CacheTokenDelta gave.
void AddTelemetryTokens(UsageTokens* tokens, const provider::Usage& usage, std::pair<int64_t, int64_t> cache);

// The smallest completed_at or used_at over the records held, 0 when none.
int64_t OldestRetainedAt(const std::vector<SessionRunUsage>& runs,
                         const std::vector<SessionCapabilityUsageEvent>& events);

}  // namespace kestrune::desktop::telemetry
