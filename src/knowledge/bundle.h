// Knowledge backup bundles: a self-checking copy of the canonical objects of a store
// (everything but the runtime bookkeeping), taken from one store state, that the
// service can merge back into any store in a single commit. A bundle never carries
// protected material: every string of every value, keys included, and every id goes
// past the protected-content detector on the way out and on the way in.
//
//   KnowledgeBundle bundle = TRY(service.ExportBundle());
//   std::string file = TRY(EncodeBundle(bundle));          // what the desktop writes
//   KnowledgeBundle back;
//   TRY(DecodeBundle(file, &back));
//   auto result = TRY(service.ImportBundle(ctx, back));    // result.imported, .skipped
//
// Values are the stored payload bytes themselves (json::RawMessage), so the object
// hashes check the exact bytes; a value that was only re-indented still passes
// through its compact form. Whoever writes a bundle file must write values unchanged
// or only re-indented, never parsed and re-encoded.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_raw.h"
#include "base/timeutil.h"
#include "knowledge/store.h"

namespace kestrune::knowledge {

inline constexpr int64_t kKnowledgeBundleFormatVersion = 1;
inline constexpr std::string_view kKnowledgeBundleProduct = "Kestrune IDE";

struct KnowledgeBundleObject {
  std::string type;
  std::string id;
  std::string object_hash;
  json::RawMessage value;

  bool operator==(const KnowledgeBundleObject&) const = default;
};

struct KnowledgeBundle {
  int64_t format_version = 0;
  std::string product;
  Time exported_at;
  uint64_t head_sequence = 0;
  std::string head_chain_hash;
  int64_t protected_item_count = 0;
  bool protected_payloads_excluded = false;
  std::vector<KnowledgeBundleObject> objects;
  std::string bundle_hash;

  bool operator==(const KnowledgeBundle&) const = default;
};

// On any error every field is zero.
struct KnowledgeBundleImportResult {
  std::string bundle_hash;
  int64_t imported = 0;
  int64_t skipped = 0;
  int64_t excluded_runtime = 0;
  uint64_t sequence = 0;
  bool cancelled = false;  // set by the desktop when the user cancels the file choice

  bool operator==(const KnowledgeBundleImportResult&) const = default;
};

void to_json(Json& j, const KnowledgeBundleObject& v);
Error FromJson(const Json& j, KnowledgeBundleObject* out);
void to_json(Json& j, const KnowledgeBundleImportResult& v);

// The bundle file: one JSON object with the keys in record order; values embedded as
// JSON, byte for byte (compacted).
Result<std::string> EncodeBundle(const KnowledgeBundle& bundle);
Error DecodeBundle(std::string_view text, KnowledgeBundle* out);

// The nine types of runtime bookkeeping that never travel in a bundle.
bool IsRuntimeObjectType(std::string_view type);
// The other seventeen, sorted by name in byte order: what an export carries.
std::vector<std::string_view> ExportedObjectTypes();

// The checksum: SHA-256 over the header fields, the protected line (when the count is
// not 0 or the exclusion flag is set) and "type NUL id NUL objectHash" per object in
// (type, id) byte order. "exportedAt", "bundleHash" and the values do not enter it;
// the values are covered by their object hashes.
std::string knowledgeBundleHash(const KnowledgeBundle& bundle);

// Whether text, split at every character that is not a hex digit, has a piece of
// exactly 64 characters: what a content hash looks like.
bool containsBareHashSegment(std::string_view text);

// Fails when text is protected material (any confident span, or a failure to look).
using ProtectedTextCheck = std::function<Error(std::string_view text)>;

// "standard knowledge backup contains protected material; use protected knowledge
// migration" unless payload is exactly one JSON value none of whose strings (keys
// included) the check refuses. Works on its own copy, wiped (through observer) on return.
Error rejectProtectedCanonicalBundleJSON(std::string_view payload, const ProtectedTextCheck& check,
                                         const std::function<void(std::string_view)>& observer);

// A supported type and an id that passes validateIdentifier, holds no bare hash
// segment and no protected material.
bool validBundleObjectIdentity(std::string_view type, std::string_view id, const ProtectedTextCheck& check);

// Wipes every payload (through observer) and empties it.
void clearBundleStoredObjects(std::vector<StoredObject>& objects,
                              const std::function<void(std::string_view)>& observer = {});

}  // namespace kestrune::knowledge
