/*
 * Tests the evaluation of knowledge sets and their background refresh in a world with an
 * in-process search. The world's before_page hook and its page counter drive most of the
 * interleavings: a test cancels, saves, commits or blocks at a chosen page and then compares the
 * returned set with the stored one. A table test crosses the stored states with the operations on
 * them. The refresh tests wait for the service's task group before they look at results, as the
 * passes run in the background.
 */
#include "knowledge/govern/set_evaluation.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "knowledge/capture/pipeline.h"
#include "knowledge/govern/set_materialize.h"
#include "knowledge/govern/sets_test_world.h"
#include "knowledge/ids.h"
#include "knowledge/policy.h"

namespace kestrune::knowledge::govern {
namespace {

using testing::AddBirds;
using testing::SearchWorld;
using testing::SetsWorld;

// One static context serves all calls, so passing it by reference raises no question of lifetime.
const Context& Bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

// A failed result is reported and replaced by an empty set, so the test continues without
// dereferencing an error.
KnowledgeSet Must(Result<KnowledgeSet> got) {
  EXPECT_TRUE(got) << got.error().Text();
  return got ? *got : KnowledgeSet{};
}

// A set over two terms, so that a run reads two search pages.
KnowledgeSetRequest TwoTerms() { return {.name = "two", .query = "kestrel", .include = {"heron"}}; }

// The text contains "kestrel", so sets with that term should pick the item up, and the commit
// moves the search watermark, which makes evaluated sets out of date.
void AddLateItem(SetsWorld& w, const std::string& id) {
  w.AddItem(id, "Late", "a late kestrel", {"src-b"});
  w.Commit();
}

TEST(SetEvaluation, BeginCancelAndResumeWriteWhatEachTransitionSays) {
  SetsWorld w;
  AddBirds(w);
  // A first run does not raise the generation: the saved set has 1 and completes with 1.
  const KnowledgeSet done = Must(w.Evaluate(w.Save(TwoTerms()).id));
  ASSERT_EQ(done.evaluation_state, "complete");
  ASSERT_EQ(done.evaluation_generation, 1u);

  // Resume on at an unchanged watermark keeps the checkpoint; off clears it but keeps
  // what the last completion recorded.
  KnowledgeSet on = Must(BeginKnowledgeSetEvaluation(Bg(), w.service(), done.id, true));
  EXPECT_EQ(on.evaluation_state, "running");
  EXPECT_EQ(on.evaluation_generation, 2u);
  EXPECT_EQ(on.materialized_object_ids, done.materialized_object_ids);
  EXPECT_EQ(on.evaluation_watermark, done.evaluation_watermark);
  KnowledgeSet off = Must(BeginKnowledgeSetEvaluation(Bg(), w.service(), done.id, false));
  EXPECT_EQ(off.evaluation_generation, 3u);
  // Clearing the checkpoint empties the lists and sets the watermark to 0, while the figures of
  // the last completed run stay for display or comparison.
  EXPECT_TRUE(off.materialized_object_ids.empty());
  EXPECT_EQ(off.evaluation_watermark, 0u);
  EXPECT_EQ(off.last_evaluated_sequence, done.last_evaluated_sequence);
  EXPECT_EQ(off.last_evaluated_at, done.last_evaluated_at);
  EXPECT_EQ(off.evaluation_matched, done.evaluation_matched);
  EXPECT_EQ(off.evaluation_source_count, done.evaluation_source_count);
  EXPECT_EQ(off.evaluation_coverage, done.evaluation_coverage);
  for (auto [set, flag] : {std::pair{on, "true"}, std::pair{off, "false"}}) {
    // Rebuilding the id shows that the resume flag and the update time are both part of it, so the
    // two begins are separate operations.
    const std::string op = stableID("op", {"begin-set-evaluation", done.id, flag, FormatRFC3339Nano(set.updated_at)});
    EXPECT_TRUE(w.store().OperationResult(op)) << flag;
  }

  // Resume on after the watermark moved clears the checkpoint.
  KnowledgeSet again = Must(w.Evaluate(done.id));
  AddLateItem(w, "item-late");
  KnowledgeSet moved = Must(BeginKnowledgeSetEvaluation(Bg(), w.service(), done.id, true));
  EXPECT_TRUE(moved.materialized_object_ids.empty());
  EXPECT_EQ(moved.evaluation_watermark, 0u);
  EXPECT_NE(again.evaluation_watermark, 0u);

  KnowledgeSet complete = Must(w.Evaluate(done.id));
  KnowledgeSet cancelled = Must(CancelKnowledgeSetEvaluation(Bg(), w.service(), done.id));
  EXPECT_EQ(cancelled.evaluation_state, "cancelled");
  EXPECT_TRUE(cancelled.cancel_requested);
  EXPECT_EQ(cancelled.evaluation_generation, complete.evaluation_generation + 1);
  // Cancelling leaves the lists of the completed run in place.
  EXPECT_EQ(cancelled.materialized_object_ids, complete.materialized_object_ids);

  // A cancelled set runs nothing and commits nothing.
  const uint64_t seq = w.store().Status().sequence;
  // The page counter shows that the cancelled set is not even searched, which the unchanged
  // sequence alone would not prove.
  const int pages = w.pages.load();
  EXPECT_EQ(Must(w.Evaluate(done.id)), cancelled);
  EXPECT_EQ(w.store().Status().sequence, seq);
  EXPECT_EQ(w.pages.load(), pages);

  KnowledgeSet resumed = Must(ResumeKnowledgeSetEvaluation(Bg(), w.service(), done.id));
  EXPECT_EQ(resumed.evaluation_state, "complete");
  EXPECT_FALSE(resumed.cancel_requested);
  // The resume raises the generation once; the run it starts adds nothing to it.
  EXPECT_EQ(resumed.evaluation_generation, cancelled.evaluation_generation + 1);

  // A current complete set commits nothing.
  const uint64_t seq2 = w.store().Status().sequence;
  EXPECT_EQ(Must(w.Evaluate(done.id)), resumed);
  EXPECT_EQ(w.store().Status().sequence, seq2);
}

TEST(SetEvaluation, ACancelBeforeTheNextPageDropsTheRunAndKeepsTheStoredLists) {
  SetsWorld w;
  AddBirds(w);
  const KnowledgeSet first = Must(w.Evaluate(w.Save(TwoTerms()).id));
  // Without this commit the completed set would still be current and the evaluation would return
  // before reading a page.
  AddLateItem(w, "item-late");
  int seen = 0;
  w.before_page = [&](const SetSearchRequest&) {
    if (++seen == 1) {
      // The cancel is made while the run holds the set's evaluation lock, which works because
      // cancelling does not take that lock.
      ASSERT_TRUE(CancelKnowledgeSetEvaluation(Bg(), w.service(), first.id));
    }
  };
  KnowledgeSet got = Must(w.Evaluate(first.id));
  EXPECT_EQ(seen, 1) << "the run stops before its second page";
  EXPECT_EQ(got.evaluation_state, "cancelled");
  EXPECT_EQ(got, w.Stored(first.id));
  // The hits of the one page that was read went into the run's own copy and are dropped with it.
  EXPECT_EQ(got.materialized_object_ids, first.materialized_object_ids);
}

TEST(SetEvaluation, ASaveDuringARunWinsOverTheRunsOutcome) {
  SetsWorld w;
  AddBirds(w);
  const KnowledgeSet saved = w.Save(TwoTerms());
  KnowledgeSet during;
  w.before_page = [&](const SetSearchRequest&) {
    // The check for an empty id makes the save happen once, even if the run asks for another page.
    if (during.id.empty()) during = w.Save({.id = saved.id, .name = "renamed", .query = "heron"});
  };
  KnowledgeSet got = Must(w.Evaluate(saved.id));
  EXPECT_EQ(got.evaluation_state, "queued");
  EXPECT_EQ(got.name, "renamed");
  // The saved record survives whole: neither its state nor its lists carry anything from the older
  // run.
  EXPECT_EQ(got, during);
  EXPECT_EQ(w.Stored(saved.id), during);
}

TEST(SetEvaluation, ACommitBetweenPagesFailsTheRunAndAResumeStartsAfresh) {
  SetsWorld w;
  AddBirds(w);
  const KnowledgeSet set = w.Save(TwoTerms());
  const uint64_t watermark = w.Watermark();
  int seen = 0;
  w.before_page = [&](const SetSearchRequest&) {
    // The commit comes before the second page, when the first term has already been searched under
    // the old watermark.
    if (++seen == 2) AddLateItem(w, "item-between");
  };
  auto failed = w.Evaluate(set.id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), std::string(kKnowledgeSetWatermarkMoved));
  KnowledgeSet stored = w.Stored(set.id);
  EXPECT_EQ(stored.evaluation_state, "failed");
  EXPECT_EQ(stored.evaluation_error, std::string(kKnowledgeSetWatermarkMoved));
  // The failure record keeps the watermark the run began with, not the one the commit moved to.
  EXPECT_EQ(stored.evaluation_watermark, watermark);
  // Index 0, the first term, was finished, so the record points at the second.
  EXPECT_EQ(stored.evaluation_query_index, 1);
  ASSERT_NE(failed.error().As<KnowledgeSet>(), nullptr);
  // The error carries the record exactly as stored, so a caller can show it without another read.
  EXPECT_EQ(*failed.error().As<KnowledgeSet>(), stored);

  // Resumed, it gathers the first term's hits again: the same lists as a run that
  // never failed.
  w.before_page = nullptr;
  KnowledgeSet resumed = Must(ResumeKnowledgeSetEvaluation(Bg(), w.service(), set.id));
  // The request has no id, so this is a new set with the same two terms, evaluated at the same
  // watermark.
  KnowledgeSet fresh = Must(w.Evaluate(w.Save(TwoTerms()).id));
  EXPECT_EQ(resumed.evaluation_state, "complete");
  EXPECT_EQ(resumed.materialized_object_ids, fresh.materialized_object_ids);
  EXPECT_EQ(resumed.materialized_claim_ids, fresh.materialized_claim_ids);
  EXPECT_EQ(resumed.materialized_evidence_ids, fresh.materialized_evidence_ids);
  // A hit of the first term is looked for by name, since that is what continuing from index 1
  // would have lost.
  EXPECT_NE(std::find(resumed.materialized_object_ids.begin(), resumed.materialized_object_ids.end(),
                      "claim-kestrel"),
            resumed.materialized_object_ids.end());
}

TEST(SetEvaluation, AFailureRecordThatCannotBeCommittedReportsBothErrors) {
  SetsWorld w;
  AddBirds(w);
  const KnowledgeSet set = w.Save(TwoTerms());
  // This is a reference to the operations the store uses, so changing its members takes effect at
  // once.
  auto& ops = detail::knowledgeStoreFileOps();
  const detail::KnowledgeStoreFileOps real = detail::defaultKnowledgeStoreFileOps();
  const Error enospc = Error::New("No space left on device");
  int seen = 0;
  w.before_page = [&](const SetSearchRequest&) {
    if (++seen != 2) return;
    // The late item has to be committed before the writes are made to fail, because it is what
    // makes the run fail in the first place.
    AddLateItem(w, "item-between");
    // Every write from here on fails: the run's failure record cannot be stored.
    ops.mkdir = [enospc](const std::string&, mode_t) { return enospc; };
    ops.atomic_write = [enospc](const std::string&, std::string_view, mode_t) { return enospc; };
    ops.create_exclusive = [enospc](const std::string&, mode_t) -> Result<int> { return Fail(enospc); };
  };
  auto got = w.Evaluate(set.id);
  // The real operations go back before the first assertion; a failed ASSERT returns from the test
  // and would otherwise leave them broken for later tests.
  ops = real;
  ASSERT_FALSE(got);
  const std::string prefix = std::string(kKnowledgeSetWatermarkMoved) + "; persist failed checkpoint: ";
  EXPECT_TRUE(got.error().Text().starts_with(prefix)) << got.error().Text();
  EXPECT_NE(got.error().Text().find("No space left on device"), std::string::npos) << got.error().Text();
  // No failure record was stored, so the error has none to carry.
  EXPECT_EQ(got.error().As<KnowledgeSet>(), nullptr);
  // The stored set is still the one saved before the run, queued and without an error.
  EXPECT_EQ(w.Stored(set.id), set);
}

TEST(SetEvaluation, ReadinessNamesWhyASetCannotBeUsed) {
  SetsWorld w;
  AddBirds(w);
  // Reduces a readiness check to one string, so success and the different refusals can be compared
  // in the same way.
  auto label = [&](const std::string& id) {
    auto got = ReadyKnowledgeSet(w.service(), id);
    return got ? std::string("ready") : got.error().Text();
  };
  auto message = [](const std::string& id, const char* l) {
    return "knowledge set/" + id + " is " + l + "; wait for background organization to complete";
  };
  EXPECT_EQ(label("  "), "knowledge object not found");
  const KnowledgeSet queued = w.Save({.name = "q", .query = "kestrel"});
  EXPECT_EQ(label(" " + queued.id + " "), message(queued.id, "queued"));
  Must(w.Evaluate(queued.id));
  EXPECT_EQ(label(queued.id), "ready");
  // The unknown search scope is accepted on saving and fails in the evaluation, which gives a set
  // in the "failed" state.
  const KnowledgeSet bad = w.Save({.name = "bad", .retrieval_scope = "nowhere", .query = "kestrel"});
  EXPECT_FALSE(w.Evaluate(bad.id));
  EXPECT_EQ(label(bad.id), message(bad.id, "failed"));
  const KnowledgeSet cancelled = w.Save({.name = "c", .query = "heron"});
  Must(CancelKnowledgeSetEvaluation(Bg(), w.service(), cancelled.id));
  EXPECT_EQ(label(cancelled.id), message(cancelled.id, "cancelled"));
  // The first set was ready a moment ago and its record is untouched; the moved watermark alone
  // turns its label to "stale".
  AddLateItem(w, "item-late");
  EXPECT_EQ(label(queued.id), message(queued.id, "stale"));
}

TEST(SetEvaluation, ASetEvaluatedOverNothingSearchableIsNeverReady) {
  // Without the schema the search has nothing to read and its watermark is 0.
  SetsWorld w("", /*schema=*/false);
  KnowledgeSet set = Must(w.Evaluate(w.Save({.name = "empty", .query = "kestrel"}).id));
  ASSERT_EQ(w.Watermark(), 0u);
  EXPECT_EQ(set.evaluation_state, "complete");
  // A watermark of 0 also stands for a missing checkpoint, so the set is not ready although its
  // state is "complete", and the message names that state.
  EXPECT_EQ(set.evaluation_watermark, 0u);
  auto ready = ReadyKnowledgeSet(w.service(), set.id);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().Text(),
            "knowledge set/" + set.id + " is complete; wait for background organization to complete");
}

TEST(SetEvaluation, AnImportedSetOfGenerationZeroBecomesCompleteThroughARefresh) {
  SetsWorld w;
  AddBirds(w);
  KnowledgeSet imported;
  imported.id = "set-imported";
  imported.name = "Imported";
  imported.query = "kestrel";
  imported.retrieval_scope = "all_knowledge";
  imported.continuous_sync = true;
  imported.created_at = imported.updated_at = knowledge::testing::WorldTime(1);
  // Added straight to the store instead of through a save, so the set keeps generation 0 and an
  // empty state.
  w.Add("knowledge_set", imported);
  w.Commit();
  ASSERT_FALSE(ReadyKnowledgeSet(w.service(), imported.id));  // schedules the refresh
  // Wait returns an error, so false means that the tasks ended without one.
  ASSERT_FALSE(w.service().tasks().Wait());
  KnowledgeSet stored = w.Stored(imported.id);
  EXPECT_EQ(stored.evaluation_state, "complete");
  // Generation 0 is run as 1, and the outcome stores that value.
  EXPECT_EQ(stored.evaluation_generation, 1u);
  EXPECT_TRUE(ReadyKnowledgeSet(w.service(), imported.id));
}

std::string SetText(const KnowledgeSet& s) {
  Json j;
  to_json(j, s);
  return j.dump();
}

// A stored set in each state, crafted as the transitions left it, over two terms.
KnowledgeSet Crafted(const std::string& id, const std::string& state, uint64_t watermark, uint64_t sequence) {
  KnowledgeSet s;
  s.id = id;
  s.name = "t";
  s.query = "kestrel";
  s.include = {"heron"};
  s.retrieval_scope = "all_knowledge";
  s.evaluation_state = state;
  // Generation 4 on all crafted sets makes the expected value 5 after one transition, and 4 where
  // nothing raises it.
  s.evaluation_generation = 4;
  s.created_at = knowledge::testing::WorldTime(1);
  s.updated_at = knowledge::testing::WorldTime(2);
  // These states have no checkpoint: empty lists and a watermark of 0.
  if (state == "queued" || state == "running" || state.empty()) return s;
  s.materialized_object_ids = {"item-heron"};
  s.materialized_evidence_ids = {"ev-src-b"};
  s.last_evaluated_sequence = sequence;
  s.last_evaluated_at = knowledge::testing::WorldTime(2);
  s.evaluation_matched = 1;
  s.evaluation_source_count = 1;
  s.evaluation_coverage = 1;
  s.evaluation_watermark = watermark;
  // "stale" is not a stored state here but a complete set whose watermark lies one behind.
  if (state == "stale") {
    s.evaluation_state = "complete";
    s.evaluation_watermark = watermark - 1;
  } else if (state == "cancelled") {
    s.cancel_requested = true;
  } else if (state == "failed") {
    // One of two terms done gives index 1 and a coverage of 0.5.
    s.evaluation_error = "boom";
    s.evaluation_query_index = 1;
    s.evaluation_coverage = 0.5;
  }
  return s;
}

// Seven states times five events give 35 sets, each with its own id, so no case sees the effect of
// another. The expected record is built from the one stored before the event and compared as a
// whole, so a field changed by accident shows up.
TEST(SetEvaluation, TheTransitionTable) {
  SetsWorld w;
  AddBirds(w);
  // Read before the crafted sets are committed; the table relies on that commit, and those of the
  // cases, leaving the search watermark where it is.
  const uint64_t wm = w.Watermark();
  const uint64_t seq = w.store().Status().sequence;
  const KnowledgeSet reference = Must(w.Evaluate(w.Save(TwoTerms()).id));
  const std::vector<std::string> states = {"", "queued", "running", "complete", "stale", "cancelled", "failed"};
  const std::vector<std::string> events = {"begin-off", "begin-on", "cancel", "resume", "evaluate"};
  for (const std::string& state : states) {
    for (const std::string& event : events) {
      w.Add("knowledge_set", Crafted("set-" + (state.empty() ? "empty" : state) + "-" + event, state, wm, seq));
    }
  }
  w.Commit();
  // Mirrors what a cleared checkpoint loses. The last run's figures are left alone.
  auto cleared = [](KnowledgeSet s) {
    s.materialized_object_ids.clear();
    s.materialized_claim_ids.clear();
    s.materialized_evidence_ids.clear();
    s.evaluation_watermark = 0;
    s.evaluation_cursor.clear();
    s.evaluation_query_index = 0;
    return s;
  };
  // Takes the lists from a reference run over the same terms. The generation is left to the
  // caller, because it depends on the event.
  auto completed = [&](KnowledgeSet s) {
    s.materialized_object_ids = reference.materialized_object_ids;
    s.materialized_claim_ids = reference.materialized_claim_ids;
    s.materialized_evidence_ids = reference.materialized_evidence_ids;
    s.evaluation_state = "complete";
    s.evaluation_error.clear();
    s.evaluation_watermark = wm;
    s.evaluation_cursor.clear();
    s.evaluation_query_index = 0;
    s.evaluation_coverage = 1;
    s.evaluation_matched = reference.evaluation_matched;
    s.evaluation_source_count = reference.evaluation_source_count;
    s.cancel_requested = false;
    return s;
  };
  for (const std::string& state : states) {
    for (const std::string& event : events) {
      const std::string id = "set-" + (state.empty() ? "empty" : state) + "-" + event;
      SCOPED_TRACE(id);
      const KnowledgeSet before = w.Stored(id);
      const uint64_t seq_before = w.store().Status().sequence;
      KnowledgeSet want = before;
      Result<KnowledgeSet> got = Fail(Error::New("no event"));
      if (event == "begin-off" || event == "begin-on") {
        got = BeginKnowledgeSetEvaluation(Bg(), w.service(), id, event == "begin-on");
        // With the crafted values this holds for "complete" and "cancelled". "stale" is one
        // behind, "failed" is excluded by its state, and the others have watermark 0.
        const bool keep = event == "begin-on" && before.evaluation_watermark == wm && state != "failed";
        if (!keep) want = cleared(want);
        want.evaluation_state = "running";
        want.evaluation_error.clear();
        want.cancel_requested = false;
        want.evaluation_generation = 5;
      } else if (event == "cancel") {
        got = CancelKnowledgeSetEvaluation(Bg(), w.service(), id);
        want.evaluation_state = "cancelled";
        want.cancel_requested = true;
        want.evaluation_generation = 5;
      } else if (event == "resume") {
        got = ResumeKnowledgeSetEvaluation(Bg(), w.service(), id);
        // A resume ends complete from each of the seven states, including "cancelled" and an
        // already complete set.
        want = completed(want);
        want.evaluation_generation = 5;
      } else {
        got = w.Evaluate(id);
        // A plain evaluation leaves the generation at 4. Cancelled and complete sets come back as
        // they were.
        if (state != "cancelled" && state != "complete") want = completed(want);
      }
      ASSERT_TRUE(got) << got.error().Text();
      const bool unchanged = event == "evaluate" && (state == "cancelled" || state == "complete");
      if (unchanged) {
        EXPECT_EQ(w.store().Status().sequence, seq_before) << "commits nothing";
      } else {
        EXPECT_TRUE(before.updated_at.Before(got->updated_at));
        // The clock's values cannot be predicted, so they are copied from the result after the
        // check that the time has moved on.
        want.updated_at = got->updated_at;
        if (want.evaluation_state == "complete") {
          // The head the run read: just before its own commit.
          want.last_evaluated_sequence = w.store().Status().sequence - 1;
          want.last_evaluated_at = got->last_evaluated_at;
        }
      }
      EXPECT_EQ(SetText(*got), SetText(want));
      EXPECT_EQ(w.Stored(id), *got);
    }
  }
}

// Here the save comes after the run has re-read the set and found it still its own, so the
// generation check has already passed and the commit's precondition must catch it.
TEST(SetEvaluation, ASaveBetweenARunsLastReadAndItsCommitSurvives) {
  SetsWorld w;
  AddBirds(w);
  const KnowledgeSet set = w.Save(TwoTerms());
  KnowledgeSet saved;
  w.service().setEvaluationBeforeCommitHook = [&] {
    // Saving once is enough: the run's commit then fails as stale and the stored set is returned.
    if (saved.id.empty()) saved = w.Save({.id = set.id, .name = "renamed", .query = "heron"});
  };
  KnowledgeSet got = Must(w.Evaluate(set.id));
  // The hook refers to saved, which is destroyed before the world, so it must not stay installed.
  w.service().setEvaluationBeforeCommitHook = nullptr;
  EXPECT_EQ(got, saved);
  EXPECT_EQ(w.Stored(set.id), saved);
  EXPECT_EQ(w.Stored(set.id).evaluation_state, "queued");
}

TEST(SetEvaluation, AResumedRunPastItsLastTermStartsAgainAtTheFirstKeepingItsLists) {
  SetsWorld w;
  AddBirds(w);
  w.AddItem("item-extra", "Extra", "nothing to do with birds", {"src-b"});
  w.Commit();
  KnowledgeSet crafted = Crafted("set-past", "queued", 0, 0);
  // With the current watermark and a state other than "failed", the crafted checkpoint counts as
  // valid to continue from.
  crafted.evaluation_watermark = w.Watermark();
  // There are two terms, so index 9 lies past the last one.
  crafted.evaluation_query_index = 9;
  crafted.materialized_object_ids = {"item-extra"};
  crafted.last_evaluated_sequence = w.store().Status().sequence;
  crafted.last_evaluated_at = knowledge::testing::WorldTime(2);
  w.Add("knowledge_set", crafted);
  w.Commit();
  KnowledgeSet got = Must(w.Evaluate("set-past"));
  EXPECT_EQ(got.evaluation_state, "complete");
  EXPECT_EQ(w.pages.load(), 2) << "both terms searched again";
  const auto& ids = got.materialized_object_ids;
  // item-extra matches neither term, so it can be in the result just because the recorded list was
  // kept.
  EXPECT_NE(std::find(ids.begin(), ids.end(), "item-extra"), ids.end()) << "the recorded list is kept";
  EXPECT_NE(std::find(ids.begin(), ids.end(), "item-kestrel-b"), ids.end());
}

TEST(SetEvaluation, WithoutTheSearchHooksNothingIsEvaluatedOrReady) {
  SetsWorld w;
  AddBirds(w);
  const KnowledgeSet done = Must(w.Evaluate(w.Save({.name = "k", .query = "kestrel"}).id));
  const KnowledgeSet queued = w.Save({.name = "q", .query = "heron"});
  // The world is reopened with one hook removed at a time, so each message can be traced to the
  // hook that is gone.
  w.Reopen([](ServiceHooks& h) { h.search = nullptr; });
  auto run = w.Evaluate(queued.id);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Text(), "knowledge search is unavailable");
  // Readiness compares the set with the watermark and does not search, so a completed set stays
  // usable.
  EXPECT_TRUE(ReadyKnowledgeSet(w.service(), done.id));
  w.Reopen([](ServiceHooks& h) { h.search_projection_watermark = nullptr; });
  auto ready = ReadyKnowledgeSet(w.service(), done.id);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().Text(), "knowledge search is unavailable");
  w.Reopen([](ServiceHooks& h) { h.list_wiki_pages = nullptr; });
  EXPECT_EQ(ValidateProjectKnowledgeSetReferences(w.service(), "proj-1", {.name = "n"}).Text(),
            "knowledge wiki listing is unavailable");
}

TEST(SetRefresh, TriggersDuringAPassCauseExactlyOneMorePass) {
  SetsWorld w;
  AddBirds(w);
  // The unknown scope makes each pass fail on this set, so it does not become current and the next
  // pass has to ask for a page again. That makes pages a count of passes.
  w.Save({.name = "fails", .retrieval_scope = "nowhere", .query = "kestrel", .continuous_sync = true});
  std::promise<void> entered, release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  w.before_page = [&, go](const SetSearchRequest&) {
    // A second pass running at the same time would find inside above zero.
    if (inside.fetch_add(1) != 0) overlapped = true;
    if (w.pages.load() == 1) {
      // The first pass is held here until the triggers below have been made.
      entered.set_value();
      go.wait();
    }
    inside.fetch_sub(1);
  };
  scheduleContinuousKnowledgeSetRefresh(w.service());
  entered.get_future().wait();
  // All three arrive while refreshing is set, so they merge into one request for a further pass.
  for (int i = 0; i < 3; ++i) scheduleContinuousKnowledgeSetRefresh(w.service());
  release.set_value();
  ASSERT_FALSE(w.service().tasks().Wait());
  // One page for the held pass and one for the single pass after it.
  EXPECT_EQ(w.pages.load(), 2);
  EXPECT_FALSE(overlapped);
  // The flags are guarded by this mutex, and both must be down again so that a later trigger can
  // start a new task.
  std::lock_guard lock(w.service().setRefresh().mu);
  EXPECT_FALSE(w.service().setRefresh().refreshing);
  EXPECT_FALSE(w.service().setRefresh().again);
}

TEST(SetRefresh, AFailingSetNoLongerKeepsTheNextFromBecomingCurrent) {
  SetsWorld w;
  AddBirds(w);
  KnowledgeSet good = w.Save({.name = "good", .query = "kestrel", .continuous_sync = true});
  KnowledgeSet bad = w.Save({.name = "bad", .retrieval_scope = "nowhere", .query = "x", .continuous_sync = true});
  ASSERT_TRUE(bad.updated_at.After(good.updated_at));  // listed first
  // The failing set comes first in the pass, so the good one becomes complete only if the pass
  // goes on after an error.
  Error err = refreshContinuousKnowledgeSets(Bg(), w.service());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("unsupported knowledge search scope \"nowhere\""), std::string::npos) << err.Text();
  EXPECT_EQ(w.Stored(good.id).evaluation_state, "complete");
  EXPECT_EQ(w.Stored(bad.id).evaluation_state, "failed");
}

TEST(SetRefresh, DestroyingTheServiceDuringAPassStopsItBeforeTheNextSet) {
  SetsWorld w;
  AddBirds(w);
  // Each set has a single term and so needs one page, which makes a second page the sign that the
  // second set was started.
  w.Save({.name = "one", .query = "kestrel", .continuous_sync = true});
  w.Save({.name = "two", .query = "heron", .continuous_sync = true});
  std::promise<void> entered, release;
  std::shared_future<void> go = release.get_future().share();
  w.before_page = [&, go](const SetSearchRequest&) {
    if (w.pages.load() == 1) {
      entered.set_value();
      go.wait();
    }
  };
  std::promise<void> ended;
  // Reports the end of the task group's context; the registration is kept in a variable for as
  // long as the notice is needed.
  DoneRegistration on_end = w.service().tasks().context().OnDone([&] { ended.set_value(); });
  scheduleContinuousKnowledgeSetRefresh(w.service());
  entered.get_future().wait();
  // The close runs on its own thread because the pass is still held in its first page and this
  // thread has to release it.
  std::thread closer([&] { w.Close(); });
  // The page is let go only once the close has ended the pass's context, so the pass
  // must notice it before the second set.
  ended.get_future().wait();
  release.set_value();
  closer.join();
  // The pass checks its context before each continuous set, so the second one is not searched.
  EXPECT_EQ(w.pages.load(), 1);
}

TEST(SetRefresh, ACaptureBringsAContinuousSetUpToDate) {
  SetsWorld w;
  AddBirds(w);
  const KnowledgeSet set = Must(w.Evaluate(w.Save({.name = "c", .query = "kestrel", .continuous_sync = true}).id));
  // The captured text contains the set's term and changes what can be searched, so the completed
  // set falls behind.
  auto captured = capture::Capture(Bg(), w.service(), capture::testing::FileRequest("the kestrel returns at dusk"));
  ASSERT_TRUE(captured) << captured.error().Text();
  ASSERT_FALSE(w.service().tasks().Wait());  // the refresh the capture scheduled
  KnowledgeSet stored = w.Stored(set.id);
  EXPECT_EQ(stored.evaluation_state, "complete");
  EXPECT_NE(stored.evaluation_watermark, set.evaluation_watermark);
  // The new watermark must be the current one, not merely a different one.
  EXPECT_EQ(stored.evaluation_watermark, w.Watermark());
  EXPECT_TRUE(ReadyKnowledgeSet(w.service(), set.id));
}

TEST(SetRefresh, AFreshServiceRefreshesAStaleContinuousSet) {
  SetsWorld w;
  AddBirds(w);
  KnowledgeSet set = Must(w.Evaluate(w.Save({.name = "c", .query = "kestrel", .continuous_sync = true}).id));
  w.Close();
  w.Reopen();  // NewService schedules the refresh when a stored set asks for it
  // The refresh started by the reopening may run before or after this commit, so its result is not
  // checked.
  AddLateItem(w, "item-late");
  ASSERT_FALSE(w.service().tasks().Wait());
  // The second reopening starts a refresh with the late item already stored, so the result no
  // longer depends on timing.
  w.Reopen();
  ASSERT_FALSE(w.service().tasks().Wait());
  KnowledgeSet stored = w.Stored(set.id);
  EXPECT_EQ(stored.evaluation_state, "complete");
  EXPECT_EQ(stored.evaluation_watermark, w.Watermark());
  EXPECT_NE(std::find(stored.materialized_object_ids.begin(), stored.materialized_object_ids.end(), "item-late"),
            stored.materialized_object_ids.end());
}

}  // namespace
}  // namespace kestrune::knowledge::govern
