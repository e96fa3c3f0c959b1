// Claim conflict detection: new claims that state another value for the same
// subject and predicate in an overlapping scope and time, or that touch one
// high-impact kind of fact (a deadline, a date, an amount, a version) with another
// value, are marked "suspected" together with the stored claim they meet, and each
// such pair gets one ClaimConflict for the user to resolve. Only reads the store;
// callers hold the service lock and write the results in their own commit.
//
//   auto found = TRY(detectClaimConflicts(service, claims, now));
//   // store claims, found.conflicts and found.updates in one commit
//
// A conflict's id depends only on its pair, so a pair met again finds its stored
// conflict: one the user resolved stays resolved and raises nothing, any other comes
// back unchanged, so a re-compile never writes over the user's decision.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"
#include "knowledge/records.h"
#include "knowledge/service.h"
#include "knowledge/store.h"

namespace kestrune::knowledge::capture {

struct ClaimConflictDetection {
  int64_t count = 0;
  std::vector<Mutation> updates;         // stored claims newly marked "suspected"
  std::vector<ClaimConflict> conflicts;  // in the order found
};

// New claims against every stored claim; marks the new claims in place.
Result<ClaimConflictDetection> detectClaimConflicts(Service& service, std::span<Claim> claims,
                                                    const Time& now);
// The same, and the claims of one batch against each other.
Result<ClaimConflictDetection> detectAIChangeSetClaimConflicts(Service& service, std::span<Claim> claims,
                                                               const Time& now);

// The same two over stored, the claims listed from the store by a caller that has
// them already (read after the state it commits against, so nothing is missed).
Result<ClaimConflictDetection> detectClaimConflictsAmong(Service& service, std::span<const Claim> stored,
                                                         std::span<Claim> claims, const Time& now);
Result<ClaimConflictDetection> detectAIChangeSetClaimConflictsAmong(Service& service, std::span<const Claim> stored,
                                                                    std::span<Claim> claims, const Time& now);

// Same projects (both none, or one shared id) and no shared qualifier of another value.
bool claimScopesOverlap(const Claim& a, const Claim& b);
// The validity periods meet (a missing bound is open; touching periods overlap).
bool claimValidityOverlaps(const Claim& a, const Claim& b);
// The first high-impact kind ("deadline", "date", "value", "version") that both
// claims' "subject predicate value" texts match; empty when none.
std::string sharedHighImpactConflictKey(const Claim& a, const Claim& b);

}  // namespace kestrune::knowledge::capture
