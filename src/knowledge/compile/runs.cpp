/*
 * Stores compilation runs and moves them between states, each step as one store commit. Preparing
 * checks the manifest against the store, then the window against the manifest, and only then
 * writes a new run. A move reads the run, checks the step and commits the result under the hash it
 * read, and the whole round is repeated when the commit comes back stale. Both kinds of commit go
 * through RunsCommit, which turns a failure that still reached the disk into a success. Nothing is
 * remembered between calls except in the store, so racing threads and processes meet only there.
 */
#include "knowledge/compile/runs.h"

#include <array>
#include <utility>

#include "base/strings.h"
#include "knowledge/compile/manifest.h"
#include "knowledge/compile/recovery.h"
#include "knowledge/compile/window.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"

namespace kestrune::knowledge::compile {

CommitResult publishedCommitResult(const Error& commit_error) {
  const CommitResult* landed = commit_error.As<CommitResult>();
  return landed != nullptr ? *landed : CommitResult{};
}

namespace {

// Each pair is a from and a to. The final states never stand on the left, so a finished run cannot
// move, and no state leads to itself, so a move that has landed cannot be made again.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kRunTransitions{{
    {"prepared", "confirmed"},
    {"prepared", "cancelled"},
    {"prepared", "failed"},
    {"confirmed", "running"},
    {"confirmed", "cancelled"},
    {"confirmed", "failed"},
    {"running", "validating"},
    {"running", "cancelled"},
    {"running", "failed"},
    {"validating", "committed"},
    {"validating", "failed"},
    {"validating", "cancelled"},
}};

// These are the states without a row of their own in kRunTransitions. The two must change
// together, since this decides whether a move stamps finished_at.
bool RunsTerminal(std::string_view state) { return state == "committed" || state == "failed" || state == "cancelled"; }

// Commits request and hands back *record as stored, recovering a commit that reached
// the disk but reported a failure.
template <class T>
Error RunsCommit(const Context& ctx, Service& service, const CommitRequest& request, std::string_view id, T* record) {
  auto committed = service.store().Commit(ctx, request);
  // On success *record stays as the caller built it, which is what the request stored; only the
  // recovery below overwrites it.
  if (committed) return {};
  return recoverPublishedKnowledgeObject(service, "compilation_run", id, record, committed.error());
}

// A run whose change set is applied must not be recorded as having changed nothing:
// while its rollback record stands un-rolled-back, it may only move to "committed".
// The sequence read before the records are listed becomes the commit's expectation,
// so an apply landing in between fails the move as stale instead of slipping past.
Result<uint64_t> RunsEnsureNotApplied(Service& service, const std::string& id, std::string_view target) {
  // Say the sequence is 7 here and an apply then commits as 8: the move still expects 7 and is
  // refused as stale, even though the list below did not show the apply.
  const uint64_t sequence = service.store().Status().sequence;
  const std::vector<CompilationRollback> records =
      TRY(listDecoded<CompilationRollback>(service.store(), "compilation_rollback"));
  for (const CompilationRollback& r : records) {
    if (r.run_id == id && !r.rolled_back_at)
      return Fail(Errorf("knowledge compilation run %s has an applied change set; roll it back before marking it %s",
                         id, target));
  }
  return sequence;
}

// A move that records that nothing changed expects the sequence at which it found no
// applied change set. A round is lost only when another writer committed in between,
// so the move gives way this many times to writers that keep committing before it
// refuses; else a run beside a busy store could never be closed.
constexpr int kNotAppliedAttempts = 64;

Result<KnowledgeCompilationRun> TransitionOnce(const Context& ctx, Service& service, const std::string& id,
                                               std::string_view expected, std::string_view target,
                                               const CompilationRunUpdate& update) {
  Store& store = service.store();
  const StoredObject read = TRY(store.Get("compilation_run", id));
  KnowledgeCompilationRun run;
  if (Error err = DecodePayload(read.value, &run))
    return Fail(Errorf("knowledge decode compilation_run/%s: %w", id, err));
  // The caller's expectation and the table must both agree. The error names the stored state, so a
  // caller expecting "confirmed" on a run still "prepared" reads "prepared -> running is not
  // allowed".
  if (run.state != expected || !compilationRunTransitionAllowed(run.state, target))
    return Fail(Errorf("knowledge compilation run transition %s -> %s is not allowed", run.state, target));

  // Stays zero for the other moves, which rest on the run's hash alone and so do not go stale when
  // unrelated writers commit.
  uint64_t expected_sequence = 0;
  if (expected == "validating" && (target == "failed" || target == "cancelled"))
    expected_sequence = TRY(RunsEnsureNotApplied(service, id, target));

  const Time now = utcNow(service.clock());
  run.state = std::string(target);
  run.updated_at = now;
  run.knowledge_changed = update.knowledge_changed;
  // Entries are trimmed, and blanks and repeats dropped: {" a", "", "b", "a "} is stored as {"a",
  // "b"}.
  run.output_ids = uniqueStrings(update.output_ids);
  run.error_code = strings::Trimmed(update.error_code);
  if (update.cursor) run.cursor = update.cursor;
  if (RunsTerminal(target)) run.finished_at = now;

  CommitRequest request;
  // The run needs its final fields by now: one assigned after this would reach the caller but not
  // the store.
  request.mutations.push_back(TRY(NewUpsert("compilation_run", id, run)));
  // Two moves that read the same run cannot both land, because the first changes the hash that the
  // second names here.
  request.preconditions.push_back({.type = "compilation_run", .id = id, .expected_hash = read.object_hash});
  // The sources are completed in the same commit as the run, so neither can be stored without the
  // other.
  if (target == "committed") {
    CompletionMutations completion = TRY(compilationSourceCompletionMutations(service, now, run));
    for (Mutation& m : completion.mutations) request.mutations.push_back(std::move(m));
    for (ObjectPrecondition& p : completion.preconditions) request.preconditions.push_back(std::move(p));
  }
  // The id names the step, not the attempt. Two callers making the same move share it: an
  // identical request is answered with the one commit, while one that differs, in its times for
  // instance, is refused.
  request.operation_id = stableID("op", {"transition-compilation", id, expected, target});
  request.reason = "advance knowledge compilation run";
  request.expected_sequence = expected_sequence;
  TRY(RunsCommit(ctx, service, request, id, &run));
  return run;
}

}  // namespace

bool compilationRunTransitionAllowed(std::string_view from, std::string_view to) {
  for (const auto& [a, b] : kRunTransitions) {
    if (a == from && b == to) return true;
  }
  return false;
}

Error validateCompilationInputWindow(const Time& now, const CompilationInputWindow& window,
                                     const CompilationInputManifest& manifest) {
  // Missing inputs count as zero, and then no window can pass the checks below, which need at
  // least one input. That is what makes the dereferences of manifest.inputs after them valid, here
  // and in PrepareKnowledgeCompilationRun.
  const int64_t total = manifest.inputs ? static_cast<int64_t>(manifest.inputs->size()) : 0;
  // Of five inputs, 0 to 2 must hold two inputs and be marked partial, while 2 to 5 must hold
  // three and not be.
  if (window.manifest_hash != manifest.manifest_hash || window.start_index < 0 ||
      window.start_index >= window.end_index || window.end_index > total ||
      static_cast<int64_t>(window.inputs.size()) != window.end_index - window.start_index ||
      window.partial != (window.end_index < total)) {
    return Error::New("compilation run requires an exact input window from its manifest");
  }
  const std::vector<CompilationSourceInput> slice(manifest.inputs->begin() + window.start_index,
                                                  manifest.inputs->begin() + window.end_index);
  // Comparing the encoded records catches a change inside an input as well as a changed order.
  if (EncodeRecord(slice) != EncodeRecord(window.inputs))
    return Error::New("compilation run input window does not match its manifest");
  if (window.partial) {
    // The cursor check yields an error, which counts as true, so any fault in the cursor, expiry
    // included, ends in the one message below.
    if (!window.next_cursor || validateCompilationCursor(now, *window.next_cursor, manifest) ||
        window.next_cursor->next_input_index != window.end_index) {
      return Error::New("partial compilation run requires its exact continuation cursor");
    }
  } else if (window.next_cursor) {
    return Error::New("complete compilation run cannot carry a continuation cursor");
  }
  return {};
}

Result<KnowledgeCompilationRun> PrepareKnowledgeCompilationRun(const Context& ctx, Service& service,
                                                               const CompilationInputManifest& manifest,
                                                               const CompilationInputWindow& window) {
  TRY(ValidateCompilationInputManifestCurrent(service, manifest));
  const Time now = utcNow(service.clock());
  TRY(validateCompilationInputWindow(now, window, manifest));
  KnowledgeCompilationRun run;
  // A fresh id makes each call a new run and a new operation, even for the same manifest and
  // window.
  run.id = TRY(NewID("compilation"));
  run.manifest_hash = manifest.manifest_hash;
  run.source_watermark = manifest.source_watermark;
  run.provider = manifest.provider;
  run.model = manifest.model;
  run.model_ref = manifest.model_ref;
  run.source_ids = manifest.source_ids;
  run.inputs = window.inputs;
  run.input_start = window.start_index;
  run.input_end = window.end_index;
  run.input_total = static_cast<int64_t>(manifest.inputs->size());
  run.state = "prepared";
  run.created_at = now;
  run.updated_at = now;
  CommitRequest request;
  request.operation_id = stableID("op", {"prepare-compilation", run.id});
  request.reason = "prepare exact knowledge compilation run";
  request.mutations.push_back(TRY(NewUpsert("compilation_run", run.id, run)));
  TRY(RunsCommit(ctx, service, request, run.id, &run));
  return run;
}

Result<KnowledgeCompilationRun> TransitionKnowledgeCompilationRun(const Context& ctx, Service& service,
                                                                  std::string_view run_id, std::string_view expected,
                                                                  std::string_view target,
                                                                  const CompilationRunUpdate& update) {
  const std::string id = strings::Trimmed(run_id);
  // Rounds follow each other without a wait. Any error but a stale commit ends the loop at once,
  // and after the last round the stale error itself is returned.
  for (int attempt = 1;; ++attempt) {
    auto moved = TransitionOnce(ctx, service, id, expected, target, update);
    // Only the expected sequence makes a commit stale: each round reads the run and
    // the applied change sets again.
    if (moved || !moved.error().Is(kErrCommitStale) || attempt == kNotAppliedAttempts) return moved;
  }
}

}  // namespace kestrune::knowledge::compile
