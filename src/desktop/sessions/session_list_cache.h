// The listings of session directories that the project tree shows, kept until the
// next announced tree change, and the fold of listings into per-path records and
// per-topic summaries. A listing carries the version token read before it began, so
// one older than an invalidation is never cached.
//
//   uint64_t token = DesktopSessionListCache().VersionToken();
//   auto listing = TRY(agent::ListSessions(dir));
//   DesktopSessionListCache().Put(dir, listing, LoadSessionTitles(dir), token);
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/store/session_list.h"

namespace kestrune::desktop {

using SessionInfoList = std::vector<agent::SessionInfo>;
using SessionTitlesByName = std::map<std::string, std::string>;

// Shared with readers, never changed after Put.
struct SessionListCacheEntry {
  std::shared_ptr<const SessionInfoList> listing;
  std::shared_ptr<const SessionTitlesByName> titles;
};

class SessionListCache {
 public:
  std::optional<SessionListCacheEntry> Get(const std::string& dir) const;
  // Stores nothing when the token has moved on since the caller read it.
  void Put(const std::string& dir, SessionInfoList listing, SessionTitlesByName titles, uint64_t token);
  void Invalidate();
  uint64_t VersionToken() const { return token_.load(); }

 private:
  mutable std::mutex mu_;
  std::map<std::string, SessionListCacheEntry> entries_;
  std::atomic<uint64_t> token_{0};
};

// The process's cache.
SessionListCache& DesktopSessionListCache();

// What the listings say about one topic.
struct TopicSummary {
  int64_t turns = 0;
  int64_t last_activity_at = 0;  // Unix milliseconds
  std::string latest_session_path;
  bool recovered = false;
  std::string recovery_reason, recovery_digest, recovery_parent_id;
};

// "global::<topic>" for the global scope, else "project:<root>:<topic>", as given.
std::string TopicSummaryKey(std::string_view scope, std::string_view root, std::string_view topic_id);

// Folds one directory's listing and titles into the caller's maps: records and
// titles by canonical session path (a later record of a path replaces it) and topic
// summaries by TopicSummaryKey.
void MergeSessionInfos(const SessionInfoList& listing, const SessionTitlesByName& titles,
                       std::map<std::string, agent::SessionInfo>& records_by_path,
                       std::map<std::string, std::string>& titles_by_path,
                       std::map<std::string, TopicSummary>& summaries);

}  // namespace kestrune::desktop
