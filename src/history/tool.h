// The model-facing "history" tool over a Searcher: operation "search" ranks saved
// session history, "around" returns the messages near a hit. Answers are plain
// text lines.
#pragma once

#include <string_view>
#include <vector>

#include "history/searcher.h"
#include "tool/tool.h"

namespace kestrune::history {

tool::ToolPtr NewTool(Searcher searcher);

namespace detail {
std::string formatHits(std::string_view query, const std::vector<Hit>& hits);
std::string formatAround(std::string_view session_path, int64_t index,
                         const std::vector<MessageContext>& messages);
}  // namespace detail

}  // namespace kestrune::history
