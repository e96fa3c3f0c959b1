// A session's usage record in the form its sidecar file holds it: the totals of the
// session and of each usage source, the completed runs, the capability uses and the
// counters that say what the bounded histories had to drop. The same types hold the
// live record of a tab (record.h), which adds only fields kept in memory.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kestrune::desktop::telemetry {

// Every writer writes this version; older ones are still read.
inline constexpr int64_t kSnapshotVersion = 4;

// Token counts of some replies.
struct UsageTokens {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  int64_t reasoning_tokens = 0;
  int64_t cache_hit_tokens = 0;
  int64_t cache_miss_tokens = 0;
  int64_t request_count = 0;
};

// What those replies cost, in session_currency, a symbol such as "¥" or "$";
// session_cost_usd is always the same number (no conversion takes place). Once mixed
// or incomplete, no cost is given.
struct UsageCost {
  double session_cost = 0;
  std::string session_currency;
  double session_cost_usd = 0;
  bool mixed_currency = false;
  bool pricing_incomplete = false;
};

// The totals of one usage source ("executor", "planner", ...).
struct UsageSourceStats : UsageTokens, UsageCost {};

// The last cumulative cache counts a source reported; memory only.
struct SourceSessionCacheCounters {
  int64_t hit = 0;
  int64_t miss = 0;
};

struct SessionUsageStats : UsageTokens, UsageCost {
  int64_t elapsed_ms = 0;  // spent in turns
  std::map<std::string, UsageSourceStats> sources;

  // Never written: when the running turn started (Unix ms, 0 when none) and the
  // cumulative cache counts each source last reported.
  int64_t active_turn_started_at = 0;
  std::map<std::string, SourceSessionCacheCounters> source_session_cache;
};

// One completed turn. The three optional flags are absent in runs taken over from
// older files, where absent means unknown.
struct SessionRunUsage {
  int64_t completed_at = 0;  // Unix ms
  int64_t duration_ms = 0;
  std::string model;
  std::string profile;
  std::string outcome;  // "completed", "failed" or "cancelled"
  std::string failure_code;
  bool can_resume = false;
  bool recovery_attempted = false;
  bool final_summary_failed = false;
  int64_t request_count = 0;
  std::optional<bool> usage_known;
  std::optional<bool> pricing_known;
  std::optional<bool> mixed_currency;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t cache_hit_tokens = 0;
  int64_t cache_miss_tokens = 0;
  double cost = 0;
  std::string currency;
};

// One call whose capability reference names an MCP server, a tool or a skill.
struct SessionCapabilityUsageEvent {
  std::string kind;  // "mcp", "tool" or "skill"
  std::string name;
  std::string profile;
  int64_t used_at = 0;  // Unix ms of the dispatch
  std::optional<bool> result_known;
  std::optional<bool> duration_known;
  bool failed = false;
  int64_t duration_ms = 0;
  // Never written: the event's number within its tab, by which a result finds it.
  uint64_t sequence = 0;
};

struct TelemetryProfileCounts {
  int64_t standard = 0;
  int64_t student = 0;
  int64_t unknown = 0;
};

// How much the bounded histories and the name rule had to give up.
struct TelemetryRetention {
  TelemetryProfileCounts dropped_runs;
  TelemetryProfileCounts dropped_capability_events;
  int64_t newest_dropped_at = 0;   // Unix ms of the newest record ever dropped
  int64_t oldest_retained_at = 0;  // Unix ms of the oldest record held; 0 when none
  int64_t names_dropped = 0;
  int64_t correlations_dropped = 0;
  int64_t legacy_read_files_dropped = 0;
};

// A read-file record; only older files hold them, and they are counted and dropped.
struct ReadFileRecord {
  std::string path;
  int64_t turn = 0;
  int64_t time = 0;
  int64_t offset = 0;
  int64_t limit = 0;
  bool truncated = false;
};

struct TabTelemetrySnapshot {
  int64_t version = kSnapshotVersion;
  uint64_t generation = 0;
  bool history_unknown = false;
  std::vector<ReadFileRecord> read_files;
  SessionUsageStats usage;
  std::vector<SessionRunUsage> runs;                           // oldest first
  std::vector<SessionCapabilityUsageEvent> capability_events;  // oldest first
  TelemetryRetention retention;
};

// An empty record of the current version whose history is unknown: what a session
// starts from when its file is missing or unusable.
TabTelemetrySnapshot EmptyUnknownSnapshot();

// The sidecar's compact JSON, keys in the file's order, as Go writes it. Fails only
// on a cost that JSON cannot hold (NaN, infinities).
Result<std::string> EncodeSnapshot(const TabTelemetrySnapshot& snapshot);

void to_json(Json& j, const UsageSourceStats& v);
Error FromJson(const Json& j, UsageSourceStats* out);
Error FromJson(const Json& j, std::map<std::string, UsageSourceStats>* out);
void to_json(Json& j, const SessionUsageStats& v);
Error FromJson(const Json& j, SessionUsageStats* out);
void to_json(Json& j, const SessionRunUsage& v);
Error FromJson(const Json& j, SessionRunUsage* out);
void to_json(Json& j, const SessionCapabilityUsageEvent& v);
Error FromJson(const Json& j, SessionCapabilityUsageEvent* out);
void to_json(Json& j, const TelemetryProfileCounts& v);
Error FromJson(const Json& j, TelemetryProfileCounts* out);
void to_json(Json& j, const TelemetryRetention& v);
Error FromJson(const Json& j, TelemetryRetention* out);
void to_json(Json& j, const ReadFileRecord& v);
Error FromJson(const Json& j, ReadFileRecord* out);
void to_json(Json& j, const TabTelemetrySnapshot& v);
Error FromJson(const Json& j, TabTelemetrySnapshot* out);

}  // namespace kestrune::desktop::telemetry
