// The agent's four code-intelligence tools over one manager: lsp_definition,
// lsp_references, lsp_hover and lsp_diagnostics. All are read-only.
#pragma once

#include <memory>
#include <vector>

#include "lsp/manager.h"
#include "tool/tool.h"

namespace kestrune::lsp {

// The tools in the order lsp_definition, lsp_references, lsp_hover, lsp_diagnostics.
std::vector<tool::ToolPtr> Tools(std::shared_ptr<Manager> manager);

}  // namespace kestrune::lsp
