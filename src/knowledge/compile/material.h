// AI synthesis material: the exact, bounded body of verified evidence text a model
// may read when it organises knowledge, gathered from named sources, from the
// sources behind a project's usable knowledge, or from a knowledge set. Every span
// is checked against its snapshot's bytes, nothing behind a deletion barrier, from a
// source not authorised for reading and indexing or from unreliable PDF text goes
// in, and the text stays within a token budget.
//
//   auto material = TRY(compile::PrepareAISynthesisMaterialWithTokens(ctx, service, {source}, project, 8000));
//
// Preparation writes nothing and takes no lock; the input authorisation checks the
// barrier and the sources again, under the lock, before anything is sent.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "knowledge/compile/material_records.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::compile {

inline constexpr int64_t kDefaultMaterialTokens = 12000;
inline constexpr int64_t kMaxMaterialTokens = 30000;

// Tokens for a budget given in characters: 0 for none, else a quarter, at least 1.
int64_t legacyCharacterBudgetToTokens(int64_t characters);

Result<AISynthesisMaterial> PrepareAISynthesisMaterial(const Context& ctx, Service& service,
                                                       std::span<const std::string> source_ids,
                                                       std::string_view project_id, int64_t character_budget);
Result<AISynthesisMaterial> PrepareAISynthesisMaterialWithTokens(const Context& ctx, Service& service,
                                                                 std::span<const std::string> source_ids,
                                                                 std::string_view project_id, int64_t token_budget);
Result<AISynthesisMaterial> PrepareAISynthesisMaterialForSet(const Context& ctx, Service& service,
                                                             std::string_view set_id, std::string_view project_id,
                                                             int64_t character_budget);
Result<AISynthesisMaterial> PrepareAISynthesisMaterialForSetWithTokens(const Context& ctx, Service& service,
                                                                       std::string_view set_id,
                                                                       std::string_view project_id,
                                                                       int64_t token_budget);

// The sources behind the project's eligible knowledge items and behind its eligible
// wiki pages that keep a usable claim (every project for a blank one).
Result<std::set<std::string, std::less<>>> aiSynthesisSourceBoundary(Service& service, std::string_view project_id);

// The evidence, and its sources, behind a knowledge set's materialised items, pages
// and claims, in first-seen order.
struct ObjectEvidenceBoundary {
  std::vector<std::string> evidence_ids;
  std::vector<std::string> source_ids;
};
Result<ObjectEvidenceBoundary> aiSynthesisObjectEvidenceBoundary(Service& service,
                                                                 std::span<const std::string> object_ids);

// Eligibility of knowledge for a model: live, current and (but for pages) undisputed.
bool aiSynthesisItemEligible(const KnowledgeItem& item);
bool aiSynthesisClaimEligible(const Claim& claim);
bool aiSynthesisPageEligible(const WikiPage& page);

// The assembly: the candidates are source_ids (or the boundary's sources when none
// is given); selected sources contribute their latest snapshot whole, other sources
// only their selected evidence. Without a boundary the project's is used.
struct MaterialScope {
  std::vector<std::string> selected_sources;
  std::vector<std::string> selected_evidence;
  std::optional<std::set<std::string, std::less<>>> boundary;
};
Result<AISynthesisMaterial> prepareAISynthesisMaterial(const Context& ctx, Service& service,
                                                       std::span<const std::string> source_ids,
                                                       std::string_view project_id, int64_t token_budget,
                                                       MaterialScope scope);

}  // namespace kestrune::knowledge::compile
