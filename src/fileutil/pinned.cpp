/*
 * Opens directories and files relative to handles already held, so a name is looked up in a known
 * directory and a symlink at an element below the root makes the open fail. A path is split into
 * elements and walked from the root, each handle serving as the base of the next open. New content
 * sits under a temporary name beside its target and is then renamed or linked into place. The
 * verify functions look names up afresh and compare what they find with a stat recorded earlier,
 * reporting a mismatch as kErrStaleRootAuthority. Bounded reads wipe what they have buffered when
 * they fail.
 */
#include "fileutil/pinned.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/filepath.h"
#include "fileutil/os_error.h"

namespace kestrune::fileutil {

// O_NOFOLLOW guards only the last component of the name given to openat, so name must be a single
// element: with "a/b", a link at a would be followed.
Result<File> openPinnedChildDirNoFollow(const File& dir, const std::string& name) {
  int fd = ::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("openat", name, errno));
  return File(fd, filepath::Join(dir.Name(), name));
}

Result<File> openPinnedFileNoFollow(const File& dir, const std::string& base, bool read_write) {
  // A plain read-only open of a FIFO waits for a writer, which would hold the caller before it
  // could stat the handle and refuse it.
  int flags = (read_write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::openat(dir.fd(), base.c_str(), flags);
  if (fd < 0) return Fail(PathError("openat", base, errno));
  return File(fd, filepath::Join(dir.Name(), base));
}

namespace detail {

Error staleRootPathError(RootRefusal::Kind what, std::string_view detail, const Error& cause) {
  // Errorf only formats the text here. The error returned wraps the sentinel alone and keeps the
  // cause in its RootRefusal.
  Error framed = cause ? Errorf("%w: %s: %v", kErrStaleRootAuthority, detail, cause.Text())
                       : Errorf("%w: %s", kErrStaleRootAuthority, detail);
  return Error::WithDetail(framed.Text(), RootRefusal{what, {}, cause}, {kErrStaleRootAuthority});
}

Error rootRefusalError(RootRefusal::Kind kind, const char* text) {
  return Error::WithDetail(text, RootRefusal{kind, {}, {}});
}

Error invalidRootNameError(const char* format, std::string_view name) {
  Error framed = Errorf(format, name);
  return Error::WithDetail(framed.Text(),
                           RootRefusal{RootRefusal::Kind::kInvalidName, std::string(name), {}});
}

// For "a/./b" the pieces start at 0, 2 and 4: "a" is kept, "." is dropped, "b" runs to the end,
// and start = 6 passes the size 5 and ends the loop. A ".." is kept, so that the walk can refuse
// it.
std::vector<std::string> splitLocalPath(std::string_view clean) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= clean.size()) {
    size_t slash = clean.find('/', start);
    if (slash == std::string_view::npos) slash = clean.size();
    std::string_view elem = clean.substr(start, slash - start);
    if (!elem.empty() && elem != ".") out.emplace_back(elem);
    start = slash + 1;
  }
  return out;
}

// "a//b/../c.txt" gives clean "a/c.txt", dir "a" and base "c.txt". A bare "c.txt" gives dir ".",
// which openPinnedParentNoFollow answers with the root's own handle.
LocalName SplitLocalName(std::string_view name) {
  LocalName out;
  out.clean = filepath::Clean(name);
  out.dir = filepath::Dir(out.clean);
  out.base = filepath::Base(out.clean);
  return out;
}

Result<File> openPinnedParentNoFollow(const Root* root, std::string_view dir) {
  // A null root and a dir that is not local get the same error, before anything is opened.
  if (root == nullptr || !IsLocal(dir))
    return Fail(invalidRootNameError("open pinned parent: invalid path %q", dir));
  auto cur = root->OpenFile(".", O_RDONLY);
  if (!cur) return Fail(cur.error());
  std::string clean = filepath::Clean(dir);
  if (clean == ".") return cur;
  File handle = std::move(*cur);
  // Each element is opened from the handle of the one before it, so renaming a directory already
  // passed does not redirect the steps that remain.
  for (const std::string& elem : splitLocalPath(clean)) {
    // Opening ".." would climb out of the directory just reached, and O_NOFOLLOW does not stop
    // that because ".." is no link. It is refused as a crossing, with EXDEV.
    if (elem == "..") return Fail(PathError("openat", elem, EXDEV));
    auto next = openPinnedChildDirNoFollow(handle, elem);
    if (!next) return Fail(next.error());
    handle = std::move(*next);
  }
  return handle;
}

CreateTempResult createPinnedTempFile(const File& dir, const std::string& base, mode_t mode,
                                      const SlotNameSource& slot_names) {
  // The mask keeps the permission bits and drops set-user-ID, set-group-ID and sticky bits from
  // the caller's mode.
  return CreateLockedTemp(dir.fd(), dir.Name(), StrictTempNames(base), mode & 0777, slot_names);
}

Error renamePinnedTempFile(const File& dir, const std::string& tmp_name, const std::string& final_name) {
  // Both names are resolved in the same open directory, so the rename stays inside it even if its
  // path has since been moved. An existing final_name is replaced; installPinnedTempFileIfAbsent
  // is the variant that refuses to.
  if (::renameat(dir.fd(), tmp_name.c_str(), dir.fd(), final_name.c_str()) != 0) {
    return LinkError("renameat", tmp_name, final_name, errno);
  }
  return {};
}

Error removePinnedTempFile(const File& dir, const std::string& tmp_name) {
  // A name that is already gone counts as removed, so cleanup can be repeated.
  if (::unlinkat(dir.fd(), tmp_name.c_str(), 0) != 0 && errno != ENOENT) {
    return PathError("unlinkat", tmp_name, errno);
  }
  return {};
}

Error cleanupPinnedInstalledTempName(const File& dir, const std::string& tmp_name) {
  return removePinnedTempFile(dir, tmp_name);
}

InstallResult installPinnedTempFileIfAbsent(const File& dir, const std::string& tmp_name,
                                            const std::string& final_name) {
  // In one step where the file system can: a writer killed between a link and the
  // removal of its temporary name left that name beside the file, and since the file
  // then exists no later write of it came to sweep the leftover away.
  if (::renameat2(dir.fd(), tmp_name.c_str(), dir.fd(), final_name.c_str(), RENAME_NOREPLACE) == 0) {
    // The rename consumed the temporary name, hence temp_name_gone without an unlink.
    return {true, {}, true};
  }
  // Only these two errnos say that the flag or the call is unsupported. Others, EEXIST for a
  // final_name already there among them, are final and must not reach the fallback.
  if (errno != EINVAL && errno != ENOSYS) return {false, LinkError("renameat2", tmp_name, final_name, errno)};
  // A hard link also fails with EEXIST when final_name exists, so the fallback keeps the rule of
  // not replacing a file.
  if (::linkat(dir.fd(), tmp_name.c_str(), dir.fd(), final_name.c_str(), 0) != 0) {
    return {false, LinkError("linkat", tmp_name, final_name, errno)};
  }
  // From here the file is installed whatever the unlink does. If that fails, the result has
  // installed true together with an error, and temp_name_gone stays false because the name may
  // remain.
  if (Error err = removePinnedTempFile(dir, tmp_name)) return {true, err};
  return {true, {}, true};
}

Error syncPinnedParent(const File& dir) {
  // Syncing a file does not by itself make its directory entry durable; the directory needs its
  // own fsync after a rename or link.
  if (::fsync(dir.fd()) != 0) return PathError("sync", dir.Name(), errno);
  return {};
}

Error verifyPinnedParent(const Root* root, std::string_view dir, const struct stat& parent) {
  // The walk starts again from the root because the handle the caller holds stays valid after its
  // directory has been moved or replaced. Only a fresh lookup shows what the path leads to now.
  auto reopened = openPinnedParentNoFollow(root, dir);
  if (!reopened)
    return staleRootPathError(RootRefusal::Kind::kParentChanged, "reauthorize parent", reopened.error());
  auto st = reopened->Stat();
  if (!st)
    return staleRootPathError(RootRefusal::Kind::kParentChanged, "reauthorized parent changed", st.error());
  if (!SameFile(*st, parent))
    return staleRootPathError(RootRefusal::Kind::kParentChanged, "reauthorized parent changed");
  return {};
}

Error verifyPinnedParentAndFinal(const Root* root, std::string_view dir, const struct stat& parent,
                                 const std::string& base, const struct stat& final_status) {
  auto reopened = openPinnedParentNoFollow(root, dir);
  if (!reopened)
    return staleRootPathError(RootRefusal::Kind::kParentChanged, "post-commit parent", reopened.error());
  auto pst = reopened->Stat();
  if (!pst)
    return staleRootPathError(RootRefusal::Kind::kParentChanged, "post-commit parent changed", pst.error());
  if (!SameFile(*pst, parent))
    return staleRootPathError(RootRefusal::Kind::kParentChanged, "post-commit parent changed");
  // The file is looked up below the reopened parent, just matched against the recorded one.
  // Identity alone is checked here; verifyPinnedFinalBounded checks the bytes.
  auto final_file = openPinnedFileNoFollow(*reopened, base, false);
  if (!final_file)
    return staleRootPathError(RootRefusal::Kind::kFileChanged, "post-commit final", final_file.error());
  auto fst = final_file->Stat();
  if (!fst)
    return staleRootPathError(RootRefusal::Kind::kFileChanged, "post-commit final changed", fst.error());
  if (!SameFile(*fst, final_status))
    return staleRootPathError(RootRefusal::Kind::kFileChanged, "post-commit final changed");
  return {};
}

void ZeroBytes(std::string& bytes) {
  // explicit_bzero is not optimised away as a plain memset before a free may be. It covers size()
  // bytes, so call it before the string shrinks.
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
}

void ReserveForRead(std::string& s, size_t n) {
  if (n <= s.capacity()) return;
  s.reserve(n);
  constexpr size_t kHuge = size_t{2} << 20;
  // Below 4 MiB the allocation might hold no more than one whole huge page, so the hint is
  // skipped.
  if (s.capacity() < 2 * kHuge) return;
  // Only the whole huge pages inside the allocation, before any of them is touched.
  const auto begin = reinterpret_cast<uintptr_t>(s.data());
  // The start is rounded up and the end down to multiples of 2 MiB. With data at 5 MiB + 16 and a
  // capacity of 8 MiB, the hint covers 6 MiB to 12 MiB. Its result is ignored because the buffer
  // works without it.
  const uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t last = (begin + s.capacity()) & ~(kHuge - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

Result<std::string> readPinnedHandleBounded(File* file, int64_t bound) {
  if (file == nullptr || !file->valid()) return Fail(Error::New("pinned file is unavailable"));
  auto st = file->Stat();
  if (!st || !S_ISREG(st->st_mode) || st->st_size < 0)
    return Fail(rootRefusalError(RootRefusal::Kind::kNotRegularFile, "pinned target is not a regular file"));
  if (bound > 0 && st->st_size > bound)
    return Fail(rootRefusalError(RootRefusal::Kind::kTooLarge, "pinned file exceeds read bound"));
  // Zero or a negative bound means no limit, so this path skips the growth check below.
  if (bound <= 0) return file->ReadAll();
  // Read straight into the result, sized for the file and the one byte that shows it
  // ends; a file that grew since its stat moves to a larger buffer, the old one wiped.
  std::string out;
  // With bound 10 the limit is 11: reading an 11th byte proves the file too long, while exactly 10
  // bytes still pass. The cast comes before the addition so the largest int64_t does not overflow.
  const size_t limit = static_cast<size_t>(bound) + 1;
  ReserveForRead(out, std::min(limit, static_cast<size_t>(st->st_size) + 1));
  while (out.size() < limit) {
    if (out.size() == out.capacity()) {
      std::string larger;
      // The loop guarantees size < limit, so the new capacity exceeds the old one and the next
      // read has room for at least one byte.
      larger.reserve(std::min(limit, std::max<size_t>(out.capacity() * 2, 65536)));
      larger.append(out);
      // A plain reserve on out would free the old block with the file's bytes still in it.
      ZeroBytes(out);
      out.swap(larger);
    }
    const size_t at = out.size();
    const size_t room = std::min(out.capacity(), limit) - at;
    Result<size_t> n = size_t{0};
    // The callback reads behind the bytes already kept, without the tail being zero-filled first,
    // and its return value becomes the new length. A failed read returns at, which keeps the
    // earlier bytes for the wipe below.
    out.resize_and_overwrite(at + room, [&](char* p, size_t) {
      n = file->Read(p + at, room);
      return at + (n ? std::min(*n, room) : 0);
    });
    if (!n) {
      ZeroBytes(out);
      return Fail(n.error());
    }
    if (*n == 0) break;
  }
  if (out.size() > static_cast<size_t>(bound)) {
    ZeroBytes(out);
    return Fail(rootRefusalError(RootRefusal::Kind::kTooLarge, "pinned file grew beyond read bound"));
  }
  return out;
}

Result<PinnedRead> readPinnedRegularFileAtomicBounded(const File& dir, const std::string& base,
                                                      int64_t bound) {
  auto f = openPinnedFileNoFollow(dir, base, false);
  if (!f) return Fail(f.error());
  PinnedRead out;
  auto first = f->Stat();
  if (!first) return Fail(first.error());
  if (!S_ISREG(first->st_mode))
    return Fail(rootRefusalError(RootRefusal::Kind::kNotRegularFile, "final target is not a regular file"));
  auto second = f->Stat();
  if (!second) return Fail(second.error());
  // Both stats and the read use one handle, so they describe the same file even if base is renamed
  // over meanwhile.
  auto bytes = readPinnedHandleBounded(&*f, bound);
  if (!bytes) return Fail(bytes.error());
  out.bytes = std::move(*bytes);
  out.first = *first;
  out.second = *second;
  return out;
}

// The checks of readPinnedRegularFileAtomicBounded and readPinnedHandleBounded, in
// their order and with their errors, but each piece read is compared with expected
// and dropped: a reauthorized write checks a file of tens of megabytes three times,
// and a copy of it each time cost more than the comparison.
Result<bool> comparePinnedHandleBounded(File* file, std::string_view expected, int64_t bound) {
  if (file == nullptr || !file->valid()) return Fail(Error::New("pinned file is unavailable"));
  auto st = file->Stat();
  if (!st || !S_ISREG(st->st_mode) || st->st_size < 0)
    return Fail(rootRefusalError(RootRefusal::Kind::kNotRegularFile, "pinned target is not a regular file"));
  // The read variant accepts this as unlimited; here it is an error, and verifyPinnedFinalBounded
  // picks the variant accordingly.
  if (bound <= 0) return Fail(Error::New("pinned comparison without a read bound"));
  if (st->st_size > bound)
    return Fail(rootRefusalError(RootRefusal::Kind::kTooLarge, "pinned file exceeds read bound"));
  const size_t limit = static_cast<size_t>(bound) + 1;
  char buf[65536];
  size_t total = 0;
  bool same = true;
  while (total < limit) {
    auto n = file->Read(buf, std::min(sizeof buf, limit - total));
    if (!n) {
      explicit_bzero(buf, sizeof buf);
      return Fail(n.error());
    }
    if (*n == 0) break;
    // The size test comes before memcmp so expected is not read past its end. After a mismatch the
    // loop goes on, because a later read error or an exceeded bound must still be reported.
    same = same && total + *n <= expected.size() && std::memcmp(buf, expected.data() + total, *n) == 0;
    total += *n;
  }
  explicit_bzero(buf, sizeof buf);
  if (total > static_cast<size_t>(bound))
    return Fail(rootRefusalError(RootRefusal::Kind::kTooLarge, "pinned file grew beyond read bound"));
  // The length test catches a file that is only a prefix: "ab" against "abc" leaves same true but
  // total at 2, not 3.
  return same && total == expected.size();
}

Result<PinnedCompare> comparePinnedRegularFileAtomicBounded(const File& dir, const std::string& base,
                                                            std::string_view expected, int64_t bound) {
  auto f = openPinnedFileNoFollow(dir, base, false);
  if (!f) return Fail(f.error());
  PinnedCompare out;
  auto first = f->Stat();
  if (!first) return Fail(first.error());
  if (!S_ISREG(first->st_mode))
    return Fail(rootRefusalError(RootRefusal::Kind::kNotRegularFile, "final target is not a regular file"));
  auto second = f->Stat();
  if (!second) return Fail(second.error());
  out.same = TRY(comparePinnedHandleBounded(&*f, expected, bound));
  out.first = *first;
  out.second = *second;
  return out;
}

Error verifyPinnedFinalBounded(const File& dir, const std::string& base, const struct stat& final_status,
                               std::string_view expected, int64_t bound) {
  // The streaming comparison needs a positive bound, so an unbounded check reads the whole file
  // into memory.
  if (bound <= 0) {
    auto again = readPinnedRegularFileAtomicBounded(dir, base, bound);
    if (!again)
      return staleRootPathError(RootRefusal::Kind::kFileChanged, "reauthorize final", again.error());
    bool same = SameFile(again->second, final_status) && again->bytes == expected;
    // The verdict is taken first, so the bytes are wiped on both outcomes.
    ZeroBytes(again->bytes);
    if (!same) return staleRootPathError(RootRefusal::Kind::kFileChanged, "reauthorized final changed");
    return {};
  }
  auto compared = comparePinnedRegularFileAtomicBounded(dir, base, expected, bound);
  if (!compared)
    return staleRootPathError(RootRefusal::Kind::kFileChanged, "reauthorize final", compared.error());
  // Equal bytes are not enough: a different file with the same content also counts as changed.
  if (!compared->same || !SameFile(compared->second, final_status)) {
    return staleRootPathError(RootRefusal::Kind::kFileChanged, "reauthorized final changed");
  }
  return {};
}

}  // namespace detail
}  // namespace kestrune::fileutil
