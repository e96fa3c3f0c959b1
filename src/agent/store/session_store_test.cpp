#include "agent/store/session_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "agent/store/branch_meta.h"
#include "agent/store/session_store_io.h"
#include "agent/store/session_store_test_util.h"
#include "agent/store/transcript_digest.h"
#include "base/hash.h"
#include "base/strings.h"
#include "fileutil/temp_file.h"
#include "fileutil/test_util.h"

namespace kestrune::agent {
namespace {

using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;
using testing::Helper;
using testing::Msg;

int64_t revisionOf(const std::string& path) {
  return LoadBranchMeta(path)->meta.revision;
}

SessionPtr loaded(const std::string& path) {
  auto s = LoadSession(path);
  EXPECT_TRUE(s) << s.error().Text();
  return s ? *s : NewSession("");
}

class SessionStoreTest : public ::testing::Test {
 protected:
  // A file holding system, user and assistant messages, saved once.
  void SetUp() override {
    auto s = NewSession("sys");
    s->Add(Msg("user", "hello <b> & co"));
    s->Add(Msg("assistant", "hi"));
    ASSERT_FALSE(Save(*s, path_));
  }
  TempDir dir_;
  std::string path_ = dir_.Join("sessions/s.jsonl");
};

TEST_F(SessionStoreTest, NewFileHasItsDirectoryTranscriptAndRevisionOne) {
  EXPECT_EQ(ReadFileOrDie(path_),
            "{\"role\":\"system\",\"content\":\"sys\"}\n"
            "{\"role\":\"user\",\"content\":\"hello \\u003cb\\u003e \\u0026 co\"}\n"
            "{\"role\":\"assistant\",\"content\":\"hi\"}\n");
  EXPECT_EQ(fileutil::testing::ModeOf(path_), 0600);
  auto meta = LoadBranchMeta(path_)->meta;
  EXPECT_EQ(meta.revision, 1);
  EXPECT_EQ(meta.writer_id, sessionWriterID());
  EXPECT_EQ(meta.content_digest, Sha256Hex(ReadFileOrDie(path_)));
  auto identity = SessionTranscriptIdentity(loaded(path_)->Snapshot());
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->size, static_cast<int64_t>(ReadFileOrDie(path_).size()));
  EXPECT_EQ(identity->digest, meta.content_digest);
}

TEST_F(SessionStoreTest, SnapshotFastPathSkipsTheDiskUntilSomethingChanges) {
  auto s = loaded(path_);
  s->Add(Msg("user", "more"));
  ASSERT_FALSE(SaveSnapshot(*s, path_));
  EXPECT_EQ(revisionOf(path_), 2);
  // The second save may not touch any file: a damaged transcript would fail it.
  WriteFileOrDie(path_, "garbage");
  ASSERT_FALSE(SaveSnapshot(*s, path_));
  EXPECT_EQ(ReadFileOrDie(path_), "garbage");
  EXPECT_EQ(revisionOf(path_), 2);
  // A rewrite counter change alone ends the fast path: now the file is read.
  s->IncrementRewrite();
  EXPECT_TRUE(strings::HasPrefix(SaveSnapshot(*s, path_).Text(), "decode " + path_));
}

// A save records as written only the state whose messages it wrote: messages added
// while it encodes are left for the next save, which then cannot take the fast
// path past them.
TEST_F(SessionStoreTest, SavesBesideAddsRecordOnlyWhatTheyWrote) {
  auto s = loaded(path_);
  for (int i = 0; i < 2000; ++i) s->Add(Msg("user", "filler " + std::to_string(i)));
  for (int round = 0; round < 100; ++round) {
    std::jthread adder([&] {
      for (int i = 0; i < 20; ++i) s->Add(Msg("assistant", "added " + std::to_string(i)));
    });
    ASSERT_FALSE(Save(*s, path_));
    adder.join();
    ASSERT_FALSE(SaveSnapshot(*s, path_));
    ASSERT_EQ(ReadFileOrDie(path_), *encodeSessionMessages(s->Snapshot())) << "round " << round;
  }
}

TEST_F(SessionStoreTest, LoadedSessionIsNotVerifiedAndAppendsPassTheCheck) {
  auto s = loaded(path_);
  EXPECT_FALSE(s->persisted().verified);
  EXPECT_EQ(s->persisted().revision, 1);
  EXPECT_EQ(s->StateVersion(), (Session::State{3, 0, 0}));
  ASSERT_FALSE(SaveSnapshot(*s, path_));  // unchanged: runs the full check and writes
  EXPECT_EQ(revisionOf(path_), 2);
  s->Add(Msg("user", "again"));
  ASSERT_FALSE(SaveSnapshot(*s, path_));
  EXPECT_EQ(revisionOf(path_), 3);
}

TEST_F(SessionStoreTest, ConflictKindsBetweenCopiesOfOneFile) {
  auto first = loaded(path_);
  auto second = loaded(path_);
  auto third = loaded(path_);
  first->Add(Msg("user", "first"));
  ASSERT_FALSE(SaveSnapshot(*first, path_));

  second->Add(Msg("user", "second"));
  Error diverged = SaveSnapshot(*second, path_);
  ASSERT_TRUE(diverged.Is(kErrSessionSnapshotConflict));
  EXPECT_EQ(diverged.Text(),
            "session snapshot conflicts with newer transcript: " + path_ +
                " diverged on disk (4 messages, revision 2) from snapshot (4 messages, revision 1)");
  EXPECT_EQ(diverged.As<SessionSnapshotConflictError>()->kind, "diverged");

  Error stale = SaveSnapshot(*third, path_);
  ASSERT_NE(stale.As<SessionSnapshotConflictError>(), nullptr);
  EXPECT_EQ(stale.Text(), "session snapshot conflicts with newer transcript: " + path_ +
                              " has 4 messages at revision 2; stale snapshot has 3 messages from revision 1");
  // Nothing was written, and the sessions keep their messages.
  EXPECT_EQ(loaded(path_)->Snapshot().back().content, "first");
  EXPECT_EQ(second->Snapshot().back().content, "second");

  // A plain save overwrites and raises the revision above the file's.
  ASSERT_FALSE(Save(*second, path_));
  EXPECT_EQ(revisionOf(path_), 3);
}

TEST_F(SessionStoreTest, RewriteOverOwnStateAndOverAnotherWriter) {
  auto mine = loaded(path_);
  auto compacted = mine->Snapshot();
  compacted.erase(compacted.begin() + 1);
  mine->ReplaceRewrite(compacted);
  ASSERT_FALSE(SaveSnapshot(*mine, path_));  // rewrote after persisting, nobody wrote since

  auto other = loaded(path_);
  other->Add(Msg("user", "other"));
  ASSERT_FALSE(SaveSnapshot(*other, path_));
  auto again = mine->Snapshot();
  again.pop_back();
  mine->ReplaceRewrite(again);
  Error err = SaveRewrite(*mine, path_);
  EXPECT_TRUE(err.Is(kErrSessionSnapshotConflict)) << err.Text();
}

TEST_F(SessionStoreTest, ReplacedSystemPromptIsNoConflict) {
  auto s = loaded(path_);
  auto messages = s->Snapshot();
  messages[0].content = "a new system prompt";
  messages.push_back(Msg("user", "next"));
  s->Replace(messages);
  ASSERT_FALSE(SaveSnapshot(*s, path_));
  EXPECT_EQ(loaded(path_)->Snapshot()[0].content, "a new system prompt");
}

// The check compares the file's bytes with the new encoding before it decodes
// anything; the same history in any other form still passes, another does not.
TEST_F(SessionStoreTest, HistoryOnDiskInAnyFormPassesTheCheck) {
  const std::string canonical = ReadFileOrDie(path_);
  struct Case {
    std::string name;
    std::string file;
    bool conflict;
  } cases[] = {
      {"as saved", canonical, false},
      {"no last line feed", canonical.substr(0, canonical.size() - 1), false},
      {"CRLF", strings::ReplaceAll(canonical, "\n", "\r\n"), false},
      {"by hand",
       " { \"content\": \"sys\", \"role\": \"system\" }\n{\"role\":\"user\",\"content\":\"hello <b> & co\","
       "\"future\":1}\n\n{\"ROLE\":\"assistant\",\"content\":\"hi\"}",
       false},
      {"another history", strings::ReplaceAll(canonical, "hi", "hey"), true},
  };
  for (const auto& c : cases) {
    WriteFileOrDie(path_, c.file);
    auto s = NewSession("sys");
    s->Add(Msg("user", "hello <b> & co"));
    s->Add(Msg("assistant", "hi"));
    s->Add(Msg("user", "next"));
    Error err = SaveSnapshot(*s, path_);
    if (c.conflict) {
      EXPECT_EQ(err.As<SessionSnapshotConflictError>()->kind, kConflictDiverged) << c.name;
      EXPECT_EQ(ReadFileOrDie(path_), c.file) << c.name;
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_EQ(ReadFileOrDie(path_), *encodeSessionMessages(s->Snapshot())) << c.name;
    }
  }
}

// Invalid UTF-8 is written as \ufffd, which reads back as U+FFFD: the file is not
// the encoding of what it decodes to, yet it is exactly what this session wrote.
TEST_F(SessionStoreTest, InvalidUtf8TextsSaveOverTheirOwnFile) {
  auto s = NewSession("sys");
  s->Add(Msg("user", "tool bytes \xFF\xFE end"));
  ASSERT_FALSE(Save(*s, path_));
  s->Add(Msg("assistant", "ok"));
  Error appended = SaveSnapshot(*s, path_);
  EXPECT_FALSE(appended) << appended.Text();
  auto compacted = s->Snapshot();
  compacted.erase(compacted.begin() + 1);
  s->ReplaceRewrite(compacted);
  Error rewritten = SaveSnapshot(*s, path_);
  EXPECT_FALSE(rewritten) << rewritten.Text();
  EXPECT_EQ(revisionOf(path_), 4);

  // A copy loaded from the file holds U+FFFD and passes by its decoded history.
  auto other = NewSession("sys");
  other->Add(Msg("user", "tool bytes \xFF\xFE end"));
  ASSERT_FALSE(Save(*other, path_));
  auto copy = loaded(path_);
  copy->Add(Msg("user", "from the copy"));
  EXPECT_FALSE(SaveSnapshot(*copy, path_));
}

// A load records the digest of the messages' encoding, which is the hash of the
// file's bytes when the file is in that encoding; long transcripts are hashed
// beside the decoding and beside the write.
TEST_F(SessionStoreTest, DigestsOfLoadsAndLongSaves) {
  WriteFileOrDie(path_, "{ \"role\": \"user\", \"content\": \"spaced\" }\n");
  auto spaced = loaded(path_);
  EXPECT_EQ(spaced->persisted().digest->Get(), Sha256(*encodeSessionMessages(spaced->Snapshot())));

  auto s = NewSession("sys");
  for (int i = 0; i < 300; ++i) s->Add(Msg(i % 2 ? "assistant" : "user", std::string(10000, 'a' + i % 26)));
  ASSERT_FALSE(Save(*s, path_));
  std::string file = ReadFileOrDie(path_);
  ASSERT_GT(file.size(), size_t{2} << 20);  // long enough to be hashed beside the other steps
  EXPECT_EQ(LoadBranchMeta(path_)->meta.content_digest, Sha256Hex(file));
  EXPECT_EQ(s->persisted().digest->Get(), Sha256(file));
  auto copy = loaded(path_);
  EXPECT_EQ(copy->persisted().digest->Get(), Sha256(file));
  copy->Add(Msg("user", "more"));
  ASSERT_FALSE(SaveSnapshot(*copy, path_));
  EXPECT_EQ(LoadBranchMeta(path_)->meta.content_digest, Sha256Hex(ReadFileOrDie(path_)));
  s->Add(Msg("user", "stale"));
  EXPECT_TRUE(SaveSnapshot(*s, path_).Is(kErrSessionSnapshotConflict));
}

// A save whose bytes begin with those of the session's last save or load hashes
// only what it adds; whichever way each save went, the sidecar and the record hold
// the digest of the file as written.
TEST_F(SessionStoreTest, EverySaveRecordsItsFilesDigest) {
  auto first = NewSession("sys");
  for (int i = 0; i < 300; ++i)
    first->Add(Msg(i % 2 ? "assistant" : "user", std::string(10000, 'a' + i % 26)));
  ASSERT_FALSE(Save(*first, path_));
  auto s = loaded(path_);  // over a megabyte: hashed on a worker

  struct Step {
    const char* what;
    std::function<void(Session&)> change;
    Error (*save)(Session&, std::string_view);
  } steps[] = {
      {"an append after the load", [](Session& x) { x.Add(Msg("user", "one")); }, SaveSnapshot},
      {"an append after a save", [](Session& x) { x.Add(Msg("user", "two")); }, SaveSnapshot},
      {"a byte changed in place",
       [](Session& x) {
         Messages m = x.Snapshot();
         m[1].content[5] = '!';
         x.Replace(std::move(m));  // the rewrite counter stays
       },
       Save},
      {"nothing changed", [](Session&) {}, Save},
      {"a shorter history",
       [](Session& x) {
         Messages m = x.Snapshot();
         m.resize(3);
         x.ReplaceRewrite(std::move(m));
       },
       SaveRewrite},
      {"an append after the rewrite", [](Session& x) { x.Add(Msg("assistant", "three")); }, SaveSnapshot},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change(*s);
    ASSERT_FALSE(step.save(*s, path_));
    std::string file = ReadFileOrDie(path_);
    EXPECT_EQ(file, *encodeSessionMessages(s->Snapshot()));
    EXPECT_EQ(LoadBranchMeta(path_)->meta.content_digest, Sha256Hex(file));
    EXPECT_EQ(s->persisted().digest->Get(), Sha256(file));
  }
}

TEST_F(SessionStoreTest, TruncatedLastLineFailsToLoadAndToCheck) {
  std::string data = ReadFileOrDie(path_);
  WriteFileOrDie(path_, data.substr(0, data.size() - 10));
  auto s = LoadSession(path_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "decode " + path_ + ": unexpected EOF");

  auto other = NewSession("sys");
  other->Add(Msg("user", "x"));
  Error err = SaveSnapshot(*other, path_);
  EXPECT_TRUE(strings::HasPrefix(err.Text(), "decode " + path_)) << err.Text();
  EXPECT_EQ(LoadSession(dir_.Join("missing.jsonl")).error().Text(),
            "open " + dir_.Join("missing.jsonl") + ": no such file or directory");
}

TEST_F(SessionStoreTest, StreamOfValuesAndRepairOnLoad) {
  // Any white space between values; an unanswered tool call gets its placeholder.
  WriteFileOrDie(path_,
                 " {\"role\":\"user\",\"content\":\"q\"} {\"role\":\"assistant\",\"tool_calls\":"
                 "[{\"id\":\"c1\",\"name\":\"ls\",\"arguments\":\"{}\"}]}\n\n");
  auto s = loaded(path_);
  ASSERT_EQ(s->Snapshot().size(), 3u);
  EXPECT_TRUE(s->normalizedDirty());
  EXPECT_EQ(s->StateVersion(), (Session::State{3, 1, 1})) << "the repair is a rewrite";
  ASSERT_FALSE(SaveSnapshot(*s, path_));
  EXPECT_FALSE(s->normalizedDirty());
  EXPECT_EQ(loaded(path_)->Snapshot().size(), 3u);
}

TEST_F(SessionStoreTest, EmptyPathAndEmptySession) {
  auto s = NewSession("");
  EXPECT_EQ(Save(*s, "").Text(), "empty session path");
  ASSERT_FALSE(Save(*s, dir_.Join("empty.jsonl")));
  EXPECT_EQ(ReadFileOrDie(dir_.Join("empty.jsonl")), "");
  EXPECT_TRUE(loaded(dir_.Join("empty.jsonl"))->Snapshot().empty());
}

// The sidecar's new state is readied beside the transcript's write but never put
// in place, nor left behind, when that write fails; and since it is readied under
// the sidecar's lock, an update of the sidecar by another writer meanwhile is never
// lost.
TEST_F(SessionStoreTest, TheSidecarChangesOnlyWithACommittedTranscript) {
  const std::string meta = BranchMetaPath(path_);
  const std::string before = ReadFileOrDie(meta);
  std::filesystem::remove(path_);
  std::filesystem::create_directory(path_);  // the transcript's rename must fail
  auto s = NewSession("sys");
  EXPECT_TRUE(Save(*s, path_));
  EXPECT_EQ(ReadFileOrDie(meta), before);
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Join("sessions")))
    EXPECT_FALSE(fileutil::detail::IsTempSlotName(entry.path().filename().string())) << entry.path();
  std::filesystem::remove(path_);

  constexpr int kSaves = 30;
  std::jthread renamer([&] {
    for (int i = 0; i < kSaves; ++i) ASSERT_FALSE(RenameSession(path_, "title " + std::to_string(i)));
  });
  for (int i = 0; i < kSaves; ++i) {
    s->Add(Msg("user", "m" + std::to_string(i)));
    ASSERT_FALSE(Save(*s, path_));
  }
  renamer.join();
  auto loaded_meta = LoadBranchMeta(path_);
  ASSERT_TRUE(loaded_meta);
  EXPECT_EQ(loaded_meta->meta.custom_title, "title " + std::to_string(kSaves - 1));
  EXPECT_EQ(loaded_meta->meta.revision, 1 + kSaves);
  EXPECT_EQ(loaded_meta->meta.content_digest, Sha256Hex(ReadFileOrDie(path_)));
}

TEST_F(SessionStoreTest, WriterHookFailures) {
  struct Case {
    bool committed;
  } cases[] = {{false}, {true}};
  for (const auto& c : cases) {
    auto s = loaded(path_);
    s->Add(Msg("user", "hooked"));
    s->setWriteMessages([&](const std::string&, const Messages&) {
      return WriteOutcome{c.committed, Error::New("disk full")};
    });
    Error err = SaveSnapshot(*s, path_);
    EXPECT_EQ(err.Text(), "write session transcript: disk full");
    const auto* p = err.As<SessionPersistenceError>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->transcript_committed, c.committed);
    EXPECT_FALSE(p->transcript_durable);
    EXPECT_FALSE(s->persisted().verified);
    EXPECT_EQ(revisionOf(path_), 1);
  }
}

TEST_F(SessionStoreTest, RecorderHookFailureLeavesTheRecordUnverified) {
  auto s = loaded(path_);
  s->Add(Msg("user", "recorded?"));
  s->setRecordRevision([](const std::string&, std::string_view, int64_t) -> Result<int64_t> {
    return Fail(Error::New("meta locked"));
  });
  Error err = SaveSnapshot(*s, path_);
  EXPECT_EQ(err.Text(), "record committed session revision: meta locked");
  const auto* p = err.As<SessionPersistenceError>();
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->transcript_committed);
  EXPECT_TRUE(p->transcript_durable);
  EXPECT_EQ(loaded(path_)->Snapshot().back().content, "recorded?");
  EXPECT_EQ(revisionOf(path_), 1);
  // The next save runs the full check instead of the fast path, and records.
  s->setRecordRevision(nullptr);
  ASSERT_FALSE(SaveSnapshot(*s, path_));
  EXPECT_EQ(revisionOf(path_), 2);
  EXPECT_TRUE(s->persisted().verified);
}

TEST_F(SessionStoreTest, ChildKilledBetweenRenameAndRevisionRecord) {
  auto before = loaded(path_);
  Helper child({"save-and-die", path_, "from the child"});
  ASSERT_FALSE(child.start_error());
  Error exit = child.command().Wait();
  ASSERT_NE(exit.Text().find("killed"), std::string::npos) << exit.Text();

  // The transcript is the child's, the sidecar still the old revision.
  EXPECT_EQ(revisionOf(path_), 1);
  auto after = loaded(path_);
  ASSERT_EQ(after->Snapshot().back().content, "from the child");
  EXPECT_NE(LoadBranchMeta(path_)->meta.content_digest, Sha256Hex(ReadFileOrDie(path_)));

  before->Add(Msg("user", "stale writer"));
  EXPECT_TRUE(SaveSnapshot(*before, path_).Is(kErrSessionSnapshotConflict));
  after->Add(Msg("user", "continues"));
  ASSERT_FALSE(SaveSnapshot(*after, path_));
  EXPECT_EQ(revisionOf(path_), 2);
  EXPECT_EQ(LoadBranchMeta(path_)->meta.content_digest, Sha256Hex(ReadFileOrDie(path_)));
}

}  // namespace
}  // namespace kestrune::agent
