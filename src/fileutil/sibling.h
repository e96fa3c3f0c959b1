// Changes of a folder or file that a crash leaves before or after: what changes is
// built under a hidden sibling name beside its target (".<name>.<what>-XXXXXX"),
// flushed, and renamed into place or exchanged with the target in one step; what
// goes is renamed aside before it is deleted. A store that makes such siblings
// holds a lock of the name while it does, so a sibling of a name whose lock is free
// belongs to a process that died and may be removed.
//
//   const std::string staging = TRY(ReserveSibling(dir, name, "staging"));
//   ... make staging ...
//   TRY(SyncTree(staging));
//   TRY(RenameNoReplaceDurable(staging, filepath::Join(dir, name)));
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "fileutil/file.h"

namespace kestrune::fileutil {

// "." + name + "." + what + "-": the prefix of name's hidden siblings of kind what.
std::string SiblingPrefix(std::string_view name, std::string_view what);

// The name whose hidden sibling of kind what entry is, or "" when it is none: the
// prefix followed by exactly the six random characters a reservation adds.
std::string SiblingOwner(std::string_view entry, std::string_view what);

// A path in dir named by SiblingPrefix(name, what) and six random characters, free
// when it is returned (a file was made there exclusively and removed again).
Result<std::string> ReserveSibling(const std::string& dir, std::string_view name, std::string_view what);

// Flushes every folder at or below path, and every regular file too unless they were
// flushed as they were written (files false); links are not followed (a link is
// made durable by the flush of its folder).
Error SyncTree(const std::string& path, bool files = true);

// Renames from onto to, which must not exist (not even an empty folder), and
// flushes their folder. Both lie in one folder.
Error RenameNoReplaceDurable(const std::string& from, const std::string& to);

// Swaps a and b in one step (both must exist) and flushes their folder.
Error ExchangeDurable(const std::string& a, const std::string& b);

// Removes path and everything below it; a link is removed, never what it points to.
// A missing path is no error.
Error RemoveTree(const std::string& path);

// Renames path aside to a sibling of kind what of name, flushes, and deletes the
// renamed tree: a crash leaves path whole or gone. A missing path is no error.
Error RemoveTreeAtomically(const std::string& path, std::string_view name, std::string_view what);

// The identity of what stands at path, not following a link; an error when nothing.
Result<struct stat> LstatIdentity(const std::string& path);

// Takes an exclusive flock of the lock file at path (made 0600 when missing, never
// opened through a link) without waiting: the open file that holds it, or an invalid
// File when another holder has it. The same file under a waiting flock elsewhere
// excludes it, across processes and between descriptors of one process.
Result<File> TryLockFile(const std::string& path);
// The same lock, waiting for as long as another holder keeps it: a store whose
// load-change-save must exclude the writers of every process holds it meanwhile.
Result<File> LockFile(const std::string& path);

}  // namespace kestrune::fileutil
