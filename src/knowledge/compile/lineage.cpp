// Lineage counts and the evidence list of proposed claims.
#include "knowledge/compile/lineage.h"

#include <set>

#include "base/strings.h"
#include "knowledge/helpers.h"

namespace kestrune::knowledge::compile {

int64_t lineageCountForSourceIDs(Service& service, std::span<const std::string> source_ids) {
  std::set<std::string, std::less<>> lineages;
  for (const std::string& id : source_ids) {
    Result<Source> source = service.GetSource(id);
    if (!source) continue;
    std::string lineage(strings::TrimSpace(source->lineage_id));
    if (!lineage.empty()) lineages.insert(std::move(lineage));
  }
  return static_cast<int64_t>(lineages.size());
}

std::vector<std::string> synthesisEvidenceIDs(std::span<const AIWikiClaimProposal> claims) {
  // Qualified: this package has a detail namespace of its own.
  knowledge::detail::UniqueStringsBuilder builder;
  for (const AIWikiClaimProposal& claim : claims) builder.Add(claim.evidence_ids);
  return builder.Take();
}

}  // namespace kestrune::knowledge::compile
