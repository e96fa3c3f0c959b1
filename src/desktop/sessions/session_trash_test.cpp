/*
 * Runs the session trash on real temporary folders and compares snapshots of the whole tree before
 * and after. The first tests fix the layout of an entry, the cases in which a trash or a restore
 * refuses, and what counts as disposable content. The fault tests then swap the rename operation,
 * or kill a child process between two renames, and expect the next reconciliation or trash to
 * complete the move. The copy tests force or find a move across file systems. The last test lets
 * two processes work on the same sessions and checks that each one ends whole in one place.
 */
#include "desktop/sessions/session_trash.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include "agent/store/session_list.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/json.h"
#include "desktop/sessions/session_trash_test_util.h"
#include "desktop/sessions/session_side_files.h"
#include "fileutil/test_children.h"
#include "fileutil/test_util.h"

namespace kestrune::desktop {
namespace {

using fileutil::testing::Exists;
using fileutil::testing::ListNames;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;
using testing::MakeFullTrashTestSession;
using testing::TrashTestSnapshot;
using testing::TrashTestTranscript;
using testing::TrashTestTree;
using testing::TrashTestWithout;

// The picture of the trash without the time stamp, which differs from run to run.
TrashTestTree TrashWithoutStamp(const std::string& dir) {
  TrashTestTree tree = TrashTestSnapshot(filepath::Join(dir, ".trash"));
  // The loop header has no increment because erase already returns the next element; advancing
  // again would skip one.
  for (auto it = tree.begin(); it != tree.end();)
    it = it->first.ends_with(".trash-meta.json") ? tree.erase(it) : std::next(it);
  return tree;
}

// An Error converts to true on failure, so ASSERT_FALSE around a call means that it succeeded.
TEST(SessionTrashLayout, TrashesEveryArtifactAndRestoresItByteForByte) {
  TempDir tmp;
  std::string dir = tmp.Join("sessions");
  MakeFullTrashTestSession(dir, "X.jsonl");
  std::string path = filepath::Join(dir, "X.jsonl");
  // Taken while nothing is trashed yet; the restore at the end has to reproduce exactly this tree.
  TrashTestTree before = TrashTestSnapshot(dir);
  int hooks = 0;
  ASSERT_FALSE(TrashSessionArtifactsBeforeMove(dir, path, "X.jsonl", [&] { ++hooks; }));
  EXPECT_EQ(hooks, 1);
  std::string entry = filepath::Join(dir, ".trash/X.jsonl");
  // Nine names: six artifacts, the stamp and two folders. For the key X.jsonl the metadata and
  // telemetry names extend the full key, while the checkpoint, goal state and jobs names extend
  // the stem X. Byte order puts '.' before 'X' and capitals before small letters.
  EXPECT_EQ(ListNames(entry), (std::vector<std::string>{".trash-meta.json", "X.ckpt", "X.goal-state.json", "X.jobs",
                                                        "X.jsonl", "X.jsonl.meta", "X.jsonl.telemetry.json",
                                                        "subagents", "workers"}));
  EXPECT_EQ(ListNames(filepath::Join(entry, "subagents")),
            (std::vector<std::string>{"sa_one.jsonl", "sa_one.meta.json", "sa_two.jsonl", "sa_two.meta.json"}));
  // The worker folder is renamed as a whole, so its content sits directly under the fixed name
  // "workers", whatever the live folder was called.
  EXPECT_EQ(ListNames(filepath::Join(entry, "workers")), std::vector<std::string>{"w.json"});
  EXPECT_FALSE(Exists(path));
  // Clearing the marker is the last step of the move, after the stamp, so its absence shows that
  // the move ran to the end.
  EXPECT_FALSE(agent::IsCleanupPending(path));
  auto meta = ParseJson(ReadFileOrDie(filepath::Join(entry, ".trash-meta.json")));
  ASSERT_TRUE(meta);
  EXPECT_EQ((*meta)["key"], "X.jsonl");
  EXPECT_GT(TrashedSessionDeletedAt(filepath::Join(entry, "X.jsonl")), 0);
  EXPECT_EQ(fileutil::testing::ModeOf(filepath::Join(entry, ".trash-meta.json")), 0644);
  EXPECT_EQ(*ListTrashedSessionFiles(dir), std::vector<std::string>{filepath::Join(entry, "X.jsonl")});

  ASSERT_FALSE(RestoreTrashedSessionFile(dir, filepath::Join(entry, "X.jsonl")));
  // A restore removes the session's entry but not the ".trash" folder around it, so that folder is
  // left out of the comparison.
  EXPECT_EQ(TrashTestWithout(TrashTestSnapshot(dir), ".trash"), before);
  EXPECT_FALSE(Exists(entry));
  EXPECT_FALSE(agent::IsCleanupPending(path));
  EXPECT_TRUE(ListTrashedSessionFiles(dir)->empty());
}

TEST(SessionTrashLayout, ListingKeepsOnlyWholeEntries) {
  TempDir tmp;
  std::string dir = tmp.path();
  EXPECT_TRUE(ListTrashedSessionFiles(dir)->empty());  // no trash at all
  // The one entry that qualifies. Its session file is empty, which shows that the listing does not
  // look at size or content.
  testing::TrashTestMkdir(dir + "/.trash/a.jsonl");
  WriteFileOrDie(dir + "/.trash/a.jsonl/a.jsonl", "");
  testing::TrashTestMkdir(dir + "/.trash/b.jsonl/b.jsonl");  // a folder where the file belongs
  // Entry folder and file agree in name here, but the extension is not ".jsonl", so the listing
  // passes over it.
  testing::TrashTestMkdir(dir + "/.trash/c.json");
  WriteFileOrDie(dir + "/.trash/c.json/c.json", "");
  WriteFileOrDie(dir + "/.trash/d.jsonl", "");  // a file where the entry belongs
  testing::TrashTestMkdir(dir + "/.trash/e.jsonl");  // nothing inside
  EXPECT_EQ(*ListTrashedSessionFiles(dir), std::vector<std::string>{dir + "/.trash/a.jsonl/a.jsonl"});
  // The entry has no stamp yet. An unknown time reads as 0 and is no error, and the missing stamp
  // did not keep the entry out of the listing above.
  EXPECT_EQ(TrashedSessionDeletedAt(dir + "/.trash/a.jsonl/a.jsonl"), 0);
  WriteFileOrDie(dir + "/.trash/a.jsonl/.trash-meta.json", "{\"key\":\"a.jsonl\",\"deletedAt\":1234}");
  EXPECT_EQ(TrashedSessionDeletedAt(dir + "/.trash/a.jsonl/a.jsonl"), 1234);
  // Text that does not parse gives 0 as well, so a damaged stamp cannot make an entry unreadable.
  WriteFileOrDie(dir + "/.trash/a.jsonl/.trash-meta.json", "{oops");
  EXPECT_EQ(TrashedSessionDeletedAt(dir + "/.trash/a.jsonl/a.jsonl"), 0);
}

// The trash target's cases: what the move does and what is left where.
TEST(SessionTrashTarget, CasesAsTable) {
  enum class Live { kMissing, kContent, kEmpty };
  // kNamesake holds a session file of the same key, kStale only some other file, kStaleFolder a
  // folder in the session file's place, and kFile is a plain file where the entry folder belongs.
  // Only a namesake that is a file counts as a trashed session; both stale kinds are cleared away.
  enum class Entry { kNone, kNamesake, kStale, kStaleFolder, kFile };
  struct Case {
    const char* name;
    Live live;
    Entry entry;
    const char* want_err;  // "" for success
    // want_hook is false where the call returns before it touches a live artifact: a missing
    // session and the two refusals.
    bool want_live, want_trashed, want_hook;
    std::string want_entry_data;  // of the trashed file afterwards
  } cases[] = {
      {"missing live session", Live::kMissing, Entry::kNone, "", false, false, false, ""},
      {"namesake, live has content", Live::kContent, Entry::kNamesake, "session already exists in trash: X.jsonl",
       true, true, false, "old"},
      {"namesake, live is empty", Live::kEmpty, Entry::kNamesake, "", false, true, true, "old"},
      {"stale entry", Live::kContent, Entry::kStale, "", false, true, true, TrashTestTranscript({"live"})},
      {"stale folder of the name", Live::kContent, Entry::kStaleFolder, "", false, true, true,
       TrashTestTranscript({"live"})},
      {"entry is a file", Live::kContent, Entry::kFile, "session trash target is not a directory: X.jsonl", true,
       false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string dir = tmp.path(), path = dir + "/X.jsonl", entry = dir + "/.trash/X.jsonl";
    if (c.live == Live::kContent) WriteFileOrDie(path, TrashTestTranscript({"live"}));
    if (c.live == Live::kEmpty) WriteFileOrDie(path, "");
    // Marked in every case, even without a live file. This shows that a "delete" mark does not
    // make content disposable, and it gives the last check of the loop a marker that can stay or
    // go.
    ASSERT_FALSE(agent::MarkCleanupPending(path, "delete"));
    switch (c.entry) {
      case Entry::kNone:
        break;
      case Entry::kNamesake:
        testing::TrashTestMkdir(entry);
        WriteFileOrDie(entry + "/X.jsonl", "old");
        break;
      case Entry::kStale:
        testing::TrashTestMkdir(entry);
        WriteFileOrDie(entry + "/leftover.txt", "x");
        break;
      case Entry::kStaleFolder:
        testing::TrashTestMkdir(entry + "/X.jsonl");
        break;
      case Entry::kFile:
        testing::TrashTestMkdir(dir + "/.trash");
        WriteFileOrDie(entry, "not a folder");
        break;
    }
    TrashTestTree before = TrashTestSnapshot(dir);
    // Validation and move share one plan, so both must give the same text. Validation only reads,
    // takes no lock and creates no folder, hence the unchanged tree.
    Error validated = ValidateSessionTrashTarget(dir, path, "X.jsonl");
    EXPECT_EQ(TrashTestSnapshot(dir), before) << "validation changed the tree";
    bool hook = false;
    Error err = TrashSessionArtifactsBeforeMove(dir, path, "X.jsonl", [&] { hook = true; });
    EXPECT_EQ(err.Text(), c.want_err);
    EXPECT_EQ(validated.Text(), c.want_err);
    EXPECT_EQ(Exists(path), c.want_live);
    EXPECT_EQ(hook, c.want_hook);
    if (c.want_err[0] != '\0') {
      // The plan is made before the old entry is removed and before anything is marked or created,
      // so a refusal has nothing to undo.
      EXPECT_EQ(TrashTestSnapshot(dir), before) << "a refusal changed the tree";
    }
    if (c.want_trashed) {
      // Tells the two successes apart: a discarded live session leaves "old" in the entry, while a
      // move over a stale entry brings the live transcript.
      EXPECT_EQ(ReadFileOrDie(entry + "/X.jsonl"), c.want_entry_data);
    } else if (c.entry != Entry::kFile) {
      EXPECT_FALSE(Exists(entry));
    }
    if (c.entry == Entry::kStale) {
      // The old entry is removed as a tree before the new one is made; otherwise leftovers would
      // later be taken for part of this session.
      EXPECT_FALSE(Exists(entry + "/leftover.txt"));
    }
    // A missing session keeps its marker; a refused one too; a finished one loses it.
    EXPECT_EQ(agent::IsCleanupPending(path), c.live == Live::kMissing || c.want_err[0] != '\0');
  }
}

TEST(SessionTrashRestore, ConflictsRefuseBeforeAnythingMoves) {
  // The order follows the checks of the restore: live session first, then sub-agent files, then
  // the worker folder. Only the empty live file lets it go on.
  enum class Conflict { kLiveContent, kSubagentFile, kWorkerDir, kLiveEmpty };
  struct Case {
    const char* name;
    Conflict conflict;
    const char* want_err;
  } cases[] = {
      {"live session with content", Conflict::kLiveContent, "session already exists: X.jsonl"},
      {"live sub-agent file", Conflict::kSubagentFile, "subagent artifact already exists: sa_one.jsonl"},
      {"live worker folder", Conflict::kWorkerDir, "Worker artifacts already exist for restored conversation"},
      {"empty live session is discarded", Conflict::kLiveEmpty, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string dir = tmp.path(), path = dir + "/X.jsonl";
    MakeFullTrashTestSession(dir, "X.jsonl", "trashed");
    // An empty std::function is allowed as the hook; it is tested before the call.
    ASSERT_FALSE(TrashSessionArtifactsBeforeMove(dir, path, "X.jsonl", nullptr));
    switch (c.conflict) {
      case Conflict::kLiveContent:
        WriteFileOrDie(path, TrashTestTranscript({"new"}));
        break;
      case Conflict::kSubagentFile:
        // One file of the same name is enough to refuse the whole restore, though the other three
        // sub-agent files would fit.
        WriteFileOrDie(dir + "/subagents/sa_one.jsonl", "live");
        break;
      case Conflict::kWorkerDir:
        // The folder is found through the session's id, here X, and its mere existence is a
        // conflict, even when it is empty.
        testing::TrashTestMkdir(agent::WorkerArtifactsDir(dir, "X"));
        break;
      case Conflict::kLiveEmpty:
        WriteFileOrDie(path, "");
        break;
    }
    TrashTestTree before = TrashTestSnapshot(dir);
    Error err = RestoreTrashedSessionFile(dir, dir + "/.trash/X.jsonl/X.jsonl");
    EXPECT_EQ(err.Text(), c.want_err);
    if (c.want_err[0] != '\0') {
      // All conflict checks come before the marker is written and the first file moves, so the
      // entry is still complete after a refusal.
      EXPECT_EQ(TrashTestSnapshot(dir), before);
    } else {
      // The text "trashed" proves that the content came from the entry and not from the empty file
      // that was in the way.
      EXPECT_EQ(ReadFileOrDie(path), TrashTestTranscript({"trashed"}));
      EXPECT_FALSE(Exists(dir + "/.trash/X.jsonl"));
    }
  }
}

// A session restored while a "delete" marker from an earlier failed move is still
// beside it is visible and whole; reconciliation then leaves it where it is.
TEST(SessionTrashDecisions, RestoreClearsLeftoverDeleteMarker) {
  TempDir tmp;
  std::string dir = tmp.path(), path = dir + "/X.jsonl";
  MakeFullTrashTestSession(dir, "X.jsonl");
  ASSERT_FALSE(TrashSessionArtifactsBeforeMove(dir, path, "X.jsonl", nullptr));
  // Stands for the mark of an earlier move that failed. No live transcript exists now, so the
  // restore skips the question whether one may be discarded.
  ASSERT_FALSE(agent::MarkCleanupPending(path, "delete"));
  ASSERT_FALSE(RestoreTrashedSessionFile(dir, dir + "/.trash/X.jsonl/X.jsonl"));
  EXPECT_TRUE(agent::IsVisibleSession(path));
  TrashTestTree restored = TrashTestSnapshot(dir);
  // With the marker still there, this call would take the session for an unfinished deletion and
  // move it back into the trash.
  ASSERT_FALSE(ReconcileDesktopCleanupPending(dir));
  EXPECT_EQ(TrashTestSnapshot(dir), restored);
}

// A live session marked for a clean-up that removes it outright (a clear) was asked
// away: it gives way to its trashed namesake, whatever it holds. A deletion marks the
// session before it moves it to the trash, so a deletion's mark never discards content.
TEST(SessionTrashDecisions, OnlyAMarkThatRemovesOutrightDiscardsContent) {
  TempDir tmp;
  std::string dir = tmp.path(), path = dir + "/X.jsonl", trashed = dir + "/.trash/X.jsonl/X.jsonl";
  // Sets up both files again for each step, since the steps before may have moved or removed them.
  // Writing the marker again replaces the operation of the last round.
  auto prepare = [&](const char* op, bool want_discardable) {
    testing::TrashTestMkdir(dir + "/.trash/X.jsonl");
    WriteFileOrDie(trashed, TrashTestTranscript({"old"}));
    WriteFileOrDie(path, TrashTestTranscript({"live"}));
    ASSERT_FALSE(agent::MarkCleanupPending(path, op));
    EXPECT_EQ(*LiveSessionDiscardable(path), want_discardable) << op;
  };
  prepare("delete", false);
  // The trash and the restore ask the same LiveSessionDiscardable, so a "delete" mark blocks both
  // and neither may touch the live text.
  EXPECT_EQ(TrashSessionArtifactsBeforeMove(dir, path, "X.jsonl", nullptr).Text(),
            "session already exists in trash: X.jsonl");
  EXPECT_EQ(RestoreTrashedSessionFile(dir, trashed).Text(), "session already exists: X.jsonl");
  EXPECT_EQ(ReadFileOrDie(path), TrashTestTranscript({"live"}));

  // Same files, other mark: now the live session is removed although it has content, and the
  // trashed namesake stays as it was.
  prepare("clear", true);
  EXPECT_FALSE(TrashSessionArtifactsBeforeMove(dir, path, "X.jsonl", nullptr));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(ReadFileOrDie(trashed), TrashTestTranscript({"old"}));

  // The restore first removes the live session together with its "clear" marker, then writes a
  // "delete" marker of its own and clears that at the end.
  prepare("clear", true);
  EXPECT_FALSE(RestoreTrashedSessionFile(dir, trashed));
  EXPECT_EQ(ReadFileOrDie(path), TrashTestTranscript({"old"}));
  EXPECT_FALSE(agent::IsCleanupPending(path));

  // A marker that cannot be read is an error, never a licence to discard.
  WriteFileOrDie(agent::CleanupPendingPath(path), "{not json");
  // The marker is read before the file is looked at, and its failure is passed on. The transcript
  // has content here, so a swallowed error would have come out as a plain false.
  auto broken = LiveSessionDiscardable(path);
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().Text().find("read cleanup-pending marker"), std::string::npos) << broken.error().Text();
}

// The two questions are not opposites: a folder is neither disposable nor content, because what
// cannot be judged must be kept but also must not be shown as a conversation.
TEST(SessionTrashContent, DiscardabilityAndContent) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::string data;  // "<dir>" makes a folder, "<none>" nothing
    bool discardable, content;
  } cases[] = {
      {"missing", "<none>", true, false},
      {"folder", "<dir>", false, false},
      {"empty file", "", true, false},
      {"system prompt only", "{\"role\":\"system\",\"content\":\"s\"}\n", true, false},
      {"user message", TrashTestTranscript({"hi"}), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = tmp.Join(std::string(c.name) + ".jsonl");
    if (c.data == "<dir>") testing::TrashTestMkdir(path);
    else if (c.data != "<none>") WriteFileOrDie(path, c.data);
    EXPECT_EQ(*LiveSessionDiscardable(path), c.discardable);
    EXPECT_EQ(SessionFileHasConversationContent(path), c.content);
  }
  std::string marked = tmp.Join("marked.jsonl");
  WriteFileOrDie(marked, TrashTestTranscript({"hi"}));
  ASSERT_FALSE(agent::MarkCleanupPending(marked, "clear"));
  // The same transcript would count as content without the marker, which is tested before the file
  // is opened.
  EXPECT_FALSE(SessionFileHasConversationContent(marked));
  // The path is trimmed first, so blanks alone are treated as no path.
  EXPECT_FALSE(SessionFileHasConversationContent("  "));
}

TEST(SessionTrashPurge, RemovesEntryAndSideFileEntriesButKeepsPlannerRecords) {
  TempDir tmp;
  // Y goes through the same recording as X and is never trashed; it shows that the purge removes
  // entries of one session and not the shared files.
  std::string dir = tmp.path(), path = dir + "/X.jsonl", other = dir + "/Y.jsonl";
  MakeFullTrashTestSession(dir, "X.jsonl");
  WriteFileOrDie(other, TrashTestTranscript({"y"}));
  std::vector<HistoryMessage> turn{HistoryMessage::Of("assistant", "done")};
  for (const std::string& p : {path, other}) {
    ASSERT_FALSE(SetSessionTitle(dir, p, "title"));
    ASSERT_FALSE(RecordSessionDisplayText(dir, p, "stored", "shown"));
    ASSERT_FALSE(RecordSessionTranscriptDisplayTurn(dir, p, "hello", 1, turn));
    ASSERT_FALSE(RecordSessionPlannerDisplayTurn(dir, p, "hello", turn));
  }
  ASSERT_FALSE(TrashSessionArtifactsBeforeMove(dir, path, "X.jsonl", nullptr));
  // Trashing leaves the side files alone.
  EXPECT_EQ(LoadSessionTitles(dir).count("X.jsonl"), 1u);
  // The entry goes first and the side file records after it, so a failure to remove the entry
  // leaves the titles and display texts in place.
  ASSERT_FALSE(PurgeTrashedSessionFile(dir, dir + "/.trash/X.jsonl/X.jsonl"));
  EXPECT_FALSE(Exists(dir + "/.trash/X.jsonl"));
  EXPECT_EQ(LoadSessionTitles(dir), (SessionTitleMap{{"Y.jsonl", "title"}}));
  EXPECT_EQ(LoadSessionDisplays(dir).count("X.jsonl"), 0u);
  EXPECT_EQ(LoadSessionDisplays(dir).count("Y.jsonl"), 1u);
  EXPECT_TRUE(SessionTranscriptDisplayTurns(dir, path).empty());
  EXPECT_EQ(SessionTranscriptDisplayTurns(dir, other).size(), 1u);
  // Planner records are keyed by the live path and still answer for it after the purge, unlike the
  // transcript records checked above.
  EXPECT_EQ(SessionPlannerDisplayTurns(dir, path).size(), 1u);
  // Paths outside the trash are refused.
  EXPECT_TRUE(PurgeTrashedSessionFile(dir, other));
}

TEST(SessionTrashReconcile, DeleteMarkerFinishesTheMoveAndClearDiscards) {
  TempDir tmp;
  std::string dir = tmp.path();
  MakeFullTrashTestSession(dir, "D.jsonl");
  MakeFullTrashTestSession(dir, "C.jsonl");
  std::string deleted = dir + "/D.jsonl", cleared = dir + "/C.jsonl";
  // Half a move: the transcript already in the entry, the rest still live.
  testing::TrashTestMkdir(dir + "/.trash/D.jsonl");
  // Moves the transcript alone, as a process would have done that died after its first rename. The
  // reconciliation finds this source gone, which is no error, and moves the other artifacts to
  // join it.
  ASSERT_EQ(::rename(deleted.c_str(), (dir + "/.trash/D.jsonl/D.jsonl").c_str()), 0);
  ASSERT_FALSE(agent::MarkCleanupPending(deleted, "delete"));
  ASSERT_FALSE(agent::MarkCleanupPending(cleared, "clear"));
  ASSERT_FALSE(ReconcileDesktopCleanupPending(dir));
  // The six artifacts, the stamp and two folders. The stamp is written after the moves, so it can
  // only come from the reconciliation.
  EXPECT_EQ(ListNames(dir + "/.trash/D.jsonl").size(), 9u);
  EXPECT_GT(TrashedSessionDeletedAt(dir + "/.trash/D.jsonl/D.jsonl"), 0);
  for (const std::string& p : SessionOwnedArtifactPaths(cleared)) EXPECT_FALSE(Exists(p)) << p;
  // Empty for two different reasons: the sub-agents of D were moved into its entry and those of C
  // were deleted.
  EXPECT_TRUE(ListNames(dir + "/subagents").empty());
  EXPECT_TRUE(agent::ListCleanupPending(dir)->empty());
  EXPECT_FALSE(Exists(dir + "/.trash/C.jsonl"));
}

// Each move of a full trash failing in turn: what moved stays moved, the marker
// stays, and the reconciliation completes the trash, the same tree when run twice.
TEST(SessionTrashFaults, EveryFailedMoveIsFinishedByReconciliation) {
  // An undisturbed trash of the same session gives the trees that each interrupted run has to
  // reach.
  TempDir golden_tmp;
  MakeFullTrashTestSession(golden_tmp.path(), "X.jsonl");
  ASSERT_FALSE(TrashSessionArtifactsBeforeMove(golden_tmp.path(), golden_tmp.Join("X.jsonl"), "X.jsonl", nullptr));
  TrashTestTree want_trash = TrashWithoutStamp(golden_tmp.path());
  TrashTestTree want_live = TrashTestWithout(TrashTestSnapshot(golden_tmp.path()), ".trash");
  int k = 1;
  for (;; ++k) {
    SCOPED_TRACE(k);
    TempDir tmp;
    std::string dir = tmp.path(), path = dir + "/X.jsonl";
    MakeFullTrashTestSession(dir, "X.jsonl");
    int renames = 0;
    SessionMoveOps ops = DefaultSessionMoveOps();
    auto real = ops.rename;
    // Fails only the k-th rename, and with EIO, since EXDEV would start the copy instead. For k =
    // 3 the transcript and its metadata are in the entry while the goal state and all that follows
    // are still live.
    ops.rename = [&](const std::string& a, const std::string& b) { return ++renames == k ? EIO : real(a, b); };
    Error err;
    {
      // The scope ends before the checks, so the reconciliation below runs with the system's
      // rename and not with the failing one.
      ScopedSessionMoveOps scoped(ops);
      err = TrashSessionArtifactsBeforeMove(dir, path, "X.jsonl", nullptr);
    }
    // A full session needs eleven renames, so k = 12 is the first run in which none fails, and the
    // loop stops there.
    if (!err) break;  // k is past the last move
    EXPECT_NE(err.Text().find("input/output error"), std::string::npos) << err.Text();
    EXPECT_TRUE(agent::IsCleanupPending(path));
    ASSERT_FALSE(ReconcileDesktopCleanupPending(dir));
    EXPECT_EQ(TrashWithoutStamp(dir), want_trash);
    EXPECT_EQ(TrashTestWithout(TrashTestSnapshot(dir), ".trash"), want_live);
    // The first run cleared the marker, so the second has no work and must leave the finished
    // entry alone.
    ASSERT_FALSE(ReconcileDesktopCleanupPending(dir));
    EXPECT_EQ(TrashWithoutStamp(dir), want_trash);
  }
  EXPECT_GE(k, 11);  // six artifacts, four sub-agent files and the worker folder
}

// A trash killed between any two of its steps ends, after reconciliation, whole in
// the trash (one killed before it began is whole and live), and after the next trash
// of the session whole in the trash.
TEST(SessionTrashFaults, KilledTrashNeverLeavesTheSessionSplit) {
  // Eleven renames can be hit. At 12 the child is done before the kill is due, which covers the
  // undisturbed run as well.
  for (int kill_at = 1; kill_at <= 12; ++kill_at) {
    SCOPED_TRACE(kill_at);
    TempDir tmp;
    std::string dir = tmp.path(), path = dir + "/X.jsonl";
    MakeFullTrashTestSession(dir, "X.jsonl");
    TrashTestTree live = TrashTestSnapshot(dir);
    // The child announces each rename on one pipe and waits on the other for leave to go on. The
    // parent can therefore stop it at an exact point, without relying on time.
    int to_parent[2], to_child[2];
    ASSERT_EQ(::pipe(to_parent), 0);
    ASSERT_EQ(::pipe(to_child), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, which skips destructors and exit handlers; the temporary
    // folder and the test run belong to the parent.
    if (pid == 0) {
      SessionMoveOps ops = DefaultSessionMoveOps();
      auto real = ops.rename;
      ops.rename = [&](const std::string& a, const std::string& b) {
        char c = 'r';
        if (::write(to_parent[1], &c, 1) != 1 || ::read(to_child[0], &c, 1) != 1) ::_exit(3);
        return real(a, b);
      };
      ScopedSessionMoveOps scoped(ops);
      ::_exit(TrashSessionArtifactsBeforeMove(dir, path, "X.jsonl", nullptr) ? 1 : 0);
    }
    ::close(to_parent[1]);
    ::close(to_child[0]);
    bool killed = false;
    for (int step = 1;; ++step) {
      char c;
      // Returns 0 at the child's exit, which works only because the parent has closed its own copy
      // of the write end.
      if (::read(to_parent[0], &c, 1) != 1) break;  // the child finished
      // The child is now blocked before rename number kill_at, so kill_at - 1 renames are done.
      // With kill_at = 1 nothing has moved, but the "delete" marker is already written.
      if (step == kill_at) {
        ::kill(pid, SIGKILL);
        killed = true;
        break;
      }
      ASSERT_EQ(::write(to_child[1], "g", 1), 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(to_parent[0]);
    ::close(to_child[1]);
    // What ends the killed move: the directory's reconciliation, or the next trash of
    // the session (in the process that outlived the killed one), which finishes it.
    const bool by_trash = kill_at % 2 == 0;
    // The dead child's lock is released by the kernel, so this call can take it. At kill_at = 2
    // the transcript alone is in the entry: the trash finds no live session, reads the "delete"
    // marker and moves the other ten items.
    ASSERT_FALSE(by_trash ? TrashSessionArtifactsBeforeMove(dir, path, "X.jsonl", nullptr)
                          : ReconcileDesktopCleanupPending(dir));
    bool all_live = TrashTestSnapshot(dir) == live;
    bool all_trashed = Exists(dir + "/.trash/X.jsonl/X.jsonl") && ListNames(dir + "/.trash/X.jsonl").size() == 9u &&
                       !Exists(path) && ListNames(dir + "/subagents").empty() && !agent::IsCleanupPending(path);
    EXPECT_TRUE(all_live || all_trashed) << "killed=" << killed;
    // A kill at an even step comes after the first rename at least, so the transcript has left and
    // only the trash is a valid end.
    if (!killed || by_trash) {
      EXPECT_TRUE(all_trashed) << "killed=" << killed;
    }
  }
}

TEST(SessionTrashCopy, InjectedCrossDeviceRenameCopiesLinksAndModes) {
  TempDir tmp;
  std::string src = tmp.Join("src"), dst = tmp.Join("elsewhere/dst");
  testing::TrashTestMkdir(src);
  testing::TrashTestMkdir(src + "/private", 0700);
  WriteFileOrDie(src + "/private/secret", "s", 0600);
  WriteFileOrDie(src + "/plain", "p", 0644);
  ASSERT_EQ(::symlink("private/secret", (src + "/link").c_str()), 0);
  // The target of this link does not exist; a copy that followed links would fail on it.
  ASSERT_EQ(::symlink("/nowhere/at/all", (src + "/dangling").c_str()), 0);
  TrashTestTree before = TrashTestSnapshot(src);
  SessionMoveOps ops = DefaultSessionMoveOps();
  // Only the rename is replaced, so the copy and the removal that follow are the real ones.
  ops.rename = [](const std::string&, const std::string&) { return EXDEV; };
  {
    ScopedSessionMoveOps scoped(ops);
    ASSERT_FALSE(MovePathIfExists(src, dst));
  }
  EXPECT_FALSE(Exists(src));
  EXPECT_EQ(TrashTestSnapshot(dst), before);
  // Checked on its own for the top folder, whose mode CopyDir sets just as it does for the folders
  // below.
  EXPECT_EQ(fileutil::testing::ModeOf(dst) & 0777, 0755);
  // A busy target is an error, never copied.
  ops.rename = [](const std::string&, const std::string&) { return EBUSY; };
  ScopedSessionMoveOps scoped(ops);
  // Goes the other way, from dst to the now free src, so a mistaken copy would show as a new src.
  Error err = MovePathIfExists(dst, src);
  EXPECT_TRUE(err);
  EXPECT_TRUE(Exists(dst));
  EXPECT_FALSE(Exists(src));
  // A missing source is nothing to move.
  EXPECT_FALSE(MovePathIfExists(tmp.Join("missing"), tmp.Join("x")));
}

TEST(SessionTrashCopy, NamedPipeStopsTheCopyAndKeepsTheSource) {
  TempDir tmp;
  std::string src = tmp.Join("src");
  testing::TrashTestMkdir(src);
  WriteFileOrDie(src + "/a", "a");
  // A pipe is recognised by its type and never opened; opening one for reading would wait for a
  // writer.
  ASSERT_EQ(::mkfifo((src + "/pipe").c_str(), 0600), 0);
  TrashTestTree before = TrashTestSnapshot(src);
  SessionMoveOps ops = DefaultSessionMoveOps();
  ops.rename = [](const std::string&, const std::string&) { return EXDEV; };
  ScopedSessionMoveOps scoped(ops);
  Error err = MovePathIfExists(src, tmp.Join("dst"));
  EXPECT_EQ(err.Text(), "unsupported file type in rename fallback: " + src + "/pipe");
  // The source is removed only after the whole copy has succeeded, so a failure at one entry keeps
  // all of them, including those already copied.
  EXPECT_EQ(TrashTestSnapshot(src), before);
}

// Across real file systems where the machine has a second one.
TEST(SessionTrashCopy, RealCrossFileSystemMove) {
  TempDir tmp;
  // Equal device numbers mean one file system, where a rename would simply succeed and the copy
  // would not be tested.
  struct stat a {}, b {};
  if (::stat("/dev/shm", &b) != 0 || ::stat(tmp.path().c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system";
  // An array and not a string constant, because mkdtemp writes the chosen name over the X
  // characters.
  char shm_template[] = "/dev/shm/kestrune-trash-XXXXXX";
  ASSERT_NE(::mkdtemp(shm_template), nullptr);
  std::string shm = shm_template;
  std::string src = tmp.Join("tree");
  testing::TrashTestMkdir(src);
  testing::TrashTestMkdir(src + "/d", 0700);
  WriteFileOrDie(src + "/d/f", "f", 0600);
  ASSERT_EQ(::symlink("d/f", (src + "/l").c_str()), 0);
  TrashTestTree before = TrashTestSnapshot(src);
  Error err = MovePathIfExists(src, shm + "/tree");
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(TrashTestSnapshot(shm + "/tree"), before);
  EXPECT_FALSE(Exists(src));
  // The pipe makes the way back fail with the system's own EXDEV, so the tree has to stay on the
  // second file system.
  ASSERT_EQ(::mkfifo((shm + "/tree/p").c_str(), 0600), 0);
  err = MovePathIfExists(shm + "/tree", src);
  EXPECT_EQ(err.Text(), "unsupported file type in rename fallback: " + shm + "/tree/p");
  EXPECT_TRUE(Exists(shm + "/tree/p"));
  std::error_code ec;
  // This folder is outside the temporary one and is removed separately; the error code keeps a
  // failure from throwing.
  std::filesystem::remove_all(shm, ec);
}

// Where a session of the two-process run stands: "live" or "trash" when every one of
// its eleven files and folders is there and none is in the other place, else what is
// where.
std::string TrashRaceWhereabouts(const std::string& dir, const std::string& name) {
  // Cuts the six characters of ".jsonl": S3.jsonl has eight and leaves S3.
  const std::string path = filepath::Join(dir, name), stem = name.substr(0, name.size() - 6);
  const std::string id = agent::BranchID(path), entry = filepath::Join(dir, ".trash/" + name);
  std::vector<std::string> live = {name, name + ".meta", stem + ".goal-state.json", name + ".telemetry.json",
                                   stem + ".ckpt", stem + ".jobs"};
  std::vector<std::string> trashed = live;
  // The sub-agent names carry the session's id, as the six sessions share one "subagents" folder.
  for (const char* ref : {"sa_one_", "sa_two_"})
    for (const char* ext : {".jsonl", ".meta.json"}) {
      live.push_back("subagents/" + std::string(ref) + id + ext);
      trashed.push_back("subagents/" + std::string(ref) + id + ext);
    }
  // Strips the directory and the slash after it to get a relative path like the others in the
  // list. Inside the entry the same folder is called "workers".
  live.push_back(agent::WorkerArtifactsDir(dir, id).substr(dir.size() + 1));
  trashed.push_back("workers");
  int in_live = 0, in_trash = 0;
  for (const std::string& rel : live) in_live += Exists(filepath::Join(dir, rel));
  for (const std::string& rel : trashed) in_trash += Exists(filepath::Join(entry, rel));
  const std::string text = "hello " + name;
  // The text names its session, so a transcript that ended up under another session's name is not
  // accepted as whole. A leftover entry is not accepted either, even when all eleven items are
  // live.
  if (in_live == 11 && !Exists(entry) && ReadFileOrDie(path) == TrashTestTranscript({text})) return "live";
  if (in_trash == 11 && in_live == 0 && ReadFileOrDie(filepath::Join(entry, name)) == TrashTestTranscript({text}))
    return "trash";
  return Sprintf("split: %d live, %d in the trash", in_live, in_trash);
}

// Two processes deleting, restoring and reconciling the same six sessions at once:
// after every round each session is whole, live or in the trash, never split and
// never lost.
TEST(SessionTrashProcesses, TwoAppsNeverSplitOrLoseASession) {
  TempDir tmp;
  const std::string dir = tmp.Join("sessions");
  constexpr int kSessions = 6, kRounds = 120;
  for (int k = 0; k < kSessions; ++k) {
    const std::string name = Sprintf("S%d.jsonl", k);
    // The text must match the one TrashRaceWhereabouts builds, "hello " and the file name.
    MakeFullTrashTestSession(dir, name, "hello " + name);
  }
  auto outcomes = fileutil::testing::RunChildren(
      2,
      [&](int child, int out) {
        // The seed depends on the child's index, 17 for index 0 and 7936 for index 1, so the
        // children choose different sessions and each repeats its choices in the next run. How
        // they interleave still varies.
        std::mt19937 rng(static_cast<unsigned>(child) * 7919u + 17u);
        for (int round = 0; round < kRounds; ++round) {
          const std::string name = Sprintf("S%d.jsonl", static_cast<int>(rng() % kSessions));
          const std::string live = filepath::Join(dir, name);
          // The look at the live file takes no lock, so the other process may move the session
          // before this call gets it. A trash then finds nothing to do, and a restore reports an
          // error.
          Error err = Exists(live) ? TrashSessionArtifactsBeforeMove(dir, live, name, nullptr)
                                   : RestoreTrashedSessionFile(dir, filepath::Join(dir, ".trash/" + name + "/" + name));
          // A refusal because the other process moved the session first is an answer.
          if (err) fileutil::testing::Report(out, name + ": " + err.Text());
          // Happens at rounds 0, 7 and so on up to 119, 18 times per child. Unlike a refused move,
          // a failure here ends the child with 1, which fails the test.
          if (round % 7 == 0 && (err = ReconcileDesktopCleanupPending(dir))) {
            fileutil::testing::Report(out, "reconcile: " + err.Text());
            return 1;
          }
        }
        return 0;
      },
      std::chrono::seconds(1800));
  for (const auto& o : outcomes) {
    std::string lines;
    // The reported lines are used only as the message of a failed check; they do not fail the test
    // themselves.
    for (const std::string& l : o.lines) lines += l + "\n";
    EXPECT_TRUE(o.exited_zero()) << lines;
  }
  // Each completed trash or restore clears its marker before it gives up the lock, so none may
  // remain after both children have ended.
  EXPECT_TRUE(agent::ListCleanupPending(dir)->empty());
  for (int k = 0; k < kSessions; ++k) {
    const std::string name = Sprintf("S%d.jsonl", k);
    const std::string where = TrashRaceWhereabouts(dir, name);
    EXPECT_TRUE(where == "live" || where == "trash") << name << ": " << where;
  }
}

}  // namespace
}  // namespace kestrune::desktop
