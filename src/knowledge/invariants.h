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
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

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

// A live object as a store indexes it: its recorded hash and the commit that wrote it.
struct LiveObject {
  std::string object_hash;
  uint64_t sequence = 0;
};
// Object type -> object id -> live object.
using LiveIndex = std::map<std::string, std::map<std::string, LiveObject, std::less<>>, std::less<>>;

// Records that earlier checks over one store decoded, by type and object hash, so a
// check reads and decodes only the payloads it has not met before: one hash is one
// byte string, which always decodes to the same record. Each check that gets as far
// as the decoding drops what its state no longer holds; the records kept are bounded
// by their payloads' bytes. One check at a time (a store's write lock serialises them).
class DecodedRecordCache {
 public:
  explicit DecodedRecordCache(size_t payload_budget = size_t{256} << 20);
  ~DecodedRecordCache();
  DecodedRecordCache(const DecodedRecordCache&) = delete;
  DecodedRecordCache& operator=(const DecodedRecordCache&) = delete;
  // How many objects it vouches for.
  size_t size() const;
  void clear();
  // Whether a whole check would neither read nor decode this live object: the cache
  // vouches for its bytes and holds whatever record the rules read of it. Reads only,
  // so several threads may ask at once while no check runs.
  bool Covers(std::string_view type, std::string_view id, std::string_view hash) const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Which objects each live object's rules read, so that a commit over a state that
// keeps every rule is checked for what it changes and for the objects whose rules read
// something it changes, with the verdict the whole check gives. Filled by a whole check
// that passes, carried from commit to commit by the checks of each change.
class InvariantDependents {
 public:
  InvariantDependents();
  ~InvariantDependents();
  InvariantDependents(InvariantDependents&&) noexcept;
  InvariantDependents& operator=(InvariantDependents&&) noexcept;
  // How many objects' references it holds.
  size_t size() const;

  struct Impl;
  Impl& impl() { return *impl_; }
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// A live payload read ahead of a whole check, with its record when the rules decode
// one, decoded where it was read (a reading thread) so that the check, which reports
// on one thread in its fixed order, neither reads nor decodes it again.
struct PreparedObject {
  std::string_view payload;  // null data: not read ahead, the check reads it itself
  bool decoded = false;
  Error decode_error;                   // when decoded: DecodePayload's verdict
  std::shared_ptr<const void> record;   // when decoded without fault and the rules read it
  const std::type_info* record_type = nullptr;
};
// Decodes prepared.payload into the record the rules of type read (nothing for a
// type no rule decodes); any thread may prepare its own objects.
void PrepareInvariantRecord(std::string_view type, PreparedObject& prepared);
// Per type, what was read ahead for each live object of StoreView::index, in the
// index's order.
using PreparedObjects = std::map<std::string, std::span<const PreparedObject>, std::less<>>;

// What the invariants read of the loaded store.
struct StoreView {
  // The live objects: object type -> object id -> recorded object hash.
  std::map<std::string, std::map<std::string, std::string>, std::less<>> live;
  // Instead of live, a store's own index, lent for the check (not copied).
  const LiveIndex* index = nullptr;
  // Reads and verifies the payload of a live object by its recorded hash; its
  // errors are returned by the check unchanged.
  std::function<Result<std::string>(std::string_view type, std::string_view id, std::string_view hash)> read;
  // Optional: the verified payload of a hash lent without a copy, valid for the whole
  // check; nullopt sends the check to read.
  std::function<std::optional<std::string_view>(std::string_view hash)> borrow;
  // Optional: what earlier checks over the same store decoded; an object found there
  // is neither read nor decoded again.
  DecodedRecordCache* decoded = nullptr;
  // Optional, with index: what was read and decoded ahead of the whole check, valid
  // for the whole check.
  const PreparedObjects* prepared = nullptr;
  // The sequence of the last commit.
  uint64_t head_sequence = 0;
};

// The verdict's detail when a record names another that is not, or no longer, in the
// store ("<subject>/<id> references missing <type>/<ref>"): the record that stands in
// the way, for a caller to name it without reading the verdict's words.
struct MissingReference {
  std::string subject_type;
  std::string subject_id;
};

// The whole check: every live payload read through view.borrow or view.read (but for
// those view.decoded vouches for), the mutations applied
// in order (an upsert of an immutable type that changes a live payload fails with
// "immutable %s/%s cannot be rewritten" unless allow_immutable_rewrite), the decoded
// records ("decode object/%s: %w" for one that does not decode), then the rules in
// their order. The first violation is the result.
Error validateProspectiveState(const StoreView& view, std::span<const Mutation> mutations,
                               bool allow_immutable_rewrite);
// The same; when the check passes and learnt is given, it receives the dependents of
// the state after the mutations.
Error validateProspectiveState(const StoreView& view, std::span<const Mutation> mutations,
                               bool allow_immutable_rewrite, InvariantDependents* learnt);

// The check of a commit over a state that keeps every rule and whose dependents are
// deps: only the objects the mutations change and those whose rules read one of them
// are read and checked, with the verdict validateProspectiveState gives (a violation
// the mutations bring involves one of those objects). When it passes, deps become the
// dependents of the state after the mutations; otherwise they are left as they were.
Error validateProspectiveChange(const StoreView& view, std::span<const Mutation> mutations,
                                bool allow_immutable_rewrite, InvariantDependents& deps);

// Whether grant was in force when decision was taken (activeAt at its decidedAt and
// epoch) and covers its operation, provider and model (regardless of letter case),
// purpose, project and sources.
bool grantAllows(const PolicyGrant& grant, const PolicyDecision& decision);

}  // namespace kestrune::knowledge
