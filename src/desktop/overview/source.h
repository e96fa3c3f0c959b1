// Bounded sources of the session files the overview reads: a regular file opened
// without following links, whose identity is fixed at open and checked again after
// reading, and the eight stable errors every read of such a file ends in. Other
// processes write, rename and delete these files while a scan reads them; the status
// taken before opening, through the descriptor after opening and again after reading
// turns every such race into source_changed instead of a mix of two files.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::desktop::overview {

// The reader errors; each one's text is its code. Compare with Error::Is.
inline const Error kErrSourceUnreadable = Error::New("source_unreadable");
inline const Error kErrSourceOversize = Error::New("source_oversize");
inline const Error kErrSourceChanged = Error::New("source_changed");
inline const Error kErrSourceCorrupt = Error::New("source_corrupt");
inline const Error kErrUnsupportedVersion = Error::New("unsupported_version");
inline const Error kErrInvalidRecord = Error::New("invalid_record");
inline const Error kErrSourceLimit = Error::New("source_limit");
inline const Error kErrByteLimit = Error::New("byte_limit");

// The size bound of every file the overview reads.
inline constexpr int64_t kSettingsOverviewMaxSourceBytes = 8 * 1024 * 1024;

// Any error as one of the eight: one that is or wraps source_unreadable,
// source_oversize, source_changed, unsupported_version, invalid_record, source_limit
// or byte_limit (tested in that order) is that error; any other (syntax errors,
// wrong types, failed reads) is source_corrupt. Success stays success.
Error StableSettingsOverviewReaderError(const Error& err);

// The partial reason a failed read adds to an overview. source_changed has none of
// its own (a scan abandons itself on it) and, like every other error, maps to
// "source_corrupt".
std::string SettingsOverviewReasonForError(const Error& err);

using SettingsOverviewFileId = std::array<uint8_t, 32>;

// The ID of a file by its device and inode: SHA-256 of "settings-overview-file-unix",
// a zero byte, the device as a signed 64-bit and the inode as an unsigned 64-bit
// integer, both little-endian. Persisted in source manifests, so it never changes.
// Unknown (false) when the status carries neither number.
std::pair<SettingsOverviewFileId, bool> SettingsOverviewUnixFileId(const struct stat& st);

struct SettingsOverviewSourceSnapshot {
  struct stat identity {};  // status through the descriptor at open
  SettingsOverviewFileId file_id{};
  bool file_id_known = false;
  int64_t size = 0;           // at open
  int64_t mod_unix_nano = 0;  // modification time of identity
};

class SettingsOverviewSource {
 public:
  virtual ~SettingsOverviewSource() = default;
  virtual Error Close() = 0;
  // Up to buffer.size() bytes; 0 at the end of the file.
  virtual Result<size_t> Read(std::span<char> buffer) = 0;
  // After reading: the descriptor and the path still name the file that was opened,
  // with its size and modification time unchanged.
  virtual Error Recheck() = 0;
  virtual SettingsOverviewSourceSnapshot Snapshot() const = 0;
};

// A file opened by OpenSettingsOverviewSource.
class SettingsOverviewUnixSource final : public SettingsOverviewSource {
 public:
  SettingsOverviewUnixSource(int fd, std::string path, const struct stat& identity, int64_t max_bytes);
  ~SettingsOverviewUnixSource() override;
  SettingsOverviewUnixSource(const SettingsOverviewUnixSource&) = delete;
  SettingsOverviewUnixSource& operator=(const SettingsOverviewUnixSource&) = delete;

  Error Close() override;
  Result<size_t> Read(std::span<char> buffer) override;
  Error Recheck() override;
  SettingsOverviewSourceSnapshot Snapshot() const override;

 private:
  int fd_ = -1;
  std::string path_;
  struct stat identity_ {};
  SettingsOverviewFileId file_id_{};
  bool file_id_known_ = false;
  int64_t initial_size_ = 0;
  int64_t max_bytes_ = 0;
};

// Opens path when it is a regular file of at most max_bytes, read-only, non-blocking
// (a pipe named like a session file is refused before it could block), without
// following a final link and closed on exec. Fails with source_unreadable (missing,
// not a regular file, a link, not openable), source_oversize or source_changed (the
// entry changed between its status and the open).
Result<std::unique_ptr<SettingsOverviewSource>> OpenSettingsOverviewSource(const std::string& path,
                                                                           int64_t max_bytes);
// OpenSettingsOverviewSource with the status of path (taken without following a
// link) already in hand, as a listing gives it: the open is checked against that
// status instead of a fresh one, so a file replaced since fails with source_changed.
// Given a name, the file is opened as that name in the directory dir_fd (the
// directory of path, so fewer names are looked up); path still names it in errors.
Result<std::unique_ptr<SettingsOverviewSource>> OpenSettingsOverviewListedSource(const std::string& path,
                                                                                 const struct stat& listed,
                                                                                 int64_t max_bytes,
                                                                                 int dir_fd = -1,
                                                                                 const char* name = nullptr);

using SettingsOverviewOpener =
    std::function<Result<std::unique_ptr<SettingsOverviewSource>>(const std::string& path, int64_t max_bytes)>;

}  // namespace kestrune::desktop::overview
