/*
 * Pins the exact JSON text that the overview's view types write. Whole strings are compared, so a
 * moved key, a dropped key or a null written another way fails a test. Single values are checked
 * from a table first, then a full view and a cached value. The last two share SampleTotals and its
 * expected text kSampleTotalsBytes, so those two have to be edited together. The cached value is
 * also parsed, decoded and written again, which shows that its bytes are enough to rebuild it.
 */
#include "desktop/overview/view.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace kestrune::desktop::overview {
namespace {

std::string ViewBytes(const Json& j) {
  return MustMarshal(j);
}

// Zero and unknown must stay apart: a known 0 writes "value":0, while an unknown writes null with
// its reason. The same holds for the bound, which is left out when none is given but written as
// "lowerBound":0 when the bound is zero. A health item with an empty action has no "action" key.
TEST(SettingsOverviewView, NullableValuesWriteValueReasonAndBound) {
  struct Case {
    Json value;
    std::string_view want;
  };
  const Case cases[] = {
      {Json(SettingsNullableInt64View::Known(42)), R"({"value":42})"},
      {Json(SettingsNullableInt64View::Known(0)), R"({"value":0})"},
      {Json(SettingsNullableInt64View::Unknown("usage_unknown")), R"({"value":null,"unknownReason":"usage_unknown"})"},
      {Json(SettingsNullableInt64View::Unknown("history_truncated", 17)),
       R"({"value":null,"lowerBound":17,"unknownReason":"history_truncated"})"},
      {Json(SettingsNullableInt64View::Unknown("numeric_overflow", 0)),
       R"({"value":null,"lowerBound":0,"unknownReason":"numeric_overflow"})"},
      {Json(SettingsNullableFloat64View::Known(0.25)), R"({"value":0.25})"},
      {Json(SettingsNullableFloat64View::Unknown("insufficient_samples")),
       R"({"value":null,"unknownReason":"insufficient_samples"})"},
      {Json(SettingsHealthItemView{"recovery_detected", "info", ""}), R"({"code":"recovery_detected","severity":"info"})"},
      {Json(*SettingsHealthItem("cache_hit_low")), R"({"code":"cache_hit_low","severity":"warning","action":"models"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(ViewBytes(c.value), c.want);
  // A code without an item gives an empty result, so dereferencing SettingsHealthItem directly, as
  // these tests do, is valid only for codes it knows.
  EXPECT_FALSE(SettingsHealthItem("not_a_code"));
}

// Mixes the forms a total can take: known, known zero, unknown without a bound and unknown with
// one. A change to any value here needs the same change in kSampleTotalsBytes.
SettingsOverviewTotalsView SampleTotals() {
  SettingsOverviewTotalsView t;
  t.total_tokens = SettingsNullableInt64View::Known(1200);
  t.cache_hit_rate = SettingsNullableFloat64View::Unknown("insufficient_samples");
  t.task_count = SettingsNullableInt64View::Known(3);
  t.longest_task_ms = SettingsNullableInt64View::Unknown("duration_unknown", 900);
  t.active_days = SettingsNullableInt64View::Known(2);
  t.current_streak_days = SettingsNullableInt64View::Known(1);
  t.longest_streak_days = SettingsNullableInt64View::Known(2);
  t.recovery_count = SettingsNullableInt64View::Known(0);
  return t;
}

constexpr std::string_view kSampleTotalsBytes =
    R"({"totalTokens":{"value":1200},"cacheHitRate":{"value":null,"unknownReason":"insufficient_samples"},)"
    R"("taskCount":{"value":3},"longestTaskMs":{"value":null,"lowerBound":900,"unknownReason":"duration_unknown"},)"
    R"("activeDays":{"value":2},"currentStreakDays":{"value":1},"longestStreakDays":{"value":2},)"
    R"("recoveryCount":{"value":0}})";

TEST(SettingsOverviewView, EmptyListsAreArraysAndKeysKeepTheirOrder) {
  // The lists and flags are left unset on purpose, so the expected text shows their defaults: []
  // and false, not null or a missing key.
  SettingsOverviewView view;
  view.request_key = "ov1:30d:day:all";
  view.generation = 7;
  view.generated_at = 1767225600000;
  view.updated_at = 0;
  view.totals = SampleTotals();
  const auto bytes = MarshalSettingsOverviewView(view);
  ASSERT_TRUE(bytes) << bytes.error().Text();
  EXPECT_EQ(*bytes, std::string(R"({"requestKey":"ov1:30d:day:all","generation":7,"generatedAt":1767225600000,)") +
                        R"("updatedAt":0,"cacheHit":false,"refreshing":false,"partial":false,"partialReasons":[],)" +
                        R"("skippedRecords":0,"totals":)" + std::string(kSampleTotalsBytes) +
                        R"(,"buckets":[],"models":[],"tools":[],"skills":[],"mcpServers":[],"health":[]})");
  // The generic conversion and the dedicated marshaller must give the same bytes, or a view would
  // look different depending on which one wrote it.
  EXPECT_EQ(ViewBytes(Json(view)), *bytes);
}

TEST(SettingsOverviewView, TheCachedValueHoldsTheComputedFieldsInOrder) {
  SettingsOverviewCachedValue v;
  // The two times differ by 100123 ms, so swapping the fields would show in the bytes.
  v.generated_at = 1767225600123;
  v.updated_at = 1767225500000;
  v.partial = true;
  v.partial_reasons = {"history_truncated"};
  v.skipped_records = 2;
  v.totals = SampleTotals();
  SettingsActivityBucketView bucket;
  bucket.key = "2026-01-01";
  // The bucket spans 86400000 ms, exactly one day. It starts an hour before midnight UTC, so its
  // key is the local date at one hour east of UTC.
  bucket.start_at = 1767222000000;
  bucket.end_at = 1767308400000;
  bucket.total_tokens = SettingsNullableInt64View::Known(1200);
  bucket.task_count = SettingsNullableInt64View::Known(3);
  bucket.model = "m1";
  bucket.cost = SettingsNullableFloat64View::Known(0.5);
  bucket.currency = "$";
  v.buckets = {bucket};
  v.models = {SettingsRankView{"model", "m1", 3, SettingsNullableInt64View::Unknown("not_applicable"),
                               SettingsNullableFloat64View::Unknown("not_applicable")}};
  v.tools = {SettingsRankView{"tool", "read_file", 12, SettingsNullableInt64View::Known(1),
                              SettingsNullableFloat64View::Known(0.9)}};
  // One code carries an action and the other does not, so both shapes appear within one list.
  v.health = {*SettingsHealthItem("history_truncated"), *SettingsHealthItem("pricing_incomplete")};
  const auto bytes = MarshalSettingsOverviewCachedValue(v);
  ASSERT_TRUE(bytes) << bytes.error().Text();
  const std::string want =
      std::string(R"({"generatedAt":1767225600123,"updatedAt":1767225500000,"partial":true,)") +
      R"("partialReasons":["history_truncated"],"skippedRecords":2,"totals":)" + std::string(kSampleTotalsBytes) +
      R"(,"buckets":[{"key":"2026-01-01","startAt":1767222000000,"endAt":1767308400000,)" +
      R"("totalTokens":{"value":1200},"taskCount":{"value":3},"model":"m1","cost":{"value":0.5},"currency":"$"}],)" +
      R"("models":[{"kind":"model","name":"m1","count":3,"failures":{"value":null,"unknownReason":"not_applicable"},)" +
      R"("successRate":{"value":null,"unknownReason":"not_applicable"}}],)" +
      R"("tools":[{"kind":"tool","name":"read_file","count":12,"failures":{"value":1},"successRate":{"value":0.9}}],)" +
      R"("skills":[],"mcpServers":[],)" +
      R"("health":[{"code":"history_truncated","severity":"warning"},)" +
      R"({"code":"pricing_incomplete","severity":"warning","action":"models"}]})";
  EXPECT_EQ(*bytes, want);

  // The bytes read back into the same value.
  const auto parsed = ParseJson(*bytes);
  ASSERT_TRUE(parsed);
  SettingsOverviewCachedValue back;
  ASSERT_TRUE(FromJson(*parsed, &back).ok());
  const auto again = MarshalSettingsOverviewCachedValue(back);
  ASSERT_TRUE(again);
  // Comparing the second writing with the same text covers the nested lists and unknown values
  // too, without needing an equality operator on the types.
  EXPECT_EQ(*again, want);
}

}  // namespace
}  // namespace kestrune::desktop::overview
