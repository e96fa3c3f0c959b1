// The overview the settings page shows, as records with their JSON form: totals,
// periods, rankings and health items, every number known or unknown with a reason;
// the cached value the job manager keeps and the persisted cache writes; and the two
// code tables, the reasons of unknown values and the health items. The aggregation
// fills them; these records only fix their shape and bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kestrune::desktop::overview {

// A count: known, or unknown with a reason and perhaps the partial count seen.
struct SettingsNullableInt64View {
  std::optional<int64_t> value;        // written as null when unknown
  std::optional<int64_t> lower_bound;  // only for an unknown value; left out when absent
  std::string unknown_reason;          // left out when empty

  static SettingsNullableInt64View Known(int64_t v) { return {v, std::nullopt, ""}; }
  static SettingsNullableInt64View Unknown(std::string_view reason,
                                           std::optional<int64_t> lower_bound = std::nullopt) {
    return {std::nullopt, lower_bound, std::string(reason)};
  }
};

// A rate or an amount, known or unknown with a reason.
struct SettingsNullableFloat64View {
  std::optional<double> value;
  std::string unknown_reason;

  static SettingsNullableFloat64View Known(double v) { return {v, ""}; }
  static SettingsNullableFloat64View Unknown(std::string_view reason) { return {std::nullopt, std::string(reason)}; }
};

struct SettingsOverviewTotalsView {
  SettingsNullableInt64View total_tokens;
  SettingsNullableFloat64View cache_hit_rate;
  SettingsNullableInt64View task_count;
  SettingsNullableInt64View longest_task_ms;
  SettingsNullableInt64View active_days;
  SettingsNullableInt64View current_streak_days;
  SettingsNullableInt64View longest_streak_days;
  SettingsNullableInt64View recovery_count;
};

// One period (day, week or month); times are Unix milliseconds of local midnights.
struct SettingsActivityBucketView {
  std::string key;
  int64_t start_at = 0;
  int64_t end_at = 0;
  SettingsNullableInt64View total_tokens;
  SettingsNullableInt64View task_count;
  std::string model;  // the most used model; empty when none or unknown
  SettingsNullableFloat64View cost;
  std::string currency;  // empty whenever the cost is unknown or not applicable
};

struct SettingsRankView {
  std::string kind;  // "model", "tool", "skill" or "mcp"
  std::string name;
  int64_t count = 0;
  SettingsNullableInt64View failures;
  SettingsNullableFloat64View success_rate;
};

struct SettingsHealthItemView {
  std::string code;
  std::string severity;  // "info" or "warning"
  std::string action;    // the settings page the item points to; left out when empty
};

// What the aggregation computes: the part of an overview shared by the view and the
// cached value. Every list is written as an array, also when empty.
struct SettingsOverviewComputed {
  int64_t updated_at = 0;
  bool partial = false;
  std::vector<std::string> partial_reasons;
  int64_t skipped_records = 0;
  SettingsOverviewTotalsView totals;
  std::vector<SettingsActivityBucketView> buckets;
  std::vector<SettingsRankView> models;
  std::vector<SettingsRankView> tools;
  std::vector<SettingsRankView> skills;
  std::vector<SettingsRankView> mcp_servers;
  std::vector<SettingsHealthItemView> health;
};

// The overview as the page receives it.
struct SettingsOverviewView : SettingsOverviewComputed {
  std::string request_key;
  uint64_t generation = 0;
  int64_t generated_at = 0;
  bool cache_hit = false;
  bool refreshing = false;
};

// The overview without its request-specific fields, as kept in memory and on disk.
struct SettingsOverviewCachedValue : SettingsOverviewComputed {
  int64_t generated_at = 0;
};

void to_json(Json& j, const SettingsNullableInt64View& v);
Error FromJson(const Json& j, SettingsNullableInt64View* out);
void to_json(Json& j, const SettingsNullableFloat64View& v);
Error FromJson(const Json& j, SettingsNullableFloat64View* out);
void to_json(Json& j, const SettingsOverviewTotalsView& v);
Error FromJson(const Json& j, SettingsOverviewTotalsView* out);
void to_json(Json& j, const SettingsActivityBucketView& v);
Error FromJson(const Json& j, SettingsActivityBucketView* out);
void to_json(Json& j, const SettingsRankView& v);
Error FromJson(const Json& j, SettingsRankView* out);
void to_json(Json& j, const SettingsHealthItemView& v);
Error FromJson(const Json& j, SettingsHealthItemView* out);
void to_json(Json& j, const SettingsOverviewView& v);
Error FromJson(const Json& j, SettingsOverviewView* out);
void to_json(Json& j, const SettingsOverviewCachedValue& v);
Error FromJson(const Json& j, SettingsOverviewCachedValue* out);

// The compact bytes of a value, as Marshal writes them.
Result<std::string> MarshalSettingsOverviewView(const SettingsOverviewView& v);
Result<std::string> MarshalSettingsOverviewCachedValue(const SettingsOverviewCachedValue& v);

// Reasons of unknown values.
inline constexpr std::string_view kValueReasonNumericOverflow = "numeric_overflow";
inline constexpr std::string_view kValueReasonHistoryTruncated = "history_truncated";
inline constexpr std::string_view kValueReasonUsageUnknown = "usage_unknown";
inline constexpr std::string_view kValueReasonInsufficientSamples = "insufficient_samples";
inline constexpr std::string_view kValueReasonDurationUnknown = "duration_unknown";
inline constexpr std::string_view kValueReasonRecoveryProfileUnknown = "recovery_profile_unknown";
inline constexpr std::string_view kValueReasonNotApplicable = "not_applicable";
inline constexpr std::string_view kValueReasonResultUnknown = "result_unknown";
inline constexpr std::string_view kValueReasonMixedCurrency = "mixed_currency";
inline constexpr std::string_view kValueReasonPricingUnknown = "pricing_unknown";

// The health items: each code with its severity and the page it points to.
struct SettingsHealthCode {
  std::string_view code;
  std::string_view severity;
  std::string_view action;
};
inline constexpr SettingsHealthCode kSettingsHealthCodes[] = {
    {"cache_hit_low", "warning", "models"},
    {"history_truncated", "warning", ""},
    {"pricing_incomplete", "warning", "models"},
    {"recovery_detected", "info", ""},
    {"tool_failure_rate_high", "warning", ""},
    {"usage_incomplete", "warning", ""},
};

// The item of a health code of the table; nullopt for any other code.
std::optional<SettingsHealthItemView> SettingsHealthItem(std::string_view code);

}  // namespace kestrune::desktop::overview
