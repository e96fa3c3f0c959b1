// How broadly a page or claim is supported, and which evidence a set of proposed
// claims rests on: the two counts that decide a compiled page's support state and the
// evidence list that a change or a synthesis records.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "knowledge/compile/synthesis_request.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::compile {

// The number of distinct lineages (trimmed, non-blank "lineageId" values) among the
// sources of source_ids that the service lets one read. A source that is missing,
// behind a deletion or undecodable is passed over rather than failing the count: it
// supports nothing. Takes no lock; never fails.
int64_t lineageCountForSourceIDs(Service& service, std::span<const std::string> source_ids);

// The evidence ids of every claim, in claim order, trimmed and each once.
std::vector<std::string> synthesisEvidenceIDs(std::span<const AIWikiClaimProposal> claims);

}  // namespace kestrune::knowledge::compile
