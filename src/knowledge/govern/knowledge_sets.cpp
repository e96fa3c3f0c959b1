/*
 * Writes knowledge sets by optimistic concurrency: read the stored record, build the new one,
 * commit on the condition that the record is unchanged, and start again if it is not. Saving
 * builds the record from the request, while rewriting applies a caller's change to the stored
 * record; both go through SetCommit. The project check only reads, and saving does not call it, so
 * a caller that needs it has to run it first. Clearing a checkpoint alters just the record in
 * memory and needs a commit to take effect.
 */
#include "knowledge/govern/knowledge_sets.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/rewrite.h"
#include "knowledge/store.h"

namespace kestrune::knowledge::govern {

namespace {

// The name and continuousSync are written even when empty or false; the other fields are left out
// when empty.
constexpr auto kKnowledgeSetRequestFields = json::Fields(
    json::Field{"id", &KnowledgeSetRequest::id, json::Omit::kEmpty}, json::Field{"name", &KnowledgeSetRequest::name},
    json::Field{"projectId", &KnowledgeSetRequest::project_id, json::Omit::kEmpty},
    json::Field{"retrievalScope", &KnowledgeSetRequest::retrieval_scope, json::Omit::kEmpty},
    json::Field{"query", &KnowledgeSetRequest::query, json::Omit::kEmpty},
    json::Field{"include", &KnowledgeSetRequest::include, json::Omit::kEmpty},
    json::Field{"exclude", &KnowledgeSetRequest::exclude, json::Omit::kEmpty},
    json::Field{"pinnedItemIds", &KnowledgeSetRequest::pinned_item_ids, json::Omit::kEmpty},
    json::Field{"pinnedPageIds", &KnowledgeSetRequest::pinned_page_ids, json::Omit::kEmpty},
    json::Field{"sourceIds", &KnowledgeSetRequest::source_ids, json::Omit::kEmpty},
    json::Field{"continuousSync", &KnowledgeSetRequest::continuous_sync});

// The definition of request as a fresh queued record: nothing of a stored set is kept
// but what the caller copies in.
KnowledgeSet SetFromRequest(const KnowledgeSetRequest& request, std::string id) {
  KnowledgeSet set;
  set.id = std::move(id);
  set.name = std::string(strings::TrimSpace(request.name));
  set.project_id = std::string(strings::TrimSpace(request.project_id));
  set.retrieval_scope = request.retrieval_scope;
  // Decided on the trimmed project, so a project of " " gives "all_knowledge". A scope that the
  // caller names is stored as given, without a check here.
  if (set.retrieval_scope.empty()) set.retrieval_scope = set.project_id.empty() ? "all_knowledge" : "current_project";
  set.query = std::string(strings::TrimSpace(request.query));
  // The lists are trimmed, emptied of blanks and stripped of repeats, keeping the first of each:
  // {" a ", "", "a", "b"} becomes {"a", "b"}.
  set.include = uniqueStrings(request.include);
  set.exclude = uniqueStrings(request.exclude);
  set.pinned_item_ids = uniqueStrings(request.pinned_item_ids);
  set.pinned_page_ids = uniqueStrings(request.pinned_page_ids);
  set.source_ids = uniqueStrings(request.source_ids);
  set.continuous_sync = request.continuous_sync;
  // Fields not assigned above stay at their defaults, which is how a save drops the lists and
  // progress of an earlier evaluation.
  set.evaluation_state = "queued";
  return set;
}

Result<CommitResult> SetCommit(const Context& ctx, Service& service, const KnowledgeSet& set, std::string op,
                               std::string_view reason, ObjectPrecondition precondition) {
  CommitRequest request;
  request.operation_id = std::move(op);
  request.reason = std::string(reason);
  // The new record and its precondition travel in one request, so the store judges the condition
  // together with the write.
  request.mutations.push_back(TRY(NewUpsert("knowledge_set", set.id, set)));
  request.preconditions.push_back(std::move(precondition));
  return service.store().Commit(ctx, request);
}

// Compares ids exactly, without trimming, and stops at the first one not allowed. An empty list
// passes; an empty Error means acceptance.
Error SetFirstOutside(std::span<const std::string> ids, const std::unordered_set<std::string>& allowed,
                      std::string_view refusal) {
  for (const std::string& id : ids) {
    if (!allowed.contains(id)) return Error::New(std::string(refusal));
  }
  return {};
}

}  // namespace

KESTRUNE_JSON_RECORD(KnowledgeSetRequest, kKnowledgeSetRequestFields, "KnowledgeSetRequest")
KESTRUNE_WIRE_REQUEST(KnowledgeSetRequest, kKnowledgeSetRequestFields, "KnowledgeSetRequest");

// Leaves the generation and the evaluation state alone; a caller that wants the set evaluated anew
// has to set those itself.
void clearKnowledgeSetCheckpoint(KnowledgeSet& set) {
  set.evaluation_watermark = 0;
  set.evaluation_cursor.clear();
  set.evaluation_query_index = 0;
  set.materialized_object_ids.clear();
  set.materialized_claim_ids.clear();
  set.materialized_evidence_ids.clear();
}

Result<KnowledgeSet> SaveKnowledgeSet(const Context& ctx, Service& service, const KnowledgeSetRequest& request) {
  // Time, id and operation id are fixed before the loop, so each retry is the same operation on
  // the same set and not a new one.
  const Time now = utcNow(service.clock());
  std::string id(strings::TrimSpace(request.id));
  // The time in nanoseconds is part of the id, so two saves with the same name and project at
  // different instants make two sets.
  if (id.empty()) id = stableID("set", {request.project_id, request.name, std::to_string(now.UnixNano())});
  const std::string op = stableID("op", {"save-set", id, FormatRFC3339Nano(now)});
  for (int attempt = 1;; ++attempt) {
    // Rebuilt on each attempt, because creation time, generation and precondition depend on what
    // that attempt reads.
    KnowledgeSet set = SetFromRequest(request, id);
    set.created_at = now;
    set.updated_at = now;
    set.evaluation_generation = 1;
    // Holds for an id that is not stored yet; a successful read below replaces it with a condition
    // on the record as read.
    ObjectPrecondition precondition{.type = "knowledge_set", .id = id, .expected_hash = "", .must_be_absent = true};
    KnowledgeSet stored;
    auto read = service.store().Get("knowledge_set", id, &stored);
    if (read) {
      set.created_at = stored.created_at;
      // A stored generation of 3 is saved as 4, which tells the new definition from the one an
      // earlier evaluation worked on.
      set.evaluation_generation = stored.evaluation_generation + 1;
      precondition = expectStored(*read);
    } else if (!isNotFound(read.error())) {
      return Fail(read.error());
    }
    auto committed = SetCommit(ctx, service, set, op, "save knowledge set", precondition);
    if (committed) return set;
    // Only a stale precondition is worth another read. Other errors, and a stale one on the last
    // attempt, go back to the caller.
    if (!isStalePrecondition(committed.error()) || attempt == kRewriteAttempts) return Fail(committed.error());
  }
}

// The change can run several times, each time on a freshly read record, so it should not add up
// effects outside the set it is given. A missing set fails at the read; nothing is created.
Result<KnowledgeSet> rewriteKnowledgeSet(const Context& ctx, Service& service, std::string_view id,
                                         std::string_view verb, std::vector<std::string> extra,
                                         std::string_view reason, const KnowledgeSetChange& change) {
  const Time now = utcNow(service.clock());
  std::vector<std::string_view> parts{verb, id};
  parts.insert(parts.end(), extra.begin(), extra.end());
  // Kept in a named string because parts holds only views; a view of a temporary would dangle by
  // the time stableID reads it.
  const std::string stamp = FormatRFC3339Nano(now);
  parts.push_back(stamp);
  const std::string op = stableID("op", parts);
  for (int attempt = 1;; ++attempt) {
    KnowledgeSet set;
    StoredObject read = TRY(service.store().Get("knowledge_set", id, &set));
    change(set, now);
    // Set after the change has run, so the change cannot leave another update time behind.
    set.updated_at = now;
    auto committed = SetCommit(ctx, service, set, op, reason, expectStored(read));
    if (committed) return set;
    if (!isStalePrecondition(committed.error()) || attempt == kRewriteAttempts) return Fail(committed.error());
  }
}

Error ValidateProjectKnowledgeSetReferences(Service& service, std::string_view project_id,
                                            const KnowledgeSetRequest& request) {
  const std::string project(strings::TrimSpace(project_id));
  if (project.empty()) return Error::New("project-scoped knowledge set requires a project");
  if (!service.hooks().list_wiki_pages) return Error::New("knowledge wiki listing is unavailable");
  // Archived knowledge still counts as the project's own; trashed knowledge does not.
  const ListOptions options{.project_id = project, .include_archived = true, .include_trashed = false};
  auto items = service.ListKnowledgeItems(options);
  if (!items) return items.error();
  auto pages = service.hooks().list_wiki_pages(service, options);
  if (!pages) return pages.error();
  std::unordered_set<std::string> item_ids, page_ids, source_ids;
  for (const KnowledgeItem& item : *items) {
    item_ids.insert(item.id);
    // A source belongs to the project when one of its items or pages cites it; the source record
    // itself is not read.
    source_ids.insert(item.source_ids.begin(), item.source_ids.end());
  }
  for (const WikiPage& page : *pages) {
    page_ids.insert(page.id);
    source_ids.insert(page.source_ids.begin(), page.source_ids.end());
  }
  // Items are checked before pages and pages before sources, so a request with several foreign ids
  // reports only the first kind.
  if (Error err = SetFirstOutside(request.pinned_item_ids, item_ids, "pinned knowledge item is outside the active project"))
    return err;
  if (Error err = SetFirstOutside(request.pinned_page_ids, page_ids, "pinned Wiki page is outside the active project"))
    return err;
  return SetFirstOutside(request.source_ids, source_ids, "source is outside the active project");
}

}  // namespace kestrune::knowledge::govern
