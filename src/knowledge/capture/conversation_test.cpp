/*
 * Checks the canonical text, the evidence spans, selection lookup and line numbering against exact
 * strings and byte offsets. A log passed in as the byte-clear observer records buffers as they are
 * cleared, which lets the tests prove that copies are wiped on success, on a dropped message and
 * on failure. The evidence tests feed canonical text back in as a snapshot, so they also fix how
 * the two steps fit together.
 */
#include "knowledge/capture/conversation.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "knowledge/ids.h"

namespace kestrune::knowledge::capture {
namespace {

// Every buffer shown to the observer before it was wiped.
struct WipeLog {
  std::vector<std::string> seen;
  // The callback captures this, so the log must stay alive and in place while the observer is in
  // use.
  ByteClearObserver observer() {
    return [this](std::string_view bytes) { seen.emplace_back(bytes); };
  }
  // Looks for a whole recorded buffer, not a part of one; a message found inside a longer buffer
  // does not count.
  bool Saw(std::string_view bytes) const { return std::find(seen.begin(), seen.end(), bytes) != seen.end(); }
};

TEST(CanonicalConversation, ExactBytesAndBlankTitle) {
  WipeLog log;
  const std::vector<ConversationMessage> msgs{{"m1", "user", "hi"}, {"m2", "assistant", "hello"}};
  auto got = canonicalConversationContentObserved("T", msgs, log.observer());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Pins each byte, since evidence offsets are counted in this text; a changed heading or line
  // feed would move them.
  EXPECT_EQ(got->text, "# T\n\n## User\n\nhi\n\n## Assistant\n\nhello\n\n");
  EXPECT_EQ(got->messages, msgs);
  EXPECT_TRUE(log.Saw(got->text)) << "the building buffer is wiped after the copy";

  // Passing nullptr also checks that the call works without an observer. The title is blank rather
  // than zero-length, so white space must select the default as well.
  auto blank = canonicalConversationContentObserved(" \t", msgs, nullptr);
  ASSERT_TRUE(blank.has_value());
  EXPECT_TRUE(blank->text.starts_with("# Kestrune 会话\n\n## User"));
}

TEST(CanonicalConversation, RetentionRules) {
  struct Case {
    const char* name;
    ConversationMessage in;
    std::optional<ConversationMessage> kept;
  };
  const std::vector<Case> cases = {
      {"padded assistant role",
       {" m1 ", " Assistant ", "  text \n"},
       ConversationMessage{"m1", "assistant", "text"}},
      {"upper-case user", {"m1", "USER", "x"}, ConversationMessage{"m1", "user", "x"}},
      {"system role", {"m1", "system", "x"}, std::nullopt},
      {"tool role", {"m1", "tool", "x"}, std::nullopt},
      {"empty id", {"  ", "user", "x"}, std::nullopt},
      {"empty content", {"m1", "user", " \n "}, std::nullopt},
  };
  // Keeps the result from being empty; without it a dropped case would end in the error for no
  // retained messages instead of showing the drop. Its id differs from "m1", so it cannot cause a
  // duplicate either.
  const ConversationMessage anchor{"anchor", "user", "always kept"};
  for (const Case& c : cases) {
    WipeLog log;
    auto got = canonicalConversationContentObserved("T", std::vector<ConversationMessage>{anchor, c.in},
                                                    log.observer());
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    std::vector<ConversationMessage> want{anchor};
    if (c.kept) want.push_back(*c.kept);
    EXPECT_EQ(got->messages, want) << c.name;
    // Content that trims to nothing leaves no bytes to look for, so that case is left out of the
    // wipe check. The others are looked up trimmed, because the trimmed copy is what gets cleared.
    if (!c.kept && !strings::TrimSpace(c.in.content).empty()) {
      EXPECT_TRUE(log.Saw(strings::TrimSpace(c.in.content))) << c.name << ": a dropped copy is wiped";
    }
  }
}

TEST(CanonicalConversation, FailuresWipeWhatWasCopied) {
  struct Case {
    const char* name;
    std::vector<ConversationMessage> in;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"two retained with one id",
       {{"m", "user", "first"}, {"m", "assistant", "second"}},
       "knowledge conversation contains duplicate message identity"},
      {"nothing retained",
       {{"m", "system", "first"}, {"", "user", "second"}},
       "knowledge conversation requires authoritative visible user or assistant messages"},
      {"no messages", {}, "knowledge conversation requires authoritative visible user or assistant messages"},
  };
  for (const Case& c : cases) {
    WipeLog log;
    auto got = canonicalConversationContentObserved("T", c.in, log.observer());
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), c.error) << c.name;
    // The inputs have no padding, so each copy equals its input. In the duplicate case "first" is
    // cleared by the guard over the kept list and "second" by the loop itself; in the next case
    // both are cleared as they are dropped.
    for (const ConversationMessage& m : c.in) EXPECT_TRUE(log.Saw(m.content)) << c.name << ": " << m.content;
  }
  // A dropped message may repeat a retained id.
  auto ok = canonicalConversationContentObserved(
      "T", std::vector<ConversationMessage>{{"m", "user", "a"}, {"m", "tool", "b"}}, nullptr);
  EXPECT_TRUE(ok.has_value());
}

// Sets the id and the content, the two snapshot fields the evidence step reads.
Snapshot ConversationSnapshot(std::string content) {
  Snapshot s;
  s.id = "snapshot-c";
  s.content = std::move(content);
  return s;
}

TEST(MessageEvidence, SuccessiveSpansAndTitleBinding) {
  const std::vector<ConversationMessage> msgs{{"m1", "user", "same"}, {"m2", "assistant", "same"}};
  const auto conv = canonicalConversationContentObserved("T", msgs, nullptr);
  ASSERT_TRUE(conv.has_value());
  WipeLog log;
  auto spans = conversationMessageEvidence(conv->messages, ConversationSnapshot(conv->text), log.observer());
  ASSERT_TRUE(spans.has_value()) << spans.error().Text();
  ASSERT_EQ(spans->size(), 2u);
  const EvidenceSpan& a = (*spans)[0];
  const EvidenceSpan& b = (*spans)[1];
  EXPECT_EQ(conv->text.substr(a.start, a.end - a.start), "same");
  EXPECT_EQ(a.start, 14);
  EXPECT_GT(b.start, a.end);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.id, stableID("evidence", {"snapshot-c", "m1", "14:18"}));
  EXPECT_EQ(a.structure_path, "message/m1");
  EXPECT_EQ(a.line_start, 5);
  EXPECT_EQ(a.line_end, 5);
  EXPECT_EQ(b.speaker_role, "assistant");
  EXPECT_EQ(a.span_hash, hashBytes("same"));
  // The evidence step does not set page or aggregate, so both keep their defaults.
  EXPECT_EQ(a.page, 0);
  EXPECT_FALSE(a.aggregate);
  EXPECT_TRUE(log.Saw(conv->text));
  // One working copy is cleared per message, so two equal messages must show up twice; the
  // snapshot copy is logged as a separate, longer entry.
  EXPECT_EQ(std::count(log.seen.begin(), log.seen.end(), "same"), 2);

  // A message whose text stands in the title line binds there.
  const auto titled = canonicalConversationContentObserved(
      "T", std::vector<ConversationMessage>{{"m", "user", "T"}}, nullptr);
  ASSERT_TRUE(titled.has_value());
  auto bound = conversationMessageEvidence(titled->messages, ConversationSnapshot(titled->text), nullptr);
  ASSERT_TRUE(bound.has_value());
  // The search for the first message starts at byte 0, and "# " takes two bytes, so the title's
  // own letter is the first match.
  EXPECT_EQ((*bound)[0].start, 2);
  EXPECT_EQ((*bound)[0].line_start, 1);
}

TEST(MessageEvidence, MissingMessageFailsAndWipes) {
  WipeLog log;
  const std::vector<ConversationMessage> msgs{{"m1", "user", "there"}, {"m2", "user", "gone"}};
  // The first message is found and its copy cleared at the end of its turn. The second is not, and
  // the failing return must still clear its copy and that of the snapshot.
  auto spans = conversationMessageEvidence(msgs, ConversationSnapshot("# T\n\nthere\n\n"), log.observer());
  ASSERT_FALSE(spans.has_value());
  EXPECT_EQ(spans.error().Text(), "canonical conversation message is unavailable in snapshot");
  EXPECT_TRUE(log.Saw("there"));
  EXPECT_TRUE(log.Saw("gone"));
  EXPECT_TRUE(log.Saw("# T\n\nthere\n\n"));
  auto none = conversationMessageEvidence({}, ConversationSnapshot("x"), log.observer());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(ResolveSelection, Table) {
  struct Case {
    std::string content, selected;
    int64_t start, end;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"whole text", "  \n", 0, 10, ""},
      {"aaa", "aa", 0, 2, ""},
      {"say hello now", " hello ", 4, 9, ""},
      {"abxab", "ab", 0, 0, "selected text occurs more than once; save a longer unique passage"},
      {"abc", "zz", 0, 0, "selected text is not present in the message snapshot"},
  };
  for (const Case& c : cases) {
    auto got = resolveSelection(c.content, c.selected);
    // A case with an error text expects failure and its offsets are not looked at.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.content;
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.content << ": " << got.error().Text();
    EXPECT_EQ(got->start, c.start) << c.content;
    EXPECT_EQ(got->end, c.end) << c.content;
    // The returned text must equal the slice its offsets describe, also for the blank selection,
    // which spans the 10 bytes of "whole text".
    EXPECT_EQ(got->text, c.content.substr(c.start, c.end - c.start)) << c.content;
  }
}

TEST(LineRangeForBytes, Table) {
  const std::string five = "a\nb\nc";
  struct Case {
    int64_t start, end, first, last;
  };
  const std::vector<Case> cases = {
      {2, 3, 2, 2}, {0, 5, 1, 3}, {0, 2, 1, 2}, {-4, 1, 1, 1}, {2, 99, 2, 3}, {4, 1, 3, 3}, {99, 100, 3, 3},
  };
  for (const Case& c : cases) {
    const LineRange r = lineRangeForBytes(five, c.start, c.end);
    EXPECT_EQ(r.first, c.first) << c.start << ".." << c.end;
    EXPECT_EQ(r.last, c.last) << c.start << ".." << c.end;
  }
}

}  // namespace
}  // namespace kestrune::knowledge::capture
