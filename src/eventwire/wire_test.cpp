/*
 * Pins down, byte for byte, the JSON an event becomes on its way to the front end. Most tests fill
 * an event, send it through Wire (ToWire, then to_json, then MustMarshal) and compare the whole
 * string, so key order and the absence of empty fields are checked along with the values. Ev gives
 * a nearly empty event and Full a crowded one, which shows what a kind leaves out as well as what
 * it keeps. The last test compares the keys actually written with the rows of event_shapes.def, so
 * a change to the encoder has to be made in both places.
 */
#include "eventwire/wire.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/messages.h"
#include "i18n/shown.h"
#include "i18n/testing.h"

namespace kestrune::eventwire {
namespace {

using event::Kind;

// Going through Json picks the to_json overload for the wire type, so this covers the flattening
// and the key names together. The result is compared as text and not as parsed JSON, which is why
// moving a key in the encoder breaks the tests.
std::string Wire(const event::Event& e) {
  return MustMarshal(Json(ToWire(e)));
}

// All but the kind keeps its default, so a key in an expected string comes either from what the
// test set or from a field written even when empty.
event::Event Ev(Kind k) {
  event::Event e;
  e.kind = k;
  return e;
}

// An event with every field filled, so each kind's row shows which fields it keeps.
event::Event Full(Kind k) {
  event::Event e;
  e.kind = k;
  e.submission_id = "sub-1";
  e.text = "t";
  e.reasoning = "r";
  e.images = {"img"};
  // The zeros and empty strings here leave no keys: the expected rows hold just the id and the
  // source of this citation.
  e.memory_citations = {provider::MemoryCitation{"m1", "MEMORY.md", 0, 0, "", ""}};
  e.memory_compiler = event::MemoryCompilerStats{};
  e.memory_compiler->injected = true;
  e.memory_compiler->compiled_tokens = 12;
  e.tool.id = "c1";
  e.tool.name = "read";
  e.tool.duration_ms = 5;
  e.tool.duration_known = true;
  // The capability is set to show that it does not travel: no expected tool object has a key for
  // it.
  e.tool.capability = event::CapabilityRef{"tool", "read"};
  provider::Usage u;
  u.prompt_tokens = 1000;
  u.completion_tokens = 200;
  u.total_tokens = 1200;
  // Another value that stays behind, since the expected usage object has no finish reason.
  u.finish_reason = "stop";
  e.usage = u;
  // The two sources differ on purpose. The usage row expects "subagent", so the wire's source is
  // taken from usage_source, and "planner" must not show up in any row.
  e.source = "planner";
  e.usage_source = "subagent";
  e.session_hit = 7;
  e.session_miss = 8;
  e.level = event::Level::kWarn;
  e.permission_rule_change = event::PermissionRuleChange{"u1", "bash(ls)", "workspace"};
  e.approval = event::Approval{"a1", "bash", "ls", "", "", "", ""};
  e.ask.id = "q";
  e.err = Error::New("boom");
  e.run_outcome = "failed";
  e.failure_code = "timeout";
  e.can_resume = true;
  e.compaction = event::Compaction{"auto", 4, "", ""};
  e.guardian =
      event::GuardianResult{"g1", "bash", "rm", "deny", "high", "", "", 0, std::nullopt, std::nullopt};
  e.retry_attempt = 2;
  e.retry_max = 10;
  return e;
}

// Sends the same full event under each kind. A field that leaks into a kind that should not carry
// it, or goes missing from one that should, changes that row's string.
TEST(ToWire, EachKindKeepsItsFields) {
  constexpr std::string_view kCommon =
      R"("text":"t","reasoning":"r","images":["img"],"memoryCitations":[{"id":"m1","source":"MEMORY.md"}])";
  // Builds the expected object in the encoder's key order: the kind, then what precedes the common
  // keys (the submission id), then the common keys, then the kind's own. With both extras empty,
  // row("text", "", "") is the kind followed by kCommon and nothing else.
  auto row = [&](std::string_view kind, std::string_view before, std::string_view after) {
    std::string s = "{\"kind\":\"" + std::string(kind) + "\"";
    if (!before.empty()) s += "," + std::string(before);
    s += "," + std::string(kCommon);
    if (!after.empty()) s += "," + std::string(after);
    return s + "}";
  };
  // readOnly is written even when false, while the empty args, output and error and the false
  // flags are left out.
  constexpr std::string_view kTool = R"("tool":{"id":"c1","name":"read","readOnly":false,"durationMs":5})";
  struct Case {
    Kind kind;
    std::string want;
  } cases[] = {
      {Kind::kTurnStarted, row("turn_started", R"("submissionId":"sub-1")", "")},
      {Kind::kReasoning, row("reasoning", "", "")},
      {Kind::kText, row("text", "", "")},
      {Kind::kMessage, row("message", "", "")},
      {Kind::kToolDispatch, row("tool_dispatch", "", kTool)},
      {Kind::kToolResult, row("tool_result", "", kTool)},
      {Kind::kUsage,
       row("usage", "",
           R"("usage":{"promptTokens":1000,"completionTokens":200,"totalTokens":1200,"cacheHitTokens":0,)"
           R"("cacheMissTokens":0,"source":"subagent","sessionCacheHitTokens":7,"sessionCacheMissTokens":8})")},
      {Kind::kNotice,
       row("notice", "",
           R"x("level":"warn","permissionRuleChange":{"undoId":"u1","rule":"bash(ls)","scope":"workspace"})x")},
      {Kind::kPhase, row("phase", "", "")},
      {Kind::kApprovalRequest,
       row("approval_request", "", R"("approval":{"id":"a1","tool":"bash","subject":"ls"})")},
      {Kind::kAskRequest, row("ask_request", "", R"("ask":{"id":"q","questions":[]})")},
      {Kind::kTurnDone,
       row("turn_done", R"("submissionId":"sub-1")",
           R"("err":"boom","runOutcome":"failed","failureCode":"timeout","canResume":true)")},
      {Kind::kCompactionStarted,
       row("compaction_started", "", R"("compaction":{"trigger":"auto","messages":4})")},
      {Kind::kCompactionDone, row("compaction_done", "", R"("compaction":{"trigger":"auto","messages":4})")},
      {Kind::kToolProgress, row("tool_progress", "", kTool)},
      {Kind::kMCPSurfaceReady, row("mcp_surface_ready", "", "")},
      {Kind::kRetrying, row("retrying", "", R"("retryAttempt":2,"retryMax":10)")},
      {Kind::kSteer, row("steer", "", "")},
      {Kind::kMemoryCompilerStats,
       row("memory_compiler_stats", "",
           R"("memoryCompiler":{"injected":true,"usefulIR":false,"compiledTokens":12,"irOverheadTokens":0,)"
           R"("memoryReferences":0,"constraints":0,"riskNotes":0,"executionSteps":0,"totalNodes":0,)"
           R"("highSignalNodes":0,"toolResultNodes":0,"decisionNodes":0,"strategyCount":0,"learningCount":0})")},
      {Kind::kGuardianAssessment,
       row("guardian_assessment", "",
           R"("guardian":{"id":"g1","tool":"bash","subject":"rm","outcome":"deny","risk_level":"high"})")},
      {Kind::kToolPreview, row("tool_preview", "", kTool)},
  };
  // Full sets no recovery flags, image request or said entry, so the keys for those are absent
  // here; the shapes test at the end covers them.
  for (const auto& c : cases) EXPECT_EQ(Wire(Full(c.kind)), c.want) << event::KindName(c.kind);
  // A value outside the table still goes out, with an empty kind.
  EXPECT_EQ(Wire(Ev(static_cast<Kind>(42))), R"({"kind":""})");
}

TEST(ToWire, TextPieceHasOnlyKindAndText) {
  event::Event e = Ev(Kind::kText);
  e.text = "Hello <b>";
  EXPECT_EQ(Wire(e), R"({"kind":"text","text":"Hello \u003cb\u003e"})");
}

TEST(ToWire, UsageCost) {
  event::Event e = Ev(Kind::kUsage);
  provider::Usage u;
  u.prompt_tokens = 1000;
  u.completion_tokens = 200;
  u.total_tokens = 1200;
  // The miss count stays at 0 and is written as 0. The cost below still charges 1000 - 300 = 700
  // prompt tokens at the miss rate, so it is worked out from prompt minus hits and not from the
  // reported misses.
  u.cache_hit_tokens = 300;
  u.reasoning_tokens = 50;
  e.usage = u;
  // The empty string and the empty list at the front leave no keys, and the object goes between
  // the reasoning tokens and the session counts.
  e.cache_diagnostics = event::CacheDiagnostics{"", true, {}, "s", "t", 2, 300, 700, 300};
  EXPECT_EQ(
      Wire(e),
      R"({"kind":"usage","usage":{"promptTokens":1000,"completionTokens":200,"totalTokens":1200,)"
      R"("cacheHitTokens":300,"cacheMissTokens":0,"reasoningTokens":50,"cacheDiagnostics":{"prefixChanged":true,)"
      R"("systemHash":"s","toolsHash":"t","logRewriteVersion":2,"toolSchemaTokens":300,"cacheMissTokens":700,)"
      R"("cacheHitTokens":300},"sessionCacheHitTokens":0,"sessionCacheMissTokens":0}})");

  e.cache_diagnostics.reset();
  e.pricing = provider::Pricing{1, 2, 8, ""};  // empty currency shows as yuan
  // (300*1 + 700*2 + 200*8) / 1e6
  EXPECT_EQ(Wire(e),
            R"({"kind":"usage","usage":{"promptTokens":1000,"completionTokens":200,"totalTokens":1200,)"
            R"("cacheHitTokens":300,"cacheMissTokens":0,"reasoningTokens":50,"sessionCacheHitTokens":0,)"
            R"("sessionCacheMissTokens":0,"cost":0.0033,"currency":"¥","costUsd":0.0033}})");

  // The code "usd" in lower case still gives the dollar sign, and both cost keys vanish at zero.
  e.pricing = provider::Pricing{0, 0, 0, "usd"};  // a zero cost leaves only the currency
  EXPECT_NE(Wire(e).find(R"("sessionCacheMissTokens":0,"currency":"$"}})"), std::string::npos) << Wire(e);

  e.usage.reset();  // a usage event without usage has no "usage" object
  EXPECT_EQ(Wire(e), R"({"kind":"usage"})");
}

// Level 2 comes out as "info", just as 0 does; only 1 gives "warn".
TEST(ToWire, NoticeLevels) {
  for (auto [level, want] : {std::pair{0, "info"}, {1, "warn"}, {2, "info"}}) {
    event::Event e = Ev(Kind::kNotice);
    e.text = "n";
    e.level = static_cast<event::Level>(level);
    EXPECT_EQ(Wire(e), std::string(R"({"kind":"notice","text":"n","level":")") + want + "\"}");
  }
}

// A notice carries its words in each language only where they are the program's entry
// said with its values, exactly as it shows them: the user's words in it stay theirs
// in every form; words put together around the entry, or an entry's words that stand
// only as text, have none; other kinds never carry them.
TEST(ToWire, ANoticeSaidFromAnEntryCarriesItsFormsAndNoOtherDoes) {
  // Holds what could break a careless encoder: a closing script tag, a quote, format verbs that
  // must not be expanded a second time, text that looks like a "forms" key, and a Unicode line
  // separator.
  const std::string hostile = "/x</script>\"%s%w{\"forms\":1}\u2028";
  const i18n::Text& unknown = i18n::text::kNoticeUnknownCommandFmt;
  // Built once, outside the language loop, because the three forms must be the same whichever
  // language is active.
  const Json forms = {{"en", Sprintf(unknown.en, hostile)},
                      {"zh", Sprintf(unknown.zh, hostile)},
                      {"zh-TW", Sprintf(unknown.tw, hostile)}};
  struct Case {
    const char* name;
    Kind kind;
    std::function<void(event::Event&)> fill;
    bool forms;
  } cases[] = {
      {"an entry with the user's words", Kind::kNotice,
       [&](event::Event& e) {
         // The text must equal what the error shows; that equality is what lets the encoder send
         // the forms.
         e.said = i18n::SayError(unknown, hostile);
         e.text = e.said.Text();
       },
       true},
      {"an entry shown inside other words", Kind::kNotice,
       [&](event::Event& e) {
         // The error is still the program's entry, but the text has a prefix, so the two no longer
         // agree and forms are withheld.
         e.said = i18n::SayError(unknown, hostile);
         e.text = "note: " + e.said.Text();
       },
       false},
      {"an entry's words as plain text", Kind::kNotice,
       [&](event::Event& e) { e.text = i18n::SayF(unknown, hostile); }, false},
      {"an error not said from an entry", Kind::kNotice,
       [&](event::Event& e) {
         // Here the text and the error agree, yet there is no entry behind the error and so
         // nothing to give in other languages.
         e.said = Error::New("fatal: not a git repository");
         e.text = e.said.Text();
       },
       false},
      {"an entry on a phase", Kind::kPhase,
       [&](event::Event& e) {
         // The same filling as in the first case, so the kind alone makes the difference.
         e.said = i18n::SayError(unknown, hostile);
         e.text = e.said.Text();
       },
       false},
  };
  for (const i18n::Messages* language : {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()}) {
    i18n::testing::ScopedInterface said(*language);
    const std::string active(i18n::ActiveLanguage());
    for (const Case& c : cases) {
      // The event is filled inside the loop, after the language is set, because Text() gives the
      // words of the active language.
      event::Event e = Ev(c.kind);
      c.fill(e);
      const std::string wire = Wire(e);
      // The raw tag must not appear in the bytes, while the parsed text below must still equal the
      // original: escaping changes the spelling and not the content.
      EXPECT_EQ(wire.find("</script>"), std::string::npos) << c.name;
      Result<Json> parsed = ParseJson(wire);
      ASSERT_TRUE(parsed) << c.name << ": " << wire;
      EXPECT_EQ((*parsed)["text"], e.text) << c.name << ": the words as before";
      if (!c.forms) {
        EXPECT_FALSE(parsed->contains("forms")) << c.name << " in " << active << ": " << wire;
        continue;
      }
      EXPECT_EQ((*parsed)["forms"], forms) << c.name << " in " << active;
      // The active language's own form has to be the very words shown, so a page that switches
      // language and back ends with the same text.
      EXPECT_EQ((*parsed)["forms"][active], e.text) << c.name << " in " << active;
    }
  }
}

// An empty option list is written as [] so that a reader can loop over it without a check. An
// empty header, an empty description and a false "multi" are left out.
TEST(ToWire, AskWithoutOptionsSendsEmptyLists) {
  event::Event e = Ev(Kind::kAskRequest);
  e.ask.id = "ask-1";
  e.ask.questions = {event::AskQuestion{"q1", "", "Which?", {}, false},
                     event::AskQuestion{"q2", "Pick", "Many?", {{"a", ""}, {"b", "the b"}}, true}};
  EXPECT_EQ(
      Wire(e),
      R"({"kind":"ask_request","ask":{"id":"ask-1","questions":[{"id":"q1","prompt":"Which?","options":[]},)"
      R"({"id":"q2","header":"Pick","prompt":"Many?","options":[{"label":"a"},{"label":"b","description":"the b"}],)"
      R"("multi":true}]}})");
}

TEST(ToWire, CitationsWithoutIdSourceOrNoteAreDropped) {
  event::Event e = Ev(Kind::kMessage);
  // The first citation has line numbers and a last field but no id, source or note, so it is
  // dropped. The second is kept for its note alone, and its source is then written even though it
  // is empty.
  e.memory_citations = {provider::MemoryCitation{"", "", 3, 9, "", "fact"},
                        provider::MemoryCitation{"", "", 0, 0, "keep", ""}};
  EXPECT_EQ(Wire(e), R"({"kind":"message","memoryCitations":[{"source":"","note":"keep"}]})");
  // Leaves just the citation that gets dropped. The list is empty after the filtering, and the key
  // goes with it instead of being sent as [].
  e.memory_citations.resize(1);
  EXPECT_EQ(Wire(e), R"({"kind":"message"})");
}

// Without an error, a failure code or a set flag, only the submission id and the outcome remain
// beside the kind.
TEST(ToWire, TurnDoneWithoutError) {
  event::Event e = Ev(Kind::kTurnDone);
  e.submission_id = "s";
  e.run_outcome = "completed";
  EXPECT_EQ(Wire(e), R"({"kind":"turn_done","submissionId":"s","runOutcome":"completed"})");
}

TEST(ToWire, ToolFields) {
  event::Event e = Ev(Kind::kToolResult);
  // The duration is 0 with every flag true, and no durationMs is expected. The arguments travel as
  // a string holding JSON, with the quotes escaped, and not as a nested object.
  e.tool = event::Tool{"p/c",
                       "edit",
                       R"({"a":1})",
                       "ok",
                       "",
                       true,
                       true,
                       0,
                       true,
                       true,
                       "p",
                       event::FileDiff{"@@", 3, 1},
                       event::Profile{"m", ""},
                       event::CapabilityRef{"tool", "edit"}};
  EXPECT_EQ(
      Wire(e),
      R"({"kind":"tool_result","tool":{"id":"p/c","name":"edit","args":"{\"a\":1}","output":"ok",)"
      R"("readOnly":true,"truncated":true,"partial":true,"parentId":"p","diff":"@@","added":3,"removed":1,)"
      R"("profile":{"model":"m"}}})");
}

// The guardian's own keys are in snake case (duration_ms), but the usage nested in it goes through
// the shared usage encoder and keeps its camel case.
TEST(ToWireGuardian, UsageWithAndWithoutPricing) {
  event::GuardianResult g{"g",   "bash", "rm -rf x",        "deny",      "", "",
                          "why", 42,     provider::Usage{}, std::nullopt};
  g.usage->prompt_tokens = 10;
  g.usage->completion_tokens = 2;
  g.usage->total_tokens = 12;
  event::Event e = Ev(Kind::kGuardianAssessment);
  e.guardian = g;
  EXPECT_EQ(
      Wire(e),
      R"({"kind":"guardian_assessment","guardian":{"id":"g","tool":"bash","subject":"rm -rf x","outcome":"deny",)"
      R"("rationale":"why","duration_ms":42,"usage":{"promptTokens":10,"completionTokens":2,"totalTokens":12,)"
      R"("cacheHitTokens":0,"cacheMissTokens":0,"sessionCacheHitTokens":0,"sessionCacheMissTokens":0}}})");
  // With no cache hits the cost is (10*1 + 2*1) / 1e6 = 0.000012, and it must be written as a
  // plain decimal, not with an exponent.
  e.guardian.pricing = provider::Pricing{0, 1, 1, "EUR"};
  EXPECT_NE(Wire(e).find(R"("sessionCacheMissTokens":0,"cost":0.000012,"currency":"€","costUsd":0.000012}})"),
            std::string::npos)
      << Wire(e);
  // An empty assessment still has these four keys; the others appear only when filled.
  EXPECT_EQ(MustMarshal(Json(ToWireGuardian(event::GuardianResult{}))),
            R"({"id":"","tool":"","subject":"","outcome":""})");
  EXPECT_EQ(Wire(Ev(Kind::kGuardianAssessment)),
            R"({"kind":"guardian_assessment","guardian":{"id":"","tool":"","subject":"","outcome":""}})");
}

// The wire event is a copy, so the source event may be changed or destroyed after ToWire returns.
TEST(ToWire, SharesNothingWithTheEvent) {
  event::Event e = Ev(Kind::kMessage);
  e.images = {"a"};
  Event w = ToWire(e);
  e.images[0] = "changed";
  EXPECT_EQ(w.images[0], "a");
}

// The rows of event_shapes.def, from which the page's union of events is generated.
struct Shape {
  std::string_view kind;
  std::vector<std::string_view> members;
};
// Turns a row into one Shape: the first argument becomes the kind's name as text, and the rest
// become the member list, which may be empty.
#define EVENT_KIND(kind, ...) Shape{#kind, {__VA_ARGS__}},
const Shape kShapes[] = {
#include "eventwire/event_shapes.def"
};
#undef EVENT_KIND

// Every kind, and a value outside the table, carries exactly the members its row
// declares beyond those any event may carry, when all of them are set: the page's
// union of events says what the encoder writes, no more and no less.
TEST(Wire, EachKindCarriesTheMembersItsRowDeclares) {
  // These keys are taken out before the comparison. A new key that any kind may carry has to be
  // added here, or the rows it reaches will fail.
  const std::set<std::string> any = {"kind",           "text", "reasoning", "images", "imageGeneration",
                                     "memoryCitations"};
  std::map<std::string, std::set<std::string>> own;
  for (const Shape& s : kShapes) {
    // A second row for the same kind would silently replace the first one in the map.
    ASSERT_FALSE(own.contains(std::string(s.kind))) << s.kind;
    own[std::string(s.kind)] = {s.members.begin(), s.members.end()};
  }
  std::set<std::string> written;
  // Runs one step past kToolPreview to reach a value outside the table, which is written with the
  // kind "" and so needs a row of its own. A kind added after kToolPreview means moving this
  // bound.
  for (int k = 0; k <= int(Kind::kToolPreview) + 1; ++k) {
    event::Event e = Full(Kind(k));
    // Full leaves these three unset, and a member left unset would be missing from the written
    // keys and look like a wrong row.
    e.image_generation = provider::ImageGenerationRequest{};
    e.recovery_attempted = true;
    e.final_summary_failed = true;
    // Words said from an entry, so that a notice gives its forms.
    e.said = i18n::SayError(i18n::text::kNoticeUnknownCommandFmt, "/t");
    e.text = e.said.Text();
    const Json j = Json(ToWire(e));
    const std::string kind = j["kind"].get<std::string>();
    written.insert(kind);
    // Must come before own[kind] below, which would insert an empty row for an unknown kind and
    // upset the count at the end.
    ASSERT_TRUE(own.contains(kind)) << "no row for " << kind;
    std::set<std::string> carried;
    for (const auto& [key, value] : j.items())
      if (!any.contains(key)) carried.insert(key);
    EXPECT_EQ(carried, own[kind]) << kind;
  }
  // Each written kind is known to have a row by now, so equal sizes mean that the two sets are the
  // same.
  EXPECT_EQ(written.size(), own.size()) << "a row names a kind the encoder never writes";
}

}  // namespace
}  // namespace kestrune::eventwire
