/*
 * Turns a file reference into the text shown for it: a directory becomes a capped listing, a PDF
 * goes to readPDFRef, an image or binary file becomes a one-line note, and other files give their
 * first bytes. With a workspace root, resolveAbsRef first confines the path by its text, and
 * OpenInRoot then opens it beneath the root so that links cannot lead out. With no root,
 * readFileRefUnscoped takes the path as given. The two existence checks use the same resolution
 * and open, but ask for an O_PATH handle, which needs no read permission.
 */
#include "control/refs_read.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "control/refs_pdf.h"
#include "fileref/sniff.h"
#include "fileutil/file.h"
#include "fileutil/os_error.h"
#include "fileutil/root.h"

namespace kestrune::control::detail {
namespace {

using fileutil::File;

// One byte more than is shown, so that a full buffer proves the file is longer. A file of exactly
// kRefFileShowBytes is returned whole, with no truncation mark.
constexpr size_t kReadBytes = kRefFileShowBytes + 1;
// A FIFO or a device must not hang the turn on open.
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

const Error kErrRefNotExist = fileutil::kErrNotExist;

bool HasImageExt(std::string_view path) {
  // Wider than the extension table in imageMime: ".bmp" and ".svg" count as images here but have
  // no fallback type there.
  static constexpr std::array<std::string_view, 9> kExts = {".bmp", ".gif", ".jpeg", ".jpg", ".png",
                                                            ".svg", ".tif", ".tiff", ".webp"};
  std::string ext = strings::ToLower(filepath::Ext(path));
  return std::find(kExts.begin(), kExts.end(), ext) != kExts.end();
}

// Opens rel below the root, following links only while they stay inside it.
Result<File> OpenInRoot(const fileutil::Root& root, const std::string& rel, int flags = kOpenFlags) {
  auto fd = fileutil::detail::OpenBeneath(root.fd(), rel, flags, 0, fileutil::RootLinks::kFollowInside);
  if (!fd) return Fail(Errorf("open %s: %v", rel, fd.error()));
  return File(*fd, rel);
}

// Loops because one read may return less than was asked for. A result shorter than n therefore
// means that the end of the file was reached.
Result<std::string> ReadUpTo(File& f, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = f.Read(out.data() + got, n - got);
    if (!r) return Fail(r.error());
    if (*r == 0) break;
    got += *r;
  }
  out.resize(got);
  return out;
}

std::string ImageNote(std::string_view path, std::string_view mime, int64_t size, bool rooted) {
  if (rooted) {
    return Sprintf(
        "[image file %s, mime=%s, %d bytes — sent as direct model image input only when the selected model "
        "supports "
        "vision. Text-only models can still use an available OCR/image/vision tool with this local path; "
        "image bytes "
        "are not inlined into prompt text.]",
        path, mime, size);
  }
  return Sprintf(
      "[image file %s, mime=%s, %d bytes — not sent as direct model image input because no workspace root is "
      "available. Use a workspace-scoped file reference, image attachment, or an available OCR/image/vision "
      "tool with "
      "a readable local path.]",
      path, mime, size);
}

// The body of a file that is neither a directory nor a PDF, from its first bytes.
Result<std::string> FileBody(File& f, std::string_view shown_path, int64_t size, bool rooted) {
  auto bytes = ReadUpTo(f, kReadBytes);
  if (!bytes) return Fail(bytes.error());
  // The image test has to come before the search for a zero byte, since most image formats contain
  // such bytes and would otherwise be reported as plain binary files.
  std::string mime = imageMime(*bytes, shown_path);
  if (!mime.empty() && !shown_path.empty()) return ImageNote(shown_path, mime, size, rooted);
  // Looks at the first kRefBinaryWindow bytes alone; a zero byte further on does not stop the file
  // from being shown as text.
  if (std::string_view(*bytes).substr(0, kRefBinaryWindow).find('\0') != std::string_view::npos) {
    return Sprintf("[binary file %s, %d bytes — not shown]", shown_path, size);
  }
  if (bytes->size() < kReadBytes) return std::move(*bytes);
  bytes->resize(kRefFileShowBytes);
  // The size comes from the caller's earlier status of the file, as the bytes read here do not
  // reveal the full length.
  return *bytes + Sprintf("\n…[truncated; file is %d bytes]…", size);
}

using DirEntry = RefDirEntry;

// Lists a directory tree from an open handle. Inside a root, directories come first
// and names go by their lower-cased form; without one, by plain byte order.
struct Lister {
  bool typed_order = true;
  std::string out;
  // Counts entries over the whole tree, not per directory, because one Lister serves every level
  // of the recursion.
  int written = 0;
  bool more = false;

  void Sort(std::vector<DirEntry>& entries) const {
    if (!typed_order) {
      std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
      return;
    }
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) {
      if (a.dir != b.dir) return a.dir;
      std::string la = strings::ToLower(a.name), lb = strings::ToLower(b.name);
      // Names that differ only in case fall back to byte order, which keeps the result the same
      // from run to run. Files "B" and "a" with a directory "z" come out as z, a, B; the untyped
      // order gives B, a, z.
      return la != lb ? la < lb : a.name < b.name;
    });
  }

  // Walks depth first, so a directory's contents follow directly after its own line. The caller
  // keeps ownership of dirfd; handles for subdirectories are opened and closed here. An error at
  // any depth ends the whole listing.
  Error List(int dirfd, const std::string& prefix, int level) {
    auto entries = readRefDirEntries(dirfd, prefix.empty() ? "." : prefix);
    if (!entries) return entries.error();
    Sort(*entries);
    for (const DirEntry& e : *entries) {
      if (skipRefDirEntry(e.name, e.dir)) continue;
      // Tested when a further entry is about to be written, and after the skip rules, so a tree
      // with exactly kRefDirMaxEntries visible entries is not marked as truncated.
      if (written >= kRefDirMaxEntries) {
        more = true;
        return {};
      }
      std::string rel = prefix + e.name;
      out += rel + (e.dir ? "/\n" : "\n");
      ++written;
      // The top directory is level 0. A directory found at level kRefDirMaxLevels is still named
      // but not opened.
      if (!e.dir || level + 1 > kRefDirMaxLevels) continue;
      // O_NOFOLLOW makes the open fail if the entry was replaced by a link after it was read as a
      // directory, so the walk stays in the tree.
      int sub = ::openat(dirfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return fileutil::PathError("open", rel, errno);
      Error err = List(sub, rel + "/", level + 1);
      ::close(sub);
      if (err) return err;
      // The cap was hit further down; without this return the loop would go on to the next sibling
      // for nothing.
      if (more) return {};
    }
    return {};
  }
};

Result<std::string> Listing(int dirfd, bool typed_order) {
  Lister lister;
  lister.typed_order = typed_order;
  if (Error err = lister.List(dirfd, "", 0)) return Fail(err);
  std::string body = Sprintf(
      "[directory listing only; file contents are not inlined. Mention a listed file path to read its "
      "content. Common "
      "generated/vendor folders are skipped. Listing is capped at %d entries and %d nested levels.]",
      kRefDirMaxEntries, kRefDirMaxLevels);
  body += "\n\n" + lister.out;
  if (lister.more) body += "\n…[truncated; directory has more entries]…";
  return body;
}

bool IsPDF(std::string_view path) {
  // Decided by the name alone, in either case, without looking at the content.
  return strings::ToLower(filepath::Ext(path)) == ".pdf";
}

}  // namespace

Result<std::vector<RefDirEntry>> readRefDirEntries(int dirfd, std::string_view shown) {
  // closedir also closes the descriptor given to fdopendir, so a duplicate is used and the
  // caller's dirfd stays open. The duplicate shares its read position, though, so a second call on
  // the same dirfd would start at the end; pass a freshly opened handle.
  int fd = ::dup(dirfd);
  if (fd < 0) return Fail(fileutil::PathError("readdir", shown, errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return Fail(fileutil::PathError("readdir", shown, e));
  }
  std::vector<RefDirEntry> out;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared here and again after each entry, since the calls in the loop body may set it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    // Links are not followed, so a link to a directory counts as neither directory nor regular
    // file: it is listed by name and not entered. An entry that disappears before this call makes
    // the whole read fail.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int err = errno;
      ::closedir(d);
      return Fail(fileutil::PathError("lstat", filepath::Join(std::string(shown), std::string(n)), err));
    }
    out.push_back({std::string(n), S_ISDIR(st.st_mode), S_ISREG(st.st_mode)});
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(fileutil::PathError("readdir", shown, err));
  return out;
}

bool isAttachmentRef(std::string_view rel) {
  return rel.starts_with(kAttachmentsPrefix);
}

bool isImageAttachmentRef(std::string_view rel) {
  return HasImageExt(rel);
}

bool skipRefDirEntry(std::string_view name, bool is_dir) {
  static constexpr std::array<std::string_view, 10> kDirs = {
      ".git",   ".npm",    "dist",        ".idea",       "build",
      ".codex", ".vscode", ".pnpm-store", "__pycache__", "node_modules"};
  if (name == ".DS_Store" || name == "Thumbs.db") return true;
  // The folder names apply to directories only, so a regular file called "build" is still listed.
  // The comparison is case-sensitive.
  return is_dir && std::find(kDirs.begin(), kDirs.end(), name) != kDirs.end();
}

std::string imageMime(std::string_view bytes, std::string_view path) {
  // Content decides first and the extension is a fallback, so a PNG named "a.txt" is an image. The
  // reverse holds too: a text file named "a.png" gets "image/png".
  std::string sniffed = fileref::DetectContentType(bytes.substr(0, fileref::kSniffLen));
  if (sniffed.starts_with("image/")) return sniffed;
  std::string ext = strings::ToLower(filepath::Ext(path));
  if (ext == ".png") return "image/png";
  if (ext == ".gif") return "image/gif";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".tif" || ext == ".tiff") return "image/tiff";
  if (ext == ".webp") return "image/webp";
  return "";
}

std::optional<AbsRef> resolveAbsRef(std::string_view path, std::string_view root) {
  // Without a root nothing is checked or cleaned, and the empty root field tells callers so.
  if (root.empty()) return AbsRef{std::string(path), "", std::string(path)};
  auto abs_root = filepath::Abs(root);
  if (!abs_root) return std::nullopt;
  std::string p = filepath::Clean(path);
  if (!filepath::IsAbs(p)) p = filepath::Join(*abs_root, p);
  auto rel = filepath::Rel(*abs_root, p);
  // With root "/w", "a/../b.txt" gives the relative path "b.txt", while "../x" becomes "/x", whose
  // relative path "../x" leaves the root and yields no result. This judges the text of the path;
  // links are dealt with at the open.
  if (!rel || !fileutil::IsLocal(*rel)) return std::nullopt;
  return AbsRef{p, *abs_root, *rel};
}

std::optional<std::string> workspaceRefPath(std::string_view token, std::string_view root) {
  auto ref = resolveAbsRef(token, root);
  // A name is returned only for paths inside a root, so an empty root gives no result. Directories
  // are accepted here, unlike in fileRefExists.
  if (!ref || ref->root.empty()) return std::nullopt;
  auto r = fileutil::Root::Open(ref->root);
  if (!r) return std::nullopt;
  // Existence alone: a file the process may not read is still named.
  auto f = OpenInRoot(*r, ref->rel, O_PATH);
  if (!f) return std::nullopt;
  return ref->rel;
}

bool fileRefExists(std::string_view path, std::string_view root) {
  if (root.empty()) {
    struct stat st {};
    return ::stat(std::string(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  }
  auto ref = resolveAbsRef(path, root);
  if (!ref) return false;
  auto r = fileutil::Root::Open(ref->root);
  if (!r) return false;
  auto f = OpenInRoot(*r, ref->rel, O_PATH);
  if (!f) return false;
  auto st = f->Stat();
  // A directory counts as absent, and so does a file whose status cannot be read.
  return st && !S_ISDIR(st->st_mode);
}

Result<RefBody> readFileRef(std::string_view path, std::string_view root) {
  if (root.empty()) return readFileRefUnscoped(std::string(path));
  auto ref = resolveAbsRef(path, root);
  // A path outside the root gets the same error as a missing file.
  if (!ref) return Fail(kErrRefNotExist);
  auto r = fileutil::Root::Open(ref->root);
  if (!r) return Fail(r.error());
  // One open: what was checked is what is read or listed.
  auto f = OpenInRoot(*r, ref->rel);
  if (!f) return Fail(f.error());
  auto st = f->Stat();
  if (!st) return Fail(st.error());
  // Comes before the PDF test, so a directory named "x.pdf" is listed and not sent to the
  // extractor.
  if (S_ISDIR(st->st_mode)) {
    auto listing = Listing(f->fd(), true);
    if (!listing) return Fail(listing.error());
    return RefBody{std::move(*listing), true};
  }
  // An extraction problem does not surface as an error here, because readPDFRef puts it into the
  // text it returns.
  if (IsPDF(ref->rel)) return RefBody{readPDFRef(ref->abs, st->st_size), false};
  auto body = FileBody(*f, ref->rel, st->st_size, true);
  if (!body) return Fail(body.error());
  return RefBody{std::move(*body), false};
}

Result<RefBody> readFileRefUnscoped(const std::string& path) {
  struct stat st {};
  // Follows links, so a link is treated as whatever it points to.
  if (::stat(path.c_str(), &st) != 0) return Fail(fileutil::PathError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) {
    auto f = File::Open(path, O_RDONLY | O_DIRECTORY);
    if (!f) return Fail(f.error());
    auto listing = Listing(f->fd(), false);
    if (!listing) return Fail(listing.error());
    return RefBody{std::move(*listing), true};
  }
  if (IsPDF(path)) return RefBody{readPDFRef(path, st.st_size), false};
  auto f = File::Open(path, kOpenFlags);
  if (!f) return Fail(f.error());
  // Passing false for rooted selects the image note that says no workspace root is available.
  auto body = FileBody(*f, path, st.st_size, false);
  if (!body) return Fail(body.error());
  return RefBody{std::move(*body), false};
}

}  // namespace kestrune::control::detail
