// The page changes of one apply, carried out in memory: what each create, update,
// unchanged or skipped page becomes, before the conflict pass and the commit.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"
#include "knowledge/compile/change_set.h"
#include "knowledge/compile/change_set_policy.h"
#include "knowledge/records.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::compile {

// One page the apply writes.
struct compiledAIWikiPage {
  WikiPage page;
  WikiRevision revision;
  std::vector<Claim> retired;
  std::vector<Relation> relations;
  size_t claim_start = 0;
  size_t claim_end = 0;
};

// What the page changes leave for the rest of the apply. request holds trimmed values.
struct applyPagesState {
  const ApplyChangeSetRequest* request = nullptr;
  Time now;
  std::string derivation_id;
  std::string schema_id;
  std::set<std::string, std::less<>> existing_titles;
  // The pages of the listing by id: the confirmed scope of updates and unchanged pages.
  std::map<std::string, WikiPage, std::less<>> listed;
  std::map<std::string, std::string, std::less<>> page_map;  // normalised title -> page id
  std::vector<compiledAIWikiPage> pages;
  std::vector<Claim> batch;
  std::vector<Candidate> candidates;
  KnowledgeCompilationReceipt* receipt = nullptr;
  // Every stored claim, listed once for the retirements of all pages and the conflict
  // pass: nothing is written before the commit, and a commit of another writer in
  // between makes that commit stale, so each would read the same.
  std::optional<std::vector<Claim>> stored_claims;
};

// Carries out every page change of set in order.
Error applyAIWikiPageChanges(Service& service, const AIWikiChangeSet& set, applyPagesState& state);

}  // namespace kestrune::knowledge::compile
