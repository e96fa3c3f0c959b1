// The errors of a program that could not be started (a bare name that no search-path
// directory holds, a program the system refused to run), apart from the command that
// gives them, so that what only says an error to a person (the catalogue) can know
// them without the process code.
#pragma once

#include <string>

#include "base/error.h"

namespace kestrune::proc {

// Go's exec.ErrNotFound: a bare name that no search-path directory holds. Like Go's,
// it is not a missing file (IsNotExist stays false): a caller that takes a missing
// file for "nothing there" must not take a missing program for that too.
inline const Error kErrNotFound = Error::New("executable file not found in $PATH");

// Carried by the error of a program the system would not start ("fork/exec <program>:
// <the system's words>"), whose cause is the errno it gave: a file missing, one
// without execute permission, one that is no program.
struct StartRefused {
  std::string program;
};

}  // namespace kestrune::proc
