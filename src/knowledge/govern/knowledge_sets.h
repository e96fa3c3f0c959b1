// Knowledge sets: saved, named selections over the knowledge base (a query with
// further terms, pins and sources within a search scope). Saving records only the
// definition and leaves the set queued; set_evaluation.h turns it into lists.
//
//   auto set = TRY(govern::SaveKnowledgeSet(ctx, service, {.name = "Birds", .query = "kestrel"}));
//   TRY(govern::BeginKnowledgeSetEvaluation(ctx, service, set.id, /*resume=*/false));
//
// Every write of a set commits on the stored record as it was read, so a writer never
// replaces a change that another committed after its read: it reads again and applies
// its change to the fresh copy.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "knowledge/records.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::govern {

// The definition of a set to save; a blank id makes a new set.
struct KnowledgeSetRequest {
  std::string id{};
  std::string name{};
  std::string project_id{};
  std::string retrieval_scope{};
  std::string query{};
  std::vector<std::string> include{};
  std::vector<std::string> exclude{};
  std::vector<std::string> pinned_item_ids{};
  std::vector<std::string> pinned_page_ids{};
  std::vector<std::string> source_ids{};
  bool continuous_sync = false;
};
void to_json(Json& j, const KnowledgeSetRequest& v);
Error FromJson(const Json& j, KnowledgeSetRequest* out);

// Saves the definition as a queued set: a set stored under the id keeps its creation
// time and its generation goes up by one; nothing else of it survives.
Result<KnowledgeSet> SaveKnowledgeSet(const Context& ctx, Service& service, const KnowledgeSetRequest& request);

// Whether every pinned item, pinned page and source of the request (compared as
// given) belongs to the project's knowledge, archived knowledge included.
Error ValidateProjectKnowledgeSetReferences(Service& service, std::string_view project_id,
                                            const KnowledgeSetRequest& request);

// Within governance.
// Applies change to the stored set id and commits it as one operation whose id is
// stableID("op", verb, id, extra..., time); change sees the time it must stamp. When
// another writer committed the set after the read, reads again and reapplies, up to
// kRewriteAttempts times, then returns the store's error.
using KnowledgeSetChange = std::function<void(KnowledgeSet& set, const Time& now)>;
Result<KnowledgeSet> rewriteKnowledgeSet(const Context& ctx, Service& service, std::string_view id,
                                         std::string_view verb, std::vector<std::string> extra,
                                         std::string_view reason, const KnowledgeSetChange& change);

// Clears where an evaluation got: its watermark, cursor, query index and lists.
void clearKnowledgeSetCheckpoint(KnowledgeSet& set);

// A stored generation of 0 (a set from outside, such as an imported bundle) is
// treated as 1, so such a set can be evaluated like any other.
inline uint64_t effectiveKnowledgeSetGeneration(uint64_t generation) { return generation == 0 ? 1 : generation; }

}  // namespace kestrune::knowledge::govern
