// The text pieces of the session browsing tools: the model named by a session file's
// name, the clipping of messages, and the bounded Markdown view of a transcript.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "provider/message.h"

namespace kestrune::sessiontool {

// "20260618-231556.000000000-gpt-4.jsonl" names gpt-4: the text after the second
// hyphen (after the only one when there is one), "(unknown)" without a hyphen.
std::string modelFromPath(std::string_view path);

// text trimmed and cut to its first count grapheme clusters, "..." appended when cut.
std::string truncateRunes(std::string_view text, int count);

struct ViewOptions {
  int64_t max_turns = 0;  // 0: no limit
  bool show_tool_results = false;
};

// "# Session: <name>" and the user turns, assistant answers with their tool calls,
// and tool-result headers of messages; system messages and reasoning are left out.
std::string renderSession(std::string_view name, const std::vector<provider::Message>& messages,
                          const ViewOptions& options);

}  // namespace kestrune::sessiontool
