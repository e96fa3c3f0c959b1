// Finding the @-references of a text. A token is what follows "@" up to white space,
// less trailing punctuation; what it names decides its kind (an MCP resource, a
// registered outside folder, a workspace file, an attachment image), and a token that
// names nothing readable in scope is no reference at all. The controller resolves
// the references into blocks (Controller::ResolveRefs).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/refs_types.h"

namespace kestrune::control::detail {

// The distinct tokens of text in order of first appearance.
std::vector<std::string> parseRefTokens(std::string_view text);

// A token read without a workspace root: anything on disk that exists.
std::optional<Ref> classifyRef(const std::string& token);

}  // namespace kestrune::control::detail
