// Why a rooted operation refused to go on, kept as the error's detail, so that a
// reader in another language can say it in its own words; the error's text keeps its
// English words for the log.
#pragma once

#include <string>

#include "base/error.h"

namespace kestrune::fileutil {

struct RootRefusal {
  enum class Kind {
    kInvalidName,     // the name is not one below the root
    kParentChanged,   // the folder that holds the file moved, changed or could not be reached again
    kFileChanged,     // the file itself moved, changed or could not be read again
    kFileExists,      // a file to be created is there already
    kNotRegularFile,  // the file is a folder, a link, a device or a pipe
    kTooLarge,        // the file is larger than its reader takes
  };
  Kind kind;
  std::string name;  // kInvalidName: the name as given
  // What the check met, to be said after the refusal. Never one of the error's
  // causes: a folder removed under its handle is a stale handle, not a missing file.
  Error met;
};

}  // namespace kestrune::fileutil
