// Records, purges, listings, index builds and tree announcements from several
// threads at once (also run under ThreadSanitizer).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "agent/store/branch_meta.h"
#include "base/format.h"
#include "base/json.h"
#include "desktop/core/app_events.h"
#include "desktop/sessions/desktop_sessions.h"
#include "desktop/sessions/session_list_cache.h"
#include "desktop/sessions/session_side_files.h"
#include "desktop/sessions/session_trash.h"
#include "desktop/sessions/topic_session_index.h"
#include "desktop/tabs/tab_owners_test_util.h"
#include "event/event.h"
#include "fileutil/test_util.h"

namespace kestrune::desktop {
namespace {

using fileutil::testing::ListNames;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

HistoryMessage RaceMsg(const std::string& role, const std::string& content) { return HistoryMessage::Of(role, content); }

// Several threads recording into one directory while a purge runs: nothing recorded
// is lost, and the purge takes only its own session's entries.
TEST(SessionSideFilesConcurrency, ConcurrentRecordsLoseNothing) {
  TempDir tmp;
  std::string dir = tmp.path();
  // Twelve turns in each of four threads, with four records a turn, make 192 writes that compete
  // with one purge.
  constexpr int kThreads = 4, kTurns = 12;
  ASSERT_EQ(::mkdir((dir + "/.trash").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir + "/.trash/gone.jsonl").c_str(), 0755), 0);
  WriteFileOrDie(dir + "/.trash/gone.jsonl/gone.jsonl", "");
  // The trashed session gets a title first, so the purge has an entry to take out of the titles
  // while the other threads are adding theirs.
  ASSERT_FALSE(SetSessionTitle(dir, "gone.jsonl", "gone"));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread has a session of its own but shares the directory, so what is tested is the
      // data kept for the directory as a whole, where one writer could overwrite another's entry.
      std::string session = Sprintf("s%d.jsonl", t);
      for (int i = 0; i < kTurns; ++i) {
        std::string text = Sprintf("turn %d", i);
        // The calls return an error that is true on failure. The first failure skips the rest of
        // that turn, so a turn adds at most one to the count.
        if (RecordSessionDisplayText(dir, session, text, "shown " + text) ||
            RecordSessionPlannerDisplayTurn(dir, session, text, {RaceMsg("assistant", text)}) ||
            RecordSessionTranscriptDisplayTurn(dir, session, text, i + 1, {RaceMsg("assistant", text)}) ||
            SetSessionTitle(dir, session, text))
          ++failures;
      }
    });
  threads.emplace_back([&] {
    if (PurgeTrashedSessionFile(dir, dir + "/.trash/gone.jsonl/gone.jsonl")) ++failures;
  });
  // The side files are read only after all writers have ended, so the counts below are final.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  SessionDisplayMap displays = LoadSessionDisplays(dir);
  SessionTitleMap titles = LoadSessionTitles(dir);
  EXPECT_FALSE(titles.contains("gone.jsonl"));
  for (int t = 0; t < kThreads; ++t) {
    std::string session = Sprintf("s%d.jsonl", t);
    // The texts "turn 0" to "turn 11" are all different, so a session must hold exactly 12
    // entries; a smaller number means that a write was lost.
    EXPECT_EQ(displays[session].size(), static_cast<size_t>(kTurns)) << session;
    EXPECT_EQ(SessionPlannerDisplayTurns(dir, session).size(), static_cast<size_t>(kTurns)) << session;
    EXPECT_EQ(SessionTranscriptDisplayTurns(dir, session).size(), static_cast<size_t>(kTurns)) << session;
    // A title is replaced and not added to, so the last turn's text, "turn 11", must be the one
    // left.
    EXPECT_EQ(titles[session], Sprintf("turn %d", kTurns - 1));
  }
  // A leftover temporary file would mean that some write was not carried through to its end.
  for (const std::string& name : ListNames(dir)) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

// Listings and index builds racing tree announcements: a listing begun before an
// announcement is never cached after it, and the index ends on the last sidecar.
TEST(SessionListRace, AnnouncementsDuringListingsAndIndexBuildsCacheNothingStale) {
  TempDir tmp;
  std::string dir = tmp.path();
  testing::TabOwners app{{.sessions = NewDesktopSessions({.project_tree_changed = [] {}})}};
  // The generation is raised before a change is written and announced only after the tree event is
  // out. A listing below the announced number is therefore older than an announcement that has
  // already finished.
  std::atomic<int64_t> generation{0}, announced{0};
  std::atomic<bool> stop{false}, stale{false};
  // The generation travels in the turns field, so the checker can tell from a cached listing when
  // it was begun.
  auto listing_of = [](int64_t g) {
    agent::SessionInfo info;
    info.turns = g;
    return SessionInfoList{info};
  };
  std::string session = dir + "/s.jsonl";
  WriteFileOrDie(session, "");
  auto write_meta = [&](int64_t g) {
    agent::BranchMeta meta;
    meta.id = "s";
    meta.topic_id = Sprintf("topic-%d", g);
    meta.updated_at = Time::UnixMilli(1000 + g);
    WriteFileOrDie(session + ".meta", MustMarshal(Json(meta)));
    // The index is dropped after the sidecar is in place; dropped before, it could be rebuilt from
    // the old contents and kept.
    InvalidateTopicSessionIndexForPath(session);
  };
  // A sidecar has to exist before the threads start, since the lister may ask for topic-0 at once.
  write_meta(0);
  std::thread announcer([&] {
    for (int64_t g = 1; g <= 200; ++g) {
      generation.store(g);
      write_meta(g);
      app.events().EmitProjectTreeChanged();
      announced.store(g);
    }
    stop.store(true);
  });
  std::thread lister([&] {
    while (!stop.load()) {
      // The token must be taken before the generation is read. If an announcement comes in between
      // or later, the token is out of date and Put must not store the listing. Taken afterwards, a
      // fresh token could carry an old listing into the cache.
      uint64_t token = DesktopSessionListCache().VersionToken();
      int64_t g = generation.load();
      DesktopSessionListCache().Put(dir, listing_of(g), {}, token);
      (void)TopicSessionMatches(dir, Sprintf("topic-%d", g));
    }
  });
  std::thread checker([&] {
    while (!stop.load()) {
      // The floor is read before the cache. In the other order, an announcement between the two
      // reads would make a listing that was current when fetched look stale. With a floor of 7, a
      // listing of 6 is stale and one of 7 or more is fine.
      int64_t floor = announced.load();
      auto entry = DesktopSessionListCache().Get(dir);
      if (entry && entry->listing->front().turns < floor) stale.store(true);
    }
  });
  // The announcer ends first and sets stop, which lets the other two loops finish.
  announcer.join();
  lister.join();
  checker.join();
  EXPECT_FALSE(stale.load());
  EXPECT_EQ(FindTopicSession(dir, "topic-200"), session);
  // The session has moved on to topic-200, so a match for the topic before it would come from an
  // index built on an older sidecar.
  EXPECT_TRUE(TopicSessionMatches(dir, "topic-199").empty());
}

}  // namespace
}  // namespace kestrune::desktop
