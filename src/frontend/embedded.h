// The workbench page built from the TypeScript sources in frontend/ and embedded in
// the program: the files of the build by path ("index.html", "assets/index-….js"),
// ready for shell::ServeFiles.
#pragma once

#include "platform/shell/assets.h"

namespace kestrune::frontend {

shell::Files Files();

// The same files where the program holds them, for shell::ServeStaticFiles: nothing is
// copied, and a file's pages are read only once it is asked for.
shell::StaticFiles StaticFiles();

}  // namespace kestrune::frontend
