// The error of a bare program name that no search-path directory holds, apart from
// the command that gives it, so that what only says an error to a person (the
// catalogue) can know it without the process code.
#pragma once

#include "base/error.h"

namespace kestrune::proc {

// Go's exec.ErrNotFound: a bare name that no search-path directory holds. Like Go's,
// it is not a missing file (IsNotExist stays false): a caller that takes a missing
// file for "nothing there" must not take a missing program for that too.
inline const Error kErrNotFound = Error::New("executable file not found in $PATH");

}  // namespace kestrune::proc
