// The reviewing model's verdict on one tool call: parsed from whatever the model
// wrote, normalised, and held to the outcome rules of the policy in code, so a model
// that says "allow" to a critical action still gets a denial.
//
//   auto verdict = guardian::ParseAssessment(model_text);
//   if (!verdict) { /* deny: verdict.error().Text() says why */ }
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::guardian {

struct Assessment {
  std::string risk_level;          // "low", "medium", "high", "critical"
  std::string user_authorization;  // "unknown", "low", "medium", "high"
  std::string outcome;             // "allow", "deny"
  std::string rationale;

  bool operator==(const Assessment&) const = default;
};

inline constexpr std::string_view kLowRiskAllowRationale =
    "guardian review returned a low-risk allow decision";
inline constexpr std::string_view kDenyRationale =
    "guardian review returned a deny decision without a specific rationale";

// The verdict in output: the whole trimmed text as JSON, else the text from its first
// "{" to its last "}". Errors: empty output, no JSON object, an unknown risk level or
// authorisation.
Result<Assessment> ParseAssessment(std::string_view output);

// "allow" only for a text that is "allow" after trimming and lower-casing.
std::string ParseOutcome(std::string_view text);

// The verdict of a review that could not judge: high risk, unknown authorisation,
// denied, with reason as its rationale.
Assessment FailedAssessment(std::string reason);

}  // namespace kestrune::guardian
