// A Jupyter notebook held as raw JSON members, for notebook_edit: the top-level
// members and each cell's members keep their source text, so one cell can be
// changed and the file written back with every other value as it was (numbers,
// escapes and the key order of nested objects included). The file comes out in the
// notebook layout: one-blank indentation, top-level and cell keys sorted.
//
//   Notebook nb = TRY(parseNotebook(bytes));
//   NotebookEditResult r = TRY(applyNotebookEdit(nb, edit));
//   std::string out = marshalNotebook(nb);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::tool::builtin {

// Member key -> raw JSON text, in key order (the order the file is written in).
using RawMembers = std::map<std::string, std::string>;

struct Notebook {
  RawMembers rest;                         // every top-level member but "cells"
  std::vector<std::optional<RawMembers>> cells;  // nullopt: a cell that is JSON null
};

// The notebook in bytes: "not valid notebook JSON: %w", "no \"cells\" array — not a
// notebook" or "cells is not an array of objects: %w". A null "cells" is empty.
Result<Notebook> parseNotebook(std::string_view bytes);

struct NotebookEdit {
  std::optional<int64_t> cell_number;
  std::string cell_id;
  std::string new_source;
  std::string cell_type;
  std::string edit_mode;  // "replace", "insert" or "delete"
};

struct NotebookEditResult {
  int64_t index = 0;   // the cell changed, inserted or deleted
  std::string action;  // "replaced cell source", "inserted code cell", "deleted cell"
};

// Applies one edit to nb; on failure nb is unchanged.
Result<NotebookEditResult> applyNotebookEdit(Notebook& nb, const NotebookEdit& edit);

// The file's new text: indented by one blank per level, sorted top-level and cell
// keys, <, > and & escaped in strings, one final line feed.
std::string marshalNotebook(const Notebook& nb);

// The source array of a cell: the text cut after every line feed, [] when empty.
std::string sourceLines(std::string_view text);

}  // namespace kestrune::tool::builtin
