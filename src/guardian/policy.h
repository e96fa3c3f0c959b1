// The standing instructions of the reviewing model. A saved review conversation is
// taken up again only while its system message is this text byte for byte, so any
// edit here starts every guardian conversation afresh.
#pragma once

#include <string>

namespace kestrune::guardian {

std::string PolicyPrompt();

}  // namespace kestrune::guardian
