// The conversation history of a tab and the session lists as the page reads them: a
// tab's transcript rebuilt from its conversation and its session's display side
// files, whole or a page at a time, the preview of a session not open in a tab, and
// the rows of the session list and the trash list. Nothing here fails the page: a
// missing tab, a failed preview or an unlisted directory gives an empty answer. It
// holds no state of its own; the session directories are the App's, reached through
// the functions it is given.
//
//   SessionHistory history(registry, {.tab_session_dir = ..., .active_session_dir = ...});
//   HistoryPage newest = history.HistoryPageForTab("", 0, 60);  // the active tab
//   std::vector<SessionListRow> rows = history.ListSessions();
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {

struct HistoryMessage;
struct HistoryPage;
struct SessionListRow;
class TabRegistry;
struct WorkspaceTab;

class SessionHistory {
 public:
  // A session of a known session directory: the directory and the validated path.
  struct SessionInDir {
    std::string dir, path;
  };
  // The session directories as the App tells them.
  struct Options {
    // The session directory of the tab's workspace, with the registry's lock held
    // (SessionBindings::TabSessionDir).
    std::function<std::string(const WorkspaceTab*)> tab_session_dir;
    // The known session directory that holds a session (SessionBindings::SessionDirForPath).
    std::function<Result<SessionInDir>(std::string_view session_path)> session_dir_for_path;
    // The directory of the active tab's session (SessionBindings::ActiveSessionDir).
    std::function<std::string()> active_session_dir;
    // The current sessions of every tab and detached runtime in dir
    // (SessionBindings::OpenSessionPaths).
    std::function<std::set<std::string>(std::string_view dir)> open_session_paths;
    // The active tab's current session inside dir, "" without one
    // (SessionBindings::ActiveSessionPath).
    std::function<std::string(std::string_view dir)> active_session_path;
    // Every session directory the desktop knows (SessionBindings::KnownSessionDirs).
    std::function<std::vector<std::string>()> known_session_dirs;
  };
  SessionHistory(TabRegistry& registry, Options options);
  SessionHistory(const SessionHistory&) = delete;
  SessionHistory& operator=(const SessionHistory&) = delete;

  // A tab's transcript rebuilt from its conversation and its session's display side
  // files (session_history.cpp): whole, or the page of at most page_size user turns
  // before before_turn (0: the newest page), and the checkpoint turn of each user
  // message (-1 where none). A blank tab id is the active tab; a tab without a
  // controller shows its session file through the preview; nothing fails, a missing
  // tab or a failed preview gives the empty list or page.
  std::vector<HistoryMessage> History();
  std::vector<HistoryMessage> HistoryForTab(std::string_view tab_id);
  // Bound as "HistoryPage".
  HistoryPage HistoryPageForActiveTab(int64_t before_turn, int64_t page_size);
  HistoryPage HistoryPageForTab(std::string_view tab_id, int64_t before_turn, int64_t page_size);
  std::vector<int64_t> HistoryCheckpointTurnsForTab(std::string_view tab_id);
  // The history of a session of a known session directory, read from its file
  // without opening it in a tab.
  Result<std::vector<HistoryMessage>> PreviewSession(std::string_view session_path);

  // The page's session list of the active session directory and its trash list of
  // every known directory, rebuilt on each call; never failing (session_history_list_rows.cpp).
  std::vector<SessionListRow> ListSessions();
  std::vector<SessionListRow> ListTrashedSessions();

  // The bound methods above by name, added to m.
  void AddMethods(shell::Methods& m);

 private:
  TabRegistry& registry_;
  Options options_;
};

}  // namespace kestrune::desktop
