/*
 * Finds the sessions of a topic through an index of each session directory, kept in a process-wide
 * cache. Every index request lists the directory again and compares names, sizes and times with
 * the cached signature; only a difference makes the metadata be loaded anew. One mutex guards the
 * cache and is held for map access, not for file work. Indexes are shared by pointer and not
 * changed once stored, so a caller may go on using one after it is replaced or invalidated.
 */
#include "desktop/sessions/topic_session_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "agent/store/branch_meta.h"
#include "agent/store/session_list.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "desktop/sessions/session_trash.h"
#include "desktop/sessions/tab_binding.h"
#include "fileutil/os_error.h"

namespace kestrune::desktop {

namespace {

struct TopicSessionIndexCache {
  std::mutex mu;
  std::map<std::string, TopicSessionDirIndexPtr> by_dir;
};

TopicSessionIndexCache& TopicSessionIndexes() {
  static TopicSessionIndexCache cache;
  return cache;
}

// The signature covers sessions and sidecars, while the second list holds the session names alone,
// from which the index is built.
struct TopicSessionDirSnapshot {
  std::vector<TopicSessionFileSignature> signature;
  std::vector<std::string> sessions;
};

// The directory's session files and sidecars as they are now; errno on failure.
Result<TopicSessionDirSnapshot> TakeTopicSessionDirSnapshot(const std::string& key) {
  int fd = ::open(key.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(fileutil::PathError("open", key, errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // Saved first, since close may overwrite errno. Once fdopendir succeeds the stream owns the
    // descriptor, and closedir releases both.
    int e = errno;
    ::close(fd);
    return Fail(fileutil::PathError("open", key, e));
  }
  TopicSessionDirSnapshot out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    bool session = filepath::Ext(name) == ".jsonl";
    // A sidecar such as "a.jsonl.meta" has the extension ".meta", hence the suffix test. Sidecars
    // count in the signature because a topic can change while the session file stays the same.
    if (!session && !strings::HasSuffix(name, ".jsonl.meta")) continue;
    if (e->d_type == DT_DIR) continue;
    struct stat st {};
    // Some file systems report no entry type, and a link may lead to a directory, so the followed
    // target is checked too. A file that vanished since the listing is skipped.
    if (::fstatat(::dirfd(d), e->d_name, &st, 0) != 0 || S_ISDIR(st.st_mode)) continue;
    // Modification time in nanoseconds: 2 s and 5 ns become 2000000005.
    out.signature.push_back({std::string(name), static_cast<int64_t>(st.st_size),
                             static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
    if (session) out.sessions.emplace_back(name);
  }
  ::closedir(d);
  // readdir promises no order, and unsorted lists of an unchanged directory could compare as
  // different.
  std::sort(out.signature.begin(), out.signature.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  std::sort(out.sessions.begin(), out.sessions.end());
  return out;
}

std::map<std::string, std::vector<TopicSessionMatch>> BuildTopicSessionMap(const std::string& key,
                                                                           const std::vector<std::string>& names) {
  std::map<std::string, std::vector<TopicSessionMatch>> by_topic;
  for (const std::string& name : names) {
    std::string path = filepath::Join(key, name);
    auto loaded = agent::LoadBranchMeta(path);
    // A session whose metadata cannot be loaded is left out and does not fail the whole index.
    if (!loaded || !loaded->found) continue;
    std::string topic(strings::TrimSpace(loaded->meta.topic_id));
    if (topic.empty()) continue;
    by_topic[topic].push_back({path, loaded->meta.updated_at, loaded->meta.DefaultScope(),
                               loaded->meta.workspace_root});
  }
  return by_topic;
}

}  // namespace

std::string TopicSessionDirKey(std::string_view dir) {
  std::string_view trimmed = strings::TrimSpace(dir);
  if (trimmed.empty()) return "";
  auto abs = filepath::Abs(trimmed);
  // If no absolute path can be made, the trimmed text itself serves as the key.
  return abs ? *abs : std::string(trimmed);
}

Result<TopicSessionDirIndexPtr> TopicSessionIndexForDir(std::string_view dir) {
  static const TopicSessionDirIndexPtr kEmpty = std::make_shared<const TopicSessionDirIndex>();
  std::string key = TopicSessionDirKey(dir);
  if (key.empty()) return kEmpty;
  auto snapshot = TakeTopicSessionDirSnapshot(key);
  if (!snapshot) {
    // A directory that does not exist yet simply has no sessions; other failures reach the caller.
    if (fileutil::IsNotExist(snapshot.error())) return kEmpty;
    return Fail(snapshot.error());
  }
  TopicSessionIndexCache& cache = TopicSessionIndexes();
  {
    std::lock_guard lock(cache.mu);
    auto it = cache.by_dir.find(key);
    if (it != cache.by_dir.end() && it->second->signature == snapshot->signature) return it->second;
  }
  // Built without the lock: sidecar reads may be slow, and the later store wins.
  auto built = std::make_shared<TopicSessionDirIndex>();
  built->by_topic = BuildTopicSessionMap(key, snapshot->sessions);
  // This signature was taken before the metadata was read. If a file changes in between, the next
  // listing differs from it and the index is built again.
  built->signature = std::move(snapshot->signature);
  std::lock_guard lock(cache.mu);
  cache.by_dir[key] = built;
  return TopicSessionDirIndexPtr(std::move(built));
}

std::vector<TopicSessionMatch> TopicSessionMatches(std::string_view dir, std::string_view topic_id) {
  auto index = TopicSessionIndexForDir(dir);
  if (!index) return {};
  auto it = (*index)->by_topic.find(std::string(strings::TrimSpace(topic_id)));
  if (it == (*index)->by_topic.end()) return {};
  std::vector<TopicSessionMatch> out;
  // Asked on each call and not cached, as the signature follows only session files and sidecars.
  for (const TopicSessionMatch& m : it->second)
    if (!agent::IsCleanupPending(m.path)) out.push_back(m);
  return out;
}

bool TopicSessionIndexHasContentTopic(const TopicSessionDirIndex& index, std::string_view topic_id) {
  auto it = index.by_topic.find(std::string(strings::TrimSpace(topic_id)));
  if (it == index.by_topic.end()) return false;
  // Opens up to every session of the topic, stopping at the first with content.
  return std::ranges::any_of(it->second,
                             [](const TopicSessionMatch& m) { return SessionFileHasConversationContent(m.path); });
}

std::string FindTopicSession(std::string_view dir, std::string_view topic_id) {
  if (strings::IsBlank(dir) || strings::IsBlank(topic_id)) return "";
  std::string best;
  Time best_at;
  for (const TopicSessionMatch& m : TopicSessionMatches(dir, topic_id)) {
    // Strictly later: of sessions with equal times the first in name order stays, and one not
    // after a default Time is never chosen.
    if (!m.updated_at.After(best_at)) continue;
    best = m.path;
    best_at = m.updated_at;
  }
  return best;
}

bool TopicSessionMatchMatchesTarget(const TopicSessionMatch& match, std::string_view scope, std::string_view root) {
  // Every target scope but "project" is taken as global; the root is then ignored, and a match
  // without a scope counts as global.
  if (scope != "project") return match.scope.empty() || match.scope == "global";
  return match.scope == "project" && NormalizeProjectRoot(match.workspace_root) == NormalizeProjectRoot(root);
}

void InvalidateTopicSessionIndex(std::string_view dir) {
  std::string key = TopicSessionDirKey(dir);
  if (key.empty()) return;
  TopicSessionIndexCache& cache = TopicSessionIndexes();
  std::lock_guard lock(cache.mu);
  // Erasing forces a rebuild on the next request, even if sizes and times look the same.
  cache.by_dir.erase(key);
}

void InvalidateTopicSessionIndexForPath(std::string_view session_path) {
  if (strings::IsBlank(session_path)) return;
  InvalidateTopicSessionIndex(filepath::Dir(std::string(strings::TrimSpace(session_path))));
}

}  // namespace kestrune::desktop
