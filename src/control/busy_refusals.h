// The refusals because a turn runs, as kinds callers test for with Error::Is. Each
// is said in the interface's language where it is made, with its kind as the cause,
// so the page can be told it is a busy refusal without reading its words.
#pragma once

#include "base/error.h"

namespace kestrune::control {

inline const Error kErrTurnRunning = Error::New("turn already running");
inline const Error kErrForkRunning = Error::New("cannot fork while a turn is running");
inline const Error kErrBranchRunning = Error::New("cannot branch while a turn is running");
inline const Error kErrSwitchRunning = Error::New("cannot switch branches while a turn is running");
inline const Error kErrClearRunning = Error::New("cannot clear while a turn is running");

// "turn already running" in the interface's language, of the kind kErrTurnRunning.
Error TurnRunningRefusal();

// Whether the error is, or wraps, one of the refusals above.
inline bool RefusedWhileTurnRuns(const Error& err) {
  return err.Is(kErrTurnRunning) || err.Is(kErrForkRunning) || err.Is(kErrBranchRunning) ||
         err.Is(kErrSwitchRunning) || err.Is(kErrClearRunning);
}

}  // namespace kestrune::control
