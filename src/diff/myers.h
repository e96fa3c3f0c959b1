// Line diffs: Myers' O(ND) algorithm in linear space (no heuristics, so the edit
// script is minimal), and the unified format of diff tools.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::diff {

// Replace old bytes [start, end) by replacement; edits always cover whole lines and
// come in order without overlap.
struct Edit {
  size_t start = 0;
  size_t end = 0;
  std::string_view replacement;  // a view into the new text
};

// The edits that turn old_text into new_text, line by line.
std::vector<Edit> LineEdits(std::string_view old_text, std::string_view new_text);

// The unified diff of old_text with edits applied, with context lines around each
// hunk; hunks separated by at most twice the context merge. Fails when an edit is
// out of order or not on line boundaries. No edits give the empty text.
Result<std::string> ToUnified(std::string_view old_label, std::string_view new_label,
                              std::string_view old_text, const std::vector<Edit>& edits, int context_lines);

}  // namespace kestrune::diff
