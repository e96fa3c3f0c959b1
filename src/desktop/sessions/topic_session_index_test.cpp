/*
 * Checks the topic index against real session files in temporary directories, then the target
 * match, the session list cache and the merging of session infos against values built in the
 * tests. The index tests write a transcript and its sidecar through IndexTestSession, query by
 * topic, change something on disk and query again, so they cover the rebuild as much as the
 * lookup. Because an index is kept per directory between calls, each of them works in its own
 * TempDir. The merge test sends the same three maps through two calls, since the outcome depends
 * on the order in which records arrive.
 */
#include "desktop/sessions/topic_session_index.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "agent/store/branch_meta.h"
#include "agent/store/session_list.h"
#include "base/filepath.h"
#include "base/json.h"
#include "desktop/sessions/session_trash_test_util.h"
#include "desktop/sessions/session_list_cache.h"
#include "desktop/sessions/tab_binding.h"
#include "event/event.h"
#include "fileutil/test_util.h"

namespace kestrune::desktop {
namespace {

using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

// A session file with a sidecar naming its topic, scope, root and update time.
std::string IndexTestSession(const std::string& dir, const std::string& name, const std::string& topic,
                             int64_t updated_ms, const std::string& scope = "global", const std::string& root = "",
                             bool content = true) {
  std::string path = filepath::Join(dir, name);
  testing::TrashTestMkdir(dir);
  // An empty transcript gives a session without content whose sidecar still names the topic;
  // ContentOfATopic depends on that difference.
  WriteFileOrDie(path, content ? testing::TrashTestTranscript({"hi"}) : "");
  agent::BranchMeta meta;
  meta.id = agent::BranchID(path);
  meta.topic_id = topic;
  meta.scope = scope;
  meta.workspace_root = root;
  if (updated_ms != 0) meta.updated_at = Time::UnixMilli(updated_ms);  // 0: the zero time
  // The sidecar name is the full file name plus ".meta", so "a.jsonl" gets "a.jsonl.meta", one of
  // the two suffixes whose changes the index notices.
  WriteFileOrDie(path + ".meta", MustMarshal(Json(meta)));
  return path;
}

// Keeps the order of the matches, so comparing the result checks their number and order as well as
// the paths.
std::vector<std::string> IndexTestPaths(const std::vector<TopicSessionMatch>& matches) {
  std::vector<std::string> out;
  for (const auto& m : matches) out.push_back(m.path);
  return out;
}

TEST(TopicSessionIndex, MissingDirectoryHasNoSessions) {
  TempDir tmp;
  auto index = TopicSessionIndexForDir(tmp.Join("nowhere"));
  // Has to stop the test on failure, because the next line dereferences the result.
  ASSERT_TRUE(index);
  EXPECT_TRUE((*index)->by_topic.empty());
  EXPECT_TRUE(TopicSessionMatches(tmp.Join("nowhere"), "t").empty());
  EXPECT_TRUE((*TopicSessionIndexForDir("  "))->signature.empty());
  // A file where the directory should be is an error, and the queries find nothing.
  WriteFileOrDie(tmp.Join("file"), "");
  EXPECT_FALSE(TopicSessionIndexForDir(tmp.Join("file")));
  EXPECT_EQ(FindTopicSession(tmp.Join("file"), "t"), "");
}

TEST(TopicSessionIndex, TouchedSidecarRebuildsAndTopicIdsAreTrimmed) {
  TempDir tmp;
  std::string dir = tmp.path();
  // The blanks around the stored id must not reach the map key: both "t1" and " t1 " find this
  // session below.
  std::string a = IndexTestSession(dir, "a.jsonl", "  t1 ", 1000);
  EXPECT_EQ(IndexTestPaths(TopicSessionMatches(dir, "t1")), std::vector<std::string>{a});
  EXPECT_EQ(IndexTestPaths(TopicSessionMatches(dir, " t1 ")), std::vector<std::string>{a});
  // Same size, new content and a new modification time.
  agent::BranchMeta meta = agent::LoadBranchMeta(a)->meta;
  // Both ids are five bytes long, so the sidecar's size cannot give the change away and the
  // modification time has to.
  meta.topic_id = "  t2 ";
  std::string bytes = MustMarshal(Json(meta));
  WriteFileOrDie(a + ".meta", bytes);
  // UTIME_OMIT leaves the access time alone. The fixed modification time, 12345 seconds after the
  // epoch, differs from the one the write left however coarse the file system's clock is.
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (a + ".meta").c_str(), times, 0), 0);
  EXPECT_TRUE(TopicSessionMatches(dir, "t1").empty());
  EXPECT_EQ(IndexTestPaths(TopicSessionMatches(dir, "t2")), std::vector<std::string>{a});
  // An unchanged directory serves the same index.
  auto first = *TopicSessionIndexForDir(dir);
  // Compares addresses, not contents. Holding the old index in first also keeps its address from
  // being reused, which the inequality after the invalidation needs.
  EXPECT_EQ(first.get(), TopicSessionIndexForDir(dir)->get());
  // No file changes here, so only the invalidation can explain the new index; the session's path
  // is enough to find its directory.
  InvalidateTopicSessionIndexForPath(a);
  EXPECT_NE(first.get(), TopicSessionIndexForDir(dir)->get());
}

TEST(TopicSessionIndex, NewestSessionMarkedAndTies) {
  TempDir tmp;
  std::string dir = tmp.path();
  // The larger name is written first, so the tie below is decided by name and not by the order of
  // writing.
  std::string b = IndexTestSession(dir, "b.jsonl", "t", 2000);
  std::string a = IndexTestSession(dir, "a.jsonl", "t", 2000);
  IndexTestSession(dir, "c.jsonl", "t", 1000);
  IndexTestSession(dir, "zero.jsonl", "u", 0);
  EXPECT_EQ(FindTopicSession(dir, "t"), a);  // equal times: the smaller name
  EXPECT_EQ(FindTopicSession(dir, "u"), "");  // a zero time is never chosen
  EXPECT_EQ(FindTopicSession(dir, " "), "");
  std::string d = IndexTestSession(dir, "d.jsonl", "t", 3000);
  EXPECT_EQ(FindTopicSession(dir, "t"), d);
  // The call returns an error value, so false means that the mark was written.
  ASSERT_FALSE(agent::MarkCleanupPending(d, "delete"));
  // With d hidden, the tie between a and b at 2000 ms decides again.
  EXPECT_EQ(FindTopicSession(dir, "t"), a);
  // These are a, b and c: d is marked and zero.jsonl belongs to topic "u".
  EXPECT_EQ(TopicSessionMatches(dir, "t").size(), 3u);
  (void)b;
}

TEST(TopicSessionIndex, ContentOfATopic) {
  TempDir tmp;
  std::string dir = tmp.path();
  IndexTestSession(dir, "empty.jsonl", "t", 1, "global", "", false);
  auto index = *TopicSessionIndexForDir(dir);
  EXPECT_FALSE(TopicSessionIndexHasContentTopic(*index, "t"));
  std::string full = IndexTestSession(dir, "full.jsonl", "t", 1);
  // Fetched again because an index is a constant snapshot; the one held before does not learn of
  // full.jsonl.
  index = *TopicSessionIndexForDir(dir);
  EXPECT_TRUE(TopicSessionIndexHasContentTopic(*index, " t "));
  ASSERT_FALSE(agent::MarkCleanupPending(full, "delete"));
  // Asks the index fetched before the mark was set, so the answer has to reflect the mark at the
  // time of the question and not at the time of the build.
  EXPECT_FALSE(TopicSessionIndexHasContentTopic(*index, "t"));
}

TEST(TopicSessionIndex, TargetOfAMatch) {
  TempDir tmp;
  std::string root = tmp.Join("proj");
  struct Case {
    std::string scope, root, target_scope, target_root;
    bool want;
  } cases[] = {
      {"global", "", "global", "", true},
      {"", "", "global", "", true},
      {"project", root, "global", "", false},
      {"project", root, "project", root, true},
      {"project", " " + root + " ", "project", root, true},
      {"project", root + "/../proj", "project", root, true},
      {"project", tmp.Join("other"), "project", root, false},
      {"global", "", "project", root, false},
  };
  for (const Case& c : cases) {
    // Path and time are fillers; only scope and root vary from row to row. The rows with blanks
    // and with "/../proj" show that the match's root is trimmed and cleaned before it is compared.
    TopicSessionMatch m{"x.jsonl", Time::UnixMilli(1), c.scope, c.root};
    EXPECT_EQ(TopicSessionMatchMatchesTarget(m, c.target_scope, c.target_root), c.want)
        << c.scope << " " << c.root << " -> " << c.target_scope << " " << c.target_root;
  }
}

// A version token ties a Put to the state in which its data was gathered. Invalidate makes earlier
// tokens worthless, so a listing begun before it cannot bring stale entries back; a caller
// therefore takes the token before it starts reading.
TEST(SessionListCacheTest, PutAfterInvalidateStoresNothing) {
  SessionListCache cache;
  uint64_t token = cache.VersionToken();
  cache.Put("d", {agent::SessionInfo{}}, {}, token);
  ASSERT_TRUE(cache.Get("d"));
  EXPECT_EQ(cache.Get("d")->listing->size(), 1u);
  uint64_t old = cache.VersionToken();
  cache.Invalidate();
  EXPECT_FALSE(cache.Get("d"));
  cache.Put("d", {}, {}, old);
  EXPECT_FALSE(cache.Get("d"));
  // A fresh token is accepted again after the invalidation, so the cache is emptied and not
  // closed.
  cache.Put("d", {}, {{"a.jsonl", "A"}}, cache.VersionToken());
  EXPECT_EQ(cache.Get("d")->titles->at("a.jsonl"), "A");
}

TEST(SessionListCacheTest, MergeSessionInfosAsTable) {
  TempDir tmp;
  std::string dir = tmp.path();
  auto info = [&](const std::string& name, const std::string& topic, int64_t turns, int64_t at_ms) {
    agent::SessionInfo i;
    i.path = filepath::Join(dir, name);
    i.topic_id = topic;
    i.scope = "project";
    i.workspace_root = "/r";
    i.turns = turns;
    i.last_activity_at = Time::UnixMilli(at_ms);
    return i;
  };
  agent::SessionInfo first = info("a.jsonl", "t", 2, 100);
  // A blank custom title counts as none, which lets the titles map supply "From file" in the first
  // merge.
  first.custom_title = "  ";
  agent::SessionInfo again = info("a.jsonl", "t", 3, 50);  // the same canonical path
  // Blanks around the path must not produce a second record; both spellings have to end at the
  // same key.
  again.path = "  " + first.path + " ";
  again.custom_title = " Mine ";
  agent::SessionInfo recovered = info("b.jsonl", "t", 1, 300);
  recovered.recovered = true;
  recovered.recovery_reason = "crash";
  recovered.parent_id = "p1";
  agent::SessionInfo later_recovered = info("c.jsonl", "t", 1, 200);
  later_recovered.recovered = true;
  later_recovered.recovery_reason = "other";
  later_recovered.recovery_digest = "dg";
  later_recovered.parent_id = "p2";
  agent::SessionInfo global = info("g.jsonl", "t", 4, 10);
  // The root stays "/r" on purpose: a global topic's key leaves it out, so this record lands under
  // "global::t".
  global.scope = "global";
  // A blank topic still yields a record but no summary, so these 9 turns and the late time of 900
  // appear in neither summary.
  agent::SessionInfo no_topic = info("n.jsonl", "  ", 9, 900);

  std::map<std::string, agent::SessionInfo> records;
  std::map<std::string, std::string> titles;
  std::map<std::string, TopicSummary> summaries;
  MergeSessionInfos({first, recovered}, {{"a.jsonl", "From file"}}, records, titles, summaries);
  EXPECT_EQ(titles[SessionRuntimeKey(first.path)], "From file");
  MergeSessionInfos({again, later_recovered, global, no_topic}, {}, records, titles, summaries);
  const std::string key = SessionRuntimeKey(first.path);
  // Six infos make five records, for a, b, c, g and n, because a.jsonl came twice.
  EXPECT_EQ(records.size(), 5u);
  EXPECT_EQ(records[key].turns, 3);  // the later record wins
  EXPECT_EQ(titles[key], "Mine");
  const TopicSummary& s = summaries[TopicSummaryKey("project", "/r", "t")];
  EXPECT_EQ(s.turns, 2 + 3 + 1 + 1);  // both records of a.jsonl count
  // The maximum of 100, 300, 50 and 200; the session that brought it, b.jsonl, also supplies the
  // latest path.
  EXPECT_EQ(s.last_activity_at, 300);
  EXPECT_EQ(s.latest_session_path, recovered.path);
  EXPECT_TRUE(s.recovered);
  EXPECT_EQ(s.recovery_reason, "crash");
  EXPECT_EQ(s.recovery_digest, "dg");  // the first recovered record that has one
  EXPECT_EQ(s.recovery_parent_id, "p1");
  EXPECT_EQ(summaries[TopicSummaryKey("global", "/r", "t")].turns, 4);
  // Indexing with a wrong key would have added an entry, so a count of two also confirms that both
  // lookups above hit existing summaries.
  EXPECT_EQ(summaries.size(), 2u);
  EXPECT_EQ(TopicSummaryKey("global", "/ignored", "t"), "global::t");
  // The key is built from its parts as given, blanks included, so trimming is up to the caller.
  EXPECT_EQ(TopicSummaryKey("project", " /r", "t "), "project: /r:t ");
}

}  // namespace
}  // namespace kestrune::desktop
