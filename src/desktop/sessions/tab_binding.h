// Which workspace and topic a session file belongs to, and the canonical and pinned
// forms of session paths. A session belongs to a project when it lies in that
// project's session directory (whatever its branch meta says) or when its meta names
// the project; otherwise to the global workspace. The App's side (resolving a
// binding across every known session directory and moving a tab onto it) is
// declared with the App; these are the parts that need no registry.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/store/branch_meta.h"
#include "base/error.h"

namespace kestrune::agent {
class Session;
}

namespace kestrune::desktop {

struct SessionBinding {
  std::string session_path;
  std::string scope;  // "project" or "global"
  std::string workspace_root;
  std::string topic_id;
  std::string topic_title;
  bool has_meta = false;
  agent::BranchMeta meta;
};

// "global-workspace" in the desktop state root (relative when that is unknown).
std::string GlobalWorkspaceRoot();
Result<std::string> EnsureGlobalWorkspaceRoot();
// The ensured directory, or its plain path when it cannot be made.
std::string GlobalTabWorkspaceRoot();
// The root a tab works on: its own when it has one, else the global workspace, never
// the directory the process happened to start in (whose kestrune.toml, commands and
// instructions belong to someone else).
std::string TabRootOrGlobal(std::string_view workspace_root);

// A session inside the global session directory in its absolute, link-free form;
// any other path trimmed and otherwise as written.
std::string CanonicalTabSessionPath(std::string_view path);
// The key of a session runtime: the canonical session path.
std::string SessionRuntimeKey(std::string_view session_path);
// The saved path when it lies inside dir; for a relative one that leaves dir, its
// file name looked up inside dir. A missing file still counts.
std::optional<std::string> PinnedTabSessionPath(std::string_view dir, std::string_view saved);
// Where PinnedTabSessionPath finds nothing because a folder stands where the saved
// file was, that folder (looked up the same way).
std::optional<std::string> PinnedTabSessionFolder(std::string_view dir, std::string_view saved);

// A session a caller has read from disk already, so that it is not read twice.
struct LoadedTabSession {
  std::string path;
  std::shared_ptr<agent::Session> session;
  // Present, and read from the same file as candidate after canonicalisation.
  bool Matches(std::string_view candidate) const;
};
struct PinnedTabSession {
  std::string path;
  std::shared_ptr<agent::Session> session;  // only when it holds messages
};
// The session pinned in dir: nullopt when there is none, its cleanup is pending or
// it cannot be read; a missing file is found without a session.
std::optional<PinnedTabSession> LoadPinnedTabSessionWithPreload(std::string_view dir, std::string_view saved,
                                                                const LoadedTabSession* preload = nullptr);

// The binding a session's own meta gives it; a project without a root gives none.
std::optional<SessionBinding> SessionBindingFromMeta(std::string_view session_path,
                                                     const agent::BranchMeta& meta);

// Two project sides are the same workspace when their roots are the same path; two
// global sides always are.
bool SameSessionBindingWorkspace(std::string_view scope, std::string_view root, std::string_view other_scope,
                                 std::string_view other_root);
std::string DescribeSessionBindingWorkspace(std::string_view scope, std::string_view root);
// The notice a tab shows when its session moved it to another workspace.
std::string SessionBindingWorkspaceNotice(std::string_view old_scope, std::string_view old_root,
                                          std::string_view new_scope, std::string_view new_root);

// Trimmed, absolute and clean; "" stays "".
std::string CleanDesktopPath(std::string_view path);
bool SameDesktopPath(std::string_view a, std::string_view b);
// Trimmed and absolute (the trimmed text when that fails); "" stays "".
std::string NormalizeProjectRoot(std::string_view root);

}  // namespace kestrune::desktop
