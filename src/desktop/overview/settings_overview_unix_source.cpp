/*
 * Opens regular files and notices when one is replaced or altered between its listing, its opening
 * and the end of reading. Both open functions end in one path, which compares the descriptor's
 * status with the listed one and hands the descriptor to a SettingsOverviewUnixSource. That object
 * keeps the status from opening as the reference for Snapshot and Recheck. Recheck must run after
 * the last Read and before Close, because it needs the open descriptor.
 */
#include "desktop/overview/source.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <tuple>

#include "base/hash.h"
#include "fileutil/os_error.h"

namespace kestrune::desktop::overview {
namespace {

// Inode numbers are unique only within one device, so both must match.
bool SourceSameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int64_t SourceModUnixNano(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + static_cast<int64_t>(st.st_mtim.tv_nsec);
}

// Shifting fixes the byte order whatever the host uses: 0x0102 becomes 02 01 and six zero bytes.
void SourceLittleEndian(char* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

// Returns the bare constant, so text added by wrapping, such as a path, is dropped.
Error StableSettingsOverviewReaderError(const Error& err) {
  if (err.ok()) return err;
  for (const Error* e : {&kErrSourceUnreadable, &kErrSourceOversize, &kErrSourceChanged, &kErrUnsupportedVersion,
                         &kErrInvalidRecord, &kErrSourceLimit, &kErrByteLimit}) {
    if (err.Is(*e)) return *e;
  }
  return kErrSourceCorrupt;
}

// For an error that wraps several codes the first in this list wins; byte_limit leads here but
// comes last in StableSettingsOverviewReaderError.
std::string SettingsOverviewReasonForError(const Error& err) {
  for (const Error* e : {&kErrByteLimit, &kErrSourceOversize, &kErrSourceUnreadable, &kErrUnsupportedVersion,
                         &kErrInvalidRecord, &kErrSourceLimit}) {
    if (err.Is(*e)) return e->Text();
  }
  return "source_corrupt";
}

std::pair<SettingsOverviewFileId, bool> SettingsOverviewUnixFileId(const struct stat& st) {
  SettingsOverviewFileId id{};
  if (st.st_dev == 0 && st.st_ino == 0) return {id, false};
  // The hashed bytes in a fixed buffer: one ID is made for every file opened.
  constexpr std::string_view kDomain("settings-overview-file-unix\0", 28);
  // 28 bytes of domain, counting its final zero byte, and two 8-byte numbers make 44.
  char input[kDomain.size() + 16];
  std::memcpy(input, kDomain.data(), kDomain.size());
  SourceLittleEndian(input + kDomain.size(), static_cast<uint64_t>(static_cast<int64_t>(st.st_dev)));
  SourceLittleEndian(input + kDomain.size() + 8, static_cast<uint64_t>(st.st_ino));
  return {Sha256Bytes(std::string_view(input, sizeof input)), true};
}

// Takes ownership of fd, which the destructor closes unless Close did so earlier.
SettingsOverviewUnixSource::SettingsOverviewUnixSource(int fd, std::string path, const struct stat& identity,
                                                       int64_t max_bytes)
    : fd_(fd), path_(std::move(path)), identity_(identity), initial_size_(identity.st_size), max_bytes_(max_bytes) {
  std::tie(file_id_, file_id_known_) = SettingsOverviewUnixFileId(identity);
}

SettingsOverviewUnixSource::~SettingsOverviewUnixSource() {
  if (fd_ >= 0) ::close(fd_);
}

Error SettingsOverviewUnixSource::Close() {
  if (fd_ < 0) return Error::New("close " + path_ + ": invalid argument");
  const int fd = fd_;
  // Cleared before closing, so that the destructor never closes this number again, even after a
  // failed close; by then it could belong to another open file.
  fd_ = -1;
  if (::close(fd) != 0) return Errorf("close %s: %w", path_, fileutil::SystemErrnoError(errno));
  return {};
}

// May return fewer bytes than asked, so callers loop until 0. An empty buffer also yields 0, which
// looks like the end of the file. A read interrupted by a signal is retried.
Result<size_t> SettingsOverviewUnixSource::Read(std::span<char> buffer) {
  if (fd_ < 0) return Fail(Error::New("read " + path_ + ": invalid argument"));
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return Fail(Errorf("read %s: %w", path_, fileutil::SystemErrnoError(errno)));
  }
}

// Identity is tested before size, so a replaced file counts as changed even when the new one is
// too large. With a limit of 100 and 60 bytes at open, growth to 120 gives source_oversize and
// growth to 80 gives source_changed.
Error SettingsOverviewUnixSource::Recheck() {
  struct stat now {};
  if (fd_ < 0 || ::fstat(fd_, &now) != 0 || !S_ISREG(now.st_mode)) return kErrSourceChanged;
  if (!SourceSameFile(now, identity_)) return kErrSourceChanged;
  struct stat named {};
  // The descriptor keeps following the old file after a rename or delete, so the path is looked up
  // as well; lstat makes a link put there fail the regular file test.
  if (::lstat(path_.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return kErrSourceChanged;
  if (!SourceSameFile(named, now)) return kErrSourceChanged;
  if (now.st_size > max_bytes_ || named.st_size > max_bytes_) return kErrSourceOversize;
  if (now.st_size != initial_size_ || named.st_size != initial_size_) return kErrSourceChanged;
  // Catches a rewrite that left the size the same.
  if (SourceModUnixNano(now) != SourceModUnixNano(identity_)) return kErrSourceChanged;
  return {};
}

// Describes the file as it was at open, not as it is now, and still works after Close.
SettingsOverviewSourceSnapshot SettingsOverviewUnixSource::Snapshot() const {
  SettingsOverviewSourceSnapshot s;
  s.identity = identity_;
  s.file_id = file_id_;
  s.file_id_known = file_id_known_;
  s.size = initial_size_;
  s.mod_unix_nano = SourceModUnixNano(identity_);
  return s;
}

Result<std::unique_ptr<SettingsOverviewSource>> OpenSettingsOverviewSource(const std::string& path,
                                                                           int64_t max_bytes) {
  struct stat listed {};
  if (path.empty() || ::lstat(path.c_str(), &listed) != 0) return Fail(kErrSourceUnreadable);
  return OpenSettingsOverviewListedSource(path, listed, max_bytes);
}

Result<std::unique_ptr<SettingsOverviewSource>> OpenSettingsOverviewListedSource(
    const std::string& path, const struct stat& listed, int64_t max_bytes, int dir_fd, const char* name) {
  if (path.empty() || !S_ISREG(listed.st_mode)) return Fail(kErrSourceUnreadable);
  if (listed.st_size > max_bytes) return Fail(kErrSourceOversize);
  // Without a name dir_fd is ignored, and a relative path starts at the working directory.
  if (name == nullptr) {
    dir_fd = AT_FDCWD;
    name = path.c_str();
  }
  // The entry may have been swapped since it was listed, so the flags guard against a link or a
  // pipe now standing there.
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // What stands under the name now: nothing or no regular file is unreadable, as a
    // status taken just before the open would have said; the listed file itself is
    // unreadable; any other file replaced it.
    struct stat again {};
    if (::fstatat(dir_fd, name, &again, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(again.st_mode) ||
        (SourceSameFile(again, listed) && again.st_size == listed.st_size)) {
      return Fail(kErrSourceUnreadable);
    }
    return Fail(kErrSourceChanged);
  }
  struct stat opened {};
  // No source owns fd yet, so each failure from here on has to close it.
  if (::fstat(fd, &opened) != 0) {
    ::close(fd);
    return Fail(kErrSourceUnreadable);
  }
  // The size is compared too, since a file that grew after listing keeps its device and inode.
  if (!S_ISREG(opened.st_mode) || !SourceSameFile(opened, listed) || opened.st_size != listed.st_size) {
    ::close(fd);
    return Fail(kErrSourceChanged);
  }
  if (opened.st_size > max_bytes) {
    ::close(fd);
    return Fail(kErrSourceOversize);
  }
  // No device and inode, no file ID (as SettingsOverviewUnixFileId decides): tested
  // here without the hash, which the source computes once.
  if (opened.st_dev == 0 && opened.st_ino == 0) {
    ::close(fd);
    return Fail(kErrSourceUnreadable);
  }
  return std::unique_ptr<SettingsOverviewSource>(
      std::make_unique<SettingsOverviewUnixSource>(fd, path, opened, max_bytes));
}

}  // namespace kestrune::desktop::overview
