// The three styles every session can choose without a file.
#pragma once

#include <vector>

#include "outputstyle/outputstyle.h"

namespace kestrune::outputstyle::detail {

// "explanatory", "learning" and "concise", in that order.
std::vector<OutputStyle> builtinStyles();

}  // namespace kestrune::outputstyle::detail
