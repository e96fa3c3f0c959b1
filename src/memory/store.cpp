/*
 * Keeps memories as files in a global and a project directory, each with its own index, and lets
 * the global one win when both hold a name. Save and Archive share one order: lock the visited
 * directories, finish any change left pending, record the new change, touch files and indexes,
 * remove the record last. The listing methods skip what they cannot load instead of reporting it.
 * A Store holds just two paths and a clock pointer; the state itself is on disk.
 */
#include "memory/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/filepath.h"
#include "base/hash.h"
#include "base/strings.h"
#include "fileutil/atomic_write.h"
#include "fileutil/mkdir.h"
#include "fileutil/os_error.h"
#include "memory/archive.h"
#include "memory/index_file.h"
#include "memory/memory_file.h"
#include "memory/paths.h"
#include "memory/pending.h"
#include "memory/store_changes.h"
#include "memory/text.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::memory {
namespace {

using detail::absOf;

Error noStore() {
  return Error::New(std::string(detail::kNoStoreText));
}

// The directories every walk visits: global first, then project; one when they are
// the same or the global one is unset.
std::vector<std::string> visited(const Store& s) {
  std::vector<std::string> dirs;
  if (!s.global_dir.empty() && !(!s.dir.empty() && detail::sameDir(s.global_dir, s.dir))) {
    dirs.push_back(s.global_dir);
  }
  if (!s.dir.empty()) dirs.push_back(s.dir);
  return dirs;
}

Time nowOf(const Store& s) {
  return (s.clock != nullptr ? *s.clock : SystemClock()).Now();
}

bool isMemoryFile(const pathaudit::DirEntry& e) {
  return !e.IsDir() && e.name != detail::kIndexName && strings::HasSuffix(e.name, ".md");
}

}  // namespace

Type NormalizeType(std::string_view type) {
  std::string t = strings::ToLower(strings::TrimSpace(type));
  for (std::string_view known : {kTypeUser, kTypeFeedback, kTypeProject, kTypeReference}) {
    if (t == known) return t;
  }
  return std::string(kTypeProject);
}

Store StoreFor(std::string_view user_dir, std::string_view cwd) {
  Store s;
  if (user_dir.empty()) return s;
  std::string workspace = absOf(cwd);
  // Makes the path a single directory name, as in "/w/app" to "-w-app".
  for (char& c : workspace) {
    if (c == '/' || c == '\\' || c == ':') c = '-';
  }
  s.dir = filepath::Join(user_dir, "projects", workspace, "memory");
  s.global_dir = filepath::Join(user_dir, "memory", "global");
  return s;
}

// Compares exactly, so the caller normalises the type first, as Save does. Without a global
// directory, user and feedback memories go to the project one.
std::string Store::DirFor(std::string_view type) const {
  if (!global_dir.empty() && (type == kTypeUser || type == kTypeFeedback)) return global_dir;
  return dir;
}

std::string Store::Index() const {
  std::map<std::string, std::string> lines;
  for (const std::string& d : visited(*this)) {
    auto read = detail::readIndexLines(d);
    if (!read) continue;
    for (std::string& line : *read) {
      std::string name = detail::indexNameOf(line);
      if (!name.empty()) lines.try_emplace(std::move(name), std::move(line));
    }
  }
  std::string out;
  for (const auto& [name, line] : lines) out += line + "\n";
  return out;
}

std::string Store::Path(std::string_view name) const {
  std::string file = detail::slug(name) + ".md";
  for (const std::string& d : visited(*this)) {
    auto joined = detail::safeJoin(d, file);
    if (!joined) continue;
    struct stat st {};
    if (::lstat(joined->c_str(), &st) == 0) return *joined;
  }
  auto fallback = detail::safeJoin(dir, file);
  return fallback ? *fallback : std::string();
}

Error Store::Recover() const {
  std::vector<std::string> dirs = visited(*this);
  auto locks = detail::lockVisited(dirs);
  if (!locks) return locks.error();
  return detail::finishAllPending(dirs, nowOf(*this));
}

PathResult Store::Save(const Memory& m) const {
  Type type = NormalizeType(m.type);
  std::string target = DirFor(type);
  if (target.empty()) return {"", noStore()};
  if (strings::TrimSpace(m.name).empty()) return {"", Error::New("memory needs a name")};
  std::string slug_name = detail::slug(m.name);
  if (slug_name.empty()) return {"", Error::New("memory name needs at least one letter or digit")};
  // Comes before locking because lockVisited passes over a directory that does not exist; a first
  // save would otherwise write without a lock on its target.
  if (Error err = fileutil::MkdirAllPath(target, 0755)) return {"", err};
  auto path = detail::safeJoin(target, slug_name + ".md");
  if (!path) return {"", path.error()};
  std::vector<std::string> dirs = visited(*this);
  auto locks = detail::lockVisited(dirs);
  if (!locks) return {"", locks.error()};
  if (Error err = detail::finishAllPending(dirs, nowOf(*this))) return {"", err};
  // Rendered once, so the recorded hash and the bytes written agree; recovery compares that hash
  // with the file to tell whether the save took effect.
  std::string text = detail::render(m, slug_name);
  // The same memory may live on in the other directory from before a change of type.
  auto copies = detail::copiesOf(dirs, slug_name, target);
  if (!copies) return {"", copies.error()};
  std::string pending_dir = detail::pendingDirOf(dirs);
  detail::PendingChange change{slug_name, detail::PendingFile{target, Sha256Hex(text)}, std::move(*copies)};
  if (Error err = detail::writePending(pending_dir, change)) return {"", err};
  // This write decides the change. After a kill before it, recovery finds another hash or no file
  // and drops the save; after a kill behind it, recovery completes the archiving and the index.
  if (Error err = fileutil::AtomicWriteFile(*path, text, 0644)) {
    (void)detail::removePending(pending_dir);
    return {"", err};
  }
  // From here on an error returns the path, since the body is saved, and leaves the record for the
  // next Save, Archive or Recover to finish.
  if (Error err = detail::reindexIn(target, slug_name, detail::indexLine(m.title, slug_name, m.description))) {
    return {*path, err};
  }
  // A memory first saved as "project" and now as "user" has its project copy archived here.
  // Because the new file is written first, a kill in between does not leave the memory without an
  // active copy.
  for (const auto& copy : change.archive) {
    if (auto moved = detail::archiveStep(copy.dir, slug_name, nowOf(*this)); !moved) return {*path, moved.error()};
  }
  return {*path, detail::removePending(pending_dir)};
}

PathResult Store::Archive(std::string_view name) const {
  std::vector<std::string> dirs = visited(*this);
  if (dirs.empty()) return {"", noStore()};
  std::string slug_name = detail::slug(name);
  if (slug_name.empty()) return {"", Error::New("memory needs a name")};
  auto locks = detail::lockVisited(dirs);
  if (!locks) return {"", locks.error()};
  if (Error err = detail::finishAllPending(dirs, nowOf(*this))) return {"", err};
  // The empty keep excludes no directory, so both copies are found, and so is an index line whose
  // file is gone.
  auto copies = detail::copiesOf(dirs, slug_name, "");
  if (!copies) return {"", copies.error()};
  if (copies->empty()) return {"", {}};
  // Recorded first: a kill between the directories must not leave the other copy,
  // an older body of the memory, active on its own.
  std::string pending_dir = detail::pendingDirOf(dirs);
  if (Error err = detail::writePending(pending_dir, {slug_name, std::nullopt, *copies})) return {"", err};
  std::string last;
  for (const auto& copy : *copies) {
    auto moved = detail::archiveStep(copy.dir, slug_name, nowOf(*this));
    if (!moved) return {"", moved.error()};
    // A directory that held just an index line gives "", which must not replace the path of a file
    // already moved. With two moved files the project one is returned, as it comes last.
    if (!moved->empty()) last = *moved;
  }
  return {last, detail::removePending(pending_dir)};
}

std::vector<Memory> Store::List() const {
  std::vector<Memory> out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& d : visited(*this)) {
    auto entries = pathaudit::ReadDir(d);
    if (!entries) continue;
    for (const pathaudit::DirEntry& e : *entries) {
      if (!isMemoryFile(e)) continue;
      auto m = detail::loadMemory(filepath::Join(d, e.name));
      // Duplicates go by the name of the loaded memory, not the file name. A file that does not
      // load never reaches seen, so a broken global file does not hide the project copy.
      if (!m || !seen.insert(m->name).second) continue;
      out.push_back(std::move(*m));
    }
  }
  std::sort(out.begin(), out.end(), [](const Memory& a, const Memory& b) { return a.name < b.name; });
  return out;
}

std::vector<ArchivedMemory> Store::ListArchived() const {
  std::vector<ArchivedMemory> out;
  for (const std::string& d : visited(*this)) {
    std::string archive = filepath::Join(d, detail::kArchiveDir);
    auto entries = pathaudit::ReadDir(archive);
    if (!entries) continue;
    for (const pathaudit::DirEntry& e : *entries) {
      if (e.IsDir() || !strings::HasSuffix(e.name, ".md")) continue;
      std::string path = filepath::Join(archive, e.name);
      auto m = detail::loadMemory(path);
      if (!m) continue;
      ArchivedMemory a;
      static_cast<Memory&>(a) = std::move(*m);
      a.path = path;
      // The time in the file name comes first, and the modification time stands in when the name
      // gives none. If neither can be had, archived_at keeps its default.
      if (auto t = detail::archiveTimeFromName(e.name)) {
        a.archived_at = *t;
      } else if (auto info = pathaudit::Stat(path)) {
        a.archived_at = Time::Unix(info->mod_time.tv_sec, info->mod_time.tv_nsec);
      }
      out.push_back(std::move(a));
    }
  }
  // Archived files are not merged by name, so one name can appear several times; the path gives
  // those of equal time a fixed order.
  std::sort(out.begin(), out.end(), [](const ArchivedMemory& a, const ArchivedMemory& b) {
    if (!a.archived_at.Equal(b.archived_at)) return a.archived_at.After(b.archived_at);
    if (a.name != b.name) return a.name < b.name;
    return a.path < b.path;
  });
  return out;
}

}  // namespace kestrune::memory
