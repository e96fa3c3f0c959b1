// Which session files of a directory belong to which topic, kept per directory and
// rebuilt only when the directory's ".jsonl" and ".jsonl.meta" files change (name,
// size or modification time); an unchanged directory costs one listing and one
// stat per file. Sessions marked for clean-up are never returned.
//
//   std::string newest = FindTopicSession(dir, topic_id);
//   InvalidateTopicSessionIndexForPath(path);  // after rewriting a session's sidecar
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"

namespace kestrune::desktop {

struct TopicSessionFileSignature {
  std::string name;
  int64_t size = 0;
  int64_t mod_time = 0;  // Unix nanoseconds
  bool operator==(const TopicSessionFileSignature&) const = default;
};

struct TopicSessionMatch {
  std::string path;
  Time updated_at;
  std::string scope;  // "project" or "global"
  std::string workspace_root;
};

struct TopicSessionDirIndex {
  std::vector<TopicSessionFileSignature> signature;
  std::map<std::string, std::vector<TopicSessionMatch>> by_topic;  // trimmed topic id
};
using TopicSessionDirIndexPtr = std::shared_ptr<const TopicSessionDirIndex>;

// The trimmed directory made absolute; "" for no directory.
std::string TopicSessionDirKey(std::string_view dir);
// A missing directory (or a blank one) gives an empty index and no error.
Result<TopicSessionDirIndexPtr> TopicSessionIndexForDir(std::string_view dir);
std::vector<TopicSessionMatch> TopicSessionMatches(std::string_view dir, std::string_view topic_id);
bool TopicSessionIndexHasContentTopic(const TopicSessionDirIndex& index, std::string_view topic_id);
// The newest session of the topic in dir (equal times: the smaller file name); "".
std::string FindTopicSession(std::string_view dir, std::string_view topic_id);
// A global target takes matches of no or global scope; a project target those of
// the same normalised root.
bool TopicSessionMatchMatchesTarget(const TopicSessionMatch& match, std::string_view scope, std::string_view root);
void InvalidateTopicSessionIndex(std::string_view dir);
void InvalidateTopicSessionIndexForPath(std::string_view session_path);

}  // namespace kestrune::desktop
