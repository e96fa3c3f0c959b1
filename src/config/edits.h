// The line-based TOML text editor that merges a project delta into an existing
// project file: top-level key lines are replaced in place or added before the first
// table, a table (or a run of same-named array tables with their sub-tables) is
// replaced from its header to the next header of another table, and everything else
// of the file, comments and unknown keys included, stays as written. All functions
// are pure functions on text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::config::detail {

// One line of a text: [start, end) with its line break; text includes the break.
struct tomlLineSpan {
  size_t start = 0;
  size_t end = 0;
  std::string_view text;
};

std::vector<tomlLineSpan> tomlLineSpans(std::string_view text);

// The change in bracket depth ("[", "{") over a line, outside strings and comments,
// so that a value written over several lines is taken whole.
int tomlBracketDelta(std::string_view line);
// Where the line's comment starts ("#" outside strings), npos when it has none; the
// bracket delta of what comes before, when asked for.
size_t tomlCommentStart(std::string_view line, int* bracket_delta = nullptr);

struct tomlSectionHeader {
  std::string name;
  bool is_array = false;
};
// "[name]" or "[[name]]" (a trailing comment allowed); the name taken as written.
bool tomlEditSectionHeader(std::string_view line, tomlSectionHeader* header);
// The key of a "key = value" line without a "." in the key; comments have none.
bool tomlTopLevelKey(std::string_view line, std::string* key);
bool tomlBodyHasTopLevelKey(std::string_view text, std::string_view key);
bool tomlBodyHasSection(std::string_view text, std::string_view name);

std::string replaceTOMLTopLevelField(std::string_view text, std::string_view key, std::string_view line);
std::string replaceTOMLSection(std::string_view text, std::string_view name, std::string_view content);
// Removes the first section of that name with its sub-tables ("name.x") and, for an
// array, the same-named array tables that follow.
std::string removeTOMLSection(std::string_view text, std::string_view name);
// The same without the sub-tables of a table: [tools] goes, [tools.search] stays.
std::string removeTOMLTable(std::string_view text, std::string_view name);
std::string removeTOMLSectionWith(std::string_view text, std::string_view name, bool with_subtables);
std::string mergeTOMLTopLevelFields(std::string_view text, std::string_view fields);
std::string mergeTOMLDelta(std::string_view text, std::string_view delta);

// The existing text with only the keys whose lines differ between two renderings of
// the same scope changed: a changed key's line replaced in place (a one-line value
// keeps the file's trailing comment), a new key added at the end of its table (the
// table added at the end of the file when missing), a key the new rendering lacks
// removed, and an array-of-tables group that differs replaced whole. Comments,
// unknown keys and order stay. The result may not parse where the file sets a table
// in another form (dotted keys, an inline table): the caller checks it.
std::string editChangedKeys(std::string_view existing, std::string_view rendered_before,
                            std::string_view rendered_after);

// The names of the sections (table and array headers) of text, in order, once each.
std::vector<std::string> tomlSectionNames(std::string_view text);

}  // namespace kestrune::config::detail
