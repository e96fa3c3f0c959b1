/*
 * Checks how old tool results in a session are shortened (snip) and later replaced by a one-line
 * note (prune). The first two tests call the text functions directly and compare whole stubs. The
 * later ones load a transcript into an engine through Fixture, run a pass and look at the result
 * counts, the archive and the session's rewrite version. Sizes matter throughout: the inputs sit
 * just under or over the limits that decide whether a result is touched.
 */
#include "agent/stale_results.h"

#include <gtest/gtest.h>

#include "agent/compaction_test_util.h"
#include "agent/turn_test_util.h"
#include "event/event.h"
#include "fileutil/test_util.h"

namespace kestrune::agent {
namespace {

using fileutil::testing::TempDir;
using testing::Msg;
using testing::ToolResult;
using testing::ToolRound;

// count lines of total bytes together (newlines included), numbered.
std::string NumberedLines(int count, size_t total) {
  // The count - 1 newlines come off first, so total must be at least count - 1 or this unsigned
  // subtraction wraps.
  size_t text = total - static_cast<size_t>(count - 1);
  std::string out;
  for (int i = 0; i < count; ++i) {
    size_t len = text / static_cast<size_t>(count) + (static_cast<size_t>(i) < text % count ? 1 : 0);
    std::string line = Sprintf("L%d", i);
    // Pads with dots, but would also cut the label if len were shorter than it, so total has to
    // leave room for the numbers.
    line.resize(len, '.');
    out += line;
    if (i + 1 < count) out += '\n';
  }
  return out;
}

// Lines from (included) to to (excluded), without a newline at the end. Both must lie within the
// number of lines, as the iterators are not checked.
std::string JoinLines(const std::string& content, size_t from, size_t to) {
  auto lines = strings::Split(content, "\n");
  std::vector<std::string> part(lines.begin() + static_cast<ptrdiff_t>(from),
                                lines.begin() + static_cast<ptrdiff_t>(to));
  return strings::Join(part, "\n");
}

// A read-only tool that brings its own snip hint, so a test can tell the hint apart from the
// defaults chosen by the read-only flag.
struct HintTool : testing::FuncTool, tool::SnipHinter {
  HintTool(std::string name, tool::SnipHint hint) : FuncTool(std::move(name), true), hint_(hint) {}
  tool::SnipHint SnipHint() const override { return hint_; }
  tool::SnipHint hint_;
};

TEST(StaleResults, SnipForms) {
  std::string lines = NumberedLines(300, 5000);
  ASSERT_EQ(lines.size(), 5000u);
  // In order: head lines, tail lines, head bytes, tail bytes. The 5000 bytes fit the byte budgets
  // here, so only the line counts decide the cut.
  tool::SnipHint read_file{120, 12, 12000, 2000};
  EXPECT_EQ(snipToolResult("/a/1.jsonl", read_file, ToolResult("1", "read_file", lines)),
            "[snipped tool result — read_file, 5000 bytes archived to /a/1.jsonl; showing first 120 lines "
            "and last 12 "
            "lines]\n" +
                JoinLines(lines, 0, 120) + "\n[... 168 lines omitted ...]\n" + JoinLines(lines, 288, 300));

  // Without a newline there is nothing to cut by lines, so bytes are cut instead: 2500 + 1250 are
  // shown and 1250 omitted. The empty archive path is spelled out as "not archived".
  std::string line(5000, 'a');
  EXPECT_EQ(
      snipToolResult("", kReadOnlySnipHint, ToolResult("1", "gone", line)),
      "[snipped tool result — gone, 5000 bytes archived to not archived; single large line truncated]\n" +
          std::string(2500, 'a') + "\n[... 1250 bytes omitted ...]\n" + std::string(1250, 'a'));

  // Cuts never split a character; the omitted count comes from the budgets.
  std::string wide;
  while (wide.size() < 3000) wide += "é";  // two bytes each
  // The odd budgets fall inside two-byte characters. The head of 1001 backs up to 1000 and the
  // tail, which would start at 3000 - 501 = 2499, moves on to 2500. The marker still says 3000 -
  // 1001 - 501 = 1498.
  std::string stub = snipToolResult("", {1, 0, 1001, 501}, ToolResult("1", "t", wide));
  EXPECT_NE(stub.find("]\n" + wide.substr(0, 1000) + "\n[... 1498 bytes omitted ...]\n" + wide.substr(2500)),
            std::string::npos);
  EXPECT_TRUE(strings::ValidUTF8(stub));
}

// Both modes start at 1024 bytes. A snipped stub is the exception: it is never snipped twice, yet
// prune takes it at any size. An elided stub is final even when it is long, and messages of other
// roles are left alone.
TEST(StaleResults, CandidatesAndElision) {
  struct Case {
    const char* name;
    provider::Message m;
    bool snip, prune;
  } cases[] = {
      {"1023 bytes", ToolResult("1", "bash", std::string(1023, 'a')), false, false},
      {"1024 bytes", ToolResult("1", "bash", std::string(1024, 'a')), true, true},
      {"small snipped stub",
       ToolResult("1", "bash", "[snipped tool result — bash, 9 bytes archived to x; ...]"), false, true},
      {"elided stub",
       ToolResult("1", "bash", "[elided tool result — bash, 99999 bytes" + std::string(2000, ' ')), false,
       false},
      {"user message", Msg("user", std::string(2000, 'a')), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldMaintainToolResult(MaintainMode::kSnip, c.m), c.snip) << c.name;
    EXPECT_EQ(shouldMaintainToolResult(MaintainMode::kPrune, c.m), c.prune) << c.name;
  }

  // A stub carries the original size and archive path in its header, and a later prune reads them
  // back from there.
  std::string snipped =
      snipToolResult("/arch/1.jsonl", kReadOnlySnipHint, ToolResult("1", "grep", NumberedLines(300, 5000)));
  EXPECT_EQ(originalToolBytes(snipped), 5000);
  EXPECT_EQ(originalToolArchive(snipped), "/arch/1.jsonl");
  // The note names the 5000 original bytes and the first archive. The path passed in is ignored,
  // because that archive would hold only the stub and not the full output.
  EXPECT_EQ(pruneToolResult("/arch/2.jsonl", ToolResult("1", "grep", snipped)),
            "[elided tool result — grep, 5000 bytes archived to /arch/1.jsonl; re-run the tool if the data "
            "is needed "
            "again]");
  EXPECT_EQ(pruneToolResult("", ToolResult("1", "grep", std::string(2000, 'a'))),
            "[elided tool result — grep, 2000 bytes archived to not archived; re-run the tool if the data is "
            "needed "
            "again]");
  // "not archived" reads back as an empty path, so a prune that does have an archive can still
  // name its own.
  std::string unarchived =
      snipToolResult("", kReadOnlySnipHint, ToolResult("1", "grep", std::string(2000, 'a')));
  EXPECT_EQ(originalToolArchive(unarchived), "");
  EXPECT_NE(pruneToolResult("/arch/3.jsonl", ToolResult("1", "grep", unarchived))
                .find("archived to /arch/3.jsonl;"),
            std::string::npos);
  // A size field that cannot be read counts as the stub's own length.
  std::string broken = "[snipped tool result — grep, many bytes archived to x; rest]";
  EXPECT_EQ(originalToolBytes(broken), static_cast<int64_t>(broken.size()));
  std::string negative = "[snipped tool result — grep, -5 bytes archived to x;]";
  EXPECT_EQ(originalToolBytes(negative), static_cast<int64_t>(negative.size()));
}

// W = 1000 and a tail of three small messages: every round lies in the middle.
struct Fixture : testing::TurnFixture {
  TempDir tmp;
  // Static, so that a test can adjust the options before it builds the engine from them.
  static AgentOptions Options(const std::string& archive, KeepPolicy policy = kKeepErrors) {
    AgentOptions o;
    o.context_window = 1000;
    o.archive_dir = archive;
    o.keep_policy = policy;
    return o;
  }
  explicit Fixture(AgentOptions o) : TurnFixture(o) {}
  // Lays out system, user, then two messages per round (the call and its result), then the
  // three-message tail. Replace is called directly on the session, and the tests count rewrite
  // versions from 0 after it.
  void Fill(const std::vector<std::pair<std::string, std::string>>& results) {
    Messages m = {Msg("system", "sys"), Msg("user", "task")};
    for (size_t i = 0; i < results.size(); ++i)
      ToolRound(m, "c" + std::to_string(i), results[i].first, results[i].second);
    // The cast to std::string makes the comparison one of text; two char pointers would compare by
    // address.
    for (const char* text : {"ok", "next", "done"})
      m.push_back(Msg(text == std::string("next") ? "user" : "assistant", text));
    session->Replace(m);
  }
  // Results start at index 3 and come every second message: round 0 is at 3, round 2 at 7.
  std::string ResultAt(size_t round) { return session->Snapshot()[3 + 2 * round].content; }
};

TEST(StaleResults, PassesOverTheMiddle) {
  TempDir tmp;
  Fixture f(Fixture::Options(tmp.Join("archive")));
  f.Add(std::make_shared<HintTool>("read_file", tool::SnipHint{120, 12, 12000, 2000}));
  f.Add(std::make_shared<testing::FuncTool>("write_file", false));
  // Four rounds, one per outcome: a tool with its own hint, a writer without one, an error that
  // the policy keeps, and a result one byte below the limit.
  std::string lines = NumberedLines(300, 5000);
  f.Fill({{"read_file", lines},
          {"write_file", NumberedLines(300, 5000)},
          {"bash", "error: " + std::string(3000, 'e')},
          {"grep", std::string(1023, 'g')}});
  auto snipped = f.agent->SnipStaleToolResults();
  ASSERT_TRUE(snipped) << snipped.error().Text();
  EXPECT_EQ(snipped->results, 2);
  ASSERT_FALSE(snipped->archive.empty());
  EXPECT_NE(f.ResultAt(0).find("showing first 120 lines and last 12 lines]"), std::string::npos);
  EXPECT_NE(f.ResultAt(1).find("showing first 40 lines and last 40 lines]"),
            std::string::npos);                               // writer default
  EXPECT_TRUE(strings::HasPrefix(f.ResultAt(2), "error: "));  // kept under "errors"
  EXPECT_EQ(f.ResultAt(3).size(), 1023u);
  // Two originals of 5000 bytes make the 10000; the savings are that less the length of both
  // stubs.
  EXPECT_EQ(snipped->saved_chars, 10000 - static_cast<int64_t>(f.ResultAt(0).size() + f.ResultAt(1).size()));
  std::string archive_lines = fileutil::testing::ReadFileOrDie(snipped->archive);
  // One archive line for each result that was snipped; the kept ones are not written.
  EXPECT_EQ(std::count(archive_lines.begin(), archive_lines.end(), '\n'), 2);
  // The whole pass counts as a single rewrite, however many results it changed.
  EXPECT_EQ(f.session->RewriteVersion(), 1);

  // Prune: the stubs are elided with the first archive's path; nothing new is archived.
  auto pruned = f.agent->PruneStaleToolResults();
  ASSERT_TRUE(pruned);
  EXPECT_EQ(pruned->results, 2);
  EXPECT_EQ(pruned->archive, "");
  EXPECT_EQ(f.ResultAt(0), "[elided tool result — read_file, 5000 bytes archived to " + snipped->archive +
                               "; re-run the tool if the data is needed again]");
  // A further pass finds only elided stubs and kept results. It changes nothing, so the version
  // stays at 2.
  auto again = f.agent->PruneStaleToolResults();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->results, 0);
  EXPECT_EQ(f.session->RewriteVersion(), 2);
}

TEST(StaleResults, PolicyWindowAndShortTranscripts) {
  {  // without "errors" an error result is elided like any other
    // A policy of 0 keeps nothing, and the empty archive directory turns archiving off without
    // making the pass fail.
    Fixture f(Fixture::Options("", 0));
    std::string error = "error: " + std::string(3000, 'e');
    f.Fill({{"bash", error}});
    auto pruned = f.agent->PruneStaleToolResults();
    ASSERT_TRUE(pruned);
    EXPECT_EQ(pruned->results, 1);
    EXPECT_NE(f.ResultAt(0).find("archived to not archived;"), std::string::npos);
  }
  {  // a window of 0: nothing
    AgentOptions o = Fixture::Options("");
    o.context_window = 0;
    Fixture f(o);
    f.Fill({{"bash", std::string(3000, 'a')}});
    EXPECT_EQ(f.agent->PruneStaleToolResults()->results, 0);
    EXPECT_EQ(f.session->RewriteVersion(), 0);
  }
  {  // no valid plan: snip leaves it; prune takes [1, n - recent_keep)
    AgentOptions o = Fixture::Options("");
    // With n = 4 and one recent message kept, prune covers indexes 1 and 2, so the tool result at
    // 2 is elided although snip found no plan.
    o.recent_keep = 1;
    Fixture f(o);
    Messages m = {Msg("system", "sys")};
    ToolRound(m, "a", "bash", std::string(3000, 'a'));
    m.push_back(Msg("user", std::string(3000, 'u')));
    f.session->Replace(m);  // sys, assistant, tool, user: the tail covers everything
    EXPECT_EQ(f.agent->SnipStaleToolResults()->results, 0);
    auto pruned = f.agent->PruneStaleToolResults();
    EXPECT_EQ(pruned->results, 1);
    EXPECT_TRUE(strings::HasPrefix(f.session->Snapshot()[2].content, kElidedMarker));
  }
}

TEST(StaleResults, SnippingMayGrowAResult) {
  Fixture f(Fixture::Options(""));
  // The hint keeps 1000 + 100 of the 1101 lines, so just one is dropped. The header and the
  // omission marker then cost more than that line saved.
  f.Add(std::make_shared<HintTool>("ls", tool::SnipHint{1000, 100, 0, 0}));
  std::string many(1100, '\n');  // 1101 empty lines, 1100 of them kept
  f.Fill({{"ls", many}, {"bash", "error: " + std::string(3000, 'e')}});
  auto snipped = f.agent->SnipStaleToolResults();
  ASSERT_TRUE(snipped);
  EXPECT_EQ(snipped->results, 1);
  // The savings are signed and may be negative; the pass still counts the result as snipped.
  EXPECT_LT(snipped->saved_chars, 0);
}

TEST(StaleResults, ArchiveFailureChangesNothing) {
  TempDir tmp;
  // "f" is a plain file, so no directory can be made beneath it and archiving must fail.
  fileutil::testing::WriteFileOrDie(tmp.Join("f"), "");
  Fixture f(Fixture::Options(tmp.Join("f/archive")));
  f.Fill({{"bash", std::string(3000, 'a')}, {"bash", std::string(3000, 'b')}});
  Messages before = f.session->Snapshot();
  for (auto mode : {MaintainMode::kSnip, MaintainMode::kPrune}) {
    auto r = f.agent->maintainStaleToolResults(mode);
    ASSERT_FALSE(r);
    EXPECT_TRUE(strings::HasPrefix(r.error().Text(), "archive: ")) << r.error().Text();
  }
  // Nothing may be replaced until the archive is written, or the full output would be lost with
  // the error.
  EXPECT_EQ(f.session->Snapshot(), before);
  EXPECT_EQ(f.session->RewriteVersion(), 0);
}

TEST(StaleResults, SnipStrategyLookup) {
  Fixture f(Fixture::Options(""));
  f.Add(std::make_shared<HintTool>("lsp_hover", tool::SnipHint{60, 10, 10000, 1500}));
  f.Add(std::make_shared<testing::FuncTool>("edit_file", false));
  f.Add(std::make_shared<testing::FuncTool>("glob", true));
  // The order of choice: the tool's own hint, then the writer default for tools that are not
  // read-only, then the read-only default, which also serves names that no tool answers to.
  EXPECT_EQ(f.agent->snipStrategyFor("lsp_hover"), (tool::SnipHint{60, 10, 10000, 1500}));
  EXPECT_EQ(f.agent->snipStrategyFor("edit_file"), kWriterSnipHint);
  EXPECT_EQ(f.agent->snipStrategyFor("glob"), kReadOnlySnipHint);
  EXPECT_EQ(f.agent->snipStrategyFor("mcp__gone__tool"), kReadOnlySnipHint);
  // Without a tool set edit_file can no longer be recognised as a writer and falls to the
  // read-only default.
  f.agent->SetTools(nullptr);
  EXPECT_EQ(f.agent->snipStrategyFor("edit_file"), kReadOnlySnipHint);
}

}  // namespace
}  // namespace kestrune::agent
