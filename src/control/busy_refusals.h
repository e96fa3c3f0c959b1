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

// A local command ("/…" or "!…") sent on a road that takes only the model's turns.
// The composer takes the queue's and the guidance's road only while a turn runs, and
// the command can be sent again once it is over, so those two are refusals because a
// turn runs; the submission's road is taken when none runs, and is not one.
inline const Error kErrSubmissionTakesNoLocalCommand =
    Error::New("tracked model submission does not accept local commands");
inline const Error kErrQueueTakesNoLocalCommand =
    Error::New("tracked turn queue does not accept local commands");
inline const Error kErrGuidanceTakesNoLocalCommand =
    Error::New("tracked guidance does not accept local commands");

// "turn already running" in the interface's language, of the kind kErrTurnRunning.
Error TurnRunningRefusal();
// The refusal of a local command on the road of kind (one of the three above), in the
// interface's language and of that kind.
Error LocalCommandRefusal(const Error& kind);

// Whether the error is, or wraps, one of the refusals above.
inline bool RefusedWhileTurnRuns(const Error& err) {
  return err.Is(kErrTurnRunning) || err.Is(kErrForkRunning) || err.Is(kErrBranchRunning) ||
         err.Is(kErrSwitchRunning) || err.Is(kErrClearRunning) || err.Is(kErrQueueTakesNoLocalCommand) ||
         err.Is(kErrGuidanceTakesNoLocalCommand);
}

}  // namespace kestrune::control
