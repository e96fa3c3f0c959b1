// The old-string edit of edit_file and multi_edit: replace an exact piece of a
// text, or, when the piece does not occur exactly, the one piece that matches it
// tolerantly (line endings, trailing blanks, tabs against four spaces, line-number
// prefixes copied from read_file output), and the messages that tell the model what
// to do when the piece is missing or not unique.
//
//   OldStringEdit edit = applyOldStringEdit(content, old_text, new_text, false);
//   if (edit.replacements == 0)
//     return edit.matches > 0 ? oldStringNotUniqueError(path, old_text, content, edit.matches, false)
//                             : oldStringNotFoundError(path, old_text, content);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::tool::builtin {

struct OldStringEdit {
  std::string content;  // unchanged when replacements is 0
  int replacements = 0;
  int matches = 0;        // with no replacement: 0 not found, above 1 not unique
  bool tolerant = false;  // the tolerant match was used
};

OldStringEdit applyOldStringEdit(std::string_view content, std::string_view old_text,
                                 std::string_view new_text, bool replace_all);

Error oldStringNotFoundError(std::string_view path, std::string_view old_text, std::string_view content);
Error oldStringNotUniqueError(std::string_view path, std::string_view old_text, std::string_view content,
                              int matches, bool replace_all_hint);

// The pieces below are exposed for their tests.
struct EditRange {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const EditRange&) const = default;
};

// The tolerant matches of old_text in content, by the first comparison mode that
// finds any; empty when none does.
std::vector<EditRange> fuzzyEditRanges(std::string_view content, std::string_view old_text);

std::string toCRLF(std::string_view text);

struct NearestLine {
  int number = 0;  // from 1
  std::string text;
  bool found = false;
};
// The content line that shares the longest start with the old text's first line.
NearestLine nearestContentLine(std::string_view old_text, std::string_view content);

// "; matching lines include 3, 9, ..." for the lines holding the old text's first
// non-empty line, or empty.
std::string oldStringMatchLineSummary(std::string_view old_text, std::string_view content, int limit);

}  // namespace kestrune::tool::builtin
