// The store-wide rules that the state a commit would leave behind must keep: immutable
// objects stay unchanged, references that a rule covers name live objects of the
// right type, evidence matches its snapshot's bytes, every allowing decision has an
// active grant that covers it, and context receipts agree with the commit history and
// the decisions under which content was sent.
//
// The check runs over a view of the loaded store, so the rules do not depend on how
// the store keeps its files; the store hands in its own index, reader and HEAD:
//
//   knowledge::StoreView view{.live = index, .read = read_verified, .head_sequence = head};
//   TRY(knowledge::validateProspectiveState(view, mutations, /*allow_immutable_rewrite=*/false));
//
// Within one rule the objects are visited in ascending byte order of their ids, so the
// first violation reported is the same on every run, whatever order the objects were
// committed in. Nothing is changed and nothing is repaired.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "knowledge/records.h"

namespace kestrune::knowledge {

inline constexpr std::string_view kMutationUpsert = "upsert";
inline constexpr std::string_view kMutationPurge = "purge";

// One change within a commit: an upsert sets the payload of type/id to value, a purge
// removes type/id (its value is empty). It has no JSON form of its own.
struct Mutation {
  std::string action;  // kMutationUpsert or kMutationPurge
  std::string type;
  std::string id;
  std::string value;
};

// What the invariants read of the loaded store.
struct StoreView {
  // The live objects: object type -> object id -> recorded object hash.
  std::map<std::string, std::map<std::string, std::string>, std::less<>> live;
  // Reads and verifies the payload of a live object by its recorded hash; its
  // errors are returned by the check unchanged.
  std::function<Result<std::string>(std::string_view type, std::string_view id, std::string_view hash)> read;
  // The sequence of the last commit.
  uint64_t head_sequence = 0;
};

// The whole check: every live payload read through view.read, the mutations applied
// in order (an upsert of an immutable type that changes a live payload fails with
// "immutable %s/%s cannot be rewritten" unless allow_immutable_rewrite), the decoded
// records ("decode object/%s: %w" for one that does not decode), then the rules in
// their order. The first violation is the result.
Error validateProspectiveState(const StoreView& view, std::span<const Mutation> mutations,
                               bool allow_immutable_rewrite);

// Whether grant was in force when decision was taken (activeAt at its decidedAt and
// epoch) and covers its operation, provider and model (regardless of letter case),
// purpose, project and sources.
bool grantAllows(const PolicyGrant& grant, const PolicyDecision& decision);

}  // namespace kestrune::knowledge
