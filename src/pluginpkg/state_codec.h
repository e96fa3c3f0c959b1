// The bytes of the state file: two-space indented JSON in the records' key order,
// one line feed at the end; read with Go's rules.
#pragma once

#include <string>
#include <string_view>

#include "pluginpkg/installed.h"

namespace kestrune::pluginpkg::detail {

std::string encodeState(const State& state);
Result<State> decodeState(std::string_view data);

}  // namespace kestrune::pluginpkg::detail
