/*
 * Reads a regular file below a Root and hands out its bytes only if the path still leads to the
 * same directory and file afterwards. A read pins and stats the parent directory, reads the final
 * element through that descriptor, then opens parent and final again from the root and compares
 * them with the recorded stats. The bounded path also checks the size before and after the read.
 * Hooks run between these stages, and bytes already read are wiped when a later step fails.
 */
#include <fcntl.h>
#include <string.h>

#include <algorithm>

#include "fileutil/os_error.h"
#include "fileutil/root_strict.h"

namespace kestrune::fileutil {
namespace detail {
namespace {

// dir stays open for the read itself, while recorded is what the parent, opened anew from the
// root, must match after the read.
struct ObservedParent {
  File dir;
  struct stat recorded {};
};

Result<ObservedParent> OpenObservedParent(const Root* root, const std::string& dir, const char* open_detail,
                                          const char* stat_detail, const char* identify_detail) {
  auto parent = openPinnedParentNoFollow(root, dir);
  if (!parent)
    return Fail(staleRootPathError(RootRefusal::Kind::kParentChanged, open_detail, parent.error()));
  auto st = parent->Stat();
  if (!st) return Fail(staleRootPathError(RootRefusal::Kind::kParentChanged, stat_detail, st.error()));
  if (!S_ISDIR(st->st_mode)) return Fail(staleRootPathError(RootRefusal::Kind::kParentChanged, stat_detail));
  // The first stat only proves that this is a directory; the second is the one kept for the
  // comparison after the read.
  auto again = parent->Stat();
  if (!again)
    return Fail(staleRootPathError(RootRefusal::Kind::kParentChanged, identify_detail, again.error()));
  return ObservedParent{std::move(*parent), *again};
}

}  // namespace

Result<std::string> readFileRootStrictReauthorized(const Root* root, std::string_view name,
                                                   const ObserverHook& observer) {
  if (root == nullptr || !IsLocal(name))
    return Fail(invalidRootNameError("strict rooted read: invalid path %q", name));
  const LocalName n = SplitLocalName(name);
  auto parent = OpenObservedParent(root, n.dir, "open observed parent", "stat observed parent",
                                   "identify observed parent");
  if (!parent) return Fail(parent.error());
  auto read = readPinnedRegularFileAtomicBounded(parent->dir, n.base, 0);
  if (!read)
    return Fail(staleRootPathError(RootRefusal::Kind::kFileChanged, "read observed final", read.error()));
  if (observer) observer();
  // The check starts from the root again because parent->dir would still reach a directory that
  // had since been renamed away.
  if (Error err = verifyPinnedParentAndFinal(root, n.dir, parent->recorded, n.base, read->second)) {
    ZeroBytes(read->bytes);
    return Fail(err);
  }
  return std::move(read->bytes);
}

// limit is inclusive: ten bytes pass with a limit of 10 and are refused with 9. The size from the
// first stat is the reference that the byte count and a later stat must equal.
Result<BoundedRead> readPinnedRegularFileBounded(const File& dir, const std::string& base, int64_t limit,
                                                 const ObserverHook& before_read,
                                                 const ReadBufferFor& buffer_for) {
  auto f = openPinnedFileNoFollow(dir, base, false);
  if (!f) return Fail(f.error());
  auto first = f->Stat();
  if (!first) return Fail(first.error());
  if (!S_ISREG(first->st_mode) || first->st_size < 0 || first->st_size > limit) {
    const auto kind =
        S_ISREG(first->st_mode) ? RootRefusal::Kind::kTooLarge : RootRefusal::Kind::kNotRegularFile;
    return Fail(rootRefusalError(kind, "final target is not a bounded regular file"));
  }
  auto recorded = f->Stat();
  if (!recorded) return Fail(recorded.error());
  if (before_read) before_read();

  // Read straight into the result, sized for the file and the one byte that shows it
  // ends; a file that grew since its stat moves to a larger buffer (up to the limit),
  // the old one wiped.
  BoundedRead out;
  // For a 10-byte file, a limit of 100 gives room 11 and a limit of 10 gives room 10.
  const size_t room = std::min(static_cast<size_t>(limit), static_cast<size_t>(first->st_size) + 1);
  if (buffer_for) {
    out.bytes = buffer_for(room);
    out.bytes.clear();
  }
  ReserveForRead(out.bytes, room);
  auto fail = [&](Error err) -> Result<BoundedRead> {
    ZeroBytes(out.bytes);
    return Fail(std::move(err));
  };
  const auto cap = static_cast<size_t>(limit);
  while (out.bytes.size() < cap) {
    // A full buffer must grow before the next read, because a request for zero bytes would look
    // like the end of the file. With a limit of 1000000, a capacity of 40000 asks for 80000, and
    // 600000 asks for 1000000 rather than 1200000.
    if (out.bytes.size() == out.bytes.capacity()) {
      std::string larger;
      larger.reserve(std::min(cap, std::max<size_t>(out.bytes.capacity() * 2, 65536)));
      larger.append(out.bytes);
      ZeroBytes(out.bytes);
      out.bytes.swap(larger);
    }
    const size_t at = out.bytes.size();
    // A string may have more capacity than was reserved, so the limit is applied here too;
    // otherwise the read could run past it.
    const size_t room = std::min(out.bytes.capacity(), cap) - at;
    Result<size_t> n = size_t{0};
    // The callback's return value becomes the string's length, so a failed read leaves just the
    // bytes gathered before it, for fail to wipe.
    out.bytes.resize_and_overwrite(at + room, [&](char* p, size_t) {
      n = f->Read(p + at, room);
      return at + (n ? std::min(*n, room) : 0);
    });
    if (!n) return fail(n.error());
    if (*n == 0) break;
  }
  // The loop also stops once limit bytes are in, so one more read tells a file that ends there
  // from a longer one. A read error at this point is refused in the same way.
  char extra;
  auto more = f->Read(&extra, 1);
  if (!more || *more != 0)
    return fail(
        rootRefusalError(RootRefusal::Kind::kTooLarge, "final target exceeds the bounded read limit"));
  auto third = f->Stat();
  if (!third) return fail(third.error());
  auto fourth = f->Stat();
  if (!fourth || !SameFile(*fourth, *recorded) || !S_ISREG(third->st_mode) ||
      third->st_size != first->st_size || static_cast<int64_t>(out.bytes.size()) != first->st_size) {
    return fail(rootRefusalError(RootRefusal::Kind::kFileChanged, "final target changed while reading"));
  }
  out.size = first->st_size;
  out.recorded = *recorded;
  return out;
}

// The parent is compared before the final is opened, so the final is looked up only in the
// directory observed earlier. Even the recorded file is refused if its size no longer equals size.
Error verifyPinnedParentFinalAndSize(const Root* root, std::string_view dir, const struct stat& parent,
                                     const std::string& base, const struct stat& recorded, int64_t size) {
  auto reopened = openPinnedParentNoFollow(root, dir);
  if (!reopened)
    return staleRootPathError(RootRefusal::Kind::kParentChanged, "post-read parent", reopened.error());
  auto pst = reopened->Stat();
  if (!pst)
    return staleRootPathError(RootRefusal::Kind::kParentChanged, "post-read parent changed", pst.error());
  if (!SameFile(*pst, parent))
    return staleRootPathError(RootRefusal::Kind::kParentChanged, "post-read parent changed");
  auto f = openPinnedFileNoFollow(*reopened, base, false);
  if (!f) return staleRootPathError(RootRefusal::Kind::kFileChanged, "post-read final", f.error());
  auto first = f->Stat();
  if (!first)
    return staleRootPathError(RootRefusal::Kind::kFileChanged, "post-read final changed", first.error());
  auto second = f->Stat();
  if (!second)
    return staleRootPathError(RootRefusal::Kind::kFileChanged, "post-read final changed", second.error());
  if (!S_ISREG(first->st_mode) || first->st_size != size || !SameFile(*second, recorded)) {
    return staleRootPathError(RootRefusal::Kind::kFileChanged, "post-read final changed");
  }
  return {};
}

Result<std::string> readFileRootStrictReauthorizedBounded(const Root* root, std::string_view name,
                                                          int64_t limit, const ObserverHook& before_read,
                                                          const ObserverHook& after_read,
                                                          const ReadBufferFor& buffer_for,
                                                          struct stat* recorded) {
  if (root == nullptr || !IsLocal(name)) {
    return Fail(invalidRootNameError("bounded strict rooted read: invalid path %q or limit", name));
  }
  // A zero or negative limit is refused before anything is opened.
  if (limit <= 0) return Fail(Errorf("bounded strict rooted read: invalid path %q or limit", name));
  const LocalName n = SplitLocalName(name);
  auto parent = OpenObservedParent(root, n.dir, "open bounded observed parent",
                                   "stat bounded observed parent", "identify bounded observed parent");
  if (!parent) return Fail(parent.error());
  auto read = readPinnedRegularFileBounded(parent->dir, n.base, limit, before_read, buffer_for);
  // An inner refusal such as kTooLarge becomes the cause of a kFileChanged error here, so the
  // caller sees a stale path even when the file was just over the limit.
  if (!read)
    return Fail(
        staleRootPathError(RootRefusal::Kind::kFileChanged, "read bounded observed final", read.error()));
  if (after_read) after_read();
  if (Error err =
          verifyPinnedParentFinalAndSize(root, n.dir, parent->recorded, n.base, read->recorded, read->size)) {
    ZeroBytes(read->bytes);
    return Fail(err);
  }
  // Written only after the check has passed; on an error the caller's struct is left as it was.
  if (recorded != nullptr) *recorded = read->recorded;
  return std::move(read->bytes);
}

}  // namespace detail

Result<std::string> ReadFileRootStrictReauthorized(const Root* root, std::string_view name) {
  return detail::readFileRootStrictReauthorized(root, name, nullptr);
}

Result<std::string> ReadFileRootStrictReauthorizedBounded(const Root* root, std::string_view name,
                                                          int64_t limit) {
  return detail::readFileRootStrictReauthorizedBounded(root, name, limit, nullptr, nullptr);
}

}  // namespace kestrune::fileutil
