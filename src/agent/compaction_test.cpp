/*
 * Drives compaction through the turn engine with scripted providers and a recording sink, then
 * checks the events, the rewritten transcript and the archive files. BudgetFixture sets the
 * context window and feeds prompt sizes to maybeCompact, and Log turns the recorded events into
 * short texts that can be compared as lists. The session's rewrite version shows whether a step
 * really changed the transcript. Failures come from a file that blocks the archive directory, from
 * error chunks, from a cancelled context and from a model server on loopback. The remaining tests
 * look at the prompt, the rendering and the archive writer directly.
 */
#include "agent/compaction.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/compaction_archive.h"
#include "agent/compaction_test_util.h"
#include "agent/compaction_text.h"
#include "agent/turn_test_util.h"
#include "event/event.h"
#include "fileutil/test_util.h"
#include "provider/openai/client.h"
#include "provider/openai/sse_server_test.h"
#include "provider/retry.h"

namespace kestrune::agent {
namespace {

using fileutil::testing::TempDir;
using testing::Lines;
using testing::Msg;
using testing::TextChunk;
using testing::ToolResult;
using testing::ToolRound;
using testing::TurnFixture;

// Reads in binary mode, so line ends are compared as written. A file that cannot be opened gives
// an empty string.
std::string ReadCompactedFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// sys, a short task, rounds of read_file results of the given size, a final answer.
Messages History(int rounds, size_t bytes, int first_id = 0) {
  // Each round adds a call and its result, so History(6, 3000) has 2 + 12 + 1 = 15 messages, with
  // the results at the odd indexes 3 to 13.
  Messages m = {Msg("system", "sys"), Msg("user", "task")};
  for (int i = 0; i < rounds; ++i)
    ToolRound(m, "c" + std::to_string(first_id + i), "read_file", Lines(bytes));
  m.push_back(Msg("assistant", "ok"));
  return m;
}

// The budget-related events from position from on, as short texts.
std::vector<std::string> Log(const testing::RecordingSink& sink, size_t from = 0) {
  std::vector<std::string> out;
  auto events = sink.events();
  // from lets a test look only at events added since an earlier count; kinds not named below are
  // left out.
  for (size_t i = from; i < events.size(); ++i) {
    const event::Event& e = events[i];
    if (e.kind == event::Kind::kNotice) {
      out.push_back(std::string(e.level == event::Level::kWarn ? "warn: " : "info: ") + e.text);
    } else if (e.kind == event::Kind::kCompactionStarted) {
      out.push_back("started " + e.compaction.trigger);
    } else if (e.kind == event::Kind::kCompactionDone) {
      // The number is the count of folded messages, 0 when the compaction failed.
      out.push_back(Sprintf("done %s %d", e.compaction.trigger, e.compaction.messages));
    } else if (e.kind == event::Kind::kUsage) {
      out.push_back("usage " + e.usage_source);
    }
  }
  return out;
}

// Only the prompt size is set; the other counts keep their defaults.
provider::Usage Prompt(int64_t tokens) {
  provider::Usage u;
  u.prompt_tokens = tokens;
  return u;
}

// An engine with a given context window and the "errors" keep rule. tmp is a member, so its
// directory lasts as long as the fixture.
struct BudgetFixture : TurnFixture {
  TempDir tmp;
  explicit BudgetFixture(AgentOptions opts = {}) : TurnFixture(opts) {}
  static AgentOptions Window(int64_t window) {
    AgentOptions o;
    o.context_window = window;
    o.keep_policy = kKeepErrors;
    return o;
  }
  // Acts as if a request had just used this many prompt tokens. The event count is taken before
  // the call, so the result holds only what this step emitted.
  std::vector<std::string> Step(int64_t prompt) {
    size_t from = sink->events().size();
    provider::Usage u = Prompt(prompt);
    agent->maybeCompact(Context(), &u);
    return Log(*sink, from);
  }
};

using Texts = std::vector<std::string>;

// W = 1000: soft 500, snip 600, compact 800, force 900.
TEST(Compaction, ThresholdsAndNoticesInSequence) {
  // The steps build on each other: the session, the notice given once and the pause all carry
  // over, so their order cannot be changed.
  BudgetFixture f(BudgetFixture::Window(1000));
  f.session->Replace(History(6, 3000));
  EXPECT_EQ(f.Step(400), Texts{});
  EXPECT_EQ(
      f.Step(500),
      Texts{"info: context reached 50% of window; keeping cache-first prefix until compact threshold 80%"});
  EXPECT_EQ(f.Step(550), Texts{});  // the notice is given once
  // Five middle results of 3000 bytes (61 lines) keep 1500 + 750 bytes each.
  EXPECT_EQ(f.Step(650), Texts{"info: snipped 5 stale tool results (~773 tokens est.) before compaction"});
  EXPECT_EQ(f.Step(650), Texts{});  // nothing left to snip
  // Eliding the stubs alone brings the estimate below the compact threshold.
  EXPECT_EQ(f.Step(850), Texts{"info: pruned 5 stale tool results (~2831 tokens est.) before compaction"});
  // One rewrite for snipping and one for pruning; the notice at 50% rewrote nothing.
  EXPECT_EQ(f.session->RewriteVersion(), 2);

  // Above the force threshold the middle is compacted even when small.
  Texts first = f.Step(950);
  // Of the 15 messages, the first two are pinned and the last three form the tail, which leaves
  // the ten messages of five rounds. Call, result and answer stay, so the transcript now has six.
  EXPECT_EQ(first, (Texts{"started auto", "done auto 10"}));
  Messages more = f.session->Snapshot();
  // Four short rounds bring the transcript to 14 messages without adding much size.
  for (int i = 0; i < 4; ++i) ToolRound(more, "n" + std::to_string(i), "read_file", "short");
  f.session->Replace(more);
  // Eliding the last big result lets the tail cover everything: a compaction that
  // found nothing to fold still counts, and the second one in a row pauses.
  Texts second = f.Step(950);
  ASSERT_EQ(second.size(), 2u) << strings::Join(second, "|");
  EXPECT_EQ(second[0], "info: pruned 1 stale tool results (~721 tokens est.) before compaction");
  EXPECT_EQ(second[1],
            "warn: context_window=1000 is too small for compaction to help (the system prompt plus one turn "
            "already "
            "exceeds 80% of it); raise context_window or shrink tool output. Auto-compaction paused until "
            "the prompt "
            "drops.");
  // Taken while paused, to show below that three more steps leave the session untouched, however
  // large the prompt.
  uint64_t paused_at = f.session->StateVersion().version;
  EXPECT_EQ(f.Step(950), Texts{});  // paused
  EXPECT_EQ(f.Step(700), Texts{});  // between snip and compact: still paused
  EXPECT_EQ(f.Step(950), Texts{});
  EXPECT_EQ(f.session->StateVersion().version, paused_at);
  EXPECT_EQ(f.Step(100), Texts{});  // below the snip threshold: resumes
  more = f.session->Snapshot();
  for (int i = 0; i < 4; ++i) ToolRound(more, "m" + std::to_string(i), "read_file", Lines(3000));
  f.session->Replace(more);
  Texts resumed = f.Step(950);
  // The transcript has 14 + 8 = 22 messages now. Three are pinned (system, task, summary) and the
  // last round of two is the tail, so 17 are folded.
  EXPECT_EQ(resumed, (Texts{"info: pruned 3 stale tool results (~2163 tokens est.) before compaction",
                            "started auto", "done auto 17"}));
}

TEST(Compaction, NothingWithoutWindowOrUsage) {
  BudgetFixture f(BudgetFixture::Window(0));
  f.session->Replace(History(6, 3000));
  // Without a window there is no threshold to reach, so even a huge prompt starts nothing.
  EXPECT_EQ(f.Step(1 << 30), Texts{});
  f.agent->maybeCompact(Context(), nullptr);
  f.agent->SetSession(f.session);
  // The session was bound again just before, so the preflight check is due here and still does
  // nothing without a window.
  f.agent->maybePreflightCompact(Context());
  EXPECT_TRUE(f.sink->events().empty());
  EXPECT_EQ(f.session->RewriteVersion(), 0);
  // Manual compaction still works, with a tail of max(recent_keep, 2) messages.
  ASSERT_FALSE(f.agent->CompactNow(Context(), ""));
  Messages m = f.session->Snapshot();
  // Two pinned messages, the summary and a tail of three. The tail would begin at 15 - 2 = 13, a
  // tool result, and moves back to its call at 12.
  ASSERT_EQ(m.size(), 6u);
  EXPECT_TRUE(isCompactionSummary(m[2]));
  EXPECT_EQ(m[3].role, "assistant");  // the tail moved back off the last result
  EXPECT_EQ(m[5].content, "ok");
}

// The plan through compact: the pinned system message and request, the error group
// kept before the summary, the tail beginning at an assistant message, the archive.
TEST(Compaction, ManualCompactionPlan) {
  AgentOptions o = BudgetFixture::Window(0);
  o.recent_keep = 3;
  BudgetFixture f(o);
  // The engine is built again because the archive directory lies in the fixture's own tmp, which
  // exists only once the fixture does.
  f.agent = NewTurnEngine(f.prov, f.registry, f.session, f.sink, [&] {
    o.archive_dir = f.tmp.Join("state/archive");
    o.gate = std::make_shared<testing::RecordingGate>();
    return o;
  }());
  Messages m = {Msg("system", "sys"), Msg("user", "task")};
  // Indexes: 2 and 3 the first round, 4 to 6 the group with the error, 7 and 8 the second round, 9
  // and 10 the third, 11 the answer. With recent_keep 3 the tail starts at 12 - 3 = 9, which is
  // already a call.
  ToolRound(m, "r1", "read_file", Lines(3000));
  m.push_back(testing::Assistant("", {testing::TC("b1", "bash"), testing::TC("b2", "grep")}));
  m.push_back(ToolResult("b1", "bash", "error: exit status 1"));
  m.push_back(ToolResult("b2", "grep", "match"));
  ToolRound(m, "r2", "read_file", Lines(3000));
  ToolRound(m, "r3", "read_file", "tail result");
  m.push_back(Msg("assistant", "ok"));
  f.session->Replace(m);

  ASSERT_FALSE(f.agent->CompactNow(Context(), "the parser"));
  Messages out = f.session->Snapshot();
  // The kept group (4 to 6) comes first, then the summary, then the tail, so the summary stands
  // after messages that are in part older than those it covers.
  ASSERT_EQ(testing::Roles(out), (std::vector<std::string>{"system", "user", "assistant", "tool", "tool",
                                                           "user", "assistant", "tool", "assistant"}));
  EXPECT_EQ(out[1].content, "task");
  EXPECT_EQ(out[3].content, "error: exit status 1");
  EXPECT_EQ(out[4].content, "match");
  EXPECT_EQ(out[5].content,
            "<compaction-summary>\nSummary of earlier conversation (older messages were compacted to save "
            "context):\ndone\n</compaction-summary>");
  EXPECT_EQ(out[6].tool_calls.at(0).id, "r3");
  EXPECT_EQ(f.session->RewriteVersion(), 1);

  auto done = f.sink->of(event::Kind::kCompactionDone);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].compaction.trigger, "manual");
  // Folded are 2, 3, 7 and 8. "match" is no error but stays with its group.
  EXPECT_EQ(done[0].compaction.messages, 4);
  EXPECT_EQ(done[0].compaction.summary, "done");
  std::string archive = done[0].compaction.archive;
  EXPECT_EQ(std::filesystem::path(archive).parent_path(), f.tmp.Join("state/archive"));
  std::string lines = ReadCompactedFile(archive);
  // One line for each folded message; the kept ones are not archived.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 4);
  EXPECT_EQ(lines.substr(0, lines.find('\n')), provider::MarshalMessage(m[2]));

  // The summary request: the prompt with the focus, the folded messages rendered.
  auto requests = f.prov->requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].messages.size(), 2u);
  // The focus given to CompactNow reaches the model through the system message of the request.
  EXPECT_EQ(requests[0].messages[0].content, summaryInstructions("the parser"));
  Messages folded = {m[2], m[3], m[7], m[8]};
  EXPECT_EQ(requests[0].messages[1].content, renderTranscript(folded));
  // The summary request offers no tools, and without a configured temperature it sends none.
  EXPECT_TRUE(requests[0].tools.empty());
  EXPECT_FALSE(requests[0].temperature.has_value());
}

// The first summary stays verbatim; the error group before it is no longer a keep
// candidate and is folded with the new middle.
TEST(Compaction, SecondCompactionKeepsTheFirstSummary) {
  BudgetFixture f(BudgetFixture::Window(0));
  f.prov = std::make_shared<testing::RoundsProvider>(
      std::vector<std::vector<provider::Chunk>>{{TextChunk("first")}, {TextChunk("second")}});
  f.agent = NewTurnEngine(f.prov, f.registry, f.session, f.sink, BudgetFixture::Window(0));
  Messages m = History(2, 3000);
  // The error group goes in right after the task, so it is the first thing in the middle region.
  m.insert(m.begin() + 2,
           {testing::Assistant("", {testing::TC("e", "bash")}), ToolResult("e", "bash", "error: x")});
  f.session->Replace(m);
  ASSERT_FALSE(f.agent->CompactNow(Context(), ""));
  Messages once = f.session->Snapshot();
  // Two pinned messages, the error group, the summary and a tail of three; only the first
  // read_file round was folded.
  ASSERT_EQ(once.size(), 8u);
  EXPECT_EQ(once[3].content, "error: x");
  std::string first = once[4].content;

  // Three more rounds and an answer bring the transcript to 15 messages, so the first summary now
  // lies in the middle at index 4.
  for (int i = 0; i < 3; ++i) ToolRound(once, "n" + std::to_string(i), "read_file", Lines(3000));
  once.push_back(Msg("assistant", "ok again"));
  f.session->Replace(once);
  ASSERT_FALSE(f.agent->CompactNow(Context(), ""));
  Messages twice = f.session->Snapshot();
  // The prefix ends after the task, since an error group and not a summary follows it. The first
  // summary survives as a summary, the second one comes after it, and the last round with its
  // answer is the tail.
  ASSERT_EQ(testing::Roles(twice),
            (std::vector<std::string>{"system", "user", "user", "user", "assistant", "tool", "assistant"}));
  EXPECT_EQ(twice[2].content, first);
  EXPECT_NE(twice[3].content.find("\nsecond\n"), std::string::npos);
}

TEST(Compaction, SmallMiddleIsSkippedUnlessForced) {
  BudgetFixture f(BudgetFixture::Window(0));
  f.session->Replace(History(2, 100));
  // The middle is a single round of two messages, too few for a compaction that is not forced.
  // That counts as success, not as an error.
  ASSERT_FALSE(f.agent->compact(Context(), "auto", "", false));
  EXPECT_TRUE(f.sink->events().empty());
  EXPECT_EQ(f.session->RewriteVersion(), 0);
  ASSERT_FALSE(f.agent->compact(Context(), "auto", "", true));
  EXPECT_EQ(f.session->RewriteVersion(), 1);
  // Nothing between the prefix and the tail: no events at all.
  f.session->Replace({Msg("system", "sys"), Msg("user", "task"), Msg("assistant", "ok")});
  // The forced compaction above has left events, so the count is compared and not the absence of
  // events.
  size_t before = f.sink->events().size();
  ASSERT_FALSE(f.agent->CompactNow(Context(), ""));
  EXPECT_EQ(f.sink->events().size(), before);
}

TEST(Compaction, ArchiveFailureLeavesTheTranscriptUnchanged) {
  TempDir tmp;
  // A plain file in the path makes creating the directory fail whatever rights the test runs with,
  // which permission bits would not do for root.
  fileutil::testing::WriteFileOrDie(tmp.Join("blocker"), "a file where a directory should be");
  AgentOptions o = BudgetFixture::Window(1000);
  o.archive_dir = tmp.Join("blocker/archive");
  BudgetFixture f(o);
  Messages m = History(6, 3000);
  f.session->Replace(m);
  Error err = f.agent->CompactNow(Context(), "");
  ASSERT_TRUE(err);
  EXPECT_TRUE(strings::HasPrefix(err.Text(), "archive: ")) << err.Text();
  // A started event is always matched by a done event here, so a listener is not left waiting; the
  // count is 0.
  EXPECT_EQ(Log(*f.sink), (Texts{"started manual", "done manual 0"}));
  EXPECT_EQ(f.session->Snapshot(), m);
  EXPECT_EQ(f.session->RewriteVersion(), 0);
  // The archive is written before the model is asked, so a failure costs no request.
  EXPECT_EQ(f.prov->calls(), 0u);

  // The automatic path reports it, and the failed maintenance before it changes nothing either.
  auto snipped = f.agent->SnipStaleToolResults();
  // Snipping needs the archive too and returns the same kind of error.
  ASSERT_FALSE(snipped);
  EXPECT_TRUE(strings::HasPrefix(snipped.error().Text(), "archive: "));
  Texts log = f.Step(950);
  // The started and done events come first, then the notice with the reason.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(strings::HasPrefix(log[2], "info: compaction skipped: archive: ")) << log[2];
  EXPECT_EQ(f.session->Snapshot(), m);
  EXPECT_EQ(f.Step(950).size(), 3u);  // not counted: no pause
}

TEST(Compaction, CancelledSummaryFoldsMechanically) {
  TempDir tmp;
  AgentOptions o = BudgetFixture::Window(0);
  o.archive_dir = tmp.Join("archive");
  BudgetFixture f(o);
  f.session->Replace(History(3, 3000));
  auto [ctx, cancel] = WithCancel(Context());
  // Cancelled before the call, so the summary request meets a context that has already ended.
  cancel();
  ASSERT_FALSE(f.agent->CompactNow(ctx, ""));
  EXPECT_EQ(f.prov->calls(), 1u);  // a cancellation is not retried
  Texts log = Log(*f.sink);
  // The warning stands between the started and the done event.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1], "warn: compaction summary unavailable (context canceled); folded mechanically");
  std::string archive = f.sink->of(event::Kind::kCompactionDone).at(0).compaction.archive;
  Messages m = f.session->Snapshot();
  // Of nine messages, two are pinned and three are the tail, so the digest speaks of four. It also
  // names the archive, where the full text can still be found.
  EXPECT_EQ(m[2].content, std::string(compactionSummaryMessage(mechanicalFoldDigest(4, archive)).content));
  EXPECT_NE(
      m[2].content.find("4 earlier message(s) were folded here to free context, but the automatic summary "
                        "was unavailable (archived to " +
                        archive + ")."),
      std::string::npos);
}

// The summariser is a model service on loopback: a refused request is tried once more,
// a stalled one only until the summary's time-out, and either way the compaction
// completes with the mechanical digest.
TEST(Compaction, SummaryServiceFailures) {
  using provider::testing::Reply;
  struct Case {
    const char* name;
    Reply reply;
    // The number of requests the server must have seen, which shows whether the failure was
    // retried.
    size_t requests;
    // The reason at the end of the warning. Empty for the refused request, whose wording is not
    // checked: with "" only the fixed part after it is compared.
    std::string cause;
    // The summary's time-out: one the refused request and its retry never come near,
    // however loaded the machine, and a short one the stalled reply runs into.
    std::chrono::milliseconds summary_timeout;
  } cases[] = {
      {"refused",
       [] {
         Reply r;
         r.status = 400;
         r.content_type = "application/json";
         r.body = R"({"error":{"message":"bad request"}})";
         return r;
       }(),
       2, "", std::chrono::seconds(60)},
      {"stalled",
       [] {
         Reply r;
         r.pieces = {provider::testing::Data(R"({"choices":[{"delta":{"content":"par"}}]})")};
         r.end = Reply::End::kStall;
         return r;
       }(),
       1, "context deadline exceeded", std::chrono::milliseconds(200)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider::testing::SSEServer server;
    server.Push(c.reply);
    provider::Config config;
    config.name = "p";
    config.base_url = server.url() + "/v1/";
    config.model = "m";
    config.api_key = "sk-1";
    auto client = provider::openai::New(config);
    ASSERT_TRUE(client);
    TempDir tmp;
    // No context window, so only the explicit CompactNow below can start a compaction.
    AgentOptions o = BudgetFixture::Window(0);
    o.archive_dir = tmp.Join("archive");
    auto session = NewSessionWithMessages(History(3, 3000));
    auto sink = std::make_shared<testing::RecordingSink>();
    auto a = NewTurnEngine(*client, nullptr, session, sink, o);
    a->setSummaryTimeout(c.summary_timeout);
    // The client's own waits return at once and add no jitter, so the counts are checked without
    // real pauses.
    provider::RetryPolicy no_pauses;
    no_pauses.wait = [](const Context& ctx, provider::Duration) { return ctx.Done(); };
    no_pauses.jitter = [] { return provider::Duration::zero(); };
    ASSERT_FALSE(a->CompactNow(provider::WithRetryPolicy(Context(), no_pauses), ""));
    // A refusal is an ordinary error and is repeated once; the stalled reply ends with the
    // deadline, which summarizeWithRetry does not repeat.
    ASSERT_EQ(server.count(), c.requests);
    auto sent = ParseJson(server.received()[0].body);
    ASSERT_TRUE(sent);
    // Without a focus the system message is the bare prompt.
    EXPECT_EQ((*sent)["messages"][0]["content"], std::string(kCompactionSummaryPrompt));
    EXPECT_FALSE(sent->contains("tools"));
    Texts log = Log(*sink);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_TRUE(strings::HasPrefix(log[1], "warn: compaction summary unavailable (")) << log[1];
    EXPECT_TRUE(strings::HasSuffix(log[1], c.cause + "); folded mechanically")) << log[1];
    std::string archive = sink->of(event::Kind::kCompactionDone).at(0).compaction.archive;
    // The text piece the stalled server did send is not used: the digest replaces the whole
    // summary.
    EXPECT_EQ(session->Snapshot()[2].content,
              compactionSummaryMessage(mechanicalFoldDigest(4, archive)).content);
  }
}

TEST(Compaction, EmptySummaryIsRetriedOnce) {
  BudgetFixture f(BudgetFixture::Window(0));
  // The first reply holds only white space, which counts as a failure; the second is an error
  // piece.
  f.prov = std::make_shared<testing::RoundsProvider>(std::vector<std::vector<provider::Chunk>>{
      {TextChunk("  \n")}, {testing::ErrorChunk(Error::New("overloaded"))}});
  f.agent = NewTurnEngine(f.prov, f.registry, f.session, f.sink, BudgetFixture::Window(0));
  f.session->Replace(History(3, 3000));
  ASSERT_FALSE(f.agent->CompactNow(Context(), ""));
  EXPECT_EQ(f.prov->calls(), 2u);
  // The warning names the error of the second attempt, not the empty output of the first.
  EXPECT_EQ(Log(*f.sink).at(1), "warn: compaction summary unavailable (overloaded); folded mechanically");
  // No archive directory is set, so the digest goes straight on to its next sentence without
  // naming an archive.
  EXPECT_NE(f.session->Snapshot()[2].content.find("automatic summary was unavailable. Ask the user"),
            std::string::npos);
}

TEST(Compaction, SummaryUsageAndHookInstructions) {
  // A hook that returns extra instructions with the trigger in them, so the request shows both
  // that it was asked and with which trigger.
  struct Hooks : testing::RecordingHooks {
    std::string PreCompact(const Context&, std::string_view trigger) override {
      return "keep the trigger " + std::string(trigger);
    }
  };
  AgentOptions o = BudgetFixture::Window(0);
  o.hooks = std::make_shared<Hooks>();
  o.temperature = 0.3;
  o.pricing = std::make_shared<provider::Pricing>(provider::Pricing{1, 2, 3, "USD"});
  BudgetFixture f(o);
  f.prov = std::make_shared<testing::RoundsProvider>(std::vector<std::vector<provider::Chunk>>{
      {TextChunk(" brief "), testing::UsageChunk(100, 20, 0, 100), testing::DoneChunk()}});
  // The fixture's engine still uses the old provider, so a new one is built after f.prov is
  // replaced.
  f.agent = NewTurnEngine(f.prov, f.registry, f.session, f.sink, o);
  f.session->Replace(History(3, 3000));
  ASSERT_FALSE(f.agent->CompactNow(Context(), "focus"));
  auto request = f.prov->requests().at(0);
  // The hook's text is added to the user's focus on a line of its own.
  EXPECT_EQ(request.messages[0].content, summaryInstructions("focus\nkeep the trigger manual"));
  EXPECT_EQ(request.temperature, 0.3);
  auto usage = f.sink->of(event::Kind::kUsage);
  ASSERT_EQ(usage.size(), 1u);
  // The source sets the cost of summarising apart from that of the conversation.
  EXPECT_EQ(usage[0].usage_source, "compaction");
  EXPECT_EQ(usage[0].pricing->currency, "USD");
  // The spaces around the reply are trimmed before it is used.
  EXPECT_EQ(f.sink->of(event::Kind::kCompactionDone).at(0).compaction.summary, "brief");
}

TEST(Compaction, GoldenSummaryPrompt) {
  std::string golden = ReadCompactedFile(std::string(KESTRUNE_TESTDATA) + "/compaction/summary_prompt.txt");
  // The length is fixed as well, so a change made to both the constant and the golden file still
  // shows up.
  EXPECT_EQ(golden.size(), 1575u);
  EXPECT_EQ(kCompactionSummaryPrompt, golden);
  // A focus of white space alone counts as none; the next check shows that a real one is trimmed.
  EXPECT_EQ(summaryInstructions(" \n "), golden);
  EXPECT_EQ(summaryInstructions("  the lexer  "),
            golden + "\n\nAdditional focus for this compaction (prioritize keeping this):\nthe lexer");
}

TEST(Compaction, TranscriptRendering) {
  Messages m = {Msg("system", "rules"),
                Msg("user", "fix it"),
                testing::Assistant("looking", {testing::TC("1", "read_file", R"({"path":"a","limit":3})"),
                                               testing::TC("2", "ls", ""), testing::TC("3", "x", "[1]")}),
                ToolResult("1", "read_file", "text"),
                testing::Assistant(""),
                Msg("other", "hidden")};
  // Reasoning text is set only to show that it does not get into the rendering.
  m[2].reasoning_content = "never shown";
  // Arguments appear as sorted key names with a count, without values: path and limit become
  // {limit, path}. An array has no keys, so "[1]" is shown by its 3 bytes. The text of the message
  // with the unknown role does not appear.
  EXPECT_EQ(renderTranscript(m),
            "[system]\nrules\n\n[user]\nfix it\n\n[assistant]\nlooking\n[assistant calls read_file] {limit, "
            "path} (2 "
            "keys)\n[assistant calls ls] (no arguments)\n[assistant calls x] (3 bytes)\n\n[tool read_file "
            "result]\ntext\n\n\n");
  struct Case {
    // null counts as an object without keys. Input that is no JSON object falls back to its length
    // in bytes, and text after a valid object does so too: "{} x" gives 4 bytes.
    std::string args, want;
  } cases[] = {{"", "(no arguments)"},  {"null", "{} (0 keys)"},
               {"{}", "{} (0 keys)"},   {"not json", "(8 bytes)"},
               {R"("s")", "(3 bytes)"}, {R"({"b":1,"a":{"c":2}})", "{a, b} (2 keys)"},
               {"{} x", "(4 bytes)"}};
  for (const auto& c : cases) EXPECT_EQ(summarizeToolArgs(c.args), c.want) << c.args;
  EXPECT_EQ(mechanicalFoldDigest(3, ""),
            "3 earlier message(s) were folded here to free context, but the automatic summary was "
            "unavailable. Ask the "
            "user if you need details from before this point.");
}

TEST(Compaction, SummarizeFromAndUpTo) {
  TempDir tmp;
  AgentOptions o = BudgetFixture::Window(0);
  o.archive_dir = tmp.Join("blocker/archive");  // archive failures are ignored here
  fileutil::testing::WriteFileOrDie(tmp.Join("blocker"), "");
  BudgetFixture f(o);
  Messages m = History(2, 100);  // sys, task, a, t, a, t, ok
  f.session->Replace(m);
  // The transcript has 7 messages, so -1 and 7 lie just outside it.
  for (int64_t bad : {-1, 7}) ASSERT_FALSE(f.agent->SummarizeFrom(Context(), bad));
  // Up to 0 or 1 there is nothing but the system message, and 8 is past the end.
  for (int64_t bad : {0, 1, 8}) ASSERT_FALSE(f.agent->SummarizeUpTo(Context(), bad));
  EXPECT_EQ(f.session->RewriteVersion(), 0);
  // Indexes out of range are turned down before the model is asked.
  EXPECT_EQ(f.prov->calls(), 0u);

  ASSERT_FALSE(f.agent->SummarizeUpTo(Context(), 4));
  Messages up = f.session->Snapshot();
  // Task, call and result (1 to 3) become one summary: 7 - 3 + 1 = 5 messages.
  ASSERT_EQ(up.size(), 5u);
  EXPECT_EQ(up[1].content, "Summary of earlier conversation (compacted up to here):\ndone");
  EXPECT_EQ(up[2].tool_calls.at(0).id, "c1");
  ASSERT_FALSE(f.agent->SummarizeFrom(Context(), 2));
  Messages from = f.session->Snapshot();
  // From index 2 on, the remaining round and the answer become a second summary behind the first.
  ASSERT_EQ(from.size(), 3u);
  EXPECT_EQ(from[2].content, "Summary of the later conversation (compacted from here on):\ndone");
  EXPECT_EQ(Log(*f.sink), (Texts{"info: summarized 3 earlier messages → summary",
                                 "info: summarized 3 later messages → summary"}));
  // These commands report with a notice only, not with the events of a compaction.
  EXPECT_TRUE(f.sink->of(event::Kind::kCompactionStarted).empty());

  // A failed summary is returned and changes nothing.
  f.prov = std::make_shared<testing::RoundsProvider>(
      std::vector<std::vector<provider::Chunk>>{{testing::ErrorChunk(Error::New("down"))}});
  f.agent = NewTurnEngine(f.prov, f.registry, f.session, f.sink, o);
  // The script has a single failing round, and its error comes back as it is, without a digest in
  // place of the summary.
  EXPECT_EQ(f.agent->SummarizeFrom(Context(), 1).Text(), "down");
  EXPECT_EQ(f.session->Snapshot(), from);
}

TEST(Compaction, PreflightOncePerBinding) {
  AgentOptions o = BudgetFixture::Window(1000);
  BudgetFixture f(o);
  // 19 messages: two pinned, seven rounds in the middle and a tail of call, result and answer.
  auto bound = NewSessionWithMessages(History(8, 3000));
  f.agent->SetSession(bound);
  f.agent->maybePreflightCompact(Context());
  // Eliding the seven middle results leaves the estimate above the force threshold.
  EXPECT_EQ(Log(*f.sink), (Texts{"started auto", "done auto 14"}));
  // One rewrite for eliding the old results and one for the compaction, although only the
  // compaction shows in the log.
  EXPECT_EQ(bound->RewriteVersion(), 2);
  Messages m = bound->Snapshot();
  ASSERT_EQ(m.size(), 6u);
  EXPECT_TRUE(isCompactionSummary(m[2]));
  EXPECT_EQ(m[4].content.size(), 3000u);  // the tail stays whole
  // The check has run for this session, so a second call does nothing until another SetSession.
  f.agent->maybePreflightCompact(Context());
  EXPECT_EQ(Log(*f.sink).size(), 2u);

  // A small transcript: the estimate stays below the compact threshold.
  f.agent->SetSession(NewSessionWithMessages(History(1, 100)));
  f.agent->maybePreflightCompact(Context());
  EXPECT_EQ(Log(*f.sink).size(), 2u);
}

// In a turn: the preflight compaction's summary is the provider's first request, and a
// tool round whose prompt passed the force threshold is compacted after its results.
TEST(Compaction, InTheTurnLoop) {
  AgentOptions o = BudgetFixture::Window(1000);
  BudgetFixture f(o);
  // The rounds are handed out in order, one for each request, so the script is also the order in
  // which the engine is expected to ask: summary, turn, summary, answer.
  f.prov = std::make_shared<testing::RoundsProvider>(std::vector<std::vector<provider::Chunk>>{
      {TextChunk("preflight summary")},
      {testing::Call("t1", "read_file"), testing::Usage(950, "tool_calls")},
      {TextChunk("round summary")},
      {TextChunk("answer"), testing::Usage(100, "stop")}});
  f.agent = NewTurnEngine(f.prov, f.registry, f.session, f.sink, o);
  // The tool returns 3000 bytes, so the round adds a large result of its own.
  f.Add(std::make_shared<testing::FuncTool>("read_file", true,
                                            [](const Context&, std::string_view) -> tool::ExecuteResult {
                                              return {Lines(3000), {}};
                                            }));
  // A long last answer keeps the tail full once the older results are elided.
  Messages history = History(8, 3000);
  history.back().content = Lines(3000);
  auto bound = NewSessionWithMessages(history);
  f.agent->SetSession(bound);
  // The fixture's pointer is moved along with the engine, so that both mean the same session.
  f.session = bound;
  ASSERT_FALSE(f.agent->Run(Context(), "go on"));
  auto requests = f.prov->requests();
  // A missing or an extra compaction would shift the script; the log is printed to show which one
  // it was.
  ASSERT_EQ(requests.size(), 4u) << strings::Join(Log(*f.sink), "|");
  EXPECT_EQ(requests[0].messages[0].content, kCompactionSummaryPrompt);
  // Index 2 follows the system message and the first request, where the preflight summary takes
  // the place of the folded rounds.
  EXPECT_NE(requests[1].messages[2].content.find("preflight summary"), std::string::npos);
  // 950 tokens pass the force threshold of 900, so the second summary is requested before the turn
  // goes on.
  EXPECT_EQ(requests[2].messages[0].content, kCompactionSummaryPrompt);
  auto log = Log(*f.sink);
  EXPECT_EQ(std::count(log.begin(), log.end(), "started auto"), 2);
  EXPECT_EQ(f.agent->ContextUsedTokens(), 110);
}

TEST(CompactionArchive, PrivateExclusiveFiles) {
  TempDir tmp;
  std::string dir = tmp.Join("state/archive");
  Messages m = {Msg("user", "<b>&"), Msg("assistant", "ok")};
  // A fixed time with 123 milliseconds, so two calls ask for the same name.
  Time now = Time::UnixMilli(1767225600123);
  auto first = archiveMessagesAt(dir, m, now);
  // The name is taken now, so the writer goes on to the one with "-1" and leaves the first file
  // alone.
  auto second = archiveMessagesAt(dir, m, now);  // within the same millisecond
  ASSERT_TRUE(first && second);
  EXPECT_EQ(std::filesystem::path(*first).filename(), archiveStamp(now) + ".jsonl");
  EXPECT_EQ(std::filesystem::path(*second).filename(), archiveStamp(now) + "-1.jsonl");
  EXPECT_EQ(ReadCompactedFile(*first), "{\"role\":\"user\",\"content\":\"\\u003cb\\u003e\\u0026\"}\n" +
                                           provider::MarshalMessage(m[1]) + "\n");
  EXPECT_EQ(ReadCompactedFile(*second), ReadCompactedFile(*first));
  struct stat st {};
  ASSERT_EQ(stat(first->c_str(), &st), 0);
  // Only the owner may read and write the file; the directory is checked for 0700 below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The stamp uses the local time zone, so only its length and its milliseconds can be compared
  // with fixed values.
  EXPECT_EQ(archiveStamp(now).size(), std::string("20260101-000000.123").size());
  EXPECT_TRUE(strings::HasSuffix(archiveStamp(now), ".123"));

  // A link planted at the next name is neither followed nor replaced.
  Time later = now.Add(std::chrono::milliseconds(1));
  std::string victim = tmp.Join("victim");
  fileutil::testing::WriteFileOrDie(victim, "keep");
  // The link has exactly the name the next archive would get, one millisecond later.
  std::filesystem::create_symlink(victim, dir + "/" + archiveStamp(later) + ".jsonl");
  auto third = archiveMessagesAt(dir, m, later);
  ASSERT_TRUE(third);
  // An existing link counts as a taken name, so the numbered one is used.
  EXPECT_EQ(std::filesystem::path(*third).filename(), archiveStamp(later) + "-1.jsonl");
  // Writing through the link would have changed this file.
  EXPECT_EQ(ReadCompactedFile(victim), "keep");
}

}  // namespace
}  // namespace kestrune::agent
