// The side files' common load and save steps, the titles and the display texts.
#include "desktop/sessions/session_side_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/steering.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "control/compose.h"
#include "desktop/sessions/bounded_read.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/sessions/session_side_files_io.h"
#include "fileutil/atomic_write.h"
#include "fileutil/mkdir.h"
#include "fileutil/os_error.h"
#include "fileutil/sibling.h"
#include "fileutil/temp_file.h"
#include "pathaudit/pathaudit.h"
#include "textutil/referenced_context.h"

namespace kestrune::desktop {

namespace {

// Applies to the titles read for display alone. LoadSessionTitlesForUpdate reads without it,
// because a change that began from a map that merely came late would save over the titles already
// there.
constexpr std::chrono::milliseconds kSessionTitlesReadLimit{200};

// The bytes of a damaged side file are kept beside it once per distinct content
// before an update starts from an empty map.
Result<std::string> SetDamagedSideFileAside(const std::string& path, std::string_view bytes) {
  // The prefix carries the side file's whole name, so ".titles.json" is matched against
  // ".titles.json.corrupt-..." and not against the copies of another side file.
  std::string dir = filepath::Dir(path), prefix = filepath::Base(path) + ".corrupt-";
  if (DIR* d = ::opendir(dir.c_str())) {
    std::string same;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (!strings::HasPrefix(name, prefix)) continue;
      // A copy that cannot be read counts as different; the cost is at most a second copy of the
      // same bytes.
      auto content = pathaudit::ReadFile(filepath::Join(dir, name));
      if (content && *content == bytes) {
        same = filepath::Join(dir, name);
        break;
      }
    }
    ::closedir(d);
    // The same damage met again reuses its copy and adds no file. When the folder cannot be opened
    // this check is skipped and a new copy is written.
    if (!same.empty()) return same;
  }
  std::string copy = Sprintf("%s.corrupt-%d", path, SystemClock().Now().UnixNano());
  // A failure here goes up through LoadSessionSideFileForUpdate and ends the change, so the
  // damaged file is not replaced before its bytes are kept.
  TRY(fileutil::AtomicWriteFile(copy, bytes, 0600));
  return copy;
}

// Lenient on purpose of display: {"a.jsonl":"A","b.jsonl":7} gives only a.jsonl. The update load
// has already turned away such a document before it decodes.
SessionTitleMap DecodeSessionTitles(const Json& doc) {
  SessionTitleMap out;
  if (!doc.is_object()) return out;
  for (const auto& [key, value] : doc.items())
    if (value.is_string()) out[key] = value.get<std::string>();
  return out;
}

SessionDisplayMap DecodeSessionDisplays(const Json& doc) {
  SessionDisplayMap out;
  if (!doc.is_object()) return out;
  for (const auto& [base, inner] : doc.items()) {
    if (!inner.is_object()) continue;
    // The entry is made before its texts are looked at, so a session whose object holds no strings
    // still appears, with an empty map.
    auto& texts = out[base];
    for (const auto& [key, value] : inner.items())
      if (value.is_string()) texts[key] = value.get<std::string>();
  }
  return out;
}

}  // namespace

Result<SessionSideFileLock> LockSessionSideFile(std::string_view dir, std::string_view name) {
  // The lock file lies in the folder itself, so the folder has to exist before it can be locked.
  TRY(fileutil::MkdirAllPath(std::string(dir), 0755));
  const std::string path = SessionSideFilePath(dir, name) + ".lock";
  // Guards by_path only and is released before the wait for a path's own mutex, so a slow save of
  // one file does not hold up the others.
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> by_path;
  std::mutex* local = nullptr;
  {
    std::lock_guard lock(mu);
    // Entries are never erased, so the raw pointer taken here stays valid after mu is released.
    // The key is the path as spelled; for two spellings of one folder only the file lock excludes
    // the writers.
    auto& slot = by_path[path];
    if (!slot) slot = std::make_unique<std::mutex>();
    local = slot.get();
  }
  // The mutex comes first, the file lock second. When the file lock fails, held gives the mutex
  // back on return; on a normal release the members go in reverse order, file before mutex.
  SessionSideFileLock held{std::unique_lock<std::mutex>(*local), {}};
  held.file = TRY(fileutil::LockFile(path));
  return held;
}

std::string SessionSideFilePath(std::string_view dir, std::string_view name) {
  return filepath::Join(std::string(dir), std::string(name));
}

Result<Json> LoadSessionSideFileForUpdate(std::string_view dir, std::string_view name,
                                          const std::function<bool(const Json&)>& decodes) {
  std::string path = SessionSideFilePath(dir, name);
  auto data = pathaudit::ReadFile(path);
  if (!data) {
    if (fileutil::IsNotExist(data.error())) return Json::object();
    return Fail(data.error());
  }
  auto doc = ParseJson(*data);
  // A null document is an empty map, not damage, and leaves no copy aside.
  if (doc && doc->is_null()) return Json::object();
  if (doc && doc->is_object() && (!decodes || decodes(*doc))) return std::move(*doc);
  // A blank file has no bytes worth keeping, so it starts empty without a copy, while "{damaged"
  // is copied first.
  if (!strings::IsBlank(*data)) {
    std::string copy = TRY(SetDamagedSideFileAside(path, *data));
    log::Warn("damaged session side file kept aside; starting anew", {{"path", path}, {"copy", copy}});
  }
  return Json::object();
}

// Folds every failure into nothing, which suits display. A change has to use
// LoadSessionSideFileForUpdate instead, or an unreadable file would be taken for an empty one and
// saved over.
std::optional<Json> ReadSessionSideFile(std::string_view dir, std::string_view name) {
  auto data = pathaudit::ReadFile(SessionSideFilePath(dir, name));
  if (!data) return std::nullopt;
  auto doc = ParseJson(*data);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

Error WriteSessionSideFile(std::string_view dir, std::string_view name, const Json& doc) {
  // Encoding is finished before the disk is touched, so a document that cannot be encoded changes
  // nothing there.
  std::string bytes = TRY(MarshalIndent(doc, "", "  "));
  return WriteSessionSideFileBytes(dir, name, bytes);
}

namespace {

// An earlier build wrote "<side file without .json>.<16 hex>.tmp" beside the side
// files, which nothing ever removed after a killed write; no writer makes such names
// now, so each one is a dead writer's.
bool LegacySideFileTemp(std::string_view name) {
  for (std::string_view side : {kSessionTitlesFile, kSessionDisplayFile, kSessionPlannerDisplayFile,
                                kSessionTranscriptDisplayFile}) {
    // Five is the length of ".json", so ".titles.json" gives the stem ".titles".
    std::string_view stem = side.substr(0, side.size() - 5);
    // Dot, 16 digits and ".tmp" follow the stem: for ".titles" that is 7 + 1 + 16 + 4 = 28
    // characters. The exact length also makes the front and substr calls below valid.
    if (!name.starts_with(stem) || name.size() != stem.size() + 1 + 16 + 4) continue;
    std::string_view rest = name.substr(stem.size());
    if (rest.front() != '.' || !rest.ends_with(".tmp")) continue;
    std::string_view hex = rest.substr(1, 16);
    if (std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      return true;
  }
  return false;
}

// Once per directory and process: what killed writers left there, the live writers'
// temporaries kept (they hold them locked).
void SweepSideFileLeftovers(const std::string& dir) {
  static std::mutex mu;
  static std::set<std::string> swept;
  {
    std::lock_guard lock(mu);
    // The folder is marked before it is swept, so another thread goes on to its write without
    // waiting, and a sweep that fails is not tried again in this process.
    if (!swept.insert(dir).second) return;
  }
  fileutil::detail::SweepStaleTempsByName(dir);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  // Names are gathered first and unlinked afterwards, so the folder does not change while readdir
  // walks it.
  std::vector<std::string> legacy;
  while (struct dirent* e = ::readdir(d))
    if (LegacySideFileTemp(e->d_name)) legacy.emplace_back(e->d_name);
  // Removal goes through the open directory's descriptor, so closedir must come after it. The
  // result is dropped because tidying must not fail the write that follows.
  for (const std::string& name : legacy) (void)::unlinkat(::dirfd(d), name.c_str(), 0);
  ::closedir(d);
}

}  // namespace

Error WriteSessionSideFileBytes(std::string_view dir_in, std::string_view name, std::string_view bytes) {
  const std::string dir(dir_in);
  // Repeated here although the lock also makes the folder, because the save functions can be
  // called without taking that lock.
  TRY(fileutil::MkdirAllPath(dir, 0755));
  SweepSideFileLeftovers(dir);
  // The durable write's temporary is held locked while it lives, so a later sweep
  // tells a killed writer's leftover from a live one.
  return fileutil::AtomicWriteFile(SessionSideFilePath(dir, name), bytes, 0600);
}

std::string MessageDisplayKey(std::string_view text) { return Sha256Hex(text); }

SessionTitleMap LoadSessionTitles(std::string_view dir) {
  auto data = ReadFileWithTimeout(SessionSideFilePath(dir, kSessionTitlesFile), kSessionTitlesReadLimit);
  if (!data) return {};
  auto doc = ParseJson(*data);
  if (!doc) return {};
  return DecodeSessionTitles(*doc);
}

Result<SessionTitleMap> LoadSessionTitlesForUpdate(std::string_view dir) {
  // A title that is not a text makes the whole map undecodable, as the file's form says.
  Json doc = TRY(LoadSessionSideFileForUpdate(dir, kSessionTitlesFile, [](const Json& d) {
    // An empty object passes. One title of another type fails the whole document, which is then
    // copied aside and the change starts from an empty map.
    return std::ranges::all_of(d.items(), [](const auto& item) { return item.value().is_string(); });
  }));
  return DecodeSessionTitles(doc);
}

// Takes no lock itself; a caller that changes loaded titles must hold the file's lock from the
// load to this save, as SetSessionTitle does.
Error SaveSessionTitles(std::string_view dir, const SessionTitleMap& titles) {
  Json doc = Json::object();
  for (const auto& [key, title] : titles) doc[key] = title;
  return WriteSessionSideFile(dir, kSessionTitlesFile, doc);
}

Error SetSessionTitle(std::string_view dir, std::string_view session_path, std::string_view title) {
  // Checked before the lock is taken, so a refused path leaves the folder as it was.
  ValidatedSessionPath valid = TRY(ValidateSessionPath(dir, session_path));
  SessionSideFileLock lock = TRY(LockSessionSideFile(dir, kSessionTitlesFile));
  SessionTitleMap titles = TRY(LoadSessionTitlesForUpdate(dir));
  std::string trimmed(strings::TrimSpace(title));
  // Removing a title that was never set is no error; the file is still written.
  if (trimmed.empty()) titles.erase(valid.base);
  else titles[valid.base] = std::move(trimmed);
  return SaveSessionTitles(dir, titles);
}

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

Error RecordSessionDisplayText(std::string_view dir, std::string_view session_path, std::string_view stored,
                               std::string_view shown) {
  // These cases return before the lock, so they neither wait for another writer nor touch the
  // file.
  if (strings::IsBlank(session_path) || shown == stored || strings::IsBlank(shown)) return {};
  SessionSideFileLock lock = TRY(LockSessionSideFile(dir, kSessionDisplayFile));
  SessionDisplayMap displays = TRY(LoadSessionDisplaysForUpdate(dir));
  // Recording the same stored text again replaces the earlier shown text. Shown is kept untrimmed.
  displays[filepath::Base(std::string(session_path))][MessageDisplayKey(stored)] = std::string(shown);
  return SaveSessionDisplays(dir, displays);
}

SessionDisplayResolver SessionDisplayResolverFor(std::string_view dir, std::string_view session_path) {
  return SessionDisplayResolverFromMap(LoadSessionDisplays(dir), session_path);
}

SessionDisplayResolver SessionDisplayResolverFromMap(const SessionDisplayMap& displays,
                                                     std::string_view session_path) {
  // The resolver owns a copy of this session's texts, shared among its own copies. It outlives the
  // given map and does not see texts recorded later.
  auto inner = std::make_shared<std::map<std::string, std::string>>();
  if (auto it = displays.find(filepath::Base(std::string(session_path))); it != displays.end()) *inner = it->second;
  return [inner](std::string_view stored) -> std::string {
    // Most sessions record no display text: no key to hash then.
    if (inner->empty()) return textutil::StripReferencedContextPrefix(control::StripComposePrefixes(stored));
    if (auto it = inner->find(MessageDisplayKey(stored)); it != inner->end() && !strings::IsBlank(it->second))
      return it->second;
    return textutil::StripReferencedContextPrefix(control::StripComposePrefixes(stored));
  };
}

bool IsVisibleHistoryUserMessage(const SessionDisplayResolver& resolve, std::string_view role,
                                 std::string_view stored) {
  if (role != "user") return false;
  if (agent::SteerText(stored) || control::IsSyntheticUserMessage(stored)) return false;
  // The shown text is tested too, since a recorded text may be synthetic where the stored one is
  // not. Without a resolver the stored text stands for both.
  return !control::IsSyntheticUserMessage(resolve ? resolve(stored) : std::string(stored));
}

}  // namespace kestrune::desktop
