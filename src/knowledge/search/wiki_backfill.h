// Older knowledge becomes current, readable wiki knowledge without the user doing
// anything: pages written under an earlier editorial schema gain an immutable
// schema-upgrade revision, and knowledge items whose sources back no page are run
// through the literal compile of their first evidence span. Each page and each item
// is one commit of its own, and a run with nothing left to do writes nothing, so the
// desktop runs it at every open and every workbench load.
//
//   int64_t changed = TRY(search::BackfillWikiProjections(ctx, service));
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "knowledge/records.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::search {

// How far a failed run came: the error of BackfillWikiProjections carries it
// (err.As<WikiBackfillProgress>()); the commits counted stay.
struct WikiBackfillProgress {
  int64_t count = 0;
};

inline constexpr std::string_view kWikiSchemaUpgradeEditor = "Orvel Knowledge migration";

// Ensures the schema, then, under the service lock, upgrades the listed pages not on
// the active schema and backfills the items without a page. Returns how many pages
// and items it committed; the first failure stops the run.
Result<int64_t> BackfillWikiProjections(const Context& ctx, Service& service);

using EvidenceByID = std::map<std::string, EvidenceSpan, std::less<>>;

// Moves page to schema with a new revision in one commit and returns the page as
// written; an empty page (no id) when it was left alone: no current revision, or
// none of its evidence is among the stored spans.
Result<WikiPage> upgradeWikiPageSchema(const Context& ctx, Service& service, const EvidenceByID& evidence,
                                       const WikiPage& page, const KnowledgeSchema& schema);

// The ids trimmed, each once, of the sources present in the map.
std::vector<std::string> validSourceIDs(std::span<const std::string> ids,
                                        const std::map<std::string, Source, std::less<>>& sources);

}  // namespace kestrune::knowledge::search
