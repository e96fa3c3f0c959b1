// The vault over a master key kept in a real keyring, as the desktop keeps it: the
// provider reads the item and makes it inside the vault's root lock when absent.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/random.h"
#include "fileutil/test_util.h"
#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_vault.h"
#include "knowledge/vault/protected_vault_fixtures.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/test_keyring.h"

namespace kestrune::knowledge::vault {
namespace {

constexpr std::string_view kService = "com.kestrune.test.vault";
constexpr std::string_view kAccount = "protected-master-key";

class KeyringMasterKeyProvider : public MasterKeyProvider {
 public:
  explicit KeyringMasterKeyProvider(std::string dir) : dir_(std::move(dir)) {}

  // Reads the item without the lock first and returns any answer but absence as it stands, so an
  // existing key costs no lock and a refusing keyring gives its own error. Only kErrNotFound leads
  // on to making a key.
  Result<std::string> MasterKey() override {
    auto got = store_->Get(Context::Background(), kService, kAccount);
    if (got || !got.error().Is(keychain::kErrNotFound)) return got;
    std::string made;
    // Another process may make the key meanwhile: look again under the lock.
    TRY(WithProtectedVaultRootLock(dir_, [&]() -> Error {
      auto again = store_->Get(Context::Background(), kService, kAccount);
      if (again) {
        // The key stored by whoever held the lock before is used; a second one would replace the
        // key under which that process may already have sealed its vault.
        made = std::move(*again);
        return {};
      }
      // An item that cannot be read may still exist, so only a confirmed absence lets a new key be
      // set.
      if (!again.error().Is(keychain::kErrNotFound)) return again.error();
      made.assign(32, '\0');
      RandomFill(made.data(), made.size());
      return store_->Set(Context::Background(), kService, kAccount, made);
    }));
    return made;
  }

 private:
  std::string dir_;
  std::unique_ptr<keychain::SecretStore> store_ = keychain::NewSecretServiceStore();
};

bool AnyFileHolds(const std::string& dir, const std::string& bytes) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    // is_regular_file() follows links, so links need their own check. The search is for the raw
    // bytes and would not find an encoded form of them.
    if (!e.is_regular_file() || e.is_symlink()) continue;
    if (fileutil::testing::ReadFileOrDie(e.path().string()).find(bytes) != std::string::npos) return true;
  }
  return false;
}

TEST(ProtectedVaultKeyring, KeyFromTheKeyringOpensAndReopens) {
  keychain::TestKeyring& keyring = keychain::TestKeyring::Shared();
  ASSERT_FALSE(keyring.Reset()) << keyring.error().Text();
  fileutil::testing::TempDir tmp;
  const std::string dir = tmp.Join("knowledge/protected-v1");

  KeyringMasterKeyProvider first(dir);
  auto made = openProtectedVaultObserved(dir, &first);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  auto store = keychain::NewSecretServiceStore();
  auto key = store->Get(Context::Background(), kService, kAccount);
  ASSERT_TRUE(key.has_value());
  ASSERT_EQ(key->size(), 32u);
  (void)(*made)->Close();

  KeyringMasterKeyProvider second(dir);
  auto reopened = openProtectedVaultObserved(dir, &second);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().Text();
  // Opening the file with the key fetched from the keyring shows that the vault was sealed under
  // that very key.
  EXPECT_FALSE(testing::ReadVaultState(dir, *key).items->size());
  EXPECT_FALSE(AnyFileHolds(tmp.path(), *key)) << "the key reached a file";

  // The other key has the same length, 32 bytes, so what fails is the opening of the state and not
  // a length check.
  ASSERT_FALSE(store->Set(Context::Background(), kService, kAccount, std::string(32, 'x')));
  KeyringMasterKeyProvider replaced(dir);
  auto wrong = openProtectedVaultObserved(dir, &replaced);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().Is(kErrProtectedVaultCorrupt)) << wrong.error().Text();

  // With the right key back in place, the locked keyring is the one reason left for the open to
  // fail.
  ASSERT_FALSE(store->Set(Context::Background(), kService, kAccount, *key));
  ASSERT_FALSE(keyring.Lock());
  KeyringMasterKeyProvider locked(dir);
  auto refused = openProtectedVaultObserved(dir, &locked);
  // Unlocks before the assertions: a failing ASSERT returns at once and would leave the shared
  // keyring locked.
  ASSERT_FALSE(keyring.Unlock());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(kErrProtectedMasterKeyUnavailable)) << refused.error().Text();
  EXPECT_FALSE(AnyFileHolds(tmp.path(), *key)) << "the key reached a file";
}

}  // namespace
}  // namespace kestrune::knowledge::vault
