/*
 * Formats a failed readiness check as text and wraps it in an Error whose detail keeps the counts
 * and open steps.
 */
#include "agent/readiness_error.h"

#include "base/strings.h"

namespace kestrune::agent {

std::string FinalReadinessError::Message() const {
  std::string text = Sprintf("final-answer readiness failed %d times", attempts);
  if (!strings::TrimSpace(reason).empty()) text += ": " + reason;
  return text;
}

Error FinalReadinessError::ToError() const {
  return Error::WithDetail(Message(), *this);
}

}  // namespace kestrune::agent
