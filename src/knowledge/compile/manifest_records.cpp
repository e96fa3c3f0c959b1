/*
 * Binds the manifest records to their JSON form and produces the exact bytes their hashes are
 * taken over. Each field table fixes the key names, their order and which values may be left out;
 * the macro below it ties that table to its record. The EncodeRecord overloads share one helper
 * that returns the whole text or ends the process, and the DecodeRecord overloads parse first and
 * then fill the record. Renaming a key, moving an entry or changing an Omit rule therefore gives
 * equal records a different hash, and a manifest hashed before the change no longer matches.
 */
#include "knowledge/compile/manifest_records.h"

#include <cstdio>
#include <cstdlib>

#include "base/json_shape.h"
#include "base/json_table.h"

namespace kestrune::knowledge::compile {

constexpr auto kRenderedPDFPageFields = json::Fields(
    json::Field{"sourceId", &CompilationRenderedPDFPage::source_id},
    json::Field{"page", &CompilationRenderedPDFPage::page},
    json::Field{"mediaType", &CompilationRenderedPDFPage::media_type},
    json::Field{"byteSize", &CompilationRenderedPDFPage::byte_size},
    json::Field{"contentDigest", &CompilationRenderedPDFPage::content_digest});
KESTRUNE_JSON_RECORD(CompilationRenderedPDFPage, kRenderedPDFPageFields, "CompilationRenderedPDFPage")

constexpr auto kManifestRequestFields = json::Fields(
    json::Field{"provider", &CompilationManifestRequest::provider},
    json::Field{"model", &CompilationManifestRequest::model},
    json::Field{"modelRef", &CompilationManifestRequest::model_ref},
    json::Field{"configFingerprint", &CompilationManifestRequest::config_fingerprint},
    json::Field{"policyEpoch", &CompilationManifestRequest::policy_epoch},
    json::Field{"projectId", &CompilationManifestRequest::project_id, json::Omit::kEmpty},
    json::Field{"knowledgeSetId", &CompilationManifestRequest::knowledge_set_id, json::Omit::kEmpty},
    json::Field{"sourceIds", &CompilationManifestRequest::source_ids, json::Omit::kEmpty},
    json::Field{"promptHash", &CompilationManifestRequest::prompt_hash},
    json::Field{"vision", &CompilationManifestRequest::vision},
    json::Field{"renderedPdfPages", &CompilationManifestRequest::rendered_pdf_pages, json::Omit::kEmpty});
// The table has no entry for workspace_root, so a request that passes through JSON loses it. With
// a project selected, a source without projects then no longer matches, since a blank root matches
// nothing.
KESTRUNE_JSON_RECORD(CompilationManifestRequest, kManifestRequestFields, "CompilationManifestRequest")

constexpr auto kUnavailableInputFields = json::Fields(
    json::Field{"sourceId", &CompilationUnavailableInput::source_id},
    json::Field{"title", &CompilationUnavailableInput::title},
    json::Field{"unitIndex", &CompilationUnavailableInput::unit_index, json::Omit::kZero},
    json::Field{"page", &CompilationUnavailableInput::page, json::Omit::kZero},
    json::Field{"reasonCode", &CompilationUnavailableInput::reason_code});
// A zero unitIndex or page is left out, so an entry about a whole source holds just sourceId,
// title and reasonCode. Unit index 0 and an unset index look the same in the JSON.
KESTRUNE_JSON_RECORD(CompilationUnavailableInput, kUnavailableInputFields, "CompilationUnavailableInput")
KESTRUNE_WIRE_RECORD(CompilationUnavailableInput, kUnavailableInputFields, "KnowledgeCompilationUnavailable");

// The two lists differ on purpose when there is nothing in them: inputs has no Omit rule and is
// written as null, while unavailable loses its key. manifestHash has no rule either, because the
// hash is taken with that key present and empty; leaving it out would change every manifest's
// hash.
constexpr auto kInputManifestFields = json::Fields(
    json::Field{"provider", &CompilationInputManifest::provider},
    json::Field{"model", &CompilationInputManifest::model},
    json::Field{"modelRef", &CompilationInputManifest::model_ref},
    json::Field{"configFingerprint", &CompilationInputManifest::config_fingerprint},
    json::Field{"policyEpoch", &CompilationInputManifest::policy_epoch},
    json::Field{"projectId", &CompilationInputManifest::project_id, json::Omit::kEmpty},
    json::Field{"knowledgeSetId", &CompilationInputManifest::knowledge_set_id, json::Omit::kEmpty},
    json::Field{"sourceIds", &CompilationInputManifest::source_ids},
    json::Field{"inputs", &CompilationInputManifest::inputs},
    json::Field{"unavailable", &CompilationInputManifest::unavailable, json::Omit::kEmpty},
    json::Field{"promptHash", &CompilationInputManifest::prompt_hash},
    json::Field{"canonicalSequence", &CompilationInputManifest::canonical_sequence},
    json::Field{"sourceWatermark", &CompilationInputManifest::source_watermark},
    json::Field{"manifestHash", &CompilationInputManifest::manifest_hash});
KESTRUNE_JSON_RECORD(CompilationInputManifest, kInputManifestFields, "CompilationInputManifest")

constexpr auto kSourceWatermarkFields = json::Fields(
    json::Field{"sourceId", &CompilationSourceWatermark::source_id},
    json::Field{"updatedAt", &CompilationSourceWatermark::updated_at},
    json::Field{"processing", &CompilationSourceWatermark::processing},
    json::Field{"snapshotId", &CompilationSourceWatermark::snapshot_id, json::Omit::kEmpty},
    json::Field{"snapshotHash", &CompilationSourceWatermark::snapshot_hash, json::Omit::kEmpty},
    json::Field{"assetId", &CompilationSourceWatermark::asset_id, json::Omit::kEmpty},
    json::Field{"assetDigest", &CompilationSourceWatermark::asset_digest, json::Omit::kEmpty},
    json::Field{"authorizedOps", &CompilationSourceWatermark::authorized_ops, json::Omit::kEmpty},
    json::Field{"projectIds", &CompilationSourceWatermark::project_ids, json::Omit::kEmpty});
// A time keeps its own offset, so one instant written in two zones gives two different hashes. The
// two lists are written in the order they are held, so reordering authorized_ops alone also
// changes the watermark.
KESTRUNE_JSON_RECORD(CompilationSourceWatermark, kSourceWatermarkFields, "CompilationSourceWatermark")

constexpr auto kInputWindowFields = json::Fields(
    json::Field{"manifestHash", &CompilationInputWindow::manifest_hash},
    json::Field{"inputs", &CompilationInputWindow::inputs},
    json::Field{"startIndex", &CompilationInputWindow::start_index},
    json::Field{"endIndex", &CompilationInputWindow::end_index},
    json::Field{"partial", &CompilationInputWindow::partial},
    json::Field{"nextCursor", &CompilationInputWindow::next_cursor, json::Omit::kAbsent});
// The nextCursor key is missing when there is no cursor, while startIndex and partial are written
// even when 0 or false.
KESTRUNE_JSON_RECORD(CompilationInputWindow, kInputWindowFields, "CompilationInputWindow")

namespace {

// Every member of these records is one JSON can hold; a failure is a broken build.
std::string ManifestRecordsMustMarshal(const Json& value, std::string_view what) {
  // A failed encoding may leave part of the text in out. Aborting keeps a caller from hashing that
  // part as if it were the whole record.
  std::string out;
  if (Error err = MarshalAppend(out, value)) {
    // A string_view need not end in a zero byte, so its length is passed as the precision, which
    // printf expects as an int.
    std::fprintf(stderr, "compile: encode %.*s: %s\n", static_cast<int>(what.size()), what.data(),
                 err.Text().c_str());
    std::abort();
  }
  return out;
}

}  // namespace

// Writes manifest_hash as it stands. Whoever computes the hash must clear that field on a copy
// first.
std::string EncodeRecord(const CompilationInputManifest& v) {
  return ManifestRecordsMustMarshal(Json(v), "manifest");
}
std::string EncodeRecord(const CompilationInputWindow& v) { return ManifestRecordsMustMarshal(Json(v), "window"); }
std::string EncodeRecord(const std::vector<CompilationSourceWatermark>& entries) {
  return ManifestRecordsMustMarshal(Json(entries), "source watermark");
}
std::string EncodeRecord(const std::vector<CompilationSourceInput>& inputs) {
  return ManifestRecordsMustMarshal(Json(inputs), "inputs");
}
std::string EncodeRecord(const CompilationSourceInput& input) {
  return ManifestRecordsMustMarshal(Json(input), "input");
}

// Text that is not JSON returns its error before out is touched. Decoding does not compare
// manifest_hash with the other fields; a manifest carrying any text there still decodes.
Error DecodeRecord(std::string_view text, CompilationInputManifest* out) {
  Json j = TRY(ParseJson(text));
  return FromJson(j, out);
}
Error DecodeRecord(std::string_view text, CompilationInputWindow* out) {
  Json j = TRY(ParseJson(text));
  return FromJson(j, out);
}

}  // namespace kestrune::knowledge::compile
