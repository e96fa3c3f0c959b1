/*
 * Writes a note for one plugin name before its package is moved or removed, and replays that note
 * after a crash so that folder and record agree again. An install note holds the device and inode
 * of the staged folder, and replay compares them with what stands at the root to choose between
 * finishing and undoing. RecoverName replays first, then sweeps leftovers by their file names.
 * RecoverInterrupted finds the names to recover by listing the plugins folder. The functions that
 * change one name do not take its lock themselves, so their caller has to hold it.
 */
#include "pluginpkg/install_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/filepath.h"
#include "base/format.h"
#include "base/json.h"
#include "config/lock.h"
#include "fileutil/file.h"
#include "fileutil/os_error.h"
#include "fileutil/sibling.h"
#include "fileutil/strict_write.h"
#include "fileutil/temp_file.h"
#include "pathaudit/pathaudit.h"
#include "pluginpkg/installed.h"
#include "pluginpkg/package.h"

namespace kestrune::pluginpkg {
namespace {

constexpr std::string_view kJournalSuffix = ".intent";

// "fmt" gives ".fmt.intent". namesToRecover cuts the name back out of this form, so the two have
// to change together.
std::string journalName(std::string_view name) {
  return "." + std::string(name) + std::string(kJournalSuffix);
}

std::string journalPath(std::string_view home, std::string_view name) {
  return filepath::Join(PluginsDir(home), journalName(name));
}

// lstat makes a dangling symlink count as occupying the path. Only ENOENT means free; another
// failure is passed on rather than taken as a free path.
Result<bool> occupied(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(fileutil::PathError("lstat", path, errno));
}

Error writeJournal(std::string_view home, std::string_view name, const Json& journal) {
  return fileutil::AtomicWriteFileStrict(journalPath(home, name), TRY(Marshal(journal)), 0600);
}

// Whether path is a sibling of kind what that a change of name reserved.
bool ownSibling(std::string_view home, std::string_view name, const std::string& path,
                std::string_view what) {
  // The path comes from journal text and replayInstall deletes it, so both its folder and the
  // owner in its file name have to match.
  return filepath::Dir(path) == PluginsDir(home) &&
         fileutil::SiblingOwner(filepath::Base(path), what) == name;
}

// The plugins folder itself gives "." and is refused, as is a path above or beside it. A folder
// named "..x" inside it passes, since only a whole ".." or a leading "../" is refused.
bool insidePlugins(std::string_view home, const std::string& path) {
  auto rel = filepath::Rel(PluginsDir(home), path);
  return rel && *rel != "." && *rel != ".." && !rel->starts_with("../");
}

// An inode number is unique only within one file system, so the device is compared too. A rename
// keeps both, which lets the pair follow the folder from staging to the root.
bool sameIdentity(const struct stat& st, const Json& id) {
  return id.is_object() && id.value("dev", uint64_t{0}) == static_cast<uint64_t>(st.st_dev) &&
         id.value("ino", uint64_t{0}) == static_cast<uint64_t>(st.st_ino);
}

// The journal goes last, so a crash on the way here repeats the whole removal. Repeating is fine
// for the record, as Remove reports no error when the name has none.
Error replayRemoval(std::string_view home, std::string_view name, const Json& j) {
  TRY(Remove(home, name));
  if (j.contains("folders") && j["folders"].is_array()) {
    for (const Json& f : j["folders"]) {
      // A bad entry is skipped rather than failing the replay, so the other folders still go and
      // the journal is still cleared.
      if (!f.is_string() || !insidePlugins(home, f.get<std::string>())) continue;
      TRY(fileutil::RemoveTreeAtomically(f.get<std::string>(), name, kRemovingSibling));
    }
  }
  return ClearJournal(home, name);
}

// The staged package reached the root when the root is the very file staging was:
// the install is then finished (its record written), else rolled back (the staged
// package, wherever the rename left it, deleted; the root holds the old one).
Error replayInstall(std::string_view home, std::string_view name, const Json& j) {
  const std::string staging = j.value("staging", "");
  // A staging path that is not this name's own drops the journal with nothing moved, recorded or
  // deleted.
  if (!ownSibling(home, name, staging, kStagingSibling)) return ClearJournal(home, name);
  const std::string root = InstallRoot(home, name);
  auto st = fileutil::LstatIdentity(root);
  // If the journal holds inode 70 and the root has inode 70 on the same device, the move happened.
  // If the root still has inode 42, or cannot be examined, it counts as not moved.
  const bool activated = st && j.contains("staged") && sameIdentity(*st, j["staged"]);
  if (activated) {
    const Json r = j.contains("record") && j["record"].is_object() ? j["record"] : Json::object();
    // A record for a different name is not written. The write comes before the journal is cleared,
    // so a crash between the two only writes the same record again.
    if (r.value("name", "") == name) {
      TRY(Upsert(home, name, r.value("source", ""), r.value("root", ""), r.value("version", ""),
                 r.value("description", ""), r.value("manifestKind", ""), true));
    }
  }
  TRY(ClearJournal(home, name));
  return fileutil::RemoveTree(staging);
}

Error replayJournal(std::string_view home, std::string_view name) {
  auto text = pathaudit::ReadFile(journalPath(home, name));
  // No journal is the ordinary case. Another read error ends the recovery here, before the sweep
  // could delete a staged package whose journal was not read.
  if (!text) return fileutil::IsNotExist(text.error()) ? Error() : text.error();
  auto j = ParseJson(*text);
  // The strict write renames a whole journal into place, so anything else is not one.
  if (!j || !j->is_object()) return ClearJournal(home, name);
  if (j->value("op", "") == "remove") return replayRemoval(home, name, *j);
  return replayInstall(home, name, *j);
}

// The previous package an older build's replace may have left renamed aside.
Error restoreOrphanBackup(const std::string& root, const std::vector<std::string>& backups) {
  // A package already at the root wins over the backups, which are then left for the sweep to
  // delete.
  if (backups.empty() || TRY(occupied(root))) return {};
  // The backup renamed last is the package that stood at the root last.
  std::string newest;
  struct timespec newest_time {};
  for (const std::string& b : backups) {
    struct stat st;
    if (lstat(b.c_str(), &st) != 0) continue;
    // A rename normally updates the change time but not the modification time. Nanoseconds count
    // only when the seconds tie: 100 s and 5 ns is later than 99 s and 900 ns.
    if (newest.empty() || st.st_ctim.tv_sec > newest_time.tv_sec ||
        (st.st_ctim.tv_sec == newest_time.tv_sec && st.st_ctim.tv_nsec > newest_time.tv_nsec)) {
      newest = b;
      newest_time = st.st_ctim;
    }
  }
  return newest.empty() ? Error() : fileutil::RenameNoReplaceDurable(newest, root);
}

Error sweepLeftovers(std::string_view home, std::string_view name) {
  const std::string dir = PluginsDir(home);
  auto entries = pathaudit::ReadDir(dir);
  if (!entries) return fileutil::IsNotExist(entries.error()) ? Error() : entries.error();
  std::vector<std::string> backups;
  for (const pathaudit::DirEntry& e : *entries) {
    if (fileutil::SiblingOwner(e.name, kBackupSibling) == name)
      backups.push_back(filepath::Join(dir, e.name));
  }
  // This has to come before the loop below, which deletes the backups and would take the last copy
  // of the package with them.
  TRY(restoreOrphanBackup(InstallRoot(home, name), backups));
  // The listing was taken before the restore, so it still has the restored backup under its old
  // name. The delete goes by that old path and does not reach the root.
  for (const pathaudit::DirEntry& e : *entries) {
    for (std::string_view what : {kStagingSibling, kRemovingSibling, kBackupSibling}) {
      if (fileutil::SiblingOwner(e.name, what) == name)
        TRY(fileutil::RemoveTree(filepath::Join(dir, e.name)));
    }
  }
  // A journal write that died left only its temporary file.
  fileutil::detail::SweepStaleTempsIn(dir, fileutil::detail::StrictTempNames(journalName(name)));
  return {};
}

// Runs fn holding name's lock when nobody else holds it; false when somebody does.
Result<bool> tryWithNameLock(std::string_view home, std::string_view name, const std::function<Error()>& fn) {
  // The file the waiting lock takes, so that the two exclude each other.
  const std::string path = NameLockPath(home, name) + std::string(config::kConfigLockSuffix);
  // The lock is a local variable declared before fn runs, so it is held until fn has returned.
  fileutil::File lock = TRY(fileutil::TryLockFile(path));
  if (!lock.valid()) return false;
  TRY(fn());
  return true;
}

// The names with a journal or hidden siblings in the plugins folder.
Result<std::set<std::string>> namesToRecover(std::string_view home) {
  // A set, so a name with both a journal and siblings is recovered once.
  std::set<std::string> names;
  auto entries = pathaudit::ReadDir(PluginsDir(home));
  if (!entries) {
    if (fileutil::IsNotExist(entries.error())) return names;
    return Fail(entries.error());
  }
  for (const pathaudit::DirEntry& e : *entries) {
    for (std::string_view what : {kStagingSibling, kRemovingSibling, kBackupSibling}) {
      if (std::string owner = fileutil::SiblingOwner(e.name, what); !owner.empty()) names.insert(owner);
    }
    // ".fmt.intent" has 11 characters and the suffix 7, so 3 characters are taken from position 1:
    // "fmt". A bare ".intent" is too short to hold a name.
    if (e.name.size() > 1 + kJournalSuffix.size() && e.name.front() == '.' &&
        e.name.ends_with(kJournalSuffix))
      names.insert(e.name.substr(1, e.name.size() - 1 - kJournalSuffix.size()));
    // The temporary file of a journal write that died.
    const std::string temp = std::string(kJournalSuffix) + std::string(fileutil::detail::kStrictTempInfix);
    // For a temporary file of "fmt" the match is at 4, which gives the 3 characters "fmt". A match
    // at 1 would leave an empty name.
    if (const size_t at = e.name.find(temp); e.name.front() == '.' && at != std::string::npos && at > 1)
      names.insert(e.name.substr(1, at - 1));
  }
  return names;
}

}  // namespace

std::string NameLockPath(std::string_view home, std::string_view name) {
  return filepath::Join(PluginsDir(home), "." + std::string(name));
}

// Call this before ActivateStaged. After an exchange the staging path holds the old package, and
// the identity taken here would be that of the wrong folder.
Error JournalInstall(std::string_view home, std::string_view name, const std::string& staging,
                     const JournaledRecord& record) {
  const struct stat st = TRY(fileutil::LstatIdentity(staging));
  return writeJournal(home, name,
                      Json{{"op", "install"},
                           {"staging", staging},
                           {"staged", {{"dev", uint64_t(st.st_dev)}, {"ino", uint64_t(st.st_ino)}}},
                           {"record",
                            {{"name", record.name},
                             {"source", record.source},
                             {"root", record.root},
                             {"version", record.version},
                             {"description", record.description},
                             {"manifestKind", record.manifest_kind}}}});
}

// A name has a single journal path, so this takes the place of an install journal not yet
// recovered. Run RecoverName first.
Error JournalRemoval(std::string_view home, std::string_view name, const std::vector<std::string>& folders) {
  return writeJournal(home, name, Json{{"op", "remove"}, {"folders", folders}});
}

Error ClearJournal(std::string_view home, std::string_view name) {
  return fileutil::RemoveFileStrict(journalPath(home, name)).err;
}

// After an exchange the old package stands at staging, which is why committing deletes staging and
// rolling back exchanges once more.
Error ActivateStaged(const std::string& staging, const std::string& root, bool replaced) {
  return replaced ? fileutil::ExchangeDurable(staging, root)
                  : fileutil::RenameNoReplaceDurable(staging, root);
}

// Pass the same replaced value as to ActivateStaged. The move back comes before the journal is
// dropped; otherwise a crash between them would leave an unrecorded package at the root with no
// journal to finish it.
Error RollBackInstall(std::string_view home, std::string_view name, const std::string& staging,
                      bool replaced) {
  const std::string root = InstallRoot(home, name);
  TRY(replaced ? fileutil::ExchangeDurable(root, staging) : fileutil::RenameNoReplaceDurable(root, staging));
  TRY(ClearJournal(home, name));
  return fileutil::RemoveTree(staging);
}

// The record has to be written by now, because once the journal is gone no replay can write it.
Error CommitInstall(std::string_view home, std::string_view name, const std::string& staging) {
  TRY(ClearJournal(home, name));
  return fileutil::RemoveTree(staging);
}

Error RecoverName(std::string_view home, std::string_view name) {
  TRY(replayJournal(home, name));
  return sweepLeftovers(home, name);
}

std::vector<std::string> RecoverInterrupted(std::string_view home) {
  // Only a home that names one place: a relative one would be read against whatever
  // the working directory is.
  if (!filepath::IsAbs(home)) return {};
  std::vector<std::string> warnings;
  auto names = namesToRecover(home);
  if (!names) return {Sprintf("recover interrupted plugin installs: %v", names.error())};
  for (const std::string& name : *names) {
    // These names were cut out of file names, so one that cannot be a plugin name is passed over
    // without a warning.
    if (!IsValidName(name)) continue;
    auto done = tryWithNameLock(home, name, [&] { return RecoverName(home, name); });
    // This tests for an error, not for the value. A lock held elsewhere gives a successful false
    // and so no warning.
    if (!done)
      warnings.push_back(Sprintf("recover interrupted install of plugin %q: %v", name, done.error()));
  }
  return warnings;
}

}  // namespace kestrune::pluginpkg
