/*
 * Drives a Record through turns, capability calls, usage and file reads, then checks what its
 * snapshots and copies show. Each test builds its own Record, so none depends on another. Times
 * are plain numbers handed in by the test, which makes every duration and order exact without a
 * clock. The outcome and profile rules are called directly, while the name, bound, cache and cost
 * rules are seen through their effect on the recorded data.
 */
#include "desktop/telemetry/record.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "desktop/telemetry/record_rules.h"
#include "desktop/telemetry/test_events.h"

namespace kestrune::desktop::telemetry {
namespace {

using namespace testing;

// Starts and finishes one turn, which adds one run. The start is needed, since a done event
// without an open turn adds none.
void CompleteRun(Record& r, int64_t start, int64_t end, std::string_view profile = "standard",
                 std::string_view model = "m") {
  r.RecordTurnStarted(start, model, profile);
  r.RecordTurnDoneEvent(end, TurnDone());
}

TEST(RecordRuns, The513thRunDropsTheFirst) {
  Record r;
  // The first run is the only student one, so the profile counters show which run was dropped.
  CompleteRun(r, 10, 15, "student");
  // Run i ends at i * 10 + 5, so together with the first there are 513 runs ending at 15, 25 and
  // so on up to 5135.
  for (int64_t i = 2; i <= 513; ++i) CompleteRun(r, i * 10, i * 10 + 5);
  TabTelemetrySnapshot s = r.Snapshot(0);
  ASSERT_EQ(s.runs.size(), 512u);
  // Run 2 is now the oldest, which is why 25 is also the oldest retained time, while the dropped
  // run 1 leaves 15 as the newest dropped.
  EXPECT_EQ(s.runs.front().completed_at, 25);
  EXPECT_EQ(s.runs.back().completed_at, 5135);
  EXPECT_EQ(s.retention.dropped_runs.student, 1);
  EXPECT_EQ(s.retention.dropped_runs.standard, 0);
  EXPECT_EQ(s.retention.newest_dropped_at, 15);
  EXPECT_EQ(s.retention.oldest_retained_at, 25);

  // The ring keeps wrapping, and the snapshot keeps the order oldest first.
  CompleteRun(r, 6000, 6005);
  s = r.Snapshot(0);
  // Run 2, ending at 25, has made room, so run 3 with 35 leads and the standard counter moves for
  // the first time.
  EXPECT_EQ(s.runs.front().completed_at, 35);
  EXPECT_EQ(s.runs.back().completed_at, 6005);
  EXPECT_EQ(s.retention.dropped_runs.standard, 1);
  EXPECT_EQ(s.retention.newest_dropped_at, 25);
}

TEST(RecordCapabilities, The2049thEventDropsTheFirst) {
  Record r;
  // Calls without an id or a tool name are recorded but never wait for a result.
  event::Event use = Dispatch("", "", "mcp", "server");
  // The event at 100 is the only student one and marks the entry that has to go.
  EXPECT_TRUE(r.RecordCapabilityDispatch(100, use, "student"));
  // 2048 more events at 101 to 2148 fill the whole history, pushing out exactly the one at 100.
  for (int64_t i = 1; i <= 2048; ++i) r.RecordCapabilityDispatch(100 + i, use, "standard");
  TabTelemetrySnapshot s = r.Snapshot(0);
  ASSERT_EQ(s.capability_events.size(), 2048u);
  EXPECT_EQ(s.capability_events.front().used_at, 101);
  EXPECT_EQ(s.capability_events.back().used_at, 2148);
  EXPECT_EQ(s.retention.dropped_capability_events.student, 1);
  EXPECT_EQ(s.retention.newest_dropped_at, 100);
  EXPECT_EQ(s.retention.oldest_retained_at, 101);
  EXPECT_EQ(s.capability_events.front().kind, "mcp");
  EXPECT_EQ(s.capability_events.front().result_known, false);
}

TEST(RecordNames, LongOrInvalidNamesBecomeOther) {
  // The field dropped is the count for one record; the loop stores each name in both a run and an
  // event. The rows cover both sides of the 96-byte limit, a byte that is not valid UTF-8, valid
  // multibyte text and the empty name.
  struct Case {
    std::string name;
    std::string want;
    int64_t dropped;
  } cases[] = {
      {std::string(96, 'a'), std::string(96, 'a'), 0},
      {std::string(97, 'a'), "other", 1},
      {"gpt\xff", "other", 1},
      {"\xe6\xa8\xa1\xe5\x9e\x8b", "\xe6\xa8\xa1\xe5\x9e\x8b", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    Record r;
    CompleteRun(r, 1, 2, "standard", c.name);
    // A dispatch with a blank name is not recorded, so the empty case uses "x" here and checks
    // only its run.
    r.RecordCapabilityDispatch(3, Dispatch("", "", "tool", c.name.empty() ? "x" : c.name), "standard");
    TabTelemetrySnapshot s = r.Snapshot(0);
    EXPECT_EQ(s.runs.at(0).model, c.want) << c.name;
    if (!c.name.empty()) {
      EXPECT_EQ(s.capability_events.at(0).name, c.want) << c.name;
    }
    // Twice the count, once for the run's model and once for the event's name. Taking the snapshot
    // must not add to it.
    EXPECT_EQ(s.retention.names_dropped, 2 * c.dropped) << c.name;
  }
}

TEST(RecordCapabilities, ResultsPairByCallIdThenByToolNameInDispatchOrder) {
  Record r;
  // The two "read" calls differ only by id, and the two "grep" calls have no id, so those can be
  // told apart only by their order.
  r.RecordCapabilityDispatch(1, Dispatch("c1", "read"), "standard");
  r.RecordCapabilityDispatch(2, Dispatch("c2", "read"), "standard");
  r.RecordCapabilityDispatch(3, Dispatch("", "grep"), "standard");
  r.RecordCapabilityDispatch(4, Dispatch("", "grep"), "standard");
  // The second call is answered first. Its id must lead to events[1] and leave events[0] waiting,
  // although both use the same tool.
  EXPECT_TRUE(r.RecordCapabilityResult(Result("c2", "read", 7)));
  // The failure belongs to the earlier "grep", events[2]; the next result then goes to events[3].
  EXPECT_TRUE(r.RecordCapabilityResult(Result("", "grep", 5, "boom")));
  EXPECT_TRUE(r.RecordCapabilityResult(Result("", "grep", 9)));
  EXPECT_FALSE(r.RecordCapabilityResult(Result("", "grep", 9)));  // nothing waits any more
  auto events = r.Snapshot(0).capability_events;
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].result_known, false);
  EXPECT_EQ(events[1].result_known, true);
  EXPECT_EQ(events[1].duration_ms, 7);
  EXPECT_EQ(events[1].duration_known, true);
  EXPECT_TRUE(events[2].failed);
  EXPECT_EQ(events[2].duration_ms, 5);
  EXPECT_EQ(events[3].duration_ms, 9);
  EXPECT_FALSE(events[3].failed);
  // Neither the surplus result nor the call still waiting counts as a lost pairing.
  EXPECT_EQ(r.Snapshot(0).retention.correlations_dropped, 0);
}

TEST(RecordCapabilities, OnlyKnownKindsWithNamesAreRecorded) {
  Record r;
  // Kind and name are stored trimmed, so the padded " skill " is still a known kind.
  EXPECT_TRUE(r.RecordCapabilityDispatch(1, Dispatch("a", "run_skill", " skill ", " review "), "standard"));
  // Refused in turn: an unknown kind, a blank name, an empty kind and, below, a call that is still
  // partial.
  EXPECT_FALSE(r.RecordCapabilityDispatch(2, Dispatch("b", "x", "plugin", "p"), "standard"));
  EXPECT_FALSE(r.RecordCapabilityDispatch(3, Dispatch("c", "y", "tool", " "), "standard"));
  EXPECT_FALSE(r.RecordCapabilityDispatch(4, Dispatch("d", "z", ""), "standard"));
  event::Event partial = Dispatch("e", "w");
  partial.tool.partial = true;
  EXPECT_FALSE(r.RecordCapabilityDispatch(5, partial, "standard"));
  // The unrecorded calls' results are consumed without counting a lost pairing.
  EXPECT_FALSE(r.RecordCapabilityResult(Result("b", "x")));
  EXPECT_FALSE(r.RecordCapabilityResult(Result("d", "z")));
  EXPECT_FALSE(r.RecordCapabilityResult(Result("", "")));
  TabTelemetrySnapshot s = r.Snapshot(0);
  // Only the first dispatch left an event; the refused ones take no place in the history.
  ASSERT_EQ(s.capability_events.size(), 1u);
  EXPECT_EQ(s.capability_events[0].kind, "skill");
  EXPECT_EQ(s.capability_events[0].name, "review");
  EXPECT_EQ(s.retention.correlations_dropped, 0);
}

TEST(RecordCapabilities, The1025thPendingCallDisablesPairing) {
  Record r;
  // 1024 waiting calls are exactly the limit, so nothing is lost yet.
  for (int i = 0; i < 1024; ++i)
    r.RecordCapabilityDispatch(i, Dispatch("id" + std::to_string(i), "t"), "standard");
  EXPECT_EQ(r.Snapshot(0).retention.correlations_dropped, 0);
  r.RecordCapabilityDispatch(2000, Dispatch("last", "t"), "standard");
  // One call too many gives up all pairings: the 1024 that waited plus the new one.
  EXPECT_EQ(r.Snapshot(0).retention.correlations_dropped, 1025);
  // Even a call that was waiting before the overflow can no longer be paired.
  EXPECT_FALSE(r.RecordCapabilityResult(Result("id0", "t")));
  EXPECT_FALSE(r.RecordCapabilityResult(Result("last", "t")));
  r.RecordCapabilityDispatch(2001, Dispatch("later", "t"), "standard");
  // While pairing is off, each further call or result counts as lost: 1025, two results and this
  // dispatch make 1028.
  EXPECT_EQ(r.Snapshot(0).retention.correlations_dropped, 1028);

  // Pairing starts again with a cleared record.
  r.Clear();
  r.RecordCapabilityDispatch(1, Dispatch("a", "t"), "standard");
  EXPECT_TRUE(r.RecordCapabilityResult(Result("a", "t", 3)));
}

TEST(RecordCapabilities, AResultWhoseEventLeftTheRingCountsALostPairing) {
  Record r;
  // This call has an id, so it waits for its result while later events push its own event out.
  r.RecordCapabilityDispatch(1, Dispatch("old", "t"), "standard");
  // These have neither id nor tool name and never wait, so the history overflows without reaching
  // the limit on pending calls.
  for (int i = 0; i < 2048; ++i) r.RecordCapabilityDispatch(2 + i, Dispatch("", "", "tool", "t"), "standard");
  // The call is still known, but there is no event left to complete, hence one lost pairing.
  EXPECT_FALSE(r.RecordCapabilityResult(Result("old", "t", 4)));
  EXPECT_EQ(r.Snapshot(0).retention.correlations_dropped, 1);
}

TEST(RecordUsage, CumulativeCacheCountsAddTheirDeltas) {
  // The want fields hold what one step adds, not the running total. In the last row 20/9 follows
  // the restarted 10/5 and gives 10/4, which shows that the counts after a restart become the new
  // base.
  struct Step {
    int64_t session_hit, session_miss, own_hit, own_miss;
    int64_t want_hit, want_miss;
  } steps[] = {
      {100, 50, 0, 0, 100, 50},
      {150, 70, 0, 0, 50, 20},
      {10, 5, 8, 3, 8, 3},  // the series started again: the reply's own counts
      {20, 9, 0, 0, 10, 4},
  };
  // One Record serves all steps, because each delta depends on the counts the step before left
  // behind.
  Record r;
  int64_t hit = 0, miss = 0;
  for (const auto& step : steps) {
    event::Event ev = Usage(10, 1);
    ev.usage->cache_hit_tokens = step.own_hit;
    ev.usage->cache_miss_tokens = step.own_miss;
    ev.session_hit = step.session_hit;
    ev.session_miss = step.session_miss;
    r.RecordUsage(ev);
    hit += step.want_hit;
    miss += step.want_miss;
    TabTelemetrySnapshot s = r.Snapshot(0);
    EXPECT_EQ(s.usage.cache_hit_tokens, hit) << step.session_hit;
    EXPECT_EQ(s.usage.cache_miss_tokens, miss) << step.session_hit;
    // The source's own totals must take the same delta as the session's, not the raw cumulative
    // count.
    EXPECT_EQ(s.usage.sources.at("executor").cache_hit_tokens, hit);
  }
  // Other sources count the reply's own figures, whatever the session reports.
  event::Event guard = Usage(10, 1, std::nullopt, "guardian");
  guard.usage->cache_hit_tokens = 2;
  guard.session_hit = 1000;
  r.RecordUsage(guard);
  // 2 is the reply's own figure; the session count of 1000 must not get in.
  EXPECT_EQ(r.Snapshot(0).usage.sources.at("guardian").cache_hit_tokens, 2);
}

TEST(RecordUsage, PricingAndCurrencies) {
  auto cny = Price("CNY"), jpy = Price("JPY"), usd = Price("USD");
  // One reply costs 0.001 for the prompt and 0.0002 for the completion, 0.0012 together, and two
  // make 0.0024. The unpriced cases come in both orders, since a missing price has to spoil the
  // total whether it is first or last.
  struct Case {
    std::string name;
    std::vector<std::optional<provider::Pricing>> prices;
    double cost;
    std::string currency;
    bool mixed, incomplete;
  } cases[] = {
      // 1000 prompt tokens at 1 and 100 completion tokens at 2 per million.
      {"one price", {cny}, 0.0012, "¥", false, false},
      {"yuan and yen share a symbol", {cny, jpy}, 0.0024, "¥", false, false},
      {"yuan then dollars", {cny, usd}, 0, "", true, false},
      {"unpriced then priced", {std::nullopt, cny}, 0, "", false, true},
      {"priced then unpriced", {cny, std::nullopt}, 0, "", false, true},
  };
  for (const auto& c : cases) {
    Record r;
    // With a turn open, each reply counts three times over: in the session, in its source and in
    // the run, all of which are checked below.
    r.RecordTurnStarted(1, "m", "standard");
    for (const auto& p : c.prices) r.RecordUsage(Usage(1000, 100, p, "planner"));
    r.RecordTurnDoneEvent(2, TurnDone());
    TabTelemetrySnapshot s = r.Snapshot(0);
    EXPECT_DOUBLE_EQ(s.usage.session_cost, c.cost) << c.name;
    EXPECT_DOUBLE_EQ(s.usage.session_cost_usd, c.cost) << c.name;
    EXPECT_EQ(s.usage.session_currency, c.currency) << c.name;
    EXPECT_EQ(s.usage.mixed_currency, c.mixed) << c.name;
    EXPECT_EQ(s.usage.pricing_incomplete, c.incomplete) << c.name;
    const UsageSourceStats& planner = s.usage.sources.at("planner");
    EXPECT_DOUBLE_EQ(planner.session_cost, c.cost) << c.name;
    // Tokens and requests go on being counted when the cost can no longer be given.
    EXPECT_EQ(planner.request_count, static_cast<int64_t>(c.prices.size())) << c.name;
    const SessionRunUsage& run = s.runs.at(0);
    EXPECT_DOUBLE_EQ(run.cost, c.cost) << c.name;
    EXPECT_EQ(run.currency, c.currency) << c.name;
    // A run's price is known only if its replies were all priced and in currencies with one
    // symbol.
    EXPECT_EQ(run.pricing_known, !c.mixed && !c.incomplete) << c.name;
    EXPECT_EQ(run.mixed_currency, c.mixed) << c.name;
    EXPECT_EQ(run.usage_known, true) << c.name;
    // Each reply's 1000 prompt tokens count in full as misses, so two replies give 2000.
    EXPECT_EQ(run.cache_miss_tokens, 1000 * static_cast<int64_t>(c.prices.size())) << c.name;
  }
}

TEST(RecordUsage, UsageWithoutSourceCountsAsExecutorAndOutsideTurnsOnlyInTotals) {
  Record r;
  // A source of blanks only is treated like a missing one.
  r.RecordUsage(Usage(5, 6, Price("USD"), "  "));
  event::Event none = Usage(1, 1);
  // An event without usage must change nothing, so the request count below stays at 1 and the
  // tokens at 5 + 6 = 11.
  none.usage.reset();
  r.RecordUsage(none);
  TabTelemetrySnapshot s = r.Snapshot(0);
  EXPECT_EQ(s.usage.request_count, 1);
  EXPECT_EQ(s.usage.sources.at("executor").prompt_tokens, 5);
  EXPECT_EQ(s.usage.total_tokens, 11);
  // No turn was open, so there is no run for the usage to belong to.
  EXPECT_TRUE(s.runs.empty());
}

TEST(RecordTurns, OutcomeOfATurn) {
  // The cancellation is wrapped in another error, so the rule must find it through the chain and
  // not by comparing the outer error.
  const Error canceled = Errorf("stream: %w", kErrCanceled);
  // A recognised outcome wins even against an error, as in the first row. Unrecognised ones such
  // as "interrupted" and "paused" are ignored, and the error alone decides.
  struct Case {
    std::string outcome;
    Error err;
    std::string want;
  } cases[] = {
      {"completed", Error::New("x"), "completed"},
      {"failed", {}, "failed"},
      {"cancelled", {}, "cancelled"},
      {"", canceled, "cancelled"},
      {"interrupted", canceled, "cancelled"},
      {"", Error::New("boom"), "failed"},
      {"", {}, "completed"},
      {"paused", {}, "completed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NormalizedSessionRunOutcome(TurnDone(c.outcome, c.err)), c.want) << c.outcome;
}

TEST(RecordTurns, ASecondStartKeepsTheFirstAndOneDoneAddsOneRun) {
  Record r;
  r.RecordTurnStarted(1000, " model-a ", "student");
  // Ignored while the first turn is open: neither its time, model nor profile may replace the
  // earlier ones.
  r.RecordTurnStarted(2000, "model-b", "standard");
  // 3500 - 1000, measured from the first start; counting from the second would give 1500.
  EXPECT_EQ(r.Snapshot(3500).usage.elapsed_ms, 2500);  // the running turn counts
  event::Event done = TurnDone("failed");
  done.failure_code = "timeout";
  done.can_resume = true;
  r.RecordTurnDoneEvent(5000, done);
  r.RecordTurnDoneEvent(6000, TurnDone());  // no open run
  TabTelemetrySnapshot s = r.Snapshot(9000);
  ASSERT_EQ(s.runs.size(), 1u);
  // 5000 - 1000, from the first start to the first done event.
  EXPECT_EQ(s.runs[0].duration_ms, 4000);
  EXPECT_EQ(s.runs[0].model, "model-a");
  EXPECT_EQ(s.runs[0].profile, "student");
  EXPECT_EQ(s.runs[0].failure_code, "timeout");
  EXPECT_TRUE(s.runs[0].can_resume);
  EXPECT_EQ(s.runs[0].usage_known, false);
  // Although the snapshot is taken at 9000, the time stands still once no turn is running.
  EXPECT_EQ(s.usage.elapsed_ms, 4000);
}

TEST(RecordProfiles, StudentModeOrAStudentProfileInAnyCase) {
  EXPECT_EQ(TelemetryProfile(true, ""), "student");
  EXPECT_EQ(TelemetryProfile(false, "STUDENT"), "student");
  EXPECT_EQ(TelemetryProfile(false, "standard"), "standard");
  // A profile that is not recognised becomes "standard" and is not passed through.
  EXPECT_EQ(TelemetryProfile(false, "other"), "standard");
}

TEST(RecordRestore, RestoredEventsAreRenumberedAndPairingStartsAgain) {
  TabTelemetrySnapshot loaded;
  loaded.capability_events.resize(2);
  // The loaded numbers, 40 and the default of the second event, must not survive; position in the
  // list decides.
  loaded.capability_events[0].sequence = 40;
  // Old read-file entries are not brought back, only counted as three dropped.
  loaded.read_files.resize(3);
  loaded.history_unknown = true;
  Record r;
  // Leaves a call waiting, to show that restoring forgets it.
  r.RecordCapabilityDispatch(1, Dispatch("a", "t"), "standard");
  r.Restore(loaded);
  RecordData d = r.Copy();
  EXPECT_EQ(d.capabilities[0].sequence, 1u);
  EXPECT_EQ(d.capabilities[1].sequence, 2u);
  EXPECT_EQ(d.next_capability_sequence, 3u);
  EXPECT_TRUE(d.pending_calls.empty());
  EXPECT_EQ(d.retention.legacy_read_files_dropped, 3);
  EXPECT_TRUE(d.history_unknown);
  // The call made before the restore must not be paired with one of the loaded events.
  EXPECT_FALSE(r.RecordCapabilityResult(Result("a", "t")));
  r.RecordCapabilityDispatch(2, Dispatch("b", "t"), "standard");
  // New events go on from the restored ones, so no number is used twice.
  EXPECT_EQ(r.Copy().capabilities.back().sequence, 3u);
}


// The files the agent read reach the live read-file list, one per successful
// read_file result, with the window of the file it asked for; nothing else does.
TEST(RecordReadFiles, SuccessfulReadsOnly) {
  // The field want stands both for the returned value and for whether the list gains an entry.
  // Arguments that cannot be parsed or hold no usable path are refused quietly, not reported as
  // errors.
  struct Case {
    const char* name;
    std::string tool;
    std::string args;
    std::string err;
    bool truncated;
    bool want;
  } cases[] = {
      {"a whole file", "read_file", R"({"path":"notes.txt"})", "", false, true},
      {"a window of it, cut", "read_file", R"({"path":"src/a.cc","offset":10,"limit":20})", "", true, true},
      {"a failed read", "read_file", R"({"path":"gone.txt"})", "no such file", false, false},
      {"another tool", "grep", R"({"path":"notes.txt","pattern":"x"})", "", false, false},
      {"arguments without a path", "read_file", R"({"offset":1})", "", false, false},
      {"a path that is no text", "read_file", R"({"path":7})", "", false, false},
      {"arguments that are no JSON", "read_file", "{", "", false, false},
  };
  for (const auto& c : cases) {
    Record r;
    // Opens the turn that the entry must name as turn 1.
    r.RecordTurnStarted(100, "m", "standard");
    event::Event ev = Result("c1", c.tool, 0, c.err);
    ev.tool.args = c.args;
    ev.tool.truncated = c.truncated;
    EXPECT_EQ(r.RecordReadFile(150, ev), c.want) << c.name;
    auto reads = r.LiveReadTelemetrySnapshot();
    ASSERT_EQ(reads.size(), c.want ? 1u : 0u) << c.name;
    // A refused read leaves no entry to look at, so indexing below would go past the end.
    if (!c.want) continue;
    EXPECT_EQ(reads[0].turn, 1) << c.name;
    EXPECT_EQ(reads[0].time, 150) << c.name;
    EXPECT_EQ(reads[0].truncated, c.truncated) << c.name;
  }
  Record r;
  event::Event ev = Result("c1", "read_file");
  ev.tool.args = R"({"path":"src/a.cc","offset":10,"limit":20})";
  // Works without an open turn as well, and the window asked for is kept as given.
  ASSERT_TRUE(r.RecordReadFile(1, ev));
  auto reads = r.LiveReadTelemetrySnapshot();
  EXPECT_EQ(reads[0].path, "src/a.cc");
  EXPECT_EQ(reads[0].offset, 10);
  EXPECT_EQ(reads[0].limit, 20);
  // Never written to the sidecar, so a session reopened starts with none, and not
  // counted there as older reads it dropped.
  EXPECT_TRUE(r.Snapshot(0).read_files.empty());
  EXPECT_EQ(r.Snapshot(0).retention.legacy_read_files_dropped, 0);
}

}  // namespace
}  // namespace kestrune::desktop::telemetry
