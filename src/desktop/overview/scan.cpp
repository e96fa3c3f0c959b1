// The two passes of a scan, the reading of each session's artifacts within the
// budgets, and the later check of a stored fingerprint.
#include "desktop/overview/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "base/filepath.h"
#include "base/hash.h"
#include "base/strings.h"

namespace kestrune::desktop::overview {
namespace {

// Ends a walk at the entry limit; never leaves this file.
const Error kErrScanStopped = Error::New("settings overview walk stopped");

struct ScanArtifact {
  SettingsOverviewArtifactKind kind = SettingsOverviewArtifactKind::kNone;
  std::string path;
  size_t visit = 0;  // its entry's number in listing order: the manifest index finds the entry
  std::optional<struct stat> info;
  Error info_err;
  size_t name_at = 0;  // where the entry's own name starts in path; 0: not known
};

struct ScanCandidate {
  std::string key;  // root identity, NUL, relative identity
  size_t root_size = 0;  // of the root identity in key
  std::string_view root_identity() const { return std::string_view(key).substr(0, root_size); }
  std::string_view relative_identity() const { return std::string_view(key).substr(root_size + 1); }
  std::optional<ScanArtifact> meta;
  std::optional<ScanArtifact> telemetry;
  std::optional<ScanArtifact> cleanup;
};

// Candidates where they were made, in blocks of 32: one is large (three artifacts
// with their status), so a deque, whose blocks hold 512 bytes, would allocate and
// free a block for each.
class ScanCandidates {
 public:
  ScanCandidate& emplace_back() {
    if (size_ % kBlock == 0) blocks_.push_back(std::make_unique<ScanCandidate[]>(kBlock));
    ++size_;
    return back();
  }
  size_t size() const { return size_; }
  ScanCandidate& back() { return (*this)[size_ - 1]; }
  ScanCandidate& operator[](size_t i) { return blocks_[i / kBlock][i % kBlock]; }
  const ScanCandidate& operator[](size_t i) const { return blocks_[i / kBlock][i % kBlock]; }

 private:
  static constexpr size_t kBlock = 32;
  std::vector<std::unique_ptr<ScanCandidate[]>> blocks_;
  size_t size_ = 0;
};

struct ScanPass {
  SettingsOverviewManifest manifest;
  // They stay where they were listed, never moved, and are visited through order.
  ScanCandidates candidates;
  std::vector<uint32_t> order;  // of candidates, by candidate key in byte order
  bool stopped = false;
  // A confirming pass that listed, in the same order, entries equal to the expected
  // manifest's: it built no manifest of its own.
  bool matched = false;
};

// The first eight bytes of a name (zeros past its end) as a number that orders like
// them: names whose numbers differ order as the numbers do, so most comparisons of a
// sort need not look at the names. Equal numbers say nothing (a shorter name and one
// with NUL bytes there look alike); the names are compared then.
uint64_t ScanNamePrefix(std::string_view name) {
  unsigned char bytes[8] = {};
  if (!name.empty()) std::memcpy(bytes, name.data(), std::min(name.size(), sizeof bytes));
  uint64_t v = 0;
  for (const unsigned char b : bytes) v = (v << 8) | b;
  return v;
}

// The positions of items sorted by rank, then by name (bytes), given for each
// position: the sort moves small keys, each holding its name's first bytes, instead
// of comparing names through the positions.
template <class Name>
std::vector<uint32_t> ScanOrderByRankAndName(const std::vector<uint32_t>& rank, const Name& name) {
  struct Key {
    uint64_t prefix;
    uint32_t rank;
    uint32_t at;
  };
  std::vector<Key> keys(rank.size());
  for (uint32_t i = 0; i < keys.size(); ++i) keys[i] = {ScanNamePrefix(name(i)), rank[i], i};
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return name(a.at) < name(b.at);
  });
  std::vector<uint32_t> order(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].at;
  return order;
}

// Orders items by a permutation (order[i]: the position of the item to go to i), so
// each item moves once; position_of, when given, tells where each item went.
template <class T>
void ScanApplyOrder(std::vector<T>& items, const std::vector<uint32_t>& order,
                    std::vector<size_t>* position_of = nullptr) {
  std::vector<T> sorted;
  sorted.reserve(items.size());
  if (position_of != nullptr) position_of->assign(items.size(), 0);
  for (size_t i = 0; i < order.size(); ++i) {
    sorted.push_back(std::move(items[order[i]]));
    if (position_of != nullptr) (*position_of)[order[i]] = i;
  }
  items = std::move(sorted);
}

// For each item, the byte order rank of its root identity among the distinct ones.
// Items of one root come together and share a long identity, so sorting by rank and
// then by name spares comparing that identity over and over. Sets *nul when an
// identity holds a NUL byte (then rank and name do not order like the joined key).
template <class Items, class Identity>
std::vector<uint32_t> ScanRootRanks(const Items& items, Identity identity, bool* nul) {
  std::vector<uint32_t> group(items.size());
  std::vector<std::string_view> distinct;
  std::unordered_map<std::string_view, uint32_t> group_of;
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string_view id = identity(items[i]);
    if (i > 0 && id == distinct[group[i - 1]]) {
      group[i] = group[i - 1];
      continue;
    }
    const auto [at, added] = group_of.try_emplace(id, static_cast<uint32_t>(distinct.size()));
    if (added) {
      distinct.push_back(id);
      if (id.find('\0') != std::string_view::npos) *nul = true;
    }
    group[i] = at->second;
  }
  std::vector<uint32_t> by_name(distinct.size());
  for (uint32_t g = 0; g < by_name.size(); ++g) by_name[g] = g;
  std::sort(by_name.begin(), by_name.end(),
            [&](uint32_t a, uint32_t b) { return distinct[a] < distinct[b]; });
  std::vector<uint32_t> rank_of_group(distinct.size());
  for (uint32_t r = 0; r < by_name.size(); ++r) rank_of_group[by_name[r]] = r;
  for (uint32_t& g : group) g = rank_of_group[g];
  return group;
}

int64_t ScanModUnixNano(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + static_cast<int64_t>(st.st_mtim.tv_nsec);
}

struct ScanContext {
  const SettingsOverviewScanOps& ops;
  SettingsOverviewOpener open;  // unset: the program's, given the listing's status
  SettingsOverviewSameFile same;

  explicit ScanContext(const SettingsOverviewScanOps& o)
      : ops(o),
        open(o.open),
        same(o.same_file ? o.same_file : SettingsOverviewSameFile(SameSettingsOverviewFile)) {}

  Error Walk(SettingsOverviewScanPhase phase, const std::vector<SettingsOverviewRoot>& roots,
             const SettingsOverviewEntryVisitor& visit) const {
    return ops.walk ? ops.walk(phase, roots, visit)
                    : WalkSettingsOverviewDirectoryEntries(phase, roots, visit);
  }
};

// A listing of the roots as a manifest (sorted) and, when collecting, the candidates.
// A confirming pass given the collected manifest as expected first compares entry by
// entry in listing order, which an unchanged folder repeats, and builds and sorts a
// manifest of its own only from the first entry that differs.
Result<ScanPass> CollectSettingsOverviewManifest(const ScanContext& ctx, SettingsOverviewScanPhase phase,
                                                 const std::vector<SettingsOverviewRoot>& roots,
                                                 const SettingsOverviewManifest* expected = nullptr) {
  ScanPass pass;
  int64_t visited = 0;
  const bool collecting = phase == SettingsOverviewScanPhase::kCollecting;
  size_t matched = 0;  // entries equal to expected's, in listing order
  bool diverged = collecting || expected == nullptr;
  // Builds the entries that matched, as they were listed.
  const auto diverge = [&] {
    diverged = true;
    for (size_t i = 0; i < matched; ++i)
      pass.manifest.entries.push_back(expected->entries[expected->index[i]]);
  };
  // Candidate key (a view of the candidate's own, which is never moved) ->
  // place in pass.candidates.
  std::unordered_map<std::string_view, size_t> candidate_at;
  std::string key;  // reused: most entries share a candidate
  // The last root's path and whether joining a plain name to it needs no cleaning:
  // the root's entries come one after another, and Clean costs more than the join.
  std::string joined_root;
  bool joined_root_clean = false;
  const auto join = [&](const std::string& root_path, std::string_view name) {
    if (root_path != joined_root || joined_root.empty()) {
      joined_root = root_path;
      joined_root_clean = !root_path.empty() && root_path != "." && filepath::Clean(root_path) == root_path;
    }
    // A clean root (not ".") and a plain name (no separator, not "." or "..") join
    // into a clean path, which is what Join returns for them.
    if (!joined_root_clean || name.empty() || name == "." || name == ".." ||
        name.find('/') != std::string_view::npos) {
      return filepath::Join(root_path, name);
    }
    std::string path;
    const bool slash = root_path.back() != '/';  // only "/" ends in one
    path.reserve(root_path.size() + slash + name.size());
    path.append(root_path);
    if (slash) path.push_back('/');
    path.append(name);
    return path;
  };
  const SettingsOverviewEntryVisitor visit = [&](const SettingsOverviewRoot& root, std::string_view name,
                                                 const SettingsOverviewEntryStat& stat) -> Error {
    if (visited >= kSettingsOverviewMaxEntries) {
      pass.stopped = true;
      return kErrScanStopped;
    }
    ++visited;
    SettingsOverviewClassifiedName classified = ClassifySettingsOverviewEntry(name);
    if (classified.kind == SettingsOverviewArtifactKind::kNone) return {};
    Result<struct stat> st = stat ? stat() : Result<struct stat>(Fail(kErrSourceUnreadable));
    if (!diverged) {
      // As SameSettingsOverviewManifest compares two entries.
      const SettingsOverviewManifestEntry* e =
          matched < expected->index.size() ? &expected->entries[expected->index[matched]] : nullptr;
      if (e != nullptr && e->kind == classified.kind && e->relative_name == name &&
          e->root_identity == root.identity && e->identity.has_value() == st.has_value() &&
          (st ? SameSettingsOverviewFile(*e->identity, *st) && e->size == st->st_size &&
                    e->mod_unix_nano == ScanModUnixNano(*st)
              : e->size == 0 && e->mod_unix_nano == 0)) {
        ++matched;
        return {};
      }
      diverge();
    }
    SettingsOverviewManifestEntry entry;
    entry.root_identity = root.identity;
    entry.relative_name = std::string(name);
    entry.kind = classified.kind;
    Error info_err;
    if (st) {
      entry.identity = *st;
      entry.size = st->st_size;
      entry.mod_unix_nano = ScanModUnixNano(*st);
      if (!S_ISREG(st->st_mode)) info_err = kErrSourceUnreadable;
    } else {
      info_err = st.error();
    }
    if (collecting) {
      ScanArtifact artifact{classified.kind, join(root.path, name), pass.manifest.entries.size(),
                            entry.identity, info_err};
      const size_t name_at = artifact.path.size() - std::min(artifact.path.size(), name.size());
      if (name_at > 0 && artifact.path[name_at - 1] == '/' &&
          std::string_view(artifact.path).substr(name_at) == name)
        artifact.name_at = name_at;
      const std::string& relative = SettingsOverviewRelativeIdentity(classified);
      key.assign(root.identity);
      key.push_back('\0');
      key.append(relative);
      auto found = candidate_at.find(key);
      if (found == candidate_at.end()) {
        ScanCandidate& fresh = pass.candidates.emplace_back();
        fresh.key = key;
        fresh.root_size = root.identity.size();
        found = candidate_at.emplace(fresh.key, pass.candidates.size() - 1).first;
      }
      ScanCandidate& c = pass.candidates[found->second];
      switch (classified.kind) {
        case SettingsOverviewArtifactKind::kMeta:
          c.meta = std::move(artifact);
          break;
        case SettingsOverviewArtifactKind::kTelemetry:
          c.telemetry = std::move(artifact);
          break;
        default:
          c.cleanup = std::move(artifact);
          break;
      }
    }
    pass.manifest.entries.push_back(std::move(entry));
    return {};
  };
  Error err = ctx.Walk(phase, roots, visit);
  if (err && !(pass.stopped && err.Is(kErrScanStopped))) return Fail(err);
  if (!diverged) {
    if (!pass.stopped && matched == expected->index.size()) {
      pass.matched = true;
      return pass;
    }
    diverge();
  }
  bool nul = false;
  const std::vector<uint32_t> entry_rank =
      ScanRootRanks(pass.manifest.entries, [](const SettingsOverviewManifestEntry& e) -> std::string_view {
        return e.root_identity;
      }, &nul);
  const std::vector<SettingsOverviewManifestEntry>& entries = pass.manifest.entries;
  ScanApplyOrder(pass.manifest.entries,  // root identity, then name
                 ScanOrderByRankAndName(entry_rank,
                                        [&](uint32_t i) -> std::string_view { return entries[i].relative_name; }),
                 collecting ? &pass.manifest.index : nullptr);
  if (collecting) {
    nul = false;
    const std::vector<uint32_t> rank =
        ScanRootRanks(pass.candidates, [](const ScanCandidate& c) { return c.root_identity(); }, &nul);
    const ScanCandidates& c = pass.candidates;
    if (nul) {  // rank and name would not order like the joined key: the keys whole
      pass.order.resize(c.size());
      for (uint32_t i = 0; i < pass.order.size(); ++i) pass.order[i] = i;
      std::sort(pass.order.begin(), pass.order.end(), [&](uint32_t a, uint32_t b) { return c[a].key < c[b].key; });
    } else {  // by candidate key
      pass.order = ScanOrderByRankAndName(rank, [&](uint32_t i) { return c[i].relative_identity(); });
    }
  }
  return pass;
}

// Sorted by identity, without blanks and repeats; more than 64 is reported, not cut.
std::vector<SettingsOverviewRoot> SortedScanRoots(const std::vector<SettingsOverviewRoot>& roots,
                                                  bool* over) {
  std::vector<SettingsOverviewRoot> out;
  for (const SettingsOverviewRoot& r : roots) {
    if (!r.identity.empty()) out.push_back(r);
  }
  std::stable_sort(out.begin(), out.end(), [](const SettingsOverviewRoot& a, const SettingsOverviewRoot& b) {
    return a.identity < b.identity;
  });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const SettingsOverviewRoot& a, const SettingsOverviewRoot& b) {
                          return a.identity == b.identity;
                        }),
            out.end());
  *over = out.size() > kSettingsOverviewMaxRoots;
  return out;
}

// The budgets and the manifest that one scan's reads share.
class ScanReader {
 public:
  ScanReader(const ScanContext& ctx, const std::vector<SettingsOverviewRoot>& roots,
             SettingsOverviewManifest& manifest, int64_t& bytes)
      : ctx_(ctx), roots_(roots), manifest_(manifest), bytes_(bytes) {}
  ~ScanReader() {
    if (dir_fd_ >= 0) ::close(dir_fd_);
  }
  ScanReader(const ScanReader&) = delete;
  ScanReader& operator=(const ScanReader&) = delete;

  SettingsOverviewManifestEntry* Entry(const ScanArtifact& a) {
    return a.visit < manifest_.index.size() ? &manifest_.entries[manifest_.index[a.visit]] : nullptr;
  }

  void Mark(const std::optional<ScanArtifact>& a) {
    if (!a) return;
    if (SettingsOverviewManifestEntry* e = Entry(*a)) e->contributes = true;
  }

  // The checks before an open and the options that tie the open to the listing.
  Result<SettingsOverviewReaderOptions> Options(const std::optional<ScanArtifact>& artifact,
                                                std::string_view root_identity) {
    if (!artifact || artifact->info_err || !artifact->info) return Fail(kErrSourceUnreadable);
    const struct stat listed = *artifact->info;
    if (listed.st_size < 0) return Fail(kErrInvalidRecord);
    if (listed.st_size > kSettingsOverviewMaxSourceBytes) return Fail(kErrSourceOversize);
    if (listed.st_size > kSettingsOverviewMaxScanBytes - bytes_) return Fail(kErrByteLimit);
    bytes_ += listed.st_size;
    SettingsOverviewReaderOptions options;
    // The functions below hold one or two pointers, small enough to be held without
    // an allocation; the artifact lives as long as the scan's candidates.
    const ScanArtifact* listing = &*artifact;
    if (ctx_.open) {
      options.open = ctx_.open;
    } else {
      // The listing took the entry's status without following a link a moment ago:
      // the open is checked against it (the same file, still regular, of that size),
      // so a status call of its own would only repeat it. The name is opened in its
      // root, held open while the root's candidates are read.
      const int dir = listing->name_at > 0 ? DirOf(root_identity) : -1;
      options.open = [listing, dir](const std::string& path, int64_t max_bytes) {
        if (dir < 0) return OpenSettingsOverviewListedSource(path, *listing->info, max_bytes);
        return OpenSettingsOverviewListedSource(path, *listing->info, max_bytes, dir,
                                                path.c_str() + listing->name_at);
      };
    }
    // The confirming listing after the reads compares every contributing file's
    // identity, size and modification time with what was opened, so a file that
    // changed while read fails the scan there; two more status calls per file here
    // would tell nothing new.
    options.recheck = false;
    options.verify_snapshot = [this, listing](const SettingsOverviewSourceSnapshot& snap) -> Error {
      const struct stat& listed = *listing->info;
      SettingsOverviewManifestEntry* entry = Entry(*listing);
      if (!ctx_.same(snap.identity, listed) || snap.size != listed.st_size ||
          snap.mod_unix_nano != ScanModUnixNano(listed)) {
        return kErrSourceChanged;
      }
      if (entry != nullptr) {
        entry->identity = snap.identity;
        entry->file_id = snap.file_id;
        entry->file_id_known = snap.file_id_known;
        entry->size = snap.size;
        entry->mod_unix_nano = snap.mod_unix_nano;
      }
      return {};
    };
    return options;
  }

  template <class R>
  Result<R> Read(const std::optional<ScanArtifact>& artifact, std::string_view root_identity,
                 Result<R> (*reader)(const std::string&, const SettingsOverviewReaderOptions&)) {
    const SettingsOverviewReaderOptions options = TRY(Options(artifact, root_identity));
    return reader(artifact->path, options);
  }

  // Opens without decoding, as a read would, for the fingerprint check.
  Error Hydrate(const std::optional<ScanArtifact>& artifact, std::string_view root_identity) {
    const SettingsOverviewReaderOptions options = TRY(Options(artifact, root_identity));
    auto opened = options.open(artifact->path, kSettingsOverviewMaxSourceBytes);
    if (!opened || !*opened) return kErrSourceChanged;
    std::unique_ptr<SettingsOverviewSource> source = std::move(*opened);
    Error err = options.verify_snapshot(source->Snapshot());
    if (!err) err = source->Recheck();
    const Error closed = source->Close();
    return err ? err : closed;
  }

 private:
  // The root's directory, opened when its first candidate is read (candidates come
  // root by root), or -1 to open by the whole path: a root that cannot be opened, or
  // that is no longer the directory the roots named (its files then fail to match
  // their listing, as they would by path).
  int DirOf(std::string_view identity) {
    if (dir_known_ && identity == dir_identity_) return dir_fd_;
    if (dir_fd_ >= 0) ::close(dir_fd_);
    dir_fd_ = -1;
    dir_known_ = true;
    dir_identity_.assign(identity);
    for (const SettingsOverviewRoot& root : roots_) {
      if (root.identity != identity) continue;
      const int fd = ::open(root.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      struct stat st {};
      if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) &&
          SameSettingsOverviewFile(st, root.info)) {
        dir_fd_ = fd;
      } else if (fd >= 0) {
        ::close(fd);
      }
      break;
    }
    return dir_fd_;
  }

  const ScanContext& ctx_;
  const std::vector<SettingsOverviewRoot>& roots_;
  SettingsOverviewManifest& manifest_;
  int64_t& bytes_;
  std::string dir_identity_;
  bool dir_known_ = false;
  int dir_fd_ = -1;
};

SettingsOverviewRecordMeta SanitizeSettingsOverviewRecordMeta(const ScanCandidate& c,
                                                              const SettingsOverviewMetaRecord& m) {
  SettingsOverviewRecordMeta out;
  out.created_at = m.created_at;
  out.recovered = m.recovered;
  const std::string_view parent = strings::TrimSpace(m.parent_id);
  const std::string_view digest = strings::TrimSpace(m.recovery_digest);
  if (m.recovered && !parent.empty() && !digest.empty()) {
    std::string input = "recovery";
    for (std::string_view part : {c.root_identity(), parent, digest}) {
      input.push_back('\0');
      input.append(part);
    }
    out.recovery_hash = Sha256Bytes(input);
    out.identity_known = true;
  }
  return out;
}

// input: a buffer the caller keeps from session to session.
std::array<uint8_t, 32> ScanSessionKey(const ScanCandidate& c, std::string& input) {
  input.assign("session");
  input.push_back('\0');
  input += c.root_identity();
  input.push_back('\0');
  input += c.relative_identity();
  return Sha256Bytes(input);
}

Error ProcessSettingsOverviewCandidates(ScanPass& pass, ScanReader& reader,
                                        SettingsOverviewScanResult& result, std::vector<std::string>& reasons,
                                        const SettingsOverviewConsume& consume) {
  std::string key_input;
  for (const uint32_t at : pass.order) {
    const ScanCandidate& c = pass.candidates[at];
    if (c.cleanup) {
      if (!c.meta) continue;
      reader.Mark(c.cleanup);
      auto marker = reader.Read(c.cleanup, c.root_identity(), &ReadSettingsOverviewCleanupMarkerWithOptions);
      if (!marker) {
        if (marker.error().Is(kErrSourceChanged)) return kErrSourceChanged;
        reasons.push_back(SettingsOverviewReasonForError(marker.error()));
        if (!marker.error().Is(kErrByteLimit)) ++result.skipped_records;
      }
      continue;
    }
    if (!c.meta) continue;
    if (result.sessions_admitted >= kSettingsOverviewMaxSessions) {
      reasons.emplace_back("record_limit");
      break;
    }
    ++result.sessions_admitted;
    reader.Mark(c.meta);
    reader.Mark(c.telemetry);
    SettingsOverviewSessionRecord record;
    record.session_key = ScanSessionKey(c, key_input);
    bool skipped = false;
    bool budget = false;
    const auto failed = [&](const Error& err) -> Error {
      if (err.Is(kErrSourceChanged)) return kErrSourceChanged;
      reasons.push_back(SettingsOverviewReasonForError(err));
      if (err.Is(kErrByteLimit)) {
        budget = true;
      } else {
        skipped = true;
      }
      return {};
    };
    record.meta_state = 2;
    if (auto meta = reader.Read(c.meta, c.root_identity(), &ReadSettingsOverviewMetaWithOptions)) {
      record.meta = SanitizeSettingsOverviewRecordMeta(c, *meta);
      record.meta_state = 1;
    } else if (Error err = failed(meta.error())) {
      return err;
    }
    if (!budget && c.telemetry) {
      record.telemetry_state = 2;
      if (auto tel = reader.Read(c.telemetry, c.root_identity(), &ReadSettingsOverviewTelemetryWithOptions)) {
        record.telemetry = std::move(*tel);
        record.telemetry_state = 1;
      } else if (Error err = failed(tel.error())) {
        return err;
      }
    }
    if (skipped) {
      ++result.skipped_records;
      record.source_skipped = true;
    }
    if (record.meta || record.telemetry) {
      if (Error err = consume(record)) return err;
    }
    if (budget) break;
  }
  return {};
}

// The contributions a processing would mark, without reading anything.
void MarkSettingsOverviewManifestCandidates(ScanPass& pass, ScanReader& reader) {
  int64_t sessions = 0;
  for (const uint32_t at : pass.order) {
    const ScanCandidate& c = pass.candidates[at];
    if (!c.meta) continue;
    if (c.cleanup) {
      reader.Mark(c.cleanup);
      continue;
    }
    if (sessions >= kSettingsOverviewMaxSessions) break;
    ++sessions;
    reader.Mark(c.meta);
    reader.Mark(c.telemetry);
  }
}

Error HydrateSettingsOverviewManifestCandidates(ScanPass& pass, ScanReader& reader) {
  int64_t sessions = 0;
  for (const uint32_t at : pass.order) {
    const ScanCandidate& c = pass.candidates[at];
    if (!c.meta) continue;
    if (c.cleanup) {
      TRY(reader.Hydrate(c.cleanup, c.root_identity()));
      continue;
    }
    if (sessions >= kSettingsOverviewMaxSessions) break;
    ++sessions;
    TRY(reader.Hydrate(c.meta, c.root_identity()));
    if (c.telemetry) TRY(reader.Hydrate(c.telemetry, c.root_identity()));
  }
  return {};
}

}  // namespace

Result<SettingsOverviewScanResult> DiscoverSettingsOverviewSources(
    const std::vector<SettingsOverviewRoot>& given, const SettingsOverviewConsume& consume,
    const SettingsOverviewScanOps& ops) {
  const ScanContext ctx(ops);
  SettingsOverviewScanResult result;
  std::vector<std::string> reasons;
  bool over = false;
  std::vector<SettingsOverviewRoot> roots = SortedScanRoots(given, &over);
  if (over) {
    roots.resize(kSettingsOverviewMaxRoots);
    reasons.emplace_back("root_limit");
  }
  ScanPass collected =
      TRY(CollectSettingsOverviewManifest(ctx, SettingsOverviewScanPhase::kCollecting, roots));
  if (collected.stopped) {
    reasons.emplace_back("entry_limit");
  } else {
    ScanReader reader(ctx, roots, collected.manifest, result.bytes_admitted);
    TRY(ProcessSettingsOverviewCandidates(collected, reader, result, reasons, consume));
  }
  const ScanPass confirmed = TRY(CollectSettingsOverviewManifest(
      ctx, SettingsOverviewScanPhase::kConfirming, roots, collected.stopped ? nullptr : &collected.manifest));
  if (collected.stopped != confirmed.stopped) return Fail(kErrSourceChanged);
  if (collected.stopped) {
    result.manifest = SettingsOverviewSourceManifest{FingerprintSettingsOverviewStamps({}), {}, false};
  } else {
    if (!confirmed.matched &&
        !SameSettingsOverviewManifest(collected.manifest.entries, confirmed.manifest.entries)) {
      return Fail(kErrSourceChanged);
    }
    result.manifest = collected.manifest.Pathless();
  }
  result.partial_reasons = NormalizeSettingsOverviewReasons(reasons);
  return result;
}

Error VerifySettingsOverviewManifestFingerprint(const std::vector<SettingsOverviewRoot>& given,
                                                const SettingsOverviewFingerprint& expected,
                                                const SettingsOverviewScanOps& ops) {
  const ScanContext ctx(ops);
  bool over = false;
  const std::vector<SettingsOverviewRoot> roots = SortedScanRoots(given, &over);
  if (over) return kErrSourceChanged;
  auto collected = CollectSettingsOverviewManifest(ctx, SettingsOverviewScanPhase::kCollecting, roots);
  if (!collected || collected->stopped) return kErrSourceChanged;
  int64_t bytes = 0;
  ScanReader reader(ctx, roots, collected->manifest, bytes);
  MarkSettingsOverviewManifestCandidates(*collected, reader);
  if (HydrateSettingsOverviewManifestCandidates(*collected, reader)) return kErrSourceChanged;
  auto confirmed = CollectSettingsOverviewManifest(ctx, SettingsOverviewScanPhase::kConfirming, roots,
                                                   &collected->manifest);
  if (!confirmed || confirmed->stopped) return kErrSourceChanged;
  if (!confirmed->matched &&
      !SameSettingsOverviewManifest(collected->manifest.entries, confirmed->manifest.entries))
    return kErrSourceChanged;
  const SettingsOverviewSourceManifest m = collected->manifest.Pathless();
  if (!m.persistable || m.fingerprint != expected) return kErrSourceChanged;
  return {};
}

}  // namespace kestrune::desktop::overview
