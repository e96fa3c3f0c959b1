// The two-phase conversation truncate, its recovery at open, and the staged truncate:
// a crash at any step leaves, after the next open, either the whole conversation
// with every turn file or the cut conversation without the later turns.
#include <gtest/gtest.h>

#include "checkpoint/store.h"
#include "checkpoint/test_util.h"
#include "fileutil/test_util.h"
#include "i18n/messages.h"
#include "i18n/testing.h"

namespace kestrune::checkpoint {
namespace {

using fileutil::testing::Exists;
using fileutil::testing::ListNames;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;
using testing::FaultPlan;

// Eight messages, two to a turn, so turn t begins at message 2 * t. The cut text below is a byte
// prefix of this one, which the prefix cases of the decision table build on.
constexpr std::string_view kFull = "m0\nm1\nm2\nm3\nm4\nm5\nm6\nm7\n";
constexpr std::string_view kCut = "m0\nm1\nm2\nm3\n";  // turn 2 began at message 4

// The store directory and the transcript sit side by side in one temporary directory. A test can
// therefore drop a Store, change either of them on disk and open again, which runs the recovery
// under test.
class Truncate : public ::testing::Test {
 protected:
  std::string dir() const { return tmp_.Join("s.ckpt"); }
  std::string transcript() const { return tmp_.Join("s.jsonl"); }

  // Installs the plain fast operations. A test that wants faults swaps them in on the opened
  // store, so the recovery done while opening runs undisturbed even after a simulated crash.
  std::unique_ptr<Store> Open(std::string transcript_path) {
    StoreOptions options;
    options.ops = testing::FastOps();
    return Store::NewWithTranscriptAndLease(dir(), tmp_.path(), std::move(transcript_path), nullptr,
                                            std::move(options));
  }
  std::unique_ptr<Store> Open() { return Open(transcript()); }

  // Turns 0 to 3 (two messages each) and the full transcript.
  std::unique_ptr<Store> Scenario() {
    // The crash sweeps call this many times in one test. What the previous run left in the
    // directory must go, and the transcript is written back in full, or a run would start from the
    // last crash.
    std::filesystem::remove_all(dir());
    WriteFileOrDie(transcript(), std::string(kFull), 0600);
    auto store = Open();
    // The turns begin at messages 0, 2, 4 and 6. Truncating from turn 2 thus matches a transcript
    // cut to four lines.
    for (int t = 0; t < 4; t++) EXPECT_TRUE(store->BeginLeaseHeld(t, "p", 2 * t).ok());
    return store;
  }

  // The turns as the store lists them in memory; TurnFiles gives the disk's side of the same
  // question.
  std::vector<int64_t> Turns(const Store& s) const {
    std::vector<int64_t> out;
    for (const auto& m : s.List()) out.push_back(m.turn);
    return out;
  }
  // Staged and intent files do not pass the canonical name check, so a turn moved aside counts as
  // missing here.
  std::vector<std::string> TurnFiles() const {
    std::vector<std::string> out;
    for (const auto& name : ListNames(dir())) {
      if (canonicalCheckpointTurn(name)) out.push_back(name);
    }
    return out;
  }
  // Matches the prefix alone, so intents, markers, stages and foreign look-alikes are all
  // reported. An empty list means that a transaction left nothing behind.
  std::vector<std::string> TruncateFiles() const {
    std::vector<std::string> out;
    for (const auto& name : ListNames(dir())) {
      if (name.starts_with(".truncate-")) out.push_back(name);
    }
    return out;
  }
  // The history marks describe exactly the turns that are there: nothing is missing.
  static void ExpectCompleteThrough(const Store& s, int64_t last) {
    auto view = s.Journal();
    EXPECT_TRUE(view.history_complete);
    EXPECT_EQ(view.high_watermark, last);
    EXPECT_EQ(view.history_gap_through, -1);
  }
  // Checks the store's list, the files and the journal marks together, since a recovery could put
  // one of them right and leave another wrong.
  void ExpectWhole(const Store& s) {
    EXPECT_EQ(Turns(s), (std::vector<int64_t>{0, 1, 2, 3}));
    EXPECT_EQ(TurnFiles(),
              (std::vector<std::string>{"turn-0.json", "turn-1.json", "turn-2.json", "turn-3.json"}));
    ExpectCompleteThrough(s, 3);
  }
  // The watermark has to fall to 1 with the turns. If it stayed at 3, turns 2 and 3 would read as
  // a gap in the history.
  void ExpectCut(const Store& s) {
    EXPECT_EQ(Turns(s), (std::vector<int64_t>{0, 1}));
    EXPECT_EQ(TurnFiles(), (std::vector<std::string>{"turn-0.json", "turn-1.json"}));
    ExpectCompleteThrough(s, 1);
  }

  TempDir tmp_;
};

// The order is prepare, rewrite the transcript, mark it committed, truncate. The checks in between
// pin what the store refuses while the intent is pending.
TEST_F(Truncate, CommittedCutDropsTheLaterTurns) {
  auto store = Scenario();
  uint64_t generation = store->Journal().generation;
  auto prep = store->PrepareTruncate(2, TranscriptIdentityOf(kFull), TranscriptIdentityOf(kCut));
  ASSERT_TRUE(prep) << prep.error().Text();
  // Preparing writes the intent and nothing else: no stage or marker exists yet, so the turn files
  // are still in their places.
  EXPECT_EQ(TruncateFiles(), std::vector<std::string>{truncateIntentName(prep->id)});
  // A pending intent blocks a new turn, and the message names the transaction that holds the
  // store.
  EXPECT_EQ(store->BeginLeaseHeld(4, "p", 8).Text(),
            Sprintf("checkpoint mutation blocked: truncate transaction %s is pending", prep->id));
  // A second prepare is refused as well, even with the very same two identities.
  EXPECT_FALSE(store->PrepareTruncate(2, prep->before, prep->after));
  // The transcript is rewritten before the mark, because the mark records that its cut version is
  // already in place.
  WriteFileOrDie(transcript(), std::string(kCut), 0600);
  ASSERT_TRUE(store->MarkTruncateTranscriptCommitted(*prep).ok());
  ASSERT_TRUE(store->MarkTruncateTranscriptCommitted(*prep).ok());  // again: the same record
  ASSERT_TRUE(store->TruncatePrepared(*prep).ok());
  ExpectCut(*store);
  EXPECT_EQ(TruncateFiles(), std::vector<std::string>{});
  // The whole transaction raises the generation by one, although it took a prepare, two marks and
  // a truncate.
  EXPECT_EQ(store->Journal().generation, generation + 1);
  EXPECT_TRUE(store->MutationError().ok());
  // The highest turn left is 1, so the number of the first dropped turn is free for use again.
  EXPECT_EQ(store->NextTurn(), 2);
  // Resolving again finds no intent; aborting then succeeds.
  auto again = store->ResolvePreparedTruncate(*prep);
  // With the intent file gone there is no record to judge the transcript by, so the answer is
  // indeterminate with the read error, not a repeat of the earlier commit.
  EXPECT_EQ(again.authority, kTruncateIndeterminate);
  EXPECT_TRUE(again.err.Text().starts_with("read checkpoint truncate intent: "));
  EXPECT_TRUE(store->AbortPreparedTruncate(*prep).ok());
}

// Covers the way back: first an intent whose transcript was never rewritten, then one already
// marked committed whose transcript is restored.
TEST_F(Truncate, UnchangedTranscriptIsCompensatedAndAborted) {
  auto store = Scenario();
  auto prep = store->PrepareTruncate(2, TranscriptIdentityOf(kFull), TranscriptIdentityOf(kCut));
  ASSERT_TRUE(prep);
  // The transcript still equals the before side, so nothing may be dropped. The result is an error
  // that carries its authority, which lets a caller tell this case from a failed truncate.
  Error err = store->TruncatePrepared(*prep);
  EXPECT_EQ(err.Text(), "checkpoint truncate intent resolved as unchanged");
  EXPECT_EQ(TruncateAuthorityOf(err), kTruncateUnchanged);
  ExpectWhole(*store);
  EXPECT_TRUE(store->AbortPreparedTruncate(*prep).ok());
  EXPECT_TRUE(store->MutationError().ok());

  // A committed intent may be aborted only once the transcript is exactly back.
  auto second = store->PrepareTruncate(2, TranscriptIdentityOf(kFull), TranscriptIdentityOf(kCut));
  ASSERT_TRUE(second);
  WriteFileOrDie(transcript(), std::string(kCut), 0600);
  ASSERT_TRUE(store->MarkTruncateTranscriptCommitted(*second).ok());
  // The transcript holds the cut text here, so aborting would leave turns 2 and 3 without their
  // messages.
  EXPECT_EQ(store->AbortPreparedTruncate(*second).Text(),
            "committed checkpoint truncate intent is not exactly compensated");
  WriteFileOrDie(transcript(), std::string(kFull), 0600);
  // The hand-written marker stands for a truncate that had begun to move files. Even with the
  // transcript back in full, the abort is refused until that marker is gone.
  WriteFileOrDie(dir() + "/" + truncateMarkerName(second->id), "committed\n", 0600);
  EXPECT_EQ(store->AbortPreparedTruncate(*second).Text(),
            "committed checkpoint truncate intent has staged mutation evidence");
  std::filesystem::remove(dir() + "/" + truncateMarkerName(second->id));
  EXPECT_TRUE(store->AbortPreparedTruncate(*second).ok());
  ExpectWhole(*store);
  EXPECT_EQ(TruncateFiles(), std::vector<std::string>{});
}

// With neither a directory nor a transcript path, the same calls must work from memory alone.
TEST_F(Truncate, MemoryOnlyStore) {
  auto store = Store::NewWithTranscriptAndLease("", tmp_.path(), "", nullptr);
  for (int t = 0; t < 3; t++) ASSERT_TRUE(store->BeginLeaseHeld(t, "p", t).ok());
  auto prep = store->PrepareTruncate(1, TranscriptIdentityOf("a"), TranscriptIdentityOf(""));
  ASSERT_TRUE(prep);
  EXPECT_TRUE(validTruncatePreparation(*prep));
  EXPECT_TRUE(store->MarkTruncateTranscriptCommitted(*prep).ok());
  // Resolving carries the decision out and does not just report it: without any TruncatePrepared
  // call, turns 1 and 2 are gone at the next check.
  auto resolved = store->ResolvePreparedTruncate(*prep);
  EXPECT_EQ(resolved.authority, kTruncateCommitted);
  EXPECT_EQ(Turns(*store), std::vector<int64_t>{0});
  EXPECT_TRUE(store->AbortPreparedTruncate(*prep).ok());
}

// A prepared record needs the transcript to equal one side exactly. Once marked committed, it is
// enough that the transcript begins with the after side, since new messages may have followed the
// cut.
TEST(TruncateDecision, Table) {
  auto id = [](std::string_view s) { return TranscriptIdentityOf(s); };
  // An empty after side is a prefix of any text, so "anything" counts as committed after the mark
  // but is undecided before it. When both sides are "same", the decision breaks the tie: unchanged
  // while prepared, committed after the mark.
  struct Case {
    std::string_view decision, transcript, before, after, want;
  } cases[] = {
      {kTruncatePrepared, kFull, kFull, kCut, kTruncateUnchanged},
      {kTruncatePrepared, kCut, kFull, kCut, kTruncateCommitted},
      {kTruncatePrepared, "m0\nm1\nm2\nm3\nnew\n", kFull, kCut,
       kTruncateIndeterminate},  // grew before the mark
      {kTruncatePrepared, "other", kFull, kCut, kTruncateIndeterminate},
      {kTruncateTranscriptCommitted, "m0\nm1\nm2\nm3\nnew\n", kFull, kCut, kTruncateCommitted},
      {kTruncateTranscriptCommitted, kFull, kFull, "m0\nmX\n", kTruncateIndeterminate},
      {kTruncatePrepared, "same", "same", "same", kTruncateUnchanged},
      {kTruncateTranscriptCommitted, "same", "same", "same", kTruncateCommitted},
      {kTruncateTranscriptCommitted, "anything", kFull, "", kTruncateCommitted},
      {kTruncatePrepared, "anything", kFull, "", kTruncateIndeterminate},
      {kTruncatePrepared, "", kFull, "", kTruncateCommitted},
  };
  for (const auto& c : cases) {
    TruncateIntentRecord record{
        1, std::string(c.decision), {std::string(48, 'a'), 2, id(c.before), id(c.after)}};
    auto got = preparedTruncateAuthority(c.transcript, record);
    EXPECT_EQ(got.authority, c.want) << c.decision << " " << c.transcript;
    // An error comes with the indeterminate answer and with no other, so a caller may test either
    // one.
    EXPECT_EQ(got.err.ok(), c.want != kTruncateIndeterminate);
  }
}

// The decoder is strict: an unknown member, trailing JSON, another version or decision, or an id
// that differs from the expected one is refused, each with its exact wording.
TEST(TruncateDecision, IntentDecoding) {
  std::string id(48, 'b');
  TruncatePreparation prep{id, 1, TranscriptIdentityOf("x"), TranscriptIdentityOf("")};
  std::string good = encodeTruncateIntentRecord({1, "prepared", prep});
  ASSERT_TRUE(decodeTruncateIntentRecord(good, id));
  // Changes the first occurrence of from in the valid record, so a case differs from it in one
  // place. The text must occur there: std::string::replace throws when find returned npos.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string bytes, id, want;
  } cases[] = {
      {with("\"version\":1", "\"version\":1,\"extra\":1"), id,
       "decode truncate intent: json: unknown field \"extra\""},
      {good + "{}", id, "decode truncate intent: unexpected trailing JSON value"},
      {with("\"version\":1", "\"version\":2"), id, "unsupported truncate intent version 2"},
      {with("\"prepared\"", "\"committed\""), id, "unsupported truncate intent decision \"committed\""},
      {good, std::string(48, 'c'), "truncate intent identity is invalid"},
  };
  for (const auto& c : cases) {
    auto got = decodeTruncateIntentRecord(c.bytes, c.id);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // A digest is 64 lower-case hex digits and a size is not negative. Upper case, 63 digits and
  // size -1 fail, while size 0 with a well-formed digest passes.
  EXPECT_FALSE(validTranscriptIdentity({0, std::string(64, 'A')}));
  EXPECT_FALSE(validTranscriptIdentity({0, std::string(63, 'a')}));
  EXPECT_FALSE(validTranscriptIdentity({-1, std::string(64, 'a')}));
  EXPECT_TRUE(validTranscriptIdentity({0, std::string(64, 'a')}));
}

// The controller's whole sequence (prepare, rewrite the transcript, mark, truncate),
// cut off at every file operation, its own transcript write counted as one.
TEST_F(Truncate, CrashAtEveryStepOfTheTwoPhaseTruncate) {
  // Scenario runs before the faulty operations are installed, so the crash position counts from
  // the prepare and not from the set-up.
  auto run = [&](std::shared_ptr<FaultPlan> plan) {
    auto store = Scenario();
    store->SetPersistenceOpsForTest(testing::FaultyOps(plan));
    auto prep = store->PrepareTruncate(2, TranscriptIdentityOf(kFull), TranscriptIdentityOf(kCut));
    if (!prep) return;
    // The transcript is written past the store's operations, so the plan cannot see that step and
    // it is counted by hand. A run that stops here leaves the full transcript beside the intent.
    if (plan->mode == FaultPlan::Mode::kCrash && plan->calls++ >= plan->crash_at) return;
    WriteFileOrDie(transcript(), std::string(kCut), 0600);
    // An Error tests true when it holds a failure, so a failed mark ends the run before the
    // truncate, as a stopped process would.
    if (store->MarkTruncateTranscriptCommitted(*prep)) return;
    store->TruncatePrepared(*prep);
  };
  auto counting = testing::Counting();
  run(counting);
  int calls = counting->calls;
  // Guards the sweep: if the operations were not really counted, the loop below would run a few
  // times and prove nothing.
  ASSERT_GT(calls, 5);
  int whole = 0, cut = 0;
  for (int k = 0; k <= calls; k++) {
    SCOPED_TRACE(Sprintf("crash at call %d of %d", k, calls));
    run(testing::Crashing(k));
    auto reopened = Open();
    ASSERT_TRUE(reopened->MutationError().ok()) << reopened->MutationError().Text();
    // The transcript alone tells which outcome is right. Once it is rewritten, the turns must be
    // cut even if the crash came before the mark, because it then equals the after side exactly.
    if (ReadFileOrDie(transcript()) == kFull) {
      ExpectWhole(*reopened);
      whole++;
    } else {
      EXPECT_EQ(ReadFileOrDie(transcript()), kCut);
      ExpectCut(*reopened);
      cut++;
    }
    EXPECT_EQ(TruncateFiles(), std::vector<std::string>{});
  }
  // Both outcomes have to turn up, or the sweep missed the crashes on one side of the transcript's
  // rewrite.
  EXPECT_GT(whole, 0);
  EXPECT_GT(cut, 0);
}

// When the evidence does not settle on one side, opening must change nothing: the store refuses
// mutations but still lists its turns.
TEST_F(Truncate, RecoveryThatCannotDecideBlocksTheStore) {
  struct Case {
    std::string name;
    std::string transcript_path;
    std::function<void(const TruncatePreparation&)> damage;
    std::string want;
  } cases[] = {
      {"transcript changed otherwise", transcript(),
       [&](const TruncatePreparation&) { WriteFileOrDie(transcript(), "someone else\n", 0600); },
       "validate transcript for truncate intent %s: transcript matches neither side of checkpoint truncate "
       "intent"},
      {"no transcript authority", "", [](const TruncatePreparation&) {},
       "checkpoint truncate intents require transcript authority"},
      {"two intents", transcript(),
       [&](const TruncatePreparation&) {
         // The refusal comes from the number of intents, not from this one's body, which is no
         // valid record.
         WriteFileOrDie(dir() + "/" + truncateIntentName(std::string(48, 'e')), "{}", 0600);
       },
       "ambiguous checkpoint truncate recovery: found 2 intents, want exactly 1"},
  };
  for (const auto& c : cases) {
    TruncatePreparation prep;
    {
      // The store is destroyed at the end of this block, so the damage falls between two openings
      // as it would between two processes.
      auto store = Scenario();
      auto prepared = store->PrepareTruncate(2, TranscriptIdentityOf(kFull), TranscriptIdentityOf(kCut));
      ASSERT_TRUE(prepared);
      prep = *prepared;
    }
    c.damage(prep);
    // Taken after the damage and before the reopening, so the later comparison shows what recovery
    // itself did to the directory.
    auto files = ListNames(dir());
    auto reopened = Open(c.transcript_path);
    Error err = reopened->MutationError();
    EXPECT_TRUE(err.Is(kErrRecoveryBlocked)) << c.name;
    // Only the first case names the transaction, whose id is known no sooner than the prepare; the
    // other texts are used as they are.
    std::string want = c.want.find("%s") == std::string::npos ? c.want : Sprintf(c.want, prep.id);
    EXPECT_EQ(err.Text(), "checkpoint recovery blocked: recover checkpoint state: " + want) << c.name;
    EXPECT_EQ(ListNames(dir()), files) << c.name;
    ExpectWhole(*reopened);
  }
}

// An intent file with a member this program never writes blocks the store at open,
// and the refusal reads in the interface's language of the moment it is shown: the
// frames and the decoder's words said, the member's name as the file has it. Nothing
// of the journal is touched.
TEST_F(Truncate, AnIntentWithAnUnknownMemberBlocksTheStoreInEachLanguage) {
  // The third member's name holds a quote and format verbs. It must reach the message as data,
  // neither cut at the quote nor expanded by a formatting step.
  struct Case {
    std::string name, from, to, member;
  } cases[] = {
      {"a member of the intent", "\"version\":1", "\"version\":1,\"note\":\"kept by hand\"", "note"},
      {"a member of a side's identity", "\"before\":{", "\"before\":{\"mtime\":7,", "mtime"},
      {"a name of the decoder's own words", "\"version\":1", "\"version\":1,\"%s\\\" of type %w\":0",
       "%s\" of type %w"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TruncatePreparation prep;
    {
      auto store = Scenario();
      auto prepared = store->PrepareTruncate(2, TranscriptIdentityOf(kFull), TranscriptIdentityOf(kCut));
      ASSERT_TRUE(prepared);
      prep = *prepared;
    }
    const std::string intent = dir() + "/" + truncateIntentName(prep.id);
    std::string bytes = ReadFileOrDie(intent);
    // Stops with the file's bytes when the text to replace is absent, before replace would throw.
    ASSERT_NE(bytes.find(c.from), std::string::npos) << bytes;
    bytes.replace(bytes.find(c.from), c.from.size(), c.to);
    WriteFileOrDie(intent, bytes, 0600);
    const auto files = ListNames(dir());
    auto reopened = Open();
    // The name appears quoted, so the quote inside the third one is escaped in the expected text.
    const std::string name = Sprintf("%q", c.member);
    const struct {
      const i18n::Messages& language;
      std::string want;
    } said[] = {
        {i18n::English(), "checkpoint recovery blocked: recover checkpoint state: validate truncate intent " +
                              prep.id + ": decode truncate intent: json: unknown field " + name},
        {i18n::SimplifiedChinese(),
         "检查点的恢复受阻：恢复检查点的状态：检查截断记录 " + prep.id + "：解码截断记录：json：未知字段 " + name},
        {i18n::TraditionalChinese(),
         "檢查點的復原受阻：復原檢查點的狀態：檢查截斷記錄 " + prep.id + "：解碼截斷記錄：json：未知欄位 " + name},
    };
    for (const auto& l : said) {
      // One reopened store answers in three languages in turn, so its error cannot have been fixed
      // as text while opening. The scope must cover both the fetching and the reading of the
      // error.
      i18n::testing::ScopedInterface in(l.language);
      const Error err = reopened->MutationError();
      EXPECT_TRUE(err.Is(kErrRecoveryBlocked));
      EXPECT_EQ(err.Text(), l.want);
    }
    EXPECT_EQ(ListNames(dir()), files);
    // The list of names would not show a rewritten file, so the intent's bytes are compared too.
    EXPECT_EQ(ReadFileOrDie(intent), bytes);
    ExpectWhole(*reopened);
  }
}

// TruncateFrom has no intent and no transcript rewrite to decide by. The staged files and their
// marker alone must bring an interrupted run to one of the two outcomes.
TEST_F(Truncate, StagedTruncateCrashAtEveryStep) {
  auto run = [&](std::shared_ptr<FaultPlan> plan) {
    auto store = Scenario();
    store->SetPersistenceOpsForTest(testing::FaultyOps(plan));
    return store->TruncateFrom(2);
  };
  auto counting = testing::Counting();
  ASSERT_TRUE(run(counting).ok());
  ASSERT_EQ(TruncateFiles(), std::vector<std::string>{});
  int calls = counting->calls;
  int whole = 0, cut = 0;
  for (int k = 0; k <= calls; k++) {
    SCOPED_TRACE(Sprintf("crash at call %d of %d", k, calls));
    run(testing::Crashing(k));
    auto reopened = Open();
    ASSERT_TRUE(reopened->MutationError().ok()) << reopened->MutationError().Text();
    // Any count but four is held to the full set of cut checks, so a store left with three turns
    // fails.
    if (reopened->List().size() == 4) {
      ExpectWhole(*reopened);
      whole++;
    } else {
      ExpectCut(*reopened);
      cut++;
    }
    EXPECT_EQ(TruncateFiles(), std::vector<std::string>{});
  }
  EXPECT_GT(whole, 0);
  EXPECT_GT(cut, 0);
}

TEST_F(Truncate, StagesAtOpen) {
  auto store = Scenario();
  // The store is closed first, so the files staged by hand below are met by the next opening
  // alone.
  store.reset();
  std::string committed(48, '1'), open_id(48, '2');
  // A committed transaction: its stage and marker go.
  std::filesystem::rename(dir() + "/turn-3.json", dir() + "/" + truncateStageName(committed, "turn-3.json"));
  // The marker makes the difference: with it turn 3 stays dropped, while turn 2, staged under the
  // other id without one, returns.
  WriteFileOrDie(dir() + "/" + truncateMarkerName(committed), "committed\n", 0600);
  // Without a marker: moved back, or deleted when the turn file exists again.
  std::filesystem::rename(dir() + "/turn-2.json", dir() + "/" + truncateStageName(open_id, "turn-2.json"));
  // The stage holds a copy of a turn that is still in place, so it must be deleted and turn-1.json
  // left alone.
  std::filesystem::copy_file(dir() + "/turn-1.json", dir() + "/" + truncateStageName(open_id, "turn-1.json"));
  // Not ours: an id with upper-case digits, and one too short.
  std::string foreign_upper = ".truncate-" + std::string(48, 'A') + ".turn-0.json";
  std::string foreign_short = ".truncate-abc.turn-0.json";
  // These share the prefix but not the form of an id, 48 lower-case hex digits, so recovery must
  // leave them where they are.
  WriteFileOrDie(dir() + "/" + foreign_upper, "x", 0600);
  WriteFileOrDie(dir() + "/" + foreign_short, "x", 0600);
  auto reopened = Open();
  EXPECT_TRUE(reopened->MutationError().ok());
  EXPECT_EQ(Turns(*reopened), (std::vector<int64_t>{0, 1, 2}));
  // Upper-case letters sort before lower-case ones, hence this order of the two names.
  EXPECT_EQ(TruncateFiles(), (std::vector<std::string>{foreign_upper, foreign_short}));
}

}  // namespace
}  // namespace kestrune::checkpoint
