#include "installsource/copy_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/filepath.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/random.h"
#include "base/strings.h"
#include "fileutil/mkdir.h"
#include "fileutil/os_error.h"
#include "i18n/shown.h"
#include "installsource/errors.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::installsource {
namespace {

Result<struct stat> lstatPath(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return Fail(fileutil::PathError("lstat", path, errno));
  return st;
}

Error mkdirPrivate(const std::string& path) {
  TRY(fileutil::MkdirAllPath(path, 0700));
  if (chmod(path.c_str(), 0700) != 0) return fileutil::PathError("chmod", path, errno);
  return {};
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Both passes walk the same way and count against the same limits; only the copy
// pass writes.
class TreeWalk {
 public:
  TreeWalk(std::string src, std::string dst, const CopyHooks* hooks, Sha256Hasher* digest = nullptr)
      : src_(std::move(src)), dst_(std::move(dst)), hooks_(hooks), digest_(digest) {}

  Error Run() { return dir(src_, ""); }

 private:
  bool copying() const { return hooks_ != nullptr; }

  Error dir(const std::string& path, const std::string& rel) {
    if (copying()) TRY(mkdirPrivate(rel.empty() ? dst_ : filepath::Join(dst_, rel)));
    for (const pathaudit::DirEntry& e : TRY(pathaudit::ReadDir(path))) {
      const std::string child = filepath::Join(path, e.name);
      const std::string child_rel = rel.empty() ? e.name : rel + "/" + e.name;
      if (++entries_ > kMaxCopyEntries)
        return invalidManifest(
            i18n::KeptEnglishError(i18n::text::kInstallCopyTooManyEntriesFmt, kMaxCopyEntries));
      if (pathDepth(child_rel) > kMaxCopyDepth) {
        return invalidManifest(i18n::KeptEnglishError(i18n::text::kInstallCopyTooDeepFmt, kMaxCopyDepth));
      }
      struct stat st = TRY(lstatPath(child));
      if (S_ISLNK(st.st_mode))
        return invalidManifest(i18n::KeptEnglishError(i18n::text::kInstallCopySymlinkFmt, child_rel));
      if (S_ISDIR(st.st_mode)) {
        if (strings::EqualFold(e.name, ".git")) continue;
        TRY(dir(child, child_rel));
        continue;
      }
      TRY(file(child, child_rel, st));
    }
    return {};
  }

  Error file(const std::string& path, const std::string& rel, const struct stat& st) {
    if (!S_ISREG(st.st_mode))
      return invalidManifest(i18n::KeptEnglishError(i18n::text::kInstallCopyNotRegularFmt, rel));
    if (st.st_size < 0 || st.st_size > kMaxCopyFileBytes) {
      return invalidManifest(
          i18n::KeptEnglishError(i18n::text::kInstallCopyFileTooLargeFmt, rel, kMaxCopyFileBytes));
    }
    total_ += st.st_size;
    if (total_ > kMaxCopyTotalBytes)
      return invalidManifest(i18n::KeptEnglishError(i18n::text::kInstallCopyTooLargeFmt, kMaxCopyTotalBytes));
    if (digest_ != nullptr) TRY(hash(path, rel, st));
    return copying() ? copyOne(path, rel, st) : Error{};
  }

  // What a copy would install of this file: its place, whether it may be run, and
  // its bytes.
  Error hash(const std::string& path, const std::string& rel, const struct stat& st) {
    const std::string bytes = TRY(pathaudit::ReadFile(path));
    digest_->Update(
        Sprintf("%d:%s %d %s\n", rel.size(), rel, (st.st_mode & S_IXUSR) != 0 ? 1 : 0, Sha256Hex(bytes)));
    return {};
  }

  Error copyOne(const std::string& path, const std::string& rel, const struct stat& examined) {
    if (hooks_->before_open) hooks_->before_open(rel);
    // No link is followed and no pipe swapped in can block the open; what was opened
    // is then compared with what was examined.
    auto src = fileutil::File::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!src && fileutil::ErrnoOf(src.error()) != ELOOP) return src.error();
    if (!src) return invalidManifest(i18n::KeptEnglishError(i18n::text::kInstallCopyEntryChangedFmt, rel));
    struct stat opened = TRY(src->Stat());
    if (!S_ISREG(opened.st_mode) || !fileutil::SameFile(opened, examined)) {
      return invalidManifest(i18n::KeptEnglishError(i18n::text::kInstallCopyEntryChangedFmt, rel));
    }
    const std::string dest = filepath::Join(dst_, rel);
    TRY(fileutil::MkdirAllPath(filepath::Dir(dest), 0700));
    const mode_t mode = (examined.st_mode & S_IXUSR) != 0 ? 0700 : 0600;
    auto out = fileutil::File::Open(dest, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (!out) return out.error();
    Error copied = copyInstallFile(*src, *out, examined, [&] {
      if (hooks_->after_copy) hooks_->after_copy(rel);
    });
    Error out_closed = out->Close();
    Error src_closed = src->Close();
    if (!copied && !out_closed && !src_closed) return {};
    unlink(dest.c_str());
    return Join({copied, out_closed, src_closed});
  }

  std::string src_;
  std::string dst_;
  const CopyHooks* hooks_;  // null while inspecting
  Sha256Hasher* digest_;    // set while taking a digest
  int64_t entries_ = 0;
  int64_t total_ = 0;
};

Result<struct stat> realRoot(const std::string& src) {
  struct stat st = TRY(lstatPath(src));
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    return Fail(invalidManifest(i18n::KeptEnglishError(i18n::text::kInstallCopyRootNotDirFmt, src)));
  }
  // Its content would be inspected but, as a ".git" folder, never copied.
  if (strings::EqualFold(filepath::Base(filepath::Clean(src)), ".git")) {
    return Fail(invalidManifest(i18n::KeptEnglishError(i18n::text::kInstallCopyRootGitFmt, src)));
  }
  return st;
}

// Exactly n bytes, in the kernel where it can.
Error copyBytes(int in, int out, int64_t n) {
  bool kernel = true;
  std::vector<char> buf;
  while (n > 0) {
    ssize_t got;
    if (kernel) {
      got = copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(n), 0);
      if (got < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        kernel = false;
        continue;
      }
    } else {
      buf.resize(1 << 16);
      got = read(in, buf.data(), std::min<int64_t>(n, static_cast<int64_t>(buf.size())));
      for (ssize_t off = 0; got > 0 && off < got;) {
        const ssize_t put = write(out, buf.data() + off, static_cast<size_t>(got - off));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return fileutil::ErrnoError(errno);
        off += put;
      }
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fileutil::ErrnoError(errno);
    if (got == 0) return Error::New("EOF");
    n -= got;
  }
  return {};
}

}  // namespace

int pathDepth(std::string_view rel) {
  int n = 0;
  for (const auto& part : strings::Split(filepath::Clean(rel), "/")) {
    if (!part.empty() && part != ".") ++n;
  }
  return n;
}

Result<struct stat> inspectInstallCopySource(const std::string& src) {
  struct stat root = TRY(realRoot(src));
  TRY(TreeWalk(src, "", nullptr).Run());
  return root;
}

Result<std::string> installTreeDigest(const std::string& src) {
  TRY(realRoot(src));
  Sha256Hasher digest;
  TRY(TreeWalk(src, "", nullptr, &digest).Run());
  return digest.SumHex();
}

Error copyDir(const std::string& src, const std::string& dst, const CopyHooks& hooks) {
  struct stat root = TRY(inspectInstallCopySource(src));
  TRY(TreeWalk(src, dst, &hooks).Run());
  if (hooks.before_root_check) hooks.before_root_check();
  struct stat now = TRY(lstatPath(src));
  if (!S_ISDIR(now.st_mode) || !fileutil::SameFile(now, root)) {
    return invalidManifest(i18n::KeptEnglishError(i18n::text::kInstallCopyRootChanged));
  }
  return {};
}

Error copyInstallFile(fileutil::File& src, fileutil::File& dst, const struct stat& examined,
                      const std::function<void()>& after_copy) {
  if (Error err = copyBytes(src.fd(), dst.fd(), examined.st_size))
    return Errorf("copy install source: %w", err);
  if (after_copy) after_copy();
  char extra;
  auto more = src.Read(&extra, 1);
  if (!more) return Errorf("check install source size: %w", more.error());
  if (*more > 0) return invalidManifest(i18n::KeptEnglishError(i18n::text::kInstallCopyFileGrew));
  struct stat now = TRY(src.Stat());
  if (!fileutil::SameFile(now, examined) || now.st_size != examined.st_size ||
      !sameTime(now.st_mtim, examined.st_mtim)) {
    return invalidManifest(i18n::KeptEnglishError(i18n::text::kInstallCopyFileChanged));
  }
  if (Error err = dst.Sync()) return Errorf("sync installed file: %w", err);
  return {};
}

Error writeNewFile(const std::string& path, std::string_view data) {
  const std::string tmp =
      filepath::Join(filepath::Dir(path), "." + filepath::Base(path) + ".tmp-" + RandomHex(8));
  auto f = fileutil::File::Open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (!f) return f.error();
  Error err = f->WriteAll(data);
  if (!err) err = f->Sync();
  if (Error closed = f->Close(); !err) err = closed;
  // link(2) never replaces: whatever appeared at path meanwhile stays as it is.
  if (!err && link(tmp.c_str(), path.c_str()) != 0) {
    err = errno == EEXIST ? fileutil::PathError("open", path, errno)
                          : fileutil::LinkError("link", tmp, path, errno);
  }
  unlink(tmp.c_str());
  return err;
}

}  // namespace kestrune::installsource
