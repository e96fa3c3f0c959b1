/*
 * Gives the material and its spans their JSON form and derives the hash that seals a material. The
 * field tables fix the keys and what is left out, EncodeRecord turns a record into bytes, and the
 * hash is taken over those bytes, so renaming a key changes the hashes too.
 */
#include "knowledge/compile/material_records.h"

#include <cstdio>
#include <cstdlib>

#include "base/json_table.h"
#include "knowledge/ids.h"

namespace kestrune::knowledge::compile {

// Only the structure path and speaker role vanish when empty; an empty title is still written as a
// key.
constexpr auto kMaterialSpanFields = json::Fields(
    json::Field{"sourceId", &AISynthesisMaterialSpan::source_id},
    json::Field{"snapshotId", &AISynthesisMaterialSpan::snapshot_id},
    json::Field{"evidenceId", &AISynthesisMaterialSpan::evidence_id},
    json::Field{"title", &AISynthesisMaterialSpan::title},
    json::Field{"structurePath", &AISynthesisMaterialSpan::structure_path, json::Omit::kEmpty},
    json::Field{"speakerRole", &AISynthesisMaterialSpan::speaker_role, json::Omit::kEmpty},
    json::Field{"content", &AISynthesisMaterialSpan::content});
KESTRUNE_JSON_RECORD(AISynthesisMaterialSpan, kMaterialSpanFields, "AISynthesisMaterialSpan")

constexpr auto kMaterialFields = json::Fields(
    json::Field{"projectId", &AISynthesisMaterial::project_id, json::Omit::kEmpty},
    json::Field{"knowledgeSetId", &AISynthesisMaterial::knowledge_set_id, json::Omit::kEmpty},
    json::Field{"sourceIds", &AISynthesisMaterial::source_ids},
    json::Field{"evidenceIds", &AISynthesisMaterial::evidence_ids},
    json::Field{"spans", &AISynthesisMaterial::spans},
    json::Field{"compilationManifest", &AISynthesisMaterial::compilation_manifest, json::Omit::kAbsent},
    json::Field{"compilationCursor", &AISynthesisMaterial::compilation_cursor, json::Omit::kAbsent},
    json::Field{"manifestHash", &AISynthesisMaterial::manifest_hash});
KESTRUNE_JSON_RECORD(AISynthesisMaterial, kMaterialFields, "AISynthesisMaterial")

std::string EncodeRecord(const AISynthesisMaterial& v) {
  std::string out;
  if (Error err = MarshalAppend(out, Json(v))) {
    // Texts, lists and the manifest's integers and times: JSON holds them all.
    std::fprintf(stderr, "compile: encode material: %s\n", err.Text().c_str());
    // The string result has no room for an error, and a partial encoding passed on would be hashed
    // as if it were whole.
    std::abort();
  }
  return out;
}

std::string aiSynthesisMaterialHash(const AISynthesisMaterial& material) {
  // Clearing the seal on a copy makes the hash come out the same before and after the caller
  // stores it in manifest_hash.
  AISynthesisMaterial sealed = material;
  sealed.manifest_hash.clear();
  return hashBytes(EncodeRecord(sealed));
}

}  // namespace kestrune::knowledge::compile
