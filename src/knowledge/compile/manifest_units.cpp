// The pieces a manifest is made of: latest snapshots, the project rule, text
// reliability, text, image and rendered-page units, and the rendered pages' checks.
#include <algorithm>
#include <set>

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "knowledge/compile/manifest.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/text_quality.h"
#include "knowledge/token_budget.h"

namespace kestrune::knowledge::compile {

// Keeps one snapshot per source, keyed by source id. The higher version wins, an equal version
// goes to the later observed_at, and a full tie keeps the one met first. Given versions 2, 3 and
// 3, the more recently observed 3 is returned.
std::map<std::string, Snapshot, std::less<>> latestCompilationSnapshots(
    std::span<const Snapshot> snapshots, const std::unordered_set<std::string>& blocked) {
  std::map<std::string, Snapshot, std::less<>> latest;
  for (const Snapshot& s : snapshots) {
    // A snapshot can be blocked by its own id or through its source. When just the newest snapshot
    // is blocked, the next highest version takes its place instead of the source dropping out.
    if (blocked.contains(s.id) || blocked.contains(s.source_id)) continue;
    auto it = latest.find(s.source_id);
    if (it == latest.end()) {
      latest.emplace(s.source_id, s);
      continue;
    }
    const Snapshot& kept = it->second;
    if (s.version > kept.version || (s.version == kept.version && s.observed_at.After(kept.observed_at))) {
      it->second = s;
    }
  }
  return latest;
}

// A blank project id sets no restriction. Otherwise an explicit project id on the source decides
// first, and the workspace root is consulted just for sources that carry no project ids at all.
bool compilationProjectAllows(std::string_view project_id, std::string_view workspace_root, const Source& source) {
  const std::string_view project = strings::TrimSpace(project_id);
  if (project.empty()) return true;
  if (std::ranges::find(source.project_ids, project) != source.project_ids.end()) return true;
  // A source tied to other projects stops here, so sharing a workspace root can't bring it into
  // this one.
  if (!source.project_ids.empty()) return false;
  const std::string_view root = strings::TrimSpace(workspace_root);
  // Two blank roots would compare equal below, so a missing root on either side counts as no
  // match.
  if (root.empty() || strings::IsBlank(source.workspace_root)) return false;
  return filepath::Clean(root) == filepath::Clean(source.workspace_root);
}

bool compilationTextReliable(const Source& source, const Snapshot& snapshot) {
  if (source.text_status != "available" && source.text_status != "partial") return false;
  if (source.type == "pdf" && !AssessExtractedText(snapshot.content).reliable) return false;
  return !strings::IsBlank(snapshot.content);
}

std::vector<std::string> compilationEvidenceIDs(std::span<const EvidenceSpan> spans) {
  std::vector<std::string> ids;
  for (const EvidenceSpan& s : spans) {
    if (!s.aggregate) ids.push_back(s.id);
  }
  // Aggregate spans stand in when there is nothing finer. appendCompilationTextInputs makes the
  // same choice, so keep the two in step.
  if (ids.empty()) {
    for (const EvidenceSpan& s : spans) ids.push_back(s.id);
  }
  return uniqueStrings(ids);
}

// Turns the spans of one snapshot into text units and returns how many were added. Zero is a
// normal result that leaves manifest.inputs as it was, even unset.
Result<int64_t> appendCompilationTextInputs(CompilationInputManifest& manifest, std::span<const EvidenceSpan> spans,
                                            const Source& source, const Snapshot& snapshot) {
  std::vector<const EvidenceSpan*> used;
  for (const EvidenceSpan& s : spans) {
    if (!s.aggregate) used.push_back(&s);
  }
  if (used.empty()) {
    for (const EvidenceSpan& s : spans) used.push_back(&s);
  }
  const std::string_view content = snapshot.content;
  const int64_t length = static_cast<int64_t>(content.size());
  // Units are gathered locally because unit_count is known only at the end, and so that a span
  // failing verification leaves the manifest without half of a source.
  std::vector<CompilationSourceInput> units;
  for (const EvidenceSpan* span : used) {
    // Offsets are byte positions with an exclusive end: 10 to 25 covers 15 bytes. The range has to
    // be checked before substr, which throws when the start lies past the content.
    if (span->start < 0 || span->start >= span->end || span->end > length) {
      return Fail(Errorf("compilation evidence %s failed canonical verification", span->id));
    }
    const std::string_view bytes = content.substr(span->start, span->end - span->start);
    if (hashBytes(bytes) != span->span_hash) {
      return Fail(Errorf("compilation evidence %s failed canonical verification", span->id));
    }
    const std::string_view text = strings::TrimSpace(bytes);
    // Blank spans are dropped after verification and use up no index. Three spans with a blank
    // middle one become units 0 and 1, with a unit_count of 2.
    if (text.empty()) continue;
    CompilationSourceInput unit;
    unit.source_id = source.id;
    unit.snapshot_id = snapshot.id;
    unit.evidence_ids = std::vector<std::string>{span->id};
    unit.mode = std::string(kModeText);
    unit.unit_index = static_cast<int64_t>(units.size());
    unit.page = span->page;
    unit.structure_path = span->structure_path;
    unit.content_hash = span->span_hash;
    if (source.managed_asset) unit.asset_id = source.managed_asset->id;
    unit.media_type = "text/plain";
    // The size and content_hash describe the untrimmed span, while the token estimate below uses
    // the trimmed text and is at least 1.
    unit.byte_size = span->end - span->start;
    unit.token_estimate = std::max<int64_t>(1, estimateKnowledgeTokens(text));
    units.push_back(std::move(unit));
  }
  const int64_t count = static_cast<int64_t>(units.size());
  if (count == 0) return count;
  if (!manifest.inputs) manifest.inputs.emplace();
  for (CompilationSourceInput& unit : units) {
    unit.unit_count = count;
    manifest.inputs->push_back(std::move(unit));
  }
  return count;
}

// Case and outer whitespace are ignored, but the rest must match exactly, so a type with
// parameters after it is refused.
bool supportedCompilationImageMediaType(std::string_view media_type) {
  const std::string m = strings::ToLower(strings::TrimSpace(media_type));
  return m == "image/png" || m == "image/jpeg" || m == "image/gif" || m == "image/webp";
}

// Groups rendered pages by source in page order. A single invalid or repeated page rejects the
// whole batch.
Result<std::map<std::string, std::vector<CompilationRenderedPDFPage>, std::less<>>> normalizedRenderedPDFPages(
    std::span<const CompilationRenderedPDFPage> pages) {
  std::map<std::string, std::vector<CompilationRenderedPDFPage>, std::less<>> out;
  std::set<std::string, std::less<>> seen;
  for (const CompilationRenderedPDFPage& given : pages) {
    CompilationRenderedPDFPage page = given;
    page.source_id = strings::Trimmed(page.source_id);
    page.media_type = strings::ToLower(strings::TrimSpace(page.media_type));
    const std::string key = Sprintf("%s/%d", page.source_id, page.page);
    // A truthy result from validateIdentifier means the id is bad. The insert into seen comes last
    // and fails when the same source and page were already given, for example page 3 of one source
    // twice.
    if (validateIdentifier(page.source_id) || page.page < 1 || page.media_type != "image/png" ||
        page.byte_size < 1 || page.byte_size > kMaxRenderedPageBytes || !validHash(page.content_digest) ||
        !seen.insert(key).second) {
      return Fail(Error::New("rendered PDF page metadata is invalid"));
    }
    out[page.source_id].push_back(std::move(page));
  }
  for (auto& [id, list] : out) {
    std::ranges::stable_sort(list, {}, &CompilationRenderedPDFPage::page);
  }
  return out;
}

// Records the source state a compilation was based on. With no latest snapshot or no managed
// asset, the matching fields keep their defaults.
CompilationSourceWatermark sourceCompilationWatermark(const Source& source, const Snapshot* latest) {
  CompilationSourceWatermark w;
  w.source_id = source.id;
  w.updated_at = source.updated_at;
  w.processing = source.processing_status;
  if (latest != nullptr) {
    w.snapshot_id = latest->id;
    w.snapshot_hash = latest->content_hash;
  }
  if (source.managed_asset) {
    w.asset_id = source.managed_asset->id;
    w.asset_digest = source.managed_asset->content_digest;
  }
  w.authorized_ops = source.authorized_ops;
  w.project_ids = source.project_ids;
  return w;
}

// Entries are hashed in the order given; nothing is sorted here.
std::string compilationSourceWatermarkHash(const std::vector<CompilationSourceWatermark>& entries) {
  return hashBytes(EncodeRecord(entries));
}

std::string compilationManifestHash(const CompilationInputManifest& manifest) {
  // The hash field is cleared on a copy, so the result doesn't depend on a hash already stored in
  // the manifest and can be recomputed later for comparison.
  CompilationInputManifest sealed = manifest;
  sealed.manifest_hash.clear();
  return hashBytes(EncodeRecord(sealed));
}

}  // namespace kestrune::knowledge::compile
