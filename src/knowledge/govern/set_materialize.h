// Materialisation: a knowledge set's definition turned into its lists of objects,
// claims and evidence spans. Every query term is searched page by page at one search
// watermark, the pins and whatever draws on the set's sources join, and nothing
// behind a deletion barrier is taken in. It works on a copy and commits nothing:
// set_evaluation.cpp commits or drops the copy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "knowledge/records.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::govern {

inline constexpr int64_t kKnowledgeSetSearchPage = 500;
inline constexpr std::string_view kKnowledgeSetWatermarkMoved =
    "knowledge changed during full-coverage evaluation; retry to obtain one stable watermark";

// Materialises set in place. On return its state is "complete", "cancelled" (a
// cancellation or newer generation was seen before a page; no error) or the failure's
// state; a failure while searching leaves the checkpoint where the search got.
Error materializeKnowledgeSet(const Context& ctx, Service& service, KnowledgeSet& set);

// Whether the stored set id is cancel-requested or carries another generation than
// generation (a stored 0 counting as 1); false when it cannot be read.
bool knowledgeSetCancellationRequested(Service& service, std::string_view id, uint64_t generation);

// The distinct sources behind set's materialised objects, claims and evidence spans.
Result<std::vector<std::string>> knowledgeSetMaterializedSourceIDs(Service& service, const KnowledgeSet& set);

}  // namespace kestrune::knowledge::govern
