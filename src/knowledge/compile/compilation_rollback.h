// Withdrawing a compilation: every applied change set leaves, in its own commit, a
// record of each object it wrote (what it was before, or that it was new, and the
// hash of what was written). The rollback undoes the change set object by object in
// one commit, and refuses when any of them changed since, so a later edit by the user
// or by another compilation is never lost silently.
//
//   RollbackCompilationResult r = TRY(compile::RollbackCompilation(ctx, service, run_id));
//
// No service lock is taken: every object carries a precondition on the hash the apply
// wrote, and the commit expects the store sequence read before the objects were
// examined. The run, its receipt and its sources' compiled coverage stay as they are.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "knowledge/records.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::compile {

struct RollbackCompilationResult {
  std::string run_id;
  std::string receipt_id;
  std::string rollback_id;
  std::string rollback_operation_id;
  int64_t restored_objects = 0;
  int64_t removed_objects = 0;
  bool rolled_back = false;
  bool duplicate = false;

  bool operator==(const RollbackCompilationResult&) const = default;
};
void to_json(Json& j, const RollbackCompilationResult& v);

// The refusal's detail when an object the run wrote was changed since (a page edited
// by hand, say): which one, for a caller to name it without reading the words.
struct ChangedSinceCompilation {
  std::string type;
  std::string id;
};

// Undoes the change set applied for run_id in one commit; a run already rolled back
// gives the same result again, duplicate true, and writes nothing.
Result<RollbackCompilationResult> RollbackCompilation(const Context& ctx, Service& service, std::string_view run_id);

// The rollbacks carried out, latest rolledBackAt first (ties by ascending id);
// limit <= 0 keeps them all.
Result<std::vector<CompilationRollback>> ListCompilationRollbacks(Service& service, int64_t limit);

// One object per distinct (type, id) the mutations touch, in the order first met:
// its stored payload before them (or that it is new), and the hash of the payload
// the last of them writes, which is what the commit leaves stored.
Result<std::vector<CompilationRollbackObject>> compilationRollbackObjects(Service& service,
                                                                          std::span<const Mutation> mutations);

}  // namespace kestrune::knowledge::compile
