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
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "knowledge/records.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::search {

// A page or an item the run could not bring up to date, and why; its commit was
// refused whole, so nothing of it was written.
struct WikiBackfillFailure {
  std::string kind;  // "wiki_page" or "knowledge_item"
  std::string id;
  std::string title;
  Error error;
};

// How far a failed run came: the error of BackfillWikiProjections carries it
// (err.As<WikiBackfillProgress>()); the commits counted stay. finished: the run went
// over every page and item and only those in failures were left as they were; a run
// stopped before (the schema, a listing, a load, a cancelled context) is not finished.
struct WikiBackfillProgress {
  int64_t count = 0;
  std::vector<WikiBackfillFailure> failures;
  bool finished = false;
};

inline constexpr std::string_view kWikiSchemaUpgradeEditor = "Orvel Knowledge migration";

// Ensures the schema, then, under the service lock, upgrades the listed pages not on
// the active schema and backfills the items without a page. Returns how many pages
// and items it committed. A page or item that fails is passed over and the run goes
// on; the run then fails with the first one's text and every failure in its
// progress. A failure outside one page or item (and a cancelled context) stops it.
Result<int64_t> BackfillWikiProjections(const Context& ctx, Service& service);

// The operation of one item's backfill names what it is made from: the item, the span
// it is compiled from and the stored hash of the source it marks compiled. The commit
// changes that source, so a later backfill of the same item (its page gone with a
// deleted source, say) is a new operation, never a repeat refused for its other bytes.
std::string wikiBackfillOperationID(std::string_view item_id, std::string_view span_id,
                                    std::string_view source_hash);

// Whether err is a run of BackfillWikiProjections that went through and only left
// some pages or items as they were.
bool wikiBackfillOnlyPartly(const Error& err);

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
