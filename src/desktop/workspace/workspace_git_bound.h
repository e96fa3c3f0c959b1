// What keeps a workspace's own files from holding the program's git looks for ever:
// git opens ".gitattributes", ".gitignore" and ".mailmap" of the work tree (and the
// exclude and attribute files of the repository) for reading, and a named pipe there
// makes it wait for a writer that never comes. A look refuses to start when one of
// those files in the workspace or a folder above it up to the repository is anything
// but a file or a link (git does not follow links there), and every look runs with a
// time limit at whose end git and what it started are killed.
//
//   TRY(WorkspaceGitFilesReadable(base));
//   auto [ctx, cancel] = WorkspaceGitLookContext();
//   ... run git under ctx ...
//   return WorkspaceGitLookError(ctx, "log", run_err);
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kestrune::desktop {

// The time limit of one look of git at a workspace (a status, a listing, a history,
// a commit): far above what git takes for a large repository on a loaded machine.
inline constexpr std::chrono::seconds kWorkspaceGitLookTimeout{120};
inline const Error kErrWorkspaceGitLookTimedOut = Error::New("workspace Git did not finish in time");

// The limit in force; tests that wait for it to end a look set a shorter one and
// put the old one back.
std::chrono::nanoseconds WorkspaceGitLookTimeout();
std::chrono::nanoseconds SetWorkspaceGitLookTimeout(std::chrono::nanoseconds timeout);

// A context that ends at the limit.
CancelableContext WorkspaceGitLookContext();

// err as it is, unless ctx ended at the limit: then kErrWorkspaceGitLookTimedOut
// naming the git command and the files that can cause it.
Error WorkspaceGitLookError(const Context& ctx, std::string_view command, Error err);

// An error naming the first file git would read from the work tree at base (or a
// folder above it, up to the one that holds ".git") that is neither a regular file
// nor a link: a named pipe, a device, a socket or a folder.
Error WorkspaceGitFilesReadable(std::string_view base);

// The same for the folders of paths (relative to the work tree top, "/" separated)
// and the folders between them and top: those a checkout writes in.
Error WorkspaceGitFoldersReadable(std::string_view top, const std::vector<std::string>& paths);

}  // namespace kestrune::desktop
