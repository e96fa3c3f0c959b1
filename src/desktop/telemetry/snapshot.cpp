/*
 * Maps the telemetry structs to JSON through constexpr tables that pair each key with a member
 * pointer, then gives each table and a label to a record macro. The token and cost tables are
 * joined into both the per-source and the session totals, so a key added to either list appears in
 * both. Sources are read by a hand-written map overload that calls the single-source reader for
 * its entries. EncodeSnapshot uses the top-level table directly, so the order of its entries
 * matters for the text written.
 */
#include "desktop/telemetry/snapshot.h"

#include "base/json_shape.h"
#include "base/json_table.h"

namespace kestrune::desktop::telemetry {

using json::Field;
using enum json::Omit;

// The pointers are to members of the base UsageTokens, so one list serves both UsageSourceStats
// and SessionUsageStats, which derive from it. No entry here names an Omit rule.
constexpr auto kTokenFields = json::Fields(Field{"promptTokens", &UsageTokens::prompt_tokens},
                                           Field{"completionTokens", &UsageTokens::completion_tokens},
                                           Field{"totalTokens", &UsageTokens::total_tokens},
                                           Field{"reasoningTokens", &UsageTokens::reasoning_tokens},
                                           Field{"cacheHitTokens", &UsageTokens::cache_hit_tokens},
                                           Field{"cacheMissTokens", &UsageTokens::cache_miss_tokens},
                                           Field{"requestCount", &UsageTokens::request_count});
// The amounts and the currency carry an Omit rule, while the two flags name none. Keep that
// difference when adding a field, because it decides which keys a file may lack.
constexpr auto kCostFields = json::Fields(Field{"sessionCost", &UsageCost::session_cost, kZero},
                                          Field{"sessionCurrency", &UsageCost::session_currency, kEmpty},
                                          Field{"sessionCostUsd", &UsageCost::session_cost_usd, kZero},
                                          Field{"mixedCurrency", &UsageCost::mixed_currency},
                                          Field{"pricingIncomplete", &UsageCost::pricing_incomplete});

// Token keys come first, then cost keys. The session table cannot reuse this tuple, since it puts
// elapsedMs between the two groups.
constexpr auto kSourceFields = std::tuple_cat(kTokenFields, kCostFields);
KESTRUNE_JSON_RECORD(UsageSourceStats, kSourceFields, "usageSourceStats")

// The sources map is written by nlohmann's own map conversion, which keeps the byte
// order of std::map in which Go writes a map; reading it needs the records' rules.
Error FromJson(const Json& j, std::map<std::string, UsageSourceStats>* out) {
  // The check must come before items(), which also accepts arrays and uses their indexes as keys:
  // an array of two objects would otherwise turn into sources named "0" and "1".
  TRY(ExpectType(j, Json::value_t::object, "sources"));
  // Entries are added to whatever *out already holds, and one with the same name is replaced. If a
  // later entry fails, the earlier ones stay in the map, so a caller should not use the map after
  // an error.
  for (const auto& [name, value] : j.items()) {
    UsageSourceStats stats;
    // A null value counts as a source with default totals: {"planner": null} yields an entry
    // "planner" whose counts are all 0, not an error and not a missing key.
    if (!value.is_null()) TRY(FromJson(value, &stats));
    (*out)[name] = stats;
  }
  return {};
}

// active_turn_started_at and source_session_cache have no entry, which is what keeps them in
// memory only. A new member of SessionUsageStats likewise stays out of the file until it is listed
// here.
constexpr auto kUsageFields =
    std::tuple_cat(kTokenFields, json::Fields(Field{"elapsedMs", &SessionUsageStats::elapsed_ms}),
                   kCostFields, json::Fields(Field{"sources", &SessionUsageStats::sources, kEmpty}));
KESTRUNE_JSON_RECORD(SessionUsageStats, kUsageFields, "sessionUsageStats")

constexpr auto kRunFields = json::Fields(
    Field{"completedAt", &SessionRunUsage::completed_at}, Field{"durationMs", &SessionRunUsage::duration_ms},
    Field{"model", &SessionRunUsage::model, kEmpty}, Field{"profile", &SessionRunUsage::profile, kEmpty},
    Field{"outcome", &SessionRunUsage::outcome}, Field{"failureCode", &SessionRunUsage::failure_code, kEmpty},
    Field{"canResume", &SessionRunUsage::can_resume, kZero},
    Field{"recoveryAttempted", &SessionRunUsage::recovery_attempted, kZero},
    Field{"finalSummaryFailed", &SessionRunUsage::final_summary_failed, kZero},
    Field{"requestCount", &SessionRunUsage::request_count, kZero},
    Field{"usageKnown", &SessionRunUsage::usage_known, kAbsent},
    Field{"pricingKnown", &SessionRunUsage::pricing_known, kAbsent},
    Field{"mixedCurrency", &SessionRunUsage::mixed_currency, kAbsent},
    Field{"promptTokens", &SessionRunUsage::prompt_tokens, kZero},
    Field{"completionTokens", &SessionRunUsage::completion_tokens, kZero},
    Field{"cacheHitTokens", &SessionRunUsage::cache_hit_tokens, kZero},
    Field{"cacheMissTokens", &SessionRunUsage::cache_miss_tokens, kZero},
    Field{"cost", &SessionRunUsage::cost, kZero}, Field{"currency", &SessionRunUsage::currency, kEmpty});
// The three optional flags use kAbsent where the plain bools use kZero, because an optional
// holding false is a known answer and differs from one that holds nothing.
KESTRUNE_JSON_RECORD(SessionRunUsage, kRunFields, "sessionRunUsage")

constexpr auto kCapabilityFields = json::Fields(
    Field{"kind", &SessionCapabilityUsageEvent::kind}, Field{"name", &SessionCapabilityUsageEvent::name},
    Field{"profile", &SessionCapabilityUsageEvent::profile, kEmpty},
    Field{"usedAt", &SessionCapabilityUsageEvent::used_at},
    Field{"resultKnown", &SessionCapabilityUsageEvent::result_known, kAbsent},
    Field{"durationKnown", &SessionCapabilityUsageEvent::duration_known, kAbsent},
    Field{"failed", &SessionCapabilityUsageEvent::failed, kZero},
    Field{"durationMs", &SessionCapabilityUsageEvent::duration_ms, kZero});
// sequence has no entry in the table, so an event decoded into a fresh struct has sequence 0
// whatever number it had when it was written.
KESTRUNE_JSON_RECORD(SessionCapabilityUsageEvent, kCapabilityFields, "sessionCapabilityUsageEvent")

constexpr auto kProfileCountFields = json::Fields(Field{"standard", &TelemetryProfileCounts::standard},
                                                  Field{"student", &TelemetryProfileCounts::student},
                                                  Field{"unknown", &TelemetryProfileCounts::unknown});
KESTRUNE_JSON_RECORD(TelemetryProfileCounts, kProfileCountFields, "telemetryProfileCounts")

constexpr auto kRetentionFields =
    json::Fields(Field{"droppedRuns", &TelemetryRetention::dropped_runs},
                 Field{"droppedCapabilityEvents", &TelemetryRetention::dropped_capability_events},
                 Field{"newestDroppedAt", &TelemetryRetention::newest_dropped_at},
                 Field{"oldestRetainedAt", &TelemetryRetention::oldest_retained_at},
                 Field{"namesDropped", &TelemetryRetention::names_dropped},
                 Field{"correlationsDropped", &TelemetryRetention::correlations_dropped},
                 Field{"legacyReadFilesDropped", &TelemetryRetention::legacy_read_files_dropped});
KESTRUNE_JSON_RECORD(TelemetryRetention, kRetentionFields, "telemetryRetention")

constexpr auto kReadFileFields = json::Fields(
    Field{"path", &ReadFileRecord::path}, Field{"turn", &ReadFileRecord::turn},
    Field{"time", &ReadFileRecord::time}, Field{"offset", &ReadFileRecord::offset, kZero},
    Field{"limit", &ReadFileRecord::limit, kZero}, Field{"truncated", &ReadFileRecord::truncated, kZero});
// Both record macros take the same table under different labels, so a change to a key or its Omit
// rule affects both forms.
KESTRUNE_JSON_RECORD(ReadFileRecord, kReadFileFields, "readFileRecord")
KESTRUNE_WIRE_RECORD(ReadFileRecord, kReadFileFields, "ReadFileRecord");

// This table serves the record macro and EncodeSnapshot alike. readFiles names no Omit rule,
// unlike the two bounded histories runs and capabilityEvents.
constexpr auto kSnapshotFields = json::Fields(
    Field{"version", &TabTelemetrySnapshot::version}, Field{"generation", &TabTelemetrySnapshot::generation},
    Field{"historyUnknown", &TabTelemetrySnapshot::history_unknown},
    Field{"readFiles", &TabTelemetrySnapshot::read_files}, Field{"usage", &TabTelemetrySnapshot::usage},
    Field{"runs", &TabTelemetrySnapshot::runs, kEmpty},
    Field{"capabilityEvents", &TabTelemetrySnapshot::capability_events, kEmpty},
    Field{"retention", &TabTelemetrySnapshot::retention});
KESTRUNE_JSON_RECORD(TabTelemetrySnapshot, kSnapshotFields, "tabTelemetrySnapshot")

TabTelemetrySnapshot EmptyUnknownSnapshot() {
  TabTelemetrySnapshot snapshot;
  // The only departure from the defaults: version is already kSnapshotVersion through its
  // initializer, and generation stays 0.
  snapshot.history_unknown = true;
  return snapshot;
}

Result<std::string> EncodeSnapshot(const TabTelemetrySnapshot& snapshot) {
  std::string out;
  // On failure TRY returns the error at once, so the partly filled string is dropped and never
  // reaches the caller.
  TRY(json::Append(out, snapshot, kSnapshotFields));
  return out;
}

}  // namespace kestrune::desktop::telemetry
