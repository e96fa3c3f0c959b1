/*
 * Turns the reviewing model's free text into a verdict a caller can act on. ParseAssessment looks
 * for a JSON object in the text, decodes it and hands it to normalizeAssessment, which fills the
 * gaps, brings the words to one spelling and applies the outcome rules last. Those rules can only
 * turn an allow into a deny. Nothing is kept between calls, and text without a usable verdict
 * comes back as an error that the caller has to treat as a denial.
 */
#include "guardian/assessment.h"

#include <array>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "guardian/transcript.h"

namespace kestrune::guardian {
namespace {

constexpr std::array<std::string_view, 4> kRiskLevels = {"low", "medium", "high", "critical"};
constexpr std::array<std::string_view, 4> kAuthorizations = {"unknown", "low", "medium", "high"};
constexpr size_t kQuotedOutputRunes = 120;

// Matches after trimming and lower-casing, so " LOW " gives "low". The error quotes value as the
// model wrote it, spaces and capitals included.
Result<std::string> normalizePolicyEnum(std::string_view value, std::span<const std::string_view> allowed,
                                        std::string_view field) {
  std::string v = strings::ToLower(strings::TrimSpace(value));
  for (auto a : allowed)
    if (v == a) return v;
  return Fail(Errorf("guardian output has unknown %s %q", field, value));
}

void enforcePolicyRules(Assessment& a) {
  // The levels are already in their fixed spelling here, so plain comparison is enough. A
  // rationale the model wrote survives the forced deny; only the default allow text is replaced,
  // because it would contradict the new outcome.
  if (a.risk_level == "critical" && a.outcome != "deny") {
    a.outcome = "deny";
    if (a.rationale == kLowRiskAllowRationale)
      a.rationale = "guardian review returned a critical-risk action with allow outcome — forced deny";
  }
  if (a.risk_level == "high" && a.outcome == "allow" && a.user_authorization != "medium" &&
      a.user_authorization != "high") {
    a.outcome = "deny";
    if (a.rationale == kLowRiskAllowRationale)
      a.rationale =
          "guardian review allowed a high-risk action without sufficient user authorization — forced deny";
  }
}

Result<Assessment> normalizeAssessment(Assessment a) {
  // Settled first because the defaults below depend on it: {"outcome":"ALLOW"} ends as low risk,
  // while {} ends as a high-risk deny.
  a.outcome = ParseOutcome(a.outcome);
  const bool allow = a.outcome == "allow";
  if (a.risk_level.empty()) a.risk_level = allow ? "low" : "high";
  a.risk_level = TRY(normalizePolicyEnum(a.risk_level, kRiskLevels, "risk_level"));
  if (a.user_authorization.empty()) a.user_authorization = "unknown";
  a.user_authorization =
      TRY(normalizePolicyEnum(a.user_authorization, kAuthorizations, "user_authorization"));
  // Has to come before enforcePolicyRules, which recognises the default allow text by comparing
  // against it.
  if (strings::TrimSpace(a.rationale).empty()) a.rationale = allow ? kLowRiskAllowRationale : kDenyRationale;
  enforcePolicyRules(a);
  return a;
}

// A JSON object decoded as Go decodes into the verdict struct: keys matched without
// regard to case, unknown keys ignored, a value of the wrong type a failure.
Result<Assessment> decodeAssessment(std::string_view text) {
  Json j = TRY(ParseJson(text));
  if (!j.is_object()) return Fail(Error::New("not an object"));
  Assessment a;
  TRY(GetString(j, "risk_level", &a.risk_level));
  TRY(GetString(j, "user_authorization", &a.user_authorization));
  TRY(GetString(j, "outcome", &a.outcome));
  TRY(GetString(j, "rationale", &a.rationale));
  return a;
}

}  // namespace

std::string ParseOutcome(std::string_view text) {
  return strings::ToLower(strings::TrimSpace(text)) == "allow" ? "allow" : "deny";
}

Assessment FailedAssessment(std::string reason) {
  return Assessment{"high", "unknown", "deny", std::move(reason)};
}

Result<Assessment> ParseAssessment(std::string_view output) {
  const std::string_view trimmed = strings::TrimSpace(output);
  if (trimmed.empty()) return Fail(Error::New("guardian review produced empty output"));
  // Once an object decodes, its normalisation is final: an unknown risk level is returned as that
  // error, and the brace search below is not tried.
  if (auto a = decodeAssessment(trimmed)) return normalizeAssessment(std::move(*a));
  const size_t first = trimmed.find('{');
  const size_t last = trimmed.rfind('}');
  // For "} {" first is 2 and last is 0; without first < last the length passed to substr would
  // wrap around.
  if (first != std::string_view::npos && last != std::string_view::npos && first < last) {
    if (auto a = decodeAssessment(trimmed.substr(first, last - first + 1)))
      return normalizeAssessment(std::move(*a));
  }
  return Fail(Errorf("guardian output is not valid JSON: %q", firstRunesStr(trimmed, kQuotedOutputRunes)));
}

}  // namespace kestrune::guardian
