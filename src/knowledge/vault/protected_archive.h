// Sealed archives: the portable form of vault records, one compact JSON document whose
// items are encrypted with AES-256-GCM under a key derived from a passphrase with
// Argon2id, so an archive opens on another machine without the vault's master key.
// Every header value is authenticated (the additional data is the archive label and
// the header rebuilt from the values read), the reader's bounds are checked before
// any derivation, and every failure is the one kErrProtectedArchiveInvalid, so a
// wrong passphrase looks exactly like a damaged file. Every buffer made here is wiped
// on every way out, the observed ones shown to the observer first.
//
//   std::string archive = TRY(sealProtectedArchive(passphrase, records, observer));
//   std::vector<protectedVaultRecord> back = TRY(openProtectedArchive(passphrase, archive, observer));
//   clearProtectedArchivePlaintextObserved(&back, observer);   // the caller's to wipe
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "knowledge/protected.h"
#include "knowledge/vault/protected_types.h"

namespace kestrune::knowledge::vault {

inline constexpr size_t kMaxProtectedArchiveBytes = 100'663'296;  // 96 MiB
// No vault holds more items, so no archive needs more records; the reader stops there
// rather than let a small archive of tiny records fill memory.
inline constexpr size_t kMaxProtectedArchiveRecords = 4096;
inline constexpr size_t kMinProtectedArchivePassphraseBytes = 8;
inline constexpr size_t kMaxProtectedArchivePassphraseBytes = 4096;
inline constexpr size_t kProtectedArchiveSaltBytes = 16;
inline constexpr std::string_view kProtectedArchiveAlgorithm = "AES-256-GCM";
inline constexpr std::string_view kProtectedArchiveKDFName = "Argon2id";

struct protectedArchiveKDFParams {
  std::string name = std::string(kProtectedArchiveKDFName);
  uint32_t time = 3;          // passes
  uint32_t memory_kib = 65536;
  uint8_t threads = 4;        // lanes, and the threads that fill them
};

// The envelope without its ciphertext: what the additional data authenticates.
struct protectedArchiveHeader {
  uint64_t version = 1;
  std::string algorithm = std::string(kProtectedArchiveAlgorithm);
  protectedArchiveKDFParams kdf;
  std::string salt;   // standard base64
  std::string nonce;  // standard base64
};

struct protectedArchiveEnvelope {
  protectedArchiveHeader header;
  std::string ciphertext;  // standard base64 of the encrypted plaintext and the tag
};

bool validProtectedArchivePassphrase(std::string_view passphrase);
bool validProtectedArchiveKDF(const protectedArchiveKDFParams& kdf);

// Argon2id (version 0x13) of passphrase and salt with kdf's passes, memory and lanes,
// no secret and no associated data: 32 bytes the caller wipes. Bounds outside the
// reader's are refused before any memory is taken.
Result<std::string> deriveProtectedArchiveKey(std::string_view passphrase, std::string_view salt,
                                              const protectedArchiveKDFParams& kdf);

// AES-256-GCM under one 32-byte key with the standard 12-byte nonce and 16-byte tag.
// It keeps a view of the key, which must outlive it.
class protectedArchiveCipher {
 public:
  // *out = ciphertext || tag.
  Error Seal(std::string_view nonce, std::string_view plaintext, std::string_view aad, std::string* out) const;
  // *out = the plaintext, or wiped and empty on any refusal.
  Error Open(std::string_view nonce, std::string_view sealed, std::string_view aad, std::string* out) const;

 private:
  friend Result<protectedArchiveCipher> protectedArchiveAEAD(std::string_view key);
  explicit protectedArchiveCipher(std::string_view key) : key_(key) {}
  std::string_view key_;
};
Result<protectedArchiveCipher> protectedArchiveAEAD(std::string_view key);

// The archive label followed by the compact header; the caller wipes it.
Result<std::string> protectedArchiveAAD(const protectedArchiveHeader& header);

// Shows each record's secret to observer, wipes it and empties the list; null is a no-op.
void clearProtectedArchivePlaintextObserved(std::vector<protectedVaultRecord>* records,
                                            const ByteClearObserver& observer);

// The archive of records, in the order given, under a fresh salt and nonce with the
// default parameters. The caller has checked the passphrase.
Result<std::string> sealProtectedArchive(std::string_view passphrase, const std::vector<protectedVaultRecord>& records,
                                         const ByteClearObserver& observer);
// The seal itself with the salt, nonce and parameters given: what makes an archive's
// bytes reproducible, and archives of other parameters, for the tests.
Result<std::string> sealProtectedArchiveWith(std::string_view passphrase,
                                             const std::vector<protectedVaultRecord>& records,
                                             const protectedArchiveKDFParams& kdf, std::string_view salt,
                                             std::string_view nonce, const ByteClearObserver& observer);
// The records of archive, in their archived order; the caller wipes them.
Result<std::vector<protectedVaultRecord>> openProtectedArchive(std::string_view passphrase, std::string_view archive,
                                                               const ByteClearObserver& observer);

// ---- The two-phase export and the import (methods of ProtectedVault).

// What finalisation needs, held in memory only; the caller wipes the token when done.
struct ProtectedArchiveExportReceipt {
  std::string OperationID;
  std::string Token;  // 32 bytes
};

struct ProtectedArchiveExportResult {
  std::string Archive;  // the caller wipes it once written
  int64_t ItemCount = 0;
  ProtectedArchiveExportReceipt Receipt;
};

struct ProtectedArchiveImportResult {
  int64_t Imported = 0;
  std::vector<std::string> ItemIDs;  // ascending
};

// "published", "published_verification_incomplete" or "publication_failed".
bool knownProtectedArchivePublicationOutcome(std::string_view outcome);
// The outcome a journal and its events record for a publication outcome: "exported"
// for "published", the others unchanged; "" for an unknown one.
std::string protectedArchivePublicationAuditResult(std::string_view outcome);

// Removes finalised journals, the earliest "finalizedAt" first (ties to the smaller
// id), until at most keep remain; pending journals stay. A negative keep does nothing.
void compactFinalizedProtectedArchiveExports(protectedVaultState& state, int64_t keep);
// Whether receipt names journal and the call's access is the one recorded.
bool protectedArchiveReceiptMatches(const ProtectedArchiveExportReceipt& receipt,
                                    const ProtectedAccessContext& access,
                                    const protectedArchiveExportJournal& journal);

}  // namespace kestrune::knowledge::vault
