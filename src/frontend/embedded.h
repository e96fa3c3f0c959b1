// The workbench page built from the TypeScript sources in frontend/ and embedded in
// the program: the files of the build by path ("index.html", "assets/index-….js"),
// ready for shell::ServeFiles.
#pragma once

#include "platform/shell/assets.h"

namespace kestrune::frontend {

shell::Files Files();

}  // namespace kestrune::frontend
