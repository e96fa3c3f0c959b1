/*
 * Defines the JSON form of the overview records through constant field tables. Each table pairs
 * JSON keys with member pointers and, for some fields, a rule for leaving them out. The record
 * macros bind the tables to their types, and the two Marshal functions pass the view's and the
 * cached value's tables to json::Append directly. Those two tables share one tail, so the computed
 * part has the same keys in both. SettingsHealthItem stands apart and builds items from the code
 * table in the header.
 */
#include "desktop/overview/view.h"

#include <tuple>

#include "base/json_shape.h"
#include "base/json_table.h"

namespace kestrune::desktop::overview {
namespace {

using json::Field;
using json::Omit;

// "value" stays even when unknown, so a reader always finds the key. Known(5) gives {"value":5},
// while Unknown("usage_unknown", 3) gives
// {"value":null,"lowerBound":3,"unknownReason":"usage_unknown"}.
constexpr auto kNullableInt64Fields =
    json::Fields(Field{"value", &SettingsNullableInt64View::value, Omit::kNever},
                 Field{"lowerBound", &SettingsNullableInt64View::lower_bound, Omit::kAbsent},
                 Field{"unknownReason", &SettingsNullableInt64View::unknown_reason, Omit::kEmpty});

// Rates and amounts have no lower bound, so an unknown one carries just its reason:
// {"value":null,"unknownReason":"pricing_unknown"}.
constexpr auto kNullableFloat64Fields =
    json::Fields(Field{"value", &SettingsNullableFloat64View::value, Omit::kNever},
                 Field{"unknownReason", &SettingsNullableFloat64View::unknown_reason, Omit::kEmpty});

// Each total is itself a nullable record, so an unknown one appears as an object with its reason,
// not as a bare null.
constexpr auto kTotalsFields = json::Fields(Field{"totalTokens", &SettingsOverviewTotalsView::total_tokens},
                                            Field{"cacheHitRate", &SettingsOverviewTotalsView::cache_hit_rate},
                                            Field{"taskCount", &SettingsOverviewTotalsView::task_count},
                                            Field{"longestTaskMs", &SettingsOverviewTotalsView::longest_task_ms},
                                            Field{"activeDays", &SettingsOverviewTotalsView::active_days},
                                            Field{"currentStreakDays", &SettingsOverviewTotalsView::current_streak_days},
                                            Field{"longestStreakDays", &SettingsOverviewTotalsView::longest_streak_days},
                                            Field{"recoveryCount", &SettingsOverviewTotalsView::recovery_count});

// Buckets are part of the cached value as well as the view, so renaming a key here also changes
// what the persisted cache holds.
constexpr auto kBucketFields = json::Fields(Field{"key", &SettingsActivityBucketView::key},
                                            Field{"startAt", &SettingsActivityBucketView::start_at},
                                            Field{"endAt", &SettingsActivityBucketView::end_at},
                                            Field{"totalTokens", &SettingsActivityBucketView::total_tokens},
                                            Field{"taskCount", &SettingsActivityBucketView::task_count},
                                            Field{"model", &SettingsActivityBucketView::model},
                                            Field{"cost", &SettingsActivityBucketView::cost},
                                            Field{"currency", &SettingsActivityBucketView::currency});

// One table serves the models, tools, skills and mcpServers lists; "kind" tells their entries
// apart. The count is a plain number without an unknown state, which fits
// SettingsOverviewRankAccumulator::Finish: it leaves out a name whose slot overflowed.
constexpr auto kRankFields = json::Fields(Field{"kind", &SettingsRankView::kind}, Field{"name", &SettingsRankView::name},
                                          Field{"count", &SettingsRankView::count},
                                          Field{"failures", &SettingsRankView::failures},
                                          Field{"successRate", &SettingsRankView::success_rate});

// An item without a page to point to has no "action" key: history_truncated yields only code and
// severity, while cache_hit_low also yields "action":"models".
constexpr auto kHealthItemFields = json::Fields(Field{"code", &SettingsHealthItemView::code},
                                                Field{"severity", &SettingsHealthItemView::severity},
                                                Field{"action", &SettingsHealthItemView::action, Omit::kEmpty});

// The fields from "partial" on, in the same order in the view and the cached value.
template <class R>
constexpr auto SettingsOverviewComputedTail() {
  // The template arguments are spelled out because these members belong to the base
  // SettingsOverviewComputed: &R::partial has the base's pointer type, and deduction would yield a
  // field of the base instead of R. A member added to the base reaches the JSON only if it is
  // listed here or in both tables below, as updated_at is.
  return json::Fields(Field<R, bool>{"partial", &R::partial},
                      Field<R, std::vector<std::string>>{"partialReasons", &R::partial_reasons},
                      Field<R, int64_t>{"skippedRecords", &R::skipped_records},
                      Field<R, SettingsOverviewTotalsView>{"totals", &R::totals},
                      Field<R, std::vector<SettingsActivityBucketView>>{"buckets", &R::buckets},
                      Field<R, std::vector<SettingsRankView>>{"models", &R::models},
                      Field<R, std::vector<SettingsRankView>>{"tools", &R::tools},
                      Field<R, std::vector<SettingsRankView>>{"skills", &R::skills},
                      Field<R, std::vector<SettingsRankView>>{"mcpServers", &R::mcp_servers},
                      Field<R, std::vector<SettingsHealthItemView>>{"health", &R::health});
}

// The fields that belong to one answer come first, then the shared tail. updatedAt stands here and
// not in the tail because it precedes cacheHit and refreshing.
constexpr auto kViewFields = std::tuple_cat(
    json::Fields(Field<SettingsOverviewView, std::string>{"requestKey", &SettingsOverviewView::request_key},
                 Field<SettingsOverviewView, uint64_t>{"generation", &SettingsOverviewView::generation},
                 Field<SettingsOverviewView, int64_t>{"generatedAt", &SettingsOverviewView::generated_at},
                 Field<SettingsOverviewView, int64_t>{"updatedAt", &SettingsOverviewView::updated_at},
                 Field<SettingsOverviewView, bool>{"cacheHit", &SettingsOverviewView::cache_hit},
                 Field<SettingsOverviewView, bool>{"refreshing", &SettingsOverviewView::refreshing}),
    SettingsOverviewComputedTail<SettingsOverviewView>());

// Has no requestKey, generation, cacheHit or refreshing, so code that turns a cached value into a
// view has to set those itself.
constexpr auto kCachedValueFields = std::tuple_cat(
    json::Fields(
        Field<SettingsOverviewCachedValue, int64_t>{"generatedAt", &SettingsOverviewCachedValue::generated_at},
        Field<SettingsOverviewCachedValue, int64_t>{"updatedAt", &SettingsOverviewCachedValue::updated_at}),
    SettingsOverviewComputedTail<SettingsOverviewCachedValue>());

}  // namespace

KESTRUNE_JSON_RECORD(SettingsNullableInt64View, kNullableInt64Fields, "SettingsNullableInt64View")
KESTRUNE_WIRE_RECORD(SettingsNullableInt64View, kNullableInt64Fields, "SettingsNullableInt64View");
KESTRUNE_JSON_RECORD(SettingsNullableFloat64View, kNullableFloat64Fields, "SettingsNullableFloat64View")
KESTRUNE_WIRE_RECORD(SettingsNullableFloat64View, kNullableFloat64Fields, "SettingsNullableFloat64View");
KESTRUNE_JSON_RECORD(SettingsOverviewTotalsView, kTotalsFields, "SettingsOverviewTotalsView")
KESTRUNE_WIRE_RECORD(SettingsOverviewTotalsView, kTotalsFields, "SettingsOverviewTotalsView");
KESTRUNE_JSON_RECORD(SettingsActivityBucketView, kBucketFields, "SettingsActivityBucketView")
KESTRUNE_WIRE_RECORD(SettingsActivityBucketView, kBucketFields, "SettingsActivityBucketView");
KESTRUNE_JSON_RECORD(SettingsRankView, kRankFields, "SettingsRankView")
KESTRUNE_WIRE_RECORD(SettingsRankView, kRankFields, "SettingsRankView");
KESTRUNE_JSON_RECORD(SettingsHealthItemView, kHealthItemFields, "SettingsHealthItemView")
KESTRUNE_WIRE_RECORD(SettingsHealthItemView, kHealthItemFields, "SettingsHealthItemView");
KESTRUNE_JSON_RECORD(SettingsOverviewView, kViewFields, "SettingsOverviewView")
KESTRUNE_WIRE_RECORD(SettingsOverviewView, kViewFields, "SettingsOverviewView");
// The cached value gets no KESTRUNE_WIRE_RECORD, unlike the records above: it is kept in memory
// and on disk, and the page receives the view instead.
KESTRUNE_JSON_RECORD(SettingsOverviewCachedValue, kCachedValueFields, "settingsOverviewCachedValue")

Result<std::string> MarshalSettingsOverviewView(const SettingsOverviewView& v) {
  std::string out;
  // TRY leaves the function on an error, so a partly written string is not returned.
  TRY(json::Append(out, v, kViewFields));
  return out;
}

// Uses the shorter table, so two views that differ only in their request fields share the same
// cached bytes.
Result<std::string> MarshalSettingsOverviewCachedValue(const SettingsOverviewCachedValue& v) {
  std::string out;
  TRY(json::Append(out, v, kCachedValueFields));
  return out;
}

// Compares codes exactly, case included, and takes severity and action from the table, so callers
// cannot pair a code with the wrong ones. "recovery_detected" gives severity "info" and an empty
// action, which the JSON then leaves out.
std::optional<SettingsHealthItemView> SettingsHealthItem(std::string_view code) {
  for (const SettingsHealthCode& c : kSettingsHealthCodes) {
    // The table holds views, so the strings are copied and the item owns its text.
    if (c.code == code) return SettingsHealthItemView{std::string(c.code), std::string(c.severity), std::string(c.action)};
  }
  return std::nullopt;
}

}  // namespace kestrune::desktop::overview
