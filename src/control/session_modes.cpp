// Each mode and setting passed to the owner that keeps it.
#include "control/session_modes.h"

#include <utility>

#include "agent/language.h"
#include "control/auto_planner.h"
#include "control/compose_session.h"
#include "control/management_commands.h"
#include "control/session_agent.h"
#include "control/session_approvals.h"

namespace kestrune::control {

bool SessionModes::PlanMode() const { return approvals_.planMode(); }

// Repeated values are passed on too: on, on, off reaches the approvals as three switches.
void SessionModes::SetPlanMode(bool on) { approvals_.switchPlanMode(on); }

void SessionModes::SetAutoPlan(std::string_view value) {
  planner_->SetSetting(value);
}

void SessionModes::SetResponseLanguage(std::string_view text) {
  // Normalised once, so composer and agent get the same value: "中文" becomes "zh", and an unknown
  // "klingon" becomes "auto".
  std::string language = agent::NormalizeResponseLanguage(text);
  composer_.SetResponseLanguage(language);
  agent_.SetResponseLanguage(language);
}

void SessionModes::SetReasoningLanguage(std::string_view text) {
  // Uses its own normaliser because the accepted values differ: "zh-TW" becomes "auto" here, while
  // the response language keeps it.
  std::string language = agent::NormalizeReasoningLanguage(text);
  composer_.SetReasoningLanguage(language);
  agent_.SetReasoningLanguage(language);
}

void SessionModes::SetMemoryCompilerEnabled(bool on) { management_.SetMemoryCompilerEnabled(on); }

void SessionModes::SetMemoryCompilerVerbosity(std::string_view text) { management_.SetMemoryCompilerVerbosity(text); }

}  // namespace kestrune::control
