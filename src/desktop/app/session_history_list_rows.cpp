// The page's session list and trash list.
#include "base/filepath.h"
#include "base/strings.h"
#include "config/roots.h"
#include "desktop/app/session_history.h"
#include "desktop/app/session_list_rows.h"
#include "desktop/sessions/session_side_files.h"
#include "desktop/sessions/session_trash.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/tabs/tab_registry.h"
#include "event/event.h"

namespace kestrune::desktop {
namespace {

// A custom title wins once trimmed; a blank one falls back to the title map, keyed by file name
// without directory. With "a.jsonl" mapped to "Draft", the path "/s/a.jsonl" gives "Plan" for the
// custom title " Plan " and "Draft" for "  ". With neither, the title is empty.
std::string SessionListRowTitle(const std::string& custom, const SessionTitleMap& titles, const std::string& path) {
  std::string title = strings::Trimmed(custom);
  if (!title.empty()) return title;
  auto it = titles.find(filepath::Base(path));
  return it == titles.end() ? std::string() : it->second;
}

}  // namespace

std::vector<SessionListRow> SessionHistory::ListSessions() {
  const std::string dir = options_.active_session_dir();
  auto listed = agent::ListSessions(dir);
  if (!listed) return {};
  const SessionTitleMap titles = LoadSessionTitles(dir);
  const auto routes = ChannelSessionRoutesForDir(dir, config::UserConfigPath());
  // Read once for the whole list. Both this set and the current path are compared with info.path
  // as exact strings.
  const std::set<std::string> open = options_.open_session_paths(dir);
  const std::string current = options_.active_session_path(dir);
  std::vector<SessionListRow> rows;
  rows.reserve(listed->size());
  for (const agent::SessionInfo& info : *listed) {
    SessionListRow row = SessionListRowFromInfo(info, SessionListRowTitle(info.custom_title, titles, info.path),
                                                info.path == current, open.contains(info.path), 0);
    // Routes that could not be read cost the rows their channel details, not the list itself.
    if (routes) {
      if (auto it = routes->find(SessionRuntimeKey(info.path)); it != routes->end())
        ApplyChannelSessionRoute(row, it->second);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<SessionListRow> SessionHistory::ListTrashedSessions() {
  std::vector<SessionListRow> rows;
  for (const std::string& dir : options_.known_session_dirs()) {
    auto trashed = ListTrashedSessionFiles(dir);
    // A directory whose trash cannot be listed is passed over, and the others still give their
    // rows.
    if (!trashed) continue;
    const SessionTitleMap titles = LoadSessionTitles(dir);
    for (const std::string& file : *trashed) {
      // The row's info is the first session listed in the file's own directory, so it describes
      // this file only while that directory holds no other session.
      auto listed = agent::ListSessions(filepath::Dir(file));
      if (!listed || listed->empty()) continue;
      const agent::SessionInfo& info = listed->front();
      rows.push_back(SessionListRowFromInfo(info, SessionListRowTitle(info.custom_title, titles, file), false,
                                            false, TrashedSessionDeletedAt(file)));
    }
  }
  // Sorted after the loop, so the order runs across all directories.
  SortTrashedSessionRows(rows);
  return rows;
}

}  // namespace kestrune::desktop
