// notebook_edit: changes one cell of a Jupyter notebook (replaces its source,
// inserts a cell, deletes one) and writes the notebook back whole, keeping every
// value it did not change as it was written (see notebook.h).
#pragma once

#include <string_view>

#include "tool/builtin/encoded_text.h"
#include "tool/tool.h"

namespace kestrune::tool::builtin {

inline constexpr std::string_view kNotebookEditName = "notebook_edit";

ToolPtr NewNotebookEdit(WriterTarget target);

}  // namespace kestrune::tool::builtin
