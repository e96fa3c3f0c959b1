/*
 * Cuts a hashed manifest's inputs into consecutive windows by token cost, and reads a text unit's
 * bytes back from the store against their hash. Each call rechecks the manifest, starts at unit 0
 * or at a validated cursor, and returns a new cursor only while units remain. No state is kept
 * between calls, so progress lives wholly in that cursor.
 */
#include "knowledge/compile/window.h"

#include "base/strings.h"
#include "knowledge/compile/manifest.h"
#include "knowledge/governance.h"
#include "knowledge/ids.h"

namespace kestrune::knowledge::compile {

namespace {

const Error kErrCursorRefused = Error::New("compilation cursor is invalid, expired, or belongs to another manifest");

// Counts a zero or negative estimate as 1, so a partial window always adds at least 1 to
// processed_tokens, which validateCompilationCursor demands.
int64_t WindowUnitCost(const CompilationSourceInput& unit) {
  return unit.token_estimate > 0 ? unit.token_estimate : 1;
}

int64_t WindowInputCount(const CompilationInputManifest& manifest) {
  return manifest.inputs ? static_cast<int64_t>(manifest.inputs->size()) : 0;
}

}  // namespace

Error validateCompilationCursor(const Time& now, const CompilationCursor& cursor,
                                const CompilationInputManifest& manifest) {
  if (!validHash(cursor.cursor_hash) || cursor.cursor_hash != compilationCursorHash(cursor)) return kErrCursorRefused;
  if (cursor.manifest_hash != manifest.manifest_hash || cursor.source_watermark != manifest.source_watermark)
    return kErrCursorRefused;
  // A cursor is only issued after at least one unit and before the last, so 0 and the unit count
  // are both refused.
  if (cursor.next_input_index <= 0 || cursor.next_input_index >= WindowInputCount(manifest)) return kErrCursorRefused;
  if (cursor.processed_tokens <= 0) return kErrCursorRefused;
  // The expiry instant itself is already too late.
  if (cursor.expires_at.IsZero() || !now.UTC().Before(cursor.expires_at)) return kErrCursorRefused;
  return {};
}

Result<CompilationInputWindow> SelectCompilationInputWindow(int64_t budget,
                                                            const std::optional<CompilationCursor>& cursor,
                                                            const Time& now, const CompilationInputManifest& manifest) {
  const int64_t total = WindowInputCount(manifest);
  // A total of 0 also covers absent inputs, which makes the dereference of manifest.inputs below
  // valid.
  if (!validHash(manifest.manifest_hash) || manifest.manifest_hash != compilationManifestHash(manifest) ||
      !validHash(manifest.source_watermark) || total == 0) {
    return Fail(Error::New("compilation manifest is invalid or has no usable input"));
  }
  int64_t start = 0;
  int64_t processed = 0;
  if (cursor) {
    TRY(validateCompilationCursor(now, *cursor, manifest));
    start = cursor->next_input_index;
    processed = cursor->processed_tokens;
  }
  if (start < 0 || start >= total) return Fail(Error::New("compilation cursor is outside the input manifest"));
  const int64_t limit = budget > 0 ? budget : kDefaultWindowTokens;
  const std::vector<CompilationSourceInput>& inputs = *manifest.inputs;
  int64_t used = 0;
  int64_t end = start;
  for (; end < total; ++end) {
    const int64_t cost = WindowUnitCost(inputs[end]);
    // Ensures that a returned window holds at least one unit, so a chain of cursors always moves
    // forward.
    if (end == start && cost > limit)
      return Fail(Error::New("compilation token budget cannot fit the next verified input unit"));
    // Stops instead of trying later units, which keeps the window one unbroken run: costs 8000,
    // 5000, 100 under 12000 end after the first unit.
    if (used + cost > limit) break;
    used += cost;
  }
  CompilationInputWindow window;
  window.manifest_hash = manifest.manifest_hash;
  window.inputs.assign(inputs.begin() + start, inputs.begin() + end);
  window.start_index = start;
  window.end_index = end;
  window.partial = end < total;
  if (window.partial) {
    CompilationCursor next;
    next.manifest_hash = manifest.manifest_hash;
    next.source_watermark = manifest.source_watermark;
    next.next_input_index = end;
    next.processed_tokens = processed + used;
    next.expires_at = now.UTC().Add(kCursorLifetime);
    // Must come after the other fields are set, or validation would compute a different hash.
    next.cursor_hash = compilationCursorHash(next);
    window.next_cursor = std::move(next);
  }
  return window;
}

Result<std::string> ReadCompilationTextInput(Service& service, const CompilationSourceInput& unit) {
  // The size check makes the front() calls below valid.
  if (unit.mode != kModeText || !unit.evidence_ids || unit.evidence_ids->size() != 1 || !validHash(unit.content_hash))
    return Fail(Error::New("compilation text input is invalid"));
  // A unit comes back from the page, so it may name anything: what a deletion hides
  // stays hidden here as on every other read.
  for (const std::string* id : {&unit.source_id, &unit.snapshot_id, &unit.evidence_ids->front()}) {
    TRY(service.ensureObjectReadable(*id));
  }
  Store& store = service.store();
  Snapshot snapshot;
  TRY(store.Get("snapshot", unit.snapshot_id, &snapshot));
  EvidenceSpan span;
  TRY(store.Get("evidence_span", unit.evidence_ids->front(), &span));
  const int64_t length = static_cast<int64_t>(snapshot.content.size());
  const bool bounded = span.start >= 0 && span.start < span.end && span.end <= length;
  // The bounds test stands before substr, so bad offsets are never used to slice.
  if (snapshot.source_id != unit.source_id || span.snapshot_id != snapshot.id || !bounded ||
      span.span_hash != unit.content_hash ||
      hashBytes(std::string_view(snapshot.content).substr(span.start, span.end - span.start)) != unit.content_hash) {
    return Fail(Error::New("compilation text input no longer matches canonical evidence"));
  }
  // Trimming follows the hash check because the hash covers the untrimmed bytes.
  return strings::Trimmed(std::string_view(snapshot.content).substr(span.start, span.end - span.start));
}

}  // namespace kestrune::knowledge::compile
