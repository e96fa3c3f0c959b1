/*
 * Checks the report builder from the outside: refused input, the legacy and schema 2 forms, and
 * the size limit with native context added. Two further tests cover the helpers RamGibibytes and
 * TopFrameFromStack directly. The expected strings pin exact wording, field order and redaction
 * marks, so a change to any of these shows up here.
 */
#include "desktop/diagnostic_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/core/build_settings.h"
#include "desktop/core/crash_report.h"

namespace kestrune::desktop {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(DiagnosticReport, KindAndDetailAreChecked) {
  struct Case {
    std::string kind, detail, err;
  };
  // "Crash" fails on case alone. The error quotes the kind as it was passed, so " nope " keeps its
  // spaces even though the comparison trims them.
  for (const Case& c : {Case{"Crash", "x", R"(unknown report kind "Crash")"},
                        Case{" nope ", "x", R"(unknown report kind " nope ")"},
                        Case{"bot", " \n\t ", "empty report"}, Case{"crash", "", "empty report"}}) {
    auto r = BuildDiagnosticReport(c.kind, c.detail);
    ASSERT_FALSE(r) << c.kind;
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

// Plain text is not JSON, so it takes the legacy way: the label repeats the trimmed kind, and the
// address in the message is redacted.
TEST(DiagnosticReport, LegacyDetail) {
  auto r = CrashReportFromDetail(" feedback ", "the button did nothing, write me at ann@mail.example.org");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->kind, "feedback");
  EXPECT_EQ(r->schema_version, 1);
  EXPECT_EQ(r->source, "legacy");
  EXPECT_EQ(r->label, "feedback");
  EXPECT_EQ(r->message, "the button did nothing, write me at [redacted-email]");
  EXPECT_EQ(r->os, "linux");
  EXPECT_EQ(r->version, Version());
  EXPECT_GT(r->device.cores, 0);
  // A payload of another schema is legacy too.
  auto other = CrashReportFromDetail("bot", R"({"schemaVersion":3,"message":"m"})");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->message, R"({"schemaVersion":3,"message":"m"})");
}

TEST(DiagnosticReport, SchemaTwoPayload) {
  Json crumbs = Json::array();
  for (int i = 0; i < 45; ++i)
    crumbs.push_back({{"t", i}, {"cat", "ui"}, {"msg", "step " + std::to_string(i)}});
  // The last crumb has only blanks. The newest 30 of the 45 are steps 15 to 44, and losing this
  // one leaves 29, ending at 43.
  crumbs[44] = {{"t", 44}, {"cat", "  "}, {"msg", " "}};
  Json payload = {{"schemaVersion", 2},
                  {"kind", "exception"},
                  {"label", "ann@mail.example.org"},
                  {"errorMessage", "boom token=abc"},
                  {"stack", "at f (/home/ann/node/runtime/x.js:1)\nat g (/home/ann/app/src/view.tsx:12:3)"},
                  {"breadcrumbs", crumbs}};
  // The caller says "crash" and the payload says "exception"; the payload must win. The same
  // payload is built twice, once to check the JSON text and once to check the record's fields.
  auto text = BuildDiagnosticReport("crash", payload.dump());
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_THAT(*text, EndsWith("}\n"));
  EXPECT_THAT(*text, StartsWith("{\n  \"kind\": \"exception\",\n  \"version\""));
  auto r = CrashReportFromDetail("crash", payload.dump());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, "exception");
  EXPECT_EQ(r->schema_version, 2);
  EXPECT_EQ(r->source, "frontend");
  EXPECT_EQ(r->label, "ann@mail.example.org");
  // The label is a field and keeps the address; the message is a text and does not.
  EXPECT_EQ(r->message, "[[redacted-email]]\n\nboom token=[redacted]");
  // The first frame lies under a runtime folder and is passed over. The second is chosen with its
  // home folder name already masked, as it is taken from the sanitized stack.
  EXPECT_EQ(r->top_frame, "at g (/home/_/app/src/view.tsx:12:3)");
  EXPECT_EQ(r->channel, "") << "the page's channel replaces the build's";
  ASSERT_EQ(r->breadcrumbs.size(), 29u);
  EXPECT_EQ(r->breadcrumbs.front().msg, "step 15");
  EXPECT_EQ(r->breadcrumbs.back().t, 43);
  // Empty fields are left out of the JSON altogether, so not even their names may appear in the
  // text.
  EXPECT_THAT(*text, ::testing::Not(HasSubstr("channel")));
  EXPECT_THAT(*text, ::testing::Not(HasSubstr("occurredAt")));
}

TEST(DiagnosticReport, PerformanceCarriesTheNativeContextWithinTheLimit) {
  // The message alone is over the 16384 limit, so it has to be cut further to make room for the
  // context block, which must survive whole.
  Json payload = {{"schemaVersion", 2}, {"kind", "performance"}, {"message", std::string(20000, 'm') + " x"}};
  auto r = CrashReportFromDetail("feedback", payload.dump());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, "performance");
  EXPECT_LE(r->message.size(), 16384u);
  auto at = r->message.find("\n\n--- native runtime context ---\n");
  ASSERT_NE(at, std::string::npos);
  std::vector<std::string> lines;
  // 33 is the length of the marker searched for above: two newlines, 30 characters and a newline.
  // Both must change together.
  std::string rest = r->message.substr(at + 33);
  // The bound is <= so that the piece after the last newline counts too; a context ending in a
  // newline would give a sixth, empty line and fail the count.
  for (size_t s = 0, e; s <= rest.size(); s = e + 1) {
    e = rest.find('\n', s);
    if (e == std::string::npos) e = rest.size();
    lines.push_back(rest.substr(s, e - s));
  }
  ASSERT_EQ(lines.size(), 5u) << rest;
  EXPECT_THAT(lines[0], ::testing::MatchesRegex("heap in use: [0-9]+\\.[0-9] MB"));
  EXPECT_EQ(lines[4], "gc cycles: 0");
}

TEST(DiagnosticReport, RamRoundsToTheNearestGibibyte) {
  // 17179869184 is exactly 16 GiB and 17716740096 is 16.5 GiB, so a half rounds up and one byte
  // less rounds down.
  EXPECT_EQ(RamGibibytes(17179869184ull), 16);
  EXPECT_EQ(RamGibibytes(17716740095ull), 16);
  EXPECT_EQ(RamGibibytes(17716740096ull), 17);
  EXPECT_EQ(RamGibibytes(0), 0);
}

TEST(DiagnosticReport, TopFrameSkipsRuntimeAndGuardFrames) {
  struct Case {
    std::string stack, want;
  };
  // Covers in turn a blank start with an error line and a runtime frame, a crash guard frame
  // without "at", and text where no line names a source place, which gives an empty result.
  for (const Case& c : {Case{"\n  \nError: x\n at /usr/lib/go/runtime/panic.js:3\n at a.jsx:9", "at a.jsx:9"},
                        Case{"crash_guard.cpp:40 OnTerminate\nsrc/bots/refresh.cpp:12 Refresh",
                             "src/bots/refresh.cpp:12 Refresh"},
                        Case{"no frames here\nat main", ""}}) {
    EXPECT_EQ(TopFrameFromStack(c.stack), c.want) << c.stack;
  }
}

}  // namespace
}  // namespace kestrune::desktop
