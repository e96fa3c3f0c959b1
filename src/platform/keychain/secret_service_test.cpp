#include <gtest/gtest.h>

#include "platform/keychain/keychain.h"
#include "platform/keychain/test_keyring.h"

namespace kestrune::keychain {
namespace {

const Context kCtx;

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Error reset = keyring_.Reset();
    ASSERT_FALSE(reset) << reset.Text();
  }

  TestKeyring& keyring_ = TestKeyring::Shared();
  std::unique_ptr<SecretStore> store_ = NewSecretServiceStore();
};

TEST_F(SecretServiceTest, SetGetReplaceDelete) {
  auto missing = store_->Get(kCtx, "com.example.app", "refresh-token");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrNotFound)) << missing.error().Text();
  EXPECT_FALSE(store_->Delete(kCtx, "com.example.app", "refresh-token")) << "deleting nothing succeeds";

  // Secrets are bytes: a NUL and non-ASCII text come back exactly.
  const std::string secret("tok\0en-\xE2\x9C\x93", 10);
  ASSERT_FALSE(store_->Set(kCtx, "com.example.app", "refresh-token", secret));
  ASSERT_FALSE(store_->Set(kCtx, "com.example.app", "other", "second"));
  ASSERT_FALSE(store_->Set(kCtx, "com.example.other", "refresh-token", "third"));
  EXPECT_EQ(store_->Get(kCtx, "com.example.app", "refresh-token").value_or("?"), secret);

  ASSERT_FALSE(store_->Set(kCtx, "com.example.app", "refresh-token", "replaced"));
  EXPECT_EQ(store_->Get(kCtx, "com.example.app", "refresh-token").value_or("?"), "replaced");

  ASSERT_FALSE(store_->Delete(kCtx, "com.example.app", "refresh-token"));
  auto gone = store_->Get(kCtx, "com.example.app", "refresh-token");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(kErrNotFound));
  // Items of another account or service are left alone.
  EXPECT_EQ(store_->Get(kCtx, "com.example.app", "other").value_or("?"), "second");
  EXPECT_EQ(store_->Get(kCtx, "com.example.other", "refresh-token").value_or("?"), "third");
}

TEST_F(SecretServiceTest, LockedKeyringIsRetryableAndKeepsTheItem) {
  ASSERT_FALSE(store_->Set(kCtx, "com.example.app", "refresh-token", "kept"));
  ASSERT_FALSE(keyring_.Lock());

  auto got = store_->Get(kCtx, "com.example.app", "refresh-token");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrLocked)) << got.error().Text();
  EXPECT_TRUE(IsRetryable(got.error()));
  for (const Error& err : {store_->Set(kCtx, "com.example.app", "refresh-token", "new"),
                           store_->Delete(kCtx, "com.example.app", "refresh-token")}) {
    EXPECT_TRUE(err.Is(kErrLocked)) << err.Text();
  }

  ASSERT_FALSE(keyring_.Unlock());
  EXPECT_EQ(store_->Get(kCtx, "com.example.app", "refresh-token").value_or("?"), "kept");
}

// Unlocking asks the service's own prompt. An unlocked keyring answers at once; a
// locked one whose prompt nobody can answer (no prompter runs on this bus) stays
// locked and says so, and its item is kept; no keyring and no service say which.
TEST_F(SecretServiceTest, UnlockAsksTheServiceAndSaysWhatCameOfIt) {
  ASSERT_FALSE(store_->Set(kCtx, "com.example.app", "refresh-token", "kept"));
  EXPECT_FALSE(store_->Unlock(kCtx)) << "already unlocked";
  ASSERT_FALSE(keyring_.Lock());
  Error asked = store_->Unlock(kCtx);
  EXPECT_TRUE(asked.Is(kErrLocked)) << asked.Text();
  EXPECT_TRUE(store_->Get(kCtx, "com.example.app", "refresh-token").error().Is(kErrLocked));
  ASSERT_FALSE(keyring_.Unlock());
  EXPECT_FALSE(store_->Unlock(kCtx));
  EXPECT_EQ(store_->Get(kCtx, "com.example.app", "refresh-token").value_or("?"), "kept");

  ASSERT_FALSE(keyring_.DeleteDefaultCollection());
  EXPECT_TRUE(store_->Unlock(kCtx).Is(kErrNoKeyring));
  ASSERT_FALSE(keyring_.StopDaemon());
  EXPECT_TRUE(store_->Unlock(kCtx).Is(kErrUnavailable));
  ASSERT_FALSE(keyring_.StartDaemon());
}

TEST_F(SecretServiceTest, NoServiceOnTheBusIsUnavailable) {
  ASSERT_FALSE(store_->Set(kCtx, "com.example.app", "refresh-token", "kept"));
  ASSERT_FALSE(keyring_.StopDaemon());
  auto got = store_->Get(kCtx, "com.example.app", "refresh-token");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrUnavailable)) << got.error().Text();
  EXPECT_TRUE(IsRetryable(got.error()));
  EXPECT_TRUE(store_->Set(kCtx, "com.example.app", "refresh-token", "x").Is(kErrUnavailable));
  EXPECT_TRUE(store_->Delete(kCtx, "com.example.app", "refresh-token").Is(kErrUnavailable));

  // The service comes back over the same keyring, and so does the item.
  ASSERT_FALSE(keyring_.StartDaemon());
  EXPECT_EQ(store_->Get(kCtx, "com.example.app", "refresh-token").value_or("?"), "kept");
}

// The service runs but the home has no keyring: storing says so and is not worth a
// retry; reading finds nothing; a new keyring is what mends it.
TEST_F(SecretServiceTest, AServiceWithNoKeyringSaysSoAndIsNotRetryable) {
  ASSERT_FALSE(keyring_.DeleteDefaultCollection());
  Error set = store_->Set(kCtx, "com.example.app", "refresh-token", "x");
  EXPECT_TRUE(set.Is(kErrNoKeyring)) << set.Text();
  EXPECT_FALSE(set.Is(kErrUnavailable)) << "a service answered";
  EXPECT_FALSE(IsRetryable(set)) << "nothing changes until a keyring exists";
  auto got = store_->Get(kCtx, "com.example.app", "refresh-token");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrNotFound)) << got.error().Text();

  ASSERT_FALSE(keyring_.Reset());
  EXPECT_FALSE(store_->Set(kCtx, "com.example.app", "refresh-token", "x"));
  EXPECT_EQ(store_->Get(kCtx, "com.example.app", "refresh-token").value_or("?"), "x");
}

TEST_F(SecretServiceTest, EndedContextSendsNothing) {
  auto [ctx, cancel] = WithCancel(kCtx);
  cancel();
  EXPECT_TRUE(store_->Set(ctx, "com.example.app", "refresh-token", "x").Is(kErrCanceled));
  EXPECT_TRUE(store_->Get(kCtx, "com.example.app", "refresh-token").error().Is(kErrNotFound));
}

}  // namespace
}  // namespace kestrune::keychain
