/*
 * Keeps directory listings in memory behind a mutex and a version counter, and folds them into
 * maps for display. A caller reads the token, lists the directory and then offers the result; if
 * an invalidation came in between, the offer is dropped. The fold adds to the caller's maps, so
 * several directories can be merged in turn, but merging one listing twice counts its turns twice.
 */
#include "desktop/sessions/session_list_cache.h"

#include "base/filepath.h"
#include "base/strings.h"
#include "desktop/sessions/tab_binding.h"
#include "event/event.h"

namespace kestrune::desktop {

// The copy shares ownership of the lists, so it stays valid after an invalidation.
std::optional<SessionListCacheEntry> SessionListCache::Get(const std::string& dir) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(dir);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void SessionListCache::Put(const std::string& dir, SessionInfoList listing, SessionTitlesByName titles,
                           uint64_t token) {
  if (token != token_.load()) return;
  // Built before locking, to keep the locked part short.
  SessionListCacheEntry entry{std::make_shared<const SessionInfoList>(std::move(listing)),
                              std::make_shared<const SessionTitlesByName>(std::move(titles))};
  std::lock_guard lock(mu_);
  // Again under the lock: an invalidation that advanced the token before emptying
  // the map must not be followed by this older listing.
  if (token != token_.load()) return;
  entries_[dir] = std::move(entry);
}

void SessionListCache::Invalidate() {
  // Advanced before the clearing, so a Put that gets the lock after it sees the new token and
  // stores nothing.
  token_.fetch_add(1);
  std::lock_guard lock(mu_);
  entries_.clear();
}

SessionListCache& DesktopSessionListCache() {
  static SessionListCache cache;
  return cache;
}

std::string TopicSummaryKey(std::string_view scope, std::string_view root, std::string_view topic_id) {
  if (scope == "global") return "global::" + std::string(topic_id);
  return "project:" + std::string(root) + ":" + std::string(topic_id);
}

void MergeSessionInfos(const SessionInfoList& listing, const SessionTitlesByName& titles,
                       std::map<std::string, agent::SessionInfo>& records_by_path,
                       std::map<std::string, std::string>& titles_by_path,
                       std::map<std::string, TopicSummary>& summaries) {
  for (const agent::SessionInfo& info : listing) {
    if (std::string key = SessionRuntimeKey(info.path); !key.empty()) {
      records_by_path[key] = info;
      std::string title(strings::TrimSpace(info.custom_title));
      if (title.empty()) {
        // The record's own title wins; the titles map, keyed by file name, only fills a blank.
        auto it = titles.find(filepath::Base(info.path));
        if (it != titles.end()) title = it->second;
      }
      titles_by_path[key] = std::move(title);
    }
    if (strings::IsBlank(info.topic_id)) continue;
    TopicSummary& s = summaries[TopicSummaryKey(info.scope, info.workspace_root, info.topic_id)];
    s.turns += info.turns;
    int64_t at = info.last_activity_at.UnixMilli();
    // Must come before last_activity_at is raised, or the comparison would never succeed. On equal
    // times the earlier record keeps its place.
    if (s.latest_session_path.empty() || at > s.last_activity_at) s.latest_session_path = info.path;
    if (at > s.last_activity_at) s.last_activity_at = at;
    if (!info.recovered) continue;
    s.recovered = true;
    // The first non-empty value stays, separately for each field.
    if (s.recovery_reason.empty()) s.recovery_reason = info.recovery_reason;
    if (s.recovery_digest.empty()) s.recovery_digest = info.recovery_digest;
    if (s.recovery_parent_id.empty()) s.recovery_parent_id = info.parent_id;
  }
}

}  // namespace kestrune::desktop
