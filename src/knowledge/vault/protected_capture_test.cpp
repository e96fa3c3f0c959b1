// Capture with the real vault attached to a real knowledge service: the secret goes
// into the vault alone, and a capture that fails after the save takes it out again.
#include <gtest/gtest.h>

#include <memory>

#include "knowledge/capture/capture_test_world.h"
#include "knowledge/vault/protected_items_fixtures.h"

namespace kestrune::knowledge::vault {
namespace {

using capture::testing::CaptureWorld;
using capture::testing::kWorldSecret;

capture::CaptureRequest SecretRequest() {
  capture::CaptureRequest r = capture::testing::FileRequest("deploy with " + kWorldSecret + " tonight", "Deploy");
  r.location = "/notes/deploy.md";
  return r;
}

// Opens the vault below the world's state directory, so AnyFileHolds searches the vault's own
// files too. The service and the test share this one vault object, which lets a test inspect
// directly what a capture did to it.
std::shared_ptr<ProtectedVault> AttachRealVault(CaptureWorld& w) {
  auto vault = OpenProtectedVault(w.state_dir() + "/knowledge/protected-v1", testing::VaultKey());
  EXPECT_TRUE(vault.has_value()) << vault.error().Text();
  std::shared_ptr<ProtectedVault> shared = std::move(*vault);
  w.service().AttachProtectedVault(shared);
  return shared;
}

TEST(ProtectedCapture, TheSecretIsSavedInTheVaultAndNowhereElse) {
  CaptureWorld w;
  auto vault = AttachRealVault(w);
  auto got = w.CaptureProtected(SecretRequest());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->protected_item_ids.size(), 1u);
  const std::string id = got->protected_item_ids[0];
  EXPECT_FALSE(w.AnyFileHolds(kWorldSecret)) << "a file of the state directory holds the secret in clear";
  // The id inside the placeholder ties the stored text to the vault item; the same id then reveals
  // the secret below.
  EXPECT_TRUE(w.AnyFileHolds("[受保护内容:" + id + "]")) << "the stored text lacks its placeholder";

  ProtectedSecret secret;
  ASSERT_FALSE(vault->RevealProtected(Context::Background(), testing::Access("reveal"), id, &secret));
  EXPECT_EQ(secret.secret, kWorldSecret);
  std::vector<ProtectedAccessEvent> events;
  ASSERT_FALSE(vault->ListProtectedAccessEvents(Context::Background(), testing::AuditAccess(), &events));
  // One event for the capture's save and one for the reveal just above, in the order they
  // happened.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].operation, "capture");
  EXPECT_EQ(events[0].result, "saved");
  EXPECT_EQ(events[1].result, "revealed");
}

TEST(ProtectedCapture, AFailedCommitWithdrawsTheItemsAndTheirEvents) {
  CaptureWorld w;
  auto vault = AttachRealVault(w);
  CancelableContext ctx = WithCancel(Context::Background());
  // Cancelling from this hook places the failure between the vault save and the commit, so there
  // are saved items for the capture to take back.
  w.service().captureBeforeCommitHook = ctx.cancel;
  // Called directly because the test has to pass its own cancellable context; w.CaptureProtected
  // is given only the request.
  auto got = capture::CaptureWithProtectedAccess(ctx.ctx, w.service(), knowledge::testing::TrustedSaveAccess(),
                                                 SecretRequest());
  // Cleared so that the hook can't cancel through this test's context again.
  w.service().captureBeforeCommitHook = nullptr;
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(kErrCanceled)) << got.error().Text();
  std::vector<ProtectedItem> items;
  // The capture's context is cancelled by now, so the vault is read through a fresh one.
  ASSERT_FALSE(vault->SearchProtected(Context::Background(), testing::Access("metadata_search"), "", &items));
  EXPECT_TRUE(items.empty()) << "the rollback left an item";
  std::vector<ProtectedAccessEvent> events;
  ASSERT_FALSE(vault->ListProtectedAccessEvents(Context::Background(), testing::AuditAccess(), &events));
  // The rollback removes the save's audit event as well as the item. A leftover "capture" event
  // would name an item that no longer exists.
  EXPECT_TRUE(events.empty()) << "the audit reads as if the batch was never saved";
  EXPECT_FALSE(w.AnyFileHolds(kWorldSecret));
}

TEST(ProtectedCapture, AReplayIsVerifiedAgainstTheVaultAndSavesNothing) {
  CaptureWorld w;
  auto vault = AttachRealVault(w);
  capture::CaptureRequest r = SecretRequest();
  // Both captures send the same request under this operation id, which is how the second is
  // recognised as a replay.
  r.operation_id = "op-vault-replay";
  auto first = w.CaptureProtected(r);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  auto again = w.CaptureProtected(r);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_TRUE(again->commit.duplicate);
  // The replay reports the ids of the first capture. Had it saved the secret again, the search
  // below would find two items instead of one.
  EXPECT_EQ(again->protected_item_ids, first->protected_item_ids);
  std::vector<ProtectedItem> items;
  ASSERT_FALSE(vault->SearchProtected(Context::Background(), testing::Access("metadata_search"), "", &items));
  EXPECT_EQ(items.size(), 1u) << "a replay saves nothing";

  // The vault no longer holds the item: the replay's comparison refuses it.
  ASSERT_FALSE(vault->DeleteProtected(Context::Background(), testing::Access("delete"), first->protected_item_ids[0]));
  // The request is unchanged and only the vault differs, so the refusal must come from comparing
  // with the vault's contents, not from the request itself.
  auto gone = w.CaptureProtected(r);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Text(), "knowledge operation has different protected content");
}

// An empty batch leaves nothing to undo, so compensation succeeds with a null vault as well as
// with an open one. A returned Error converts to false when there is no error.
TEST(ProtectedCapture, CompensationWithoutVaultOrItemsIsNoError) {
  protectedCaptureBatch empty;
  EXPECT_FALSE(compensateProtectedCapture(nullptr, knowledge::testing::TrustedSaveAccess(), empty));
  testing::VaultDir v;
  EXPECT_FALSE(compensateProtectedCapture(&v.Open(), knowledge::testing::TrustedSaveAccess(), empty));
}

}  // namespace
}  // namespace kestrune::knowledge::vault
