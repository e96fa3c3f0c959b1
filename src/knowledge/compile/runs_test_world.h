// Runs for the compilation-run tests: a world with captured sources, a manifest of
// them cut into windows, and runs moved along the states' table.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knowledge/compile/compile_test_world.h"

namespace kestrune::knowledge::compile::testing {

// The states a run passes on the way to state, after "prepared".
inline std::vector<std::string> RunPathTo(std::string_view state) {
  if (state == "prepared") return {};
  if (state == "confirmed" || state == "cancelled") return {std::string(state)};
  if (state == "running") return {"confirmed", "running"};
  if (state == "validating") return {"confirmed", "running", "validating"};
  if (state == "committed") return {"confirmed", "running", "validating", "committed"};
  return {"failed"};  // "failed"
}

// The update a move into target needs to pass the run rules.
inline CompilationRunUpdate RunUpdateFor(std::string_view target, const KnowledgeCompilationRun& run,
                                         const std::optional<CompilationCursor>& cursor = std::nullopt) {
  CompilationRunUpdate u;
  if (target == "committed") {
    u.knowledge_changed = true;
    u.output_ids = {"receipt-" + run.id, "page-1"};
    if (run.input_end < run.input_total) u.cursor = cursor;
  }
  if (target == "failed") u.error_code = "provider_dispatch_failed";
  return u;
}

class RunWorld : public CompileWorld {
 public:
  // A manifest of the given sources (captured files when none is named).
  CompilationInputManifest Manifest(std::vector<std::string> source_ids = {}) {
    if (source_ids.empty()) source_ids = {CaptureFile("First note to compile.", "First"),
                                          CaptureFile("Second note to compile.", "Second")};
    CompilationManifestRequest r = WorldRequest(std::move(source_ids));
    r.vision = true;
    return WorldMust(Prepare(std::move(r)));
  }
  CompilationInputWindow Window(const CompilationInputManifest& m, int64_t budget = 0,
                                const std::optional<CompilationCursor>& cursor = std::nullopt) {
    return WorldMust(SelectCompilationInputWindow(budget, cursor, clock().Now(), m));
  }
  Result<KnowledgeCompilationRun> PrepareRun(const CompilationInputManifest& m, const CompilationInputWindow& w) {
    return PrepareKnowledgeCompilationRun(ctx(), service(), m, w);
  }
  Result<KnowledgeCompilationRun> Move(const KnowledgeCompilationRun& run, std::string_view target,
                                       const CompilationRunUpdate& update) {
    clock().Advance(std::chrono::seconds(1));
    return TransitionKnowledgeCompilationRun(ctx(), service(), run.id, run.state, target, update);
  }
  // run moved along its path to state; the cursor is the one its commit needs.
  KnowledgeCompilationRun MoveTo(KnowledgeCompilationRun run, std::string_view state,
                                 const std::optional<CompilationCursor>& cursor = std::nullopt) {
    for (const std::string& next : RunPathTo(state)) run = WorldMust(Move(run, next, RunUpdateFor(next, run, cursor)));
    return run;
  }
  KnowledgeCompilationRun StoredRun(const std::string& id) { return Get<KnowledgeCompilationRun>("compilation_run", id); }
};

}  // namespace kestrune::knowledge::compile::testing
