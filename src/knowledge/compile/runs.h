// Compilation runs: the durable record of one model call over one window of an
// exact manifest, moved from "prepared" through "confirmed", "running" and
// "validating" to "committed", or to "failed" or "cancelled" on the way. Each move is
// one commit guarded by the hash of the run as read, so of two racing moves at most
// one lands. The commit of the run whose window ends its manifest, once every window
// before it has committed too, marks the manifest's sources as compiled.
//
//   auto run = TRY(compile::PrepareKnowledgeCompilationRun(ctx, service, manifest, window));
//   run = TRY(compile::TransitionKnowledgeCompilationRun(ctx, service, run.id, run.state, "confirmed", {}));
//   ...
//   run = TRY(compile::TransitionKnowledgeCompilationRun(ctx, service, run.id, "validating", "committed",
//                                                        {.knowledge_changed = true, .output_ids = ids}));
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "knowledge/compile/manifest_records.h"
#include "knowledge/records.h"
#include "knowledge/service.h"
#include "knowledge/store.h"

namespace kestrune::knowledge::compile {

// What a transition writes besides the state; every field replaces the stored one
// except the cursor, which is kept when none is given.
struct CompilationRunUpdate {
  bool knowledge_changed = false;
  std::vector<std::string> output_ids{};
  std::string error_code{};
  std::optional<CompilationCursor> cursor{};
};

// Whether a run in state from may move to to.
bool compilationRunTransitionAllowed(std::string_view from, std::string_view to);

// Stores a "prepared" run of window over manifest, once both are proven exact and
// the manifest current.
Result<KnowledgeCompilationRun> PrepareKnowledgeCompilationRun(const Context& ctx, Service& service,
                                                               const CompilationInputManifest& manifest,
                                                               const CompilationInputWindow& window);

// Moves the run from expected (its stored state) to target and stores update. A
// "validating" run whose change set is applied (its rollback record stands) may not
// move to "failed" or "cancelled" until that change set is rolled back.
Result<KnowledgeCompilationRun> TransitionKnowledgeCompilationRun(const Context& ctx, Service& service,
                                                                  std::string_view run_id, std::string_view expected,
                                                                  std::string_view target,
                                                                  const CompilationRunUpdate& update);

// No error when window is an exact, correctly continued slice of manifest.
Error validateCompilationInputWindow(const Time& now, const CompilationInputWindow& window,
                                     const CompilationInputManifest& manifest);

// The source upserts, and their preconditions, by which committing run (its final
// form, not yet stored) completes its manifest's sources; none unless run ends its
// manifest and every position of it is covered by a committed run.
struct CompletionMutations {
  std::vector<Mutation> mutations;
  std::vector<ObjectPrecondition> preconditions;
};
Result<CompletionMutations> compilationSourceCompletionMutations(Service& service, const Time& now,
                                                                 const KnowledgeCompilationRun& run);

}  // namespace kestrune::knowledge::compile
