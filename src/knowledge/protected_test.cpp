/*
 * Checks the access predicates, the item id format and the matching of shared errors. The access
 * test starts from a context the factory made, changes one field per case and compares three
 * predicate results with a table.
 */
#include "knowledge/protected.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "knowledge/protected_testing.h"

namespace kestrune::knowledge {
namespace {

TEST(ProtectedAccess, HostAndLocalAccessPredicates) {
  struct Case {
    const char* name;
    std::function<void(ProtectedAccessContextFields&)> change;
    bool host_save;
    bool local;
  };
  // The two flags differ where only one check looks at the changed field: without host
  // verification the host check fails while the one-argument local check still holds, and for a
  // model it is the other way round.
  const std::vector<Case> cases = {
      {"the trusted local user saving", [](ProtectedAccessContextFields&) {}, true, true},
      {"authentication is not looked at", [](ProtectedAccessContextFields& a) { a.authenticated = true; }, true,
       true},
      {"host not verified", [](ProtectedAccessContextFields& a) { a.host_verified = false; }, false, true},
      {"another purpose", [](ProtectedAccessContextFields& a) { a.purpose = "copy"; }, false, true},
      {"an unknown purpose", [](ProtectedAccessContextFields& a) { a.purpose = "Save"; }, false, true},
      {"not the authoritative user", [](ProtectedAccessContextFields& a) { a.authoritative_current_user = false; },
       false, false},
      {"a model", [](ProtectedAccessContextFields& a) { a.actor = "model"; }, true, false},
      {"an unknown actor", [](ProtectedAccessContextFields& a) { a.actor = "admin"; }, false, false},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh context, so one case's change does not carry over into the next.
    const ProtectedAccessContext a =
        testing::ChangedAccess(*NewHostVerifiedProtectedAccessContext(false, "save"), c.change);
    EXPECT_EQ(validProtectedHostAccess(a, "save"), c.host_save) << c.name;
    EXPECT_EQ(validProtectedLocalAccess(a), c.local) << c.name;
    // The two-argument form must equal the conjunction of the other two, so the table needs no
    // third column.
    EXPECT_EQ(validProtectedLocalAccess(a, "save"), c.host_save && c.local) << c.name;
  }
  EXPECT_TRUE(knownProtectedPurpose("initialization_retry"));
  EXPECT_FALSE(knownProtectedPurpose(""));
  EXPECT_TRUE(knownProtectedActor("imported_content"));
  EXPECT_TRUE(knownProtectedCategory("user_marked"));
  EXPECT_FALSE(knownProtectedCategory("email"));
}

TEST(ProtectedAccess, VaultItemIDs) {
  const std::string good = "protected-0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(validProtectedID(good));
  EXPECT_FALSE(validProtectedID(good + "0"));
  // 41 characters leave 31 digits after the prefix, one too few; the case above has 33.
  EXPECT_FALSE(validProtectedID(good.substr(0, 41)));
  EXPECT_FALSE(validProtectedID("protected-0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(validProtectedID("Protected-0123456789abcdef0123456789abcdef"));
  // The length and prefix are right here, so only the final "g", just past the accepted range,
  // makes it fail.
  EXPECT_FALSE(validProtectedID("protected-0123456789abcdef0123456789abcdeg"));
  EXPECT_FALSE(validProtectedID(""));
}

TEST(ProtectedAccess, SharedErrorsAreRecognisedWhenWrapped) {
  Error wrapped = Errorf("save: %w", kErrProtectedCapacity);
  EXPECT_TRUE(wrapped.Is(kErrProtectedCapacity));
  // Wrapping one shared error must not make it match another.
  EXPECT_FALSE(wrapped.Is(kErrProtectedSaveFailed));
  Error joined = Join({kErrProtectedSaveFailed, kErrProtectedVaultUnavailable});
  // Joined texts appear in argument order, separated by a newline, and each part stays
  // recognisable through Is.
  EXPECT_EQ(joined.Text(), "protected vault could not be saved\nprotected vault is unavailable");
  EXPECT_TRUE(joined.Is(kErrProtectedSaveFailed) && joined.Is(kErrProtectedVaultUnavailable));
}

}  // namespace
}  // namespace kestrune::knowledge
