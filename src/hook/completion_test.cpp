/*
 * Runs the feedback parser, the string check, the verdict and the payload encoder on literal
 * inputs, without starting a process. GateVerdict gets hand-built SpawnResult values, so each
 * outcome of a run can be set up directly.
 */
#include "hook/completion.h"

#include <gtest/gtest.h>

namespace kestrune::hook {
namespace {

TEST(CompletionFeedbackTest, Table) {
  // Exactly the largest size accepted; the last two rows below use it as it is and with one more
  // byte, to pin both sides of the bound.
  const std::string limit(kMaxFeedbackBytes, 'f');
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"feedback":"add the missing test"})", "add the missing test"},
      {R"( { "feedback" : "  padded \n" } )", "padded"},
      {R"({"feedback":"pair \ud83d\ude00 ok \u00e9 \n"})", "pair 😀 ok é"},
      {R"({"feedback":"x","more":1})", std::nullopt},
      {R"({"more":1,"feedback":"x"})", std::nullopt},
      {R"({"feedback":"x"} trailing)", std::nullopt},
      {R"({"feedback":"x"}{})", std::nullopt},
      {R"({"feedback":42})", std::nullopt},
      {R"({"feedback":"lone \udc00 low"})", std::nullopt},
      {R"({"feedback":"unpaired \ud800 high"})", std::nullopt},
      {R"({"feedback":"high then \ud800\u0041"})", std::nullopt},
      {R"({"Feedback":"x"})", std::nullopt},
      {R"({"feedback":"   "})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["feedback"])", std::nullopt},
      {"{\"feedback\":\"bad \xff utf8\"}", std::nullopt},
      {R"({"feedback":")" + limit + R"("})", limit},
      {R"({"feedback":")" + limit + R"(f"})", std::nullopt},
  };
  // The failure message is cut to 80 bytes, as the limit rows are over 16 KB long.
  for (const Case& c : cases)
    EXPECT_EQ(detail::parseCompletionFeedback(c.text), c.want) << c.text.substr(0, 80);
}

TEST(CompletionFeedbackTest, ValidUnicodeStringTable) {
  // raw holds the literal with its own quotes, so the row with a single quote tests the minimum
  // length and "\" tests a backslash with nothing left to escape.
  struct Case {
    std::string raw;
    bool ok;
  } cases[] = {
      {R"("")", true},        {R"("a\"b")", true},    {R"("\u00E9")", true},   {R"("\uD83D\uDE00")", true},
      {R"("\uDC00")", false}, {R"("\uD800")", false}, {R"("\uD800x")", false}, {R"("\u12")", false},
      {R"("\u12G4")", false}, {R"("\")", false},      {R"(")", false},         {R"(x")", false},
      {"\"\xc3\"", false},    {"\"é\"", true},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::validJSONUnicodeString(c.raw), c.ok) << c.raw;
}

TEST(CompletionVerdictTest, Table) {
  // The defaults describe a run that started, ended in time and kept its whole output, so a row
  // names just what differs.
  auto res = [](int code, std::string out = "", bool truncated = false, bool timed_out = false,
                Error err = {}) {
    SpawnResult r;
    r.exit_code = code;
    r.stdout_text = std::move(out);
    r.truncated = truncated;
    r.timed_out = timed_out;
    r.spawn_err = std::move(err);
    return r;
  };
  struct Case {
    SpawnResult r;
    std::string action;
    // Empty for a pass, where the warning is compared and must be empty too.
    std::string text;  // feedback or warning
  } cases[] = {
      {res(0, "", true), "pass", ""},
      {res(2, R"({"feedback":"add the missing test"})"), "incomplete", "add the missing test"},
      {res(2, R"({"feedback":"x"})", true), "fail-open",
       "CompletionGate output was truncated; completion gate was skipped"},
      {res(2, "nope"), "fail-open", "CompletionGate returned invalid feedback; completion gate was skipped"},
      {res(1), "fail-open", "CompletionGate command failed; completion gate was skipped"},
      {res(-1, "", false, true), "fail-open",
       "CompletionGate command timed out; completion gate was skipped"},
      {res(-1, "", false, false, Error::New("x")), "fail-open",
       "CompletionGate command could not start; completion gate was skipped"},
  };
  for (const Case& c : cases) {
    const CompletionVerdict v = GateVerdict(c.r);
    EXPECT_EQ(v.action, c.action) << c.text;
    // The field is chosen by the actual action, so text is compared with feedback for "incomplete"
    // and with the warning otherwise.
    EXPECT_EQ(v.action == "incomplete" ? v.feedback : v.warning, c.text);
  }
}

TEST(CompletionPayloadTest, EveryKeyInOrder) {
  // Everything but the workspace stays at its default, which shows that empty strings, empty
  // lists, zero and false are still written.
  CompletionGatePayload p;
  p.workspace_root = "/w";
  EXPECT_EQ(
      *EncodeCompletionPayload(p),
      R"({"lastAssistantText":"","visibleTurn":0,"workspaceRoot":"/w","changedPaths":[],"pendingApproval":false,"runningJobs":[]})");
}

}  // namespace
}  // namespace kestrune::hook
