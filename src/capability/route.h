// Deterministic capability routing: which skills and MCP tools fit a user request, by
// substring matching of the lower-cased request against explicit mentions, trigger
// phrases and fixed English and Chinese word lists, and the transient block that names
// them in front of the prompt. No model is asked and nothing is kept between turns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "capability/entry.h"

namespace kestrune::capability {

struct RouteCandidate {
  Entry entry;
  AutoUse policy;  // "require", "prefer" or "suggest"
  std::string reason;
};

inline constexpr size_t kMaxCandidates = 5;

// At most five candidates, best first; none for an empty or blank text.
std::vector<RouteCandidate> Route(std::string_view text, const std::vector<Entry>& entries);

// The "<capability-route>" block, or empty text for no candidates.
std::string RenderTransientBlock(const std::vector<RouteCandidate>& candidates);

}  // namespace kestrune::capability
