// Where a turn keeps the images its model generated, apart from the other per-turn
// facts so that the composers that only hand a store on need not know the rest.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::agent {

// Stores one generated image and returns the reference the transcript keeps.
using GeneratedImageStore =
    std::function<Result<std::string>(std::string_view media_type, std::string_view data)>;

}  // namespace kestrune::agent
