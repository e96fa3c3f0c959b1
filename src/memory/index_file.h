// "MEMORY.md", the index of one memory directory: lines "- [label](name.md) — hook"
// among headings and notes written by hand, which every rewrite keeps in place.
// Callers that rewrite an index hold the directory's DirLock.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::memory::detail {

// Index lines by memory name.
using IndexLines = std::map<std::string, std::string>;

// The memory name of an index line, "" for any other line.
std::string indexNameOf(std::string_view line);

// The index line Save writes.
std::string indexLine(std::string_view title, std::string_view slug_name, std::string_view description);

// The lines of dir's index, a trailing "\r" removed from each; none when the index is
// missing. Other read failures are returned.
Result<std::vector<std::string>> readIndexLines(const std::string& dir);

// dir's index lines except those of name (a later line of a name replaces an earlier).
Result<IndexLines> indexLinesExceptIn(const std::string& dir, std::string_view name);
bool indexContainsIn(const std::string& dir, std::string_view name);

// Rewrites dir's index so that it holds exactly the lines of lines: each in the place
// of the name's first old line, new names appended in name order, other text kept.
Error flushIndexIn(const std::string& dir, const IndexLines& lines);

// dir's index with name's line set to line.
Error reindexIn(const std::string& dir, std::string_view name, std::string line);

}  // namespace kestrune::memory::detail
