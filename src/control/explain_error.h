// The text a person reads when a turn fails: a catalogue explanation of the provider
// failure in place of the error's own text, which may carry provider details.
#pragma once

#include <string>

#include "base/error.h"

namespace kestrune::control {

// Empty for no error.
std::string explainError(const Error& err);

}  // namespace kestrune::control
