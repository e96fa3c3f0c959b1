// The records of a model compilation's exact input: what the caller asks for, the
// manifest that fixes every source, snapshot and unit the model may see, the
// per-source state that proves the manifest current, and the window of units one
// model call carries. Each has one field table, and its hashes are hashBytes of the
// bytes EncodeRecord writes, so the JSON form below is binding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "knowledge/records.h"

namespace kestrune::knowledge::compile {

// Metadata of one PDF page the caller rendered; the image itself never comes here.
struct CompilationRenderedPDFPage {
  std::string source_id;
  int64_t page = 0;
  std::string media_type;
  int64_t byte_size = 0;
  std::string content_digest;

  bool operator==(const CompilationRenderedPDFPage&) const = default;
};

// What the caller asks a manifest to cover; never stored.
struct CompilationManifestRequest {
  std::string provider;
  std::string model;
  std::string model_ref;
  std::string config_fingerprint;
  uint64_t policy_epoch = 0;
  std::string project_id;
  // The caller's workspace root, used only to match sources without projects; never
  // written, as it is the caller's local path and no part of the model's input.
  std::string workspace_root;
  std::string knowledge_set_id;
  std::vector<std::string> source_ids;  // empty: choose the uncompiled sources
  std::string prompt_hash;
  bool vision = false;
  std::vector<CompilationRenderedPDFPage> rendered_pdf_pages;

  bool operator==(const CompilationManifestRequest&) const = default;
};

// A manifest source that yields no unit, and why.
struct CompilationUnavailableInput {
  std::string source_id;
  std::string title;
  int64_t unit_index = 0;
  int64_t page = 0;
  std::string reason_code;

  bool operator==(const CompilationUnavailableInput&) const = default;
};

// The frozen input of a compilation.
struct CompilationInputManifest {
  std::string provider;
  std::string model;
  std::string model_ref;
  std::string config_fingerprint;
  uint64_t policy_epoch = 0;
  std::string project_id;
  std::string knowledge_set_id;
  std::vector<std::string> source_ids;
  std::optional<std::vector<CompilationSourceInput>> inputs;  // absent when no unit
  std::vector<CompilationUnavailableInput> unavailable;
  std::string prompt_hash;
  uint64_t canonical_sequence = 0;
  std::string source_watermark;
  std::string manifest_hash;

  bool operator==(const CompilationInputManifest&) const = default;
};

// The state of one manifest source that a later change of it must alter; only hashed.
struct CompilationSourceWatermark {
  std::string source_id;
  Time updated_at;
  std::string processing;
  std::string snapshot_id;
  std::string snapshot_hash;
  std::string asset_id;
  std::string asset_digest;
  std::vector<std::string> authorized_ops;
  std::vector<std::string> project_ids;

  bool operator==(const CompilationSourceWatermark&) const = default;
};

// Consecutive manifest units that fit one model call.
struct CompilationInputWindow {
  std::string manifest_hash;
  std::vector<CompilationSourceInput> inputs;
  int64_t start_index = 0;
  int64_t end_index = 0;
  bool partial = false;
  std::optional<CompilationCursor> next_cursor;

  bool operator==(const CompilationInputWindow&) const = default;
};

void to_json(Json& j, const CompilationRenderedPDFPage& v);
Error FromJson(const Json& j, CompilationRenderedPDFPage* out);
void to_json(Json& j, const CompilationManifestRequest& v);
Error FromJson(const Json& j, CompilationManifestRequest* out);
void to_json(Json& j, const CompilationUnavailableInput& v);
Error FromJson(const Json& j, CompilationUnavailableInput* out);
void to_json(Json& j, const CompilationInputManifest& v);
Error FromJson(const Json& j, CompilationInputManifest* out);
void to_json(Json& j, const CompilationSourceWatermark& v);
Error FromJson(const Json& j, CompilationSourceWatermark* out);
void to_json(Json& j, const CompilationInputWindow& v);
Error FromJson(const Json& j, CompilationInputWindow* out);

// The compact JSON of a record, the bytes every hash here is taken over. These
// records hold only texts, integers, bools and times, so writing never fails.
std::string EncodeRecord(const CompilationInputManifest& v);
std::string EncodeRecord(const CompilationInputWindow& v);
std::string EncodeRecord(const std::vector<CompilationSourceWatermark>& entries);
std::string EncodeRecord(const std::vector<CompilationSourceInput>& inputs);
std::string EncodeRecord(const CompilationSourceInput& input);
// Reads a manifest as the records' reading rules read one.
Error DecodeRecord(std::string_view text, CompilationInputManifest* out);
Error DecodeRecord(std::string_view text, CompilationInputWindow* out);

}  // namespace kestrune::knowledge::compile
