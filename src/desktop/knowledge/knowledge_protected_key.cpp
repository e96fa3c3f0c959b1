// Reading and making the master key. Every buffer that holds the key, its base64 form
// or a decoded copy is wiped on every way out; the failure says only whether a later
// attempt may succeed, never what the keychain answered.
#include "desktop/knowledge/knowledge_protected_key.h"

#include "base/hash.h"
#include "base/random.h"
#include "base/strings.h"
#include "desktop/account/secret_store.h"
#include "knowledge/service.h"

namespace kestrune::desktop {

namespace {

// Wipes a buffer when the scope ends, showing it to the observer first.
class protectedKeyWipe {
 public:
  // Holds references only, so declare the guard after the buffer it wipes: locals are destroyed in
  // reverse order, and the guard then runs while the buffer still exists.
  protectedKeyWipe(const knowledge::ByteClearObserver& observer, std::string& bytes)
      : observer_(observer), bytes_(bytes) {}
  // A copy would show the same buffer to the observer and wipe it a second time.
  protectedKeyWipe(const protectedKeyWipe&) = delete;
  protectedKeyWipe& operator=(const protectedKeyWipe&) = delete;
  ~protectedKeyWipe() { knowledge::clearOwnedBytes(observer_, bytes_); }

 private:
  const knowledge::ByteClearObserver& observer_;
  std::string& bytes_;
};

// Equal over all bytes, without stopping at the first difference.
bool protectedKeysEqual(std::string_view a, std::string_view b) {
  // Only a difference in length ends the comparison early; it tells nothing about the bytes.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Collects differing bits: 0x41 against 0x43 gives 0x02, and no later byte can clear it again.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Caches no key: each MasterKey call asks the keychain again under the vault root's lock. An empty
// root, store or random source is refused before the lock is taken.
class platformProtectedMasterKeyProvider final : public knowledge::vault::MasterKeyProvider {
 public:
  platformProtectedMasterKeyProvider(std::string root, std::shared_ptr<keychain::SecretStore> store,
                                     ProtectedRandomSource random, knowledge::ByteClearObserver observer)
      : root_(std::move(root)),
        store_(std::move(store)),
        random_(std::move(random)),
        observer_(std::move(observer)),
        service_(ProtectedMasterKeyService()) {}

  // Speaks of the latest MasterKey call. It is true once a stored key was found, even if that key
  // then failed to decode.
  bool LastKeyWasKept() const override { return kept_; }

  Result<std::string> MasterKey() override {
    kept_ = false;
    if (root_.empty() || store_ == nullptr || !random_) return Fail(kErrProtectedKeyUnavailable);
    std::string key;
    // Looking up and making the key happen under one lock. Otherwise two callers could both find
    // none, and the second key stored would replace the one the first already uses.
    Error err = knowledge::vault::WithProtectedVaultRootLock(root_, [&] { return readOrMakeLocked(&key); });
    if (!err && key.size() == kProtectedMasterKeySize) return Result<std::string>(std::move(key));
    // The buffer may hold key bytes even when the call failed, so it is wiped before the error is
    // built.
    knowledge::clearOwnedBytes(observer_, key);
    // A locked keychain, for instance, comes out as unavailable, retryable and locked joined.
    // Whatever is not marked terminal counts as retryable, including a failure of the lock itself.
    return Fail(Join({kErrProtectedKeyUnavailable,
                      err.Is(kErrProtectedKeyTerminal) ? kErrProtectedKeyTerminal : kErrProtectedKeyRetryable,
                      ProtectedKeyringCause(err)}));
  }

 private:
  Error readOrMakeLocked(std::string* key) {
    const Context ctx = Context::Background();
    auto stored = store_->Get(ctx, service_, kProtectedMasterKeyAccount);
    if (stored) {
      protectedKeyWipe wipe(observer_, *stored);
      // A key kept from before means the vault it opens existed.
      kept_ = true;
      // A stored key that does not decode is reported and left in place. Replacing it would shut
      // out whatever the old one had encrypted.
      return decodeProtectedMasterKey(*stored, key, observer_) ? Error() : kErrProtectedKeyTerminal;
    }
    // Only a clear "not found" leads on to a new key. A locked or absent keychain may still hold
    // one that must not be overwritten.
    if (!stored.error().Is(keychain::kErrNotFound))
      return Join({kErrProtectedKeyRetryable, ProtectedKeyringCause(stored.error())});

    std::string fresh(kProtectedMasterKeySize, '\0');
    protectedKeyWipe wipe_fresh(observer_, fresh);
    if (random_(fresh.data(), fresh.size())) return kErrProtectedKeyRetryable;
    {
      std::string encoded = Base64StdEncode(fresh);
      protectedKeyWipe wipe_encoded(observer_, encoded);
      if (Error set = store_->Set(ctx, service_, kProtectedMasterKeyAccount, encoded))
        return Join({kErrProtectedKeyRetryable, ProtectedKeyringCause(set)});
    }
    // Read back before use: a key the keychain did not keep exactly would encrypt a vault that
    // cannot be opened next time.
    auto back = store_->Get(ctx, service_, kProtectedMasterKeyAccount);
    if (!back) return kErrProtectedKeyRetryable;
    protectedKeyWipe wipe_back(observer_, *back);
    std::string decoded;
    protectedKeyWipe wipe_decoded(observer_, decoded);
    if (!decodeProtectedMasterKey(*back, &decoded, observer_)) return kErrProtectedKeyTerminal;
    if (!protectedKeysEqual(decoded, fresh)) return kErrProtectedKeyTerminal;
    *key = fresh;
    return {};
  }

  const std::string root_;
  std::shared_ptr<keychain::SecretStore> store_;
  ProtectedRandomSource random_;
  knowledge::ByteClearObserver observer_;
  const std::string service_;
  bool kept_ = false;
};

}  // namespace

// Accepts its own kinds as well as the keychain's, because an error mapped in readOrMakeLocked
// passes through here again in MasterKey. Any other error gives an empty one, so its details go no
// further.
Error ProtectedKeyringCause(const Error& err) {
  if (err.Is(kErrProtectedKeyringLocked) || err.Is(keychain::kErrLocked)) return kErrProtectedKeyringLocked;
  if (err.Is(kErrProtectedKeyringMissing) || err.Is(keychain::kErrNoKeyring)) return kErrProtectedKeyringMissing;
  if (err.Is(kErrProtectedKeyringNoService) || err.Is(keychain::kErrUnavailable)) return kErrProtectedKeyringNoService;
  return {};
}

// Part of where the key is found: with another name the lookup finds nothing, and a new key is
// made that does not open the existing vault.
std::string ProtectedMasterKeyService() {
  return std::string(account::KeychainServiceName()) + ".knowledge-protected";
}

void clearProtectedDesktopBytes(std::string& bytes) { knowledge::clearBytes(bytes); }

// The key is emptied first and filled only at the end, so it stays empty whenever this returns
// false.
bool decodeProtectedMasterKey(std::string_view text, std::string* key, const knowledge::ByteClearObserver& observer) {
  key->clear();
  auto decoded = Base64StdDecode(text);
  if (!decoded) return false;
  protectedKeyWipe wipe(observer, *decoded);
  if (decoded->size() != kProtectedMasterKeySize) return false;
  // Encoding again accepts just one spelling per key. "QQ==" and "QR==" can both decode to the
  // byte 0x41, but only "QQ==" comes back.
  std::string again = Base64StdEncode(*decoded);
  protectedKeyWipe wipe_again(observer, again);
  if (!protectedKeysEqual(again, text)) return false;
  *key = *decoded;
  return true;
}

std::unique_ptr<knowledge::vault::MasterKeyProvider> newPlatformProtectedMasterKeyProvider(
    std::string_view root, std::shared_ptr<keychain::SecretStore> store, ProtectedRandomSource random,
    knowledge::ByteClearObserver observer) {
  // Null or empty arguments get the platform's store and random source; the tests pass their own.
  // A root of nothing but spaces is trimmed to empty and refused later, in MasterKey.
  if (store == nullptr) store = keychain::NewSecretServiceStore();
  if (!random) random = [](char* buf, size_t n) {
    RandomFill(buf, n);
    return Error();
  };
  return std::make_unique<platformProtectedMasterKeyProvider>(strings::Trimmed(root), std::move(store), std::move(random),
                                                              std::move(observer));
}

}  // namespace kestrune::desktop
