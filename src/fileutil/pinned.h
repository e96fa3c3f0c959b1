// Building blocks of the pinned-root style: directories and files reached from a root
// one element at a time without following any link, identities (device, inode)
// recorded before a step and compared after it, and bounded reads. A check that finds
// the tree changed fails with kErrStaleRootAuthority.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fileutil/file.h"
#include "fileutil/root.h"
#include "fileutil/root_refusal.h"
#include "fileutil/temp_file.h"

namespace kestrune::fileutil {

// A rooted operation found the directory chain or the file changed under it.
inline const Error kErrStaleRootAuthority = Error::New("strict rooted path authority is stale");

// One step of a walk from a handle: the directory name directly below dir, opened
// without following a link there (a link fails with ELOOP or ENOTDIR).
Result<File> openPinnedChildDirNoFollow(const File& dir, const std::string& name);
// The file base directly below dir, never through a link and without blocking on a
// FIFO; read-only unless read_write.
Result<File> openPinnedFileNoFollow(const File& dir, const std::string& base, bool read_write);

namespace detail {

// kErrStaleRootAuthority with a fixed detail; a cause survives as text only (and in
// the RootRefusal of kind what, for saying it).
Error staleRootPathError(RootRefusal::Kind what, std::string_view detail, const Error& cause = {});

// An error of text whose words say refusal of kind (a file that is no regular file,
// one beyond its read bound, one that changed while it was read).
Error rootRefusalError(RootRefusal::Kind kind, const char* text);

// Errorf(format, name) for a name that is not one below the root: format holds one %q.
Error invalidRootNameError(const char* format, std::string_view name);

// The elements of a cleaned local path, "." elements dropped.
std::vector<std::string> splitLocalPath(std::string_view clean);

// A cleaned local name split into its directory part and base name.
struct LocalName {
  std::string clean;
  std::string dir;
  std::string base;
};
LocalName SplitLocalName(std::string_view name);

Result<File> openPinnedParentNoFollow(const Root* root, std::string_view dir);
using fileutil::openPinnedChildDirNoFollow;
using fileutil::openPinnedFileNoFollow;

// The kTempSlots names "<base>.tmp-<32 hex>" of base are tried.
CreateTempResult createPinnedTempFile(const File& dir, const std::string& base, mode_t mode,
                                      const SlotNameSource& slot_names = {});
Error renamePinnedTempFile(const File& dir, const std::string& tmp_name, const std::string& final_name);
Error removePinnedTempFile(const File& dir, const std::string& tmp_name);
Error cleanupPinnedInstalledTempName(const File& dir, const std::string& tmp_name);

struct InstallResult {
  bool installed = false;
  Error err;
  // The temporary name is no longer there: it became final_name, or was removed after
  // the link. Another writer may take it from then on, so it is not to be removed again.
  bool temp_name_gone = false;
};
// Renames the temporary name to final_name unless final_name exists (where the file
// system cannot, links it there and then removes the temporary name).
InstallResult installPinnedTempFileIfAbsent(const File& dir, const std::string& tmp_name,
                                            const std::string& final_name);

Error syncPinnedParent(const File& dir);

Error verifyPinnedParent(const Root* root, std::string_view dir, const struct stat& parent);
Error verifyPinnedParentAndFinal(const Root* root, std::string_view dir, const struct stat& parent,
                                 const std::string& base, const struct stat& final_status);

struct PinnedRead {
  std::string bytes;
  struct stat first {};
  struct stat second {};
};
// bound <= 0 reads without a bound.
Result<PinnedRead> readPinnedRegularFileAtomicBounded(const File& dir, const std::string& base,
                                                      int64_t bound);
Result<std::string> readPinnedHandleBounded(File* file, int64_t bound);
// readPinnedRegularFileAtomicBounded (bound > 0) comparing the bytes with expected as
// they are read instead of keeping them, with its errors; same tells whether they
// were exactly expected.
struct PinnedCompare {
  bool same = false;
  struct stat first {};
  struct stat second {};
};
Result<PinnedCompare> comparePinnedRegularFileAtomicBounded(const File& dir, const std::string& base,
                                                            std::string_view expected, int64_t bound);
// readPinnedHandleBounded's checks and errors, with each piece read compared with
// expected and dropped: whether the file, read from its current offset, holds exactly
// expected.
Result<bool> comparePinnedHandleBounded(File* file, std::string_view expected, int64_t bound);
Error verifyPinnedFinalBounded(const File& dir, const std::string& base, const struct stat& final_status,
                               std::string_view expected, int64_t bound);

// Overwrites a buffer that may hold secrets before it is dropped.
void ZeroBytes(std::string& bytes);
// Reserves room for n bytes in s, a read's buffer. One of many megabytes is backed by
// huge pages where the system offers them, so filling it costs a fault per 2 MiB
// rather than per 4 KiB.
void ReserveForRead(std::string& s, size_t n);

}  // namespace detail
}  // namespace kestrune::fileutil
