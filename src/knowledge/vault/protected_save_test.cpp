#include <gtest/gtest.h>

#include <functional>

#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_items.h"
#include "knowledge/vault/protected_items_fixtures.h"

namespace kestrune::knowledge::vault {
namespace {

using testing::Access;
using testing::ActorAccess;
using testing::Request;
using testing::StateWithItems;
using testing::VaultDir;

struct SaveOutcome {
  Error err;
  ProtectedItem item;
};

SaveOutcome Save(ProtectedVault& vault, const SaveProtectedRequest& request,
                 const ProtectedAccessContext& access = Access("save")) {
  SaveOutcome out;
  out.err = vault.SaveProtected(Context::Background(), access, request, &out.item);
  return out;
}

TEST(ProtectedSave, NewItemTakesTheSettingsUnlessTheRequestIsStricter) {
  struct Case {
    const char* name;
    std::string settings_mode, settings_send;
    ProtectedItemPolicy requested;
    std::string want_mode, want_send;
  } cases[] = {
      {"empty policy under strict and never", "strict", "never", {}, "strict", "never"},
      {"local_open under user_first", "user_first", "ask_every_time", {"local_open", "", 0}, "user_first",
       "ask_every_time"},
      {"strict and never asked under open settings", "local_open", "scoped_grants", {"strict", "never", 0}, "strict",
       "never"},
      {"a requested epoch of 7 is ignored", "user_first", "ask_every_time", {"", "", 7}, "user_first",
       "ask_every_time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VaultDir v;
    protectedVaultState state = StateWithItems(0);
    state.settings->local_mode = c.settings_mode;
    state.settings->model_send = c.settings_send;
    state.settings->epoch = 5;
    ProtectedVault& vault = v.OpenWith(state);
    SaveProtectedRequest request = Request("sk-the-secret-value");
    request.policy = c.requested;
    SaveOutcome got = Save(vault, request, Access("save", /*authenticated=*/true));
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.item.policy.local_mode, c.want_mode);
    EXPECT_EQ(got.item.policy.model_send, c.want_send);
    EXPECT_EQ(got.item.policy.epoch, 5);
    const protectedVaultState saved = v.State();
    const protectedVaultRecord& stored = saved.items->at(got.item.id);
    EXPECT_EQ(stored.item.policy.local_mode, c.want_mode);
    EXPECT_EQ(stored.item.policy.epoch, 5);
    EXPECT_EQ(stored.secret.secret, "sk-the-secret-value");
  }
}

TEST(ProtectedSave, StoredItemIsTheRequestNormalisedWithOneSavedEvent) {
  VaultDir v;
  ProtectedVault& vault = v.Open();
  SaveProtectedRequest request = Request("hunter2-but-longer", "  My Bank  ");
  request.category = "password";
  request.account_alias = " me ";
  request.tags = {"a", " a ", "", "b"};
  request.project_id = "proj-1";
  request.source_refs = {"notes/bank.md", "notes/bank.md"};
  SaveOutcome got = Save(vault, request);
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_TRUE(validProtectedID(got.item.id)) << got.item.id;
  EXPECT_EQ(got.item.service, "My Bank");
  EXPECT_EQ(got.item.account_alias, "me");
  EXPECT_EQ(got.item.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got.item.source_refs, std::vector<std::string>{"notes/bank.md"});
  EXPECT_EQ(got.item.created_at, v.clock().Now());
  EXPECT_EQ(got.item.updated_at, got.item.created_at);
  const auto events = v.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (ProtectedAccessEvent{"trusted_local_user", "capture", got.item.id, "save", "allowed", "",
                                             "saved", v.clock().Now()}));
  EXPECT_EQ(v.State().items->size(), 1u);
}

TEST(ProtectedSave, InvalidRequestsAreRefusedAndWriteNothing) {
  VaultDir v;
  ProtectedVault& vault = v.Open();
  const std::string before = v.FileBytes();
  struct Case {
    const char* name;
    std::function<void(SaveProtectedRequest&)> change;
  } cases[] = {
      {"unknown category", [](SaveProtectedRequest& r) { r.category = "note"; }},
      {"empty secret", [](SaveProtectedRequest& r) { r.secret.clear(); }},
      {"secret of 1,048,577 bytes", [](SaveProtectedRequest& r) { r.secret.assign((1 << 20) + 1, 'x'); }},
      {"service looking like a token",
       [](SaveProtectedRequest& r) { r.service = "ghp_16C7e42F292c6912E7710c838347Ae178B4a"; }},
      {"tag looking like a token", [](SaveProtectedRequest& r) { r.tags = {"ok", "AKIAIOSFODNN7EXAMPLE"}; }},
      {"service with a control character", [](SaveProtectedRequest& r) { r.service = "Git\x07Hub"; }},
      {"alias of 1025 bytes", [](SaveProtectedRequest& r) { r.account_alias.assign(1025, 'a'); }},
      {"257 tags", [](SaveProtectedRequest& r) { r.tags.assign(257, "t"); }},
      {"unknown local mode", [](SaveProtectedRequest& r) { r.policy.local_mode = "open"; }},
      {"unknown model-send policy", [](SaveProtectedRequest& r) { r.policy.model_send = "always"; }},
  };
  for (const Case& c : cases) {
    SaveProtectedRequest request = Request("sk-the-secret-value");
    c.change(request);
    SaveOutcome got = Save(vault, request);
    EXPECT_TRUE(got.err.Is(kErrInvalidProtectedRequest)) << c.name << ": " << got.err.Text();
    EXPECT_TRUE(got.item.id.empty()) << c.name;
  }
  EXPECT_EQ(v.FileBytes(), before);
  SaveOutcome largest = Save(vault, Request(std::string(1 << 20, 'x')));
  EXPECT_FALSE(largest.err) << largest.err.Text();
}

TEST(ProtectedSave, PolicyRefusalsLeaveOneEventAndNoItem) {
  VaultDir v;
  protectedVaultState strict = StateWithItems(0);
  strict.settings->local_mode = "strict";
  ProtectedVault& vault = v.OpenWith(strict);

  SaveOutcome model = Save(vault, Request("sk-the-secret-value"), ActorAccess("model", "save"));
  EXPECT_EQ(model.err.Text(), "protected knowledge access denied");
  SaveOutcome unauthenticated = Save(vault, Request("sk-the-secret-value"));
  EXPECT_EQ(unauthenticated.err.Text(), "protected knowledge authentication is required");
  auto events = v.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].actor, "model");
  EXPECT_EQ(events[0].result, "denied");
  EXPECT_EQ(events[0].decision, "denied");
  EXPECT_TRUE(validProtectedID(events[0].item_id));
  EXPECT_EQ(events[1].result, "authentication_required");
  EXPECT_TRUE(v.State().items->empty());

  SaveOutcome authenticated = Save(vault, Request("sk-the-secret-value"), Access("save", true));
  ASSERT_FALSE(authenticated.err) << authenticated.err.Text();
  EXPECT_EQ(v.State().items->size(), 1u);
  EXPECT_EQ(v.Events().back().result, "saved");
}

TEST(ProtectedSave, AccessAndContextAreCheckedBeforeAnything) {
  VaultDir v;
  ProtectedVault& vault = v.Open();
  const std::string before = v.FileBytes();
  EXPECT_TRUE(Save(vault, Request("x"), ProtectedAccessContext{}).err.Is(kErrProtectedAccessDenied));
  EXPECT_TRUE(Save(vault, Request("x"), Access("reveal")).err.Is(kErrProtectedAccessDenied));
  EXPECT_TRUE(Save(vault, Request("x"), testing::Unauthoritative("save")).err.Is(kErrProtectedAccessDenied));
  CancelableContext ctx = WithCancel(Context::Background());
  ctx.cancel();
  ProtectedItem item;
  EXPECT_TRUE(vault.SaveProtected(ctx.ctx, Access("save"), Request("sk-the-secret-value"), &item).Is(kErrCanceled));
  EXPECT_EQ(v.FileBytes(), before);
}

TEST(ProtectedSave, FullVaultRefusesWithNoEvent) {
  VaultDir v;
  ProtectedVault& vault = v.OpenWith(StateWithItems(4096));
  const std::string before = v.FileBytes();
  SaveOutcome got = Save(vault, Request("sk-the-secret-value"));
  EXPECT_EQ(got.err.Text(), "protected vault capacity limit reached");
  EXPECT_EQ(v.FileBytes(), before);
}

TEST(ProtectedSave, ClosedVaultIsUnavailableForEveryItemOperation) {
  VaultDir v;
  ProtectedVault& vault = v.Open();
  ASSERT_FALSE(vault.Close());
  ProtectedItem item;
  EXPECT_TRUE(vault.SaveProtected(Context::Background(), Access("save"), Request("sk-x-1"), &item)
                  .Is(kErrProtectedMasterKeyUnavailable));
  ProtectedSecret secret;
  EXPECT_TRUE(vault.RevealProtected(Context::Background(), Access("reveal"), testing::NumberedID(1), &secret)
                  .Is(kErrProtectedMasterKeyUnavailable));
}

}  // namespace
}  // namespace kestrune::knowledge::vault
