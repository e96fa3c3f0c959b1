/*
 * Keeps four JSON maps keyed by topic id for each project root, with a blank root standing for the
 * global project. Display loads go through TopicFileReadForDisplay and TopicFileDecodeForDisplay,
 * which turn failures into missing entries. Setters go through TopicFileUpdate, which locks, loads
 * strictly, changes the map and replaces the file. EnsureTopicIndexed sits on top: under a
 * process-wide mutex it stores title and source, then lists the topic in the projects file. Each
 * file is saved by itself, so a failure part of the way leaves the earlier files changed.
 */
#include "desktop/sessions/topic_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/filepath.h"
#include "base/format.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "desktop/sessions/bounded_read.h"
#include "desktop/sessions/projects_file.h"
#include "desktop/sessions/tab_binding.h"
#include "fileutil/atomic_write.h"
#include "fileutil/atomic_write_at.h"
#include "fileutil/dir_lock.h"
#include "fileutil/mkdir.h"
#include "fileutil/os_error.h"
#include "fileutil/program_folder.h"
#include "fileutil/root.h"
#include "fileutil/sibling.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::desktop {

namespace {

// to_json and FromJson share this table, so the written and the read names cannot drift apart.
constexpr auto kTopicAutoTitleMetaFields =
    json::Fields(json::Field{"stage", &TopicAutoTitleMeta::stage, json::Omit::kZero},
                 json::Field{"userTurns", &TopicAutoTitleMeta::user_turns, json::Omit::kZero},
                 json::Field{"basisHash", &TopicAutoTitleMeta::basis_hash, json::Omit::kEmpty},
                 json::Field{"updatedAt", &TopicAutoTitleMeta::updated_at, json::Omit::kZero});

// TopicMarkedTitle recognises a marked title by these exact bytes; after a change here, titles
// stored with the old mark would get a second one.
constexpr std::string_view kForkTitleMark = " · 分叉";
constexpr std::string_view kRecoveryTitleMark = " · 恢复";

// Held for the whole of one indexing of a topic; taken before any side-file lock.
std::mutex& TopicIndexMu() {
  // Not recursive: code that runs while EnsureTopicIndexed holds it must not index another topic.
  static std::mutex mu;
  return mu;
}

std::string TopicFilePath(std::string_view root, std::string_view name);

// The lock of a side file for one load-change-save, held across processes (each
// holder with its own descriptor, so threads queue as processes do): an flock of
// "<name>.lock" beside a global side file, and of the project's folder itself for a
// project's, so that nothing joins the person's files; taken after TopicIndexMu and
// before the projects file's lock, and never two at once.
struct TopicFileLockHeld {
  // LockTopicFile fills just one of the two: file for the global project, dir for a project
  // folder.
  fileutil::File file;
  fileutil::DirLock dir;
};
// For a project the name plays no part: its four side files share the one lock on the folder. An
// flock belongs to the open descriptor, so a second call for the same project while the first
// result is alive would wait for its own caller.
Result<TopicFileLockHeld> LockTopicFile(std::string_view root, std::string_view name) {
  if (root.empty()) {
    std::string path = TopicFilePath(root, name);
    // Without this check a blank path would lead to a lock file named ".lock" in the working
    // directory.
    if (path.empty()) return Fail(Error::New("Kestrune state directory is unavailable"));
    // The folder has to exist first, because the lock file is created inside it.
    TRY(fileutil::MkdirAllPath(filepath::Dir(path), 0700));
    return TopicFileLockHeld{.file = TRY(fileutil::LockFile(path + ".lock")), .dir = {}};
  }
  // The project's folder is the person's: one that is gone (removed, moved away) is
  // never made again here, or a folder moved while its tab was open would come back
  // empty at its old place, and open there as if it were still the project.
  fileutil::File folder = TRY(fileutil::File::Open(std::string(root), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return TopicFileLockHeld{.file = {}, .dir = TRY(fileutil::DirLock::Acquire(std::move(folder)))};
}

std::string TopicFilePath(std::string_view root, std::string_view name) {
  if (root.empty()) {
    // Blank when the state root cannot be resolved, so callers that write or lock test for it.
    std::string path = DesktopConfigPath({"global", std::string(name)});
    return path;
  }
  return filepath::Join(std::string(root), std::string(kProjectSideFolder), std::string(name));
}

std::string TopicFileRelative(std::string_view name) {
  return filepath::Join(std::string(kProjectSideFolder), std::string(name));
}

// A project's side file read for display: its folder must lie below the root and the
// file itself must not be a link; the read is then bounded like any other.
Result<std::string> TopicFileReadForDisplay(std::string_view root, std::string_view name,
                                            std::chrono::nanoseconds timeout) {
  if (root.empty()) return ReadDesktopConfigFileWithTimeout(timeout, {"global", std::string(name)});
  // Opening the root and then the folder through it makes a side folder that leads out of the
  // project an error before the file is read.
  auto opened = fileutil::Root::Open(std::string(root));
  if (!opened) return Fail(opened.error());
  auto dir = opened->OpenDir(kProjectSideFolder);
  if (!dir) return Fail(dir.error());
  struct stat st {};
  std::string base(name);
  // AT_SYMLINK_NOFOLLOW looks at the entry itself and not at what it points to. When fstatat
  // fails, as for a missing file, the read below reports the error.
  if (::fstatat(dir->fd(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return Fail(Errorf("%s: side file is a symbolic link", base));
  return ReadFileWithTimeout(TopicFilePath(root, name), timeout);
}

// The bytes of the file for an update; nullopt when it does not exist.
Result<std::optional<std::string>> TopicFileReadForUpdate(std::string_view root, std::string_view name) {
  // The lambda gathers the errors of both branches, as TRY returns only from it, so that "does not
  // exist" is turned into nullopt in one place.
  Result<std::string> data = [&]() -> Result<std::string> {
    if (root.empty()) {
      std::string path = TopicFilePath(root, name);
      if (path.empty()) return Fail(Error::New("Kestrune state directory is unavailable"));
      return pathaudit::ReadFile(path);
    }
    fileutil::Root opened = TRY(fileutil::Root::Open(std::string(root)));
    fileutil::File f = TRY(opened.OpenFile(TopicFileRelative(name), O_RDONLY));
    return f.ReadAll();
  }();
  if (!data) {
    // A missing side folder counts the same as a missing file: there is nothing stored yet. Other
    // errors must go up, or the caller would save a nearly empty map over entries it could not
    // read.
    if (fileutil::IsNotExist(data.error())) return std::optional<std::string>();
    return Fail(data.error());
  }
  return std::optional<std::string>(std::move(*data));
}

Error TopicFileWrite(std::string_view root, std::string_view name, const Json& doc) {
  // Encoding comes first, so a document that cannot be encoded fails before any folder is made or
  // file replaced.
  std::string data = TRY(MarshalIndent(doc, "", "  "));
  if (root.empty()) {
    std::string path = TopicFilePath(root, name);
    if (path.empty()) return Error::New("Kestrune state directory is unavailable");
    return fileutil::AtomicWriteFile(path, data, 0600);
  }
  // The titles are summaries of conversations: private like every other store of
  // conversation text, and out of the project's commits.
  // Only inside a project folder that is there (see LockTopicFile).
  fileutil::Root opened = TRY(fileutil::Root::Open(std::string(root)));
  TRY(opened.MkdirAll(kProjectSideFolder, 0700));
  fileutil::File dir = TRY(opened.OpenDir(kProjectSideFolder));
  // Comes before the write: if the ignore rule cannot be put in place, no titles are written to
  // the folder.
  TRY(fileutil::EnsureProgramFolderIgnore(dir));
  // Written relative to the opened folder, not through a path that is looked up again.
  return fileutil::AtomicWriteFileAt(dir, std::string(name), data, nullptr, 0600);
}

// Decoding of one entry of a side file; an entry that does not decode fails.
Error TopicFileDecodeEntry(const Json& v, const std::string& key, std::string* out) {
  TRY(ExpectType(v, Json::value_t::string, key));
  *out = v.get<std::string>();
  return {};
}
Error TopicFileDecodeEntry(const Json& v, const std::string& key, int64_t* out) {
  // is_number_integer also holds for unsigned values, so 9223372036854775808, one above INT64_MAX,
  // needs its own test or it would turn negative in the conversion. 1.0 is a float to the parser
  // and is refused too.
  if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)))
    return json::UnmarshalError(json::UnmarshalTypeError::Into::kGoValue, JsonTypeName(v), "", "int64",
                                json::KindOf(v), json::ValueKind::kWholeNumber, key);
  *out = v.get<int64_t>();
  return {};
}
Error TopicFileDecodeEntry(const Json& v, const std::string& key, TopicAutoTitleMeta* out) {
  TRY(ExpectType(v, Json::value_t::object, key));
  return FromJson(v, out);
}

// The whole map, or the first entry's error; null is the empty map.
template <class V>
Result<std::map<std::string, V>> TopicFileDecodeStrict(std::string_view data) {
  Json doc = TRY(ParseJson(data));
  std::map<std::string, V> out;
  // The next save through TopicFileUpdate then writes an object in place of the null.
  if (doc.is_null()) return out;
  TRY(ExpectType(doc, Json::value_t::object, "topic side file"));
  for (const auto& [key, value] : doc.items()) {
    V v{};
    // A null entry keeps its key with the default value: {"a": null} loads as "a" with an empty
    // string, or 0 in a number map. One bad entry fails the whole load, since saving without it
    // would delete it from the file.
    if (!value.is_null()) TRY(TopicFileDecodeEntry(value, key, &v));
    out[key] = std::move(v);
  }
  return out;
}

// What decodes of the map; anything else is left out.
template <class V>
std::map<std::string, V> TopicFileDecodeForDisplay(const Result<std::string>& data) {
  std::map<std::string, V> out;
  // The reason for the failure is lost here; a caller that needs it must look at data itself, as
  // LoadTopicTitlesOrUnread does.
  if (!data) return out;
  auto doc = ParseJson(*data);
  if (!doc || !doc->is_object()) return out;
  for (const auto& [key, value] : doc->items()) {
    V v{};
    // In {"a": "Plan", "b": 7} read as titles, "a" is kept and "b" skipped. v is made anew for
    // each entry, so nothing half decoded reaches the next one.
    if (value.is_null() || TopicFileDecodeEntry(value, key, &v).ok()) out[key] = std::move(v);
  }
  return out;
}

template <class V>
Result<std::map<std::string, V>> TopicFileLoadForUpdate(std::string_view root, std::string_view name) {
  std::optional<std::string> data = TRY(TopicFileReadForUpdate(root, name));
  // Only a missing file starts from an empty map; one that exists with no bytes in it still goes
  // to the decoder.
  if (!data) return std::map<std::string, V>{};
  return TopicFileDecodeStrict<V>(*data);
}

template <class V>
Json TopicFileEncode(const std::map<std::string, V>& m) {
  // Starts as an object because a default Json is null; an empty map is thus saved as {}.
  Json doc = Json::object();
  for (const auto& [key, value] : m) doc[key] = Json(value);
  return doc;
}

// One load-change-save of a side file under its lock; change returns whether to save.
template <class V, class Change>
Error TopicFileUpdate(std::string_view root, std::string_view name, Change change) {
  // The lock has to come before the load and live until the write is done. If two callers both
  // loaded {x} and then saved {x, a} and {x, b}, the later save would drop the other's entry.
  TopicFileLockHeld lock = TRY(LockTopicFile(root, name));
  std::map<std::string, V> m = TRY(TopicFileLoadForUpdate<V>(root, name));
  if (!change(m)) return {};
  return TopicFileWrite(root, name, TopicFileEncode(m));
}

// The untitled cases are tested first, so they give the fixed name without a mark. "Plan" becomes
// "Plan · 分叉" and stays so when forked again, while "Plan · 恢复" becomes "Plan · 恢复 · 分叉", because
// only the same mark at the end counts.
std::string TopicMarkedTitle(std::string_view title, std::string_view mark, std::string_view untitled) {
  std::string t(strings::TrimSpace(title));
  if (t.empty() || t == kNewTopicPlaceholderTitle || t == kGlobalProjectDefaultTitle) return std::string(untitled);
  if (strings::HasSuffix(t, mark)) return t;
  return t + std::string(mark);
}

}  // namespace

void to_json(Json& j, const TopicAutoTitleMeta& v) { json::Encode(j, v, kTopicAutoTitleMetaFields); }
Error FromJson(const Json& j, TopicAutoTitleMeta* out) {
  return json::Decode(j, out, kTopicAutoTitleMetaFields, "topicAutoTitleMeta");
}

std::string TopicTitlesPath(std::string_view root) { return TopicFilePath(root, kTopicTitlesFileName); }
std::string TopicTitleSourcesPath(std::string_view root) {
  return TopicFilePath(root, kTopicTitleSourcesFileName);
}
std::string TopicCreatedAtsPath(std::string_view root) { return TopicFilePath(root, kTopicCreatedAtsFileName); }
std::string TopicAutoTitleMetaPath(std::string_view root) {
  return TopicFilePath(root, kTopicAutoTitleMetaFileName);
}

TopicStringMap LoadTopicTitles(std::string_view root, std::chrono::nanoseconds timeout) {
  return TopicFileDecodeForDisplay<std::string>(TopicFileReadForDisplay(root, kTopicTitlesFileName, timeout));
}
TopicTitlesForDisplay LoadTopicTitlesOrUnread(std::string_view root, std::chrono::nanoseconds timeout) {
  Result<std::string> data = TopicFileReadForDisplay(root, kTopicTitlesFileName, timeout);
  // Taken from the read result before decoding, which would hide the error. A file that was read
  // but holds broken JSON gives no titles with unread false.
  const bool unread = !data && !fileutil::IsNotExist(data.error());
  return {TopicFileDecodeForDisplay<std::string>(data), unread};
}
TopicStringMap LoadTopicTitleSources(std::string_view root, std::chrono::nanoseconds timeout) {
  return TopicFileDecodeForDisplay<std::string>(
      TopicFileReadForDisplay(root, kTopicTitleSourcesFileName, timeout));
}
TopicInt64Map LoadTopicCreatedAts(std::string_view root, std::chrono::nanoseconds timeout) {
  return TopicFileDecodeForDisplay<int64_t>(TopicFileReadForDisplay(root, kTopicCreatedAtsFileName, timeout));
}
TopicAutoTitleMetaMap LoadTopicAutoTitleMeta(std::string_view root, std::chrono::nanoseconds timeout) {
  return TopicFileDecodeForDisplay<TopicAutoTitleMeta>(
      TopicFileReadForDisplay(root, kTopicAutoTitleMetaFileName, timeout));
}

// Takes no lock, like the three loads after it: a load here and a later save are separate steps,
// and only TopicFileUpdate joins them under one lock.
Result<TopicStringMap> LoadTopicTitlesForUpdate(std::string_view root) {
  return TopicFileLoadForUpdate<std::string>(root, kTopicTitlesFileName);
}
Result<TopicStringMap> LoadTopicTitleSourcesForUpdate(std::string_view root) {
  return TopicFileLoadForUpdate<std::string>(root, kTopicTitleSourcesFileName);
}
Result<TopicInt64Map> LoadTopicCreatedAtsForUpdate(std::string_view root) {
  return TopicFileLoadForUpdate<int64_t>(root, kTopicCreatedAtsFileName);
}
Result<TopicAutoTitleMetaMap> LoadTopicAutoTitleMetaForUpdate(std::string_view root) {
  return TopicFileLoadForUpdate<TopicAutoTitleMeta>(root, kTopicAutoTitleMetaFileName);
}

// What is passed becomes the whole file, so entries missing from the map are gone afterwards; the
// same holds for the other three saves.
Error SaveTopicTitles(std::string_view root, const TopicStringMap& titles) {
  return TopicFileWrite(root, kTopicTitlesFileName, TopicFileEncode(titles));
}
Error SaveTopicTitleSources(std::string_view root, const TopicStringMap& sources) {
  return TopicFileWrite(root, kTopicTitleSourcesFileName, TopicFileEncode(sources));
}
Error SaveTopicCreatedAts(std::string_view root, const TopicInt64Map& created) {
  return TopicFileWrite(root, kTopicCreatedAtsFileName, TopicFileEncode(created));
}
Error SaveTopicAutoTitleMeta(std::string_view root, const TopicAutoTitleMetaMap& meta) {
  return TopicFileWrite(root, kTopicAutoTitleMetaFileName, TopicFileEncode(meta));
}

Error SetTopicTitleWithSource(std::string_view root, std::string_view id, std::string_view title,
                              std::string_view source) {
  // The id is used as given; EnsureTopicIndexed passes it already trimmed.
  std::string key(id);
  std::string t(strings::TrimSpace(title)), s(strings::TrimSpace(source));
  // Title and source are two updates, each with its own lock, so a reader in between can see the
  // new title beside the old source. If the second update fails, the new title stays.
  TRY(TopicFileUpdate<std::string>(root, kTopicTitlesFileName, [&](TopicStringMap& m) {
    if (t.empty()) {
      m.erase(key);
    } else {
      m[key] = t;
    }
    return true;
  }));
  TRY(TopicFileUpdate<std::string>(root, kTopicTitleSourcesFileName, [&](TopicStringMap& m) {
    // A source is kept only beside a title. Title "Plan" with a blank source stores the title and
    // erases any earlier source, which would otherwise describe the wrong title.
    if (!t.empty() && !s.empty()) {
      m[key] = s;
    } else {
      m.erase(key);
    }
    return true;
  }));
  // Runs after both updates have released their locks, as for a project it takes the same folder
  // lock again. "auto" with a real title and "auto-summary" keep the state. The title is already
  // stored, so a failure here is dropped and not reported as a failed rename.
  if (s == kTopicTitleSourceManual || (s == kTopicTitleSourceAuto && t == kNewTopicPlaceholderTitle))
    (void)DeleteTopicAutoTitleMeta(root, id);
  return {};
}

Error RecordTopicAutoTitleMeta(std::string_view root, std::string_view id, const TopicAutoTitleProposal& proposal,
                               int64_t now_millis) {
  std::string key(strings::TrimSpace(id));
  // Reported as success: a proposal without a stage or hash leaves the stored entry as it was.
  if (key.empty() || proposal.stage <= 0 || proposal.basis_hash.empty()) return {};
  return TopicFileUpdate<TopicAutoTitleMeta>(root, kTopicAutoTitleMetaFileName, [&](TopicAutoTitleMetaMap& m) {
    // Replaces the whole entry, so nothing of an earlier stage is carried over.
    m[key] = TopicAutoTitleMeta{proposal.stage, proposal.user_turns, proposal.basis_hash, now_millis};
    return true;
  });
}

Error RecordTopicAutoTitleMeta(std::string_view root, std::string_view id, const TopicAutoTitleProposal& proposal) {
  return RecordTopicAutoTitleMeta(root, id, proposal, SystemClock().Now().UnixMilli());
}

Error DeleteTopicAutoTitleMeta(std::string_view root, std::string_view id) {
  std::string key(strings::TrimSpace(id));
  if (key.empty()) return {};
  // erase returns 0 or 1, and 0 makes TopicFileUpdate return without writing, so a topic without
  // this state does not cause a file to be made.
  return TopicFileUpdate<TopicAutoTitleMeta>(root, kTopicAutoTitleMetaFileName,
                                             [&](TopicAutoTitleMetaMap& m) { return m.erase(key) > 0; });
}

Error SetTopicCreatedAt(std::string_view root, std::string_view id, int64_t millis) {
  std::string key(strings::TrimSpace(id));
  return TopicFileUpdate<int64_t>(root, kTopicCreatedAtsFileName, [&](TopicInt64Map& m) {
    // 1000 is stored, while 0 or -5 removes the entry, so a stored time is a positive number.
    if (!key.empty() && millis > 0) {
      m[key] = millis;
    } else {
      m.erase(key);
    }
    return true;
  });
}

void DeleteTopicCreatedAt(std::string_view root, std::string_view id) {
  std::string key(id);
  (void)TopicFileUpdate<int64_t>(root, kTopicCreatedAtsFileName, [&](TopicInt64Map& m) {
    m.erase(key);
    return true;
  });
}

Error EnsureTopicIndexed(std::string_view scope, std::string_view root, std::string_view id,
                         std::string_view title, std::string_view source) {
  std::string key(strings::TrimSpace(id));
  if (key.empty()) return Error::New("topicID is required");
  // Held over the title, the source and the projects file. Otherwise two threads indexing one id
  // could leave the title of one with the source of the other. Other processes are kept out only
  // file by file, by the locks below this one.
  std::lock_guard lock(TopicIndexMu());
  // For the global scope root is ignored, whatever it holds; a project's root is normalized so
  // that the side files and the projects file are given the same one.
  std::string r = strings::TrimSpace(scope) == "global" ? "" : NormalizeProjectRoot(root);
  std::string t(strings::TrimSpace(title)), s(strings::TrimSpace(source));
  // The defaults must be filled in before the call below, where a blank title means deletion. ""
  // with "auto" stores the placeholder as "auto", which also forgets the automatic-title state; ""
  // with "" stores it as "manual".
  if (t.empty()) t = kNewTopicPlaceholderTitle;
  if (s.empty()) s = kTopicTitleSourceManual;
  // Titles go first: if they cannot be saved the topic is not listed, and once listed it already
  // has its title. If the listing fails, the stored title remains.
  TRY(SetTopicTitleWithSource(r, key, t, s));
  return PrependTopicInProjectsFile(r, key, true);
}

std::string TopicTitleRoot(std::string_view scope, std::string_view root) {
  return scope == "global" ? "" : std::string(root);
}

std::string LoadTopicTitle(std::string_view root, std::string_view id, std::chrono::nanoseconds timeout) {
  TopicStringMap titles = LoadTopicTitles(root, timeout);
  auto it = titles.find(std::string(id));
  // A stored title of spaces only comes back blank, so TopicTitleForTab treats it as none.
  return it == titles.end() ? "" : std::string(strings::TrimSpace(it->second));
}

std::string TopicTitleForTab(std::string_view scope, std::string_view root, std::string_view id,
                             std::chrono::nanoseconds timeout) {
  // A slow or unreadable file looks the same as a topic without a title here, so the default name
  // does not prove that no title is stored.
  std::string title = LoadTopicTitle(TopicTitleRoot(scope, root), id, timeout);
  if (!title.empty()) return title;
  return scope == "global" ? std::string(kGlobalProjectDefaultTitle) : std::string(kNewTopicPlaceholderTitle);
}

// The untitled name does not end in the mark, so forking "分叉会话" again gives "分叉会话 · 分叉".
std::string ForkTopicTitle(std::string_view title) { return TopicMarkedTitle(title, kForkTitleMark, "分叉会话"); }

std::string RecoveryTopicTitle(std::string_view title) {
  return TopicMarkedTitle(title, kRecoveryTitleMark, "恢复分支");
}

}  // namespace kestrune::desktop
