// The user-facing texts of the system, one set per interface language, chosen once at
// start-up. Code names an entry (Current().TurnCancelled) rather than writing the
// text, so a translation changes no caller.
//
//   event.text = i18n::Current().TurnCancelled;
//   std::string shown = Sprintf(i18n::Current().GoalSetFmt, goal);
#pragma once

#include <string>

namespace kestrune::i18n {

struct Messages {
  std::string GoalSetFmt;
  std::string GoalCleared;
  std::string GoalCurrentFmt;
  std::string GoalEmpty;
  std::string ShellExecEmpty;
  std::string ShellExecFailedFmt;
  std::string ShellExecTimeoutFmt;
  std::string TurnCancelled;

  // Explanations of a failed model call, shown in place of the provider's error.
  std::string ProviderErrBadRequest;
  std::string ProviderErrAuth;
  std::string ProviderErrAuthRejected;
  std::string ProviderErrInsufficientBalance;
  std::string ProviderErrUnprocessable;
  std::string ProviderErrRateLimited;
  std::string ProviderErrServer;
  std::string ProviderErrServerBusy;
  std::string ProviderErrStreamInterrupted;
  std::string ProviderErrConnection;
  std::string ProviderErrUnknown;
};

const Messages& English();

// The set in use; English until start-up chooses another with SetCurrent.
const Messages& Current();
// messages must outlive every later Current(); call it before any task reads texts.
void SetCurrent(const Messages& messages);

}  // namespace kestrune::i18n
