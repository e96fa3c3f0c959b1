// A request cancelled while an item operation runs, after the state was read and
// before it is written: the operation ends with the context's error and the file is
// as it was. The vault's clock cancels the request when the operation reads the time.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "knowledge/vault/protected_items_fixtures.h"

namespace kestrune::knowledge::vault {
namespace {

using testing::Access;
using testing::NumberedID;

// A test double that turns reading the time into the moment of cancellation, so each operation is
// interrupted from inside, at a point the test doesn't have to time with threads or sleeps.
class CancellingClock final : public Clock {
 public:
  Time Now() const override {
    // The exchange disarms the clock in the same step, so one Arm cancels at most once and later
    // readings in the same operation just return the time. Now is const, hence the mutable flag.
    if (armed_.exchange(false) && cancel_) cancel_();
    return Time::Unix(1767100000);
  }
  void Arm(CancelFunc cancel) {
    // The function is stored before the flag is raised, so a Now that sees the flag finds the
    // function in place.
    cancel_ = std::move(cancel);
    armed_ = true;
  }

 private:
  mutable std::atomic<bool> armed_{false};
  CancelFunc cancel_;
};

TEST(ProtectedItemCancel, CancelledBeforeTheWriteWritesNothing) {
  struct Case {
    const char* name;
    std::function<Error(ProtectedVault&, const Context&)> run;
  };
  // Filled by the save further down. The rollback case captures it by reference, so it rolls back
  // that saved batch, not the empty one that exists when the table is built.
  protectedCaptureBatch batch;
  const std::vector<Case> cases = {
      {"save",
       [](ProtectedVault& v, const Context& ctx) {
         ProtectedItem item;
         return v.SaveProtected(ctx, Access("save"), testing::Request("sk-cancel-1"), &item);
       }},
      {"batch",
       [](ProtectedVault& v, const Context& ctx) {
         std::vector<SaveProtectedRequest> requests = {testing::Request("sk-cancel-2")};
         protectedCaptureBatch b;
         Error err = v.saveProtectedCaptureBatch(ctx, requests, Access("save", true), &b);
         // Output that came back despite the cancellation is swapped for an error that isn't
         // kErrCanceled, so the shared check below fails under this case's name.
         return b.ItemCount() == 0 ? err : Error::New("a cancelled batch came back");
       }},
      {"rollback", [&](ProtectedVault& v, const Context& ctx) {
         return v.rollbackProtectedCaptureBatch(ctx, Access("save", true), batch);
       }},
      {"search",
       [](ProtectedVault& v, const Context& ctx) {
         std::vector<ProtectedItem> found;
         Error err = v.SearchProtected(ctx, Access("metadata_search"), "", &found);
         return found.empty() ? err : Error::New("results came back");
       }},
      {"reveal",
       [](ProtectedVault& v, const Context& ctx) {
         ProtectedSecret secret;
         Error err = v.RevealProtected(ctx, Access("reveal"), NumberedID(0), &secret);
         return secret.secret.empty() ? err : Error::New("a secret came back");
       }},
      {"delete", [](ProtectedVault& v, const Context& ctx) {
         return v.DeleteProtected(ctx, Access("delete"), NumberedID(0));
       }},
  };
  fileutil::testing::TempDir tmp;
  const std::string dir = tmp.Join("protected-v1");
  testing::PlantVaultState(dir, testing::StateWithItems(2));
  CancellingClock clock;
  ProtectedVaultOptions options;
  options.clock = &clock;
  StaticMasterKeyProvider key(testing::VaultKey());
  auto vault = openProtectedVaultObserved(dir, &key, options);
  ASSERT_TRUE(vault.has_value());
  std::vector<SaveProtectedRequest> requests = {testing::Request("sk-cancel-0")};
  // The clock isn't armed yet, so this save goes through and puts a real batch in the file for the
  // rollback case.
  ASSERT_FALSE((*vault)->saveProtectedCaptureBatch(Context::Background(), requests, Access("save", true), &batch));
  for (const Case& c : cases) {
    const std::string before = fileutil::testing::ReadFileOrDie(testing::StatePath(dir));
    CancelableContext ctx = WithCancel(Context::Background());
    // Armed last, so no clock reading during setup can use up the cancellation.
    clock.Arm(ctx.cancel);
    Error err = c.run(**vault, ctx.ctx);
    // This also fails if an operation never read the clock, since its context would then never
    // have been cancelled.
    EXPECT_TRUE(err.Is(kErrCanceled)) << c.name << ": " << err.Text();
    EXPECT_EQ(fileutil::testing::ReadFileOrDie(testing::StatePath(dir)), before) << c.name;
  }
}

}  // namespace
}  // namespace kestrune::knowledge::vault
