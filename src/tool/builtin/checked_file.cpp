/*
 * Reads and replaces files through open handles, so that what was checked and what is then used
 * are tied together instead of being looked up by path twice. Reading runs from openRegularFile to
 * readAllBounded, which loops over appendRead until the file ends. Writing runs through
 * replaceChecked, which holds the parent directory open from the status check to the write. No
 * state is kept between calls; real is the path acted on, while shown serves the messages.
 */
#include "tool/builtin/checked_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/filepath.h"
#include "base/format.h"
#include "fileutil/atomic_write_at.h"
#include "fileutil/os_error.h"
#include "tool/builtin/confine.h"

namespace kestrune::tool::builtin {

Error notRegularFileError(std::string_view shown) {
  return Error::New(Sprintf("%s is not a regular file; only regular files are read or written", shown));
}

Result<struct stat> statNoFollow(const std::string& real, std::string_view shown) {
  // A path handle opens nothing: a device is never woken, a pipe never waited on.
  fileutil::File handle = TRY(OpenNoFollow(real, shown, O_PATH));
  return handle.Stat();
}

Result<fileutil::File> openRegularFile(const std::string& real, std::string_view shown) {
  return openRegularFileFrom(TRY(OpenTopNoFollow()), real, shown);
}

Result<fileutil::File> openRegularFileFrom(const fileutil::Root& top, const std::string& real,
                                           std::string_view shown) {
  // Opened twice on purpose: the path handle lets the type be judged before a real open could have
  // side effects. It also stays open until the return, so the inode number cannot be reused by
  // another file before the comparison below.
  fileutil::File handle = TRY(OpenNoFollowFrom(top, real, shown, O_PATH));
  const struct stat judged = TRY(handle.Stat());
  if (!S_ISREG(judged.st_mode)) return Fail(notRegularFileError(shown));
  // The name may have come to mean something else since the first open. O_NONBLOCK keeps a pipe
  // put there from waiting for a writer, and O_NOCTTY keeps a terminal from becoming the
  // controlling one.
  fileutil::File file = TRY(OpenNoFollowFrom(top, real, shown, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  struct stat st = TRY(file.Stat());
  // Being regular is not enough: a different regular file swapped in between the two opens is
  // refused as well.
  if (!S_ISREG(st.st_mode) || !fileutil::SameFile(st, judged)) return Fail(notRegularFileError(shown));
  return file;
}

Result<std::string> readAllBounded(fileutil::File& file, std::string_view shown, int64_t limit) {
  struct stat st = TRY(file.Stat());
  auto too_large = [&](int64_t size) {
    return Error::New(Sprintf("%s is too large (%d bytes; at most %d bytes are read)", shown, size, limit));
  };
  // A file of exactly limit bytes passes. This early test spares reading a file already known to
  // be too large; the one in the loop catches growth.
  if (st.st_size > limit) return Fail(too_large(st.st_size));
  // Read straight into the result, room made for what the file holds plus a byte
  // that shows whether it grew; a file that grows gets more, up to one byte past the limit.
  const size_t most = static_cast<size_t>(limit) + 1;
  std::string out;
  out.reserve(std::min(most, static_cast<size_t>(st.st_size) + 1));
  for (;;) {
    // Spare capacity is used first; once it is gone, the next read asks for as much as out already
    // holds, at least 64 KiB. At this point out holds at most limit bytes, so most - out.size() is
    // at least 1 and a result of zero bytes can only mean the end.
    const size_t room =
        out.capacity() > out.size() ? out.capacity() - out.size() : std::max<size_t>(out.size(), 64 << 10);
    if (!TRY(appendRead(file, out, std::min(room, most - out.size())))) return out;
    if (static_cast<int64_t>(out.size()) > limit) return Fail(too_large(static_cast<int64_t>(out.size())));
  }
}

Result<bool> appendRead(fileutil::File& file, std::string& buf, size_t n) {
  Error failed;
  bool ended = false;
  // The callback's return value becomes the new size. With 10 bytes in buf, n of 5 and a read of
  // 3, have is 10 and buf ends at 13 bytes. A failed read returns have, which leaves the old
  // content as it was, and the error is carried out through failed.
  buf.resize_and_overwrite(buf.size() + n, [&](char* data, size_t size) {
    const size_t have = size - n;
    auto got = file.Read(data + have, n);
    if (!got) {
      failed = got.error();
      return have;
    }
    ended = *got == 0;
    return have + *got;
  });
  if (failed) return Fail(failed);
  // A short read is not the end; only a read of zero bytes is.
  return !ended;
}

Error makeParentsNoFollow(const std::string& real, std::string_view shown) {
  if (!filepath::IsAbs(real)) return fileutil::PathError("mkdir", shown, EINVAL);
  const std::string dir = filepath::Dir(real);
  if (dir == "/") return {};
  auto top = fileutil::Root::Open("/", fileutil::RootLinks::kRefuse);
  // MkdirAll takes a path below the root handle, so the leading slash is cut: for /a/b/c.txt, dir
  // is /a/b and a/b is made.
  Error err = top ? top->MkdirAll(std::string_view(dir).substr(1), 0755) : top.error();
  if (err) return Errorf("mkdir %s: %w", filepath::Dir(std::string(shown)), err);
  return {};
}

Result<fileutil::Root::Parent> openParentNoFollow(const std::string& real, std::string_view shown,
                                                  bool make_parents) {
  // The root directory has no parent entry to work through, so it is refused along with relative
  // paths.
  if (!filepath::IsAbs(real) || real == "/") return Fail(fileutil::PathError("open", shown, EINVAL));
  const std::string dir = filepath::Dir(real);
  if (make_parents) TRY(makeParentsNoFollow(real, shown));
  fileutil::File handle = TRY(OpenNoFollow(dir, filepath::Dir(std::string(shown)), O_RDONLY | O_DIRECTORY));
  return fileutil::Root::Parent{std::move(handle), filepath::Base(real)};
}

Error checkReplaceable(const struct stat& st, std::string_view shown) {
  // The type is tested first because a directory commonly has several links and would otherwise
  // get the hard link message.
  if (!S_ISREG(st.st_mode)) return notRegularFileError(shown);
  if (st.st_nlink > 1) {
    return Error::New(Sprintf("%s has %d hard links; refusing to change a file that other names share", shown,
                              static_cast<int64_t>(st.st_nlink)));
  }
  return {};
}

namespace {

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// replaceFile, or with expect, replaceFileIfStamped: the status checked is the one
// the write keeps the mode of, taken through the parent handle the rename goes by.
Result<bool> replaceChecked(const std::string& real, std::string_view shown, std::string_view bytes,
                            const FileStamp* expect) {
  fileutil::Root::Parent parent = TRY(openParentNoFollow(real, shown, false));
  struct stat st {};
  // A link at the final name is judged as a link, not as its target, and so fails the regular file
  // tests below.
  const bool exists = ::fstatat(parent.dir.fd(), parent.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  // Only ENOENT means a new file; any other failure leaves the state unknown, so nothing is
  // written.
  if (!exists && errno != ENOENT) return Fail(fileutil::PathError("stat", shown, errno));
  // A stale stamp is an answer, not an error, and is tested before checkReplaceable: a stamped
  // file since turned into a directory gives false here, but an error when expect is null.
  if (expect != nullptr && (!exists || !S_ISREG(st.st_mode) || !(stampOf(st) == *expect))) return false;
  if (exists) TRY(checkReplaceable(st, shown));
  TRY(fileutil::AtomicWriteFileAt(parent.dir, parent.base, bytes, exists ? &st : nullptr));
  return true;
}

}  // namespace

bool FileStamp::operator==(const FileStamp& other) const {
  // ctime is compared too because a program can set mtime back after an edit, while ctime still
  // moves.
  return dev == other.dev && ino == other.ino && size == other.size && sameTime(mtime, other.mtime) &&
         sameTime(ctime, other.ctime);
}

FileStamp stampOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

Error replaceFile(const std::string& real, std::string_view shown, std::string_view bytes) {
  auto done = replaceChecked(real, shown, bytes, nullptr);
  // The bool is dropped because replaceChecked returns false only when given a stamp.
  return done ? Error{} : done.error();
}

Result<bool> replaceFileIfStamped(const std::string& real, std::string_view shown, std::string_view bytes,
                                  const FileStamp& stamp) {
  return replaceChecked(real, shown, bytes, &stamp);
}

}  // namespace kestrune::tool::builtin
