/*
 * Seals a model's raw answer with AES-256-GCM and opens it again. Both directions get the key
 * through knowledgeAuditKey, which reads or makes it under a file lock, and both rebuild the same
 * associated data from the record, so a record opens only with the identity it was sealed under.
 * Opening tries the key of the credentials file first and falls back to one still in the keyring.
 * Key buffers are cleared once they have been used.
 */
#include "knowledge/compile/audit_seal.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>
#include <optional>

#include "base/format.h"
#include "base/hash.h"
#include "base/random.h"
#include "base/strings.h"
#include "config/credentials.h"
#include "config/lock.h"
#include "knowledge/ids.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::compile {

namespace {

constexpr size_t kAuditKeyBytes = 32;
// The default IV length of GCM in OpenSSL, which is why neither cipher call below sets a length.
constexpr size_t kAuditNonceBytes = 12;
constexpr size_t kAuditTagBytes = 16;

struct SealCipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using SealCipher = std::unique_ptr<EVP_CIPHER_CTX, SealCipherFree>;

const unsigned char* SealBytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A key made here or read back: the raw 32 bytes.
Result<std::string> SealDecodeKey(std::string stored) {
  // Decoding is strict: 32 bytes are exactly 43 characters of unpadded base64. The text was taken
  // by value so that this copy can be wiped whatever the outcome.
  auto key = Base64RawStdDecode(stored);
  clearBytes(stored);
  if (!key || key->size() != kAuditKeyBytes) {
    if (key) clearBytes(*key);
    return Fail(Error::New("stored key is not 32 bytes of unpadded base64"));
  }
  return std::move(*key);
}

// The key an earlier build kept in the keyring, when the keyring answers with one.
std::optional<std::string> SealLegacyKey(const Context& ctx, keychain::SecretStore& secrets) {
  // Every failure here, be it no entry, an unreachable keyring or a malformed value, reads as "no
  // legacy key", so the callers carry on without one.
  auto stored = secrets.Get(ctx, kAuditKeyService, kAuditKeyAccount);
  if (!stored) return std::nullopt;
  auto key = SealDecodeKey(std::move(*stored));
  if (!key) return std::nullopt;
  return std::move(*key);
}

// Must run under the lock knowledgeAuditKey takes: between the read and the store, a second caller
// could otherwise find no key and store a different one.
Result<std::string> SealReadOrMakeKey(const Context& ctx, keychain::SecretStore& legacy) {
  config::CredentialSnapshot stored = config::SnapshotCredential(kAuditKeyCredential);
  // Only a missing or blank value leads to a new key. A malformed one is an error, because
  // replacing it would give up whatever key the user meant to keep.
  if (stored.stored && !strings::IsBlank(stored.value)) {
    std::string text(strings::TrimSpace(stored.value));
    clearBytes(stored.value);
    auto key = SealDecodeKey(std::move(text));
    if (!key) return Fail(Error::New("Kestrune knowledge audit key is invalid"));
    return std::move(*key);
  }
  // A key an earlier build left in the keyring moves into the credentials file, so the
  // audits sealed with it stay readable; else the key is made afresh.
  std::string key = SealLegacyKey(ctx, legacy).value_or(std::string());
  // Empty can stand for "none" because a decoded key has exactly 32 bytes.
  if (key.empty()) key = RandomBytes(kAuditKeyBytes);
  std::string encoded = Base64RawStdEncode(key);
  Result<std::string> set = config::SetCredential(kAuditKeyCredential, encoded);
  clearBytes(encoded);
  // The key is handed out only once it is stored; an answer sealed under an unstored key could not
  // be opened later.
  if (!set) {
    clearBytes(key);
    return Fail(Errorf("store Kestrune knowledge audit key: %w", set.error()));
  }
  return key;
}

// Id, decision, provider and model, joined by NUL so that "ab" + "c" and "a" + "bc" differ. Order
// and separators are part of the sealed format: changing them makes existing records fail to open.
std::string SealAssociatedData(const AIRawAudit& a) {
  std::string out = a.id;
  for (const std::string* part : {&a.input_policy_decision_id, &a.provider, &a.model}) {
    out.push_back('\0');
    out += *part;
  }
  return out;
}

// The EVP update calls take their lengths as int, so a longer input is refused before the cast.
bool SealFits(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

Result<std::string> SealEncrypt(const std::string& key, std::string_view nonce, std::string_view aad,
                                std::string_view plain) {
  SealCipher c(EVP_CIPHER_CTX_new());
  std::string out(plain.size() + kAuditTagBytes, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int n = 0, tail = 0;
  // The order is fixed by GCM: key and nonce, then the associated data (null output), then the
  // text, and the tag only after the final call. A 100-byte answer gives 116 bytes, the tag in the
  // last 16.
  if (!c || !SealFits(plain.size()) || !SealFits(aad.size()) ||
      EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, SealBytes(key), SealBytes(nonce)) != 1 ||
      EVP_EncryptUpdate(c.get(), nullptr, &n, SealBytes(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(c.get(), dst, &n, SealBytes(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), dst + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kAuditTagBytes, dst + plain.size()) != 1) {
    return Fail(Error::New("encrypt raw answer: the cipher failed"));
  }
  return out;
}

Result<std::string> SealDecrypt(const std::string& key, std::string_view nonce, std::string_view aad,
                                std::string_view sealed) {
  // Without the size check the subtraction below would wrap around. An empty answer is still
  // valid, being a tag alone.
  if (sealed.size() < kAuditTagBytes || nonce.size() != kAuditNonceBytes)
    return Fail(Error::New("AI raw audit cannot be opened"));
  const std::string_view body = sealed.substr(0, sealed.size() - kAuditTagBytes);
  std::string tag(sealed.substr(body.size()));
  SealCipher c(EVP_CIPHER_CTX_new());
  std::string out(body.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int n = 0, tail = 0;
  // The tag has to be set before the final call, since that is where it is verified. Until then
  // out holds unverified text, hence the wipe on failure.
  if (!c || !SealFits(body.size()) || !SealFits(aad.size()) ||
      EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, SealBytes(key), SealBytes(nonce)) != 1 ||
      EVP_DecryptUpdate(c.get(), nullptr, &n, SealBytes(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(c.get(), dst, &n, SealBytes(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kAuditTagBytes, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.get(), dst + n, &tail) != 1) {
    clearBytes(out);
    return Fail(Error::New("AI raw audit cannot be opened"));
  }
  return out;
}

}  // namespace

Result<std::string> knowledgeAuditKey(const Context& ctx, const AuditKeyring& keyring) {
  std::string key;
  Error made;
  // The callback reports its own failure through made and returns no error, so a bad key keeps its
  // own message instead of the "unavailable" prefix meant for the lock.
  Error locked = config::WithFileWriteLock(keyring.lock_path, [&]() -> Error {
    auto got = SealReadOrMakeKey(ctx, keyring.secrets);
    if (got) key = std::move(*got);
    else made = got.error();
    return {};
  });
  if (made) return Fail(made);
  if (locked) {
    clearBytes(key);
    return Fail(Errorf("knowledge audit key is unavailable: %w", locked));
  }
  return key;
}

Result<AIRawAudit> SealAIRawAudit(const Context& ctx, const AuditKeyring& keyring, const RawAnswer& answer) {
  AIRawAudit a;
  a.input_policy_decision_id = answer.decision_id;
  a.run_id = answer.run_id;
  a.attempt = answer.attempt;
  a.validation_code = answer.validation_code;
  a.provider = answer.provider;
  a.model = answer.model;
  a.plaintext_hash = hashBytes(answer.text);
  a.algorithm = "AES-256-GCM";
  a.created_at = answer.created_at.UTC();
  // Run, attempt and text hash enter the id, and the id enters the associated data, so they are
  // bound to the ciphertext as well.
  std::string identity = answer.decision_id;
  for (const std::string& part : {answer.run_id, Sprintf("%d", answer.attempt), answer.provider, answer.model,
                                  a.plaintext_hash}) {
    identity.push_back('\0');
    identity += part;
  }
  a.id = "ai-audit-" + hashBytes(identity).substr(0, 32);
  std::string key = TRY(knowledgeAuditKey(ctx, keyring));
  const std::string nonce = RandomBytes(kAuditNonceBytes);
  // Needs a.id, provider, model and decision already set, as they form the associated data.
  auto sealed = SealEncrypt(key, nonce, SealAssociatedData(a), answer.text);
  clearBytes(key);
  if (!sealed) return Fail(sealed.error());
  a.nonce = Base64RawStdEncode(nonce);
  a.ciphertext = Base64RawStdEncode(*sealed);
  return a;
}

Result<std::string> OpenAIRawAudit(const Context& ctx, const AuditKeyring& keyring, const AIRawAudit& audit) {
  auto nonce = Base64RawStdDecode(audit.nonce);
  auto sealed = Base64RawStdDecode(audit.ciphertext);
  if (!nonce || !sealed) return Fail(Error::New("AI raw audit cannot be opened"));
  std::string key = TRY(knowledgeAuditKey(ctx, keyring));
  auto plain = SealDecrypt(key, *nonce, SealAssociatedData(audit), *sealed);
  clearBytes(key);
  if (plain) return plain;
  // Sealed before the key moved to the credentials file, under a key the keyring still holds.
  std::optional<std::string> legacy = SealLegacyKey(ctx, keyring.secrets);
  if (!legacy) return plain;
  auto old = SealDecrypt(*legacy, *nonce, SealAssociatedData(audit), *sealed);
  clearBytes(*legacy);
  // When neither key opens the record, the error reported is that of the current key.
  return old ? old : plain;
}

}  // namespace kestrune::knowledge::compile
