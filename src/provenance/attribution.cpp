#include "provenance/attribution.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "provenance/classify.h"
#include "provenance/paths.h"

namespace kestrune::provenance {
namespace {

using checkpoint::FileSnap;
using checkpoint::JournalView;
using checkpoint::WriteReceipt;

// One file while the journal is walked. The latest receipt and the earliest
// snapshot point into the journal and are copied only once, at the end.
struct accumulatedFile {
  FileState state;
  std::vector<int64_t> turns;
  const WriteReceipt* latest = nullptr;
  const FileSnap* earliest = nullptr;
  bool hunk_history_discontinuous = false;
};

class Accumulation {
 public:
  explicit Accumulation(std::string_view root) : root_(root) {}

  // The file path names, created on first sight; null when it names none.
  accumulatedFile* at(std::string_view path) {
    if (isNormalizedPath(path)) return lookup(path);
    std::string key = normalizeCandidatePath(root_, path);
    return key.empty() ? nullptr : lookup(key);
  }

  void addSnapshots(const checkpoint::Checkpoint& cp) {
    for (const FileSnap& snap : cp.files) {
      accumulatedFile* file = at(snap.path);
      if (file == nullptr) continue;
      file->turns.push_back(cp.turn);
      if (file->earliest == nullptr) file->earliest = &snap;
    }
  }

  // The receipt, filed under turn, becomes the latest of each file it names; a file
  // named twice by one receipt counts once.
  void addReceipt(const WriteReceipt& receipt, int64_t turn) {
    const bool discontinues = detail::receiptDiscontinuesHunkHistory(receipt);
    accumulatedFile* first = nullptr;
    std::vector<accumulatedFile*> others;  // most receipts name one file
    forEachReceiptMember(receipt, [&](std::string_view member) {
      accumulatedFile* file = at(member);
      if (file == nullptr || file == first || std::find(others.begin(), others.end(), file) != others.end())
        return;
      if (first == nullptr) {
        first = file;
      } else {
        others.push_back(file);
      }
      file->turns.push_back(turn);
      file->hunk_history_discontinuous = file->hunk_history_discontinuous || discontinues;
      file->latest = &receipt;
    });
  }

  // The files in ascending byte order of path.
  std::vector<accumulatedFile*> sorted() {
    std::vector<accumulatedFile*> out;
    out.reserve(files_.size());
    for (auto& [path, file] : files_) out.push_back(&file);
    std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->state.path < b->state.path; });
    return out;
  }

 private:
  accumulatedFile* lookup(std::string_view key) {
    auto it = files_.find(key);
    if (it != files_.end()) return &it->second;
    it = files_.emplace(std::string(key), accumulatedFile{}).first;
    it->second.state.path = key;
    it->second.state.observation.state = kObservationUnknown;
    return &it->second;
  }

  struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::string_view root_;
  std::unordered_map<std::string, accumulatedFile, PathHash, std::equal_to<>> files_;
};

CurrentObservation normalizedObservation(const CurrentObservation& observed) {
  if (observed.state == kObservationPresent) {
    CurrentObservation out = observed;
    out.fingerprint.exists = true;
    return out;
  }
  if (observed.state == kObservationMissing) return {std::string(kObservationMissing), {}};
  return {std::string(kObservationUnknown), {}};
}

void walkJournal(Accumulation& acc, const JournalView& journal) {
  bool checkpoint_receipts = false;
  for (const checkpoint::Checkpoint& cp : journal.turns) {
    acc.addSnapshots(cp);
    // A receipt counts for the turn whose checkpoint holds it, whatever turn it
    // claims.
    for (const WriteReceipt& receipt : cp.receipts) acc.addReceipt(receipt, cp.turn);
    checkpoint_receipts = checkpoint_receipts || !cp.receipts.empty();
  }
  // The journal-level list is only for journals whose checkpoints carry none: it
  // repeats theirs otherwise.
  if (!checkpoint_receipts) {
    for (const WriteReceipt& receipt : journal.receipts) acc.addReceipt(receipt, receipt.turn);
  }
}

FileState finish(accumulatedFile& file, const JournalView& journal) {
  FileState& state = file.state;
  std::sort(file.turns.begin(), file.turns.end());
  file.turns.erase(std::unique(file.turns.begin(), file.turns.end()), file.turns.end());
  state.turns = std::move(file.turns);
  if (file.earliest != nullptr) {
    state.earliest_before = *file.earliest;
    state.earliest_before->path = state.path;
  }
  if (file.latest != nullptr) detail::classifyLatestBarrier(state, *file.latest, journal);
  detail::classifyHunkEligibility(state, file.latest, file.hunk_history_discontinuous,
                                  journal.history_complete);
  if (state.git) {
    if (state.sources.empty()) state.attribution_reason = "git-only";
    state.sources.emplace_back(kSourceGit);
  }
  if (state.sources.empty()) {
    state.sources = {std::string(kSourceExternal)};
    state.attribution_reason = journal.history_complete ? "no-writer-receipt" : "history-incomplete";
  }
  return std::move(state);
}

}  // namespace

std::vector<FileState> ClassifyObserved(const std::map<std::string, CurrentObservation>& current,
                                        const std::map<std::string, GitState>& git,
                                        const JournalView& journal) {
  Accumulation acc(journal.root);
  walkJournal(acc, journal);
  for (const auto& [path, observed] : current) {
    if (accumulatedFile* file = acc.at(path)) {
      file->state.observation = normalizedObservation(observed);
      file->state.current = file->state.observation.fingerprint;
    }
  }
  for (const auto& [path, status] : git) {
    if (accumulatedFile* file = acc.at(path)) file->state.git = status;
  }
  std::vector<accumulatedFile*> files = acc.sorted();
  std::vector<FileState> out;
  out.reserve(files.size());
  for (accumulatedFile* file : files) out.push_back(finish(*file, journal));
  return out;
}

}  // namespace kestrune::provenance
