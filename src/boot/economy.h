// The token modes of a session and the small tool surface of economy mode: which
// built-ins such a session starts with, and how tools added later report what came.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tool/registry.h"
#include "tool/tool.h"

namespace kestrune::boot {

inline constexpr std::string_view kTokenModeFull = "full";
inline constexpr std::string_view kTokenModeEconomy = "economy";

// "economy" for the words that ask for a lean session (eco, low, lite, save, saving,
// economy, minimal; trimmed, any case); "full" for anything else.
std::string NormalizeTokenMode(std::string_view mode);

// The built-ins an economy session starts with: the economy names when the
// configured list is empty, else the configured names (trimmed) that are economy
// names, once each, in configured order; possibly none.
std::vector<std::string> tokenEconomyBuiltins(const std::vector<std::string>& enabled);

// Adds every tool in order, replacing tools of the same name, and returns all their
// names sorted.
std::vector<std::string> addTools(tool::Registry& registry, const std::vector<tool::ToolPtr>& tools);

}  // namespace kestrune::boot
