// Saves that append to the transcript, and loads of a transcript whose last append
// was cut short.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>

#include "agent/store/branch_meta.h"
#include "agent/store/session_store.h"
#include "agent/store/session_store_io.h"
#include "agent/store/session_store_test_util.h"
#include "base/hash.h"
#include "diff/change.h"
#include "fileutil/file.h"
#include "fileutil/test_util.h"

namespace kestrune::agent {
namespace {

using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;
using testing::Msg;

ino_t appendTestInode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

int64_t appendTestRevision(const std::string& path) {
  auto loaded = LoadBranchMeta(path);
  return loaded && loaded->found ? loaded->meta.revision : -1;
}

provider::Message appendTestAssistantCall() {
  provider::Message m = Msg("assistant", "editing");
  m.tool_calls.push_back({"c1", "edit", R"({"path":"a"})", "", 0, 0, false});
  return m;
}

// Whatever happened between two saves, the file holds what a whole save writes
// and the sidecar's revision and digest rise as they do; only changes that add
// messages after the saved ones keep the file and append to it.
TEST(SessionAppendSave, LeavesTheBytesOfAWholeSave) {
  struct Case {
    const char* name;
    std::function<void(Session&)> change;
    bool appends;
    bool rewrite = false;  // saved with SaveRewrite: the change is no append
  } cases[] = {
      {"one message", [](Session& s) { s.Add(Msg("user", "more <&>")); }, true},
      {"several messages",
       [](Session& s) {
         s.Add(Msg("user", "a"));
         s.Add(appendTestAssistantCall());
         s.Add(Msg("tool", "b"));
       },
       true},
      {"no message, counters raised", [](Session& s) { s.IncrementRewrite(); }, true},
      {"diff on a new message",
       [](Session& s) {
         s.Add(appendTestAssistantCall());
         diff::Change change;
         change.diff = "@@ -1 +1 @@";
         s.setLastAssistantToolCallDiff(0, change);
       },
       true},
      {"diff on a saved message",
       [](Session& s) {
         diff::Change change;
         change.diff = "@@ -2 +2 @@";
         s.setLastAssistantToolCallDiff(0, change);
       },
       false, true},
      {"history rewritten",
       [](Session& s) {
         Messages kept = s.Snapshot();
         kept.erase(kept.begin() + 1);
         s.ReplaceRewrite(kept);
       },
       false, true},
      {"list replaced by a longer one",
       [](Session& s) {
         Messages more = s.Snapshot();
         more[1].content = "changed";
         more.push_back(Msg("user", "x"));
         s.Replace(more);
       },
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.Join("sessions/s.jsonl");
    auto s = NewSession("sys");
    s->Add(Msg("user", "hello"));
    s->Add(appendTestAssistantCall());
    ASSERT_FALSE(SaveSnapshot(*s, path));
    ino_t before = appendTestInode(path);
    int64_t revision = appendTestRevision(path);

    c.change(*s);
    Error err = c.rewrite ? SaveRewrite(*s, path) : SaveSnapshot(*s, path);
    ASSERT_FALSE(err) << err.Text();
    std::string want = *encodeSessionMessages(s->Snapshot());
    EXPECT_EQ(ReadFileOrDie(path), want);
    EXPECT_EQ(appendTestRevision(path), revision + 1);
    EXPECT_EQ(sessionContentRevision(path).digest, Sha256Hex(want));
    EXPECT_EQ(appendTestInode(path) == before, c.appends);

    // The record left behind serves the next append, and a second save writes nothing.
    s->Add(Msg("user", "after"));
    ASSERT_FALSE(SaveSnapshot(*s, path));
    ASSERT_FALSE(SaveSnapshot(*s, path));
    EXPECT_EQ(ReadFileOrDie(path), *encodeSessionMessages(s->Snapshot()));
    EXPECT_EQ(appendTestRevision(path), revision + 2);
    auto read = readSessionMessages(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, s->Snapshot());
  }
}

// A file that is no longer the one the session saved is never appended to: the
// save goes the whole way, whose checks see the other writer.
TEST(SessionAppendSave, OtherWritersStillConflict) {
  TempDir dir;
  std::string path = dir.Join("s.jsonl");
  auto mine = NewSession("sys");
  mine->Add(Msg("user", "one"));
  ASSERT_FALSE(SaveSnapshot(*mine, path));

  // Replaced by another session's save.
  auto other = *LoadSession(path);
  other->Add(Msg("user", "theirs"));
  ASSERT_FALSE(SaveSnapshot(*other, path));
  mine->Add(Msg("user", "mine"));
  Error err = SaveSnapshot(*mine, path);
  ASSERT_TRUE(err.Is(kErrSessionSnapshotConflict)) << err.Text();
  EXPECT_EQ(err.As<SessionSnapshotConflictError>()->kind, kConflictDiverged);
  EXPECT_EQ((*LoadSession(path))->Snapshot(), other->Snapshot());

  // Changed in place, the file keeping its inode: a line added by hand.
  std::string path2 = dir.Join("s2.jsonl");
  auto s = NewSession("sys");
  s->Add(Msg("user", "one"));
  ASSERT_FALSE(SaveSnapshot(*s, path2));
  std::string by_hand = ReadFileOrDie(path2) + R"({"role":"user","content":"by hand"})" + "\n";
  {
    auto f = fileutil::File::Open(path2, O_WRONLY | O_TRUNC);
    ASSERT_TRUE(f);
    ASSERT_FALSE(f->WriteAll(by_hand));
  }
  s->Add(Msg("user", "two"));
  err = SaveSnapshot(*s, path2);
  ASSERT_TRUE(err.Is(kErrSessionSnapshotConflict)) << err.Text();
  EXPECT_EQ(ReadFileOrDie(path2), by_hand);
}

// Changes in place of the file a save left, each followed by the file's times set
// back to what the save left where a writer can (the modification time).
void appendTestWriteAt(const std::string& path, off_t at, std::string_view bytes) {
  auto f = fileutil::File::Open(path, O_WRONLY);
  ASSERT_TRUE(f);
  ASSERT_EQ(::pwrite(f->fd(), bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
}

void appendTestPutTimesBack(const std::string& path, const struct stat& saved) {
  struct timespec times[2] = {{0, UTIME_OMIT}, saved.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Until the clock that stamps files is past t, so that a change now gets a later
// change time than t (a rewrite within one tick is the last bytes' to find).
void appendTestWaitForClockPast(const struct timespec& t) {
  for (long i = 0; i < 1000000000L; ++i) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > t.tv_sec || (now.tv_sec == t.tv_sec && now.tv_nsec > t.tv_nsec)) return;
    ::sched_yield();
  }
  FAIL() << "the file clock never moved past the saved change time";
}

// A file that is not exactly the one the last save left is never appended to,
// however little differs: the save is the whole one, with its outcome (a
// conflict that leaves the file alone, or the whole encoding).
TEST(SessionAppendSave, AnyOtherFileFallsBackToTheWholeSave) {
  enum Outcome { kConflict, kWhole };
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const struct stat& saved)> change;
    Outcome outcome;
  } cases[] = {
      {"same size, other bytes before the last ones, times put back",
       [](const std::string& path, const struct stat& saved) {
         appendTestWaitForClockPast(saved.st_ctim);
         appendTestWriteAt(path, static_cast<off_t>(ReadFileOrDie(path).find("hello")), "jello");
         appendTestPutTimesBack(path, saved);
       },
       kConflict},
      {"same size, other last bytes, times put back",
       [](const std::string& path, const struct stat& saved) {
         std::string bytes = ReadFileOrDie(path);
         appendTestWriteAt(path, static_cast<off_t>(bytes.rfind("editing")), "EDITING");
         appendTestPutTimesBack(path, saved);
       },
       kConflict},
      {"grown by a line of another writer",
       [](const std::string& path, const struct stat&) {
         appendTestWriteAt(path, static_cast<off_t>(ReadFileOrDie(path).size()),
                           R"({"role":"user","content":"theirs"})"
                           "\n");
       },
       kConflict},
      {"cut back to its first line",
       [](const std::string& path, const struct stat&) {
         std::string bytes = ReadFileOrDie(path);
         ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(bytes.find('\n') + 1)), 0);
       },
       kWhole},
      {"cut back to nothing",
       [](const std::string& path, const struct stat&) { ASSERT_EQ(::truncate(path.c_str(), 0), 0); },
       kWhole},
      {"the same bytes in another file put in its place",
       [](const std::string& path, const struct stat&) {
         WriteFileOrDie(path + ".new", ReadFileOrDie(path), 0600);
         ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
       },
       kWhole},
      {"revision raised by another writer's record",
       [](const std::string& path, const struct stat&) {
         ASSERT_TRUE(
             recordSessionContentRevision(path, appendTestRevision(path), Sha256(ReadFileOrDie(path))));
       },
       kWhole},
      {"a torn append of another writer",
       [](const std::string& path, const struct stat&) {
         appendTestWriteAt(path, static_cast<off_t>(ReadFileOrDie(path).size()),
                           std::string(1, '\0') + R"("role":"user","con)");
       },
       kWhole},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.Join("s.jsonl");
    auto s = NewSession("sys");
    // The first message is longer than the last bytes the save keeps, so that a
    // change in it is found by the change time alone.
    s->Add(Msg("user", "hello " + std::string(2 * kPersistedTailBytes, 'h')));
    s->Add(appendTestAssistantCall());
    ASSERT_FALSE(SaveSnapshot(*s, path));
    struct stat saved {};
    ASSERT_EQ(::stat(path.c_str(), &saved), 0);
    c.change(path, saved);
    if (HasFatalFailure()) return;
    const std::string changed = ReadFileOrDie(path);
    int64_t revision = appendTestRevision(path);

    s->Add(Msg("user", "mine"));
    Error err = SaveSnapshot(*s, path);
    if (c.outcome == kConflict) {
      ASSERT_TRUE(err.Is(kErrSessionSnapshotConflict)) << err.Text();
      EXPECT_EQ(ReadFileOrDie(path), changed);
      EXPECT_EQ(appendTestRevision(path), revision);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(ReadFileOrDie(path), *encodeSessionMessages(s->Snapshot()));
    EXPECT_EQ(appendTestRevision(path), revision + 1);
    auto read = readSessionMessages(path);
    ASSERT_TRUE(read) << read.error().Text();
    EXPECT_EQ(*read, s->Snapshot());
    // The whole save's record serves the next append.
    ino_t whole = appendTestInode(path);
    s->Add(Msg("user", "again"));
    ASSERT_FALSE(SaveSnapshot(*s, path));
    EXPECT_EQ(ReadFileOrDie(path), *encodeSessionMessages(s->Snapshot()));
    EXPECT_EQ(appendTestInode(path), whole);
  }
}

// What a crash in the middle of an append leaves is left out on load; any other
// damage is still an error. The next save writes the file clean.
TEST(SessionAppendSave, LoadLeavesOutATornTail) {
  const std::string whole = *encodeSessionMessages({Msg("system", "sys"), Msg("user", "one")});
  const std::string next = *encodeSessionMessages({Msg("assistant", "two"), Msg("user", "three")});
  struct Case {
    const char* name;
    std::string bytes;
    int messages;  // -1: the load fails
  } cases[] = {
      {"last line cut, no append's mark", whole + next.substr(0, 10), -1},
      {"first byte not yet written", whole + std::string(1, '\0') + next.substr(1), 2},
      {"first byte missing, rest cut", whole + std::string(1, '\0') + next.substr(1, 20), 2},
      {"into an empty file", std::string(1, '\0') + next.substr(1), 0},
      {"last line without its line feed", whole + next.substr(0, next.size() - 1), 4},
      {"line cut in the middle", whole.substr(0, 10) + "\n" + next, -1},
      {"NUL inside a line", whole + next.substr(0, 5) + std::string(1, '\0') + next.substr(6), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.Join("s.jsonl");
    WriteFileOrDie(path, c.bytes, 0600);
    auto loaded = LoadSession(path);
    if (c.messages < 0) {
      ASSERT_FALSE(loaded);
      EXPECT_TRUE(loaded.error().Text().starts_with("decode " + path + ": ")) << loaded.error().Text();
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error().Text();
    Messages got = (*loaded)->Snapshot();
    ASSERT_EQ(got.size(), static_cast<size_t>(c.messages));
    (*loaded)->Add(Msg("user", "after"));
    Error err = SaveSnapshot(**loaded, path);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(ReadFileOrDie(path), *encodeSessionMessages((*loaded)->Snapshot()));
  }
}

}  // namespace
}  // namespace kestrune::agent
