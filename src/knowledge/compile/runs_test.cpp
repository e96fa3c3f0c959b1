/*
 * Checks how compilation runs are prepared, moved and recovered, through the returned run, the
 * exact error text and the run read back from the store. Each test builds its own world, takes a
 * manifest of two inputs from it, cuts a complete or partial window and prepares runs over that.
 * Tables of cases cover the window rules, the pairs of states and the rules on a run's fields. The
 * later tests disturb a commit on purpose, with a clock that lets other writers in, a HEAD write
 * that fails, or a sequence that does not match.
 */
#include "knowledge/compile/runs.h"

#include <gtest/gtest.h>

#include "knowledge/compile/recovery.h"
#include "knowledge/compile/runs_test_world.h"
#include "knowledge/governance.h"

namespace kestrune::knowledge::compile {
namespace {

using testing::RunUpdateFor;
using testing::RunWorld;
using testing::WorldMust;

// Crossed with itself this gives 49 pairs, so a new state has to be added here to be tried in both
// directions.
constexpr std::string_view kRunStates[] = {"prepared",  "confirmed", "running",  "validating",
                                           "committed", "failed",    "cancelled"};

// Only the sequence is filled in, because it is the only field recovery looks at.
CommitResult RunsCommitAt(uint64_t sequence) {
  CommitResult r;
  r.sequence = sequence;
  return r;
}

// An unexpected success turns into text too, so it shows up as a plain mismatch beside the wanted
// message.
std::string RunsErrorText(const Result<KnowledgeCompilationRun>& got) {
  return got ? std::string("no error") : got.error().Text();
}

TEST(CompilationRuns, ACompleteWindowMakesAPreparedRun) {
  RunWorld w;
  const CompilationInputManifest m = w.Manifest();
  const CompilationInputWindow window = w.Window(m);
  KnowledgeCompilationRun run = WorldMust(w.PrepareRun(m, window));
  // The prefix "compilation-" is 12 characters long and 32 more follow it.
  EXPECT_TRUE(run.id.starts_with("compilation-") && run.id.size() == 12 + 32) << run.id;
  EXPECT_EQ(run.state, "prepared");
  EXPECT_EQ(run.manifest_hash, m.manifest_hash);
  EXPECT_EQ(run.source_watermark, m.source_watermark);
  EXPECT_EQ(run.source_ids, m.source_ids);
  EXPECT_EQ(run.inputs, *m.inputs);
  EXPECT_EQ(run.input_start, 0);
  EXPECT_EQ(run.input_end, 2);
  EXPECT_EQ(run.input_total, 2);
  EXPECT_EQ(run.created_at, w.clock().Now());
  EXPECT_EQ(run.updated_at, run.created_at);
  EXPECT_FALSE(run.cursor || run.finished_at);
  EXPECT_EQ(w.StoredRun(run.id), run);
  const knowledge::detail::commitManifest commit = w.LastManifest();
  EXPECT_EQ(commit.operation_id, stableID("op", {"prepare-compilation", run.id}));
  EXPECT_EQ(commit.reason, "prepare exact knowledge compilation run");
  // Preparing writes the run alone; the sources are not touched until a run commits.
  ASSERT_EQ(commit.mutations.size(), 1u);

  // A manifest gone stale is refused with its own error, before the window.
  w.AddGrant(4);
  // The window still fits m exactly, so only the check of the manifest can refuse it.
  EXPECT_EQ(RunsErrorText(w.PrepareRun(m, window)),
            "compilation preview is stale because model policy or manifest identity changed");
}

TEST(CompilationRuns, WindowsMustBeExactSlicesOfTheirManifest) {
  RunWorld w;
  const CompilationInputManifest m = w.Manifest();
  const CompilationInputWindow complete = w.Window(m);
  // A budget of just the first input's tokens ends the window after that input: 0 to 1 of 2, with
  // a cursor that goes on at 1.
  const CompilationInputWindow partial = w.Window(m, (*m.inputs)[0].token_estimate);
  ASSERT_TRUE(partial.partial && partial.next_cursor);
  const std::string inexact = "compilation run requires an exact input window from its manifest";
  const std::string mismatch = "compilation run input window does not match its manifest";
  const std::string continuation = "partial compilation run requires its exact continuation cursor";
  struct Case {
    const char* name;
    const CompilationInputWindow* base;
    std::function<void(CompilationInputWindow&)> edit;
    std::string want;
  };
  // Each edit starts from a valid window. "Past the manifest" ends at 3 of 2 inputs, "empty
  // window" starts and ends at 0, and "complete called partial" claims more inputs although 2 of 2
  // are covered. The swapped and altered inputs keep every index and count right, so they get as
  // far as the comparison with the manifest.
  const Case cases[] = {
      {"another manifest hash", &complete, [](CompilationInputWindow& x) { x.manifest_hash = std::string(64, '1'); }, inexact},
      {"empty window", &complete, [](CompilationInputWindow& x) { x.end_index = 0; x.inputs.clear(); }, inexact},
      {"past the manifest", &complete, [](CompilationInputWindow& x) { x.end_index = 3; }, inexact},
      {"negative start", &partial, [](CompilationInputWindow& x) { x.start_index = -1; }, inexact},
      {"one input too few", &complete, [](CompilationInputWindow& x) { x.inputs.pop_back(); }, inexact},
      {"complete called partial", &complete, [](CompilationInputWindow& x) { x.partial = true; }, inexact},
      {"partial called complete", &partial, [](CompilationInputWindow& x) { x.partial = false; }, inexact},
      {"inputs swapped", &complete, [](CompilationInputWindow& x) { std::swap(x.inputs[0], x.inputs[1]); }, mismatch},
      {"an input altered", &complete, [](CompilationInputWindow& x) { x.inputs[1].token_estimate += 1; }, mismatch},
      {"partial without cursor", &partial, [](CompilationInputWindow& x) { x.next_cursor.reset(); }, continuation},
      {"cursor of another index", &partial,
       [](CompilationInputWindow& x) {
         x.next_cursor->next_input_index = 0;
         // Hashed again so that the cursor is not refused for a wrong hash; what remains wrong is
         // index 0 where the window ends at 1. The "cursor altered" case leaves the old hash in
         // place instead.
         x.next_cursor->cursor_hash = compilationCursorHash(*x.next_cursor);
       },
       continuation},
      {"cursor altered", &partial, [](CompilationInputWindow& x) { x.next_cursor->processed_tokens += 1; }, continuation},
      {"complete with a cursor", &complete, [&](CompilationInputWindow& x) { x.next_cursor = partial.next_cursor; },
       "complete compilation run cannot carry a continuation cursor"},
  };
  for (const Case& c : cases) {
    // A copy, since several cases share the same base.
    CompilationInputWindow window = *c.base;
    c.edit(window);
    EXPECT_EQ(RunsErrorText(w.PrepareRun(m, window)), c.want) << c.name;
  }
  // Unedited, the partial window is accepted, so the refusals above come from the edits.
  EXPECT_TRUE(w.PrepareRun(m, partial));
  w.clock().Advance(std::chrono::minutes(10));
  // Nothing in the window changed; only the time did, and the cursor is valid for a limited time.
  EXPECT_EQ(RunsErrorText(w.PrepareRun(m, partial)), continuation) << "an expired cursor";
}

// Every pair of states, from a run stored in the first.
TEST(CompilationRuns, OnlyTheTableOfTransitionsMovesARun) {
  RunWorld w;
  const CompilationInputManifest m = w.Manifest();
  // A first window: its commits leave the sources as they are, so the manifest stays
  // current for every run.
  const CompilationInputWindow window = w.Window(m, (*m.inputs)[0].token_estimate);
  for (std::string_view from : kRunStates) {
    for (std::string_view to : kRunStates) {
      SCOPED_TRACE(Sprintf("%s -> %s", from, to));
      // Each pair gets a run of its own, because an allowed move uses it up. The cursor is passed
      // along because a run over a partial window cannot reach "committed" without one.
      KnowledgeCompilationRun run = w.MoveTo(WorldMust(w.PrepareRun(m, window)), from, window.next_cursor);
      ASSERT_EQ(run.state, from);
      // The update is chosen by target, so an allowed move is not refused for its fields and a
      // refusal here comes from the table.
      auto moved = w.Move(run, to, RunUpdateFor(to, run, window.next_cursor));
      if (compilationRunTransitionAllowed(from, to)) {
        ASSERT_TRUE(moved) << moved.error().Text();
        EXPECT_EQ(moved->state, to);
        EXPECT_EQ(w.StoredRun(run.id), *moved);
      } else {
        EXPECT_EQ(RunsErrorText(moved), Sprintf("knowledge compilation run transition %s -> %s is not allowed", from, to));
        // A refused move leaves the whole stored run alone, its updated_at included.
        EXPECT_EQ(w.StoredRun(run.id), run);
      }
    }
  }
  // The loop above takes its verdict from the function under test, so this count pins the table
  // itself: three steps out of each of the four states that are not final.
  int allowed = 0;
  for (std::string_view from : kRunStates)
    for (std::string_view to : kRunStates) allowed += compilationRunTransitionAllowed(from, to) ? 1 : 0;
  EXPECT_EQ(allowed, 12);

  // The expected state must be the stored one; the error names the stored state.
  KnowledgeCompilationRun run = WorldMust(w.PrepareRun(m, window));
  // The table allows confirmed -> running, so it is the stored "prepared" alone that refuses this
  // move.
  EXPECT_EQ(RunsErrorText(TransitionKnowledgeCompilationRun(w.ctx(), w.service(), run.id, "confirmed", "running", {})),
            "knowledge compilation run transition prepared -> running is not allowed");
  // Whitespace around the id is trimmed before the read, and the run comes back under its bare id.
  auto padded = TransitionKnowledgeCompilationRun(w.ctx(), w.service(), "  " + run.id + "\n", "prepared", "confirmed", {});
  ASSERT_TRUE(padded) << padded.error().Text();
  EXPECT_EQ(padded->id, run.id);
  EXPECT_EQ(w.StoredRun(run.id).state, "confirmed");
  // The store's own error comes through unchanged in kind, so callers can tell a run that does not
  // exist from a refused move.
  EXPECT_TRUE(isNotFound(
      TransitionKnowledgeCompilationRun(w.ctx(), w.service(), "compilation-missing", "prepared", "confirmed", {}).error()));
}

TEST(CompilationRuns, EveryWriteMeetsTheRunRules) {
  RunWorld w;
  const CompilationInputManifest m = w.Manifest();
  const CompilationInputWindow complete = w.Window(m);
  const CompilationInputWindow partial = w.Window(m, (*m.inputs)[0].token_estimate);
  // Errors about the run's fields begin with its type and id, unlike those about the transition.
  const auto prefixed = [](const KnowledgeCompilationRun& run, std::string_view text) {
    return Sprintf("compilation_run/%s: %s", run.id, text);
  };
  const std::string committed_invalid = "committed knowledge compilation run has invalid result";
  struct Case {
    const char* name;
    const CompilationInputWindow* window;
    std::string from;
    std::string to;
    CompilationRunUpdate update;
    std::string want;
  };
  // The table allows every step listed here, so each refusal comes from the rules on the record.
  // The blank output ids and the blank error code are there because trimming empties them first:
  // {"", "  "} becomes no ids at all and " \t" no code.
  const Case cases[] = {
      {"committed without output ids", &complete, "validating", "committed", {.knowledge_changed = true}, committed_invalid},
      {"committed with blank output ids", &complete, "validating", "committed", {.output_ids = {"", "  "}}, committed_invalid},
      {"committed with an error code", &complete, "validating", "committed",
       {.output_ids = {"r"}, .error_code = "oops"}, committed_invalid},
      {"partial committed without cursor", &partial, "validating", "committed", {.output_ids = {"r"}}, committed_invalid},
      {"complete committed with a cursor", &complete, "validating", "committed",
       {.output_ids = {"r"}, .cursor = partial.next_cursor}, committed_invalid},
      {"failed with a blank error code", &complete, "running", "failed", {.error_code = " \t"},
       "failed knowledge compilation run requires a safe error code"},
      {"failed that changed knowledge", &complete, "running", "failed", {.knowledge_changed = true, .error_code = "x"},
       "failed knowledge compilation run requires a safe error code"},
      {"cancelled that changed knowledge", &complete, "running", "cancelled", {.knowledge_changed = true},
       "cancelled knowledge compilation run has invalid result"},
      {"non-terminal that changed knowledge", &complete, "prepared", "confirmed", {.knowledge_changed = true},
       "non-terminal knowledge compilation run has terminal state"},
      {"non-terminal with a cursor", &partial, "running", "validating", {.cursor = partial.next_cursor},
       "non-terminal knowledge compilation run has terminal state"},
  };
  for (const Case& c : cases) {
    KnowledgeCompilationRun run = w.MoveTo(WorldMust(w.PrepareRun(m, *c.window)), c.from);
    EXPECT_EQ(RunsErrorText(w.Move(run, c.to, c.update)), prefixed(run, c.want)) << c.name;
    // The refusal comes before anything is written, so the run can still be moved with a correct
    // update.
    EXPECT_EQ(w.StoredRun(run.id), run) << c.name << ": the run stays as it was";
  }
}

TEST(CompilationRuns, EachTransitionReplacesTheUpdateFields) {
  RunWorld w;
  const CompilationInputManifest m = w.Manifest();
  const CompilationInputWindow partial = w.Window(m, (*m.inputs)[0].token_estimate);
  KnowledgeCompilationRun run = WorldMust(w.PrepareRun(m, partial));
  // A run that is not final may carry output ids and an error code; both are tidied before they
  // are stored.
  run = WorldMust(w.Move(run, "confirmed", {.output_ids = {" a", "", "b", "a "}, .error_code = "  noted \n"}));
  EXPECT_EQ(run.output_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(run.error_code, "noted");
  EXPECT_EQ(run.updated_at, w.clock().Now());
  EXPECT_FALSE(run.finished_at);
  run = WorldMust(w.Move(run, "running", {}));
  EXPECT_TRUE(run.output_ids.empty() && run.error_code.empty()) << "an update without them clears them";
  run = WorldMust(w.Move(run, "validating", {}));
  // The window is partial, so this commit has to carry the cursor that continues it.
  run = WorldMust(w.Move(run, "committed",
                         {.knowledge_changed = true, .output_ids = {"receipt-1"}, .cursor = partial.next_cursor}));
  EXPECT_TRUE(run.knowledge_changed);
  EXPECT_EQ(run.cursor, partial.next_cursor);
  ASSERT_TRUE(run.finished_at);
  // One reading of the clock stamps both fields, so they are equal and not merely close.
  EXPECT_EQ(*run.finished_at, run.updated_at);
  EXPECT_EQ(w.StoredRun(run.id), run);
  const knowledge::detail::commitManifest commit = w.LastManifest();
  // The id holds both states, which keeps the four moves of this run apart as four operations.
  EXPECT_EQ(commit.operation_id, stableID("op", {"transition-compilation", run.id, "validating", "committed"}));
  EXPECT_EQ(commit.reason, "advance knowledge compilation run");
}

// A clock whose readings, while armed, let another writer commit first: the moment
// between a move's check that no change set is applied and its commit.
class CommitBesideClock final : public Clock {
 public:
  // Keeps a reference to the world for the time and for the writes, so the world must outlive it.
  CommitBesideClock(RunWorld& w) : w_(w) {}
  Time Now() const override {
    if (writes_left > 0) {
      // Counted down before the write, so that a clock reading made during the write cannot set
      // off writes without end.
      --writes_left;
      w_.AddGrant(1, Sprintf("grant-beside-%d", ++written));
    }
    return w_.clock().Now();
  }
  // Mutable because Now() is const. Zero leaves the clock a plain reader of the world's time, and
  // written gives each grant its own name.
  mutable int writes_left = 0;
  mutable int written = 0;

 private:
  RunWorld& w_;
};

// A move that records that nothing changed gives way to writers committing beside
// it; only one that never stops makes it refuse, and then nothing is written.
TEST(CompilationRuns, AMoveThatChangedNothingGivesWayToWritersBesideIt) {
  // Both targets record that nothing changed, so both are tied to the sequence at which no applied
  // change set was found.
  for (const std::string target : {"failed", "cancelled"}) {
    SCOPED_TRACE(target);
    RunWorld w;
    const CompilationInputManifest m = w.Manifest();
    KnowledgeCompilationRun run = w.MoveTo(WorldMust(w.PrepareRun(m, w.Window(m))), "validating");
    // Installed once the run is in "validating", so that the setup goes undisturbed.
    CommitBesideClock beside(w);
    w.service().setClock(beside);
    // A grant lands beside each of the first three rounds and makes them stale; the fourth finds
    // the clock quiet and commits.
    beside.writes_left = 3;
    auto moved = TransitionKnowledgeCompilationRun(w.ctx(), w.service(), run.id, "validating", target,
                                                   RunUpdateFor(target, run));
    ASSERT_TRUE(moved) << moved.error().Text();
    EXPECT_EQ(moved->state, target);
    EXPECT_EQ(beside.written, 3);

    KnowledgeCompilationRun other = w.MoveTo(WorldMust(w.PrepareRun(m, w.Window(m))), "validating");
    // Far more than the 64 rounds a move makes, so every round is lost.
    beside.writes_left = 1000;
    auto refused = TransitionKnowledgeCompilationRun(w.ctx(), w.service(), other.id, "validating", target,
                                                     RunUpdateFor(target, other));
    EXPECT_EQ(RunsErrorText(refused), "knowledge commit observation is stale");
    // Three grants from the first move and one for each of the 64 rounds of the second. It also
    // shows that a round reads the clock just once.
    EXPECT_EQ(beside.written, 3 + 64) << "the move did not give up";
    // The service goes back to the world's clock because beside is destroyed before the world is.
    w.service().setClock(w.clock());
    EXPECT_EQ(w.StoredRun(other.id).state, "validating");
  }
}

TEST(CompilationRuns, ACommitPublishedWithoutItsHEADIsRecovered) {
  RunWorld w;
  const CompilationInputManifest m = w.Manifest();
  KnowledgeCompilationRun run = WorldMust(w.PrepareRun(m, w.Window(m)));
  // The operations are shared by reference, so replacing one here changes what the open store
  // calls.
  auto& ops = knowledge::detail::knowledgeStoreFileOps();
  auto real = ops.rewrite;
  auto failed = std::make_shared<bool>(false);
  ops.rewrite = [real, failed](const std::string& path, std::string_view data, mode_t perm) {
    // Only the first write of HEAD fails; later ones go through, so recovery can reload the store.
    // The flag is shared because the function object may be copied.
    if (path.ends_with("/HEAD") && !std::exchange(*failed, true)) return Error::New("disk full");
    return real(path, data, perm);
  };
  auto moved = w.Move(run, "confirmed", {});
  // Put back before the assertions, since a failing ASSERT leaves the test at once and would carry
  // the replacement into the next one.
  ops = knowledge::detail::defaultKnowledgeStoreFileOps();
  // The caller sees an ordinary success, although the commit itself reported a failure.
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(moved->state, "confirmed");
  EXPECT_EQ(*moved, w.StoredRun(run.id));
}

TEST(CompilationRuns, RecoveryJoinsWhatItCouldNotProve) {
  RunWorld w;
  const CompilationInputManifest m = w.Manifest();
  KnowledgeCompilationRun run = WorldMust(w.PrepareRun(m, w.Window(m)));
  const uint64_t stored = WorldMust(w.store().Get("compilation_run", run.id)).sequence;
  // A plain error that carries no commit result, which is why the calls below pass the sequence
  // themselves.
  const Error commit_error = Error::New("knowledge commit persisted but HEAD update failed");
  KnowledgeCompilationRun record;
  // The run exists but at a sequence three lower than the one claimed, so the stored object cannot
  // be shown to come from that commit.
  Error err = recoverPublishedKnowledgeObject(w.service(), "compilation_run", run.id, &record, commit_error,
                                              RunsCommitAt(stored + 3));
  EXPECT_TRUE(err.Is(commit_error));
  EXPECT_EQ(err.Text(), Sprintf("knowledge commit persisted but HEAD update failed\n"
                                "published knowledge object sequence is %d, want %d",
                                stored, stored + 3));
  err = recoverPublishedKnowledgeObject(w.service(), "compilation_run", "compilation-gone", &record, commit_error,
                                        RunsCommitAt(stored));
  EXPECT_TRUE(err.Is(commit_error));
  // The joined error answers for both of its parts: the failed commit and the object that was not
  // found.
  EXPECT_TRUE(isNotFound(err));
  EXPECT_TRUE(err.Text().starts_with("knowledge commit persisted but HEAD update failed\n"
                                     "read published knowledge object: "))
      << err.Text();
  // Sequence 0 says that nothing reached the disk, so the error comes back without a second line
  // although the run could be read.
  err = recoverPublishedKnowledgeObject(w.service(), "compilation_run", run.id, &record, commit_error, CommitResult{});
  EXPECT_EQ(err.Text(), commit_error.Text());
  EXPECT_TRUE(err.Is(commit_error));
  // With the right sequence the same commit error is dropped, and record holds the stored run.
  EXPECT_FALSE(recoverPublishedKnowledgeObject(w.service(), "compilation_run", run.id, &record, commit_error,
                                               RunsCommitAt(stored)));
  EXPECT_EQ(record, run);
}

}  // namespace
}  // namespace kestrune::knowledge::compile
