// The closure of a deletion: every object a deletion removes (the targets and all
// that exists only because of them) and the upserts that rewrite what stays but
// referred to it. It only reads the store; the deletion job commits the result under
// the service lock, each upsert conditioned on the record it was computed from.
//
//   DeletionClosure c = TRY(govern::deletionClosure(store, {"src-1"}, clock));
//   CommitRequest req{.reason = "...", .mutations = c.upserts, .preconditions = c.preconditions};
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"
#include "knowledge/govern/deletion_rewrite.h"
#include "knowledge/store.h"

namespace kestrune::knowledge::govern {

struct DeletionClosure {
  // Every removed id, targets included, once each, in ascending byte order.
  std::vector<std::string> ids;
  // Upserts of the rewritten survivors: items, claims, each page directly followed
  // by its new revision (none when its current revision already is the one it would
  // get), sets, entities, relations, conflicts, grants.
  std::vector<Mutation> upserts;
  // That each rewritten record is still stored with the hash it was rewritten from.
  std::vector<ObjectPrecondition> preconditions;
};

// The closure of targets, which the caller has trimmed, de-duplicated and resolved.
// A list that cannot be read or decoded fails the closure: taking it as empty would
// leave its members readable after a deletion reported complete.
Result<DeletionClosure> deletionClosure(Store& store, std::span<const std::string> targets,
                                        const Clock& clock = SystemClock());

// Whether the report names a deleted schema, or a finding names a deleted object.
bool lintReportTouchesDeleted(const WikiLintReport& report, const DeletionClosureSet& closure);

}  // namespace kestrune::knowledge::govern
