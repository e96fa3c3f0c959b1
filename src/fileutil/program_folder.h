// The program's own folder in a workspace (".kestrune" under its root). It holds what
// a team commits (the project's settings, skills and commands) beside what the program
// keeps for itself (lock files, the topics' side files, attachments, research state),
// which must never reach a commit unasked. So the folder carries an ignore file of
// the program's own that names exactly the latter; an ignore file the user wrote there
// is left as it is.
//
//   TRY(root.MkdirAll(kProgramFolder, 0700));
//   TRY(EnsureProgramFolderIgnore(TRY(root.OpenDir(kProgramFolder))));
#pragma once

#include <string_view>

#include "base/error.h"
#include "fileutil/file.h"

namespace kestrune::fileutil {

inline constexpr std::string_view kProgramFolder = ".kestrune";
inline constexpr std::string_view kProgramFolderIgnoreName = ".gitignore";

// The ignore file as the program writes it: a first line that marks it as the
// program's, then one pattern per line, relative to the folder.
std::string_view ProgramFolderIgnoreText();

// Whether path ('/'-separated, relative to a workspace root) is one of the program's
// own lock or state files in its folder there, as the ignore file names them.
bool IsProgramStatePath(std::string_view path);

// Writes the ignore file into folder (an open program folder) when it has none, or
// when the one there is the program's and out of date; an ignore file of anyone
// else's, or anything but a regular file under that name, is left alone. Fails only
// when the write itself fails.
Error EnsureProgramFolderIgnore(const File& folder);

// The same for the program folder that path lies in (path is the folder itself or
// anything below it), opened without following a link at the folder; nothing when
// path is in no program folder or the folder does not exist.
Error EnsureProgramFolderIgnoreAbove(std::string_view path);

}  // namespace kestrune::fileutil
