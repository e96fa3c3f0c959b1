#include "i18n/messages.h"

#include <atomic>

namespace kestrune::i18n {

namespace {

Messages MakeEnglish() {
  Messages m;
  m.GoalSetFmt = "goal set → %s";
  m.GoalCleared = "goal cleared";
  m.GoalCurrentFmt = "goal: %s";
  m.GoalEmpty = "goal: none — set one with /goal <objective>";
  m.ShellExecEmpty = "usage: !<command>  (e.g. !ls -la)";
  m.ShellExecFailedFmt = "shell command failed: %v";
  m.ShellExecTimeoutFmt = "shell command timed out (> %s)";
  m.TurnCancelled = "cancelled — back to prompt";
  m.ProviderErrBadRequest =
      "Malformed request (HTTP 400): the request body was rejected. This is likely a bug — please report it "
      "if it "
      "persists.";
  m.ProviderErrAuth =
      "Authentication information is missing. Check your Kestrune connection settings, then try again.";
  m.ProviderErrAuthRejected =
      "Authentication could not be verified. Check your Kestrune connection settings or try again shortly.";
  m.ProviderErrInsufficientBalance =
      "Insufficient balance (HTTP 402): your account is out of credit. Top up your account, then retry.";
  m.ProviderErrUnprocessable =
      "Invalid parameters (HTTP 422): a request parameter was rejected. This is likely a bug — please report "
      "it if it "
      "persists.";
  m.ProviderErrRateLimited =
      "Rate limit reached (HTTP 429): too many requests (TPM/RPM). Retried with backoff — slow down or try "
      "again "
      "shortly.";
  m.ProviderErrServer =
      "Server error (HTTP 500): the provider hit an internal fault. Retried with backoff; if it keeps "
      "failing, try "
      "again later.";
  m.ProviderErrServerBusy =
      "Server busy (HTTP 503): the provider is overloaded. Retried with backoff; please try again shortly.";
  m.ProviderErrStreamInterrupted =
      "The model stream interrupted after recovery attempts. The partial response was kept; retry or ask "
      "Tamberwick "
      "Lab to continue.";
  m.ProviderErrConnection =
      "The model stream disconnected before completion after retry attempts. Check your network connection, "
      "then "
      "retry or ask Tamberwick Lab to continue.";
  m.ProviderErrUnknown =
      "Kestrune could not complete this request. Please retry; if it continues, open local diagnostics.";
  return m;
}

std::atomic<const Messages*>& CurrentSlot() {
  static std::atomic<const Messages*> slot{&English()};
  return slot;
}

}  // namespace

const Messages& English() {
  static const Messages english = MakeEnglish();
  return english;
}

const Messages& Current() {
  return *CurrentSlot().load();
}

void SetCurrent(const Messages& messages) {
  CurrentSlot().store(&messages);
}

}  // namespace kestrune::i18n
