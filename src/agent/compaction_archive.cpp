/*
 * Saves messages to a new file, one encoded message per line, and returns its path. Encoding comes
 * first, then the directory, then an unused name based on local time; the data is synced before
 * success is reported, and a failed write removes the partial file.
 */
#include "agent/compaction_archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include "base/filepath.h"
#include "base/format.h"
#include "fileutil/file.h"
#include "fileutil/mkdir.h"
#include "fileutil/os_error.h"
#include "fileutil/strict_write.h"

namespace kestrune::agent {
namespace {

// Names tried after the plain one when archives follow each other within a millisecond.
constexpr int kMaxNameSuffix = 1000;

// Uses the zone offset in force at t itself, so daylight saving follows the archived moment.
Time localTime(const Time& t) {
  auto seconds = static_cast<time_t>(t.Unix());
  struct tm local {};
  localtime_r(&seconds, &local);
  return t.In(static_cast<int>(local.tm_gmtoff));
}

std::string encodeLines(const Messages& messages) {
  std::string out;
  for (const auto& m : messages) {
    out += provider::MarshalMessage(m);
    out += '\n';
  }
  return out;
}

// Creates the first free name for stamp, exclusively and never through a link.
Result<fileutil::File> createArchive(const std::string& dir, const std::string& stamp) {
  for (int n = 0; n <= kMaxNameSuffix; ++n) {
    std::string name = n == 0 ? stamp + ".jsonl" : Sprintf("%s-%d.jsonl", stamp, n);
    // O_EXCL makes checking and claiming the name one step, so two processes cannot take the same
    // one; 0600 limits access to the owner.
    auto file =
        fileutil::File::Open(filepath::Join(dir, name), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    // Only a taken name leads to the next suffix; any other error returns at once.
    if (file || !fileutil::IsExist(file.error())) return file;
  }
  return Fail(Errorf("create archive in %s: every name for %s is taken", dir, stamp));
}

Error writeAndSync(fileutil::File& file, std::string_view data) {
  // A failure here returns with the file still open, leaving the caller to close it.
  TRY(file.WriteAll(data));
  TRY(file.Sync());
  return file.Close();
}

}  // namespace

std::string archiveStamp(const Time& t) {
  Time::Civil c = localTime(t).Fields();
  // Milliseconds are truncated: 42900000 nanoseconds print as 042.
  return Sprintf("%04d%02d%02d-%02d%02d%02d.%03d", c.year, c.month, c.day, c.hour, c.minute, c.second,
                 c.nanosecond / 1000000);
}

Result<std::string> archiveMessages(const std::string& dir, const Messages& messages) {
  return archiveMessagesAt(dir, messages, SystemClock().Now());
}

Result<std::string> archiveMessagesAt(const std::string& dir, const Messages& messages, const Time& now) {
  std::string data = encodeLines(messages);
  TRY(fileutil::MkdirAllPath(dir, 0700));
  fileutil::File file = TRY(createArchive(dir, archiveStamp(now)));
  std::string path = file.Name();
  if (Error err = writeAndSync(file, data)) {
    (void)file.Close();
    ::unlink(path.c_str());
    return Fail(err);
  }
  // The new name must survive a crash as well as its bytes.
  (void)fileutil::SyncDirStrict(dir);
  return path;
}

}  // namespace kestrune::agent
