// Sealing and opening archives. The key derivation is libargon2's; the cipher is the
// vault's own AES-256-GCM with the archive's additional data in place of a fixed label.
#include "knowledge/vault/protected_archive.h"

#include <argon2.h>

#include "base/hash.h"
#include "base/random.h"
#include "fileutil/pinned.h"
#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_bytes.h"
#include "knowledge/vault/protected_crypto.h"
#include "knowledge/vault/protected_json.h"

namespace kestrune::knowledge::vault {
namespace {

// Checked before the salt is decoded or a key derived, so a hostile or garbled header cannot pick
// its own cost. The version and algorithm must equal the defaults that a fresh
// protectedArchiveHeader carries.
bool validArchiveHeader(const protectedArchiveHeader& h) {
  return h.version == 1 && h.algorithm == kProtectedArchiveAlgorithm && validProtectedArchiveKDF(h.kdf);
}

// A canonical base64 text that decodes to exactly size bytes (any size when 0 means
// "at least the tag").
bool decodeSized(std::string_view text, size_t size, std::string* out) {
  if (!decodeCanonicalBase64(text, out)) return false;
  // With size 16 a 15-byte salt is refused. With size 0 the tag size is the floor, so a ciphertext
  // of exactly the tag, which is what an empty plaintext seals to, still passes.
  if (size != 0 ? out->size() == size : out->size() >= kProtectedTagSize) return true;
  // Bytes of the wrong length are wiped here, so a refused field reaches the caller as an empty
  // string.
  fileutil::detail::ZeroBytes(*out);
  out->clear();
  return false;
}

}  // namespace

// Both ends are inclusive and count bytes, not characters: four two-byte UTF-8 letters make 8
// bytes and pass. Opening does not call this; there only the upper limit applies, inside the
// derivation.
bool validProtectedArchivePassphrase(std::string_view passphrase) {
  return passphrase.size() >= kMinProtectedArchivePassphraseBytes &&
         passphrase.size() <= kMaxProtectedArchivePassphraseBytes;
}

// All ranges are inclusive, with memory running from 32 MiB to 256 MiB. The defaults (3 passes,
// 65536 KiB, 4 threads) lie inside them. Narrowing a range makes archives already sealed with the
// dropped values unreadable.
bool validProtectedArchiveKDF(const protectedArchiveKDFParams& kdf) {
  return kdf.name == kProtectedArchiveKDFName && kdf.time >= 1 && kdf.time <= 10 && kdf.memory_kib >= 32768 &&
         kdf.memory_kib <= 262144 && kdf.threads >= 1 && kdf.threads <= 8;
}

Result<std::string> deriveProtectedArchiveKey(std::string_view passphrase, std::string_view salt,
                                              const protectedArchiveKDFParams& kdf) {
  // The name is the caller's to check; the numbers bound the memory and time spent.
  protectedArchiveKDFParams bounds = kdf;
  // Overwriting the name in the copy makes the validator's name test pass, so the numbers alone
  // decide the outcome.
  bounds.name = std::string(kProtectedArchiveKDFName);
  if (!validProtectedArchiveKDF(bounds) || salt.size() != kProtectedArchiveSaltBytes ||
      passphrase.size() > kMaxProtectedArchivePassphraseBytes) {
    return Fail(kErrProtectedArchiveInvalid);
  }
  std::string key(kProtectedKeySize, '\0');
  // Zero initialisation leaves the secret, associated data and allocator callbacks null, so
  // libargon2 hashes without the first two and uses its own allocator.
  argon2_context ctx{};
  ctx.out = reinterpret_cast<uint8_t*>(key.data());
  ctx.outlen = static_cast<uint32_t>(key.size());
  // Read only: the flag that would let libargon2 clear the password is not set.
  ctx.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(passphrase.data()));
  ctx.pwdlen = static_cast<uint32_t>(passphrase.size());
  ctx.salt = reinterpret_cast<uint8_t*>(const_cast<char*>(salt.data()));
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.t_cost = kdf.time;
  ctx.m_cost = kdf.memory_kib;
  // The lane count changes the derived key, while the thread count only sets how many lanes are
  // filled at once. An archive sealed with 4 lanes therefore has to be opened with 4, which is why
  // the value travels in the header.
  ctx.lanes = kdf.threads;
  ctx.threads = kdf.threads;
  // The algorithm version also feeds the hash, so another value here would give different keys for
  // existing archives.
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  if (argon2_ctx(&ctx, Argon2_id) != ARGON2_OK) {
    fileutil::detail::ZeroBytes(key);
    return Fail(kErrProtectedArchiveInvalid);
  }
  return key;
}

Result<protectedArchiveCipher> protectedArchiveAEAD(std::string_view key) {
  // The cipher returned keeps a view, so a temporary key would leave it dangling. Both callers
  // hold the key in a local declared before the cipher.
  if (key.size() != kProtectedKeySize) return Fail(kErrProtectedArchiveInvalid);
  return protectedArchiveCipher(key);
}

Error protectedArchiveCipher::Seal(std::string_view nonce, std::string_view plaintext, std::string_view aad,
                                   std::string* out) const {
  // The nonce length is tested first, so sealProtected does not run with a wrong one. It takes the
  // additional data before the payload, the reverse of this method; all are string views, so a
  // swap would still compile.
  if (nonce.size() != kProtectedNonceSize || sealProtected(key_, nonce, aad, plaintext, out)) {
    return kErrProtectedArchiveInvalid;
  }
  return {};
}

Error protectedArchiveCipher::Open(std::string_view nonce, std::string_view sealed, std::string_view aad,
                                   std::string* out) const {
  // A bad nonce length, a wrong key and altered data or additional data all give the same error.
  // The additional data again goes before the payload.
  if (nonce.size() != kProtectedNonceSize || openProtected(key_, nonce, aad, sealed, out)) {
    return kErrProtectedArchiveInvalid;
  }
  return {};
}

// Sealing and opening both build these bytes through the same header encoder. Any change to that
// encoder's output, even in field order, makes existing archives fail authentication.
Result<std::string> protectedArchiveAAD(const protectedArchiveHeader& header) {
  const std::string json = encodeProtectedArchiveHeader(header);
  std::string aad;
  aad.reserve(kProtectedArchiveLabel.size() + json.size());
  aad.append(kProtectedArchiveLabel);
  aad.append(json);
  return aad;
}

void clearProtectedArchivePlaintextObserved(std::vector<protectedVaultRecord>* records,
                                            const ByteClearObserver& observer) {
  if (records == nullptr) return;
  // The wipe has to come before clear, which frees the strings without overwriting them.
  for (protectedVaultRecord& record : *records) clearOwnedBytes(observer, record.secret.secret);
  records->clear();
}

Result<std::string> sealProtectedArchiveWith(std::string_view passphrase,
                                             const std::vector<protectedVaultRecord>& records,
                                             const protectedArchiveKDFParams& kdf, std::string_view salt_bytes,
                                             std::string_view nonce_bytes, const ByteClearObserver& observer) {
  std::string plaintext, salt, nonce, aad, key, sealed;
  // Each guard is bound to its string while that is still empty, so an early return from any TRY
  // below is covered. The strings are declared first and so outlive their guards, which are
  // destroyed in reverse order.
  protectedBytesWipe plaintext_wipe(observer, plaintext);
  protectedBytesWipe salt_wipe(nullptr, salt);
  protectedBytesWipe nonce_wipe(nullptr, nonce);
  protectedBytesWipe aad_wipe(nullptr, aad);
  protectedBytesWipe key_wipe(observer, key);
  protectedBytesWipe sealed_wipe(observer, sealed);
  plaintext = encodeProtectedArchivePlaintext(records);
  salt.assign(salt_bytes);
  nonce.assign(nonce_bytes);
  if (salt.size() != kProtectedArchiveSaltBytes || nonce.size() != kProtectedNonceSize) {
    return Fail(kErrProtectedArchiveInvalid);
  }
  protectedArchiveHeader header;
  header.kdf = kdf;
  header.salt = Base64StdEncode(salt);
  header.nonce = Base64StdEncode(nonce);
  // The salt and nonce must already be in the header, since the additional data covers them in
  // their base64 form. The derivation and the cipher take the raw bytes.
  aad = TRY(protectedArchiveAAD(header));
  key = TRY(deriveProtectedArchiveKey(passphrase, salt, header.kdf));
  const protectedArchiveCipher cipher = TRY(protectedArchiveAEAD(key));
  TRY(cipher.Seal(nonce, plaintext, aad, &sealed));
  std::string out = encodeProtectedArchiveEnvelope(header, sealed);
  // The limit applies to the encoded text, and base64 grows data by a third, so 96 MiB of archive
  // holds a little under 72 MiB of ciphertext. The reader refuses the same sizes, so nothing too
  // large to open is handed out.
  if (out.size() > kMaxProtectedArchiveBytes) {
    fileutil::detail::ZeroBytes(out);
    return Fail(kErrProtectedArchiveInvalid);
  }
  return out;
}

Result<std::string> sealProtectedArchive(std::string_view passphrase, const std::vector<protectedVaultRecord>& records,
                                         const ByteClearObserver& observer) {
  std::string salt(kProtectedArchiveSaltBytes, '\0');
  std::string nonce(kProtectedNonceSize, '\0');
  protectedBytesWipe salt_wipe(nullptr, salt);
  protectedBytesWipe nonce_wipe(nullptr, nonce);
  // Both values are drawn anew for each archive. GCM loses its protection if a nonce repeats under
  // one key, and a new salt gives a new key even for the same passphrase.
  RandomFill(salt.data(), salt.size());
  RandomFill(nonce.data(), nonce.size());
  return sealProtectedArchiveWith(passphrase, records, protectedArchiveKDFParams{}, salt, nonce, observer);
}

Result<std::vector<protectedVaultRecord>> openProtectedArchive(std::string_view passphrase, std::string_view archive,
                                                               const ByteClearObserver& observer) {
  if (archive.empty() || archive.size() > kMaxProtectedArchiveBytes) return Fail(kErrProtectedArchiveInvalid);
  protectedArchiveEnvelope env;
  // Every bound is checked here, before the derivation can be made to take memory or time.
  if (!decodeProtectedArchiveEnvelope(archive, &env) || !validArchiveHeader(env.header)) {
    return Fail(kErrProtectedArchiveInvalid);
  }
  std::string salt, nonce, sealed, aad, key, plaintext;
  protectedBytesWipe salt_wipe(nullptr, salt);
  protectedBytesWipe nonce_wipe(nullptr, nonce);
  protectedBytesWipe sealed_wipe(observer, sealed);
  protectedBytesWipe aad_wipe(nullptr, aad);
  protectedBytesWipe key_wipe(observer, key);
  protectedBytesWipe plaintext_wipe(observer, plaintext);
  // A ciphertext too short to hold its tag is refused here, before a key is derived for it.
  if (!decodeSized(env.header.salt, kProtectedArchiveSaltBytes, &salt) ||
      !decodeSized(env.header.nonce, kProtectedNonceSize, &nonce) || !decodeSized(env.ciphertext, 0, &sealed)) {
    return Fail(kErrProtectedArchiveInvalid);
  }
  aad = TRY(protectedArchiveAAD(env.header));
  key = TRY(deriveProtectedArchiveKey(passphrase, salt, env.header.kdf));
  const protectedArchiveCipher cipher = TRY(protectedArchiveAEAD(key));
  // A well-formed archive that does not open: the passphrase is not the one it was
  // sealed under, which the person can mend, unlike a file that is no archive.
  if (cipher.Open(nonce, sealed, aad, &plaintext)) {
    // GCM cannot tell a wrong key from a flipped ciphertext byte, so both end here. The joined
    // error carries the general archive error as well as the passphrase one.
    return Fail(Join({kErrProtectedArchiveInvalid, kErrProtectedArchivePassphrase}));
  }
  std::vector<protectedVaultRecord> records;
  // Parsing starts only after the tag has verified, so a failure here concerns what was sealed,
  // not the passphrase.
  TRY(decodeProtectedArchivePlaintext(plaintext, &records, observer));
  return records;
}

}  // namespace kestrune::knowledge::vault
