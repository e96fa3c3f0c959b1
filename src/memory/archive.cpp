/*
 * Archives a memory file by renaming it inside its own directory tree. archiveInDir opens the
 * directory as a root, checks the source, makes the archive folder, takes a free name from
 * archivePath and hands both names to renameMemoryFile. The name is chosen before the rename, so
 * the sequence relies on no other writer taking it in between. archiveTimeFromName reads the stamp
 * that timeStamp writes, so their layouts must change together.
 */
#include "memory/archive.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/filepath.h"
#include "fileutil/os_error.h"
#include "memory/paths.h"

namespace kestrune::memory::detail {
namespace {

// fstatat below root without following a link; the errno on failure.
int statBelow(const fileutil::Root& root, const std::string& name, struct stat* st) {
  return ::fstatat(root.fd(), name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// Fixed width, 19 characters: 123456789 ns is cut to 123 ms, as in "20260115-103045.123". Names
// therefore sort by time.
std::string timeStamp(const Time& now) {
  Time::Civil c = now.UTC().Fields();
  return Sprintf("%04d%02d%02d-%02d%02d%02d.%03d", c.year, c.month, c.day, c.hour, c.minute, c.second,
                 c.nanosecond / 1000000);
}

// Adds bits and removes none: 0444 with owner read and write becomes 0644. A link is skipped,
// since chmod would act on its target. Failures are ignored here; the rename tried afterwards
// reports what is still wrong.
void addOwnerBits(const fileutil::Root& root, const std::string& name, mode_t bits) {
  struct stat st {};
  if (statBelow(root, name, &st) != 0 || S_ISLNK(st.st_mode)) return;
  ::fchmodat(root.fd(), name.c_str(), (st.st_mode & 07777) | bits, 0);
}

}  // namespace

Result<std::string> archivePath(const fileutil::Root& root, std::string_view slug_name, const Time& now) {
  std::string stem = timeStamp(now) + "-" + std::string(slug_name);
  // Two archivings in the same millisecond get "stem.md" and "stem-1.md". A dangling link counts
  // as taken, because the check does not follow it.
  for (int n = 0;; ++n) {
    std::string name = n == 0 ? stem + ".md" : Sprintf("%s-%d.md", stem, n);
    std::string rel = std::string(kArchiveDir) + "/" + name;
    struct stat st {};
    int err = statBelow(root, rel, &st);
    if (err == ENOENT) return name;
    // Any other error ends the search, which would otherwise try numbers for ever.
    if (err != 0) return Fail(fileutil::PathError("lstat", filepath::Join(root.Name(), rel), err));
  }
}

void repairOwnerWrite(const fileutil::Root& root, const std::string& from, const std::string& to) {
  // A rename needs write and search rights on both directories; the file itself gets read and
  // write.
  addOwnerBits(root, from, S_IRUSR | S_IWUSR);
  addOwnerBits(root, filepath::Dir(from), S_IRWXU);
  addOwnerBits(root, filepath::Dir(to), S_IRWXU);
}

Error renameMemoryFile(const fileutil::Root& root, const std::string& from, const std::string& to) {
  Error err = root.Rename(from, to);
  if (!err || fileutil::IsNotExist(err)) return {};
  if (!fileutil::IsPermission(err)) return err;
  repairOwnerWrite(root, from, to);
  err = root.Rename(from, to);
  if (!err || fileutil::IsNotExist(err)) return {};
  return err;
}

Result<std::string> archiveInDir(const std::string& dir, std::string_view slug_name, const Time& now) {
  auto root = fileutil::Root::Open(dir);
  if (!root) {
    if (fileutil::IsNotExist(root.error())) return std::string();
    return Fail(root.error());
  }
  std::string file = std::string(slug_name) + ".md";
  struct stat st {};
  // Checked before MkdirAll, so asking for a memory that does not exist leaves no empty archive
  // folder behind.
  if (int err = statBelow(*root, file, &st); err != 0) {
    if (err == ENOENT) return std::string();
    return Fail(fileutil::PathError("lstat", filepath::Join(dir, file), err));
  }
  TRY(root->MkdirAll(kArchiveDir, 0755));
  std::string name = TRY(archivePath(*root, slug_name, now));
  TRY(renameMemoryFile(*root, file, std::string(kArchiveDir) + "/" + name));
  return safeJoin(dir, std::string(kArchiveDir) + "/" + name);
}

std::optional<Time> archiveTimeFromName(std::string_view name) {
  // The stamp takes places 0 to 18, so the '-' before the slug is at 19.
  if (name.size() < 20 || name[19] != '-') return std::nullopt;
  std::string_view stamp = name.substr(0, 19);
  auto digits = [&stamp](size_t at, size_t n, int* out) {
    *out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (stamp[i] < '0' || stamp[i] > '9') return false;
      *out = *out * 10 + (stamp[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s, ms;
  if (stamp[8] != '-' || stamp[15] != '.' || !digits(0, 4, &y) || !digits(4, 2, &mo) || !digits(6, 2, &d) ||
      !digits(9, 2, &h) || !digits(11, 2, &mi) || !digits(13, 2, &s) || !digits(16, 3, &ms)) {
    return std::nullopt;
  }
  // The day has no upper limit here; a day past the month's end shows up below as a changed day.
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) return std::nullopt;
  Time t = Time::Date(y, mo, d, h, mi, s, ms * 1000000);
  // Date normalises 31 April into 1 May; a parser refuses it.
  if (t.Fields().day != d) return std::nullopt;
  return t;
}

}  // namespace kestrune::memory::detail
