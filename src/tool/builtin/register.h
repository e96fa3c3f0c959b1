// Fills the process-wide built-in table with every built-in tool's unbound value.
// The program calls it once at start-up, before any registry is built; later calls
// do nothing.
#pragma once

namespace kestrune::tool::builtin {

void RegisterBuiltins();

}  // namespace kestrune::tool::builtin
