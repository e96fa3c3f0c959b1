// The refusal a runtime's holder gives its controller when the controller wants to
// move onto a recovery branch after the runtime was taken out of the App: whoever
// took it out (a deletion, a close) decides what becomes of the session, so callers
// that are removing the runtime recognise this refusal and go on.
#pragma once

#include "base/error.h"

namespace kestrune::desktop {

inline const Error kErrSessionRecoveryRuntimeRemoved =
    Error::New("session recovery became stale because its runtime was removed");

// That refusal as the person reads it, in the interface's language, with
// kErrSessionRecoveryRuntimeRemoved as its cause.
Error SessionRecoveryRuntimeRemovedRefusal();

}  // namespace kestrune::desktop
