// delete_symbol: deletes one named top-level declaration (function, method, type,
// interface, constant or variable) from a Go source file, found by the declaration
// scanner rather than by text anchors. It deletes whole lines, doc comment
// included, and refuses when the name is ambiguous, when other names declared in
// the same entry (`var b, c = 2, 3`) would go with it, or when the lines hold other
// code. Answers with the unified diff of what it did.
#pragma once

#include <string_view>

#include "tool/builtin/encoded_text.h"
#include "tool/tool.h"

namespace kestrune::tool::builtin {

inline constexpr std::string_view kDeleteSymbolName = "delete_symbol";

ToolPtr NewDeleteSymbol(WriterTarget target);

}  // namespace kestrune::tool::builtin
