// Saving attachments: the directory walk by handles, fresh names, the size and type
// rules and the copy of files from outside the workspace.
#include "control/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/filepath.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/strings.h"
#include "fileref/sniff.h"
#include "fileutil/os_error.h"
#include "fileutil/pinned.h"
#include "fileutil/program_folder.h"

namespace kestrune::control {

using fileutil::File;

namespace {

// Only a name that is already taken uses up an attempt, and each attempt draws a new number and
// time, so running out means something is badly off with the names in the directory.
constexpr int kCreateAttempts = 1000;
constexpr std::string_view kAttachmentSizeText = "attachment must be between 1 byte and 25 MB";
constexpr std::string_view kImageSizeText = "pasted image must be between 1 byte and 10 MB";

// Counts for the whole process and starts at 0 in each run, so two processes can hold the same
// number. The number only makes a clash unlikely; the exclusive create in createAttachmentFileIn
// settles it.
std::atomic<int64_t> attachment_sequence{0};

// Both ends count as allowed: with the image limit, 10485760 bytes pass, 10485761 and 0 do not.
bool SizeOK(size_t n, int64_t limit) {
  return n >= 1 && static_cast<int64_t>(n) <= limit;
}

// What sits at name below parent, without following it; an errno when nothing does.
int LookNoFollow(const File& parent, const std::string& name, struct stat* st) {
  return ::fstatat(parent.fd(), name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// One element of the directory chain, made when missing. A link in its place is
// refused before anything is made or written through it.
Result<File> OpenOrMakeDir(const File& parent, const std::string& name) {
  // The open comes first, as the directory is usually there. The look below only finds out why the
  // open failed and picks the error or the repair.
  auto dir = fileutil::openPinnedChildDirNoFollow(parent, name);
  if (dir) return dir;
  struct stat st {};
  int look = LookNoFollow(parent, name, &st);
  if (look == ENOENT) {
    // EEXIST is no failure: a save running alongside may have made the directory since the look.
    // The no-follow open that comes next decides whether what now stands there can be used.
    if (::mkdirat(parent.fd(), name.c_str(), 0755) != 0 && errno != EEXIST)
      return Fail(fileutil::PathError("mkdir", filepath::Join(parent.Name(), name), errno));
    auto made = fileutil::openPinnedChildDirNoFollow(parent, name);
    if (!made) return Fail(kErrAttachmentDirInvalid);
    return made;
  }
  if (look != 0) return Fail(fileutil::PathError("lstat", filepath::Join(parent.Name(), name), look));
  if (S_ISLNK(st.st_mode)) return Fail(kErrAttachmentDirSymlink);
  if (!S_ISDIR(st.st_mode)) return Fail(kErrAttachmentDirNotDir);
  // Another save made it between the open and the look.
  return fileutil::openPinnedChildDirNoFollow(parent, name);
}

Result<File> OpenRoot(std::string_view root) {
  std::string trimmed(strings::TrimSpace(root));
  // A blank root, which the forms without a root pass, turns into the current directory here.
  auto abs = filepath::Abs(trimmed.empty() ? "." : trimmed);
  if (!abs) return Fail(abs.error());
  return File::Open(*abs, O_RDONLY | O_DIRECTORY);
}

// Local time down to the microsecond, padded so that names keep their width: 42 microseconds end
// in ".000042". Local time can repeat when clocks are set back, so the stamp alone does not make a
// name unique.
std::string LocalStamp() {
  struct timeval tv {};
  ::gettimeofday(&tv, nullptr);
  struct tm local {};
  ::localtime_r(&tv.tv_sec, &local);
  char day[32];
  ::strftime(day, sizeof day, "%Y%m%d-%H%M%S", &local);
  return Sprintf("%s.%06d", day, static_cast<int64_t>(tv.tv_usec));
}

// Removes a half-made attachment; the error that made it one is what the caller sees.
void Discard(const File& dir, File& file, const std::string& rel) {
  (void)file.Close();
  (void)::unlinkat(dir.fd(), filepath::Base(rel).c_str(), 0);
}

// A seam stands in for the whole write, and its error takes the same way through
// saveAttachmentBytesInRoot as a real one, clean-up included.
Error WriteBytes(File& file, std::string_view bytes) {
  if (const auto& seam = detail::attachmentSeams().write) return seam(file, bytes);
  return file.WriteAll(bytes);
}

// The declared type of a data URL and its decoded bytes; missing_text when it is no
// base64 data URL.
struct DecodedURL {
  std::string declared;
  std::string bytes;
};
Result<DecodedURL> DecodeDataURL(std::string_view url, size_t min_type, std::string_view missing_text,
                                 std::string_view decode_text) {
  constexpr std::string_view kMarker = ";base64,";
  // For "data:image/png;base64,AAAA" the marker is at 14, so the type is the 9 characters from 5
  // and the data starts at 22. "data:" holds no semicolon, so once the prefix matches the marker
  // is at 5 or later and marker - 5 cannot wrap around. min_type is compared with this position,
  // not with the length of the type.
  size_t marker = url.find(kMarker);
  if (!url.starts_with("data:") || marker == std::string_view::npos || marker < min_type)
    return Fail(Error::New(std::string(missing_text)));
  auto bytes = Base64StdDecode(url.substr(marker + kMarker.size()));
  if (!bytes) return Fail(Errorf("%s: %w", decode_text, bytes.error()));
  return DecodedURL{strings::ToLower(url.substr(5, marker - 5)), std::move(*bytes)};
}

}  // namespace

namespace detail {

AttachmentSeams& attachmentSeams() {
  static AttachmentSeams seams;
  return seams;
}

std::string attachmentExt(std::string_view name) {
  std::string base = filepath::Base(name);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return ".bin";
  std::string ext = strings::ToLower(std::string_view(base).substr(dot));
  // The length counts the dot, so 2 to 13 means 1 to 12 characters after it. "notes." leaves just
  // "." and becomes ".bin"; "a.tar.gz" keeps only ".gz".
  if (ext.size() < 2 || ext.size() > 13) return ".bin";
  for (char c : std::string_view(ext).substr(1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return ".bin";
  }
  return ext;
}

// Serves as the list of supported types as well as the name table: callers take an empty result as
// "not supported". Matching is exact after trimming and lower-casing, so "image/jpg" is not known.
std::string imageExt(std::string_view mime) {
  std::string m = strings::ToLower(strings::TrimSpace(mime));
  if (m == "image/gif") return ".gif";
  if (m == "image/png") return ".png";
  if (m == "image/jpeg") return ".jpg";
  if (m == "image/webp") return ".webp";
  return "";
}

std::string detectedImageMime(std::string_view bytes) {
  std::string mime = fileref::DetectContentType(bytes.substr(0, fileref::kSniffLen));
  return imageExt(mime).empty() ? "" : mime;
}

std::string attachmentPath(std::string_view ext) {
  // fetch_add returns the value before the addition, so the first name carries 000001, and two
  // threads never draw the same number.
  int64_t seq = attachment_sequence.fetch_add(1) + 1;
  return Sprintf("%s/clipboard-%s-%06d%s", kAttachmentDir, LocalStamp(), seq, ext);
}

Result<File> ensureAttachmentRootIn(std::string_view root) {
  auto dir = OpenRoot(root);
  if (!dir) return Fail(dir.error());
  // The two names must stay in step with kAttachmentDir, from which attachmentPath builds the path
  // handed to the caller. Each is opened below the handle gained in the round before, not by a
  // path from the root.
  for (std::string_view name : {fileutil::kProgramFolder, std::string_view("attachments")}) {
    auto next = OpenOrMakeDir(*dir, std::string(name));
    if (!next) return Fail(next.error());
    // What a conversation was handed stays out of the project's commits.
    if (name == fileutil::kProgramFolder) TRY(fileutil::EnsureProgramFolderIgnore(*next));
    dir = std::move(*next);
  }
  return dir;
}

Result<CreatedAttachment> createAttachmentFileIn(const File& dir, std::string_view ext) {
  for (int i = 0; i < kCreateAttempts; ++i) {
    std::string rel = attachmentPath(ext);
    std::string base = filepath::Base(rel);
    // O_EXCL makes the create fail with EEXIST when anything has the name, even a dangling link,
    // so an existing file is never opened or overwritten.
    int fd = ::openat(dir.fd(), base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return CreatedAttachment{rel, File(fd, filepath::Join(dir.Name(), base))};
    // Only a taken name is worth another try; a full disk or a missing permission would fail the
    // same way with the next name.
    if (errno != EEXIST) return Fail(fileutil::PathError("open", filepath::Join(dir.Name(), base), errno));
  }
  return Fail(Error::New("create unique attachment path"));
}

// Checks neither size nor type: callers must have done both, and ext goes into the file name as
// given.
Result<std::string> saveAttachmentBytesInRoot(std::string_view root, std::string_view ext,
                                              std::string_view bytes) {
  auto dir = ensureAttachmentRootIn(root);
  if (!dir) return Fail(dir.error());
  auto created = createAttachmentFileIn(*dir, ext);
  if (!created) return Fail(created.error());
  if (Error err = WriteBytes(created->file, bytes)) {
    Discard(*dir, created->file, created->rel);
    return Fail(err);
  }
  // Some file systems report a failed write only on close, so the path is returned only after the
  // close has succeeded.
  if (Error err = created->file.Close()) {
    Discard(*dir, created->file, created->rel);
    return Fail(err);
  }
  return created->rel;
}

Result<std::string> readCheckedFile(int dirfd, const std::string& name, int64_t limit,
                                    const CheckedReadTexts& texts, struct stat* read_stat) {
  struct stat looked {};
  if (::fstatat(dirfd, name.c_str(), &looked, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(fileutil::PathError("lstat", name, errno));
  if (S_ISLNK(looked.st_mode)) return Fail(Error::New(std::string(texts.link)));
  if (S_ISDIR(looked.st_mode) || looked.st_size < 1 || looked.st_size > limit)
    return Fail(Error::New(std::string(texts.size)));
  if (const auto& seam = attachmentSeams().after_look) seam(name);
  // O_NONBLOCK matters if a FIFO took the name after the look: a plain open would wait for a
  // writer, while this one returns and the comparison below refuses it.
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(fileutil::PathError("open", name, errno));
  File file(fd, name);
  auto opened = file.Stat();
  if (!opened) return Fail(opened.error());
  if (!fileutil::SameFile(looked, *opened)) return Fail(Error::New(std::string(texts.changed_opening)));
  if (const auto& seam = attachmentSeams().after_open) seam(name);
  std::string bytes;
  char buf[65536];
  // The one byte beyond the limit tells a file of exactly the limit from one that has grown past
  // it. With the image limit, 160 full buffers give 10485760 bytes, and the last read asks for a
  // single byte more.
  const size_t cap = static_cast<size_t>(limit) + 1;
  while (bytes.size() < cap) {
    auto n = file.Read(buf, std::min(sizeof buf, cap - bytes.size()));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    bytes.append(buf, *n);
  }
  // Checked again on the bytes themselves, as the file may have grown or been emptied since the
  // look.
  if (!SizeOK(bytes.size(), limit)) return Fail(Error::New(std::string(texts.size)));
  if (read_stat != nullptr) *read_stat = *opened;
  if (texts.changed_reading.empty()) return bytes;
  auto after = file.Stat();
  if (!after) return Fail(after.error());
  if (!fileutil::SameFile(*opened, *after) || after->st_size != opened->st_size)
    return Fail(Error::New(std::string(texts.changed_reading)));
  // The later status replaces the earlier one, so the size and time that
  // CheckAttachmentImageInRoot reports were taken after the last byte was read.
  if (read_stat != nullptr) *read_stat = *after;
  return bytes;
}

std::string dataURL(std::string_view mime, std::string_view bytes) {
  return "data:" + std::string(mime) + ";base64," + Base64StdEncode(bytes);
}

}  // namespace detail

Result<std::string> SaveAttachmentBytesInRoot(std::string_view root, std::string_view name,
                                              std::string_view bytes) {
  // Refused before the directory is touched, so a bad size creates nothing on disk. Of name, only
  // the extension survives.
  if (!SizeOK(bytes.size(), kAttachmentMaxBytes)) return Fail(Error::New(std::string(kAttachmentSizeText)));
  return detail::saveAttachmentBytesInRoot(root, detail::attachmentExt(name), bytes);
}

Result<std::string> SaveImageBytesInRoot(std::string_view root, std::string_view declared_type,
                                         std::string_view bytes) {
  if (!SizeOK(bytes.size(), kAttachmentImageMaxBytes)) return Fail(Error::New(std::string(kImageSizeText)));
  // The stored extension follows the content: PNG bytes declared as "image/jpeg" are saved as
  // ".png".
  std::string ext = detail::imageExt(detail::detectedImageMime(bytes));
  if (ext.empty()) return Fail(Error::New("pasted data is not a supported image"));
  if (!declared_type.empty() && detail::imageExt(declared_type).empty())
    return Fail(Errorf("unsupported image type: %s", declared_type));
  return detail::saveAttachmentBytesInRoot(root, ext, bytes);
}

Result<std::string> SaveAttachmentDataURLInRoot(std::string_view root, std::string_view name,
                                                std::string_view data_url) {
  auto decoded = DecodeDataURL(data_url, 0, "unsupported pasted file", "decode pasted file");
  if (!decoded) return Fail(decoded.error());
  return SaveAttachmentBytesInRoot(root, name, decoded->bytes);
}

Result<std::string> SaveImageDataURLInRoot(std::string_view root, std::string_view data_url) {
  // The 6 demands at least one character of type: "data:;base64," has its marker at 5 and is
  // refused, while the 0 for plain files lets it through.
  auto decoded = DecodeDataURL(data_url, 6, "unsupported pasted image", "decode pasted image");
  if (!decoded) return Fail(decoded.error());
  return SaveImageBytesInRoot(root, decoded->declared, decoded->bytes);
}

// A relative path is taken from the current directory, not from root. readCheckedFile has applied
// the size limit already, so the bytes go straight to the common save.
Result<std::string> SaveAttachmentFileInRoot(std::string_view root, const std::string& path) {
  auto bytes =
      detail::readCheckedFile(AT_FDCWD, path, kAttachmentMaxBytes,
                              {"attachment path must not be a symlink", kAttachmentSizeText,
                               "attachment changed while opening", "attachment changed while reading"});
  if (!bytes) return Fail(bytes.error());
  return detail::saveAttachmentBytesInRoot(root, detail::attachmentExt(path), *bytes);
}

Result<std::string> SaveImageFileInRoot(std::string_view root, const std::string& path) {
  auto bytes =
      detail::readCheckedFile(AT_FDCWD, path, kAttachmentImageMaxBytes,
                              {"pasted image path must not be a symlink", kImageSizeText,
                               "pasted image changed while opening", "pasted image changed while reading"});
  if (!bytes) return Fail(bytes.error());
  // The empty declared type skips that check; the content alone decides, whatever extension path
  // has.
  return SaveImageBytesInRoot(root, "", *bytes);
}

// With the empty root, the returned path is relative to the current directory and leads to the
// file only while the process stays there. The same goes for the forms below.
Result<std::string> SaveAttachmentBytes(std::string_view name, std::string_view bytes) {
  return SaveAttachmentBytesInRoot("", name, bytes);
}
Result<std::string> SaveImageBytes(std::string_view declared_type, std::string_view bytes) {
  return SaveImageBytesInRoot("", declared_type, bytes);
}
Result<std::string> SaveAttachmentDataURL(std::string_view name, std::string_view data_url) {
  return SaveAttachmentDataURLInRoot("", name, data_url);
}
Result<std::string> SaveImageDataURL(std::string_view data_url) {
  return SaveImageDataURLInRoot("", data_url);
}
Result<std::string> SaveAttachmentFile(const std::string& path) {
  return SaveAttachmentFileInRoot("", path);
}
Result<std::string> SaveImageFile(const std::string& path) {
  return SaveImageFileInRoot("", path);
}
Result<std::string> SaveClipboardImage(const Context& ctx) {
  return SaveClipboardImageInRoot(ctx, "");
}

}  // namespace kestrune::control
