// The material a model may read when it organises knowledge: the verified evidence
// text of the chosen scope, with the lists of what it stands on and a hash over its
// own JSON that the input authorisation binds its decision to.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "knowledge/compile/manifest_records.h"
#include "knowledge/records.h"

namespace kestrune::knowledge::compile {

// One piece of evidence text handed to the model.
struct AISynthesisMaterialSpan {
  std::string source_id;
  std::string snapshot_id;
  std::string evidence_id;
  std::string title;
  std::string structure_path;
  std::string speaker_role;
  std::string content;

  bool operator==(const AISynthesisMaterialSpan&) const = default;
};

struct AISynthesisMaterial {
  std::string project_id;
  std::string knowledge_set_id;
  std::vector<std::string> source_ids;
  std::vector<std::string> evidence_ids;
  std::vector<AISynthesisMaterialSpan> spans;
  // Set by a caller that fills the material from a compilation window, never here.
  std::optional<CompilationInputManifest> compilation_manifest;
  std::optional<CompilationCursor> compilation_cursor;
  std::string manifest_hash;

  bool operator==(const AISynthesisMaterial&) const = default;
};

void to_json(Json& j, const AISynthesisMaterialSpan& v);
Error FromJson(const Json& j, AISynthesisMaterialSpan* out);
void to_json(Json& j, const AISynthesisMaterial& v);
Error FromJson(const Json& j, AISynthesisMaterial* out);

std::string EncodeRecord(const AISynthesisMaterial& v);
// hashBytes of the material with "manifestHash" written empty.
std::string aiSynthesisMaterialHash(const AISynthesisMaterial& material);

}  // namespace kestrune::knowledge::compile
