// Opening the files of a workspace's own Markdown folders (commands, output styles),
// which may come from a cloned repository: until the user trusts the workspace, a
// link there may lead anywhere inside the workspace but not out of it. The opened
// descriptor itself is checked, so what was judged is what is read.
//
//   std::string within = command::ConfinementFor(root);   // "" once the workspace is trusted
//   fileutil::File f = TRY(command::OpenWithin(path, O_RDONLY, within));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fileutil/file.h"

namespace kestrune::command {

// Wrapped by the refusal of a file or folder that a link takes out of an untrusted
// workspace.
inline const Error kErrLeavesWorkspace = Error::New("link leads outside the workspace");

// The detail of that refusal: the path opened and the real path it leads to, so that
// a caller can say it in the person's language.
struct LeavesWorkspace {
  std::string path;
  std::string real;
};

// The real path of the workspace at root ("" or "." for the current directory) when
// it is not trusted, "" when it is: what OpenWithin confines its own folders to.
std::string ConfinementFor(std::string_view root);

// open(2) of path, links followed; with within not empty, a file whose real path is
// not within (or within itself) is closed again and refused with an error that says
// how to trust the workspace.
Result<fileutil::File> OpenWithin(const std::string& path, int flags, std::string_view within);

// Where the kernel says the open file of fd is, every link resolved.
Result<std::string> RealPathOf(int fd);

// The entry names of the folder at path, sorted, and where the folder really is;
// opened through OpenWithin.
struct Listing {
  std::string real;
  std::vector<std::string> names;
};
Result<Listing> ListDirWithin(const std::string& path, std::string_view within);

// The whole regular file at path, opened through OpenWithin; a FIFO or device is
// refused before anything blocks on it.
Result<std::string> ReadFileWithin(const std::string& path, std::string_view within);

}  // namespace kestrune::command
