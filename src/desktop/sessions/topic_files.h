// What the desktop knows per topic: its title, where the title came from, when the
// topic was created and the state of its automatic titling, in four JSON files per
// project ("desktop-topic-*.json", keyed by topic id). A project's files lie in
// ".kestrune" inside the project folder, reached only below the folder (a ".kestrune"
// that links out of it is refused); the global project's lie in "global" under the
// desktop state root. Reads for display wait a bounded time and never fail; reads for
// an update fail on anything but a missing file, so a damaged file is never replaced
// by less than it holds. Each load-change-save of one file runs under a lock that
// holds across processes, so updates from different callers never lose each other's
// entries.
//
//   TRY(EnsureTopicIndexed("project", root, topic_id, "Plan", "manual"));
//   std::string title = TopicTitleForTab("project", root, topic_id);  // "Plan"
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kestrune::desktop {

inline constexpr std::string_view kTopicTitlesFileName = "desktop-topic-titles.json";
inline constexpr std::string_view kTopicTitleSourcesFileName = "desktop-topic-title-sources.json";
inline constexpr std::string_view kTopicCreatedAtsFileName = "desktop-topic-created-at.json";
inline constexpr std::string_view kTopicAutoTitleMetaFileName = "desktop-topic-auto-title-meta.json";
// The folder of a project's side files, directly inside the project root.
inline constexpr std::string_view kProjectSideFolder = ".kestrune";
// The title of a new topic, and the title sources.
inline constexpr std::string_view kNewTopicPlaceholderTitle = "新的会话";
inline constexpr std::string_view kTopicTitleSourceManual = "manual";
inline constexpr std::string_view kTopicTitleSourceAuto = "auto";
inline constexpr std::string_view kTopicTitleSourceAutoSummary = "auto-summary";
// How long a read for display waits for one side file.
inline constexpr std::chrono::milliseconds kTopicFileReadTimeout{200};

struct TopicAutoTitleMeta {
  int stage = 0;
  int user_turns = 0;
  std::string basis_hash;
  int64_t updated_at = 0;  // Unix milliseconds
  bool operator==(const TopicAutoTitleMeta&) const = default;
};
void to_json(Json& j, const TopicAutoTitleMeta& v);
Error FromJson(const Json& j, TopicAutoTitleMeta* out);

// An automatic title as the titling proposes it; the title itself is not stored.
struct TopicAutoTitleProposal {
  std::string title = {};
  int stage = 0;
  int user_turns = 0;
  std::string basis_hash = {};
};

using TopicStringMap = std::map<std::string, std::string>;
using TopicInt64Map = std::map<std::string, int64_t>;
using TopicAutoTitleMetaMap = std::map<std::string, TopicAutoTitleMeta>;

// The files of root (blank: the global project); "" when the global files' state root
// cannot be resolved.
std::string TopicTitlesPath(std::string_view root);
std::string TopicTitleSourcesPath(std::string_view root);
std::string TopicCreatedAtsPath(std::string_view root);
std::string TopicAutoTitleMetaPath(std::string_view root);

// Reads for display: a missing, slow, unreadable or broken file is an empty map, and
// entries that do not decode are left out.
TopicStringMap LoadTopicTitles(std::string_view root, std::chrono::nanoseconds timeout = kTopicFileReadTimeout);
// The titles as above, and whether a file that is there could not be read: a slow or
// unreadable file says nothing about which topics have titles, where a missing one
// says there are none.
struct TopicTitlesForDisplay {
  TopicStringMap titles;
  bool unread = false;
};
TopicTitlesForDisplay LoadTopicTitlesOrUnread(std::string_view root,
                                              std::chrono::nanoseconds timeout = kTopicFileReadTimeout);
TopicStringMap LoadTopicTitleSources(std::string_view root,
                                     std::chrono::nanoseconds timeout = kTopicFileReadTimeout);
TopicInt64Map LoadTopicCreatedAts(std::string_view root, std::chrono::nanoseconds timeout = kTopicFileReadTimeout);
TopicAutoTitleMetaMap LoadTopicAutoTitleMeta(std::string_view root,
                                             std::chrono::nanoseconds timeout = kTopicFileReadTimeout);

// Reads for an update, without a time limit: a missing file or the value null is an
// empty map; any other read error, and content that does not decode as a whole, is
// an error.
Result<TopicStringMap> LoadTopicTitlesForUpdate(std::string_view root);
Result<TopicStringMap> LoadTopicTitleSourcesForUpdate(std::string_view root);
Result<TopicInt64Map> LoadTopicCreatedAtsForUpdate(std::string_view root);
Result<TopicAutoTitleMetaMap> LoadTopicAutoTitleMetaForUpdate(std::string_view root);

// Replace the file whole (keys in byte order, two-space indent, 0644 in a folder made
// 0755); on failure the old file stays as it was.
Error SaveTopicTitles(std::string_view root, const TopicStringMap& titles);
Error SaveTopicTitleSources(std::string_view root, const TopicStringMap& sources);
Error SaveTopicCreatedAts(std::string_view root, const TopicInt64Map& created);
Error SaveTopicAutoTitleMeta(std::string_view root, const TopicAutoTitleMetaMap& meta);

// Setters; each load-change-save runs under the lock of its file.
// The trimmed title (a blank one deletes title and source) with the trimmed source; a
// "manual" source, or "auto" with the placeholder title, forgets the automatic-title
// state. Stops at the first failing file.
Error SetTopicTitleWithSource(std::string_view root, std::string_view id, std::string_view title,
                              std::string_view source);
// Nothing for a blank id, a stage under 1 or an empty hash.
Error RecordTopicAutoTitleMeta(std::string_view root, std::string_view id, const TopicAutoTitleProposal& proposal,
                               int64_t now_millis);
Error RecordTopicAutoTitleMeta(std::string_view root, std::string_view id, const TopicAutoTitleProposal& proposal);
// Writes only when the entry exists.
Error DeleteTopicAutoTitleMeta(std::string_view root, std::string_view id);
// Millis under 1 deletes the entry; always saves.
Error SetTopicCreatedAt(std::string_view root, std::string_view id, int64_t millis);
// Errors are ignored.
void DeleteTopicCreatedAt(std::string_view root, std::string_view id);

// Stores the topic's title (a blank one: the placeholder) and source (blank:
// "manual") and puts the topic first in its project's list, adding the project when
// it is missing (scope "global": the global list). "topicID is required" for a blank
// id. Two indexings never interleave.
Error EnsureTopicIndexed(std::string_view scope, std::string_view root, std::string_view id,
                         std::string_view title, std::string_view source);

// Where the titles of a scope live: blank for "global", else root.
std::string TopicTitleRoot(std::string_view scope, std::string_view root);
// The trimmed stored title of the topic, "" when there is none.
std::string LoadTopicTitle(std::string_view root, std::string_view id,
                           std::chrono::nanoseconds timeout = kTopicFileReadTimeout);
// The stored title, else "Global" for the global scope, else the placeholder.
std::string TopicTitleForTab(std::string_view scope, std::string_view root, std::string_view id,
                             std::chrono::nanoseconds timeout = kTopicFileReadTimeout);

// The titles of a fork and of the branch a session recovery makes: the trimmed title
// with " · 分叉" (" · 恢复") appended once; an untitled one ("", the placeholder,
// "Global") becomes "分叉会话" ("恢复分支").
std::string ForkTopicTitle(std::string_view title);
std::string RecoveryTopicTitle(std::string_view title);

}  // namespace kestrune::desktop
