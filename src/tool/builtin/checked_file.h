// Files as the built-in tools touch them once a path has been checked: each is
// reached by the real path the check judged, with no link followed on the way, so
// a folder swapped for a link after the check makes the call fail instead of
// leading it elsewhere. Only regular files are read or replaced (a named pipe, a
// device or a socket could block a call or never end), reads are bounded, and a
// replacement is atomic: a writer killed half-way leaves the old file or the new.
//
//   fileutil::File f = TRY(openRegularFile(real, shown));
//   std::string bytes = TRY(readAllBounded(f, shown, kMaxTextFileBytes));
//   TRY(replaceFile(real, shown, edited));
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fileutil/file.h"
#include "fileutil/root.h"

namespace kestrune::tool::builtin {

// The largest file the editing tools take into memory whole; decoding and the
// edited copy need several times as much again.
inline constexpr int64_t kMaxTextFileBytes = int64_t{64} << 20;

// The refusal of anything but a regular file.
Error notRegularFileError(std::string_view shown);

// The status of real (a real path) itself, reached without following links and
// without opening it.
Result<struct stat> statNoFollow(const std::string& real, std::string_view shown);

// real opened read-only and non-blocking without following links; what is not a
// regular file is refused before it is opened, a directory included.
Result<fileutil::File> openRegularFile(const std::string& real, std::string_view shown);
// openRegularFile below top, a root OpenTopNoFollow gave (confine.h).
Result<fileutil::File> openRegularFileFrom(const fileutil::Root& top, const std::string& real,
                                           std::string_view shown);

// The rest of an open regular file when it holds at most limit bytes; a larger one
// is refused before anything is read, and one that grows while read as well.
Result<std::string> readAllBounded(fileutil::File& file, std::string_view shown, int64_t limit);

// Appends up to n bytes read from file to buf without zeroing room for them first
// (a search reads many files, an edit large ones); false once the file has ended.
Result<bool> appendRead(fileutil::File& file, std::string& buf, size_t n);

// Makes the missing directories that lead to real (0755 less the umask), each
// below the one before, never through a link: "mkdir <dir of shown>: ..." when
// that fails.
Error makeParentsNoFollow(const std::string& real, std::string_view shown);

// The directory that holds real, opened without following links; with
// make_parents, makeParentsNoFollow first.
Result<fileutil::Root::Parent> openParentNoFollow(const std::string& real, std::string_view shown,
                                                  bool make_parents);

// Refuses a file a writer must not replace: anything but a regular file, and a file
// with other hard links, whose other names (perhaps outside the workspace) would
// silently keep the old bytes or, written in place, change with it.
Error checkReplaceable(const struct stat& st, std::string_view shown);

// bytes put in place of real atomically (temporary file beside it, synced,
// renamed), keeping the old file's mode; a new file gets 0644 less the umask.
Error replaceFile(const std::string& real, std::string_view shown, std::string_view bytes);

// What tells one state of a file from another without reading it: the same file,
// found later with the same stamp, is taken to hold the same bytes. A change it
// cannot see must land in the clock tick of the file's previous change, a window
// no wider than the one between any read and the rename that replaces the file.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};
  bool operator==(const FileStamp& other) const;
};
FileStamp stampOf(const struct stat& st);

// replaceFile when real is still the regular file stamped, judged by the status
// the write itself goes by; false, with nothing touched, when it is not there or
// has changed.
Result<bool> replaceFileIfStamped(const std::string& real, std::string_view shown, std::string_view bytes,
                                  const FileStamp& stamp);

}  // namespace kestrune::tool::builtin
