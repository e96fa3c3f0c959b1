// The entries of one directory in lexical (byte) order, as the walking tools visit
// them: names with their type as the entry itself reports it, so a link to a
// directory is not a directory and a walk never follows one.
//
//   auto entries = readDirSorted(dir);
//   if (!entries) return Fail(entries.error());   // "open <dir>: ..."
//   for (const auto& e : *entries) if (e.is_dir) descend(filepath::Join(dir, e.name));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::tool::builtin {

struct DirEntry {
  std::string name;
  bool is_dir = false;
  bool is_link = false;
  int64_t size = -1;  // the entry's own size, when asked for and known
};

// The path of the entry name (as a directory listing gives it: no slash, neither
// "." nor "..") in dir, a clean path: filepath::Join's answer without its cleaning,
// which a walk would otherwise pay for every entry.
std::string childPath(std::string_view dir, std::string_view name);

// Fails with a path error ("open <dir>: ...") when the directory cannot be read.
Result<std::vector<DirEntry>> readDirSorted(std::string_view dir);

// The directory real (a real path a check judged) opened without following any
// link, so a folder swapped for a link after the check is not listed; errors name
// shown. with_sizes fills each entry's size from the same directory handle.
Result<std::vector<DirEntry>> readCheckedDirSorted(const std::string& real, std::string_view shown,
                                                   bool with_sizes = false);

}  // namespace kestrune::tool::builtin
