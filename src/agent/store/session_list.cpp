#include "agent/store/session_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <optional>

#include "agent/store/session_store_files.h"
#include "agent/store/session_store_io.h"
#include "agent/transcript/handoff.h"
#include "base/filepath.h"
#include "base/parallel.h"
#include "base/strings.h"
#include "fileutil/file.h"
#include "fileutil/os_error.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::agent {
namespace {

// A listing's sidecars are shared out to its threads this many at a time, on no
// more than this many threads: past four, on a busy machine, starting and waiting
// for the threads cost more than the reads they take over.
constexpr size_t kSidecarBatch = 32;
constexpr size_t kMaxSidecarThreads = 4;

bool unsafeFilenameRune(char32_t r) {
  return r < 32 || r == '"' || r == '*' || r == '/' || r == ':' || r == '<' || r == '>' || r == '?' ||
         r == '\\' || r == '|';
}

struct Candidate {
  std::string path;
  std::string name;
  Time mod_time;
  bool marker_elsewhere = false;  // its cleanup marker does not lie beside it
};

// The directory of a listing, open for looking up the names of its entries: each
// lookup then walks one name instead of the whole path. Where it cannot be opened,
// the paths are looked up whole.
class ListedDir {
 public:
  explicit ListedDir(const std::string& dir) {
    if (auto opened = fileutil::File::Open(dir, O_RDONLY | O_DIRECTORY)) dir_ = std::move(*opened);
  }

  int fd() const { return dir_.valid() ? dir_.fd() : AT_FDCWD; }
  // What to look up through fd() for the entry name at path.
  const char* Lookup(const std::string& name, const std::string& path) const {
    return dir_.valid() ? name.c_str() : path.c_str();
  }

 private:
  fileutil::File dir_;
};

// The modification time of c, which its lookup fails for a file that is gone.
bool statCandidate(const ListedDir& at, Candidate& c) {
  struct stat st {};
  if (::fstatat(at.fd(), at.Lookup(c.name, c.path), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  c.mod_time = Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).UTC();
  return true;
}

// The entries of dir a listing looks at, by name: session files and cleanup markers.
// A directory of many sessions holds several side files per session, which are
// neither kept nor sorted. Read through the directory open as at where it is, else as
// pathaudit::ReadDir reads it, whose errors it gives either way.
Result<std::vector<pathaudit::DirEntry>> readSessionEntries(const ListedDir& at, const std::string& dir) {
  const int fd = at.fd() == AT_FDCWD ? -1 : ::fcntl(at.fd(), F_DUPFD_CLOEXEC, 0);
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (d == nullptr) {
    if (fd >= 0) ::close(fd);
    return pathaudit::ReadDir(dir);
  }
  // The copy shares its offset with at's descriptor, which only ever looks names up.
  ::rewinddir(d);
  std::vector<pathaudit::DirEntry> out;
  for (;;) {
    errno = 0;
    const struct dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return Fail(fileutil::PathError("readdirent", dir, err));
      break;
    }
    const std::string_view name = ent->d_name;
    // A name from the directory holds no separator: its extension is ".jsonl" exactly
    // when it ends so.
    if (!name.ends_with(".jsonl") && !name.ends_with(".cleanup-pending.json")) continue;
    mode_t type = 0;
    switch (ent->d_type) {
      case DT_DIR: type = S_IFDIR; break;
      case DT_UNKNOWN:
        if (struct stat st {}; ::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
          type = st.st_mode & S_IFMT;
        break;
      default: type = S_IFREG;  // anything but a directory counts the same here
    }
    out.push_back({std::string(name), type});
  }
  std::sort(out.begin(), out.end(),
            [](const pathaudit::DirEntry& a, const pathaudit::DirEntry& b) { return a.name < b.name; });
  return out;
}

// The visible ".jsonl" files of dir that are not directories and, with stat_each, can
// be stat'ed (else the caller stats those it needs the time of), by name. With
// keep_elsewhere, those whose cleanup marker lies outside dir are kept, marked, for
// the caller to look at their marker.
Result<std::vector<Candidate>> listCandidates(std::string_view dir_in, const ListedDir& at, bool stat_each,
                                              bool keep_elsewhere = false) {
  std::string dir(dir_in);
  auto entries = readSessionEntries(at, dir);
  if (!entries) {
    if (fileutil::IsNotExist(entries.error())) return std::vector<Candidate>{};
    return Fail(entries.error());
  }
  // A session's cleanup marker lies beside it: one the listing does not hold did not
  // exist when the directory was read, so only listed markers are looked at on disk.
  auto listed = [&](const std::string& name) {
    auto it = std::lower_bound(entries->begin(), entries->end(), name,
                               [](const pathaudit::DirEntry& e, const std::string& n) { return e.name < n; });
    return it != entries->end() && it->name == name;
  };
  // Each path is the directory's part, joined and cleaned once, and the entry's name:
  // a name from the directory is one plain component (no separator, never "." or
  // ".." with its extension), which cleaning neither changes nor lets reach back.
  const std::string probe = filepath::Join(dir, "x");
  const std::string_view prefix = std::string_view(probe).substr(0, probe.size() - 1);
  std::vector<Candidate> out;
  for (const auto& entry : *entries) {
    if (entry.IsDir() || !entry.name.ends_with(".jsonl")) continue;
    std::string path;
    path.reserve(prefix.size() + entry.name.size());
    path.append(prefix).append(entry.name);
    Candidate c{std::move(path), entry.name, Time{}};
    if (stat_each && !statCandidate(at, c)) continue;
    // A path that is its own trimmed self has its marker beside it, under the same
    // directory part: only a path with leading blanks needs the marker's own path
    // joined again to tell.
    const std::string marker = CleanupPendingPath(c.path);
    std::string marker_name;
    if (strings::TrimSpace(c.path).size() == c.path.size()) {
      marker_name = marker.substr(c.path.size() - c.name.size());
    } else {
      marker_name = filepath::Base(marker);
      c.marker_elsewhere = marker != filepath::Join(dir, marker_name);
    }
    if (c.marker_elsewhere ? !keep_elsewhere && !IsVisibleSession(c.path)
                           : listed(marker_name) && !IsVisibleSession(c.path))
      continue;
    out.push_back(std::move(c));
  }
  return out;
}

SessionInfo infoFromOrder(SessionOrderInfo&& o) {
  return SessionInfo{std::move(o.path),
                     o.created_at,
                     o.last_activity_at,
                     o.mod_time,
                     std::move(o.preview),
                     o.turns,
                     std::move(o.scope),
                     std::move(o.workspace_root),
                     std::move(o.topic_id),
                     std::move(o.topic_title),
                     std::move(o.custom_title),
                     o.recovered,
                     std::move(o.recovery_reason),
                     std::move(o.recovery_digest),
                     std::move(o.parent_id)};
}

}  // namespace

std::string safeSessionFilenameComponent(std::string_view text, size_t max) {
  std::string out;
  size_t units = 0;
  std::string_view rest = strings::TrimSpace(text);
  while (!rest.empty()) {
    auto [r, size] = strings::DecodeRune(rest);
    size_t width = r > 0xFFFF ? 2 : 1;
    if (units + width > max) break;
    units += width;
    if (unsafeFilenameRune(r)) {
      out += '-';
    } else {
      out.append(rest.substr(0, size));
    }
    rest.remove_prefix(size);
  }
  out = std::string(strings::TrimRight(out, ". "));
  return out.empty() ? "session" : out;
}

std::string NewSessionPath(std::string_view dir, std::string_view name) {
  auto f = SystemClock().Now().UTC().Fields();
  std::string stamp = Sprintf("%04d%02d%02d-%02d%02d%02d.%09d", f.year, f.month, f.day, f.hour, f.minute,
                              f.second, f.nanosecond);
  return filepath::Join(std::string(dir), Sprintf("%s-%s.jsonl", stamp, safeSessionFilenameComponent(name)));
}

std::string ContinueSessionPath(std::string_view existing, std::string_view dir, std::string_view name) {
  if (!existing.empty()) return std::string(existing);
  if (!dir.empty()) return NewSessionPath(dir, name);
  return "";
}

std::string truncatePreview(std::string_view text) {
  if (strings::RuneCount(text) <= 80) return std::string(text);
  std::string out;
  size_t pos = 0;
  for (int i = 0; i < 77; ++i) pos += strings::DecodeRune(text, pos).size;
  out.assign(text.substr(0, pos));
  out += "…";
  return out;
}

namespace {

// Adds one message to a running preview.
void previewStep(SessionPreviewInfo& info, const provider::Message& m) {
  if (m.role != provider::kRoleUser) return;
  ++info.turns;
  if (!info.preview.empty()) return;
  info.preview = truncatePreview(UserPreviewText(m.content));
}

}  // namespace

SessionPreviewInfo SessionPreviewFromMessages(const Messages& messages) {
  SessionPreviewInfo info;
  for (const auto& m : messages) previewStep(info, m);
  return info;
}

SessionPreviewInfo previewSession(std::string_view path) {
  SessionPreviewInfo info;
  auto data = detail::readWholeFile(std::string(path));
  if (!data) return info;
  (void)forEachSessionMessage(*data, [&](provider::Message&& m) {
    previewStep(info, m);
    return true;
  });
  return info;
}

bool IsVisibleSession(std::string_view path) {
  return !strings::TrimSpace(path).empty() && !IsCleanupPending(path);
}

namespace {

// The order entry of candidate c from its sidecar as loaded, whose texts it takes;
// none when the session is left out. The file's own time stands in for a time its
// sidecar lacks; with both at hand it is not looked at, a file gone meanwhile is then
// left to its readers.
std::optional<SessionOrderInfo> orderInfoOf(const ListedDir& at, Candidate& c,
                                            Result<LoadedBranchMeta>&& loaded) {
  const bool found = loaded && loaded->found;
  if ((!found || loaded->meta.created_at.IsZero() || loaded->meta.updated_at.IsZero()) &&
      !statCandidate(at, c))
    return std::nullopt;
  SessionOrderInfo info;
  info.path = c.path;
  info.created_at = c.mod_time;
  info.last_activity_at = c.mod_time;
  info.scope = "global";
  if (found) {
    BranchMeta& m = loaded->meta;
    if (!m.created_at.IsZero()) info.created_at = m.created_at;
    if (!m.updated_at.IsZero()) info.last_activity_at = m.updated_at;
    info.scope = m.DefaultScope();
    info.workspace_root = std::move(m.workspace_root);
    info.topic_id = std::move(m.topic_id);
    info.topic_title = std::move(m.topic_title);
    info.custom_title = std::move(m.custom_title);
    info.recovered = m.recovered;
    info.recovery_reason = std::move(m.recovery_reason);
    info.recovery_digest = std::move(m.recovery_digest);
    info.parent_id = std::move(m.parent_id);
    info.turns = m.turns;
    info.preview = std::move(m.preview);
    info.schema_version = m.schema_version;
  }
  info.mod_time = info.last_activity_at;
  return info;
}

// Newest activity first, equal times by path.
bool orderNewer(const SessionOrderInfo& a, const SessionOrderInfo& b) {
  if (!a.last_activity_at.Equal(b.last_activity_at)) return a.last_activity_at.After(b.last_activity_at);
  return a.path < b.path;
}

// The entries are large: their positions are sorted, and each entry moves once.
void sortOrder(std::vector<SessionOrderInfo>& out) {
  std::vector<size_t> order(out.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return orderNewer(out[a], out[b]); });
  std::vector<SessionOrderInfo> sorted;
  sorted.reserve(out.size());
  for (size_t i : order) sorted.push_back(std::move(out[i]));
  out = std::move(sorted);
}

}  // namespace

Result<std::vector<SessionOrderInfo>> ListSessionOrder(std::string_view dir) {
  const ListedDir at{std::string(dir)};
  auto candidates = TRY(listCandidates(dir, at, false));
  std::vector<SessionOrderInfo> out;
  out.reserve(candidates.size());
  for (auto& c : candidates) {
    if (auto info = orderInfoOf(at, c, LoadBranchMetaAt(at.fd(), c.path))) out.push_back(std::move(*info));
  }
  sortOrder(out);
  return out;
}

SessionOrderCache::FileStatus SessionOrderCache::StatusOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).UnixNano(),
          Time::Unix(st.st_ctim.tv_sec, st.st_ctim.tv_nsec).UnixNano()};
}

Result<const SessionOrderCache::KeptDir*> SessionOrderCache::Refresh(const std::string& dir) {
  last_reads_ = 0;
  last_read_entries_ = false;
  // Taken before any status is looked at: a sidecar or a directory whose change time
  // is not clearly before it may change again within the same tick of the file
  // system's clock.
  const Time settled = clock_.Now().Add(-kSessionOrderSettle);
  auto settledAt = [&](const struct stat& st) { return Time::Unix(st.st_ctim.tv_sec, st.st_ctim.tv_nsec).Before(settled); };
  const ListedDir at{dir};
  KeptDir& kept_dir = dirs_[dir];
  kept_dir.listed = ++calls_;
  // The status of the directory open now, looked at before its entries are read: a
  // change while they are read then shows as a changed status next time.
  std::optional<FileStatus> dir_status;
  bool dir_settled = false;
  if (struct stat st {}; at.fd() != AT_FDCWD && ::fstat(at.fd(), &st) == 0) {
    dir_status = StatusOf(st);
    dir_settled = settledAt(st);
  }
  bool same_slots = dir_status && kept_dir.status == dir_status;
  if (!same_slots) {
    auto candidates = listCandidates(dir, at, false, true);
    if (!candidates) {
      dirs_.erase(dir);
      return Fail(candidates.error());
    }
    last_read_entries_ = true;
    // Both lists are by name: what was kept of a name still listed goes along.
    std::vector<Slot> slots;
    slots.reserve(candidates->size());
    auto before = kept_dir.slots.begin();
    same_slots = candidates->size() == kept_dir.slots.size();
    for (auto& c : *candidates) {
      Slot slot{std::move(c.name), std::move(c.path), "", c.marker_elsewhere, std::nullopt, std::nullopt};
      slot.sidecar = at.fd() == AT_FDCWD ? BranchMetaPath(slot.path) : slot.name + ".meta";
      while (before != kept_dir.slots.end() && before->name < slot.name) ++before;
      if (before != kept_dir.slots.end() && before->name == slot.name && before->kept) {
        slot.kept = before->kept;
        slot.info = std::move(before->info);
      } else if (before == kept_dir.slots.end() || before->name != slot.name) {
        same_slots = false;
      }
      slots.push_back(std::move(slot));
    }
    kept_dir.slots = std::move(slots);
  }
  kept_dir.status = dir_settled ? dir_status : std::nullopt;

  // Each slot is looked at on its own, on several threads when there are many: the
  // first listing of a process reads every sidecar, whose system calls alone cost as
  // much as a fifth of reading every transcript. What they found is then gathered
  // here in the slots' order, so the listing is the same however they ran.
  struct Looked {
    bool listed = false;   // in the order now
    bool read = false;     // its sidecar read (or tried) rather than kept
    bool counted = false;  // read, or failed to, and was there
    bool kept = false;     // read and kept for the next listing
  };
  std::vector<Looked> looked(kept_dir.slots.size());
  auto look = [&](size_t i) {
    Slot& slot = kept_dir.slots[i];
    Looked& out = looked[i];
    if (slot.marker_elsewhere && !IsVisibleSession(slot.path)) return;
    if (slot.kept) {
      struct stat st {};
      if (::fstatat(at.fd(), slot.sidecar.c_str(), &st, 0) == 0 && StatusOf(st) == *slot.kept) {
        out.listed = true;
        return;
      }
      slot.kept.reset();
    }
    out.read = true;
    struct stat st {};
    auto loaded = LoadBranchMetaAt(at.fd(), slot.path, &st);
    out.counted = loaded ? loaded->found : !fileutil::IsNotExist(loaded.error());
    // Kept is only what came from the sidecar alone, read once it had settled; the rest
    // is worked out again each time, as ListSessionOrder does.
    const bool from_sidecar =
        loaded && loaded->found && !loaded->meta.created_at.IsZero() && !loaded->meta.updated_at.IsZero();
    Candidate c{slot.path, slot.name, Time{}, slot.marker_elsewhere};
    slot.info = orderInfoOf(at, c, std::move(loaded));
    if (slot.info && from_sidecar && settledAt(st)) {
      slot.kept = StatusOf(st);
      out.kept = true;
    }
    out.listed = slot.info.has_value();
  };
  // Only when many sidecars must be read: a status each for a kept listing costs
  // less than starting a thread.
  size_t to_read = 0;
  for (const Slot& slot : kept_dir.slots) to_read += slot.kept ? 0 : 1;
  if (to_read >= kParallelReads) {
    ParallelFor(kept_dir.slots.size(), kSidecarBatch, kMaxSidecarThreads, look);
  } else {
    for (size_t i = 0; i < kept_dir.slots.size(); ++i) look(i);
  }

  bool unchanged = same_slots && kept_dir.order_kept;
  bool all_kept = true;
  // The slots listed now, by name; sorted only when something changed.
  std::vector<size_t> order;
  order.reserve(kept_dir.slots.size());
  for (size_t i = 0; i < kept_dir.slots.size(); ++i) {
    const Looked& l = looked[i];
    // Such a marker comes and goes without the directory changing.
    if (kept_dir.slots[i].marker_elsewhere) unchanged = all_kept = false;
    if (l.read) {
      unchanged = false;
      if (l.counted) ++last_reads_;
      if (!l.kept) all_kept = false;
    }
    if (l.listed) order.push_back(i);
  }
  if (!unchanged) {
    const std::vector<Slot>& slots = kept_dir.slots;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return orderNewer(*slots[a].info, *slots[b].info); });
    kept_dir.order = std::move(order);
    kept_dir.order_kept = all_kept;
  }
  if (dirs_.size() > kMaxDirs) {
    auto oldest = dirs_.begin();
    for (auto it = dirs_.begin(); it != dirs_.end(); ++it)
      if (it->second.listed < oldest->second.listed) oldest = it;
    dirs_.erase(oldest);
  }
  return &dirs_.find(dir)->second;
}

Result<std::vector<SessionOrderInfo>> SessionOrderCache::List(std::string_view dir) {
  std::lock_guard lock(mu_);
  const KeptDir& kept = *TRY(Refresh(std::string(dir)));
  std::vector<SessionOrderInfo> out;
  out.reserve(kept.order.size());
  for (size_t i : kept.order) out.push_back(*kept.slots[i].info);
  return out;
}

Result<std::vector<std::string>> SessionOrderCache::ListPaths(std::string_view dir) {
  std::lock_guard lock(mu_);
  const KeptDir& kept = *TRY(Refresh(std::string(dir)));
  std::vector<std::string> out;
  out.reserve(kept.order.size());
  for (size_t i : kept.order) out.push_back(kept.slots[i].path);
  return out;
}

size_t SessionOrderCache::LastReads() const {
  std::lock_guard lock(mu_);
  return last_reads_;
}

bool SessionOrderCache::LastReadEntries() const {
  std::lock_guard lock(mu_);
  return last_read_entries_;
}

Result<std::vector<SessionInfo>> ListSessions(std::string_view dir) {
  auto order = TRY(ListSessionOrder(dir));
  std::vector<SessionInfo> out;
  for (auto& entry : order) {
    if (entry.schema_version <= 0) {
      auto computed = previewSession(entry.path);
      entry.preview = computed.preview;
      entry.turns = computed.turns;
      (void)UpdateSessionMeta(entry.path, "", computed.preview, computed.turns, false);
    }
    if (entry.turns == 0) continue;
    out.push_back(infoFromOrder(std::move(entry)));
  }
  return out;
}

Result<std::vector<BranchInfo>> ListBranches(std::string_view dir) {
  const ListedDir at{std::string(dir)};
  auto candidates = TRY(listCandidates(dir, at, true));
  std::vector<BranchInfo> out;
  for (auto& c : candidates) {
    auto preview = previewSession(c.path);
    if (preview.turns == 0) continue;
    auto loaded = LoadBranchMeta(c.path);
    if (!loaded) continue;
    BranchInfo info;
    if (loaded->found) {
      info.meta = std::move(loaded->meta);
    } else {
      info.meta.id = BranchID(c.path);
      info.meta.created_at = c.mod_time;
      info.meta.updated_at = c.mod_time;
    }
    if (info.meta.id.empty()) info.meta.id = BranchID(c.path);
    info.path = c.path;
    info.mod_time = c.mod_time;
    info.preview = preview.preview;
    info.turns = preview.turns;
    out.push_back(std::move(info));
  }
  std::stable_sort(out.begin(), out.end(), [](const BranchInfo& a, const BranchInfo& b) {
    if (!a.meta.created_at.Equal(b.meta.created_at)) return a.meta.created_at.Before(b.meta.created_at);
    return a.meta.id < b.meta.id;
  });
  return out;
}

}  // namespace kestrune::agent
