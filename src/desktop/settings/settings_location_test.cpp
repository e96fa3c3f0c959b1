/*
 * Checks the authorising functions against hand-written cases that repeat decisions of the policy
 * tables, so a change to a table usually needs a change here as well. One standard and one student
 * scope feed the cases for whole pages and single accesses, and the scope test spoils copies of
 * them one condition at a time. The last test ties the page, domain and order tables to each
 * other.
 */
#include "desktop/settings/settings_location.h"

#include <gtest/gtest.h>

namespace kestrune::desktop {
namespace {

// Filled by position. Everything ValidAuthorizedSettingsScope tests is in order here, so a refusal
// with this scope unchanged comes from the page, field, access or operation.
AuthorizedSettingsScope StandardScope() {
  return {"ss_80fa660c4c58538ac1c5c14752f81332", "global", "", "standard", false, "tab_a"};
}
AuthorizedSettingsScope StudentScope() {
  return {"ss_d59bd76ddd5e22a30acee1bba2be9991", "global", "", "student", true, "tab_a"};
}

using Fields = std::vector<SettingsFieldID>;

TEST(SettingsLocation, WholePagesListTheFieldsInReach) {
  struct Case {
    bool student;
    std::string page;
    Fields fields;
    bool all_fields;
  };
  // On models a standard scope gets eight fields, four from each table, and a student the three
  // marked student_visible. Pages without field policies give an empty list with all_fields true.
  const Case cases[] = {
      {false, "models",
       {"current-session-model", "default-new-session-model", "knowledge-model", "models-auto-plan",
        "models-planner-model", "models-subagent-effort", "models-subagent-model", "providers"},
       false},
      {true, "models", {"default-new-session-model", "knowledge-model", "providers"}, false},
      {false, "general", {}, true},
      {false, "overview", {}, true},
      {true, "skills", {}, true},
      {false, "appearance", {"interface-scale"}, false},
      {false, "diagnostics", {"settings-snapshots"}, false},
  };
  for (const Case& c : cases) {
    Result<AuthorizedSettingsLocation> got =
        AuthorizeSettingsLocation(c.page, "", "read", c.student ? StudentScope() : StandardScope());
    // ASSERT leaves the test at once, so the dereferences below never meet a failed result.
    ASSERT_TRUE(got.has_value()) << c.page << ": " << got.error().Text();
    EXPECT_EQ(got->page, c.page);
    EXPECT_EQ(got->operation, "read");
    // Vector equality also checks the order, so the expected lists must be written in byte order.
    EXPECT_EQ(got->fields, c.fields) << c.page;
    EXPECT_EQ(got->all_fields, c.all_fields) << c.page;
  }
}

TEST(SettingsLocation, ReadAndChangeAccessFollowThePolicyTable) {
  struct Case {
    bool student;
    std::string page, field, access;  // access "read"/"navigate"/other, or an operation for a change
    bool mutate, allowed;
  };
  // The mutate flag picks the function, so access is an operation only where it is true. The
  // network row with "mutate" and a false flag thus checks that the read function turns that word
  // down. Rows with general-language are refused because general has no field policies, whatever
  // the access.
  const Case cases[] = {
      // Student scopes reach "models" and "skills" only, and on "models" three fields.
      {true, "skills", "", "read", false, true},
      {true, "skills", "", "add", true, true},
      {true, "skills", "", "set", true, false},
      {true, "network", "", "read", false, false},
      {true, "appearance", "interface-scale", "read", false, false},
      {true, "diagnostics", "settings-snapshots", "read", false, false},
      {true, "models", "models-planner-model", "read", false, false},
      {true, "models", "current-session-model", "navigate", false, false},
      {true, "models", "knowledge-model", "set", true, true},
      {true, "models", "knowledge-model", "restore", true, true},
      {true, "models", "knowledge-model", "update", true, false},
      {true, "models", "", "set", true, false},  // never the whole page
      {true, "models", "", "read", false, true},
      // Standard scopes.
      {false, "models", "", "set", true, true},
      {false, "models", "models-planner-model", "set", true, true},
      {false, "models", "current-session-model", "set", true, false},
      {false, "models", "default-new-session-model", "add", true, false},
      {false, "models", "providers", "remove", true, true},
      {false, "general", "", "set", true, true},
      {false, "general", "general-language", "set", true, false},
      {false, "general", "general-language", "read", false, false},
      {false, "overview", "", "set", true, false},
      {false, "diagnostics", "settings-snapshots", "set", true, false},
      {false, "network", "", "navigate", false, true},
      {false, "network", "", "write", false, false},
      {false, "network", "", "mutate", false, false},
      {false, "network", "", "delete", true, false},
      {false, "nowhere", "", "read", false, false},
      {false, "Models", "", "read", false, false},
      // Ids are matched exactly, never trimmed or folded.
      {false, " models", "", "read", false, false},
      {false, "models", "providers ", "set", true, false},
      {false, "models", "Providers", "set", true, false},
      {false, "models", "providers", "Set", true, false},
      {false, "models", "providers", "", true, false},
  };
  for (const Case& c : cases) {
    const AuthorizedSettingsScope scope = c.student ? StudentScope() : StandardScope();
    Result<AuthorizedSettingsLocation> got =
        c.mutate ? AuthorizeSettingsMutationLocation(c.page, c.field, c.access, scope)
                 : AuthorizeSettingsLocation(c.page, c.field, c.access, scope);
    const std::string what = (c.student ? "student " : "standard ") + c.page + "/" + c.field + " " + c.access;
    // The continue below keeps the value checks from reading a result that holds an error.
    if (!c.allowed) {
      ASSERT_FALSE(got.has_value()) << what;
      EXPECT_EQ(got.error().Text(), "settings location is not authorized") << what;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << what;
    if (c.mutate) {
      EXPECT_EQ(got->operation, "mutate") << what;
    }
    // A single-field request must list just that field; whole-page lists are compared in the test
    // above.
    if (!c.field.empty()) {
      EXPECT_EQ(got->fields, Fields{c.field}) << what;
    }
  }
}

TEST(SettingsLocation, OnlySoundScopesReachAnyPage) {
  struct Case {
    std::string what;
    AuthorizedSettingsScope scope;
  };
  // Each copy fails one condition of the validity check. "Global" shows that the kind is compared
  // with its case.
  AuthorizedSettingsScope no_id = StandardScope(), no_tab = StandardScope(), bad_kind = StandardScope(),
                          mixed = StandardScope(), other_mixed = StudentScope();
  no_id.id.clear();
  no_tab.tab_id.clear();
  bad_kind.kind = "Global";
  mixed.student_mode = true;  // standard profile with student mode on
  other_mixed.student_mode = false;
  const Case cases[] = {{"no id", no_id}, {"no tab", no_tab}, {"kind", bad_kind}, {"mixed", mixed},
                        {"student profile without student mode", other_mixed}};
  for (const Case& c : cases) {
    // The validity check is needed beside the access check: general is closed to students, so a
    // mixed scope wrongly taken as a student one would still be refused there.
    EXPECT_FALSE(ValidAuthorizedSettingsScope(c.scope).valid) << c.what;
    EXPECT_FALSE(AuthorizeSettingsLocation("general", "", "read", c.scope).has_value()) << c.what;
  }
  EXPECT_FALSE(ValidAuthorizedSettingsScope(StandardScope()).restricted);
  EXPECT_TRUE(ValidAuthorizedSettingsScope(StudentScope()).restricted);
}

TEST(SettingsLocation, TablesHoldEveryPageAndDomain) {
  // Adding or dropping a page has to change this number too.
  EXPECT_EQ(SettingsPagePolicies().size(), 17u);
  for (const auto& [id, policy] : SettingsPagePolicies()) EXPECT_TRUE(policy.catalog_entry) << id;
  EXPECT_EQ(SettingsDomainOrder(), (std::vector<SettingsDomainID>{"models", "general", "permissions", "sandbox",
                                                                   "network", "appearance", "updates"}));
  // With seven entries in the map and seven distinct names in the order, finding each name below
  // proves that both hold the same domains. A missing one makes at() throw, which fails the test.
  ASSERT_EQ(SettingsDomainPages().size(), 7u);
  for (const SettingsDomainID& d : SettingsDomainOrder()) {
    EXPECT_EQ(SettingsDomainPages().at(d), d);
    EXPECT_TRUE(SettingsPagePolicies().contains(d)) << d;
  }
}

}  // namespace
}  // namespace kestrune::desktop
