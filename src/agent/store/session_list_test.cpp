/*
 * Checks session names, previews, listings and cleanup markers against real files in temporary
 * directories. The listing tests save transcripts through the store, then remove, damage or
 * re-date a transcript or its sidecar to reach one fallback, and compare the resulting order and
 * fields. Where order matters, the times are set far apart or exactly equal, so it does not hang
 * on how fast the files were written.
 */
#include "agent/store/session_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "agent/store/session_store.h"
#include "agent/store/session_store_test_util.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "fileutil/test_util.h"

namespace kestrune::agent {
namespace {

using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;
using testing::Msg;

// Saving also writes the "<path>.meta" sidecar, which tests below unlink or overwrite. A failed
// ASSERT returns from this helper only; the calling test runs on.
void writeSession(const std::string& path, std::initializer_list<provider::Message> messages) {
  auto s = NewSession("sys");
  for (const auto& m : messages) s->Add(m);
  ASSERT_FALSE(Save(*s, path));
}

// Sets access and modification time to the same whole second, which lets two files tie exactly.
void setMtime(const std::string& path, int64_t unix_seconds) {
  struct utimbuf times {
    unix_seconds, unix_seconds
  };
  ASSERT_EQ(utime(path.c_str(), &times), 0);
}

TEST(SessionNames, SafeComponents) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a/b:c?", "a-b-c-"},
      {"  x\ty  ", "x-y"},
      {" ... ", "session"},
      {"", "session"},
      {"name. . ", "name"},
      {std::string(200, 'n'), std::string(96, 'n')},
      {std::string(95, 'n') + "😀", std::string(95, 'n')},
      {std::string(94, 'n') + "😀", std::string(94, 'n') + "😀"},
  };
  // The limit counts UTF-16 units and the emoji takes two: after 95 letters it would end at 97 and
  // is dropped whole, after 94 it ends exactly at 96. Only trailing points and blanks are cut, so
  // the "-" made from "?" stays.
  for (const auto& c : cases) EXPECT_EQ(safeSessionFilenameComponent(c.in), c.want) << c.in;

  // The time part differs on every run, so only the prefix, the suffix and the total length can be
  // checked.
  std::string path = NewSessionPath("/d", "a/b:c?");
  EXPECT_TRUE(strings::HasPrefix(path, "/d/")) << path;
  EXPECT_TRUE(strings::HasSuffix(path, "-a-b-c-.jsonl")) << path;
  // yyyymmdd-hhmmss.nnnnnnnnn
  EXPECT_EQ(filepath::Base(path).size(), std::string("20260101-000000.000000000-a-b-c-.jsonl").size());
  EXPECT_EQ(ContinueSessionPath("/old.jsonl", "/d", "x"), "/old.jsonl");
  EXPECT_EQ(ContinueSessionPath("", "", "x"), "");
}

TEST(SessionPreview, TruncationTransientBlocksAndTurns) {
  EXPECT_EQ(truncatePreview(std::string(80, 'a')), std::string(80, 'a'));
  EXPECT_EQ(truncatePreview(std::string(81, 'a')), std::string(77, 'a') + "…");
  // Length is counted in characters, not bytes: "中" is one character of three bytes, so 81
  // characters are cut to "中" and 76 letters, 77 in all, before the "…".
  EXPECT_EQ(truncatePreview("中" + std::string(80, 'a')), "中" + std::string(76, 'a') + "…");

  // The first user message holds only a memory-update block, so it gives no preview but still
  // counts as a turn, which makes two.
  Messages messages = {Msg("system", "sys"), Msg("user", "<memory-update>\nnotes\n</memory-update>\n"),
                       Msg("assistant", "ok"), Msg("user", "  the real question  ")};
  auto info = SessionPreviewFromMessages(messages);
  EXPECT_EQ(info.preview, "the real question");
  EXPECT_EQ(info.turns, 2);

  TempDir dir;
  std::string path = dir.Join("s.jsonl");
  // The third value breaks off in the middle; the two read before it must still count.
  WriteFileOrDie(
      path, "{\"role\":\"user\",\"content\":\"one\"}\n{\"role\":\"user\",\"content\":\"two\"}\n{\"role\":");
  auto from_file = SessionPreview(path);
  EXPECT_EQ(from_file.preview, "one");
  EXPECT_EQ(from_file.turns, 2);
  EXPECT_EQ(SessionPreview(dir.Join("missing.jsonl")).turns, 0);
}

TEST(SessionListing, OrderFromSidecarsAndFileTimes) {
  TempDir dir;
  std::string a = dir.Join("a.jsonl"), b = dir.Join("b.jsonl"), c = dir.Join("c.jsonl");
  writeSession(a, {Msg("user", "from a")});
  writeSession(b, {Msg("user", "from b")});
  writeSession(c, {Msg("user", "from c")});
  // Without a sidecar b is ordered by its file time, which is now, and so comes ahead of a.
  ASSERT_EQ(unlink((b + ".meta").c_str()), 0);
  WriteFileOrDie(dir.Join("d.txt"), "");
  // A directory with a session's name must not be listed, just as d.txt must not.
  mkdir(dir.Join("e.jsonl").c_str(), 0755);
  Time yesterday = SystemClock().Now().Add(-std::chrono::hours(24)).UTC();
  ASSERT_FALSE(UpdateBranchMetaPreserveUpdated(a, [&](BranchMeta& m) {
    m.updated_at = yesterday;
    m.scope = "project";
  }));
  // c's sidecar does not decode: it is listed with its file times and scope global.
  WriteFileOrDie(c + ".meta", "{");
  setMtime(c, yesterday.Unix() - 3600);

  auto order = ListSessionOrder(dir.path());
  ASSERT_TRUE(order);
  ASSERT_EQ(order->size(), 3u);
  EXPECT_EQ((*order)[0].path, b);
  EXPECT_EQ((*order)[1].path, a);
  EXPECT_EQ((*order)[1].scope, "project");
  EXPECT_TRUE((*order)[1].last_activity_at.Equal(yesterday));
  // The transcript itself was written moments ago, so this value can only come from the sidecar's
  // updated_at.
  EXPECT_TRUE((*order)[1].mod_time.Equal(yesterday));
  EXPECT_EQ((*order)[2].path, c);
  EXPECT_EQ((*order)[2].scope, "global");

  // Equal activity: by path.
  setMtime(b, yesterday.Unix() - 3600);
  // b and c now share one file time, an hour before a's activity, so a moves to the front and the
  // path decides between the other two.
  order = ListSessionOrder(dir.path());
  EXPECT_EQ((*order)[1].path, b);
  EXPECT_EQ((*order)[2].path, c);

  EXPECT_TRUE(ListSessionOrder(dir.Join("missing"))->empty());
}

TEST(SessionListing, BackFillsOldSidecarsAndSkipsSessionsWithoutUsers) {
  TempDir dir;
  std::string old_session = dir.Join("old.jsonl"), empty = dir.Join("empty.jsonl");
  writeSession(old_session, {Msg("user", "an old question"), Msg("assistant", "answer")});
  writeSession(empty, {Msg("assistant", "nobody asked")});
  // Taken before the listing, to show below that the back-fill leaves updated_at alone; otherwise
  // merely listing an old session would make it look recently active.
  Time updated = LoadBranchMeta(old_session)->meta.updated_at;
  // Saving leaves the schema version at 0, the state that makes ListSessions compute the preview
  // from the transcript.
  EXPECT_EQ(LoadBranchMeta(old_session)->meta.schema_version, 0);

  auto sessions = ListSessions(dir.path());
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].path, old_session);
  EXPECT_EQ((*sessions)[0].preview, "an old question");
  EXPECT_EQ((*sessions)[0].turns, 1);
  auto meta = LoadBranchMeta(old_session)->meta;
  EXPECT_EQ(meta.schema_version, 1);
  EXPECT_EQ(meta.preview, "an old question");
  EXPECT_EQ(meta.turns, 1);
  EXPECT_EQ(meta.updated_at, updated);

  // From now on the sidecar's values are used as they stand.
  ASSERT_FALSE(UpdateSessionMeta(old_session, "", "kept", 7, false));
  // The transcript still begins with "an old question", so "kept" shows that it was not read
  // again.
  EXPECT_EQ((*ListSessions(dir.path()))[0].preview, "kept");
}

TEST(SessionListing, BranchesOldestFirstWithDefaults) {
  TempDir dir;
  std::string x = dir.Join("x.jsonl"), y = dir.Join("y.jsonl"), z = dir.Join("z.jsonl");
  writeSession(x, {Msg("user", "x")});
  writeSession(y, {Msg("user", "y")});
  writeSession(z, {Msg("user", "z")});
  ASSERT_EQ(unlink((y + ".meta").c_str()), 0);
  // With no sidecar, y takes its creation time from the file and its id from the file name; second
  // 1000 puts it well before x.
  setMtime(y, 1000);
  // Branches leave out a session whose sidecar does not decode, whereas ListSessionOrder lists it
  // with its file times.
  WriteFileOrDie(z + ".meta", "not json");
  auto branches = ListBranches(dir.path());
  ASSERT_TRUE(branches);
  ASSERT_EQ(branches->size(), 2u);  // z's sidecar does not decode
  EXPECT_EQ((*branches)[0].path, y);
  EXPECT_EQ((*branches)[0].meta.id, "y");
  EXPECT_TRUE((*branches)[0].meta.created_at.Equal(Time::Unix(1000)));
  EXPECT_EQ((*branches)[1].path, x);
  EXPECT_EQ((*branches)[1].preview, "x");
}

TEST(CleanupMarkers, HideSessionsEverywhereUntilCleared) {
  TempDir dir;
  std::string s = dir.Join("s.jsonl");
  writeSession(s, {Msg("user", "q")});
  EXPECT_TRUE(IsVisibleSession(s));
  EXPECT_FALSE(IsVisibleSession("  "));
  // The blanks around the operation are trimmed before writing; it is read back as "clear" below.
  ASSERT_FALSE(MarkCleanupPending(s, " clear "));
  EXPECT_EQ(CleanupPendingPath(s), dir.Join("s.cleanup-pending.json"));
  EXPECT_TRUE(IsCleanupPending(s));
  EXPECT_FALSE(IsVisibleSession(s));
  EXPECT_TRUE(ListSessionOrder(dir.path())->empty());
  EXPECT_TRUE(ListSessions(dir.path())->empty());
  EXPECT_TRUE(ListBranches(dir.path())->empty());

  auto markers = ListCleanupPending(dir.path());
  ASSERT_TRUE(markers);
  ASSERT_EQ(markers->size(), 1u);
  EXPECT_EQ((*markers)[0].session_path, s);
  EXPECT_EQ((*markers)[0].meta.operation, "clear");
  EXPECT_GT((*markers)[0].meta.created_at, 0);
  EXPECT_FALSE(strings::HasSuffix(ReadFileOrDie(CleanupPendingPath(s)), "\n"));

  ASSERT_FALSE(ClearCleanupPending(s));
  ASSERT_FALSE(ClearCleanupPending(s));  // already gone
  EXPECT_EQ(ListSessions(dir.path())->size(), 1u);
  // A blank path is no error: there is nothing to mark.
  EXPECT_FALSE(MarkCleanupPending(" ", "clear"));
}

TEST(CleanupMarkers, EmptyAndInvalidMarkersAndReconciliation) {
  TempDir dir;
  // No a.jsonl exists here: a marker is listed on its own, even after its transcript is gone.
  WriteFileOrDie(dir.Join("a.cleanup-pending.json"), "");
  auto markers = ListCleanupPending(dir.path());
  ASSERT_TRUE(markers);
  ASSERT_EQ(markers->size(), 1u);
  EXPECT_EQ((*markers)[0].meta.operation, "");
  EXPECT_EQ((*markers)[0].meta.created_at, 0);

  ASSERT_FALSE(MarkCleanupPending(dir.Join("b.jsonl"), "clear"));
  std::vector<std::string> seen;
  // The action fails for a, yet b must still be visited, and the joined error holds one line for
  // each in path order.
  Error err = ReconcileCleanupPending(dir.path(), [&](const CleanupPendingInfo& info) {
    seen.push_back(info.session_path);
    return Error::New("still busy");
  });
  EXPECT_EQ(seen, (std::vector<std::string>{dir.Join("a.jsonl"), dir.Join("b.jsonl")}));
  EXPECT_EQ(err.Text(), dir.Join("a.jsonl") + ": still busy\n" + dir.Join("b.jsonl") + ": still busy");
  // Markers may be removed during the pass because the list is complete before the first action
  // runs.
  EXPECT_FALSE(ReconcileCleanupPending(
      dir.path(), [](const CleanupPendingInfo& info) { return ClearCleanupPending(info.session_path); }));
  EXPECT_TRUE(ListCleanupPending(dir.path())->empty());

  WriteFileOrDie(dir.Join("c.cleanup-pending.json"), "{oops");
  auto invalid = ListCleanupPending(dir.path());
  ASSERT_FALSE(invalid);
  // Only the prefix is compared, since the rest of the text comes from the JSON parser.
  EXPECT_TRUE(strings::HasPrefix(invalid.error().Text(),
                                 "read cleanup-pending marker " + dir.Join("c.cleanup-pending.json") + ": "));
  EXPECT_TRUE(ListCleanupPending(" ")->empty());
}

}  // namespace
}  // namespace kestrune::agent
