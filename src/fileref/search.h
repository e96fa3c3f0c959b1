// The completion search behind "@" as the user types: a bounded walk of a directory
// tree that offers matching directories first, then files whose names match, then
// files that match through one of their directories. Generated, dependency and tool
// directories are never entered, so one call costs at most kMaxSearchEntries entries.
//
//   for (const auto& r : fileref::Search(workspace, "conf", 20)) show(r.Path, r.IsDir);
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::fileref {

inline constexpr int kMaxSearchEntries = 10000;
inline constexpr int kMaxSearchDirs = 5;

struct SearchResult {
  std::string Path;  // relative to the searched root, no trailing separator
  bool IsDir = false;
};

// At most limit matches of query (trimmed, case-insensitive, at least two bytes, no
// separator) below root. Problems give fewer or no results, never an error.
std::vector<SearchResult> Search(std::string_view root, std::string_view query, int limit);

namespace detail {
// Whether a "/"-separated segment of rel_path, lower-cased, contains query.
bool pathSegmentContains(std::string_view rel_path, std::string_view lower_query);
}  // namespace detail

}  // namespace kestrune::fileref
