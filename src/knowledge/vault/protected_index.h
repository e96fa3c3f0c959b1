// The encrypted secret index: a second sealed file, "protected-index.kestrune", beside
// "vault.json", holding a normalised copy of the secret of every item inside a chosen
// scope, so the local user can find an item by its value without any value being
// shown. It is sealed under a key derived from the master key and carries the policy
// epoch it was built at, so every later change of policy makes it unusable until it is
// built again. This header holds its plaintext record, the value normalisation and
// matching rules, and the codec of the plaintext (written with the vault's own codec,
// protected_json*.cpp); the operations on the file are ProtectedVault's
// (protected_index.cpp).
//
//   std::string value;
//   if (!normalizeProtectedIndexValue(secret, &value)) ...;       // value: caller wipes
//   bool hit = protectedIndexValueMatches("exact", value, query);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "knowledge/protected.h"
#include "knowledge/vault/protected_types.h"

namespace kestrune::knowledge::vault {

inline constexpr int64_t kMaxProtectedIndexFileBytes = int64_t{32} << 20;
inline constexpr size_t kMaxProtectedIndexEntries = 4096;
inline constexpr size_t kMaxProtectedIndexQueryBytes = 4096;

struct protectedIndexEntry {
  std::string item_id;
  std::string value;  // normalised secret text; owned and wiped by clearProtectedIndexEntries
};

struct protectedIndexPlaintext {
  uint64_t version = 1;
  uint64_t epoch = 0;
  ProtectedIndexConfiguration config;
  std::vector<protectedIndexEntry> entries;
};

// Whether item lies inside scope: all items, or one of its id, category or project
// listed (exact bytes).
bool protectedIndexScopeMatches(const ProtectedIndexScope& scope, const ProtectedItem& item);

// Lower-cases (simple mapping), drops leading and trailing white space and turns every
// inner run into one space. The input must be 1 to 1 MiB of UTF-8 without a control
// character other than white space and not only white space; otherwise false with *out
// wiped and empty. *out is sized exactly once, so no growing buffer leaves a copy.
bool normalizeProtectedIndexValue(std::string_view in, std::string* out);

// "exact": query is a contiguous part of value. "local_semantic": that, or at least
// one and at least half (rounded up) of the query's words found as distinct whole
// words of value. Both sides normalised. Any other mode never matches.
bool protectedIndexValueMatches(std::string_view mode, std::string_view value, std::string_view query);

// Byte equality of the two configurations' JSON forms, where an empty list and an
// absent one are the same and the order of a list counts.
bool equalProtectedIndexConfiguration(const ProtectedIndexConfiguration& a,
                                      const ProtectedIndexConfiguration& b);
bool validProtectedIndexPlaintext(const protectedIndexPlaintext& plaintext);

void clearProtectedIndexEntries(std::vector<protectedIndexEntry>& entries, const ByteClearObserver& observer);
void clearProtectedIndexPlaintext(protectedIndexPlaintext* plaintext, const ByteClearObserver& observer);

// The configuration's JSON form as the state file holds it.
std::string encodeProtectedIndexConfiguration(const ProtectedIndexConfiguration& config);
// The plaintext as compact JSON in one buffer reserved before any value goes in; the
// caller wipes it.
std::string encodeProtectedIndexPlaintext(const protectedIndexPlaintext& plaintext);
// The strict reading of the plaintext (unknown or repeated keys refused, values from
// canonical base64 into their own buffers); kErrProtectedIndexCorrupt with what was
// read wiped on any refusal. Validity is not checked here.
Error decodeProtectedIndexPlaintext(std::string_view json, protectedIndexPlaintext* out,
                                    const ByteClearObserver& observer);

// The 32-byte index key: HKDF-SHA256 over the master key, no salt, the index key label
// as info. A key that is not 32 bytes or a failed derivation gives
// kErrProtectedMasterKeyUnavailable; *out is wiped on failure and by the caller after.
Error deriveProtectedIndexKey(std::string_view master_key, std::string* out);
// The same derivation with another label, for the other keys made from the master key.
Error deriveProtectedSubkey(std::string_view master_key, std::string_view label, std::string* out);

}  // namespace kestrune::knowledge::vault
