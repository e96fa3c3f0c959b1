// The vault's own codec for its state and for "vault.json": a writer that appends
// every record to one buffer reserved before any secret byte goes in, and a strict
// reader (exactly one value, keys matched exactly, unknown or repeated keys refused at
// every level, integers in range without fraction or exponent) that decodes the
// members holding secrets from their raw bytes straight into the owner's buffer. A
// general JSON tree would leave copies of the secrets that nothing can wipe.
//
//   std::string envelope = TRY(sealProtectedVaultState(state, key, kProtectedVaultLimits, nullptr));
//   protectedVaultState back = TRY(openProtectedVaultState(envelope, key, kProtectedVaultLimits, nullptr));
//   clearProtectedVaultState(back, nullptr);
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "knowledge/vault/protected_archive.h"
#include "knowledge/vault/protected_types.h"

namespace kestrune::knowledge::vault {

// Standard base64 with "=" padding that re-encodes to exactly text; the bytes are
// written into *out (sized first). Nothing else is accepted.
bool decodeCanonicalBase64(std::string_view text, std::string* out);
// Appends the standard base64 of bytes, with "=" padding, to out, whose capacity the
// caller has reserved for it (so no reallocation leaves a copy of out's bytes).
void appendProtectedBase64(std::string& out, std::string_view bytes);

// The sealed-file envelope {"version":1,"algorithm":"AES-256-GCM","nonce":..,
// "ciphertext":..} of nonce and ciphertext||tag, compact.
std::string encodeProtectedEnvelope(std::string_view nonce, std::string_view sealed);
// Its strict reading: version 1, that algorithm, canonical base64 of a 12-byte nonce and
// of at least the 16 tag bytes; false otherwise.
bool decodeProtectedEnvelope(std::string_view bytes, std::string* nonce, std::string* sealed);

// The state's JSON, keys in their fixed order and map keys ascending, no spaces. The
// caller owns (and wipes) the result.
std::string encodeProtectedVaultState(const protectedVaultState& state);

// The strict reading of a plaintext into *state; kErrProtectedVaultCorrupt on any
// refusal, with what was read so far wiped (shown to observer) and *state cleared.
Error decodeProtectedVaultState(std::string_view plaintext, protectedVaultState* state,
                                const ByteClearObserver& observer);

// Validates state, encodes it, seals it under key with a fresh nonce and gives the
// envelope's bytes. A state that fails validation gives kErrProtectedSaveFailed; a key
// that is not 32 bytes kErrProtectedMasterKeyUnavailable. The plaintext is shown to
// observer and wiped on every way out.
Result<std::string> sealProtectedVaultState(const protectedVaultState& state, std::string_view key,
                                            const protectedVaultLimits& limits,
                                            const ByteClearObserver& observer);
// The same for a state read from the file whose records have since changed only as
// changed_items names, validated as validateProtectedVaultStateChanged does.
Result<std::string> sealChangedProtectedVaultState(const protectedVaultState& state, std::string_view key,
                                                   const protectedVaultLimits& limits,
                                                   const ByteClearObserver& observer,
                                                   std::span<const std::string_view> changed_items);

// Reads the envelope strictly, opens it under key, decodes, normalises and validates
// the state. Every refusal is kErrProtectedVaultCorrupt, except a key that is not 32
// bytes (kErrProtectedMasterKeyUnavailable). The plaintext is shown to observer and
// wiped on every way out, and so is a partly decoded state.
Result<protectedVaultState> openProtectedVaultState(std::string_view envelope, std::string_view key,
                                                    const protectedVaultLimits& limits,
                                                    const ByteClearObserver& observer);

// Sealed archives. The header's and the envelope's compact JSON, keys in their fixed
// order; the envelope's ciphertext is the base64 of sealed, written straight in.
std::string encodeProtectedArchiveHeader(const protectedArchiveHeader& header);
std::string encodeProtectedArchiveEnvelope(const protectedArchiveHeader& header, std::string_view sealed);
// Its strict reading: false on any syntax fault, unknown or repeated key, or a number
// out of its type; the values themselves are the caller's to check.
bool decodeProtectedArchiveEnvelope(std::string_view bytes, protectedArchiveEnvelope* env);

// {"items":[record...]}; the caller owns (and wipes) the result.
std::string encodeProtectedArchivePlaintext(const std::vector<protectedVaultRecord>& records);
// Its strict reading into *records (at most kMaxProtectedArchiveRecords); on a refusal
// kErrProtectedArchiveInvalid with the secrets read so far shown to observer and wiped.
Error decodeProtectedArchivePlaintext(std::string_view plaintext, std::vector<protectedVaultRecord>* records,
                                      const ByteClearObserver& observer);

}  // namespace kestrune::knowledge::vault
