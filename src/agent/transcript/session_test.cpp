/*
 * Pins how a session's message list, its two counters and its persistence record move together,
 * and how the storage comparisons behind cloning judge two lists. A table runs operations on fresh
 * sessions and compares the state before and after. The longer tests take one session through a
 * sequence of calls, so a later expectation rests on the changes made above it. Whether a list
 * changed is judged by storage equality, so a field that reaches the transcript line counts as
 * much as the visible text.
 */
#include "agent/transcript/session.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "agent/store/transcript_digest.h"
#include "agent/test_util.h"
#include "event/event.h"

namespace kestrune::agent {
namespace {

using provider::Message;

using testing::Msg;

// The calls differ only in their id, call0 up to call(n-1); arguments start as "{}" and the diff
// as empty, which later tests rely on. With n = 0 the result is an assistant message that has no
// call to name.
Message AssistantWithCalls(int n) {
  Message m = Msg("assistant", "calling");
  for (int i = 0; i < n; ++i)
    m.tool_calls.push_back({"call" + std::to_string(i), "edit_file", "{}", "", 0, 0});
  return m;
}

// The diff text removes one line and adds one, so both counts are 1 and agree with it.
diff::Change SomeChange() {
  diff::Change c;
  c.diff = "@@ -1 +1 @@\n-a\n+b\n";
  c.added = 1;
  c.removed = 1;
  return c;
}

// Every operation, applied to a session that starts from the given messages, with the
// counters it must leave behind.
TEST(Session, CountersOverOperations) {
  struct Case {
    const char* name;
    Messages start;
    std::function<void(Session&)> op;
    Session::State want;
    bool messages_change;
  } cases[] = {
      {"add", {}, [](Session& s) { s.Add(Msg("user", "hi")); }, {1, 1, 0}, true},
      {"replace",
       {Msg("user", "a")},
       [](Session& s) {
         s.Replace({Msg("user", "b"), Msg("user", "c")});
       },
       {2, 1, 0},
       true},
      {"replace rewrite", {Msg("user", "a")}, [](Session& s) { s.ReplaceRewrite({}); }, {0, 1, 1}, true},
      {"increment rewrite", {Msg("user", "a")}, [](Session& s) { s.IncrementRewrite(); }, {1, 1, 1}, false},
      {"diff on call 0",
       {AssistantWithCalls(2)},
       [](Session& s) { s.setLastAssistantToolCallDiff(0, SomeChange()); },
       {1, 1, 0},
       true},
      {"diff on last call",
       {AssistantWithCalls(2)},
       [](Session& s) { s.setLastAssistantToolCallDiff(1, SomeChange()); },
       {1, 1, 0},
       true},
      {"diff negative index",
       {AssistantWithCalls(2)},
       [](Session& s) { s.setLastAssistantToolCallDiff(-1, SomeChange()); },
       {1, 0, 0},
       false},
      {"diff index = call count",
       {AssistantWithCalls(2)},
       [](Session& s) { s.setLastAssistantToolCallDiff(2, SomeChange()); },
       {1, 0, 0},
       false},
      {"diff huge index",
       {AssistantWithCalls(2)},
       [](Session& s) { s.setLastAssistantToolCallDiff(INT64_MAX, SomeChange()); },
       {1, 0, 0},
       false},
      {"diff last is user",
       {AssistantWithCalls(1), Msg("user", "x")},
       [](Session& s) { s.setLastAssistantToolCallDiff(0, SomeChange()); },
       {2, 0, 0},
       false},
      {"diff last is tool",
       {AssistantWithCalls(1), Msg("tool", "out")},
       [](Session& s) { s.setLastAssistantToolCallDiff(0, SomeChange()); },
       {2, 0, 0},
       false},
      {"diff empty session",
       {},
       [](Session& s) { s.setLastAssistantToolCallDiff(0, SomeChange()); },
       {0, 0, 0},
       false},
      {"diff no calls",
       {AssistantWithCalls(0)},
       [](Session& s) { s.setLastAssistantToolCallDiff(0, SomeChange()); },
       {1, 0, 0},
       false},
  };
  for (const auto& c : cases) {
    auto s = NewSession("");
    // Placing the start list is itself a change and moves the version before the operation runs.
    // That is why the state is read afterwards and the counters are compared as differences: "add"
    // goes from version 1 to 2 and must show a growth of 1.
    s->Replace(c.start);
    const Session::State before = s->StateVersion();
    // An independent copy, so the operation cannot alter the list it is later compared with.
    const Messages before_messages = s->Snapshot();
    c.op(*s);
    const Session::State after = s->StateVersion();
    // want holds the message count after the operation and how much each counter grew.
    EXPECT_EQ(after.messages, c.want.messages) << c.name;
    EXPECT_EQ(after.version - before.version, c.want.version) << c.name;
    EXPECT_EQ(after.rewrite_version - before.rewrite_version, c.want.rewrite_version) << c.name;
    // This separates a counter that moved from a list that did: "increment rewrite" raises both
    // counters while the messages stay equal, and a recorded diff changes the list though the
    // message count stays the same.
    EXPECT_EQ(!messagesEqualForStorageList(before_messages, s->Snapshot()), c.messages_change) << c.name;
  }
}

// The table above only shows that something in the list changed. Here call 0 must keep its empty
// diff while call 1 receives the text and both counts.
TEST(Session, DiffLandsOnTheNamedCall) {
  auto s = NewSession("sys");
  s->Add(AssistantWithCalls(2));
  s->setLastAssistantToolCallDiff(1, SomeChange());
  auto calls = s->Snapshot().back().tool_calls;
  EXPECT_EQ(calls[0].diff, "");
  EXPECT_EQ(calls[1].diff, SomeChange().diff);
  EXPECT_EQ(calls[1].added, 1);
  EXPECT_EQ(calls[1].removed, 1);
}

TEST(Session, ContentAndSystemReads) {
  auto empty = NewSession("");
  EXPECT_FALSE(empty->HasContent());
  EXPECT_FALSE(empty->HasSystemMessage());
  EXPECT_EQ(empty->StateVersion(), (Session::State{0, 0, 0}));
  EXPECT_TRUE(empty->Snapshot().empty());

  auto sys = NewSession("be brief");
  // The prompt becomes one message without counting as a change, so the version is still 0.
  EXPECT_EQ(sys->StateVersion(), (Session::State{1, 0, 0}));
  EXPECT_TRUE(sys->HasSystemMessage());
  EXPECT_FALSE(sys->HasContent());
  sys->Add(Msg("system", "more rules"));
  // Two messages, both with role "system", are still no content: the answer depends on roles, not
  // on the length of the list.
  EXPECT_FALSE(sys->HasContent());
  sys->Add(Msg("user", "hi"));
  EXPECT_TRUE(sys->HasContent());

  auto user_first = NewSession("");
  user_first->Add(Msg("user", "hi"));
  user_first->Add(Msg("system", "late"));
  // A system message in second place does not count; only the first position is looked at.
  EXPECT_FALSE(user_first->HasSystemMessage());
}

TEST(Session, SnapshotIsIndependent) {
  auto s = NewSession("");
  s->Add(AssistantWithCalls(1));
  Messages copy = s->Snapshot();
  // The edits reach three depths: a field inside a tool call, the list of calls, and the message
  // list. A copy that shared any of them with the session would show up in the second snapshot.
  copy[0].tool_calls[0].arguments = "{\"changed\":true}";
  copy[0].tool_calls.push_back({});
  copy.push_back(Msg("user", "extra"));
  Messages again = s->Snapshot();
  ASSERT_EQ(again.size(), 1u);
  ASSERT_EQ(again[0].tool_calls.size(), 1u);
  EXPECT_EQ(again[0].tool_calls[0].arguments, "{}");
}

TEST(Session, ReadSeesTheListInPlace) {
  auto s = NewSession("");
  s->Add(Msg("user", "first"));
  s->Add(Msg("assistant", "second"));
  std::vector<const provider::Message*> seen;
  for (int i = 0; i < 2; ++i) {
    s->Read([&](const Messages& messages) {
      // A failed ASSERT_EQ leaves only the lambda, not the test. The pointer is then not recorded,
      // and the size check after the loop stops the test before it reads a missing element.
      ASSERT_EQ(messages.size(), 2u);
      EXPECT_EQ(messages[1].content, "second");
      seen.push_back(messages.data());
    });
  }
  // Two reads of an unchanged list see the same storage: nothing was copied.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], seen[1]);
}

TEST(Session, CloneCarriesCountersAndPersistence) {
  auto src = NewSession("sys");
  src->Add(Msg("user", "hi"));
  src->Add(AssistantWithCalls(1));
  src->IncrementRewrite();
  // Version 3 and rewrite version 1 are the source's own counters at this point: two Adds and one
  // IncrementRewrite. Equality of the record compares the digest as a shared pointer, so the clone
  // must hold the same digest object and not an equal one.
  SessionPersistState persisted{"/tmp/s.jsonl", TranscriptDigest::Known(std::string(32, 'x')), 3, 1, 7, true,
                                true, PersistedTranscriptFile{1, 2, 30, 40, 3, true}};
  src->setPersisted(persisted);
  src->setNormalizedDirty(true);
  src->setWriteMessages([](const std::string&, const Messages&) { return WriteOutcome{true, {}}; });
  const auto state = src->StateVersion();

  auto same = CloneWithMessages(src.get(), src->Snapshot());
  // A storage-equal list leaves the version alone, so the clone stands at 3 messages, version 3,
  // rewrite version 1.
  EXPECT_EQ(same->StateVersion(), state);
  // The clone's list is a copy, never known to be the file's: its first save is whole.
  SessionPersistState without_file = persisted;
  without_file.file = {};
  EXPECT_EQ(same->persisted(), without_file);
  EXPECT_TRUE(same->normalizedDirty());
  EXPECT_FALSE(same->writeMessages());  // replaceable steps stay with the source

  // Only a tool call's diff differs: the lines differ, so the clone is one ahead.
  Messages changed = src->Snapshot();
  changed.back().tool_calls[0].diff = "+x\n";
  auto ahead = CloneWithMessages(src.get(), changed);
  // The same three messages and rewrite version, but version 4 instead of 3.
  EXPECT_EQ(ahead->StateVersion(),
            (Session::State{state.messages, state.version + 1, state.rewrite_version}));

  EXPECT_EQ(CloneWithMessages(nullptr, {}), nullptr);
  EXPECT_EQ(CloneWithMessagesIfCompatible(nullptr, {}), nullptr);
}

// Whether a session's first messages are still those of an earlier version: true
// across appends and edits of later messages, false across any other change, and
// never answered for a version older than edits a newer record let it forget.
TEST(Session, KeptPrefixSince) {
  auto s = NewSession("sys");
  s->Add(Msg("user", "hi"));
  // v1 is 1, taken when the session holds the system and user messages.
  const uint64_t v1 = s->StateVersion().version;
  s->Add(AssistantWithCalls(1));
  EXPECT_TRUE(s->keptPrefixSince(v1, 2));
  EXPECT_FALSE(s->keptPrefixSince(v1, 4)) << "more messages than the session holds";
  EXPECT_FALSE(s->keptPrefixSince(s->StateVersion().version + 1, 2)) << "a version still to come";

  diff::Change change;
  change.diff = "+x\n";
  s->setLastAssistantToolCallDiff(0, change);  // touches message 2
  // The edit touched index 2, so messages 0 and 1 are as they were and a count of 2 holds. A count
  // of 3 takes in the edited message and fails.
  EXPECT_TRUE(s->keptPrefixSince(v1, 2));
  EXPECT_FALSE(s->keptPrefixSince(v1, 3));
  // v2 is 3 and already includes the edit, so from here on the first three messages count as
  // unchanged.
  const uint64_t v2 = s->StateVersion().version;
  EXPECT_TRUE(s->keptPrefixSince(v2, 3));

  SessionPersistState record;
  record.version = v2;
  record.ok = true;
  // The record must carry v2: the session may then drop its memory of edits up to that version.
  // The price is that v1 can no longer be answered for, although its two messages never changed.
  s->setPersisted(record);  // the edit is in the record now
  s->Add(Msg("user", "more"));
  EXPECT_TRUE(s->keptPrefixSince(v2, 3));
  EXPECT_FALSE(s->keptPrefixSince(v1, 2)) << "older than what was forgotten";

  Messages replaced = s->Snapshot();
  // The list put back is equal to the old one, yet it counts as an edit from index 0. The answer
  // comes from remembered changes and not from comparing contents.
  s->ReplaceRewrite(replaced);
  EXPECT_FALSE(s->keptPrefixSince(v2, 1));
  // Asked about the current version there is no later change, so all four messages hold.
  EXPECT_TRUE(s->keptPrefixSince(s->StateVersion().version, 4));
}

TEST(Session, CloneIfCompatible) {
  auto src = NewSession("old system prompt");
  src->Add(Msg("user", "hi"));
  src->Add(Msg("assistant", "hello"));
  Messages history = src->Snapshot();

  Messages new_system = history;
  // The lists now differ as they stand but match once each loses its system message. The clone is
  // therefore made, holds the new prompt, and is one version ahead.
  new_system[0].content = "new system prompt";
  auto clone = CloneWithMessagesIfCompatible(src.get(), new_system);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->Snapshot()[0].content, "new system prompt");
  EXPECT_EQ(clone->StateVersion().version, src->StateVersion().version + 1);

  // A list that is only a prefix of the source's is refused, since compatibility needs equal
  // lengths.
  Messages shorter(history.begin(), history.end() - 1);
  EXPECT_EQ(CloneWithMessagesIfCompatible(src.get(), shorter), nullptr);

  Messages edited = history;
  // Only a leading system message may differ; one changed character in the user's message is
  // enough for a refusal.
  edited[1].content = "hi!";
  EXPECT_EQ(CloneWithMessagesIfCompatible(src.get(), edited), nullptr);
}

TEST(StorageEqual, PrefixesAndSystemMessages) {
  Messages a{Msg("system", "s1"), Msg("user", "u"), Msg("assistant", "x")};
  Messages b{Msg("system", "s2"), Msg("user", "u")};
  EXPECT_TRUE(messagesHavePrefix(a, a));
  EXPECT_TRUE(messagesHavePrefix(a, {}));
  // The shorter list can never start with the longer one.
  EXPECT_FALSE(messagesHavePrefix(b, a));
  EXPECT_FALSE(messagesHavePrefix(a, b));  // the system prompts differ
  // Without their system messages the lists are [u, x] and [u], so the second is a prefix of the
  // first.
  EXPECT_TRUE(messagesHavePrefixWithCompatibleSystem(a, b));
  EXPECT_EQ(messagesWithoutLeadingSystem(b).size(), 1u);
  EXPECT_EQ(messagesWithoutLeadingSystem({Msg("user", "u")}).size(), 1u);
  // The same two lists have lengths 2 and 1, so they are not compatible although one is a prefix
  // of the other.
  EXPECT_FALSE(messagesCompatibleForStorageBaseline(a, b));
  EXPECT_TRUE(messagesCompatibleForStorageBaseline({Msg("system", "s1"), Msg("user", "u")}, b));
  // Fields that differ only in what the line leaves out compare equal.
  Message with_empty = Msg("user", "u");
  with_empty.images = {};
  EXPECT_TRUE(messagesEqualForStorage(with_empty, Msg("user", "u")));
  Message cited = Msg("user", "u");
  // A citation is part of the transcript line, so it makes two messages with the same role and
  // text unequal.
  cited.memory_citations.push_back({"", "MEMORY.md", 1, 2, "", ""});
  EXPECT_FALSE(messagesEqualForStorage(cited, Msg("user", "u")));
}

}  // namespace
}  // namespace kestrune::agent
