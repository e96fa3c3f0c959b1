// The error a session path gets when it lies outside its session directory or is
// too long for the file system: retrying a save of such a session cannot succeed,
// so the tab's notice tells the user what to do instead.
#pragma once

#include "base/error.h"

namespace kestrune::desktop {

inline const Error kErrSessionPathInvalid = Error::New("session path is invalid or too long");

}  // namespace kestrune::desktop
