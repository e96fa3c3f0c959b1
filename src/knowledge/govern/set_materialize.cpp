/*
 * Runs one evaluation of a knowledge set on the caller's copy: check the definition, choose
 * between resuming and starting over, search, scan stored pages and items by source, then publish.
 * Hits gather in a MaterializeLists held outside the set, while the set itself carries the
 * checkpoint (term index and cursor), the watermark and the state. The ids behind deletion
 * barriers are read once at the start and used throughout the run. The watermark ties the steps
 * together: each search page and the final step must see the same value, or the run fails.
 */
#include "knowledge/govern/set_materialize.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/strings.h"
#include "knowledge/govern/knowledge_sets.h"
#include "knowledge/helpers.h"
#include "knowledge/policy.h"
#include "knowledge/store.h"

namespace kestrune::knowledge::govern {

namespace {

using Blocked = std::unordered_set<std::string>;

std::vector<std::string> MaterializeWithout(std::vector<std::string> ids, const Blocked& blocked) {
  std::erase_if(ids, [&](const std::string& id) { return blocked.contains(id); });
  return ids;
}

// False when either list is empty. It compares pairwise, so the cost grows with the product of the
// two lengths.
bool MaterializeSharesSource(std::span<const std::string> a, std::span<const std::string> b) {
  return std::any_of(a.begin(), a.end(),
                     [&](const std::string& s) { return std::find(b.begin(), b.end(), s) != b.end(); });
}

// Steps that change nothing in the copy: barrier, stopped sources.
Error MaterializeCheckDefinition(Service& service, const KnowledgeSet& set, const Blocked& blocked) {
  for (const std::string& id : uniqueStrings(set.pinned_page_ids, set.pinned_item_ids, set.source_ids)) {
    if (blocked.contains(id)) return Errorf("knowledge set object %s is behind an active deletion barrier", id);
  }
  // A source that cannot be read ends the run as well. Both operations are required, so a source
  // that allows "read" but not "index" counts as stopped.
  for (const std::string& id : set.source_ids) {
    Source source;
    TRY(service.store().Get("source", id, &source));
    if (!containsOperation(source.authorized_ops, "read") || !containsOperation(source.authorized_ops, "index")) {
      return Errorf("knowledge set source %s is stopped", id);
    }
  }
  return {};
}

SetSearchRequest MaterializeRequest(const KnowledgeSet& set, const std::string& term, const std::string& cursor) {
  SetSearchRequest r;
  r.query = term;
  r.scope = set.retrieval_scope;
  // A set without a retrieval scope searches its own project if it has one, and all knowledge
  // otherwise. The project id is sent only for "current_project", so a set that names a project
  // but has another scope is not narrowed to it.
  if (r.scope.empty()) r.scope = set.project_id.empty() ? "all_knowledge" : "current_project";
  if (r.scope == "current_project") r.project_id = set.project_id;
  r.source_ids = set.source_ids;
  r.exclude_terms = set.exclude;
  r.limit = kKnowledgeSetSearchPage;
  r.cursor = cursor;
  return r;
}

// Working lists of a run. They may hold duplicates and blocked ids until MaterializeFinish removes
// both.
struct MaterializeLists {
  std::vector<std::string> objects, claims, evidence;
};

// Marks the set failed and hands the same error back, so callers can return it directly. The lists
// and the checkpoint stay untouched.
Error MaterializeFail(KnowledgeSet& set, Error err) {
  set.evaluation_state = "failed";
  set.evaluation_error = err.Text();
  return err;
}

void MaterializeTakeHits(const SetSearchPage& page, MaterializeLists& lists) {
  for (const SetSearchHit& hit : page.hits) {
    // A hit with claims is represented by those claims, which enter both objects and claims; its
    // own object_id is not added. Only a hit without claims adds its object_id, along with its
    // item evidence.
    if (!hit.claim_ids.empty()) {
      lists.objects.insert(lists.objects.end(), hit.claim_ids.begin(), hit.claim_ids.end());
      lists.claims.insert(lists.claims.end(), hit.claim_ids.begin(), hit.claim_ids.end());
      lists.evidence.insert(lists.evidence.end(), hit.evidence_ids.begin(), hit.evidence_ids.end());
    } else {
      lists.objects.push_back(hit.object_id);
      lists.evidence.insert(lists.evidence.end(), hit.item_evidence_ids.begin(), hit.item_evidence_ids.end());
    }
  }
}

// Searches every term from the checkpoint on; returns false in *go_on when the run
// saw a cancellation.
Error MaterializeSearch(const Context& ctx, Service& service, KnowledgeSet& set, bool resuming,
                        MaterializeLists& lists, bool* cancelled) {
  const std::vector<std::string> terms = uniqueStrings(compactString(set.query), set.include);
  // A set made only of pins or sources has no terms and succeeds here, before the search hook is
  // required.
  if (terms.empty()) return {};
  size_t start = 0;
  if (set.evaluation_query_index >= 0 && static_cast<size_t>(set.evaluation_query_index) < terms.size()) {
    start = static_cast<size_t>(set.evaluation_query_index);
  } else {
    // An index outside the terms restarts at the first one. The cursor must go too, or a resumed
    // run would apply it to a term it does not belong to.
    set.evaluation_cursor.clear();
  }
  if (!service.hooks().search) return MaterializeFail(set, kErrKnowledgeSearchUnavailable);
  for (size_t t = start; t < terms.size(); ++t) {
    // Only the term a resumed run starts with continues mid-way; later terms begin at their first
    // page.
    std::string cursor = resuming && t == start ? set.evaluation_cursor : std::string();
    for (;;) {
      // The stored record is read again before each page because a cancellation or newer
      // generation committed elsewhere does not show in this copy.
      if (set.cancel_requested || knowledgeSetCancellationRequested(service, set.id, set.evaluation_generation)) {
        set.evaluation_state = "cancelled";
        *cancelled = true;
        return {};
      }
      if (Error err = ctx.Err()) return MaterializeFail(set, err);
      auto page = service.hooks().search(service, MaterializeRequest(set, terms[t], cursor));
      if (!page) return MaterializeFail(set, page.error());
      if (set.evaluation_watermark == 0) set.evaluation_watermark = page->watermark_sequence;
      if (page->watermark_sequence != set.evaluation_watermark) {
        return MaterializeFail(set, Error::New(std::string(kKnowledgeSetWatermarkMoved)));
      }
      MaterializeTakeHits(*page, lists);
      // The cursor moves on only after the page's hits are taken, so the checkpoint does not pass
      // a page that was not gathered.
      set.evaluation_cursor = page->next_cursor;
      if (page->matched_count < 1) {
        set.evaluation_coverage = 1;
      } else {
        // Progress estimate against the current term's matches, though the gathered ids include
        // pins and earlier terms, hence the cap. With 500 distinct ids and 2000 matches it is
        // 0.25; with 400 matches it is 1.
        const double gathered = static_cast<double>(uniqueStrings(lists.objects, lists.claims).size());
        set.evaluation_coverage = std::min(1.0, gathered / static_cast<double>(page->matched_count));
      }
      if (page->next_cursor.empty()) break;
      cursor = page->next_cursor;
    }
    // Points at the first page of the next term. After the last term the index equals the number
    // of terms.
    set.evaluation_query_index = static_cast<int64_t>(t + 1);
    set.evaluation_cursor.clear();
  }
  return {};
}

// Every stored page and item drawing on one of the set's sources, whatever its
// lifecycle or project, unless it or what it rests on is being deleted.
Error MaterializeSources(Service& service, const KnowledgeSet& set, const Blocked& blocked,
                         MaterializeLists& lists) {
  if (set.source_ids.empty()) return {};
  for (const WikiPage& page : TRY(listDecoded<WikiPage>(service.store(), "wiki_page"))) {
    if (blocked.contains(page.id) || anyDeleted(page.claim_ids, blocked) || anyDeleted(page.source_ids, blocked))
      continue;
    if (MaterializeSharesSource(page.source_ids, set.source_ids)) lists.objects.push_back(page.id);
  }
  for (const KnowledgeItem& item : TRY(listDecoded<KnowledgeItem>(service.store(), "knowledge_item"))) {
    if (blocked.contains(item.id) || anyDeleted(item.evidence_ids, blocked) || anyDeleted(item.source_ids, blocked))
      continue;
    if (MaterializeSharesSource(item.source_ids, set.source_ids)) lists.objects.push_back(item.id);
  }
  return {};
}

// The new lists reach the copy only once every check of the end has passed: a run
// that fails here keeps the lists it began with, as a failure while searching does (a
// never-completed set with lists would not even be a storable record).
Error MaterializeFinish(Service& service, KnowledgeSet& set, const Blocked& blocked, MaterializeLists& lists) {
  KnowledgeSet done = set;
  done.materialized_object_ids = MaterializeWithout(uniqueStrings(lists.objects), blocked);
  done.materialized_claim_ids = MaterializeWithout(uniqueStrings(lists.claims), blocked);
  done.materialized_evidence_ids = MaterializeWithout(uniqueStrings(lists.evidence), blocked);
  // A claim taken from a hit is in both lists, so the union counts it once: objects {p1, c1} and
  // claims {c1} give 2.
  done.evaluation_matched =
      static_cast<int64_t>(uniqueStrings(done.materialized_object_ids, done.materialized_claim_ids).size());
  // Needs the new lists already in done, since the sources are derived from them.
  auto sources = knowledgeSetMaterializedSourceIDs(service, done);
  if (!sources) return MaterializeFail(set, sources.error());
  done.evaluation_source_count = static_cast<int64_t>(sources->size());
  auto watermark = knowledgeSearchWatermark(service);
  if (!watermark) return MaterializeFail(set, watermark.error());
  // Catches a change after the last search page, including during the scan of pages and items,
  // which does not check the watermark itself.
  if (*watermark != set.evaluation_watermark) {
    return MaterializeFail(set, Error::New(std::string(kKnowledgeSetWatermarkMoved)));
  }
  if (const uint64_t head = service.store().Status().sequence; head > 0) {
    done.last_evaluated_sequence = head;
    done.last_evaluated_at = utcNow(service.clock());
  }
  done.evaluation_state = "complete";
  done.evaluation_cursor.clear();
  done.evaluation_query_index = 0;
  done.evaluation_coverage = 1;
  done.cancel_requested = false;
  set = std::move(done);
  return {};
}

// Adds the source ids of the first of item, page or claim stored under id.
Error MaterializeObjectSources(Service& service, const std::string& id, std::vector<std::string>& out) {
  KnowledgeItem item;
  auto got = service.store().Get("knowledge_item", id, &item);
  if (got) return out.insert(out.end(), item.source_ids.begin(), item.source_ids.end()), Error{};
  if (!isNotFound(got.error())) return got.error();
  WikiPage page;
  got = service.store().Get("wiki_page", id, &page);
  if (got) return out.insert(out.end(), page.source_ids.begin(), page.source_ids.end()), Error{};
  if (!isNotFound(got.error())) return got.error();
  Claim claim;
  got = service.store().Get("claim", id, &claim);
  if (got) return out.insert(out.end(), claim.source_ids.begin(), claim.source_ids.end()), Error{};
  return isNotFound(got.error()) ? Error{} : got.error();
}

}  // namespace

bool knowledgeSetCancellationRequested(Service& service, std::string_view id, uint64_t generation) {
  KnowledgeSet stored;
  // A failed read counts as no cancellation, so the run carries on.
  if (!service.store().Get("knowledge_set", id, &stored)) return false;
  return stored.cancel_requested ||
         effectiveKnowledgeSetGeneration(stored.evaluation_generation) != effectiveKnowledgeSetGeneration(generation);
}

Result<std::vector<std::string>> knowledgeSetMaterializedSourceIDs(Service& service, const KnowledgeSet& set) {
  // The set's own sources count even if no materialised object draws on them.
  std::vector<std::string> out = uniqueStrings(set.source_ids);
  for (const std::string& id : uniqueStrings(set.materialized_object_ids, set.materialized_claim_ids)) {
    if (Error err = MaterializeObjectSources(service, id, out)) return Fail(err);
  }
  for (const std::string& id : set.materialized_evidence_ids) {
    EvidenceSpan span;
    auto got = service.store().Get("evidence_span", id, &span);
    if (!got) {
      // A missing span is skipped, but a span whose snapshot cannot be read fails the whole call.
      if (isNotFound(got.error())) continue;
      return Fail(got.error());
    }
    Snapshot snapshot;
    TRY(service.store().Get("snapshot", span.snapshot_id, &snapshot));
    out.push_back(snapshot.source_id);
  }
  return uniqueStrings(out);
}

Error materializeKnowledgeSet(const Context& ctx, Service& service, KnowledgeSet& set) {
  // Nothing is written to set until the checks and the watermark read have succeeded, so an error
  // up to there leaves it as it came in.
  const Blocked blocked = TRY(service.blockedObjectIDs());
  TRY(MaterializeCheckDefinition(service, set, blocked));
  const std::vector<std::string> pins = uniqueStrings(set.pinned_page_ids, set.pinned_item_ids);
  const uint64_t watermark = TRY(knowledgeSearchWatermark(service));
  // Resuming needs an unchanged watermark, because old and new pages would otherwise mix two
  // states of the knowledge. With index 2, no cursor and watermark 40, a run at 40 continues with
  // the third term; at 41 it starts over.
  const bool resuming = (set.evaluation_state == "queued" || set.evaluation_state == "running") &&
                        set.evaluation_watermark != 0 && set.evaluation_watermark == watermark &&
                        (!set.evaluation_cursor.empty() || set.evaluation_query_index > 0);
  MaterializeLists lists;
  if (resuming) {
    // Ids kept from before may have been blocked since, so they are filtered again. Fresh pins
    // need no filter: the definition check has already refused blocked ones.
    lists.objects = MaterializeWithout(uniqueStrings(pins, set.materialized_object_ids), blocked);
    lists.claims = MaterializeWithout(uniqueStrings(set.materialized_claim_ids), blocked);
    lists.evidence = MaterializeWithout(uniqueStrings(set.materialized_evidence_ids), blocked);
  } else {
    set.evaluation_cursor.clear();
    set.evaluation_query_index = 0;
    set.evaluation_matched = 0;
    set.evaluation_source_count = 0;
    set.evaluation_coverage = 0;
    set.evaluation_watermark = 0;
    lists.objects = pins;
  }
  set.evaluation_state = "running";
  set.evaluation_error.clear();
  if (set.evaluation_watermark == 0) set.evaluation_watermark = watermark;
  bool cancelled = false;
  TRY(MaterializeSearch(ctx, service, set, resuming, lists, &cancelled));
  if (cancelled) return {};
  TRY(MaterializeSources(service, set, blocked, lists));
  return MaterializeFinish(service, set, blocked, lists);
}

}  // namespace kestrune::knowledge::govern
