// The decisions capture takes about an incoming snapshot against the stored ones
// (which lineage identical content joins, which version a snapshot gets, which
// stored knowledge items a new one contradicts) and the switch of a conversation
// source's continuous synchronisation. The first three read the store without a
// lock: callers hold the service lock until the commit that uses their answer.
//
//   std::string lineage = TRY(lineageForExactContent(service, hashBytes(text)));
//   int64_t version = TRY(nextSnapshotVersion(service, source_id, snapshot_id));
//   CommitResult r = TRY(SetConversationSync(ctx, service, source_id, true));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "knowledge/records.h"
#include "knowledge/service.h"
#include "knowledge/store.h"

namespace kestrune::knowledge::capture {

// The lineage of the earliest created source (then the smallest lineage id) that has
// a snapshot of exactly this content hash; empty when none has.
Result<std::string> lineageForExactContent(Service& service, std::string_view content_hash);

// The stored version of snapshot_id among source_id's snapshots, else one above the
// highest of them (1 for the first).
Result<int64_t> nextSnapshotVersion(Service& service, std::string_view source_id,
                                    std::string_view snapshot_id);

// What capture and search read of a stored snapshot besides its text.
struct SnapshotHead {
  std::string id;
  std::string source_id;
  std::string content_hash;
  int64_t version = 0;
  Time observed_at;
};
// The heads of the store's live snapshots in id order. A snapshot never changes, so
// the head read of an object hash once is kept for the store's root and every later
// call reads and decodes only the snapshots new since; texts are wiped once read.
Result<std::vector<SnapshotHead>> snapshotHeads(Store& store);

// Both of the above from one listing of the snapshots, as a capture needs them.
struct SnapshotPlacement {
  std::string lineage;  // lineageForExactContent of content_hash
  int64_t version = 0;  // nextSnapshotVersion of source_id and snapshot_id
};
Result<SnapshotPlacement> placeSnapshot(Service& service, std::string_view content_hash,
                                        std::string_view source_id, std::string_view snapshot_id);

struct ItemConflicts {
  int64_t count = 0;                // conflicting items, marked now or before
  std::vector<Mutation> mutations;  // upserts of the items marked now
};
// The active, current stored items of the same title, another body and an
// overlapping project scope as item; clear or resolved ones become "suspected".
Result<ItemConflicts> detectConflicts(Service& service, const KnowledgeItem& item);

// Switches a conversation source's continuous sync in one commit of its own, under
// the service lock. Enabling needs a source authorised to read and index.
Result<CommitResult> SetConversationSync(const Context& ctx, Service& service, std::string_view source_id,
                                         bool enabled);

}  // namespace kestrune::knowledge::capture
