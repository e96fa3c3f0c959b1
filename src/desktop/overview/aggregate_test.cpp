/*
 * Tests the aggregation of session records into the settings overview, and the exact cost sum,
 * name ranking and calendar helpers it rests on. Small builders make ordinary runs, tool uses,
 * sessions and requests, which a test then changes in one respect; Aggregate passes them through
 * setup, Consume and Finish and returns the computed view. Checks either compare single fields of
 * that view or compare whole views as marshalled bytes, which shows that order, batching and
 * summaries leave no trace. The zone comes from the environment at each call, so a test must
 * choose it before it computes any local time.
 */
#include "desktop/overview/aggregate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/format.h"
#include "base/strings.h"

namespace kestrune::desktop::overview {
namespace {

using Rec = SettingsOverviewSessionRecord;
using AggRunRecord = SettingsOverviewRunRecord;
using Cap = SettingsOverviewCapabilityRecord;

constexpr int64_t kAggMax = std::numeric_limits<int64_t>::max();

// Unix milliseconds of a local clock time in the zone TZ names now.
int64_t AggLocal(int y, int m, int d, int hh = 12, int mm = 0) {
  // The zone is read here and not kept, so the same arguments give other instants after UseZone.
  // Times computed before a change of zone must not be mixed with later ones.
  const LocalZone zone = LocalZone::Current();
  const std::optional<Time> midnight = zone.Midnight(std::chrono::year{y} / m / d);
  // The hours are elapsed time added to midnight, not a reading of the clock. They agree on a
  // 24-hour day; on 2026-03-29 in Berlin, which has 23 hours, hh = 23 is already Monday's
  // midnight.
  return midnight->UnixMilli() + (static_cast<int64_t>(hh) * 60 + mm) * 60000;
}

// The plain run that tests start from: known usage and price, a one-second duration, 0.5 USD, and
// all its tokens in prompt_tokens. Each field a check could stumble over is set, so a test that
// changes one field sees the effect of that field alone. Expected sums such as 20 tokens or a cost
// of 1.0 are multiples of these defaults.
AggRunRecord AggRun(int64_t at, int64_t tokens = 10) {
  AggRunRecord r;
  r.completed_at = at;
  r.duration_ms = 1000;
  r.duration_present = true;
  r.model = "m1";
  r.profile = SettingsOverviewRunProfile::kStandard;
  r.outcome = SettingsOverviewRunOutcome::kCompleted;
  r.request_count = 1;
  r.usage_known = true;
  r.pricing_known = true;
  r.mixed_currency = false;
  r.prompt_tokens = tokens;
  r.cost = 0.5;
  r.currency = "USD";
  return r;
}

// known and failed are independent here, so a test can build a use that is marked failed while its
// result is not known. Such a use must not count as a failure.
Cap AggTool(int64_t at, std::string name = "bash", bool known = true, bool failed = false) {
  Cap c;
  c.kind = "tool";
  c.name = std::move(name);
  c.profile = "standard";
  c.used_at = at;
  c.result_known = known;
  c.failed = failed;
  return c;
}

// A session with readable metadata and complete telemetry of these runs and uses.
Rec AggSession(int key, std::vector<AggRunRecord> runs, std::vector<Cap> caps = {}) {
  Rec r;
  // The low 24 bits of key spread over three bytes, so sessions stay distinct well past the 5000
  // that the largest test makes. Two calls with the same key make the same session on purpose,
  // which is how repeats are tested.
  r.session_key[0] = static_cast<uint8_t>(key & 0xFF);
  r.session_key[1] = static_cast<uint8_t>((key >> 8) & 0xFF);
  r.session_key[2] = static_cast<uint8_t>((key >> 16) & 0xFF);
  r.session_key[31] = 1;
  r.meta = SettingsOverviewRecordMeta{};
  // The state goes with the value beside it. The tests use 1 for a part that was read, 0 for
  // telemetry that does not exist and 2 for telemetry that could not be read, so a test that
  // resets telemetry must set telemetry_state too.
  r.meta_state = 1;
  SettingsOverviewTelemetryRecord t;
  t.version = 4;
  t.retention_present = true;
  t.retention_complete = true;
  // Zero means no timed item yet. Times of zero or less are passed over, or a run without a time
  // would become the oldest item and make the retention block disagree with the rest of the
  // session.
  int64_t oldest = 0;
  for (const AggRunRecord& run : runs) {
    if (run.completed_at > 0 && (oldest == 0 || run.completed_at < oldest)) oldest = run.completed_at;
  }
  for (const Cap& c : caps) {
    if (c.used_at > 0 && (oldest == 0 || c.used_at < oldest)) oldest = c.used_at;
  }
  // The oldest time must be taken before the runs and uses are moved into the telemetry below. It
  // has to be true to them, since a block whose newest dropped item is later than its oldest kept
  // one is treated as invalid.
  t.retention.oldest_retained_at = oldest;
  t.runs = std::move(runs);
  t.capability_events = std::move(caps);
  r.telemetry = std::move(t);
  r.telemetry_state = 1;
  return r;
}

// Values are passed on unchecked, which SetupRejectsBadInput needs in order to hand over ranges
// and profiles that the aggregation refuses.
NormalizedSettingsOverviewRequest AggRequest(std::string range, std::string granularity = "day",
                                             std::string profile = "all") {
  NormalizedSettingsOverviewRequest q;
  q.range = std::move(range);
  q.granularity = std::move(granularity);
  q.profile = std::move(profile);
  // The key is built from the members of q, since the parameters have been moved from by now.
  q.request_key = SettingsOverviewCanonicalKey(q.range, q.granularity, q.profile);
  return q;
}

// One input of the aggregation. The records go to Consume in their order; skipped and reasons are
// what the scan that found the records would report, and go to Finish. A test has to set now, as
// the range is counted back from it.
struct AggInput {
  NormalizedSettingsOverviewRequest request = AggRequest("30d");
  int64_t now = 0;
  std::vector<Rec> records;
  int64_t skipped = 0;
  std::vector<std::string> reasons;
};

// Runs the three steps in the order they need: set up with request, time and zone, consume each
// record, finish once. The zone is read at this point, so it must be the one the records' times
// were made in.
SettingsOverviewComputed Aggregate(const AggInput& in) {
  auto agg = NewSettingsOverviewAggregation(in.request, Time::UnixMilli(in.now), LocalZone::Current());
  // The message is evaluated only when the expectation fails, so error() is not asked of a good
  // result. An ASSERT can't be used here because the function returns a value; the next line
  // returns an empty view instead, and the test has failed already.
  EXPECT_TRUE(agg) << agg.error().Text();
  if (!agg) return {};
  for (const Rec& r : in.records) (*agg)->Consume(r);
  return (*agg)->Finish(in.skipped, in.reasons);
}

bool AggHas(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The codes keep the order of the view, so comparing the whole list with an expected one also
// shows that no other warning was raised.
std::vector<std::string> AggHealth(const SettingsOverviewComputed& c) {
  std::vector<std::string> out;
  for (const auto& h : c.health) out.push_back(h.code);
  return out;
}

// The pointer leads into c.buckets and is good only as long as c lives unchanged. It is null when
// no period has the key.
const SettingsActivityBucketView* AggBucket(const SettingsOverviewComputed& c, std::string_view key) {
  for (const auto& b : c.buckets) {
    if (b.key == key) return &b;
  }
  return nullptr;
}

// Every test runs in a named zone, set for its whole life since the C library reads
// TZ at each call.
class SettingsOverviewAggregationTest : public ::testing::Test {
 protected:
  // emplace ends the setting held before it makes the new one, so a test that calls this after
  // SetUp replaces UTC and does not stack a second setting on it.
  void UseZone(const std::string& tz) { env_.emplace("TZ", tz); }
  void SetUp() override { UseZone("UTC"); }
  void TearDown() override {
    // The setting is dropped first and the zone read afterwards; in the other order the last read
    // would still see the test's zone.
    env_.reset();
    (void)LocalZone::Current();
  }

 private:
  std::optional<ScopedEnv> env_;
};

// One input and the checks on its view. The input is a function, so its records are built when the
// case runs, inside its trace and in the zone that is set then.
struct AggCase {
  std::string name;
  std::function<AggInput()> input;
  std::function<void(const SettingsOverviewComputed&)> check;
};

// Each case builds an input, aggregates it and checks the fields it is about. All share a now of
// Wednesday 2026-06-17, 15:00 UTC, so the 30-day range begins on 2026-05-19 and expected keys can
// be counted by hand.
TEST_F(SettingsOverviewAggregationTest, EdgeCases) {
  const int64_t now = AggLocal(2026, 6, 17, 15);
  const std::vector<AggCase> cases = {
      {"30d holds today and the 29 days before; the future is ignored",
       [&] {
         AggInput in;
         in.now = now;
         // The edges on both sides: the first moment of 2026-05-19 and now itself count, while the
         // minute before the range and the minute after now do not. That leaves two runs of 10
         // tokens. The run after now is ignored without making the record a skipped one.
         in.records = {
             AggSession(1, {AggRun(AggLocal(2026, 5, 19, 0, 0)), AggRun(AggLocal(2026, 5, 18, 23, 59)),
                            AggRun(now + 60000), AggRun(now)})};
         return in;
       },
       [](const SettingsOverviewComputed& c) {
         EXPECT_EQ(c.totals.total_tokens.value, 20);
         EXPECT_EQ(c.skipped_records, 0);
         ASSERT_EQ(c.buckets.size(), 30u);
         EXPECT_EQ(c.buckets.front().key, "2026-05-19");
         EXPECT_EQ(c.buckets.back().key, "2026-06-17");
         EXPECT_FALSE(c.partial) << strings::Join(c.partial_reasons, ",");
       }},
      {"a Sunday run belongs to the week that began on Monday; keys by granularity",
       [&] {
         AggInput in;
         in.now = now;
         in.request = AggRequest("30d", "week");
         // Sunday is the last day of its week, so this run tells a Monday start from a Sunday
         // start: it belongs to 2026-06-08, not to a week keyed 2026-06-14.
         in.records = {AggSession(1, {AggRun(AggLocal(2026, 6, 14, 20))})};  // a Sunday
         return in;
       },
       [](const SettingsOverviewComputed& c) {
         const auto* b = AggBucket(c, "2026-06-08");
         ASSERT_NE(b, nullptr);
         EXPECT_EQ(b->task_count.value, 1);
         EXPECT_EQ(b->end_at - b->start_at, 7 * 86400000LL);
         // The first week starts on the Monday before the range's first day.
         EXPECT_EQ(c.buckets.front().key, "2026-05-18");
         EXPECT_EQ(c.buckets.back().key, "2026-06-15");
       }},
      {"a ranged month's first period starts before the range but holds only in-range runs",
       [&] {
         AggInput in;
         in.now = now;
         in.request = AggRequest("30d", "month");
         // Both runs are in May, but the range begins on 2026-05-19. The run of 2 May lies inside
         // the period that starts on 1 May and outside the range, so the period holds 10 tokens
         // and not 20.
         in.records = {AggSession(1, {AggRun(AggLocal(2026, 5, 2)), AggRun(AggLocal(2026, 5, 20))})};
         return in;
       },
       [&](const SettingsOverviewComputed& c) {
         ASSERT_EQ(c.buckets.size(), 2u);
         EXPECT_EQ(c.buckets[0].key, "2026-05");
         EXPECT_EQ(c.buckets[0].start_at, AggLocal(2026, 5, 1, 0));
         EXPECT_EQ(c.buckets[0].total_tokens.value, 10);
         EXPECT_EQ(c.buckets[1].key, "2026-06");
         // A period without runs has no cost to show, so it gives a reason instead of a cost of 0.
         EXPECT_EQ(c.buckets[1].cost.unknown_reason, "not_applicable");
       }},
      {"all without runs has no periods",
       [&] {
         AggInput in;
         in.now = now;
         in.request = AggRequest("all");
         // With "all" the periods reach back as far as the runs do, so a session without runs
         // gives no periods. A fixed range shows its empty periods, as the 30 periods of the first
         // case do.
         in.records = {AggSession(1, {})};
         return in;
       },
       [](const SettingsOverviewComputed& c) {
         EXPECT_TRUE(c.buckets.empty());
         EXPECT_EQ(c.totals.task_count.value, 0);
       }},
      {"all: runs before the period floor count in the totals only",
       [&] {
         AggInput in;
         in.now = now;
         in.request = AggRequest("all", "day");
         in.records = {AggSession(1, {AggRun(AggLocal(2020, 1, 1)), AggRun(AggLocal(2026, 6, 1))})};
         return in;
       },
       [](const SettingsOverviewComputed& c) {
         EXPECT_EQ(c.totals.total_tokens.value, 20);
         // At most 1200 periods are made, counted back from today. Ending on 2026-06-17 they begin
         // on 2023-03-06, so the run of 2020 has no period to go to, and bucket_limit tells the
         // reader that the periods add up to less than the total.
         EXPECT_EQ(c.buckets.size(), 1200u);
         EXPECT_EQ(c.buckets.back().key, "2026-06-17");
         EXPECT_TRUE(AggHas(c.partial_reasons, "bucket_limit"));
       }},
      {"a session seen twice counts once; a record without identity is skipped",
       [&] {
         AggInput in;
         in.now = now;
         // The two kinds of rejected record are treated differently: the repeat of session 1 is
         // dropped silently, while the record without identity raises skipped_records and gives a
         // reason.
         in.records = {AggSession(1, {AggRun(now - 1000)}), AggSession(1, {AggRun(now - 1000)}), Rec{}};
         return in;
       },
       [](const SettingsOverviewComputed& c) {
         EXPECT_EQ(c.totals.task_count.value, 1);
         EXPECT_EQ(c.totals.total_tokens.value, 10);
         EXPECT_EQ(c.skipped_records, 1);
         EXPECT_EQ(c.partial_reasons, std::vector<std::string>{"invalid_record"});
       }},
      {"an unknown outcome makes the session invalid; its other runs count",
       [&] {
         AggInput in;
         in.now = now;
         // Two invalid runs in one session, one by its outcome and one by its profile. Neither
         // adds its 10 tokens, and the session is counted as skipped once, although its good third
         // run is still counted.
         AggRunRecord timeout = AggRun(now - 1000);
         timeout.outcome = SettingsOverviewRunOutcome::kOther;
         AggRunRecord bad_profile = AggRun(now - 1000);
         bad_profile.profile = SettingsOverviewRunProfile::kOther;
         in.records = {AggSession(1, {timeout, bad_profile, AggRun(now - 2000)})};
         return in;
       },
       [](const SettingsOverviewComputed& c) {
         EXPECT_EQ(c.totals.total_tokens.value, 10);
         EXPECT_EQ(c.skipped_records, 1);  // once, however many parts are invalid
         EXPECT_TRUE(AggHas(c.partial_reasons, "invalid_record"));
       }},
      {"an empty profile counts for all and says so",
       [&] {
         AggInput in;
         in.now = now;
         AggRunRecord r = AggRun(now - 1000);
         // kNone differs from kOther: a run that names no profile is valid and counts towards
         // "all", and the view only notes that a profile was unknown.
         r.profile = SettingsOverviewRunProfile::kNone;
         in.records = {AggSession(1, {r})};
         return in;
       },
       [](const SettingsOverviewComputed& c) {
         EXPECT_EQ(c.totals.total_tokens.value, 10);
         EXPECT_EQ(c.partial_reasons, std::vector<std::string>{"profile_unknown"});
       }},
      {"an empty profile does not count for one profile",
       [&] {
         AggInput in;
         in.now = now;
         in.request = AggRequest("30d", "day", "standard");
         AggRunRecord r = AggRun(now - 1000);
         r.profile = SettingsOverviewRunProfile::kNone;
         AggRunRecord student = AggRun(now - 1000);
         student.profile = SettingsOverviewRunProfile::kStudent;
         // Three runs, one of each kind: no profile, another profile and the one asked for. Only
         // the last adds its 3 tokens. Leaving out the student run needs no remark, but leaving
         // out the run without a profile does, since it might have belonged.
         in.records = {AggSession(1, {r, student, AggRun(now - 5000, 3)})};
         return in;
       },
       [](const SettingsOverviewComputed& c) {
         EXPECT_EQ(c.totals.total_tokens.value, 3);
         EXPECT_EQ(c.partial_reasons, std::vector<std::string>{"profile_unknown"});
       }},
      {"a model name of 97 bytes is invalid, its run still counts",
       [&] {
         AggInput in;
         in.now = now;
         AggRunRecord r = AggRun(now - 1000);
         // One byte on either side of the limit for names. The run with the long name stays in the
         // totals and in its period; what it loses is its row in the ranking of models, and its
         // session is reported as skipped.
         r.model = std::string(97, 'm');
         AggRunRecord ok = AggRun(now - 1000);
         ok.model = std::string(96, 'm');
         in.records = {AggSession(1, {r}), AggSession(2, {ok})};
         return in;
       },
       [](const SettingsOverviewComputed& c) {
         EXPECT_EQ(c.totals.task_count.value, 2);
         EXPECT_EQ(c.totals.total_tokens.value, 20);
         EXPECT_EQ(c.buckets.back().task_count.value, 2);
         ASSERT_EQ(c.models.size(), 1u);
         EXPECT_EQ(c.models[0].name, std::string(96, 'm'));
         // Models have no notion of a failed use, so their failures are marked as not applicable
         // instead of being shown as 0.
         EXPECT_EQ(c.models[0].failures.unknown_reason, "not_applicable");
         EXPECT_EQ(c.skipped_records, 1);
       }},
      {"cache hits over four requests are too few samples",
       [&] {
         AggInput in;
         in.now = now;
         std::vector<AggRunRecord> runs(4, AggRun(now - 1000));
         // Four runs of one request each, with a hit rate of 5 / 10 = 0.5. The rate is withheld
         // for want of requests, and without a rate there can be no warning about a low one.
         for (AggRunRecord& r : runs) r.cache_hit_tokens = r.cache_miss_tokens = 5;
         in.records = {AggSession(1, runs)};
         return in;
       },
       [](const SettingsOverviewComputed& c) {
         EXPECT_EQ(c.totals.cache_hit_rate.unknown_reason, "insufficient_samples");
         EXPECT_FALSE(AggHas(AggHealth(c), "cache_hit_low"));
       }},
      {"20 requests at 0.149 raise cache_hit_low",
       [&] {
         AggInput in;
         in.now = now;
         AggRunRecord r = AggRun(now - 1000);
         // One run can bring enough samples, because requests are counted and not runs. The rate
         // is 149 / (149 + 851) = 0.149, just under the 0.15 at which the warning stops.
         r.request_count = 20;
         r.cache_hit_tokens = 149;
         r.cache_miss_tokens = 851;
         in.records = {AggSession(1, {r})};
         return in;
       },
       [](const SettingsOverviewComputed& c) {
         EXPECT_DOUBLE_EQ(*c.totals.cache_hit_rate.value, 0.149);
         EXPECT_EQ(AggHealth(c), std::vector<std::string>{"cache_hit_low"});
         EXPECT_EQ(c.health[0].action, "models");
       }},
      {"20 requests at exactly 0.15 do not",
       [&] {
         AggInput in;
         in.now = now;
         AggRunRecord r = AggRun(now - 1000);
         r.request_count = 20;
         // 15 / (15 + 85) gives the double nearest to 0.15, the same one the literal names, so the
         // check can ask for equality. The warning needs a rate strictly below the bound.
         r.cache_hit_tokens = 15;
         r.cache_miss_tokens = 85;
         in.records = {AggSession(1, {r})};
         return in;
       },
       [](const SettingsOverviewComputed& c) {
         EXPECT_EQ(c.totals.cache_hit_rate.value, 0.15);
         EXPECT_TRUE(c.health.empty());
       }},
      {"ten tool uses with three failures raise the failure warning",
       [&] {
         AggInput in;
         in.now = now;
         std::vector<Cap> caps;
         // Uses 0, 1 and 2 fail: 3 of 10, a success rate of 0.7. The session has no runs, so tool
         // uses must count on their own.
         for (int i = 0; i < 10; ++i) caps.push_back(AggTool(now - 1000, "bash", true, i < 3));
         in.records = {AggSession(1, {}, caps)};
         return in;
       },
       [](const SettingsOverviewComputed& c) {
         EXPECT_EQ(AggHealth(c), std::vector<std::string>{"tool_failure_rate_high"});
         ASSERT_EQ(c.tools.size(), 1u);
         EXPECT_EQ(c.tools[0].failures.value, 3);
         EXPECT_DOUBLE_EQ(*c.tools[0].success_rate.value, 0.7);
       }},
      {"nine tool uses never do",
       [&] {
         AggInput in;
         in.now = now;
         std::vector<Cap> caps;
         for (int i = 0; i < 9; ++i) caps.push_back(AggTool(now - 1000, "bash", true, true));
         // The tenth use brings the uses to ten but the known results only to nine. The warning
         // needs ten known results, so it stays silent even though every known result is a
         // failure.
         caps.push_back(AggTool(now - 1000, "bash", false, true));  // no known result
         in.records = {AggSession(1, {}, caps)};
         return in;
       },
       [](const SettingsOverviewComputed& c) { EXPECT_TRUE(c.health.empty()); }},
      {"dropped correlations make tool results unknown and silence the warning",
       [&] {
         AggInput in;
         in.now = now;
         std::vector<Cap> caps;
         for (int i = 0; i < 10; ++i) caps.push_back(AggTool(now - 1000, "bash", true, true));
         Rec r = AggSession(1, {}, caps);
         // One dropped correlation is enough to put all results of the tool in doubt. The ten
         // failures above would raise the warning if they were still believed, and the uses
         // themselves still earn the tool its row.
         r.telemetry->retention.correlations_dropped = 1;
         in.records = {r};
         return in;
       },
       [](const SettingsOverviewComputed& c) {
         EXPECT_TRUE(c.health.empty());
         ASSERT_EQ(c.tools.size(), 1u);
         EXPECT_EQ(c.tools[0].failures.unknown_reason, "result_unknown");
         EXPECT_EQ(c.tools[0].success_rate.unknown_reason, "result_unknown");
         EXPECT_EQ(c.partial_reasons, std::vector<std::string>{"correlations_dropped"});
       }},
      {"metadata without telemetry is an unused session: empty, every number definite",
       [&] {
         AggInput in;
         in.now = now;
         Rec unused = AggSession(2, {});
         unused.telemetry.reset();
         // State 0 with readable metadata says that the session has no telemetry, so it adds
         // definite zeros and takes nothing away from the certainty of the other session's
         // numbers.
         unused.telemetry_state = 0;
         in.records = {AggSession(1, {AggRun(now - 1000)}), unused};
         return in;
       },
       [](const SettingsOverviewComputed& c) {
         EXPECT_EQ(c.totals.total_tokens.value, 10);
         EXPECT_EQ(c.totals.task_count.value, 1);
         EXPECT_EQ(c.totals.active_days.value, 1);
         EXPECT_EQ(c.totals.recovery_count.value, 0);
         for (const auto& b : c.buckets) EXPECT_TRUE(b.total_tokens.value.has_value()) << b.key;
         // A definite 0: the period is known to be empty, which differs from a period whose value
         // is missing.
         EXPECT_EQ(c.buckets.front().total_tokens.value, 0);
         EXPECT_TRUE(AggHealth(c).empty());
         EXPECT_TRUE(c.partial_reasons.empty());
       }},
      {"telemetry that could not be read leaves history unknown",
       [&] {
         AggInput in;
         in.now = now;
         Rec no_telemetry = AggSession(2, {});
         no_telemetry.telemetry.reset();
         // The only change from the case before is state 2, and it turns the definite numbers into
         // lower bounds: runs may exist that could not be read.
         no_telemetry.telemetry_state = 2;
         in.records = {AggSession(1, {AggRun(now - 1000)}), no_telemetry};
         return in;
       },
       [](const SettingsOverviewComputed& c) {
         EXPECT_EQ(c.totals.total_tokens.unknown_reason, "history_truncated");
         // What was counted is still shown, as a bound: the true total is at least 10.
         EXPECT_EQ(c.totals.total_tokens.lower_bound, 10);
         EXPECT_EQ(c.totals.task_count.lower_bound, 1);
         EXPECT_EQ(c.totals.longest_task_ms.lower_bound, 1000);
         EXPECT_EQ(c.totals.active_days.lower_bound, 1);
         EXPECT_EQ(c.totals.cache_hit_rate.unknown_reason, "history_truncated");
         for (const auto& b : c.buckets) {
           EXPECT_EQ(b.total_tokens.unknown_reason, "history_truncated");
           EXPECT_EQ(b.cost.unknown_reason, "history_truncated");
           // The leading model is left out of all periods, as unread runs could change which model
           // leads.
           EXPECT_TRUE(b.model.empty());
         }
         EXPECT_EQ(c.buckets.back().task_count.lower_bound, 1);
         // A period in which nothing was counted gets no bound at all, not a bound of 0.
         EXPECT_FALSE(c.buckets.front().task_count.lower_bound.has_value());
         EXPECT_EQ(AggHealth(c), std::vector<std::string>{"history_truncated"});
         EXPECT_EQ(c.partial_reasons, std::vector<std::string>{"history_truncated"});
       }},
      {"telemetry before version 4 counts its runs but not its history",
       [&] {
         AggInput in;
         in.now = now;
         Rec r = AggSession(1, {AggRun(now - 1000)}, {AggTool(now - 1000)});
         // An older version makes the history unknown but is not an error: the runs count as lower
         // bounds, the tool keeps its row without a failure figure, and the session is not
         // reported as skipped.
         r.telemetry->version = 3;
         in.records = {r};
         return in;
       },
       [](const SettingsOverviewComputed& c) {
         EXPECT_EQ(c.totals.total_tokens.lower_bound, 10);
         EXPECT_EQ(c.totals.total_tokens.unknown_reason, "history_truncated");
         ASSERT_EQ(c.tools.size(), 1u);
         EXPECT_EQ(c.tools[0].failures.unknown_reason, "history_truncated");
         EXPECT_EQ(c.skipped_records, 0);
       }},
      {"dropped runs before the range leave it complete; inside it truncated up to then",
       [&] {
         AggInput in;
         in.now = now;
         Rec old = AggSession(1, {AggRun(now - 1000)});
         old.telemetry->retention.dropped_runs.standard = 2;
         // The newest dropped run is from January, before the range begins on 2026-05-19, so
         // nothing of the range can be lost and this session stays complete.
         old.telemetry->retention.newest_dropped_at = AggLocal(2026, 1, 1);
         Rec recent = AggSession(2, {AggRun(now - 1000)});
         // The second session lost a capability event inside the range. Run history and capability
         // history are judged apart, so tokens and cost stay known (0.5 + 0.5 = 1.0) and only the
         // history warning tells of the loss.
         recent.telemetry->retention.dropped_capability_events.unknown = 1;
         recent.telemetry->retention.newest_dropped_at = AggLocal(2026, 6, 10);
         in.records = {old, recent};
         return in;
       },
       [](const SettingsOverviewComputed& c) {
         EXPECT_EQ(c.totals.total_tokens.value, 20);  // runs: nothing dropped in range
         EXPECT_EQ(c.buckets.back().cost.value, 1.0);
         EXPECT_EQ(AggHealth(c), std::vector<std::string>{"history_truncated"});  // capability history
       }},
      {"a retention block dropping after its oldest item is invalid",
       [&] {
         AggInput in;
         in.now = now;
         Rec r = AggSession(1, {AggRun(now - 5000)});
         r.telemetry->retention.dropped_runs.standard = 1;
         // Retention drops the oldest items first, so an item dropped at now - 1000 contradicts a
         // kept run at now - 5000. The block is disbelieved: the run counts, but the history is
         // taken as truncated and the record as skipped.
         r.telemetry->retention.newest_dropped_at = now - 1000;
         in.records = {r};
         return in;
       },
       [](const SettingsOverviewComputed& c) {
         EXPECT_EQ(c.skipped_records, 1);
         EXPECT_EQ(c.totals.total_tokens.unknown_reason, "history_truncated");
         EXPECT_EQ(c.totals.total_tokens.lower_bound, 10);
       }},
      {"two currencies and a missing price in their periods",
       [&] {
         AggInput in;
         in.now = now;
         AggRunRecord euro = AggRun(AggLocal(2026, 6, 16));
         euro.currency = "EUR";
         AggRunRecord unpriced = AggRun(AggLocal(2026, 6, 15));
         // An absent value is treated like a price that is not known.
         unpriced.pricing_known = std::nullopt;
         in.records = {
             AggSession(1, {AggRun(AggLocal(2026, 6, 16)), euro, unpriced, AggRun(AggLocal(2026, 6, 14))})};
         return in;
       },
       [](const SettingsOverviewComputed& c) {
         EXPECT_EQ(AggBucket(c, "2026-06-16")->cost.unknown_reason, "mixed_currency");
         EXPECT_TRUE(AggBucket(c, "2026-06-16")->currency.empty());
         EXPECT_EQ(AggBucket(c, "2026-06-15")->cost.unknown_reason, "pricing_unknown");
         EXPECT_EQ(AggBucket(c, "2026-06-14")->cost.value, 0.5);
         EXPECT_EQ(AggBucket(c, "2026-06-14")->currency, "USD");
         // The two problems are reported in different places: the missing price as a health
         // warning, the mixed currencies as a reason for a partial view.
         EXPECT_EQ(AggHealth(c), std::vector<std::string>{"pricing_incomplete"});
         EXPECT_EQ(c.partial_reasons, std::vector<std::string>{"mixed_currency"});
       }},
      {"a period whose cost leaves the finite range is unknown alone",
       [&] {
         AggInput in;
         in.now = now;
         AggRunRecord big = AggRun(AggLocal(2026, 6, 16));
         big.cost = std::numeric_limits<double>::max();
         // Twice the largest double is infinite. Each period keeps its own sum, so the overflow on
         // the 16th must not spoil the 0.5 of the 15th.
         in.records = {AggSession(1, {big, big, AggRun(AggLocal(2026, 6, 15))})};
         return in;
       },
       [](const SettingsOverviewComputed& c) {
         EXPECT_EQ(AggBucket(c, "2026-06-16")->cost.unknown_reason, "numeric_overflow");
         EXPECT_EQ(AggBucket(c, "2026-06-15")->cost.value, 0.5);
         EXPECT_EQ(c.partial_reasons, std::vector<std::string>{"numeric_overflow"});
       }},
      {"recoveries: one per identity, and only for all profiles",
       [&] {
         AggInput in;
         in.now = now;
         for (int i = 1; i <= 3; ++i) {
           Rec r = AggSession(i, {});
           r.meta->recovered = true;
           r.meta->created_at = now - 1000;
           r.meta->identity_known = true;
           // Sessions 1 and 2 share an identity and session 3 has its own, so three recovered
           // sessions are two recoveries.
           r.meta->recovery_hash[0] = i == 3 ? 2 : 1;
           in.records.push_back(r);
         }
         return in;
       },
       [](const SettingsOverviewComputed& c) {
         EXPECT_EQ(c.totals.recovery_count.value, 2);
         EXPECT_EQ(AggHealth(c), std::vector<std::string>{"recovery_detected"});
       }},
      {"a recovery for one profile is unknown",
       [&] {
         AggInput in;
         in.now = now;
         // The record carries no profile for its recovery, so a request for one profile can't tell
         // whether to count it. The result is a reason, not 0.
         in.request = AggRequest("30d", "day", "standard");
         Rec r = AggSession(1, {});
         r.meta->recovered = true;
         r.meta->created_at = now - 1000;
         r.meta->identity_known = true;
         r.meta->recovery_hash[0] = 1;
         in.records = {r};
         return in;
       },
       [](const SettingsOverviewComputed& c) {
         EXPECT_EQ(c.totals.recovery_count.unknown_reason, "recovery_profile_unknown");
         EXPECT_EQ(c.partial_reasons, std::vector<std::string>{"recovery_profile_unknown"});
       }},
      {"a recovered session without an identity leaves recoveries unknown",
       [&] {
         AggInput in;
         in.now = now;
         Rec r = AggSession(1, {});
         // identity_known is left as it was, so this recovery can't be told from others. Counting
         // it might count one twice, so the number is withheld and the record reported as skipped.
         r.meta->recovered = true;
         r.meta->created_at = now - 1000;
         in.records = {r};
         return in;
       },
       [](const SettingsOverviewComputed& c) {
         EXPECT_EQ(c.totals.recovery_count.unknown_reason, "history_truncated");
         EXPECT_EQ(c.skipped_records, 1);
       }},
      {"a token sum reaching the largest int64 stays known",
       [&] {
         AggInput in;
         in.now = now;
         // Prompt and completion tokens add to exactly the largest int64, which is still a value
         // that can be shown. The case after this one goes one further.
         AggRunRecord a = AggRun(now - 1000, kAggMax - 1);
         a.completion_tokens = 1;
         in.records = {AggSession(1, {a})};
         return in;
       },
       [](const SettingsOverviewComputed& c) {
         EXPECT_EQ(c.totals.total_tokens.value, kAggMax);
         EXPECT_EQ(c.buckets.back().total_tokens.value, kAggMax);
         EXPECT_FALSE(c.partial);
       }},
      {"one more token overflows",
       [&] {
         AggInput in;
         in.now = now;
         in.records = {AggSession(1, {AggRun(now - 1000, kAggMax), AggRun(now - 1000, 1)})};
         return in;
       },
       [](const SettingsOverviewComputed& c) {
         EXPECT_FALSE(c.totals.total_tokens.value.has_value());
         EXPECT_EQ(c.totals.total_tokens.unknown_reason, "numeric_overflow");
         // An overflow leaves no lower bound either, unlike truncated history. The count of tasks
         // is a separate number and stays known.
         EXPECT_FALSE(c.totals.total_tokens.lower_bound.has_value());
         EXPECT_EQ(c.buckets.back().total_tokens.unknown_reason, "numeric_overflow");
         EXPECT_EQ(c.totals.task_count.value, 1);
         EXPECT_EQ(c.partial_reasons, std::vector<std::string>{"numeric_overflow"});
       }},
      {"large token counts of runs after the first add up exactly",
       [&] {
         AggInput in;
         in.now = now;
         in.records = {AggSession(1, {AggRun(now - 3000, 1), AggRun(now - 2000, int64_t{1} << 60),
                                      AggRun(now - 1000, (int64_t{1} << 61) + 5)})};
         return in;
       },
       [](const SettingsOverviewComputed& c) {
         // The total is 3 * 2^60 + 6. Doubles of that size are 512 apart, so a sum that went
         // through a double anywhere would lose the 6.
         const int64_t want = 1 + (int64_t{1} << 60) + (int64_t{1} << 61) + 5;
         EXPECT_EQ(c.totals.total_tokens.value, want);
         EXPECT_EQ(c.buckets.back().total_tokens.value, want);
         EXPECT_FALSE(c.partial);
       }},
      {"runs whose tokens together pass 2^64 overflow",
       [&] {
         AggInput in;
         in.now = now;
         // The sum is 1 + 3 * (2^63 - 1) = 3 * 2^63 - 2. Taken modulo 2^64 it is 2^63 - 2, a
         // believable positive int64, so a test of the final sign alone would miss this overflow.
         in.records = {AggSession(1, {AggRun(now - 4000, 1), AggRun(now - 3000, kAggMax),
                                      AggRun(now - 2000, kAggMax), AggRun(now - 1000, kAggMax)})};
         return in;
       },
       [](const SettingsOverviewComputed& c) {
         EXPECT_EQ(c.totals.total_tokens.unknown_reason, "numeric_overflow");
         EXPECT_EQ(c.buckets.back().total_tokens.unknown_reason, "numeric_overflow");
         EXPECT_EQ(c.totals.task_count.value, 1);
       }},
      {"confirmed totals top up the total, never a period",
       [&] {
         AggInput in;
         in.now = now;
         Rec r = AggSession(1, {AggRun(now - 1000)});
         r.meta->created_at = now - 2000;
         r.telemetry->confirmed_total_tokens_present = true;
         // The runs account for 10 tokens and the session confirms 25. The other 15 can't be
         // assigned to a day, so they appear in the total and in no period.
         r.telemetry->confirmed_total_tokens = 25;
         in.records = {r};
         return in;
       },
       [](const SettingsOverviewComputed& c) {
         EXPECT_EQ(c.totals.total_tokens.value, 25);
         EXPECT_EQ(c.buckets.back().total_tokens.value, 10);
       }},
      {"sessions the scan skipped make history truncated",
       [&] {
         AggInput in;
         in.now = now;
         Rec r = AggSession(1, {AggRun(now - 1000)});
         // The scan's count of 1 and this marked record are the same skip. It is counted once, and
         // since the record did arrive the tokens stay known.
         r.source_skipped = true;
         in.records = {r};
         in.skipped = 1;
         return in;
       },
       [](const SettingsOverviewComputed& c) {
         EXPECT_EQ(c.totals.total_tokens.value, 10);  // the one skipped reached the aggregation
         EXPECT_EQ(c.skipped_records, 1);
       }},
      {"a scan limit makes history truncated",
       [&] {
         AggInput in;
         in.now = now;
         in.records = {AggSession(1, {AggRun(now - 1000)})};
         // Neither skipped session arrived as a record, so what they held is unknown and the
         // totals become bounds.
         in.skipped = 2;
         // A reason is passed on only if it is a known code: the second string does not show up in
         // the view.
         in.reasons = {"record_limit", "not-a-code"};
         return in;
       },
       [](const SettingsOverviewComputed& c) {
         EXPECT_EQ(c.totals.total_tokens.unknown_reason, "history_truncated");
         EXPECT_EQ(c.totals.recovery_count.unknown_reason, "history_truncated");
         EXPECT_EQ(c.skipped_records, 2);
         EXPECT_EQ(c.partial_reasons, (std::vector<std::string>{"history_truncated", "record_limit"}));
       }},
      {"a negative skipped count counts as none",
       [&] {
         AggInput in;
         in.now = now;
         in.records = {AggSession(1, {AggRun(now - 1000)})};
         // A negative count must not lower the number of skipped records or mark the view as
         // partial.
         in.skipped = -5;
         return in;
       },
       [](const SettingsOverviewComputed& c) {
         EXPECT_EQ(c.skipped_records, 0);
         EXPECT_EQ(c.totals.total_tokens.value, 10);
         EXPECT_FALSE(c.partial) << strings::Join(c.partial_reasons, ",");
       }},
      {"a run without a duration leaves the longest task unknown, bounded",
       [&] {
         AggInput in;
         in.now = now;
         AggRunRecord timed = AggRun(now - 2000);
         timed.duration_ms = 4000;
         AggRunRecord untimed = AggRun(now - 1000);
         untimed.duration_present = false;
         // The stray 9000 must be ignored because the run says that it has no duration. The bound
         // is then 4000, from the run that has one; the missing duration affects this one number
         // and does not make the view partial.
         untimed.duration_ms = 9000;  // not present: never the longest
         in.records = {AggSession(1, {timed, untimed})};
         return in;
       },
       [](const SettingsOverviewComputed& c) {
         EXPECT_FALSE(c.totals.longest_task_ms.value.has_value());
         EXPECT_EQ(c.totals.longest_task_ms.unknown_reason, "duration_unknown");
         EXPECT_EQ(c.totals.longest_task_ms.lower_bound, 4000);
         EXPECT_EQ(c.totals.total_tokens.value, 20);
         EXPECT_FALSE(c.partial) << strings::Join(c.partial_reasons, ",");
       }},
      {"names dropped by retention say so; the history stays complete",
       [&] {
         AggInput in;
         in.now = now;
         Rec r = AggSession(1, {AggRun(now - 1000)});
         // Losing names affects how uses are labelled, not how many there are, so the view gets a
         // reason but no history warning, and the tokens stay definite.
         r.telemetry->retention.names_dropped = 3;
         in.records = {r};
         return in;
       },
       [](const SettingsOverviewComputed& c) {
         EXPECT_EQ(c.totals.total_tokens.value, 10);
         EXPECT_EQ(c.partial_reasons, std::vector<std::string>{"names_dropped"});
         EXPECT_TRUE(AggHealth(c).empty());
       }},
      {"dropped run counts whose sum overflows leave run history unbounded",
       [&] {
         AggInput in;
         in.now = now;
         Rec r = AggSession(1, {AggRun(now - 1000)});
         // Together the two counts are 2^63, one past the largest int64. With the number of
         // dropped runs unknown, the run history can't be called complete.
         r.telemetry->retention.dropped_runs.standard = kAggMax;
         r.telemetry->retention.dropped_runs.student = 1;
         // This time keeps the block consistent, as the kept run is at now - 1000. Otherwise the
         // record would be rejected as invalid and the overflow would not be reached.
         r.telemetry->retention.newest_dropped_at = now - 5000;  // before the oldest kept run
         in.records = {r};
         return in;
       },
       [](const SettingsOverviewComputed& c) {
         EXPECT_EQ(c.skipped_records, 0);  // consistent, only too large to sum
         EXPECT_EQ(c.totals.total_tokens.unknown_reason, "history_truncated");
         EXPECT_EQ(c.totals.total_tokens.lower_bound, 10);
         EXPECT_EQ(c.buckets.back().total_tokens.unknown_reason, "history_truncated");
         EXPECT_EQ(c.partial_reasons, (std::vector<std::string>{"history_truncated", "numeric_overflow"}));
       }},
      {"all: past 4096 active dates the day counts are lower bounds",
       [&] {
         AggInput in;
         in.now = now;
         in.request = AggRequest("all", "month");
         // One run a day from today back over 4097 days, in sessions of at most 512 runs.
         for (int d = 0, key = 1; d < 4097; ++key) {
           std::vector<AggRunRecord> runs;
           for (; d < 4097 && runs.size() < 512; ++d) {
             // Days are stepped by the calendar, newest first, so the date that arrives after the
             // limit of 4096 is the oldest one.
             const auto date = SettingsOverviewAddDays(std::chrono::year{2026} / 6 / 17, -d);
             runs.push_back(AggRun(AggLocal(static_cast<int>(date.year()),
                                            static_cast<int>(static_cast<unsigned>(date.month())),
                                            static_cast<int>(static_cast<unsigned>(date.day())), 8)));
           }
           in.records.push_back(AggSession(key, std::move(runs)));
         }
         return in;
       },
       [](const SettingsOverviewComputed& c) {
         // The days follow each other without a gap, so active days, current streak and longest
         // streak all reach the same bound.
         for (const SettingsNullableInt64View* v :
              {&c.totals.active_days, &c.totals.current_streak_days, &c.totals.longest_streak_days}) {
           EXPECT_FALSE(v->value.has_value());
           EXPECT_EQ(v->unknown_reason, "history_truncated");
           EXPECT_EQ(v->lower_bound, 4096);  // the oldest day was refused
         }
         EXPECT_EQ(c.totals.total_tokens.value, 40970);  // its run still counts
         EXPECT_EQ(c.totals.task_count.value, 9);
         EXPECT_EQ(c.partial_reasons, std::vector<std::string>{"key_limit"});
       }},
  };
  for (const AggCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The checks run inside a lambda, so an ASSERT that fails ends only that case and the ones
    // after it still run.
    c.check(Aggregate(c.input()));
  }
}

// Setup needs a zone, a time that is set and a request whose three parts are all known. Requests
// like the ones refused here work in other tests once the changed part is put right, so it is that
// part which is refused.
TEST_F(SettingsOverviewAggregationTest, SetupRejectsBadInput) {
  const Time now = Time::UnixMilli(1767225600000);
  EXPECT_FALSE(NewSettingsOverviewAggregation(AggRequest("30d"), now, std::nullopt));
  EXPECT_FALSE(NewSettingsOverviewAggregation(AggRequest("30d"), Time(), LocalZone::Current()));
  // Each request is wrong in one part: range, granularity, profile, and last the case of a letter,
  // since ranges are matched exactly. All of them must give the same error, not merely some error.
  for (const auto& q :
       {AggRequest("7d"), AggRequest("30d", "year"), AggRequest("30d", "day", "guest"), AggRequest("30D")}) {
    const auto agg = NewSettingsOverviewAggregation(q, now, LocalZone::Current());
    ASSERT_FALSE(agg);
    EXPECT_TRUE(agg.error().SameAs(kErrInvalidSettingsOverviewRequest));
  }
}

// Marshalling turns the whole view into bytes, so one comparison covers totals, periods, rankings
// and warnings. The seed is fixed, which makes a failure repeatable.
TEST_F(SettingsOverviewAggregationTest, ShuffledInputGivesTheSameView) {
  const int64_t now = AggLocal(2026, 6, 17, 15);
  std::mt19937 rng(7);
  AggInput in;
  in.now = now;
  in.request = AggRequest("90d", "week");
  for (int s = 0; s < 60; ++s) {
    std::vector<AggRunRecord> runs;
    std::vector<Cap> caps;
    for (int i = 0; i < 8; ++i) {
      // Times spread over the last 80 days lie within the 90-day range, so no run is lost at its
      // edge.
      AggRunRecord r = AggRun(now - static_cast<int64_t>(rng() % (80ULL * 86400000)), rng() % 1000);
      // Costs are up to a million times a power of two between 1 and 2^-59. Adding such terms as
      // plain doubles gives results that depend on the order, which is what this test would show.
      r.cost = std::ldexp(static_cast<double>(rng() % 1000000 + 1), -static_cast<int>(rng() % 60));
      // Twelve models, and below fifteen tools, are more than the ten that a ranking shows, so the
      // cut at the end of the list must not depend on the order either.
      r.model = Sprintf("model-%d", static_cast<int>(rng() % 12));
      runs.push_back(r);
      caps.push_back(
          AggTool(r.completed_at, Sprintf("tool-%d", static_cast<int>(rng() % 15)), true, rng() % 4 == 0));
    }
    in.records.push_back(AggSession(s, runs, caps));
  }
  // The second member is the same constant in each round, so the bytes differ only if the view
  // does.
  const auto first = MarshalSettingsOverviewCachedValue(SettingsOverviewCachedValue{Aggregate(in), 0});
  ASSERT_TRUE(first);
  for (int round = 0; round < 5; ++round) {
    std::shuffle(in.records.begin(), in.records.end(), rng);
    // Runs change places within their session as well, since a run is counted with regard to the
    // ones before it.
    for (Rec& r : in.records) std::shuffle(r.telemetry->runs.begin(), r.telemetry->runs.end(), rng);
    const auto again = MarshalSettingsOverviewCachedValue(SettingsOverviewCachedValue{Aggregate(in), 0});
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
  }
}

// A run that follows others of its day and period is counted on a shorter path; a
// run that differs from them in any way must be counted as if it came first. Each
// case puts one such run among ordinary ones; every order of them must give the view
// of the order in which it comes first.
TEST_F(SettingsOverviewAggregationTest, ARunUnlikeTheOnesBeforeCountsAsIfItCameFirst) {
  UseZone("Europe/Berlin");
  const int64_t now = AggLocal(2026, 6, 17, 15);
  // The ordinary runs start at 09:00 and follow each other by a minute. Even the seventieth, at
  // 10:09, is on the same day and before now, so they all qualify for the shorter path.
  const int64_t at = AggLocal(2026, 6, 17, 9);
  // One way for a run to be different. profile and granularity choose the request; currency is
  // given to all runs, the odd one included, before change is applied to it.
  struct Case {
    std::string name;
    std::function<void(AggRunRecord&)> change;
    std::string profile = "all";
    std::string granularity = "day";
    std::string currency = "USD";  // of every run before the change
  };
  // The currency is captured by value, because the function returned is kept in the table long
  // after this call has ended.
  const auto priced = [](std::string currency) {
    return [currency](AggRunRecord& r) { r.currency = currency; };
  };
  const std::vector<Case> cases = {
      {"no profile", [](AggRunRecord& r) { r.profile = SettingsOverviewRunProfile::kNone; }},
      {"no profile, one profile asked for",
       [](AggRunRecord& r) { r.profile = SettingsOverviewRunProfile::kNone; }, "standard"},
      {"the other profile", [](AggRunRecord& r) { r.profile = SettingsOverviewRunProfile::kStudent; },
       "standard"},
      {"the profile asked for", [](AggRunRecord& r) { r.profile = SettingsOverviewRunProfile::kStudent; },
       "student"},
      {"an unknown profile", [](AggRunRecord& r) { r.profile = SettingsOverviewRunProfile::kOther; }},
      {"the standard profile, the student one asked for",
       [](AggRunRecord& r) { r.profile = SettingsOverviewRunProfile::kStandard; }, "student"},
      // Bytes no reader writes, about the top bit of a byte, where a test of the bytes
      // by subtraction could go wrong.
      {"a profile byte of 4",
       [](AggRunRecord& r) { r.profile = static_cast<SettingsOverviewRunProfile>(4); }},
      {"a profile byte of 127",
       [](AggRunRecord& r) { r.profile = static_cast<SettingsOverviewRunProfile>(127); }},
      {"a profile byte of 128",
       [](AggRunRecord& r) { r.profile = static_cast<SettingsOverviewRunProfile>(128); }, "student"},
      {"a profile byte of 130",
       [](AggRunRecord& r) { r.profile = static_cast<SettingsOverviewRunProfile>(130); }},
      {"a profile byte of 255",
       [](AggRunRecord& r) { r.profile = static_cast<SettingsOverviewRunProfile>(255); }, "standard"},
      {"an outcome byte of 5",
       [](AggRunRecord& r) { r.outcome = static_cast<SettingsOverviewRunOutcome>(5); }},
      {"an outcome byte of 129",
       [](AggRunRecord& r) { r.outcome = static_cast<SettingsOverviewRunOutcome>(129); }},
      {"an outcome byte of 131",
       [](AggRunRecord& r) { r.outcome = static_cast<SettingsOverviewRunOutcome>(131); }},
      {"an outcome byte of 255",
       [](AggRunRecord& r) { r.outcome = static_cast<SettingsOverviewRunOutcome>(255); }},
      {"an unknown outcome", [](AggRunRecord& r) { r.outcome = SettingsOverviewRunOutcome::kOther; }},
      {"cancelled", [](AggRunRecord& r) { r.outcome = SettingsOverviewRunOutcome::kCancelled; }},
      {"failed", [](AggRunRecord& r) { r.outcome = SettingsOverviewRunOutcome::kFailed; }},
      {"usage unknown", [](AggRunRecord& r) { r.usage_known = false; }},
      {"usage not said", [](AggRunRecord& r) { r.usage_known.reset(); }},
      {"pricing unknown", [](AggRunRecord& r) { r.pricing_known = false; }},
      {"mixed currency not said", [](AggRunRecord& r) { r.mixed_currency.reset(); }},
      {"mixed currency", [](AggRunRecord& r) { r.mixed_currency = true; }},
      {"no duration", [](AggRunRecord& r) { r.duration_present = false; }},
      {"a longer duration", [](AggRunRecord& r) { r.duration_ms = 99000; }},
      {"another currency", [](AggRunRecord& r) { r.currency = "EUR"; }},
      {"a currency that starts alike", [](AggRunRecord& r) { r.currency = "USDT"; }},
      {"no currency", [](AggRunRecord& r) { r.currency.clear(); }},
      {"a long currency", [](AggRunRecord& r) { r.currency = std::string(20, 'U'); }},
      // Currencies of one length that differ in one byte, for each way a length is compared.
      {"a one-byte currency", priced("Y"), "all", "day", "X"},
      {"a three-byte currency unlike in the middle", priced("AXC"), "all", "day", "ABC"},
      {"a five-byte currency unlike at the end", priced("EURO2"), "all", "day", "EURO1"},
      {"a seven-byte currency unlike in the middle", priced("ABCXEFG"), "all", "day", "ABCDEFG"},
      {"an eight-byte currency unlike at the start", priced("XURRENCY"), "all", "day", "CURRENCY"},
      {"a twelve-byte currency unlike in the middle", priced("ABCDEFXHIJKL"), "all", "day", "ABCDEFGHIJKL"},
      {"a sixteen-byte currency unlike at the end", priced("ABCDEFGHIJKLMNOX"), "all", "day",
       "ABCDEFGHIJKLMNOP"},
      {"a twenty-byte currency unlike in the middle", priced("ABCDEFGHIJXLMNOPQRST"), "all", "day",
       "ABCDEFGHIJKLMNOPQRST"},
      {"the same twenty-byte currency", priced("ABCDEFGHIJKLMNOPQRST"), "all", "day", "ABCDEFGHIJKLMNOPQRST"},
      {"no model", [](AggRunRecord& r) { r.model.clear(); }},
      {"a new model", [](AggRunRecord& r) { r.model = "m2"; }},
      {"a long model name", [](AggRunRecord& r) { r.model = std::string(40, 'm'); }},
      {"a model name too long", [](AggRunRecord& r) { r.model = std::string(97, 'm'); }},
      {"a model name that is not UTF-8", [](AggRunRecord& r) { r.model = "m\xff"; }},
      {"negative prompt tokens", [](AggRunRecord& r) { r.prompt_tokens = -1; }},
      {"negative requests", [](AggRunRecord& r) { r.request_count = -1; }},
      {"negative cache hits", [](AggRunRecord& r) { r.cache_hit_tokens = -5; }},
      {"tokens that overflow alone",
       [](AggRunRecord& r) {
         r.prompt_tokens = kAggMax;
         r.completion_tokens = 1;
       }},
      {"tokens that overflow the sum", [](AggRunRecord& r) { r.prompt_tokens = kAggMax - 20; }},
      {"cache hits that overflow the sum", [](AggRunRecord& r) { r.cache_hit_tokens = kAggMax - 1; }},
      {"a negative cost", [](AggRunRecord& r) { r.cost = -0.5; }},
      {"a cost that is not a number", [](AggRunRecord& r) { r.cost = std::nan(""); }},
      {"a cost past the largest double",
       [](AggRunRecord& r) { r.cost = std::numeric_limits<double>::max(); }},
      {"a subnormal cost", [](AggRunRecord& r) { r.cost = std::numeric_limits<double>::denorm_min(); }},
      {"no time", [](AggRunRecord& r) { r.completed_at = 0; }},
      {"after now", [&](AggRunRecord& r) { r.completed_at = now + 1; }},
      {"exactly now", [&](AggRunRecord& r) { r.completed_at = now; }},
      {"before the range", [&](AggRunRecord& r) { r.completed_at = AggLocal(2026, 5, 18, 9); }},
      {"the day before", [&](AggRunRecord& r) { r.completed_at = AggLocal(2026, 6, 16, 23, 59); }},
      {"the day before in the same week", [&](AggRunRecord& r) { r.completed_at = AggLocal(2026, 6, 16, 9); },
       "all", "week"},
      {"the week before", [&](AggRunRecord& r) { r.completed_at = AggLocal(2026, 6, 14, 9); }, "all", "week"},
  };
  // Gives the marshalled view of some records for a case. On failure it reports the error and
  // returns an empty string, so the comparisons that follow still run.
  const auto view = [&](const Case& c, std::vector<Rec> records) {
    AggInput in;
    in.now = now;
    in.request = AggRequest("30d", c.granularity, c.profile);
    in.records = std::move(records);
    const auto marshalled = MarshalSettingsOverviewCachedValue(SettingsOverviewCachedValue{Aggregate(in), 0});
    EXPECT_TRUE(marshalled);
    return marshalled ? *marshalled : std::string();
  };
  // Three ordinary runs, and enough for several batches of plain runs, the odd one
  // placed about the ends of the batches.
  struct Length {
    int runs;
    std::vector<size_t> positions;
  };
  // Position 0 is missing because it is the reference the others are compared with. A position
  // equal to the number of runs puts the odd one last.
  const std::vector<Length> lengths = {{3, {1, 2, 3}}, {70, {1, 31, 32, 33, 63, 64, 70}}};
  for (const Case& c : cases) {
    for (const Length& length : lengths) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(length.runs);
      std::vector<AggRunRecord> ordinary;
      for (int i = 0; i < length.runs; ++i) {
        // Tokens and costs differ from run to run, so a run that is counted twice or left out
        // shows in the sums. The costs are multiples of 0.25 and therefore exact.
        AggRunRecord r = AggRun(at + i * 60000, 100 + i);
        r.completion_tokens = 7;
        r.request_count = 2;
        r.cache_hit_tokens = 30;
        r.cache_miss_tokens = 70;
        r.cost = 0.25 * (i + 1);
        r.currency = c.currency;
        ordinary.push_back(r);
      }
      // By its time this run belongs between the first two ordinary ones. The loop below moves its
      // place in the list and not its time, so it also arrives out of time order.
      AggRunRecord odd = AggRun(at + 30000, 50);
      odd.currency = c.currency;
      // The change comes last, so it can override the currency set just above.
      c.change(odd);
      std::vector<AggRunRecord> first = ordinary;
      first.insert(first.begin(), odd);
      // The reference is made by the same aggregation, so this test proves that the order does not
      // matter, not that the numbers are right. EdgeCases checks the numbers.
      const std::string want = view(c, {AggSession(1, first)});
      for (const size_t pos : length.positions) {
        std::vector<AggRunRecord> runs = ordinary;
        runs.insert(runs.begin() + static_cast<std::ptrdiff_t>(pos), odd);
        EXPECT_EQ(view(c, {AggSession(1, runs)}), want) << "at " << pos;
      }
      // The same across sessions: the next session's first runs are looked at before
      // it is known to be new.
      EXPECT_EQ(view(c, {AggSession(1, ordinary), AggSession(2, {odd})}),
                view(c, {AggSession(2, {odd}), AggSession(1, ordinary)}));
      // The second record repeats session 1 with another run. It must leave nothing behind, even
      // if its first run was looked at before the repeat was noticed.
      EXPECT_EQ(view(c, {AggSession(1, ordinary), AggSession(1, {odd})}), view(c, {AggSession(1, ordinary)}));
    }
  }
}

// The records as the decoder gives them: with the summary of their runs.
std::vector<Rec> AggSummarized(std::vector<Rec> records) {
  for (Rec& r : records) {
    // The argument is a copy, so the caller keeps the records without summaries for comparison. A
    // record without telemetry has no runs to summarize and stays as it is.
    if (r.telemetry) r.telemetry->run_summary = SummarizeSettingsOverviewRuns(r.telemetry->runs);
  }
  return records;
}

// Aggregates each set of runs twice, once with the summary of its runs and once without, and asks
// for identical views. The cases change one run in a way a summary must either carry correctly or
// refuse.
TEST_F(SettingsOverviewAggregationTest, RunsTakenTogetherBySummaryCountAsOneByOne) {
  UseZone("Europe/Berlin");
  const int64_t now = AggLocal(2026, 6, 17, 15);
  const int64_t at = AggLocal(2026, 6, 17, 9);
  // Twenty runs alike but for their tokens, models and prices (four binades); one of
  // them changed by a case, at the first, second or last place.
  const auto ordinary = [&] {
    std::vector<AggRunRecord> runs;
    for (int i = 0; i < 20; ++i) {
      AggRunRecord r = AggRun(at + i * 60000, 100 + i);
      r.completion_tokens = 7 + i;
      r.request_count = 2;
      r.cache_hit_tokens = 30;
      r.cache_miss_tokens = 70;
      r.cost = 0.0013 * (i + 1);
      // Five models take turns, so a summary has to keep counts by name and can't treat the
      // session as one block.
      r.model = Sprintf("model-%d", i % 5);
      runs.push_back(r);
    }
    return runs;
  };
  struct Case {
    std::string name;
    std::function<void(AggRunRecord&)> change;
  };
  // A bound of 2^53 for each count lets 512 runs be summed without a test for overflow: prompt and
  // completion tokens together reach at most 2 * 512 * (2^53 - 1) = 2^63 - 1024, still an int64.
  const int64_t big = int64_t{1} << 53;
  // Cases that come close to a limit stand on both sides of it, such as big - 1 and big. The cost
  // 0.0013 * 256 is eight binades above the first ordinary cost, the distance at which two binades
  // use the same slot of the exact sum.
  const std::vector<Case> cases = {
      {"none", [](AggRunRecord&) {}},
      {"the student profile", [](AggRunRecord& r) { r.profile = SettingsOverviewRunProfile::kStudent; }},
      {"no profile", [](AggRunRecord& r) { r.profile = SettingsOverviewRunProfile::kNone; }},
      {"a profile byte of 130",
       [](AggRunRecord& r) { r.profile = static_cast<SettingsOverviewRunProfile>(130); }},
      {"cancelled", [](AggRunRecord& r) { r.outcome = SettingsOverviewRunOutcome::kCancelled; }},
      {"an unknown outcome", [](AggRunRecord& r) { r.outcome = SettingsOverviewRunOutcome::kOther; }},
      {"an outcome byte of 129",
       [](AggRunRecord& r) { r.outcome = static_cast<SettingsOverviewRunOutcome>(129); }},
      {"usage unknown", [](AggRunRecord& r) { r.usage_known = false; }},
      {"usage not said", [](AggRunRecord& r) { r.usage_known.reset(); }},
      {"pricing unknown", [](AggRunRecord& r) { r.pricing_known = false; }},
      {"mixed currency", [](AggRunRecord& r) { r.mixed_currency = true; }},
      {"mixed currency not said", [](AggRunRecord& r) { r.mixed_currency.reset(); }},
      {"no duration", [](AggRunRecord& r) { r.duration_present = false; }},
      {"the longest duration", [](AggRunRecord& r) { r.duration_ms = 99000; }},
      {"another currency", [](AggRunRecord& r) { r.currency = "EUR"; }},
      {"no currency", [](AggRunRecord& r) { r.currency.clear(); }},
      {"a currency of 20 bytes", [](AggRunRecord& r) { r.currency = std::string(20, 'U'); }},
      {"no model", [](AggRunRecord& r) { r.model.clear(); }},
      {"a model not counted before", [](AggRunRecord& r) { r.model = "m2"; }},
      {"a model of 40 bytes", [](AggRunRecord& r) { r.model = std::string(40, 'm'); }},
      {"a model name too long", [](AggRunRecord& r) { r.model = std::string(97, 'm'); }},
      {"a model name that is not UTF-8", [](AggRunRecord& r) { r.model = "m\xff"; }},
      {"tokens just below the summed bound", [&](AggRunRecord& r) { r.prompt_tokens = big - 1; }},
      {"tokens at the summed bound", [&](AggRunRecord& r) { r.completion_tokens = big; }},
      {"requests at the summed bound", [&](AggRunRecord& r) { r.request_count = big; }},
      {"cache misses at the summed bound", [&](AggRunRecord& r) { r.cache_miss_tokens = big; }},
      {"negative cache hits", [](AggRunRecord& r) { r.cache_hit_tokens = -5; }},
      {"tokens that overflow", [](AggRunRecord& r) { r.prompt_tokens = kAggMax - 20; }},
      {"no cost", [](AggRunRecord& r) { r.cost = 0; }},
      {"a cost of -0", [](AggRunRecord& r) { r.cost = -0.0; }},
      {"a subnormal cost", [](AggRunRecord& r) { r.cost = std::numeric_limits<double>::denorm_min(); }},
      {"a negative cost", [](AggRunRecord& r) { r.cost = -0.5; }},
      {"a cost that is not a number", [](AggRunRecord& r) { r.cost = std::nan(""); }},
      {"the largest cost", [](AggRunRecord& r) { r.cost = std::numeric_limits<double>::max(); }},
      {"a cost of a binade sharing a slot", [](AggRunRecord& r) { r.cost = 0.0013 * 256; }},
      {"no time", [](AggRunRecord& r) { r.completed_at = 0; }},
      {"after now", [&](AggRunRecord& r) { r.completed_at = now + 1; }},
      {"exactly now", [&](AggRunRecord& r) { r.completed_at = now; }},
      {"the day before", [&](AggRunRecord& r) { r.completed_at = AggLocal(2026, 6, 16, 23, 59); }},
      {"the first moment of the day", [&](AggRunRecord& r) { r.completed_at = AggLocal(2026, 6, 17, 0); }},
      {"before the range", [&](AggRunRecord& r) { r.completed_at = AggLocal(2026, 5, 18, 9); }},
  };
  // Sessions that change a whole record: more names or binades than a summary takes,
  // the most runs a file holds.
  const auto many = [&](int runs, const std::function<void(int, AggRunRecord&)>& change) {
    // Builds runs one second apart and lets change adjust each by its index. Even 512 of them take
    // less than nine minutes, so they stay on one day.
    std::vector<AggRunRecord> out;
    for (int i = 0; i < runs; ++i) {
      AggRunRecord r = AggRun(at + i * 1000, 100 + i);
      change(i, r);
      out.push_back(r);
    }
    return out;
  };
  // Mostly pairs of a session at a limit and one just past it: 16 and 17 names, 192 and 193 bytes,
  // 8 and 9 binades. The checks further down refer to entries by index, so new ones belong at the
  // end.
  const std::vector<std::pair<std::string, std::vector<AggRunRecord>>> wholes = {
      {"sixteen models", many(20, [](int i, AggRunRecord& r) { r.model = Sprintf("m%d", i % 16); })},
      {"seventeen models", many(20, [](int i, AggRunRecord& r) { r.model = Sprintf("m%d", i % 17); })},
      {"model names of 192 bytes",
       many(20, [](int i, AggRunRecord& r) { r.model = std::string(48, static_cast<char>('a' + i % 4)); })},
      {"model names of 193 bytes", many(20,
                                        [](int i, AggRunRecord& r) {
                                          // Four names of 48 bytes make 192; giving one of them a
                                          // 49th byte makes 193. The bytes of distinct names are
                                          // what counts, since the 20 runs repeat them.
                                          r.model = std::string(i % 4 == 3 ? 49 : 48,
                                                                static_cast<char>('a' + i % 4));
                                        })},
      {"eight binades", many(20, [](int i, AggRunRecord& r) { r.cost = std::ldexp(1.25, i % 8); })},
      {"nine binades", many(20, [](int i, AggRunRecord& r) { r.cost = std::ldexp(1.25, i % 9); })},
      {"512 runs", many(512, [](int i, AggRunRecord& r) { r.cost = 0.001 * (i % 7 + 1); })},
      {"512 runs of the largest counts", many(512,
                                              [&](int, AggRunRecord& r) {
                                                r.prompt_tokens = r.completion_tokens = r.request_count =
                                                    r.cache_hit_tokens = r.cache_miss_tokens = big - 1;
                                                // The largest mantissa there is, in 512 runs. Their
                                                // mantissas add to 512 * (2^53 - 1), which is less
                                                // than 2^62 and fits in 64 bits.
                                                r.cost = std::ldexp(2 - 0x1p-52, -3);
                                              })},
      {"two runs", many(2, [](int, AggRunRecord&) {})},
  };
  // The records are copied into the input, so one list can serve all requests.
  const auto view = [&](const NormalizedSettingsOverviewRequest& q, const std::vector<Rec>& records) {
    AggInput in;
    in.now = now;
    in.request = q;
    in.records = records;
    const auto marshalled = MarshalSettingsOverviewCachedValue(SettingsOverviewCachedValue{Aggregate(in), 0});
    EXPECT_TRUE(marshalled);
    return marshalled ? *marshalled : std::string();
  };
  const std::vector<NormalizedSettingsOverviewRequest> requests = {
      AggRequest("30d"), AggRequest("30d", "day", "standard"), AggRequest("30d", "day", "student"),
      AggRequest("all", "week")};
  // Each session alone, after one of the same day (so its first run is plain too)
  // and after one of the day before (so its first run places a day anew).
  const auto check = [&](const std::vector<AggRunRecord>& runs) {
    std::vector<AggRunRecord> earlier = ordinary();
    // A step of 24 hours is the same local time on the day before, as Berlin does not change its
    // clocks in June.
    for (AggRunRecord& r : earlier) r.completed_at -= 86400000;
    // The same runs in three surroundings. The totals of earlier sessions decide what a summary is
    // added to, and the session after it in the last input shows whether the state it leaves
    // behind is right.
    const std::vector<std::vector<Rec>> inputs = {
        {AggSession(1, runs)},
        {AggSession(2, ordinary()), AggSession(1, runs)},
        {AggSession(2, earlier), AggSession(1, runs), AggSession(3, ordinary())},
    };
    for (const auto& q : requests) {
      SCOPED_TRACE(q.request_key);
      for (const std::vector<Rec>& records : inputs) {
        // The only difference between the two sides is the summary, so any difference in the bytes
        // comes from using it.
        EXPECT_EQ(view(q, AggSummarized(records)), view(q, records));
      }
    }
  };
  // The summaries are taken: the ordinary runs have one, as have runs of the most
  // names, binades and runs it allows.
  EXPECT_EQ(SummarizeSettingsOverviewRuns(ordinary()).runs, 20u);
  for (const auto& [name, runs] : wholes) {
    SCOPED_TRACE(name);
    check(runs);
  }
  // The expectations alternate: a session at a limit gets a summary, the next one, just past it,
  // gets none and has to be counted run by run.
  EXPECT_NE(SummarizeSettingsOverviewRuns(wholes[0].second).runs, 0u);
  EXPECT_EQ(SummarizeSettingsOverviewRuns(wholes[1].second).runs, 0u);
  EXPECT_NE(SummarizeSettingsOverviewRuns(wholes[2].second).runs, 0u);
  EXPECT_EQ(SummarizeSettingsOverviewRuns(wholes[3].second).runs, 0u);
  EXPECT_NE(SummarizeSettingsOverviewRuns(wholes[4].second).runs, 0u);
  EXPECT_EQ(SummarizeSettingsOverviewRuns(wholes[5].second).runs, 0u);
  EXPECT_EQ(SummarizeSettingsOverviewRuns(wholes[6].second).runs, 512u);
  EXPECT_EQ(SummarizeSettingsOverviewRuns(wholes[7].second).runs, 512u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first run places the day, the second follows it directly, and the last ends the session,
    // so a change is met at each of these stages.
    for (const size_t pos : {size_t{0}, size_t{1}, size_t{19}}) {
      SCOPED_TRACE(pos);
      // The runs are built anew for each position; otherwise the change made at one position would
      // still be there at the next.
      std::vector<AggRunRecord> runs = ordinary();
      c.change(runs[pos]);
      check(runs);
    }
  }
}

// Feeds the same terms to three sums by different ways, all at once by binade, one at a time and
// in batches, and expects the same result from each.
TEST(SettingsOverviewExactSum, BinadesAddAsTheirTerms) {
  // Terms by binade: the sums of their mantissas added at once give the sum of the
  // terms one by one, beside terms added one by one and in batches.
  const auto mantissa = [](double v) {
    const uint64_t bits = std::bit_cast<uint64_t>(v);
    // A normal double stores 52 bits of its mantissa and implies the one above them, which is put
    // back here. Subnormal numbers have no such bit, so the groups hold normal numbers only.
    return (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
  };
  // The biased exponent: 1.0 gives 1023 and 256.0 gives 1031. The shift leaves the sign bit in
  // place above it, so the value must not be negative.
  const auto exponent = [](double v) { return static_cast<unsigned>(std::bit_cast<uint64_t>(v) >> 52); };
  struct Case {
    std::string name;
    std::vector<std::vector<double>> groups;  // each of one binade, added at once
    std::vector<double> between;              // added one by one after each group
  };
  const double max = std::numeric_limits<double>::max();
  // 511 mantissas of just under 2^53 add to less than 2^62, so a group's sum fits in 64 bits.
  // Twelve such groups force a slot to be emptied on the way.
  const std::vector<Case> cases = {
      {"tenths", {std::vector<double>(10, 0.1)}, {}},
      {"binades that share a slot", {{1.0, 1.5}, {256.0, 300.0}, {1.25}}, {0.1}},
      {"a slot's worth of the largest mantissa", {std::vector<double>(511, 2 - 0x1p-52)}, {2 - 0x1p-52}},
      {"more than a slot holds, in groups",
       std::vector<std::vector<double>>(12, std::vector<double>(511, 1.5)),
       {1.5}},
      {"the smallest normals beside subnormals", {{0x1p-1022, 0x1p-1022}, {0x1p-1014}}, {0x1p-1074}},
      {"beyond the largest double", {{max, max}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsOverviewExactSum one_by_one, grouped, batched;
    for (const std::vector<double>& group : c.groups) {
      uint64_t sum = 0;
      for (double v : group) {
        // Mantissas can be added as integers only at one scale, so a group that mixed binades
        // would make the expected value meaningless.
        ASSERT_EQ(exponent(v), exponent(group[0]));
        ASSERT_TRUE(one_by_one.Add(v));
        sum += mantissa(v);
      }
      ASSERT_TRUE(grouped.AddBinade(exponent(group[0]), sum));
      ASSERT_TRUE(batched.AddEach(group.size(), [&](size_t i) { return group[i]; }));
      for (double v : c.between) {
        ASSERT_TRUE(one_by_one.Add(v));
        ASSERT_TRUE(grouped.Add(v));
        ASSERT_TRUE(batched.Add(v));
      }
      // A batch after a group: the room it finds must count the group's sum.
      ASSERT_TRUE(grouped.AddEach(group.size(), [&](size_t i) { return group[i]; }));
      ASSERT_TRUE(one_by_one.AddEach(group.size(), [&](size_t i) { return group[i]; }));
      // All three sums take the group a second time in the same way, so they have still been given
      // the same terms when they are compared.
      ASSERT_TRUE(batched.AddEach(group.size(), [&](size_t i) { return group[i]; }));
    }
    EXPECT_EQ(grouped.ToDouble(), one_by_one.ToDouble());
    EXPECT_EQ(grouped.ToDouble(), batched.ToDouble());
    // Finite is compared as well, for the group that goes beyond the largest double, where there
    // is no ordinary number to compare.
    EXPECT_EQ(grouped.Finite(), one_by_one.Finite());
    EXPECT_EQ(grouped.Empty(), one_by_one.Empty());
  }
}

// Expects the exact sum of the terms, rounded a single time at the end. Each list is added one by
// one, in batches of several sizes and in a mixture of both, so each way of adding meets each hard
// case.
TEST(SettingsOverviewExactSum, SumsExactlyAndRoundsOnce) {
  struct Case {
    std::string name;
    std::vector<double> terms;
    double want;
  };
  const double tiny = std::numeric_limits<double>::denorm_min();
  const double max = std::numeric_limits<double>::max();
  // An example of the single rounding: 1 + 2^-53 + 2^-53 is 1 + 2^-52, while rounding after each
  // step would fall back to 1 both times. The largest double plus 2^970 is a tie, half an ulp up;
  // its mantissa is odd, so the tie goes to infinity.
  const std::vector<Case> cases = {
      {"nothing", {}, 0},
      {"ten tenths are one, not 0.9999999999999999", std::vector<double>(10, 0.1), 1.0},
      {"subnormals add exactly", {tiny, tiny, tiny}, 3 * tiny},
      {"a tiny term beside a large one rounds once", {1.0, 0x1p-53, 0x1p-53}, 1.0 + 0x1p-52},
      {"a tie rounds to even", {1.0, 0x1p-53}, 1.0},
      {"a tie above an odd mantissa rounds up", {1.0 + 0x1p-52, 0x1p-53}, 1.0 + 0x1p-51},
      {"just past a tie rounds up", {1.0, 0x1p-53, tiny}, 1.0 + 0x1p-52},
      {"zeros", {0.0, -0.0}, 0},
      {"the largest double", {max}, max},
      {"more terms of one binade than a slot holds", std::vector<double>(5000, 1.5), 7500},
      {"the largest mantissa fills a slot first", std::vector<double>(4096, 2 - 0x1p-52), 8192 - 0x1p-40},
      {"binades that share a slot, taking turns", {1.0, 256.0, 1.0, 256.0, 0x1p-1000}, 514.0},
      {"subnormals beside normals of a shared slot",
       {0x1p-1030, 0x1p-1015, 0x1p-1030, 0x1p-1015},
       0x1p-1014 + 0x1p-1029},
      {"beyond the largest double", {max, max}, HUGE_VAL},
      {"half an ulp past the largest rounds to infinity", {max, 0x1p970}, HUGE_VAL},
      {"the smallest normals beside subnormals",
       {0x1p-1022, tiny, 0x1p-1022, tiny, 0x1p-1021},
       0x1p-1020 + 2 * tiny},
      {"the smallest normals beside a binade of their slot",
       {0x1p-1014, 0x1p-1022, 0x1p-1014, 0x1p-1022},
       0x1p-1013 + 0x1p-1021},
  };
  // One by one, and in batches of several sizes (which place most terms without a
  // test of room each).
  const auto by_batches = [](const std::vector<double>& terms, size_t size, SettingsOverviewExactSum* sum) {
    // size must be greater than 0, or the loop would not move on.
    for (size_t at = 0; at < terms.size(); at += size) {
      const size_t n = std::min(size, terms.size() - at);
      // A refused term ends the whole addition, and the terms added before it stay in the sum.
      if (!sum->AddEach(n, [&](size_t i) { return terms[at + i]; })) return false;
    }
    return true;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsOverviewExactSum sum;
    for (double t : c.terms) ASSERT_TRUE(sum.Add(t));
    EXPECT_EQ(sum.ToDouble(), c.want);
    // The last size is one more than the number of terms, so everything goes into one batch, and
    // it is not 0 even for the empty list.
    for (size_t size : {size_t{1}, size_t{7}, size_t{32}, c.terms.size() + 1}) {
      SettingsOverviewExactSum batched;
      ASSERT_TRUE(by_batches(c.terms, size, &batched)) << size;
      EXPECT_EQ(batched.ToDouble(), c.want) << size;
    }
    // Batches of 31 with a term added alone after each, as runs that are not plain
    // come between batches: the room a batch found must not be trusted after them.
    SettingsOverviewExactSum mixed;
    for (size_t at = 0; at < c.terms.size(); at += 32) {
      const size_t n = std::min<size_t>(31, c.terms.size() - at);
      ASSERT_TRUE(mixed.AddEach(n, [&](size_t i) { return c.terms[at + i]; }));
      // The last batch may use up the terms, in which case there is none left to add alone.
      if (at + n < c.terms.size()) {
        ASSERT_TRUE(mixed.Add(c.terms[at + n]));
      }
    }
    EXPECT_EQ(mixed.ToDouble(), c.want);
  }
  SettingsOverviewExactSum sum;
  EXPECT_FALSE(sum.Add(-1.0));
  EXPECT_FALSE(sum.Add(std::nan("")));
  EXPECT_FALSE(sum.Add(HUGE_VAL));
  // The three refusals above must leave no trace: the sum still counts as empty, not as a sum of
  // 0.
  EXPECT_TRUE(sum.Empty());
  // A batch stops at the first term refused, even one of a binade its slot holds.
  for (const double refused : {-1.0, -0x1p-1074, std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    SCOPED_TRACE(refused);
    const std::vector<double> terms = {1.0, 1.5, refused, 1.0};
    SettingsOverviewExactSum batched;
    EXPECT_FALSE(by_batches(terms, terms.size(), &batched));
    // 1.0 and 1.5 came before the refused term and stay; the 1.0 after it is not added, though it
    // would be acceptable by itself.
    EXPECT_EQ(batched.ToDouble(), 2.5);
  }
}

TEST(SettingsOverviewExactSum, ManySmallPricesInAnyOrder) {
  std::mt19937 rng(11);
  std::vector<double> prices;
  // Prices of up to about 0.01, most of them not exact in binary, so a plain running sum would
  // depend on the order.
  for (int i = 0; i < 5000; ++i)
    prices.push_back(static_cast<double>(rng() % 100000) * 1e-7 + 1e-9 * (rng() % 7));
  std::optional<double> want;
  for (int round = 0; round < 4; ++round) {
    std::shuffle(prices.begin(), prices.end(), rng);
    SettingsOverviewExactSum sum;
    for (double p : prices) ASSERT_TRUE(sum.Add(p));
    // The first order sets the value that the later ones must match to the last bit. The test is
    // about order alone; exact values are checked above.
    if (!want) want = sum.ToDouble();
    EXPECT_EQ(sum.ToDouble(), *want);
  }
}

TEST(SettingsOverviewRankAccumulator, NameLimitMovesTheLeastUsedToOther) {
  SettingsOverviewRankAccumulator rank("tool");
  // Fills the ranking to its limit of names, each used twice except two that are used once.
  for (size_t i = 0; i < kSettingsOverviewMaxRankNames; ++i) {
    const std::string name = Sprintf("t%04d", static_cast<int>(i));
    rank.Add(name, false, false);
    if (i != 5 && i != 6) rank.Add(name, false, false);  // t0005 and t0006 are used least
  }
  // The new name doesn't fit, so the least used entry is merged into "other" to make room for
  // "other" itself. The new name then goes there too and gets no entry of its own. The caller is
  // told which name was moved, so that it can move counts it keeps elsewhere.
  const auto at_limit = rank.Add("new-1", true, true);
  EXPECT_TRUE(at_limit.limit_reached);
  EXPECT_EQ(at_limit.evicted, "t0006");  // of equal counts, the greatest name
  EXPECT_EQ(at_limit.key, "other");
  const auto later = rank.Add("new-2", false, false);
  // Only one name is ever moved: from here on new names go straight to "other" and limit_reached
  // is not reported again.
  EXPECT_FALSE(later.limit_reached);
  EXPECT_EQ(later.key, "other");
  // t0005 was used as rarely as t0006 but was not moved, so it still has its own entry.
  EXPECT_EQ(rank.Add("t0005", false, false).key, "t0005");
  const auto views = rank.Finish(true, false, false);
  ASSERT_EQ(views.size(), kSettingsOverviewRankShown);
  EXPECT_EQ(views[0].name, "other");  // 1 (t0006) + 1 + 1
  EXPECT_EQ(views[0].count, 3);
  EXPECT_EQ(views[0].failures.value, 1);
  // Of the three uses only new-1 has a known result, a failure, so the rate is 0 of 1. The two
  // unknown results are left out of it and do not make it unknown; t0000, with no known result at
  // all, does get a reason.
  EXPECT_EQ(views[0].success_rate.value, 0.0);
  EXPECT_EQ(views[1].name, "t0000");
  EXPECT_EQ(views[1].failures.unknown_reason, "result_unknown");
}

// A count that reaches the largest int64 is still shown; one more use overflows it,
// and the entry is left out of the ranking for good rather than shown smaller.
TEST(SettingsOverviewRankAccumulator, ACountPastTheLargestInt64LeavesItsEntryOut) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  SettingsOverviewRankAccumulator rank("tool");
  rank.Add("full", false, false);
  rank.Add("kept", true, false);
  // The slot is an index into the counts and lets the test set a count that no loop could reach in
  // reasonable time.
  const uint32_t slot = rank.Find("full");
  ASSERT_NE(slot, SettingsOverviewRankAccumulator::kNoSlot);
  rank.UseCounts()[slot] = kMax - 1;  // as if used that often
  // kMax - 1 plus one use is exactly kMax, which still fits.
  EXPECT_FALSE(rank.Add("full", false, false).overflow);
  auto views = rank.Finish(true, false, false);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].name, "full");
  EXPECT_EQ(views[0].count, kMax);

  EXPECT_TRUE(rank.Add("full", false, false).overflow);
  EXPECT_TRUE(rank.Add("full", false, false).overflow);  // sticky
  // Finish can be called again after more uses. The overflowed entry is gone, and "kept" shows
  // that the others are not affected.
  views = rank.Finish(true, false, false);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].name, "kept");
  EXPECT_EQ(views[0].failures.value, 0);
}

TEST_F(SettingsOverviewAggregationTest, ToolNameLimitThroughConsume) {
  const int64_t now = AggLocal(2026, 6, 17, 15);
  std::vector<Cap> caps;
  // Names t0000 to t4096 are one more than the 4096 that fit. When the last one comes each name
  // has been used once, so the tie moves the greatest, t4095.
  for (int i = 0; i < 4097; ++i) caps.push_back(AggTool(now - 1000, Sprintf("t%04d", i)));
  caps.push_back(AggTool(now - 1000, "t0000"));
  AggInput in;
  in.now = now;
  in.records = {AggSession(1, {}, caps)};
  const auto c = Aggregate(in);
  EXPECT_EQ(c.partial_reasons, std::vector<std::string>{"key_limit"});
  ASSERT_GE(c.tools.size(), 2u);
  EXPECT_EQ(c.tools[0].name, "other");  // t4095 (the greatest of the single uses) and t4096
  EXPECT_EQ(c.tools[0].count, 2);
  // Both entries have two uses, and of equal counts the smaller name comes first: "other" before
  // "t0000". The second use of t0000 came after the limit and still went to its own entry.
  EXPECT_EQ(c.tools[1].name, "t0000");
}

// A model moved into "other" takes its counts in every period with it: a day whose
// only model was the one moved shows "other".
TEST_F(SettingsOverviewAggregationTest, ModelNameLimitMovesPeriodCountsToOther) {
  const int64_t now = AggLocal(2026, 6, 17, 15);
  const auto run = [](int64_t at, std::string model) {
    AggRunRecord r = AggRun(at);
    r.model = std::move(model);
    return r;
  };
  std::vector<AggRunRecord> runs = {run(AggLocal(2026, 6, 10), "zz-least"),
                                    run(AggLocal(2026, 6, 10), "zz-least")};
  // With zz-least these are 4096 names, so the ranking is full but not over its limit before new-1
  // comes.
  for (int i = 0; i < 4095; ++i) {  // each used three times: zz-least (twice) is the least used
    for (int k = 0; k < 3; ++k) runs.push_back(run(now - 1000, Sprintf("m%04d", i)));
  }
  runs.push_back(run(now - 1000, "new-1"));  // the 4097th name
  runs.push_back(run(now - 1000, "m0001"));
  AggInput in;
  in.now = now;
  in.records = {AggSession(1, std::move(runs))};
  const auto c = Aggregate(in);
  EXPECT_EQ(c.partial_reasons, std::vector<std::string>{"key_limit"});
  const auto* moved = AggBucket(c, "2026-06-10");
  const auto* today = AggBucket(c, "2026-06-17");
  ASSERT_NE(moved, nullptr);
  ASSERT_NE(today, nullptr);
  // This day was counted under zz-least before the limit was reached, so the move has to reach
  // back into periods already filled.
  EXPECT_EQ(moved->model, "other");
  // Today "other" has the single use of new-1, so it can't pass m0001.
  EXPECT_EQ(today->model, "m0001");  // four uses
  ASSERT_FALSE(c.models.empty());
  EXPECT_EQ(c.models[0].name, "m0001");
  EXPECT_EQ(c.models[0].count, 4);
  // "other" has as many uses as thousands of models with three each, and of equal counts the
  // smaller names are shown first: m0000, then m0002 to m0009 fill the nine places behind m0001.
  const auto other =
      std::find_if(c.models.begin(), c.models.end(), [](const auto& v) { return v.name == "other"; });
  EXPECT_EQ(other, c.models.end());  // three uses (two moved, one new) rank below the first ten
}

// Sessions seen again long after the first sighting still count once.
TEST_F(SettingsOverviewAggregationTest, RepeatsAmongManySessionsCountOnce) {
  const int64_t now = AggLocal(2026, 6, 17, 15);
  AggInput in;
  in.now = now;
  for (int round = 0; round < 2; ++round) {
    // 4999 other sessions come between the two sightings of each key, so a memory of only the
    // latest sessions would count them again: 10000 tasks instead of 5000.
    for (int key = 1; key <= 5000; ++key) in.records.push_back(AggSession(key, {AggRun(now - 1000, 1)}));
  }
  const auto c = Aggregate(in);
  EXPECT_EQ(c.totals.task_count.value, 5000);
  EXPECT_EQ(c.totals.total_tokens.value, 5000);
  EXPECT_FALSE(c.partial);
}

// Days with a run are set by their distance from today. The runs are at 08:00 and now is 09:00, so
// today's run is already in the past and counts.
TEST_F(SettingsOverviewAggregationTest, StreaksEndTodayYesterdayOrBefore) {
  const int64_t now = AggLocal(2026, 6, 17, 9);
  struct Case {
    std::string name;
    std::vector<int> days_ago;
    int64_t active, current, longest;
  };
  // A streak that ends yesterday is still current, as today is not over: days 1 and 2 give 2,
  // while days 9 to 12 give the longest of 4. One that ends two days ago is broken, so current is
  // 0 though the longest is 5.
  const std::vector<Case> cases = {
      {"none", {}, 0, 0, 0},
      {"ending today", {0, 1, 2, 5}, 4, 3, 3},
      {"ending yesterday", {1, 2, 9, 10, 11, 12}, 6, 2, 4},
      {"ending the day before yesterday", {2, 3, 4, 5, 6}, 5, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<AggRunRecord> runs;
    for (int d : c.days_ago) {
      const auto date = SettingsOverviewAddDays(std::chrono::year{2026} / 6 / 17, -d);
      runs.push_back(AggRun(AggLocal(static_cast<int>(date.year()),
                                     static_cast<int>(static_cast<unsigned>(date.month())),
                                     static_cast<int>(static_cast<unsigned>(date.day())), 8)));
    }
    AggInput in;
    in.now = now;
    in.records = {AggSession(1, runs)};
    const auto v = Aggregate(in);
    EXPECT_EQ(v.totals.active_days.value, c.active);
    EXPECT_EQ(v.totals.current_streak_days.value, c.current);
    EXPECT_EQ(v.totals.longest_streak_days.value, c.longest);
  }
}

// Periods of a day are as long as the local day, not 24 hours: 23 hours on 2026-03-29 and 25 on
// 2026-10-25.
TEST_F(SettingsOverviewAggregationTest, BerlinDaylightSavingDays) {
  UseZone("Europe/Berlin");
  AggInput in;
  in.now = AggLocal(2026, 11, 2, 12);
  in.request = AggRequest("365d");
  // The runs stand close to the midnights around both changes. The one made with 23:30 in October
  // is 23.5 hours after midnight, so it is well inside a day of 25 hours, and the next one is
  // exactly at the midnight that follows.
  in.records = {AggSession(1, {
                                  AggRun(AggLocal(2026, 3, 28, 23, 59)),  // before the spring change
                                  AggRun(AggLocal(2026, 3, 30, 0, 1)),
                                  AggRun(AggLocal(2026, 10, 25, 23, 30), 5),  // the long autumn day
                                  AggRun(AggLocal(2026, 10, 26, 0, 0), 7),
                              })};
  const auto c = Aggregate(in);
  const auto* spring = AggBucket(c, "2026-03-29");
  const auto* autumn = AggBucket(c, "2026-10-25");
  ASSERT_NE(spring, nullptr);
  ASSERT_NE(autumn, nullptr);
  EXPECT_EQ(spring->end_at - spring->start_at, 23 * 3600000LL);
  EXPECT_EQ(autumn->end_at - autumn->start_at, 25 * 3600000LL);
  EXPECT_EQ(spring->start_at, Time::Date(2026, 3, 28, 23, 0, 0, 0).UnixMilli());  // 00:00 CET
  // The short day itself has no run, so a boundary placed an hour wrong would pull in a run of a
  // neighbouring day.
  EXPECT_EQ(spring->task_count.value, 0);
  EXPECT_EQ(AggBucket(c, "2026-03-28")->task_count.value, 1);
  EXPECT_EQ(AggBucket(c, "2026-03-30")->task_count.value, 1);
  EXPECT_EQ(autumn->total_tokens.value, 5);
  EXPECT_EQ(AggBucket(c, "2026-10-26")->total_tokens.value, 7);
  // Each period ends where the next begins, over the whole year and both changes, so no moment is
  // counted twice or falls between two periods.
  for (size_t i = 1; i < c.buckets.size(); ++i) EXPECT_EQ(c.buckets[i].start_at, c.buckets[i - 1].end_at);
  EXPECT_EQ(c.buckets.size(), 365u);
}

// The day of a run is placed once and remembered with its period: runs on either
// side of the Sunday that loses an hour, and of its midnight, land in their own weeks.
TEST_F(SettingsOverviewAggregationTest, BerlinWeeksAroundTheSpringChange) {
  UseZone("Europe/Berlin");
  AggInput in;
  in.now = AggLocal(2026, 4, 10, 12);
  in.request = AggRequest("30d", "week");
  // The token counts are powers of two, so each sum names its runs: 23 is 1 + 2 + 4 + 16, the four
  // runs of the Sunday, and 8 is the Monday. The last run returns to the Sunday after the Monday
  // was placed, so the remembered day has to be given up again.
  in.records = {AggSession(1, {
                                  // Hours after local midnight: the day has 23.
                                  AggRun(AggLocal(2026, 3, 29, 1, 30), 1),   // before the change
                                  AggRun(AggLocal(2026, 3, 29, 2, 30), 2),   // after it, same day
                                  AggRun(AggLocal(2026, 3, 29, 22, 59), 4),  // the day's last minute
                                  AggRun(AggLocal(2026, 3, 29, 23, 0), 8),   // Monday: a new week
                                  AggRun(AggLocal(2026, 3, 29, 12, 0), 16),  // back to the Sunday
                              })};
  const auto c = Aggregate(in);
  const auto* before = AggBucket(c, "2026-03-23");
  const auto* after = AggBucket(c, "2026-03-30");
  ASSERT_NE(before, nullptr);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(before->total_tokens.value, 23);
  EXPECT_EQ(before->task_count.value, 4);
  EXPECT_EQ(after->total_tokens.value, 8);
  EXPECT_EQ(after->start_at, Time::Date(2026, 3, 29, 22, 0, 0, 0).UnixMilli());  // 00:00 CEST
  // Five runs on two days; the return to the Sunday must not count that day a second time.
  EXPECT_EQ(c.totals.active_days.value, 2);
}

TEST_F(SettingsOverviewAggregationTest, PeriodsAcrossAYearBoundary) {
  UseZone("Europe/Berlin");
  struct Case {
    std::string granularity;
    std::string range;
    std::vector<std::string> keys;
  };
  // The first period is the one that holds the first day of the range. 30 days back from
  // 2027-01-05 is 2026-12-07, itself a Monday; 90 days back is 2026-10-08, so October is shown
  // from its first day.
  const std::vector<Case> cases = {
      {"week", "30d", {"2026-12-07", "2026-12-14", "2026-12-21", "2026-12-28", "2027-01-04"}},
      {"month", "90d", {"2026-10", "2026-11", "2026-12", "2027-01"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.granularity);
    AggInput in;
    in.now = AggLocal(2027, 1, 5, 10);  // a Tuesday
    in.request = AggRequest(c.range, c.granularity);
    // The two runs are an hour apart across New Year: they share the week of 2026-12-28 but not a
    // month.
    in.records = {
        AggSession(1, {AggRun(AggLocal(2026, 12, 31, 23, 30)), AggRun(AggLocal(2027, 1, 1, 0, 30))})};
    const auto v = Aggregate(in);
    std::vector<std::string> keys;
    for (const auto& b : v.buckets) keys.push_back(b.key);
    EXPECT_EQ(keys, c.keys);
    if (c.granularity == "week") {
      // A period counts runs; the total counts sessions.
      EXPECT_EQ(AggBucket(v, "2026-12-28")->task_count.value, 2);
      EXPECT_EQ(v.totals.task_count.value, 1);
      EXPECT_EQ(AggBucket(v, "2026-12-28")->total_tokens.value, 20);
    } else {
      EXPECT_EQ(AggBucket(v, "2026-12")->total_tokens.value, 10);
      EXPECT_EQ(AggBucket(v, "2027-01")->total_tokens.value, 10);
      EXPECT_EQ(AggBucket(v, "2027-01")->start_at, AggLocal(2027, 1, 1, 0));
    }
  }
}

// Checks the date helpers without a zone: steps across the end of a year and a leap day, the
// Monday start of a week and the two forms of key.
TEST(SettingsOverviewCivilDates, MovesByTheCalendar) {
  using std::chrono::year;
  EXPECT_EQ(SettingsOverviewAddDays(year{2026} / 12 / 31, 1), year{2027} / 1 / 1);
  EXPECT_EQ(SettingsOverviewAddDays(year{2024} / 3 / 1, -1), year{2024} / 2 / 29);
  EXPECT_EQ(SettingsOverviewBucketStart(year{2026} / 6 / 14, "week"), year{2026} / 6 / 8);   // Sunday
  EXPECT_EQ(SettingsOverviewBucketStart(year{2026} / 6 / 15, "week"), year{2026} / 6 / 15);  // Monday
  // 1199 months are 99 years and 11 months, the distance from the last to the first of 1200
  // monthly periods.
  EXPECT_EQ(SettingsOverviewAddBuckets(year{2026} / 1 / 1, "month", -1199), year{1926} / 2 / 1);
  EXPECT_EQ(SettingsOverviewAddBuckets(year{2026} / 12 / 28, "week", 1), year{2027} / 1 / 4);
  EXPECT_EQ(SettingsOverviewBucketKey(year{2026} / 3 / 9, "month"), "2026-03");
  EXPECT_EQ(SettingsOverviewBucketKey(year{2026} / 3 / 9, "week"), "2026-03-09");
  int64_t out = 0;
  EXPECT_TRUE(SettingsOverviewCheckedAddInt64(kAggMax - 1, 1, &out));
  EXPECT_EQ(out, kAggMax);
  EXPECT_FALSE(SettingsOverviewCheckedAddInt64(kAggMax, 1, &out));
  // A negative operand is refused even though -1 + 1 would fit: the function adds counts, and a
  // count below zero is taken as invalid.
  EXPECT_FALSE(SettingsOverviewCheckedAddInt64(-1, 1, &out));
}

}  // namespace
}  // namespace kestrune::desktop::overview
