// Completing a manifest's sources: when the run whose window ends a manifest commits
// and committed runs of that same manifest cover every position alike, each source
// whose units are all covered, on the snapshot and asset it still has, counts as
// compiled.
#include <algorithm>
#include <map>
#include <set>

#include "knowledge/compile/manifest.h"
#include "knowledge/compile/runs.h"

namespace kestrune::knowledge::compile {

namespace {

// Decides which sources become fully compiled when the last window of a manifest commits, and
// returns the source upserts with their preconditions for the caller to commit. Runs of the same
// manifest are laid over one array of positions; a single gap means no mutations at all. The
// inputs are then grouped by source, and each source is checked against its current snapshot and
// asset before its coverage is raised. The steps share pointers into the list of runs, which must
// therefore stay unchanged once the positions are filled.
bool CompletionTakesPart(const KnowledgeCompilationRun& candidate, const KnowledgeCompilationRun& run) {
  if (candidate.manifest_hash != run.manifest_hash || candidate.source_watermark != run.source_watermark ||
      candidate.input_total != run.input_total) {
    return false;
  }
  // The completing run counts in whatever state it is, as its own commit is still to come; other
  // runs count only once committed.
  if (candidate.id != run.id && candidate.state != "committed") return false;
  // Positions are computed as input_start plus index, so the inputs must fill the window exactly:
  // a window from 4 to 6 needs two inputs, which take positions 4 and 5.
  return static_cast<int64_t>(candidate.inputs.size()) == candidate.input_end - candidate.input_start;
}

// The manifest's inputs by position, as the taking-part runs hold them; fewer than
// input_total when some position is still uncovered.
Result<std::vector<const CompilationSourceInput*>> CompletionSlots(std::span<const KnowledgeCompilationRun> runs,
                                                                   const KnowledgeCompilationRun& run) {
  std::vector<const CompilationSourceInput*> slots(run.input_total, nullptr);
  for (const KnowledgeCompilationRun& candidate : runs) {
    if (!CompletionTakesPart(candidate, run)) continue;
    for (size_t i = 0; i < candidate.inputs.size(); ++i) {
      const int64_t at = candidate.input_start + static_cast<int64_t>(i);
      if (at < 0 || at >= run.input_total)
        return Fail(Error::New("compilation run coverage is outside its exact manifest"));
      const CompilationSourceInput& input = candidate.inputs[i];
      // Runs may overlap, and the completing run can appear twice, once as stored and once as
      // passed in. A position held twice is accepted only if both inputs encode identically.
      if (slots[at] == nullptr) {
        slots[at] = &input;
      } else if (EncodeRecord(*slots[at]) != EncodeRecord(input)) {
        return Fail(Error::New("compilation runs disagree about an exact manifest input"));
      }
    }
  }
  return slots;
}

// Whether the inputs cover every unit of the source on the snapshot and asset it has now.
bool CompletionSourceComplete(std::span<const CompilationSourceInput* const> inputs, const Source& source,
                              const std::map<std::string, Snapshot, std::less<>>& latest) {
  // The first input sets the unit count and snapshot the others must match. The list must not be
  // empty, which holds because the caller creates a group only when adding an input to it.
  const int64_t count = inputs.front()->unit_count;
  const std::string& snapshot_id = inputs.front()->snapshot_id;
  const std::string asset_id = source.managed_asset ? source.managed_asset->id : std::string();
  std::set<int64_t> indexes;
  for (const CompilationSourceInput* input : inputs) {
    if (input->snapshot_id != snapshot_id || input->unit_count != count || input->unit_index < 0 ||
        input->unit_index >= count || input->asset_id != asset_id) {
      return false;
    }
    // A set, so a unit met twice counts once: with a count of 3, indexes 0, 1, 1 give a size of 2
    // and the source is not complete.
    indexes.insert(input->unit_index);
  }
  auto snap = latest.find(source.id);
  return count > 0 && static_cast<int64_t>(indexes.size()) == count && snap != latest.end() &&
         snap->second.id == snapshot_id;
}

void CompletionCover(Source& source, int64_t units, int64_t covered, const std::string& snapshot_id, const Time& now) {
  SourceCoverage& c = source.coverage;
  // Total and compiled units never go down here. From a total of 1, three covered units raise both
  // to 3 and mark the source compiled; from a total of 5 they give 3 of 5, and the status stays as
  // it was.
  c.units_total = std::max(c.units_total, units);
  c.units_readable = std::min(c.units_readable, c.units_total);
  if (c.units_compiled < covered) c.units_compiled = std::min(covered, c.units_total);
  if (c.units_compiled >= c.units_total) {
    source.processing_status = "compiled";
    source.last_compiled_snapshot_id = snapshot_id;
  }
  source.updated_at = now;
}

}  // namespace

Result<CompletionMutations> compilationSourceCompletionMutations(Service& service, const Time& now,
                                                                 const KnowledgeCompilationRun& run) {
  CompletionMutations out;
  // Any run but the one ending the manifest yields nothing. The test for a total below 1 also
  // keeps a negative number from becoming the size of the position array.
  if (run.input_end != run.input_total || run.input_total < 1 || run.inputs.empty()) return out;
  Store& store = service.store();
  std::vector<KnowledgeCompilationRun> runs = TRY(listDecoded<KnowledgeCompilationRun>(store, "compilation_run"));
  // Appended before the positions are computed, because growing the vector afterwards could move
  // the runs and leave the pointers dangling.
  runs.push_back(run);
  const std::vector<const CompilationSourceInput*> slots = TRY(CompletionSlots(runs, run));
  if (std::ranges::find(slots, nullptr) != slots.end()) return out;

  std::vector<Snapshot> snapshots = TRY(listDecoded<Snapshot>(store, "snapshot"));
  const std::unordered_set<std::string> blocked = TRY(service.blockedObjectIDs());
  const auto latest = latestCompilationSnapshots(snapshots, blocked);
  std::map<std::string, std::vector<const CompilationSourceInput*>, std::less<>> by_source;
  for (const CompilationSourceInput* input : slots) by_source[input->source_id].push_back(input);
  for (const auto& [source_id, inputs] : by_source) {
    Source source;
    const StoredObject read = TRY(store.Get("source", source_id, &source));
    // A source that is blocked, or whose snapshot or asset has moved on, is skipped without an
    // error, and the other sources can still complete.
    if (blocked.contains(source_id) || !CompletionSourceComplete(inputs, source, latest)) continue;
    std::set<int64_t> indexes;
    for (const CompilationSourceInput* input : inputs) indexes.insert(input->unit_index);
    CompletionCover(source, inputs.front()->unit_count, static_cast<int64_t>(indexes.size()),
                    inputs.front()->snapshot_id, now);
    out.mutations.push_back(TRY(NewUpsert("source", source_id, source)));
    // The hash is that of the source as read above, so the upsert built from that copy is tied to
    // the version it started from.
    out.preconditions.push_back({.type = "source", .id = source_id, .expected_hash = read.object_hash});
  }
  return out;
}

}  // namespace kestrune::knowledge::compile
