// Copying what the installer installs: a skill or package folder copied within fixed
// limits and never through a link, and a single new file that appears whole or not
// at all. Neither ever overwrites what exists at the destination.
//
//   TRY(copyDir(candidate.source_path, filepath::Dir(canonical_path)));
//   TRY(writeNewFile(canonical_path, candidate.content));
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fileutil/file.h"

namespace kestrune::installsource {

inline constexpr int64_t kMaxCopyEntries = 4096;
inline constexpr int kMaxCopyDepth = 64;
inline constexpr int64_t kMaxCopyFileBytes = 8 * 1024 * 1024;
inline constexpr int64_t kMaxCopyTotalBytes = 20 * 1024 * 1024;

// Points where tests change the source under a running copy, as another process
// could. Each may be empty.
struct CopyHooks {
  std::function<void(const std::string& rel)> before_open;  // an entry examined, not yet opened
  std::function<void(const std::string& rel)> after_copy;   // its examined bytes copied
  std::function<void()> before_root_check;                  // every entry copied
};

// The number of elements of a relative path; "" and "." have none.
int pathDepth(std::string_view rel);

// Checks the whole tree under src before anything is written: a real folder holding
// at most 4,096 entries, 64 levels deep, of regular files of at most 8 MiB each and
// 20 MiB in all, without links or special files; ".git" folders are counted but not
// entered. Gives the root's own status, to recognise it after the copy.
Result<struct stat> inspectInstallCopySource(const std::string& src);

// The SHA-256 (hex) of what copyDir would install from src, within the same limits:
// every file's relative path, owner-execute bit and bytes, in walk order.
Result<std::string> installTreeDigest(const std::string& src);

// Copies src into dst (made with mode 0700, as are its folders; files 0600, or 0700
// when their owner may execute them), skipping ".git" folders. Every file is created
// exclusively and must be, when opened and when copied, the file that was examined;
// a file that fails is removed again, what was copied before it stays for the caller
// to clear.
Error copyDir(const std::string& src, const std::string& dst, const CopyHooks& hooks = {});

// Copies exactly the examined size of src into dst and syncs it; fails when src
// grew, or is no longer the examined file of that size and time.
Error copyInstallFile(fileutil::File& src, fileutil::File& dst, const struct stat& examined,
                      const std::function<void()>& after_copy = {});

// Creates path with data and mode 0644, failing when anything exists there: the
// bytes go to a temporary file beside it, which is synced and then linked into
// place, so a failed write leaves nothing behind.
Error writeNewFile(const std::string& path, std::string_view data);

}  // namespace kestrune::installsource
