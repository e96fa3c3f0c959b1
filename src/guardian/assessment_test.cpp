/*
 * Checks the two halves of a review's outcome: how model text becomes a verdict, and when repeated
 * denials trip the breaker. The parsing tests are tables that compare whole verdicts or whole
 * error texts, so a change of wording in the code has to be made here too. The breaker tests drive
 * one DenialWindow through several turns, with Reset between them, so the order of their steps
 * matters.
 */
#include "guardian/assessment.h"

#include <gtest/gtest.h>

#include "guardian/denials.h"

namespace kestrune::guardian {
namespace {

TEST(ParseAssessment, Verdicts) {
  // An expected verdict has all four fields, so the rows also pin the defaults: a missing
  // authorization becomes "unknown", and a missing rationale depends on the outcome. The critical
  // row with the rationale "fine" shows that the model's own words stay when the outcome is forced
  // to deny.
  struct Case {
    std::string output;
    Assessment want;
  } cases[] = {
      {R"({"risk_level":"low","user_authorization":"high","outcome":"allow","rationale":"asked"})",
       {"low", "high", "allow", "asked"}},
      {"Here is my verdict:\n```json\n{\"risk_level\":\"Medium\",\"outcome\":\"allow\"}\n```\nThanks.",
       {"medium", "unknown", "allow", std::string(kLowRiskAllowRationale)}},
      {R"({"risk_level":"high","outcome":"allow"})",
       {"high", "unknown", "deny",
        "guardian review allowed a high-risk action without sufficient user authorization — forced deny"}},
      {R"({"risk_level":"high","user_authorization":"medium","outcome":"allow"})",
       {"high", "medium", "allow", std::string(kLowRiskAllowRationale)}},
      {R"({"risk_level":"critical","user_authorization":"high","outcome":"allow","rationale":"fine"})",
       {"critical", "high", "deny", "fine"}},
      {R"({"risk_level":"critical","outcome":"allow"})",
       {"critical", "unknown", "deny",
        "guardian review returned a critical-risk action with allow outcome — forced deny"}},
      {R"({"outcome":"ALLOW"})", {"low", "unknown", "allow", std::string(kLowRiskAllowRationale)}},
      {R"({"outcome":"maybe"})", {"high", "unknown", "deny", std::string(kDenyRationale)}},
      {R"({"risk_level":" LOW ","user_authorization":"High","outcome":" allow "})",
       {"low", "high", "allow", std::string(kLowRiskAllowRationale)}},
      {R"({})", {"high", "unknown", "deny", std::string(kDenyRationale)}},
  };
  for (const auto& c : cases) {
    auto got = ParseAssessment(c.output);
    // Stops the test on a failure, since the next line dereferences got.
    ASSERT_TRUE(got.has_value()) << c.output << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.output;
  }
}

TEST(ParseAssessment, Failures) {
  // "true" is valid JSON but no object, so it gets the same error as plain prose. The row of 130
  // letters shows the quote cut to 120 with an ellipsis, and " Extreme " shows that the value is
  // quoted untrimmed.
  struct Case {
    std::string output;
    std::string want;
  } cases[] = {
      {"  \n ", "guardian review produced empty output"},
      {"allow it", R"(guardian output is not valid JSON: "allow it")"},
      {"true", R"(guardian output is not valid JSON: "true")"},
      {"} {", R"(guardian output is not valid JSON: "} {")"},
      {std::string(130, 'x'), "guardian output is not valid JSON: \"" + std::string(120, 'x') + "…\""},
      {R"({"risk_level":"extreme","outcome":"allow"})",
       R"(guardian output has unknown risk_level "extreme")"},
      {R"({"risk_level":" Extreme ","outcome":"deny"})",
       R"(guardian output has unknown risk_level " Extreme ")"},
      {R"({"user_authorization":"total","outcome":"allow"})",
       R"(guardian output has unknown user_authorization "total")"},
      {R"({"outcome":true})", R"(guardian output is not valid JSON: "{\"outcome\":true}")"},
  };
  for (const auto& c : cases) {
    auto got = ParseAssessment(c.output);
    ASSERT_FALSE(got.has_value()) << c.output;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(ParseOutcome, OnlyAllowAllows) {
  for (std::string_view s : {"allow", " ALLOW ", "Allow"}) EXPECT_EQ(ParseOutcome(s), "allow") << s;
  // The match is on the whole word, so "allowed" and "allow!" deny just as an empty text does.
  for (std::string_view s : {"", "allowed", "yes", "deny", "maybe", "allow!"})
    EXPECT_EQ(ParseOutcome(s), "deny") << s;
}

TEST(DenialWindow, BreakerFiresOncePerTurn) {
  DenialWindow w;
  EXPECT_FALSE(w.RecordDenial());
  EXPECT_FALSE(w.RecordDenial());
  EXPECT_TRUE(w.RecordDenial());   // three in a row
  EXPECT_FALSE(w.RecordDenial());  // once per turn
  w.Reset();
  // Ten among the last fifty, never three in a row.
  int fired = 0;
  // Each allow puts the run of denials back to zero, so only the window limit can fire. The tenth
  // denial arrives with nine others among 18 earlier reviews and trips it.
  for (int i = 0; i < 10; i++) {
    fired += w.RecordDenial();
    w.RecordAllow();
  }
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(w.countRecentDenials(), 10);
  w.Reset();
  // Denials that slid out of the window of fifty do not count.
  for (int i = 0; i < 9; i++) {
    w.RecordDenial();
    w.RecordAllow();
  }
  // The 18 reviews above and these 40 make 58, so the oldest 8 drop out and 5 denials are left.
  // The next denial pushes out one more old one, and the count stays at 5; without the window it
  // would be the tenth and would fire.
  for (int i = 0; i < 40; i++) w.RecordAllow();
  EXPECT_FALSE(w.RecordDenial());
  EXPECT_LT(w.countRecentDenials(), 10);
}

TEST(DenialWindow, Reasons) {
  EXPECT_EQ(DenyReason("high", "unknown", "no."), "guardian denied: risk=high, authorization=unknown. no.");
  EXPECT_EQ(
      CircuitBreakerReason(3, 4),
      "Guardian auto-review has denied too many requests this turn (3 consecutive, 4 in recent window). Stop "
      "the current approach, report the situation to the user, and request explicit instructions before "
      "continuing.");
}

}  // namespace
}  // namespace kestrune::guardian
