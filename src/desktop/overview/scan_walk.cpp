// The platform half of the scan: canonical roots, the directory walker, the names of
// the artifacts and the manifest's comparison and fingerprint.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/filepath.h"
#include "base/hash.h"
#include "base/strings.h"
#include "desktop/overview/scan.h"
#include "desktop/telemetry/sidecar_keys.h"

namespace kestrune::desktop::overview {
namespace {

// Turns configured paths into canonical roots without duplicates, then lists each root and hands
// every entry to a visitor. The stat taken when a root is made canonical travels with it, and the
// walk compares the opened directory to it, so a root replaced in between ends in
// kErrSourceChanged. The walk passes names on unclassified; the classifier, the manifest
// comparison and the fingerprint are separate functions that keep no state between calls.
struct WalkSuffix {
  std::string_view plain;
  SettingsOverviewArtifactKind kind;
};
// In the order they are tested: the telemetry ending also ends in ".json".
constexpr WalkSuffix kWalkSuffixes[] = {
    {".jsonl.telemetry.json", SettingsOverviewArtifactKind::kTelemetry},
    {".jsonl.meta", SettingsOverviewArtifactKind::kMeta},
    {".cleanup-pending.json", SettingsOverviewArtifactKind::kCleanup},
};

// Widened to 64 bits before the multiplication: 2 s and 5 ns give 2000000005.
int64_t WalkModUnixNano(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + static_cast<int64_t>(st.st_mtim.tv_nsec);
}

// The byte order is fixed by the shifts, not by the host, so a digest over these bytes does not
// depend on the machine: 0x0102 becomes 02 01 and six zero bytes.
void WalkAppendLittleEndian(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Closes the directory once; a failed close is the walk's error only when nothing
// else went wrong before.
class WalkDir {
 public:
  explicit WalkDir(DIR* dir) : dir_(dir) {}
  ~WalkDir() {
    // Covers the early returns of the walk; after Close() the pointer is null and nothing is
    // closed twice.
    if (dir_ != nullptr) ::closedir(dir_);
  }
  WalkDir(const WalkDir&) = delete;
  WalkDir& operator=(const WalkDir&) = delete;
  DIR* get() const { return dir_; }
  Error Close() {
    DIR* d = dir_;
    // Cleared before the close, so the destructor leaves the stream alone even when the close
    // fails. Close() may therefore be called only once.
    dir_ = nullptr;
    return ::closedir(d) == 0 ? Error{} : kErrSourceUnreadable;
  }

 private:
  DIR* dir_;
};

Error WalkOneRoot(const SettingsOverviewRoot& root, const SettingsOverviewEntryVisitor& visit) {
  const int fd = ::open(root.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return kErrSourceUnreadable;
  DIR* raw = ::fdopendir(fd);
  // A failed fdopendir leaves the descriptor with the caller. On success the stream owns it, and
  // closing it here as well would close it twice.
  if (raw == nullptr) {
    ::close(fd);
    return kErrSourceUnreadable;
  }
  WalkDir dir(raw);
  struct stat first {};
  if (::fstat(fd, &first) != 0 || !S_ISDIR(first.st_mode) || !SameSettingsOverviewFile(first, root.info)) {
    return kErrSourceChanged;
  }
  // The names of one batch, in strings kept from batch to batch: each is assigned
  // into the buffer it already has, so a listing allocates for its longest names only.
  std::vector<std::string> batch(kSettingsOverviewListBatch);
  // A batch is read in full before its names are visited. A directory whose names exactly fill one
  // batch takes a second, empty pass to find the end.
  for (bool done = false; !done;) {
    size_t count = 0;
    while (count < kSettingsOverviewListBatch) {
      // readdir returns null both at the end and on an error, and only errno tells them apart, so
      // a value left by an earlier call must not survive.
      errno = 0;
      const struct dirent* ent = ::readdir(dir.get());
      if (ent == nullptr) {
        if (errno != 0) return kErrSourceUnreadable;
        done = true;
        break;
      }
      const std::string_view name(ent->d_name);
      if (name == "." || name == "..") continue;
      // Copied because the next readdir may overwrite the entry.
      batch[count++].assign(name);
    }
    for (size_t k = 0; k < count; ++k) {
      const std::string& name = batch[k];
      // The visitor pays for a stat only if it calls this. It borrows the descriptor and the
      // batch's string, so it must not be kept after the visit. The lookup is relative to the open
      // directory, and a link is described itself, not its target.
      const SettingsOverviewEntryStat stat = [ fd, &name ]() -> Result<struct stat> {
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(kErrSourceUnreadable);
        return st;
      };
      if (Error err = visit(root, name, stat)) return err;
    }
  }
  struct stat after {};
  struct stat named {};
  // The listing counts only if the open directory kept its size and modification time and the path
  // still names it. lstat makes a link put in its place fail the test. The visitor has seen the
  // entries by then, so its results stand only when the walk returns no error.
  if (::fstat(fd, &after) != 0 || ::lstat(root.path.c_str(), &named) != 0 || !S_ISDIR(after.st_mode) ||
      !S_ISDIR(named.st_mode) || !SameSettingsOverviewFile(after, first) ||
      !SameSettingsOverviewFile(named, after) || after.st_size != first.st_size ||
      WalkModUnixNano(after) != WalkModUnixNano(first)) {
    return kErrSourceChanged;
  }
  return dir.Close();
}

}  // namespace

// Exact endings are tried first, so a name that matches one keeps its spelling even when fold_case
// is set: "Run.jsonl.meta" gives kMeta and "Run".
SettingsOverviewClassifiedName ClassifySettingsOverviewEntry(std::string_view name, bool fold_case) {
  for (const WalkSuffix& s : kWalkSuffixes) {
    if (strings::HasSuffix(name, s.plain))
      return {s.kind, std::string(name.substr(0, name.size() - s.plain.size()))};
  }
  if (!fold_case) return {};
  // Folding may change a name's length, so the base is cut from the folded name.
  const std::string folded = telemetry::StableSimpleFoldString(name);
  for (const WalkSuffix& s : kWalkSuffixes) {
    // Folded by the same function as the name, so both sides are compared in one form.
    const std::string suffix = telemetry::StableSimpleFoldString(s.plain);
    if (strings::HasSuffix(folded, suffix)) return {s.kind, folded.substr(0, folded.size() - suffix.size())};
  }
  return {};
}

// "s1.jsonl.meta" and "s1.jsonl.telemetry.json" both give "s1", which lets the artifacts of one
// session be matched; the kind is not part of the result.
std::string SettingsOverviewRelativeIdentity(const SettingsOverviewClassifiedName& classified) {
  // Telemetry and metadata endings already include ".jsonl"; the marker replaces it.
  return classified.base;
}

// Inode numbers are unique only within one device, so both must agree.
bool SameSettingsOverviewFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string SettingsOverviewManifestKey(std::string_view root_identity, std::string_view name) {
  std::string key(root_identity);
  // A file name cannot contain a zero byte, so "a" with "bc" and "ab" with "c" give different
  // keys.
  key.push_back('\0');
  key.append(name);
  return key;
}

// Entries are compared by position, so both manifests must be in the same order.
bool SameSettingsOverviewManifest(const std::vector<SettingsOverviewManifestEntry>& a,
                                  const std::vector<SettingsOverviewManifestEntry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const SettingsOverviewManifestEntry& x = a[i];
    const SettingsOverviewManifestEntry& y = b[i];
    if (x.root_identity != y.root_identity || x.relative_name != y.relative_name || x.kind != y.kind ||
        x.size != y.size || x.mod_unix_nano != y.mod_unix_nano) {
      return false;
    }
    // An identity known on one side only is a difference; past this line, one on the left implies
    // one on the right.
    if (x.identity.has_value() != y.identity.has_value()) return false;
    if (x.identity && !SameSettingsOverviewFile(*x.identity, *y.identity)) return false;
  }
  return true;
}

// The order of the stamps is part of the result, so callers must order them alike to compare
// fingerprints.
SettingsOverviewFingerprint FingerprintSettingsOverviewStamps(
    const std::vector<SettingsOverviewManifestStamp>& stamps) {
  Sha256Hasher h;
  std::string buf;
  for (const SettingsOverviewManifestStamp& s : stamps) {
    buf.assign(reinterpret_cast<const char*>(s.key_hash.data()), s.key_hash.size());
    buf.push_back(static_cast<char>(s.kind));
    if (s.file_id_known) {
      // The marker byte keeps a stamp without a file id distinct from one that has it.
      buf.push_back('\1');
      buf.append(reinterpret_cast<const char*>(s.file_id.data()), s.file_id.size());
    } else {
      buf.push_back('\0');
    }
    WalkAppendLittleEndian(buf, static_cast<uint64_t>(s.size));
    WalkAppendLittleEndian(buf, static_cast<uint64_t>(s.mod_unix_nano));
    h.Update(buf);
  }
  SettingsOverviewFingerprint out{};
  const std::string digest = h.Sum();
  std::memcpy(out.data(), digest.data(), out.size());
  return out;
}

Error WalkSettingsOverviewDirectoryEntries(SettingsOverviewScanPhase /*phase*/,
                                           const std::vector<SettingsOverviewRoot>& roots,
                                           const SettingsOverviewEntryVisitor& visit) {
  for (const SettingsOverviewRoot& root : roots) {
    // The first error ends the walk and leaves later roots unvisited.
    if (Error err = WalkOneRoot(root, visit)) return err;
  }
  return {};
}

std::pair<std::vector<SettingsOverviewRoot>, std::vector<std::string>> CanonicalSettingsOverviewRoots(
    const std::vector<std::string>& paths, const SettingsOverviewSameFile& same_file) {
  // The reference extends the life of the temporary chosen here to the end of the function.
  const SettingsOverviewSameFile& same =
      same_file ? same_file : SettingsOverviewSameFile(SameSettingsOverviewFile);
  std::vector<std::string> reasons;
  std::vector<SettingsOverviewRoot> found;
  for (const std::string& given : paths) {
    const std::string_view trimmed = strings::TrimSpace(given);
    if (trimmed.empty()) continue;
    Result<std::string> abs = filepath::Abs(trimmed);
    // A session folder the program knows but has not made yet (no session was ever
    // saved there) holds no sessions: nothing of the history is missing. A dangling
    // link or anything else that is there but cannot be listed still is unreadable.
    struct stat here {};
    if (abs && ::lstat(filepath::Clean(*abs).c_str(), &here) != 0 && errno == ENOENT) continue;
    // Each step runs only if the one before succeeded and otherwise passes its error on, so the
    // one test of again covers them all.
    Result<std::string> resolved = abs ? filepath::EvalSymlinks(filepath::Clean(*abs)) : abs;
    Result<std::string> again = resolved ? filepath::Abs(*resolved) : resolved;
    struct stat st {};
    if (!again || ::stat(filepath::Clean(*again).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      reasons.emplace_back("source_unreadable");
      continue;
    }
    SettingsOverviewRoot root;
    root.path = filepath::Clean(*again);
    root.identity = SettingsOverviewPathIdentityForPlatform(root.path);
    root.info = st;
    found.push_back(std::move(root));
  }
  // Sorted first, so which duplicate survives and which roots the limit cuts off do not depend on
  // the order the paths were given in.
  std::sort(found.begin(), found.end(), [](const SettingsOverviewRoot& a, const SettingsOverviewRoot& b) {
    return std::tie(a.identity, a.path) < std::tie(b.identity, b.path);
  });
  std::vector<SettingsOverviewRoot> kept;
  for (SettingsOverviewRoot& r : found) {
    const bool duplicate = std::any_of(kept.begin(), kept.end(), [&](const SettingsOverviewRoot& k) {
      return k.identity == r.identity || same(k.info, r.info);
    });
    if (duplicate) continue;
    // Tested after the duplicate check: with the list full and only duplicates left, no limit is
    // reported.
    if (kept.size() == kSettingsOverviewMaxRoots) {
      reasons.emplace_back("root_limit");
      break;
    }
    kept.push_back(std::move(r));
  }
  return {std::move(kept), NormalizeSettingsOverviewReasons(reasons)};
}

}  // namespace kestrune::desktop::overview
