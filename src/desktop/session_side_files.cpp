// The side files' common load and save steps, the titles and the display texts.
#include "desktop/session_side_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>

#include "base/filepath.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "control/compose.h"
#include "agent/steering.h"
#include "desktop/bounded_read.h"
#include "desktop/session_paths.h"
#include "desktop/session_side_files_io.h"
#include "fileutil/atomic_write.h"
#include "fileutil/mkdir.h"
#include "fileutil/os_error.h"
#include "pathaudit/pathaudit.h"
#include "textutil/referenced_context.h"

namespace kestrune::desktop {

namespace {

// Bounds only the plain read of the titles, in LoadSessionTitles; a slow disk then costs the
// titles, not the list that shows them.
constexpr std::chrono::milliseconds kSessionTitlesReadLimit{200};

// The bytes of a damaged side file are kept beside it once per distinct content
// before an update starts from an empty map.
Result<std::string> SetDamagedSideFileAside(const std::string& path, std::string_view bytes) {
  // Earlier copies are compared byte for byte, so updating over the same damage again adds no
  // second copy. A directory or copy that cannot be read counts as no match, and a new copy is
  // written.
  std::string dir = filepath::Dir(path), prefix = filepath::Base(path) + ".corrupt-";
  if (DIR* d = ::opendir(dir.c_str())) {
    std::string same;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (!strings::HasPrefix(name, prefix)) continue;
      auto content = pathaudit::ReadFile(filepath::Join(dir, name));
      if (content && *content == bytes) {
        same = filepath::Join(dir, name);
        break;
      }
    }
    ::closedir(d);
    if (!same.empty()) return same;
  }
  // The time in nanoseconds gives copies of different contents their own names. The damaged file
  // itself is left in place for the update to replace.
  std::string copy = Sprintf("%s.corrupt-%d", path, SystemClock().Now().UnixNano());
  TRY(fileutil::AtomicWriteFile(copy, bytes, 0600));
  return copy;
}

// Lenient: entries that are not texts are skipped and the rest is kept. The strict check for
// updates is made before this is called.
SessionTitleMap DecodeSessionTitles(const Json& doc) {
  SessionTitleMap out;
  if (!doc.is_object()) return out;
  for (const auto& [key, value] : doc.items())
    if (value.is_string()) out[key] = value.get<std::string>();
  return out;
}

// Skips at both levels: {"a.jsonl": {"k": "t", "n": 3}, "b.jsonl": 7} gives a.jsonl with k alone,
// and no b.jsonl.
SessionDisplayMap DecodeSessionDisplays(const Json& doc) {
  SessionDisplayMap out;
  if (!doc.is_object()) return out;
  for (const auto& [base, inner] : doc.items()) {
    if (!inner.is_object()) continue;
    auto& texts = out[base];
    for (const auto& [key, value] : inner.items())
      if (value.is_string()) texts[key] = value.get<std::string>();
  }
  return out;
}

}  // namespace

// One mutex per path, compared as text, so callers must build the path the same way to share it.
// Entries are never removed, which keeps the returned reference valid after map_mu is released. It
// orders the threads of this process only. Hold it from the load to the save of an update.
std::mutex& SessionSideFileLock(const std::string& path) {
  static std::mutex map_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lock(map_mu);
  auto& slot = locks[path];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::string SessionSideFilePath(std::string_view dir, std::string_view name) {
  return filepath::Join(std::string(dir), std::string(name));
}

// Gives an update its starting document, always an object on success. A missing file, a JSON null
// and a blank file start empty; a damaged one, or one that decodes refuses, is first copied aside.
Result<Json> LoadSessionSideFileForUpdate(std::string_view dir, std::string_view name,
                                          const std::function<bool(const Json&)>& decodes) {
  std::string path = SessionSideFilePath(dir, name);
  auto data = pathaudit::ReadFile(path);
  if (!data) {
    if (fileutil::IsNotExist(data.error())) return Json::object();
    // Any other read error stops the update, since starting empty would overwrite contents that
    // are there but could not be read.
    return Fail(data.error());
  }
  auto doc = ParseJson(*data);
  if (doc && doc->is_null()) return Json::object();
  if (doc && doc->is_object() && (!decodes || decodes(*doc))) return std::move(*doc);
  if (!strings::IsBlank(*data)) {
    // If the copy cannot be written the update fails too, and the damaged file keeps its only
    // bytes.
    std::string copy = TRY(SetDamagedSideFileAside(path, *data));
    log::Warn("damaged session side file kept aside; starting anew", {{"path", path}, {"copy", copy}});
  }
  return Json::object();
}

// For readers: missing, unreadable and damaged files all give nullopt, and nothing is written. An
// update must not start from it, because it cannot tell a missing file from a damaged one.
std::optional<Json> ReadSessionSideFile(std::string_view dir, std::string_view name) {
  auto data = pathaudit::ReadFile(SessionSideFilePath(dir, name));
  if (!data) return std::nullopt;
  auto doc = ParseJson(*data);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

Error WriteSessionSideFile(std::string_view dir, std::string_view name, const Json& doc) {
  std::string bytes = TRY(MarshalIndent(doc, "", "  "));
  return WriteSessionSideFileBytes(dir, name, bytes);
}

// Writes the whole file under a temporary name in the same directory and then puts it in place of
// the old one, so a reader finds the old contents or the new, never a part. The same directory
// keeps both names on one file system, as a rename requires.
Error WriteSessionSideFileBytes(std::string_view dir_in, std::string_view name, std::string_view bytes) {
  const std::string dir(dir_in);
  TRY(fileutil::MkdirAllPath(dir, 0755));
  std::string stem(name);
  if (strings::HasSuffix(stem, ".json")) stem.resize(stem.size() - 5);
  std::string tmp;
  int fd = -1;
  // Only a name that is already taken leads to another try, up to eight; any other error returns
  // at once. O_EXCL ensures that the file opened is one this call created.
  for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
    tmp = filepath::Join(dir, stem + "." + RandomHex(8) + ".tmp");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return fileutil::PathError("create", tmp, errno);
  }
  if (fd < 0) return fileutil::PathError("create", tmp, EEXIST);
  Error err;
  // The mode given to open is narrowed by the process's umask; this sets exactly 0600.
  if (::fchmod(fd, 0600) != 0) err = fileutil::PathError("chmod", tmp, errno);
  for (size_t off = 0; !err && off < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    // An interrupted write is repeated from the same offset, and a short one goes on after the
    // bytes that were taken.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = fileutil::PathError("write", tmp, errno);
    else off += static_cast<size_t>(n);
  }
  // The bytes reach the disk before the name changes, or a crash could leave the real name on an
  // empty or partial file.
  if (!err && ::fsync(fd) != 0) err = fileutil::PathError("sync", tmp, errno);
  // Closed on every path, but an earlier error is the one reported.
  if (::close(fd) != 0 && !err) err = fileutil::PathError("close", tmp, errno);
  if (!err) err = fileutil::ReplaceFile(tmp, SessionSideFilePath(dir, name));
  if (err) ::unlink(tmp.c_str());
  return err;
}

// Keys a message by the hash of its stored text, so equal messages within a session share one
// display text.
std::string MessageDisplayKey(std::string_view text) { return Sha256Hex(text); }

// Every failure, the time limit included, gives an empty map. Saving a map loaded this way could
// wipe the titles, so updates use LoadSessionTitlesForUpdate.
SessionTitleMap LoadSessionTitles(std::string_view dir) {
  auto data = ReadFileWithTimeout(SessionSideFilePath(dir, kSessionTitlesFile), kSessionTitlesReadLimit);
  if (!data) return {};
  auto doc = ParseJson(*data);
  if (!doc) return {};
  return DecodeSessionTitles(*doc);
}

// Given {"a.jsonl": "A", "b.jsonl": 3}, LoadSessionTitles returns the first title, while this sets
// the file aside and returns an empty map.
Result<SessionTitleMap> LoadSessionTitlesForUpdate(std::string_view dir) {
  // A title that is not a text makes the whole map undecodable, as the file's form says.
  Json doc = TRY(LoadSessionSideFileForUpdate(dir, kSessionTitlesFile, [](const Json& d) {
    return std::ranges::all_of(d.items(), [](const auto& item) { return item.value().is_string(); });
  }));
  return DecodeSessionTitles(doc);
}

Error SaveSessionTitles(std::string_view dir, const SessionTitleMap& titles) {
  Json doc = Json::object();
  for (const auto& [key, title] : titles) doc[key] = title;
  return WriteSessionSideFile(dir, kSessionTitlesFile, doc);
}

// The path is checked before the lock is taken, and its base name is the key. The lock spans load
// and save; without it two setters could start from the same map and one title would be lost. A
// title of only blanks removes the entry.
Error SetSessionTitle(std::string_view dir, std::string_view session_path, std::string_view title) {
  ValidatedSessionPath valid = TRY(ValidateSessionPath(dir, session_path));
  std::lock_guard lock(SessionSideFileLock(SessionSideFilePath(dir, kSessionTitlesFile)));
  SessionTitleMap titles = TRY(LoadSessionTitlesForUpdate(dir));
  std::string trimmed(strings::TrimSpace(title));
  if (trimmed.empty()) titles.erase(valid.base);
  else titles[valid.base] = std::move(trimmed);
  return SaveSessionTitles(dir, titles);
}

// Passes no check of its own, so an object with entries of the wrong kind still loads; they are
// dropped in decoding and missing from the next save.
Result<SessionDisplayMap> LoadSessionDisplaysForUpdate(std::string_view dir) {
  return DecodeSessionDisplays(TRY(LoadSessionSideFileForUpdate(dir, kSessionDisplayFile)));
}

SessionDisplayMap LoadSessionDisplays(std::string_view dir) {
  auto doc = ReadSessionSideFile(dir, kSessionDisplayFile);
  return doc ? DecodeSessionDisplays(*doc) : SessionDisplayMap{};
}

Error SaveSessionDisplays(std::string_view dir, const SessionDisplayMap& displays) {
  Json doc = Json::object();
  for (const auto& [base, texts] : displays) {
    Json inner = Json::object();
    for (const auto& [key, text] : texts) inner[key] = text;
    doc[base] = std::move(inner);
  }
  return WriteSessionSideFile(dir, kSessionDisplayFile, doc);
}

// Records nothing when the shown text is blank or the same as the stored one, which keeps the file
// to the messages that need it. The lock covers load and save, as for the titles.
Error RecordSessionDisplayText(std::string_view dir, std::string_view session_path, std::string_view stored,
                               std::string_view shown) {
  if (strings::IsBlank(session_path) || shown == stored || strings::IsBlank(shown)) return {};
  std::lock_guard lock(SessionSideFileLock(SessionSideFilePath(dir, kSessionDisplayFile)));
  SessionDisplayMap displays = TRY(LoadSessionDisplaysForUpdate(dir));
  displays[filepath::Base(std::string(session_path))][MessageDisplayKey(stored)] = std::string(shown);
  return SaveSessionDisplays(dir, displays);
}

// Reads the file once: texts recorded later are not seen by a resolver already made.
SessionDisplayResolver SessionDisplayResolverFor(std::string_view dir, std::string_view session_path) {
  return SessionDisplayResolverFromMap(LoadSessionDisplays(dir), session_path);
}

// Copies the one session's texts into shared memory, so the resolver outlives displays and its
// copies share a single map. A session without an entry gets an empty one.
SessionDisplayResolver SessionDisplayResolverFromMap(const SessionDisplayMap& displays,
                                                     std::string_view session_path) {
  auto inner = std::make_shared<std::map<std::string, std::string>>();
  if (auto it = displays.find(filepath::Base(std::string(session_path))); it != displays.end()) *inner = it->second;
  return [inner](std::string_view stored) -> std::string {
    // Most sessions record no display text: no key to hash then.
    if (inner->empty()) return textutil::StripReferencedContextPrefix(control::StripComposePrefixes(stored));
    // A recorded text that is blank counts as none and falls through to the stripped stored text.
    if (auto it = inner->find(MessageDisplayKey(stored)); it != inner->end() && !strings::IsBlank(it->second))
      return it->second;
    return textutil::StripReferencedContextPrefix(control::StripComposePrefixes(stored));
  };
}

// Tests the stored text first, then what the page would show, because a message can prove
// synthetic only once it is resolved. Without a resolver the stored text stands for both.
bool IsVisibleHistoryUserMessage(const SessionDisplayResolver& resolve, std::string_view role,
                                 std::string_view stored) {
  if (role != "user") return false;
  if (agent::SteerText(stored) || control::IsSyntheticUserMessage(stored)) return false;
  return !control::IsSyntheticUserMessage(resolve ? resolve(stored) : std::string(stored));
}

}  // namespace kestrune::desktop
